/*
 * Runs the registry, start-failure and bundle-lock functions on real files and reads the results
 * back from disk. Ownership is a matter of pids here: a record with the test's own pid counts as
 * this runner's, and one with that pid plus one as another runner's. Waiting on the registration
 * lock is shown with a second thread, and refusal of the bundle lock with a child process that
 * answers through its exit code.
 */
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/temp_home.h"
#include "runner/process/runner_files.h"

namespace corvane::runner {
namespace {
namespace fs = std::filesystem;

// The same id in both cases: records are named in upper case and control sockets in lower case.
// Tests pass one form and look for the other, so a lost case conversion shows as a missing file.
const std::string kID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
const std::string kLowerID = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The unnamed stream closes at the end of the statement, so the text is in the file before the
    // caller goes on.
    std::ofstream(path, std::ios::binary) << text;
}

// bundle_ is built from home_, so home_ has to stay declared before it.
class RunnerFiles : public ::testing::Test {
protected:
    corvane::testing::TempHome home_;
    fs::path bundle_ = home_.home() / "VMs" / "Test.corvane";
    void SetUp() override { fs::create_directories(bundle_); }
};

TEST_F(RunnerFiles, RegisterWritesTheSortedRecordAndCreatesTheFolder) {
    // Without this, a folder that was there already would hide a registration that fails to create
    // it.
    ASSERT_FALSE(fs::exists(RunnerRegistry::runnersFolder()));
    RunnerRegistry::registerRunner(kLowerID, 4242, "/run/x.ctl");
    const std::string bytes = platform::readFile(RunnerRegistry::runnersFolder() / (kID + ".json"));
    const Json json = parseJSON(bytes);
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    // Exactly these five: the network note, the boot note and the pending flag are unset after a
    // registration, and an unset field leaves no key.
    EXPECT_EQ(keys, (std::vector<std::string>{"pid", "socketPath", "startedAt", "version", "vmID"}));
    EXPECT_EQ(json["vmID"], kID);
    EXPECT_EQ(json["pid"], 4242);
    EXPECT_EQ(json["socketPath"], "/run/x.ctl");
    // Pretty, with keys in that order in the text too.
    EXPECT_NE(bytes.find('\n'), std::string::npos);
    EXPECT_LT(bytes.find("\"pid\""), bytes.find("\"vmID\""));
    EXPECT_EQ(RunnerRegistry::controlSocketPath(kID).filename(), kLowerID + ".ctl");
}

// Why the guest didn't boot goes into this runner's record, which keeps the
// rest, and out again; a second equal note writes nothing, and another
// runner's record is never written.
TEST_F(RunnerFiles, TheBootNoteComesAndGoesInThisRunnersRecordOnly) {
    const std::string note = "The guest didn't boot: Secure Boot refused its boot loader (\"UEFI Misc Device\"), which no key "
                             "the firmware trusts has signed. Turn Secure Boot off in the virtual machine's settings, or "
                             "install a boot loader signed for Secure Boot, then start it again.";
    const fs::path file = RunnerRegistry::runnersFolder() / (kID + ".json");
    EXPECT_FALSE(RunnerRegistry::noteBoot(kLowerID, note)) << "no record yet";
    // The real pid matters here, where the registration test could use 4242: the note functions
    // leave a record alone unless its pid is this process's.
    RunnerRegistry::registerRunner(kLowerID, ::getpid(), "/run/x.ctl");
    RunnerRegistry::noteNetwork(kLowerID, "This VM has no network beyond Corvane's tunnels: no tun.");
    EXPECT_TRUE(RunnerRegistry::noteBoot(kLowerID, note));
    auto record = decodeJSON<RunnerRecord>(platform::readFile(file));
    EXPECT_EQ(record.bootNote, std::optional<std::string>(note));
    // Each note decodes the whole record and writes it all again, so what an earlier call stored
    // has to survive a later one.
    EXPECT_EQ(record.networkNote, std::optional<std::string>("This VM has no network beyond Corvane's tunnels: no tun."));
    EXPECT_EQ(record.socketPath, "/run/x.ctl");
    EXPECT_FALSE(RunnerRegistry::noteBoot(kLowerID, note)) << "already says so";
    // No note differs from the stored one, so this counts as a change and writes; the same call
    // further down finds nothing to change and returns false.
    EXPECT_TRUE(RunnerRegistry::noteBoot(kLowerID, std::nullopt));
    record = decodeJSON<RunnerRecord>(platform::readFile(file));
    EXPECT_FALSE(record.bootNote);
    EXPECT_FALSE(parseJSON(platform::readFile(file)).contains("bootNote"));
    EXPECT_FALSE(RunnerRegistry::noteBoot(kLowerID, std::nullopt));

    // Registering again replaces the whole record. The pid only has to differ from this process's;
    // no process needs to have it.
    RunnerRegistry::registerRunner(kLowerID, ::getpid() + 1, "/run/y.ctl");
    const std::string other = platform::readFile(file);
    EXPECT_FALSE(RunnerRegistry::noteBoot(kLowerID, note));
    EXPECT_EQ(platform::readFile(file), other);
}

// Whether the firmware has yet to decide on the guest's loader: written
// into this runner's record only while it is so, the rest kept; a second
// equal word writes nothing, and another runner's record is never written.
TEST_F(RunnerFiles, TheOpenBootIsInThisRunnersRecordOnlyWhileItIsOpen) {
    const fs::path file = RunnerRegistry::runnersFolder() / (kID + ".json");
    EXPECT_FALSE(RunnerRegistry::noteBootPending(kLowerID, true)) << "no record yet";
    RunnerRegistry::registerRunner(kLowerID, ::getpid(), "/run/x.ctl");
    // A missing flag is read as false, so saying false to a fresh record changes nothing.
    EXPECT_FALSE(RunnerRegistry::noteBootPending(kLowerID, false)) << "a record says nothing open already";
    EXPECT_TRUE(RunnerRegistry::noteBootPending(kLowerID, true));
    auto record = decodeJSON<RunnerRecord>(platform::readFile(file));
    EXPECT_EQ(record.bootPending, std::optional<bool>(true));
    EXPECT_EQ(record.socketPath, "/run/x.ctl");
    EXPECT_FALSE(RunnerRegistry::noteBootPending(kLowerID, true)) << "already says so";
    EXPECT_TRUE(RunnerRegistry::noteBootPending(kLowerID, false));
    // False is stored by dropping the key, so a record that never had an open boot and one whose
    // boot is settled look alike.
    EXPECT_FALSE(parseJSON(platform::readFile(file)).contains("bootPending"));

    RunnerRegistry::registerRunner(kLowerID, ::getpid() + 1, "/run/y.ctl");
    const std::string other = platform::readFile(file);
    EXPECT_FALSE(RunnerRegistry::noteBootPending(kLowerID, true));
    EXPECT_EQ(platform::readFile(file), other);
}

TEST_F(RunnerFiles, UnregisterSparesAnotherRunnersRecord) {
    const fs::path record = RunnerRegistry::runnersFolder() / (kID + ".json");
    const fs::path socket = RunnerRegistry::controlSocketPath(kID);
    const fs::path relay = RunnerRegistry::runnersFolder() / (kID + ".sock");
    const std::string other = "{\"pid\": " + std::to_string(::getpid() + 1) + "}";
    // Four rounds: another runner's pid, our own, text that doesn't parse, and no record at all.
    // The first alone protects the files; in the other three nobody else is named, so record and
    // sockets go.
    for (const std::string& content : {other, std::string("{\"pid\": ") + std::to_string(::getpid()) + "}",
                                       std::string("not json"), std::string()}) {
        // The empty string stands for a missing record: no file is written, rather than an empty
        // one.
        if (!content.empty()) write(record, content);
        write(socket, "");
        write(relay, "");
        RunnerRegistry::unregisterRunner(kID);
        const bool spared = content == other;
        EXPECT_EQ(fs::exists(record), spared) << content;
        EXPECT_EQ(fs::exists(socket), spared) << content;
        EXPECT_EQ(fs::exists(relay), spared) << content;
        // The spared record of the first round is still there; clearing it keeps each round
        // independent of the one before.
        fs::remove(record);
    }
}

// A runner that leaves once more (its last release after its first) while
// the VM's next runner registers: it finds no record yet, but the socket at
// its path is the next one's.
TEST_F(RunnerFiles, UnregisterWaitsForANextRunnersRegistrationAndSparesIt) {
    const fs::path record = RunnerRegistry::runnersFolder() / (kID + ".json");
    const fs::path socket = RunnerRegistry::controlSocketPath(kID);
    // Held in an optional so that the lock can be let go in the middle of the test, as a
    // registering runner would after writing its record.
    std::optional<platform::LockFile> registration(std::in_place, RunnerRegistry::lockRegistration());
    write(socket, "");
    auto left = std::async(std::launch::async, [] { RunnerRegistry::unregisterRunner(kID); });
    // Still unfinished after 100 ms: unregisterRunner takes the registration lock before it looks
    // at the record, so it can't yet have seen that there is none.
    EXPECT_EQ(left.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Written while the other thread waits. Once that thread has the lock it reads this pid, finds
    // it isn't its own and returns before the first removal.
    write(record, "{\"pid\": " + std::to_string(::getpid() + 1) + "}");
    // Has to come before the get below, which would otherwise wait for a thread that waits for
    // this lock.
    registration.reset();
    left.get();
    EXPECT_TRUE(fs::exists(socket));
    EXPECT_TRUE(fs::exists(record));
}

// The service takes the record's absence as the runner gone and may start
// the VM's next runner at once, whose sockets have the same paths: once the
// record is gone, the runner that leaves must touch nothing more. The order
// of the removals, as inotify reports them in one queue, shows it.
TEST_F(RunnerFiles, UnregisterRemovesTheRecordAfterTheSockets) {
    const fs::path record = RunnerRegistry::runnersFolder() / (kID + ".json");
    const fs::path socket = RunnerRegistry::controlSocketPath(kID);
    const fs::path relay = RunnerRegistry::runnersFolder() / (kID + ".sock");
    write(record, "{\"pid\": " + std::to_string(::getpid()) + "}");
    write(socket, "");
    write(relay, "");
    // Non-blocking, so the read loop below ends when the queue is empty instead of waiting for
    // more. The watches are set after the files are written and ask for deletions only.
    const int watcher = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watcher, 0);
    ASSERT_GE(::inotify_add_watch(watcher, record.parent_path().c_str(), IN_DELETE), 0);
    // The sockets' folder needs a watch of its own only when it isn't the records' folder. Both
    // watches feed one descriptor, which makes the order comparable across folders.
    if (socket.parent_path() != record.parent_path()) {
        ASSERT_GE(::inotify_add_watch(watcher, socket.parent_path().c_str(), IN_DELETE), 0);
    }
    RunnerRegistry::unregisterRunner(kID);
    std::vector<std::string> removed;
    // Aligned for the event struct, because the events are read in place through a cast.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(watcher, buffer, sizeof buffer)) > 0;)
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len > 0) removed.emplace_back(event->name);
            // One read can return several events of different lengths. len counts the name with
            // its padding: with a 16-byte header and a name padded to 48 bytes, the next event
            // starts 64 bytes further on.
            at += sizeof(inotify_event) + event->len;
        }
    ::close(watcher);
    // An assertion rather than an expectation, since back() on an empty list is undefined. Any
    // further deletion in a watched folder would raise the count too.
    ASSERT_EQ(removed.size(), 3u) << ::testing::PrintToString(removed);
    EXPECT_EQ(removed.back(), record.filename().string()) << ::testing::PrintToString(removed);
}

