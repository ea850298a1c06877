#include "service/library/document_edits.h"

#include "base/json_coding.h"
#include "base/uuid.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

std::vector<Json> objectList(const Json& document, const char* key) {
    std::vector<Json> list;
    const auto found = document.find(key);
    if (found == document.end() || !found->is_array()) return list;
    for (const auto& entry : *found) {
        if (!entry.is_object()) return {};
        list.push_back(entry);
    }
    return list;
}

void storeList(Json& document, const char* key, const std::vector<Json>& list) {
    Json array = Json::array();
    for (const auto& entry : list) array.push_back(entry);
    setDocumentValue(document, key, array);
}

bool textEquals(const Json& entry, const char* key, const std::string& value) {
    const auto found = entry.find(key);
    return found != entry.end() && found->is_string() && found->get_ref<const std::string&>() == value;
}

}  // namespace

void setDocumentValue(Json& document, const std::string& key, const std::optional<Json>& value) {
    if (value)
        document[key] = *value;
    else
        document.erase(key);
}

void removeDocumentKey(Json& document, const std::string& key) { document.erase(key); }

void setUSBPassthroughDevicesInDocument(Json& document, const std::vector<Json>& devices) {
    storeList(document, "usbPassthroughDevices", devices);
}

void setBootDiskLayersInDocument(Json& document, const Json& stack) { document["bootDiskLayers"] = stack; }

void removeBootDiskLayersFromDocument(Json& document) { removeDocumentKey(document, "bootDiskLayers"); }

void removeInstallerPathFromDocument(Json& document) { removeDocumentKey(document, "installerPath"); }

void appendAdditionalDiskEntry(Json& document, const std::string& id, const std::string& fileName,
                               std::uint64_t sizeGB, DiskFormat format) {
    auto disks = objectList(document, "additionalDisks");
    Json entry = Json::object();
    entry["id"] = id;
    entry["fileName"] = fileName;
    entry["sizeGB"] = sizeGB;
    entry["format"] = format == DiskFormat::asif ? "asif" : "raw";
    disks.push_back(std::move(entry));
    storeList(document, "additionalDisks", disks);
}

std::string removeAdditionalDiskEntry(Json& document, const std::string& id) {
    auto disks = objectList(document, "additionalDisks");
    for (auto entry = disks.begin(); entry != disks.end(); ++entry) {
        if (!textEquals(*entry, "id", id)) continue;
        std::string fileName;
        if (const auto name = entry->find("fileName"); name != entry->end() && name->is_string())
            fileName = name->get<std::string>();
        disks.erase(entry);
        storeList(document, "additionalDisks", disks);
        return fileName;
    }
    throw ServiceError::notFound("Disk not found: " + id);
}

void setDiskSizeInDocument(Json& document, bool isBootDisk, std::uint64_t sizeGB, const std::string& fileName) {
    if (isBootDisk) {
        document["diskSizeGB"] = sizeGB;
        return;
    }
    auto disks = objectList(document, "additionalDisks");
    for (auto& entry : disks) {
        if (!textEquals(entry, "fileName", fileName)) continue;
        entry["sizeGB"] = sizeGB;
        storeList(document, "additionalDisks", disks);
        return;
    }
}

void setDiskFormatInDocument(Json& document, bool isBootDisk, const std::string& fileName,
                             const std::string& newFileName) {
    if (isBootDisk) {
        document["diskFormat"] = "asif";
        return;
    }
    auto disks = objectList(document, "additionalDisks");
    for (auto& entry : disks) {
        if (!textEquals(entry, "fileName", fileName)) continue;
        entry["fileName"] = newFileName;
        entry["format"] = "asif";
        storeList(document, "additionalDisks", disks);
        return;
    }
}

void appendNICEntry(Json& document, const std::string& macAddress) {
    auto nics = objectList(document, "additionalNICs");
    Json entry = Json::object();
    entry["id"] = UUID::random().string();
    entry["macAddress"] = macAddress;
    entry["mode"] = "nat";
    nics.push_back(std::move(entry));
    storeList(document, "additionalNICs", nics);
}

void removeNICEntry(Json& document, const std::string& id) {
    std::vector<Json> kept;
    for (auto& entry : objectList(document, "additionalNICs"))
        if (!textEquals(entry, "id", id)) kept.push_back(std::move(entry));
    storeList(document, "additionalNICs", kept);
}

std::vector<Json> appendPortForwardEntry(Json& document, const Json& forward) {
    auto forwards = objectList(document, "portForwards");
    forwards.push_back(forward);
    storeList(document, "portForwards", forwards);
    return forwards;
}

std::vector<Json> removePortForwardEntries(Json& document, const std::string& forwardSelector) {
    std::vector<Json> kept;
    bool dropped = false;
    for (auto& entry : objectList(document, "portForwards")) {
        std::string port = "-1";
        if (const auto found = entry.find("hostPort"); found != entry.end() && found->is_number_integer())
            port = found->is_number_unsigned() ? std::to_string(found->get<std::uint64_t>())
                                               : std::to_string(found->get<std::int64_t>());
        if (textEquals(entry, "id", forwardSelector) || port == forwardSelector)
            dropped = true;
        else
            kept.push_back(std::move(entry));
    }
    if (!dropped) throw ServiceError::notFound("No matching port forward found.");
    storeList(document, "portForwards", kept);
    return kept;
}

}  // namespace corvane::service
