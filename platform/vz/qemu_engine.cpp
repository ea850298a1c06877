#include "platform/vz/qemu_engine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vz/errors.h"
#include "platform/vz/machine_impl.h"
#include "platform/vz/qemu_input.h"
#include "platform/vz/qemu_process.h"
#include "platform/vz/qmp_client.h"

namespace corvane::vz {
namespace fs = std::filesystem;
using State = VirtualMachineState;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// qemu's screendump: a binary PPM (P6, 8-bit), read whole in one read (a
// screen of 1920×1200 is 6.9 MB, pulled ten times a second).
std::optional<FrameBuffer> readPPM(const fs::path& path)
{
    const auto bytes = platform::tryReadFile(path, std::uint64_t{64} << 20);
    if (!bytes) return std::nullopt;
    return decodePPM(*bytes);
}

}  // namespace

std::optional<FrameBuffer> decodePPM(std::string_view bytes)
{
    constexpr long kMaxSide = 8192;
    if (bytes.size() < 2 || bytes.substr(0, 2) != "P6") return std::nullopt;
    std::size_t at = 2;
    long fields[3] = {0, 0, 0};
    for (long& field : fields) {
        // White space and comments (a "#" to the end of its line) before each.
        while (at < bytes.size() && (std::isspace(static_cast<unsigned char>(bytes[at])) || bytes[at] == '#')) {
            if (bytes[at] == '#') at = bytes.find('\n', at);
            if (at == std::string_view::npos) return std::nullopt;
            ++at;
        }
        const std::size_t start = at;
        // Read digit by digit and refused as soon as it is too large for any
        // field: the file is qemu's, but no number in it may overflow.
        while (at < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at]))) {
            field = field * 10 + (bytes[at] - '0');
            if (field > kMaxSide) return std::nullopt;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    // One white-space byte before the pixels.
    if (at >= bytes.size() || !std::isspace(static_cast<unsigned char>(bytes[at]))) return std::nullopt;
    ++at;
    const long width = fields[0], height = fields[1];
    if (width <= 0 || height <= 0 || fields[2] != 255) return std::nullopt;
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (bytes.size() - at < pixels * 3) return std::nullopt;
    FrameBuffer frame;
    frame.width = static_cast<int>(width);
    frame.height = static_cast<int>(height);
    frame.rgba.resize(pixels * 4);
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
    for (std::size_t i = 0; i < pixels; ++i) {
        frame.rgba[i * 4] = in[i * 3];
        frame.rgba[i * 4 + 1] = in[i * 3 + 1];
        frame.rgba[i * 4 + 2] = in[i * 3 + 2];
        frame.rgba[i * 4 + 3] = 255;
    }
    return frame;
}


QEMUEngine::QEMUEngine(std::weak_ptr<VirtualMachine> machine, QEMUGuest guest)
    : machine_(std::move(machine)), guest_(std::move(guest))
{
    // A kernel without its command line takes the test guest's, beside it.
    if (!guest_.kernel.empty() && !guest_.commandLine) {
        auto text = platform::tryReadFile(fs::path(guest_.kernel).parent_path() / "cmdline", 4096);
        if (text) {
            while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
            guest_.commandLine = *text;
        }
    }
    worker_ = std::thread([this] { workLoop(); });
}

QEMUEngine::~QEMUEngine()
{
    {
        std::lock_guard lock(workMutex_);
        workerStopping_ = true;
    }
    workReady_.notify_all();
    if (process_) {
        if (process_->qmp) process_->qmp->close();
        std::lock_guard lock(process_->mutex);
        // Under the lock, as everywhere: the watcher clears the number once
        // it reaped qemu, after which it may be another program's.
        if (process_->pid > 0) ::kill(process_->pid, SIGKILL);
        process_->exited = true;
        process_->changed.notify_all();
    }
    worker_.join();
    process_.reset();
    if (!runFolder_.empty()) {
        std::error_code ignored;
        fs::remove_all(runFolder_, ignored);
    }
}

