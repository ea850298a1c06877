// Code identity: who a process is, for the peer checks of the control
// service, the helper and their clients, and the requirement texts those
// checks are written in.
//
// Identity is per executable. The executable must lie inside an installed
// Corvane tree (an application bundle with the identifier
// "com.halvorn.corvane") that no other user can write; its identity is then
//   - a program in "<X>.app/Contents/MacOS/": X.app's Info.plist;
//   - a bare program in "Contents/Helpers/" with its own property list
//     beside it ("<name>-Info.plist", as CorvaneService has): that list;
//   - a bare program in "Contents/Helpers/" without one (the command-line
//     tool): its file name as identifier, the holding bundle's team.
// Every list the build writes carries `CorvaneTeamIdentifier` (one value per
// build) and `CorvaneDeveloperID`. A program outside any such tree, or in a
// tree without a team identifier, is unsigned.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"

namespace corvane::security {

// The domain of code-signing failures and its codes (OSStatus values of the
// platform's code-signing services).
inline constexpr std::string_view kSecurityErrorDomain = "NSOSStatusErrorDomain";
enum class SecurityErrorCode : long {
    unsigned_ = -67062,          // errSecCSUnsigned: the code carries no signature
    requirementInvalid = -67052, // errSecCSReqInvalid: a requirement text that doesn't compile
    requirementFailed = -67050,  // errSecCSReqFailed: the code doesn't satisfy the requirement
    noSuchCode = -67065,         // errSecCSNoSuchCode: no process with that pid (or it is gone)
};
constexpr std::string_view errorDomain(SecurityErrorCode) { return kSecurityErrorDomain; }

// The default team identifier of the build (the cache variable
// CORVANE_TEAM_IDENTIFIER overrides what the build writes).
inline constexpr std::string_view kDefaultTeamIdentifier = "T7QKDM4RZP";

// What the signature of an executable says.
struct SigningInformation {
    std::filesystem::path executable;      // links resolved
    std::filesystem::path installedTree;   // the Corvane.app that holds it
    std::string identifier;                // the signing identifier
    std::string teamIdentifier;            // never empty: without one the code is unsigned
    bool developerID = false;              // CorvaneDeveloperID of its list
    std::optional<std::string> uniqueHash; // the unique code hash (code_hash.h)
};

// The signing information of the program at `executable` (links resolved
// first), read now. None when it is unsigned: outside an installed tree, in
// a tree some other user can write (a folder or the file owned by another
// user than the caller's or root, or writable by group or others), or
// without a team identifier.
std::optional<SigningInformation> signingInformationForExecutable(const std::filesystem::path& executable);

// The same for a running process: its executable as /proc/<pid>/exe names it
// at the moment of the call. None also when the process is gone.
std::optional<SigningInformation> signingInformation(pid_t pid);

// The same, as the answer remembered for the executable itself, shared
// rather than copied (null when unsigned or gone): for checks that only
// read it, such as a listener's on every connection.
std::shared_ptr<const SigningInformation> sharedSigningInformation(pid_t pid);

// The running program's own signing information.
std::optional<SigningInformation> ownSigningInformation();

// A compiled requirement. The grammar understood is the one the system's
// requirement texts use: `anchor apple generic`, `identifier "x"`,
// `certificate leaf[subject.OU] = "T"`, the certificate-field clauses of the
// Developer ID and development requirements (`certificate 1[field.<oid>]
// exists`, `certificate leaf[field.<oid>] exists`), `and`, `or`, `not`/`!`
// and parentheses. Anything else fails to compile.
class Requirement {
public:
    // Throws platform::Error (SecurityErrorCode::requirementInvalid) when the
    // text doesn't compile.
    static Requirement compile(std::string_view text);

    const std::string& text() const;
    // Whether code with this signing information satisfies the requirement.
    // `anchor apple generic` holds for any signed code (installed-tree checks
    // passed), `identifier` matches the identifier, `subject.OU` the team,
    // the Developer ID fields the Developer ID flag, the development fields
    // signed code without it.
    bool isSatisfiedBy(const SigningInformation& information) const;

    struct Node;

private:
    Requirement() = default;
    std::string text_;
    std::shared_ptr<const Node> root_;
};

// Checks a running process against a requirement, reading its executable
// now. Throws platform::Error: noSuchCode when the process is gone, unsigned_
// when it is unsigned, requirementFailed when it doesn't satisfy it.
void checkProcess(pid_t pid, const Requirement& requirement);
// The same, answering instead of throwing.
bool processSatisfies(pid_t pid, const Requirement& requirement);

namespace security_testing {

// Makes signingInformation(pid) answer `information` (none: unsigned) for
// that pid instead of looking at its executable, until clearOverrides().
// Process-wide.
void setSigningInformationOverride(pid_t pid, std::optional<SigningInformation> information);
void clearOverrides();

}  // namespace security_testing

}  // namespace corvane::security
