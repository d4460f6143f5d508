#include "station.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>

#include "display.h"
#include "json.h"
#include "run_state.h"
#include "setup.h"

extern char** environ;

namespace station {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a run stopped at its --timeout has to end through its clean-up before it is killed.
constexpr auto kTimeoutGrace = std::chrono::seconds(10);
// How often the live table is drawn again while runs go.
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
// The descriptor each torv writes its events to.
constexpr int kEventsFd = 3;
// A line of events longer than this is no event; it is passed over.
constexpr std::size_t kMaxEventLine = 1 << 20;

constexpr const char* kOutputName = "torv.out";
constexpr const char* kEventsName = "events.jsonl";
constexpr const char* kSettingsName = "TORV.INI";

// The signals that stop the station, delivered to the main loop through a pipe.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int number) {
    const int saved = errno;
    const char byte = static_cast<char>(number);
    (void)!::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void error_line(const std::string& text) {
    std::cerr << "torv-station: " << visible(text) << std::endl;
}

// The standard output: a live table rewritten in place on a terminal, whole lines elsewhere.
class Screen {
public:
    Screen() {
        const char* term = std::getenv("TERM");
        m_live =
            ::isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
    }
    [[nodiscard]] bool live() const { return m_live; }
    [[nodiscard]] bool failed() const { return m_failed; }
    [[nodiscard]] int error() const { return m_error; }

    // The width a line may take without wrapping.
    [[nodiscard]] std::size_t width() const {
        winsize ws{};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) {
            return ws.ws_col - 1U;
        }
        return 79;
    }
    // The lines a table may take so that its top stays on the screen, where it is drawn again.
    [[nodiscard]] std::size_t height() const {
        winsize ws{};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 2) {
            return ws.ws_row - 1U;
        }
        return 23;
    }

    // Replaces the table with `lines`.
    void draw(const std::vector<std::string>& lines) {
        std::string out = erase_text();
        for (const std::string& line : lines) {
            out += line + "\n";
        }
        m_drawn = lines.size();
        put(out);
    }
    // A line of its own: above the table on a terminal.
    void line(const std::string& text) {
        std::string out = erase_text() + text + "\n";
        m_drawn = 0;
        put(out);
    }
    // The table stays as it was last drawn; what follows is written below it.
    void leave() { m_drawn = 0; }

private:
    std::string erase_text() const {
        if (!m_live || m_drawn == 0) {
            return {};
        }
        return "\r\x1b[" + std::to_string(m_drawn) + "A\x1b[J";
    }
    void put(const std::string& text) {
        if (!m_failed && !write_all(STDOUT_FILENO, text)) {
            m_failed = true;
            m_error = errno;
        }
    }

    bool m_live = false;
    bool m_failed = false;
    int m_error = 0;
    std::size_t m_drawn = 0;
};

// The operator's keys with --repeat: on a terminal without echo and line editing, so that the
// table stays whole, and back as they were at the end.
class Keys {
public:
    explicit Keys(bool wanted) {
        if (!wanted || ::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &m_saved) != 0) {
            return;
        }
        termios t = m_saved;
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        m_set = ::tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
    }
    ~Keys() {
        if (m_set) {
            ::tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
        }
    }
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;

private:
    termios m_saved{};
    bool m_set = false;
};

struct Process {
    pid_t pid = -1;
    int events = -1;        // the read end of the run's events
    int events_file = -1;   // the copy in its folder
    std::string partial;    // the part of a line read so far
    bool overlong = false;  // that part is already too long: the line is passed over
    Clock::time_point started;
    std::optional<Clock::time_point> kill_at;
};

struct Port {
    std::string port;
    std::string name;  // its folders' name
    std::vector<std::unique_ptr<Run>> updates;
    // With --repeat: its last update waits for the operator's Enter; since when.
    std::optional<Clock::time_point> awaits_operator;
    Process process;
};

class Station {
public:
    explicit Station(const Options& options) : m_options(options), m_keys(options.repeat) {}

