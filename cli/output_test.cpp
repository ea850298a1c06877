// What the tool prints for a person: tables, sizes, durations, and the
// progress of a cloud image from the service's activity records.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/output.h"
#include "cli/progress.h"
#include "cli/vm_commands.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;

TEST(CLIOutput, TablesAlignEveryColumnToItsWidestCell) {
    EXPECT_EQ(alignedTable({"ID", "NAME", "STATE"}, {{"9f1c2b7a", "web", "running"}, {"0a1b2c3d", "database-01", "stopped"}}),
              "ID        NAME         STATE\n"
              "9f1c2b7a  web          running\n"
              "0a1b2c3d  database-01  stopped\n");
    // Widths count characters, not bytes.
    EXPECT_EQ(alignedTable({"A", "B"}, {{"\u00e9t\u00e9", "x"}, {"abcd", "y"}}), "A     B\n\u00e9t\u00e9   x\nabcd  y\n");
}

TEST(CLIOutput, SizesAndDurationsInWords) {
    EXPECT_EQ(memoryText(4096), "4 GB");
    EXPECT_EQ(memoryText(512), "512 MB");
    EXPECT_EQ(memoryText(1536), "1.5 GB");
    EXPECT_EQ(diskText(64), "64 GB");
    EXPECT_EQ(durationText(42), "42 s");
    EXPECT_EQ(durationText(185), "3 min");
    EXPECT_EQ(durationText(7500), "2 h 5 min");
    EXPECT_EQ(printable("a\x1b[2Jb\n"), "a?[2Jb?");
}

TEST(CLIOutput, AProgressLineHasTheBarPercentRateAndTimeLeft) {
    EXPECT_EQ(progressLine("Get debian-12", 0.5, 12.5e6, 90, 10), "Get debian-12  [#####-----]  50%  12.5 MB/s  2 min left");
    EXPECT_EQ(progressLine("Get debian-12", std::nullopt, std::nullopt, std::nullopt, 10), "Get debian-12");
    EXPECT_EQ(progressLine("x", 1.7, std::nullopt, std::nullopt, 4), "x  [####]  100%");
}

DurableOperationRecord pull(double fraction, std::int64_t completed, DurableOperationState state = DurableOperationState::running) {
    DurableOperationRecord record;
    record.id = UUID::random();
    record.kind = DurableOperationKind::imagePull;
    record.state = state;
    record.title = "Get debian-12";
    record.detail = "Downloading";
    record.fractionCompleted = fraction;
    record.completedBytes = completed;
    record.totalBytes = 1000000000;
    return record;
}

TEST(CLIProgress, OnATerminalOneLineIsRedrawnWithTheRateAndTimeLeft) {
    std::ostringstream out;
    ProgressPrinter printer(out, true);
    const auto start = ProgressPrinter::Clock::now();
    printer.take(pull(0.1, 100000000), start);
    printer.take(pull(0.3, 300000000), start + 2s);
    printer.take(pull(1.0, 1000000000, DurableOperationState::completed), start + 9s);
    printer.finish();
    EXPECT_EQ(out.str(),
              "\r\033[KGet debian-12: Downloading  [##----------------------]  10%"
              "\r\033[KGet debian-12: Downloading  [#######-----------------]  30%  100 MB/s  7 s left"
              "\r\033[KGet debian-12: Downloading  [########################]  100%\n");
}

