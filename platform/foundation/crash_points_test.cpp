/*
 * Passes crash points in forked children, so that the SIGKILL ends a child and the test process
 * can read how it ended.
 */
#include "platform/foundation/crash_points.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// How a child that passes `point` ends: none when it returns from it.
std::optional<int> signalOfChildPassing(const char* point) {
    const pid_t child = ::fork();
    if (child == 0) {
        crashPoint(point);
        ::_exit(0);
    }
    int status = 0;
    // -1 is no signal number, so a failed wait matches neither a clean return nor SIGKILL.
    if (::waitpid(child, &status, 0) != child) return -1;
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return std::nullopt;
}

class CrashPointTest : public ::testing::Test {
protected:
    void name(const std::string& contents) {
        fs::create_directories(file_.parent_path());
        writeFileAtomically(file_, contents);
    }
    testing::TempHome home_;
    // Declared after home_ because members are initialized in order and this path is built from
    // it.
    fs::path file_ = home_.systemRoot() / "var/db/corvane-crash-point.json";
};

TEST_F(CrashPointTest, APointReturnsUnlessTheHookNamesIt) {
    EXPECT_EQ(signalOfChildPassing("import copy"), std::nullopt) << "no hook file";
    // Another name, a value that is no string, a document that is no object and unparsable text
    // must each let the child return.
    for (const char* contents : {R"({"point": "import enter"})", R"({"point": 3})", "[\"import copy\"]", "not json"}) {
        name(contents);
        EXPECT_EQ(signalOfChildPassing("import copy"), std::nullopt) << contents;
    }
}

TEST_F(CrashPointTest, TheNamedPointEndsTheProcessWithSIGKILL) {
    name(R"({"point": "move copy"})");
    EXPECT_EQ(signalOfChildPassing("move copy"), SIGKILL);
}

}  // namespace
}  // namespace corvane::platform
