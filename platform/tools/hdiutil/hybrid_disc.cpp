/*
 * Finds names, folders and files in the raw bytes of a disc image by fixed offsets, and patches
 * two HFS+ details in place. The ISO and Joliet queries go from a volume descriptor to its root
 * directory record and on to the entries. The HFS+ queries first locate the volume header, then
 * walk the catalog's nodes and pick records by parent ID. Nothing found is cached between calls,
 * so the two patching functions can work on a plain string. Missing structures give an empty
 * result when reading and an exception when patching.
 */
#include "platform/tools/hdiutil/hybrid_disc.h"

#include <cstring>
#include <functional>
#include <stdexcept>

namespace corvane::tools {

namespace {

// Extents in directory records count sectors of this size: extent 20 starts at byte 40960.
constexpr std::size_t kSector = 2048;

// A read past the end gives 0 instead of failing, so callers test for 0 (a block size, an extent
// count). Each byte passes through uint8_t first; a signed char of 0xFF would otherwise widen with
// all its upper bits set.
std::uint32_t be32(const std::string& b, std::size_t at) {
    if (at + 4 > b.size()) return 0;
    return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}
std::uint16_t be16(const std::string& b, std::size_t at) {
    if (at + 2 > b.size()) return 0;
    return std::uint16_t((std::uint8_t(b[at]) << 8) | std::uint8_t(b[at + 1]));
}
// ISO 9660 directory records hold extent and size in both byte orders, the little-endian copy
// first; that is the copy read with this.
std::uint32_t le32(const std::string& b, std::size_t at) {
    if (at + 4 > b.size()) return 0;
    return std::uint32_t(std::uint8_t(b[at])) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 16) | (std::uint32_t(std::uint8_t(b[at + 3])) << 24);
}

// UTF-16BE (BMP) to UTF-8 and back; the names these discs carry need no more.
std::string fromUTF16BE(const std::string& b, std::size_t at, std::size_t units) {
    std::string out;
    for (std::size_t i = 0; i < units; ++i) {
        unsigned c = be16(b, at + 2 * i);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // Two-byte form for 0x80 to 0x7FF: U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string toUTF16(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = text[i];
        unsigned code = c;
        std::size_t extra = 0;
        // A lead byte from F0 up starts a four-byte sequence, whose code point wouldn't fit the
        // single char16_t appended per character.
        if (c >= 0xF0) throw std::runtime_error("Names outside the Basic Multilingual Plane aren't supported.");
        if (c >= 0xE0) code = c & 0x0F, extra = 2;
        else if (c >= 0xC0) code = c & 0x1F, extra = 1;
        // Catches a sequence cut off by the end of the text, before the loop below reads its
        // continuation bytes.
        if (i + extra >= text.size())
            throw std::runtime_error("A name isn't valid UTF-8.");
        for (std::size_t k = 1; k <= extra; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out += char16_t(code);
        i += extra + 1;
    }
    return out;
}

std::string trimRight(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// The offset of the volume descriptor of `type` (1 primary; 2 with a Joliet
// escape sequence), or none.
std::optional<std::size_t> descriptor(const std::string& b, int type) {
    // Descriptors start at sector 16, one per sector. Kind 255 ends the set; the bound of 64 ends
    // the search when no terminator turns up.
    for (std::size_t sector = 16; (sector + 1) * kSector <= b.size() && sector < 64; ++sector) {
        const std::size_t at = sector * kSector;
        if (b.compare(at + 1, 5, "CD001") != 0) return std::nullopt;
        const int kind = std::uint8_t(b[at]);
        if (kind == 255) return std::nullopt;
        if (kind != type) continue;
        // Type 2 is any supplementary descriptor. Joliet is told from the others by its escape
        // sequence at offset 88, which begins with "%/".
        if (type == 2 && !(b[at + 88] == '%' && b[at + 89] == '/')) continue;
        return at;
    }
    return std::nullopt;
}

std::vector<DiscEntry> readDirectory(const std::string& b, std::uint32_t extent, std::uint32_t size, bool joliet) {
    std::vector<DiscEntry> entries;
    const std::size_t start = std::size_t(extent) * kSector;
    std::size_t at = start;
    while (at < start + size && at < b.size()) {
        const std::uint8_t length = b[at];
        if (length == 0) {
            // A zero length is padding up to the sector's end, so reading resumes at the next
            // boundary: from 2100 that is (2100 / 2048 + 1) * 2048 = 4096.
            at = (at / kSector + 1) * kSector;  // records never cross a sector
            continue;
        }
        const std::uint8_t nameLength = b[at + 32];
        if (at + 33 + nameLength > b.size()) break;
        // The folder itself and its parent are stored with one-byte names, 0 and 1; these are the
        // "." and ".." left out of the result.
        const bool special = nameLength == 1 && (b[at + 33] == 0 || b[at + 33] == 1);
        if (!special) {
            DiscEntry entry;
            // The name length counts bytes, so a Joliet name has half as many UTF-16 units.
            entry.name = joliet ? fromUTF16BE(b, at + 33, nameLength / 2) : b.substr(at + 33, nameLength);
            if (auto semicolon = entry.name.find(';'); semicolon != std::string::npos) entry.name.resize(semicolon);
            // Runs after the version is cut, since the dot ISO 9660 adds to a name without
            // extension stands before it: "README.;1" becomes "README." and then "README".
            if (!joliet && !entry.name.empty() && entry.name.back() == '.') entry.name.pop_back();
            entry.isDirectory = (std::uint8_t(b[at + 25]) & 0x02) != 0;
            entry.extent = le32(b, at + 2);
            entry.size = le32(b, at + 10);
            entries.push_back(std::move(entry));
        }
        at += length;
    }
    return entries;
}

std::vector<DiscEntry> entriesOf(const std::string& b, int type, const std::string& folder) {
    auto vd = descriptor(b, type);
    if (!vd) return {};
    // The descriptor embeds the root folder's own directory record at offset 156, with extent and
    // size at the same places (2 and 10) as in any other record.
    auto entries = readDirectory(b, le32(b, *vd + 156 + 2), le32(b, *vd + 156 + 10), type == 2);
    if (folder.empty()) return entries;
    for (const auto& entry : entries)
        if (entry.isDirectory && entry.name == folder) return readDirectory(b, entry.extent, entry.size, type == 2);
    return {};
}

// ----- HFS+ ----------------------------------------------------------------------

struct HFSVolume {
    std::size_t start = 0;  // byte offset of the volume
    std::uint32_t blockSize = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> catalogExtents;  // start, count (blocks)
    std::uint16_t nodeSize = 0;
    std::uint32_t totalNodes = 0;
};

std::optional<HFSVolume> findHFS(const std::string& b) {
    std::optional<std::size_t> start;
    // An Apple partition map: block 0 begins with "ER" and gives the block size, and the "PM"
    // entries follow one per block. Each entry has its start block at offset 8 and its type name
    // at 48.
    if (b.size() >= 4096 && b.compare(0, 2, "ER") == 0) {
        const std::uint16_t blockSize = be16(b, 2);
        for (std::uint32_t i = 1; blockSize != 0 && i < 64; ++i) {
            const std::size_t at = std::size_t(i) * blockSize;
            if (at + 80 > b.size() || b.compare(at, 2, "PM") != 0) break;
            // The NUL after the nine letters demands the whole type name, so a longer type such as
            // Apple_HFSX doesn't match.
            if (b.compare(at + 48, 9, "Apple_HFS") == 0 && b[at + 57] == '\0') {
                start = std::size_t(be32(b, at + 8)) * blockSize;
                break;
            }
        }
    }
    // Without a partition entry the image may be a bare volume, whose header lies 1024 bytes in.
    if (!start && b.size() > 1026 && b.compare(1024, 2, "H+") == 0) start = 0;
    if (!start || *start + 1024 + 512 > b.size() || b.compare(*start + 1024, 2, "H+") != 0) return std::nullopt;
    HFSVolume volume;
    volume.start = *start;
    const std::size_t header = *start + 1024;
    volume.blockSize = be32(b, header + 40);
    // The catalog's fork data in the volume header: sizes take 16 bytes, then come eight pairs of
    // start block and block count. A count of 0 ends the used pairs.
    const std::size_t fork = header + 272;
    for (int i = 0; i < 8; ++i) {
        const std::uint32_t first = be32(b, fork + 16 + 8 * i), count = be32(b, fork + 20 + 8 * i);
        if (count == 0) break;
        volume.catalogExtents.emplace_back(first, count);
    }
    if (volume.blockSize == 0 || volume.catalogExtents.empty()) return std::nullopt;
    const std::size_t node0 = volume.start + std::size_t(volume.catalogExtents[0].first) * volume.blockSize;
    // Node 0 is the tree's header node. Its header record follows the 14-byte node descriptor and
    // holds the node size at 18 and the number of nodes at 22.
    volume.nodeSize = be16(b, node0 + 14 + 18);
    volume.totalNodes = be32(b, node0 + 14 + 22);
    if (volume.nodeSize < 512) return std::nullopt;
    return volume;
}

// Byte offset of catalog node `n`, or none when the extents don't reach it.
std::optional<std::size_t> nodeOffset(const HFSVolume& v, std::uint32_t n) {
    // Walks the extents, taking off each one's length until the byte falls inside. With 4096-byte
    // nodes, 2048-byte blocks and extents (10, 2) and (50, 4), node 1 is byte 4096; the first
    // extent covers 4096 bytes, so 0 is left and the node starts at block 50.
    std::uint64_t byte = std::uint64_t(n) * v.nodeSize;
    for (auto [first, count] : v.catalogExtents) {
        const std::uint64_t length = std::uint64_t(count) * v.blockSize;
        if (byte < length) return v.start + std::size_t(first) * v.blockSize + byte;
        byte -= length;
    }
    return std::nullopt;
}

// Both offsets count from the start of the image, not of the node, so visitors can index the bytes
// with them directly.
struct CatalogRecord {
    std::size_t keyAt;   // offset of the key (its length field)
    std::size_t dataAt;  // offset of the record's data
    std::uint32_t parentID;
    std::uint16_t nameUnits;
    bool leaf;
};

// Visits records in node order rather than by following the tree's links, so index records arrive
// mixed with leaf ones and visitors filter on `leaf`. A visitor may overwrite bytes of the same
// string, as renameHFSVolume does, as long as no length or offset changes.
void forEachRecord(const std::string& b, const HFSVolume& v, const std::function<void(const CatalogRecord&)>& visit) {
    for (std::uint32_t n = 1; n < v.totalNodes; ++n) {
        auto at = nodeOffset(v, n);
        if (!at || *at + v.nodeSize > b.size()) break;
        const std::int8_t kind = static_cast<std::int8_t>(b[*at + 8]);
        if (kind != -1 && kind != 0) continue;  // leaf or index nodes only
        const std::uint16_t records = be16(b, *at + 10);
        for (std::uint16_t r = 0; r < records; ++r) {
            // Record offsets are stored backwards from the node's end: in a 4096-byte node record
            // 0 has its offset at 4094 and record 1 at 4092.
            const std::uint16_t offset = be16(b, *at + v.nodeSize - 2 * (r + 1));
            // An offset below 14 would point into the node descriptor, and the fixed part of a key
            // (length, parent ID, name length) takes 8 bytes.
            if (offset < 14 || offset + 8u > v.nodeSize) break;
            CatalogRecord record{};
            record.keyAt = *at + offset;
            const std::uint16_t keyLength = be16(b, record.keyAt);
            record.parentID = be32(b, record.keyAt + 2);
            record.nameUnits = be16(b, record.keyAt + 6);
            // The key length leaves out its own two bytes. A four-character name gives 4 + 2 + 8 =
            // 14, so the data starts 16 bytes after the key.
            record.dataAt = record.keyAt + 2 + keyLength;
            record.leaf = kind == -1;
            if (std::size_t(offset) + 2 + keyLength > v.nodeSize) break;
            visit(record);
        }
    }
}

}  // namespace

std::optional<std::string> HybridDisc::isoVolumeName() const {
    auto vd = descriptor(bytes_, 1);
    if (!vd) return std::nullopt;
    return trimRight(bytes_.substr(*vd + 40, 32));
}

std::optional<std::string> HybridDisc::jolietVolumeName() const {
    auto vd = descriptor(bytes_, 2);
    if (!vd) return std::nullopt;
    // Trimming follows the conversion because the padding is UTF-16 too; once converted, each
    // padding unit is a single space or NUL byte.
    return trimRight(fromUTF16BE(bytes_, *vd + 40, 16));
}

std::vector<DiscEntry> HybridDisc::isoEntries(const std::string& folder) const { return entriesOf(bytes_, 1, folder); }
std::vector<DiscEntry> HybridDisc::jolietEntries(const std::string& folder) const {
    return entriesOf(bytes_, 2, folder);
}

std::string HybridDisc::contents(const DiscEntry& entry) const {
    const std::size_t at = std::size_t(entry.extent) * kSector;
    // Beyond the end substr would throw; a file that merely runs over the end comes back
    // shortened.
    if (at >= bytes_.size()) return {};
    return bytes_.substr(at, entry.size);
}

bool HybridDisc::hasHFS() const { return findHFS(bytes_).has_value(); }

std::optional<std::string> HybridDisc::hfsVolumeName() const {
    auto volume = findHFS(bytes_);
    if (!volume) return std::nullopt;
    std::optional<std::string> name;
    forEachRecord(bytes_, *volume, [&](const CatalogRecord& r) {
        // The root folder's record is filed under parent 1 with the volume's name as its key, and
        // data type 1 marks a folder.
        if (r.leaf && r.parentID == 1 && be16(bytes_, r.dataAt) == 1)
            name = fromUTF16BE(bytes_, r.keyAt + 8, r.nameUnits);
    });
    return name;
}

std::vector<std::string> HybridDisc::hfsRootNames() const {
    std::vector<std::string> names;
    auto volume = findHFS(bytes_);
    if (!volume) return names;
    forEachRecord(bytes_, *volume, [&](const CatalogRecord& r) {
        const std::uint16_t type = be16(bytes_, r.dataAt);
        // Types 1 and 2 are folders and files. The root's thread record (type 3) also has parent 2
        // in its key, with an empty name, and drops out here.
        if (r.leaf && r.parentID == 2 && (type == 1 || type == 2))
            names.push_back(fromUTF16BE(bytes_, r.keyAt + 8, r.nameUnits));
    });
    return names;
}

std::uint32_t HybridDisc::hfsOpenFolderID() const {
    auto volume = findHFS(bytes_);
    if (!volume) return 0;
    return be32(bytes_, volume->start + 1024 + 80 + 8);  // finderInfo[2]
}

void renameHFSVolume(std::string& image, const std::string& from, const std::string& to) {
    auto volume = findHFS(image);
    if (!volume) throw std::runtime_error("The image has no HFS+ volume to name.");
    const std::u16string oldName = toUTF16(from), newName = toUTF16(to);
    // Compares UTF-16 units, not bytes: "é" takes two bytes in UTF-8 but counts as one.
    if (oldName.size() != newName.size())
        throw std::runtime_error("The HFS+ volume name must have as many characters as the ISO volume name.");
    auto matches = [&](std::size_t at) {
        for (std::size_t i = 0; i < oldName.size(); ++i)
            if (be16(image, at + 2 * i) != oldName[i]) return false;
        return true;
    };
    auto write = [&](std::size_t at) {
        for (std::size_t i = 0; i < newName.size(); ++i) {
            image[at + 2 * i] = char(newName[i] >> 8);
            image[at + 2 * i + 1] = char(newName[i] & 0xFF);
        }
    };
    int renamed = 0;
    forEachRecord(image, *volume, [&](const CatalogRecord& r) {
        // The root folder's record (and index keys copying its key)...
        if (r.parentID == 1 && r.nameUnits == oldName.size() && matches(r.keyAt + 8)) {
            write(r.keyAt + 8);
            ++renamed;
        }
        // ...and its thread record: key (2, ""), data naming parent 1.
        if (r.leaf && r.parentID == 2 && r.nameUnits == 0 && be16(image, r.dataAt) == 3 &&
            be32(image, r.dataAt + 4) == 1 && be16(image, r.dataAt + 8) == oldName.size() &&
            matches(r.dataAt + 10)) {
            write(r.dataAt + 10);
            ++renamed;
        }
    });
    // One leaf key and one thread record are the least that a rename touches. A `from` that isn't
    // the volume's present name also ends here.
    if (renamed < 2) throw std::runtime_error("The HFS+ volume's root folder wasn't found in its catalog.");
}

void setHFSOpenFolder(std::string& image, std::uint32_t folderID) {
    auto volume = findHFS(image);
    if (!volume) throw std::runtime_error("The image has no HFS+ volume.");
    const std::size_t header = volume->start + 1024;
    // The header's total block count, at offset 44, gives the volume's end; the second copy of the
    // header lies 1024 bytes before it.
    const std::size_t end = volume->start + std::size_t(be32(image, header + 44)) * volume->blockSize;
    for (std::size_t at : {header, end - 1024}) {
        if (at + 512 > image.size() || image.compare(at, 2, "H+") != 0) continue;
        // Big-endian at offset 88, where hfsOpenFolderID reads it: folder 2 is written as 00 00 00
        // 02.
        for (int i = 0; i < 4; ++i) image[at + 88 + i] = char((folderID >> (24 - 8 * i)) & 0xFF);
    }
}

}  // namespace corvane::tools
