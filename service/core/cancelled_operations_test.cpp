#include "service/core/cancelled_operations.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvane::service {
namespace {

TEST(CancelledOperations, AnIdStaysInTheSetUntilItsWorkTakesItOut) {
    const UUID download = UUID::random();
    const UUID other = UUID::random();
    EXPECT_FALSE(cancelledOperationIDs().contains(download));
    cancelledOperationIDs().insert(download);
    // Asking twice is the same as asking once.
    cancelledOperationIDs().insert(download);
    EXPECT_TRUE(cancelledOperationIDs().contains(download));
    EXPECT_FALSE(cancelledOperationIDs().contains(other));
    cancelledOperationIDs().erase(download);
    EXPECT_FALSE(cancelledOperationIDs().contains(download));
    // Taking out an id that isn't there changes nothing.
    cancelledOperationIDs().erase(other);
    EXPECT_FALSE(cancelledOperationIDs().contains(other));
}

TEST(CancelledOperations, AScopeNamesTheThreadsOperationAndItsEndPutsTheEarlierOneBack) {
    const UUID outer = UUID::random();
    const UUID inner = UUID::random();
    EXPECT_EQ(currentOperationID(), std::nullopt);
    EXPECT_FALSE(isCurrentOperationCancelled());
    {
        const OperationScope outerScope(outer);
        EXPECT_EQ(currentOperationID(), outer);
        {
            const OperationScope innerScope(inner);
            EXPECT_EQ(currentOperationID(), inner);
            EXPECT_FALSE(isCurrentOperationCancelled());
            cancelledOperationIDs().insert(inner);
            EXPECT_TRUE(isCurrentOperationCancelled());
        }
        // The inner work's end took its id out of the set, and the outer
        // operation is the thread's again, not cancelled.
        EXPECT_FALSE(cancelledOperationIDs().contains(inner));
        EXPECT_EQ(currentOperationID(), outer);
        EXPECT_FALSE(isCurrentOperationCancelled());
    }
    EXPECT_EQ(currentOperationID(), std::nullopt);
}

TEST(CancelledOperations, EndingAScopeByHandRemovesTheIdAndRestoresNothingWhenThereWasNothing) {
    const UUID operation = UUID::random();
    cancelledOperationIDs().insert(operation);
    endOperationScope(std::nullopt, operation);
    EXPECT_EQ(currentOperationID(), std::nullopt);
    EXPECT_FALSE(cancelledOperationIDs().contains(operation));

    const UUID earlier = UUID::random();
    endOperationScope(earlier, operation);
    EXPECT_EQ(currentOperationID(), earlier);
    endOperationScope(std::nullopt, earlier);
    EXPECT_EQ(currentOperationID(), std::nullopt);
}

TEST(CancelledOperations, EachThreadHasItsOwnOperationAndAllShareOneSet) {
    const UUID mine = UUID::random();
    const OperationScope scope(mine);
    std::vector<UUID> ids(8);
    for (UUID& id : ids) id = UUID::random();
    std::vector<std::optional<UUID>> seenBefore(ids.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] {
            seenBefore[i] = currentOperationID();
            const OperationScope theirs(ids[i]);
            cancelledOperationIDs().insert(ids[i]);
        });
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // A new thread works for no operation, whatever its maker does.
        EXPECT_EQ(seenBefore[i], std::nullopt);
        // Each thread's scope ended with its thread and took its id out.
        EXPECT_FALSE(cancelledOperationIDs().contains(ids[i]));
    }
    EXPECT_EQ(currentOperationID(), mine);
}

}  // namespace
}  // namespace corvane::service
