// Firmware and identity files of a machine: the EFI variable store (with its
// Secure Boot state), generic and Mac machine identifiers, the Mac hardware
// model and the Mac auxiliary storage. Each is a small file of ours: eight
// magic bytes, then the content. Every call may be made from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace corvane::vz {

// The EFI variable store of a generic machine. File: "CVZEFIV2", one flags
// byte (bit 0 signatures enrolled, bit 1 platform key set, bit 2 Secure Boot
// enabled), one byte saying which of the firmware's variable images the
// store's image started from (EFIFirmwareImage), then that image as the
// firmware left it, kept small: its size (8 bytes, little-endian), the
// number of runs (4 bytes) and the runs of 4 KiB blocks, each a block count
// (4 bytes), a kind (0: every byte is the fill byte that follows; 1: the
// blocks' bytes follow the fill byte) and a fill byte. A store whose image
// is empty was never booted. The Secure Boot state lives in the file, so it
// persists across processes; every call reads or rewrites it. A store of
// the older format ("CVZEFIV1", the flags byte and 32 random bytes) reads
// as one with those flags and no image yet, and is written in the new one.
//
// Faults (vz_testing.h, operation names): "efi.create", "efi.readSecureBoot",
// "efi.enroll", "efi.enable", "efi.disable".
enum class EFIFirmwareImage : std::uint8_t {
    none = 0,         // no image yet
    blank = 1,        // from the firmware's empty variable store
    defaultKeys = 2,  // from its store with the default Secure Boot keys enrolled
};

class EFIVariableStore {
public:
    // Opens an existing store (initWithURL:). Opening never fails; a missing
    // or damaged file fails the calls that read it.
    static std::shared_ptr<EFIVariableStore> open(std::filesystem::path path);
    // Creates a new store file (initCreatingVariableStoreAtURL:), refusing an
    // existing file. Secure Boot starts off, nothing enrolled.
    static std::shared_ptr<EFIVariableStore> create(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    // Throws when the file can't be read or isn't a store.
    bool isSecureBootEnabled() const;
    bool areDefaultSignaturesEnrolled() const;
    void enrollDefaultSecureBootSignatures();
    // Needs the default signatures enrolled first (else a VZ error).
    void enableSecureBootUsingDefaultPlatformKey();
    void disableSecureBoot();

    // The image the firmware runs with, for a machine that boots through it:
    // writes the store's image into `fd` (an empty file; its zero blocks are
    // left as holes) and says which image it started from. None, with
    // nothing written, when the store has no image yet or can't be read:
    // the machine then starts from the firmware's own store.
    EFIFirmwareImage writeFirmwareImage(int fd) const;
    // Keeps the flash file `fd` as the store's image, started from `kind`,
    // keeping the flags; a store that can't be read becomes a new one with
    // Secure Boot off. Throws when the file can't be written.
    void keepFirmwareImage(int fd, EFIFirmwareImage kind);

    explicit EFIVariableStore(std::filesystem::path path) : path_(std::move(path)) {}

private:
    std::filesystem::path path_;
};

// A generic platform's machine identifier: "CVZGMID1" + 16 random bytes.
class GenericMachineIdentifier {
public:
    static GenericMachineIdentifier make();
    // None unless `data` is exactly such a representation.
    static std::optional<GenericMachineIdentifier> fromData(const std::string& data);
    const std::string& dataRepresentation() const { return data_; }
    friend bool operator==(const GenericMachineIdentifier&, const GenericMachineIdentifier&) = default;

private:
    explicit GenericMachineIdentifier(std::string data) : data_(std::move(data)) {}
    std::string data_;
};

// A Mac machine identifier: "CVZMMID1" + 16 random bytes.
class MacMachineIdentifier {
public:
    static MacMachineIdentifier make();
    static std::optional<MacMachineIdentifier> fromData(const std::string& data);
    const std::string& dataRepresentation() const { return data_; }
    friend bool operator==(const MacMachineIdentifier&, const MacMachineIdentifier&) = default;

private:
    explicit MacMachineIdentifier(std::string data) : data_(std::move(data)) {}
    std::string data_;
};

// A Mac hardware model: "CVZHWM01" + a model text of 1 to 64 bytes.
// `isSupported` says whether this host can run it (host profile's
// "unsupportedHardwareModels" lists the texts it can't).
class MacHardwareModel {
public:
    static MacHardwareModel make(std::string model);
    static std::optional<MacHardwareModel> fromData(const std::string& data);
    const std::string& dataRepresentation() const { return data_; }
    std::string model() const;
    bool isSupported() const;
    friend bool operator==(const MacHardwareModel&, const MacHardwareModel&) = default;

private:
    explicit MacHardwareModel(std::string data) : data_(std::move(data)) {}
    std::string data_;
};

// The Mac platform's auxiliary storage: its NVRAM variables. File:
// "CVZAUX01" followed by a JSON object {"hardwareModel": text,
// "variables": {name: base64}, "faults": {"<operation>": {"domain": text,
// "code": int, "description": text}}}. The fault switches live in the file
// itself because the child that edits variables gets no other input; a
// fault named "read", "write" or "remove" fails that call.
// Text variables and the switches of the private NVRAM methods are in the
// same file (nvram_variables.h); this class reads and writes data variables.
class MacAuxiliaryStorage {
public:
    // Opens an existing file (initWithURL:); reading calls fail when it is
    // missing or damaged.
    static std::shared_ptr<MacAuxiliaryStorage> open(std::filesystem::path path);
    // Creates a new, empty storage for the hardware model, refusing an
    // existing file unless `allowOverwrite`.
    static std::shared_ptr<MacAuxiliaryStorage> create(std::filesystem::path path, const MacHardwareModel& model,
                                                       bool allowOverwrite = false);

    const std::filesystem::path& path() const { return path_; }

    std::map<std::string, std::string> variables() const;
    std::optional<std::string> variable(const std::string& name) const;
    void setVariable(const std::string& name, std::string value);
    // False when there was no such variable.
    bool removeVariable(const std::string& name);

    // Sets (or with none clears) the fault switch of an operation in the file.
    void setFault(const std::string& operation, std::optional<platform::Error> error);

    explicit MacAuxiliaryStorage(std::filesystem::path path) : path_(std::move(path)) {}

private:
    std::filesystem::path path_;
};

}  // namespace corvane::vz
