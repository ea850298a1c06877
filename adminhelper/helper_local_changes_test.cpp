// VLANs, command-line links and resolver files, each by its edge cases.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "adminhelper/helper_cli_symlink.h"
#include "adminhelper/helper_log.h"
#include "adminhelper/helper_vlan.h"
#include "adminhelper/resolved_routing.h"
#include "adminhelper/resolver_files.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/netconfig/netconfig.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::adminhelper {
namespace {

namespace fs = std::filesystem;

// Drops what stands before the first space of each line, so tests compare the message alone. In a
// line without a space, find gives npos, npos + 1 wraps to 0 and the whole line is kept. A log
// that isn't there yields no lines.
std::vector<std::string> logLines() {
    std::vector<std::string> out;
    std::istringstream in(platform::tryReadFile(helperLogPath()).value_or(""));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
}

// Uses lstat, so a link reports itself and not its target. The mask drops the file type: 0100644
// becomes 0644. A missing path gives 0, which matches none of the modes expected here.
unsigned modeOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// Replaces the file's content. The temporary stream closes at the end of the statement, so the
// text is on disk when the next call reads it.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Each test gets its own home_, so logs, records and links from one don't reach the next. The
// log's folder is made up front, as the tests read their messages back from the log.
class LocalChanges : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(platform::systemPath("/var/log")); }
    testing::TempHome home_;
};

// ----- VLANs ---------------------------------------------------------------------

class VLANs : public LocalChanges {
protected:
    // Lists the interfaces that can carry a VLAN. Tests that need a failing system overwrite this
    // file with other flags.
    void SetUp() override {
        LocalChanges::SetUp();
        write(netconfig::stateDirectory() / "interfaces.json", R"({"vlanCapable": ["en0", "en1"]})");
    }
};

// Returns the message for comparison. A body that doesn't throw gives a text that matches no
// expected message, so a missing refusal fails the test. Exceptions of other types pass through
// and fail it as well.
std::string errorText(const std::function<void()>& body) {
    try {
        body();
    } catch (const platform::Error& error) {
        return error.localizedDescription();
    }
    return "(no error)";
}

// Covers the name's trimming, the exact bytes and mode of the record, and the fallback for a name
// made of blanks, which becomes "VLAN (21)" after the tag. The second creation also shows that the
// next free number is taken.
TEST_F(VLANs, CreateRecordsCompactlyWithATrimmedDisplayName) {
    EXPECT_EQ(HelperVLAN::create("  Lab\t", 20, "en0"), "vlan0");
    EXPECT_EQ(platform::readFile(HelperVLAN::recordsPath()), R"([{"bsdName":"vlan0","parentBSD":"en0","tag":20}])");
    EXPECT_EQ(modeOf(HelperVLAN::recordsPath()), 0600u);
    const auto preferences = platform::readFile(netconfig::stateDirectory() / "preferences.json");
    EXPECT_NE(preferences.find(R"("displayName":"Lab")"), std::string::npos);
    EXPECT_EQ(logLines().back(), "Created VLAN vlan0 (tag 20) on en0.");

    EXPECT_EQ(HelperVLAN::create("   ", 21, "en1"), "vlan1");
    EXPECT_NE(platform::readFile(netconfig::stateDirectory() / "preferences.json").find("VLAN (21)"),
              std::string::npos);
}

