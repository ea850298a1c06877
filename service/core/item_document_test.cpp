/*
 * Checks that a deferred document is made once, that a failed making stays failed, and that given
 * or absent documents are held unchanged. Counters inside the making functions show how often they
 * ran.
 */
#include "service/core/item_document.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::service {
namespace {

TEST(ItemDocumentTest, MadeOnceOnTheFirstLookAndSharedByCopies) {
    std::atomic<int> made = 0;
    const ItemDocument document = ItemDocument::deferred([&made] {
        ++made;
        return std::make_shared<const Json>(Json{{"name", "Dev"}});
    });
    const ItemDocument copy = document;
    EXPECT_EQ(made, 0) << "nothing is made before a look";
    std::vector<std::thread> lookers;
    // Eight threads look at one copy together, so they compete for the first making; the count of
    // 1 below shows that a single one ran it.
    for (int index = 0; index < 8; ++index)
        lookers.emplace_back([&copy] { EXPECT_EQ(copy->at("name"), "Dev"); });
    for (auto& looker : lookers) looker.join();
    ASSERT_TRUE(document);
    EXPECT_EQ((*document)["name"], "Dev");
    EXPECT_EQ(document.shared(), copy.shared());
    EXPECT_EQ(made, 1);
}

TEST(ItemDocumentTest, AMakingThatThrowsLeavesNoDocument) {
    int tries = 0;
    const ItemDocument document = ItemDocument::deferred([&tries]() -> std::shared_ptr<const Json> {
        ++tries;
        throw std::runtime_error("no object");
    });
    // This look triggers the making. The next one must find the stored null, which the count of
    // tries confirms.
    EXPECT_FALSE(document);
    EXPECT_EQ(document.shared(), nullptr);
    EXPECT_EQ(tries, 1) << "a failed making is not tried again";
}

TEST(ItemDocumentTest, AMadeDocumentAndNoneAreHeldAsGiven) {
    const auto json = std::make_shared<const Json>(Json::object());
    const ItemDocument given = json;
    EXPECT_EQ(given.shared(), json);
    const ItemDocument none;
    EXPECT_FALSE(none);
    const ItemDocument null = nullptr;
    EXPECT_FALSE(null);
}

}  // namespace
}  // namespace corvane::service
