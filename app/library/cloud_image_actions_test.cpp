// The cloud-image, installer and disk actions against the scripted service
// under a temporary HOME: requests, time-outs, refusal texts, the keys held
// while work runs, the list refreshed afterwards and the deferred list.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/library/cloud_image_actions.h"
#include "app/foundation/control_plane_log.h"
#include "app/foundation/service_client.h"
#include "app/library/vm_library_environment.h"
#include "app/testsupport/scripted_service.h"
#include "base/json_coding.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/payloads/install_payloads.h"
#include "protocol/payloads/runner_payloads.h"
#include "protocol/payloads/vm_payloads.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedService;
using Answer = ScriptedService::Answer;

// Runs library actions against a scripted service and compares the requests it recorded with the
// errors, keys, records and selection the library ends up with. The fixture builds both sides anew
// for each test, marks the service reachable and scripts empty default lists, so a test sets just
// the replies it depends on. Actions are coroutines that run() drives to their end, while a
// refresh started in the background needs the main loop to be pumped before its request can be
// seen. Received requests and shown errors pile up within a test, so multi-step tests compare
// counts or clear the error between steps.
const char* const kVM = "AAAAAAAA-1111-2222-3333-444444444444";
const char* const kOther = "BBBBBBBB-1111-2222-3333-444444444444";

// Encodes and decodes again, so the typed value becomes generic JSON in exactly the shape
// encodeJSON gives it.
template <class T>
JSONValue valueOf(const T& value)
{
    return decodeJSON<JSONValue>(encodeJSON(value));
}

// The id and name stand beside the full config in the summary, so both are filled from the same
// config and cannot disagree.
VMSummaryPayload summaryOf(const VMConfig& config)
{
    VMSummaryPayload summary;
    summary.id = config.id.string();
    summary.name = config.name;
    summary.state = "stopped";
    summary.config = valueOf(config);
    return summary;
}

// The id is a plain string, so a test can plant one that is no UUID, and can read it back later to
// tell which list the library holds.
CloudImagesPayload listWithTemplate(const std::string& id)
{
    CloudImagesPayload list;
    list.catalogSource = "bundled";
    CloudImageTemplatePayload entry;
    entry.id = id;
    entry.name = "Debian 13";
    list.templates.push_back(entry);
    return list;
}

// Passing nullopt gives a reply that succeeds at the service level but carries no runner response.
LifecyclePayload trimReply(std::optional<RunnerEnvelope> runner)
{
    LifecyclePayload reply;
    reply.state = "running";
    reply.runnerResponse = std::move(runner);
    return reply;
}

// The three parts are independent, so a failed envelope can still carry a byte count; the trim
// cases use that to check that ok decides, not the presence of a result.
RunnerEnvelope runnerResult(bool ok, std::optional<JSONValue> result, std::optional<std::string> error = {})
{
    RunnerEnvelope envelope;
    envelope.ok = ok;
    envelope.result = std::move(result);
    envelope.error = std::move(error);
    return envelope;
}

// Takes any JSON value instead of an integer, so that fractions and texts can be put under the key
// as well.
JSONValue trimmed(JSONValue bytes)
{
    return JSONValue::makeObject({{"trimmedBytes", std::move(bytes)}});
}

// Member order matters. The temporary home comes first, so HOME is already redirected when the
// service, the defaults and the log path are set up, and the library comes last, so it is
// destroyed before the service and the defaults it points to.
struct CloudImageActionsTest : ::testing::Test {
    corvane::testing::TempHome home;
    ScriptedService service;
    platform::UserDefaults defaults{"com.halvorn.corvane.cloud-image-test"};
    // Length of the log before the test acts; a log that can't be read counts as empty, which
    // gives 0.
    std::size_t logStart = platform::tryReadFile(guiLogPath()).value_or("").size();
    int listRefreshesAsked = 0;
    std::unique_ptr<VMLibrary> library;

