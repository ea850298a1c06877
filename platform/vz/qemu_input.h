// Private to platform/vz: the machine's keyboard and pointing device in qemu.
// The configuration's USB keyboard and screen-coordinate pointing device are
// qemu's virtio keyboard and tablet (the guest's virtio_input and evdev
// drivers); the VM view's events reach them through the monitor's
// "input-send-event", positions absolute from 0 to 32767.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/vz/configuration.h"
#include "platform/vz/machine.h"

namespace corvane::vz {

class QMPClient;

// qemu's devices for the configuration's input: a virtio keyboard when it
// has a keyboard, a virtio tablet when it has a pointing device. They go
// after every other device, so the devices of a state saved before machines
// had them keep their places, and such a state still restores (qemu leaves a
// device the state doesn't hold as it is; the restored guest never looked
// for it).
std::vector<std::string> inputDeviceArguments(const VirtualMachineConfiguration& configuration);

// The arguments of one "input-send-event" for `events`, in order. A scroll
// is a wheel button's press and release per step (at most 20 a direction).
nlohmann::json inputSendEventArguments(const std::vector<InputEvent>& events);

// Hands the view's events to qemu off the main queue, in order, one command
// a batch: a move that a later one replaces before it was sent is dropped.
// A refused command (a machine without the device) drops its events; qemu
// itself drops what comes while the guest is paused.
class QEMUInputSender {
public:
    explicit QEMUInputSender(QMPClient& client);
    ~QEMUInputSender();
    QEMUInputSender(const QEMUInputSender&) = delete;
    QEMUInputSender& operator=(const QEMUInputSender&) = delete;

    void send(std::vector<InputEvent> events);

private:
    void run();

    QMPClient& client_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::vector<InputEvent>> batches_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace corvane::vz
