// The settings editor's view, private to this folder: the frame (section
// list, add-device menu, footer, confirmations, sheets, the resize popover)
// and the builders of the sections, which live in their own sources. The
// frame is made once; after a change of the editor or the library it is
// brought up to date in place (badges, banner, footer, the parts of a
// section that follow the user's typing), and a section's rows are made
// again only when what they show changed elsewhere, never under an open
// editor, drop-down or menu, nor while a mouse button is down.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QIcon>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/settings/nvram_section.h"
#include "app/settings/settings_values.h"
#include "app/settings/vm_settings_sheet.h"
#include "app/settings/widgets/vm_settings_view.h"
#include "app/viewkit/text_size.h"
#include "platform/ui/named_colour.h"

class QCheckBox;
class QComboBox;
class QListWidget;
class QMenu;
class QPushButton;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace corvane::ui {
class Popover;
}

namespace corvane::app {

class RefreshBridge;

namespace settings_view {

QString qs(std::string_view text);
// A group of the form: its header above a framed box of rows.
struct Group {
    QWidget* box = nullptr;
    QVBoxLayout* rows = nullptr;
};
Group group(std::string_view header, QVBoxLayout* sections, QWidget* parent);
// A caption under a group's rows (or anywhere), wrapping.
QLabel* caption(std::string_view text, QWidget* parent, ui::NamedColour colour = ui::NamedColour::secondaryLabel,
                TextStyle style = TextStyle::caption2);
// A title with an explanation 2 points under it.
QWidget* titled(std::string_view title, std::string_view explanation, QWidget* parent);
// A symbol and a caption: the orange warning or the red error.
QWidget* notice(std::string_view text, bool error, QWidget* parent, std::string_view symbol = {},
                TextStyle style = TextStyle::caption);
QToolButton* removeButton(std::string_view tooltip, QWidget* parent);
// A symbol at `size` points, drawn once per editor for all rows that show it.
QLabel* symbolOf(std::string_view name, int size, ui::NamedColour tint, QWidget* parent);
// A label as the application's styled labels are, whose text is measured
// once per font while an editor lives, however many rows repeat it.
QLabel* textLabel(std::string_view text, TextStyle style, ui::NamedColour colour, QWidget* parent, bool wraps = false,
                  std::optional<FontWeight> weight = std::nullopt);
// A label wrapping to as many lines as it needs.
QLabel* wrappedLabel(std::string_view text, TextStyle style, ui::NamedColour colour, QWidget* parent);
// A symbol tinted for the widget's palette (label colour by default).
QIcon tintedSymbol(std::string_view name, const QWidget* widget, ui::NamedColour colour = ui::NamedColour::label);
QWidget* row(QWidget* parent, QHBoxLayout** layout, int spacing = 8);

}  // namespace settings_view

class VMSettingsView : public QWidget {
public:
    VMSettingsView(VMLibrary& library, const UUID& vmID, QWidget* parent);
    ~VMSettingsView() override;

    VMSettingsSheet& sheet() { return sheet_; }
    MacNVRAMSection* nvram() { return nvram_.get(); }
    // Brings the page up to date now (tests), instead of on the next turn
    // of the queue.
    void rebuild();

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void requestRebuild();
    // The page up to date: the frame made when the draft comes or goes,
    // the section's rows when their content changed, the rest in place.
    void refresh();
    QWidget* buildFrame();
    void buildSection();
    // Everything the shown section's rows were made from.
    std::string sectionKey() const;
    // The user is in the middle of something the rows must not be taken
    // from under: an editor of the form has the focus, a drop-down or menu
    // is open, or a mouse button is down.
    bool userIsBusy() const;
    // After the user's own edit through a control that shows it already:
    // the rows count as up to date unless something else was pending.
    void absorbEdit(const std::string& before);
    // A part of the section that follows the draft in place.
    void onRefresh(std::function<void()> update);
    void refreshSidebar();
    void fillSidebarList();
    void fillAddDeviceMenu();
    void refreshFooter();
    QWidget* sidebar(QWidget* parent);
    QWidget* footer(QWidget* parent);
    void presentDialogs();
    void showAddDiskSheet();
    void showResizePopover(QWidget* anchor);
    void openPanel(const SettingsPanelRequest& request, std::function<void(std::vector<std::string>)> chosen);

