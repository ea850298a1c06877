/*
 * Starts real shells and small programs through spawnChild, and one through runProcess, and judges
 * them from outside: by the text they write to a pipe or file, by their exit status and by the
 * errno in the result. The cases loop over kWays, so one set of expectations covers the different
 * ways of starting a child; some leave the detached way out. Where a Pipe is used, its write end
 * is handed to the child, drain reads until no process holds that end any more, and waitFor then
 * reaps a child that is still ours.
 */
#include "platform/foundation/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>

#include "platform/foundation/files.h"
#include "platform/foundation/process_run.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/unique_fd.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// The descriptor numbers a shell holds, listed by a program it starts.
constexpr const char* kListDescriptors = "ls /proc/$$/fd";

// Splits at white space into a set, so the order in which ls prints doesn't matter. A word that
// isn't a number makes stoi throw, which fails the test.
std::set<int> numbersIn(const std::string& listing) {
    std::set<int> numbers;
    std::istringstream words(listing);
    for (std::string word; words >> word;) numbers.insert(std::stoi(word));
    return numbers;
}

// A descriptor of ours that a child could inherit: opened the way some
// libraries open theirs, without close-on-exec.
UniqueFd openWithoutCloseOnExec(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT, 0600));
    EXPECT_TRUE(fd.valid());
    // Flags of 0 mean FD_CLOEXEC is off: this descriptor would survive a plain exec, so its
    // absence in a child proves something.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD), 0);
    return fd;
}

struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read.reset(ends[0]);
        write.reset(ends[1]);
    }
    // The end of a pipe comes only when every write end is closed. Ours goes first, or read would
    // wait for ever on this very process; after that the call lasts until the child and whatever
    // it started have let go of theirs. A drained pipe can't be handed to another child.
    std::string drain() {
        write.reset();
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(read.get(), buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
};

// Gives the exit status, or 128 plus the signal's number (SIGKILL, 9, gives 137), so a killed
// child can't pass for one that ended with 0. -1 means the wait itself failed, as it does for a
// process that isn't our child.
int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Way {
    const char* name;
    bool endWithParent;
    bool detached;
};
// The number and order of the entries matter: the log file test expects one line from each way and
// needs the detached one to come last.
constexpr Way kWays[] = {{"spawned", false, false}, {"forked to end with its parent", true, false},
                         {"detached", false, true}};

TEST(Spawn, ADescriptorOpenedWithoutCloseOnExecStaysWithTheParent) {
    testing::TempDir home;
    const UniqueFd leaky = openWithoutCloseOnExec(home.path() / "leaky");
    // At 0, 1 or 2 the descriptor would be hidden among the numbers the child is expected to hold.
    ASSERT_GT(leaky.get(), 2);

    // The tool runner, which most programs start their tools with.
    const ProcessResult listed = runProcess("/bin/sh", {"-c", kListDescriptors});
    EXPECT_EQ(listed.exitStatus, 0) << listed.standardError;
    EXPECT_EQ(numbersIn(listed.standardOutput), (std::set<int>{0, 1, 2}));

    // And every way of starting a child, with its output on a handed pipe.
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        Pipe output;
        SpawnOptions options;
        // All three standard numbers are named, so the expected set doesn't depend on which
        // streams the tests themselves were started with.
        options.descriptors = {ChildDescriptor::nullDevice(0), ChildDescriptor::handed(1, output.write.get()),
                               ChildDescriptor::nullDevice(2)};
        options.endWithParent = way.endWithParent;
        options.detached = way.detached;
        const SpawnResult started = spawnChild("/bin/sh", {"sh", "-c", kListDescriptors}, options);
        ASSERT_TRUE(started) << started.error;
        EXPECT_GT(started.pid, 0);
        // Reading to the end comes before any wait: it is the one sign a detached child gives that
        // it is done.
        EXPECT_EQ(numbersIn(output.drain()), (std::set<int>{0, 1, 2}));
        if (way.detached) {
            // With WNOHANG a running child of ours would give 0 and an ended one its pid, so -1
            // tells that it is neither.
            EXPECT_EQ(::waitpid(started.pid, nullptr, WNOHANG), -1);  // not ours to wait for
        } else {
            EXPECT_EQ(waitFor(started.pid), 0);
        }
    }
}

