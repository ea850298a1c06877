#include "service/library/document_edits.h"

#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

Json doc(const char* text) { return parseJSON(text); }

TEST(DocumentEditsTest, DiskEntriesAppendInOrderAndRemoveTheFirstMatchOnly) {
    Json document = doc(R"({"name":"x","future":{"k":1}})");
    appendAdditionalDiskEntry(document, "A", "a.asif", 4, DiskFormat::asif);
    appendAdditionalDiskEntry(document, "B", "b.img", 8, DiskFormat::raw);
    EXPECT_EQ(document["additionalDisks"],
              doc(R"([{"id":"A","fileName":"a.asif","sizeGB":4,"format":"asif"},
                      {"id":"B","fileName":"b.img","sizeGB":8,"format":"raw"}])"));

    Json twice = doc(R"({"additionalDisks":[{"id":"D","fileName":"1"},{"id":"D","fileName":"2"},{"id":"N"}]})");
    EXPECT_EQ(removeAdditionalDiskEntry(twice, "D"), "1");
    EXPECT_EQ(twice["additionalDisks"], doc(R"([{"id":"D","fileName":"2"},{"id":"N"}])"));
    EXPECT_EQ(removeAdditionalDiskEntry(twice, "N"), "");
    try {
        removeAdditionalDiskEntry(twice, "missing");
        ADD_FAILURE() << "no error";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.kind(), ServiceErrorCode::notFound);
        EXPECT_STREQ(error.what(), "Disk not found: missing");
    }
    EXPECT_EQ(document["future"], doc(R"({"k":1})"));
}

TEST(DocumentEditsTest, SizeAndFormatEditsChangeOnlyTheMatchingEntry) {
    Json document = doc(R"({"diskSizeGB":8,"additionalDisks":[{"id":"A","fileName":"a.img","sizeGB":1,"format":"raw"}]})");
    const Json before = document;
    setDiskSizeInDocument(document, false, 9, "other.img");
    setDiskFormatInDocument(document, false, "other.img", "other.asif");
    EXPECT_EQ(document, before);
    setDiskSizeInDocument(document, false, 9, "a.img");
    setDiskFormatInDocument(document, false, "a.img", "a.asif");
    EXPECT_EQ(document["additionalDisks"][0], doc(R"({"id":"A","fileName":"a.asif","sizeGB":9,"format":"asif"})"));
    setDiskSizeInDocument(document, true, 20, "");
    setDiskFormatInDocument(document, true, "disk.img", "disk.asif");
    EXPECT_EQ(document["diskSizeGB"], 20);
    EXPECT_EQ(document["diskFormat"], "asif");
}

TEST(DocumentEditsTest, NICEditsAndKeyRemovals) {
    Json document = doc(R"({"additionalNICs":[{"id":"X"},{"id":"Y"},{"id":"X"}]})");
    removeNICEntry(document, "X");
    EXPECT_EQ(document["additionalNICs"], doc(R"([{"id":"Y"}])"));
    Json empty = doc("{}");
    removeNICEntry(empty, "nothing");
    EXPECT_EQ(empty, doc(R"({"additionalNICs":[]})"));
    appendNICEntry(empty, "52:54:00:00:00:02");
    ASSERT_EQ(empty["additionalNICs"].size(), 1u);
    EXPECT_EQ(empty["additionalNICs"][0]["mode"], "nat");
    EXPECT_TRUE(UUID::parse(empty["additionalNICs"][0]["id"].get<std::string>()));

    Json keys = doc(R"({"installerPath":"/x.iso","bootDiskLayers":{},"other":1})");
    removeInstallerPathFromDocument(keys);
    removeBootDiskLayersFromDocument(keys);
    removeBootDiskLayersFromDocument(keys);
    EXPECT_EQ(keys, doc(R"({"other":1})"));
    setUSBPassthroughDevicesInDocument(keys, {});
    EXPECT_EQ(keys["usbPassthroughDevices"], Json::array());
}

}  // namespace
}  // namespace corvane::service
