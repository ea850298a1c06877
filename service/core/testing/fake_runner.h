// What the fake runner's sources share (see fake_runner_main.cpp): its
// arguments, the chores of answering a command, and the snapshot commands,
// which fake_runner_snapshots.cpp serves.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/uuid.h"

namespace corvane::fakerunner {

struct Arguments {
    std::string mode, vmID;
    std::filesystem::path bundle;
};

// The object under `key` of the behaviour file, or an empty one.
nlohmann::json object(const char* key);
// Writes the answer to the connection and closes it.
void reply(int connection, const nlohmann::json& answer);
// The value after the first element equal to the flag.
std::optional<std::string> argumentValue(const std::vector<std::string>& arguments, const std::string& flag);
std::optional<UUID> parsedID(const std::optional<std::string>& text);

// takeSnapshot <name> <notes> --mode M --operation-id ID: answers when the
// snapshot is written, failed or cancelled, on a thread of its own so that
// cancelSnapshot and operationStatus are served meanwhile.
void takeSnapshot(int connection, const Arguments& runner, const std::vector<std::string>& arguments);
nlohmann::json cancelSnapshot(const std::vector<std::string>& arguments);
nlohmann::json operationStatus(const Arguments& runner, const std::vector<std::string>& arguments);

}  // namespace corvane::fakerunner
