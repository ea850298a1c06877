#include "models/disks/disk_attachment.h"

#include "base/record_hash.h"

namespace corvane {

namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

Json DiskAttachment::toJSON() const {
    return ObjectWriter()
        .set("id", id)
        .set("fileName", fileName)
        .set("sizeGB", sizeGB)
        .set("readOnly", readOnly)
        .set("cachingPolicy", cachingPolicy)
        .set("synchronizationPolicy", synchronizationPolicy)
        .set("format", format)
        .take();
}

DiskAttachment DiskAttachment::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    DiskAttachment disk;
    disk.id = reader.required<UUID>("id");
    disk.fileName = reader.required<std::string>("fileName");
    disk.sizeGB = reader.required<std::uint64_t>("sizeGB");
    disk.readOnly = reader.value<bool>("readOnly", false);
    disk.cachingPolicy = reader.value("cachingPolicy", DiskCachingPolicy::automatic);
    disk.synchronizationPolicy =
        reader.value("synchronizationPolicy", DiskSynchronizationPolicy::full);
    disk.format = reader.value(
        "format", endsWith(disk.fileName, ".asif") ? DiskFormat::asif : DiskFormat::raw);
    return disk;
}

Json StorageImageAttachment::toJSON() const {
    return ObjectWriter()
        .set("id", id)
        .set("path", path)
        .set("readOnly", readOnly)
        .set("bus", bus)
        .take();
}

StorageImageAttachment StorageImageAttachment::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    StorageImageAttachment image;
    image.id = reader.required<UUID>("id");
    image.path = reader.required<std::string>("path");
    image.readOnly = reader.required<bool>("readOnly");
    image.bus = reader.required<StorageBus>("bus");
    return image;
}

bool isPlainFileName(std::string_view name) {
    if (name.empty()) return false;
    if (name == "." || name == "..") return false;
    for (const char c : name) {
        if (c == '/' || c == '\\' || c == '\0') return false;
    }
    return true;
}

}  // namespace corvane

std::size_t std::hash<corvane::DiskAttachment>::operator()(
    const corvane::DiskAttachment& disk) const noexcept {
    return corvane::hashFields(disk.id, disk.fileName, disk.sizeGB, disk.readOnly,
                               disk.cachingPolicy, disk.synchronizationPolicy, disk.format);
}

std::size_t std::hash<corvane::StorageImageAttachment>::operator()(
    const corvane::StorageImageAttachment& image) const noexcept {
    return corvane::hashFields(image.id, image.path, image.readOnly, image.bus);
}