    CloudImageActionsTest()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        // The launcher consists of constants, so none of these callbacks starts or registers a
        // real service.
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        // Counts the call and sends nothing, so a deferred refresh shows up in this counter and
        // not among the received requests.
        environment.refreshCloudImages = [this] { ++listRefreshesAsked; };
        library = std::make_unique<VMLibrary>(std::move(environment));
        CorvaneServiceStatus reachable;
        reachable.isReachable = true;
        // A failed connection is shown as an error only while the service counts as reachable, so
        // the tests that expect an error text need this status.
        library->setServiceStatus(reachable);
        // An empty library and list unless a test says otherwise.
        service.answer("library", Answer::payload(LibraryPayload{}));
        service.answer("cloudImages", Answer::payload(CloudImagesPayload{}));
    }
    // The body runs before the members are destroyed, so the defaults object still exists when its
    // domain is cleared.
    ~CloudImageActionsTest() override { defaults.removeDomain(); }

    // Blocks the test until the coroutine has finished, with 20 seconds as the limit handed to the
    // wait.
    template <class T>
    T run(asio::awaitable<T> body)
    {
        return dispatch::runUntilReady(std::move(body), 20s);
    }
    // The current error comes first, then the waiting ones in order. Comparing the result with a
    // one-element vector therefore also proves that nothing else was queued.
    std::vector<std::string> errors() const
    {
        std::vector<std::string> shown;
        if (library->currentError()) shown.push_back(*library->currentError());
        for (const auto& pending : library->pendingErrors()) shown.push_back(pending);
        return shown;
    }
    // Relies on the log only growing during a test: substr throws once logStart lies beyond the
    // end of the text.
    std::string newLog() const { return platform::tryReadFile(guiLogPath()).value_or("").substr(logStart); }
};

// ---- Requests, time-outs and refusals ----------------------------------------

struct ActionCase {
    const char* name;
    // The request kind, used both to script the answer and to look up what was received.
    const char* kind;
    double timeout;
    const char* refusal;  // the fixed text of a refusal without error
    std::function<asio::awaitable<void>(VMLibrary&)> run;
    std::function<void(const Json&)> checkArguments;
    // Whether exactly one cloudImages request must follow the action, even when it was refused.
    bool refreshesList;
    // The entry expected in pullingCloudImages while the action runs; nullopt means the set must
    // not change at all.
    std::optional<std::string> key;
};

// Time-outs are in seconds: 21600 is six hours, 43200 twelve, 7200 two and 60 a minute. The
// lambdas capture the ids by value because they are called after this function has returned.
std::vector<ActionCase> actionCases()
{
    const UUID vm = *UUID::parse(kVM);
    const UUID location = *UUID::parse(kOther);
    return {
        {"flatten", "flattenDisk", 21600, "Couldn't flatten the disk.",
         [vm](VMLibrary& library) { return flattenDisk(library, vm); },
         [](const Json& arguments) { EXPECT_EQ(arguments["vmID"], kVM); }, false, std::nullopt},
        {"pull", "pullCloudImage", 21600, "Couldn't get the image.",
         [location](VMLibrary& library) { return pullCloudImage(library, "debian-13", location); },
         [](const Json& arguments) {
             EXPECT_EQ(arguments["source"], "debian-13");
             EXPECT_EQ(arguments["locationID"], kOther);
         },
         true, "debian-13"},
        {"fetch installer", "fetchMacOSInstaller", 43200, "Couldn't get the installer.",
         [](VMLibrary& library) { return fetchMacOSInstaller(library, "macos-27.1"); },
         [](const Json& arguments) { EXPECT_EQ(arguments["catalogID"], "macos-27.1"); }, true, "macos-27.1"},
        {"add installer", "importMacOSInstaller", 7200, "Couldn't add the installer.",
         [](VMLibrary& library) { return addMacOSInstaller(library, "/Users/test/Downloads/Restore.ipsw"); },
         [](const Json& arguments) { EXPECT_EQ(arguments["path"], "/Users/test/Downloads/Restore.ipsw"); }, true,
         "/Users/test/Downloads/Restore.ipsw"},
        {"delete installer", "deleteMacOSInstaller", 60, "Couldn't delete the installer.",
         [](VMLibrary& library) { return deleteMacOSInstaller(library, "UniversalMac_27.1.ipsw"); },
         [](const Json& arguments) { EXPECT_EQ(arguments["fileName"], "UniversalMac_27.1.ipsw"); }, true,
         std::nullopt},
    };
}

