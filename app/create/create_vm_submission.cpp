// The sheet's submission: the values derived from the controls, the
// configuration the sheet sends itself, and the four paths of a new VM, each
// on a main-queue task of its own that works on copies of the sheet's
// values and touches the sheet again only while it is still open.
#include <exception>

#include "app/create/create_vm_sheet_model.h"
#include "app/create/form_text.h"
#include "app/create/ssh_keys.h"
#include "app/foundation/service_client.h"
#include "app/library/cloud_image_actions.h"
#include "base/json_coding.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"

namespace corvane::app {

// The paths, with access to the sheet's private steps.
struct CreateSubmission {
    // Ends the two paths that leave the sheet open while they work. The locked pointer keeps the
    // sheet alive through both calls, and a sheet that closed in the meantime is left alone.
    static void finish(const std::weak_ptr<CreateVMSheetModel>& sheet)
    {
        if (auto open = sheet.lock()) {
            open->setSubmitting(false);
            open->close();
        }
    }

    // Takes its values by copy because the sheet is already closed when this runs. The library is
    // held by reference, so its lifetime has to be tested after a wait before it is used again.
    static asio::awaitable<void> fromCloudImage(VMLibrary& library, CloudImageVMRequest request, bool needsAppKey,
                                                std::filesystem::path home)
    {
        // Taken before the first suspension, while the library surely exists; asking for it after
        // the wait could already touch a destroyed library.
        const auto alive = library.lifetime();
        if (needsAppKey) {
            std::optional<std::string> key;
            std::string failure;
            try {
                // The work captures its own copy of the home path and runs off the main queue, as
                // setting up a key may block.
                auto work = [home] { return appPublicKey(home); };
                key = co_await dispatch::runBlocking(std::move(work));
            } catch (...) {
                // Cancellation isn't a failure to report; it is passed on so that the task ends.
                // Other exceptions become text and are shown further down, after the lifetime
                // test.
                if (dispatch::isCancellation(std::current_exception())) throw;
                failure = describeFailure(std::current_exception());
            }
            if (alive.expired()) co_return;
            // The key is unset here when the work threw, and the text in parentheses is then that
            // exception's description. No VM is requested, because the form had no keys and the
            // guest would have none to log in with.
            if (!key) {
                library.presentError("\u201c" + request.name + "\u201d wasn't created: no SSH key could be set up for it (" +
                                     failure + "). Add a key in the form, or create one with ssh-keygen.");
                co_return;
            }
            // Needed only when the form had no keys, so assigning a list of one loses none of the
            // user's own.
            request.sshAuthorizedKeys = {*key};
        }
        co_await createVMFromCloudImage(library, std::move(request));
    }

    // The sheet stays open and submitting while the library copies the template, then closes. The
    // weak pointer lets the user close it earlier without this task keeping it alive.
    static asio::awaitable<void> fromTemplate(std::weak_ptr<CreateVMSheetModel> sheet, VMLibrary& library,
                                              UUID templateID, std::string name, std::optional<UUID> locationID,
                                              std::optional<std::string> icon)
    {
        co_await library.createVMFromTemplate(templateID, std::move(name), locationID, std::move(icon));
        finish(sheet);
    }

    static asio::awaitable<void> fromCatalogue(VMLibrary& library, MacOSVMRequest request)
    {
        co_await createMacOSVM(library, std::move(request));
    }

