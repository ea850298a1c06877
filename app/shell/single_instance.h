// One running application per user: the first launch serves the user
// service "com.halvorn.corvane.app" and takes the bundle paths later launches
// hand over; a later launch hands its paths over and should then end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/xpc.h"

namespace corvane::app {

class SingleInstance {
public:
    inline static const std::string kServiceName = "com.halvorn.corvane.app";
    inline static const std::string kOpenMethod = "openBundles";

    using OpenHandler = std::function<void(std::vector<std::string> paths)>;

    // Claims the name: true for the first instance, which keeps serving it
    // while the returned object lives and passes each hand-over to `open` on
    // the main queue (peers of other users are refused). False when another
    // instance serves it: `paths` were handed to that one. An instance that
    // ends without taking them (it was quitting) leaves the name to this one.
    static std::unique_ptr<SingleInstance> claim(const std::vector<std::string>& paths, OpenHandler open);

    // Hands `paths` to the running instance; false when none answered.
    static bool handOver(const std::vector<std::string>& paths);

    // The paths a later launch's call hands over, as the first instance
    // reads them: the texts of a JSON array, in order; anything else is
    // skipped, and bytes that aren't such an array hand over nothing.
    static std::vector<std::string> readHandedPaths(std::string_view argument);

    ~SingleInstance();

private:
    explicit SingleInstance(std::shared_ptr<xpc::Listener> listener) : listener_(std::move(listener)) {}
    std::shared_ptr<xpc::Listener> listener_;
};

}  // namespace corvane::app
