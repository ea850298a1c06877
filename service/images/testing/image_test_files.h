// Files and texts the images tests make and compare: written files, SHA-256
// texts, a failure's text, restore images as the inspection reads them.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records/durable_operation.h"

namespace corvane::service::image_testing {

// Registers one storage location per folder (made when missing), the first
// the default; answers their ids as text, in order.
std::vector<std::string> registerLocations(const std::vector<std::filesystem::path>& folders);

// Every record of the operation store, live or finished (the history),
// oldest first.
std::vector<DurableOperationRecord> allOperationRecords();

// Writes `bytes` to `file`, making its folders.
void writeFile(const std::filesystem::path& file, const std::string& bytes);

// Lower-case hex SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);

// The description of what `work` throws, or "(no failure)".
std::string errorText(const std::function<void()>& work);

// Whether files in `folder` keep user extended attributes.
bool userAttributesWork(const std::filesystem::path& folder);

// A restore image: a zip (made with /usr/bin/zip in `scratch`) whose
// Restore.plist names the version, the build and the product types (plist
// <string> elements), padded with `padding` bytes of content.
std::string restoreImage(const std::filesystem::path& scratch, const std::string& version, const std::string& build,
                         const std::string& productTypes, std::size_t padding);

}  // namespace corvane::service::image_testing
