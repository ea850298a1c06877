#include "service/dispatch/nvram_op.h"

#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "platform/vz/nvram_variables.h"

namespace corvane::service {

namespace MacNVRAM {

namespace {
constexpr const char* kUnavailableText = "This version of macOS doesn't expose NVRAM editing for virtual machines.";
}  // namespace

std::string_view description(Failure) { return kUnavailableText; }

const char* FailureError::what() const noexcept { return kUnavailableText; }

std::string printableData(std::string_view bytes)
{
    if (isValidUTF8(bytes)) return std::string(bytes);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

std::map<std::string, std::string> allVariables(const vz::MacAuxiliaryStorage& storage)
{
    if (!vz::respondsToSelector(storage, vz::kAllNVRAMVariablesSelector)) throw FailureError(Failure::unavailable);
    std::optional<platform::Error> error;
    auto variables = vz::allNVRAMVariables(storage, error);
    if (error) throw *error;
    std::map<std::string, std::string> result;
    if (!variables) return result;
    for (const auto& [name, value] : *variables)
        result[name] = value.kind == vz::NVRAMValue::Kind::text ? value.bytes : printableData(value.bytes);
    return result;
}

void setVariable(const std::string& name, const std::string& value, const vz::MacAuxiliaryStorage& storage)
{
    if (!vz::respondsToSelector(storage, vz::kSetNVRAMValueSelector)) throw FailureError(Failure::unavailable);
    std::optional<platform::Error> error;
    const bool done = vz::setNVRAMValue(storage, value, name, error);
    if (error) throw *error;
    if (!done) throw FailureError(Failure::unavailable);
}

void removeVariable(const std::string& name, const vz::MacAuxiliaryStorage& storage)
{
    if (!vz::respondsToSelector(storage, vz::kRemoveNVRAMVariableSelector)) throw FailureError(Failure::unavailable);
    std::optional<platform::Error> error;
    const bool done = vz::removeNVRAMVariable(storage, name, error);
    if (error) throw *error;
    if (!done) throw FailureError(Failure::unavailable);
}

}  // namespace MacNVRAM

namespace {

// The whole answer in one go, no line end; a reader that went away is not
// our concern.
void printObject(const nlohmann::json& object)
{
    // Values that aren't valid UTF-8 never reach here (data is printed as
    // hexadecimal), but a name or an error text might: replace, don't throw.
    const std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::int32_t printError(std::string_view text, std::int32_t status)
{
    printObject({{"error", std::string(text)}});
    return status;
}

}  // namespace

std::optional<NVRAMOpCommand> parseNVRAMOpArguments(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 2) return std::nullopt;
    NVRAMOpCommand command;
    command.storage = arguments[0];
    const std::string& operation = arguments[1];
    if (operation == "list") {
        // Further arguments are ignored.
        command.operation = NVRAMOpCommand::Operation::list;
    } else if (operation == "set" && arguments.size() == 4) {
        command.operation = NVRAMOpCommand::Operation::set;
        command.name = arguments[2];
        command.value = arguments[3];
    } else if (operation == "remove" && arguments.size() == 3) {
        command.operation = NVRAMOpCommand::Operation::remove;
        command.name = arguments[2];
    }
    return command;
}

std::int32_t runNVRAMOpCommand(const std::vector<std::string>& arguments)
{
    const auto command = parseNVRAMOpArguments(arguments);
    if (!command) return printError(kNVRAMOpUsage, 2);
    using Operation = NVRAMOpCommand::Operation;
    try {
        const auto storage = vz::MacAuxiliaryStorage::open(command->storage);
        switch (command->operation) {
        case Operation::list: break;
        case Operation::set: MacNVRAM::setVariable(command->name, command->value, *storage); break;
        case Operation::remove: MacNVRAM::removeVariable(command->name, *storage); break;
        case Operation::unknown: return printError(kUnknownNVRAMOperation, 2);
        }
        nlohmann::json variables = nlohmann::json::object();
        for (const auto& [name, value] : MacNVRAM::allVariables(*storage)) variables[name] = value;
        printObject({{"variables", variables}});
        return 0;
    } catch (const platform::Error& error) {
        return printError(error.localizedDescription(), 1);
    } catch (const std::exception& error) {
        return printError(error.what(), 1);
    }
}

}  // namespace corvane::service
