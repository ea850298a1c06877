/*
 * Finds the user's SSH public keys and decides what counts as one. Text from the .pub files, then
 * from the agents, is checked as UTF-8, cut into lines and handed to one collector, which keeps a
 * line only if the key-line parser accepts it and its identity is new. The parser checks the type
 * word, decodes the body and walks the blob field by field, so a line must carry a key of the type
 * it names. Sources that can't be read give no keys and don't stop the search.
 */
#include "models/config/ssh_key_discovery.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "base/bytes.h"
#include "base/utf8.h"
#include "models/config/cloud_init_config.h"
#include "platform/foundation/files.h"
#include "platform/foundation/process_run.h"
#include "platform/foundation/tools.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Surrounding blanks and line breaks, as the key files and agents write them.
std::string_view trimmedLine(std::string_view text) {
    // Gives the byte length of the blank at the front, or 0 when there is none, which ends the
    // loop below. The no-break space (C2 A0) is trimmed here though splitKeyLines doesn't break at
    // it.
    auto blank = [](std::string_view rest) -> std::size_t {
        if (rest.empty()) return 0;
        const char c = rest.front();
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
        if (rest.starts_with("\xC2\x85") || rest.starts_with("\xC2\xA0")) return 2;
        if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
        return 0;
    };
    while (const std::size_t n = blank(text)) text.remove_prefix(n);
    for (;;) {
        bool removed = false;
        for (std::string_view tail : {"\xC2\x85", "\xC2\xA0", "\xE2\x80\xA8", "\xE2\x80\xA9", " ", "\t", "\n", "\r", "\v", "\f"}) {
            if (text.ends_with(tail)) {
                text.remove_suffix(tail.size());
                removed = true;
                break;
            }
        }
        if (!removed) return text;
    }
}

// Keeps the keys in the order they are added. The set holds identities without comments, so the
// same key with another comment is dropped and the first line and source stay.
class KeyCollector {
public:
    void add(std::string_view candidate, const std::string& source) {
        const std::string_view line = trimmedLine(candidate);
        if (line.empty()) return;
        const auto identity = knownHostsKey(line);
        if (!identity || !seen_.insert(*identity).second) return;
        keys_.push_back({std::string(line), source});
    }
    std::vector<SSHKey> take() { return std::move(keys_); }

private:
    std::set<std::string> seen_;
    std::vector<SSHKey> keys_;
};

// The Secretive agent's socket in its app container.
constexpr std::string_view kSecretiveSocket =
    "Library/Containers/com.maxgoedjen.Secretive.SecretAgent/Data/socket.ssh";
constexpr std::string_view kOnePasswordSocket = "Library/Group Containers/2BUA8C4S2C.com.1password/t/agent.sock";

// A line break of any kind: a key line with one in it (in its comment) is
// two lines, not one key.
bool holdsLineBreak(std::string_view line) {
    return line.find_first_of("\n\r\v\f") != std::string_view::npos || line.find("\xC2\x85") != std::string_view::npos ||
           line.find("\xE2\x80\xA8") != std::string_view::npos || line.find("\xE2\x80\xA9") != std::string_view::npos;
}

// The key blob in the SSH wire format: a run of strings, each a 32-bit
// big-endian length and its bytes.
class WireReader {
public:
    explicit WireReader(std::string_view bytes) : rest_(bytes) {}
    std::optional<std::string_view> string() {
        if (rest_.size() < 4) return std::nullopt;
        // Goes through unsigned char because a plain char may be signed: 0x80 would otherwise
        // widen to 0xFFFFFF80 and spoil the length.
        const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(rest_[i])); };
        const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        // Compared by subtraction, which can't wrap as at least four bytes are there. With 21
        // bytes left after a length of 32 the read fails and the position stays put.
        if (length > rest_.size() - 4) return std::nullopt;
        const std::string_view value = rest_.substr(4, length);
        rest_.remove_prefix(4 + length);
        return value;
    }
    bool atEnd() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

