// Who this copy of Corvane is signed by, and whether the programs launchd
// holds for it belong to this build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace corvane::app {

// The maker's code-signing team identifier, a setting of the build.
std::string_view makerTeamIdentifier();

// This copy carries the maker's team (computed once per process).
bool isSignedByMakerTeam();

// The requirement pinned on the control service's connections when this copy
// is signed by the maker: the service's identifier and the maker's team.
const std::string& serviceRequirement();

// What launchd recorded for a job in the "LWCR = {" block of its print output.
struct RecordedSigningRequirement {
    std::set<std::string> signingIdentifiers;
    std::set<std::string> teamIdentifiers;
    std::set<std::int64_t> validationCategories;
    friend bool operator==(const RecordedSigningRequirement&, const RecordedSigningRequirement&) = default;
};

// None when there is no block or it yields no usable key.
std::optional<RecordedSigningRequirement> parseRecordedSigningRequirement(std::string_view printOutput);

// "Developer ID" (6), "development-signed" (3), else "category-<n>".
std::string signingCategoryName(std::int64_t category);

// The first difference between this build's identity and the record, in the
// order identifier, team, category; none when they match. An absent value on
// this build's side, or an empty recorded set, never differs.
std::optional<std::string> describeSigningMismatch(const std::optional<std::string>& identifier,
                                                   const std::optional<std::string>& team,
                                                   std::optional<std::int64_t> category,
                                                   const RecordedSigningRequirement& recorded);

namespace AdminHelperClient {

// The requirement pinned on the helper's connection when this copy is signed
// by the maker: the helper's identifier and the maker's team (built once).
const std::string& helperRequirement();

// Absent when this copy is safe for a root helper (only administrators can
// change its helper program and its command-line tool); otherwise the
// sentence shown to the user. Computed once per process.
std::optional<std::string> unsafeLocationMessage();
// The same, worked out for a bundle (tests).
std::optional<std::string> unsafeLocationMessageFor(const std::filesystem::path& bundle);

}  // namespace AdminHelperClient

namespace signing_identity_testing {
// Forgets the location message kept for the process, so that the next use
// computes it again for the bundle then current.
void forgetLocationMessage();
}  // namespace signing_identity_testing

// Whether the helper launchd runs executes this copy's
// "Contents/Helpers/CorvaneAdminHelper" (the job's pid from
// `launchctl print system/com.halvorn.corvane.adminhelper`).
bool helperRunsFromThisCopy();

namespace ControlServiceLauncher {

// A reason when launchd holds the job `target` for a program signed otherwise
// than `program`; none when they match or either side can't be read.
std::optional<std::string> registeredProgramSigning(const std::string& target, const std::filesystem::path& program);
// The same for the service's launch agent, when it is installed and this
// copy has the service executable.
std::optional<std::string> registeredSigningMismatch();

}  // namespace ControlServiceLauncher

}  // namespace corvane::app
