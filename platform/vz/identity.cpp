#include "platform/vz/identity.h"

#include <fcntl.h>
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

constexpr std::string_view kEFIMagic = "CVZEFIV1";
constexpr std::string_view kGenericIDMagic = "CVZGMID1";
constexpr std::string_view kMacIDMagic = "CVZMMID1";
constexpr std::string_view kHardwareModelMagic = "CVZHWM01";

constexpr std::uint8_t kEnrolled = 0x1;
constexpr std::uint8_t kPlatformKey = 0x2;
constexpr std::uint8_t kSecureBoot = 0x4;
constexpr std::size_t kEFISize = 8 + 1 + 32;

std::string randomBytes(std::size_t count)
{
    std::random_device random;
    std::string bytes(count, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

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
            int code = errno;
            ::unlink(path.c_str());
            throw platform::FileError::fromErrno(code, path, "write");
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (fd.close() != 0) throw platform::FileError::fromErrno(errno, path, "write");
}

platform::Error damagedStore(const fs::path& path)
{
    return vzError(VZErrorCode::internalError,
                   "The EFI variable store \"" + path.filename().string() + "\" is damaged.",
                   {.recoverySuggestion = "Remove the file so that a new store is made at the next start."});
}

std::string readEFI(const fs::path& path)
{
    std::string bytes = platform::readFile(path, 1 << 16);
    if (bytes.size() != kEFISize || bytes.compare(0, 8, kEFIMagic) != 0) throw damagedStore(path);
    return bytes;
}

std::uint8_t efiFlags(const fs::path& path) { return static_cast<std::uint8_t>(readEFI(path)[8]); }

void setEFIFlags(const fs::path& path, std::uint8_t flags)
{
    std::string bytes = readEFI(path);
    bytes[8] = static_cast<char>(flags);
    platform::writeFileAtomically(path, bytes, 0644);
}

template <class Identifier>
std::optional<std::string> validIdentifier(const std::string& data, std::string_view magic)
{
    if (data.size() != magic.size() + 16 || data.compare(0, magic.size(), magic) != 0) return std::nullopt;
    return data;
}

// A fault switch inside the file fails the operation with its error.
void throwIfAuxiliaryFault(const json& document, const std::string& operation)
{
    if (!document.contains("faults") || !document["faults"].is_object()) return;
    const auto& faults = document["faults"];
    if (!faults.contains(operation)) return;
    throw decodeProfileError(faults[operation].dump());
}

}  // namespace

// ----- EFI variable store ------------------------------------------------------

std::shared_ptr<EFIVariableStore> EFIVariableStore::open(fs::path path)
{
    return std::make_shared<EFIVariableStore>(std::move(path));
}

std::shared_ptr<EFIVariableStore> EFIVariableStore::create(fs::path path)
{
    throwIfFault("efi.create");
    std::string bytes(kEFIMagic);
    bytes.push_back('\0');
    bytes += randomBytes(32);
    try {
        createExclusively(path, bytes);
    } catch (const platform::Error& cause) {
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
    std::uint8_t flags = efiFlags(path_);
    if (!(flags & kEnrolled)) {
        throw vzError(VZErrorCode::invalidVirtualMachineConfiguration,
                      "Secure Boot can't be enabled before the default signature databases are enrolled.",
                      {.recoverySuggestion = "Enroll the default signatures first."});
    }
    setEFIFlags(path_, flags | kPlatformKey | kSecureBoot);
}

void EFIVariableStore::disableSecureBoot()
{
    throwIfFault("efi.disable");
    setEFIFlags(path_, efiFlags(path_) & ~kSecureBoot);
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
    if (model.size() > 64) model.resize(64);
    return MacHardwareModel(std::string(kHardwareModelMagic) + model);
}

std::optional<MacHardwareModel> MacHardwareModel::fromData(const std::string& data)
{
    const std::size_t length = data.size() - std::min(data.size(), kHardwareModelMagic.size());
    if (data.compare(0, kHardwareModelMagic.size(), kHardwareModelMagic) != 0 || length < 1 || length > 64) {
        return std::nullopt;
    }
    return MacHardwareModel(data);
}

std::string MacHardwareModel::model() const { return data_.substr(kHardwareModelMagic.size()); }

bool MacHardwareModel::isSupported() const
{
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
        if (!value.is_string()) continue;
        if (auto bytes = base64Decode(value.get<std::string>())) result.emplace(name, std::move(*bytes));
    }
    return result;
}

std::optional<std::string> MacAuxiliaryStorage::variable(const std::string& name) const
{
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
    document["variables"][name] = base64Encode(value);
    detail::writeAuxiliaryStorage(path_, document);
}

bool MacAuxiliaryStorage::removeVariable(const std::string& name)
{
    json document = detail::readAuxiliaryStorage(path_);
    throwIfAuxiliaryFault(document, "remove");
    if (!document.contains("variables") || !document["variables"].is_object()) return false;
    if (document["variables"].erase(name) == 0) return false;
    detail::writeAuxiliaryStorage(path_, document);
    return true;
}

void MacAuxiliaryStorage::setFault(const std::string& operation, std::optional<platform::Error> error)
{
    json document = detail::readAuxiliaryStorage(path_);
    if (!document.contains("faults") || !document["faults"].is_object()) document["faults"] = json::object();
    if (error) document["faults"][operation] = json::parse(encodeProfileError(*error));
    else document["faults"].erase(operation);
    detail::writeAuxiliaryStorage(path_, document);
}

}  // namespace corvane::vz