void QEMUEngine::work(std::function<void()> job)
{
    {
        std::lock_guard lock(workMutex_);
        jobs_.push_back(std::move(job));
    }
    workReady_.notify_one();
}

void QEMUEngine::workLoop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(workMutex_);
            workReady_.wait(lock, [&] { return workerStopping_ || !jobs_.empty(); });
            if (workerStopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

platform::Error QEMUEngine::qemuError(std::string description, std::string reason) const
{
    platform::Error::Details details{.recoverySuggestion = "Check the virtual machine's settings, then start it again."};
    if (!reason.empty()) details.failureReason = std::move(reason);
    return vzError(VZErrorCode::internalError, std::move(description), std::move(details));
}

// Runs `completion` on the main queue, after the state change the caller made.
void QEMUEngine::finish(Completion completion, std::optional<platform::Error> error)
{
    detail::complete(std::move(completion), std::move(error));
}

void QEMUEngine::killProcess()
{
    if (!process_) return;
    pid_t pid;
    {
        std::lock_guard lock(process_->mutex);
        pid = process_->pid;
        process_->stopping = true;
    }
    if (pid > 0) ::kill(pid, SIGKILL);
}

bool QEMUEngine::spawnOrFail(bool incoming, Completion& completion)
{
    try {
        spawn(incoming);
        return true;
    } catch (const platform::Error& error) {
        process_.reset();
        if (auto machine = machine_.lock()) machine->impl().setState(State::error);
        finish(std::move(completion), error);
        return false;
    }
}

// The machine runs as soon as qemu does: a guest need print nothing (an
// installer, a blank disk). Its ready line, when it prints one, only says
// its agent is about to answer (testing::waitUntilGuestReady).
void QEMUEngine::start(Completion completion)
{
    if (!spawnOrFail(false, completion)) return;
    auto raw = process_;
    work([this, raw, folder = runFolder_, completion = std::move(completion)]() mutable {
        std::optional<platform::Error> error;
        try {
            raw->qmp->connect(20s);
            forgetDiskSockets(folder);
            raw->qmp->execute("migrate-set-capabilities", {{"capabilities", Json::array({{{"capability", "events"}, {"state", true}}})}});
        } catch (const platform::Error& failure) {
            // A monitor that closes at once is qemu refusing its arguments: its own words say why.
            const auto ended = raw->endReasonWithin(5s);
            error = ended ? qemuError("qemu ended before the virtual machine started.", *ended) : failure;
        }
        const bool started = !error;
        finishLaunch(State::starting, State::running, "start", std::move(error), std::move(completion));
        // A kernel qemu boots itself has no firmware to refuse it: the boot
        // is the kernel's once the machine runs.
        if (started && !guest_.kernel.empty()) {
            dispatch::Queue::main().post([weak = machine_] {
                if (auto machine = weak.lock(); machine && machine->state() == State::running)
                    machine->impl().toDelegate([](VirtualMachineDelegate& delegate, VirtualMachine& m) {
                        delegate.guestBootWasHandedOver(m);
                    });
            });
        }
    });
}

std::optional<testing::QEMUProcessorTime> QEMUEngine::processorTime()
{
    auto raw = process_;
    if (!raw) return std::nullopt;
    // Read under the run's lock: once the watcher reaped qemu its number may
    // belong to another process.
    std::lock_guard lock(raw->mutex);
    if (raw->exited || raw->pid <= 0) return std::nullopt;
    // Each thread's schedstat: nanoseconds on a processor, nanoseconds
    // waiting on a run queue, time slices.
    const fs::path tasks = "/proc/" + std::to_string(raw->pid) + "/task";
    unsigned long long running = 0, waiting = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        std::string line;
        try {
            line = platform::readFile(task.path() / "schedstat", 256);
        } catch (const platform::Error&) {
            continue;  // a thread that just ended
        }
        std::istringstream fields(line);
        unsigned long long on = 0, ready = 0;
        if (fields >> on >> ready) {
            running += on;
            waiting += ready;
        }
    }
    if (error) return std::nullopt;
    return testing::QEMUProcessorTime{std::chrono::milliseconds(running / 1000000),
                                      std::chrono::milliseconds(waiting / 1000000)};
}

