#include "models/storage/storage_location.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "base/json_coding.h"
#include "platform/testsupport/temp_home.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

StorageLocation location(const std::string& name, const std::string& path) {
    return StorageLocation{UUID::random(), name, fs::path(path)};
}

struct OverlapCase {
    const char* candidate;
    bool overlaps;
};

class OverlappingLocationTest : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(OverlappingLocationTest, AgainstOneLocation) {
    const std::vector<StorageLocation> locations{location("Disk", "/Volumes/Disk/VMs")};
    EXPECT_EQ(StorageLocationRegistry::overlappingLocation(GetParam().candidate, locations),
              GetParam().overlaps)
        << GetParam().candidate;
}

INSTANTIATE_TEST_SUITE_P(Cases, OverlappingLocationTest,
                         ::testing::Values(OverlapCase{"/Volumes/Disk/VMs", true},
                                           OverlapCase{"/Volumes/Disk/VMs/", true},
                                           OverlapCase{"/Volumes/Disk/VMs/sub", true},
                                           OverlapCase{"/Volumes/Disk", true},
                                           OverlapCase{"/Volumes/Disk/Other/../VMs", true},
                                           OverlapCase{"/Volumes/Disk/./VMs/a/b", true},
                                           OverlapCase{"/", true},
                                           OverlapCase{"/Volumes/Disk/VMs2", false},
                                           OverlapCase{"/Volumes/Disk/VM", false},
                                           OverlapCase{"/Volumes/disk/VMs", false},
                                           OverlapCase{"/Users/me/Movies", false}),
                         [](const auto& info) {
                             std::string name = std::to_string(info.index);
                             for (const char c : std::string(info.param.candidate))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST(StorageLocationRegistryTest, OverlapNeedsALocation) {
    EXPECT_FALSE(StorageLocationRegistry::overlappingLocation("/Volumes/Disk/VMs", {}));
    // Any location is found, not only the first.
    EXPECT_TRUE(StorageLocationRegistry::overlappingLocation(
        "/Users/me/VMs/x", {location("a", "/Volumes/A"), location("b", "/Users/me/VMs")}));
    // A location at the root holds every folder.
    EXPECT_TRUE(StorageLocationRegistry::overlappingLocation("/Users/me", {location("r", "/")}));
}

TEST(StorageLocationRegistryTest, DefaultLocationResolution) {
    const auto a = location("A", "/a");
    const auto b = location("B", "/b");
    EXPECT_EQ((StorageLocationRegistry{{a, b}, b.id}.defaultLocation()), b);
    EXPECT_EQ((StorageLocationRegistry{{a, b}, UUID::random()}.defaultLocation()), a);
    EXPECT_EQ((StorageLocationRegistry{{}, a.id}.defaultLocation()), std::nullopt);
}

TEST(StorageLocationRegistryTest, MakeDefaultIsVMsInTheHomeFolderWithAFreshId) {
    const testing::TempHome home;
    const auto first = StorageLocationRegistry::makeDefault();
    ASSERT_EQ(first.locations.size(), 1u);
    EXPECT_EQ(first.locations[0].name, "Default Location");
    EXPECT_EQ(first.locations[0].url, home.home() / "VMs");
    EXPECT_EQ(first.defaultLocationID, first.locations[0].id);
    EXPECT_NE(StorageLocationRegistry::makeDefault().defaultLocationID, first.defaultLocationID);
    EXPECT_FALSE(fs::exists(home.home() / "VMs"));
}

TEST(StorageLocationRegistryTest, FileFormWritesPathsAndSortsKeys) {
    const StorageLocation a{*UUID::parse("0a8e4c1e-6b1f-4d53-9f55-2a4be6c8a001"), "External",
                            fs::path("/Volumes/Disk/VMs/")};
    const StorageLocationRegistry registry{{a}, a.id};
    const std::string text = writeJSON(registry.toJSON(), JSONStyle::pretty);
    EXPECT_EQ(text,
              "{\n"
              "  \"defaultLocationID\" : \"0A8E4C1E-6B1F-4D53-9F55-2A4BE6C8A001\",\n"
              "  \"locations\" : [\n"
              "    {\n"
              "      \"id\" : \"0A8E4C1E-6B1F-4D53-9F55-2A4BE6C8A001\",\n"
              "      \"name\" : \"External\",\n"
              "      \"path\" : \"\\/Volumes\\/Disk\\/VMs\"\n"
              "    }\n"
              "  ]\n"
              "}");
    const auto back = decodeJSON<StorageLocationRegistry>(text);
    EXPECT_EQ(back.locations[0].url, fs::path("/Volumes/Disk/VMs"));
    EXPECT_EQ(back.defaultLocationID, a.id);
}

TEST(StorageLocationRegistryTest, EveryKeyIsRequired) {
    const Json complete = Json::parse(R"({"defaultLocationID": "0A8E4C1E-6B1F-4D53-9F55-2A4BE6C8A001",
        "locations": [{"id": "0A8E4C1E-6B1F-4D53-9F55-2A4BE6C8A001", "name": "n", "path": "/p"}]})");
    EXPECT_NO_THROW(fromJSON<StorageLocationRegistry>(complete));
    for (const char* key : {"id", "name", "path"}) {
        Json damaged = complete;
        damaged["locations"][0].erase(key);
        EXPECT_THROW(fromJSON<StorageLocationRegistry>(damaged), DecodingError) << key;
        damaged["locations"][0][key] = 5;
        EXPECT_THROW(fromJSON<StorageLocationRegistry>(damaged), DecodingError) << key;
    }
    for (const char* key : {"locations", "defaultLocationID"}) {
        Json damaged = complete;
        damaged.erase(key);
        EXPECT_THROW(fromJSON<StorageLocationRegistry>(damaged), DecodingError) << key;
    }
}

TEST(StorageLocationRegistryTest, OrderMattersForEquality) {
    const auto a = location("A", "/a");
    const auto b = location("B", "/b");
    const StorageLocationRegistry ab{{a, b}, a.id};
    const StorageLocationRegistry ba{{b, a}, a.id};
    EXPECT_NE(ab, ba);
    EXPECT_EQ(ab, (StorageLocationRegistry{{a, b}, a.id}));
    EXPECT_EQ(std::hash<StorageLocationRegistry>{}(ab),
              std::hash<StorageLocationRegistry>{}(StorageLocationRegistry{{a, b}, a.id}));
}

}  // namespace
}  // namespace corvane
