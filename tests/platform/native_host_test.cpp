// The Linux host: the status the process ends with.

#include "platform/host/native_host.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The status of a child process that makes a host and ends through it with `code`.
int status_of_exit(int code) {
    const pid_t child = ::fork();
    if (child == 0) {
        platform::NativeHost host;
        host.exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(NativeHost, EndsWithTheCodesStatusAndNeverZeroForAFailure) {
    EXPECT_EQ(status_of_exit(0), 0);
    EXPECT_EQ(status_of_exit(210), 210);
    EXPECT_EQ(status_of_exit(1017), 249);
    EXPECT_EQ(status_of_exit(1024), 232);  // the phone's error 18h
}

}  // namespace
