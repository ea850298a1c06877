// The library's home: this machine, its live load every 2 s, the background
// service with its controls, what the VMs are given, and the readiness for
// unattended auto-start. Shown while no VM is selected; its state (facts,
// samples, histories, readiness) starts afresh each time it is shown.
#pragma once

#include <memory>
#include <optional>

#include <QWidget>

#include "app/dashboard/auto_start_readiness.h"
#include "app/dashboard/dashboard_hooks.h"
#include "app/dashboard/library_dashboard.h"
#include "base/observer_list.h"
#include "platform/dispatch/task.h"

class QLabel;
class QPushButton;
class QHBoxLayout;

namespace corvane::app {

class CapacityBar;
class DashboardPanel;
class HostStatCard;
class MetricGrid;
class SummaryTile;

class VMLibraryDashboardView : public QWidget {
public:
    VMLibraryDashboardView(VMLibrary& library, DashboardHooks hooks, QWidget* parent = nullptr);
    ~VMLibraryDashboardView() override;

    // For tests and screenshots: what one showing has gathered.
    const DashboardSampling& sampling() const;
    const std::optional<AutoStartReadiness>& readiness() const;
    void setSamplingForTesting(DashboardSampling sampling, HostFacts facts);
    void setReadinessForTesting(std::optional<AutoStartReadiness> readiness);
    // Runs "Remove Agent" as its button does.
    void pressRemoveAgent();
    void refresh();
    // Whether the 2 s sampler runs: while shown and not covered by a sheet
    // on its window.
    bool isSampling() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct State;
    void build();
    void startTasks();
    void stopTasks();
    void startSampling();
    void coverChanged();
    void refreshServicePanel();
    void rebuildServiceButtons(bool enable, bool remove);
    static asio::awaitable<void> startUp(std::shared_ptr<State> state);
    static asio::awaitable<void> sample(std::shared_ptr<State> state);

    VMLibrary& library_;
    DashboardHooks hooks_;
    std::shared_ptr<State> state_;
    std::size_t observer_ = 0;
    RecordsChange recordsChange_;
    bool refreshPending_ = false;
    // A sheet is up on the window: nothing here is redrawn or sampled, and
    // what changed meanwhile is drawn when it goes.
    bool covered_ = false;
    bool refreshWanted_ = false;

    QLabel* computerName_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* countLine_ = nullptr;
    MetricGrid* serviceGrid_ = nullptr;
    QLabel* serviceError_ = nullptr;
    QWidget* approvalNotice_ = nullptr;
    QWidget* serviceButtons_ = nullptr;
    QHBoxLayout* serviceButtonRow_ = nullptr;
    std::optional<std::pair<bool, bool>> shownButtons_;
    std::vector<CapacityBar*> bars_;
    std::vector<SummaryTile*> tiles_;
    std::vector<HostStatCard*> statCards_;
    DashboardPanel* autoStartPanel_ = nullptr;
    MetricGrid* readinessGrid_ = nullptr;
    QWidget* hints_ = nullptr;
    std::optional<std::vector<ReadinessHint>> shownHints_;
};

}  // namespace corvane::app
