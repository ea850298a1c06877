// The built tool against the built CorvaneService, both run from a copy of
// the installed tree under the test's HOME and system root: the library the
// service scans, the refusals it words, its task history's origin, the
// progress of a cloud image made into a VM, and (where qemu-system-aarch64
// and the test guest are there) ssh through the service's SSH configuration
// into the booted test guest, through the tool's _proxy and the runner's
// tunnel socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/process_run.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/unique_fd.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/records/durable_operation.h"
#include "service/networking/testing/network_host_cleanup.h"

extern char** environ;

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// The installed tree at `to`: folders made again, files hard-linked (copied
// where a link can't be made), links as they were.
void copyInstalledTree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (auto entry = fs::recursive_directory_iterator(from); entry != fs::recursive_directory_iterator(); ++entry) {
        // Lexically: fs::relative resolves links, and would copy the tool's
        // link tarn over the tool itself.
        const fs::path target = to / entry->path().lexically_relative(from);
        if (entry->is_symlink()) {
            fs::create_symlink(fs::read_symlink(entry->path()), target);
        } else if (entry->is_directory()) {
            fs::create_directories(target);
        } else {
            std::error_code error;
            fs::create_hard_link(entry->path(), target, error);
            if (error) fs::copy_file(entry->path(), target);
        }
    }
}

