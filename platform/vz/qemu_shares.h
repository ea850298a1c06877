// Private to platform/vz: the directory shares the QEMU engine maps into its
// guest. A share is a virtio file system (vhost-user-fs-pci) served by
// qemu's virtiofsd, which qemu reaches through a socket the engine connects
// before either process starts. qemu 7.2 can't migrate such a device, so
// the engine maps only the guest agent's secrets share, which the guest
// needs just while its agent starts: once the guest has read it the device
// is unplugged, and a save unplugs it first if it is still there.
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

// The id of the slot the share is plugged into, and of the device itself.
inline constexpr std::string_view kShareSlotID = "shares";
inline constexpr std::string_view kShareDeviceID = "secrets-share";

struct MappedShare {
    std::string tag;
    std::filesystem::path folder;
    bool readOnly = true;
    // The file whose first read tells the guest has what it needs.
    std::string lastRead;
};

// The secrets share of a configuration, none when it has none.
const DirectorySharingDeviceConfiguration* secretsShare(const VirtualMachineConfiguration& configuration);

// Why the engine doesn't map the configuration's shares this time, one full
// sentence for the log; none when it maps the secrets share (then `mapped`
// is set) or has nothing to map.
std::optional<std::string> shareRefusal(const VirtualMachineConfiguration& configuration, const std::filesystem::path& daemon,
                                        uid_t user, std::optional<MappedShare>& mapped);

// qemu's arguments: the slot whenever the configuration has a secrets share
// (a restored machine has the same devices as the one saved), and with
// `mapped` the device on chardev descriptor `fd` and the guest's memory as
// a shared memfd, which vhost-user needs, under the name qemu gives its
// default memory so a state saved with it restores without it.
std::vector<std::string> shareArguments(const VirtualMachineConfiguration& configuration, const MappedShare* mapped, int fd);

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
