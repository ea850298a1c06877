#include "platform/security/security.h"

#include "platform/security/code_hash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <variant>
#include <vector>

#include "platform/foundation/bundle_info.h"
#include "platform/foundation/process_info.h"

namespace corvane::security {

namespace fs = std::filesystem;
using platform::Error;

namespace {

constexpr std::string_view kTeamKey = "CorvaneTeamIdentifier";
constexpr std::string_view kDeveloperIDKey = "CorvaneDeveloperID";

// Certificate fields of the requirement texts: the Developer ID
// intermediate and leaf, and the development (WWDR) intermediate and leaf.
constexpr std::string_view kDeveloperIDIntermediate = "1.2.840.113635.100.6.2.6";
constexpr std::string_view kDeveloperIDLeaf = "1.2.840.113635.100.6.1.13";
constexpr std::string_view kDevelopmentIntermediate = "1.2.840.113635.100.6.2.1";
constexpr std::string_view kDevelopmentLeaf = "1.2.840.113635.100.6.1.12";

// No other user may change what runs: the item must belong to us or to root
// and be writable by nobody else.
bool safeFromOthers(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    if (status.st_uid != ::geteuid() && status.st_uid != 0) return false;
    return (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool readBool(const platform::BundleInfoDictionary& info, std::string_view key) {
    auto it = info.find(key);
    return it != info.end() && it->second.is_boolean() && it->second.get<bool>();
}

// Read on every peer check, from every thread that serves a connection:
// readers share it. Never destroyed, as the remembered answers below.
struct Overrides {
    std::shared_mutex mutex;
    std::map<pid_t, std::shared_ptr<const SigningInformation>> byPID;  // null: unsigned
};
Overrides& overrides() {
    static auto* table = new Overrides();
    return *table;
}

// ----- Remembered answers ------------------------------------------------------------
//
// Working out an executable's identity resolves its path, finds its tree and
// reads property lists; a peer pinned to a requirement is checked on every
// message. The answer for a path is remembered together with the state of
// everything it could depend on, and used again only while all of that is
// unchanged: every folder from the executable up to "/" and the file itself
// (what they are, owner, mode: links, moves and permission changes), and
// every property list the answer could come from (which file, size and
// times, or that it is missing). A list changed less than a few seconds
// before it was looked at is never trusted: file times are coarse, so a
// second change within the same tick could otherwise go unseen.

struct ItemState {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    // Of a file whose contents are read: what its name leads to.
    bool readable = false;
    dev_t targetDevice = 0;
    ino_t targetInode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    friend bool operator==(const ItemState& a, const ItemState& b) {
        return a.present == b.present && a.device == b.device && a.inode == b.inode && a.mode == b.mode &&
               a.owner == b.owner && a.readable == b.readable && a.targetDevice == b.targetDevice &&
               a.targetInode == b.targetInode && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
               a.modified.tv_nsec == b.modified.tv_nsec && a.changed.tv_sec == b.changed.tv_sec &&
               a.changed.tv_nsec == b.changed.tv_nsec;
    }
};

// A folder or the executable: what it is, not its times (a folder's times
// change whenever an entry is added to it).
ItemState pathItemState(const fs::path& path, struct stat* seen = nullptr) {
    ItemState state;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return state;
    state.present = true;
    state.device = status.st_dev;
    state.inode = status.st_ino;
    state.mode = status.st_mode;
    state.owner = status.st_uid;
    if (seen) *seen = status;
    return state;
}

// A file whose contents are read: also what the name leads to, its size and times.
ItemState fileItemState(const fs::path& path) {
    struct stat status {};
    ItemState state = pathItemState(path, &status);
    if (!state.present) return state;
    // A link: what it names (none when that is missing).
    if (S_ISLNK(status.st_mode) && ::stat(path.c_str(), &status) != 0) return state;
    state.readable = true;
    state.targetDevice = status.st_dev;
    state.targetInode = status.st_ino;
    state.size = status.st_size;
    state.modified = status.st_mtim;
    state.changed = status.st_ctim;
    return state;
}

// Everything the identity of `executable` (an absolute path without links)
// may be read from, in a fixed order.
std::vector<fs::path> dependencies(const fs::path& executable, std::vector<fs::path>& files) {
    std::vector<fs::path> paths;
    for (fs::path at = executable;; at = at.parent_path()) {
        paths.push_back(at);
        if (at.extension() == ".app") {
            files.push_back(at / "Contents" / "Info.plist");
            files.push_back(at / "Info.plist");
        }
        if (!at.has_relative_path() || at.parent_path() == at) break;
    }
    const fs::path folder = executable.parent_path();
    files.push_back(folder / (executable.filename().string() + "-Info.plist"));
    files.push_back(folder.parent_path() / "Info.plist");
    return paths;
}

struct Fingerprint {
    std::vector<ItemState> states;
    bool trustworthy = true;  // no list changed too recently to tell a later change apart
    friend bool operator==(const Fingerprint& a, const Fingerprint& b) { return a.states == b.states; }
};

constexpr std::chrono::seconds kSettledAfter{2};

Fingerprint fingerprintOf(const fs::path& executable) {
    std::vector<fs::path> files;
    const std::vector<fs::path> paths = dependencies(executable, files);
    Fingerprint print;
    print.states.reserve(paths.size() + files.size());
    for (const auto& path : paths) {
        const ItemState state = pathItemState(path);
        // A path that no longer leads straight to the program: worked out anew each time.
        if (!state.present || S_ISLNK(state.mode)) print.trustworthy = false;
        print.states.push_back(state);
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    for (const auto& file : files) {
        const ItemState state = fileItemState(file);
        if (state.readable) {
            const auto newest = std::max(state.modified.tv_sec, state.changed.tv_sec);
            if (newest + kSettledAfter.count() >= now.tv_sec) print.trustworthy = false;
        }
        print.states.push_back(state);
    }
    return print;
}

struct Remembered {
    Fingerprint print;
    std::shared_ptr<const SigningInformation> information;  // null: unsigned
};

constexpr std::size_t kMaxRemembered = 64;
// Never destroyed: a pool thread may still check a peer while the program
// exits, after the statics of this file would have gone.
struct RememberedAnswers {
    std::mutex mutex;
    std::map<fs::path, Remembered> byExecutable;
};
RememberedAnswers& remembered() {
    static auto* answers = new RememberedAnswers();
    return *answers;
}

std::optional<SigningInformation> computeSigningInformation(const fs::path& given);

std::shared_ptr<const SigningInformation> shared(std::optional<SigningInformation> information) {
    if (!information) return nullptr;
    return std::make_shared<const SigningInformation>(std::move(*information));
}

// The identity of a running process's executable (as /proc names it: absolute,
// links resolved), from memory when nothing it depends on changed since.
std::shared_ptr<const SigningInformation> signingInformationOfProcessExecutable(const fs::path& executable) {
    if (!executable.is_absolute() || executable.lexically_normal() != executable)
        return shared(computeSigningInformation(executable));
    Fingerprint before = fingerprintOf(executable);
    auto& answers = remembered();
    {
        std::lock_guard lock(answers.mutex);
        auto it = answers.byExecutable.find(executable);
        if (it != answers.byExecutable.end()) {
            if (before.trustworthy && it->second.print == before) return it->second.information;
            answers.byExecutable.erase(it);
        }
    }
    auto information = shared(computeSigningInformation(executable));
    // Remembered only when nothing changed while it was worked out.
    if (before.trustworthy && fingerprintOf(executable) == before) {
        std::lock_guard lock(answers.mutex);
        if (answers.byExecutable.size() >= kMaxRemembered) answers.byExecutable.clear();
        answers.byExecutable[executable] = Remembered{std::move(before), information};
    }
    return information;
}

}  // namespace

std::optional<SigningInformation> signingInformationForExecutable(const fs::path& given) {
    return computeSigningInformation(given);
}

namespace {

std::optional<SigningInformation> computeSigningInformation(const fs::path& given) {
    auto executable = platform::resolvingSymlinks(given);
    if (!executable) return std::nullopt;
    auto tree = platform::locateAppBundle(*executable);
    if (!tree) return std::nullopt;
    tree = platform::resolvingSymlinks(*tree);
    if (!tree) return std::nullopt;

    // Every folder from the executable's up to the tree itself, and the
    // file, must be safe from other users.
    const fs::path relative = executable->lexically_relative(*tree);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    if (!safeFromOthers(*executable)) return std::nullopt;
    for (fs::path folder = executable->parent_path();; folder = folder.parent_path()) {
        if (!safeFromOthers(folder)) return std::nullopt;
        if (folder == *tree || !folder.has_parent_path() || folder.parent_path() == folder) break;
    }

    const fs::path folder = executable->parent_path();
    const std::string folderName = folder.filename().string();
    const fs::path contents = folder.parent_path();
    std::optional<platform::BundleInfoDictionary> identity;
    std::optional<std::string> identifier;
    if (folderName == "MacOS" && contents.filename() == "Contents") {
        identity = platform::readInfoPropertyList(contents / "Info.plist");
        if (identity) identifier = platform::infoText(*identity, "CFBundleIdentifier");
    } else if (folderName == "Helpers" && contents.filename() == "Contents") {
        const fs::path own = folder / (executable->filename().string() + "-Info.plist");
        if (fs::exists(own)) {
            if (!safeFromOthers(own)) return std::nullopt;
            identity = platform::readInfoPropertyList(own);
            if (identity) identifier = platform::infoText(*identity, "CFBundleIdentifier");
        } else {
            // A bare tool is signed with its file name as identifier, under
            // the team of the bundle that holds it.
            identity = platform::readInfoPropertyList(contents / "Info.plist");
            identifier = executable->filename().string();
        }
    } else {
        return std::nullopt;
    }
    if (!identity || !identifier || identifier->empty()) return std::nullopt;
    auto team = platform::infoText(*identity, kTeamKey);
    if (!team || team->empty()) return std::nullopt;
    return SigningInformation{*executable, *tree, *identifier, *team, readBool(*identity, kDeveloperIDKey),
                              uniqueCodeHash(*executable)};
}

}  // namespace

std::shared_ptr<const SigningInformation> sharedSigningInformation(pid_t pid) {
    {
        std::shared_lock lock(overrides().mutex);
        if (auto it = overrides().byPID.find(pid); it != overrides().byPID.end()) return it->second;
    }
    auto executable = platform::processExecutablePath(pid);
    if (!executable) return nullptr;
    return signingInformationOfProcessExecutable(*executable);
}

std::optional<SigningInformation> signingInformation(pid_t pid) {
    auto information = sharedSigningInformation(pid);
    if (!information) return std::nullopt;
    return *information;
}

std::optional<SigningInformation> ownSigningInformation() {
    return signingInformation(::getpid());
}

// ----- Requirements -----------------------------------------------------------------

struct Requirement::Node {
    enum class Kind { anchor, identifier, team, developerIDIntermediate, developerIDLeaf,
                      developmentIntermediate, developmentLeaf, allOf, anyOf, negation };
    Kind kind;
    std::string value;
    std::vector<std::shared_ptr<const Node>> children;
};

namespace {

using Node = Requirement::Node;
using NodePtr = std::shared_ptr<const Node>;

Error invalidRequirement(std::string_view text, std::string_view reason) {
    return Error(std::string(kSecurityErrorDomain), static_cast<long>(SecurityErrorCode::requirementInvalid),
                 "The code requirement couldn't be compiled.",
                 {.failureReason = std::string(reason) + " in: " + std::string(text),
                  .recoverySuggestion = "Correct the requirement text and try again."});
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    NodePtr parseAll() {
        NodePtr node = parseOr();
        skipSpace();
        if (position_ != text_.size()) fail("unexpected text");
        return node;
    }

private:
    [[noreturn]] void fail(std::string_view reason) { throw invalidRequirement(text_, reason); }

    void skipSpace() {
        while (position_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[position_]))) ++position_;
    }
    bool peek(std::string_view token) {
        skipSpace();
        if (text_.substr(position_, token.size()) != token) return false;
        // A word must end where the token ends.
        const std::size_t end = position_ + token.size();
        if (std::isalpha(static_cast<unsigned char>(token.back())) && end < text_.size() &&
            (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '.'))
            return false;
        return true;
    }
    bool accept(std::string_view token) {
        if (!peek(token)) return false;
        position_ += token.size();
        return true;
    }
    void expect(std::string_view token) {
        if (!accept(token)) fail("expected \"" + std::string(token) + "\"");
    }
    std::string quoted() {
        skipSpace();
        if (position_ >= text_.size() || text_[position_] != '"') fail("expected a quoted string");
        ++position_;
        std::string value;
        while (position_ < text_.size() && text_[position_] != '"') {
            if (text_[position_] == '\\' && position_ + 1 < text_.size()) ++position_;
            value += text_[position_++];
        }
        if (position_ >= text_.size()) fail("unterminated string");
        ++position_;
        return value;
    }
    std::string until(char end) {
        std::string value;
        while (position_ < text_.size() && text_[position_] != end) value += text_[position_++];
        if (position_ >= text_.size()) fail("unterminated field");
        return value;
    }

    NodePtr parseOr() {
        auto first = parseAnd();
        if (!peek("or")) return first;
        auto node = std::make_shared<Node>(Node{Node::Kind::anyOf, {}, {first}});
        while (accept("or")) node->children.push_back(parseAnd());
        return node;
    }
    NodePtr parseAnd() {
        auto first = parseUnary();
        if (!peek("and")) return first;
        auto node = std::make_shared<Node>(Node{Node::Kind::allOf, {}, {first}});
        while (accept("and")) node->children.push_back(parseUnary());
        return node;
    }
    NodePtr parseUnary() {
        if (accept("!") || accept("not")) {
            return std::make_shared<Node>(Node{Node::Kind::negation, {}, {parseUnary()}});
        }
        if (accept("(")) {
            auto inner = parseOr();
            expect(")");
            return inner;
        }
        if (accept("anchor")) {
            expect("apple");
            accept("generic");
            return std::make_shared<Node>(Node{Node::Kind::anchor, {}, {}});
        }
        if (accept("identifier")) {
            accept("=");
            return std::make_shared<Node>(Node{Node::Kind::identifier, quoted(), {}});
        }
        if (accept("certificate")) {
            skipSpace();
            std::string which;
            if (accept("leaf")) which = "leaf";
            else if (accept("1")) which = "1";
            else fail("unsupported certificate position");
            expect("[");
            const std::string field = until(']');
            ++position_;
            if (which == "leaf" && field == "subject.OU") {
                expect("=");
                return std::make_shared<Node>(Node{Node::Kind::team, quoted(), {}});
            }
            expect("exists");
            if (field.rfind("field.", 0) != 0) fail("unsupported certificate field");
            const std::string oid = field.substr(6);
            if (which == "1" && oid == kDeveloperIDIntermediate)
                return std::make_shared<Node>(Node{Node::Kind::developerIDIntermediate, {}, {}});
            if (which == "leaf" && oid == kDeveloperIDLeaf)
                return std::make_shared<Node>(Node{Node::Kind::developerIDLeaf, {}, {}});
            if (which == "1" && oid == kDevelopmentIntermediate)
                return std::make_shared<Node>(Node{Node::Kind::developmentIntermediate, {}, {}});
            if (which == "leaf" && oid == kDevelopmentLeaf)
                return std::make_shared<Node>(Node{Node::Kind::developmentLeaf, {}, {}});
            fail("unsupported certificate field");
        }
        fail("unsupported clause");
    }

    std::string_view text_;
    std::size_t position_ = 0;
};

bool evaluate(const Node& node, const SigningInformation& info) {
    switch (node.kind) {
    case Node::Kind::anchor: return true;  // signed code passed the tree checks
    case Node::Kind::identifier: return info.identifier == node.value;
    case Node::Kind::team: return info.teamIdentifier == node.value;
    case Node::Kind::developerIDIntermediate:
    case Node::Kind::developerIDLeaf: return info.developerID;
    case Node::Kind::developmentIntermediate:
    case Node::Kind::developmentLeaf: return !info.developerID;
    case Node::Kind::allOf:
        for (const auto& child : node.children)
            if (!evaluate(*child, info)) return false;
        return true;
    case Node::Kind::anyOf:
        for (const auto& child : node.children)
            if (evaluate(*child, info)) return true;
        return false;
    case Node::Kind::negation: return !evaluate(*node.children.front(), info);
    }
    return false;
}

Error checkError(SecurityErrorCode code, pid_t pid) {
    const std::string process = "The process with pid " + std::to_string(pid);
    switch (code) {
    case SecurityErrorCode::noSuchCode:
        return Error(std::string(kSecurityErrorDomain), static_cast<long>(code), process + " is no longer running.",
                     {.recoverySuggestion = "Start the program again and retry."});
    case SecurityErrorCode::unsigned_:
        return Error(std::string(kSecurityErrorDomain), static_cast<long>(code), process + " isn't signed.",
                     {.recoverySuggestion = "Run the program from an installed copy of Corvane."});
    default:
        return Error(std::string(kSecurityErrorDomain), static_cast<long>(code),
                     process + " doesn't satisfy the code requirement.",
                     {.recoverySuggestion = "Run the program from an installed copy of Corvane."});
    }
}

}  // namespace

Requirement Requirement::compile(std::string_view text) {
    // A service pins the same few requirements on every connection it
    // accepts; a compiled requirement never changes, so each text is parsed
    // once. Texts that don't compile aren't kept, and the table stays small.
    static std::mutex cacheMutex;
    static std::map<std::string, Requirement, std::less<>> cache;
    {
        std::lock_guard lock(cacheMutex);
        if (const auto found = cache.find(text); found != cache.end()) return found->second;
    }
    Requirement requirement;
    requirement.text_ = std::string(text);
    requirement.root_ = Parser(text).parseAll();
    std::lock_guard lock(cacheMutex);
    if (cache.size() >= 32) cache.clear();
    cache.emplace(requirement.text_, requirement);
    return requirement;
}

const std::string& Requirement::text() const { return text_; }

bool Requirement::isSatisfiedBy(const SigningInformation& information) const {
    return root_ && evaluate(*root_, information);
}

void checkProcess(pid_t pid, const Requirement& requirement) {
    bool overridden = false;
    {
        std::shared_lock lock(overrides().mutex);
        overridden = overrides().byPID.contains(pid);
    }
    if (!overridden && !platform::processIsRunning(pid)) throw checkError(SecurityErrorCode::noSuchCode, pid);
    const auto information = sharedSigningInformation(pid);
    if (!information) throw checkError(SecurityErrorCode::unsigned_, pid);
    if (!requirement.isSatisfiedBy(*information)) throw checkError(SecurityErrorCode::requirementFailed, pid);
}

bool processSatisfies(pid_t pid, const Requirement& requirement) {
    try {
        checkProcess(pid, requirement);
        return true;
    } catch (const Error&) {
        return false;
    }
}

namespace security_testing {

void setSigningInformationOverride(pid_t pid, std::optional<SigningInformation> information) {
    std::lock_guard lock(overrides().mutex);
    overrides().byPID[pid] = shared(std::move(information));
}

void clearOverrides() {
    std::lock_guard lock(overrides().mutex);
    overrides().byPID.clear();
}

}  // namespace security_testing

}  // namespace corvane::security
