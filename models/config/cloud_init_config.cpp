/*
 * Turns free text such as image and VM names into guest settings, and checks what the user
 * supplies for them. The name rules lower-case their input and walk it by code point, so a
 * multi-byte character is judged as one. The runtime rules build on each other:
 * unsupportedContainerRuntimes asks guestOSFamily first and, for Oracle Linux,
 * oracleLinuxMajorVersion, and returns the set that containerRuntimeChoicesText takes. validate
 * relies on userDataContentType and the key parser, and throws errors made by the ValidationError
 * factories. Nothing here keeps state between calls except a constant set of key types, built on
 * first use.
 */
#include "models/config/cloud_init_config.h"
#include "models/config/ssh_key_discovery.h"

#include <charconv>

#include "base/field_table.h"
#include "platform/foundation/unicode.h"

namespace corvane {

namespace {

// Accented and non-Latin letters fail this test, which is what lets the sanitisers cast an
// accepted code point to char without loss.
bool isASCIILowerLetter(char32_t c) { return c >= U'a' && c <= U'z'; }
bool isASCIIDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

// With one element per code point, the search below can look at the character before a match by
// index without landing inside a UTF-8 sequence.
std::u32string codePointString(std::string_view text) {
    const auto points = platform::codePoints(text);
    return std::u32string(points.begin(), points.end());
}

// The guest families, tested in this order: the first row with a prefix that
// begins any token wins, so "debian-ubuntu" is ubuntu.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kFamilyPrefixes{{
    {"ubuntu", "ubuntu"},     {"debian", "debian"},       {"fedora", "fedora"},
    {"rocky", "rocky"},       {"alma", "almalinux"},      {"oracle", "oraclelinux"},
    {"ol8", "oraclelinux"},   {"ol9", "oraclelinux"},     {"ol10", "oraclelinux"},
    {"centos", "centos"},     {"rhel", "redhat"},         {"opensuse", "suse"},
    {"suse", "suse"},         {"alpine", "alpine"},       {"arch", "arch"},
    {"freebsd", "freebsd"},   {"win", "windows"},         {"osx", "macos"},
    {"macos", "macos"},       {"ventura", "macos"},       {"sonoma", "macos"},
    {"sequoia", "macos"},     {"tahoe", "macos"},
}};

// Each form is searched through the whole text before the next is tried, so a longer name wins
// over "ol" wherever it stands: "ol8-oraclelinux-9" gives 9.
constexpr std::array<std::u32string_view, 5> kOracleLinuxNames{
    U"oraclelinux", U"oracle-linux", U"oracle_linux", U"oracle linux", U"ol"};

constexpr std::array<std::string_view, 7> kReservedAccountNames{
    "root", "daemon", "bin", "sys", "sync", "nobody", "admin"};

// Reads a run of ASCII digits as a decimal number; none when the run is empty,
// holds other digits or does not fit.
std::optional<std::int64_t> parseDecimal(std::u32string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::string ascii;
    for (char32_t c : digits) {
        // The caller gathers its run with platform::isNumber; a character that passes there but
        // isn't 0 to 9 rejects the whole run instead of cutting it short.
        if (!isASCIIDigit(c)) return std::nullopt;
        ascii.push_back(static_cast<char>(c));
    }
    std::int64_t value = 0;
    // A number too large for 64 bits comes back as an error, not as a wrapped value.
    const auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (error != std::errc{} || end != ascii.data() + ascii.size()) return std::nullopt;
    return value;
}

bool isOpenSSHPublicKeyLine(std::string_view line) { return knownHostsKey(line).has_value(); }

}  // namespace

// ----- Container runtimes ----------------------------------------------------

