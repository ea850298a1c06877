// xz archives: recognised by their stream magic and unpacked, streaming,
// into a new file. Memory stays at 1 MiB of input and two 4 MiB output
// buffers whatever the size (the decoder fills one while a thread of the
// run writes the other); decoding stops at the first end of stream.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/foundation/error.h"

namespace corvane::service {

inline constexpr std::string_view kXZErrorDomain = "com.halvorn.corvane.XZDecompressor.DecompressError";
enum class XZErrorCode : long { corrupt = 1, io = 2 };
constexpr std::string_view errorDomain(XZErrorCode) { return kXZErrorDomain; }

namespace XZDecompressor {

// corrupt: "<name> isn't a valid xz archive, or is truncated."
// io: "Couldn't unpack the archive: <reason>"
class DecompressError : public platform::Error {
public:
    static DecompressError corrupt(const std::string& fileName);
    static DecompressError io(const std::string& reason);

private:
    DecompressError(XZErrorCode code, std::string message);
};

// Whether the file starts with FD 37 7A 58 5A 00. False for anything that
// can't be read or is shorter; never throws.
bool isXZFile(const std::filesystem::path& file);

// Unpacks `source` into `destination` (replaced), then syncs it. Progress
// in steps of at least 0.01, always once at the end, on the calling thread;
// a callback that throws ends the run with its exception. Every failure,
// the writing thread's too, comes out of this call once that thread has
// ended. A partly written destination stays for the caller to remove.
void decompress(const std::filesystem::path& source, const std::filesystem::path& destination,
                const std::function<void(double)>& progress);

}  // namespace XZDecompressor

}  // namespace corvane::service
