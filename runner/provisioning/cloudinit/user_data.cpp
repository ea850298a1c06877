#include "runner/provisioning/cloudinit/user_data.h"

#include <initializer_list>

#include <nlohmann/json.hpp>

#include "platform/foundation/unicode.h"

namespace corvane::provisioning {

namespace {

const char* const kGuestToolsLabel = "CORVANE_AGENT";

bool isFreeBSD(const CloudInitConfig& config) { return config.guestOS && *config.guestOS == "freebsd"; }

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

bool onlyOf(std::string_view text, std::string_view alphabet) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || alphabet.find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

std::string singleQuoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The account name as a shell word. Names of the account alphabet (what the
// settings produce) go in as they are; anything else is quoted, so that it
// can never become part of a command.
std::string userWord(std::string_view name) {
    return onlyOf(name, "_-") ? std::string(name) : singleQuoted(name);
}

// The same name inside the single-quoted sed script: regular-expression
// characters escaped in the pattern, "\\", "&" and "/" in the replacement,
// and a quote closing and reopening the script.
std::string sedPatternWord(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (std::string_view("\\.[]()*+?{}|^$/").find(c) != std::string_view::npos) out += '\\';
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out;
}
std::string sedReplacementWord(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '\\' || c == '&' || c == '/') out += '\\';
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out;
}

std::string listItem(const std::string& command) { return "  - [sh, -c, " + yamlQuoted(command) + "]"; }

void appendHostKey(std::vector<std::string>& lines, const std::optional<HostKeyPair>& hostKey) {
    if (!hostKey) return;
    lines.push_back("ssh_keys:");
    lines.push_back("  ed25519_private: " + yamlQuoted(hostKey->privateKey));
    lines.push_back("  ed25519_public: " + yamlQuoted(hostKey->publicKey));
}

void appendGrowpart(std::vector<std::string>& lines) {
    lines.push_back("growpart:");
    lines.push_back("  mode: auto");
    lines.push_back("  devices: [" + yamlQuoted("/") + "]");
    lines.push_back("resize_rootfs: true");
}

std::string trimmedNewlines(std::string_view text) {
    std::size_t first = 0, last = text.size();
    while (first < last && (text[first] == '\n' || text[first] == '\r')) ++first;
    while (last > first && (text[last - 1] == '\n' || text[last - 1] == '\r')) --last;
    return std::string(text.substr(first, last - first));
}

}  // namespace

std::string yamlQuoted(std::string_view text) {
    try {
        return nlohmann::json(std::string(text)).dump();
    } catch (const nlohmann::json::exception&) {
        return "\"\"";
    }
}

const std::string& machineIDResetCommand() {
    static const std::string command = [] {
        const std::vector<std::string> steps = {
            "marker=/var/lib/cloud/instance/corvane-machine-id",
            "[ -e \"$marker\" ] && exit 0",
            "touch \"$marker\"",
            "[ \"$(ls -A /var/lib/cloud/instances 2>/dev/null | wc -l)\" -gt 1 ] || exit 0",
            "{ [ -s /etc/machine-id ] && command -v systemd-machine-id-setup >/dev/null 2>&1; } || exit 0",
            "echo 'Corvane: new instance on a copied disk; regenerating machine-id' >&2",
            "rm -f /etc/machine-id",
            "[ -L /var/lib/dbus/machine-id ] || rm -f /var/lib/dbus/machine-id",
            "systemd-machine-id-setup",
            "sync",
            "systemctl reboot",
        };
        std::string joined;
        for (const auto& step : steps) joined += (joined.empty() ? "" : "; ") + step;
        return joined;
    }();
    return command;
}

namespace {

// The instance's marker file below /var/lib/corvane: its name carries the
// instance id; outside its own alphabet the id is quoted, and a "/" can't
// lead out of the folder.
std::string markerPath(const CloudInitConfig& config, std::string_view kind) {
    std::string instance = config.instanceID;
    for (char& c : instance)
        if (c == '/') c = '_';
    // Built in steps: GCC 12 warns wrongly of a copy out of bounds over the
    // one expression.
    std::string path = "/var/lib/corvane/";
    path += kind;
    path += '-';
    path += onlyOf(instance, "._-ABCDEFGHIJKLMNOPQRSTUVWXYZ") ? instance : singleQuoted(instance);
    return path;
}

// What both set-up scripts begin with: their log, the report of a failure,
// and the guest-tools disc found and mounted (`missingDisc` the lines run
// when it isn't there, `failure` the status a disc that won't mount ends in).
void appendDiscMount(std::vector<std::string>& lines, const std::vector<std::string>& missingDisc,
                     std::string_view failure) {
    for (const char* line : {"log=/var/log/corvane-setup.log", "touch \"$log\" && chmod 0644 \"$log\"",
                             "exec 3>&2 >>\"$log\" 2>&1", "mnt=", "finish() {", "    status=$?",
                             "    if [ \"$status\" -ne 0 ]; then",
                             "        echo \"Corvane setup failed; details in $log:\" >&3",
                             "        tail -n 8 \"$log\" >&3", "    fi", "    if [ -n \"$mnt\" ]; then",
                             "        umount \"$mnt\" 2>/dev/null", "        rmdir \"$mnt\" 2>/dev/null", "    fi",
                             "    exit \"$status\"", "}", "trap finish EXIT", "echo \"== Corvane setup $(date)\""})
        lines.push_back(line);
    lines.push_back(std::string("dev=$(blkid -L ") + kGuestToolsLabel + " 2>/dev/null)");
    lines.push_back(std::string("if [ -z \"$dev\" ] && [ -e /dev/disk/by-label/") + kGuestToolsLabel + " ]; then");
    lines.push_back(std::string("    dev=/dev/disk/by-label/") + kGuestToolsLabel);
    lines.push_back("fi");
    lines.push_back("if [ -z \"$dev\" ]; then");
    for (const auto& line : missingDisc) lines.push_back("    " + line);
    lines.push_back("fi");
    lines.push_back("mnt=$(mktemp -d /tmp/corvane-tools.XXXXXX) || exit " + std::string(failure));
    lines.push_back("if ! mount -o ro,norock \"$dev\" \"$mnt\" && ! mount -o ro \"$dev\" \"$mnt\"; then");
    lines.push_back("    echo 'Corvane: the guest-tools disc could not be mounted' >&2");
    lines.push_back("    exit " + std::string(failure));
    lines.push_back("fi");
}

}  // namespace

std::string renderFirstBootScript(const CloudInitConfig& config) {
    const std::string user = userWord(config.username);
    std::vector<std::string> lines = {
        "#!/bin/sh",
        "# Corvane first-boot set-up: installs what this VM's settings ask for from the guest-tools disc.",
        "# It runs at every boot until it has succeeded once for this instance, so an interrupted first boot is finished on the next.",
        "marker=" + markerPath(config, "setup"),
        "[ -e \"$marker\" ] && exit 0",
    };
    if (config.installGuestAgent) lines.push_back("agent=" + markerPath(config, "agent"));
    appendDiscMount(lines, {"echo 'Corvane: the guest-tools disc is not attached; nothing installed' >&2",
                            std::string("exit ") + (config.containerRuntime ? "1" : "0")},
                    "1");
    lines.push_back("status=0");
    // The agent is installed early in the boot (renderEarlyAgentScript);
    // here only when that didn't happen.
    if (config.installGuestAgent)
        lines.push_back("[ -e \"$agent\" ] || sh \"$mnt/install-linux.sh\" --user " + user + " || status=1");
    if (config.containerRuntime)
        lines.push_back("sh \"$mnt/install-linux.sh\" runtime " + std::string(enumName(*config.containerRuntime)) +
                        " --user " + user + " || status=1");
    // Success holds the agent too: the early script then never runs again.
    lines.push_back("if [ \"$status\" -eq 0 ]; then");
    lines.push_back("    sync");
    lines.push_back(std::string("    mkdir -p /var/lib/corvane && : > \"$marker\"") +
                    (config.installGuestAgent ? " && : > \"$agent\"" : ""));
    for (const char* line : {"    sync", "fi", "exit \"$status\""}) lines.push_back(line);
    return joinLines(lines);
}

std::string renderEarlyAgentScript(const CloudInitConfig& config) {
    const std::string user = userWord(config.username);
    std::vector<std::string> lines = {
        "# Corvane early set-up: installs the guest agent from the guest-tools disc as the boot begins, so that it runs",
        "# (and carries SSH through its tunnel) once the boot reaches its services, not after cloud-init's last stage.",
        "# It never fails the boot: what it couldn't do, the first-boot set-up does later in the same boot.",
        "marker=" + markerPath(config, "agent"),
        "[ -e \"$marker\" ] && exit 0",
    };
    appendDiscMount(lines, {"echo 'Corvane: the guest-tools disc is not attached yet; the agent is installed later in the boot' >&2",
                            "exit 0"},
                    "0");
    lines.push_back("if sh \"$mnt/install-linux.sh\" --early --user " + user + "; then");
    lines.push_back("    sync");
    // With nothing else to install, the first-boot set-up is done too.
    lines.push_back("    mkdir -p /var/lib/corvane && : > \"$marker\"" +
                    std::string(config.containerRuntime ? "" : " && : > " + markerPath(config, "setup")));
    lines.push_back("    sync");
    lines.push_back("else");
    lines.push_back("    echo 'Corvane: the early agent install failed; the first-boot set-up tries again' >&2");
    lines.push_back("fi");
    lines.push_back("exit 0");
    return joinLines(lines);
}

const std::string& earlyAgentLauncher() {
    // The boot commands run inside cloud-init's init stage, which the SSH
    // server's start waits for: the install runs beside it, as a unit of its
    // own ordered after nothing, so neither waits for the other. Without
    // systemd (or should the unit not start) it runs here, as before; so
    // does a script holding what the service manager would replace in a
    // command ("${" and "%"), which a quoted name could bring.
    static const std::string launcher =
        "case \"$0\" in *'${'*|*%*) exec /bin/sh -c \"$0\";; esac; "
        "if [ -d /run/systemd/system ] && command -v systemd-run >/dev/null 2>&1 && "
        "systemd-run --no-block --quiet --collect --unit=corvane-early-setup --property=DefaultDependencies=no "
        "/bin/sh -c \"$0\"; then exit 0; fi; exec /bin/sh -c \"$0\"";
    return launcher;
}

std::string renderCloudConfig(const CloudInitConfig& config, const std::optional<HostKeyPair>& hostKey) {
    std::vector<std::string> lines = {
        "#cloud-config",
        "# Generated by Corvane from the VM's settings; regenerated at every start.",
        "hostname: " + yamlQuoted(config.hostname),
        "preserve_hostname: false",
        "manage_etc_hosts: true",
        "users:",
        "  - name: " + yamlQuoted(config.username),
    };
    if (config.uid) lines.push_back("    uid: " + std::to_string(*config.uid));
    if (config.fullName && !config.fullName->empty()) lines.push_back("    gecos: " + yamlQuoted(*config.fullName));
    lines.push_back("    lock_passwd: true");
    lines.push_back("    sudo: " + yamlQuoted("ALL=(ALL) NOPASSWD:ALL"));
    if (!config.sshAuthorizedKeys.empty()) {
        lines.push_back("    ssh_authorized_keys:");
        for (const auto& key : config.sshAuthorizedKeys) lines.push_back("      - " + yamlQuoted(key));
    }
    if (isFreeBSD(config)) {
        lines.push_back("    shell: /bin/sh");
        lines.push_back("ssh_pwauth: false");
        lines.push_back("disable_root: true");
        appendGrowpart(lines);
        appendHostKey(lines, hostKey);
        return joinLines(lines);
    }
    lines.push_back("bootcmd:");
    lines.push_back(listItem(machineIDResetCommand()));
    if (config.installGuestAgent)
        lines.push_back("  - [sh, -c, " + yamlQuoted(earlyAgentLauncher()) + ", " + yamlQuoted(renderEarlyAgentScript(config)) +
                        "]");
    lines.push_back("ssh_pwauth: false");
    lines.push_back("disable_root: true");
    lines.push_back("updates:");
    lines.push_back("  network:");
    lines.push_back("    when: [boot]");
    appendHostKey(lines, hostKey);
    appendGrowpart(lines);
    lines.push_back("runcmd:");
    const std::string user = userWord(config.username);
    lines.push_back(listItem("if [ -x /bin/bash ] && command -v usermod >/dev/null 2>&1; then usermod -s /bin/bash " +
                             user + "; fi"));
    lines.push_back(listItem("sed -i -E 's/^" + sedPatternWord(config.username) + ":!+:/" +
                             sedReplacementWord(config.username) + ":*:/' /etc/shadow"));
    if (config.installGuestAgent || config.containerRuntime) {
        lines.push_back("write_files:");
        lines.push_back("  - path: /var/lib/cloud/scripts/per-boot/50-corvane-setup.sh");
        lines.push_back("    permissions: " + yamlQuoted("0755"));
        lines.push_back("    content: " + yamlQuoted(renderFirstBootScript(config)));
    }
    return joinLines(lines);
}

std::string renderUserDataMultipart(const std::string& generated, const std::string& userData) {
    const std::string type = CloudInitConfig::userDataContentType(userData).value_or("text/cloud-config");
    std::string part = userData;
    if (type == "text/cloud-config" && part.find("\nmerge_how:") == std::string::npos &&
        part.find("\nmerge_type:") == std::string::npos)
        part = trimmedNewlines(part) + "\nmerge_how: \"" + std::string(kMergeRule) + "\"\n";
    const std::string_view boundary = kMultipartBoundary;
    // Each line's pieces appended in order: a literal put before a string
    // moves that string's bytes up in place, a copy GCC 12 misjudges.
    std::string out;
    const auto put = [&out](std::initializer_list<std::string_view> pieces) {
        for (const std::string_view piece : pieces) out += piece;
    };
    put({"Content-Type: multipart/mixed; boundary=\"", boundary, "\"\n"});
    put({"MIME-Version: 1.0\n"});
    put({"\n"});
    put({"--", boundary, "\n"});
    put({"Content-Type: text/cloud-config; charset=\"utf-8\"\n"});
    put({"MIME-Version: 1.0\n"});
    put({"Content-Transfer-Encoding: 8bit\n"});
    put({"Content-Disposition: attachment; filename=\"corvane.cfg\"\n"});
    put({"Merge-Type: ", kMergeRule, "\n"});
    put({"\n", generated, "\n"});
    put({"--", boundary, "\n"});
    put({"Content-Type: ", type, "; charset=\"utf-8\"\n"});
    put({"MIME-Version: 1.0\n"});
    put({"Content-Transfer-Encoding: 8bit\n"});
    put({"Content-Disposition: attachment; filename=\"user-data\"\n"});
    put({"\n", part, "\n"});
    put({"--", boundary, "--\n"});
    return out;
}

std::optional<std::string> renderNetworkConfig(const std::vector<std::string>& macAddresses, bool freeBSD) {
    if (macAddresses.empty() || freeBSD) return std::nullopt;
    std::vector<std::string> lines = {"version: 2", "ethernets:"};
    for (std::size_t i = 0; i < macAddresses.size(); ++i) {
        std::string lower = macAddresses[i];
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        lines.push_back("  nic" + std::to_string(i) + ":");
        lines.push_back("    match:");
        lines.push_back("      macaddress: " + yamlQuoted(lower));
        lines.push_back("    dhcp4: true");
        lines.push_back("    dhcp-identifier: mac");
    }
    return joinLines(lines);
}

CloudInitSeedDocuments renderSeedDocuments(const CloudInitConfig& config, const std::vector<std::string>& macAddresses,
                                           const std::optional<HostKeyPair>& hostKey) {
    CloudInitSeedDocuments documents;
    documents.metaData =
        "instance-id: " + yamlQuoted(config.instanceID) + "\n" + "local-hostname: " + yamlQuoted(config.hostname) + "\n";
    const std::string generated = renderCloudConfig(config, hostKey);
    const std::string userData = config.userData ? platform::trimmedWhitespace(*config.userData) : std::string();
    documents.userData = userData.empty() ? generated : renderUserDataMultipart(generated, userData);
    documents.networkConfig = renderNetworkConfig(macAddresses, isFreeBSD(config));
    return documents;
}

}  // namespace corvane::provisioning
