// What a VM made from another one (a full copy, a linked clone, a VM from a
// snapshot, an imported bundle) needs so that it doesn't pass for its
// source: its own identifier, network addresses and guest identity, and no
// fight with any other VM over host ports, writable disk images or USB
// devices. The configuration routines work on the raw `config.json`
// document and leave every key they don't name as it was.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "service/core/library_item.h"

namespace corvane::service {

// Six secure random bytes as "xx:xx:xx:xx:xx:xx", locally administered and unicast.
std::string randomMACAddress();

// A new `id` (the result), `createdAt`, MAC addresses and cloud-init
// instance id; bases that named the source become the copy's own; the name
// and host name change only when a new name is given; `installerPath`
// goes. Never fails: keys of another type are treated as absent.
std::string reidentifyClonedConfig(Json& document, const std::optional<std::string>& newName);

// Empties the macOS set-up password once the VM has booted.
void blankProvisioningPasswordAfterFirstBoot(Json& document);

// Turns off what the copy would share with another VM of the library
// (start at login, clashing host ports, writable images, captured USB
// devices) and says so, one sentence per kind. A template copy keeps
// everything; a failed scan finds no clash.
std::vector<std::string> resolveCloneConflicts(Json& document, bool sourceIsTemplate, const LibraryScan& scan);

// Copies every top-level entry of the source bundle but the configuration,
// snapshots, saved state and secrets into a new folder with the foundation
// copy (holes, modes and modification times kept). Throws ServiceError
// usage "Destination VM already exists: <name>" before creating anything,
// else the platform's error as it comes; a failed entry leaves nothing of
// itself behind.
void copyBundleContents(const std::filesystem::path& source, const std::filesystem::path& destination);

// Deletes the per-VM identity files of a copied bundle; ignores failures.
void removeIdentityFiles(const std::filesystem::path& bundle);

// The snapshots whose saved memory an import dropped, as at most one
// warning. `adoptForImport` rewrites the bundle's snapshots for the new
// identity and gives their names.
std::vector<std::string> discardSnapshotMemoryOnImport(
    const std::filesystem::path& bundle, const Json& document,
    const std::function<std::vector<std::string>(const std::filesystem::path&, const Json&)>& adoptForImport);

}  // namespace corvane::service
