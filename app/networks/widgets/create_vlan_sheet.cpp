// The Create-VLAN sheet: a name, a tag and the physical interface that
// carries it; Create runs the VLAN change and closes the sheet once the
// inventory holds the new interface, or shows the error and stays open.
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/library/vm_library.h"
#include "app/networks/widgets/network_view_support.h"
#include "app/networks/widgets/networks_views.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/dispatch/task.h"
#include "platform/ui/sheet.h"

namespace corvane::app {

namespace {

// The inputs decide whether Create is enabled, through updateCreate(). While a change runs,
// creating_ keeps a second one from starting; it is cleared only on failure, since success closes
// the sheet.
class CreateVLANSheet : public QDialog {
public:
    CreateVLANSheet(VMLibrary& library, NetworksViewsServices services, QWidget* parent)
        : QDialog(parent), library_(library), services_(std::move(services))
    {
        setObjectName("CreateVLANSheet");
        setWindowTitle("New VLAN Interface");
        setFixedWidth(480);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(20, 20, 20, 20);
        column->setSpacing(14);
        // The dialog takes its size from the layout and follows it when the progress bar appears
        // or goes.
        column->setSizeConstraint(QLayout::SetFixedSize);
        column->addWidget(styledLabel("New VLAN Interface", TextStyle::title3, ui::NamedColour::label, this, false,
                                      FontWeight::semibold));
        auto* explanation = styledLabel("Creates a VLAN interface on this Mac, the same as System Settings → Manage "
                                        "Virtual Interfaces. It then appears as a bridge option for VMs.",
                                        TextStyle::callout, ui::NamedColour::secondaryLabel, this, true);
        // The sheet's 480 less the two margins of 20.
        explanation->setFixedWidth(440);
        column->addWidget(explanation);
        auto* form = new QFormLayout;
        form->setLabelAlignment(Qt::AlignRight);
        name_ = new QLineEdit(this);
        name_->setObjectName("VLANName");
        name_->setPlaceholderText("e.g. cloudbr-666");
        tag_ = new QLineEdit(this);
        tag_->setObjectName("VLANTag");
        tag_->setPlaceholderText("1–4094");
        parent_ = new QComboBox(this);
        parent_->setObjectName("VLANParent");
        form->addRow("Name", name_);
        form->addRow("VLAN Tag", tag_);
        form->addRow("Physical Interface", parent_);
        column->addLayout(form);
        auto* buttons = new QHBoxLayout;
        progress_ = new QProgressBar(this);
        progress_->setObjectName("VLANProgress");
        // An empty range makes the bar show activity without a measure of progress.
        progress_->setRange(0, 0);
        progress_->setFixedSize(60, 8);
        progress_->setTextVisible(false);
        progress_->hide();
        buttons->addWidget(progress_);
        buttons->addStretch(1);
        auto* cancel = new QPushButton("Cancel", this);
        cancel->setObjectName("VLANCancel");
        create_ = new QPushButton("Create", this);
        create_->setObjectName("VLANCreate");
        create_->setDefault(true);
        buttons->addWidget(cancel);
        buttons->addWidget(create_);
        column->addLayout(buttons);
        // Cancel closes the sheet but doesn't stop a change already started; that runs on without
        // it.
        QObject::connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
        QObject::connect(create_, &QPushButton::clicked, this, [this] { create(); });
        // Only the tag and the interface are followed, because the name has no part in whether
        // Create is enabled.
        QObject::connect(tag_, &QLineEdit::textChanged, this, [this] { updateCreate(); });
        QObject::connect(parent_, &QComboBox::currentIndexChanged, this, [this] { updateCreate(); });
        // Comes last, as it fills the interface box and updates the Create button, which must both
        // exist by then.
        loadPhysicals();
    }

    // Empty while the box has no rows or stands on "Select…", whose data is an empty text.
    std::string parentBSD() const { return parent_->currentData().toString().toStdString(); }

    // Fills the box again from the service, or with the placeholder alone when no service is set.
    // The choice is read before the box is cleared, or it would be lost.
    void loadPhysicals()
    {
        const std::string chosen = parentBSD();
        physicals_ = services_.physicalInterfaces ? services_.physicalInterfaces()
                                                  : std::vector<VLANInterfaceManager::PhysicalInterface>{};
        // Clearing and filling would report a changed index at each step; the signals are held
        // back and updateCreate() is called once at the end.
        QSignalBlocker block(parent_);
        parent_->clear();
        parent_->addItem("Select…", QString());
        for (const auto& physical : physicals_)
            parent_->addItem(QString::fromStdString(physical.displayName + " (" + physical.bsdName + ")"),
                             QString::fromStdString(physical.bsdName));
        // A choice made before stays; else the first interface.
        int index = parent_->findData(QString::fromStdString(chosen));
        // Row 0 is the placeholder, so the first interface is row 1. With en0 and en1 listed and
        // nothing chosen before, en0 is selected; with an empty list the placeholder stays.
        if (chosen.empty() || index < 0) index = physicals_.empty() ? 0 : 1;
        parent_->setCurrentIndex(index);
        updateCreate();
    }

    void create()
    {
        const auto tag = parsedVLANTag(tag_->text().toStdString());
        const std::string parent = parentBSD();
        // The inputs are checked again here, so that the tag can be unwrapped below and a running
        // change isn't joined by another.
        if (!tag || parent.empty() || creating_) return;
        creating_ = true;
        progress_->show();
        updateCreate();
        auto environment = services_.vlanEnvironment ? services_.vlanEnvironment(library_) : VLANChangeEnvironment{};
        // The sheet may be closed and deleted while the change runs; this pointer then turns null,
        // and the coroutine tests it before each use.
        QPointer<CreateVLANSheet> self(this);
        // Everything comes in as a parameter by value and nothing is captured: parameters live in
        // the coroutine's frame, while captures would live in this local lambda, which is gone
        // once create() returns.
        auto body = [](QPointer<CreateVLANSheet> self, VLANChangeEnvironment environment, std::string name,
                       long long tag, std::string parent) -> asio::awaitable<void> {
            std::function<void()> close = [self] {
                if (self) self->accept();
            };
            const bool created =
                co_await createVLANInterface(std::move(environment), name, tag, parent, std::move(close));
            // A failure keeps the sheet and its inputs for another try.
            if (!created && self) {
                self->creating_ = false;
                self->progress_->hide();
                self->updateCreate();
            }
        };
        // Runs on the main queue, as the coroutine touches widgets. The name is passed on as
        // typed.
        dispatch::spawn(dispatch::Queue::main(), body(self, std::move(environment), name_->text().toStdString(), *tag,
                                                      parent));
    }

    // Has to be called after each change of creating_, which sends no signal of its own.
    void updateCreate()
    {
        create_->setEnabled(canCreateVLAN(tag_->text().toStdString(), parentBSD(), creating_));
    }

private:
    // Held by reference, so the library has to outlive the sheet.
    VMLibrary& library_;
    NetworksViewsServices services_;
    std::vector<VLANInterfaceManager::PhysicalInterface> physicals_;
    QLineEdit* name_ = nullptr;
    QLineEdit* tag_ = nullptr;
    QComboBox* parent_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* create_ = nullptr;
    bool creating_ = false;
};

}  // namespace

// The window is the parent, and the sheet also deletes itself on closing, so a caller mustn't
// delete it or use the returned pointer after that.
QDialog* presentCreateVLANSheet(VMLibrary& library, QWidget* window, NetworksViewsServices services)
{
    auto* sheet = new CreateVLANSheet(library, std::move(services), window);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    ui::openSheet(sheet, window);
    return sheet;
}

}  // namespace corvane::app
