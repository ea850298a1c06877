/*
 * Checks the diagnostics by their printed text, at two levels. The fixture tests call
 * runNetworkDiagnostics in this process with a temporary file as output, split that into lines and
 * compare them, with the vmnet test state reset after each test. The last test starts the
 * installed runner program, reads its output through a pipe and compares just the order of
 * verdicts and the exit status. A change of wording in the diagnostics therefore has to be matched
 * here.
 */
#include <gtest/gtest.h>

#include <future>

#include "platform/dispatch/clock.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vmnet/vmnet.h"
#include "runner/runtime/custom_network_attach.h"
#include "runner/runtime/network_diagnostics.h"
#include "runner/runtime/test_support.h"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

// What the mode printed, line by line.
std::vector<std::string> printed(const std::vector<std::string>& arguments) {
    // One stream is written and then read. The rewind between the two is required by C when
    // switching direction, and it also returns to the first byte.
    std::FILE* out = std::tmpfile();
    runNetworkDiagnostics(arguments, out);
    std::rewind(out);
    std::vector<std::string> lines;
    std::string line;
    // The character is kept as an int, so that EOF stays distinct from a byte of value 0xFF.
    // Characters such as the arrow pass through as their separate UTF-8 bytes. Text after the last
    // newline would be dropped, but print ends each line with one.
    for (int c; (c = std::fgetc(out)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    std::fclose(out);
    return lines;
}

// Keeps the lines that start with a bracket. The detail lines under a verdict start with spaces
// and so fall out.
std::vector<std::string> verdicts(const std::vector<std::string>& lines) {
    std::vector<std::string> result;
    for (const auto& line : lines)
        if (line.rfind("[", 0) == 0) result.push_back(line);
    return result;
}

// TearDown also runs when an ASSERT has ended a test early, so the vmnet reset isn't skipped by a
// failure.
class NetworkDiagnostics : public ::testing::Test {
protected:
    void TearDown() override { vmnet::testing::reset(); }
    corvane::testing::TempHome home_;
};

TEST_F(NetworkDiagnostics, SevenCasesInOrder) {
    const auto lines = printed({});
    // The error text with '%' in place of the name. sharedFor works on a copy, so the same
    // template serves both refused rows: "nt-192" gives "Custom network 'nt-192': ...".
    const std::string shared =
        "Invalid configuration: Custom network '%': Shared (NAT) networks don't support a custom IPv4 subnet on "
        "this version of macOS \u2014 VM network attachments fail. Clear the subnet (automatic) or switch the "
        "network to Host Only.";
    auto sharedFor = [&](const std::string& name) {
        std::string text = shared;
        return text.replace(text.find('%'), 1, name);
    };
    const auto got = verdicts(lines);
    ASSERT_EQ(got.size(), 7u) << ::testing::PrintToString(lines);
    // A prefix match, because the automatic subnet's last two numbers and the serialization size
    // aren't fixed. The failing rows have no such parts and are compared whole.
    EXPECT_EQ(got[0].rfind("[PASS] shared / all defaults \u2192 subnet 192.168.", 0), 0u) << got[0];
    EXPECT_EQ(got[1], "[FAIL] shared / 192.168.105.0/24: " + sharedFor("nt-192"));
    EXPECT_EQ(got[2], "[FAIL] shared / 172.20.1.0/24: " + sharedFor("nt-172"));
    EXPECT_EQ(got[3].rfind("[PASS] host-only / defaults \u2192 subnet 192.168.", 0), 0u) << got[3];
    EXPECT_EQ(got[4].rfind("[PASS] host-only / 192.168.240.0/24 \u2192 subnet 192.168.240.0, serialization ", 0), 0u)
        << got[4];
    EXPECT_EQ(got[5],
              "[FAIL] host-only / 10.1.1.0/24: Invalid configuration: Custom network 'nt-10': vmnet only supports "
              "subnets under 192.168.0.0/16 (got 10.1.1.0). Pick a 192.168.x.0 subnet or leave it empty for an "
              "automatic one.");
    EXPECT_EQ(got[6].rfind("[PASS] shared / no DHCP \u2192 subnet 192.168.", 0), 0u) << got[6];
    // Each passing case shows its raw serialization and joins it again.
    const std::vector<std::string> afterPass{"       raw xpc: ", "       rehydrate-in-same-process: OK"};
    // Four passing rows take three lines each and three failing rows one each, so a full run
    // prints 4 * 3 + 3 = 15 lines.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind("[PASS]", 0) == 0) {
            ASSERT_LT(i + 2, lines.size() + 1);
            EXPECT_EQ(lines[i + 1].rfind(afterPass[0], 0), 0u) << lines[i + 1];
            EXPECT_EQ(lines[i + 2], afterPass[1]);
        }
    // runCase starts no interface and holds its networks in local variables, so nothing should
    // stay registered once the run is over.
    EXPECT_TRUE(vmnet::registryRecords().empty());
}

// Without bytes there is nothing to join from, so the rejoin must be left out entirely, not
// reported as failed. All lines are searched, since that report isn't a verdict line.
TEST_F(NetworkDiagnostics, UnavailableSerializationSkipsTheRejoin) {
    vmnet::testing::setSerializationForm("unsupported");
    const auto lines = printed({});
    const std::string first = verdicts(lines).front();
    EXPECT_TRUE(first.ends_with(", serialization UNAVAILABLE")) << first;
    for (const auto& line : lines) EXPECT_EQ(line.find("rehydrate"), std::string::npos) << line;
}

TEST_F(NetworkDiagnostics, SerializeRefusesTheSharedSubnetAndStillHolds) {
    // Stands in for real time: the phase sleeps on the dispatch clock, and the loop below moves it
    // on by 1 s for each 1 ms poll, so about 120 polls replace two minutes.
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    const auto start = clock->now();
    const auto blob = home_.home() / "net.blob";
    // The async policy matters. A deferred task wouldn't start until get(), and wait_for would
    // never report it ready, so the loop would spin forever.
    auto result = std::async(std::launch::async, [&] { return printed({"serialize", blob.string()}); });
    while (result.wait_for(1ms) != std::future_status::ready) clock->advance(1s);
    EXPECT_EQ(result.get(),
              (std::vector<std::string>{
                  "create failed: Invalid configuration: Custom network 'nt-xproc': Shared (NAT) networks don't "
                  "support a custom IPv4 subnet on this version of macOS \u2014 VM network attachments fail. Clear "
                  "the subnet (automatic) or switch the network to Host Only.",
                  "holding network alive 120s for the rehydrate phase\u2026"}));
    // At least 120 s and not exactly: the clock may advance before the sleep begins and once more
    // before the result is seen as ready.
    EXPECT_GE(clock->now() - start, 120s);
    // Creation throws before the write is reached, so no blob may be left behind.
    EXPECT_FALSE(std::filesystem::exists(blob));
}

TEST_F(NetworkDiagnostics, RehydrateJoinsABlobOrSaysItIsMissing) {
    const auto missing = home_.home() / "missing.blob";
    EXPECT_EQ(printed({"rehydrate", missing.string()}),
              std::vector<std::string>{"no blob at " + missing.string()});

    vmnet::Status status = 0;
    // Stays in scope to the end of the test, so the network still exists when its serialization is
    // joined.
    auto network = vmnet::networkCreate(*vmnet::networkConfigurationCreate(vmnet::Mode::hostOnly, &status), &status);
    const auto blob = home_.home() / "net.blob";
    testing::writeFile(blob, *serializeNetwork(*network));
    EXPECT_EQ(printed({"rehydrate", blob.string()}),
              (std::vector<std::string>{"rehydrate OK; starting interface\u2026",
                                        "[rehydrated-process] interface start: SUCCESS"}));

    testing::writeFile(blob, "not a serialization");
    const auto refused = printed({"rehydrate", blob.string()});
    // A single line shows that the phase stopped at the refusal and went on to no interface start.
    ASSERT_EQ(refused.size(), 1u);
    // Matches the leading digits of the status, so a value such as 1001 or 1005 passes.
    EXPECT_EQ(refused.front().rfind("rehydrate FAILED (status 10", 0), 0u) << refused.front();
}

}  // namespace
}  // namespace corvane::runtime