    // createVM, then (restore image) the installation; true when the VM was
    // made and shown.
    static asio::awaitable<bool> sendConfig(VMLibrary& library, const VMConfig& config, std::optional<UUID> locationID)
    {
        // The config is a reference, so the caller's coroutine must own it and await this one
        // directly, as both callers do. The lifetime handle is taken before the first wait for the
        // tests that follow each wait.
        const auto alive = library.lifetime();
        const CorvaneServiceClient client = library.client();
        std::optional<CorvaneResponse> response;
        std::string failure;
        try {
            // Stays unset when the user chose no location, so the request says so instead of
            // naming one.
            std::optional<std::string> location;
            if (locationID) location = locationID->string();
            // Made before the co_await: GCC 12 mishandles braced lists inside one.
            CorvaneRequest request = CorvaneRequest::make<RequestKind::createVM>(
                {.configData = Bytes(encodeJSON(config)), .locationID = std::move(location)});
            response = co_await client.send(std::move(request), kCreateTimeout);
        } catch (...) {
            // A cancelled send must not show up as an error message, so it leaves the function
            // here; other failures are kept as text.
            if (dispatch::isCancellation(std::current_exception())) throw;
            failure = describeFailure(std::current_exception());
        }
        // The library may have gone during the send, and presenting even an error would touch it,
        // so this test comes before the response is looked at.
        if (alive.expired()) co_return false;
        // An empty response means that the send itself threw. An answer whose ok is false is the
        // service refusing, and is handled next with the service's own words or, when those are
        // absent or empty, a general sentence.
        if (!response) {
            library.presentError(failure);
            co_return false;
        }
        if (!response->ok) {
            library.presentError(response->error && !response->error->empty() ? *response->error
                                                                               : "CorvaneService createVM failed.");
            co_return false;
        }
        // Reached only after the service accepted the VM. The id is the one makeConfig drew, so it
        // can be used here without reading it from the response.
        library.moveInVMOrder(config.id);
        std::optional<std::string> reloadFailure;
        try {
            co_await library.reloadLibrary(false);
        } catch (...) {
            if (dispatch::isCancellation(std::current_exception())) throw;
            reloadFailure = describeFailure(std::current_exception());
        }
        // The reload is a second wait, so the first lifetime test no longer holds and is made
        // again.
        if (alive.expired()) co_return false;
        // The VM exists by now, but it can't be shown, so the result is false and a restore image
        // installation isn't started after it.
        if (reloadFailure) {
            library.presentError(*reloadFailure);
            co_return false;
        }
        // Selecting waits for the reload, so that the list holds the new VM by the time its id is
        // selected.
        library.setSidebarCategory(SidebarCategory::vms);
        library.setSelectedVMID(config.id);
        co_return true;
    }

    // Two requests in a row: the VM is made first, and its id then names the target of the
    // installation. The config lives in this coroutine's frame, which lets sendConfig take it by
    // reference.
    static asio::awaitable<void> fromRestoreImage(VMLibrary& library, VMConfig config, std::optional<UUID> locationID,
                                                  std::string ipswPath)
    {
        // sendConfig has already reported its own errors, so false needs no message here. True
        // also means that the library was still alive after its last wait, which makes the next
        // line valid.
        if (!co_await sendConfig(library, config, locationID)) co_return;
        const auto alive = library.lifetime();
        const CorvaneServiceClient client = library.client();
        std::optional<CorvaneResponse> response;
        std::string failure;
        try {
            CorvaneRequest request =
                CorvaneRequest::make<RequestKind::installMacOS>({config.id.string(), std::move(ipswPath)});
            response = co_await client.send(std::move(request), kCreateTimeout);
        } catch (...) {
            if (dispatch::isCancellation(std::current_exception())) throw;
            failure = describeFailure(std::current_exception());
        }
        if (alive.expired()) co_return;
        // The same two kinds of failure as for createVM. Nothing here removes the VM again, so it
        // stays in the library without a started installation.
        if (!response)
            library.presentError(failure);
        else if (!response->ok)
            library.presentError(response->error && !response->error->empty() ? *response->error
                                                                               : "CorvaneService installMacOS failed.");
    }