bool QEMUEngine::waitUntilGuestReady(std::chrono::milliseconds limit)
{
    auto raw = process_;
    if (!raw) return false;
    std::unique_lock lock(raw->mutex);
    return raw->changed.wait_for(lock, limit, [&] { return raw->ready || raw->exited; }) && raw->ready;
}

// On the main queue, the end of a start or a restore: `during` → `after`, or
// error with qemu ended.
void QEMUEngine::finishLaunch(State during, State after, const char* operation, std::optional<platform::Error> error,
                              Completion completion)
{
    dispatch::Queue::main().post([this, weak = machine_, during, after, operation, error = std::move(error),
                                  completion = std::move(completion)]() mutable {
        auto machine = weak.lock();
        if (!machine) return;
        auto& impl = machine->impl();
        if (impl.state.load() != during) return finish(std::move(completion), invalidStateError(operation, stateName(impl.state.load())));
        if (error) {
            killProcess();
            process_.reset();
            releaseUSB();
            impl.setState(State::error);
            return finish(std::move(completion), error);
        }
        impl.setState(after);
        adoptStartedUSB();
        finish(std::move(completion), std::nullopt);
    });
}

// One QMP command for a transition: `during` → `after`, or back to `before`
// with qemu's refusal.
void QEMUEngine::transition(const char* command, const char* operation, State during, State after, State before,
                            Completion completion)
{
    auto raw = process_;
    work([this, raw, command, operation, during, after, before, completion = std::move(completion)]() mutable {
        std::optional<platform::Error> error;
        try {
            raw->qmp->execute(command);
        } catch (const platform::Error& failure) {
            error = failure;
        }
        dispatch::Queue::main().post([this, weak = machine_, error, operation, during, after, before,
                                      completion = std::move(completion)]() mutable {
            auto machine = weak.lock();
            if (!machine) return;
            auto& impl = machine->impl();
            if (impl.state.load() != during) return finish(std::move(completion), invalidStateError(operation, stateName(impl.state.load())));
            impl.setState(error ? before : after);
            finish(std::move(completion), error);
        });
    });
}

void QEMUEngine::pause(Completion completion)
{
    transition("stop", "pause", State::pausing, State::paused, State::running, std::move(completion));
}

void QEMUEngine::resume(Completion completion)
{
    transition("cont", "resume", State::resuming, State::running, State::paused, std::move(completion));
}

void QEMUEngine::stop(Completion completion)
{
    auto raw = process_;
    if (raw) {
        std::lock_guard lock(raw->mutex);
        raw->stopping = true;
    }
    work([this, raw, completion = std::move(completion)]() mutable {
        if (raw) {
            try {
                raw->qmp->execute("quit", nullptr, 5s);
            } catch (const platform::Error&) {
                // A monitor that is gone already: the process is ended below.
            }
            std::unique_lock lock(raw->mutex);
            if (!raw->changed.wait_for(lock, 10s, [&] { return raw->exited; }) && raw->pid > 0) ::kill(raw->pid, SIGKILL);
            raw->changed.wait_for(lock, 10s, [&] { return raw->exited; });
        }
        dispatch::Queue::main().post([this, weak = machine_, completion = std::move(completion)]() mutable {
            auto machine = weak.lock();
            if (!machine) return;
            process_.reset();
            releaseUSB();
            machine->impl().setState(State::stopped);
            finish(std::move(completion), std::nullopt);
        });
    });
}

