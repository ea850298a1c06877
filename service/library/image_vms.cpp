/*
 * Turns a request into the settings of a new VM and has them made into a bundle, for two kinds of
 * guest. A cloud-image request is checked first, then its image is resolved to a template, the
 * settings are cut down to what that template's guest can use, and an overlay bundle is built on
 * the template. A macOS request has its account checked and its restore image found before the VM
 * is created and handed to the installation callback. Both start from the same defaults and
 * overwrite what differs. The library, the callbacks and the operation records come in through the
 * context, so the order of the steps decides what a failed request has already made.
 */
#include "service/library/image_vms.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <system_error>

#include "base/date.h"
#include "models/config/cloud_init_config.h"
#include "models/config/vm_config.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/unicode.h"
#include "platform/vz/machine.h"
#include "service/core/clone_identity.h"
#include "service/core/control_server.h"
#include "service/core/installer_catalogue.h"
#include "service/core/service_error.h"
#include "service/images/catalogue.h"
#include "service/images/runtime_bundle.h"
#include "service/library/creation.h"
#include "service/library/library_context.h"
#include "service/library/network_choice.h"
#include "service/library/overlay_bundle.h"
#include "service/library/placement.h"
#include "service/library/runtime_caching.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogPrefix = "createVMFromCloudImage: ";

