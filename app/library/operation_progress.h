// Progress of one long library action (a move, a snapshot, a file transfer)
// and of one macOS installation, observed by the views that show them.
// Main queue only; every assignment that changes a field notifies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/date.h"
#include "base/observer_list.h"
#include "base/uuid.h"

namespace corvane::app {

// 0...1; a value that is not a number counts as 1.
double clampFraction(double fraction);

// State of one operation, from its start until succeed or fail marks it complete. The IDs and the
// cancel handler are fixed at construction; the rest changes through setters, which notify only
// when the value differs. The object doesn't run or cancel anything itself.
class VMOperationProgress {
public:
    // Observers are told only which field changed and read its value through the accessor. The
    // constant members have no entry, since they can't change.
    enum class Field {
        title, detail, fractionCompleted, completedBytes, totalBytes, bytesPerSecond, remainingSeconds,
        isComplete, errorMessage, isCancelling, canCancel, nonCancelableReason, transferStartedAt,
    };

    // cancelHandler may be null. fractionCompleted is null when the share done isn't known, and
    // canCancel is stored as given, whether or not a reason comes with it.
    VMOperationProgress(std::optional<UUID> externalID, UUID vmID, std::string title, std::string detail,
                        std::optional<double> fractionCompleted, bool canCancel,
                        std::optional<std::string> nonCancelableReason, std::function<void()> cancelHandler);
    // Deleting the copy also leaves the class without a move, so the object stays where its
    // observers were added.
    VMOperationProgress(const VMOperationProgress&) = delete;
    VMOperationProgress& operator=(const VMOperationProgress&) = delete;

    const UUID& id() const { return id_; }
    const std::optional<UUID>& externalID() const { return externalID_; }
    const UUID& vmID() const { return vmID_; }
    const std::string& title() const { return title_; }
    const std::string& detail() const { return detail_; }
    // Null means unknown, which differs from 0, nothing done yet.
    std::optional<double> fractionCompleted() const { return fractionCompleted_; }
    std::optional<std::int64_t> completedBytes() const { return completedBytes_; }
    std::optional<std::int64_t> totalBytes() const { return totalBytes_; }
    // Null until bytes have arrived; updateTransfer stores no rate of 0.
    std::optional<double> bytesPerSecond() const { return bytesPerSecond_; }
    std::optional<double> remainingSeconds() const { return remainingSeconds_; }
    // True after a failure as well as a success; errorMessage tells them apart.
    bool isComplete() const { return isComplete_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    // Must be set from outside through setIsCancelling; succeed and fail only clear it.
    bool isCancelling() const { return isCancelling_; }
    bool canCancel() const { return canCancel_; }
    const std::optional<std::string>& nonCancelableReason() const { return nonCancelableReason_; }
    // Never empty, so it can be called without a check. Calling it consults neither canCancel nor
    // isCancelling.
    const std::function<void()>& cancelHandler() const { return cancelHandler_; }
    std::optional<Date> transferStartedAt() const { return transferStartedAt_; }

    // The setters store what they get: they don't check ranges or adjust related fields, such as
    // the fraction when the byte counts change.
    void setTitle(std::string value);
    void setDetail(std::string value);
    void setFractionCompleted(std::optional<double> value);
    void setCompletedBytes(std::optional<std::int64_t> value);
    void setTotalBytes(std::optional<std::int64_t> value);
    void setBytesPerSecond(std::optional<double> value);
    void setRemainingSeconds(std::optional<double> value);
    void setIsComplete(bool value);
    void setErrorMessage(std::optional<std::string> value);
    void setIsCancelling(bool value);
    void setCanCancel(bool value);
    void setNonCancelableReason(std::optional<std::string> value);
    // Moves the moment updateTransfer averages from; null makes its next call start the clock
    // again.
    void setTransferStartedAt(std::optional<Date> value);

    // Null leaves a field as it is; a given fraction is clamped to 0...1.
    void update(std::optional<std::string> title, std::optional<std::string> detail,
                std::optional<double> fraction);
    // Byte progress with the plain average rate since the first byte update.
    void updateTransfer(std::optional<std::string> detail, std::int64_t completed, std::int64_t total, Date now);
    // Fills the fraction, ends cancelling and completes. Without a detail the last one stays.
    void succeed(std::optional<std::string> detail = std::nullopt);
    // Completes with a message and keeps the fraction reached.
    void fail(std::string message);

    ObserverList<Field>& observers() { return observers_; }

private:
    // Defined in the .cpp file, so only code there can use it; an inline setter here would find no
    // definition to link.
    template <class T>
    void assign(T& stored, T value, Field field);

    const UUID id_;
    // An ID given by the creator, kept beside id_, which is random for each object.
    const std::optional<UUID> externalID_;
    const UUID vmID_;
    std::string title_;
    std::string detail_;
    std::optional<double> fractionCompleted_;
    std::optional<std::int64_t> completedBytes_;
    std::optional<std::int64_t> totalBytes_;
    std::optional<double> bytesPerSecond_;
    std::optional<double> remainingSeconds_;
    bool isComplete_ = false;
    std::optional<std::string> errorMessage_;
    bool isCancelling_ = false;
    bool canCancel_ = false;
    std::optional<std::string> nonCancelableReason_;
    const std::function<void()> cancelHandler_;
    // Null until the first updateTransfer, unless set before.
    std::optional<Date> transferStartedAt_;
    ObserverList<Field> observers_;
};

// State of one installation. Unlike VMOperationProgress it has no cancelling, no byte counts and
// no unknown fraction: the fraction is a plain number that starts at 0 and is stored without
// clamping.
class InstallationProgress {
public:
    enum class Field { phase, fractionCompleted, isComplete, errorMessage };

    InstallationProgress(UUID vmID, std::string vmName);
    InstallationProgress(const InstallationProgress&) = delete;
    InstallationProgress& operator=(const InstallationProgress&) = delete;

    const UUID& id() const { return id_; }
    const UUID& vmID() const { return vmID_; }
    const std::string& vmName() const { return vmName_; }
    const std::string& phase() const { return phase_; }
    double fractionCompleted() const { return fractionCompleted_; }
    bool isComplete() const { return isComplete_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }

    void setPhase(std::string value);
    void setFractionCompleted(double value);
    void setIsComplete(bool value);
    void setErrorMessage(std::optional<std::string> value);

    // Stores the message only; isComplete stays as it was until finish or setIsComplete.
    void recordError(std::string message);
    // Marks the end with or without an error; a recorded message is kept.
    void finish();

    ObserverList<Field>& observers() { return observers_; }

private:
    const UUID id_;
    const UUID vmID_;
    const std::string vmName_;
    // Empty until the first setPhase.
    std::string phase_;
    double fractionCompleted_ = 0;
    bool isComplete_ = false;
    std::optional<std::string> errorMessage_;
    ObserverList<Field> observers_;
};

}  // namespace corvane::app
