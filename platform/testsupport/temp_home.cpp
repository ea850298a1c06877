#include "platform/testsupport/temp_home.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace corvane::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::path(pattern);
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

namespace {
std::optional<std::string> current(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}
void restore(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}
}  // namespace

TempHome::TempHome() : savedHome_(current("HOME")), savedRoot_(current("CORVANE_SYSTEM_ROOT")) {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("CORVANE_SYSTEM_ROOT", root_.path().c_str(), 1);
}

TempHome::~TempHome() {
    restore("HOME", savedHome_);
    restore("CORVANE_SYSTEM_ROOT", savedRoot_);
}

fs::path TempHome::supportDirectory() const {
    fs::path dir = home() / "Library" / "Application Support" / "Corvane";
    fs::create_directories(dir);
    return dir;
}

fs::path testBinaryDirectory() {
    if (const char* dir = std::getenv("CORVANE_TEST_BINARY_DIR"); dir != nullptr && *dir != '\0')
        return fs::path(dir);
    // Run by hand from the build folder's subfolder.
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    for (fs::path p = exe.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
        if (fs::exists(p / "CMakeCache.txt")) return p;
    return fs::current_path();
}

fs::path builtAppBundle() { return testBinaryDirectory() / "Corvane.app"; }

}  // namespace corvane::testing
