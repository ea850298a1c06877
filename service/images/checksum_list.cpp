/*
 * Finds the published digest of a file in a vendor's checksum list. vendorChecksum accepts an
 * https address only, fetches the list and passes its text to parseChecksumList, which goes
 * through it line by line and returns the first usable digest for the file, as sha256: or sha512:
 * and lower-case hex. A list without one gives none there, which vendorChecksum turns into the
 * same checksumUnavailable error as a refused address or a failed fetch.
 */
#include "service/images/checksum_list.h"

#include <vector>

#include "platform/http/url.h"
#include "service/images/downloader.h"
#include "service/images/image_import_error.h"

namespace corvane::service {

namespace {

// Lines at every line break: LF, VT, FF, CR (a CR LF pair is one), NEL,
// LINE SEPARATOR and PARAGRAPH SEPARATOR; empty lines dropped.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t start = 0, i = 0;
    // Ends the line before the break and moves both positions past it; a length of 2 or 3 takes in
    // CR LF or a break of several UTF-8 bytes whole.
    const auto finish = [&](std::size_t end, std::size_t breakLength) {
        if (end > start) result.push_back(text.substr(start, end - start));
        i = end + breakLength;
        start = i;
    };
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f') finish(i, 1);
        else if (c == '\r') finish(i, i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1);
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) finish(i, 2);
        else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            finish(i, 3);
        else ++i;
    }
    // Text that doesn't end in a break still has a last line to add.
    if (start < text.size()) result.push_back(text.substr(start));
    return result;
}

std::string_view trimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool namesFile(std::string_view name, std::string_view fileName) {
    if (name == fileName) return true;
    // The name must be longer, so that there is a character before the match to test:
    // isos/disk.img names disk.img, mydisk.img doesn't.
    return name.size() > fileName.size() && name.substr(name.size() - fileName.size()) == fileName &&
           name[name.size() - fileName.size() - 1] == '/';
}

std::optional<std::string> digestOf(std::string_view digestText) {
    std::string lowered;
    for (char c : digestText) {
        const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))) return std::nullopt;
        lowered.push_back(l);
    }
    // The length alone tells the kind: 64 hex digits are 32 bytes, 128 are 64. A label such as
    // SHA256 on the line isn't consulted.
    if (lowered.size() == 64) return "sha256:" + lowered;
    if (lowered.size() == 128) return "sha512:" + lowered;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parseChecksumList(std::string_view fileName, std::string_view listText) {
    for (std::string_view raw : lines(listText)) {
        const std::string_view line = trimBlanks(raw);
        if (line.empty() || line.front() == '#') continue;
        std::string_view name, digestText;
        bool found = false;
        // Takes the first opening and the last closing bracket, so a name with brackets stays
        // whole: SHA256 (disk(1).img) = ... gives disk(1).img. The equals sign is sought after
        // that, where one in the name can't be mistaken for it.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
            const auto equals = line.find('=', close);
            if (equals != std::string_view::npos) {
                name = line.substr(open + 1, close - open - 1);
                digestText = trimBlanks(line.substr(equals + 1));
                found = true;
            }
        }
        if (!found) {
            std::vector<std::string_view> pieces;
            std::size_t i = 0;
            while (i < line.size()) {
                while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
                const std::size_t begin = i;
                while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
                if (i > begin) pieces.push_back(line.substr(begin, i - begin));
            }
            if (pieces.size() < 2) continue;
            digestText = pieces[0];
            name = pieces[1];
            // In sha256sum output the star marks binary mode and isn't part of the name.
            if (!name.empty() && name.front() == '*') name.remove_prefix(1);
        }
        if (!namesFile(name, fileName)) continue;
        // A digest of another length doesn't end the search: a list may give MD5 with 32 digits
        // first and SHA-256 for the same file further down.
        if (auto digest = digestOf(digestText)) return digest;
    }
    return std::nullopt;
}

std::string vendorChecksum(const std::string& fileName, const std::string& listAddress) {
    const auto url = platform::URL::parse(listAddress);
    if (!url || url->scheme() != "https")
        throw ImageImportError::checksumUnavailable(fileName, (url && url->hasUserInfo() ? url->displayString() : listAddress) +
                                                                  " isn't an https URL");
    std::string text;
    try {
        text = Downloader::fetchText(*url, 30);
    } catch (const std::exception& failure) {
        throw ImageImportError::checksumUnavailable(fileName, failure.what());
    }
    if (auto digest = parseChecksumList(fileName, text)) return *digest;
    throw ImageImportError::checksumUnavailable(fileName, url->lastPathComponent() + " doesn't list it");
}

}  // namespace corvane::service