// Each refusal must leave no record behind: a record is what lets remove delete a VLAN later, so
// one for a VLAN that was never made would be a false claim of ownership.
TEST_F(VLANs, RefusalsNameWhatWentWrong) {
    EXPECT_EQ(errorText([] { HelperVLAN::create("Lab", 20, "en9"); }), "No physical interface named en9.");
    // 5000 is outside the VLAN tag range, which ends at 4094, so the system's refusal comes back
    // while en0 itself is fine.
    EXPECT_EQ(errorText([] { HelperVLAN::create("Lab", 5000, "en0"); }), "macOS refused to create the VLAN interface.");
    EXPECT_EQ(errorText([] { HelperVLAN::remove("vlan7"); }), "No VLAN interface named vlan7.");
    EXPECT_FALSE(fs::exists(HelperVLAN::recordsPath()));
    // Here the interface is created but the commit fails, and still no record may remain.
    write(netconfig::stateDirectory() / "interfaces.json", R"({"vlanCapable": ["en0"], "failCommit": true})");
    EXPECT_EQ(errorText([] { HelperVLAN::create("Lab", 20, "en0"); }), "Could not save the network configuration.");
    EXPECT_FALSE(fs::exists(HelperVLAN::recordsPath()));
    // This state lists no interfaces either, yet the message is about opening the preferences, so
    // that failure is the one reported.
    write(netconfig::stateDirectory() / "interfaces.json", R"({"failOpen": true})");
    EXPECT_EQ(errorText([] { HelperVLAN::create("Lab", 20, "en0"); }), "Could not open the system network preferences.");
}

// Sets up both mismatches: vlan0 exists without a record, so it is someone else's, and vlan1 has a
// record but doesn't exist, so its record is stale.
TEST_F(VLANs, AForeignVLANIsLeftWithItsLineAndStaleRecordsGo) {
    write(netconfig::stateDirectory() / "preferences.json",
          R"({"vlans": [{"bsdName": "vlan0", "tag": 5, "parent": "en0", "displayName": "Theirs"}]})");
    write(HelperVLAN::recordsPath(), R"([{"bsdName":"vlan1","tag":9,"parentBSD":"en0"}])");
    EXPECT_EQ(errorText([] { HelperVLAN::remove("vlan0"); }), "Corvane's helper only removes VLANs it created.");
    EXPECT_EQ(logLines().back(), "Left VLAN vlan0 alone: Corvane's helper didn't create it.");

    // vlan0 is taken, so the new VLAN gets the name in the stale record. The file must then hold
    // one entry, with tag 30 in place of 9; two entries for vlan1 would leave its owner and tag in
    // doubt.
    EXPECT_EQ(HelperVLAN::create("Mine", 30, "en1"), "vlan1");
    EXPECT_EQ(platform::readFile(HelperVLAN::recordsPath()), R"([{"bsdName":"vlan1","parentBSD":"en1","tag":30}])");
    HelperVLAN::remove("vlan1");
    EXPECT_EQ(logLines().back(), "Deleted VLAN vlan1.");
    // Removing the last VLAN leaves an empty array rather than deleting the file.
    EXPECT_EQ(platform::readFile(HelperVLAN::recordsPath()), "[]");
}

// ----- Resolver files ----------------------------------------------------------------

TEST_F(LocalChanges, ResolverFilesAreWrittenOnceAndForeignOnesLeftAlone) {
    installResolverFiles();
    const fs::path tarn = platform::systemPath("/etc/resolver/tarn");
    const fs::path corvane = platform::systemPath("/etc/resolver/corvane");
    EXPECT_EQ(platform::readFile(tarn),
              "# Installed by Corvane: <vm>.tarn names resolve to its VMs.\nnameserver 127.0.0.1\nport 5380\ntimeout 2\n");
    EXPECT_EQ(platform::readFile(corvane),
              "# Installed by Corvane: <vm>.corvane names resolve to its VMs.\nnameserver 127.0.0.1\nport 5380\n"
              "timeout 2\n");
    EXPECT_EQ(modeOf(tarn.parent_path()), 0755u);
    EXPECT_EQ(modeOf(tarn), 0644u);
    EXPECT_EQ(logLines(), (std::vector<std::string>{"Installed /etc/resolver/tarn.", "Installed /etc/resolver/corvane."}));
    // The files already hold the wanted text, so a repeated install writes no log line and the
    // count stays at two.
    installResolverFiles();
    EXPECT_EQ(logLines().size(), 2u);

    // One file of each kind: the first lacks the "Installed by Corvane" line and must be left
    // alone, the second has it over an outdated body and must be rewritten.
    write(tarn, "nameserver 10.0.0.1\n");
    write(corvane, "# Installed by Corvane: old\nport 53\n");
    installResolverFiles();
    EXPECT_EQ(platform::readFile(tarn), "nameserver 10.0.0.1\n");
    EXPECT_EQ(platform::readFile(corvane), resolverFileText("corvane"));
    // The third line, straight after the two from the first install.
    EXPECT_EQ(logLines()[2], "Left /etc/resolver/tarn alone: it wasn't installed by Corvane.");

    // Removal goes by the same mark: the foreign file stays and ours goes. The folder stays as
    // well, since it holds files that others put there.
    removeResolverFiles();
    EXPECT_TRUE(fs::exists(tarn));
    EXPECT_FALSE(fs::exists(corvane));
    EXPECT_TRUE(fs::is_directory(tarn.parent_path()));
    EXPECT_EQ(logLines().back(), "Removed /etc/resolver/corvane.");
}

