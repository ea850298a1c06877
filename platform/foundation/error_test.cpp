/*
 * Pins down the texts, codes and domains that callers and logs depend on, mostly through tables of
 * cases run in one loop. The tests go from a single errno error to chains of causes, then to the
 * file and lock errors and the decoding errors that are bridged to the same type, and end with the
 * short description. The expected reasons and numbers are those of Linux, such as 35 for EDEADLK.
 */
#include "platform/foundation/error.h"

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/lock_file.h"

namespace corvane::platform {
namespace {

TEST(ErrorTest, ErrnoBridgesToThePOSIXDomainWithTheSystemsText) {
    // The columns what and log hold the two composed texts: what users see has the suggestion but
    // no reason, while the log line has both, along with domain and code.
    struct Case {
        int errnoValue;
        std::errc condition;
        const char* reason;
        std::optional<std::string> suggestion;
        const char* what;
        const char* log;
    };
    const Case cases[] = {
        {ENOENT, std::errc::no_such_file_or_directory, "No such file or directory", std::nullopt,
         "The file couldn't be read.",
         "The file couldn't be read. (NSPOSIXErrorDomain error 2) Reason: No such file or directory."},
        {EACCES, std::errc::permission_denied, "Permission denied",
         "Check the folder's permissions and try again.",
         "The file couldn't be read. Check the folder's permissions and try again.",
         "The file couldn't be read. (NSPOSIXErrorDomain error 13) Reason: Permission denied. "
         "Suggestion: Check the folder's permissions and try again."},
        {ENOSPC, std::errc::no_space_on_device, "No space left on device", std::nullopt,
         "The file couldn't be read.",
         "The file couldn't be read. (NSPOSIXErrorDomain error 28) Reason: No space left on device."},
    };
    for (const auto& c : cases) {
        // Names the errno value in any failure message, as the cases share one loop.
        SCOPED_TRACE(c.errnoValue);
        const Error error = Error::posix(c.errnoValue, "The file couldn't be read.", c.suggestion);
        EXPECT_EQ(error.domain(), "NSPOSIXErrorDomain");
        EXPECT_EQ(error.code(), c.errnoValue);
        EXPECT_TRUE(error.is(c.condition));
        // Same domain but another code, so the code has to be compared.
        EXPECT_FALSE(error.is(std::errc::interrupted));
        // This enumeration belongs to another domain, so the error must not match it whatever its
        // number.
        EXPECT_FALSE(error.is(CodingErrorCode::keyNotFound));
        EXPECT_EQ(error.localizedDescription(), "The file couldn't be read.");
        EXPECT_EQ(error.failureReason(), c.reason);
        EXPECT_EQ(error.recoverySuggestion(), c.suggestion);
        // Without causes the pointer is null and the list is empty.
        EXPECT_EQ(error.underlyingError(), nullptr);
        EXPECT_TRUE(error.underlyingErrors().empty());
        EXPECT_STREQ(error.what(), c.what);
        EXPECT_EQ(error.logDescription(), c.log);
    }
}

TEST(ErrorTest, LogLinesCarryTheWholeChain) {
    const Error disk = Error::posix(ENOSPC, "The disk is full.");
    const Error lock = Error::posix(EDEADLK, "The lock is held.", "Try again.");
    // It has a suggestion but no failure reason, so its log line must go straight from the code to
    // "Suggestion:" with no empty "Reason:" between them.
    const Error top("com.example.Store", 7, "The store couldn't be saved.",
                    {std::nullopt, "Free some space and try again.", {}});
    struct Case {
        const char* name;
        Error error;
        std::size_t causes;
        const char* log;
    };
    // "several" adds both causes to the top error, giving two bracketed parts side by side.
    // "nested" puts the disk error under the lock error first, so the top error has one cause and
    // the line ends in two closing brackets.
    const Case cases[] = {
        {"none", top, 0,
         "The store couldn't be saved. (com.example.Store error 7) "
         "Suggestion: Free some space and try again."},
        {"one", top.causedBy(disk), 1,
         "The store couldn't be saved. (com.example.Store error 7) "
         "Suggestion: Free some space and try again. Underlying: "
         "[The disk is full. (NSPOSIXErrorDomain error 28) Reason: No space left on device.]"},
        {"several", top.causedBy(disk).causedBy(lock), 2,
         "The store couldn't be saved. (com.example.Store error 7) "
         "Suggestion: Free some space and try again. Underlying: "
         "[The disk is full. (NSPOSIXErrorDomain error 28) Reason: No space left on device.] "
         "[The lock is held. (NSPOSIXErrorDomain error 35) Reason: Resource deadlock avoided. "
         "Suggestion: Try again.]"},
        {"nested", top.causedBy(lock.causedBy(disk)), 1,
         "The store couldn't be saved. (com.example.Store error 7) "
         "Suggestion: Free some space and try again. Underlying: "
         "[The lock is held. (NSPOSIXErrorDomain error 35) Reason: Resource deadlock avoided. "
         "Suggestion: Try again. Underlying: "
         "[The disk is full. (NSPOSIXErrorDomain error 28) Reason: No space left on device.]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.logDescription(), c.log);
        // This assertion stops the test on a mismatch, so front() below isn't called on an empty
        // list.
        ASSERT_EQ(c.error.underlyingErrors().size(), c.causes);
        if (c.causes > 0) {
            ASSERT_NE(c.error.underlyingError(), nullptr);
            // The single cause is the first of the list, so in "several" it is the disk error,
            // which was added first.
            EXPECT_EQ(c.error.underlyingError()->logDescription(),
                      c.error.underlyingErrors().front().logDescription());
        }
        // What users see never includes the causes.
        EXPECT_STREQ(c.error.what(), "The store couldn't be saved. Free some space and try again.");
    }
    // Three of the cases above called causedBy on this error, one of them twice in a chain, and
    // its own list must still be empty.
    EXPECT_TRUE(top.underlyingErrors().empty()) << "causedBy makes a new error";
}

// File and lock errors carry a kind besides the errno value. ENOENT and EACCES have kinds of their
// own, while EIO, EISDIR and EDEADLK all fall under other and share one suggestion. The
// description names the path and the system's text, and the verb passed to fromErrno appears in
// it.
TEST(ErrorTest, FileErrorsAreOfThePOSIXDomain) {
    struct Case {
        // The lock errors are stored as a FileError too, so the checks cover what is left of them
        // in that type.
        FileError error;
        FileError::Kind kind;
        long code;
        const char* description;
        const char* reason;
        const char* suggestion;
    };
    const Case cases[] = {
        {FileError::fromErrno(ENOENT, "/x/networks.json", "read"), FileError::Kind::notFound, ENOENT,
         "Couldn't read \"/x/networks.json\": No such file or directory.", "No such file or directory",
         "Check that the file exists and try again."},
        {FileError::fromErrno(EACCES, "/x/networks.json", "write"), FileError::Kind::permissionDenied, EACCES,
         "Couldn't write \"/x/networks.json\": Permission denied.", "Permission denied",
         "Check the file's permissions and try again."},
        {FileError::fromErrno(EIO, "/x/networks.json", "write"), FileError::Kind::other, EIO,
         "Couldn't write \"/x/networks.json\": Input/output error.", "Input/output error",
         "Try again, and check the disk if it keeps failing."},
        {LockFileError(LockFileError::Stage::open, EISDIR, "/x/a.lock"), FileError::Kind::other, EISDIR,
         "Couldn't open the lock file \"/x/a.lock\": Is a directory.", "Is a directory",
         "Try again, and check the disk if it keeps failing."},
        {LockFileError(LockFileError::Stage::lock, EDEADLK, "/x/a.lock"), FileError::Kind::other, EDEADLK,
         "Couldn't lock \"/x/a.lock\": Resource deadlock avoided.", "Resource deadlock avoided",
         "Try again, and check the disk if it keeps failing."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // The common parts are read through a plain Error, as a general handler would see them;
        // kind() isn't part of Error and is asked of the FileError itself.
        const Error& error = c.error;
        EXPECT_EQ(error.domain(), kPOSIXErrorDomain);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(error.localizedDescription(), c.description);
        EXPECT_EQ(error.failureReason(), c.reason);
        EXPECT_EQ(error.recoverySuggestion(), c.suggestion);
        // Both parts are present in every case, so the user's text is the description, a space and
        // the suggestion.
        EXPECT_EQ(std::string(error.what()), std::string(c.description) + " " + c.suggestion);
    }
}

TEST(ErrorTest, DecodingErrorsBridgeWithACodePerKind) {
    struct Case {
        DecodingError error;
        CodingErrorCode code;
        // The number is written out beside the enumerator, so renumbering the enumeration fails
        // here even though the names still match.
        long number;
    };
    // One case for each kind. The last has an empty path, for data that can't be read as JSON at
    // all.
    const Case cases[] = {
        {DecodingError::keyNotFound(CodingPath("vm"), "name"), CodingErrorCode::keyNotFound, 1},
        {DecodingError::valueNotFound(CodingPath("count"), "a number"), CodingErrorCode::valueNotFound, 2},
        {DecodingError::typeMismatch(CodingPath("count"), "a number", Json("3")), CodingErrorCode::typeMismatch, 3},
        {DecodingError::dataCorrupted(CodingPath(), "The data isn't JSON."), CodingErrorCode::dataCorrupted, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.what());
        const Error error = fromDecodingError(c.error);
        EXPECT_EQ(error.domain(), "com.halvorn.corvane.Coding.ErrorDomain");
        EXPECT_EQ(error.code(), c.number);
        EXPECT_TRUE(error.is(c.code));
        // The decoding error's whole message becomes the description. With no suggestion to
        // append, what() in the next check gives the same text.
        EXPECT_EQ(error.localizedDescription(), c.error.what());
        EXPECT_STREQ(error.what(), c.error.what());
        EXPECT_FALSE(error.failureReason());
    }
}

TEST(ErrorTest, DescribeErrorGivesTheDescriptionWithoutTheAdvice) {
    // Only the suggestion is set, which is the part that makes the description and what() differ.
    const Error error("Domain", 3, "The disk could not be read.",
                      Error::Details{.recoverySuggestion = "Check the disk and try again."});
    EXPECT_EQ(describeError(error), "The disk could not be read.");
    EXPECT_STREQ(error.what(), "The disk could not be read. Check the disk and try again.");
    // An exception that isn't an Error has no separate description, so its what() comes back as it
    // is.
    EXPECT_EQ(describeError(std::runtime_error("plain failure")), "plain failure");
}

}  // namespace
}  // namespace corvane::platform
