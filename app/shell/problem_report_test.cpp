/*
 * Checks the summary's text, the file name and the archive written to disk. The fixture gives each
 * test its own folders and a substitute for ditto, and archiveEntries lists the resulting zip with
 * unzip, so the archive tests compare real contents. Tests add logs, operations or crash reports
 * only where they need them. An empty temporary folder afterwards shows that the staging folder
 * was removed.
 */
#include "app/shell/problem_report.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/foundation/tools.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// The test main gives each program a fresh HOME after static initialisation,
// so it is read when a test runs.
fs::path home() { return std::getenv("HOME"); }

// Makes the parent folders first, as a stream can't create them, and replaces the content of an
// existing file. The stream closes at the end of its statement, so a date set afterwards isn't
// overwritten by a late write.
void write(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// Sets access and modification time to the same whole second. The assertion leaves only this
// helper when it fails; the calling test is marked as failed but runs on.
void setModified(const fs::path& file, Date date)
{
    const timespec times[2] = {{static_cast<time_t>(date.secondsSince1970()), 0},
                               {static_cast<time_t>(date.secondsSince1970()), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::vector<std::string> archiveEntries(const fs::path& archive)
{
    // Prints one entry name per line, folders included with a slash at the end.
    const auto listing = platform::runProcess("/usr/bin/unzip", {"-Z1", archive.string()});
    std::vector<std::string> entries;
    std::string line;
    // A name is added when its line feed arrives, so text after the last one would not be listed.
    for (const char c : listing.standardOutput) {
        if (c != '\n') {
            line += c;
            continue;
        }
        entries.push_back(line);
        line.clear();
    }
    // Sorted so that the expected lists don't depend on the order in which folders were read.
    std::sort(entries.begin(), entries.end());
    return entries;
}

class ProblemReportFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The code under test asks for the tool by its usual path, and this makes it run the
        // program named by the build instead.
        platform::setToolOverride("/usr/bin/ditto", CORVANE_DITTO);
        // A folder of each test's own: the tests of one program share HOME.
        base = home() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The paths follow the order of the struct's fields. Only the temporary folder is created,
        // so a test starts with no logs, operations or crash reports.
        places = {base / "support/logs", base / "support/operations", base / "DiagnosticReports", base / "tmp"};
        fs::create_directories(places.temporary);
    }
    // Takes back the override, including the one a test set in place of SetUp's, before the next
    // test runs.
    void TearDown() override { platform::setToolOverride("/usr/bin/ditto", {}); }

    // The one top-level folder's name, and the entries below it.
    std::pair<std::string, std::vector<std::string>> entriesBelowTop(const fs::path& archive)
    {
        auto entries = archiveEntries(archive);
        EXPECT_FALSE(entries.empty());
        // The expectation above doesn't stop the function, and front() on an empty list would be
        // undefined.
        if (entries.empty()) return {};
        const std::string top = entries.front().substr(0, entries.front().find('/'));
        std::vector<std::string> below;
        for (const auto& entry : entries) {
            EXPECT_EQ(entry.rfind(top + "/", 0), 0u) << entry;
            // The top folder's own entry is exactly its name and a slash, so nothing would be left
            // of it; this keeps it out of the list.
            if (entry.size() > top.size() + 1) below.push_back(entry.substr(top.size() + 1));
        }
        return {top, below};
    }

    fs::path base;
    ProblemReportPlaces places;
    // Fixed once per test, so the file dates and the archive's cutoff are counted from the same
    // moment.
    const Date now = Date::now();
};

// The name uses local time, so the zone is set to UTC to make the result the same on every
// machine. tzset makes the C library take up the change.
TEST(ProblemReportNames, FileNameInLocalTime)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(problemReportFileName(Date::fromMillisecondsSince1970(1766154600000)),  // 2025-12-19T14:30:00Z
              "Corvane-Report-2025-12-19-1430.zip");
    ::unsetenv("TZ");
    ::tzset();
}

// The runner version and bundle path are left unset, which gives "runner=-" and "bundle=?", and
// macOS stays false, which gives "linux". The protocol after the app build comes from the field's
// default of 3.
TEST(ProblemReportSummary, LinesInOrder)
{
    ProblemReportInput input;
    // The 123 milliseconds must show up in the first line as ".123Z".
    input.now = Date::fromMillisecondsSince1970(1766154600123);
    input.appBuild = "1.4-212";
    input.osVersion = "Debian 12";
    input.serviceReachable = true;
    input.serviceBuild = "1.4-212";
    input.serviceProtocol = 3;
    input.servicePID = 4242;
    input.launchAgentStatus = "enabled";
    input.launchAgentInstalled = true;
    ProblemReportVM vm;
    vm.name = "dev";
    vm.id = *UUID::parse("5A0C1F0E-2B3D-4C5E-8F90-1A2B3C4D5E6F");
    vm.state = "running";
    vm.cpuCount = 4;
    vm.memoryMB = 8192;
    vm.asif = true;
    vm.snapshots = 2;
    input.vms = {vm};
    input.customNetworks = {"lab", "dmz"};
    EXPECT_EQ(problemReportSummary(input),
              "Corvane problem report \xE2\x80\x94 2025-12-19T14:30:00.123Z\n"
              "App build: 1.4-212, protocol 3\n"
              "macOS: Debian 12\n"
              "Service reachable: true build: 1.4-212 protocol: 3 pid: 4242\n"
              "LaunchAgent: enabled installed=true\n"
              "\n"
              "VMs (1):\n"
              "- dev [5A0C1F0E] linux state=running cpus=4 memMB=8192 disk=asif snapshots=2 runner=- bundle=?\n"
              "\n"
              "Custom networks: lab, dmz\n");
}

TEST(ProblemReportSummary, AnUnreachableServiceAndAnEmptyLibrary)
{
    ProblemReportInput input;
    input.appBuild = "unknown";
    input.launchAgentStatus = "notRegistered";
    // Searched for pieces instead of compared whole. The leading line feed ties each piece to the
    // start of a line, and the trailing one shows that nothing follows the empty network list.
    const auto text = problemReportSummary(input);
    EXPECT_NE(text.find("\nService reachable: false build: ? protocol: ? pid: -\n"), std::string::npos);
    EXPECT_NE(text.find("\nVMs (0):\n\nCustom networks: \n"), std::string::npos);
}

TEST_F(ProblemReportFixture, OnlyTheSummaryWhenThereIsNothingElse)
{
    const auto archive = base / "report.zip";
    EXPECT_EQ(writeProblemReportArchive(archive, "summary\n", places, now), 1u);
    const auto [top, entries] = entriesBelowTop(archive);
    EXPECT_EQ(top.rfind("Corvane-Report-", 0), 0u);
    // The prefix is followed by eight characters of a random UUID, so only the length can be
    // checked.
    EXPECT_EQ(top.size(), std::string("Corvane-Report-").size() + 8);
    // No empty folders appear for the places that don't exist.
    EXPECT_EQ(entries, std::vector<std::string>{"summary.txt"});
    // The staging folder is gone.
    EXPECT_TRUE(fs::is_empty(places.temporary));
}

TEST_F(ProblemReportFixture, LogsOperationsAndTwoWeeksOfTheProductsCrashReports)
{
    for (const char* name : {"CorvaneService.log", "CorvaneGUI.log", "x-runner.log"}) write(places.logs / name, "l\n");
    write(places.operations / "history.jsonl", "{}\n");
    // The numbers are ages in days. The first and last are kept; "Corvane-old.ips" is a day past
    // the limit, and "OtherApp-2026.ips" is recent but has no matching prefix.
    const std::pair<std::string, double> reports[] = {
        {"CorvaneService-2026-12-06.ips", 13}, {"Corvane-old.ips", 15}, {"OtherApp-2026.ips", 1},
        {"tarn_2026.ips", 2},
    };
    for (const auto& [name, daysAgo] : reports) {
        write(places.crashReports / name, "crash");
        setModified(places.crashReports / name, now.addingSeconds(-daysAgo * 86400));
    }
    const auto archive = base / "report.zip";
    // Something must already be at the destination to show that it is replaced; otherwise unzip
    // would be given plain text.
    write(archive, "an older file of that name");
    // One summary, three logs, one for the whole operations folder and two crash reports make 7.
    // The list below is longer because it includes folder entries.
    EXPECT_EQ(writeProblemReportArchive(archive, "summary\n", places, now), 1u + 3 + 1 + 2);
    const auto [top, entries] = entriesBelowTop(archive);
    EXPECT_EQ(entries, (std::vector<std::string>{"crash-reports/", "crash-reports/CorvaneService-2026-12-06.ips",
                                                 "crash-reports/tarn_2026.ips", "logs/", "logs/CorvaneGUI.log",
                                                 "logs/CorvaneService.log", "logs/x-runner.log", "operations/",
                                                 "operations/history.jsonl", "summary.txt"}));
    EXPECT_TRUE(fs::is_empty(places.temporary));
}

TEST_F(ProblemReportFixture, AFailingToolReportsItsStatusAndTheStagingFolderGoes)
{
    const auto tool = base / "failing-ditto";
    write(tool, "#!/bin/sh\nexit 3\n");
    // The script needs execute permission, or it couldn't start and its status 3 would never be
    // seen.
    fs::permissions(tool, fs::perms::owner_all);
    platform::setToolOverride("/usr/bin/ditto", tool);
    try {
        (void)writeProblemReportArchive(base / "report.zip", "summary\n", places, now);
        // Reached only if the call returns. An exception of another type isn't caught here and
        // fails the test as well.
        ADD_FAILURE() << "no error";
    } catch (const ProblemReportError& error) {
        EXPECT_STREQ(error.what(), "ditto exited with status 3.");
        EXPECT_EQ(error.status(), 3);
    }
    // On this path the removal happens in the catch block, not after a successful run.
    EXPECT_TRUE(fs::is_empty(places.temporary));
}

}  // namespace
}  // namespace corvane::app