// ----- Command-line links ---------------------------------------------------------------

class Links : public LocalChanges {
protected:
    // Builds a small application tree in which root or an administrator controls every folder,
    // because install checks the path to the tool as well as the place of the links. Without root
    // the test is skipped before anything is made.
    void SetUp() override {
        LocalChanges::SetUp();
        // Folders of anyone but root or an administrator are refused.
        if (::geteuid() != 0) GTEST_SKIP() << "The link tests run as root.";
        // A copy of the application inside the system root, safe as root keeps it.
        helpers_ = platform::systemPath("/Applications/Corvane.app/Contents/Helpers");
        fs::create_directories(helpers_);
        write(helpers_ / "corvane", "#!/bin/sh\n");
        fs::permissions(helpers_ / "corvane", fs::perms(0755));
        // Only /usr is made, so that install has to create /usr/local and its bin folder itself.
        fs::create_directories(platform::systemPath("/usr"));
        // Goes from the Helpers folder up to the system root, the root included, and stops at its
        // parent. The modes are set outright because those of new folders depend on the umask, and
        // a group-writable one would be refused.
        for (fs::path p = helpers_; p != home_.systemRoot().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
        // The helper's executable needn't exist: the path is used to find the tool in the same
        // folder.
        HelperCLISymlink::helper_cli_symlink_testing::setExecutablePath(helpers_ / "CorvaneAdminHelper");
    }
    // The override lives outside the fixture, so it is cleared here to keep it from reaching later
    // tests.
    void TearDown() override { HelperCLISymlink::helper_cli_symlink_testing::setExecutablePath({}); }
    fs::path bin() const { return platform::systemPath("/usr/local/bin"); }
    fs::path helpers_;
};

TEST_F(Links, InstallMakesTheFoldersAndBothLinksAndRemoveUndoesThem) {
    // Removing when nothing was ever installed must neither fail nor create the folders.
    HelperCLISymlink::remove();
    EXPECT_FALSE(fs::exists(platform::systemPath("/usr/local")));
    HelperCLISymlink::install();
    EXPECT_EQ(modeOf(platform::systemPath("/usr/local")), 0755u);
    EXPECT_EQ(modeOf(bin()), 0755u);
    const std::string tool = (helpers_ / "corvane").string();
    EXPECT_EQ(fs::read_symlink(bin() / "corvane"), tool);
    EXPECT_EQ(fs::read_symlink(bin() / "tarn"), tool);
    EXPECT_EQ(logLines(), (std::vector<std::string>{"Linked /usr/local/bin/corvane -> " + tool + ".",
                                                    "Linked /usr/local/bin/tarn -> " + tool + "."}));
    HelperCLISymlink::remove();
    // symlink_status looks at the link itself. A plain exists() follows it, and would report a
    // link with a missing target as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin() / "corvane")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin() / "tarn")));
}

TEST_F(Links, ALinkedUsrLocalIsRefusedAndAFileAtTarnStays) {
    fs::create_directories(platform::systemPath("/opt/elsewhere"));
    // A link in place of /usr/local would send root's writes to another folder, so it is refused,
    // and the empty target proves that nothing went through it.
    fs::create_directory_symlink(platform::systemPath("/opt/elsewhere"), platform::systemPath("/usr/local"));
    EXPECT_EQ(errorText([] { HelperCLISymlink::install(); }),
              "/usr/local isn't a real folder (it's a link or a file), so Corvane won't link into it.");
    EXPECT_TRUE(fs::is_empty(platform::systemPath("/opt/elsewhere")));
    fs::remove(platform::systemPath("/usr/local"));

    // The tool's own link is made before the file at tarn is met, and it stays: install reports
    // the obstacle but doesn't take back what it has done. The file keeps its content.
    write(bin() / "tarn", "mine");
    EXPECT_EQ(errorText([] { HelperCLISymlink::install(); }),
              "/usr/local/bin/tarn already exists and isn't a Corvane link. Move it aside, then try again.");
    EXPECT_TRUE(fs::is_symlink(bin() / "corvane"));
    EXPECT_EQ(platform::readFile(bin() / "tarn"), "mine");
}

TEST_F(Links, AWorldWritableBinIsRefused) {
    fs::create_directories(bin());
    ::chmod(bin().c_str(), 0777);
    EXPECT_EQ(errorText([] { HelperCLISymlink::install(); }),
              "/usr/local/bin can be changed by someone who isn't an administrator, so Corvane won't link into it.");
}

// Where a link points decides its fate. One into another copy of the application is replaced, cv
// is removed although install makes no link of that name, and one that leads outside a Corvane
// bundle stays.
TEST_F(Links, OtherCopiesAreReplacedAndForeignLinksLeftWithTheirLine) {
    fs::create_directories(bin());
    fs::create_symlink("/Users/someone/Downloads/Corvane.app/Contents/Helpers/corvane", bin() / "corvane");
    fs::create_symlink("/Applications/Corvane.app/Contents/Helpers/cv", bin() / "cv");
    HelperCLISymlink::install();
    EXPECT_EQ(fs::read_symlink(bin() / "corvane"), helpers_ / "corvane");
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin() / "cv")));

    // Swaps the link just installed for a foreign one, so that remove meets one link of each kind.
    fs::remove(bin() / "tarn");
    fs::create_symlink("/opt/other/tarn", bin() / "tarn");
    HelperCLISymlink::remove();
    EXPECT_EQ(fs::read_symlink(bin() / "tarn"), "/opt/other/tarn");
    // Searched for rather than taken from the end, since remove handles several links and this
    // line needn't be the last.
    const auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Left /usr/local/bin/tarn alone: it points at /opt/other/tarn, not a Corvane bundle."),
              lines.end());
}