// Five actions with two refusals each make ten rounds. A refusal is enough to check the request
// too, since the service has recorded it by the time it answers.
TEST_F(CloudImageActionsTest, EachActionSendsItsRequestWithItsTimeoutAndShowsItsRefusals)
{
    for (const auto& action : actionCases()) {
        SCOPED_TRACE(action.name);
        // With a text, the service's own words must be shown; without one, the action's fixed text
        // steps in.
        for (const bool withText : {false, true}) {
            service.answer(action.kind, withText ? Answer::failure("The disk is busy.")
                                                 : Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}));
            // The service keeps its requests across rounds, so each round compares with its own
            // starting count. The two pull rounds start at 0 and 1 and must end at 1 and 2.
            const auto listsBefore = service.received("cloudImages").size();
            std::vector<std::set<std::string>> keysSeen;
            // Takes a copy of the set at each change, so a pull leaves {"debian-13"} and then {}.
            // The observer refers to locals of this round and has to be removed before they go out
            // of scope.
            const auto token = library->observers().add([&](VMLibrary::Field field) {
                if (field == VMLibrary::Field::pullingCloudImages) keysSeen.push_back(library->pullingCloudImages());
            });
            run(action.run(*library));
            library->observers().remove(token);

            const auto received = service.received(action.kind);
            ASSERT_FALSE(received.empty());
            EXPECT_EQ(received.back().timeout, action.timeout);
            action.checkArguments(received.back().arguments);
            EXPECT_EQ(errors(), std::vector<std::string>{withText ? "The disk is busy." : action.refusal});
            // Clears the error so that the next round's comparison sees only its own.
            library->presentError(std::nullopt);
            // The list is asked again whatever the outcome; keys come and go.
            EXPECT_EQ(service.received("cloudImages").size(), listsBefore + (action.refreshesList ? 1 : 0));
            EXPECT_TRUE(library->pullingCloudImages().empty());
            if (action.key) {
                // One notification for the insertion and one for the removal; asserting the size
                // also guards the index below.
                ASSERT_EQ(keysSeen.size(), 2u);
                EXPECT_EQ(keysSeen[0], std::set<std::string>{*action.key});
            } else {
                EXPECT_TRUE(keysSeen.empty());
            }
        }
    }
}

TEST_F(CloudImageActionsTest, AFailedSendIsShownAndStillClearsTheKeyAndRefreshesTheList)
{
    service.answer("pullCloudImage", Answer::closing());
    // The distinct id shows further down that the refreshed list was stored, not merely requested.
    service.answer("cloudImages", Answer::payload(listWithTemplate(kOther)));
    run(pullCloudImage(*library, "https://example.com/debian.qcow2", std::nullopt));
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_TRUE(library->pullingCloudImages().empty());
    ASSERT_EQ(service.received("cloudImages").size(), 1u);
    ASSERT_TRUE(library->cloudImages());
    EXPECT_EQ(library->cloudImages()->templates[0].id, kOther);
    // No storage location: the argument is absent.
    EXPECT_FALSE(service.received("pullCloudImage").back().arguments.contains("locationID"));
}

TEST_F(CloudImageActionsTest, ASuccessfulPullAndFlattenReloadTheLibrary)
{
    // None of these three actions has a scripted answer, so the test relies on the service's
    // default reply counting as success. The library count runs on: 1 after the pull, 2 after the
    // flatten, and still 2 after the installer.
    run(pullCloudImage(*library, "debian-13", std::nullopt));
    EXPECT_EQ(service.received("library").size(), 1u);
    run(flattenDisk(*library, *UUID::parse(kVM)));
    EXPECT_EQ(service.received("library").size(), 2u);
    // An installer download reloads nothing.
    run(fetchMacOSInstaller(*library, "macos-27.1"));
    EXPECT_EQ(service.received("library").size(), 2u);
    EXPECT_TRUE(errors().empty());
}

// ---- Trim ----------------------------------------------------------------------

