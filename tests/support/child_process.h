#pragma once

// A program a test starts as a peer (a server, a tool): its standard output and error come back
// through one pipe, every wait on it has a time limit, and it is ended (SIGTERM, then SIGKILL)
// when the test is done with it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace torv::test {

class ChildProcess {
public:
    enum class Input : uint8_t { None, Pipe };

    // Starts `argv[0]` (a path) with the arguments; `env` entries ("NAME=value") are added to
    // this process's environment. Its standard input is /dev/null, or with Input::Pipe what
    // type() writes. started() says whether it worked.
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {}, Input input = Input::None) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        int in[2] = {-1, -1};
        if (input == Input::Pipe && ::pipe2(in, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        if (input == Input::Pipe) {
            posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            environment.emplace_back(*e);
        }
        environment.insert(environment.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (const std::string& e : environment) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        if (posix_spawn(&m_pid, argv.at(0).c_str(), &actions, nullptr, args.data(), envp.data()) !=
            0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_out = out[0];
        if (input == Input::Pipe) {
            ::close(in[0]);
            m_in = in[1];
        }
    }
    ~ChildProcess() {
        (void)stop();
        if (m_out >= 0) {
            ::close(m_out);
        }
        if (m_in >= 0) {
            ::close(m_in);
        }
    }

    // Writes to its standard input (started with Input::Pipe), as keys typed at a terminal.
    bool type(const std::string& keys) {
        return m_in >= 0 &&
               ::write(m_in, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] bool started() const { return m_pid > 0; }
    // Its process id while it runs (for a signal of the test's own), else -1.
    [[nodiscard]] pid_t pid() const { return m_pid; }

    // The next line of its output (without the newline), waiting up to `ms`.
    std::optional<std::string> read_line(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || !read_some(static_cast<int>(left))) {
                return std::nullopt;
            }
        }
    }
    // The first line that holds `text`, waiting up to `ms` in all; lines before it are kept in
    // skipped().
    std::optional<std::string> wait_for_line(const std::string& text, int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                return std::nullopt;
            }
            auto line = read_line(static_cast<int>(left));
            if (!line) {
                return std::nullopt;
            }
            if (line->find(text) != std::string::npos) {
                return line;
            }
            m_skipped += *line + "\n";
        }
    }
    [[nodiscard]] const std::string& skipped() const { return m_skipped; }

    // Sends it a signal, while it runs.
    bool signal(int number) { return m_pid > 0 && ::kill(m_pid, number) == 0; }
    // Ends it (SIGTERM, after `ms` SIGKILL) and returns its wait status, or nothing when it was
    // not running.
    std::optional<int> stop(int ms = 2000) {
        if (m_pid <= 0) {
            return std::nullopt;
        }
        ::kill(m_pid, SIGTERM);
        return wait(ms, true);
    }
    // Waits up to `ms` for it to end by itself; its wait status, or nothing (still running).
    std::optional<int> wait(int ms, bool kill_after = false) {
        if (m_pid <= 0) {
            return m_status;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                m_status = status;
                return status;
            }
            if (std::chrono::steady_clock::now() >= until) {
                if (!kill_after) {
                    return std::nullopt;
                }
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                m_pid = -1;
                m_status = status;
                return status;
            }
            read_some(10);  // keep the pipe from filling up while it ends
        }
    }
    // All output read so far and not yet taken as lines, after reading what is there for `ms`.
    std::string rest(int ms) {
        while (read_some(ms)) {
        }
        return m_buffer;
    }

private:
    bool read_some(int ms) {
        if (m_out < 0) {
            return false;
        }
        pollfd p{m_out, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t n = ::read(m_out, buffer, sizeof buffer);
        if (n <= 0) {
            ::close(m_out);
            m_out = -1;
            return false;
        }
        m_buffer.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    std::string m_buffer;
    std::string m_skipped;
    std::optional<int> m_status;
};

}  // namespace torv::test
