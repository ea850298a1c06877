// The cloud-init seed writers under one property: no user text ever changes
// a shell line or a YAML key. Each input is a VM's cloud-init settings; the
// same settings with every user text replaced by as many letters "a" are
// rendered beside them. The two renderings must have the same YAML outside
// its quoted scalars (meta-data, network-config, the cloud-config), and
// every shell text (the first-boot script, each "sh -c" command) the same
// words and operators in the same places: a user text only ever fills a
// quoted scalar or one shell word.
//
// Input: fields separated by NUL bytes: flags (bit 0 guest agent, bit 1 a
// container runtime, bit 2 FreeBSD, bit 3 a uid, bit 4 a host key), host
// name, account name, full name, instance id, then SSH key lines; texts
// that aren't UTF-8 are skipped, as no settings document holds them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_coding.h"
#include "models/config/cloud_init_config.h"
#include "runner/provisioning/cloudinit/user_data.h"

namespace {

using namespace corvane;
using namespace corvane::provisioning;

[[noreturn]] void fail(const char* what, const std::string& fuzzed, const std::string& safe) {
    std::fprintf(stderr, "%s\n--- rendered ---\n%s\n--- with plain texts ---\n%s\n", what, fuzzed.c_str(), safe.c_str());
    std::abort();
}

std::string letters(std::string_view text) { return std::string(text.size(), 'a'); }

// The YAML with every double-quoted scalar (JSON string syntax) emptied.
std::string yamlSkeleton(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') {
            out += text[i];
            continue;
        }
        out += "\"\"";
        for (++i; i < text.size() && text[i] != '"'; ++i)
            if (text[i] == '\\') ++i;
    }
    return out;
}

// Shell words and operators, quotes kept inside their word, comments left
// out. Operators are the unquoted control characters; a word is everything
// else between blanks.
std::vector<std::string> shellTokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::string word;
    bool inWord = false;
    const auto endWord = [&] {
        if (inWord) tokens.push_back(word);
        word.clear();
        inWord = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '#' && !inWord) {
            // A comment, up to the line end.
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else if (c == '\'') {
            inWord = true;
            const std::size_t close = text.find('\'', i + 1);
            const std::size_t end = close == std::string_view::npos ? text.size() : close;
            word.append(text.substr(i, end - i + 1));
            i = end;
        } else if (c == '"') {
            inWord = true;
            word += c;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) word += text[i++];
                word += text[i];
            }
            word += '"';
        } else if (c == '\\' && i + 1 < text.size()) {
            inWord = true;
            word += c;
            word += text[++i];
        } else if (c == ' ' || c == '\t') {
            endWord();
        } else if (std::string_view(";&|<>()\n`").find(c) != std::string_view::npos) {
            endWord();
            tokens.emplace_back(1, c);
        } else {
            inWord = true;
            word += c;
        }
    }
    endWord();
    return tokens;
}

bool isOperator(const std::string& token) {
    return token.size() == 1 && std::string_view(";&|<>()\n`").find(token[0]) != std::string_view::npos;
}

void compareShell(const std::string& fuzzed, const std::string& safe) {
    const auto a = shellTokens(fuzzed);
    const auto b = shellTokens(safe);
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i] && (isOperator(a[i]) || isOperator(b[i])))
            fail("A user text changed an operator of a shell line.", a[i] + " in place of " + b[i], fuzzed);
    if (a.size() != b.size()) {
        std::string words;
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
            if (a[i] != b[i]) words += "[" + a[i] + "] in place of [" + b[i] + "]\n";
        fail("A user text changed the words of a shell line.", words, fuzzed);
    }
}