// The links are installed first and then a folder above the tool is opened to everyone. Install
// must refuse and also take its earlier links away, as they lead to a tool that others could now
// replace.
TEST_F(Links, ACopyANonAdministratorCanChangeIsRefusedAndItsLinksRemoved) {
    HelperCLISymlink::install();
    ::chmod(helpers_.parent_path().c_str(), 0777);
    // The message names the folder that is open, Contents, and not the tool or the Helpers folder
    // below it.
    const std::string unsafe = helpers_.parent_path().string();
    EXPECT_EQ(errorText([] { HelperCLISymlink::install(); }),
              "Corvane can't link its command-line tool from this copy: " + unsafe +
                  " can be changed by someone who isn't an administrator. Ask an administrator to install Corvane in "
                  "/Applications.");
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin() / "corvane")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin() / "tarn")));
}

// The error gives the full path where the tool was expected, which is beside the helper's
// executable.
TEST_F(Links, AMissingToolIsNamed) {
    fs::remove(helpers_ / "corvane");
    EXPECT_EQ(errorText([] { HelperCLISymlink::install(); }),
              "The bundled 'corvane' tool isn't at " + (helpers_ / "corvane").string() + ".");
}

TEST_F(LocalChanges, ResolvedRoutesOnlyTheVMZonesToTheResponderNeverEveryName) {
    // A test's system root is never the machine's: the Mac's files there.
    EXPECT_FALSE(resolvedRuns());
    // Returns the commands as data without running them, so the exact list can be checked on a
    // machine that has neither program.
    const auto commands = resolvedRoutingCommands();
    // The order matters: the first command makes the link that all the later ones name or whose
    // peer they bring up.
    const std::vector<std::vector<std::string>> expected = {
        {"/usr/sbin/ip", "link", "add", "corvane-dns", "type", "veth", "peer", "name", "corvane-dns-p"},
        {"/usr/sbin/ip", "addr", "add", "169.254.53.80/32", "dev", "corvane-dns"},
        {"/usr/sbin/ip", "link", "set", "corvane-dns-p", "up"},
        {"/usr/sbin/ip", "link", "set", "corvane-dns", "up"},
        {"/usr/bin/resolvectl", "dns", "corvane-dns", "127.0.0.1:5380"},
        {"/usr/bin/resolvectl", "domain", "corvane-dns", "~corvane", "~tarn"},
        {"/usr/bin/resolvectl", "default-route", "corvane-dns", "false"},
        {"/usr/bin/resolvectl", "llmnr", "corvane-dns", "false"},
        {"/usr/bin/resolvectl", "mdns", "corvane-dns", "false"},
    };
    EXPECT_EQ(commands, expected);
    // Routing domains only ("~"): no search domain, and the link is never
    // the default route, so no other name reaches 127.0.0.1:5380.
    for (const auto& command : commands) {
        if (command.size() > 1 && command[1] == "domain") {
            // Words 0 to 2 are the program, the verb and the link, so the domains start at index
            // 3: here ~corvane at 3 and ~tarn at 4.
            for (std::size_t i = 3; i < command.size(); ++i) {
                EXPECT_EQ(command[i].front(), '~') << command[i];
            }
        }
    }
    // The settings are reverted while the link still exists, since the revert names it; deleting
    // comes last.
    EXPECT_EQ(resolvedRemovalCommands(), (std::vector<std::vector<std::string>>{
                                             {"/usr/bin/resolvectl", "revert", "corvane-dns"},
                                             {"/usr/sbin/ip", "link", "del", "corvane-dns"}}));
}

