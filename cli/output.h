// What the tool prints for a person: aligned tables, sizes and times in
// words, and the progress line of a long request. Pure text functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

// Columns padded to their widest cell, two blanks apart, the header first;
// the last column is not padded. Widths count UTF-8 characters.
std::string alignedTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

// "512 MB", "4 GB", "1.5 GB": binary multiples as memory is sold.
std::string memoryText(std::int64_t megabytes);
// "64 GB" (the disk's size as configured, in GB).
std::string diskText(std::int64_t gigabytes);
// "1.2 GB", "350 MB": bytes, decimal as files are measured.
std::string byteText(std::int64_t bytes);
// "45 s", "3 min", "2 h 5 min".
std::string durationText(double seconds);

// One line of progress: the title, a bar of `barWidth` cells when a fraction
// is known, the percent, the rate and the time left when known:
//   "Downloading debian-12  [#########-----------]  45%  12.3 MB/s  1 min left"
std::string progressLine(std::string_view title, std::optional<double> fraction, std::optional<double> bytesPerSecond,
                         std::optional<double> secondsLeft, std::size_t barWidth = 24);

// The text with control characters (a terminal's escapes among them) shown
// as "?": names come from other users' files and guests.
std::string printable(std::string_view text);

}  // namespace corvane::cli
