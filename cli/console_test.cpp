// The console's relay between standard input and output and the runner's
// console socket: what is typed reaches the guest up to the key that leaves,
// what the guest prints comes back, and each end ends the session as it
// should.
#include "cli/console.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/foundation/unique_fd.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::cli {
namespace {

using platform::UniqueFd;

struct ConsoleEnds {
    UniqueFd tool, runner;  // the console socket's two ends
    UniqueFd inRead, inWrite, outRead, outWrite;
    ConsoleEnds() {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        tool.reset(pair[0]);
        runner.reset(pair[1]);
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        inRead.reset(in[0]);
        inWrite.reset(in[1]);
        outRead.reset(out[0]);
        outWrite.reset(out[1]);
    }
};

std::string drained(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

void typeInto(int fd, std::string_view text) { ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

TEST(CLIConsole, TheLeaveKeyEndsTheSessionAndOnlyTheBytesBeforeItReachTheGuest) {
    ConsoleEnds ends;
    typeInto(ends.inWrite.get(), std::string("ls -l\r") + char(kConsoleLeaveKey) + "rm -rf /\r");
    EXPECT_EQ(relayConsole(ends.tool.get(), ends.inRead.get(), ends.outWrite.get(), kConsoleLeaveKey), ConsoleEnd::left);
    ends.tool.reset();
    EXPECT_EQ(drained(ends.runner.get()), "ls -l\r");
}

TEST(CLIConsole, WhatTheGuestPrintsComesBackUntilTheConsoleEnds) {
    ConsoleEnds ends;
    typeInto(ends.runner.get(), std::string(kConsoleBusy));
    ends.runner.reset();
    std::string first;
    EXPECT_EQ(relayConsole(ends.tool.get(), ends.inRead.get(), ends.outWrite.get(), kConsoleLeaveKey, &first),
              ConsoleEnd::consoleClosed);
    ends.outWrite.reset();
    EXPECT_EQ(drained(ends.outRead.get()), kConsoleBusy);
    EXPECT_EQ(first, kConsoleBusy) << "the runner's word is told from the guest's output";

    // More than the first bytes: only 64 of them are kept.
    ConsoleEnds more;
    const std::string boot(10000, 'x');
    std::thread guest([&] {
        typeInto(more.runner.get(), boot);
        more.runner.reset();
    });
    first.clear();
    EXPECT_EQ(relayConsole(more.tool.get(), more.inRead.get(), more.outWrite.get(), std::nullopt, &first),
              ConsoleEnd::consoleClosed);
    guest.join();
    more.outWrite.reset();
    EXPECT_EQ(drained(more.outRead.get()), boot);
    EXPECT_EQ(first, std::string(64, 'x'));
}

// Piped (no leave key), the end of the input is passed on as a half-close,
// and the session ends when the runner then lets the client go; on a
// terminal the input's end ends it at once.
TEST(CLIConsole, TheEndOfTheInputIsAHalfCloseWhenPipedAndTheEndOnATerminal) {
    ConsoleEnds piped;
    typeInto(piped.inWrite.get(), "echo hi\n");
    piped.inWrite.reset();
    std::string received;
    std::thread runner([&] {
        received = drained(piped.runner.get());  // up to the half-close
        typeInto(piped.runner.get(), "hi\r\n");
        piped.runner.reset();
    });
    EXPECT_EQ(relayConsole(piped.tool.get(), piped.inRead.get(), piped.outWrite.get(), std::nullopt), ConsoleEnd::consoleClosed);
    runner.join();
    EXPECT_EQ(received, "echo hi\n");
    piped.outWrite.reset();
    EXPECT_EQ(drained(piped.outRead.get()), "hi\r\n");

    ConsoleEnds terminal;
    terminal.inWrite.reset();
    EXPECT_EQ(relayConsole(terminal.tool.get(), terminal.inRead.get(), terminal.outWrite.get(), kConsoleLeaveKey),
              ConsoleEnd::inputEnded);
}

TEST(CLIConsole, NoSocketIsAMissingConsole) {
    testing::TempHome home;
    const ConsoleStream stream = openConsole("9F1C2B7A-0000-4000-8000-000000000001");
    EXPECT_EQ(stream.fd, -1);
    EXPECT_TRUE(stream.missing) << stream.problem;
    EXPECT_EQ(consoleSocketPath("9F1C2B7A-0000-4000-8000-000000000001").filename(), "9f1c2b7a-0000-4000-8000-000000000001.tty");
}

}  // namespace
}  // namespace corvane::cli
