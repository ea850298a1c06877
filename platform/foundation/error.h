// The one error type of the platform layer: what every layer throws, or
// bridges its own failures to, so that any failure can be shown to the user,
// logged whole and told apart by its domain and code.
//
// An error carries
//   - a domain: who numbered the code ("NSPOSIXErrorDomain" for errno values,
//     or a component's own domain such as kDiskImageErrorDomain);
//   - a code within that domain, the only thing callers branch on;
//   - a localized description: one sentence naming what failed;
//   - optionally a failure reason (the system's own text, such as strerror's)
//     and a recovery suggestion (one sentence saying what to do next);
//   - the errors that caused it, first one first.
//
// Copies share their content, so copying an error (as throwing does) never
// allocates and never throws.
#pragma once

#include <concepts>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace corvane {
class DecodingError;
}

namespace corvane::platform {

// The domain of errno values.
inline constexpr std::string_view kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// A component's code enumeration takes part in Error::is by declaring, beside
// the enumeration, `constexpr std::string_view errorDomain(TheCode)` that
// names its domain.
template <class Code>
concept ErrorCode = std::is_enum_v<Code> && requires(Code code) {
    { errorDomain(code) } -> std::convertible_to<std::string_view>;
};

class Error : public std::exception {
public:
    struct Details {
        std::optional<std::string> failureReason;
        std::optional<std::string> recoverySuggestion;
        std::vector<Error> underlyingErrors;
    };

    Error(std::string domain, long code, std::string description, Details details = {});

    const std::string& domain() const noexcept;
    long code() const noexcept;
    const std::string& localizedDescription() const noexcept;
    const std::optional<std::string>& failureReason() const noexcept;
    const std::optional<std::string>& recoverySuggestion() const noexcept;
    // The first cause, or null when there is none.
    const Error* underlyingError() const noexcept;
    const std::vector<Error>& underlyingErrors() const noexcept;

    // The text users see: the description, then the recovery suggestion when
    // there is one, separated by a space.
    const char* what() const noexcept override;

    // Everything on one line, for logs:
    //   <description> (<domain> error <code>) Reason: <reason>. Suggestion: <suggestion>
    //   Underlying: [<cause>] [<cause>]
    // (one line; the parts without content left out, each cause printed the
    // same way inside its brackets).
    std::string logDescription() const;

    // Whether the error is of `code`'s domain with that code.
    template <ErrorCode Code>
    bool is(Code code) const noexcept {
        return domain() == errorDomain(code) && this->code() == static_cast<long>(code);
    }
    // Whether the error is the errno value `code` of the POSIX domain.
    bool is(std::errc code) const noexcept;

    // The same error with `cause` added after its other underlying errors.
    Error causedBy(Error cause) const;

    // An errno value as an error of the POSIX domain: the system's text
    // (strerror) is the failure reason.
    static Error posix(int errnoValue, std::string description,
                       std::optional<std::string> recoverySuggestion = std::nullopt);

private:
    struct Content;
    std::shared_ptr<const Content> content_;
};

// ----- Decoding errors ------------------------------------------------------------

// The domain of decoding failures (base's DecodingError), one code per kind.
inline constexpr std::string_view kCodingErrorDomain = "com.halvorn.corvane.Coding.ErrorDomain";

enum class CodingErrorCode : long {
    keyNotFound = 1,    // a required key is missing
    valueNotFound = 2,  // a required value is null
    typeMismatch = 3,   // a value of the wrong JSON kind
    dataCorrupted = 4,  // a value of the right kind that doesn't read, or no JSON at all
};
constexpr std::string_view errorDomain(CodingErrorCode) { return kCodingErrorDomain; }

// A decoding failure as a platform error: the domain above, the code of its
// kind, and its message (with the location) as the description.
Error fromDecodingError(const DecodingError& error);

// The one sentence that says what failed: an Error's description without its
// advice, any other exception's what().
std::string describeError(const std::exception& failure);

}  // namespace corvane::platform