TEST(CLIProgress, PipedItLogsATenthAtATimeWithoutEscapes) {
    std::ostringstream out;
    ProgressPrinter printer(out, false);
    const auto start = ProgressPrinter::Clock::now();
    for (int percent = 0; percent <= 100; percent += 5) printer.take(pull(percent / 100.0, percent * 10000000), start);
    auto done = pull(1.0, 1000000000, DurableOperationState::completed);
    printer.take(done, start);
    // Another kind of activity is no part of it.
    auto other = pull(0.5, 1);
    other.kind = DurableOperationKind::snapshot;
    printer.take(other, start);
    printer.finish();
    const std::string text = out.str();
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\033'), std::string::npos);
    EXPECT_EQ(text.rfind("Get debian-12: Downloading: 0%\nGet debian-12: Downloading: 10%\n", 0), 0u) << text;
    EXPECT_NE(text.find("Get debian-12: Downloading: 90%\nGet debian-12: Downloading: 100%\nGet debian-12: Downloading: done\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12) << text;
}

// shell's ssh: the shell configuration (Corvane's hosts, then the user's),
// the VM's host by its short id, a terminal for a session, the command
// after "--" so none of its words is read as ssh's option.
TEST(CLIShell, TheSSHCommandLine) {
    EXPECT_EQ(shellCommandLine("/h", "9F1C2B7A-0000-4000-8000-000000000001", {}),
              (std::vector<std::string>{"ssh", "-F", "/h/.corvane/ssh/shell.config", "-t", "9f1c2b7a.corvane"}));
    EXPECT_EQ(shellCommandLine("/h", "9F1C2B7A-0000-4000-8000-000000000001", {"-oProxyCommand=x", "id"}),
              (std::vector<std::string>{"ssh", "-F", "/h/.corvane/ssh/shell.config", "9f1c2b7a.corvane", "--",
                                        "-oProxyCommand=x", "id"}));
}

// show: the VM's facts a row each, and what its runner says of it (no
// network beyond the tunnels, a guest that didn't boot) in rows of their own,
// only while it says it.
TEST(CLIShow, TheRunnersNotesOnTheNetworkAndTheBootAreRowsOfTheirOwn) {
    VMSummaryPayload vm;
    vm.id = "9F1C2B7A-0000-4000-8000-000000000001";
    vm.name = "web";
    vm.os = "linux";
    vm.state = "stopped";
    vm.cpuCount = 2;
    vm.memoryMB = 2048;
    vm.diskSizeGB = 64;
    vm.bundlePath = "/v/web.corvane";
    const std::string facts =
        "Name:    web\n"
        "ID:      9F1C2B7A-0000-4000-8000-000000000001\n"
        "OS:      linux\n"
        "State:   stopped\n"
        "CPUs:    2\n"
        "Memory:  2 GB\n"
        "Disk:    64 GB\n"
        "Bundle:  /v/web.corvane\n";
    EXPECT_EQ(showText(vm), facts);

    const std::string network = "This VM has no network beyond Corvane's tunnels: the network fabric isn't available here.";
    const std::string boot = "The guest didn't boot: Secure Boot refused its boot loader.";
    // Running: the runner's row, then a row for each note it gives; the
    // value column moves right when "Network:" is the longest label.
    const std::string runningFacts =
        "Name:    web\n"
        "ID:      9F1C2B7A-0000-4000-8000-000000000001\n"
        "OS:      linux\n"
        "State:   running\n"
        "CPUs:    2\n"
        "Memory:  2 GB\n"
        "Disk:    64 GB\n"
        "Bundle:  /v/web.corvane\n"
        "Runner:  pid 4242\n";
    const std::string widerFacts =
        "Name:     web\n"
        "ID:       9F1C2B7A-0000-4000-8000-000000000001\n"
        "OS:       linux\n"
        "State:    running\n"
        "CPUs:     2\n"
        "Memory:   2 GB\n"
        "Disk:     64 GB\n"
        "Bundle:   /v/web.corvane\n"
        "Runner:   pid 4242\n";
    struct Case {
        const char* what;
        std::optional<std::string> networkNote, bootNote;
        std::string expected;
    };
    const Case cases[] = {
        {"no note", std::nullopt, std::nullopt, runningFacts},
        {"empty notes", "", "", runningFacts},
        {"the network's", network, std::nullopt, widerFacts + "Network:  " + network + "\n"},
        {"the boot's", std::nullopt, boot, runningFacts + "Boot:    " + boot + "\n"},
        {"both", network, boot, widerFacts + "Network:  " + network + "\nBoot:     " + boot + "\n"},
        {"one with a terminal's escape", std::string("Tunnels only: \x1b[2J."), std::nullopt,
         widerFacts + "Network:  Tunnels only: ?[2J.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VMSummaryPayload running = vm;
        running.state = "running";
        running.runner = RunnerRecordPayload{};
        running.runner->pid = 4242;
        running.runner->networkNote = c.networkNote;
        running.runner->bootNote = c.bootNote;
        EXPECT_EQ(showText(running), c.expected);
    }
}

TEST(CLICreate, SizesTakeTheirUnits) {
    EXPECT_EQ(memoryMegabytes("4096"), 4096);
    EXPECT_EQ(memoryMegabytes("4G"), 4096);
    EXPECT_EQ(memoryMegabytes("512m"), 512);
    EXPECT_EQ(diskGigabytes("64"), 64);
    EXPECT_EQ(diskGigabytes("64G"), 64);
    for (const char* bad : {"", "G", "4T", "-1", "0", "4.5G"}) {
        EXPECT_FALSE(memoryMegabytes(bad)) << bad;
        EXPECT_FALSE(diskGigabytes(bad)) << bad;
    }
    EXPECT_FALSE(diskGigabytes("16385"));
}

}  // namespace
}  // namespace corvane::cli