TEST(Spawn, HandedDescriptorsArriveAtTheirNumbersAndNothingElse) {
    testing::TempDir home;
    const UniqueFd leaky = openWithoutCloseOnExec(home.path() / "leaky");
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        Pipe output, three, five;
        // Each handed at a number the other may hold in this process, and
        // with a gap at 4 that must stay closed.
        SpawnOptions options;
        options.descriptors = {ChildDescriptor::handed(1, output.write.get()), ChildDescriptor::handed(3, three.write.get()),
                               ChildDescriptor::handed(5, five.write.get()), ChildDescriptor::nullDevice(2)};
        options.endWithParent = way.endWithParent;
        options.detached = way.detached;
        const SpawnResult started =
            spawnChild("/bin/sh", {"sh", "-c", std::string(kListDescriptors) + "; echo three >&3; echo five >&5"}, options);
        ASSERT_TRUE(started) << started.error;
        // 0 is in the set although it isn't named above, because an unnamed standard stream is
        // inherited.
        EXPECT_EQ(numbersIn(output.drain()), (std::set<int>{0, 1, 2, 3, 5}));
        // The few bytes written to 3 and 5 fit in the pipes' buffers, so the shell can't block on
        // them while only its output is being read.
        EXPECT_EQ(three.drain(), "three\n");
        EXPECT_EQ(five.drain(), "five\n");
        if (!way.detached) {
            EXPECT_EQ(waitFor(started.pid), 0);
        }
    }
}

TEST(Spawn, ADescriptorHandedAtTheNumberOfAnotherHandedOneReachesItsPlace) {
    // Two descriptors swap numbers on their way to the child; the shell
    // writes to single-digit numbers only, so two free ones of those. The
    // pipes' own ends move above them first: whatever started the tests may
    // hold some of the low numbers already.
    Pipe first, second;
    // F_DUPFD_CLOEXEC takes the lowest free number from 100 up; reset then closes the old one,
    // which may free a low number for the search below.
    for (UniqueFd* end : {&first.read, &first.write, &second.read, &second.write})
        end->reset(::fcntl(end->get(), F_DUPFD_CLOEXEC, 100));
    std::vector<int> free;
    // F_GETFD fails on a number that isn't open, which makes it a test for a free one.
    for (int number = 3; number <= 9 && free.size() < 2; ++number)
        if (::fcntl(number, F_GETFD) < 0) free.push_back(number);
    ASSERT_EQ(free.size(), 2u);
    UniqueFd low(::dup3(first.write.get(), free[0], O_CLOEXEC));
    UniqueFd high(::dup3(second.write.get(), free[1], O_CLOEXEC));
    ASSERT_EQ(low.get(), free[0]);
    ASSERT_EQ(high.get(), free[1]);
    // From here low and high are this process's only write ends, so resetting them after the loop
    // lets both drains reach their end.
    first.write.reset();
    second.write.reset();
    // With 3 and 4 free, low is 3 (first pipe) and high is 4 (second pipe), and the child must
    // find them the other way round. Copying 3 onto 4 straight away would overwrite high before it
    // was moved, and both lines would land in the first pipe.
    const std::string script =
        "echo to-first >&" + std::to_string(free[1]) + "; echo to-second >&" + std::to_string(free[0]);
    for (const Way& way : kWays) {
        if (way.detached) continue;
        SCOPED_TRACE(way.name);
        SpawnOptions options;
        options.descriptors = {ChildDescriptor::handed(free[1], low.get()), ChildDescriptor::handed(free[0], high.get())};
        options.endWithParent = way.endWithParent;
        const SpawnResult started = spawnChild("/bin/sh", {"sh", "-c", script}, options);
        ASSERT_TRUE(started);
        EXPECT_EQ(waitFor(started.pid), 0);
    }
    low.reset();
    high.reset();
    // Both pipes outlive the loop, so each holds one line for each of the two ways that aren't
    // detached.
    EXPECT_EQ(first.drain(), "to-first\nto-first\n");
    EXPECT_EQ(second.drain(), "to-second\nto-second\n");
}

TEST(Spawn, AFileIsOpenedForTheChildAndTheEnvironmentIsTheOneGiven) {
    testing::TempDir home;
    const fs::path log = home.path() / "child.log";
    // This first line must survive: without O_APPEND the child would write from offset 0 and
    // overwrite it.
    writeFileAtomically(log, "before\n");
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        SpawnOptions options;
        options.descriptors = {ChildDescriptor::opened(1, log.string(), O_WRONLY | O_CREAT | O_APPEND)};
        options.environment = std::vector<std::string>{"CORVANE_SPAWN_WORD=given"};
        options.endWithParent = way.endWithParent;
        options.detached = way.detached;
        // ${HOME-none} gives "none" only when HOME is unset, so "given none" shows both that the
        // entry arrived and that nothing of our environment came along.
        const SpawnResult started = spawnChild("/bin/sh", {"sh", "-c", "echo \"$CORVANE_SPAWN_WORD ${HOME-none}\""}, options);
        ASSERT_TRUE(started);
        // The two earlier children have been waited for, so their lines are already in the file
        // and the search for three lines in a row succeeds once the detached child has written. It
        // gives up after 1000 naps of 10 ms, about 10 s, and the final comparison then fails.
        if (!way.detached) {
            EXPECT_EQ(waitFor(started.pid), 0);
        } else {
            // Ours no longer: wait until the line is there.
            for (int i = 0; i < 1000 && readFile(log).find("given none\ngiven none\ngiven none") == std::string::npos; ++i)
                ::usleep(10'000);
        }
    }
    EXPECT_EQ(readFile(log), "before\ngiven none\ngiven none\ngiven none\n");
}

