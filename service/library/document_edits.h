// Edits of a raw config.json document (a JSON object), each a pure change
// of the object in place, run inside ConfigStore::editDocument so that keys
// an edit doesn't touch, including keys this build doesn't know, are
// written back unchanged. List keys ("additionalDisks", "additionalNICs",
// "portForwards") that are missing or not lists of objects count as empty.
// Entries are matched on a text key by exact equality; an entry whose key
// is missing or no text never matches. Nothing here validates values: the
// request handlers do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "models/disks/disk_attachment.h"

namespace corvane::service {

// Sets a key, or removes it for no value.
void setDocumentValue(Json& document, const std::string& key, const std::optional<Json>& value);
// Removes a key when present.
void removeDocumentKey(Json& document, const std::string& key);

void setUSBPassthroughDevicesInDocument(Json& document, const std::vector<Json>& devices);
void setBootDiskLayersInDocument(Json& document, const Json& stack);
void removeBootDiskLayersFromDocument(Json& document);
void removeInstallerPathFromDocument(Json& document);

// Appends {"id", "fileName", "sizeGB", "format"} ("asif" for ASIF, else "raw").
void appendAdditionalDiskEntry(Json& document, const std::string& id, const std::string& fileName,
                               std::uint64_t sizeGB, DiskFormat format);
// Removes the first entry with that id and answers its "fileName" (empty
// when it has no text one). ServiceError notFound "Disk not found: <id>"
// when no entry has it.
std::string removeAdditionalDiskEntry(Json& document, const std::string& id);
// Boot disk: "diskSizeGB". Else the "sizeGB" of the first entry with that
// file name; no such entry changes nothing.
void setDiskSizeInDocument(Json& document, bool isBootDisk, std::uint64_t sizeGB, const std::string& fileName);
// Boot disk: "diskFormat" = "asif". Else the first entry with that file
// name gets the new name and "asif"; no such entry changes nothing.
void setDiskFormatInDocument(Json& document, bool isBootDisk, const std::string& fileName,
                             const std::string& newFileName);

// Appends {"id": new upper-case UUID, "macAddress", "mode": "nat"}.
void appendNICEntry(Json& document, const std::string& macAddress);
// Removes every entry with that id; writes the list back even when none
// matched (an empty list when the key was missing).
void removeNICEntry(Json& document, const std::string& id);

// Appends the object at the end of "portForwards"; answers the new list.
std::vector<Json> appendPortForwardEntry(Json& document, const Json& forward);
// Drops every forward whose "id" is the selector's text or whose
// "hostPort" in decimal is (a missing or non-integer port reads as -1);
// answers the kept list. ServiceError notFound "No matching port forward
// found." when nothing was dropped, with the document unchanged.
std::vector<Json> removePortForwardEntries(Json& document, const std::string& forwardSelector);

}  // namespace corvane::service
