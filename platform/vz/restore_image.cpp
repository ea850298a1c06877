/*
 * Reads and writes the JSON document that stands for a macOS restore image: a build and a list of
 * hardware configurations with their minimum needs. load() runs loadNow() on the global queue and
 * hands the outcome to the main queue, while document() writes the form loadNow() accepts, so a
 * key changed in one must change in the other. The order of the configurations carries meaning
 * from the file through to the choice of the best one. Looking up the latest image opens no file:
 * it answers from the host profile.
 */
#include "platform/vz/restore_image.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/vz/errors.h"
#include "platform/vz/profiles.h"

namespace corvane::vz {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Written by document() and compared exactly by loadNow(), so changing it makes every document
// written before unreadable.
constexpr const char* kFormat = "corvane-restore-image-1";

// The message names only the file, not its folder; the particular cause goes into the failure
// reason.
platform::Error unreadable(const fs::path& url, const std::string& reason) {
    return vzError(VZErrorCode::internalError,
                   "The restore image \"" + url.filename().string() + "\" couldn't be read.",
                   {.failureReason = reason, .recoverySuggestion = "Download the restore image again."});
}

}  // namespace

// All or nothing: one damaged configuration refuses the whole image instead of being left out.
std::shared_ptr<MacOSRestoreImage> MacOSRestoreImage::loadNow(const fs::path& url) {
    std::string bytes;
    try {
        bytes = platform::readFile(url, 16 * 1024 * 1024);
    } catch (const platform::Error& error) {
        throw unreadable(url, error.localizedDescription());
    }
    // With exceptions off, text that isn't JSON gives a discarded value. That is no object, so it
    // ends in the same refusal as a document of another format.
    const json document = json::parse(bytes, nullptr, false);
    // is_object() has to be asked first, because value() throws on anything that isn't an object.
    if (!document.is_object() || document.value("format", "") != kFormat || !document.contains("build") ||
        !document["build"].is_string() || !document.contains("configurations") ||
        !document["configurations"].is_array())
        throw unreadable(url, "The file isn't a macOS restore image.");
    std::vector<Configuration> configurations;
    for (const auto& entry : document["configurations"]) {
        if (!entry.is_object() || !entry.contains("hardwareModel") || !entry["hardwareModel"].is_string())
            throw unreadable(url, "A configuration of the image is damaged.");
        auto data = base64Decode(entry["hardwareModel"].get<std::string>());
        // Bad base64 and bytes that make no model both end as an empty model, refused with one
        // message.
        auto model = data ? MacHardwareModel::fromData(*data) : std::nullopt;
        if (!model) throw unreadable(url, "A hardware model of the image is damaged.");
        // Read before the record is built: a read that throws halfway through
        // its braces made GCC 12 think the model's string was unset.
        const bool supported = entry.value("supported", false);
        Configuration configuration{{*model, 1, 0}, supported};
        // An entry without the minimums gets 1 CPU and a memory size of 0, the same numbers the
        // record was built with.
        configuration.requirements.minimumSupportedCPUCount = entry.value("minimumCPUCount", 1L);
        configuration.requirements.minimumSupportedMemorySize = entry.value("minimumMemorySize", std::uint64_t(0));
        // Keeps the file's order, which mostFeaturefulSupportedConfiguration() depends on.
        configurations.push_back(std::move(configuration));
    }
    return std::make_shared<MacOSRestoreImage>(url, document["build"].get<std::string>(), std::move(configurations));
}

// The completion gets an image or an error, never both: the error is set only when loadNow()
// threw, which leaves the image null.
void MacOSRestoreImage::load(fs::path url, LoadCompletion completion) {
    dispatch::Queue::global().post([url = std::move(url), completion = std::move(completion)] {
        std::shared_ptr<MacOSRestoreImage> image;
        std::optional<platform::Error> error;
        try {
            image = loadNow(url);
        } catch (const platform::Error& failure) {
            error = failure;
        }
        dispatch::Queue::main().post([completion, image, error] { completion(image, error); });
    });
}

std::string MacOSRestoreImage::document(const std::string& build, const std::vector<Configuration>& configurations) {
    json list = json::array();
    for (const auto& c : configurations)
        list.push_back({{"hardwareModel", base64Encode(c.requirements.hardwareModel.dataRepresentation())},
                        {"supported", c.supported},
                        {"minimumCPUCount", c.requirements.minimumSupportedCPUCount},
                        {"minimumMemorySize", c.requirements.minimumSupportedMemorySize}});
    return json{{"format", kFormat}, {"build", build}, {"configurations", list}}.dump();
}

std::optional<MacOSConfigurationRequirements> MacOSRestoreImage::mostFeaturefulSupportedConfiguration() const {
    // Nothing is compared but position: the last supported entry wins. With supported set to true,
    // true, false, the second is returned; an empty list or one with none supported gives nullopt.
    for (auto it = configurations_.rbegin(); it != configurations_.rend(); ++it)
        if (it->supported) return it->requirements;
    return std::nullopt;
}


void MacOSRestoreImage::fetchLatestSupported(LatestCompletion completion) {
    const HostProfile profile = hostProfile();
    if (profile.latestRestoreImage) {
        LatestSupportedRestoreImage image;
        image.url = profile.latestRestoreImage->url;
        image.buildVersion = profile.latestRestoreImage->build;
        // "15.3.1": major, minor and patch; missing parts are 0.
        long* parts[] = {&image.majorVersion, &image.minorVersion, &image.patchVersion};
        std::size_t start = 0;
        // "15.3.1" is cut at 0, 3 and 5 into 15, 3 and 1. "15.3" stops after its second part, and
        // a fourth part would be ignored.
        for (long* part : parts) {
            if (start > profile.latestRestoreImage->version.size()) break;
            const auto dot = profile.latestRestoreImage->version.find('.', start);
            // Without a further dot the count is huge and substr() cuts it to the rest of the
            // text.
            const std::string piece = profile.latestRestoreImage->version.substr(start, dot - start);
            *part = piece.empty() ? 0 : std::strtol(piece.c_str(), nullptr, 10);
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        // Delivered on the global queue, unlike load()'s main queue, so a completion that needs
        // the main queue must go there itself.
        dispatch::Queue::global().post([completion = std::move(completion), image] { completion(image, std::nullopt); });
        return;
    }
    // Reached only without an image: when the profile holds both, the image wins.
    if (profile.latestRestoreImageError) {
        dispatch::Queue::global().post([completion = std::move(completion), error = *profile.latestRestoreImageError] {
            completion(std::nullopt, error);
        });
    }
}

}  // namespace corvane::vz