void QEMUEngine::requestStop()
{
    auto raw = process_;
    if (!raw) return;
    work([raw] {
        try {
            raw->qmp->execute("system_powerdown");
        } catch (const platform::Error&) {
            // The guest may ignore the button; so may a monitor that is gone.
        }
    });
}

void QEMUEngine::onExit(int status, std::string lastLines)
{
    auto machine = machine_.lock();
    if (!machine || !process_) return;
    auto& impl = machine->impl();
    bool stopping, guestShutdown;
    {
        std::lock_guard lock(process_->mutex);
        stopping = process_->stopping;
        guestShutdown = process_->guestShutdown;
    }
    const State state = impl.state.load();
    // Starting, restoring and stopping machines hear of the end from their own operation.
    if (stopping || state == State::starting || state == State::restoring || state == State::stopped || state == State::error) return;
    process_.reset();
    releaseUSB();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && guestShutdown) {
        impl.setState(State::stopping);
        impl.setState(State::stopped);
        impl.toDelegate([](VirtualMachineDelegate& delegate, VirtualMachine& m) { delegate.guestDidStop(m); });
        return;
    }
    auto error = qemuError("The virtual machine stopped unexpectedly.", qemuEndReason(status, lastLines));
    impl.setState(State::error);
    impl.toDelegate([error](VirtualMachineDelegate& delegate, VirtualMachine& m) { delegate.didStopWithError(m, error); });
}

std::optional<FrameBuffer> QEMUEngine::frame()
{
    if (!process_ || !process_->qmp || process_->qmp->closed()) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (lastFrame_ && now - lastFrameTime_ < 100ms) return lastFrame_;
    // A file of its own for each picture, gone as soon as it is read, so
    // nothing of a running guest stays in the temporary folder.
    const char* tmp = std::getenv("TMPDIR");
    std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-screen-XXXXXX.ppm";
    const int fd = ::mkostemps(file.data(), 4, O_CLOEXEC);
    if (fd < 0) return lastFrame_;
    ::close(fd);
    try {
        process_->qmp->execute("screendump", {{"filename", file}}, 5s);
        if (auto picture = readPPM(file)) {
            lastFrame_ = std::move(picture);
            lastFrameTime_ = now;
        }
    } catch (const platform::Error&) {
    }
    ::unlink(file.c_str());
    return lastFrame_;
}

void QEMUEngine::setBalloonTarget(std::uint64_t bytes)
{
    auto raw = process_;
    if (!raw) return;
    work([raw, bytes] {
        try {
            raw->qmp->execute("balloon", {{"value", bytes}});
        } catch (const platform::Error&) {
            // A guest without the balloon driver keeps its memory.
        }
    });
}

void QEMUEngine::sendInput(std::vector<InputEvent> events)
{
    if (!process_ || !process_->qmp || process_->qmp->closed()) return;
    if (!process_->input) process_->input = std::make_unique<QEMUInputSender>(*process_->qmp);
    process_->input->send(std::move(events));
}

std::optional<Json> QEMUEngine::query(const std::string& command)
{
    if (!process_ || !process_->qmp || process_->qmp->closed()) return std::nullopt;
    try {
        return process_->qmp->execute(command, nullptr, 10s);
    } catch (const platform::Error&) {
        return std::nullopt;
    }
}

namespace testing {

std::optional<Json> askMonitor(VirtualMachine& machine, const std::string& command)
{
    auto* engine = machine.impl().qemu.get();
    return engine ? engine->query(command) : std::nullopt;
}

bool waitUntilGuestReady(VirtualMachine& machine, std::chrono::milliseconds limit)
{
    auto* engine = machine.impl().qemu.get();
    return engine && engine->waitUntilGuestReady(limit);
}

std::optional<QEMUProcessorTime> qemuProcessorTime(VirtualMachine& machine)
{
    auto* engine = machine.impl().qemu.get();
    return engine ? engine->processorTime() : std::nullopt;
}

}  // namespace testing

}  // namespace corvane::vz
