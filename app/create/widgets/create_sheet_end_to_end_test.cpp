// The New Virtual Machine sheet's paths against the built CorvaneService and
// runner, with the library assembled as the program's `makeLibrary` does.
// The service answers only the product's own programs, so each test runs
// again as Contents/MacOS/Corvane of a copy of the installed tree, with a
// temporary HOME and system root and the copy's service started and ended by
// its pid.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/create/create_vm_sheet_model.h"
#include "app/foundation/event_subscriber.h"
#include "app/library/task_center.h"
#include "app/main/app_assembly.h"
#include "app/main/service_refresh.h"
#include "app/testsupport/installed_copy.h"
#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/control_interface.h"
#include "service/networking/testing/network_host_cleanup.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;
using Source = CreateVMSheetModel::LinuxSource;

// A started program whose failure to launch is recorded as a test failure. It uses EXPECT because
// a fatal ASSERT can't return from a constructor.
class Process : public SpawnedProcess {
public:
    Process(const fs::path& program, std::vector<std::string> arguments) : SpawnedProcess(program, std::move(arguments))
    {
        EXPECT_EQ(spawnError(), 0);
    }
};

// True inside the copy of the tree. Outside, runs the calling test there
// (with the built runner) and checks that it passed.
bool runInsideTree()
{
    // The inner process gets true here and goes on with the test body; the outer one gets false at
    // the end, so a test must return at once on false or it would run outside the copy.
    if (runsInsideCopy()) return true;
    // The folder has to stay in scope until the inner run has ended, because the program being run
    // lies in it.
    const testing::TempDir tree;
    const InstalledCopy copy =
        InstalledCopy(tree.path() / "Corvane.app")
            .withService()
            .withApplication()
            .withRunner(testing::builtAppBundle() / "Contents/Helpers/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner")
            .withTools();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite and test name are joined as the runner's filter expects, for example
    // "CreateSheetEndToEndTest.ALinuxVMFromAnInstallerDisc", so the copy runs just the calling
    // test.
    const InsideRun inner =
        runInsideCopy(copy.applicationProgram(), std::string(test->test_suite_name()) + "." + test->name());
    EXPECT_TRUE(inner.started);
    // The exit code means something only after a normal exit, so WIFEXITED comes first; a run
    // killed by a signal fails here too, with its raw status printed.
    EXPECT_TRUE(WIFEXITED(inner.status) && WEXITSTATUS(inner.status) == 0) << "status " << inner.status;
    return false;
}

class CreateSheetEndToEndTest : public ::testing::Test {
protected:
    // The order matters: the sheet refers to the library, so it goes first, and the shared cell
    // drops its pointer before the library is freed. The service ends after its client. The
    // network host and the defaults are cleaned up while `home_` still exists, since members are
    // destroyed after this body. In the outer process the pointers are null and the resets do
    // nothing.
    ~CreateSheetEndToEndTest() override
    {
        sheet_.reset();
        if (cell_) cell_->library = nullptr;
        library_.reset();
        service_.reset();
        networking::testing::endNetworkHostOfThisHome();
        platform::UserDefaults::standard().removeDomain();
    }

    // Blocks the test until the coroutine has finished and hands back its result, with a limit of
    // 120 seconds.
    template <class T>
    T run(asio::awaitable<T> body)
    {
        return dispatch::runUntilReady(std::move(body), 120s);
    }