// A positive multiple-precision integer of `minBytes` to `maxBytes`
// significant bytes, in the wire's form: no needless leading zero byte.
bool positiveIntegerOf(std::optional<std::string_view> value, std::size_t minBytes, std::size_t maxBytes) {
    if (!value || value->empty()) return false;
    std::string_view digits = *value;
    if (static_cast<unsigned char>(digits[0]) & 0x80) return false;  // negative
    if (digits[0] == '\0') {
        // A leading zero is allowed only to keep a set top bit from meaning negative: 00 C1
        // passes, 00 11 and a lone 00 don't. It isn't counted in the size.
        if (digits.size() < 2 || !(static_cast<unsigned char>(digits[1]) & 0x80)) return false;
        digits.remove_prefix(1);
    }
    return digits.size() >= minBytes && digits.size() <= maxBytes;
}

// An uncompressed point of a NIST curve whose coordinates take `bytes` each.
bool curvePoint(std::optional<std::string_view> point, std::size_t bytes) {
    return point && point->size() == 1 + 2 * bytes && (*point)[0] == '\x04';
}

// Whether the decoded blob is a public key of the type the line's first word
// names: the same type inside, and the parts of such a key at their lengths.
bool blobIsKeyOfType(std::string_view type, std::string_view blob) {
    // The fields are read in wire order and each successful read moves the reader on, so the calls
    // below can't be swapped or repeated.
    WireReader reader(blob);
    if (reader.string() != type) return false;
    if (type == "ssh-ed25519") {
        const auto key = reader.string();
        if (!key || key->size() != 32) return false;
    } else if (type == "sk-ssh-ed25519@openssh.com") {
        const auto key = reader.string();
        const auto application = reader.string();
        if (!key || key->size() != 32 || !application || application->empty()) return false;
    } else if (type == "ssh-rsa") {
        // The exponent odd and at least 3, the modulus of 1024 to 16384 bits.
        const auto exponent = reader.string();
        // The last byte of a big-endian number holds its lowest bit, which must be set. 01 00 01
        // passes; a single 01 is odd but below 3 and is refused.
        if (!positiveIntegerOf(exponent, 1, 8) || !(static_cast<unsigned char>(exponent->back()) & 1) ||
            (exponent->size() == 1 && static_cast<unsigned char>((*exponent)[0]) < 3))
            return false;
        if (!positiveIntegerOf(reader.string(), 128, 2048)) return false;
    } else if (type == "ssh-dss") {
        const auto p = reader.string();
        if (!positiveIntegerOf(p, 64, 1024) || !positiveIntegerOf(reader.string(), 20, 32)) return false;
        // g and y may be no wider than p without its sign byte: a p of 129 wire bytes gives 128.
        const std::size_t pBytes = p->size() - ((*p)[0] == '\0' ? 1 : 0);
        if (!positiveIntegerOf(reader.string(), 1, pBytes) || !positiveIntegerOf(reader.string(), 1, pBytes))
            return false;
    } else {
        struct Curve {
            std::string_view type, name;
            std::size_t coordinateBytes;
            bool securityKey;
        };
        static constexpr Curve kCurves[] = {
            {"ecdsa-sha2-nistp256", "nistp256", 32, false},
            {"ecdsa-sha2-nistp384", "nistp384", 48, false},
            {"ecdsa-sha2-nistp521", "nistp521", 66, false},
            {"sk-ecdsa-sha2-nistp256@openssh.com", "nistp256", 32, true},
        };
        const Curve* curve = nullptr;
        for (const Curve& known : kCurves)
            if (known.type == type) curve = &known;
        // A type that openSSHKeyTypes holds but no branch knows gets here with no curve and is
        // refused.
        if (!curve || reader.string() != curve->name || !curvePoint(reader.string(), curve->coordinateBytes))
            return false;
        if (curve->securityKey) {
            const auto application = reader.string();
            if (!application || application->empty()) return false;
        }
    }
    // Bytes left over refuse the key; otherwise one key could pass under several bodies and so
    // several identities.
    return reader.atEnd();
}

}  // namespace

