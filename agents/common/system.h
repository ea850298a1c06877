// The one interface through which the agent touches the machine it runs on:
// guest paths, the clock, FITRIM, programs, the kernel's names, the sync
// call and the identity of the process. Everything that would change the
// machine goes through here, so a simulated guest can stand in for a VM.
//
// A real guest (CORVANE_SYSTEM_ROOT unset or "/") uses the real paths and
// calls. A simulated guest is a folder: every guest path resolves below it,
// programs come only from its bin folders, the clock is the host's plus an
// offset kept in `.simulated/clock-offset`, FITRIM trims nothing, and vsock
// port P is the Unix socket `dev/vsock/P`. Paths keep their guest form in
// everything the agent reports; only file system calls see host paths.
#pragma once

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace corvane::agent {

// An error of a system call: its text is what the agent reports, its code
// the errno it came from (0 when it came from elsewhere).
class SystemError : public std::runtime_error {
public:
    SystemError(std::string text, int code = 0) : std::runtime_error(std::move(text)), code_(code) {}
    int code() const { return code_; }
    // "<prefix>: <strerror(code)>", or the system's text alone without a prefix.
    static SystemError fromErrno(std::string_view prefix, int code = errno);

private:
    int code_;
};

// The system's text for an errno value.
std::string errnoText(int code);

class GuestSystem {
public:
    // An empty root, or "/", is the real guest.
    explicit GuestSystem(std::filesystem::path root = {});

    bool simulated() const { return !root_.empty(); }
    const std::filesystem::path& root() const { return root_; }

    // The host path of a guest path (an absolute guest path is placed below
    // the root; a relative one is taken as it is).
    std::string hostPath(std::string_view guestPath) const;
    // The guest form of a host path below the root; none outside it.
    std::optional<std::string> guestPathOf(std::string_view hostPath) const;

    // Seconds since 1970 with their fraction.
    double now() const;
    // Sets the system clock (settimeofday); throws SystemError.
    void setClock(double seconds) const;
    // FITRIM over the whole file system mounted at the guest path; the bytes
    // trimmed. Throws SystemError.
    unsigned long long trim(const std::string& guestMountPoint) const;
    // sync(2): flushes every file system.
    void syncAll() const;

    // The host path of a program, looked up on the search path (real) or in
    // the root's bin folders only (simulated).
    std::optional<std::string> findProgram(std::string_view name) const;

    std::string kernelRelease() const;
    std::string hostname() const;
    uid_t effectiveUID() const;
    // The running executable (/proc/self/exe), the one path never rooted.
    std::optional<std::string> executablePath() const;

    // The uid that counts as the host on simulated vsock ports: the owner of
    // the root's dev/vsock (besides root itself).
    std::optional<uid_t> simulatedHostUID() const;

private:
    std::filesystem::path root_;
};

// The process's guest: made from CORVANE_SYSTEM_ROOT at first use.
GuestSystem& guestSystem();
// Replaces it (tests point it at a fresh simulated guest).
void setGuestSystem(const GuestSystem& system);

// Convenience wrappers over the guest's files, all taking guest paths.
std::optional<std::string> readGuestFile(std::string_view guestPath);
bool guestPathExists(std::string_view guestPath);  // without following a last link
bool guestIsDirectory(std::string_view guestPath);

}  // namespace corvane::agent
