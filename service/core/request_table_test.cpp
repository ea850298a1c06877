/*
 * Pins the request tables by total counts and by chosen samples. Walks over all kinds, by number,
 * by case name and by the request macro, fix how many fall in each class, how many are quiet and
 * how many carry a lock key, so a kind or row added later shows up as a changed count. Tables of
 * cases then check single kinds, with SCOPED_TRACE naming the one that failed.
 */
#include "service/core/request_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane::service {
namespace {

using K = RequestKind;

TEST(RequestTableTest, EveryKindFallsInOneIntakeClass) {
    int shutdowns = 0, queries = 0, power = 0, changes = 0;
    // The cast relies on the kinds being numbered from 0 without gaps.
    for (std::size_t i = 0; i < kRequestKindCount; ++i) {
        switch (intakeClass(static_cast<RequestKind>(i))) {
        case IntakeClass::shutdown:
            ++shutdowns;
            break;
        case IntakeClass::query:
            ++queries;
            break;
        case IntakeClass::power:
            ++power;
            break;
        case IntakeClass::change:
            ++changes;
            break;
        }
    }
    // The four counts add up to 86 kinds. A new kind left out of the query and power lists raises
    // the last one to 47, which is the prompt to choose its class on purpose.
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(queries, 28);
    EXPECT_EQ(power, 11);
    EXPECT_EQ(changes, 46);

    struct Case {
        RequestKind kind;
        bool work;
        bool whileDraining;
    };
    // The first row holds queries, the second power kinds, and the third changes. installAgent and
    // purgeTaskHistory stand in no list and so exercise the fallback.
    const Case cases[] = {
        {K::ping, false, true},           {K::pullCloudImage, false, true}, {K::fetchMacOSInstaller, false, true},
        {K::stop, true, true},            {K::powerOff, true, true},        {K::markBootedOnce, true, true},
        {K::takeSnapshot, true, false},   {K::installAgent, true, false},   {K::purgeTaskHistory, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(caseName(c.kind)));
        EXPECT_EQ(countsAsWork(c.kind), c.work);
        EXPECT_EQ(acceptedWhileDraining(c.kind), c.whileDraining);
    }
}

TEST(RequestTableTest, QuietKindsAreTheFifteenPollingOnes) {
    int quiet = 0;
    // Walks the real case names rather than the quiet list, so a misspelled entry in that list
    // matches nothing and the sum drops below 15.
    for (std::string_view name : CorvaneRequest::caseNames()) quiet += isQuietRequestKind(name) ? 1 : 0;
    EXPECT_EQ(quiet, 15);
    EXPECT_TRUE(isQuietRequestKind("ping"));
    EXPECT_TRUE(isQuietRequestKind("runnerEvent"));
    EXPECT_FALSE(isQuietRequestKind("start"));
    EXPECT_FALSE(isQuietRequestKind("shutdown"));
    // Matching is case-sensitive.
    EXPECT_FALSE(isQuietRequestKind("Ping"));
}

TEST(RequestTableTest, LockKeysAndActivities) {
    struct Case {
        CorvaneRequest request;
        std::optional<std::string> key;
        KeyedAsyncLock::Holder holder;
    };
    // Both copy requests carry a source and a new name; the expected key "base" shows that the
    // source VM is the one locked.
    requests::CloneVM clone;
    clone.sourceID = "base";
    clone.newName = "copy";
    requests::LinkedCloneVM linked;
    linked.sourceID = "base";
    linked.newName = "copy";
    requests::Start start;
    start.selector = "dev";
    requests::TakeSnapshot snapshot;
    snapshot.selector = "dev";
    requests::MigrateVM migrate;
    migrate.vmID = "AB12";
    requests::ExpandDisk expand;
    expand.vmID = "AB12";
    // nvramVariables appears among the locking rows although its intake class is query, since the
    // two tables are separate.
    const Case cases[] = {
        {CorvaneRequest(start), "dev", {"starting", false, false}},
        {CorvaneRequest::make<K::suspend>({"dev"}), "dev", {"suspending", true, true}},
        {CorvaneRequest::make<K::powerOff>({"dev"}), "dev", {"powering off", false, false}},
        {CorvaneRequest(snapshot), "dev", {"taking a snapshot", true, true}},
        {CorvaneRequest::make<K::flattenDisk>({"AB12"}), "AB12", {"flattening its disk", true, false}},
        {CorvaneRequest(clone), "base", {"making a copy", false, false}},
        {CorvaneRequest(linked), "base", {"making a copy", false, false}},
        {CorvaneRequest(migrate), "AB12", {"moving to another location", true, true}},
        {CorvaneRequest(expand), "AB12", {"changing its settings", false, false}},
        {CorvaneRequest::make<K::nvramVariables>({"AB12"}), "AB12", {"changing its settings", false, false}},
        {CorvaneRequest::make<K::moveToTrash>({"AB12"}), "AB12", {"moving to the Trash", false, false}},
        // Requests that name a VM but take no lock.
        {CorvaneRequest::make<K::show>({"dev"}), std::nullopt, {}},
        {CorvaneRequest::make<K::checkStart>({"dev"}), std::nullopt, {}},
        {CorvaneRequest::make<K::showWindow>({"dev"}), std::nullopt, {}},
        {CorvaneRequest::make<K::markBootedOnce>({"AB12"}), std::nullopt, {}},
        {CorvaneRequest::make<K::setAutoStart>({"AB12", true}), std::nullopt, {}},
        {CorvaneRequest::make<K::ping>({}), std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request.caseName()));
        EXPECT_EQ(vmLockKey(c.request), c.key);
        // Rows without a key leave the holder empty, and it is not compared for them.
        if (c.key) {
            EXPECT_EQ(lockActivity(c.request), c.holder);
        }
    }
    // Exactly the 33 cases of the lock table carry a key.
    int keyed = 0;
// Each request is made with default arguments, so its naming text may be empty; what counts is
// that a key is present, not what it says. A kind with a lock row whose arguments had no naming
// member would yield none and lower the total.
#define CORVANE_COUNT_KEYED(name, Arguments) keyed += vmLockKey(CorvaneRequest::make<K::name>({})) ? 1 : 0;
    CORVANE_REQUEST_CASES(CORVANE_COUNT_KEYED)
#undef CORVANE_COUNT_KEYED
    EXPECT_EQ(keyed, 33);
}

TEST(RequestTableTest, LockWaitFollowsTheEnvelopeTimeout) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        RequestKind kind;
        std::optional<double> timeout;
        double wait;
    };
    // Worked out: 60 / 2 = 30 for the three halving kinds and 60 - 5 = 55 for stop. 4 - 5 = -1 and
    // 1 / 2 = 0.5 are both raised to 1. A missing, zero, negative, infinite or NaN timeout gives
    // 25.
    const Case cases[] = {
        {K::start, 60, 30},       {K::resume, 60, 30},   {K::restart, 60, 30}, {K::stop, 60, 55},
        {K::stop, 4, 1},          {K::start, 1, 1},      {K::stop, std::nullopt, 25},
        {K::stop, 0, 25},         {K::stop, -3, 25},     {K::stop, inf, 25},   {K::stop, std::nan(""), 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(caseName(c.kind)) + " " + (c.timeout ? std::to_string(*c.timeout) : "none"));
        EXPECT_DOUBLE_EQ(lockWaitSeconds(c.kind, c.timeout), c.wait);
    }
}

}  // namespace
}  // namespace corvane::service