// The commands of the "- [sh, -c, ...]" items of a cloud-config, and the
// words given to them.
std::vector<std::string> shellCommands(const std::string& cloudConfig) {
    std::vector<std::string> commands;
    constexpr std::string_view kItem = "  - [sh, -c, ";
    std::size_t start = 0;
    while (start < cloudConfig.size()) {
        std::size_t end = cloudConfig.find('\n', start);
        if (end == std::string::npos) end = cloudConfig.size();
        const std::string_view line(cloudConfig.data() + start, end - start);
        if (line.starts_with(kItem) && line.ends_with("]")) {
            // One JSON string, or several (a launcher and what it is given).
            // Built in steps: GCC 12 warns wrongly of a copy out of bounds
            // for the one expression.
            std::string list = "[";
            list.append(line.substr(kItem.size(), line.size() - kItem.size() - 1));
            list += ']';
            const Json literals = parseJSON(list);
            for (const auto& literal : literals) commands.push_back(literal.get<std::string>());
        }
        start = end + 1;
    }
    return commands;
}

void compareYAML(const std::string& fuzzed, const std::string& safe) {
    if (yamlSkeleton(fuzzed) != yamlSkeleton(safe)) fail("A user text changed the YAML outside its quoted scalars.", fuzzed, safe);
}

std::vector<std::string_view> fields(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t next = input.find('\0', start);
        parts.push_back(input.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
        if (next == std::string_view::npos) break;
        start = next + 1;
    }
    return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fields(std::string_view(reinterpret_cast<const char*>(data), size));
    if (parts.size() < 5 || parts[0].empty()) return 0;
    // Settings come from JSON documents, whose texts are always UTF-8.
    for (std::size_t i = 1; i < parts.size(); ++i)
        if (!parts[i].empty() && yamlQuoted(parts[i]) == "\"\"") return 0;
    const auto flags = static_cast<std::uint8_t>(parts[0][0]);
    CloudInitConfig config;
    config.hostname = std::string(parts[1]);
    config.username = std::string(parts[2]);
    if (!parts[3].empty()) config.fullName = std::string(parts[3]);
    config.instanceID = std::string(parts[4]);
    for (std::size_t i = 5; i < parts.size() && i < 9; ++i) config.sshAuthorizedKeys.emplace_back(parts[i]);
    config.installGuestAgent = (flags & 1) != 0;
    if (flags & 2) config.containerRuntime = ContainerRuntime::docker;
    if (flags & 4) config.guestOS = "freebsd";
    if (flags & 8) config.uid = 1000 + (flags >> 5);
    try {
        config.validate();
    } catch (const CloudInitConfig::ValidationError&) {
        return 0;  // refused before anything is written
    }
    std::optional<HostKeyPair> hostKey;
    if (flags & 16) hostKey = HostKeyPair{"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n",
                                          "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"};

    CloudInitConfig plain = config;
    plain.hostname = letters(config.hostname);
    plain.username = letters(config.username);
    if (config.fullName) plain.fullName = letters(*config.fullName);
    plain.instanceID = letters(config.instanceID);
    for (auto& key : plain.sshAuthorizedKeys) key = letters(key);

    const std::vector<std::string> macs{"52:54:00:12:34:56", "52:54:00:12:34:57"};
    const auto documents = renderSeedDocuments(config, macs, hostKey);
    const auto plainDocuments = renderSeedDocuments(plain, macs, hostKey);
    compareYAML(documents.metaData, plainDocuments.metaData);
    if (documents.networkConfig.has_value() != plainDocuments.networkConfig.has_value())
        fail("A user text decided whether there is a network-config.", documents.metaData, plainDocuments.metaData);
    if (documents.networkConfig) compareYAML(*documents.networkConfig, *plainDocuments.networkConfig);

    const std::string cloudConfig = renderCloudConfig(config, hostKey);
    const std::string plainCloudConfig = renderCloudConfig(plain, hostKey);
    compareYAML(cloudConfig, plainCloudConfig);
    const auto commands = shellCommands(cloudConfig);
    const auto plainCommands = shellCommands(plainCloudConfig);
    if (commands.size() != plainCommands.size()) fail("A user text changed the shell commands.", cloudConfig, plainCloudConfig);
    for (std::size_t i = 0; i < commands.size(); ++i) compareShell(commands[i], plainCommands[i]);
    compareShell(renderFirstBootScript(config), renderFirstBootScript(plain));
    return 0;
}
