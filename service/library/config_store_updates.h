// The two configuration updates of the settings editor, built on the
// configuration store's document edit so that each is one unit of reading,
// changing and writing config.json:
//
// - updateConfigFile replaces the whole configuration, keeping the
//   service-owned keys as the file holds them (or without them when the file
//   lacks them); keys VMConfig doesn't know are dropped.
// - mergeConfigFile applies only what the editor changed (the top-level keys
//   whose values differ between the document the editor started from and
//   the edited one) onto the file as it is now, so a change another writer
//   made meanwhile to another key survives; keys the file alone holds stay.
//
// Both decode the result from exactly the bytes to be written before
// writing (a result that isn't a VMConfig fails with nothing written), run
// the after-write action with it inside the operation, and answer it with
// the impact of the change against the configuration the file held.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "models/config/config_mutation_impact.h"
#include "models/config/vm_config.h"

namespace corvane::service {

class ConfigStore;

struct ConfigUpdateResult {
    VMConfig config;  // as written
    ConfigMutationImpact impact;
};

// Runs after the write, still inside the store's operation; must not throw
// nor call the store.
using AfterConfigWrite = std::function<void(const VMConfig& written)>;
// Checks the configuration about to be written; throwing refuses it with
// nothing written.
using ConfigCheck = std::function<void(const VMConfig& result)>;

ConfigUpdateResult updateConfigFile(ConfigStore& store, const std::filesystem::path& file, const VMConfig& updated,
                                    const AfterConfigWrite& afterWrite = {}, const ConfigCheck& check = {});

// `baseBytes` and `editedBytes` must each be a JSON object (else
// ServiceError invalidRequest).
ConfigUpdateResult mergeConfigFile(ConfigStore& store, const std::filesystem::path& file, std::string_view baseBytes,
                                   std::string_view editedBytes, const AfterConfigWrite& afterWrite = {},
                                   const ConfigCheck& check = {});

}  // namespace corvane::service
