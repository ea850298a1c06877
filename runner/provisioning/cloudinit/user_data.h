// The documents of a cloud-init NoCloud seed, rendered from a VM's
// cloud-init settings: meta-data, the user data (the generated cloud-config,
// joined with the user's own user data as a MIME multipart message) and, for
// Linux guests with network interfaces, network-config. Pure text work.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/config/cloud_init_config.h"

namespace corvane::provisioning {

struct CloudInitSeedDocuments {
    std::string metaData;
    std::string userData;
    std::optional<std::string> networkConfig;
};

// The VM's ed25519 host key: the OpenSSH private key text and the public line.
struct HostKeyPair {
    std::string privateKey;
    std::string publicKey;
};

// `macAddresses` name one interface each, the primary one first.
CloudInitSeedDocuments renderSeedDocuments(const CloudInitConfig& config, const std::vector<std::string>& macAddresses,
                                           const std::optional<HostKeyPair>& hostKey);

std::string renderCloudConfig(const CloudInitConfig& config, const std::optional<HostKeyPair>& hostKey);
// The per-boot script of cloud-init's last stage: what the settings ask for
// from the guest-tools disc (the agent only where the early script didn't
// install it), until it has succeeded once for the instance.
std::string renderFirstBootScript(const CloudInitConfig& config);
// The boot command that installs the agent from the disc at the start of the
// boot, once for the instance; it always ends with status 0.
std::string renderEarlyAgentScript(const CloudInitConfig& config);
// What the boot command runs: `sh -c <launcher> <early script>` starts the
// script as a transient systemd unit without waiting for it, or runs it in
// place where there is no systemd.
const std::string& earlyAgentLauncher();
// `userData` is the user's own part, already trimmed.
std::string renderUserDataMultipart(const std::string& generated, const std::string& userData);
std::optional<std::string> renderNetworkConfig(const std::vector<std::string>& macAddresses, bool freeBSD);

// A text as a JSON string literal ("/" unescaped), which YAML reads as a
// double-quoted scalar; "\"\"" for a text the JSON writer refuses.
std::string yamlQuoted(std::string_view text);

// The boot command that gives a copied disk a new machine identity once;
// built on first use.
const std::string& machineIDResetCommand();

inline constexpr std::string_view kMultipartBoundary = "==CORVANE-CLOUD-INIT==";
inline constexpr std::string_view kMergeRule = "list(append)+dict(recurse_array)+str()";

}  // namespace corvane::provisioning
