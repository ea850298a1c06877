/*
 * Makes the window of a single VM, which switches between the VM's display tile and a "no longer
 * exists" page. refresh() reads the library and picks the page; it runs once at construction and
 * then after changes to the library's records, which reach it through an observer and a block
 * posted to the main queue. Showing the window also starts the library's openVMWindow task. The
 * library is held by reference and must outlive the window.
 */
#include "app/detail/widgets/vm_window_view.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/detail/vm_window.h"
#include "app/detail/widgets/vm_display_view.h"
#include "app/library/vm_library.h"
#include "app/viewkit/widgets/card_views.h"
#include "app/viewkit/widgets/scene_window_support.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"

namespace corvane::app {

namespace {

class VMWindowWidget final : public SceneWidget {
public:
    VMWindowWidget(VMLibrary& library, const UUID& vmID) : library_(library), vmID_(vmID)
    {
        setObjectName("vm-window");
        setWindowTitle(qtText(kVMWindowTitle));
        setMinimumSize(kVMWindowMinimumWidth, kVMWindowMinimumHeight);
        resize(kVMWindowDefaultWidth, kVMWindowDefaultHeight);
        stack_ = new QStackedLayout(this);
        placeholder_ = new QWidget(this);
        placeholder_->setObjectName("VMNoLongerExists");
        auto* column = new QVBoxLayout(placeholder_);
        column->addStretch(1);
        column->addWidget(dashboardSymbol("questionmark.folder", 40, ui::NamedColour::secondaryLabel, placeholder_), 0,
                          Qt::AlignHCenter);
        column->addWidget(dashboardLabel(kVMNoLongerExists, TextStyle::title2, ui::NamedColour::label, placeholder_,
                                         FontWeight::semibold),
                          0, Qt::AlignHCenter);
        column->addStretch(1);
        stack_->addWidget(placeholder_);
        // Changes arriving in a burst are merged: the first sets refreshPending_ and posts one
        // block, and the rest return at once. Three record changes before the block runs thus cost
        // one refresh.
        observer_ = library_.observers().add([this](VMLibrary::Field field) {
            if (field != VMLibrary::Field::records || refreshPending_) return;
            refreshPending_ = true;
            // The window may be closed before the posted block runs. QPointer turns null when the
            // widget is destroyed, so the block then does nothing.
            QPointer<VMWindowWidget> self(this);
            dispatch::Queue::main().post([self] {
                if (!self) return;
                // Cleared before refresh(), so that a change arriving while it runs posts a new
                // block and is not lost.
                self->refreshPending_ = false;
                self->refresh();
            });
        });
        refresh();
    }
    // The observer captures `this`, so it has to be removed before the widget's memory goes.
    ~VMWindowWidget() override { library_.observers().remove(observer_); }

    void refresh()
    {
        const auto content = vmWindowContent(library_, vmID_);
        setWindowTitle(qtText(content.title));
        if (!content.record) {
            stack_->setCurrentWidget(placeholder_);
            return;
        }
        // The tile is made when a record is first found and then kept. If the record vanishes the
        // tile stays hidden in the stack, and it is given the new record should one come back.
        if (!tile_) {
            tile_ = new VMDisplayView(library_, *content.record, this);
            stack_->addWidget(tile_);
        } else {
            tile_->setRecord(*content.record);
        }
        stack_->setCurrentWidget(tile_);
    }

protected:
    void showEvent(QShowEvent* event) override
    {
        QWidget::showEvent(event);
        // Once per window: the runner is asked for its own window.
        if (launch_.shouldLaunch()) dispatch::spawn(dispatch::Queue::main(), library_.openVMWindow(vmID_));
    }
private:
    VMLibrary& library_;
    UUID vmID_;
    QStackedLayout* stack_ = nullptr;
    QWidget* placeholder_ = nullptr;
    VMDisplayView* tile_ = nullptr;
    VMWindowLaunch launch_;
    std::size_t observer_ = 0;
    bool refreshPending_ = false;
};

}  // namespace

std::unique_ptr<SceneWindow> makeVMWindow(VMLibrary& library, const UUID& vmID)
{
    return makeSceneWindow(new VMWindowWidget(library, vmID));
}

}  // namespace corvane::app
