/*
 * Checks the configuration store against a config.json in a temporary folder: its output format,
 * its refusals, failed edits, a missing file, parallel edits and calls from inside an operation,
 * then the free helpers for protected keys and JSON equality. GoogleTest builds a new fixture
 * object for each test, so the store tests share no folder or file. The parallel test uses the
 * process-wide store and the other store tests the fixture's own. Most checks compare the file's
 * bytes, because the format is part of what the store promises.
 */
#include "service/core/config_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

// Fixed values that make the format visible: the slash in the name must come out escaped, and the
// 123 ms must survive as a fraction. With a fixed id and date, two calls give equal
// configurations, which the read-back check needs.
VMConfig sampleConfig() {
    VMConfig config;
    config.id = *UUID::parse("6F1D3E5A-0B7C-4D2E-9A8B-1C2D3E4F5A6B");
    config.name = "Dev/Box";
    config.cpuCount = 4;
    config.memoryMB = 8192;
    config.diskSizeGB = 64;
    config.macAddress = "52:54:00:12:34:56";
    config.createdAt = Date::fromMillisecondsSince1970(1'700'000'000'123);
    return config;
}

std::string fileText(const fs::path& path) { return platform::readFile(path); }

void putFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class ConfigStoreTest : public ::testing::Test {
protected:
    // Members are initialised in the order of declaration, so the folder must stay above the path
    // built from it.
    testing::TempDir dir_;
    fs::path file_ = dir_.path() / "config.json";
    ConfigStore store_;
};

TEST_F(ConfigStoreTest, SaveWritesTheSortedPrettyFormatThenRunsTheAfterWriteAction) {
    std::string seenByAfterWrite;
    // The action reads the file itself, so equal text afterwards shows that the whole write was in
    // place before the action ran.
    store_.save(sampleConfig(), file_, [&] { seenByAfterWrite = fileText(file_); });
    const std::string written = fileText(file_);
    EXPECT_EQ(seenByAfterWrite, written);
    EXPECT_NE(written.find("\"Dev\\/Box\""), std::string::npos) << written;
    // 1,700,000,000,123 ms since 1970 is 22:13:20 UTC on 14 November 2023 plus 0.123 s.
    EXPECT_NE(written.find("\"createdAt\" : \"2023-11-14T22:13:20.123Z\""), std::string::npos) << written;
    EXPECT_NE(written.find('\n'), std::string::npos);
    EXPECT_LT(written.find("\"cpuCount\""), written.find("\"id\""));
    EXPECT_LT(written.find("\"id\""), written.find("\"name\""));
    EXPECT_EQ(readVMConfigJSON(written), sampleConfig());
}

TEST_F(ConfigStoreTest, BothWritersProduceTheSameFormat) {
    store_.save(sampleConfig(), file_);
    const std::string saved = fileText(file_);
    // The raw writer gets the parsed output of the other writer and must reproduce it byte for
    // byte.
    store_.write(parseJSON(saved), file_);
    EXPECT_EQ(fileText(file_), saved);

    Json document = parseJSON(saved);
    document["unknownKey"] = "a/b";
    store_.write(document, file_);
    const std::string raw = fileText(file_);
    EXPECT_NE(raw.find("\"unknownKey\" : \"a\\/b\""), std::string::npos) << raw;
    // Parsing and writing once more changes nothing: the format is stable from the first write on.
    EXPECT_EQ(writeConfigDocument(parseJSON(raw)), raw);
}

TEST_F(ConfigStoreTest, WriteRefusesADocumentThatIsNoObject) {
    // The file starts with valid content, so a refused write can be told from one that replaced
    // it.
    putFile(file_, "{}");
    try {
        store_.write(Json::array(), file_);
        FAIL() << "a list was written as config.json";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.kind(), ServiceErrorCode::invalidRequest);
    }
    EXPECT_EQ(fileText(file_), "{}");
}

TEST_F(ConfigStoreTest, EditDocumentKeepsUnknownKeysAndRewritesEvenWithoutChange) {
    putFile(file_, R"({"zeta":{"b":2,"a":1},"name":"x","audioDevice":true})");
    int afterWrites = 0;
    // The edit changes nothing, but the input's keys are unsorted, so a write that was skipped
    // would show in the text compared below.
    store_.editDocument(file_, [](Json&) {}, [&] { ++afterWrites; });
    EXPECT_EQ(afterWrites, 1);
    const std::string rewritten = fileText(file_);
    EXPECT_EQ(rewritten, writeConfigDocument(parseJSON(R"({"audioDevice":true,"name":"x","zeta":{"a":1,"b":2}})")));

    store_.editDocument(file_, [](Json& document) { document["name"] = "renamed"; });
    const Json after = parseJSON(fileText(file_));
    EXPECT_EQ(after["name"], "renamed");
    EXPECT_EQ(after["zeta"]["a"], 1);
    EXPECT_EQ(after["audioDevice"], true);
}

