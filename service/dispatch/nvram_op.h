// The service's "nvram-op" mode: a child process that reads and edits the
// NVRAM variables of a macOS VM's auxiliary storage ("aux.bin"). The private
// methods it needs may be missing or may crash on some macOS versions, so
// the service never calls them in its own process; it starts itself in this
// mode, reads the one JSON object the child prints and its exit status, and
// takes a death by a signal as a sign that NVRAM editing is unavailable.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vz/identity.h"

namespace corvane::service {

// "usage: nvram-op <aux.bin> list|set <name> <value>|remove <name>"
inline constexpr std::string_view kNVRAMOpUsage = "usage: nvram-op <aux.bin> list|set <name> <value>|remove <name>";
inline constexpr std::string_view kUnknownNVRAMOperation = "unknown nvram operation";

// Runs one operation on the storage file named by the first argument:
//   <aux.bin> list | <aux.bin> set <name> <value> | <aux.bin> remove <name>
// and prints exactly one compact JSON object to standard output, without a
// line end: {"variables": {name: value}} after a success (status 0),
// {"error": text} when the NVRAM operation failed (1) or the command line is
// wrong (2). Writes nothing to standard error and never throws.
std::int32_t runNVRAMOpCommand(const std::vector<std::string>& arguments);

// The mode's arguments read: the storage file and the operation with its
// name and value. None for fewer than two arguments (the usage); an
// operation that is none of the three, or has the wrong count of arguments,
// is `unknown`, refused once the storage has opened.
struct NVRAMOpCommand {
    enum class Operation { list, set, remove, unknown };
    std::string storage;
    Operation operation = Operation::unknown;
    std::string name, value;
};
std::optional<NVRAMOpCommand> parseNVRAMOpArguments(const std::vector<std::string>& arguments);

namespace MacNVRAM {

enum class Failure { unavailable };

// "This version of macOS doesn't expose NVRAM editing for virtual machines."
std::string_view description(Failure failure);

// Thrown for a Failure; equal by its case.
class FailureError : public std::exception {
public:
    explicit FailureError(Failure failure) : failure_(failure) {}
    Failure failure() const noexcept { return failure_; }
    const char* what() const noexcept override;
    friend bool operator==(const FailureError& a, const FailureError& b) { return a.failure_ == b.failure_; }

private:
    Failure failure_;
};

// Every variable, each value as text: text unchanged, data as its text when
// it is valid UTF-8, else as lower-case hexadecimal ("01ab"). Throws
// FailureError when the storage lacks the method, the framework's error
// unchanged otherwise.
std::map<std::string, std::string> allVariables(const vz::MacAuxiliaryStorage& storage);
// Also FailureError when the method answers false without an error.
void setVariable(const std::string& name, const std::string& value, const vz::MacAuxiliaryStorage& storage);
void removeVariable(const std::string& name, const vz::MacAuxiliaryStorage& storage);

// The text form of a data value as the listing prints it.
std::string printableData(std::string_view bytes);

}  // namespace MacNVRAM

}  // namespace corvane::service
