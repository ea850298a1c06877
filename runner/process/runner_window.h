// The window, its alerts and the application object behind plain calls. The
// null implementation is the runner without a window (--show-window 0, or
// no display); the scripted one answers alerts for tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace corvane::runner {

struct RunnerAlert {
    enum class Style { informational, warning, critical };
    Style style = Style::warning;
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;  // the first is the default (Return) button
};

class RunnerWindowSeam {
public:
    virtual ~RunnerWindowSeam() = default;
    // Builds or brings back the VM window.
    virtual void showWindow(bool activate) = 0;
    virtual void hideWindow() = 0;
    // A window exists and is on screen.
    virtual bool isWindowVisible() const = 0;
    // Shows the alert as a sheet on the VM window; the index of the button
    // chosen, in the order the buttons were given.
    virtual asio::awaitable<std::size_t> presentAlertSheet(RunnerAlert alert) = 0;
    // No Dock icon and no menu bar; the VM keeps running.
    virtual void setAccessoryActivationPolicy() = 0;
};

class NullRunnerWindow final : public RunnerWindowSeam {
public:
    void showWindow(bool) override {}
    void hideWindow() override {}
    bool isWindowVisible() const override { return false; }
    asio::awaitable<std::size_t> presentAlertSheet(RunnerAlert alert) override;
    void setAccessoryActivationPolicy() override {}
};

// A window that is shown and hidden by the calls above and answers each
// alert through `responder` (the default button without one), keeping every
// alert it was shown.
class ScriptedRunnerWindow final : public RunnerWindowSeam {
public:
    std::function<std::size_t(const RunnerAlert&)> responder;

    void showWindow(bool) override;
    void hideWindow() override;
    bool isWindowVisible() const override;
    asio::awaitable<std::size_t> presentAlertSheet(RunnerAlert alert) override;
    void setAccessoryActivationPolicy() override;
    std::vector<RunnerAlert> alerts() const;
    bool isAccessory() const;

private:
    mutable std::mutex lock_;
    bool visible_ = false;
    bool accessory_ = false;
    std::vector<RunnerAlert> alerts_;
};

}  // namespace corvane::runner
