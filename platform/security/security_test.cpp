/*
 * Exercises identity lookup and requirement checks on throwaway copies of the installed tree, in
 * which every program is really a copy of /bin/sleep. Because the binaries are alike, an identity
 * can only come from a program's place, the property lists around it and the file modes. The first
 * tests look programs up by path, the next evaluate requirement texts against hand-filled signing
 * information, and the last ones start programs and check them by pid. Tests that change modes or
 * lists do so on a tree of their own, so no change reaches another test.
 */
#include "platform/security/security.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testsupport/temp_home.h"

namespace corvane::security {
namespace {

namespace fs = std::filesystem;

// The value is also written out as a literal in the case of the bundle without an identifier, in
// the acceptance table and in the flag test, so a change here has to be made there too.
constexpr std::string_view kTeam = "T7QKDM4RZP";

// Writes a whole new list over any earlier one, and the stream closes on return, so a lookup made
// right after the call reads the complete text. The identifier and team go in unescaped and must
// not contain XML markup characters.
void writePlist(const fs::path& file, const std::string& identifier, const std::optional<std::string>& team,
                bool developerID = false) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>\n";
    // With no team the key is left out altogether, rather than written with an empty value; this
    // is what makes the tree without a team.
    if (team) out << "<key>CorvaneTeamIdentifier</key><string>" << *team << "</string>\n";
    out << "<key>CorvaneDeveloperID</key><" << (developerID ? "true" : "false") << "/>\n</dict>\n</plist>\n";
}

// Puts a runnable program at the path. /bin/sleep serves because it stays alive for as long as its
// argument says, which the pid tests rely on.
void placeProgram(const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::copy_file("/bin/sleep", at, fs::copy_options::overwrite_existing);
    // Replaces the whole mode with rwxr-xr-x, so the copy starts without group or other write
    // permission whatever the source file had; with either bit set the program would count as
    // unsigned.
    fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// A copy of the installed tree: the application, the command-line tool, the
// service with its own list, and the runner.
struct InstalledTree {
    // Must stay the first member: the paths below are initialised in order of declaration, each
    // from the ones above it.
    testing::TempDir dir;
    fs::path app = dir.path() / "Corvane.app";
    fs::path gui = app / "Contents/MacOS/Corvane";
    fs::path cli = app / "Contents/Helpers/corvane";
    fs::path service = app / "Contents/Helpers/CorvaneService";
    // A bundle nested in the outer one. Its identifier comes from its own Info.plist, while the
    // installed tree reported for it is still the outer Corvane.app.
    fs::path runner = app / "Contents/Helpers/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner";

    explicit InstalledTree(std::optional<std::string> team = std::string(kTeam)) {
        // The command-line tool gets no list of its own here, so its identifier falls back to its
        // file name and its team to the one in this list.
        writePlist(app / "Contents/Info.plist", "com.halvorn.corvane", team);
        writePlist(app / "Contents/Helpers/CorvaneService-Info.plist", "com.halvorn.corvane.service", team);
        writePlist(app / "Contents/Helpers/CorvaneVMRunner.app/Contents/Info.plist", "com.halvorn.corvane.runner",
                   team);
        for (const auto& program : {gui, cli, service, runner}) placeProgram(program);
    }
};

// The parentheses around the identifiers matter: `and` binds tighter than `or`, so without them
// the last alternative would stand alone and accept "com.halvorn.corvane.service" from team
// AAAAAAAAAA.
std::string serviceRequirement(std::string_view team) {
    return "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(team) +
           "\" and (identifier \"com.halvorn.corvane\" or identifier \"corvane\" or identifier "
           "\"com.halvorn.corvane.cli\" or identifier \"com.halvorn.corvane.runner\" or identifier "
           "\"com.halvorn.corvane.service\")";
}

TEST(SigningInformationTest, IdentityComesFromTheExecutablesPlaceInTheTree) {
    InstalledTree tree;
    struct Case {
        fs::path executable;
        std::string identifier;
    };
    const Case cases[] = {
        {tree.gui, "com.halvorn.corvane"},
        {tree.cli, "corvane"},
        {tree.service, "com.halvorn.corvane.service"},
        {tree.runner, "com.halvorn.corvane.runner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        auto info = signingInformationForExecutable(c.executable);
        // Ends the test when there is no answer, since the lines below dereference it.
        ASSERT_TRUE(info);
        EXPECT_EQ(info->identifier, c.identifier);
        EXPECT_EQ(info->teamIdentifier, kTeam);
        // Holds for the runner as well, although the nearest enclosing bundle there is
        // CorvaneVMRunner.app.
        EXPECT_EQ(info->installedTree, tree.app);
        EXPECT_FALSE(info->developerID);
    }
}

TEST(SigningInformationTest, UnsignedCases) {
    struct Case {
        const char* name;
        std::function<fs::path(InstalledTree&)> prepare;
    };
    const Case cases[] = {
        {"outside any tree", [](InstalledTree& t) {
             // The file name equals that of the real tool, so only the location can make the
             // difference.
             placeProgram(t.dir.path() / "elsewhere/corvane");
             return t.dir.path() / "elsewhere/corvane";
         }},
        {"not in MacOS or Helpers", [](InstalledTree& t) {
             placeProgram(t.app / "Contents/Resources/corvane");
             return t.app / "Contents/Resources/corvane";
         }},
        {"a folder of the tree writable by others", [](InstalledTree& t) {
             // The program keeps its own mode; a writable folder is enough, because whoever can
             // write it can replace the program inside.
             fs::permissions(t.app / "Contents/Helpers", fs::perms::others_write, fs::perm_options::add);
             return t.cli;
         }},
        {"the program writable by its group", [](InstalledTree& t) {
             fs::permissions(t.gui, fs::perms::group_write, fs::perm_options::add);
             return t.gui;
         }},
        {"the service's list writable by others", [](InstalledTree& t) {
             // Only the list changes here. It supplies the service's identity, so it has to meet
             // the same ownership and mode rules as the program.
             fs::permissions(t.app / "Contents/Helpers/CorvaneService-Info.plist", fs::perms::others_write,
                             fs::perm_options::add);
             return t.service;
         }},
        {"a bundle without an identifier", [](InstalledTree& t) {
             // The temporary stream closes at the end of the statement, so the new list is on disk
             // before the lookup. It keeps the team, which leaves the absent identifier as the one
             // reason for the refusal.
             std::ofstream(t.app / "Contents/Helpers/CorvaneVMRunner.app/Contents/Info.plist")
                 << "<plist version=\"1.0\"><dict><key>CorvaneTeamIdentifier</key><string>T7QKDM4RZP</string>"
                    "</dict></plist>";
             return t.runner;
         }},
        {"a missing program", [](InstalledTree& t) { return t.app / "Contents/MacOS/Missing"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, so that a mode loosened by one can't be what makes the next
        // one unsigned.
        InstalledTree tree;
        EXPECT_FALSE(signingInformationForExecutable(c.prepare(tree)));
    }

    InstalledTree withoutTeam(std::nullopt);
    // The application reads its team from its own list and the tool from the holding bundle's, so
    // the two lines cover both routes to a team.
    EXPECT_FALSE(signingInformationForExecutable(withoutTeam.gui));
    EXPECT_FALSE(signingInformationForExecutable(withoutTeam.cli));
}

TEST(SigningInformationTest, ALinkIntoTheTreeIsTheProgramItNames) {
    InstalledTree tree;
    // The link's name differs from the tool's and it lies outside the bundle: an identity taken
    // from the unresolved path would be either "tarn" or none.
    const fs::path link = tree.dir.path() / "tarn";
    fs::create_symlink(tree.cli, link);
    auto info = signingInformationForExecutable(link);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->executable, tree.cli);
    EXPECT_EQ(info->identifier, "corvane");
}

// A program exits while one of its threads still checks a peer (a
// connection's pool thread outlives main's return): the answers it
// remembers must still be there, not freed under it.
TEST(SigningInformationDeathTest, AnExitWhileAThreadChecksAPeerLeavesItsAnswersInPlace) {
    // This style runs the child in a newly executed copy of the test program instead of continuing
    // from a bare fork, which matters for a body that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pause lets the detached thread get into its loop; std::exit then destroys static objects
    // while that thread is still calling. If an answer were freed under it, the child could die by
    // a signal instead of leaving with code 0.
    EXPECT_EXIT(
        {
            std::thread([] {
                for (;;) (void)sharedSigningInformation(::getpid());
            }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RequirementTest, TheServicesRequirementAcceptsExactlyTheTeamsFiveIdentifiers) {
    const Requirement requirement = Requirement::compile(serviceRequirement(kTeam));
    EXPECT_EQ(requirement.text(), serviceRequirement(kTeam));
    struct Case {
        std::string identifier, team;
        bool accepted;
    };
    const Case cases[] = {
        {"com.halvorn.corvane", "T7QKDM4RZP", true},
        {"corvane", "T7QKDM4RZP", true},
        {"com.halvorn.corvane.cli", "T7QKDM4RZP", true},
        {"com.halvorn.corvane.runner", "T7QKDM4RZP", true},
        {"com.halvorn.corvane.service", "T7QKDM4RZP", true},
        {"com.halvorn.corvane.service", "AAAAAAAAAA", false},  // wrong team
        {"com.halvorn.corvane.helper", "T7QKDM4RZP", false},   // unlisted identifier
        {"Corvane", "T7QKDM4RZP", false},                      // identifiers are exact
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier + " " + c.team);
        // The paths and the flag are equal for all rows, so the outcome turns on the identifier
        // and the team alone.
        SigningInformation info{"/x", "/x", c.identifier, c.team, false};
        EXPECT_EQ(requirement.isSatisfiedBy(info), c.accepted);
    }
}

TEST(RequirementTest, DeveloperIDAndDevelopmentClausesReadTheFlag) {
    const auto developerID = Requirement::compile(
        "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
        "leaf[field.1.2.840.113635.100.6.1.13] exists");
    const auto development = Requirement::compile(
        "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.1] exists and certificate "
        "leaf[field.1.2.840.113635.100.6.1.12] exists");
    // Has no certificate field clause, so the flag plays no part and the development build below
    // satisfies it too.
    const auto helper = Requirement::compile(
        "anchor apple generic and identifier \"CorvaneAdminHelper\" and certificate leaf[subject.OU] = "
        "\"T7QKDM4RZP\"");
    SigningInformation release{"/x", "/x", "CorvaneAdminHelper", "T7QKDM4RZP", true};
    // Copied from the release information so that the flag is the only difference between the two.
    SigningInformation debug = release;
    debug.developerID = false;
    EXPECT_TRUE(developerID.isSatisfiedBy(release));
    EXPECT_FALSE(developerID.isSatisfiedBy(debug));
    EXPECT_FALSE(development.isSatisfiedBy(release));
    EXPECT_TRUE(development.isSatisfiedBy(debug));
    EXPECT_TRUE(helper.isSatisfiedBy(debug));
}

TEST(RequirementTest, OtherTextsDontCompile) {
    // Some texts break off early, some use clauses outside the grammar, and the last starts with a
    // complete clause: a compiler that stopped there without requiring the end of the text would
    // accept it.
    for (const char* text : {"", "anchor", "identifier com.halvorn.corvane", "identifier \"a\" and",
                             "certificate leaf[subject.CN] = \"x\"", "(identifier \"a\"",
                             "info[CFBundleVersion] = \"1\"", "identifier \"a\" garbage"}) {
        SCOPED_TRACE(text);
        try {
            Requirement::compile(text);
            ADD_FAILURE() << "compiled";
        } catch (const platform::Error& error) {
            EXPECT_TRUE(error.is(SecurityErrorCode::requirementInvalid));
            EXPECT_EQ(error.localizedDescription(), "The code requirement couldn't be compiled.");
        }
    }
}

pid_t startProgram(const fs::path& program) {
    // Named strings, because argv needs writable characters that live until the spawn call
    // returns. The program ends by itself after 30 seconds, so a test has to finish its checks
    // within that time.
    std::string path = program.string(), seconds = "30";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, nullptr), 0);
    return pid;
}

void endProgram(pid_t pid) {
    ::kill(pid, SIGKILL);
    // Reaping is part of the job: a killed child keeps its pid as a zombie until it is waited for,
    // and the check of a gone process needs the pid to be released.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(CheckProcessTest, ReadsTheRunningProcessesExecutableAtEachCheck) {
    InstalledTree tree;
    const Requirement requirement = Requirement::compile(serviceRequirement(kTeam));
    const pid_t inside = startProgram(tree.cli);
    // The same binary and argument as the other process, run from outside the tree, so the two
    // differ only in where their executable lies.
    const pid_t outside = startProgram("/bin/sleep");
    // Wait until both have executed their programs.
    for (int i = 0; i < 200 && (fs::read_symlink("/proc/" + std::to_string(inside) + "/exe") != tree.cli); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    auto info = signingInformation(inside);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->identifier, "corvane");
    EXPECT_TRUE(processSatisfies(inside, requirement));
    EXPECT_FALSE(processSatisfies(outside, requirement));
    try {
        checkProcess(outside, requirement);
        ADD_FAILURE() << "accepted";
    } catch (const platform::Error& error) {
        // Being unsigned is reported as such and not as a failed requirement: without signing
        // information there is nothing to evaluate the text against.
        EXPECT_TRUE(error.is(SecurityErrorCode::unsigned_));
    }

    // The tree becoming writable by others is seen at the next check.
    fs::permissions(tree.app / "Contents", fs::perms::others_write, fs::perm_options::add);
    // The changed folder is two levels above the program, and the process itself has been running
    // all along; the verdict follows the state of the tree at the time of the check.
    EXPECT_FALSE(processSatisfies(inside, requirement));
    fs::permissions(tree.app / "Contents", fs::perms::others_write, fs::perm_options::remove);
    EXPECT_TRUE(processSatisfies(inside, requirement));

    endProgram(inside);
    endProgram(outside);
    try {
        checkProcess(inside, requirement);
        ADD_FAILURE() << "a gone process was accepted";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(SecurityErrorCode::noSuchCode));
    }
}

// Checks repeated on a settled tree (as a pinned requirement does for every
// message) still see each change to it at once.
TEST(CheckProcessTest, RepeatedChecksOfASettledTreeSeeEveryChange) {
    InstalledTree tree;
    const Requirement requirement = Requirement::compile(serviceRequirement(kTeam));
    const pid_t service = startProgram(tree.service);
    for (int i = 0; i < 200 && (fs::read_symlink("/proc/" + std::to_string(service) + "/exe") != tree.service); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Long enough for every file time to lie whole seconds in the past.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));

    auto identifierNow = [&]() -> std::string {
        const auto info = signingInformation(service);
        return info ? info->identifier : "(unsigned)";
    };
    // The later rounds ask again with nothing changed, so an answer remembered from the first must
    // come out the same.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(identifierNow(), "com.halvorn.corvane.service");
        EXPECT_TRUE(processSatisfies(service, requirement));
    }

    fs::permissions(tree.app / "Contents", fs::perms::others_write, fs::perm_options::add);
    // A mode change leaves a folder's modification time and size as they were and moves only its
    // status change time, so a remembered answer compared by the former two would be stale here.
    EXPECT_EQ(identifierNow(), "(unsigned)");
    fs::permissions(tree.app / "Contents", fs::perms::others_write, fs::perm_options::remove);
    for (int round = 0; round < 2; ++round) EXPECT_EQ(identifierNow(), "com.halvorn.corvane.service");

    fs::permissions(tree.service, fs::perms::group_write, fs::perm_options::add);
    // This time the mode of the program file itself changes, while the folders above stay as they
    // were.
    EXPECT_FALSE(processSatisfies(service, requirement));
    fs::permissions(tree.service, fs::perms::group_write, fs::perm_options::remove);
    EXPECT_TRUE(processSatisfies(service, requirement));

    // Rewritten in place, same size, another identifier: seen at the next check.
    writePlist(tree.app / "Contents/Helpers/CorvaneService-Info.plist", "com.halvorn.corvane.xervice",
               std::string(kTeam));
    EXPECT_EQ(identifierNow(), "com.halvorn.corvane.xervice");
    // The team still matches, but the new identifier is not among the five listed.
    EXPECT_FALSE(processSatisfies(service, requirement));
    // The list gone: the bare-tool rule names it by its file.
    fs::remove(tree.app / "Contents/Helpers/CorvaneService-Info.plist");
    // The tree still has a team through the application's own Info.plist, so the service stays
    // signed and merely changes its name.
    EXPECT_EQ(identifierNow(), "CorvaneService");

    endProgram(service);
}

}  // namespace
}  // namespace corvane::security