    void startService()
    {
        // The link leads to Contents/MacOS/Corvane; the first parent is MacOS and the second is
        // Contents, so the helper comes from the same copy.
        const fs::path contents = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
        service_ = std::make_unique<Process>(contents / "Helpers/CorvaneService", std::vector<std::string>{});
        const auto socket = xpc::serviceSocketPath(kControlServiceName);
        // The socket's file only shows that the service has got as far as making it, not that it
        // answers yet, which is why the loading below is retried.
        ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return fs::exists(socket); }, 60s));
        cell_ = std::make_shared<LibraryCell>();
        library_ = makeLibrary(nullptr, cell_);
        // A failed load is tried again every 100 ms. The deadline is looked at only after a
        // failure, and once it has passed the ASSERT leaves the loop with the last error's text.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            try {
                run(library_->reloadLibrary(true));
                break;
            } catch (const std::exception& error) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << error.what();
                std::this_thread::sleep_for(100ms);
            }
        }
        // The event loop starts only after a first load has succeeded. It runs on the main queue,
        // so it moves on only while a test runs the main loop, as `until` does.
        subscriber_ = CorvaneEventSubscriber::create();
        events_ = dispatch::spawn(dispatch::Queue::main(), library_->runEventLoop(subscriber_));
    }

    // A sheet as the main window opens it, on a host of 8 processors and
    // 16 GiB; `closed` turns true when it asks to close.
    CreateVMSheetModel& openSheet()
    {
        // Fixed figures keep the sheet's limits and choices independent of the machine that runs
        // the tests.
        CreateSheetHost host;
        host.processorCount = 8;
        host.physicalMemoryBytes = 16ull << 30;
        host.iconNames = {"debian", "linux", "macos"};
        sheet_ = std::make_shared<CreateVMSheetModel>(*library_, host,
                                                      CloudImageFormEnvironment::current(&library_->defaults()));
        closed_ = false;
        // This takes the place of the dialog, which would close itself here. The pending selection
        // is applied next, as CreateVMSheet::appeared does when the real sheet is shown.
        sheet_->dismiss = [this] { closed_ = true; };
        sheet_->applyPendingSelection();
        return *sheet_;
    }

    // Returns a copy, so the caller's record stays as it was found while events change the
    // library's list. With duplicate names the first one wins.
    std::optional<LibraryRecord> named(const std::string& name) const
    {
        for (const auto& record : library_->records())
            if (record.config.name == name) return record;
        return std::nullopt;
    }
    // Keeps the main loop running while it waits, so that events and coroutines can make the
    // condition true; false means that 90 seconds went by.
    bool until(const std::function<bool()>& done) { return dispatch::runMainLoopUntil(done, 90s); }
    std::string shownError() const { return library_->currentError().value_or(""); }

    // Declared first and so destroyed last, after the members that work inside this home.
    corvane::testing::TempHome home_;
    std::unique_ptr<Process> service_;
    std::shared_ptr<LibraryCell> cell_;
    std::unique_ptr<VMLibrary> library_;
    std::shared_ptr<CorvaneEventSubscriber> subscriber_;
    dispatch::Task<void> events_;
    std::shared_ptr<CreateVMSheetModel> sheet_;
    bool closed_ = false;
};

TEST_F(CreateSheetEndToEndTest, ALinuxVMFromAnInstallerDisc)
{
    if (!runInsideTree()) return;
    const fs::path iso = home_.home() / "debian-13-arm64-netinst.iso";
    platform::writeFileAtomically(iso, std::string(4096, '\0'));
    // The disc's file is written before the sheet is given its path.
    startService();
    auto& sheet = openSheet();
    sheet.setLinuxSource(Source::installer);
    sheet.setInstallerPath(iso.string());
    sheet.editName("Disc box");
    sheet.setCPUCount(2);
    sheet.setMemoryGB(6);
    sheet.create();
    // create() returns before this kind of VM is finished, so the test waits for the sheet to ask
    // to close and only then looks at the error and the records.
    ASSERT_TRUE(until([&] { return closed_; }));
    ASSERT_EQ(shownError(), "");
    const auto made = named("Disc box");
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(made);
    EXPECT_EQ(library_->selectedVMID(), made->id());
    EXPECT_EQ(library_->sidebarCategory(), SidebarCategory::vms);
    EXPECT_EQ(made->config.installerPath, std::optional<std::string>(iso.string()));
    EXPECT_EQ(made->config.cpuCount, 2);
    // The sheet counts in GB and the configuration in MB: 6 becomes 6144.
    EXPECT_EQ(made->config.memoryMB, 6u * 1024);
    EXPECT_EQ(made->config.diskFormat, DiskFormat::asif);
    EXPECT_EQ(made->config.displayWidth, 1920);
    EXPECT_EQ(made->config.displayHeight, 1080);
    EXPECT_EQ(made->config.iconName, std::optional<std::string>("debian"));
    // What the service keeps is what the sheet built.
    const auto stored = readVMConfigJSON(platform::readFile(fs::path(*made->bundlePath) / "config.json"));
    EXPECT_EQ(stored.installerPath, made->config.installerPath);
    EXPECT_FALSE(stored.hasBootedOnce);
}

