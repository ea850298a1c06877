// The fixture of the template, pull, file-import and listing tests: a
// private HOME and system root with the stand-in diskutil, three storage
// locations (the first the default), a catalogue folder signed with the test
// key, small raw disks with a partition table, a copying stand-in for the
// library's clone, and the service log's lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_coding.h"
#include "base/uuid.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/config_store.h"
#include "service/core/library_scan.h"
#include "service/core/operation_store.h"
#include "service/core/service_log_paths.h"
#include "service/images/catalogue.h"
#include "service/images/cloud_templates.h"
#include "service/images/testing/catalogue_signing.h"
#include "service/images/testing/disk_images.h"
#include "service/images/testing/image_test_files.h"

namespace corvane::service::image_testing {

namespace fs = std::filesystem;

// A raw disk of `size` bytes with a GPT header at 512 and, when asked, one
// FreeBSD UFS partition entry; `seed` varies the content beyond the table.
inline std::string rawGPTDisk(std::size_t size, bool freeBSD, unsigned seed = 1) {
    std::string disk(size, '\0');
    const auto put32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) disk[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    disk.replace(512, 8, "EFI PART");
    put32(512 + 72, 2);    // entries from block 2
    put32(512 + 80, 128);  // 128 entries
    put32(512 + 84, 128);  // of 128 bytes
    if (freeBSD) {
        const unsigned char ufs[16] = {0xB6, 0x7C, 0x6E, 0x51, 0xCF, 0x6E, 0xD6, 0x11,
                                       0x8F, 0xF8, 0x00, 0x02, 0x2D, 0x09, 0x71, 0x2B};
        disk.replace(1024, 16, reinterpret_cast<const char*>(ufs), 16);
    } else {
        const unsigned char linuxData[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                             0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
        disk.replace(1024, 16, reinterpret_cast<const char*>(linuxData), 16);
    }
    const std::string body = noise(std::min<std::size_t>(size - 65536, 200'000), seed);
    disk.replace(65536, body.size(), body);
    return disk;
}

class TemplateFixture : public ::testing::Test {
protected:
    TemplateFixture() {
        for (const char* name : {"One", "Two", "Three"}) folders_.push_back(home_.folder() / name);
        ids_ = registerLocations(folders_);
        catalogue_testing::setPublicKeyOverride(service::testing::testPublicKey());
        catalogue_testing::setCatalogDirectoryOverride(catalogueFolder_.path());
    }
    ~TemplateFixture() override {
        catalogue_testing::setCatalogDirectoryOverride({});
        catalogue_testing::setPublicKeyOverride({});
    }

    // The catalogue, signed (or with a signature that doesn't verify).
    void writeCatalogue(const std::string& json, bool signedWell = true) {
        writeFile(catalogueFolder_.path() / "catalog.json", json);
        writeFile(catalogueFolder_.path() / "catalog.json.sig",
                  signedWell ? service::testing::signWithTestKey(json) + "\n"
                             : service::testing::signWithTestKey(json + " ") + "\n");
    }

    std::vector<std::string> logLines(std::string_view containing) const {
        std::vector<std::string> lines;
        std::ifstream in(serviceLogsFolderURL() / "CorvaneService.log");
        for (std::string line; std::getline(in, line);)
            if (const auto at = line.find(containing); at != std::string::npos) lines.push_back(line.substr(at));
        return lines;
    }

    std::vector<VMItem> templates() const {
        std::vector<VMItem> found;
        for (const VMItem& item : scanAllLocations())
            if (item.config.isTemplate) found.push_back(item);
        return found;
    }

    // Copies a template's bundle into the location's Templates folder as a
    // template with a new id, as the library's clone does.
    TemplateCopier copier() {
        return [this](const std::string& sourceID, const std::string& newName,
                      const std::string& locationID) -> VMMutationPayload {
            ++copies_;
            const auto items = scanAllLocations();
            const auto source = std::find_if(items.begin(), items.end(),
                                             [&](const VMItem& item) { return item.config.id.string() == sourceID; });
            EXPECT_NE(source, items.end());
            const auto folder = StorageLocationStore::findLocation(*UUID::parse(locationID));
            EXPECT_TRUE(folder);
            VMConfig copy = source->config;
            copy.id = UUID::random();
            copy.name = newName;
            const fs::path bundle = *folder / "Templates" / copy.bundleName();
            fs::create_directories(bundle);
            fs::copy_file(source->bundleURL / "disk.asif", bundle / "disk.asif");
            ConfigStore::shared().save(copy, bundle / "config.json");
            VMMutationPayload reply;
            reply.state = "cloned";
            if (answerCopyID_) reply.vmID = copy.id.string();
            return reply;
        };
    }

    std::vector<DurableOperationRecord> records() const { return allOperationRecords(); }

    DiskutilHome home_;
    corvane::testing::TempDir catalogueFolder_;
    std::vector<fs::path> folders_;
    std::vector<std::string> ids_;
    OperationStore store_;
    int copies_ = 0;
    bool answerCopyID_ = true;
};

}  // namespace corvane::service::image_testing