std::string runtimeDisplayName(ContainerRuntime runtime) {
    switch (runtime) {
        case ContainerRuntime::containerd: return "containerd + nerdctl";
        case ContainerRuntime::docker: return "Docker Engine";
        case ContainerRuntime::podman: return "Podman";
        case ContainerRuntime::k3s: return "k3s (Kubernetes)";
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // here when a runtime is added. Until it gets a case, its refusal message would begin with an
    // empty name.
    return "";
}

// Returns silently when the runtime is allowed. One set drives both the test and the list of
// choices in the message: with podman and k3s in it, the text ends "Choose containerd, docker or
// none."
void refuseUnsupportedRuntime(ContainerRuntime runtime, const std::set<ContainerRuntime>& unsupported,
                              const std::string& imageName) {
    if (!unsupported.contains(runtime)) return;
    throw ServiceError::usage(runtimeDisplayName(runtime) + " isn't offered on " + imageName + ". Choose " +
                              containerRuntimeChoicesText(unsupported) + ".");
}

// The last path component of an image reference: of its address, else of
// the text as a path.
std::string imageFileName(const std::string& reference) {
    const std::string trimmed = platform::trimmedWhitespace(reference);
    if (const auto url = platform::URL::parse(trimmed); url && !url->path().empty()) return url->lastPathComponent();
    // Reached when the text is no URL or its URL has an empty path. "images/noble.img/" loses its
    // trailing slash and gives "noble.img", and a text without a slash comes back whole. The loop
    // stops at one character, so a lone "/" isn't popped and gives an empty name.
    std::string text = trimmed;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// The id is random for each share, so shares with the same tag in two VMs stay distinct. A missing
// guestPath is stored as missing, which the runtime cache's share relies on.
SharedFolder share(std::string tag, std::string hostPath, bool readOnly, std::optional<std::string> guestPath) {
    SharedFolder folder;
    folder.id = UUID::random();
    folder.tag = std::move(tag);
    folder.hostPath = std::move(hostPath);
    folder.readOnly = readOnly;
    folder.guestPath = std::move(guestPath);
    return folder;
}

// A UUID's 36 characters lose their 4 hyphens, so the id is "i-" and 32 hex digits. cloud-init
// treats an instance id it hasn't seen as a new instance, so VMs made from one template need
// different ids.
std::string newInstanceID() {
    std::string hex = UUID::random().lowercaseString();
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    return "i-" + hex;
}

// The settings both kinds of new VM share.
VMConfig newVMConfig(std::string name, OSKind os) {
    // CPU, memory, disk size, display and icon aren't set here, so a handler has to fill them in
    // itself. Other values are only starting points: the cloud-image handler may still change the
    // network mode, the guest tools and nested virtualization.
    VMConfig config;
    config.id = UUID::random();
    config.name = std::move(name);
    config.os = os;
    config.macAddress = randomMACAddress();
    config.installerPath.reset();
    config.nestedVirtualization = false;
    config.secureBoot = false;
    config.bootDiskBus = "virtio";
    config.diskFormat = DiskFormat::asif;
    config.bootDiskCachingPolicy = DiskCachingPolicy::automatic;
    config.bootDiskSynchronizationPolicy = DiskSynchronizationPolicy::full;
    config.primaryNetworkMode = NICConfig::Mode::nat;
    config.bridgedNetworking = false;
    config.entropyDevice = true;
    config.audioOutputDevice = true;
    config.independentAudioDevices = true;
    config.macKeyboard = true;
    config.serialConsole = false;
    config.virtioSocket = true;
    config.headlessMode = false;
    config.guestTools = GuestToolsConfig{};
    config.guestTools.enabled = true;
    config.guestTools.attachInstallerOnBoot = true;
    config.guestTools.allowRuntimeUSBAttach = true;
    config.guestTools.preferredTransport = GuestTransportKind::automatic;
    config.trustPolicy = VMTrustPolicy{};
    config.windowPolicy = VMWindowPolicy{};
    config.remoteAccess = RemoteAccessConfig{};
    config.autoForwardPorts = false;
    config.isTemplate = false;
    config.autoStart = false;
    config.notes = "";
    config.createdAt = Date::now();
    return config;
}

// The template's image name for the family and runtime checks: its
// catalogue id, else its source file name.
std::string templateImageName(const CloudImageSource& source) {
    // Only a missing id falls back to the file name; an id that is present but empty is used as it
    // is.
    return source.catalogID ? *source.catalogID : source.sourceFileName;
}

// Takes the larger of the request and the image's virtual size rounded up to whole GiB, since a
// disk smaller than its image would cut off the guest's data. An image one byte over 3 GiB counts
// as 4, so a request for 2 gives 4 and a request for 8 gives 8.
std::uint64_t diskSizeFor(const CloudImageSource& source, std::uint64_t requested) {
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    // Rounding up first adds kGiB - 1, which would wrap around near the 64-bit maximum and yield a
    // tiny size, so such images are refused before the sum.
    if (source.virtualSize > std::numeric_limits<std::uint64_t>::max() - (kGiB - 1))
        throw ServiceError::usage("A disk can be 1 to 16384 GB.");
    const std::uint64_t imageGiB = (source.virtualSize + kGiB - 1) / kGiB;
    const std::uint64_t size = std::max(imageGiB, requested);
    // Checked on the final size, so an oversized image is refused as well as an oversized request.
    requireDiskSizeInRange(size);
    return size;
}

}  // namespace

fs::path rosettaRuntimeMarker() { return platform::systemPath("/Library/Apple/usr/libexec/oah/libRosettaRuntime"); }

// Runs in three stages: checks that need only the request, then the network, cache and template
// steps that can leave something behind, then the adjustments to the template and the build. The
// success line and the history record come after the build, so neither appears for a VM whose
// bundle failed.
VMMutationPayload handleCreateVMFromCloudImage(const ImageVMContext& context, const CloudImageVMRequest& request) {
    const LibraryContext& library = context.library;
    const std::string name = platform::trimmedWhitespace(request.name);
    if (name.empty()) throw ServiceError::usage("A name is required.");

    CloudInitConfig cloudInit;
    cloudInit.instanceID = newInstanceID();
    // Host and user name are sanitized before validate() sees them. "Dev_Box 2" gives the hostname
    // "dev-box-2", while the VM keeps the trimmed name.
    cloudInit.hostname = CloudInitConfig::sanitizedHostname(name);
    cloudInit.username = CloudInitConfig::sanitizedUsername(request.username);
    cloudInit.uid = request.uid;
    cloudInit.fullName = request.fullName;
    cloudInit.sshAuthorizedKeys = request.sshAuthorizedKeys;
    cloudInit.userData = request.userData;
    cloudInit.installGuestAgent = request.installGuestAgent;
    cloudInit.containerRuntime = request.containerRuntime;
    // The validator's own exception type is turned into a usage error, so a bad key is reported in
    // the same way as a missing name. This happens before the steps that write anything.
    try {
        cloudInit.validate();
    } catch (const CloudInitConfig::ValidationError& refusal) {
        throw ServiceError::usage(refusal.what());
    }

    // Only a log line: the VM is still made, with the runtime and without the agent.
    if (request.containerRuntime && !request.installGuestAgent)
        library.writeLog(kLogPrefix + inQuotes(name) +
                         " gets a container runtime without the agent (no port forwarding or mounts).");

    std::vector<SharedFolder> shares;
    // Home is shared read-only, the project folder below writable. Both use the host's path as the
    // guest path, so an absolute path means the same on either side.
    if (request.mountHome) {
        const std::string home = platform::homeDirectory().string();
        shares.push_back(share("corvane-home", home, true, home));
    }
    if (request.projectDirectory) {
        const std::string typed = platform::trimmedWhitespace(*request.projectDirectory);
        // Text that is blank after trimming counts as no project folder, not as an error.
        if (!typed.empty()) {
            std::error_code error;
            // The tilde is expanded first, because fs::absolute would take "~" for a folder name
            // under the current directory.
            fs::path folder = fs::absolute(platform::expandingTilde(typed), error);
            if (error) folder = platform::expandingTilde(typed);
            folder = platform::standardizedPath(folder);
            // The error_code overload returns false on failure, so a folder that can't be examined
            // is refused with this message instead of raising a filesystem exception.
            if (!fs::is_directory(folder, error))
                throw ServiceError::usage("The project folder " + folder.string() + " doesn't exist.");
            shares.push_back(share("corvane-project", folder.string(), false, folder.string()));
        }
    }

    // A true or false in the request wins. Only when the request is silent does the marker file
    // decide.
    bool rosetta = request.rosetta.value_or(platform::itemExists(rosettaRuntimeMarker()));

    // The image's own name is checked before anything is made for the VM
    // (the runtime cache, its download, the default network), so a refused
    // request leaves nothing behind.
    const std::string imageName = imageFileName(request.image);
    if (request.containerRuntime)
        refuseUnsupportedRuntime(*request.containerRuntime, unsupportedContainerRuntimes(imageName), imageName);

    // No id means plain NAT; the primary network mode further down depends on this.
    const std::optional<UUID> network = resolveNetworkForNewVM(library, request.network);

    // The share is added even when no caching object was given; only the fetch is skipped then. A
    // fetch started here may still be running when the handler returns.
    if (request.containerRuntime == ContainerRuntime::containerd) {
        std::error_code error;
        fs::create_directories(runtimeCacheDirectory(), error);
        shares.push_back(share("corvane-cache", runtimeCacheDirectory().string(), false, std::nullopt));
        if (context.runtimeCaching) context.runtimeCaching->start();
    }

    const fs::path root = resolveStorageLocation(request.locationID);
    const VMItem cloudTemplate = addCloudImage(library, context.updates, context.cloudImages, request.image, root, true);
    // templateConfig and source refer into cloudTemplate, so it has to live as long as they are
    // used.
    const VMConfig& templateConfig = cloudTemplate.config;
    if (!templateConfig.cloudImage)
        throw ServiceError::usage(inQuotes(templateConfig.name) + " isn't a cloud-image template.");
    const CloudImageSource& source = *templateConfig.cloudImage;

    // The reference as typed may not reveal the family, for example with a file path or a
    // home-made template name. The restrictions found under the catalogue id or source file name
    // and under the template's name are united, so either is enough to refuse. This needs the
    // resolved template, so it comes after the network and cache steps.
    if (request.containerRuntime) {
        auto unsupported = unsupportedContainerRuntimes(templateImageName(source));
        unsupported.merge(unsupportedContainerRuntimes(templateConfig.name));
        refuseUnsupportedRuntime(*request.containerRuntime, unsupported, templateConfig.name);
    }

    // That kernel mounts no virtiofs share at all, the runtime cache's
    // included.
    if (isOracleLinuxImage(cloudTemplate.libraryItem()) && !shares.empty()) {
        library.writeLog(kLogPrefix + inQuotes(name) + ": no shared folders — " + templateConfig.name +
                         "'s kernel has no virtiofs.");
        shares.clear();
    }

    bool autoForwardPorts = request.autoForwardPorts;
    bool guestToolsOn = true;
    // The request isn't refused but reduced, with one log line to say so. cloudInit has to be
    // changed here, before it is copied into the config and used for the host key.
    if (source.guestOS == "freebsd") {
        library.writeLog(kLogPrefix + inQuotes(name) +
                         " is a FreeBSD guest — SSH only (no agent, container runtime, shared folders or Rosetta).");
        cloudInit.installGuestAgent = false;
        cloudInit.containerRuntime.reset();
        cloudInit.guestOS = "freebsd";
        shares.clear();
        rosetta = false;
        autoForwardPorts = false;
        guestToolsOn = false;
    }

    const std::uint64_t diskSizeGB = diskSizeFor(source, request.diskSizeGB);

    std::optional<std::string> iconName = request.iconName;
    // The request's icon comes first, then the family's. A family that is unknown or plain "linux"
    // gives way to the template's own icon, which may be missing too.
    if (!iconName) {
        const std::string family =
            platform::lowercased(guestOSFamily(templateImageName(source)).value_or("linux"));
        iconName = family == "linux" ? templateConfig.iconName : std::optional<std::string>(family);
    }

    VMConfig config = newVMConfig(name, OSKind::linux);
    // Values that are too small are raised, not refused: 0 CPUs become 1 and 256 MB become 512.
    config.cpuCount = std::max<std::int64_t>(request.cpuCount, 1);
    config.memoryMB = std::max<std::uint64_t>(request.memoryMB, 512);
    config.diskSizeGB = diskSizeGB;
    // A value in the request is used as it stands. Otherwise the host's answer is taken, and an
    // unset callback counts as no support.
    config.nestedVirtualization = request.nestedVirtualization.value_or(
        context.nestedVirtualizationSupported ? context.nestedVirtualizationSupported() : false);
    config.displayWidth = 1920;
    config.displayHeight = 1080;
    config.displayPPI = 80;
    config.gpuAcceleration = false;
    // Mode and id change together, so a NAT config carries no network id.
    if (network) {
        config.primaryNetworkMode = NICConfig::Mode::vmnet;
        config.primaryNetworkID = network;
    }
    config.memoryBallooning = request.memoryBallooning.value_or(true);
    config.audioInputDevice = false;
    config.trackpadDevice = false;
    config.cloudInit = cloudInit;
    config.sharedFolders = shares;
    config.rosettaShare = rosetta;
    config.dynamicResolution = false;
    config.guestTools.enabled = guestToolsOn;
    config.guestTools.attachInstallerOnBoot = guestToolsOn;
    config.autoForwardPorts = autoForwardPorts;
    config.iconName = iconName;
    // True from the start because the template's disk already holds an installed system; a macOS
    // VM starts with false and waits for its installation.
    config.hasBootedOnce = true;

    // The callback writes the host key into the work folder while the bundle is still being made,
    // so a failure there leaves no half-finished bundle.
    const fs::path bundle = makeOverlayBundle(library, config, cloudTemplate, diskSizeGB, root,
                                              [&](const fs::path& work) { ensureSSHHostKey(work, cloudInit); });

    library.writeLog(kLogPrefix + inQuotes(name) + " from template " + inQuotes(templateConfig.name) + ", " +
                     std::to_string(diskSizeGB) + " GiB, network " + (network ? network->string() : "NAT") + ".");

    auto record = instantaneousRecord(library, DurableOperationKind::createVM, "Created " + inQuotes(name));
    record.detail = "From " + templateConfig.name;
    library.file(std::move(record));

    VMMutationPayload payload;
    payload.state = "created";
    payload.vmID = vmIDOf(config);
    payload.bundlePath = bundle.string();
    return payload;
}

// The options object is thrown away afterwards. It is filled only so that setProvisioning can
// raise its error on an account it won't accept.
void validateMacProvisioning(const MacProvisioningConfig& provisioning) {
    vz::MacOSStartOptions options;
    vz::MacOSStartOptions::Provisioning account;
    account.fullName = provisioning.fullName.empty() ? provisioning.username : provisioning.fullName;
    account.userName = provisioning.username;
    account.password = provisioning.password;
    account.logsInAutomatically = provisioning.logsInAutomatically;
    account.enablesRemoteLogin = provisioning.enablesRemoteLogin;
    options.setProvisioning(std::move(account));
}

// The account is checked before the installer is looked up, because that step may download a whole
// restore image. The VM is created only once the image is at hand, so a failed look-up or download
// leaves no VM.
InstallStartedPayload handleCreateMacOSVM(const ImageVMContext& context, const MacOSVMRequest& request) {
    const std::string name = platform::trimmedWhitespace(request.name);
    if (name.empty()) throw ServiceError::usage("A name is required.");

    if (request.provisioning) {
        try {
            // Whichever check runs, its std::exception becomes a usage error that begins
            // "Automatic setup: ".
            if (context.validateProvisioning)
                context.validateProvisioning(*request.provisioning);
            else
                validateMacProvisioning(*request.provisioning);
        } catch (const std::exception& refusal) {
            throw ServiceError::usage("Automatic setup: " + platform::describeError(refusal));
        }
    }

    const std::string installer = platform::expandingTilde(request.installer);
    fs::path restoreImage;
    // Only text that begins with a slash once the tilde is expanded is a local path.
    // "Downloads/a.ipsw" is therefore looked up in the catalogue, not in the current directory.
    if (installer.rfind('/', 0) == 0) {
        if (!platform::itemExists(installer)) throw ServiceError::notFound("No IPSW at " + installer + ".");
        restoreImage = installer;
    } else {
        const CloudImageCatalogEntry entry = resolveCatalogInstaller(
            installer, context.installers.catalogue, context.installers.latestRestoreImage,
            [](std::string_view query, const CloudImageCatalog& catalogue) {
                return findCatalogEntry(query, catalogue, true);
            });
        restoreImage = context.fetchRestoreImage ? context.fetchRestoreImage(entry)
                                                 : fs::path(runInstallerDownload(context.installers, entry).path);
    }

    VMConfig config = newVMConfig(name, OSKind::macOS);
    // Here even the disk size is adjusted instead of refused: 20 becomes 32 and 20000 becomes
    // 16384.
    config.cpuCount = std::max<std::int64_t>(request.cpuCount, 2);
    config.memoryMB = std::max<std::uint64_t>(request.memoryMB, 4096);
    config.diskSizeGB = std::clamp<std::uint64_t>(request.diskSizeGB, 32, 16384);
    config.bootDiskLayers.reset();
    config.displayWidth = 2560;
    config.displayHeight = 1440;
    config.displayPPI = 144;
    config.gpuAcceleration = true;
    config.memoryBallooning = false;
    config.audioInputDevice = true;
    config.trackpadDevice = true;
    config.macProvisioning = request.provisioning;
    config.rosettaShare = false;
    config.dynamicResolution = true;
    config.iconName = "macos";
    config.hasBootedOnce = false;

    const VMMutationPayload created =
        handleCreateVM(context.library, Bytes(writeVMConfigJSON(config)), request.locationID);
    if (!context.installMacOS) throw ServiceError::usage(notAvailableYetMessage("installMacOS"));
    return context.installMacOS(created.vmID.value_or(""), restoreImage);
}

}  // namespace corvane::service
