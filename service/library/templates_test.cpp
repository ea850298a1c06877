/*
 * Converts VMs in a temporary library through handleSetIsTemplate and checks the outcome where it
 * shows: in the reply, in the flag and place of the bundle on disk, and in the filed records.
 * Refusals are compared by their full text, so a changed wording or a changed order of the checks
 * fails a test. Linked clones are built by hand as layer stacks in a config that points at another
 * VM's id and file name.
 */
#include "service/library/templates.h"

#include "service/library/library_test_fixture.h"

namespace corvane::service {
namespace {

using namespace library_testing;

class TemplatesTest : public LibraryTest {
protected:
    VMConfig templateNamed(const std::string& name) {
        VMConfig config = configNamed(name);
        config.isTemplate = true;
        // This format makes the VM's current disk "disk.asif", the file cloneOf names by default,
        // so such a clone blocks the way back to a VM.
        config.diskFormat = DiskFormat::asif;
        return config;
    }
    // A linked clone whose bottom layer is `file` of `owner`'s bundle.
    VMConfig cloneOf(const std::string& name, const VMConfig& owner, const std::string& file = "disk.asif") {
        VMConfig clone = configNamed(name);
        clone.diskFormat = DiskFormat::asif;
        DiskLayerRef base;
        base.vmID = owner.id;
        base.fileName = file;
        clone.bootDiskLayers = DiskLayerStack{{base}, "overlay-0000000a.asif", owner.id, std::nullopt};
        return clone;
    }
    fs::path templates() const { return root_ / "Templates"; }
};

TEST_F(TemplatesTest, AVMBecomesATemplateInTheTemplatesFolderAndBack) {
    const VMConfig vm = configNamed("Base");
    putVM(vm);
    const auto templated = handleSetIsTemplate(context_, "Base", true);
    EXPECT_EQ(templated.state, "templated");
    EXPECT_EQ(templated.vmID, vm.id.string());
    EXPECT_EQ(fs::path(*templated.bundlePath), templates() / "Base.corvane");
    EXPECT_TRUE(configAt(templates() / "Base.corvane").isTemplate);
    EXPECT_FALSE(fs::exists(root_ / "Base.corvane"));

    // Resolving the name again has to find the bundle in its new folder.
    const auto untemplated = handleSetIsTemplate(context_, "Base", false);
    EXPECT_EQ(untemplated.state, "untemplated");
    EXPECT_EQ(fs::path(*untemplated.bundlePath), root_ / "Base.corvane");

    const auto all = records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].title, "Converted \"Base\" to a template");
    EXPECT_EQ(all[1].title, "Converted \"Base\" to a VM");
    EXPECT_EQ(all[0].kind, DurableOperationKind::templateChange);
    EXPECT_FALSE(all[0].detail);
    EXPECT_EQ(all[0].vmName, "Base");
}

TEST_F(TemplatesTest, ATakenNameInTheTargetFolderGivesTheNextSuffix) {
    putVM(templateNamed("Base"), {}, templates());
    const VMConfig vm = configNamed("Base");
    putVM(vm);
    // Asked for by id, because two VMs are now called "Base".
    const auto reply = handleSetIsTemplate(context_, vm.id.string(), true);
    EXPECT_EQ(fs::path(*reply.bundlePath), templates() / "Base-2.corvane");
}

TEST_F(TemplatesTest, ABundleOutsideEveryLocationChangesItsFlagAndStays) {
    const fs::path elsewhere = home_.home() / "Elsewhere";
    fs::create_directories(elsewhere);
    // The earlier function is copied first, so the new one extends it and doesn't call itself. The
    // extra folder lets the VM be resolved, but no storage location covers it, so the bundle has
    // no Templates folder to go to.
    const auto roots = context_.roots;
    context_.roots = [roots, elsewhere] {
        auto all = roots();
        all.push_back(elsewhere);
        return all;
    };
    const fs::path bundle = putVM(configNamed("Loose"), {}, elsewhere);
    const auto reply = handleSetIsTemplate(context_, "Loose", true);
    EXPECT_EQ(fs::path(*reply.bundlePath), bundle);
    EXPECT_TRUE(configAt(bundle).isTemplate);
}

