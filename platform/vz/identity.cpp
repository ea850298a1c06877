/*
 * Keeps a virtual machine's identity and boot state in small files and byte strings, each opened
 * by an eight-byte magic that tells its kind. The EFI store holds Secure Boot flags and a
 * run-length packed copy of the firmware's flash; a change reads the whole file, alters one part
 * and writes it all back. A run's flash is unpacked from the store by writeFirmwareImage and
 * packed into it again by keepFirmwareImage. The Mac's auxiliary storage is a JSON document
 * handled in the same read, change and write manner. Injected faults can make many of these
 * operations fail on purpose.
 */
#include "platform/vz/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vz/errors.h"
#include "platform/vz/internal.h"
#include "platform/vz/profiles.h"

namespace corvane::vz {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each magic is eight bytes, and the parsing below counts on it: flags are read at 8, the image
// kind at 9, the image from 10.
constexpr std::string_view kEFIMagic = "CVZEFIV2";
constexpr std::string_view kOldEFIMagic = "CVZEFIV1";
constexpr std::string_view kGenericIDMagic = "CVZGMID1";
constexpr std::string_view kMacIDMagic = "CVZMMID1";
constexpr std::string_view kHardwareModelMagic = "CVZHWM01";

// Bits of the one flags byte. Enrolling sets 0x1 and enabling adds 0x2 and 0x4, so a store with
// Secure Boot on reads 0x7.
constexpr std::uint8_t kEnrolled = 0x1;
constexpr std::uint8_t kPlatformKey = 0x2;
constexpr std::uint8_t kSecureBoot = 0x4;
// Magic, flags and 32 more bytes, which are skipped when such a file is read.
constexpr std::size_t kOldEFISize = 8 + 1 + 32;
// Magic, flags, image kind, image size, run count.
constexpr std::size_t kEFIHeaderSize = 8 + 1 + 1 + 8 + 4;
// Run lengths are stored in these blocks, so another value here would misread the stores already
// written.
constexpr std::size_t kEFIBlock = 4096;
// The firmware's variable flash is 64 MiB; nothing larger is taken.
constexpr std::uint64_t kMaximumFirmwareImage = 256ull << 20;

std::string randomBytes(std::size_t count)
{
    std::random_device random;
    std::string bytes(count, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

// Called first in an operation, so an injected fault leaves the file as it was.
void throwIfFault(const std::string& operation)
{
    if (auto fault = detail::takeFault(operation)) throw *fault;
}

// Writes a new file, refusing an existing one.
void createExclusively(const fs::path& path, const std::string& bytes)
{
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) throw platform::FileError::fromErrno(errno, path, "create");
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t written = ::write(fd.get(), rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            // Kept before unlink, which may set errno itself. The half-written file has to go, or
            // O_EXCL would refuse the next try.
            int code = errno;
            ::unlink(path.c_str());
            throw platform::FileError::fromErrno(code, path, "write");
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // Some file systems report a failed write only at close.
    if (fd.close() != 0) throw platform::FileError::fromErrno(errno, path, "write");
}

platform::Error damagedStore(const fs::path& path)
{
    return vzError(VZErrorCode::internalError,
                   "The EFI variable store \"" + path.filename().string() + "\" is damaged.",
                   {.recoverySuggestion = "Remove the file so that a new store is made at the next start."});
}

void putLittleEndian(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The inverse of putLittleEndian. It checks no bounds; callers make sure of `at + count` first.
std::uint64_t littleEndian(std::string_view bytes, std::size_t at, int count)
{
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// A store as read: its flags, and its image (encoded) with its kind.
struct EFIStoreFile {
    std::uint8_t flags = 0;
    EFIFirmwareImage kind = EFIFirmwareImage::none;
    // Left encoded, so a change of flags can write it back without unpacking it. Empty means no
    // image.
    std::string image;  // size, run count and runs, as in the file
};

std::string encodeStore(const EFIStoreFile& store)
{
    std::string bytes(kEFIMagic);
    bytes.push_back(static_cast<char>(store.flags));
    bytes.push_back(static_cast<char>(store.kind));
    // Without an image the size and run count are still written, as zeros, so that walkImage reads
    // this file like any other.
    if (store.image.empty()) {
        putLittleEndian(bytes, 0, 8);
        putLittleEndian(bytes, 0, 4);
    } else {
        bytes += store.image;
    }
    return bytes;
}

// Walks the runs of an encoded image, checking every length against the
// bytes there are; `block(offset, length, fill, data)` gets each run (data
// empty for a fill run). False for an image that doesn't read.
template <class Visit>
bool walkImage(std::string_view bytes, std::size_t at, Visit&& block)
{
    // The size (8) and the run count (4).
    if (bytes.size() < at + 12) return false;
    const std::uint64_t size = littleEndian(bytes, at, 8);
    const std::uint64_t runs = littleEndian(bytes, at + 8, 4);
    if (size > kMaximumFirmwareImage) return false;
    at += 12;
    std::uint64_t offset = 0;
    for (std::uint64_t run = 0; run < runs; ++run) {
        if (bytes.size() < at + 6) return false;
        const std::uint64_t blocks = littleEndian(bytes, at, 4);
        const auto kind = static_cast<unsigned char>(bytes[at + 4]);
        const auto fill = static_cast<unsigned char>(bytes[at + 5]);
        at += 6;
        // A run must have blocks, at most 65536 of them (256 MiB), a known kind, and a start
        // within the image.
        if (blocks == 0 || blocks > kMaximumFirmwareImage / kEFIBlock || kind > 1 || offset >= size) return false;
        // The last run may end inside a block: for an image of 10000 bytes, a run of 3 blocks
        // covers 10000 and not 12288.
        const std::uint64_t length = std::min<std::uint64_t>(blocks * kEFIBlock, size - offset);
        std::string_view data;
        if (kind == 1) {
            // `at` is within the bytes here, so the subtraction can't wrap.
            if (bytes.size() - at < length) return false;
            data = bytes.substr(at, length);
            at += length;
        }
        // The visitor sees runs before the rest is checked. One that acts on them should get an
        // image parseEFI has already accepted.
        block(offset, length, fill, data);
        offset += length;
    }
    // The runs must cover the image exactly and leave no bytes over.
    return offset == size && at == bytes.size();
}

std::optional<EFIStoreFile> parseEFI(std::string_view bytes)
{
    EFIStoreFile store;
    // The older form carries flags and no image. encodeStore writes the newer magic, so the next
    // change converts the file.
    if (bytes.size() == kOldEFISize && bytes.substr(0, 8) == kOldEFIMagic) {
        store.flags = static_cast<std::uint8_t>(bytes[8]);
        return store;
    }
    if (bytes.size() < kEFIHeaderSize || bytes.substr(0, 8) != kEFIMagic) return std::nullopt;
    store.flags = static_cast<std::uint8_t>(bytes[8]);
    const auto kind = static_cast<std::uint8_t>(bytes[9]);
    // Bounded by the last kind accepted; a kind numbered above it would be read as damage until
    // this is raised.
    if (kind > static_cast<std::uint8_t>(EFIFirmwareImage::defaultKeys)) return std::nullopt;
    // A walk that does nothing with the runs, just to check every length.
    if (!walkImage(bytes, 10, [](std::uint64_t, std::uint64_t, unsigned char, std::string_view) {})) return std::nullopt;
    // For an image of size 0 the kind stays none, whatever the file says, so kind and image agree.
    if (littleEndian(bytes, 10, 8) > 0) {
        store.kind = static_cast<EFIFirmwareImage>(kind);
        store.image = std::string(bytes.substr(10));
    }
    return store;
}

EFIStoreFile readEFI(const fs::path& path)
{
    // The extra 1 MiB leaves room for run headers: 65536 blocks, each a run of its own, need 384
    // KiB.
    auto store = parseEFI(platform::readFile(path, kMaximumFirmwareImage + (1 << 20)));
    if (!store) throw damagedStore(path);
    return *store;
}

std::uint8_t efiFlags(const fs::path& path) { return readEFI(path).flags; }

// The image and its kind go back unchanged.
void setEFIFlags(const fs::path& path, std::uint8_t flags)
{
    EFIStoreFile store = readEFI(path);
    store.flags = flags;
    platform::writeFileAtomically(path, encodeStore(store), 0644);
}

// False at the end of the file as well as on an error: the caller asked for bytes it knows to be
// there.
bool readWhole(int fd, char* into, std::size_t length, std::uint64_t offset)
{
    while (length > 0) {
        const ssize_t n = ::pread(fd, into, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Goes on after a short write, from where it stopped.
bool writeWhole(int fd, std::string_view bytes, std::uint64_t offset)
{
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

template <class Identifier>
std::optional<std::string> validIdentifier(const std::string& data, std::string_view magic)
{
    // Exactly the magic and 16 bytes, 24 in all; the 16 can be anything.
    if (data.size() != magic.size() + 16 || data.compare(0, magic.size(), magic) != 0) return std::nullopt;
    return data;
}

// A fault switch inside the file fails the operation with its error.
void throwIfAuxiliaryFault(const json& document, const std::string& operation)
{
    // A document without a "faults" object has no faults.
    if (!document.contains("faults") || !document["faults"].is_object()) return;
    const auto& faults = document["faults"];
    if (!faults.contains(operation)) return;
    // The error is kept as JSON, as setFault puts it there, and decoded from its text.
    throw decodeProfileError(faults[operation].dump());
}

}  // namespace

// ----- EFI variable store ------------------------------------------------------

std::shared_ptr<EFIVariableStore> EFIVariableStore::open(fs::path path)
{
    // Doesn't look at the file: a missing or damaged one shows at the first operation that reads
    // it.
    return std::make_shared<EFIVariableStore>(std::move(path));
}

std::shared_ptr<EFIVariableStore> EFIVariableStore::create(fs::path path)
{
    throwIfFault("efi.create");
    // No flags and no image: 22 bytes.
    const std::string bytes = encodeStore({});
    try {
        createExclusively(path, bytes);
    } catch (const platform::Error& cause) {
        // An existing file ends up here too, since it is never overwritten. The cause goes along
        // as the underlying error.
        throw vzError(VZErrorCode::internalError,
                      "The EFI variable store \"" + path.filename().string() + "\" couldn't be created.",
                      {.recoverySuggestion = "Check that the virtual machine's folder is writable, then try again.",
                       .underlyingErrors = {cause}});
    }
    return std::make_shared<EFIVariableStore>(std::move(path));
}

bool EFIVariableStore::isSecureBootEnabled() const
{
    throwIfFault("efi.readSecureBoot");
    return efiFlags(path_) & kSecureBoot;
}

bool EFIVariableStore::areDefaultSignaturesEnrolled() const { return efiFlags(path_) & kEnrolled; }

void EFIVariableStore::enrollDefaultSecureBootSignatures()
{
    throwIfFault("efi.enroll");
    setEFIFlags(path_, efiFlags(path_) | kEnrolled);
}

void EFIVariableStore::enableSecureBootUsingDefaultPlatformKey()
{
    throwIfFault("efi.enable");
    // The order is enroll, then enable; without the databases this refuses and writes nothing.
    std::uint8_t flags = efiFlags(path_);
    if (!(flags & kEnrolled)) {
        throw vzError(VZErrorCode::invalidVirtualMachineConfiguration,
                      "Secure Boot can't be enabled before the default signature databases are enrolled.",
                      {.recoverySuggestion = "Enroll the default signatures first."});
    }
    // Both bits go in with one write, so no store is left with just one of them.
    setEFIFlags(path_, flags | kPlatformKey | kSecureBoot);
}

void EFIVariableStore::disableSecureBoot()
{
    throwIfFault("efi.disable");
    // Clears one bit, 0x7 to 0x3: the enrolled databases stay, and Secure Boot can be enabled
    // again without enrolling.
    setEFIFlags(path_, efiFlags(path_) & ~kSecureBoot);
}

// Unpacks the kept image into `fd` and tells its kind. With no usable image it returns none and
// leaves `fd` alone. The file should come empty: runs of zeros are skipped, so old bytes would
// show through there.
EFIFirmwareImage EFIVariableStore::writeFirmwareImage(int fd) const
{
    auto bytes = platform::tryReadFile(path_, kMaximumFirmwareImage + (1 << 20));
    if (!bytes) return EFIFirmwareImage::none;
    const auto store = parseEFI(*bytes);
    if (!store || store->image.empty()) return EFIFirmwareImage::none;
    bool written = true;
    std::uint64_t size = 0;
    std::string filled;
    // From 0, because the kept image starts at its size field. parseEFI has walked it already, so
    // the result needs no check.
    walkImage(store->image, 0, [&](std::uint64_t offset, std::uint64_t length, unsigned char fill, std::string_view data) {
        size = offset + length;
        if (!data.empty()) {
            written = written && writeWhole(fd, data, offset);
        } else if (fill != 0) {
            // Erased flash reads 0xFF; only zeros are left as holes.
            filled.assign(std::min<std::uint64_t>(length, 1 << 20), static_cast<char>(fill));
            // In pieces of at most 1 MiB: a run of 2.5 MiB takes three writes, the last of half a
            // MiB.
            for (std::uint64_t at = 0; at < length && written; at += filled.size())
                written = writeWhole(fd, std::string_view(filled).substr(0, std::min<std::uint64_t>(filled.size(), length - at)), offset + at);
        }
    });
    // Also gives the file its full length when the image ends in zeros that were never written.
    // After a failure the file is emptied, so no partial flash remains.
    if (!written || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        (void)::ftruncate(fd, 0);
        return EFIFirmwareImage::none;
    }
    return store->kind;
}

// Packs the flash in `fd` into the store, in place of the image there. The flags of a readable
// store are kept; a missing or damaged store starts again with none set. An empty flash leaves the
// store without an image.
void EFIVariableStore::keepFirmwareImage(int fd, EFIFirmwareImage kind)
{
    EFIStoreFile store;
    if (auto bytes = platform::tryReadFile(path_, kMaximumFirmwareImage + (1 << 20))) {
        if (auto read = parseEFI(*bytes)) store = std::move(*read);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw platform::FileError::fromErrno(errno, path_, "read");
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size > kMaximumFirmwareImage) throw damagedStore(path_);
    // Runs of blocks alike: every byte one value, or bytes of their own.
    std::string runs;
    std::uint64_t runCount = 0;
    std::string pending;  // the open run's data
    // The open run's kind, 0 for a fill and 1 for data. Whether a run is open at all is told by
    // openBlocks.
    int openKind = -1;
    unsigned char openFill = 0;
    std::uint64_t openBlocks = 0;
    // Writes the open run out in the layout walkImage reads: blocks, kind, fill, then any data.
    // Does nothing when no run is open.
    const auto close = [&] {
        if (openBlocks == 0) return;
        putLittleEndian(runs, openBlocks, 4);
        runs.push_back(static_cast<char>(openKind));
        runs.push_back(static_cast<char>(openFill));
        runs += pending;
        pending.clear();
        ++runCount;
        openBlocks = 0;
    };
    // Takes one block, never empty. Two blocks of 0xFF and then two of mixed bytes make two runs:
    // a fill of 6 bytes, and data of 6 + 8192.
    const auto add = [&](std::string_view data) {
        const auto first = static_cast<unsigned char>(data[0]);
        const bool uniform = data.find_first_not_of(static_cast<char>(first)) == std::string_view::npos;
        const int kind = uniform ? 0 : 1;
        // Data blocks join whatever they hold; fill blocks join only with the same byte.
        if (openBlocks > 0 && (kind != openKind || (kind == 0 && first != openFill))) close();
        if (openBlocks == 0) {
            openKind = kind;
            openFill = uniform ? first : 0;
        }
        ++openBlocks;
        if (kind == 1) pending.append(data);
    };
    // Read a chunk at a time; a chunk that lies in a hole of the file (most
    // of the flash) is zeros without being read.
    constexpr std::uint64_t kChunk = 1 << 20;
    // The chunk is a whole number of blocks (256), so only the last block of the flash can be
    // short.
    std::string chunk(kChunk, '\0');
    for (std::uint64_t offset = 0; offset < size; offset += kChunk) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - offset));
        // Moves the descriptor's offset, which doesn't disturb the reads, as pread takes its own.
        const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
        // ENXIO means no data from here to the end. Any other failure counts as no hole, and the
        // chunk is read.
        const bool hole = (data < 0 && errno == ENXIO) || (data >= 0 && static_cast<std::uint64_t>(data) >= offset + length);
        if (hole) {
            // Whole blocks of zeros join (or open) a run of zeros at once.
            if (openBlocks > 0 && !(openKind == 0 && openFill == 0)) close();
            openKind = 0;
            openFill = 0;
            // Rounded up: a last chunk of 5000 bytes counts as 2 blocks, and walkImage cuts the
            // run back to the image's size.
            openBlocks += (length + kEFIBlock - 1) / kEFIBlock;
            continue;
        }
        if (!readWhole(fd, chunk.data(), length, offset)) throw platform::FileError::fromErrno(errno ? errno : EIO, path_, "read");
        for (std::size_t at = 0; at < length; at += kEFIBlock)
            add(std::string_view(chunk.data() + at, std::min<std::size_t>(kEFIBlock, length - at)));
    }
    // The last run is still open after the loop, and must be in before runCount is written.
    close();
    store.kind = size > 0 ? kind : EFIFirmwareImage::none;
    store.image.clear();
    if (size > 0) {
        putLittleEndian(store.image, size, 8);
        putLittleEndian(store.image, runCount, 4);
        store.image += runs;
    }
    // The file is written only here, so a failure while reading the flash leaves the old store in
    // place.
    platform::writeFileAtomically(path_, encodeStore(store), 0644);
}

// ----- Identifiers and hardware model ---------------------------------------

GenericMachineIdentifier GenericMachineIdentifier::make()
{
    return GenericMachineIdentifier(std::string(kGenericIDMagic) + randomBytes(16));
}

std::optional<GenericMachineIdentifier> GenericMachineIdentifier::fromData(const std::string& data)
{
    if (auto valid = validIdentifier<GenericMachineIdentifier>(data, kGenericIDMagic)) return GenericMachineIdentifier(*valid);
    return std::nullopt;
}

MacMachineIdentifier MacMachineIdentifier::make()
{
    // Its own magic keeps a generic identifier from being taken for a Mac's, though both are 24
    // bytes.
    return MacMachineIdentifier(std::string(kMacIDMagic) + randomBytes(16));
}

std::optional<MacMachineIdentifier> MacMachineIdentifier::fromData(const std::string& data)
{
    if (auto valid = validIdentifier<MacMachineIdentifier>(data, kMacIDMagic)) return MacMachineIdentifier(*valid);
    return std::nullopt;
}

MacHardwareModel MacHardwareModel::make(std::string model)
{
    if (model.empty()) model = "VirtualMac2,1";
    // Cut to the 64 bytes fromData accepts, so that what is made here can be read back.
    if (model.size() > 64) model.resize(64);
    return MacHardwareModel(std::string(kHardwareModelMagic) + model);
}

std::optional<MacHardwareModel> MacHardwareModel::fromData(const std::string& data)
{
    // Data shorter than the magic counts as length 0 instead of wrapping to a huge one.
    const std::size_t length = data.size() - std::min(data.size(), kHardwareModelMagic.size());
    if (data.compare(0, kHardwareModelMagic.size(), kHardwareModelMagic) != 0 || length < 1 || length > 64) {
        return std::nullopt;
    }
    return MacHardwareModel(data);
}

// make and fromData both see to it that the magic is in front.
std::string MacHardwareModel::model() const { return data_.substr(kHardwareModelMagic.size()); }

bool MacHardwareModel::isSupported() const
{
    // Supported means not on the host's list, so a name nobody knows passes. The profile is asked
    // at each call.
    const auto unsupported = hostProfile().unsupportedHardwareModels;
    return std::find(unsupported.begin(), unsupported.end(), model()) == unsupported.end();
}

// ----- Auxiliary storage ---------------------------------------------------------

std::shared_ptr<MacAuxiliaryStorage> MacAuxiliaryStorage::open(fs::path path)
{
    return std::make_shared<MacAuxiliaryStorage>(std::move(path));
}

std::shared_ptr<MacAuxiliaryStorage> MacAuxiliaryStorage::create(fs::path path, const MacHardwareModel& model,
                                                                 bool allowOverwrite)
{
    json document = {{"hardwareModel", model.model()}, {"variables", json::object()}, {"faults", json::object()}};
    std::string bytes = std::string(detail::kAuxiliaryMagic) + document.dump();
    // Overwriting starts afresh: the old variables and faults are gone. Otherwise an existing file
    // is an error.
    if (allowOverwrite) platform::writeFileAtomically(path, bytes, 0644);
    else createExclusively(path, bytes);
    return std::make_shared<MacAuxiliaryStorage>(std::move(path));
}

std::map<std::string, std::string> MacAuxiliaryStorage::variables() const
{
    json document = detail::readAuxiliaryStorage(path_);
    throwIfAuxiliaryFault(document, "read");
    std::map<std::string, std::string> result;
    if (!document.contains("variables") || !document["variables"].is_object()) return result;
    for (const auto& [name, value] : document["variables"].items()) {
        // An entry that isn't a string, or isn't base64, is left out and doesn't fail the whole
        // read.
        if (!value.is_string()) continue;
        if (auto bytes = base64Decode(value.get<std::string>())) result.emplace(name, std::move(*bytes));
    }
    return result;
}

std::optional<std::string> MacAuxiliaryStorage::variable(const std::string& name) const
{
    // Reads the whole file, so a "read" fault fails this too.
    auto all = variables();
    auto it = all.find(name);
    if (it == all.end()) return std::nullopt;
    return it->second;
}

void MacAuxiliaryStorage::setVariable(const std::string& name, std::string value)
{
    json document = detail::readAuxiliaryStorage(path_);
    throwIfAuxiliaryFault(document, "write");
    if (!document.contains("variables") || !document["variables"].is_object()) document["variables"] = json::object();
    // Base64 because a value can be any bytes, while JSON strings have to be UTF-8.
    document["variables"][name] = base64Encode(value);
    detail::writeAuxiliaryStorage(path_, document);
}

bool MacAuxiliaryStorage::removeVariable(const std::string& name)
{
    json document = detail::readAuxiliaryStorage(path_);
    throwIfAuxiliaryFault(document, "remove");
    if (!document.contains("variables") || !document["variables"].is_object()) return false;
    // Nothing removed, nothing written.
    if (document["variables"].erase(name) == 0) return false;
    detail::writeAuxiliaryStorage(path_, document);
    return true;
}

void MacAuxiliaryStorage::setFault(const std::string& operation, std::optional<platform::Error> error)
{
    // No fault is checked here, so a fault that was set can always be cleared again by passing no
    // error.
    json document = detail::readAuxiliaryStorage(path_);
    if (!document.contains("faults") || !document["faults"].is_object()) document["faults"] = json::object();
    if (error) document["faults"][operation] = json::parse(encodeProfileError(*error));
    else document["faults"].erase(operation);
    detail::writeAuxiliaryStorage(path_, document);
}

}  // namespace corvane::vz
