/*
 * Keeps the state of a running operation and of an installation and tells observers which field
 * changed. Every setter compares first, stores, then notifies, so an observer already reads the
 * new value. The larger steps (update, updateTransfer, succeed, fail, finish) are chains of these
 * setters and notify field by field: an observer called midway sees the earlier fields new and the
 * later ones still old. Their order therefore matters, and completion comes last.
 */
#include "app/library/operation_progress.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace corvane::app {

// NaN needs its own test: std::min would return it, and the comparison with 0 would let it
// through. So 1.7 gives 1, -0.2 gives 0 and 0.25 stays.
double clampFraction(double fraction)
{
    const double upper = std::isnan(fraction) ? 1.0 : std::min(fraction, 1.0);
    return upper < 0 ? 0.0 : upper;
}

// Takes the fraction as given, without clamping. An empty cancel handler becomes one that does
// nothing, because calling an empty std::function throws.
VMOperationProgress::VMOperationProgress(std::optional<UUID> externalID, UUID vmID, std::string title,
                                         std::string detail, std::optional<double> fractionCompleted,
                                         bool canCancel, std::optional<std::string> nonCancelableReason,
                                         std::function<void()> cancelHandler)
    : id_(UUID::random()),
      externalID_(externalID),
      vmID_(vmID),
      title_(std::move(title)),
      detail_(std::move(detail)),
      fractionCompleted_(fractionCompleted),
      canCancel_(canCancel),
      nonCancelableReason_(std::move(nonCancelableReason)),
      cancelHandler_(cancelHandler ? std::move(cancelHandler) : std::function<void()>([] {}))
{
}

// T is deduced from both the field and the value, so a setter must pass exactly the field's type,
// optional included.
template <class T>
void VMOperationProgress::assign(T& stored, T value, Field field)
{
    if (stored == value) return;
    stored = std::move(value);
    observers_.notify(field);
}

void VMOperationProgress::setTitle(std::string value) { assign(title_, std::move(value), Field::title); }
void VMOperationProgress::setDetail(std::string value) { assign(detail_, std::move(value), Field::detail); }
// Doesn't clamp; update and updateTransfer do so before they call it. Null means the fraction is
// unknown.
void VMOperationProgress::setFractionCompleted(std::optional<double> value)
{
    assign(fractionCompleted_, value, Field::fractionCompleted);
}
void VMOperationProgress::setCompletedBytes(std::optional<std::int64_t> value)
{
    assign(completedBytes_, value, Field::completedBytes);
}
void VMOperationProgress::setTotalBytes(std::optional<std::int64_t> value)
{
    assign(totalBytes_, value, Field::totalBytes);
}
void VMOperationProgress::setBytesPerSecond(std::optional<double> value)
{
    assign(bytesPerSecond_, value, Field::bytesPerSecond);
}
void VMOperationProgress::setRemainingSeconds(std::optional<double> value)
{
    assign(remainingSeconds_, value, Field::remainingSeconds);
}
void VMOperationProgress::setIsComplete(bool value) { assign(isComplete_, value, Field::isComplete); }
void VMOperationProgress::setErrorMessage(std::optional<std::string> value)
{
    assign(errorMessage_, std::move(value), Field::errorMessage);
}
void VMOperationProgress::setIsCancelling(bool value) { assign(isCancelling_, value, Field::isCancelling); }
void VMOperationProgress::setCanCancel(bool value) { assign(canCancel_, value, Field::canCancel); }
void VMOperationProgress::setNonCancelableReason(std::optional<std::string> value)
{
    assign(nonCancelableReason_, std::move(value), Field::nonCancelableReason);
}
void VMOperationProgress::setTransferStartedAt(std::optional<Date> value)
{
    assign(transferStartedAt_, value, Field::transferStartedAt);
}

// A null argument leaves its field alone, so this can't turn a known fraction back to unknown;
// setFractionCompleted can.
void VMOperationProgress::update(std::optional<std::string> title, std::optional<std::string> detail,
                                 std::optional<double> fraction)
{
    if (title) setTitle(std::move(*title));
    if (detail) setDetail(std::move(*detail));
    if (fraction) setFractionCompleted(clampFraction(*fraction));
}

