// What the two halves of the control plane's source share (control_plane.cpp:
// construction, bootstrap and the wait for the service; control_plane_repair.cpp:
// the repairs, the retries and the launch agent), split so that neither
// compiles for long. Private to app/controlplane.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/controlplane/control_plane.h"

namespace corvane::app {

namespace control_plane_detail {

inline constexpr std::string_view kServiceRemovedByUser = "Corvane.serviceRemovedByUser";

// A pause that a cancellation cuts short without an error, unless the
// library model went away meanwhile: then nothing may touch it again.
asio::awaitable<void> pauseWhile(const VMLibrary* const& attached, dispatch::Duration delay);

dispatch::Duration seconds(double value);
double secondsBetween(dispatch::TimePoint from, dispatch::TimePoint to);
std::string describe(const std::exception_ptr& error);
std::string resolvedPath(const std::filesystem::path& path);

}  // namespace control_plane_detail

template <class F>
asio::awaitable<std::invoke_result_t<F&>> ControlPlane::detached(F work) const {
    auto body = [](F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
        co_return co_await dispatch::runBlocking(std::move(fn));
    };
    auto task = dispatch::spawn(dispatch::Queue::global(), body(std::move(work)));
    auto result = co_await task.value();
    // Detached meanwhile: the model the caller holds may be gone.
    if (!library_) throw dispatch::cancellationError();
    co_return result;
}

}  // namespace corvane::app