TEST_F(CloudImageActionsTest, ATrimGivesTheRunnersByteCountAndFailsWithoutOne)
{
    const UUID vm = *UUID::parse(kVM);
    // The count sits three levels deep, in the reply's runner response, its result object and the
    // trimmedBytes key, and comes back unchanged as 1048576.
    service.answer("trimDisk", Answer::payload(trimReply(runnerResult(true, trimmed(JSONValue::makeInt(1048576))))));
    EXPECT_EQ(run(trimDisk(*library, vm)), 1048576);
    EXPECT_TRUE(errors().empty());
    const auto sent = service.received("trimDisk");
    ASSERT_EQ(sent.size(), 1u);
    // A trim names its VM under "selector", whereas a flatten uses "vmID".
    EXPECT_EQ(sent[0].arguments["selector"], kVM);
    // Fifteen minutes, in seconds.
    EXPECT_EQ(sent[0].timeout, 900.0);

    // Shared by the cases in which no whole-number count arrives and the runner gives no text of
    // its own, so that a missing result always comes with an explanation.
    const std::string unconfirmed =
        "The VM didn't report how much disk space it released, so the trim may not have run; try again while the VM "
        "is running.";
    struct Case {
        const char* name;
        std::optional<RunnerEnvelope> runner;
        std::string shown;
    };
    // The count is neither rounded nor parsed: 4096.5 and the text "4096" both fail. The failed
    // runners carry a 0, which must not pass for a trim that released nothing.
    const std::vector<Case> cases{
        {"a fractional count", runnerResult(true, trimmed(JSONValue::makeDouble(4096.5))), unconfirmed},
        {"a text", runnerResult(true, trimmed(JSONValue::makeString("4096"))), unconfirmed},
        {"no runner response", std::nullopt, unconfirmed},
        {"no result", runnerResult(true, std::nullopt), unconfirmed},
        {"a result that is no object", runnerResult(true, JSONValue::makeInt(7)), unconfirmed},
        {"a missing key", runnerResult(true, JSONValue::makeObject({{"state", JSONValue::makeString("trimmed")}})),
         unconfirmed},
        {"a runner that failed", runnerResult(false, trimmed(JSONValue::makeInt(0)), "fstrim: / is busy."),
         "fstrim: / is busy."},
        {"a runner that failed silently", runnerResult(false, trimmed(JSONValue::makeInt(0))), unconfirmed},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        service.answer("trimDisk", Answer::payload(trimReply(entry.runner)));
        EXPECT_EQ(run(trimDisk(*library, vm)), std::nullopt);
        EXPECT_EQ(errors(), std::vector<std::string>{entry.shown});
        library->presentError(std::nullopt);
    }

    // Here the service itself refuses, so no runner reply is looked at and its text is shown as it
    // stands.
    service.answer("trimDisk", Answer::failure("VM “Dev” isn't running."));
    EXPECT_EQ(run(trimDisk(*library, vm)), std::nullopt);
    EXPECT_EQ(errors(), std::vector<std::string>{"VM “Dev” isn't running."});
    library->presentError(std::nullopt);
    // A bare refusal by the service gives the generic service text, not the unconfirmed one, which
    // is kept for replies that did succeed.
    service.answer("trimDisk", Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}));
    EXPECT_EQ(run(trimDisk(*library, vm)), std::nullopt);
    EXPECT_EQ(errors(), std::vector<std::string>{"CorvaneService returned an error."});
}

// ---- The image list ---------------------------------------------------------------

TEST_F(CloudImageActionsTest, TheListIsStoredAndAFailedRefreshKeepsTheLastOne)
{
    service.answer("cloudImages", Answer::payload(listWithTemplate(kVM)));
    run(refreshCloudImages(*library));
    ASSERT_TRUE(library->cloudImages());
    EXPECT_EQ(service.received("cloudImages").back().timeout, 30.0);

    service.answer("cloudImages", Answer::failure("The catalogue couldn't be read."));
    run(refreshCloudImages(*library));
    // The refusal is reported, yet the list from the first refresh stays in place, recognisable by
    // its id.
    EXPECT_EQ(library->cloudImages()->templates[0].id, kVM);
    EXPECT_EQ(errors(), std::vector<std::string>{"The catalogue couldn't be read."});
}

TEST_F(CloudImageActionsTest, WhileTheServiceStartsAFailedConnectionIsDeferredAndRunOnceItAnswers)
{
    // The fixture's status still says reachable, so this shows that starting alone is enough to
    // keep a failed connection quiet.
    library->setServiceIsStarting(true);
    // Stopping the service makes the connection itself fail; a refusal with a text would be shown
    // instead, as in the test above.
    service.stop();
    run(refreshCloudImages(*library));
    EXPECT_TRUE(errors().empty());
    EXPECT_TRUE(library->cloudImagesRefreshDeferred);
    // The log line is checked in two halves because the reason between the parentheses is left
    // open.
    EXPECT_NE(newLog().find("[ControlPlane] Cloud image list not available yet ("), std::string::npos);
    EXPECT_NE(newLog().find("); asking again once the service answers."), std::string::npos);

    // The next status refresh that finds the service asks once, then not
    // again.
    library->runDeferredCloudImageRefresh();
    // The first call cleared the flag before using the hook, so this one returns at once and the
    // counter stays at 1.
    library->runDeferredCloudImageRefresh();
    EXPECT_EQ(listRefreshesAsked, 1);
    EXPECT_FALSE(library->cloudImagesRefreshDeferred);
}

