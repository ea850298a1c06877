#include "models/disks/disk_attachment.h"

namespace corvane {

namespace {

void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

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
    std::size_t seed = std::hash<corvane::UUID>{}(disk.id);
    corvane::hashCombine(seed, std::hash<std::string>{}(disk.fileName));
    corvane::hashCombine(seed, std::hash<std::uint64_t>{}(disk.sizeGB));
    corvane::hashCombine(seed, std::hash<bool>{}(disk.readOnly));
    corvane::hashCombine(seed, static_cast<std::size_t>(disk.cachingPolicy));
    corvane::hashCombine(seed, static_cast<std::size_t>(disk.synchronizationPolicy));
    corvane::hashCombine(seed, static_cast<std::size_t>(disk.format));
    return seed;
}

std::size_t std::hash<corvane::StorageImageAttachment>::operator()(
    const corvane::StorageImageAttachment& image) const noexcept {
    std::size_t seed = std::hash<corvane::UUID>{}(image.id);
    corvane::hashCombine(seed, std::hash<std::string>{}(image.path));
    corvane::hashCombine(seed, std::hash<bool>{}(image.readOnly));
    corvane::hashCombine(seed, static_cast<std::size_t>(image.bus));
    return seed;
}
