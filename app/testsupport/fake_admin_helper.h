// A stand-in for the privileged helper on its machine-wide XPC name under the
// test's system root: it records every call (selector and argument array),
// answers each selector from a table (an empty array when the table has no
// entry), can hold a selector's replies for a while or for good, and can be
// stopped like a helper that exits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_coding.h"
#include "platform/xpc/xpc.h"

namespace corvane::app::testing {

class FakeAdminHelper {
public:
    struct Received {
        std::string selector;
        Json arguments;
    };

    // Starts listening at once.
    FakeAdminHelper();
    ~FakeAdminHelper();
    FakeAdminHelper(const FakeAdminHelper&) = delete;
    FakeAdminHelper& operator=(const FakeAdminHelper&) = delete;

    // The reply array for every later call of `selector`.
    void answer(const std::string& selector, Json reply);
    // Replies to `selector` only after `delay` (a very long delay: never
    // while the test runs; held replies are dropped at stop()).
    void delay(const std::string& selector, std::chrono::milliseconds delay);

    void stop();

    std::vector<Received> received() const;
    std::vector<std::string> selectors() const;
    // Waits until a call of `selector` arrived; false after `limit`.
    bool waitFor(const std::string& selector, std::chrono::milliseconds limit) const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<xpc::Listener> listener_;
};

}  // namespace corvane::app::testing