TEST_F(CloudImageActionsTest, AFailedConnectionWhileTheServiceAnswersIsShown)
{
    // The same stopped service as in the test above, but reachable and not starting: the failure
    // is now shown and nothing is deferred.
    service.stop();
    run(refreshCloudImages(*library));
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_FALSE(library->cloudImagesRefreshDeferred);

    // Not reachable (and not starting) counts as quiet too.
    library->presentError(std::nullopt);
    // A default status replaces the reachable one from the fixture; the error had to be cleared
    // first for the empty check below to mean anything.
    library->setServiceStatus(CorvaneServiceStatus{});
    run(refreshCloudImages(*library));
    EXPECT_TRUE(errors().empty());
    EXPECT_TRUE(library->cloudImagesRefreshDeferred);
}

TEST_F(CloudImageActionsTest, TheListIsAskedAgainOnlyWhenTheCloudImageTemplatesChanged)
{
    VMConfig templ;
    templ.id = *UUID::parse(kVM);
    templ.name = "Debian 13";
    templ.isTemplate = true;
    // An empty source is enough: the record counts as a cloud-image template because the field is
    // set and isTemplate is true.
    templ.cloudImage = CloudImageSource{};
    LibraryRecord record;
    record.config = templ;
    library->setRecords({record});
    refreshCloudImagesIfTemplatesChanged(*library);  // no list yet: nothing
    // Gives a refresh that was started by mistake the chance to send its request; without it the
    // check for no requests could pass too early.
    dispatch::pollMainLoop();
    EXPECT_TRUE(service.received("cloudImages").empty());

    // The list and the records now name the same single template, so there is no difference to ask
    // about.
    library->setCloudImages(listWithTemplate(kVM));
    refreshCloudImagesIfTemplatesChanged(*library);
    dispatch::pollMainLoop();
    EXPECT_TRUE(service.received("cloudImages").empty());

    // A template entry whose id is no UUID doesn't count.
    library->setRecords({});
    library->setCloudImages(listWithTemplate("not-a-uuid"));
    refreshCloudImagesIfTemplatesChanged(*library);
    dispatch::pollMainLoop();
    EXPECT_TRUE(service.received("cloudImages").empty());

    // The list names a template that the records lack, {kOther} against an empty set, and this
    // difference triggers the request.
    library->setCloudImages(listWithTemplate(kOther));
    service.answer("cloudImages", Answer::payload(listWithTemplate(kOther)));
    refreshCloudImagesIfTemplatesChanged(*library);
    // The call returns before its request has been sent, so the main loop runs until the request
    // arrives.
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return service.received("cloudImages").size() == 1; }, 20s));
}

// ---- Creation --------------------------------------------------------------------

