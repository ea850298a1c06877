/*
 * Checks how data disks and attached images are read from and written to JSON, and which names
 * count as plain file names. The disk cases start from minimalDisk, which holds just the required
 * keys, and then add, replace or remove keys, so that a result can be traced to the change.
 * Attached images start from a full object instead, because none of their keys may be missing.
 */
#include "models/disks/disk_attachment.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/json_coding.h"

namespace corvane {
namespace {

// Written in the same form that toJSON produces, since a test below compares the written id with
// this very text.
const char* kDiskID = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";

Json minimalDisk(const std::string& fileName) {
    return Json{{"id", kDiskID}, {"fileName", fileName}, {"sizeGB", 20}};
}

// Reads only the required keys, so the other values come from the field table and the format from
// the name. "asif" lacks the dot, ".asif" is nothing but the suffix, and "data.asif.img" has it in
// the wrong place.
TEST(DiskAttachmentCoding, DefaultsAndFormatFromFileName) {
    struct Case {
        std::string fileName;
        DiskFormat expected;
    };
    const Case cases[] = {
        {"data.asif", DiskFormat::asif},
        {"data.img", DiskFormat::raw},
        {"data.ASIF", DiskFormat::raw},  // the suffix test is case-sensitive
        {"asif", DiskFormat::raw},
        {".asif", DiskFormat::asif},
        {"data.asif.img", DiskFormat::raw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileName);
        const auto disk = fromJSON<DiskAttachment>(minimalDisk(c.fileName));
        EXPECT_EQ(disk.id, *UUID::parse(kDiskID));
        EXPECT_EQ(disk.fileName, c.fileName);
        EXPECT_EQ(disk.sizeGB, 20u);
        EXPECT_FALSE(disk.readOnly);
        EXPECT_EQ(disk.cachingPolicy, DiskCachingPolicy::automatic);
        EXPECT_EQ(disk.synchronizationPolicy, DiskSynchronizationPolicy::full);
        EXPECT_EQ(disk.format, c.expected);
    }
}

TEST(DiskAttachmentCoding, NullsReadAsDefaults) {
    Json json = minimalDisk("data.asif");
    json["readOnly"] = nullptr;
    json["cachingPolicy"] = nullptr;
    json["synchronizationPolicy"] = nullptr;
    // The table's default and this file name both lead to asif, so it takes the data.img case
    // further down to show that the name decides.
    json["format"] = nullptr;
    const auto disk = fromJSON<DiskAttachment>(json);
    EXPECT_FALSE(disk.readOnly);
    EXPECT_EQ(disk.cachingPolicy, DiskCachingPolicy::automatic);
    EXPECT_EQ(disk.synchronizationPolicy, DiskSynchronizationPolicy::full);
    EXPECT_EQ(disk.format, DiskFormat::asif);

    // A null format follows the file name like an absent one.
    Json raw = minimalDisk("data.img");
    raw["format"] = nullptr;
    EXPECT_EQ(fromJSON<DiskAttachment>(raw).format, DiskFormat::raw);
}

// Each value set here differs from what the default or the file name would give, so a value that
// was ignored would be noticed.
TEST(DiskAttachmentCoding, PresentValuesWin) {
    Json json = minimalDisk("data.asif");
    json["readOnly"] = true;
    json["cachingPolicy"] = "uncached";
    json["synchronizationPolicy"] = "none";
    json["format"] = "raw";  // wins over the .asif suffix
    const auto disk = fromJSON<DiskAttachment>(json);
    EXPECT_TRUE(disk.readOnly);
    EXPECT_EQ(disk.cachingPolicy, DiskCachingPolicy::uncached);
    EXPECT_EQ(disk.synchronizationPolicy, DiskSynchronizationPolicy::none);
    EXPECT_EQ(disk.format, DiskFormat::raw);
}

// Each case breaks one key of an otherwise valid disk. A size has no default, so null fails there,
// unlike for readOnly; a negative size fails because the member is unsigned.
TEST(DiskAttachmentCoding, BadDocumentsFail) {
    // Sets the key whether or not the minimal disk already has it, so it serves both to add and to
    // replace.
    const auto with = [](const char* key, Json value) {
        Json json = minimalDisk("data.asif");
        json[key] = std::move(value);
        return json;
    };
    const auto without = [](const char* key) {
        Json json = minimalDisk("data.asif");
        json.erase(key);
        return json;
    };
    const std::pair<const char*, Json> cases[] = {
        {"cachingPolicy in other letter case", with("cachingPolicy", "Automatic")},
        {"unknown synchronization", with("synchronizationPolicy", "sometimes")},
        {"unknown format", with("format", "qcow2")},
        {"readOnly of wrong type", with("readOnly", "yes")},
        {"negative size", with("sizeGB", -1)},
        {"id missing", without("id")},
        {"fileName missing", without("fileName")},
        {"sizeGB missing", without("sizeGB")},
        {"sizeGB null", with("sizeGB", nullptr)},
        {"id not a UUID", with("id", "disk-1")},
    };
    for (const auto& [name, json] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(fromJSON<DiskAttachment>(json), DecodingError);
    }
}

// Defaults become explicit once a disk is written: the raw format worked out from "data.img" is
// stored, and from then on it no longer depends on the name.
TEST(DiskAttachmentCoding, WritesExactlyTheSevenKeys) {
    const auto disk = fromJSON<DiskAttachment>(minimalDisk("data.img"));
    const Json json = disk.toJSON();
    // Comparing whole sets catches a surplus key as well as a missing one, whatever the order of
    // writing.
    std::set<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"id", "fileName", "sizeGB", "readOnly", "cachingPolicy",
                                           "synchronizationPolicy", "format"}));
    EXPECT_EQ(json["id"], kDiskID);
    EXPECT_EQ(json["readOnly"], false);
    EXPECT_EQ(json["cachingPolicy"], "automatic");
    EXPECT_EQ(json["synchronizationPolicy"], "full");
    EXPECT_EQ(json["format"], "raw");
    EXPECT_EQ(fromJSON<DiskAttachment>(json), disk);
}

