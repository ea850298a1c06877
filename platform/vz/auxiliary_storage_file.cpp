/*
 * Stores a JSON document in a file behind a fixed magic prefix, and reads it back. The reader
 * reports a missing prefix, broken JSON and a top-level value that isn't an object as the same
 * "damaged" error, so the writer should be given an object.
 */
#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "platform/vz/errors.h"
#include "platform/vz/internal.h"

namespace corvane::vz::detail {

namespace fs = std::filesystem;

namespace {

platform::Error damaged(const fs::path& path)
{
    return vzError(VZErrorCode::internalError,
                   "The auxiliary storage \"" + path.filename().string() + "\" is damaged.",
                   {.recoverySuggestion = "Reinstall macOS on this virtual machine."});
}

}  // namespace

Json readAuxiliaryStorage(const fs::path& path)
{
    std::string bytes = platform::readFile(path, 16 << 20);
    // A file shorter than the magic compares unequal, so it ends up here too.
    if (bytes.compare(0, kAuxiliaryMagic.size(), kAuxiliaryMagic) != 0) throw damaged(path);
    // With exceptions turned off, a syntax error yields a discarded value, which fails the
    // is_object() test below.
    Json document = Json::parse(bytes.substr(kAuxiliaryMagic.size()), nullptr, false);
    if (!document.is_object()) throw damaged(path);
    return document;
}

void writeAuxiliaryStorage(const fs::path& path, const Json& document)
{
    platform::writeFileAtomically(path, std::string(kAuxiliaryMagic) + document.dump(), 0644);
}

}  // namespace corvane::vz::detail
