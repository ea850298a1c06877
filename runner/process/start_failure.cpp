/*
 * Flattens an error and its causes into a short list on which the rest is built: the log text
 * joins its entries, and the storage check scans them for known codes. The two message functions
 * choose their sentence by that check and fall back to the error's own text when it finds nothing.
 */
#include "runner/process/start_failure.h"

#include <deque>

#include "platform/foundation/error.h"
#include "runner/runtime/vm_error.h"

namespace corvane::runner {

namespace {

// Errors that hold no text of their own: they stand for what they carry.
bool isWrapper(const platform::Error& error) {
    // A wrapper that carries nothing isn't skipped, as that would drop the failure from the chain
    // altogether.
    return (error.is(runtime::VMErrorCode::underlying) || error.is(runtime::VMErrorCode::restoreFailed)) &&
           !error.underlyingErrors().empty();
}

}  // namespace

std::vector<ChainedError> errorChain(const std::exception& error) {
    const auto* outermost = dynamic_cast<const platform::Error*>(&error);
    if (!outermost) return {ChainedError{"std", 0, error.what()}};
    std::vector<ChainedError> chain;
    std::deque<platform::Error> queue{*outermost};
    // A wrapper that wraps itself over and over must still end.
    std::size_t visited = 0;
    // Two limits are needed because unwrapping adds no entry, so the chain's length alone wouldn't
    // bound the loop.
    while (!queue.empty() && chain.size() < kErrorChainLimit && visited < 64) {
        ++visited;
        const platform::Error next = queue.front();
        queue.pop_front();
        if (isWrapper(next)) {
            // Goes to the front so that the carried error takes the wrapper's own place, ahead of
            // causes already waiting.
            queue.push_front(next.underlyingErrors().front());
            continue;
        }
        chain.push_back(ChainedError{next.domain(), next.code(), next.localizedDescription()});
        // Causes go to the back, which gives the breadth-first order: A caused by B and C, with B
        // caused by D, is listed as A, B, C, D.
        for (const platform::Error& cause : next.underlyingErrors()) queue.push_back(cause);
    }
    return chain;
}

std::string errorChainText(const std::exception& error) {
    std::string text;
    for (const ChainedError& entry : errorChain(error)) {
        if (!text.empty()) text += " <- ";
        text += entry.domain + " " + std::to_string(entry.code) + ": " + entry.description;
    }
    return text;
}

// Entries are tried from the outermost inwards and unknown codes are passed over. For example,
// VZErrorDomain 1 followed by POSIX 28 gives outOfSpace, while VZErrorDomain 8 followed by POSIX 5
// also gives outOfSpace, because the outer entry decides first.
StorageFailure classifyStorageFailure(const std::exception& error) {
    for (const ChainedError& entry : errorChain(error)) {
        if (entry.domain == platform::kPOSIXErrorDomain) {
            if (entry.code == 5 || entry.code == 6 || entry.code == 19) return StorageFailure::diskUnavailable;
            if (entry.code == 28) return StorageFailure::outOfSpace;
        } else if (entry.domain == "NSCocoaErrorDomain" && entry.code == 640) {
            return StorageFailure::outOfSpace;
        } else if (entry.domain == "VZErrorDomain" && entry.code == 8) {
            return StorageFailure::outOfSpace;
        }
    }
    return StorageFailure::none;
}

std::string startFailureMessage(const std::exception& error) {
    switch (classifyStorageFailure(error)) {
    case StorageFailure::diskUnavailable:
        return "Its disk, or the drive it's on, isn't available. Reconnect the drive if it was unplugged, then try "
               "again.";
    case StorageFailure::outOfSpace:
        return "The Mac is out of disk space. Free up some space, then try again.";
    case StorageFailure::none:
        break;
    }
    return error.what();
}

std::string stopFailureMessage(const std::exception& error) {
    switch (classifyStorageFailure(error)) {
    case StorageFailure::diskUnavailable:
        return "The VM stopped because its disk, or the drive it's on, became unavailable. Reconnect the drive if "
               "it was unplugged, then start the VM again.";
    case StorageFailure::outOfSpace:
        return "The VM stopped because the Mac ran out of disk space. Free up some space, then start the VM again.";
    case StorageFailure::none:
        break;
    }
    const auto* platformError = dynamic_cast<const platform::Error*>(&error);
    return platformError ? platformError->localizedDescription() : std::string(error.what());
}

}  // namespace corvane::runner