TEST_F(TemplatesTest, ClonesReadingTheCurrentDiskKeepItATemplate) {
    const VMConfig base = templateNamed("Tmpl");
    putVM(base, {}, templates());
    putVM(cloneOf("Only", base));
    EXPECT_EQ(errorOf([&] { handleSetIsTemplate(context_, "Tmpl", false); }),
              "\"Only\" was made from \"Tmpl\", so it has to stay a template. Flatten or delete it first.");
    // Five clones now read the disk. Three are named and two counted, and "Only" falls among the
    // counted although it was put first.
    for (const std::string name : {"B", "C", "D", "E"}) putVM(cloneOf(name, base));
    EXPECT_EQ(errorOf([&] { handleSetIsTemplate(context_, "Tmpl", false); }),
              "\"B\", \"C\", \"D\" and 2 more were made from \"Tmpl\", so it has to stay a template. Flatten or "
              "delete them first.");
    EXPECT_TRUE(configAt(templates() / "Tmpl.corvane").isTemplate);
    // The refusal comes before both the config edit and the record, so neither leaves a trace.
    EXPECT_TRUE(records().empty());
}

TEST_F(TemplatesTest, ClonesOfOlderLayersOnlyDoNotCount) {
    const VMConfig base = templateNamed("Tmpl");
    putVM(base, {}, templates());
    // The clone reads an older layer, while the VM writes "disk.asif", so going back to a VM
    // changes nothing under the clone.
    putVM(cloneOf("Old", base, "layer-1.asif"));
    EXPECT_EQ(handleSetIsTemplate(context_, "Tmpl", false).state, "untemplated");
}

TEST_F(TemplatesTest, RefusalsComeInTheirOrderAndChangeNothing) {
    const VMConfig owner = configNamed("Owner");
    putVM(owner);
    putVM(cloneOf("Linked", owner));
    EXPECT_EQ(errorOf([&] { handleSetIsTemplate(context_, "Linked", true); }),
              "Creating a template isn't available for \"Linked\" because it's a linked clone — part of its disk "
              "lives in the VM it was forked from.");

    const VMConfig vm = configNamed("Busy");
    // A saved session and, from the next line on, a running VM both stand in the way, so the
    // message shows which check comes first.
    const fs::path bundle = putVM(vm, {"state.vzsave"});
    running_.insert(vm.id.string());
    EXPECT_EQ(errorOf([&] { handleSetIsTemplate(context_, "Busy", true); }),
              "Stop the VM before converting it to a template.");
    // The wording follows the requested value and not the VM's present flag: "Busy" is no template
    // here.
    EXPECT_EQ(errorOf([&] { handleSetIsTemplate(context_, "Busy", false); }),
              "Stop the VM before converting it to a VM.");
    running_.clear();
    EXPECT_EQ(errorOf([&] { handleSetIsTemplate(context_, "Busy", true); }),
              "\"Busy\" has a suspended session. Resume and shut it down, or discard the saved state, before making "
              "it a template.");
    EXPECT_FALSE(configAt(bundle).isTemplate);
    fs::remove(bundle / "state.vzsave");
    EXPECT_EQ(handleSetIsTemplate(context_, "Busy", true).state, "templated");
}

TEST(ReaderNamesPhraseTest, NamesAtMostThreeAndCountsTheRest) {
    EXPECT_EQ(readerNamesPhrase({"A"}), "\"A\" was");
    EXPECT_EQ(readerNamesPhrase({"A", "B"}), "\"A\", \"B\" were");
    // Four names make the shortest list that gets a count.
    EXPECT_EQ(readerNamesPhrase({"A", "B", "C", "D"}), "\"A\", \"B\", \"C\" and 1 more were");
}

}  // namespace
}  // namespace corvane::service