fs::path testGuest(const fs::path& app) {
    return app / "Contents/Helpers/CorvaneVMRunner.app/Contents/SharedSupport/CorvaneTestGuest";
}

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The tool from the terminal `script` gives it: a pseudo-terminal as its
// standard input, output and error; what it wrote, with the status.
ToolRun onTerminal(const fs::path& program, const std::vector<std::string>& arguments) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<std::string> words{program.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ToolRun run;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once the child's side is closed
        run.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// ssh finds the home folder, and in it the files "~/" names, by the user's
// entry in the password file, not by HOME. A program run through this runs
// in a mount namespace of its own in which /etc/passwd gives this user the
// test's home, so ssh reads and writes nothing of the real home.
class OwnPasswordFile {
public:
    explicit OwnPasswordFile(const fs::path& home) : file_(folder_.path() / "passwd") {
        std::istringstream system(platform::tryReadFile("/etc/passwd").value_or(""));
        std::string text;
        bool found = false;
        for (std::string line; std::getline(system, line);) {
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
            if (fields.size() == 7 && fields[2] == std::to_string(::getuid())) {
                fields[5] = home.string();
                line = fields[0];
                for (std::size_t i = 1; i < fields.size(); ++i) line += ":" + fields[i];
                found = true;
            }
            text += line + "\n";
        }
        if (!found)
            text += "tester:x:" + std::to_string(::getuid()) + ":" + std::to_string(::getgid()) + "::" + home.string() +
                    ":/bin/sh\n";
        platform::writeFileAtomically(file_, text);
        fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
    }
    // The program and its arguments as run under the namespace's password file.
    std::vector<std::string> wrapped(const fs::path& program, const std::vector<std::string>& arguments) const {
        std::vector<std::string> words{"--mount", "--", "/bin/sh", "-c", "mount --bind \"$0\" /etc/passwd && exec \"$@\"",
                                       file_.string(), program.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        return words;
    }
    ToolRun run(const fs::path& program, const std::vector<std::string>& arguments, std::chrono::seconds limit) const {
        platform::ProcessOptions options;
        options.timeout = limit;
        const auto outcome = platform::runProcess("/usr/bin/unshare", wrapped(program, arguments), options);
        return {outcome.exitStatus, outcome.standardOutput, outcome.standardError};
    }
    // Why the namespace can't be made here, or nothing.
    std::optional<std::string> unavailable() const {
        if (::access("/usr/bin/unshare", X_OK) != 0) return "unshare isn't installed (util-linux)";
        const ToolRun probe = run("/bin/sh", {"-c", "getent passwd $(id -u) | cut -d: -f6"}, std::chrono::seconds(20));
        if (probe.status != 0) return "a mount namespace of the test's own can't be made here: " + probe.err;
        return std::nullopt;
    }

private:
    testing::TempDir folder_;
    fs::path file_;
};

// The tool on a pseudo-terminal, typed to as a person would: each reply is
// typed once its prompt has appeared in what the tool wrote (after the
// previous reply's). Ended if it runs past `limit`.
ToolRun typedOnTerminal(const fs::path& program, const std::vector<std::string>& arguments,
                        const std::vector<std::pair<std::string, std::string>>& script, std::chrono::seconds limit) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<std::string> words{program.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ToolRun run;
    std::size_t step = 0, searchFrom = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd watched{master, POLLIN, 0};
        if (::poll(&watched, 1, 500) <= 0) continue;
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once the child's side is closed
        run.out.append(buffer, static_cast<std::size_t>(n));
        while (step < script.size()) {
            const std::size_t at = run.out.find(script[step].first, searchFrom);
            if (at == std::string::npos) break;
            searchFrom = at + script[step].first.size();
            const std::string& keys = script[step].second;
            if (::write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) break;
            ++step;
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class CLIEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        copyInstalledTree(testing::builtAppBundle(), tree_.path() / "Corvane.app");
        app_ = tree_.path() / "Corvane.app";
    }
    void TearDown() override { endService(); }

    fs::path tool() const { return app_ / "Contents/Helpers/corvane"; }

    ToolRun corvane(const std::vector<std::string>& arguments, std::string input = "", std::chrono::seconds limit = 240s) const {
        platform::ProcessOptions options;
        options.input = std::move(input);
        options.timeout = limit;
        const auto outcome = platform::runProcess(tool(), arguments, options);
        return {outcome.exitStatus, outcome.standardOutput, outcome.standardError};
    }
    std::string logs() const {
        return "\nService log:\n" +
               platform::tryReadFile(home_.supportDirectory() / "logs/CorvaneService.log").value_or("(none)");
    }

    void writeVM(const VMConfig& config) {
        const fs::path bundle = StorageLocationStore::defaultLocationURL() / (config.name + ".corvane");
        fs::create_directories(bundle);
        platform::writeFileAtomically(bundle / "config.json", writeVMConfigJSON(config));
        std::ofstream(bundle / "disk.img", std::ios::binary) << std::string(1 << 20, '\0');
    }
    static VMConfig linuxVM(const std::string& name) {
        VMConfig config;
        config.id = UUID::random();
        config.name = name;
        config.os = OSKind::linux;
        config.cpuCount = 2;
        config.memoryMB = 512;
        config.diskSizeGB = 1;
        config.macAddress = "02:00:00:00:00:52";
        return config;
    }

    // The service from the copy, serving once its start-up housekeeping is done.
    void serve() {
        std::string program = (app_ / "Contents/Helpers/CorvaneService").string();
        char* argv[] = {program.data(), nullptr};
        posix_spawnattr_t attributes;
        platform::initChildSpawnAttributes(&attributes);
        ASSERT_EQ(::posix_spawn(&service_, program.c_str(), nullptr, &attributes, argv, environ), 0);
        posix_spawnattr_destroy(&attributes);
        ASSERT_TRUE(waitUntil([&] { return corvane({"service", "status"}, "", 10s).status == 0; }, 60s)) << logs();
        ASSERT_TRUE(waitUntil(
            [&] {
                return platform::tryReadFile(home_.supportDirectory() / "logs/CorvaneService.log")
                           .value_or("")
                           .find("Startup housekeeping finished.") != std::string::npos;
            },
            60s))
            << logs();
    }
    void endService() {
        if (service_ <= 0) return;
        ::kill(service_, SIGKILL);
        ::waitpid(service_, nullptr, 0);
        service_ = -1;
        networking::testing::endNetworkHostOfThisHome();
    }

    // Every durable operation record, live or in the history.
    std::vector<DurableOperationRecord> records() const {
        std::vector<DurableOperationRecord> all;
        const fs::path folder = home_.supportDirectory() / "operations";
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            if (entry.path().extension() != ".json") continue;
            try {
                all.push_back(decodeJSON<DurableOperationRecord>(platform::tryReadFile(entry.path()).value_or("")));
            } catch (const std::exception&) {
            }
        }
        std::istringstream history(platform::tryReadFile(folder / "history.jsonl").value_or(""));
        for (std::string line; std::getline(history, line);) {
            try {
                all.push_back(decodeJSON<DurableOperationRecord>(line));
            } catch (const std::exception&) {
            }
        }
        return all;
    }

    testing::TempHome home_;
    testing::TempDir tree_;
    fs::path app_;
    pid_t service_ = -1;
};

// The list as a table and as JSON says the same; a name two VMs share part
// of gets the selector's sentence; a change named by part of a name is
// refused; delete asks, and moves the VM to the Trash once told yes.
TEST_F(CLIEndToEnd, ListsSelectsRefusesAndDeletesAsTheServiceDecides) {
    // Before the service runs: one sentence, status 1.
    const ToolRun early = corvane({"list"});
    EXPECT_EQ(early.status, 1);
    EXPECT_EQ(early.err, "CorvaneService isn't running; start it with `corvane service start` or open Corvane.\n");

    const VMConfig one = linuxVM("web-one");
    VMConfig two = linuxVM("web-two");
    two.cpuCount = 4;
    two.memoryMB = 4096;
    writeVM(one);
    writeVM(two);
    ASSERT_NO_FATAL_FAILURE(serve());

    const ToolRun table = corvane({"list"});
    ASSERT_EQ(table.status, 0) << table.err << logs();
    const ToolRun json = corvane({"list", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const Json listed = parseJSON(json.out);
    ASSERT_EQ(listed["vms"].size(), 2u) << json.out;
    std::vector<std::string> lines;
    std::istringstream rows(table.out);
    for (std::string line; std::getline(rows, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << table.out;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("ID +NAME +OS +STATE +CPUS +MEMORY +DISK"))) << lines[0];
    // Each VM of the JSON is a row of the table, its cells in the header's columns.
    const std::size_t nameColumn = lines[0].find("NAME"), stateColumn = lines[0].find("STATE");
    for (const auto& vm : listed["vms"]) {
        const std::string id = vm["id"].get<std::string>();
        const std::string shortID = std::regex_replace(id.substr(0, 8), std::regex("[A-F]"), "");  // checked below
        (void)shortID;
        std::string lower = id.substr(0, 8);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto row = std::find_if(lines.begin() + 1, lines.end(), [&](const std::string& l) { return l.rfind(lower, 0) == 0; });
        ASSERT_NE(row, lines.end()) << lower << "\n" << table.out;
        EXPECT_EQ(row->substr(nameColumn, vm["name"].get<std::string>().size()), vm["name"].get<std::string>());
        EXPECT_EQ(row->substr(stateColumn, vm["state"].get<std::string>().size()), vm["state"].get<std::string>());
        EXPECT_EQ(vm["state"], "stopped");
        if (vm["name"] == "web-two") {
            EXPECT_EQ(vm["cpuCount"], 4);
            EXPECT_EQ(vm["memoryMB"], 4096);
            EXPECT_NE(row->find("4 GB"), std::string::npos) << *row;
        }
    }

    // Two VMs match "web": the service's sentence, as it words it, status 1.
    const ToolRun ambiguous = corvane({"stop", "web"});
    EXPECT_EQ(ambiguous.status, 1);
    EXPECT_NE(ambiguous.err.find("web-one"), std::string::npos) << ambiguous.err;
    EXPECT_NE(ambiguous.err.find("web-two"), std::string::npos) << ambiguous.err;
    EXPECT_EQ(ambiguous.err.rfind("\"web\" matches 2; use an id:\n", 0), 0u) << ambiguous.err;
    EXPECT_EQ(corvane({"show", "web"}).err, ambiguous.err) << "the same sentence for a reading request";
    const ToolRun none = corvane({"show", "nothing-here"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "No VM or template matches \"nothing-here\".\n");

    // An id prefix selects: the VM's summary.
    std::string prefix = one.id.lowercaseString().substr(0, 6);
    const ToolRun shown = corvane({"show", prefix, "--json"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(parseJSON(shown.out)["name"], "web-one");

    // Part of a name doesn't name a VM to delete.
    const ToolRun partial = corvane({"delete", "b-on", "--yes"});
    EXPECT_EQ(partial.status, 1);
    EXPECT_EQ(partial.err, "\"b-on\" is only part of the name \"web-one\" (" + one.id.lowercaseString().substr(0, 8) +
                               "). Commands that change a VM need its full name or id.\n");

    // Asked and told no: nothing moves.
    const ToolRun declined = corvane({"delete", "web-one"}, "n\n");
    EXPECT_EQ(declined.status, 1);
    EXPECT_NE(declined.err.find("Move \u201cweb-one\u201d (" + one.id.lowercaseString().substr(0, 8) + ") to the Trash? [y/N]"),
              std::string::npos)
        << declined.err;
    EXPECT_EQ(parseJSON(corvane({"list", "--json"}).out)["vms"].size(), 2u);
    // Through the link tarn, the name the texts use: the same program to the
    // service, which files its change under the tool's origin too. A tree
    // copied without its links has tarn as a file of its own (here a hard
    // link, which the kernel names as it was run): the tool all the same.
    const fs::path tarnPath = app_ / "Contents/Helpers/tarn";
    ASSERT_TRUE(fs::is_symlink(tarnPath));
    platform::ProcessOptions listing;
    listing.timeout = 60s;
    EXPECT_EQ(platform::runProcess(tarnPath, {"list"}, listing).exitStatus, 0);
    fs::remove(tarnPath);
    fs::create_hard_link(tool(), tarnPath);
    platform::ProcessOptions asTarn;
    asTarn.input = "y\n";
    asTarn.timeout = 120s;
    const auto tarn = platform::runProcess(app_ / "Contents/Helpers/tarn", {"delete", "web-one"}, asTarn);
    const ToolRun deleted{tarn.exitStatus, tarn.standardOutput, tarn.standardError};
    EXPECT_EQ(deleted.status, 0) << deleted.err << logs();
    EXPECT_EQ(deleted.out, "Moved \u201cweb-one\u201d to the Trash.\n");
    const Json after = parseJSON(corvane({"list", "--json"}).out);
    ASSERT_EQ(after["vms"].size(), 1u) << after.dump();
    EXPECT_EQ(after["vms"][0]["name"], "web-two");

    // The service filed the tool's change under the tool's origin.
    const auto all = records();
    const auto trash = std::find_if(all.begin(), all.end(), [&](const DurableOperationRecord& r) {
        return r.vmID && UUID::parse(*r.vmID) == one.id;
    });
    ASSERT_NE(trash, all.end()) << "no record of the delete";
    EXPECT_EQ(trash->origin, TaskOrigin::cli) << encodeJSON(*trash);

    // A blank disk and an installer disc.
    const fs::path disc = home_.home() / "installer.iso";
    platform::writeFileAtomically(disc, std::string(1 << 16, '\0'));
    const ToolRun made = corvane({"create", "inst", "--iso", disc.string(), "--cpus", "3", "--disk", "8"});
    ASSERT_EQ(made.status, 0) << made.err << logs();
    EXPECT_EQ(made.out.rfind("Created \u201cinst\u201d (", 0), 0u) << made.out;
    const Json inst = parseJSON(corvane({"show", "inst", "--json"}).out);
    EXPECT_EQ(inst["cpuCount"], 3) << inst.dump();
    EXPECT_EQ(inst["diskSizeGB"], 8) << inst.dump();
    const Json instConfig =
        parseJSON(platform::tryReadFile(fs::path(inst["bundlePath"].get<std::string>()) / "config.json").value_or("{}"));
    EXPECT_EQ(instConfig.value("installerPath", std::string()), disc.string()) << "the disc is attached: " << instConfig.dump();
    EXPECT_EQ(corvane({"create", "inst2", "--iso", (home_.home() / "nothing.iso").string()}).err,
              "There is no installer disc at " + (home_.home() / "nothing.iso").string() + ".\n");

    // The service's own commands and files.
    const ToolRun status = corvane({"service", "status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.out.find("CorvaneService is running (pid " + std::to_string(service_)), std::string::npos) << status.out;
    const ToolRun serviceLog = corvane({"logs", "--service"});
    EXPECT_EQ(serviceLog.status, 0);
    EXPECT_NE(serviceLog.out.find("Startup housekeeping finished."), std::string::npos);
    const ToolRun images = corvane({"images"});
    EXPECT_EQ(images.status, 0) << images.err;
    EXPECT_TRUE(std::regex_search(images.out, std::regex("^ID +NAME +KIND +ARCH +DOWNLOADED\n"))) << images.out;
    const Json catalogue = parseJSON(corvane({"images", "--json"}).out);
    ASSERT_FALSE(catalogue["images"].empty()) << catalogue.dump();
    for (const auto& image : catalogue["images"]) {
        EXPECT_NE(images.out.find(image["id"].get<std::string>() + " "), std::string::npos) << image.dump();
        EXPECT_EQ(image["downloaded"], false) << image.dump();
    }
}

// The request of `create --image` runs for as long as the image takes; on a
// terminal its progress is one line redrawn with a bar and the percent,
// piped it is plain lines without a terminal's escapes.
TEST_F(CLIEndToEnd, CreateFromAnImageShowsABarOnATerminalAndPlainLinesWhenPiped) {
    if (::access("/usr/bin/qemu-img", X_OK) != 0) GTEST_SKIP() << "qemu-img isn't installed (qemu-utils makes the test's qcow2)";
    // A qcow2 of 48 MiB that doesn't compress, for a conversion that reports
    // its progress several times.
    const fs::path raw = home_.home() / "scratch/disk.raw";
    fs::create_directories(raw.parent_path());
    {
        std::mt19937_64 random(3);
        std::ofstream out(raw, std::ios::binary);
        std::vector<std::uint64_t> block(1 << 17);
        for (int i = 0; i < 48; ++i) {
            for (auto& word : block) word = random();
            if (i == 0) std::fill(block.begin(), block.begin() + 512, 0);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    const auto converted = platform::runProcess("/usr/bin/qemu-img", {"convert", "-f", "raw", "-O", "qcow2", raw.string(),
                                                                      (home_.home() / "scratch/dev.qcow2").string()});
    ASSERT_EQ(converted.exitStatus, 0) << converted.standardError;
    std::error_code ignored;
    fs::remove(raw, ignored);
    ASSERT_NO_FATAL_FAILURE(serve());

    const ToolRun terminal = onTerminal(tool(), {"create", "dev-a", "--image", (home_.home() / "scratch/dev.qcow2").string(),
                                             "--user", "dev", "--memory", "1G"});
    EXPECT_EQ(terminal.status, 0) << terminal.out << logs();
    EXPECT_NE(terminal.out.find("\r\033[K"), std::string::npos) << "no line redrawn in place:\n" << terminal.out;
    EXPECT_TRUE(std::regex_search(terminal.out, std::regex("\\[#*-*\\]  [0-9]+%"))) << terminal.out;
    EXPECT_NE(terminal.out.find("Created \u201cdev-a\u201d"), std::string::npos) << terminal.out;

    const ToolRun piped = corvane({"create", "dev-b", "--image", (home_.home() / "scratch/dev.qcow2").string(), "--user", "dev"});
    EXPECT_EQ(piped.status, 0) << piped.err << logs();
    EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
    EXPECT_EQ(piped.err.find('\033'), std::string::npos) << piped.err;
    EXPECT_EQ(piped.out.find("Created \u201cdev-b\u201d"), 0u) << piped.out;

    const Json listed = parseJSON(corvane({"list", "--json"}).out);
    std::vector<std::string> names;
    for (const auto& vm : listed["vms"]) names.push_back(vm["name"]);
    EXPECT_NE(std::find(names.begin(), names.end(), "dev-a"), names.end()) << listed.dump();
    EXPECT_NE(std::find(names.begin(), names.end(), "dev-b"), names.end()) << listed.dump();
    const ToolRun shown = corvane({"show", "dev-a", "--json"});
    EXPECT_EQ(parseJSON(shown.out)["memoryMB"], 1024) << shown.out;

    // A VM made from the image reads the template's layer under its own;
    // `flatten` (which the service's refusals name) makes one disk of them.
    EXPECT_GE(parseJSON(shown.out).value("diskLayers", 0), 2) << shown.out;
    const ToolRun both = corvane({"flatten", "dev-"});
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(both.err.rfind("\"dev-\" matches 2; use an id:\n", 0), 0u) << both.err;
    const ToolRun flattened = corvane({"flatten", "dev-a"});
    EXPECT_EQ(flattened.status, 0) << flattened.err << logs();
    EXPECT_EQ(flattened.out, "Flattened the disk of \u201cdev-a\u201d into one file.\n");
    EXPECT_FALSE(parseJSON(corvane({"show", "dev-a", "--json"}).out).contains("diskLayers"));
    const ToolRun again = corvane({"flatten", "dev-a"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "\"dev-a\" already has a single-file disk.\n");
    EXPECT_EQ(again.out, "");
    EXPECT_GE(parseJSON(corvane({"show", "dev-b", "--json"}).out).value("diskLayers", 0), 2) << "dev-b keeps its layers";
}

// The test guest booted by the built runner: the SSH configuration the
// service writes sends ssh through this tool's _proxy and the runner's tunnel
// socket to the SSH server on the guest's port 22, which runs `uname -r` for
// the VM's cloud user, whose host key ssh learns under the VM's alias; `shell`
// runs `id` as that user; a port nothing listens on and a stopped VM are one
// sentence each; `show` says the runner's note on the network; `stop
// <prefix>` stops the VM; the tool's start and stop are the tool's in the
// task history.
TEST_F(CLIEndToEnd, SSHThroughTheServicesConfigurationReachesTheBootedTestGuest) {
    if (::access("/usr/bin/qemu-system-aarch64", X_OK) != 0)
        GTEST_SKIP() << "qemu-system-aarch64 isn't installed (scripts/install-deps.sh installs qemu-system-arm)";
    if (!fs::exists(testGuest(app_) / "initramfs.cpio.gz"))
        GTEST_SKIP() << "the Linux test guest isn't assembled in the installed tree (the corvane_test_guest target builds it)";
    if (::access("/usr/bin/ssh", X_OK) != 0 || ::access("/usr/bin/ssh-keygen", X_OK) != 0)
        GTEST_SKIP() << "ssh isn't installed (openssh-client)";
    const OwnPasswordFile asTheTestsUser(home_.home());
    if (const auto why = asTheTestsUser.unavailable()) GTEST_SKIP() << *why;
    // The test's own key pair, in its home, where ssh looks by default; and
    // the user's own settings that `shell` includes: no question asked.
    fs::create_directories(home_.home() / ".ssh");
    const auto made = platform::runProcess(
        "/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "tester@cli-test", "-f", (home_.home() / ".ssh/id_ed25519").string()},
        {});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    std::string publicKey = platform::tryReadFile(home_.home() / ".ssh/id_ed25519.pub").value_or("");
    while (!publicKey.empty() && publicKey.back() == '\n') publicKey.pop_back();
    ASSERT_EQ(publicKey.rfind("ssh-ed25519 ", 0), 0u) << publicKey;
    platform::writeFileAtomically(home_.home() / ".ssh/config", "BatchMode yes\nConnectTimeout 20\n");
    std::string release = platform::tryReadFile(testGuest(app_) / "release", 256).value_or("");
    while (!release.empty() && release.back() == '\n') release.pop_back();
    ASSERT_FALSE(release.empty());

    VMConfig config = linuxVM("realguest");
    config.serialConsole = true;
    // The guest's /tmp is a memory file system of half its memory, of which
    // its agent keeps 256 MiB free for itself: room for a file sent in.
    config.memoryMB = 1024;
    // A cloud-init section makes it a VM the SSH configuration names.
    CloudInitConfig cloudInit;
    cloudInit.instanceID = "i-cli-test";
    cloudInit.hostname = "realguest";
    cloudInit.username = "tester";
    config.cloudInit = cloudInit;
    writeVM(config);
    const fs::path guests = platform::systemPath("/var/db/corvane-vz/guests");
    fs::create_directories(guests);
    const Json profile = {{"engine", "qemu"},
                          {"kernel", (testGuest(app_) / "vmlinuz").string()},
                          {"initramfs", (testGuest(app_) / "initramfs.cpio.gz").string()}};
    platform::writeFileAtomically(guests / (config.id.string() + ".json"), profile.dump());
    ASSERT_NO_FATAL_FAILURE(serve());
    const std::string lower = config.id.lowercaseString();

    const fs::path sshConfig = home_.home() / ".corvane/ssh/config";
    ASSERT_TRUE(waitUntil([&] { return platform::tryReadFile(sshConfig).value_or("").find(lower) != std::string::npos; }, 30s))
        << platform::tryReadFile(sshConfig).value_or("(no config)") << logs();
    const std::string written = *platform::tryReadFile(sshConfig);
    EXPECT_NE(written.find("  ProxyCommand " + tool().string() + " _proxy " + lower + " %p\n"), std::string::npos)
        << "the configuration names this tree's tool:\n" << written;
    EXPECT_NE(written.find("Host realguest.corvane "), std::string::npos) << written;

    // Stopped: one sentence from the proxy, status 1.
    const ToolRun stopped = corvane({"_proxy", lower, "22"});
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.err, "The VM " + lower.substr(0, 8) + " isn't running; start it with `corvane start " +
                               lower.substr(0, 8) + "`, then connect again.\n");

    const ToolRun started = corvane({"start", "realguest"});
    ASSERT_EQ(started.status, 0) << started.err << logs();
    EXPECT_EQ(started.out, "realguest: running\n");

    // Once the guest's agent takes tunnels (the proxy then finds nothing on
    // port 22 instead of no agent), its port 22 greets with its kernel's
    // release, through the console the guest's shell reads.
    ToolRun probe;
    ASSERT_TRUE(waitUntil(
        [&] {
            probe = corvane({"_proxy", lower, "22"}, "", 60s);
            return probe.err.find("listens on port 22") != std::string::npos;
        },
        120s))
        << probe.err << logs();
    // The console is read all along (its backlog first), as a person at it
    // would: a line is typed once the guest's shell answers one.
    const fs::path console = platform::runSocketDirectory() / (lower + ".tty");
    platform::UniqueFd tty(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, console.c_str(), console.string().size());
    ASSERT_EQ(::connect(tty.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << console;
    std::mutex consoleLock;
    std::string consoleText;
    std::thread reader([&] {
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::recv(tty.get(), buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            std::lock_guard guard(consoleLock);
            consoleText.append(buffer, static_cast<std::size_t>(n));
        }
    });
    struct Joined {
        std::thread& thread;
        int fd;
        ~Joined() { end(); }
        void end() {
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
            fd = -1;
            if (thread.joinable()) thread.join();
        }
    } joined{reader, tty.get()};
    auto seen = [&](const std::string& text) {
        std::lock_guard guard(consoleLock);
        return consoleText.find(text) != std::string::npos;
    };
    auto type = [&](const std::string& text) {
        return ::send(tty.get(), text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    };
    ASSERT_TRUE(waitUntil([&] { return type("echo shell-$((40+2))\n") && waitUntil([&] { return seen("shell-42"); }, 3s); },
                          240s))
        << consoleText;
    // The guest's SSH server, as a cloud image's first boot sets it up: the
    // VM's cloud user with the test's key, and the host key the runner made
    // in the bundle before the guest's first boot, which the service pins.
    const fs::path bundle = StorageLocationStore::defaultLocationURL() / "realguest.corvane";
    const std::string hostKey = platform::tryReadFile(bundle / "ssh_host_ed25519_key").value_or("");
    ASSERT_NE(hostKey.find("OPENSSH PRIVATE KEY"), std::string::npos) << "the runner made the VM's host key";
    // First with a host key of the guest's own making: ssh refuses it,
    // since the configuration pins the bundle's.
    ASSERT_TRUE(type("start-ssh-server tester '" + publicKey + "'\n"));
    ASSERT_TRUE(waitUntil([&] { return seen("Corvane test guest SSH server: tester on port 22"); }, 60s)) << [&] {
        std::lock_guard guard(consoleLock);
        return consoleText.substr(consoleText.size() > 4000 ? consoleText.size() - 4000 : 0);
    }();
    ToolRun impostor;
    waitUntil(
        [&] {
            impostor = asTheTestsUser.run(
                "/usr/bin/ssh", {"-F", sshConfig.string(), "-o", "BatchMode=yes", "realguest.corvane", "uname", "-r"}, 60s);
            // Only a tunnel the runner couldn't open yet is asked again.
            return impostor.err.find("listens on port 22") == std::string::npos;
        },
        60s);
    EXPECT_EQ(impostor.status, 255) << impostor.out << impostor.err;
    EXPECT_NE(impostor.err.find("Host key verification failed."), std::string::npos) << impostor.err;
    EXPECT_EQ(impostor.out, "");
    {
        std::lock_guard guard(consoleLock);
        consoleText.clear();
    }
    ASSERT_TRUE(type("umask 077; cat > /run/host-key << 'KEY'\n" + hostKey + (hostKey.back() == '\n' ? "" : "\n") +
                     "KEY\n"));
    ASSERT_TRUE(type("start-ssh-server --host-key /run/host-key tester '" + publicKey + "'\n"));
    ASSERT_TRUE(waitUntil([&] { return seen("Corvane test guest SSH server: tester on port 22"); }, 60s)) << [&] {
        std::lock_guard guard(consoleLock);
        return consoleText.substr(consoleText.size() > 4000 ? consoleText.size() - 4000 : 0);
    }();
    std::string hostPublicKey = platform::tryReadFile(bundle / "ssh_host_ed25519_key.pub").value_or("");
    hostPublicKey = hostPublicKey.substr(0, hostPublicKey.find(' ', std::string("ssh-ed25519 ").size()));
    while (!hostPublicKey.empty() && std::isspace(static_cast<unsigned char>(hostPublicKey.back()))) hostPublicKey.pop_back();
    ASSERT_EQ(hostPublicKey.rfind("ssh-ed25519 ", 0), 0u) << hostPublicKey;

    // ssh as a user types it, with the configuration the service wrote: the
    // guest's kernel release, as the cloud user, from a guest that showed
    // the host key pinned for the VM's alias.
    ToolRun ssh;
    const bool answered = waitUntil(
        [&] {
            ssh = asTheTestsUser.run("/usr/bin/ssh",
                                     {"-v", "-F", sshConfig.string(), "-o", "BatchMode=yes", "-o", "ConnectTimeout=20",
                                      "realguest.corvane", "uname", "-r"},
                                     60s);
            return ssh.status == 0;
        },
        120s);
    EXPECT_TRUE(answered) << ssh.err << "\nConsole:\n" << [&] {
        std::lock_guard guard(consoleLock);
        return consoleText.substr(consoleText.size() > 4000 ? consoleText.size() - 4000 : 0);
    }() << logs();
    EXPECT_EQ(ssh.out, release + "\n") << ssh.err;
    EXPECT_NE(ssh.err.find("Executing proxy command: exec " + tool().string() + " _proxy " + lower + " 22"),
              std::string::npos)
        << ssh.err;
    EXPECT_NE(ssh.err.find("Authenticated to realguest.corvane"), std::string::npos) << ssh.err;
    EXPECT_EQ(platform::tryReadFile(home_.home() / ".corvane/ssh/known_hosts").value_or(""),
              "corvane-" + lower + " " + hostPublicKey + "\n");
    EXPECT_NE(platform::tryReadFile(sshConfig).value_or("").find("  StrictHostKeyChecking yes\n"), std::string::npos)
        << platform::tryReadFile(sshConfig).value_or("");

    // The tool's shell: the cloud user's id, and the session's end is the tool's.
    const ToolRun id = asTheTestsUser.run(tool(), {"shell", "realguest", "--", "id"}, 90s);
    EXPECT_EQ(id.status, 0) << id.err;
    EXPECT_EQ(id.out, "uid=1000(tester) gid=1000(tester) groups=1000(tester)\n") << id.err;
    // Without a command, a session on a terminal as the card's "tarn shell
    // <id>" opens it: typed lines run in the guest as the cloud user, and
    // the session ends with the guest's shell.
    const ToolRun session = typedOnTerminal("/usr/bin/unshare", asTheTestsUser.wrapped(tool(), {"shell", lower.substr(0, 8)}),
                                            {{"$ ", "echo in-$((20+3)) $(whoami)\r"}, {"in-23 tester", "exit\r"}}, 90s);
    EXPECT_EQ(session.status, 0) << session.out;
    EXPECT_NE(session.out.find("in-23 tester"), std::string::npos) << session.out;
    // A command that fails in the guest: its status is the shell's.
    const ToolRun failed = asTheTestsUser.run(tool(), {"shell", "realguest", "--", "sh", "-c", "'exit 7'"}, 90s);
    EXPECT_EQ(failed.status, 7) << failed.err;

    // The runner's note on the network, as the service reports it.
    const ToolRun shownRunning = corvane({"show", "realguest"});
    const Json shownJSON = parseJSON(corvane({"show", "realguest", "--json"}).out);
    ASSERT_TRUE(shownJSON.contains("runner")) << shownJSON.dump();
    const std::string note = shownJSON["runner"].value("networkNote", std::string());
    EXPECT_EQ(note.rfind("This VM has no network beyond Corvane's tunnels: ", 0), 0u) << shownJSON.dump();
    const std::size_t row = shownRunning.out.find("\nNetwork:");
    ASSERT_NE(row, std::string::npos) << shownRunning.out;
    std::string shownNote = shownRunning.out.substr(row + 9, shownRunning.out.find('\n', row + 1) - row - 9);
    shownNote.erase(0, shownNote.find_first_not_of(' '));
    EXPECT_EQ(shownNote, note) << shownRunning.out;

    // The guest's addresses as its agent reports them, and a file sent in
    // with the agent's file send (root's folder is /tmp), byte for byte.
    const ToolRun ip = corvane({"ip", "realguest"});
    EXPECT_EQ(ip.status, 0) << ip.err;
    EXPECT_NE(ip.out.find("10.0.2.15\n"), std::string::npos) << ip.out << ip.err;
    const fs::path sent = home_.home() / "sent-by-cp.txt";
    platform::writeFileAtomically(sent, "carried-by-the-agent\n");
    const ToolRun copied = corvane({"cp", sent.string(), "realguest:"});
    EXPECT_EQ(copied.status, 0) << copied.err << logs();
    ASSERT_TRUE(type("until [ -f /tmp/sent-by-cp.txt ]; do sleep 0.2; done; echo got-$(cat /tmp/sent-by-cp.txt)-$((3+4))\n"));
    const bool arrived = waitUntil([&] { return seen("got-carried-by-the-agent-7"); }, 60s);
    if (!arrived) {
        type("find / -name sent-by-cp.txt 2>/dev/null; echo found-$((5+5))\n");
        waitUntil([&] { return seen("found-10"); }, 20s);
    }
    EXPECT_TRUE(arrived) << copied.out << [&] {
        std::string log = platform::tryReadFile(home_.supportDirectory() / "logs" / (config.id.string() + "-runner.log"))
                              .value_or("(no runner log)");
        std::string lines;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
            if (line.find("ransfer") != std::string::npos || line.find("pload") != std::string::npos) lines += line + "\n";
        return lines;
    }() << [&] {
        std::lock_guard guard(consoleLock);
        return consoleText.substr(consoleText.size() > 2000 ? consoleText.size() - 2000 : 0);
    }();

    // A file the guest has no room for: the agent refuses it, and the copy
    // says so with status 1 instead of reporting it under way.
    const fs::path big = home_.home() / "too-big.bin";
    { std::ofstream(big, std::ios::binary); }
    fs::resize_file(big, std::uintmax_t{400} << 20);
    const ToolRun refused = corvane({"cp", big.string(), "realguest:"});
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_EQ(refused.err.rfind("The copy to realguest failed: ", 0), 0u) << refused.err;
    EXPECT_EQ(refused.out, "");

    // A port nothing in the guest listens on: one sentence, status 1, soon.
    const auto began = std::chrono::steady_clock::now();
    const ToolRun closed = corvane({"_proxy", lower, "7999"});
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, "Nothing in the VM " + lower.substr(0, 8) +
                              " listens on port 7999 yet; wait for the service on that port to start in the guest, then "
                              "connect again.\n");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 25s);

    // The console, which the test holds: the runner's word that another
    // client has it, as one sentence. Let go, the tool attaches on a
    // terminal: typed keys reach the guest's shell, its answer comes back,
    // and Ctrl-] leaves.
    const ToolRun busy = corvane({"console", "realguest"}, "", 60s);
    EXPECT_EQ(busy.status, 1) << busy.out;
    EXPECT_EQ(busy.err, "Another client is attached to the console of \u201crealguest\u201d; leave that one first, then "
                        "attach again.\n");
    joined.end();
    tty.reset();
    const ToolRun attached = typedOnTerminal(tool(), {"console", "realguest"},
                                             {{"press Ctrl-] to leave.", "echo console-$((6*7))\r"}, {"console-42", "\x1d"}},
                                             60s);
    EXPECT_EQ(attached.status, 0) << attached.out;
    EXPECT_NE(attached.out.find("console-42"), std::string::npos) << attached.out;
    EXPECT_NE(attached.out.find("Left the console of \u201crealguest\u201d."), std::string::npos) << attached.out;

    // Listed running; stopped by an id prefix; listed stopped.
    const Json running = parseJSON(corvane({"list", "--json"}).out);
    EXPECT_EQ(running["vms"][0]["state"], "running") << running.dump();
    const ToolRun stop = corvane({"stop", lower.substr(0, 6)});
    EXPECT_EQ(stop.status, 0) << stop.err << logs();
    EXPECT_TRUE(waitUntil([&] { return parseJSON(corvane({"list", "--json"}).out)["vms"][0]["state"] == "stopped"; }, 60s))
        << logs();
    EXPECT_EQ(corvane({"_proxy", lower, "22"}).err, stopped.err);

    // The tool's start and stop are the tool's in the task history.
    int lifecycle = 0;
    for (const auto& record : records()) {
        if (record.kind != DurableOperationKind::lifecycle || !record.vmID || UUID::parse(*record.vmID) != config.id)
            continue;
        ++lifecycle;
        EXPECT_EQ(record.origin, TaskOrigin::cli) << encodeJSON(record);
    }
    EXPECT_GE(lifecycle, 2) << "the start and the stop";
}

// The tool copied out of the installed tree carries no signature of ours,
// and the service refuses it: each command says so in one sentence that
// tells the user which tool to run, not that the service ended, and
// `service status` and `service start` don't call a running service absent.
// The installed tool is served as before.
TEST_F(CLIEndToEnd, AToolTheServiceRefusesSaysSoRatherThanThatTheServiceEnded) {
    writeVM(linuxVM("kept"));
    ASSERT_NO_FATAL_FAILURE(serve());
    const fs::path outside = tree_.path() / "elsewhere" / "corvane";
    fs::create_directories(outside.parent_path());
    fs::copy_file(tool(), outside);
    const std::string refused =
        "CorvaneService refused this program's connection; run the corvane installed with Corvane "
        "(Corvane.app/Contents/Helpers/corvane), as the user who runs Corvane.\n";
    const std::vector<std::vector<std::string>> commands{
        {"list"}, {"show", "kept"}, {"start", "kept"}, {"service", "status"}, {"service", "start"}};
    for (const auto& arguments : commands) {
        SCOPED_TRACE(arguments.front() + " " + arguments.back());
        platform::ProcessOptions options;
        options.timeout = 60s;
        const auto outcome = platform::runProcess(outside, arguments, options);
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.standardError, refused) << logs();
        EXPECT_EQ(outcome.standardOutput, "");
    }
    const std::string log = logs();
    std::size_t rejections = 0;
    for (std::size_t at = log.find("Rejected XPC client pid="); at != std::string::npos;
         at = log.find("Rejected XPC client pid=", at + 1))
        ++rejections;
    EXPECT_EQ(rejections, commands.size()) << log;
    EXPECT_EQ(log.find("\u2192 start"), std::string::npos) << "nothing of a refused request is served";

    const ToolRun served = corvane({"show", "kept", "--json"});
    ASSERT_EQ(served.status, 0) << served.err << logs();
    EXPECT_EQ(parseJSON(served.out)["state"], "stopped");
}

// `service restart` drains the service, which exits for launchd to start it
// again (here the test stands for launchd's KeepAlive: a status of 75 starts
// it anew), and the VM it ran is still running under the same runner;
// `service stop` ends the service with status 0 and the runner lives on.
TEST_F(CLIEndToEnd, ServiceRestartAndStopLeaveRunningVMsRunning) {
    writeVM(linuxVM("keeper"));  // the simulated machine, the test system root's default
    ASSERT_NO_FATAL_FAILURE(serve());
    const ToolRun started = corvane({"start", "keeper"});
    ASSERT_EQ(started.status, 0) << started.err << logs();
    const Json before = parseJSON(corvane({"show", "keeper", "--json"}).out);
    ASSERT_EQ(before["state"], "running") << before.dump();
    const std::int64_t runner = before["runner"]["pid"].get<std::int64_t>();
    const pid_t first = service_;

    // Its runner serves no console without the setting: one sentence.
    std::string keeper = before["id"].get<std::string>().substr(0, 8);
    for (char& c : keeper) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const ToolRun noConsole = corvane({"console", "keeper"}, "", 30s);
    EXPECT_EQ(noConsole.status, 1);
    EXPECT_EQ(noConsole.err, "\u201ckeeper\u201d runs without a serial console; turn on Serial Console in its settings, then "
                             "restart it with `corvane restart " + keeper + "`.\n");
    // The runner's notes while it runs: the one on the network, where
    // networks carry no packets, in the text as in the JSON.
    if (before.contains("runner") && before["runner"].contains("networkNote")) {
        const std::string note = before["runner"]["networkNote"].get<std::string>();
        EXPECT_NE(corvane({"show", "keeper"}).out.find("\nNetwork:  " + note + "\n"), std::string::npos);
    }

    int exitStatus = -1;
    std::thread keepAlive([&] {
        int status = 0;
        ::waitpid(first, &status, 0);
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (exitStatus != 75) return;
        std::string program = (app_ / "Contents/Helpers/CorvaneService").string();
        char* argv[] = {program.data(), nullptr};
        posix_spawnattr_t attributes;
        platform::initChildSpawnAttributes(&attributes);
        pid_t again = -1;
        if (::posix_spawn(&again, program.c_str(), nullptr, &attributes, argv, environ) == 0) service_ = again;
        posix_spawnattr_destroy(&attributes);
    });
    const ToolRun restarted = corvane({"service", "restart"});
    keepAlive.join();
    EXPECT_EQ(exitStatus, 75) << "the service exits asking launchd for a restart";
    ASSERT_EQ(restarted.status, 0) << restarted.err << logs();
    EXPECT_EQ(restarted.out, "CorvaneService restarted (pid " + std::to_string(first) + " is now " + std::to_string(service_) +
                                 "); running VMs kept running.\n");
    Json after;
    EXPECT_TRUE(waitUntil(
        [&] {
            after = parseJSON(corvane({"show", "keeper", "--json"}).out);
            return after["state"] == "running";
        },
        30s))
        << after.dump() << logs();
    EXPECT_EQ(after["runner"]["pid"], runner) << "the same runner";

    const pid_t second = service_;
    const ToolRun stopped = corvane({"service", "stop"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "CorvaneService is stopping; running VMs keep running.\n");
    int status = -1;
    EXPECT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    service_ = -1;
    networking::testing::endNetworkHostOfThisHome();
    EXPECT_EQ(::kill(static_cast<pid_t>(runner), 0), 0) << "the runner outlived the service";
    EXPECT_EQ(corvane({"service", "status"}).status, 1);

    // Served again, the VM is still there, and is powered off for the end.
    ASSERT_NO_FATAL_FAILURE(serve());
    EXPECT_EQ(parseJSON(corvane({"show", "keeper", "--json"}).out)["state"], "running");
    EXPECT_EQ(corvane({"power-off", "keeper"}).status, 0);
    EXPECT_TRUE(waitUntil([&] { return ::kill(static_cast<pid_t>(runner), 0) != 0; }, 30s)) << "the runner ended";
    EXPECT_TRUE(waitUntil([&] { return parseJSON(corvane({"show", "keeper", "--json"}).out)["state"] == "stopped"; }, 30s));
    const ToolRun stoppedConsole = corvane({"console", "keeper"}, "", 30s);
    EXPECT_EQ(stoppedConsole.status, 1);
    EXPECT_EQ(stoppedConsole.err,
              "\u201ckeeper\u201d isn't running; start it with `corvane start " + keeper + "`, then attach again.\n");
}

}  // namespace
}  // namespace corvane::cli
