// The library's template, copy, export, import, move, Trash and
// file-transfer actions against the built CorvaneService, with the library assembled as
// the program's `makeLibrary` does. The service answers only the product's
// own programs, so each test runs again as Contents/MacOS/Corvane of a copy
// of the installed tree, with a temporary HOME and system root, the copy's
// service started and ended by its pid, and the fake runner standing for a
// running VM's runner.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/foundation/event_subscriber.h"
#include "app/library/operation_progress.h"
#include "app/main/app_assembly.h"
#include "app/main/service_refresh.h"
#include "app/testsupport/installed_copy.h"
#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/disks/disk_image_service.h"
#include "models/storage/storage_location_store.h"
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
using runtime::VMRuntimeState;
using namespace end_to_end_testing;

// A program of the built tree (or the fake runner) started with these
// arguments and ended by its pid.
class Process : public SpawnedProcess {
public:
    Process(const fs::path& program, std::vector<std::string> arguments) : SpawnedProcess(program, std::move(arguments))
    {
        EXPECT_EQ(spawnError(), 0);
    }
};

// True inside the copy of the tree. Outside, runs the calling test there
// and checks that it passed.
bool runInsideTree()
{
    if (runsInsideCopy()) return true;
    const testing::TempDir tree;
    // The fake runner where the runner lies, so its reports are taken.
    const InstalledCopy copy = InstalledCopy(tree.path() / "Corvane.app")
                                   .withService()
                                   .withApplication()
                                   .withRunner(CORVANE_FAKE_RUNNER)
                                   .withTools();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const InsideRun inner =
        runInsideCopy(copy.applicationProgram(), std::string(test->test_suite_name()) + "." + test->name());
    EXPECT_TRUE(inner.started);
    EXPECT_TRUE(WIFEXITED(inner.status) && WEXITSTATUS(inner.status) == 0) << "status " << inner.status;
    return false;
}

class LibraryActionsEndToEndTest : public ::testing::Test {
protected:
    ~LibraryActionsEndToEndTest() override
    {
        if (cell_) cell_->library = nullptr;
        library_.reset();
        runner_.reset();
        service_.reset();
        // The network host the service may have launched outlives it.
        networking::testing::endNetworkHostOfThisHome();
        platform::UserDefaults::standard().removeDomain();
    }

    template <class T>
    T run(asio::awaitable<T> body)
    {
        return dispatch::runUntilReady(std::move(body), 120s);
    }

    // The service from the built tree, and the library as the program
    // assembles it, once the service answers a load.
    void startService()
    {
        const fs::path contents = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
        service_ = std::make_unique<Process>(contents / "Helpers/CorvaneService", std::vector<std::string>{});
        const auto socket = xpc::serviceSocketPath(kControlServiceName);
        ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return fs::exists(socket); }, 60s));
        cell_ = std::make_shared<LibraryCell>();
        library_ = makeLibrary(nullptr, cell_);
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
        subscriber_ = CorvaneEventSubscriber::create();
        events_ = dispatch::spawn(dispatch::Queue::main(), library_->runEventLoop(subscriber_));
    }

    std::optional<LibraryRecord> named(const std::string& name) const
    {
        for (const auto& record : library_->records())
            if (record.config.name == name) return record;
        return std::nullopt;
    }

    bool until(const std::function<bool()>& done) { return dispatch::runMainLoopUntil(done, 60s); }

    corvane::testing::TempHome home_;
    std::unique_ptr<Process> service_;
    std::unique_ptr<Process> runner_;
    std::shared_ptr<LibraryCell> cell_;
    std::unique_ptr<VMLibrary> library_;
    std::shared_ptr<CorvaneEventSubscriber> subscriber_;
    dispatch::Task<void> events_;
};

