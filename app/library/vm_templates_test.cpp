/*
 * Checks the library's user actions in two ways. A table of actions runs through shared tests that
 * compare the request, the time-out and the wording of refusals and broken connections; separate
 * tests then cover the guards, the reloads and where the sidebar shows a converted or copied
 * bundle. Records are loaded with serve, an action's reply is scripted on the service, and
 * listNext sets what the next reload lists. The fixture also collects sent requests, change
 * notices and revealed paths for the checks.
 */
#include "app/library/copies_test_fixture.h"

namespace corvane::app {
namespace {

using namespace copies_testing;
using Field = VMLibrary::Field;

const UUID kVM = *UUID::parse("AAAAAAAA-1111-2222-3333-444444444444");
const UUID kRunning = *UUID::parse("BBBBBBBB-1111-2222-3333-444444444444");
const UUID kTemplate = *UUID::parse("CCCCCCCC-1111-2222-3333-444444444444");
const UUID kLocation = *UUID::parse("DDDDDDDD-1111-2222-3333-444444444444");
const UUID kCopy = *UUID::parse("EEEEEEEE-1111-2222-3333-444444444444");

// One user action of this area: what it sends, with which time-out, and the
// message it shows for a refusal with and without the service's text.
struct ActionCase {
    std::string name;
    // Starts the action on a given library. It is a function and not a ready coroutine because the
    // tests run each case more than once.
    std::function<asio::awaitable<void>(VMLibrary&)> act;
    // The request kind, which two cases may share: both conversions send setIsTemplate.
    std::string kind;
    Json arguments;
    double timeout;
    // Expected when the refusal carries no text of its own.
    std::string fallback;
    // The message around the refusal's text.
    std::function<std::string(const std::string&)> worded = [](const std::string& text) { return text; };
};

// Actions that hand the reply straight to the decoder (cloneVM, createVMFromTemplate and importVM)
// expect its general fallback; the others expect one that names their request. Optional arguments
// appear in the expected JSON only where the action passes a value.
std::vector<ActionCase> actionCases()
{
    // Attaching the agent image is the one case that wraps the refusal's text in a sentence, so
    // “The disk is full.” is expected in the middle of a longer message.
    const auto attachWording = [](const std::string& text) {
        return "Could not attach agent image at runtime: " + text +
               ". It will be available on next boot if Guest Tools are enabled.";
    };
    return {
        {"convertToTemplate", [](VMLibrary& l) { return l.convertToTemplate(kVM); }, "setIsTemplate",
         {{"vmID", kVM.string()}, {"value", true}}, 30, "CorvaneService setIsTemplate failed."},
        {"convertToVM", [](VMLibrary& l) { return l.convertToVM(kTemplate); }, "setIsTemplate",
         {{"vmID", kTemplate.string()}, {"value", false}}, 30, "CorvaneService setIsTemplate failed."},
        {"cloneVM", [](VMLibrary& l) { return l.cloneVM(kVM, "Copy", kLocation); }, "cloneVM",
         {{"sourceID", kVM.string()}, {"newName", "Copy"}, {"locationID", kLocation.string()}}, 21600,
         "CorvaneService returned an error."},
        {"linkedClone", [](VMLibrary& l) { return l.linkedClone(kVM, "Fork", std::nullopt); }, "linkedCloneVM",
         {{"sourceID", kVM.string()}, {"newName", "Fork"}}, 120, "CorvaneService linkedCloneVM failed."},
        {"createVMFromTemplate",
         [](VMLibrary& l) { return l.createVMFromTemplate(kTemplate, "New", std::nullopt, std::string("tux")); },
         "cloneVM", {{"sourceID", kTemplate.string()}, {"newName", "New"}, {"asVM", true}, {"iconName", "tux"}}, 21600,
         "CorvaneService returned an error."},
        {"exportVM", [](VMLibrary& l) { return l.exportVM(kVM, "/Users/test/Exports"); }, "exportVM",
         {{"vmID", kVM.string()}, {"destinationFolder", "/Users/test/Exports"}}, 21600,
         "CorvaneService exportVM failed."},
        {"importVM", [](VMLibrary& l) { return l.importVM("/Volumes/USB/Old.corvanevm", std::nullopt, false); },
         "importVM", {{"sourcePath", "/Volumes/USB/Old.corvanevm"}, {"move", false}}, 21600,
         "CorvaneService returned an error."},
        {"migrateVM", [](VMLibrary& l) { return l.migrateVM(kVM, kLocation, true); }, "migrateVM",
         {{"vmID", kVM.string()}, {"destinationLocationID", kLocation.string()}, {"warm", true}}, 21600,
         "CorvaneService migrate failed."},
        {"moveToTrash", [](VMLibrary& l) { return l.moveToTrash(kVM); }, "moveToTrash", {{"vmID", kVM.string()}}, 30,
         "CorvaneService moveToTrash failed."},
        {"installMacOS", [](VMLibrary& l) { return l.installMacOS(kVM, "/Users/test/restore.ipsw"); }, "installMacOS",
         {{"vmID", kVM.string()}, {"ipswPath", "/Users/test/restore.ipsw"}}, 30,
         "CorvaneService installMacOS failed."},
        {"attachGuestTools", [](VMLibrary& l) { return l.attachGuestTools(kRunning); }, "attachAgentImage",
         {{"selector", kRunning.string()}}, 30, "CorvaneService agent attach failed.", attachWording},
        {"cancelTransfer", [](VMLibrary& l) { return l.cancelTransfer(kRunning, std::nullopt); }, "cancelTransfer",
         {{"selector", kRunning.string()}}, 10, "CorvaneService transfer cancel failed."},
    };
}

// Provides a stopped VM, a running one and a template, so that each case in the table finds a
// record that passes its guard.
struct ActionTableTest : CopiesTest {
    ActionTableTest()
    {
        serve({listed(kVM, "Debian"), listed(kRunning, "Fedora", false, "running"),
               listed(kTemplate, "Base", true)});
    }
};

TEST_F(ActionTableTest, EachActionSendsItsRequestAndWordsARefusal)
{
    for (const auto& action : actionCases()) {
        SCOPED_TRACE(action.name);
        for (const bool withText : {true, false}) {
            // One pass refuses with a text, the other with a default response that has none and so
            // calls for the fallback.
            service.answer(action.kind, withText ? Answer::failure("The disk is full.")
                                                 : Answer::response(CorvaneResponse{}));
            // Sent requests pile up across passes and cases that share a kind, so the test looks
            // for one more than before, not for a fixed number.
            const auto before = sent(action.kind).size();
            const auto loadsBefore = loads();
            run(action.act(*library));
            const auto requests = sent(action.kind);
            ASSERT_EQ(requests.size(), before + 1);
            EXPECT_EQ(requests.back().arguments, action.arguments);
            EXPECT_EQ(requests.back().timeout, action.timeout);
            EXPECT_EQ(library->currentError(), action.worded(withText ? "The disk is full." : action.fallback));
            // Exactly one error per refusal: a second one would be waiting here.
            EXPECT_TRUE(library->pendingErrors().empty());
            // A refusal reloads nothing.
            EXPECT_EQ(loads(), loadsBefore);
            // Clears the error so that the next pass can't succeed on a leftover one.
            library->presentError(std::nullopt);
        }
    }
}

TEST_F(ActionTableTest, ATransportFailureShowsItsDescription)
{
    for (const auto& action : actionCases()) {
        SCOPED_TRACE(action.name);
        // The connection closes without a reply, so the action gets an exception and no response.
        service.answer(action.kind, Answer::closing());
        run(action.act(*library));
        ASSERT_TRUE(library->currentError());
        EXPECT_FALSE(library->currentError()->empty());
        // The message has to describe the broken connection. A text naming the request, as the
        // refusal fallbacks do, would be wrong here.
        EXPECT_EQ(library->currentError()->find("CorvaneService " + action.kind), std::string::npos);
        library->presentError(std::nullopt);
    }
}

TEST_F(ActionTableTest, AnIDWithoutARecordSendsNothingAndShowsNothing)
{
    // A fresh random id matches none of the three records, so each action has to stop at its
    // lookup.
    const UUID unknown = UUID::random();
    run(library->convertToTemplate(unknown));
    run(library->convertToVM(unknown));
    run(library->cloneVM(unknown, "Copy", std::nullopt));
    run(library->linkedClone(unknown, "Fork", std::nullopt));
    run(library->createVMFromTemplate(unknown, "New", std::nullopt, std::nullopt));
    run(library->exportVM(unknown, "/tmp"));
    run(library->migrateVM(unknown, kLocation, false));
    run(library->moveToTrash(unknown));
    run(library->installMacOS(unknown, "/tmp/r.ipsw"));
    run(library->attachGuestTools(unknown));
    run(library->transferFiles(unknown, {"/tmp/a.txt"}));
    EXPECT_TRUE(actionKinds().empty());
    EXPECT_FALSE(library->currentError());
    // The move and the transfer must not leave a progress entry behind either.
    EXPECT_TRUE(library->activeOperations().empty());
}

TEST_F(CopiesTest, ASuspendedVMIsNotConvertedAndAStoppedOneBecomesAFirstTemplate)
{
    // The second VM is stopped in this test despite its constant's name, so it is the one that can
    // be converted.
    serve({listed(kVM, "Debian", false, "suspended"), listed(kRunning, "Fedora"), listed(kTemplate, "Base", true)});
    run(library->convertToTemplate(kVM));
    EXPECT_EQ(library->currentError(), "Stop the VM before converting it to a template.");
    // The guard answers locally: the message appears and no request is sent.
    EXPECT_TRUE(actionKinds().empty());
    library->presentError(std::nullopt);

    // An empty payload will do, since setIsTemplate never decodes it.
    service.answer("setIsTemplate", Answer::response(CorvaneResponse::success(Bytes(std::string("{}")))));
    // The reload lists the converted bundle with its template flag set, as the service would after
    // the change.
    listNext({listed(kVM, "Debian"), listed(kRunning, "Fedora", true), listed(kTemplate, "Base", true)});
    run(library->convertToTemplate(kRunning));
    EXPECT_FALSE(library->currentError());
    const auto& vms = library->vmOrder();
    // The id must leave the VM order as well as enter the template order; otherwise both would
    // hold it.
    EXPECT_EQ(std::find(vms.begin(), vms.end(), kRunning), vms.end());
    ASSERT_FALSE(library->templateOrder().empty());
    EXPECT_EQ(library->templateOrder().front(), kRunning);
    EXPECT_EQ(library->sidebarCategory(), SidebarCategory::templates);
    EXPECT_EQ(library->selectedTemplateID(), kRunning);
    // The flag, then a load without snapshots.
    EXPECT_EQ(sent("library").back().arguments["includeSnapshots"], false);
}

TEST_F(CopiesTest, ATemplateConvertedBackIsSelectedFirstAmongVMs)
{
    serve({listed(kVM, "Debian"), listed(kTemplate, "Base", true)});
    // The reload lists the former template as a plain VM.
    listNext({listed(kVM, "Debian"), listed(kTemplate, "Base")});
    run(library->convertToVM(kTemplate));
    EXPECT_EQ(library->vmOrder().front(), kTemplate);
    const auto& templates = library->templateOrder();
    EXPECT_EQ(std::find(templates.begin(), templates.end(), kTemplate), templates.end());
    EXPECT_EQ(library->sidebarCategory(), SidebarCategory::vms);
    EXPECT_EQ(library->selectedVMID(), kTemplate);

    // A VM is no template to convert back: silently nothing.
    run(library->convertToVM(kVM));
    // Still the one request from the first conversion: the plain VM was turned away by the guard.
    EXPECT_EQ(sent("setIsTemplate").size(), 1u);
    EXPECT_FALSE(library->currentError());
}

TEST_F(CopiesTest, AFailedReloadAfterTheFlagChangedLeavesOrdersAndSelection)
{
    serve({listed(kVM, "Debian"), listed(kTemplate, "Base", true)});
    library->setSelectedVMID(kVM);
    const auto vmOrder = library->vmOrder();
    const auto templateOrder = library->templateOrder();
    // The service accepts the flag, but every load after it fails.
    service.answer("library", Answer::failure("The library is locked."));
    // False although the flag was accepted, because the result covers the reload too.
    EXPECT_FALSE(run(library->setIsTemplate(kVM, true)));
    library->presentError(std::nullopt);
    run(library->convertToTemplate(kVM));
    EXPECT_EQ(library->currentError(), "The library is locked.");
    // convertToTemplate stops on that false before it touches an order or the selection, so all of
    // them match the values saved above.
    EXPECT_EQ(library->vmOrder(), vmOrder);
    EXPECT_EQ(library->templateOrder(), templateOrder);
    EXPECT_EQ(library->sidebarCategory(), SidebarCategory::vms);
    EXPECT_EQ(library->selectedVMID(), kVM);
    EXPECT_FALSE(library->selectedTemplateID());
}

TEST_F(CopiesTest, AFullCloneIsShownWhereItsKindBelongs)
{
    serve({listed(kVM, "Debian"), listed(kTemplate, "Base", true)});
    // A copy that is a template.
    service.answer("cloneVM", mutation(kCopy.string()));
    // The copy is listed as a template, which is what sends cloneVM to the template sidebar.
    listNext({listed(kVM, "Debian"), listed(kTemplate, "Base", true), listed(kCopy, "Base copy", true)});
    run(library->cloneVM(kTemplate, "Base copy", std::nullopt));
    EXPECT_EQ(library->sidebarCategory(), SidebarCategory::templates);
    EXPECT_EQ(library->selectedTemplateID(), kCopy);
    EXPECT_EQ(library->templateOrder().front(), kCopy);
    // A plain clone doesn't ask for a VM, so the key is absent and not false.
    EXPECT_FALSE(sent("cloneVM").back().arguments.contains("asVM"));

    // A copy the reload doesn't list yet is shown as a VM.
    const UUID later = UUID::random();
    service.answer("cloneVM", mutation(later.string()));
    run(library->cloneVM(kVM, "Debian copy", std::nullopt));
    EXPECT_EQ(library->sidebarCategory(), SidebarCategory::vms);
    EXPECT_EQ(library->selectedVMID(), later);
    EXPECT_EQ(library->vmOrder().front(), later);

    // A reply without a usable id: reloaded, the selection stays.
    listNext({listed(kVM, "Debian"), listed(kTemplate, "Base", true), listed(kCopy, "Base copy", true),
              listed(later, "Debian copy")});
    // The reload comes before the id is looked at, so one more load is expected even though the id
    // can't be parsed.
    const auto loadsBefore = loads();
    service.answer("cloneVM", mutation(std::string("not an id")));
    run(library->cloneVM(kVM, "Debian copy 2", std::nullopt));
    EXPECT_EQ(loads(), loadsBefore + 1);
    EXPECT_EQ(library->selectedVMID(), later);

    // ok without a payload.
    service.answer("cloneVM", Answer::raw(R"({"ok":true})"));
    run(library->cloneVM(kVM, "Debian copy 3", std::nullopt));
    EXPECT_EQ(library->currentError(), "CorvaneService returned an empty response payload.");
}

TEST_F(CopiesTest, AVMFromATemplateIsAlwaysShownAsAVMAndANonTemplateSendsNothing)
{
    serve({listed(kVM, "Debian"), listed(kTemplate, "Base", true)});
    service.answer("cloneVM", mutation(kCopy.string()));
    // The copy is listed as a template on purpose: createVMFromTemplate ignores the record's kind
    // and must still show it among the VMs.
    listNext({listed(kVM, "Debian"), listed(kTemplate, "Base", true), listed(kCopy, "New", true)});
    run(library->createVMFromTemplate(kTemplate, "New", kLocation, std::nullopt));
    EXPECT_EQ(library->sidebarCategory(), SidebarCategory::vms);
    EXPECT_EQ(library->selectedVMID(), kCopy);
    EXPECT_EQ(sent("cloneVM").back().arguments["locationID"], kLocation.string());
    // No icon was given, so the key is missing from the request.
    EXPECT_FALSE(sent("cloneVM").back().arguments.contains("iconName"));

    run(library->createVMFromTemplate(kVM, "Other", std::nullopt, std::nullopt));
    // Only the earlier request counts: a source that isn't a template is dropped without a
    // message.
    EXPECT_EQ(sent("cloneVM").size(), 1u);
    EXPECT_FALSE(library->currentError());
}

TEST_F(CopiesTest, ALinkedCloneOfARunningVMSendsNothingAndNamesIt)
{
    // The name contains quotation marks itself, which shows that it goes into the message
    // unchanged.
    serve({listed(kVM, "Ubuntu “Noble”", false, "running")});
    run(library->linkedClone(kVM, "Fork", std::nullopt));
    EXPECT_EQ(library->currentError(),
              "Stop “Ubuntu “Noble”” before making a linked clone — forking seals its current disk state.");
    EXPECT_TRUE(actionKinds().empty());
}

TEST_F(CopiesTest, ALinkedCloneIsShownAsAVM)
{
    serve({listed(kVM, "Debian")});
    service.answer("linkedCloneVM", mutation(kCopy.string()));
    // The clone is listed as a template, yet it has to appear as a VM, because linkedClone never
    // reads the kind from the record.
    listNext({listed(kVM, "Debian"), listed(kCopy, "Fork", true)});
    run(library->linkedClone(kVM, "Fork", kLocation));
    EXPECT_EQ(library->sidebarCategory(), SidebarCategory::vms);
    EXPECT_EQ(library->selectedVMID(), kCopy);
    EXPECT_EQ(library->vmOrder().front(), kCopy);
    EXPECT_EQ(sent("linkedCloneVM").back().arguments["locationID"], kLocation.string());
}

TEST_F(CopiesTest, ASuccessfulExportChangesNothing)
{
    serve({listed(kVM, "Debian")});
    library->setSelectedVMID(kVM);
    const auto loadsBefore = loads();
    // Emptied after the setup, so that only changes made by the export could appear in it.
    changes.clear();
    run(library->exportVM(kVM, "/Users/test/Exports"));
    EXPECT_EQ(sent("exportVM").size(), 1u);
    // An export neither reloads the library nor reports a change, which is why the selection and
    // the orders need no check of their own.
    EXPECT_EQ(loads(), loadsBefore);
    EXPECT_TRUE(changes.empty());
    EXPECT_FALSE(library->currentError());
}

TEST_F(CopiesTest, RevealShowsTheBundleOnlyWhenThereIsOne)
{
    // One record has a bundle path and the other has none; both are set directly, without a load
    // from the service.
    LibraryRecord withBundle;
    withBundle.config.id = kVM;
    withBundle.bundlePath = "/Users/test/VMs/Debian.corvanevm";
    LibraryRecord without;
    without.config.id = kRunning;
    library->setRecords({withBundle, without});
    library->revealInFinder(kRunning);
    library->revealInFinder(UUID::random());
    // Neither the record without a path nor the unknown id may reach the viewer callback.
    EXPECT_TRUE(revealed.empty());
    library->revealInFinder(kVM);
    // Exactly one path, which also confirms that the two earlier calls added nothing.
    EXPECT_EQ(revealed, (std::vector<std::filesystem::path>{"/Users/test/VMs/Debian.corvanevm"}));
}

}  // namespace
}  // namespace corvane::app