std::optional<std::string> knownHostsKey(std::string_view line) {
    if (holdsLineBreak(line)) return std::nullopt;
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start < line.size() && pieces.size() < 3) {
        auto end = line.find(' ', start);
        // Once two pieces are held, the third takes the rest of the line, spaces included.
        if (pieces.size() == 2 || end == std::string_view::npos) end = line.size();
        // Two spaces in a row make an empty piece, which is dropped: in "ssh-ed25519  BODY" the
        // second search finds a space at 12, where it starts, and goes on at 13.
        if (end > start) pieces.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.size() < 2) return std::nullopt;
    if (!openSSHKeyTypes().contains(pieces[0])) return std::nullopt;
    const auto blob = base64Decode(pieces[1]);
    if (!blob || !blobIsKeyOfType(pieces[0], *blob)) return std::nullopt;
    return std::string(pieces[0]) + " " + std::string(pieces[1]);
}

std::vector<std::string> splitKeyLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    // The moved-from string has no promised content, so it is cleared before it is used again. A
    // CR LF pair calls this twice, and the second call finds nothing to add.
    auto finish = [&] {
        if (!current.empty()) lines.push_back(std::move(current));
        current.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            finish();
            ++i;
        } else if (text.substr(i).starts_with("\xC2\x85")) {
            finish();
            i += 2;
        } else if (text.substr(i).starts_with("\xE2\x80\xA8") || text.substr(i).starts_with("\xE2\x80\xA9")) {
            finish();
            i += 3;
        } else {
            current.push_back(c);
            ++i;
        }
    }
    finish();
    return lines;
}

std::vector<std::string> sshAgentKeyLines(std::chrono::milliseconds timeout, const std::optional<fs::path>& socket) {
    std::vector<std::pair<std::string, std::string>> overrides;
    if (socket) overrides.emplace_back("SSH_AUTH_SOCK", socket->string());
    else if (std::getenv("SSH_AUTH_SOCK") == nullptr) return {};
    platform::ProcessOptions options;
    options.environment = platform::environmentWith(overrides);
    options.errorOutput = platform::ProcessOptions::ErrorOutput::discarded;
    options.timeout = timeout;
    platform::ProcessOutcome outcome;
    try {
        outcome = platform::runProcess(platform::toolPath(kSSHAddTool), {"-L"}, options);
    } catch (const std::exception&) {
        return {};
    }
    // ssh-add exits with 1 and prints a sentence when the agent has no keys, so the status is
    // checked before the output is taken as lines. What a timed-out run printed is dropped as
    // well.
    if (outcome.timedOut || outcome.exitStatus != 0 || !isValidUTF8(outcome.standardOutput)) return {};
    return splitKeyLines(outcome.standardOutput);
}

std::vector<SSHKey> discoverSSHKeys(const fs::path& home, bool askAgents) {
    KeyCollector keys;
    std::vector<fs::path> files;
    std::error_code error;
    // The error_code forms don't throw on a missing folder: the loop ends and the files found so
    // far are used.
    for (fs::directory_iterator it(home / ".ssh", error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == ".pub") files.push_back(it->path());
    // Directory order is unspecified; sorting makes the result repeatable and settles which file's
    // comment wins for a key held in two.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const auto& file : files) {
        std::optional<std::string> text;
        try {
            text = platform::tryReadFile(file);
        } catch (const std::exception&) {
            continue;
        }
        if (!text || !isValidUTF8(*text)) continue;
        const std::string source = file.filename().string();
        for (const auto& line : splitKeyLines(*text)) keys.add(line, source);
    }
    if (askAgents) {
        // No socket here means the one in SSH_AUTH_SOCK. Agents are asked one after another, after
        // the files, each with its own timeout of 3 seconds, so three that hang take about nine.
        std::vector<std::pair<std::string, std::optional<fs::path>>> agents{{"ssh-agent", std::nullopt}};
        for (const auto& [label, relative] : {std::pair{"Secretive", kSecretiveSocket}, std::pair{"1Password", kOnePasswordSocket}}) {
            const fs::path socket = home / std::string(relative);
            if (fs::exists(socket, error)) agents.emplace_back(label, socket);
        }
        for (const auto& [label, socket] : agents)
            for (const auto& line : sshAgentKeyLines(kSSHAgentTimeout, socket)) keys.add(line, label);
    }
    return keys.take();
}

}  // namespace corvane