    int run() {
        if (!prepare()) {
            return kExitSetup;
        }
        m_began = Clock::now();
        for (Port& p : m_ports) {
            p.updates.push_back(new_update(p));
        }
        if (!m_screen.live()) {
            m_screen.line("torv-station: " + std::to_string(m_ports.size()) +
                          (m_ports.size() == 1 ? " port" : " ports") + ", folders in " +
                          visible(m_dir));
        }
        loop();
        return finish();
    }

private:
    // Everything the runs need before the first starts; false (said why) when it is not there.
    bool prepare() {
        const auto torv = find_torv(m_options.torv);
        if (!torv) {
            error_line(m_options.torv
                           ? m_options.torv.value() + ": not an executable program"
                           : "torv is neither beside this program nor on the search path");
            return false;
        }
        m_torv = *torv;
        std::error_code ec;
        if (!fs::is_regular_file(m_options.image, ec)) {
            error_line(m_options.image + (fs::exists(m_options.image, ec) ? ": not a regular file"
                                                                          : ": no such file"));
            return false;
        }
        m_image = fs::absolute(m_options.image).lexically_normal().string();
        const std::optional<std::string> ini =
            m_options.ini ? m_options.ini : find_settings(m_torv);
        if (!ini) {
            error_line("no TORV.INI here, in KDLINI or beside torv; name one with --ini");
            return false;
        }
        std::string why;
        const auto settings = read_settings(*ini, why);
        if (!settings) {
            error_line(*ini + ": " + why);
            return false;
        }
        m_settings = settings_for_com1(*settings);
        if (m_options.json) {
            m_json =
                ::open(m_options.json->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (m_json < 0) {
                error_line(*m_options.json + ": " + std::strerror(errno));
                return false;
            }
        }
        if (m_options.dir) {
            fs::create_directories(*m_options.dir, ec);
            if (ec || !fs::is_directory(*m_options.dir)) {
                error_line("cannot make the folder " + *m_options.dir +
                           (ec ? ": " + ec.message() : ": not a directory"));
                return false;
            }
            m_dir = *m_options.dir;
        } else if (auto made = make_new_folder(default_folder(), why)) {
            m_dir = *made;
        } else {
            error_line(why);
            return false;
        }
        m_dir = fs::absolute(m_dir).lexically_normal().string();
        while (m_dir.size() > 1 && m_dir.back() == '/') {
            m_dir.pop_back();
        }
        const std::vector<std::string> names = folder_names(m_options.ports);
        for (std::size_t i = 0; i < names.size(); ++i) {
            m_ports.emplace_back();
            m_ports.back().port = m_options.ports[i];
            m_ports.back().name = names[i];
        }
        if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            error_line(std::string("cannot make a pipe: ") + std::strerror(errno));
            return false;
        }
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
            ::sigaction(s, &sa, nullptr);
        }
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }

    std::unique_ptr<Run> new_update(const Port& p) {
        auto run = std::make_unique<Run>();
        run->port = p.port;
        run->phone = static_cast<int>(p.updates.size()) + 1;
        return run;
    }

    [[nodiscard]] std::size_t running() const {
        return static_cast<std::size_t>(std::count_if(
            m_ports.begin(), m_ports.end(), [](const Port& p) { return p.process.pid > 0; }));
    }

    // Starts the updates whose turn it is.
    void start_due() {
        for (Port& p : m_ports) {
            if (m_stopping || (m_options.jobs != 0 && running() >= m_options.jobs)) {
                return;
            }
            Run& run = *p.updates.back();
            if (run.phase == Phase::Waiting && !p.awaits_operator) {
                start(p, run);
            }
        }
    }

    void start(Port& p, Run& run) {
        std::string why;
        if (!spawn(p, run, why)) {
            run.phase = Phase::Finished;
            run.not_started = why;
            show_end(run);
            return;
        }
        run.phase = Phase::Running;
        m_dirty = true;
        if (!m_screen.live()) {
            m_screen.line(event_line(run, seconds_between(m_began, Clock::now())) + "started in " +
                          visible(run.folder));
        }
    }

    std::vector<std::string> environment(const Port& p) const {
        static constexpr std::string_view kOwn[] = {
            "TORV_COM1=",   "TORV_COM2=",         "TORV_COM3=", "TORV_COM4=",
            "TORV_EVENTS=", "TORV_BOOT_TIMEOUT=", "TMP="};
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry = *e;
            if (std::none_of(std::begin(kOwn), std::end(kOwn),
                             [&](std::string_view own) { return entry.starts_with(own); })) {
                env.emplace_back(entry);
            }
        }
        env.push_back("TORV_COM1=" + p.port);
        env.push_back("TORV_COM2=none");
        env.push_back("TORV_COM3=none");
        env.push_back("TORV_COM4=none");
        env.push_back("TORV_EVENTS=fd:" + std::to_string(kEventsFd));
        if (m_options.timeout) {
            env.push_back("TORV_BOOT_TIMEOUT=" + std::to_string(*m_options.timeout));
        }
        return env;
    }

    bool spawn(Port& p, Run& run, std::string& why) {
        const auto folder = make_new_folder(m_dir + "/" + p.name, why);
        if (!folder) {
            return false;
        }
        run.folder = *folder;
        const int ini = ::open((run.folder + "/" + kSettingsName).c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        const bool ini_written = ini >= 0 && write_all(ini, m_settings);
        if (ini >= 0) {
            ::close(ini);
        }
        if (!ini_written) {
            why = "cannot write " + run.folder + "/" + kSettingsName + ": " + std::strerror(errno);
            return false;
        }
        Process& proc = p.process;
        proc = Process{};
        proc.events_file = ::open((run.folder + "/" + kEventsName).c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (proc.events_file < 0) {
            why = "cannot make " + run.folder + "/" + kEventsName + ": " + std::strerror(errno);
            return false;
        }
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            why = std::string("cannot make a pipe: ") + std::strerror(errno);
            close_process(proc);
            return false;
        }
        // The run's end of the pipe becomes its descriptor 3 (a dup2 onto itself would leave it
        // to be closed at exec).
        if (pipe[1] == kEventsFd) {
            const int moved = ::fcntl(pipe[1], F_DUPFD_CLOEXEC, kEventsFd + 1);
            ::close(pipe[1]);
            pipe[1] = moved;
        }
        proc.events = pipe[0];
        ::fcntl(proc.events, F_SETFL, O_NONBLOCK);

        // The image as seen from the run's folder, which is its working directory.
        const std::string image = fs::relative(m_image, run.folder).string();
        std::vector<std::string> args{m_torv};
        args.insert(args.end(), m_options.torv_arguments.begin(), m_options.torv_arguments.end());
        args.push_back(image);
        const std::vector<std::string> env = environment(p);
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);

        const std::string output = run.folder + "/" + kOutputName;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], kEventsFd);
        posix_spawn_file_actions_addchdir_np(&actions, run.folder.c_str());
        // Each run in a process group of its own: the terminal's Ctrl-C reaches the station
        // only, which stops the runs itself.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        posix_spawnattr_setpgroup(&attr, 0);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) {
            sigaddset(&defaults, s);
        }
        posix_spawnattr_setsigdefault(&attr, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        const int error =
            posix_spawn(&proc.pid, m_torv.c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        if (error != 0) {
            proc.pid = -1;
            why = "cannot start " + m_torv + ": " + std::strerror(error);
            close_process(proc);
            return false;
        }
        proc.started = Clock::now();
        return true;
    }

    static void close_process(Process& proc) {
        if (proc.events >= 0) {
            ::close(proc.events);
        }
        if (proc.events_file >= 0) {
            ::close(proc.events_file);
        }
        proc.events = proc.events_file = -1;
        proc.pid = -1;
    }

    // Reads what the run has written of its events; false at the end of the stream.
    bool read_events(Port& p) {
        Process& proc = p.process;
        Run& run = *p.updates.back();
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(proc.events, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return errno == EAGAIN;
            }
            if (n == 0) {
                return false;
            }
            std::string_view chunk(buffer, static_cast<std::size_t>(n));
            while (!chunk.empty()) {
                const std::size_t nl = chunk.find('\n');
                const std::string_view piece = chunk.substr(0, nl);
                if (!proc.overlong) {
                    proc.partial.append(piece);
                    if (proc.partial.size() > kMaxEventLine) {
                        proc.overlong = true;
                        proc.partial.clear();
                    }
                }
                if (nl == std::string_view::npos) {
                    break;
                }
                chunk.remove_prefix(nl + 1);
                if (!proc.overlong) {
                    take_line(p, run, proc.partial);
                }
                proc.partial.clear();
                proc.overlong = false;
            }
        }
    }

    void take_line(Port& p, Run& run, const std::string& line) {
        if (p.process.events_file >= 0 && !write_all(p.process.events_file, line + "\n")) {
            ::close(p.process.events_file);
            p.process.events_file = -1;
            m_screen.line("torv-station: " + visible(run.folder) + "/" + kEventsName +
                          ": cannot be written: " + std::strerror(errno));
        }
        const Change change = apply_event(run, line);
        if (change == Change::None) {
            return;
        }
        m_dirty = true;
        // Its end is written once the process has ended.
        if (change == Change::Step && !m_screen.live() && !run.ended) {
            m_screen.line(event_line(run, seconds_between(m_began, Clock::now())));
        }
    }

    // Takes in the runs whose processes have ended.
    void reap() {
        for (Port& p : m_ports) {
            Process& proc = p.process;
            if (proc.pid <= 0) {
                continue;
            }
            int status = 0;
            const pid_t done = ::waitpid(proc.pid, &status, WNOHANG);
            if (done != proc.pid) {
                continue;
            }
            Run& run = *p.updates.back();
            // Its end of the pipe is closed with it: the rest of its events is there to read.
            while (proc.events >= 0 && read_events(p)) {
                pollfd pfd{proc.events, POLLIN, 0};
                if (::poll(&pfd, 1, 100) <= 0) {
                    break;
                }
            }
            if (!proc.partial.empty() && !proc.overlong) {
                take_line(p, run, proc.partial);
            }
            run.wall_seconds = seconds_between(proc.started, Clock::now());
            if (WIFEXITED(status)) {
                run.status = WEXITSTATUS(status);
            } else if (WIFSIGNALED(status)) {
                run.signal = WTERMSIG(status);
            }
            run.phase = Phase::Finished;
            close_process(proc);
            show_end(run);
            if (m_options.repeat && !m_stopping && !m_input_ended) {
                p.updates.push_back(new_update(p));
                p.awaits_operator = Clock::now();
            }
        }
    }

    void show_end(const Run& run) {
        m_dirty = true;
        if (!m_screen.live()) {
            m_screen.line(event_line(run, seconds_between(m_began, Clock::now())));
        }
    }

    // Ctrl-C (SIGINT), SIGTERM, SIGHUP or SIGQUIT: the first stops every run through its own
    // clean-up, the second kills what is still running.
    void take_signal() {
        if (m_stopping) {
            m_screen.line("torv-station: stopping at once");
            for (Port& p : m_ports) {
                if (p.process.pid > 0) {
                    ::kill(p.process.pid, SIGKILL);
                }
            }
            return;
        }
        m_stopping = true;
        m_screen.line("torv-station: stopping every run (once more to end at once)");
        for (Port& p : m_ports) {
            Run& run = *p.updates.back();
            if (p.process.pid > 0) {
                run.stopped = true;
                ::kill(p.process.pid, SIGTERM);
            } else if (run.phase == Phase::Waiting) {
                drop_or_refuse(p);
            }
        }
        m_dirty = true;
    }

    // An update that has not started and now never will: one the operator has not asked for yet
    // goes; one that waited for its turn stays in the results as not started.
    void drop_or_refuse(Port& p) {
        if (p.awaits_operator) {
            p.updates.pop_back();
            p.awaits_operator.reset();
        } else {
            Run& run = *p.updates.back();
            run.phase = Phase::Finished;
            run.not_started = "stopped before its turn";
        }
    }

    // With --repeat, the operator's keys: Enter starts the next phone on the port that has
    // waited longest, a number and Enter on that port, q and Enter (or the end of the input)
    // stops asking.
    void read_keys() {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                return;
            }
            end_input();
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c == '\n' || c == '\r') {
                take_answer();
                m_typed.clear();
            } else if (c == 0x04) {
                end_input();  // Ctrl-D, which a terminal without line editing passes on
                return;
            } else if (c == 0x7F || c == '\b') {
                if (!m_typed.empty()) {
                    m_typed.pop_back();
                }
            } else if (m_typed.size() < 8 && static_cast<unsigned char>(c) >= 0x20) {
                m_typed += c;
            }
        }
        m_dirty = true;
    }

    void take_answer() {
        if (m_typed == "q" || m_typed == "Q") {
            end_input();
            return;
        }
        Port* chosen = nullptr;
        if (m_typed.empty()) {
            for (Port& p : m_ports) {
                if (p.awaits_operator &&
                    (chosen == nullptr || *p.awaits_operator < *chosen->awaits_operator)) {
                    chosen = &p;
                }
            }
        } else if (const auto n = std::strtoul(m_typed.c_str(), nullptr, 10);
                   n >= 1 && n <= m_ports.size() && m_ports[n - 1].awaits_operator) {
            chosen = &m_ports[n - 1];
        }
        if (chosen != nullptr) {
            chosen->awaits_operator.reset();
        }
    }

    void end_input() {
        m_input_ended = true;
        for (Port& p : m_ports) {
            if (p.awaits_operator) {
                drop_or_refuse(p);
            }
        }
    }

    // Whether a run still goes or an update still waits (for its turn or for the operator).
    [[nodiscard]] bool anything_left() const {
        return std::any_of(m_ports.begin(), m_ports.end(), [](const Port& p) {
            return p.process.pid > 0 ||
                   (!p.updates.empty() && p.updates.back()->phase == Phase::Waiting);
        });
    }

    void enforce_timeouts(Clock::time_point now) {
        if (!m_options.timeout) {
            return;
        }
        for (Port& p : m_ports) {
            Process& proc = p.process;
            if (proc.pid <= 0) {
                continue;
            }
            if (proc.kill_at) {
                if (now >= *proc.kill_at) {
                    ::kill(proc.pid, SIGKILL);
                    proc.kill_at = now + std::chrono::hours(1);
                }
            } else if (now - proc.started >= std::chrono::seconds(*m_options.timeout)) {
                p.updates.back()->timed_out = true;
                ::kill(proc.pid, SIGTERM);
                proc.kill_at = now + kTimeoutGrace;
                m_dirty = true;
            }
        }
    }

    [[nodiscard]] int poll_timeout(Clock::time_point now) const {
        auto wait = std::chrono::milliseconds(1000);
        if (m_screen.live() && running() > 0) {
            wait = kRedrawInterval;
        }
        if (m_options.timeout) {
            for (const Port& p : m_ports) {
                if (p.process.pid <= 0) {
                    continue;
                }
                const auto at = p.process.kill_at.value_or(
                    p.process.started + std::chrono::seconds(*m_options.timeout));
                wait =
                    std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(at - now) +
                                       std::chrono::milliseconds(1));
            }
        }
        return static_cast<int>(std::max<int64_t>(0, wait.count()));
    }

    void draw() {
        if (!m_screen.live()) {
            return;
        }
        const std::size_t width = m_screen.width();
        std::vector<std::string> lines;
        bool asking = false;
        for (std::size_t i = 0; i < m_ports.size(); ++i) {
            const Port& p = m_ports[i];
            if (p.updates.empty()) {
                continue;
            }
            // A port whose next phone waits for the operator shows how the last one ended.
            const Run& run = p.awaits_operator && p.updates.size() > 1
                                 ? *p.updates[p.updates.size() - 2]
                                 : *p.updates.back();
            std::string prefix = m_options.repeat ? std::to_string(i + 1) + " " : "";
            std::string line = prefix + live_line(run, width - prefix.size(), "waiting");
            if (p.awaits_operator) {
                line = (line + "  (next phone: Enter)").substr(0, width);
                asking = true;
            }
            lines.push_back(line);
        }
        // More ports than the screen has lines: the first ones, and how many more there are.
        const std::size_t room = m_screen.height() - (asking ? 1 : 0);
        if (lines.size() > room) {
            const std::size_t more = lines.size() - (room - 1);
            lines.resize(room - 1);
            lines.push_back(("... and " + std::to_string(more) + " more ports (all in the summary)")
                                .substr(0, width));
        }
        if (asking) {
            lines.push_back(
                ("Enter: the next phone where it waited longest; N Enter: on port N; q Enter: "
                 "no more phones > " +
                 m_typed)
                    .substr(0, width));
        }
        m_screen.draw(lines);
        m_dirty = false;
        m_last_draw = Clock::now();
    }

    void loop() {
        start_due();
        draw();
        while (anything_left()) {
            const Clock::time_point now = Clock::now();
            std::vector<pollfd> fds;
            fds.push_back({g_signal_pipe[0], POLLIN, 0});
            std::vector<Port*> polled;
            for (Port& p : m_ports) {
                if (p.process.events >= 0) {
                    fds.push_back({p.process.events, POLLIN, 0});
                    polled.push_back(&p);
                }
            }
            const bool keys = m_options.repeat && !m_input_ended && !m_stopping;
            if (keys) {
                fds.push_back({STDIN_FILENO, POLLIN, 0});
            }
            const int ready = ::poll(fds.data(), fds.size(), poll_timeout(now));
            if (ready < 0 && errno != EINTR) {
                error_line(std::string("poll: ") + std::strerror(errno));
                break;
            }
            if (ready > 0) {
                if (fds[0].revents != 0) {
                    char signals[64];
                    const ssize_t n = ::read(g_signal_pipe[0], signals, sizeof signals);
                    for (ssize_t i = 0; i < n; ++i) {
                        if (signals[i] != SIGCHLD) {
                            take_signal();
                        }
                    }
                }
                for (std::size_t i = 0; i < polled.size(); ++i) {
                    if (fds[i + 1].revents != 0 && !read_events(*polled[i])) {
                        // The stream has ended; the run itself ends with it, or has.
                        ::close(polled[i]->process.events);
                        polled[i]->process.events = -1;
                    }
                }
                if (keys && fds.back().revents != 0) {
                    read_keys();
                }
            }
            reap();
            enforce_timeouts(Clock::now());
            start_due();
            if (m_dirty || Clock::now() - m_last_draw >= kRedrawInterval) {
                draw();
            }
        }
        reap();
        draw();
        m_screen.leave();
    }

    int finish() {
        std::vector<const Run*> all;
        std::vector<std::vector<const Run*>> by_port;
        int not_updated = 0;
        for (const Port& p : m_ports) {
            by_port.emplace_back();
            for (const auto& u : p.updates) {
                all.push_back(u.get());
                by_port.back().push_back(u.get());
                not_updated += u->updated() ? 0 : 1;
            }
        }
        m_screen.line("\n" + summary(all));
        int status = std::min(not_updated, kExitMaxNotUpdated);
        if (m_json >= 0) {
            const std::string text = json::write(results(by_port, m_options.repeat)) + "\n";
            if (!write_all(m_json, text) || ::close(m_json) != 0) {
                error_line(*m_options.json + ": cannot be written: " + std::strerror(errno));
                status = kExitSetup;
            }
            m_json = -1;
        }
        if (m_screen.failed()) {
            error_line(std::string("cannot write to the standard output: ") +
                       std::strerror(m_screen.error()));
            status = kExitSetup;
        }
        return status;
    }

    const Options& m_options;
    Keys m_keys;
    Screen m_screen;
    std::string m_torv;
    std::string m_image;
    std::string m_settings;
    std::string m_dir;
    int m_json = -1;
    std::deque<Port> m_ports;
    Clock::time_point m_began;
    Clock::time_point m_last_draw;
    bool m_dirty = true;
    bool m_stopping = false;
    bool m_input_ended = false;
    std::string m_typed;
};

}  // namespace

int run_station(const Options& options) {
    Station station(options);
    return station.run();
}

}  // namespace station
