#include "service/dispatch/nvram_op.h"

#include <gtest/gtest.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vz/errors.h"
#include "platform/vz/nvram_variables.h"

namespace corvane::service {
namespace {

using nlohmann::json;

constexpr const char* kUnavailable = "This version of macOS doesn't expose NVRAM editing for virtual machines.";

class NVRAMOpChild : public ::testing::Test {
protected:
    NVRAMOpChild()
        : aux_(dir_.path() / "aux.bin"),
          storage_(vz::MacAuxiliaryStorage::create(aux_, vz::MacHardwareModel::make("VirtualMac2,1"))) {}

    platform::ProcessResult run(std::vector<std::string> arguments) const {
        return platform::runProcess(CORVANE_NVRAM_OP_CHILD, arguments);
    }
    std::vector<std::string> args(std::vector<std::string> rest) const {
        rest.insert(rest.begin(), aux_.string());
        return rest;
    }

    testing::TempDir dir_;
    std::filesystem::path aux_;
    std::shared_ptr<vz::MacAuxiliaryStorage> storage_;
};

TEST_F(NVRAMOpChild, PrintsOneCompactObjectOfEveryVariable) {
    storage_->setVariable("bytes", std::string("\x01\xAB", 2));
    storage_->setVariable("utf8", "-v keepsyms=1");
    storage_->setVariable("empty", "");
    vz::writeNVRAMTextVariable(*storage_, "boot-args", "serial=3");

    const auto result = run(args({"list", "ignored", "extra"}));
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
    ASSERT_FALSE(result.standardOutput.empty());
    EXPECT_NE(result.standardOutput.back(), '\n');
    EXPECT_EQ(result.standardOutput, json::parse(result.standardOutput).dump()) << "compact, not indented";
    EXPECT_EQ(json::parse(result.standardOutput),
              json({{"variables",
                     {{"bytes", "01ab"}, {"utf8", "-v keepsyms=1"}, {"empty", ""}, {"boot-args", "serial=3"}}}}));
}

TEST_F(NVRAMOpChild, SetAndRemovePrintTheWholeSetAfterTheChange) {
    storage_->setVariable("keep", "1");
    auto result = run(args({"set", "boot-args", "-v"}));
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(json::parse(result.standardOutput), json({{"variables", {{"keep", "1"}, {"boot-args", "-v"}}}}));

    result = run(args({"remove", "boot-args"}));
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(json::parse(result.standardOutput), json({{"variables", {{"keep", "1"}}}}));

    // Removing a name that holds nothing leaves the set as it is.
    result = run(args({"remove", "never-set"}));
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(json::parse(result.standardOutput), json({{"variables", {{"keep", "1"}}}}));
}

TEST_F(NVRAMOpChild, WrongCommandLinesExitWithTwo) {
    const struct {
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {{}, "usage: nvram-op <aux.bin> list|set <name> <value>|remove <name>"},
        {{aux_.string()}, "usage: nvram-op <aux.bin> list|set <name> <value>|remove <name>"},
        {args({"set", "boot-args"}), "unknown nvram operation"},
        {args({"set", "a", "b", "c"}), "unknown nvram operation"},
        {args({"remove"}), "unknown nvram operation"},
        {args({"remove", "a", "b"}), "unknown nvram operation"},
        {args({"dump"}), "unknown nvram operation"},
    };
    for (const auto& c : cases) {
        const auto result = run(c.arguments);
        EXPECT_EQ(result.exitStatus, 2) << c.error;
        EXPECT_EQ(result.standardOutput, json({{"error", c.error}}).dump());
    }
    // A set refused for its argument count changed nothing.
    EXPECT_EQ(storage_->variables().count("boot-args"), 0U);
}

TEST_F(NVRAMOpChild, SwitchesInTheFileFailWithOne) {
    using vz::kAllNVRAMVariablesSelector, vz::kSetNVRAMValueSelector, vz::kRemoveNVRAMVariableSelector;
    const struct {
        vz::NVRAMSwitches switches;
        std::vector<std::string> operation;
    } cases[] = {
        {{.missing = {std::string(kAllNVRAMVariablesSelector)}}, {"list"}},
        {{.missing = {std::string(kSetNVRAMValueSelector)}}, {"set", "a", "b"}},
        {{.missing = {std::string(kRemoveNVRAMVariableSelector)}}, {"remove", "a"}},
        {{.answersFalse = {std::string(kSetNVRAMValueSelector)}}, {"set", "a", "b"}},
        {{.answersFalse = {std::string(kRemoveNVRAMVariableSelector)}}, {"remove", "a"}},
        // A set that worked still fails when the listing after it is missing.
        {{.missing = {std::string(kAllNVRAMVariablesSelector)}}, {"set", "a", "b"}},
    };
    for (const auto& c : cases) {
        vz::writeNVRAMSwitches(*storage_, c.switches);
        const auto result = run(args(c.operation));
        EXPECT_EQ(result.exitStatus, 1) << c.operation[0];
        EXPECT_EQ(result.standardOutput, json({{"error", kUnavailable}}).dump()) << c.operation[0];
    }
}

TEST_F(NVRAMOpChild, FrameworkErrorsPassTheirText) {
    storage_->setFault("write", vz::vzError(vz::VZErrorCode::internalError, "The NVRAM is locked."));
    auto result = run(args({"set", "a", "b"}));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, json({{"error", "The NVRAM is locked."}}).dump());

    // A file that isn't auxiliary storage fails in the method, not before it.
    const auto bogus = dir_.path() / "other.bin";
    result = run({bogus.string(), "list"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_TRUE(json::parse(result.standardOutput).contains("error"));
}

TEST_F(NVRAMOpChild, ACrashInsideAMethodEndsTheChildBySignal) {
    vz::writeNVRAMSwitches(*storage_, {.crashes = {{std::string(vz::kAllNVRAMVariablesSelector), SIGSEGV}}});
    const auto result = run(args({"list"}));
    EXPECT_EQ(result.exitStatus, 128 + SIGSEGV);
    EXPECT_EQ(result.standardOutput, "");
}

TEST(MacNVRAM, FailureIsEqualByCaseAndReadsAsAFullSentence) {
    using MacNVRAM::Failure, MacNVRAM::FailureError;
    EXPECT_EQ(FailureError(Failure::unavailable), FailureError(Failure::unavailable));
    EXPECT_STREQ(FailureError(Failure::unavailable).what(), kUnavailable);
    EXPECT_EQ(MacNVRAM::printableData(std::string("\x01\xAB", 2)), "01ab");
    EXPECT_EQ(MacNVRAM::printableData("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace corvane::service
