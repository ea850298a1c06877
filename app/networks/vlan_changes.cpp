/*
 * Checks a typed VLAN tag and runs the creation or deletion of an interface as a coroutine that
 * returns whether it succeeded. Both operations wrap their two ways of doing the work in closures
 * and hand them to performChange, which answers with an error text or nothing. Nothing leads to a
 * success entry, the caller's callback and two refreshes; a text leads to a failure entry and a
 * shown error, without a refresh. Callbacks of the environment may be unset, except the four that
 * make the change.
 */
#include "app/networks/vlan_changes.h"

#include <charconv>
#include <chrono>
#include <exception>
#include <system_error>

#include "app/foundation/admin_helper_client.h"
#include "app/networks/network_views_model.h"
#include "app/networks/vlan_interface_manager.h"
#include "platform/dispatch/task.h"

namespace corvane::app {

namespace {

using namespace std::chrono_literals;
using HelperError = AdminHelperClient::HelperError;

std::string inQuotes(std::string_view text)
{
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted += text;
    quoted += '"';
    return quoted;
}

// The second read comes after the system has applied the change; a
// cancelled pause goes on at once.
asio::awaitable<void> settleAndRefreshAgain(const VLANChangeEnvironment& environment)
{
    try {
        co_await dispatch::sleepFor(800ms);
    } catch (const std::system_error& error) {
        // Only a cancelled sleep is swallowed, so the second refresh still happens; any other
        // system error goes to the caller.
        if (!dispatch::isCancellation(error)) throw;
    }
    if (environment.refreshNetworkSnapshot) co_await environment.refreshNetworkSnapshot();
}

void record(const VLANChangeEnvironment& environment, std::string title, std::string detail,
            std::optional<std::string> failure)
{
    if (environment.recordActivity) environment.recordActivity(std::move(title), std::move(detail), std::move(failure));
}

}  // namespace

std::optional<long long> parsedVLANTag(std::string_view tagText)
{
    const std::string trimmed = trimmedOfBlanks(tagText);
    if (trimmed.empty()) return std::nullopt;
    std::string_view text = trimmed;
    bool negative = false;
    // std::from_chars accepts no leading plus, so the sign is taken off first: "+42" parses as 42.
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first character that doesn't fit, so "42a" is refused by the end check;
    // a number too large for the type is refused by the error code.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) value = -value;
    // 802.1Q reserves the identifiers 0 and 4095.
    if (value < 1 || value > 4094) return std::nullopt;
    return value;
}

bool canCreateVLAN(std::string_view tagText, std::string_view parentBSD, bool creating)
{
    // `creating` holds back a second request while one is under way.
    return parsedVLANTag(tagText).has_value() && !parentBSD.empty() && !creating;
}

std::string vlanActivityDetail(long long tag, std::string_view parentBSD)
{
    return "Tag " + std::to_string(tag) + " on " + std::string(parentBSD);
}

namespace {

// The helper when its daemon is enabled; the application itself when it
// isn't, or when the helper says only an administrator may. The error's
// text when the change failed.
asio::awaitable<std::optional<std::string>> performChange(const VLANChangeEnvironment& environment,
                                                          std::function<asio::awaitable<void>()> throughHelper,
                                                          std::function<void()> inApplication)
{
    std::optional<std::string> failure;
    // An unset `helperEnabled` counts as a disabled helper.
    bool inApp = !(environment.helperEnabled && environment.helperEnabled());
    if (!inApp) {
        try {
            co_await throughHelper();
        } catch (const HelperError& error) {
            // Sets a flag instead of starting the other way here, because a coroutine can't await
            // inside a catch handler. `failure` stays empty, so the refusal itself is never
            // reported.
            if (error.kind() == HelperError::Kind::needsAuthorization) inApp = true;
            else failure = error.what();
        }
    }
    if (inApp) {
        // Blocks while the system asks for credentials: on the pool.
        auto work = [inApplication]() -> std::optional<std::string> {
            // Turns an exception into the returned text, so the coroutine receives the outcome as
            // a value from the pool.
            try {
                inApplication();
                return std::nullopt;
            } catch (const std::exception& error) {
                return std::string(error.what());
            }
        };
        failure = co_await dispatch::runBlocking(std::move(work));
    }
    co_return failure;
}

}  // namespace

// Takes its arguments by value, because the coroutine may be suspended long after the caller's own
// strings are gone.
asio::awaitable<bool> createVLANInterface(VLANChangeEnvironment environment, std::string name, long long tag,
                                          std::string parentBSD, std::function<void()> dismiss)
{
    const std::string detail = vlanActivityDetail(tag, parentBSD);
    // Copies what it needs, since it runs on the pool; the helper closure below can refer to this
    // frame, which stays alive while performChange is awaited.
    std::function<void()> inApplication = [create = environment.inAppCreate, name, tag, parentBSD] {
        (void)create(name, tag, parentBSD);
    };
    std::function<asio::awaitable<void>()> throughHelper = [&]() -> asio::awaitable<void> {
        (void)co_await environment.helperCreate(name, tag, parentBSD, kHelperVLANTimeout);
    };
    const auto failure = co_await performChange(environment, std::move(throughHelper), std::move(inApplication));
    if (failure) {
        // The title's tense tells the outcome: "Create" for a failed attempt, "Created" for a
        // finished one.
        record(environment, "Create VLAN network " + inQuotes(name), detail, failure);
        if (environment.presentError) environment.presentError(*failure);
        co_return false;
    }
    record(environment, "Created VLAN network " + inQuotes(name), detail, std::nullopt);
    if (environment.refreshNetworkSnapshot) co_await environment.refreshNetworkSnapshot();
    if (dismiss) dismiss();
    co_await settleAndRefreshAgain(environment);
    co_return true;
}

asio::awaitable<bool> deleteVLANInterface(VLANChangeEnvironment environment, std::string bsdName,
                                          std::string displayName, std::function<void()> cleared)
{
    // A VLAN the helper didn't make is removed by the application after an
    // administrator's authorization.
    std::function<void()> inApplication = [remove = environment.inAppRemove, bsdName] { remove(bsdName); };
    std::function<asio::awaitable<void>()> throughHelper = [&]() -> asio::awaitable<void> {
        (void)co_await environment.helperDelete(bsdName, kHelperVLANTimeout);
    };
    const auto failure = co_await performChange(environment, std::move(throughHelper), std::move(inApplication));
    if (failure) {
        record(environment, "Delete VLAN network " + inQuotes(displayName), bsdName, failure);
        // The shown message names the interface in front of the error; the history entry has the
        // name in its detail and keeps the bare error.
        if (environment.presentError) environment.presentError("Could not delete " + bsdName + ": " + *failure);
        co_return false;
    }
    record(environment, "Deleted VLAN network " + inQuotes(displayName), bsdName, std::nullopt);
    // Runs before the first refresh, whereas `dismiss` in createVLANInterface runs after it.
    if (cleared) cleared();
    if (environment.refreshNetworkSnapshot) co_await environment.refreshNetworkSnapshot();
    co_await settleAndRefreshAgain(environment);
    co_return true;
}

}  // namespace corvane::app