// Follows the record through its life: absent, set, kept when it can't be acted on, and cleared.
// The record, not the link, is what lasts over a restart, so it alone tells a boot whether to make
// the link again.
TEST_F(LocalChanges, TheVMNamesOnAreRecordedSoABootCanMakeTheirLinkAgain) {
    const fs::path record = platform::systemPath("/Library/Application Support/Corvane/resolved-names");
    EXPECT_EQ(resolvedNamesRecordPath(), record);
    EXPECT_FALSE(resolvedNamesRecorded());
    // Nothing recorded: a boot's restore does nothing, not even a log line.
    restoreResolvedRouting();
    EXPECT_TRUE(logLines().empty());

    recordResolvedNames(true);
    EXPECT_TRUE(resolvedNamesRecorded());
    EXPECT_EQ(modeOf(record), 0644u);
    // Masks the write bits of group and others: 0755 & 0022 is 0, while 0775 would leave 0020.
    // Someone who could write in the folder could switch the names on by placing a record.
    EXPECT_EQ(modeOf(record.parent_path()) & 0022u, 0u);
    // Recording twice is no error and changes nothing.
    recordResolvedNames(true);
    EXPECT_TRUE(resolvedNamesRecorded());

    // Where resolved doesn't serve the machine (a test's root never is the
    // machine's) the record stays, and nothing is made.
    restoreResolvedRouting();
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "The VM names are on, but systemd-resolved doesn't serve this machine; left as they are."}));
    // Restoring must not clear the record just because it couldn't act; a later boot with
    // systemd-resolved can then still use it.
    EXPECT_TRUE(resolvedNamesRecorded());

    // Switching the names off forgets them, though no link was there.
    removeResolvedRouting();
    EXPECT_FALSE(resolvedNamesRecorded());
    EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
    // Forgetting a record that is already gone is fine too.
    recordResolvedNames(false);
    EXPECT_FALSE(resolvedNamesRecorded());

    // A link at the record's place is no record.
    fs::create_symlink("/etc/hostname", record);
    // The check has to look at the entry itself. Following the link would find a regular file on
    // machines that have /etc/hostname, and take the names for switched on.
    EXPECT_FALSE(resolvedNamesRecorded());
}

}  // namespace
}  // namespace corvane::adminhelper