// Both byte counts are totals so far, not increments. With the first call at 0 s and 10,000 of
// 100,000 bytes at 4 s, the rate is 2,500 bytes per second and 90,000 / 2,500 = 36 s remain.
void VMOperationProgress::updateTransfer(std::optional<std::string> detail, std::int64_t completed,
                                         std::int64_t total, Date now)
{
    if (detail) setDetail(std::move(*detail));
    setCompletedBytes(completed);
    setTotalBytes(total);
    // A total of 0 or less counts as unknown: it clears the fraction and avoids a division by
    // zero.
    if (total > 0)
        setFractionCompleted(clampFraction(static_cast<double>(completed) / static_cast<double>(total)));
    else
        setFractionCompleted(std::nullopt);
    // Set by the first call only; later calls measure from the same moment.
    if (!transferStartedAt_) setTransferStartedAt(now);
    double elapsed =
        static_cast<double>(now.millisecondsSince1970() - transferStartedAt_->millisecondsSince1970()) / 1000.0;
    // The first call has an elapsed time of 0, and a clock set back gives a negative one. The
    // floor of a millisecond keeps the division finite and positive.
    if (elapsed <= 0.001) elapsed = 0.001;
    const double rate = completed >= 1 ? static_cast<double>(completed) / elapsed : 0.0;
    setBytesPerSecond(rate > 0 ? std::optional<double>(rate) : std::nullopt);
    // Reads the rate stored just above, so that step must come first. No estimate is given without
    // a rate, when all bytes are done or when the total is unknown.
    if (bytesPerSecond_ && *bytesPerSecond_ > 0 && total > completed)
        setRemainingSeconds(static_cast<double>(total - completed) / *bytesPerSecond_);
    else
        setRemainingSeconds(std::nullopt);
}

// Sets the fraction to 1 even if it was unknown. Observers of isComplete find the other fields
// already final.
void VMOperationProgress::succeed(std::optional<std::string> detail)
{
    if (detail) setDetail(std::move(*detail));
    setFractionCompleted(1.0);
    setCanCancel(false);
    setIsCancelling(false);
    setIsComplete(true);
}

// Leaves the fraction where the operation stopped. The message is stored first, so whoever reacts
// to isComplete can already tell failure from success.
void VMOperationProgress::fail(std::string message)
{
    setErrorMessage(std::move(message));
    setCanCancel(false);
    setIsCancelling(false);
    setIsComplete(true);
}

InstallationProgress::InstallationProgress(UUID vmID, std::string vmName)
    : id_(UUID::random()), vmID_(vmID), vmName_(std::move(vmName))
{
}

// Compares and notifies by itself, as do the setters below: assign belongs to the other class and
// its Field type.
void InstallationProgress::setPhase(std::string value)
{
    if (phase_ == value) return;
    phase_ = std::move(value);
    observers_.notify(Field::phase);
}

void InstallationProgress::setFractionCompleted(double value)
{
    if (fractionCompleted_ == value) return;
    fractionCompleted_ = value;
    observers_.notify(Field::fractionCompleted);
}

void InstallationProgress::setIsComplete(bool value)
{
    if (isComplete_ == value) return;
    isComplete_ = value;
    observers_.notify(Field::isComplete);
}

void InstallationProgress::setErrorMessage(std::optional<std::string> value)
{
    if (errorMessage_ == value) return;
    errorMessage_ = std::move(value);
    observers_.notify(Field::errorMessage);
}

// Doesn't complete the installation; that takes a call of finish.
void InstallationProgress::recordError(std::string message) { setErrorMessage(std::move(message)); }

// Leaves a recorded error in place, so a complete installation with a fraction of 1 may still have
// failed.
void InstallationProgress::finish()
{
    setFractionCompleted(1.0);
    setIsComplete(true);
}

}  // namespace corvane::app