#include <spawn.h>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn, so the child runs with this process's environment.
extern char** environ;

namespace corvane::runtime {
namespace {

// The installed runner program itself, as the users run it.
TEST(NetworkDiagnosticsProgram, PrintsTheSevenCasesAndExitsZero) {
    const char* buildDir = std::getenv("CORVANE_TEST_BINARY_DIR");
    // The program comes with the runner process folder; without a built
    // one there is nothing to run.
    if (!buildDir) GTEST_SKIP() << "run through ctest to find the installed tree";
    const std::string program =
        std::string(buildDir) + "/Corvane.app/Contents/Helpers/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner";
    if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << program;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the pipe's write end becomes standard output, and the read end, which it has no
    // use for, is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("net-test"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    // Reads until end of file, which comes once no write end is open; that's why the parent closes
    // its own copy first. Draining the pipe before waitpid also keeps a child with much output
    // from blocking on a full pipe while the parent waits for it.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS means something only after a normal exit, hence the order. Zero is expected
    // although three rows fail.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> verdicts;
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line without a newline makes find return npos, which min cuts to the text's size.
        // For "ab\ncd" the ends are 2 and 5, and then at is 6, past the size, which ends the loop.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        // Keeps the six characters of the verdict, since subnets and sizes may differ between
        // machines.
        if (line.rfind("[PASS]", 0) == 0 || line.rfind("[FAIL]", 0) == 0) verdicts.push_back(line.substr(0, 6));
        at = end + 1;
    }
    EXPECT_EQ(verdicts, (std::vector<std::string>{"[PASS]", "[FAIL]", "[FAIL]", "[PASS]", "[PASS]", "[FAIL]", "[PASS]"}))
        << text;
}

}  // namespace
}  // namespace corvane::runtime
