// The overview tab of one VM: the display tile, notes, development card,
// network and port-forwarding cards, the configuration column's section
// cards and the live column's statistics, wide from 980 px (three columns)
// and narrow below (one). Its view state lives while it shows one VM; the
// live sampling runs while it is on screen, keyed by the live task key.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "app/detail/live_stats.h"
#include "app/detail/overview_cards.h"
#include "platform/dispatch/task.h"

class QDialog;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace corvane::app {

class DevVMCard;
class VMDisplayView;

class VMOverviewView : public QWidget {
public:
    struct Hooks {
        std::function<void(std::string_view sceneID, std::string_view value)> openWindow;
        std::function<QDialog*(VMLibrary& library, const std::string& vmID, QWidget* window)> newSnapshotSheet;
        // The disk image for "Attach Disk Image…" (none: cancelled); it calls back.
        std::function<void(std::function<void(std::string)> chosen)> chooseDiskImage;
        LiveSampler sampler = LiveSampler::standard();
    };
    VMOverviewView(VMLibrary& library, LibraryRecord record, Hooks hooks, QWidget* parent = nullptr);
    ~VMOverviewView() override;

    // A newer record of the same VM; the state stays.
    void setRecord(LibraryRecord record);
    const LibraryRecord& record() const { return record_; }
    const std::shared_ptr<OverviewState>& state() const { return state_; }
    bool isWide() const { return wide_; }
    // Builds the cards afresh from the record and the state now.
    void rebuild();
    QLineEdit* balloonField() const { return balloonField_; }
    // The new-snapshot sheet while it shows.
    QDialog* newSnapshotSheet() const { return sheet_; }

protected:
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void restartTasks();
    void stopTasks();
    void stateChanged();
    void presentSheetIfAsked();
    void confirmBalloonIfPending();
    QWidget* networkCard(QWidget* parent);
    QWidget* forwardsCard(QWidget* parent);
    QWidget* sectionCard(SectionCard card, QWidget* parent);
    std::vector<QWidget*> liveColumn(QWidget* parent);

    VMLibrary& library_;
    LibraryRecord record_;
    Hooks hooks_;
    std::shared_ptr<OverviewState> state_ = std::make_shared<OverviewState>();
    bool wide_ = true;
    bool onScreen_ = false;
    bool balloonDialogUp_ = false;

    QScrollArea* columns_[3] = {nullptr, nullptr, nullptr};
    QVBoxLayout* columnLayouts_[3] = {nullptr, nullptr, nullptr};
    QScrollArea* narrow_ = nullptr;
    QVBoxLayout* narrowLayout_ = nullptr;
    QWidget* wideRow_ = nullptr;
    std::string cardSignature(const std::string& key) const;
    struct BuiltCard {
        std::string signature;
        std::vector<QWidget*> widgets;
    };
    std::map<std::string, BuiltCard> built_;
    struct Placement {
        QVBoxLayout* layout = nullptr;
        QWidget* widget = nullptr;
        bool capped = false;  // at most 480 wide
    };
    std::vector<Placement> placed_;
    VMDisplayView* tile_ = nullptr;
    DevVMCard* devCard_ = nullptr;
    QLineEdit* balloonField_ = nullptr;
    QDialog* sheet_ = nullptr;

    std::string liveKey_;
    std::string balloonKey_;
    std::string usbKey_;
    dispatch::TaskHandle sampling_;
    dispatch::TaskHandle balloon_;
    dispatch::TaskHandle usb_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<bool> pendingRebuild_ = std::make_shared<bool>(false);
};

}  // namespace corvane::app
