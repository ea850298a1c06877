// Private to platform/vz: the directory shares the QEMU engine maps into its
// guest. A share is a virtio file system (vhost-user-fs-pci) served by a
// virtiofsd of its own, which qemu reaches through a socket the engine
// connects before either process starts. qemu 7.2 can't migrate such a
// device. The guest agent's secrets share is needed just while the agent
// starts: once the guest has read it the device is unplugged, and a save
// unplugs it first if it is still there. A shared folder is the guest's for
// as long as it runs, so a machine with one mapped can't be saved (the save
// says why).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/vz/configuration.h"

namespace corvane::vz {

// A value inside one of qemu's "a=b,c=d" options: a comma is doubled.
std::string qemuOptionValue(const std::string& text);

// The tag of the share that carries the guest agent's session token.
inline constexpr std::string_view kAgentSecretsShareTag = "com.halvorn.corvane.secrets";

// The id of the slot the secrets share is plugged into, and of its device.
inline constexpr std::string_view kShareSlotID = "shares";
inline constexpr std::string_view kShareDeviceID = "secrets-share";
// The longest tag a virtio file system carries (its configuration's field).
inline constexpr std::size_t kMaxShareTagBytes = 36;
// qemu's descriptors of the shared folders' sockets: this one and up.
inline constexpr int kFirstFolderShareFD = 64;

struct MappedShare {
    std::string tag;
    std::filesystem::path folder;
    bool readOnly = true;
    // The guest agent's secrets share (else a shared folder).
    bool secrets = false;
    // The file whose first read tells the guest has what it needs (the
    // secrets share only).
    std::string lastRead;
    // qemu's device id, and the number of its end of the daemon's socket.
    std::string deviceID;
    int descriptor = -1;
};

// The secrets share of a configuration, none when it has none.
const DirectorySharingDeviceConfiguration* secretsShare(const VirtualMachineConfiguration& configuration);

// The shares the engine maps this time into `mapped` (the secrets share
// first, then the shared folders in the configuration's order, each with its
// device id), and why it maps the others not, one full sentence each, for the
// log; none when it maps them all (or there are none).
std::optional<std::string> shareRefusal(const VirtualMachineConfiguration& configuration, const std::filesystem::path& daemon,
                                        uid_t user, std::vector<MappedShare>& mapped);

// qemu's arguments: the secrets share's slot whenever the configuration has a
// secrets share (a restored machine has the same devices as the one saved);
// with any share mapped the guest's memory as a shared memfd, which
// vhost-user needs, under the name qemu gives its default memory so a state
// saved with it restores without it; then each mapped share's device on its
// chardev descriptor (the secrets share in its slot).
std::vector<std::string> shareArguments(const VirtualMachineConfiguration& configuration, const std::vector<MappedShare>& mapped);

// virtiofsd's arguments: listening socket `fd`, the folder as its source.
std::vector<std::string> shareDaemonArguments(const std::filesystem::path& daemon, const MappedShare& share, int fd);

// Starts virtiofsd with `arguments`, listening socket `listening` as
// descriptor 3 and its output on `output`, in a mount namespace of its own
// where a read-only share's folder is mounted read-only over itself: qemu
// 7.2's virtiofsd has no read-only mode, and a guest that could write the
// folder could leave a link there for the host to follow. It gets SIGKILL
// when the calling thread ends. Returns its pid, or the errno of the step
// that failed (then pid is -1).
struct ShareDaemonStart {
    pid_t pid = -1;
    int error = 0;
};
ShareDaemonStart startShareDaemonProcess(const std::vector<std::string>& arguments, const MappedShare& share, int listening,
                                         int output);

}  // namespace corvane::vz
