// The byte-count texts the product shows ("512 KB", "10.7 GB"): decimal
// units, as the platform's byte-count formatter gives them in the file style.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::platform {

// Below 1,000 bytes "<n> bytes"; else KB, MB, GB, TB in steps of 1,000 with
// at most three significant digits and no trailing zeros ("1 KB", "10.7 GB").
std::string formatByteCount(std::int64_t bytes);

// The same with kilobytes as the smallest unit and gigabytes as the largest
// ("0.5 KB", "1500 GB"), for texts that must not switch to bytes or terabytes.
std::string formatByteCountKBToGB(std::int64_t bytes);

// The memory style: binary multiples (1 KB = 1,024 bytes) with kilobytes as
// the smallest unit and gigabytes as the largest, three significant digits,
// no trailing zeros ("0 KB", "0.5 KB", "1.5 GB", "2048 GB").
std::string formatBinaryByteCountKBToGB(std::int64_t bytes);

}  // namespace corvane::platform
