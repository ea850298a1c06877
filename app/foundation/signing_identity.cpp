/*
 * Compares code signatures and program paths so that the app can tell whether a job launchd holds
 * belongs to this build. One path runs `launchctl print`, parses the recorded block into sets,
 * reads the program's own signing information and words the first difference; another takes the
 * job's pid and compares the running executable with the bundled helper. Requirement strings and
 * the maker check are built once in function statics, while the location message sits in a
 * mutex-guarded cache that a test hook can clear. Failures to run a tool or read a signature
 * become an empty or false result.
 */
#include "app/foundation/signing_identity.h"

#include <charconv>
#include <mutex>
#include <vector>

#include "app/foundation/app_bundle.h"
#include "app/foundation/service_launcher.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/tools.h"
#include "platform/netconfig/netconfig.h"
#include "platform/security/security.h"
#include "runner/agentclient/text_util.h"

namespace corvane::app {

namespace {

// Signing information that satisfies this text is given category 6 in registeredProgramSigning,
// which tries it before the development text below.
constexpr std::string_view kDeveloperIDRequirement =
    "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] exists";
constexpr std::string_view kDevelopmentRequirement =
    "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.1] exists and certificate "
    "leaf[field.1.2.840.113635.100.6.1.12] exists";

// Whitespace goes first, then the quotes, so blanks inside the quotes stay. The result is a view
// into the caller's text and must not outlive it.
std::string_view trimQuotes(std::string_view text) {
    text = agent::trimWhitespace(text);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

// Accepts an optional single sign followed by decimal digits and nothing else: "+7" gives 7, while
// "", "-", "--5" and "7 " give none.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    // Checking each character here also rejects a second sign, which the digits would otherwise
    // carry into the conversion below.
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Read with the sign so that the most negative value parses too.
    // Built in place: GCC 12 takes the joined temporary of `"-" + text` for
    // a copy of unbounded size and warns.
    std::string signedText;
    signedText.reserve(digits.size() + 1);
    // Only a minus is put back, because std::from_chars does not accept a leading plus.
    if (negative) signedText.push_back('-');
    signedText.append(digits);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    // A value outside the 64-bit range reports an error here and becomes none, so it is never
    // clamped or wrapped.
    if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

// Values come out in the set's sorted order, each passed through `name`. The set {3, 6} with " or
// " and signingCategoryName gives "development-signed or Developer ID".
template <class T, class F>
std::string joined(const std::set<T>& values, std::string_view separator, F name) {
    std::string text;
    for (const auto& value : values) {
        if (!text.empty()) text += separator;
        text += name(value);
    }
    return text;
}

// An exception from compiling or checking the requirement counts as not satisfied, so the caller
// sees an unknown category instead of a failure.
bool satisfies(std::string_view requirement, const security::SigningInformation& information) {
    try {
        return security::Requirement::compile(requirement).isSatisfiedBy(information);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::string_view makerTeamIdentifier() { return CORVANE_TEAM_IDENTIFIER; }

bool isSignedByMakerTeam() {
    static const bool signedByMaker = [] {
        const auto own = security::ownSigningInformation();
        // When the process's own signing information can't be read the answer is false, and the
        // static keeps that answer until the process ends.
        return own && own->teamIdentifier == makerTeamIdentifier();
    }();
    return signedByMaker;
}

const std::string& serviceRequirement() {
    // The function static is initialised once even with concurrent first calls, and the returned
    // reference stays valid while the process runs.
    static const std::string text = "anchor apple generic and identifier \"com.halvorn.corvane.service\" and "
                                    "certificate leaf[subject.OU] = \"" +
                                    std::string(makerTeamIdentifier()) + "\"";
    return text;
}

namespace AdminHelperClient {

const std::string& helperRequirement() {
    static const std::string text = "anchor apple generic and identifier \"CorvaneAdminHelper\" and certificate "
                                    "leaf[subject.OU] = \"" +
                                    std::string(makerTeamIdentifier()) + "\"";
    return text;
}

std::optional<std::string> unsafeLocationMessageFor(const std::filesystem::path& bundle) {
    // Both programs are checked in this order, and the first unsafe path component found is the
    // one named in the sentence. None is returned only when neither path has one.
    for (const char* candidate : {"Contents/Helpers/CorvaneAdminHelper", "Contents/Helpers/corvane"}) {
        if (const auto unsafe = netconfig::firstUnsafePathComponent(bundle / candidate))
            return "Corvane's network helper runs as root, so it can only be installed from a copy of Corvane that "
                   "only an administrator can change, and " +
                   *unsafe + " isn't. Ask an administrator to install Corvane in /Applications.";
    }
    return std::nullopt;
}

namespace {
std::mutex locationLock;
// The outer optional says whether the check has been made, the inner one holds its message. An
// engaged outer with an empty inner means "checked, nothing to report", so flattening the two
// would repeat the check on every call for a good location.
std::optional<std::optional<std::string>> locationMessage;
}  // namespace

std::optional<std::string> unsafeLocationMessage() {
    // Held through the computation as well, so concurrent first callers wait for one result
    // instead of each walking the paths.
    std::lock_guard guard(locationLock);
    if (!locationMessage) {
        const auto bundle = mainBundlePath();
        // Without a main bundle the root directory stands in for it, and the paths checked are
        // then /Contents/Helpers/... .
        locationMessage = unsafeLocationMessageFor(bundle ? *bundle : std::filesystem::path("/"));
    }
    return *locationMessage;
}

}  // namespace AdminHelperClient

// Every step that can't be completed answers false, so true means that a running process was found
// and its resolved executable equals this copy's helper.
bool helperRunsFromThisCopy() {
    platform::ProcessResult result;
    try {
        result = platform::runProcess(platform::toolPath(ControlServiceLauncher::kLaunchctlPath),
                                      {"print", "system/com.halvorn.corvane.adminhelper"});
    } catch (const std::exception&) {
        return false;
    }
    if (result.exitStatus != 0) return false;
    const std::string text = stringFromProcessOutput(result.standardOutput);
    std::optional<std::string_view> pidText;
    // Walks the output line by line and stops at the first one that starts with "pid = " once its
    // indentation is trimmed; later matches are ignored. A last line without a newline is still
    // read.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = agent::trimWhitespace(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.starts_with("pid = ")) {
            pidText = line.substr(6);
            break;
        }
    }
    if (!pidText) return false;
    const auto pid = parseInteger(*pidText);
    // The range check keeps zero, negatives and anything beyond 32 bits from being used as a
    // process number in the path below.
    if (!pid || *pid <= 0 || *pid > INT32_MAX) return false;
    std::error_code error;
    // The error_code overload reports a process that has already gone, or a link that can't be
    // read, through `error` instead of throwing.
    const auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", error);
    if (error || executable.empty()) return false;
    const auto bundle = mainBundlePath();
    if (!bundle) return false;
    // Both sides are resolved before comparing, so reaching the same file through a symbolic link
    // does not count as a difference.
    const auto running = platform::resolvingSymlinks(executable);
    const auto ours = platform::resolvingSymlinks(*bundle / "Contents/Helpers/CorvaneAdminHelper");
    return running && ours && *running == *ours;
}

// Looks only at the first "LWCR = {" block. Repeated keys add to the sets, and an integer that
// doesn't parse is dropped without rejecting the rest.
std::optional<RecordedSigningRequirement> parseRecordedSigningRequirement(std::string_view printOutput) {
    constexpr std::string_view opening = "LWCR = {";
    const std::size_t found = printOutput.find(opening);
    if (found == std::string_view::npos) return std::nullopt;
    const std::size_t begin = found + opening.size();
    std::size_t end = begin;
    // Depth starts at 1 because the opening brace is already consumed, so inner pairs such as "{ a
    // { b } c }" don't end the block early. If the braces never balance, the block runs to the end
    // of the output.
    for (int depth = 1; end < printOutput.size() && depth > 0; ++end) {
        if (printOutput[end] == '{') ++depth;
        else if (printOutput[end] == '}') --depth;
    }
    const std::string_view block = printOutput.substr(begin, end - begin);
    RecordedSigningRequirement record;
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t stop = block.find('\n', start);
        if (stop == std::string_view::npos) stop = block.size();
        const std::string_view line = block.substr(start, stop - start);
        start = stop + 1;
        if (line.empty()) continue;
        std::vector<std::string_view> parts;
        // Splits the line at each "=>" and trims every piece: `"team-identifier" => "ABC"` becomes
        // the two parts team-identifier and ABC.
        for (std::size_t from = 0;;) {
            const std::size_t arrow = line.find("=>", from);
            parts.push_back(trimQuotes(line.substr(from, arrow == std::string_view::npos ? line.npos : arrow - from)));
            if (arrow == std::string_view::npos) break;
            from = arrow + 2;
        }
        // Lines without an arrow, such as a lone closing brace, give one part, and lines with two
        // arrows give three; both are skipped.
        if (parts.size() != 2) continue;
        if (parts[0] == "signing-identifier") record.signingIdentifiers.insert(std::string(parts[1]));
        else if (parts[0] == "team-identifier") record.teamIdentifiers.insert(std::string(parts[1]));
        else if (parts[0] == "validation-category") {
            if (auto value = parseInteger(parts[1])) record.validationCategories.insert(*value);
        }
    }
    if (record.signingIdentifiers.empty() && record.teamIdentifiers.empty() && record.validationCategories.empty())
        return std::nullopt;
    return record;
}

std::string signingCategoryName(std::int64_t category) {
    if (category == 6) return "Developer ID";
    if (category == 3) return "development-signed";
    return "category-" + std::to_string(category);
}

// The checks run in order and return at once, so one message names one difference. With a recorded
// category set of {3} and this build at 6, and nothing earlier differing, the text is "recorded
// for a development-signed build, this one is Developer ID".
std::optional<std::string> describeSigningMismatch(const std::optional<std::string>& identifier,
                                                   const std::optional<std::string>& team,
                                                   std::optional<std::int64_t> category,
                                                   const RecordedSigningRequirement& recorded) {
    auto same = [](const std::string& value) { return value; };
    if (identifier && !recorded.signingIdentifiers.empty() && !recorded.signingIdentifiers.contains(*identifier))
        return "recorded for " + joined(recorded.signingIdentifiers, ", ", same) + ", this build is " + *identifier;
    if (team && !recorded.teamIdentifiers.empty() && !recorded.teamIdentifiers.contains(*team))
        return "recorded for team " + joined(recorded.teamIdentifiers, ", ", same) + ", this build is " + *team;
    if (category && !recorded.validationCategories.empty() && !recorded.validationCategories.contains(*category))
        return "recorded for a " + joined(recorded.validationCategories, " or ", signingCategoryName) +
               " build, this one is " + signingCategoryName(*category);
    return std::nullopt;
}

namespace signing_identity_testing {
void forgetLocationMessage() {
    std::lock_guard guard(AdminHelperClient::locationLock);
    // Clears the outer optional, not just the message, under the lock that unsafeLocationMessage
    // takes; that is what makes the next call compute again.
    AdminHelperClient::locationMessage.reset();
}
}  // namespace signing_identity_testing

namespace ControlServiceLauncher {

// None covers both a match and any failure along the way, so callers can't take it as proof that
// the signatures agree.
std::optional<std::string> registeredProgramSigning(const std::string& target, const std::filesystem::path& program) {
    platform::ProcessResult result;
    try {
        result = platform::runProcess(platform::toolPath(kLaunchctlPath), {"print", target});
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (result.exitStatus != 0) return std::nullopt;
    const auto recorded = parseRecordedSigningRequirement(stringFromProcessOutput(result.standardOutput));
    if (!recorded) return std::nullopt;
    const auto information = security::signingInformationForExecutable(program);
    if (!information) return std::nullopt;
    // Stays empty when neither requirement is satisfied, and the category comparison is then left
    // out.
    std::optional<std::int64_t> category;
    if (satisfies(kDeveloperIDRequirement, *information)) category = 6;
    else if (satisfies(kDevelopmentRequirement, *information)) category = 3;
    // Turns an empty identifier or team into an absent one, because describeSigningMismatch would
    // compare an empty string and report it as a difference.
    const auto text = [](const std::string& value) { return value.empty() ? std::nullopt : std::optional(value); };
    return describeSigningMismatch(text(information->identifier), text(information->teamIdentifier), category,
                                   *recorded);
}

std::optional<std::string> registeredSigningMismatch() {
    if (!isAgentInstalled()) return std::nullopt;
    const auto executable = serviceExecutableURL();
    if (!executable) return std::nullopt;
    return registeredProgramSigning(launchdTarget(), *executable);
}

}  // namespace ControlServiceLauncher

}  // namespace corvane::app