TEST_F(CreateSheetEndToEndTest, AVMFromATemplateAppearsUnderItsNewName)
{
    if (!runInsideTree()) return;
    (void)writeVM("base box", {{"isTemplate", true}, {"diskFormat", "asif"}});
    startService();
    auto& sheet = openSheet();
    // The sheet must list the template before the copy is chosen, or there would be nothing to
    // copy from.
    ASSERT_EQ(sheet.matchingTemplates().size(), 1u);
    sheet.setLinuxSource(Source::templateCopy);
    sheet.editName("from the sheet");
    sheet.create();
    ASSERT_TRUE(until([&] { return closed_; }));
    ASSERT_EQ(shownError(), "");
    const auto made = named("from the sheet");
    ASSERT_TRUE(made);
    // The source is marked as a template, and the copy must not inherit that mark.
    EXPECT_FALSE(made->config.isTemplate);
    EXPECT_EQ(library_->selectedVMID(), made->id());
}

TEST_F(CreateSheetEndToEndTest, AMacOSVMFromARestoreImageStartsItsInstallation)
{
    if (!runInsideTree()) return;
    const fs::path ipsw = home_.home() / "UniversalMac_27.0_Restore.ipsw";
    platform::writeFileAtomically(ipsw, std::string(4096, 'x'));
    startService();
    auto& sheet = openSheet();
    sheet.setOS(OSKind::macOS);
    sheet.setMacOSInstaller("");
    sheet.setIPSWPath(ipsw.string());
    sheet.editName("Studio");
    // Without an account: the library doesn't list a VM whose summary
    // carries one (the service leaves its password out, the record needs it).
    sheet.setProvisionUsername("");
    sheet.create();
    // Checked without running the main loop: this path closes the sheet within create(), and the
    // installation is followed through the library instead.
    EXPECT_TRUE(closed_);
    std::vector<runtime::VMRuntimeState> states;
    const bool settled = until([&] {
        const auto made = named("Studio");
        // Notes a state only when it differs from the one before, so states A, A, B are kept as A,
        // B. The list serves the failure message.
        if (made && (states.empty() || states.back() != made->state)) states.push_back(made->state);
        // An error ends the wait early instead of using up the 90 seconds, so `settled` alone
        // doesn't mean success and the error is checked again below.
        return !shownError().empty() || (made && library_->selectedVMID() == made->id() &&
                                         made->state == runtime::VMRuntimeState::installing);
    });
    std::string seen;
    for (const auto state : states) seen += std::string(enumName(state)) + " ";
    ASSERT_TRUE(settled) << shownError() << " states: " << seen;
    ASSERT_EQ(shownError(), "");
    const auto made = named("Studio");
    EXPECT_EQ(made->config.os, OSKind::macOS);
    EXPECT_EQ(made->config.displayWidth, 2560);
    EXPECT_TRUE(made->config.gpuAcceleration);
}

TEST_F(CreateSheetEndToEndTest, ACloudImageVMFromALocalImageShowsItsTask)
{
    if (!runInsideTree()) return;
    const fs::path image = home_.home() / "debian-13-generic-arm64.raw";
    // A raw disk with a partition table's signature where a disk has it.
    std::string disk(1 << 20, '\0');
    // Offsets 510 and 511 are the last two bytes of the first 512-byte sector, where a master boot
    // record carries 55 AA.
    disk[510] = '\x55';
    disk[511] = '\xAA';
    platform::writeFileAtomically(image, disk);
    startService();
    auto& sheet = openSheet();
    sheet.cloudForm().setImage("");
    sheet.cloudForm().setCustomSource(image.string());
    sheet.cloudForm().setExtraKeys("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl me");
    sheet.editName("cloud box");
    // Checked before create() so that a rejected form fails with its own validation message and
    // not with a later timeout.
    ASSERT_TRUE(sheet.canCreate()) << sheet.cloudForm().validationMessage().value_or("");
    sheet.create();
    EXPECT_TRUE(closed_);
    // The service's durable operation for the new VM reaches the task pane.
    ASSERT_TRUE(until([&] {
        // True here only stops the waiting. The second search below tells a task that appeared
        // from an error that ended the wait.
        if (!shownError().empty()) return true;
        for (const auto& task : library_->taskCenter().tasks())
            if (task.title.find("cloud box") != std::string::npos) return true;
        return false;
    })) << shownError();
    bool taskShown = false;
    for (const auto& task : library_->taskCenter().tasks())
        if (task.title.find("cloud box") != std::string::npos) taskShown = true;
    EXPECT_TRUE(taskShown) << shownError();
}

}  // namespace
}  // namespace corvane::app
