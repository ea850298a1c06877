#include "platform/vz/qemu_shares.h"

#include <unistd.h>

#include <fmt/format.h>

namespace corvane::vz {
namespace fs = std::filesystem;

namespace {

// A value inside virtiofsd's "-o a=b,c=d": a comma or backslash is escaped.
std::string daemonOptionValue(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == ',' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::string qemuOptionValue(const std::string& text)
{
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == ',') out.push_back(',');
    }
    return out;
}

const DirectorySharingDeviceConfiguration* secretsShare(const VirtualMachineConfiguration& configuration)
{
    for (const auto& device : configuration.directorySharingDevices)
        if (device.tag == kAgentSecretsShareTag) return &device;
    return nullptr;
}

std::optional<std::string> shareRefusal(const VirtualMachineConfiguration& configuration, const fs::path& daemon, uid_t user,
                                        std::optional<MappedShare>& mapped)
{
    mapped.reset();
    std::vector<std::string> sentences;
    for (const auto& device : configuration.directorySharingDevices) {
        if (device.tag != kAgentSecretsShareTag)
            sentences.push_back("The shared folder \"" + device.tag +
                                "\" isn't mapped into the guest: the QEMU engine maps only the guest agent's secrets share.");
    }
    if (const auto* device = secretsShare(configuration)) {
        const std::string without = "; the guest agent starts without its session token.";
        std::error_code error;
        const auto& share = device->share;
        if (share.kind != DirectoryShare::Kind::single || !share.directory) {
            sentences.push_back("The guest agent's secrets share isn't mapped: it isn't a single folder" + without);
        } else if (user != 0) {
            sentences.push_back(fmt::format("The guest agent's secrets share isn't mapped: virtiofsd needs root and this program runs as user {}{}",
                                            user, without));
        } else if (::access(daemon.c_str(), X_OK) != 0) {
            sentences.push_back("The guest agent's secrets share isn't mapped: " + daemon.string() +
                                " isn't installed (qemu-system-common has it)" + without);
        } else if (!fs::is_directory(share.directory->url, error)) {
            sentences.push_back("The guest agent's secrets share isn't mapped: its folder " + share.directory->url.string() +
                                " isn't there" + without);
        } else {
            const fs::path folder = share.directory->url;
            mapped = MappedShare{device->tag, folder, fs::exists(folder / "session.json", error) ? "session.json" : "token.txt"};
        }
    }
    if (sentences.empty()) return std::nullopt;
    std::string text;
    for (const auto& sentence : sentences) text += (text.empty() ? "" : " ") + sentence;
    return text;
}

std::vector<std::string> shareArguments(const VirtualMachineConfiguration& configuration, const MappedShare* mapped, int fd)
{
    if (!secretsShare(configuration)) return {};
    std::vector<std::string> args = {"-device", fmt::format("pcie-root-port,id={},chassis=1", kShareSlotID)};
    if (mapped) {
        args.insert(args.end(),
                    {"-object", fmt::format("memory-backend-memfd,id=mach-virt.ram,size={}M,share=on", configuration.memorySize >> 20),
                     "-machine", "memory-backend=mach-virt.ram", "-chardev", fmt::format("socket,id=share0,fd={}", fd), "-device",
                     fmt::format("vhost-user-fs-pci,bus={},chardev=share0,tag={},id={}", kShareSlotID, qemuOptionValue(mapped->tag),
                                 kShareDeviceID)});
    }
    return args;
}

std::vector<std::string> shareDaemonArguments(const fs::path& daemon, const MappedShare& share, int fd)
{
    return {daemon.string(), fmt::format("--fd={}", fd), "-o", "source=" + daemonOptionValue(share.folder.string()), "-o",
            "sandbox=chroot", "-o", "log_level=err"};
}

}  // namespace corvane::vz
