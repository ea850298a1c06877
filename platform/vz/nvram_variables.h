// The private NVRAM methods of the Mac auxiliary storage, as the NVRAM child
// process of the service reaches them: each looked up by its selector name
// and called with an error out-parameter, like the framework's own.
//
// The variables live in the storage file (identity.h): data variables in its
// "variables" object (name to base64, as MacAuxiliaryStorage::setVariable
// writes them) and text variables in "textVariables" (name to text). The
// child gets nothing but the file, so the switches that make these methods
// misbehave live in the file too, in its "nvram" object:
//   "missing": [selector, ...]         the storage doesn't respond to them
//   "answersFalse": [selector, ...]    set or remove answers false, no error
//   "crashes": {selector: signal}      the call ends the process by the signal
//   "hangs": [selector, ...]           the call sleeps until a signal ends it
// and a framework error comes from the file's "faults" switches: "read" for
// the listing, "write" for set, "remove" for remove.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/vz/identity.h"

namespace corvane::vz {

inline constexpr std::string_view kAllNVRAMVariablesSelector = "_allNVRAMVariablesWithError:";
inline constexpr std::string_view kSetNVRAMValueSelector = "_setValue:forNVRAMVariableNamed:error:";
inline constexpr std::string_view kRemoveNVRAMVariableSelector = "_removeNVRAMVariableNamed:error:";

// One variable's value as the listing answers it.
struct NVRAMValue {
    enum class Kind { text, data };
    Kind kind = Kind::data;
    std::string bytes;
    friend bool operator==(const NVRAMValue&, const NVRAMValue&) = default;
};

// Whether the storage responds to the selector. Only the three selectors
// above exist; a storage file that can't be read hides none of them (the
// call then fails on the file).
bool respondsToSelector(const MacAuxiliaryStorage& storage, std::string_view selector);

// _allNVRAMVariablesWithError: every variable, text variables over data
// variables of the same name; none with `error` set on failure.
std::optional<std::map<std::string, NVRAMValue>> allNVRAMVariables(const MacAuxiliaryStorage& storage,
                                                                   std::optional<platform::Error>& error);

// _setValue:forNVRAMVariableNamed:error: stores a text variable (replacing
// a data variable of the name). False, with or without `error`, on failure.
bool setNVRAMValue(const MacAuxiliaryStorage& storage, const std::string& value, const std::string& name,
                   std::optional<platform::Error>& error);

// _removeNVRAMVariableNamed:error: removes the variable of either kind; a
// name that holds nothing is removed already and answers true.
bool removeNVRAMVariable(const MacAuxiliaryStorage& storage, const std::string& name,
                         std::optional<platform::Error>& error);

// ----- Writers for tests and fixtures ---------------------------------------

// Stores a text variable in the file, bypassing every switch.
void writeNVRAMTextVariable(const MacAuxiliaryStorage& storage, const std::string& name, const std::string& text);

struct NVRAMSwitches {
    std::vector<std::string> missing;
    std::vector<std::string> answersFalse;
    std::map<std::string, int> crashes;
    std::vector<std::string> hangs;
};
// Replaces the file's "nvram" switches (empty switches remove the object).
void writeNVRAMSwitches(const MacAuxiliaryStorage& storage, const NVRAMSwitches& switches);

}  // namespace corvane::vz
