// The links "/usr/local/bin/corvane" and "/usr/local/bin/tarn" to the
// command-line tool of the copy of the application the helper belongs to.
// Links made by root in a folder on every user's search path: the helper
// refuses a tool or a link folder that a non-administrator could change, and
// only ever replaces or deletes links of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/foundation/unique_fd.h"

namespace corvane::HelperCLISymlink {

inline constexpr std::string_view kSymlinkErrorDomain = "com.halvorn.corvane.adminhelper.HelperCLISymlink";
enum class SymlinkErrorCode : long { cliMissing = 1, failed = 2 };
constexpr std::string_view errorDomain(SymlinkErrorCode) { return kSymlinkErrorDomain; }

class SymlinkError : public platform::Error {
public:
    // "The bundled 'corvane' tool isn't at <path>."
    static SymlinkError cliMissing(const std::string& path);
    static SymlinkError failed(std::string message);

private:
    SymlinkError(SymlinkErrorCode code, std::string description);
};

// The tool beside the helper's own executable (links in its path resolved).
std::filesystem::path toolPath();

void install();
void remove();

// An open descriptor of "/usr/local/bin" after its checks, or none when a
// folder is missing and `createMissing` is false.
std::optional<platform::UniqueFd> checkLinkFolder(bool createMissing);

namespace helper_cli_symlink_testing {
// Stands for the helper's own executable (empty: the running program).
void setExecutablePath(std::filesystem::path path);
}  // namespace helper_cli_symlink_testing

}  // namespace corvane::HelperCLISymlink