TEST_F(RunnerFiles, StartFailureIsCompactUnderTheUpperCaseName) {
    // Neither level is made beforehand, so the write has to create the folders itself.
    const fs::path folder = home_.home() / "logs" / "deep";
    writeStartFailure("The Mac is out of disk space. Free up some space, then try again.", kLowerID, folder);
    const std::string bytes = platform::readFile(folder / (kID + "-start-error.json"));
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    const Json json = parseJSON(bytes);
    EXPECT_EQ(json["message"], "The Mac is out of disk space. Free up some space, then try again.");
    EXPECT_TRUE(json["at"].is_string());
    // A folder that can't be made is no error.
    write(home_.home() / "file", "");
    // "file" is a regular file, so no folder can be made beneath it. The test passes as long as no
    // exception gets out.
    writeStartFailure("x", kID, home_.home() / "file" / "sub");
}

TEST(LockHolder, ParsesTrimmedDecimal) {
    // The refusals differ: "12a" leaves a character unread, "+" has no digit after its sign, and
    // "99999999999" parses as 64 bits but is outside the 32-bit range.
    const std::pair<const char*, std::optional<std::int32_t>> cases[] = {
        {"123\n", 123}, {"  \n\n 77 \n\n", 77}, {"+5", 5}, {"-3", -3}, {"", std::nullopt},
        {"abc", std::nullopt}, {"12a", std::nullopt}, {"99999999999", std::nullopt}, {"+", std::nullopt}};
    for (const auto& [text, pid] : cases) EXPECT_EQ(parseLockHolder(text), pid) << text;
}