TEST(Spawn, TheChildStartsInTheGroupAsked) {
    struct Case {
        const char* name;
        SpawnOptions::Group group;
        bool ownGroup, ownSession;
    };
    // A new session makes its leader the leader of a new process group too, hence true for both in
    // the last case.
    const Case cases[] = {{"inherited", SpawnOptions::Group::inherited, false, false},
                          {"new process group", SpawnOptions::Group::newProcessGroup, true, false},
                          {"new session", SpawnOptions::Group::newSession, true, true}};
    for (const Case& c : cases) {
        for (const Way& way : kWays) {
            if (way.detached) continue;
            SCOPED_TRACE(std::string(c.name) + ", " + way.name);
            Pipe output;
            SpawnOptions options;
            options.descriptors = {ChildDescriptor::handed(1, output.write.get())};
            options.group = c.group;
            options.endWithParent = way.endWithParent;
            // pid, process group and session of the shell itself.
            const SpawnResult started =
                spawnChild("/bin/sh", {"sh", "-c", "read -r pid name state parent group session rest < /proc/$$/stat; "
                                                   "echo $pid $group $session"},
                           options);
            ASSERT_TRUE(started);
            // A child in a new group but the old session prints, say, "812 812 640". The shell's
            // name in stat holds no space, so the words read fall on the right fields.
            std::istringstream words(output.drain());
            pid_t pid = 0, group = 0, session = 0;
            words >> pid >> group >> session;
            EXPECT_EQ(waitFor(started.pid), 0);
            // The pid handed back must be the program's own, not that of some process in between.
            EXPECT_EQ(pid, started.pid);
            EXPECT_EQ(group == pid, c.ownGroup);
            EXPECT_EQ(session == pid, c.ownSession);
        }
    }
}

TEST(Spawn, AProgramThatCantStartIsReportedWithItsErrno) {
    testing::TempDir home;
    struct Case {
        const char* name;
        fs::path program;
        std::vector<ChildDescriptor> descriptors;
        int error;
    };
    // The missing log has no parent folder either, so opening it fails whatever the flags. The
    // third case needs 1000 to be a number this process doesn't have open.
    const Case cases[] = {
        {"missing program", home.path() / "missing", {}, ENOENT},
        {"file that can't be opened", "/bin/true", {ChildDescriptor::opened(1, (home.path() / "no/such/log").string(), O_WRONLY)}, ENOENT},
        {"descriptor that isn't open", "/bin/true", {ChildDescriptor::handed(3, 1000)}, EBADF},
        {"one number twice", "/bin/true", {ChildDescriptor::nullDevice(1), ChildDescriptor::nullDevice(1)}, EINVAL},
    };
    for (const Case& c : cases) {
        // The detached way is included: the errno has to reach the caller even when the failing
        // process isn't its child.
        for (const Way& way : kWays) {
            SCOPED_TRACE(std::string(c.name) + ", " + way.name);
            SpawnOptions options;
            options.descriptors = c.descriptors;
            options.endWithParent = way.endWithParent;
            options.detached = way.detached;
            const SpawnResult started = spawnChild(c.program, {}, options);
            EXPECT_FALSE(started);
            EXPECT_EQ(started.error, c.error);
            EXPECT_EQ(started.pid, -1);
        }
    }
}

TEST(Spawn, AProgramWithoutASlashIsFoundInThePathWhenAsked) {
    for (const Way& way : kWays) {
        if (way.detached) continue;
        SCOPED_TRACE(way.name);
        SpawnOptions options;
        // The bare name needs a `true` in the PATH the tests run with.
        options.searchPath = true;
        options.endWithParent = way.endWithParent;
        options.descriptors = {ChildDescriptor::nullDevice(1)};
        const SpawnResult started = spawnChild("true", {"true"}, options);
        ASSERT_TRUE(started) << started.error;
        EXPECT_EQ(waitFor(started.pid), 0);
    }
}

}  // namespace
}  // namespace corvane::platform
