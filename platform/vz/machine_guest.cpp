// The simulated guest: what it does when it boots and halts, its console's
// echo and its agent.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/spawn.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vz/errors.h"
#include "platform/vz/machine_impl.h"

namespace corvane::vz {
using detail::toDuration;

namespace {

// Loops because write may take only part of the bytes. An interrupted call is repeated; any other
// error drops the rest, and the caller isn't told.
void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}


}  // namespace

void VirtualMachine::Impl::guestBooted(bool fromRestore)
{
    // A restored guest had already booted before its state was saved, so it prints no banner and
    // the delegate gets no boot notice. Echo, agent and timers are set up in both cases.
    if (!fromRestore) {
        if (const auto* port = serial(); port && port->writing && port->writing->valid()) {
            writeAll(port->writing->get(), guest.banner + "\n");
        }
        toDelegate([](VirtualMachineDelegate& delegate, VirtualMachine& machine) { delegate.guestBootWasHandedOver(machine); });
    }
    startEcho();
    startAgent();
    if (guest.shutdownAfter) {
        after(toDuration(*guest.shutdownAfter), [](VirtualMachine& machine) { machine.simulateGuestShutdown(); });
    }
    // After a restore with `stopWithErrorAfterRestore` set, resume() schedules the crash itself,
    // using `crashAfter` as its delay. Skipping it here avoids scheduling two.
    if (guest.crashAfter && !(fromRestore && guest.stopWithErrorAfterRestore)) {
        platform::Error error = guest.crashError.value_or(
            vzError(VZErrorCode::internalError, "The virtual machine stopped unexpectedly."));
        after(toDuration(*guest.crashAfter), [error](VirtualMachine& machine) { machine.simulateGuestCrash(error); });
    }
}

// Undoes guestBooted(). It joins the echo thread, so it must never be called from that thread.
void VirtualMachine::Impl::guestHalted()
{
    for (auto& work : guestWork) work.cancel();
    guestWork.clear();
    stopEcho();
    stopAgent();
}

void VirtualMachine::Impl::startEcho()
{
    const auto* port = serial();
    // The joinable() test allows one echo thread at a time; assigning to a std::thread that is
    // still joinable would terminate the process.
    if (!guest.echo || !port || !port->reading || !port->reading->valid() || !port->writing ||
        !port->writing->valid() || echoThread.joinable()) {
        return;
    }
    // The pipe is how stopEcho() wakes the thread, whose poll has no timeout.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    echoStopRead.reset(pipeFds[0]);
    echoStopWrite.reset(pipeFds[1]);
    // The thread gets plain descriptor numbers and owns none of them, so they must stay open until
    // it has been joined.
    int in = port->reading->get(), out = port->writing->get(), stop = echoStopRead.get();
    echoThread = std::thread([in, out, stop] {
        char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The stop pipe is tested before the input, so a steady stream of console bytes can't
            // delay the stop.
            if (fds[1].revents) return;
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t count = ::read(in, buffer, sizeof buffer);
                if (count <= 0) {
                    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                    return;
                }
                writeAll(out, std::string_view(buffer, static_cast<std::size_t>(count)));
            }
        }
    });
}

void VirtualMachine::Impl::stopEcho()
{
    if (!echoThread.joinable()) return;
    // The order matters: one byte wakes the poll, the join waits for the thread to leave, and only
    // then are the pipe ends closed.
    writeAll(echoStopWrite.get(), "x");
    echoThread.join();
    echoStopRead.reset();
    echoStopWrite.reset();
}

void VirtualMachine::Impl::startAgent()
{
    if (guest.agentCommand.empty() || agentPID > 0) return;
    std::vector<std::string> arguments = guest.agentCommand;
    // The endpoint folder is the last argument, or an empty string when there is none, so the
    // agent's argument count stays the same.
    arguments.push_back(endpointFolder ? endpointFolder->string() : std::string());
    platform::SpawnOptions options;
    options.searchPath = true;
    // If the spawn fails, `agentPID` stays unset and the guest goes on without an agent.
    if (const platform::SpawnResult started = platform::spawnChild(arguments.front(), arguments, options)) agentPID = started.pid;
}

void VirtualMachine::Impl::stopAgent()
{
    if (agentPID <= 0) return;
    // Clearing the field first makes a second stop do nothing and lets startAgent() run again. The
    // thread below uses only its own copy of the pid, so it can outlive the machine.
    pid_t pid = std::exchange(agentPID, -1);
    ::kill(pid, SIGTERM);
    // Reaped off the main queue: the agent may take its time to go.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace corvane::vz