TEST_F(LibraryActionsEndToEndTest, TemplateAndBackCopiesExportImportAndTrash)
{
    if (!runInsideTree()) return;
    // "dev" with an ASIF boot disk, so it can be forked.
    const auto dev = writeVM("dev", {{"diskFormat", "asif"}});
    DiskImageService::createImage(StorageLocationStore::defaultLocationURL() / "dev.corvane" / "disk.asif", 8ull << 20,
                                  DiskFormat::asif);
    // "plain" has no disk to fork.
    (void)writeVM("plain");
    startService();
    ASSERT_TRUE(library_->record(dev.id));

    // A template and back.
    run(library_->convertToTemplate(dev.id));
    ASSERT_FALSE(library_->currentError()) << *library_->currentError();
    EXPECT_TRUE(library_->record(dev.id)->config.isTemplate);
    const fs::path templateBundle = *library_->record(dev.id)->bundlePath;
    EXPECT_TRUE(parseJSON(platform::readFile(templateBundle / "config.json")).value("isTemplate", false));
    EXPECT_EQ(library_->sidebarCategory(), SidebarCategory::templates);
    EXPECT_EQ(library_->selectedTemplateID(), dev.id);
    // A runnable VM made from the template.
    run(library_->createVMFromTemplate(dev.id, "from template", std::nullopt, std::nullopt));
    ASSERT_FALSE(library_->currentError()) << *library_->currentError();
    const auto made = named("from template");
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->config.isTemplate);
    EXPECT_EQ(library_->sidebarCategory(), SidebarCategory::vms);
    EXPECT_EQ(library_->selectedVMID(), made->id());
    run(library_->convertToVM(dev.id));
    ASSERT_FALSE(library_->currentError()) << *library_->currentError();
    EXPECT_FALSE(library_->record(dev.id)->config.isTemplate);
    EXPECT_EQ(library_->sidebarCategory(), SidebarCategory::vms);
    EXPECT_EQ(library_->selectedVMID(), dev.id);

    // A full copy, then a fork.
    run(library_->cloneVM(dev.id, "copy", std::nullopt));
    ASSERT_FALSE(library_->currentError()) << *library_->currentError();
    const auto copy = named("copy");
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->id(), dev.id);
    EXPECT_EQ(library_->selectedVMID(), copy->id());
    EXPECT_EQ(library_->vmOrder().front(), copy->id());
    EXPECT_TRUE(fs::exists(fs::path(*copy->bundlePath) / "config.json"));

    run(library_->linkedClone(dev.id, "fork", std::nullopt));
    ASSERT_FALSE(library_->currentError()) << *library_->currentError();
    const auto fork = named("fork");
    ASSERT_TRUE(fork);
    EXPECT_EQ(library_->selectedVMID(), fork->id());

    // The export changes nothing in the library; its import is a new VM.
    const testing::TempDir exports;
    const auto before = library_->records().size();
    run(library_->exportVM(dev.id, exports.path()));
    ASSERT_FALSE(library_->currentError()) << *library_->currentError();
    EXPECT_EQ(library_->records().size(), before);
    std::optional<fs::path> exported;
    for (const auto& entry : fs::directory_iterator(exports.path()))
        if (fs::exists(entry.path() / "config.json")) exported = entry.path();
    ASSERT_TRUE(exported);

    // As "Import" in the open-bundle alert asks for it: through the seam
    // the assembly fills.
    // The import ends by selecting what it imported, after the reload that
    // lists it: wait for both.
    const auto selectedBefore = library_->selectedVMID();
    library_->importVM(*exported);
    ASSERT_TRUE(until([&] {
        return (library_->records().size() == before + 1 && library_->selectedVMID() != selectedBefore) ||
               library_->currentError();
    }));
    ASSERT_FALSE(library_->currentError()) << *library_->currentError();
    ASSERT_TRUE(library_->selectedVMID());
    const auto imported = library_->record(*library_->selectedVMID());
    ASSERT_TRUE(imported);
    // A new identity beside the original.
    EXPECT_NE(imported->id(), dev.id);
    EXPECT_EQ(imported->config.name, "dev");
    EXPECT_TRUE(fs::exists(*exported));

    // The copy to the Trash; the first remaining VM in the order is selected.
    library_->setSelectedVMID(copy->id());
    run(library_->moveToTrash(copy->id()));
    ASSERT_FALSE(library_->currentError()) << *library_->currentError();
    EXPECT_FALSE(library_->record(copy->id()));
    EXPECT_FALSE(fs::exists(*copy->bundlePath));
    EXPECT_TRUE(fs::exists(home_.home() / ".local/share/Trash/files" / fs::path(*copy->bundlePath).filename()));
    ASSERT_FALSE(library_->orderedVMs().empty());
    EXPECT_EQ(library_->selectedVMID(), library_->orderedVMs().front().id());
    const auto& order = library_->vmOrder();
    EXPECT_EQ(std::find(order.begin(), order.end(), copy->id()), order.end());

    // The service refuses with its own text, shown as it is.
    const auto plain = named("plain");
    ASSERT_TRUE(plain);
    run(library_->linkedClone(plain->id(), "plain fork", std::nullopt));
    ASSERT_TRUE(library_->currentError());
    EXPECT_EQ(*library_->currentError(), "\"plain\": Linked clones need an ASIF boot disk. Convert this VM's disk in "
                                         "Settings → Storage first.");
    EXPECT_FALSE(named("plain fork"));
}

