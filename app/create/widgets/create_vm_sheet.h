// The "New Virtual Machine" sheet: a window-modal dialog 580 px wide and at
// most 820 px high over the sheet's model, its form scrolling between the
// title and the button row. Sections are made once and shown or hidden as
// the state changes; every control writes back through the model.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>

#include "app/create/create_vm_sheet_model.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QToolButton;
class QVBoxLayout;
class QButtonGroup;
class QScrollArea;

namespace corvane::app {

class RefreshBridge;

// What an open panel asks for: one file or one folder, with the file name
// extensions it allows (none: any file).
struct PanelRequest {
    std::string title;
    bool folders = false;
    std::vector<std::string> extensions;
};
// Answers open panels instead of showing them (tests): the chosen path, or
// none for a cancelled panel. Without one, Qt's own widget dialog opens.
using PanelResponder = std::function<std::optional<std::string>(const PanelRequest&)>;
void setPanelResponder(PanelResponder responder);

class CreateVMSheet : public QDialog {
public:
    CreateVMSheet(std::shared_ptr<CreateVMSheetModel> model, QWidget* parent);
    ~CreateVMSheet() override;

    CreateVMSheetModel& model() const { return *model_; }
    // Shows the state now instead of on the next turn of the main queue.
    void refresh();
    // The appearance step and the sections' tasks (done once on show).
    void appeared();

    QPushButton* createButton() const { return create_; }
    QPushButton* cancelButton() const { return cancel_; }
    QWidget* section(const std::string& name) const;

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override;

private:
    struct Section;
    Section& addSection(const std::string& name, const std::string& header, const std::string& footer);
    void buildSystem();
    void buildCloudSource();
    void buildMacOSInstaller();
    void buildInstallerDisc();
    void buildTemplate();
    void buildResources();
    void buildNested();
    void buildLocation();
    void buildIcon();
    void buildAccount();
    void buildDevelopment();
    void buildUserData();
    void buildMoreOptions();
    void refreshCloudSource();
    void refreshAccount();
    void refreshDevelopment();
    void refreshUserData();
    void startSectionTasks();
    void choosePath(PanelRequest request, std::function<void(std::string)> chosen);

    std::shared_ptr<CreateVMSheetModel> model_;
    std::unique_ptr<RefreshBridge> bridge_;
    std::size_t modelObserver_ = 0;
    std::size_t formObserver_ = 0;
    bool appeared_ = false;
    bool refreshing_ = false;
    bool wasMacOSInstaller_ = false;
    bool wasCloudSource_ = false;
    bool wasAccount_ = false;
    bool wasUserData_ = false;
    bool userDataExpanded_ = false;

    QVBoxLayout* form_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    std::vector<std::unique_ptr<Section>> sections_;
    std::vector<std::function<void()>> refreshers_;
    QPushButton* create_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QWidget* spinner_ = nullptr;
};

// Opens a new sheet for the library on `window`, as the main window does
// while `presentCreateSheet` is set.
CreateVMSheet* presentCreateVMSheet(VMLibrary& library, QWidget* window);

}  // namespace corvane::app