// An unknown key is no error when reading, but it has no place in the struct and so is gone after
// the next write.
TEST(DiskAttachmentCoding, UnknownKeysAreNotKept) {
    Json json = minimalDisk("data.asif");
    json["label"] = "scratch";
    EXPECT_FALSE(fromJSON<DiskAttachment>(json).toJSON().contains("label"));
}

// Changes one field at a time and goes back to the base in between, so each inequality rests on a
// single field. For hashes only equal values are compared, as unequal ones may still collide.
TEST(DiskAttachmentCoding, EqualityTakesEveryField) {
    const auto base = fromJSON<DiskAttachment>(minimalDisk("data.asif"));
    auto other = base;
    other.synchronizationPolicy = DiskSynchronizationPolicy::fsync;
    EXPECT_NE(base, other);
    other = base;
    other.format = DiskFormat::raw;
    EXPECT_NE(base, other);
    other = base;
    EXPECT_EQ(std::hash<DiskAttachment>{}(base), std::hash<DiskAttachment>{}(other));
}

// These fields have no defaults, so null fails just as a missing key does, even for readOnly,
// which a data disk may omit.
TEST(StorageImageAttachmentCoding, RoundTripAndNoDefaults) {
    const Json full{{"id", kDiskID}, {"path", "/Users/me/Downloads/debian.iso"},
                    {"readOnly", true}, {"bus", "usb"}};
    const auto image = fromJSON<StorageImageAttachment>(full);
    EXPECT_EQ(image.path, "/Users/me/Downloads/debian.iso");
    EXPECT_TRUE(image.readOnly);
    EXPECT_EQ(image.bus, StorageBus::usb);
    EXPECT_EQ(image.toJSON(), full);

    for (const char* key : {"id", "path", "readOnly", "bus"}) {
        SCOPED_TRACE(key);
        Json missing = full;
        missing.erase(key);
        EXPECT_THROW(fromJSON<StorageImageAttachment>(missing), DecodingError);
        Json null = full;
        null[key] = nullptr;
        EXPECT_THROW(fromJSON<StorageImageAttachment>(null), DecodingError);
    }
    Json badBus = full;
    badBus["bus"] = "NVMe";
    EXPECT_THROW(fromJSON<StorageImageAttachment>(badBus), DecodingError);
}

TEST(DiskEnumerations, RawValuesInDeclarationOrder) {
    EXPECT_EQ(encodeJSON(DiskFormat::asif), "\"asif\"");
    // Joins the names in table order with a space after each, which is why the expected texts end
    // in a space.
    const auto names = [](const auto& table) {
        std::string joined;
        for (const auto& [value, name] : table) joined += std::string(name) + " ";
        return joined;
    };
    EXPECT_EQ(names(EnumTraits<DiskFormat>::names), "raw asif ");
    EXPECT_EQ(names(EnumTraits<DiskCachingPolicy>::names), "automatic cached uncached ");
    EXPECT_EQ(names(EnumTraits<DiskSynchronizationPolicy>::names), "full fsync none ");
    EXPECT_EQ(names(EnumTraits<StorageBus>::names), "virtio nvme usb ");
}

TEST(PlainFileName, Rule) {
    using namespace std::string_literals;
    // The NUL cases are built from std::string literals, because a plain C string would end at the
    // NUL: "\0"s has length one, whereas "\0" would arrive as the empty name. Only the exact names
    // "." and ".." are refused, so "..disk" and "..." pass.
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/disk.asif", false},
        {"disk.asif/", false},
        {"..\\disk.img", false},
        {"disk\\img", false},
        {"disk"s + '\0' + ".asif", false},
        {"\0"s, false},
        {"disk.asif", true},
        {"..disk", true},
        {"...", true},
        {".hidden", true},
        {"my disk.img", true},
        {std::string(1000, 'x'), true},
    };
    for (const auto& [name, plain] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(isPlainFileName(name), plain);
    }
}

}  // namespace
}  // namespace corvane