TEST_F(LibraryActionsEndToEndTest, AFileTransferAndItsCancelReachTheRunner)
{
    if (!runInsideTree()) return;
    const auto dev = writeVM("dev");
    const fs::path bundle = StorageLocationStore::defaultLocationURL() / "dev.corvane";
    const fs::path commands = home_.home() / "runner-commands.jsonl";
    std::ofstream(bundle / "fake-runner.json") << Json{{"commandLog", commands.string()}}.dump();
    startService();
    ASSERT_TRUE(library_->record(dev.id));

    // The fake runner of this tree serves the VM.
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                             "Helpers/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner";
    runner_ = std::make_unique<Process>(program, std::vector<std::string>{"run", "--vm-id", dev.id.string(),
                                                                          "--bundle-path", bundle.string(),
                                                                          "--show-window", "0"});
    ASSERT_TRUE(until([&] {
        return library_->record(dev.id) && library_->record(dev.id)->state == VMRuntimeState::running;
    }));

    const fs::path file = home_.home() / "notes.txt";
    platform::writeFileAtomically(file, "for the guest");
    run(library_->transferFiles(dev.id, {file}));
    ASSERT_FALSE(library_->currentError()) << *library_->currentError();
    ASSERT_EQ(library_->activeOperations().size(), 1u);
    const auto entry = library_->activeOperations()[0];
    ASSERT_TRUE(entry->externalID());
    const std::string operation = entry->externalID()->string();
    // The runner's start report names the file.
    ASSERT_TRUE(until([&] { return entry->detail() == "notes.txt"; })) << entry->detail();
    EXPECT_FALSE(entry->isComplete());

    const auto sentCommand = [&](const std::string& name) -> std::optional<Json> {
        std::istringstream lines(platform::tryReadFile(commands).value_or(""));
        for (std::string line; std::getline(lines, line);) {
            const Json command = parseJSON(line);
            if (command.value("command", "") == name) return command;
        }
        return std::nullopt;
    };
    const auto transfer = sentCommand("transferFiles");
    ASSERT_TRUE(transfer);
    EXPECT_EQ((*transfer)["arguments"], (Json{file.string(), "--operation-id", operation}));

    // The entry's cancel goes to the runner; its report ends the entry.
    entry->cancelHandler()();
    ASSERT_TRUE(until([&] { return entry->isComplete(); }));
    EXPECT_EQ(entry->errorMessage(), "Transfer cancelled");
    EXPECT_FALSE(library_->currentError());
    const auto cancel = sentCommand("cancelTransfer");
    ASSERT_TRUE(cancel);
    EXPECT_EQ((*cancel)["arguments"], (Json{"--operation-id", operation}));
}

TEST_F(LibraryActionsEndToEndTest, AMoveToAnotherLocationLandsThereAndItsEntryEnds)
{
    if (!runInsideTree()) return;
    const auto dev = writeVM("dev");
    StorageLocation location;
    location.id = UUID::random();
    location.name = "External";
    location.url = home_.home() / "External VMs";
    fs::create_directories(location.url);
    StorageLocationStore::mutate([&](StorageLocationRegistry& registry) { registry.locations.push_back(location); });
    startService();
    library_->setStorageLocations(StorageLocationStore::loadRegistry().locations);
    const fs::path before = *library_->record(dev.id)->bundlePath;
    // The entries as they last were before the finished one went: on a
    // loaded machine the reload after the move can outlast its 0.9 s.
    std::vector<std::shared_ptr<VMOperationProgress>> entries;
    library_->observers().add([&](VMLibrary::Field field) {
        if (field == VMLibrary::Field::activeOperations && !library_->activeOperations().empty())
            entries = library_->activeOperations();
    });

    run(library_->migrateVM(dev.id, location.id, false));
    ASSERT_FALSE(library_->currentError()) << *library_->currentError();
    ASSERT_TRUE(library_->record(dev.id));
    const fs::path after = *library_->record(dev.id)->bundlePath;
    EXPECT_EQ(after.parent_path(), location.url);
    EXPECT_TRUE(fs::exists(after / "config.json"));
    EXPECT_FALSE(fs::exists(before / "config.json"));
    ASSERT_EQ(entries.size(), 1u);
    const auto entry = entries[0];
    EXPECT_EQ(entry->title(), "Moving VM");
    EXPECT_EQ(entry->detail(), "Moved");
    EXPECT_TRUE(entry->isComplete());
    EXPECT_FALSE(entry->errorMessage());
    // The finished entry goes 0.9 s later.
    EXPECT_TRUE(until([&] { return library_->activeOperations().empty(); }));
}

}  // namespace
}  // namespace corvane::app
