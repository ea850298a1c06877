/*
 * Turns activity records of image pulls and VM creation into progress output. The event overload
 * decodes the record and passes it with the current time to the other, which works out fraction,
 * rate and time left before it writes. State lasts between calls under one lock and starts over
 * when the title changes. Call finish before writing anything else to the same terminal, since the
 * last line may still lack its line feed.
 */
#include "cli/progress.h"

#include <cmath>
#include <ostream>

#include "base/json_coding.h"
#include "cli/output.h"

namespace corvane::cli {

void ProgressPrinter::take(const ServiceEvent& event) {
    // Events of other kinds, or without detail, end here; a detail that can't be decoded is
    // dropped below, so a bad event never interrupts the command.
    if (event.kind != ServiceEventKind::activityChanged || !event.detail) return;
    try {
        take(decodeJSON<DurableOperationRecord>(*event.detail), Clock::now());
    } catch (const std::exception&) {
    }
}

void ProgressPrinter::take(const DurableOperationRecord& record, Clock::time_point now) {
    if (record.kind != DurableOperationKind::imagePull && record.kind != DurableOperationKind::createVM) return;
    std::lock_guard guard(lock_);
    const std::string title = printable(record.detail && !record.detail->empty() ? record.title + ": " + *record.detail
                                                                                : record.title);
    // A new title closes the open line and drops the first samples; kept, they would mix two
    // operations' counts into one rate.
    if (shownTitle_ != title) {
        if (lineOpen_) out_ << "\n";
        lineOpen_ = false;
        shownTitle_ = title;
        loggedStep_ = -1;
        firstBytes_.reset();
        firstFraction_.reset();
    }
    std::optional<double> fraction = record.fractionCompleted;
    // NaN, infinite or negative fractions count as absent, so the byte counts can stand in.
    if (fraction && (!std::isfinite(*fraction) || *fraction < 0)) fraction.reset();
    if (!fraction && record.totalBytes && *record.totalBytes > 0 && record.completedBytes)
        fraction = static_cast<double>(*record.completedBytes) / static_cast<double>(*record.totalBytes);
    std::optional<double> rate;
    std::optional<double> left;
    if (record.completedBytes) {
        if (!firstBytes_) firstBytes_ = std::make_pair(now, *record.completedBytes);
        const double seconds = std::chrono::duration<double>(now - firstBytes_->first).count();
        // The rate is the average since the first sample, held back for half a second so a tiny
        // interval can't inflate it. From 100 to 300 MB in 10 s gives 20 MB/s; with a total of
        // 1000 MB, 35 s are left.
        if (seconds > 0.5) {
            rate = static_cast<double>(*record.completedBytes - firstBytes_->second) / seconds;
            if (*rate > 0 && record.totalBytes && *record.totalBytes >= *record.completedBytes)
                left = static_cast<double>(*record.totalBytes - *record.completedBytes) / *rate;
        }
    }
    // Without a time from bytes, the fraction's pace serves: from 0.2 to 0.5 in 30 s leaves 30 *
    // 0.5 / 0.3 = 50 s.
    if (!left && fraction) {
        if (!firstFraction_) firstFraction_ = std::make_pair(now, *fraction);
        const double seconds = std::chrono::duration<double>(now - firstFraction_->first).count();
        const double done = *fraction - firstFraction_->second;
        if (seconds > 0.5 && done > 0) left = seconds * (1.0 - *fraction) / done;
    }
    const bool finished = isFinished(record.state);
    if (terminal_) {
        // Erasing to the line's end keeps a shorter line from leaving old characters behind.
        // Completion shows as 1.0 even when no fraction came.
        out_ << "\r\033[K" << progressLine(title, finished && record.state == DurableOperationState::completed ? 1.0 : fraction,
                                           finished ? std::nullopt : rate, finished ? std::nullopt : left);
        if (finished) {
            out_ << "\n";
            lineOpen_ = false;
        } else {
            lineOpen_ = true;
        }
        out_.flush();
        return;
    }
    // Piped: a line when a tenth more is done, and the end.
    const int step = fraction ? static_cast<int>(std::floor(std::min(*fraction, 1.0) * 10)) : 0;
    if (finished) {
        out_ << title << ": " << (record.state == DurableOperationState::completed ? "done" : "ended") << "\n";
        // Above the highest step, 10, so a late unfinished record of this title logs nothing.
        loggedStep_ = 11;
    } else if (step > loggedStep_) {
        out_ << title;
        if (fraction) out_ << ": " << step * 10 << "%";
        out_ << "\n";
        loggedStep_ = step;
    }
    out_.flush();
}

void ProgressPrinter::finish() {
    std::lock_guard guard(lock_);
    if (lineOpen_) out_ << "\n";
    lineOpen_ = false;
    out_.flush();
}

}  // namespace corvane::cli
