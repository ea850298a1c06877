#include "app/foundation/vm_states_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/coding_fwd.h"
#include "base/json_coding.h"
#include "protocol/payloads/vm_payloads.h"

namespace corvane::app {
namespace {

using runtime::VMRuntimeState;

// A summary as the service lists it, with a configuration document whose
// texts hold the brackets, quotes and escapes that a careless split of the
// reply would trip over.
VMSummaryPayload summary(const std::string& id, const std::string& name, const std::string& state)
{
    VMSummaryPayload entry;
    entry.id = id;
    entry.name = name;
    entry.os = "linux";
    entry.state = state;
    entry.cpuCount = 2;
    entry.memoryMB = 2048;
    entry.diskSizeGB = 64;
    entry.bundlePath = "/Users/me/VMs/" + name + ".corvane";
    JSONValue::Object forward;
    forward.emplace("hostPort", JSONValue::makeInt(8080));
    forward.emplace("note", JSONValue::makeString("a \"quoted\" }] note\\"));
    entry.portForwards.push_back(JSONValue::makeObject(forward));
    JSONValue::Object config;
    config.emplace("name", JSONValue::makeString(name));
    config.emplace("notes", JSONValue::makeString("{[\"\\\\\"]} / \u00e9"));
    config.emplace("disks", JSONValue::makeArray({JSONValue::makeObject(forward), JSONValue::makeBool(true)}));
    entry.config = JSONValue::makeObject(config);
    entry.isTemplate = false;
    return entry;
}

std::string reply(const std::vector<VMSummaryPayload>& entries)
{
    VMListPayload list;
    list.vms = entries;
    return encodeJSON(list);
}

// What the whole reply decodes to, mapped as the state refresh maps it.
VMStatesReader::States wholeReading(const std::string& bytes)
{
    VMStatesReader::States states;
    for (const auto& entry : decodeJSON<VMListPayload>(bytes).vms)
        if (const auto id = UUID::parse(entry.id))
            states[*id] = runtime::runtimeStateFromText(entry.state).value_or(VMRuntimeState::stopped);
    return states;
}

TEST(VMStatesReader, AnUnchangedLibraryIsNotDecodedAgainAndAChangedSummaryAlone)
{
    std::vector<VMSummaryPayload> entries;
    std::vector<UUID> ids;
    for (int n = 0; n < 50; ++n) {
        ids.push_back(UUID::random());
        entries.push_back(summary(ids.back().string(), "VM " + std::to_string(n), "stopped"));
    }
    VMStatesReader reader;
    const auto first = reader.read(reply(entries));
    EXPECT_EQ(reader.decodedLastTime(), 50u);
    ASSERT_EQ(first.size(), 50u);
    EXPECT_EQ(first.at(ids[7]), VMRuntimeState::stopped);

    EXPECT_EQ(reader.read(reply(entries)), first);
    EXPECT_EQ(reader.decodedLastTime(), 0u);

    // One VM started and one renamed: those two are decoded, the rest is not.
    entries[7].state = "running";
    entries[30].name = "Renamed";
    const std::string changed = reply(entries);
    const auto second = reader.read(changed);
    EXPECT_EQ(reader.decodedLastTime(), 2u);
    EXPECT_EQ(second.at(ids[7]), VMRuntimeState::running);
    EXPECT_EQ(second.at(ids[30]), VMRuntimeState::stopped);
    EXPECT_EQ(second, wholeReading(changed));

    // A VM gone from the library is gone from the states.
    entries.erase(entries.begin() + 3);
    const auto third = reader.read(reply(entries));
    EXPECT_EQ(reader.decodedLastTime(), 0u);
    EXPECT_EQ(third.size(), 49u);
    EXPECT_FALSE(third.contains(ids[3]));
}

TEST(VMStatesReader, ReadsAsTheWholeReplyDecodesSkippingOddIdsAndTakingTheLaterDuplicate)
{
    const UUID running = UUID::random(), twice = UUID::random(), dreams = UUID::random();
    std::vector<VMSummaryPayload> entries{
        summary("not-a-uuid", "Odd", "running"),
        summary(running.string(), "Runs", "running"),
        summary(twice.string(), "First", "paused"),
        summary(dreams.string(), "Dreams", "sleepwalking"),
        summary(twice.string(), "Second", "suspended"),
    };
    VMStatesReader reader;
    // Warmed on the same summaries in another order, then read: each way
    // gives the whole reading's states.
    std::vector<VMSummaryPayload> turned(entries.rbegin(), entries.rend());
    EXPECT_EQ(reader.read(reply(turned)), wholeReading(reply(turned)));
    const auto states = reader.read(reply(entries));
    EXPECT_EQ(reader.decodedLastTime(), 0u);
    EXPECT_EQ(states, wholeReading(reply(entries)));
    EXPECT_EQ(states.size(), 3u);
    EXPECT_EQ(states.at(running), VMRuntimeState::running);
    EXPECT_EQ(states.at(twice), VMRuntimeState::suspended);
    EXPECT_EQ(states.at(dreams), VMRuntimeState::stopped);
    EXPECT_TRUE(reader.read(reply({})).empty());
}

TEST(VMStatesReader, AReplyThatDoesNotDecodeThrowsEvenWhenItsOtherSummariesAreKnown)
{
    const UUID kept = UUID::random();
    std::vector<VMSummaryPayload> entries{summary(kept.string(), "Kept", "running"),
                                          summary(UUID::random().string(), "Other", "stopped")};
    VMStatesReader reader;
    const std::string good = reply(entries);
    const auto states = reader.read(good);

    // A required field missing in one summary fails the whole reply.
    std::string missing = good;
    const auto cpu = missing.rfind(R"("cpuCount":2,)");
    ASSERT_NE(cpu, std::string::npos);
    missing.erase(cpu, std::string(R"("cpuCount":2,)").size());
    EXPECT_THROW(decodeJSON<VMListPayload>(missing), DecodingError);
    EXPECT_THROW(reader.read(missing), DecodingError);
    // So does a reply cut short or with text after it.
    EXPECT_THROW(reader.read(good.substr(0, good.size() - 1)), DecodingError);
    EXPECT_THROW(reader.read(good + "x"), DecodingError);
    EXPECT_THROW(reader.read(R"({"vms":[)" + good.substr(8, good.size() - 10) + ",]}"), DecodingError);

    // Whitespace, another key or another order of keys is read as any JSON.
    const std::string spaced = R"({ "other": [1, {"}": "]"}], "vms" : [)" + good.substr(8, good.size() - 10) + "] }";
    EXPECT_EQ(reader.read(spaced), states);
    EXPECT_EQ(reader.read(good), states);
    EXPECT_EQ(states.at(kept), VMRuntimeState::running);
}

}  // namespace
}  // namespace corvane::app