std::optional<std::int64_t> oracleLinuxMajorVersion(std::string_view text) {
    const std::u32string lower = codePointString(platform::lowercased(text));
    for (const std::u32string_view form : kOracleLinuxNames) {
        std::size_t from = 0;
        while (true) {
            const std::size_t at = lower.find(form, from);
            if (at == std::u32string::npos) break;
            // Moved on before any check below, because the "continue" would otherwise find the
            // same "ol" again and loop for ever.
            from = at + form.size();
            // "ol" must not be the tail of a word ("tool9").
            if (form == U"ol" && at > 0 && platform::isLetter(lower[at - 1])) continue;
            std::size_t i = at + form.size();
            // Any run of separators may stand between name and number. In "oraclelinux-9.4" the
            // dash is skipped and the digits end at the dot, giving 9.
            while (i < lower.size() && (lower[i] == U'-' || lower[i] == U'_' || lower[i] == U' '))
                ++i;
            const std::size_t digitsStart = i;
            while (i < lower.size() && platform::isNumber(lower[i])) ++i;
            const auto version =
                parseDecimal(std::u32string_view(lower).substr(digitsStart, i - digitsStart));
            // A number out of range doesn't end the search: "oraclelinux-6-ol8" yields 6 for the
            // first form, is passed over, and gives 8 once "ol" is tried.
            if (version && *version >= 7 && *version <= 20) return version;
        }
    }
    return std::nullopt;
}

std::set<ContainerRuntime> unsupportedContainerRuntimes(std::string_view text) {
    const auto family = guestOSFamily(text);
    if (!family) return {};
    if (*family == "alpine") return {ContainerRuntime::podman, ContainerRuntime::k3s};
    if (*family == "oraclelinux") {
        // An absent version never equals 9, so Oracle Linux without a readable version gets the
        // stricter set below, as version 8 does.
        if (oracleLinuxMajorVersion(text) == 9) return {ContainerRuntime::k3s};
        return {ContainerRuntime::docker, ContainerRuntime::k3s};
    }
    return {};
}

std::string containerRuntimeChoicesText(const std::set<ContainerRuntime>& unsupported) {
    std::vector<std::string_view> words;
    // Walking the fixed array rather than the set keeps the words in one order.
    for (const ContainerRuntime runtime : allContainerRuntimes)
        if (unsupported.count(runtime) == 0) words.push_back(enumName(runtime));
    words.push_back("none");
    std::string text;
    // Stops before the last word, "none", which is joined with "or" instead of a comma.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (i > 0) text += ", ";
        text += words[i];
    }
    text += " or ";
    text += words.back();
    return text;
}

std::optional<std::string> guestDockerSocketPath(ContainerRuntime runtime,
                                                 std::optional<std::int64_t> uid) {
    switch (runtime) {
        case ContainerRuntime::docker:
            return "/var/run/docker.sock";
        case ContainerRuntime::podman:
            // This socket belongs to one account and lies in that user's runtime directory, so
            // without a uid there is no path to give.
            if (uid) return "/run/user/" + std::to_string(*uid) + "/podman/podman.sock";
            return std::nullopt;
        case ContainerRuntime::containerd:
        case ContainerRuntime::k3s:
            return std::nullopt;
    }
    // The switch has no default label, so compilers can warn about a runtime it doesn't handle;
    // this line covers a value outside the enumerators.
    return std::nullopt;
}

std::optional<std::string> guestOSFamily(std::string_view text) {
    const auto points = platform::codePoints(platform::lowercased(text));
    std::vector<std::string> tokens;
    std::string current;
    for (const char32_t c : points) {
        // Tokens are unbroken runs of letters and digits: "ol9-cloud" gives "ol9" and "cloud".
        if (platform::isLetter(c) || platform::isNumber(c)) {
            current += platform::utf8FromCodePoint(c);
        } else if (!current.empty()) {
            tokens.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next token
            // is gathered.
            current.clear();
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));

    // A prefix has to begin a token, not merely occur in it: "my-archive" is arch, but "aarch64"
    // is no family.
    for (const auto& [prefix, family] : kFamilyPrefixes)
        for (const auto& token : tokens)
            if (token.starts_with(prefix)) return std::string(family);
    return std::nullopt;
}

const std::set<std::string, std::less<>>& openSSHKeyTypes() {
    // A function-local static is initialised once, safely across threads.
    static const std::set<std::string, std::less<>> types{
        "ssh-ed25519",
        "ssh-rsa",
        "ssh-dss",
        "ecdsa-sha2-nistp256",
        "ecdsa-sha2-nistp384",
        "ecdsa-sha2-nistp521",
        "sk-ssh-ed25519@openssh.com",
        "sk-ecdsa-sha2-nistp256@openssh.com",
    };
    return types;
}

// ----- Validation ------------------------------------------------------------

CloudInitConfig::ValidationError::ValidationError(Kind kind, std::string keyLine,
                                                  const std::string& description)
    : std::runtime_error(description), kind_(kind), keyLine_(std::move(keyLine)) {}