// Each way an edit can fail leaves the file as it was and runs no after-write action.
TEST_F(ConfigStoreTest, AFailedEditChangesNothing) {
    // `file` is both the starting content and the content expected after the failure.
    struct Case {
        const char* what;
        std::string file;
        ConfigStore::DocumentEdit edit;
        std::function<void(const std::exception&)> check;
    };
    const auto isInvalidRequest = [](const std::exception& error) {
        const auto* serviceError = dynamic_cast<const ServiceError*>(&error);
        // ASSERT_NE leaves only this lambda, which is enough to keep a null pointer from being
        // dereferenced on the next line.
        ASSERT_NE(serviceError, nullptr) << error.what();
        EXPECT_EQ(serviceError->kind(), ServiceErrorCode::invalidRequest);
        EXPECT_EQ(serviceError->localizedDescription(), "Invalid control service request.");
    };
    // Both broken JSON and a valid lone value such as 42 end in a DecodingError; a list takes the
    // invalid-request path instead.
    const auto isReaderError = [](const std::exception& error) {
        EXPECT_NE(dynamic_cast<const DecodingError*>(&error), nullptr) << error.what();
    };
    // The throwing edit changes the name first, to show that a change in memory doesn't reach the
    // file. NaN has no JSON spelling, so that case fails in serialising, before the write.
    const std::vector<Case> cases{
        {"a list at the top level", R"([{"name":"x"}])", [](Json&) {}, isInvalidRequest},
        {"not JSON", "{\"name\":", [](Json&) {}, isReaderError},
        {"a lone value", "42", [](Json&) {}, isReaderError},
        {"the edit throws", R"({"name":"x"})",
         [](Json& document) {
             document["name"] = "changed";
             throw ServiceError::notFound("No matching port forward found.");
         },
         [](const std::exception& error) { EXPECT_STREQ(error.what(), "No matching port forward found."); }},
        {"the edit leaves a number that can't be written", R"({"name":"x"})",
         [](Json& document) { document["memoryMB"] = std::numeric_limits<double>::quiet_NaN(); },
         [](const std::exception&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        putFile(file_, c.file);
        bool afterWriteRan = false;
        try {
            store_.editDocument(file_, c.edit, [&] { afterWriteRan = true; });
            // ADD_FAILURE rather than FAIL, which would return from the test and skip the
            // remaining cases.
            ADD_FAILURE() << "the edit succeeded";
        } catch (const std::exception& error) {
            c.check(error);
        }
        EXPECT_FALSE(afterWriteRan);
        EXPECT_EQ(fileText(file_), c.file);
    }
}

TEST_F(ConfigStoreTest, EditingAMissingFileFailsWithTheReadError) {
    try {
        store_.editDocument(file_, [](Json&) {});
        FAIL() << "a missing file was edited";
    } catch (const platform::FileError& error) {
        EXPECT_TRUE(error.isNotFound());
    }
    // The failed read must not leave a new file behind.
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ConfigStoreTest, ConcurrentEditsAreNeverLostAndReadersSeeOnlyWholeFiles) {
    putFile(file_, R"({"count":0})");
    // 4 threads with 25 edits each must bring the count from 0 to exactly 100.
    constexpr int kThreads = 4;
    constexpr int kEditsEach = 25;
    std::atomic<bool> writing = true;
    std::atomic<int> partialReads = 0;
    // Reads around the store and its lock, so only the atomic replacement of the file protects it
    // from half-written text.
    std::thread reader([&] {
        while (writing) {
            const auto text = platform::tryReadFile(file_);
            if (!text) continue;
            try {
                if (!parseJSON(*text).is_object()) ++partialReads;
            } catch (const std::exception&) {
                ++partialReads;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < kEditsEach; ++i)
                ConfigStore::shared().editDocument(file_, [](Json& document) {
                    // Reads, adds and writes back: if two edits overlapped, both could store the
                    // same number and the final count would fall short of 100.
                    document["count"] = document["count"].get<int>() + 1;
                });
        });
    for (auto& writer : writers) writer.join();
    // Cleared only after the writers are joined, so the reader overlaps with all of their edits.
    writing = false;
    reader.join();
    EXPECT_EQ(parseJSON(fileText(file_))["count"], kThreads * kEditsEach);
    EXPECT_EQ(partialReads, 0);
}

TEST_F(ConfigStoreTest, ACallFromInsideAnOperationIsRefusedInsteadOfWaitingForItself) {
    putFile(file_, R"({"name":"x"})");
    // The inner call's exception passes through the edit and ends the outer operation, which
    // releases the lock as it unwinds. In the save below, the file is already written when the
    // action throws.
    EXPECT_THROW(store_.editDocument(file_, [&](Json&) { store_.write(Json::object(), file_); }), std::logic_error);
    EXPECT_THROW(store_.save(sampleConfig(), file_, [&] { store_.editDocument(file_, [](Json&) {}); }),
                 std::logic_error);
    // The store is usable again afterwards.
    store_.editDocument(file_, [](Json& document) { document["name"] = "y"; });
    EXPECT_EQ(parseJSON(fileText(file_))["name"], "y");
}

TEST(ConfigStoreKeys, NineKeysAreProtected) {
    EXPECT_EQ(protectedConfigKeys(),
              (std::set<std::string>{"id", "os", "createdAt", "hasBootedOnce", "isTemplate", "diskFormat",
                                     "bootDiskLayers", "diskSizeGB", "cloudImage"}));
}

TEST(JSONEqual, ComparesValuesNotSpelling) {
    struct Case {
        std::optional<Json> a, b;
        bool equal;
    };
    // An absent value differs from a JSON null, and list order counts while key order doesn't. 1
    // and true differ because their texts do.
    const std::vector<Case> cases{
        {parseJSON(R"({"a":1,"b":2})"), parseJSON(R"({"b":2,"a":1})"), true},
        {parseJSON(R"({"a":1})"), parseJSON(R"({"a":2})"), false},
        {std::nullopt, Json(1), false},
        {Json(1), std::nullopt, false},
        {std::nullopt, std::nullopt, true},
        {Json(nullptr), std::nullopt, false},
        {Json(nullptr), Json(nullptr), true},
        {Json(1), Json(true), false},
        {parseJSON("[1,2]"), parseJSON("[2,1]"), false},
        {Json("x"), Json("x"), true},
        {Json(std::nan("")), Json(std::nan("")), false},  // can't be written: never equal
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(jsonEqual(cases[i].a, cases[i].b), cases[i].equal);
    }
}

}  // namespace
}  // namespace corvane::service
