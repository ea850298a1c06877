// The runner's own start-up and command errors. Each carries one full
// sentence that reaches the service unchanged (in the start-error record or
// as a control reply's `error`), so the description is the message alone.
#pragma once

#include <string>
#include <string_view>

#include "platform/foundation/error.h"

namespace corvane::runner {

inline constexpr std::string_view kRunnerErrorDomain = "CorvaneVMRunner.RunnerError";

class RunnerError : public platform::Error {
public:
    enum class Kind : long { usage = 0, socket = 1, missingVM = 2 };

    RunnerError(Kind kind, std::string message);

    static RunnerError usage(std::string message) { return {Kind::usage, std::move(message)}; }
    static RunnerError socket(std::string message) { return {Kind::socket, std::move(message)}; }
    static RunnerError missingVM(std::string message) { return {Kind::missingVM, std::move(message)}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return localizedDescription(); }

private:
    Kind kind_;
};

// "<what failed>: <the C library's text of errnoValue>".
RunnerError socketSystemError(std::string_view prefix, int errnoValue);

}  // namespace corvane::runner