    // For a Linux disc or empty disk. The result is dropped because sendConfig shows errors itself
    // and the sheet closes either way.
    static asio::awaitable<void> fromConfig(std::weak_ptr<CreateVMSheetModel> sheet, VMLibrary& library,
                                            VMConfig config, std::optional<UUID> locationID)
    {
        (void)co_await sendConfig(library, config, locationID);
        finish(sheet);
    }
};

// Turns the raw controls into what is sent: text trimmed, numbers whole and in range, and an
// account only where one applies. It changes nothing on the sheet, so it can be called before
// submission too.
CreateValues CreateVMSheetModel::derivedValues() const
{
    CreateValues values;
    values.name = trimSpaces(name_);
    // The sliders keep their values in range; a value from before the
    // bounds were known is brought inside them here too.
    const double cpus = std::clamp(cpuCount_, 1.0, cpuUpperBound());
    // On a host with 5 GiB the upper bound is 3, so a stored 4 becomes 3 here.
    const double memory = std::clamp(memoryGB_, 1.0, memoryUpperBound());
    values.cpuCount = static_cast<std::int64_t>(cpus);
    // The cast comes before the multiplication, so only whole gigabytes count: 3.5 gives 3 * 1024
    // = 3072, not 3584.
    values.memoryMB = static_cast<std::uint64_t>(memory) * 1024;
    // Only cut to a whole number; the bounds read from the host don't concern the disk.
    values.diskSizeGB = static_cast<std::uint64_t>(diskGB_);
    values.accountName = trimSpaces(provisionUsername_);
    // A Linux guest or a blank account name leaves provisioning unset, which means no automatic
    // setup. With " mac " the name becomes "mac" and the account is filled in.
    if (os_ == OSKind::macOS && !values.accountName.empty()) {
        MacProvisioningConfig account;
        account.fullName = trimSpaces(provisionFullName_);
        account.username = values.accountName;
        // Unlike the names, the password isn't trimmed, since spaces can belong to it.
        account.password = provisionPassword_;
        account.logsInAutomatically = provisionAutoLogin_;
        account.enablesRemoteLogin = provisionRemoteLogin_;
        values.provisioning = std::move(account);
    }
    return values;
}

// The address and the time come from the caller, so the same inputs give the same configuration
// except for the id.
VMConfig CreateVMSheetModel::makeConfig(const CreateValues& values, std::string macAddress, Date now) const
{
    const bool macOS = os_ == OSKind::macOS;
    VMConfig config;
    // A new id on each call: a submission has to build its config once and keep it, because the
    // later requests and the selection refer to this id.
    config.id = UUID::random();
    config.name = values.name;
    config.os = os_;
    config.cpuCount = values.cpuCount;
    config.memoryMB = values.memoryMB;
    config.diskSizeGB = values.diskSizeGB;
    config.macAddress = std::move(macAddress);
    // Left unset for an empty path, which gives a Linux VM with an empty disk. A path chosen
    // before a switch to macOS is ignored.
    if (!macOS && !installerPath_.empty()) config.installerPath = installerPath_;
    // The flag may still be on from when the sheet stood on Linux, so macOS forces it off here.
    config.nestedVirtualization = macOS ? false : nestedVirtualization_;
    config.secureBoot = false;
    config.bootDiskBus = "virtio";
    config.diskFormat = diskFormat_;
    config.bootDiskCachingPolicy = DiskCachingPolicy::automatic;
    config.bootDiskSynchronizationPolicy = DiskSynchronizationPolicy::full;
    config.displayWidth = macOS ? 2560 : 1920;
    config.displayHeight = macOS ? 1440 : 1080;
    config.displayPPI = macOS ? 144 : 80;
    config.gpuAcceleration = macOS;
    config.primaryNetworkMode = NICConfig::Mode::nat;
    config.bridgedNetworking = false;
    config.memoryBallooning = false;
    config.entropyDevice = true;
    config.audioOutputDevice = true;
    config.audioInputDevice = macOS;
    config.independentAudioDevices = true;
    config.trackpadDevice = macOS;
    config.macKeyboard = true;
    if (macOS) config.macProvisioning = values.provisioning;
    config.rosettaShare = false;
    config.serialConsole = false;
    config.virtioSocket = true;
    config.dynamicResolution = macOS;
    config.headlessMode = false;
    config.guestTools = GuestToolsConfig{};
    config.trustPolicy = VMTrustPolicy{};
    config.windowPolicy = VMWindowPolicy{};
    config.remoteAccess = RemoteAccessConfig{};
    config.autoForwardPorts = false;
    config.isTemplate = false;
    config.autoStart = false;
    // A macOS guest shows the macOS icon whatever was picked.
    config.iconName = macOS ? std::optional<std::string>("macos") : iconName_;
    config.notes = "";
    config.createdAt = now;
    config.hasBootedOnce = false;
    return config;
}

// Chooses one of the paths in a fixed order: cloud image, template, macOS installer from the
// catalogue, then a configuration of the sheet's own. The order matters because choices can be set
// side by side; a chosen template, for example, wins over an installer. The cloud image and the
// two macOS installation paths close the sheet at once and report through the library, while the
// other two keep it open until finish runs.
void CreateVMSheetModel::create()
{
    setSubmitting(true);
    const CreateValues values = derivedValues();
    // Provisioning is set only for macOS with an account name, so a Linux VM or a blank name
    // doesn't overwrite the name remembered for the next sheet.
    if (values.provisioning) library_.defaults().setString(kLastProvisionUsernameKey, values.accountName);
    const auto main = dispatch::Queue::main();
    if (usesCloudImage()) {
        // The request, the key check and the home path are read from the form while it still
        // exists, before the sheet is closed below.
        auto request = cloudForm_->makeRequest(values.name, values.cpuCount, values.memoryMB, values.diskSizeGB,
                                               locationID_, iconName_, nestedVirtualization_);
        cloudForm_->rememberChoices();
        const bool needsAppKey = cloudForm_->hasNoKeys();
        const auto home = cloudForm_->environment().home;
        // Closing may release the sheet and this object with it. The library is therefore held in
        // a local reference, and the lines after close use only locals.
        VMLibrary& library = library_;
        close();
        dispatch::spawn(main, CreateSubmission::fromCloudImage(library, std::move(request), needsAppKey, home));
        return;
    }
    if (templateID_) {
        // Only an icon the user picked goes along; the template keeps its own.
        auto icon = iconManuallySet_ ? iconName_ : std::nullopt;
        dispatch::spawn(main, CreateSubmission::fromTemplate(weak_from_this(), library_, *templateID_, values.name,
                                                             locationID_, std::move(icon)));
        return;
    }
    // An installer from the catalogue is tried before the restore image file; the file is used
    // only when this id is empty.
    if (os_ == OSKind::macOS && !macOSInstaller_.empty()) {
        MacOSVMRequest request;
        request.installer = macOSInstaller_;
        request.name = values.name;
        request.cpuCount = values.cpuCount;
        request.memoryMB = values.memoryMB;
        request.diskSizeGB = values.diskSizeGB;
        if (locationID_) request.locationID = locationID_->string();
        request.provisioning = values.provisioning;
        // The request already holds its own copies, so after close only it and this local
        // reference are needed.
        VMLibrary& library = library_;
        close();
        dispatch::spawn(main, CreateSubmission::fromCatalogue(library, std::move(request)));
        return;
    }
    // What remains is a restore image for macOS, or a disc or empty disk for Linux; both send a
    // full configuration instead of a short request.
    VMConfig config = makeConfig(values, VMLibrary::randomMACAddress(), Date::now());
    if (os_ == OSKind::macOS) {
        VMLibrary& library = library_;
        const std::string ipsw = ipswPath_;
        close();
        dispatch::spawn(main, CreateSubmission::fromRestoreImage(library, std::move(config), locationID_, ipsw));
        return;
    }
    // The sheet is still open here, so it is passed weakly and closed by the task when the request
    // is done.
    dispatch::spawn(main, CreateSubmission::fromConfig(weak_from_this(), library_, std::move(config), locationID_));
}

namespace {

// Runs `step` on the sheet once the library has an image list (asked for
// first when it has none), unless the sheet closed or `section` went away
// meanwhile.
asio::awaitable<void> onceImagesAreKnown(std::weak_ptr<CreateVMSheetModel> sheet,
                                         bool CreateSheetSections::*section, void (CreateVMSheetModel::*step)())
{
    // The strong pointer makes sure the sheet exists while its library is read; a sheet already
    // gone has nothing to prepare.
    auto open = sheet.lock();
    if (!open) co_return;
    if (!open->library().cloudImages()) {
        VMLibrary& library = open->library();
        // Released before the wait, as holding it would keep a closed sheet alive until the list
        // arrives. The reference to the library is taken first because the sheet can't be asked
        // for it afterwards.
        open.reset();
        co_await refreshCloudImages(library);
        open = sheet.lock();
        if (!open) co_return;
    }
    // The section is looked up now, not when the task started: a user who went from macOS to Linux
    // during the load no longer shows the installer section, and the step is skipped. The list
    // isn't tested again, so the step has to cope with one that is still unset.
    if (open->sections().*section) ((*open).*step)();
}

}  // namespace

asio::awaitable<void> preselectInstaller(std::weak_ptr<CreateVMSheetModel> sheet)
{
    // The step itself keeps a choice that was already made, so it does no harm when the user picks
    // an installer while the list loads.
    co_await onceImagesAreKnown(std::move(sheet), &CreateSheetSections::macOSInstaller,
                                &CreateVMSheetModel::preselectInstallerChoice);
}

asio::awaitable<void> reconcileSelection(std::weak_ptr<CreateVMSheetModel> sheet)
{
    // Bound to the cloud image section, so on the installer or template source the image selection
    // is left as it is.
    co_await onceImagesAreKnown(std::move(sheet), &CreateSheetSections::cloudImageSource,
                                &CreateVMSheetModel::reconcileImageSelection);
}

}  // namespace corvane::app
