#include "models/disks/disk_attachment.h"

#include "base/field_table.h"

namespace corvane {

CORVANE_FIELDS(DiskAttachment,
    field("id", &DiskAttachment::id),
    field("fileName", &DiskAttachment::fileName),
    field("sizeGB", &DiskAttachment::sizeGB),
    field("readOnly", &DiskAttachment::readOnly).orDefault(false),
    field("cachingPolicy", &DiskAttachment::cachingPolicy).orDefault(DiskCachingPolicy::automatic),
    field("synchronizationPolicy", &DiskAttachment::synchronizationPolicy)
        .orDefault(DiskSynchronizationPolicy::full),
    // Stands in only until the file name decides (see fromJSON).
    field("format", &DiskAttachment::format).orDefault(DiskFormat::asif))

CORVANE_DERIVE_COMPARISON(DiskAttachment)

Json DiskAttachment::toJSON() const {
    return fields::encode(fieldsOf(std::type_identity<DiskAttachment>{}), *this);
}

DiskAttachment DiskAttachment::fromJSON(const Json& json, const CodingPath& path) {
    const auto& table = fieldsOf(std::type_identity<DiskAttachment>{});
    const ObjectReader reader(json, path);
    DiskAttachment disk;
    fields::decodeInto(table, reader, disk);
    // Disks stored before their format was recorded were named after it; a
    // format that is present (even one contradicting the name) wins. (The
    // format is the table's only field of its type.)
    const auto& format = std::get<fields::Field<DiskAttachment, DiskFormat>>(table);
    if (!reader.has(format.key))
        disk.format = disk.fileName.ends_with(".asif") ? DiskFormat::asif : DiskFormat::raw;
    return disk;
}

CORVANE_DEFINE_RECORD(StorageImageAttachment,
    field("id", &StorageImageAttachment::id),
    field("path", &StorageImageAttachment::path),
    field("readOnly", &StorageImageAttachment::readOnly),
    field("bus", &StorageImageAttachment::bus))

bool isPlainFileName(std::string_view name) {
    if (name.empty()) return false;
    if (name == "." || name == "..") return false;
    for (const char c : name) {
        if (c == '/' || c == '\\' || c == '\0') return false;
    }
    return true;
}

}  // namespace corvane