TEST_F(RunnerFiles, BundleLockHoldsThePidAndRefusesASecondHolder) {
    // Longer than any pid line, so the new text can't cover it: over these 34 bytes a pid of 4321
    // writes 5, and the other 29 would stay if the file weren't cut.
    write(bundle_ / ".runner.lock", "99999999 left by a crashed runner\n");
    const auto fd = acquireBundleLock(bundle_);
    ASSERT_TRUE(fd);
    const fs::path lock = bundle_ / ".runner.lock";
    EXPECT_EQ(platform::readFile(lock), std::to_string(::getpid()) + "\n");

    // Another process sees the lock held, and our pid in it.
    corvane::testing::ChildProcess other([&] {
        try {
            // This opens the file anew, and flock sets separate opens against each other, so the
            // parent's lock refuses it.
            acquireBundleLock(bundle_);
        } catch (const BundleLockHeld& held) {
            // The parent is the test process that holds the lock. Exit code 0 means refused with
            // its pid, 3 refused with another pid or none, 4 not refused by this exception.
            if (held.pid == ::getppid()) std::_Exit(0);
            std::_Exit(3);
        }
        std::_Exit(4);
    });
    other.start();
    EXPECT_EQ(other.wait(), 0);
    // The refused attempt must leave the holder's pid in place: the file is written only after the
    // lock is won.
    EXPECT_EQ(platform::readFile(lock), std::to_string(::getpid()) + "\n");
    ::close(*fd);
}

TEST_F(RunnerFiles, BundleLockMadeWithMode0600AndHeldWithoutAPid) {
    const auto fd = acquireBundleLock(bundle_);
    ASSERT_TRUE(fd);
    struct stat info {};
    ::stat((bundle_ / ".runner.lock").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ::pwrite(*fd, "letters\n", 8, 0);
    ::ftruncate(*fd, 8);
    // The file now holds text that names no pid, while the lock itself is still held. The child
    // must be refused all the same, just without a holder to report.
    corvane::testing::ChildProcess other([&] {
        try {
            acquireBundleLock(bundle_);
        } catch (const BundleLockHeld& held) {
            std::_Exit(held.pid ? 3 : 0);
        }
        std::_Exit(4);
    });
    other.start();
    EXPECT_EQ(other.wait(), 0);
    ::close(*fd);
    // A bundle folder that doesn't exist: no descriptor, no error.
    EXPECT_FALSE(acquireBundleLock(home_.home() / "missing"));
}

}  // namespace
}  // namespace corvane::runner
