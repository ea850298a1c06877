/*
 * Answers the NVRAM calls from a JSON document that each call reads anew from the storage path, so
 * nothing is kept in memory between calls. The three selector calls pass through beginCall, which
 * reads the file and applies its crash, hang and fault switches before any variable is looked at.
 * Setting and removing then edit the document they got back and hand it to finishWrite. The two
 * writers at the end skip those steps and let a failure to read or write reach their caller as an
 * exception.
 */
#include "platform/vz/nvram_variables.h"

#include <sys/resource.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "platform/foundation/files.h"
#include "platform/vz/errors.h"
#include "platform/vz/internal.h"
#include "platform/vz/profiles.h"

namespace corvane::vz {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Turns a standard exception from the read into an empty result, for respondsToSelector, which has
// no error to hand back.
std::optional<json> tryReadDocument(const fs::path& path)
{
    try {
        return detail::readAuxiliaryStorage(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The pointer leads into the document passed in, so it holds only while that document lives and
// keeps its "nvram" member. Null covers both an absent member and one that isn't an object, and
// callers take it as no switches.
const json* switchesOf(const json& document)
{
    auto it = document.find("nvram");
    if (it == document.end() || !it->is_object()) return nullptr;
    return &*it;
}

// A missing list, or a value that isn't an array, counts as not listed, and entries that aren't
// strings are passed over. A selector matches only as a whole, including its colons.
bool listed(const json& document, const char* key, std::string_view selector)
{
    const json* switches = switchesOf(document);
    if (!switches) return false;
    auto it = switches->find(key);
    if (it == switches->end() || !it->is_array()) return false;
    for (const auto& entry : *it)
        if (entry.is_string() && entry.get<std::string>() == selector) return true;
    return false;
}

// A crash switch ends the process by its signal, as a fault inside the
// framework would: the default action, whatever handler is installed, and
// no core file left behind.
void crashIfSwitched(const json& document, std::string_view selector)
{
    const json* switches = switchesOf(document);
    if (!switches) return;
    auto crashes = switches->find("crashes");
    if (crashes == switches->end() || !crashes->is_object()) return;
    auto it = crashes->find(std::string(selector));
    if (it == crashes->end() || !it->is_number_integer()) return;
    const int signal = it->get<int>();
    // Numbers from 1 to NSIG - 1 go on to be raised. With 0, a negative number or NSIG itself, the
    // call proceeds as if it had no crash switch.
    if (signal <= 0 || signal >= NSIG) return;
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    std::signal(signal, SIG_DFL);
    // raise also returns when the calling thread blocks the signal, which then stays pending. The
    // abort below covers that case too and ends the process by SIGABRT instead.
    std::raise(signal);
    std::abort();  // a signal whose default action is to go on
}

// A hang switch makes the call never return, as a private method stuck
// inside the framework would: only a signal ends the process.
void hangIfSwitched(const json& document, std::string_view selector)
{
    if (!listed(document, "hangs", selector)) return;
    // pause returns after each signal whose handler returns, so one pause alone would let the call
    // go on.
    for (;;) ::pause();
}

// The entry is turned back into text because decodeProfileError parses text. An empty object is
// enough to switch a fault on: it gives code 1 in kVZErrorDomain.
std::optional<platform::Error> faultOf(const json& document, const char* operation)
{
    auto faults = document.find("faults");
    if (faults == document.end() || !faults->is_object()) return std::nullopt;
    auto it = faults->find(operation);
    if (it == faults->end()) return std::nullopt;
    return decodeProfileError(it->dump());
}

// Replaces a value that isn't an object with an empty one, so that the caller can index the result
// by name. The reference points into the document and serves for the edit right after the call.
json& objectMember(json& document, const char* key)
{
    if (!document.contains(key) || !document[key].is_object()) document[key] = json::object();
    return document[key];
}

// The steps every private method shares: read the file (its failure is the
// framework's error), crash when switched to, fail by the fault switch.
std::optional<json> beginCall(const MacAuxiliaryStorage& storage, std::string_view selector,
                              const char* faultName, std::optional<platform::Error>& error)
{
    // The two names choose different switches: the selector finds the crash and hang entries,
    // while faultName is the key under "faults". An empty result comes with `error` set. Otherwise
    // the caller gets the whole document and edits it without reading the file again.
    json document;
    try {
        document = detail::readAuxiliaryStorage(storage.path());
    } catch (const platform::Error& failure) {
        error = failure;
        return std::nullopt;
    }
    // A selector with both a crash and a hang switch crashes, because the crash is tried first;
    // either one keeps a fault switch from being reached.
    crashIfSwitched(document, selector);
    hangIfSwitched(document, selector);
    if (auto fault = faultOf(document, faultName)) {
        error = std::move(*fault);
        return std::nullopt;
    }
    return document;
}

// Hands over the whole document, so the switches and other members read by beginCall go back with
// the changed variables. False comes with `error` set.
bool finishWrite(const MacAuxiliaryStorage& storage, const json& document, std::optional<platform::Error>& error)
{
    try {
        detail::writeAuxiliaryStorage(storage.path(), document);
        return true;
    } catch (const platform::Error& failure) {
        error = failure;
        return false;
    }
}

}  // namespace

bool respondsToSelector(const MacAuxiliaryStorage& storage, std::string_view selector)
{
    // An unknown selector is answered without reading the file.
    if (selector != kAllNVRAMVariablesSelector && selector != kSetNVRAMValueSelector &&
        selector != kRemoveNVRAMVariableSelector)
        return false;
    auto document = tryReadDocument(storage.path());
    return !document || !listed(*document, "missing", selector);
}

std::optional<std::map<std::string, NVRAMValue>> allNVRAMVariables(const MacAuxiliaryStorage& storage,
                                                                   std::optional<platform::Error>& error)
{
    auto document = beginCall(storage, kAllNVRAMVariablesSelector, "read", error);
    if (!document) return std::nullopt;
    std::map<std::string, NVRAMValue> result;
    if (auto it = document->find("variables"); it != document->end() && it->is_object()) {
        for (const auto& [name, value] : it->items()) {
            // An entry that isn't a string or doesn't decode as base64 is left out of the listing;
            // the other variables are still answered.
            if (!value.is_string()) continue;
            if (auto bytes = base64Decode(value.get<std::string>()))
                result[name] = NVRAMValue{NVRAMValue::Kind::data, std::move(*bytes)};
        }
    }
    // Text variables have to come second: the assignment by name then replaces a data variable
    // that is already in the result.
    if (auto it = document->find("textVariables"); it != document->end() && it->is_object()) {
        for (const auto& [name, value] : it->items())
            if (value.is_string()) result[name] = NVRAMValue{NVRAMValue::Kind::text, value.get<std::string>()};
    }
    return result;
}

bool setNVRAMValue(const MacAuxiliaryStorage& storage, const std::string& value, const std::string& name,
                   std::optional<platform::Error>& error)
{
    auto document = beginCall(storage, kSetNVRAMValueSelector, "write", error);
    if (!document) return false;
    // Checked before the document is changed, so this answer leaves both the file and `error` as
    // they were.
    if (listed(*document, "answersFalse", kSetNVRAMValueSelector)) return false;
    // Erasing the data variable keeps the name in one object only, and the text stored next is its
    // single value.
    if (document->contains("variables") && (*document)["variables"].is_object()) (*document)["variables"].erase(name);
    objectMember(*document, "textVariables")[name] = value;
    return finishWrite(storage, *document, error);
}

bool removeNVRAMVariable(const MacAuxiliaryStorage& storage, const std::string& name,
                         std::optional<platform::Error>& error)
{
    auto document = beginCall(storage, kRemoveNVRAMVariableSelector, "remove", error);
    if (!document) return false;
    if (listed(*document, "answersFalse", kRemoveNVRAMVariableSelector)) return false;
    // Each erase answers 0 or 1, so a name held in both objects counts 2 and loses both values in
    // one call.
    std::size_t removed = 0;
    for (const char* key : {"variables", "textVariables"})
        if (document->contains(key) && (*document)[key].is_object()) removed += (*document)[key].erase(name);
    // With nothing erased the document equals what was read, and the file isn't written.
    if (removed == 0) return true;
    return finishWrite(storage, *document, error);
}

// Unlike setNVRAMValue, this leaves a data variable of the same name in "variables", which is how
// a file comes to hold both kinds. The listing then answers the text.
void writeNVRAMTextVariable(const MacAuxiliaryStorage& storage, const std::string& name, const std::string& text)
{
    json document = detail::readAuxiliaryStorage(storage.path());
    objectMember(document, "textVariables")[name] = text;
    detail::writeAuxiliaryStorage(storage.path(), document);
}

void writeNVRAMSwitches(const MacAuxiliaryStorage& storage, const NVRAMSwitches& switches)
{
    json document = detail::readAuxiliaryStorage(storage.path());
    if (switches.missing.empty() && switches.answersFalse.empty() && switches.crashes.empty() &&
        switches.hangs.empty()) {
        document.erase("nvram");
    } else {
        // Starting from an empty object writes {} when there are no crashes; a default json value
        // would be null.
        json crashes = json::object();
        for (const auto& [selector, signal] : switches.crashes) crashes[selector] = signal;
        // Each inner pair starts with a string, which makes the JSON library build an object here
        // instead of an array of arrays. The assignment replaces the old switches; it doesn't
        // merge with them.
        document["nvram"] = {{"missing", switches.missing},
                             {"answersFalse", switches.answersFalse},
                             {"crashes", crashes},
                             {"hangs", switches.hangs}};
    }
    detail::writeAuxiliaryStorage(storage.path(), document);
}

}  // namespace corvane::vz
