// What a Linux VM made from a cloud image is provisioned with when it boots,
// the container runtimes a guest can be given, and the pure rules the
// service applies when it makes such a record.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/coding_fwd.h"

namespace corvane {

// The container runtime installed in the guest.
enum class ContainerRuntime {
    containerd,
    docker,
    podman,
    k3s,
};

inline constexpr std::array<ContainerRuntime, 4> allContainerRuntimes{
    ContainerRuntime::containerd, ContainerRuntime::docker, ContainerRuntime::podman,
    ContainerRuntime::k3s};

template <>
struct EnumTraits<ContainerRuntime> {
    static constexpr std::array<std::pair<ContainerRuntime, std::string_view>, 4> names{{
        {ContainerRuntime::containerd, "containerd"},
        {ContainerRuntime::docker, "docker"},
        {ContainerRuntime::podman, "podman"},
        {ContainerRuntime::k3s, "k3s"},
    }};
};

// The major version of Oracle Linux named in a catalogue id, file name or VM
// name ("oraclelinux-9.4" gives 9, "ol10-uek" 10); none when no form of the
// name is followed by a version from 7 to 20.
std::optional<std::int64_t> oracleLinuxMajorVersion(std::string_view text);

// The runtimes that the guest named by the text cannot run; empty when the
// text names no family or one without restrictions.
std::set<ContainerRuntime> unsupportedContainerRuntimes(std::string_view text);

// The runtimes left after removing `unsupported`, then "none", as an English
// list: "containerd, docker or none".
std::string containerRuntimeChoicesText(const std::set<ContainerRuntime>& unsupported);

// The absolute path inside the guest of the Docker-API socket the runtime
// offers to the account `uid`; none for runtimes without one.
std::optional<std::string> guestDockerSocketPath(ContainerRuntime runtime,
                                                 std::optional<std::int64_t> uid);

// The guest family ("ubuntu", "oraclelinux", "windows", ...) named in a
// catalogue id, an image file name or a VM name; none when it names none.
std::optional<std::string> guestOSFamily(std::string_view text);

// The OpenSSH public-key type words accepted in authorised keys and the
// user's SSH files. Built once; safe to call from any thread.
const std::set<std::string, std::less<>>& openSSHKeyTypes();

struct CloudInitConfig {
    // Why a record cannot be used to create a VM.
    class ValidationError : public std::runtime_error {
    public:
        enum class Kind {
            invalidSSHKey,         // carries the offending key line
            unrecognisedUserData,
        };

        static ValidationError invalidSSHKey(std::string keyLine);
        static ValidationError unrecognisedUserData();

        Kind kind() const { return kind_; }
        // The whole offending line for invalidSSHKey; empty otherwise.
        const std::string& keyLine() const { return keyLine_; }

    private:
        ValidationError(Kind kind, std::string keyLine, const std::string& description);
        Kind kind_;
        std::string keyLine_;
    };

    // "i-" and 32 lower-case hex digits; renewed whenever a VM is copied so
    // that cloud-init treats the copy as a new instance.
    std::string instanceID;
    std::string hostname;
    std::string username;
    std::optional<std::int64_t> uid;
    std::optional<std::string> fullName;
    // OpenSSH public key lines, in the user's order.
    std::vector<std::string> sshAuthorizedKeys;
    bool installGuestAgent = false;
    // The user's own user data, merged into the generated one.
    std::optional<std::string> userData;
    std::optional<ContainerRuntime> containerRuntime;
    // "freebsd" for FreeBSD images; none for ordinary Linux images.
    std::optional<std::string> guestOS;

    // Fails with the first problem found: user data before keys, keys in
    // list order.
    void validate() const;

    // A guest host name made from a VM name: never empty, at most 63
    // characters of a-z, 0-9 and "-".
    static std::string sanitizedHostname(std::string_view name);
    // A Linux account name made from a requested name: never empty, at most
    // 32 characters, never a reserved system account.
    static std::string sanitizedUsername(std::string_view name);
    // The MIME type of user data, or none for user data of no known kind.
    static std::optional<std::string> userDataContentType(std::string_view userData);

    CORVANE_RECORD(CloudInitConfig)
};

}  // namespace corvane
