// A layered boot disk (base first, overlays above) written into one new,
// self-contained ASIF image: the stack attached read-only, read through its
// raw device and copied in 1 MiB chunks into an attached sink, zero chunks
// skipped; then verified and moved to the caller's path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"

namespace corvane::service {

inline constexpr std::string_view kFlattenErrorDomain = "com.halvorn.corvane.DiskStackFlattener.FlattenError";
enum class FlattenErrorCode : long { readFailed = 1, verificationFailed = 2, noLayers = 3 };
constexpr std::string_view errorDomain(FlattenErrorCode) { return kFlattenErrorDomain; }

namespace DiskStackFlattener {

class FlattenError : public platform::Error {
public:
    static FlattenError readFailed(const std::string& text);          // "Couldn't read the layered disk: <text>"
    static FlattenError verificationFailed(const std::string& text);  // "The flattened disk didn't verify: <text>"
    static FlattenError noLayers();                                   // "There is no disk to flatten."

private:
    FlattenError(FlattenErrorCode code, std::string message);
};

struct Geometry {
    std::uint64_t size = 0;
    std::uint32_t blockSize = 512;  // 512 or 4096 bytes
};

struct Result {
    std::uint64_t size = 0;         // the disk's virtual size in bytes
    std::uint64_t dataWritten = 0;  // total length of the chunks written
};

using Progress = std::function<void(const std::string& phase, double fraction)>;

// The stack's size and block size; noLayers for an empty list.
Geometry stackGeometry(const std::vector<std::filesystem::path>& layers);

// Writes the stack's content to `output`, which must not exist yet.
Result flatten(const std::vector<std::filesystem::path>& layers, const std::filesystem::path& output,
               const Progress& progress);

}  // namespace DiskStackFlattener

}  // namespace corvane::service
