/*
 * Builds errors whose content is filled in once and then shared, unchanged, by all copies. The
 * accessors read from that content, so the references they return last as long as some copy of the
 * error does. Errno values and decoding failures are bridged by passing their number and text to
 * the same constructor, and adding a cause builds a new error rather than altering a shared one.
 */
#include "platform/foundation/error.h"

#include <cstring>

#include "base/json_coding.h"

namespace corvane::platform {

struct Error::Content {
    std::string domain;
    long code = 0;
    std::string description;
    Details details;
    std::string what;  // description and suggestion, made once
};

Error::Error(std::string domain, long code, std::string description, Details details) {
    auto content = std::make_shared<Content>();
    // The user's text is put together before the description and details are moved away below.
    // Having it stored lets what() return a pointer without allocating.
    content->what = description;
    if (details.recoverySuggestion) content->what += " " + *details.recoverySuggestion;
    content->domain = std::move(domain);
    content->code = code;
    content->description = std::move(description);
    content->details = std::move(details);
    content_ = std::move(content);
}

const std::string& Error::domain() const noexcept { return content_->domain; }
long Error::code() const noexcept { return content_->code; }
const std::string& Error::localizedDescription() const noexcept { return content_->description; }

const std::optional<std::string>& Error::failureReason() const noexcept {
    return content_->details.failureReason;
}

const std::optional<std::string>& Error::recoverySuggestion() const noexcept {
    return content_->details.recoverySuggestion;
}

const Error* Error::underlyingError() const noexcept {
    const auto& causes = content_->details.underlyingErrors;
    return causes.empty() ? nullptr : &causes.front();
}

const std::vector<Error>& Error::underlyingErrors() const noexcept {
    return content_->details.underlyingErrors;
}

const char* Error::what() const noexcept { return content_->what.c_str(); }

namespace {

// A reason is the system's text, usually without a full stop.
std::string sentence(const std::string& text) {
    // Empty text stays empty, and text that already ends in a full stop doesn't get a second one.
    if (text.empty() || text.back() == '.') return text;
    return text + ".";
}

}  // namespace

std::string Error::logDescription() const {
    std::string line = content_->description;
    line += " (" + content_->domain + " error " + std::to_string(content_->code) + ")";
    if (const auto& reason = failureReason()) line += " Reason: " + sentence(*reason);
    if (const auto& suggestion = recoverySuggestion()) line += " Suggestion: " + *suggestion;
    if (!underlyingErrors().empty()) {
        line += " Underlying:";
        // Each cause writes its own causes in turn, so nested causes give nested brackets.
        for (const Error& cause : underlyingErrors()) line += " [" + cause.logDescription() + "]";
    }
    return line;
}

bool Error::is(std::errc code) const noexcept {
    // The domain is compared as well, since the same number can mean something else in another
    // domain.
    return domain() == kPOSIXErrorDomain && this->code() == static_cast<long>(code);
}

Error Error::causedBy(Error cause) const {
    // The content is const and may be shared with other copies, so the causes are extended in a
    // copy of the details.
    Details details = content_->details;
    details.underlyingErrors.push_back(std::move(cause));
    return Error(content_->domain, content_->code, content_->description, std::move(details));
}

Error Error::posix(int errnoValue, std::string description,
                   std::optional<std::string> recoverySuggestion) {
    return Error(std::string(kPOSIXErrorDomain), errnoValue, std::move(description),
                 Details{std::strerror(errnoValue), std::move(recoverySuggestion), {}});
}

Error fromDecodingError(const DecodingError& error) {
    // The starting value also covers a kind that matches none of the cases.
    CodingErrorCode code = CodingErrorCode::dataCorrupted;
    switch (error.kind()) {
    case DecodingError::Kind::keyNotFound: code = CodingErrorCode::keyNotFound; break;
    case DecodingError::Kind::valueNotFound: code = CodingErrorCode::valueNotFound; break;
    case DecodingError::Kind::typeMismatch: code = CodingErrorCode::typeMismatch; break;
    case DecodingError::Kind::dataCorrupted: code = CodingErrorCode::dataCorrupted; break;
    }
    // No details are passed, so what() and the localized description are the same text.
    return Error(std::string(kCodingErrorDomain), static_cast<long>(code), error.what());
}

std::string describeError(const std::exception& failure) {
    // For an Error, what() would add the recovery suggestion, so the description is taken instead.
    if (const auto* error = dynamic_cast<const Error*>(&failure)) return error->localizedDescription();
    return failure.what();
}

}  // namespace corvane::platform
