/*
 * Exercises the guest-tools disc from the search for its inputs to the finished image, in
 * temporary folders that stand in for the home folder and the bundle. Fixture lays out the inputs
 * and sends calls for /usr/bin/hdiutil to the hdiutil in the built application bundle, or to a
 * shell script that fails, records or delays. Real images are read back through HybridDisc, so the
 * checks are on what a guest would see. Locking is tested with a child process and with a second
 * descriptor in the same process. The padding and the generated shell script have tests of their
 * own, and the last test looks at the built product itself.
 */
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "models/disks/disk_image_service.h"
#include "platform/foundation/files.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/temp_home.h"
#include "platform/tools/hdiutil/hybrid_disc.h"
#include "runner/provisioning/guesttools/fixed_size_image.h"
#include "runner/provisioning/guesttools/guest_tools_image.h"

namespace corvane::provisioning {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempHome;

// Creates missing parent folders and cuts an existing file to nothing before writing, which keeps
// its inode; the digest tests depend on that. The stream is closed at the end of its statement, so
// chmod sees the finished file and sets the mode whatever the umask.
void writeText(const fs::path& path, const std::string& text, unsigned mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// The hdiutil that the build puts in the application bundle, not the one under /usr/bin.
fs::path realHdiutil() {
    return testing::builtAppBundle() / "Contents" / "Resources" / "platform-tools" / "hdiutil";
}

// A runner bundle five folders deep, with the agent and the Linux files in
// its shared-support folder.
struct Fixture {
    // Puts the image cache and the digest memo in a temporary home, so each test starts without
    // either. The paths below are built from tree, which must therefore be declared before them.
    TempHome home;
    TempDir tree;
    // The search climbs five folders, from e up to a, so it stays inside the temporary tree and
    // can't find an agent that lies elsewhere on the machine.
    fs::path bundle = tree.path() / "a" / "b" / "c" / "d" / "e" / "CorvaneVMRunner.app";
    fs::path app = bundle / "Contents" / "SharedSupport" / "CorvaneAgent.app";
    fs::path linux_ = bundle / "Contents" / "SharedSupport" / "CorvaneGuestLinux";

    Fixture(bool withLinux = true) {
        writeText(app / "Contents" / "MacOS" / "CorvaneAgent", "agent binary", 0755);
        writeText(app / "Contents" / "Info.plist", "<plist/>");
        if (withLinux) {
            writeText(linux_ / "install.sh", "#!/bin/sh\n", 0755);
            writeText(linux_ / "setup-runtime.sh", "#!/bin/sh\n", 0755);
            writeText(linux_ / "corvane-agent", "elf", 0755);
        }
        // The override holds for the whole process, which is why the destructor clears it;
        // otherwise later tests would run this fixture's tool.
        platform::setToolOverride("/usr/bin/hdiutil", realHdiutil());
    }
    ~Fixture() { platform::setToolOverride("/usr/bin/hdiutil", {}); }
    fs::path cache() const { return home.supportDirectory() / "_GuestImage"; }
    // An hdiutil of the test's own.
    void scriptedHdiutil(const std::string& body) {
        // Replaces the override set by the constructor; the destructor clears this one just the
        // same.
        const fs::path script = tree.path() / "hdiutil.sh";
        writeText(script, "#!/bin/sh\n" + body, 0755);
        platform::setToolOverride("/usr/bin/hdiutil", script);
    }
};

// Sorted, so that the tests compare which names are there and not the order the disc keeps them
// in.
std::vector<std::string> names(const std::vector<tools::DiscEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.name);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(GuestToolsImage, InputsAreLookedForInTheirOrder) {
    TempHome home;
    TempDir tree;
    const fs::path bundle = tree.path() / "a" / "b" / "c" / "d" / "e" / "Runner.app";
    fs::create_directories(bundle / "Contents" / "SharedSupport");
    fs::create_directories(bundle / "Contents" / "Resources");
    // Spells out the expected order independently of candidates(): two places in the bundle, then
    // three for each of five levels, 2 + 5 * 3 = 17. The two folders in the bundle have to exist,
    // since the search leaves them out otherwise.
    std::vector<fs::path> order = {bundle / "Contents" / "SharedSupport", bundle / "Contents" / "Resources"};
    fs::path level = bundle;
    for (int i = 0; i < 5; ++i) {
        level = level.parent_path();
        order.push_back(level / "Contents" / "SharedSupport");
        order.push_back(level / "SharedSupport");
        order.push_back(level);
    }
    ASSERT_EQ(order.size(), 17u);
    GuestToolsImageManager manager(bundle);
    // Turns the not-found exception into an empty value, so that the loop can compare before and
    // after each step.
    auto located = [&]() -> std::optional<fs::path> {
        try {
            return manager.locateAgentApp();
        } catch (const GuestToolsImageError&) {
            return std::nullopt;
        }
    };
    // Six folders up is out of reach.
    writeText(tree.path() / "CorvaneAgent.app" / "Contents" / "MacOS" / "CorvaneAgent", "x");
    // This agent and this Linux folder are complete and still must not be found: the fifth step up
    // ends at the folder a, one below the tree's root.
    writeText(tree.path() / "CorvaneGuestLinux" / "install.sh", "x");
    EXPECT_THROW(manager.locateAgentApp(), GuestToolsImageError);
    EXPECT_EQ(manager.locateLinuxGuestFiles(), std::nullopt);
    // From the last place to the first: each new place wins over the later ones.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        // Going from the last place to the first, a find in the new place proves that it beats
        // those already filled. The application folder is first made without its executable and
        // must be passed over, then completed and chosen.
        writeText(*it / "CorvaneAgent.app" / "Contents" / "Info.plist", "no executable: not a candidate");
        EXPECT_NE(located(), *it / "CorvaneAgent.app");
        writeText(*it / "CorvaneAgent.app" / "Contents" / "MacOS" / "CorvaneAgent", "x");
        EXPECT_EQ(located(), *it / "CorvaneAgent.app");
        writeText(*it / "CorvaneGuestLinux" / "install.sh", "x");
        EXPECT_EQ(manager.locateLinuxGuestFiles(), *it / "CorvaneGuestLinux");
    }
    TempDir elsewhere;
    try {
        // With nothing around the bundle the search ends in the exception, whose text is checked
        // word for word.
        GuestToolsImageManager(elsewhere.path() / "Runner.app").locateAgentApp();
        ADD_FAILURE();
    } catch (const GuestToolsImageError& error) {
        EXPECT_STREQ(error.what(), "CorvaneAgent.app was not found in the app bundle or development checkout.");
    }
}

TEST(GuestToolsImage, DigestCoversNamesAndContentsOnly) {
    Fixture f;
    GuestToolsImageManager manager(f.bundle);
    // The inputs are passed with the Linux folder first, the opposite of what
    // prepareImageIfNeeded() does; the digest sorts them itself.
    auto digest = [&] { return manager.computeDigest({f.linux_, f.app}, std::string("CorvaneGuestLinux")); };
    const std::string first = digest();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    ::chmod((f.linux_ / "install.sh").c_str(), 0600);
    // Neither a changed mode nor an empty folder counts, because the digest is fed file names and
    // contents and nothing else about the tree.
    fs::create_directories(f.app / "Contents" / "Empty");
    EXPECT_EQ(digest(), first);
    EXPECT_NE(manager.computeDigest({f.app}, std::nullopt), first);
    writeText(f.linux_ / "install.sh", "#!/bin/sh\necho changed\n");
    const std::string edited = digest();
    EXPECT_NE(edited, first);
    // The contents stay the same here and just the name changes, which has to be enough for
    // another digest.
    fs::rename(f.linux_ / "corvane-agent", f.linux_ / "corvane-agent2");
    EXPECT_NE(digest(), edited);
    writeText(f.app / "Contents" / ".hidden", "x");
    EXPECT_NE(digest(), edited);
}

// A start looks at the inputs' identities; it reads their contents only
// when one of them changed since the digest was last made.
TEST(GuestToolsImage, TheDigestIsMadeAgainOnlyWhenAnInputChanged) {
    Fixture f;
    GuestToolsImageManager manager(f.bundle);
    std::vector<std::string> read;
    // Records the files whose contents are read, relative to the bundle, so the lists don't depend
    // on the temporary folder's name.
    manager.onFileDigested = [&](const fs::path& file) { read.push_back(file.lexically_relative(f.bundle).string()); };
    const std::optional<std::string> linuxName = std::string("CorvaneGuestLinux");
    auto current = [&] {
        read.clear();
        return manager.currentDigest({f.app, f.linux_}, linuxName);
    };
    // In the order the digest reads them: the application before the Linux folder, and sorted by
    // path within each.
    const std::vector<std::string> all = {
        "Contents/SharedSupport/CorvaneAgent.app/Contents/Info.plist",
        "Contents/SharedSupport/CorvaneAgent.app/Contents/MacOS/CorvaneAgent",
        "Contents/SharedSupport/CorvaneGuestLinux/corvane-agent",
        "Contents/SharedSupport/CorvaneGuestLinux/install.sh",
        "Contents/SharedSupport/CorvaneGuestLinux/setup-runtime.sh",
    };

    // No memo exists yet, so each file is read; the second call finds the memo and reads none.
    const std::string first = current();
    EXPECT_EQ(read, all);
    EXPECT_TRUE(fs::exists(f.home.home() / "Library/Caches/com.halvorn.corvane/GuestToolsInputs"));
    EXPECT_EQ(current(), first);
    EXPECT_TRUE(read.empty()) << "nothing changed: no file is read";
    // Another manager (the next runner) finds what this one kept.
    GuestToolsImageManager next(f.bundle);
    int nextRead = 0;
    next.onFileDigested = [&](const fs::path&) { ++nextRead; };
    EXPECT_EQ(next.currentDigest({f.app, f.linux_}, linuxName), first);
    EXPECT_EQ(nextRead, 0);

    // Same size, new bytes, a new modification time: read again, and the
    // digest is the one made from scratch.
    const fs::path agent = f.linux_ / "corvane-agent";
    // elf and ELF are both three bytes, and the file is rewritten in place, so size and inode stay
    // as they were and the times have to give the change away.
    writeText(agent, "ELF", 0755);
    // The access time comes first, then the modification time. Setting the latter outright keeps
    // the test from depending on how finely the file system records time.
    const timespec later[2] = {{1'700'000'000, 0}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, agent.c_str(), later, 0), 0);
    const std::string changed = current();
    EXPECT_EQ(read, all);
    EXPECT_NE(changed, first);
    read.clear();
    // computeDigest() doesn't consult the memo, so it gives an independent value to compare with;
    // the files it reads are dropped from the record by the next current().
    EXPECT_EQ(changed, manager.computeDigest({f.app, f.linux_}, linuxName));
    EXPECT_EQ(current(), changed);
    EXPECT_TRUE(read.empty());

    // Another file put in its place, size and times kept: another inode.
    const fs::path replacement = f.linux_.parent_path() / "replacement";
    // Made beside the Linux folder, not in it, so it doesn't become an input before it is moved
    // over the agent.
    writeText(replacement, "elf", 0755);
    ASSERT_EQ(::utimensat(AT_FDCWD, replacement.c_str(), later, 0), 0);
    fs::rename(replacement, agent);
    // The contents are elf again, so the digest returns to the first one although the file's
    // identity is new: identities decide whether to read, contents decide the result.
    EXPECT_EQ(current(), first);
    EXPECT_EQ(read, all);

    // A kept digest that doesn't match its key is not believed.
    const fs::path memo = manager.digestMemoFile();
    std::string kept = platform::readFile(memo);
    // Puts 64 other digits in the place of the digest. The line end stays at offset 64, so the
    // memo still has the right shape, and it is the key, with its last byte cut off below, that no
    // longer matches.
    kept.replace(0, 64, std::string(64, 'f'));
    writeText(memo, kept.substr(0, kept.size() - 1));
    EXPECT_EQ(current(), first);
    EXPECT_EQ(read, all);
}

TEST(GuestToolsImage, BuildsTheHybridDiscOnceAndKeepsItWhileCurrent) {
    Fixture f;
    GuestToolsImageManager manager(f.bundle);
    EXPECT_EQ(manager.imageURL(), std::nullopt);
    // Runs the whole path: locating, digesting, locking, staging, hdiutil, padding and storing the
    // digest.
    const fs::path image = manager.prepareImageIfNeeded();
    EXPECT_EQ(image, f.cache() / "CorvaneAgent.iso");
    EXPECT_EQ(fs::file_size(image), 67108864u);
    const std::string digest =
        manager.computeDigest({f.app, f.linux_}, std::string("CorvaneGuestLinux"));
    EXPECT_EQ(platform::readFile(f.cache() / ".CorvaneAgent.digest"), digest);
    struct stat lock {};
    ASSERT_EQ(::stat((f.cache() / ".CorvaneAgent.lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 0777, 0600u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(f.cache())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // The staging folder and the temporary output are gone, while the lock file stays for later
    // builds.
    EXPECT_EQ(left, (std::vector<std::string>{".CorvaneAgent.digest", ".CorvaneAgent.lock", "CorvaneAgent.iso"}));

    tools::HybridDisc disc(platform::readFile(image));
    EXPECT_EQ(disc.isoVolumeName(), "CORVANE_AGENT");
    EXPECT_EQ(disc.jolietVolumeName(), "CORVANE_AGENT");
    EXPECT_EQ(disc.hfsVolumeName(), "Corvane Agent");
    // 2 is the catalog ID of an HFS+ volume's root folder, so the disc's own top level is the
    // folder that opens.
    EXPECT_EQ(disc.hfsOpenFolderID(), 2u);
    auto hfs = disc.hfsRootNames();
    std::sort(hfs.begin(), hfs.end());
    // The Linux folder and the script are hidden on this side, and the link to /Applications shows
    // here alone.
    EXPECT_EQ(hfs, (std::vector<std::string>{".CorvaneAgent.digest", "Applications", "CorvaneAgent.app"}));
    const auto joliet = disc.jolietEntries();
    EXPECT_EQ(names(joliet), (std::vector<std::string>{".CorvaneAgent.digest", "CorvaneAgent.app",
                                                        "CorvaneGuestLinux", "install-linux.sh"}));
    // Entries are counted, not compared by name as on the Joliet side.
    EXPECT_EQ(disc.isoEntries().size(), 4u);  // "Applications" hidden there too
    for (const auto& entry : joliet) {
        if (entry.name == ".CorvaneAgent.digest") {
            EXPECT_EQ(disc.contents(entry), digest);
        }
        if (entry.name == "install-linux.sh") {
            EXPECT_EQ(disc.contents(entry), GuestToolsImageManager::installLinuxScript("CorvaneGuestLinux"));
        }
    }
    EXPECT_EQ(names(disc.jolietEntries("CorvaneGuestLinux")),
              (std::vector<std::string>{"corvane-agent", "install.sh", "setup-runtime.sh"}));

    // Current: not rebuilt, also with a line end after the stored digest.
    writeText(f.cache() / ".CorvaneAgent.digest", digest + "\n");
    const auto built = fs::last_write_time(image);
    // From here a run of hdiutil would fail and throw, so a plain return shows that the stored
    // digest, line end and all, was accepted. The unchanged write time confirms that the image
    // wasn't touched.
    f.scriptedHdiutil("exit 9\n");
    EXPECT_EQ(manager.prepareImageIfNeeded(), image);
    EXPECT_EQ(fs::last_write_time(image), built);
}

// A tree put together with links (the shared-support folders links to
// where their files are): the disc carries the folders' files, not the
// links, which would name folders of this machine the guest hasn't got.
TEST(GuestToolsImage, SharedSupportFoldersThatAreLinksGoOnTheDiscAsTheirFiles) {
    Fixture f;
    const fs::path elsewhere = f.tree.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // The real folders move away and links take their old places, so the manager finds the inputs
    // under the usual paths but has to go through a link to reach them.
    fs::rename(f.app, elsewhere / "CorvaneAgent.app");
    fs::rename(f.linux_, elsewhere / "CorvaneGuestLinux");
    fs::create_directory_symlink(elsewhere / "CorvaneAgent.app", f.app);
    fs::create_directory_symlink(elsewhere / "CorvaneGuestLinux", f.linux_);
    GuestToolsImageManager manager(f.bundle);
    const fs::path image = manager.prepareImageIfNeeded();
    tools::HybridDisc disc(platform::readFile(image));
    EXPECT_EQ(names(disc.jolietEntries()), (std::vector<std::string>{".CorvaneAgent.digest", "CorvaneAgent.app",
                                                                      "CorvaneGuestLinux", "install-linux.sh"}));
    EXPECT_EQ(names(disc.jolietEntries("CorvaneGuestLinux")),
              (std::vector<std::string>{"corvane-agent", "install.sh", "setup-runtime.sh"}));
    for (const auto& entry : disc.jolietEntries("CorvaneGuestLinux"))
        if (entry.name == "install.sh") {
            // Text read from the disc, which a link copied as a link couldn't supply.
            EXPECT_EQ(disc.contents(entry), "#!/bin/sh\n");
        }
    auto hfs = disc.hfsRootNames();
    std::sort(hfs.begin(), hfs.end());
    EXPECT_EQ(hfs, (std::vector<std::string>{".CorvaneAgent.digest", "Applications", "CorvaneAgent.app"}));
    // The links themselves are left as they were.
    EXPECT_TRUE(fs::is_symlink(f.app));
    EXPECT_TRUE(fs::is_symlink(f.linux_));
}

TEST(GuestToolsImage, WithoutLinuxFilesTheDiscHasOnlyTheMacEntries) {
    Fixture f(false);
    const fs::path arguments = f.tree.path() / "arguments";
    // Writes its arguments to a file, one to a line, then hands them unchanged to the real tool,
    // so the test gets both the command line and a working image.
    f.scriptedHdiutil("printf '%s\\n' \"$@\" > '" + arguments.string() + "'\nexec '" + realHdiutil().string() +
                      "' \"$@\"\n");
    GuestToolsImageManager manager(f.bundle);
    const fs::path image = manager.prepareImageIfNeeded();
    EXPECT_EQ(platform::readFile(arguments).find("-hide-hfs"), std::string::npos);
    tools::HybridDisc disc(platform::readFile(image));
    EXPECT_EQ(names(disc.jolietEntries()), (std::vector<std::string>{".CorvaneAgent.digest", "CorvaneAgent.app"}));
    // Without Linux files the installer script isn't part of the digest either, which is why no
    // folder name is passed.
    EXPECT_EQ(platform::readFile(f.cache() / ".CorvaneAgent.digest"), manager.computeDigest({f.app}, std::nullopt));
}

TEST(GuestToolsImage, AFailedRebuildLeavesNoImageAndSaysWhy) {
    struct Case {
        const char* script;
        std::string expected;  // empty: resources exhausted
    };
    const Case cases[] = {
        {"exit 1\n", "Failed to create Corvane Agent image: "},
        {"echo '  could not write  ' >&2; exit 2\n", "Failed to create Corvane Agent image: could not write"},
        {"echo 'hdiutil: create failed - error 150 (disk image)' >&2; exit 1\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // A new fixture for each case, so no files or tool overrides carry over from the one
        // before.
        Fixture f;
        // An earlier image and digest are in place, so the checks below can show that a failed
        // build takes both away.
        writeText(f.cache() / "CorvaneAgent.iso", "stale");
        writeText(f.cache() / ".CorvaneAgent.digest", std::string(64, '0'));
        f.scriptedHdiutil(c.script);
        GuestToolsImageManager manager(f.bundle);
        try {
            manager.prepareImageIfNeeded();
            ADD_FAILURE();
        } catch (const GuestToolsImageError& error) {
            EXPECT_TRUE(error.is(GuestToolsImageErrorCode::hdiutilFailed));
            EXPECT_EQ(std::string(error.what()), c.expected);
        } catch (const DiskImageResourcesExhausted& error) {
            EXPECT_TRUE(c.expected.empty());
            EXPECT_EQ(error.detail(), "hdiutil: create failed - error 150 (disk image)");
        }
        EXPECT_EQ(manager.imageURL(), std::nullopt);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(f.cache())) left.push_back(entry.path().filename().string());
        // The lock file is the one thing left: handling the failure removes the image and the
        // digest, and the build's own cleanup removes the staging folder and the output.
        EXPECT_EQ(left, std::vector<std::string>{".CorvaneAgent.lock"});
    }
}

TEST(GuestToolsImage, TwoProcessesBuildOnceThroughTheLock) {
    Fixture f;
    const fs::path runs = f.tree.path() / "runs";
    // Notes each run, then sleeps half a second, which gives the other process time to arrive at
    // the lock while the build is going on.
    f.scriptedHdiutil("echo run >> '" + runs.string() + "'\nsleep 0.5\nexec '" + realHdiutil().string() + "' \"$@\"\n");
    testing::ChildProcess child([&] { GuestToolsImageManager(f.bundle).prepareImageIfNeeded(); });
    child.start();
    GuestToolsImageManager(f.bundle).prepareImageIfNeeded();
    EXPECT_EQ(child.wait(), 0);
    // One line means one build. It doesn't matter which process wins: the other finds a current
    // image, either before it asks for the lock or in the second check after getting it.
    EXPECT_EQ(platform::readFile(runs), "run\n");
    EXPECT_EQ(fs::file_size(f.cache() / "CorvaneAgent.iso"), 67108864u);
}

TEST(GuestToolsImage, WaitingTooLongForTheLockTimesOut) {
    Fixture f;
    fs::create_directories(f.cache());
    const int holder = ::open((f.cache() / ".CorvaneAgent.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    // flock locks belong to the open file description: a second open in this
    // process is refused like another runner's.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // Four tries 5 ms apart, so the wait ends after about 20 ms instead of the usual two minutes.
    GuestToolsImageManager manager(f.bundle, {std::chrono::milliseconds(5), 4});
    try {
        manager.prepareImageIfNeeded();
        ADD_FAILURE();
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(std::errc::timed_out));
        EXPECT_EQ(error.localizedDescription(),
                  "Another Corvane VM Runner has been building the guest tools image for two minutes.");
    }
    ::close(holder);
    // The wait ended before any building began, so neither an image nor a digest may have
    // appeared.
    EXPECT_EQ(manager.imageURL(), std::nullopt);
    EXPECT_FALSE(fs::exists(f.cache() / ".CorvaneAgent.digest"));
}

TEST(FixedSizeImage, PadsToTheSizeOrTheNextMultipleAndWarns) {
    TempDir dir;
    std::mutex mutex;
    std::vector<std::string> lines;
    // The handler refers to this test's local variables, so it has to be taken out again before
    // they go; the reset comes after the loop. The mutex covers messages logged from another
    // thread.
    platform::setSystemLogHandler([&](const platform::SystemLogEntry& entry) {
        std::lock_guard lock(mutex);
        lines.push_back(entry.message);
    });
    struct Case {
        std::uint64_t size, expected;
        bool logged;
    };
    // A short file grows to the fixed size and one of exactly that size stays as it is, both
    // without a message. 70000000 is over 67108864, so it goes to the next multiple, 2 * 67108864
    // = 134217728, and is logged.
    for (const Case& c : {Case{1000, 67108864, false}, Case{67108864, 67108864, false},
                          Case{70000000, 134217728, true}}) {
        lines.clear();
        const fs::path file = dir.path() / "CorvaneAgent-X.iso";
        writeText(file, "");
        // Sets the length without writing that many bytes, which keeps the large case quick.
        fs::resize_file(file, c.size);
        padImageToFixedSize(file, kGuestToolsImageSize);
        EXPECT_EQ(fs::file_size(file), c.expected);
        if (c.logged) {
            EXPECT_EQ(lines, std::vector<std::string>{
                                 "CorvaneAgent-X.iso is 70000000 bytes, more than its fixed 67108864; padded to "
                                 "134217728. Saved sessions made with the smaller size won't restore."});
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    platform::setSystemLogHandler({});
    EXPECT_THROW(padImageToFixedSize(dir.path() / "missing.iso", kSeedImageSize), platform::Error);
}

TEST(InstallLinuxScript, RunsTheInstallerFromEitherFolderSpelling) {
    TempDir dir;
    const std::string script = GuestToolsImageManager::installLinuxScript("CorvaneGuestLinux");
    EXPECT_TRUE(script.starts_with("#!/bin/sh\n"));
    EXPECT_NE(script.find("sudo sh /path/to/volume/install-linux.sh [--user NAME]"), std::string::npos);
    EXPECT_NE(script.find("sudo sh /path/to/volume/install-linux.sh runtime <containerd|docker|podman|k3s> --user NAME"),
              std::string::npos);
    const fs::path calls = dir.path() / "calls";
    // The script is made for the mixed-case name and runs on a volume with either spelling, as a
    // guest may show the folder in lower case.
    for (const char* folder : {"CorvaneGuestLinux", "corvaneguestlinux"}) {
        SCOPED_TRACE(folder);
        const fs::path volume = dir.path() / folder / "volume";
        writeText(volume / "install-linux.sh", script, 0755);
        for (const char* name : {"install.sh", "setup-runtime.sh"})
            writeText(volume / folder / name,
                      std::string("echo \"") + name + " $*\" >> '" + calls.string() + "'\nexit 7\n");
        fs::remove(calls);
        auto agent = platform::runProcess("/bin/sh", {(volume / "install-linux.sh").string(), "--user", "bob"});
        auto runtime = platform::runProcess(
            "/bin/sh", {(volume / "install-linux.sh").string(), "runtime", "docker", "--user", "bob"});
        EXPECT_EQ(agent.exitStatus, 7);  // the installer's own status
        EXPECT_EQ(runtime.exitStatus, 7);
        // The word runtime picks the second installer and is dropped; the remaining arguments
        // arrive in their order.
        EXPECT_EQ(platform::readFile(calls), "install.sh --user bob\nsetup-runtime.sh docker --user bob\n");
    }
    // A volume with the script but no Linux folder: neither spelling matches, so the script names
    // the file it looked for on standard error and ends with status 1.
    const fs::path empty = dir.path() / "empty";
    writeText(empty / "install-linux.sh", script, 0755);
    auto missing = platform::runProcess("/bin/sh", {(empty / "install-linux.sh").string(), "--user", "bob"});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_EQ(missing.standardError, "install.sh wasn't found on this Corvane guest-tools volume.\n");
    auto runtimeMissing = platform::runProcess("/bin/sh", {(empty / "install-linux.sh").string(), "runtime", "k3s"});
    EXPECT_EQ(runtimeMissing.standardError, "setup-runtime.sh wasn't found on this Corvane guest-tools volume.\n");
}

}  // namespace
}  // namespace corvane::provisioning

namespace corvane::provisioning {
namespace {

// Runs on the bundle the build produced, not on a made-up tree, so it fails if packaging stops
// putting the agent in the runner's shared-support folder. That folder is the first place
// searched, so no copy elsewhere can hide the loss.
TEST(GuestToolsImage, TheInstalledTreeCarriesTheMacOSAgentWhereItIsLookedFor)
{
    const auto runner = testing::builtAppBundle() / "Contents/Helpers/CorvaneVMRunner.app";
    GuestToolsImageManager manager(runner);
    EXPECT_EQ(manager.locateAgentApp(), runner / "Contents/SharedSupport/CorvaneAgent.app");
}

}  // namespace
}  // namespace corvane::provisioning
