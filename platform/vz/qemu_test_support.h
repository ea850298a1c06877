// What the tests of a machine whose guest really runs share: whether qemu
// is installed, the test guest's files, a machine operation run on the main
// queue, the serial console as a pair of pipes, and a delegate that records
// how the machine ended.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

#include "platform/foundation/unique_fd.h"
#include "platform/vz/machine.h"
#include "platform/vz/profiles.h"

namespace corvane::vz::qemu_testing {

// qemu-system-aarch64 in /usr/bin or /usr/local/bin.
bool qemuInstalled();
// A small text file without its trailing newlines; empty when unreadable.
std::string readText(const std::filesystem::path& path);
// The build's test guest (CorvaneTestGuest in the installed tree).
std::filesystem::path testGuestFolder();
// Why a test that boots the test guest can't run here (qemu or the guest
// missing), or nothing.
std::optional<std::string> whyTheGuestCantBoot();
// Why a test that boots the test guest's disk through the firmware can't run
// here (qemu, the firmware or the disk missing), or nothing.
std::optional<std::string> whyTheDiskCantBoot();
// The test guest's bootable disk (disk.img beside its kernel) as a sparse
// copy at `to`.
void copyTestGuestDisk(const std::filesystem::path& to);
// The QEMU engine booting through the firmware from the machine's disks.
GuestProfile firmwareProfile();
// The test guest's kernel, initramfs and command line, booted by the QEMU
// engine within `deadline`.
GuestProfile testGuestProfile(Seconds deadline = Seconds(60));

// A run folder's record of its owner, as the engine writes it: the boot,
// the pid and its start in clock ticks after boot.
std::string ownerRecord(const std::string& boot, pid_t pid, long long start);
// The kernel's id of this boot.
std::string bootID();
// A process that ran and is gone (a child that exited and was reaped): its
// pid and its start.
std::pair<pid_t, long long> goneProcess();

// Posts `operation` to the main queue and runs the main loop until its
// completion ran (a failure of the test when it doesn't within `limit`).
std::optional<platform::Error> runOnMain(const std::function<void(Completion)>& operation,
                                         std::chrono::seconds limit = std::chrono::seconds(90));
// Runs the main loop for `duration`, so completions and delegate calls arrive.
void spinMain(std::chrono::milliseconds duration);

// One request to the guest agent's API port through the agent channel of a
// machine whose endpoints are in `endpoints`: the sync sentinel, then HTTP
// with `headers` (each line ending in CRLF). The port's endpoint appears once
// the agent announced it; empty when no answer came within `limit`.
std::string askAgent(const std::filesystem::path& endpoints, const std::string& path,
                     std::chrono::seconds limit = std::chrono::seconds(60), const std::string& headers = "");

// The machine's serial port as two pipes: what the test types, and what the
// guest printed (kept whole in text()).
class Console {
public:
    Console();
    SerialPortConfiguration serialPort() const;
    void type(const std::string& line);
    // Reads what arrived; true once `text` stands at or after `from`.
    bool waitFor(const std::string& text, std::size_t from, std::chrono::seconds limit = std::chrono::seconds(60));
    // Reads what arrived; true once `printed` holds of the whole text.
    bool waitUntil(const std::function<bool(const std::string&)>& printed,
                   std::chrono::seconds limit = std::chrono::seconds(60));
    // Reads what arrived; true once `text` stands at or after `from`, false
    // once `goesOn` (asked at each new output, and at least every second)
    // says there is no point waiting longer: a budget of the guest's own
    // progress rather than of the wall clock.
    bool waitFor(const std::string& text, std::size_t from, const std::function<bool()>& goesOn);
    const std::string& text();

private:
    void drain();
    platform::UniqueFd in_, out_;
    std::shared_ptr<platform::UniqueFd> guestInput_, guestOutput_;
    std::string text_;
};

// A wait on an emulated guest's own progress rather than on the wall clock:
// the guest's work is paid in qemu's processor time, which a busy machine
// hands out later but not in larger amounts. Asked as a Console::waitFor's
// `goesOn`: true while qemu runs and has used less than `budget`, and while
// `guard` (on the wall clock, from the budget's making) has not passed; the
// guard only keeps a stalled qemu (one that uses no processor time) from
// holding a test program past its limit.
class ProcessorBudget {
public:
    ProcessorBudget(VirtualMachine& machine, std::chrono::milliseconds budget,
                    std::chrono::seconds guard = std::chrono::seconds(70));
    bool operator()();
    // What qemu used, in what time, and how long it waited for a processor
    // (a busy machine's share of that time; the rest it slept).
    // Reads qemu's figure again first while qemu runs.
    std::string account();
    std::chrono::milliseconds used() const { return used_; }

private:
    VirtualMachine& machine_;
    std::chrono::milliseconds budget_, used_{0}, waited_{0};
    std::chrono::steady_clock::time_point began_, deadline_, last_;
};
// What qemu may spend from its start until the test guest's kernel, booted
// directly, printed its ready line: ten times what it needs here.
inline constexpr std::chrono::milliseconds kDirectBootBudget = std::chrono::seconds(50);
// Whether the guest printed the profile's ready line before `budget` ran out.
bool waitUntilGuestReady(VirtualMachine& machine, ProcessorBudget& budget);

class EndWatcher : public VirtualMachineDelegate {
public:
    void guestDidStop(VirtualMachine&) override { stopped = true; }
    void didStopWithError(VirtualMachine&, const platform::Error& error) override { failure = error; }
    void networkDeviceAttachmentWasDisconnected(VirtualMachine&, NetworkDevice&, const platform::Error&) override {}
    void guestBootWasRefused(VirtualMachine&, const platform::Error& error) override
    {
        std::lock_guard lock(mutex);
        bootRefusal = error;
        ++bootRefusals;
    }
    std::optional<platform::Error> refusal()
    {
        std::lock_guard lock(mutex);
        return bootRefusal;
    }
    std::atomic<bool> stopped{false};
    std::optional<platform::Error> failure;
    std::mutex mutex;
    std::optional<platform::Error> bootRefusal;
    int bootRefusals = 0;
};

}  // namespace corvane::vz::qemu_testing