    // Text fields store on every keystroke without remaking the page.
    void bindText(QLineEdit* field, std::function<void(VMConfig&, const std::string&)> store);
    void bindPlainText(QPlainTextEdit* editor, std::function<void(VMConfig&, const std::string&)> store);
    QCheckBox* toggle(QVBoxLayout* rows, std::string_view title, std::string_view explanation, bool checked,
                      std::function<void(VMConfig&, bool)> store, std::string_view help = {});
    QComboBox* picker(QVBoxLayout* rows, std::string_view title, const std::vector<std::string>& options, int current,
                      std::function<void(int)> chosen);
    // A warning that comes and goes with the draft, in place.
    QWidget* liveNotice(QWidget* parent, std::function<std::optional<std::string>()> text,
                        TextStyle style = TextStyle::caption);
    void valueRow(QVBoxLayout* rows, std::string_view title, std::string_view value, bool selectable = false);

    // The sections (settings_sections.cpp, settings_hardware_sections.cpp).
    void generalSection(const VMConfig& shown, QVBoxLayout* sections, QWidget* parent);
    void displaySection(const VMConfig& shown, QVBoxLayout* sections, QWidget* parent);
    void storageSection(const VMConfig& shown, QVBoxLayout* sections, QWidget* parent);
    void networkSection(const VMConfig& shown, QVBoxLayout* sections, QWidget* parent);
    void cloudInitSection(const VMConfig& shown, QVBoxLayout* sections, QWidget* parent);
    void sharingSection(const VMConfig& shown, QVBoxLayout* sections, QWidget* parent);
    void advancedSection(const VMConfig& shown, QVBoxLayout* sections, QWidget* parent);
    void nvramGroup(QVBoxLayout* sections, QWidget* parent);
    void diskPolicyPickers(QVBoxLayout* rows, DiskCachingPolicy caching, DiskSynchronizationPolicy sync,
                           std::function<void(VMConfig&, DiskCachingPolicy)> storeCaching,
                           std::function<void(VMConfig&, DiskSynchronizationPolicy)> storeSync, QWidget* parent);
    void macAddressRow(QVBoxLayout* rows, const std::string& mac, std::function<void(VMConfig&, const std::string&)> store,
                       QWidget* parent);
    void modeRows(QVBoxLayout* rows, NICConfig::Mode mode, const std::optional<std::string>& interface,
                  const std::optional<UUID>& network, std::function<void(VMConfig&, NICConfig::Mode)> storeMode,
                  std::function<void(VMConfig&, std::optional<std::string>)> storeInterface,
                  std::function<void(VMConfig&, std::optional<UUID>)> storeNetwork, QWidget* parent);
    void liveControls(QVBoxLayout* rows, std::int64_t index, QWidget* parent);
    void forwardsGroup(QVBoxLayout* sections, QWidget* parent);

    VMLibrary& library_;
    VMSettingsSheet sheet_;
    std::unique_ptr<MacNVRAMSection> nvram_;
    std::unique_ptr<RefreshBridge> bridge_;
    std::unique_ptr<ui::Popover> popover_;
    QWidget* holder_ = nullptr;
    QWidget* page_ = nullptr;
    // The frame's parts, while the draft is there.
    bool framed_ = false;
    bool remakeFrame_ = false;
    QListWidget* sectionList_ = nullptr;
    std::vector<SettingsSection> listed_;
    std::vector<QLabel*> badges_;
    QMenu* addDeviceMenu_ = nullptr;
    QScrollArea* form_ = nullptr;
    QWidget* formContent_ = nullptr;
    QWidget* banner_ = nullptr;
    QWidget* section_ = nullptr;
    QWidget* impact_ = nullptr;
    QWidget* failedNote_ = nullptr;
    QPushButton* revert_ = nullptr;
    QPushButton* save_ = nullptr;
    std::string impactShown_;
    // What the shown rows were made from, and their parts kept in step.
    std::optional<std::string> sectionKey_;
    std::optional<SettingsSection> sectionShown_;
    mutable std::optional<VMConfig> keyedDraft_;
    mutable std::string keyedDraftText_;
    std::vector<std::function<void()>> refreshers_;
    // A remake of the rows waits for the user: the application's events
    // are watched until it can run.
    bool deferred_ = false;
    unsigned nvramRevision_ = 0;
    // The button a resize popover opens at.
    QPointer<QWidget> resizeAnchor_;
    bool dialogShown_ = false;
    bool addDiskShown_ = false;
    std::optional<VMRuntimeState> lastState_;
    bool nicsLoadedLive_ = false;
    // Counts the tab's openings: a place kept for a remade page is put back
    // only within the opening it was taken in.
    unsigned openings_ = 0;
};

}  // namespace corvane::app
