#include "cli/output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/foundation/format_bytes.h"

namespace corvane::cli {

namespace {

std::size_t displayWidth(std::string_view text) {
    std::size_t width = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++width;
    return width;
}

}  // namespace

std::string alignedTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths(header.size(), 0);
    for (std::size_t i = 0; i < header.size(); ++i) widths[i] = displayWidth(header[i]);
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], displayWidth(row[i]));
    std::string text;
    text.reserve((rows.size() + 1) * 96);
    auto line = [&](const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < widths.size(); ++i) {
            const std::string_view cell = i < cells.size() ? std::string_view(cells[i]) : std::string_view();
            text += cell;
            if (i + 1 < widths.size()) text.append(widths[i] - displayWidth(cell) + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        text += '\n';
    };
    line(header);
    for (const auto& row : rows) line(row);
    return text;
}

std::string memoryText(std::int64_t megabytes) {
    return platform::formatBinaryByteCountKBToGB(megabytes * 1024 * 1024);
}

std::string diskText(std::int64_t gigabytes) { return std::to_string(gigabytes) + " GB"; }

std::string byteText(std::int64_t bytes) { return platform::formatByteCount(bytes); }

std::string durationText(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    const auto whole = static_cast<long long>(std::llround(seconds));
    if (whole < 60) return std::to_string(whole) + " s";
    const long long minutes = (whole + 30) / 60;
    if (minutes < 60) return std::to_string(minutes) + " min";
    const long long hours = minutes / 60;
    const long long rest = minutes % 60;
    std::string text = std::to_string(hours);
    text += " h";
    if (rest > 0) {
        text += ' ';
        text += std::to_string(rest);
        text += " min";
    }
    return text;
}

std::string progressLine(std::string_view title, std::optional<double> fraction, std::optional<double> bytesPerSecond,
                         std::optional<double> secondsLeft, std::size_t barWidth) {
    std::string line(title);
    if (fraction && std::isfinite(*fraction)) {
        const double f = std::clamp(*fraction, 0.0, 1.0);
        const auto filled = static_cast<std::size_t>(std::floor(f * static_cast<double>(barWidth)));
        line += "  [" + std::string(filled, '#') + std::string(barWidth - filled, '-') + "]";
        line += "  " + std::to_string(static_cast<int>(std::floor(f * 100))) + "%";
    }
    if (bytesPerSecond && std::isfinite(*bytesPerSecond) && *bytesPerSecond > 0)
        line += "  " + byteText(static_cast<std::int64_t>(*bytesPerSecond)) + "/s";
    if (secondsLeft && std::isfinite(*secondsLeft) && *secondsLeft >= 0) line += "  " + durationText(*secondsLeft) + " left";
    return line;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out += byte < 0x20 || byte == 0x7f ? '?' : c;
    }
    return out;
}

}  // namespace corvane::cli