CloudInitConfig::ValidationError CloudInitConfig::ValidationError::invalidSSHKey(
    std::string keyLine) {
    // Only the start of the line is shown: enough to recognise it, and it
    // keeps a pasted private key or a long comment out of the message.
    const std::string shown = platform::prefixGraphemes(keyLine, 24);
    std::string description = "\"" + shown + "\u2026\" isn't an OpenSSH public key.";
    // The line is moved out only now, after its start has been copied into the description;
    // keyLine() still returns it whole.
    return ValidationError(Kind::invalidSSHKey, std::move(keyLine), description);
}

CloudInitConfig::ValidationError CloudInitConfig::ValidationError::unrecognisedUserData() {
    return ValidationError(
        Kind::unrecognisedUserData, {},
        "User data must start with #cloud-config, a #! script line, or ## template: jinja.");
}

void CloudInitConfig::validate() const {
    // Absent user data passes, but an empty text is refused, since it has no recognised start.
    if (userData && !userDataContentType(*userData))
        throw ValidationError::unrecognisedUserData();
    for (const auto& line : sshAuthorizedKeys)
        if (!isOpenSSHPublicKeyLine(line)) throw ValidationError::invalidSSHKey(line);
}

// ----- Sanitisers ------------------------------------------------------------

std::string CloudInitConfig::sanitizedHostname(std::string_view name) {
    std::string result;
    bool lastWasDash = false;
    for (const char32_t c : platform::codePoints(platform::lowercased(name))) {
        if (isASCIILowerLetter(c) || isASCIIDigit(c)) {
            result.push_back(static_cast<char>(c));
            // A run of other characters becomes a single dash, and none is written before the
            // first kept character.
            lastWasDash = false;
        } else if (!lastWasDash && !result.empty()) {
            result.push_back('-');
            lastWasDash = true;
        }
    }
    // The cut comes before the dashes are stripped because it can itself leave one at the end. The
    // text is pure ASCII by now, so cutting by bytes can't split a character.
    if (result.size() > 63) result.resize(63);
    while (!result.empty() && result.back() == '-') result.pop_back();
    return result.empty() ? "linux" : result;
}

std::string CloudInitConfig::sanitizedUsername(std::string_view name) {
    std::string result;
    for (const char32_t c : platform::codePoints(platform::lowercased(name))) {
        // Unlike in a host name, unusable characters are dropped, not replaced, and the first one
        // kept must be a letter or an underscore: "1st-user" becomes "st-user".
        const bool leading = isASCIILowerLetter(c) || c == U'_';
        const bool following = leading || isASCIIDigit(c) || c == U'-';
        if (result.empty() ? leading : following) result.push_back(static_cast<char>(c));
    }
    if (result.size() > 32) result.resize(32);
    if (result.empty()) return "dev";
    // Compared after cleaning and cutting, so a spelling such as "R.o.o.t", which is reduced to
    // "root", is caught too.
    for (const auto reserved : kReservedAccountNames)
        if (result == reserved) return "dev";
    return result;
}

std::optional<std::string> CloudInitConfig::userDataContentType(std::string_view userData) {
    // Whitespace before the marker is forgiven. The marker is matched as a prefix and with its
    // letter case, so "#cloud-configX" passes and "#Cloud-Config" doesn't.
    const std::string trimmed = platform::trimmedWhitespace(userData);
    if (trimmed.starts_with("#cloud-config")) return "text/cloud-config";
    if (trimmed.starts_with("#!")) return "text/x-shellscript";
    if (trimmed.starts_with("## template: jinja")) return "text/jinja2";
    return std::nullopt;
}

// ----- Coding ----------------------------------------------------------------

CORVANE_DEFINE_RECORD(CloudInitConfig,
    field("instanceID", &CloudInitConfig::instanceID),
    field("hostname", &CloudInitConfig::hostname),
    field("username", &CloudInitConfig::username),
    field("uid", &CloudInitConfig::uid),
    field("fullName", &CloudInitConfig::fullName),
    field("sshAuthorizedKeys", &CloudInitConfig::sshAuthorizedKeys),
    field("installGuestAgent", &CloudInitConfig::installGuestAgent),
    field("userData", &CloudInitConfig::userData),
    field("containerRuntime", &CloudInitConfig::containerRuntime),
    field("guestOS", &CloudInitConfig::guestOS))

}  // namespace corvane