TEST_F(CloudImageActionsTest, ACreatedVMShowsSelectedAtTheTopWhenTheReplyNamesIt)
{
    VMConfig first;
    first.id = *UUID::parse(kOther);
    first.name = "Old";
    VMConfig created;
    created.id = *UUID::parse(kVM);
    created.name = "Fresh";
    LibraryPayload listing;
    // The new VM is listed second, so finding it at the front of the order proves that the action
    // moved it there.
    listing.vms = {summaryOf(first), summaryOf(created)};
    service.answer("library", Answer::payload(listing));
    library->setVMOrder({first.id});

    struct Case {
        const char* name;
        std::optional<std::string> vmID;
        bool selects;
    };
    // The selecting case must stay last: the library is shared by the rounds, and a VM selected
    // earlier would break the checks that it isn't selected.
    for (const auto& entry : std::vector<Case>{{"absent", std::nullopt, false},
                                               {"no UUID", std::string("fresh"), false},
                                               {"the new VM", std::string(kVM), true}}) {
        SCOPED_TRACE(entry.name);
        // Starts each round away from the VM category, so that a switch to it can be noticed.
        library->setSidebarCategory(SidebarCategory::templates);
        VMMutationPayload reply;
        reply.state = "created";
        reply.vmID = entry.vmID;
        service.answer("createVMFromCloudImage", Answer::payload(reply));
        const auto loads = service.received("library").size();
        const auto lists = service.received("cloudImages").size();
        CloudImageVMRequest request;
        request.image = "debian-13";
        request.name = "Fresh";
        run(createVMFromCloudImage(*library, request));
        EXPECT_EQ(service.received("library").size(), loads + 1);
        EXPECT_EQ(service.received("cloudImages").size(), lists + 1);
        EXPECT_EQ(service.received("createVMFromCloudImage").back().timeout, 21600.0);
        // The request travels as one object under "_0", unlike a pull, whose arguments stand at
        // the top level.
        EXPECT_EQ(service.received("createVMFromCloudImage").back().arguments["_0"]["image"], "debian-13");
        if (entry.selects) {
            EXPECT_EQ(library->selectedVMID(), created.id);
            EXPECT_EQ(library->vmOrder().front(), created.id);
            EXPECT_EQ(library->sidebarCategory(), SidebarCategory::vms);
        } else {
            // The listing holds the new VM in every round, so loading it must not be enough to
            // select it; only a reply with its id does.
            EXPECT_NE(library->selectedVMID(), created.id);
            EXPECT_EQ(library->sidebarCategory(), SidebarCategory::templates);
        }
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(CloudImageActionsTest, AMacOSCreationThatFailsShowsItAndRefreshesTheListWithoutALoad)
{
    service.answer("createMacOSVM", Answer::failure("The installer couldn't be verified."));
    MacOSVMRequest request;
    request.installer = "macos-latest";
    request.name = "Tahoe";
    run(createMacOSVM(*library, request));
    EXPECT_EQ(errors(), std::vector<std::string>{"The installer couldn't be verified."});
    // Nothing was created, so the library isn't loaded, while the image list is still asked for.
    EXPECT_TRUE(service.received("library").empty());
    EXPECT_EQ(service.received("cloudImages").size(), 1u);
    EXPECT_EQ(service.received("createMacOSVM").back().timeout, 43200.0);

    library->presentError(std::nullopt);
    InstallStartedPayload started;
    started.state = "installing";
    started.vmID = kVM;
    service.answer("createMacOSVM", Answer::payload(started));
    // The creation now succeeds but the load after it fails, so the VM named in the reply is not
    // among the library's records.
    service.answer("library", Answer::failure("The library is being moved."));
    run(createMacOSVM(*library, request));
    EXPECT_EQ(errors(), std::vector<std::string>{"The library is being moved."});
    // The reply's id is valid, yet nothing may be selected that the library doesn't hold.
    EXPECT_EQ(library->selectedVMID(), std::nullopt);
    // One request from the failed creation above and one from this one.
    EXPECT_EQ(service.received("cloudImages").size(), 2u);
}

// ---- Linked clones ----------------------------------------------------------------

TEST_F(CloudImageActionsTest, LinkedCloneDependentsAreTheRecordsReadingTheVMsLayers)
{
    const UUID parent = *UUID::parse(kVM);
    // Each owner becomes one base layer, in order; nullopt leaves the layer without a VM id.
    auto recordWithBases = [](const std::string& name, std::vector<std::optional<UUID>> owners) {
        LibraryRecord record;
        record.config.id = UUID::random();
        record.config.name = name;
        DiskLayerStack stack;
        for (const auto& owner : owners) {
            DiskLayerRef layer;
            layer.vmID = owner;
            layer.fileName = "base.asif";
            stack.bases.push_back(layer);
        }
        record.config.bootDiskLayers = stack;
        return record;
    };
    // Takes over the parent's id, so the record reads its own layers; a VM must not count as its
    // own dependent.
    auto self = recordWithBases("Parent", {parent});
    self.config.id = parent;
    // Has no layer stack at all, which the search has to get past.
    LibraryRecord flat;
    flat.config.id = UUID::random();
    // The parent is only the second base here, so checking the first base alone would miss this
    // clone.
    const auto clone = recordWithBases("Clone", {std::nullopt, parent});
    const auto own = recordWithBases("Own", {std::nullopt});
    const auto other = recordWithBases("Other", {UUID::random()});
    const auto second = recordWithBases("Second", {parent});
    library->setRecords({self, flat, clone, own, other, second});

    const auto dependents = linkedCloneDependents(*library, parent);
    // Matches keep the order of the records, Clone before Second, although others stand between
    // them.
    ASSERT_EQ(dependents.size(), 2u);
    EXPECT_EQ(dependents[0].config.name, "Clone");
    EXPECT_EQ(dependents[1].config.name, "Second");
    EXPECT_TRUE(linkedCloneDependents(*library, UUID::random()).empty());
}

}  // namespace
}  // namespace corvane::app
