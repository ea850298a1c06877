// The library actions of the creation sheet, the cloud-image form, the
// installer and template lists and the VM cards: the list of cloud images and
// installers the service knows, downloads and additions through the service,
// the creation of VMs from a cloud image or an installer, and a VM's disk
// trimmed or flattened. Each sends one request with its own time-out and
// turns the reply into the library's state or a message through
// `presentError`; none retries on its own. Main queue only.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/library/vm_library.h"
#include "protocol/payloads/cloud_image_payloads.h"
#include "protocol/payloads/macos_payloads.h"

namespace corvane::app {

// The time-outs of the requests, in seconds.
struct CloudImageTimeouts {
    static constexpr double list = 30;
    static constexpr double deleteInstaller = 60;
    static constexpr double trim = 900;
    static constexpr double addInstaller = 7200;
    static constexpr double flatten = 21600;
    static constexpr double pull = 21600;
    static constexpr double createFromCloudImage = 21600;
    static constexpr double fetchInstaller = 43200;
    static constexpr double createMacOS = 43200;
};

// What a failed request shows: the error's description.
std::string describeFailure(const std::exception_ptr& failure);

// The records, in library order, whose boot disk reads a base layer of that
// VM (never the VM itself).
RecordList linkedCloneDependents(const VMLibrary& library, const UUID& vmID);

// The bytes the guest released; none after a failure, which is shown. A
// reply whose runner didn't answer ok with an integer "trimmedBytes" is a
// failure too.
asio::awaitable<std::optional<std::int64_t>> trimDisk(VMLibrary& library, UUID vmID);
// Merges the layered disk into one image, then reloads the library.
asio::awaitable<void> flattenDisk(VMLibrary& library, UUID vmID);

// The image list afresh into `cloudImages`. While the service is starting or
// not reachable, a failed connection is logged and deferred until the next
// status refresh finds the service, never shown.
asio::awaitable<void> refreshCloudImages(VMLibrary& library);
// The list afresh when the library's cloud-image templates are not the
// list's (nothing before the first list); on a task of its own.
void refreshCloudImagesIfTemplatesChanged(VMLibrary& library);

asio::awaitable<void> pullCloudImage(VMLibrary& library, std::string source, std::optional<UUID> locationID);
asio::awaitable<void> fetchMacOSInstaller(VMLibrary& library, std::string catalogID);
asio::awaitable<void> addMacOSInstaller(VMLibrary& library, std::string path);
asio::awaitable<void> deleteMacOSInstaller(VMLibrary& library, std::string fileName);

// The new VM ends selected at the top of the VMs when the reply names it.
asio::awaitable<void> createMacOSVM(VMLibrary& library, MacOSVMRequest request);
asio::awaitable<void> createVMFromCloudImage(VMLibrary& library, CloudImageVMRequest request);

}  // namespace corvane::app
