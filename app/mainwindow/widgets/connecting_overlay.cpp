#include "app/mainwindow/widgets/connecting_overlay.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "app/foundation/control_plane_log.h"
#include "app/library/vm_library.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/spinner.h"

namespace corvane::app {

ConnectingOverlayWidget::ConnectingOverlayWidget(VMLibrary& library, QWidget* parent)
    : QWidget(parent), library_(library)
{
    setObjectName("ControlPlaneConnectingOverlay");
    // It paints all of itself: the page beneath isn't drawn for its changes.
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(18);
    layout->addStretch(1);
    layout->addWidget(applicationIconLabel(72, this), 0, Qt::AlignHCenter);
    layout->addWidget(new ui::SpinnerWidget(32, this), 0, Qt::AlignHCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* title = styledLabel(kConnectingTitle, TextStyle::headline, ui::NamedColour::label, this);
    title->setAlignment(Qt::AlignHCenter);
    texts->addWidget(title, 0, Qt::AlignHCenter);
    message_ = styledLabel("", TextStyle::subheadline, ui::NamedColour::secondaryLabel, this, true);
    message_->setAlignment(Qt::AlignHCenter);
    // Wraps within 380 points.
    message_->setFixedWidth(380);
    texts->addWidget(message_, 0, Qt::AlignHCenter);
    layout->addLayout(texts);
    layout->addStretch(1);
}

void ConnectingOverlayWidget::appear()
{
    // Logged, so that what happens while it is up (a measurement, a report)
    // can be set against the moments the user saw it come and explain itself.
    controlPlaneLog("Connecting overlay shown.");
    model_ = std::make_unique<ConnectingOverlayModel>([this] {
        controlPlaneLog("Connecting overlay explains the wait.");
        refresh();
    });
    model_->start();
    refresh();
}

void ConnectingOverlayWidget::disappear()
{
    // Its timer is withdrawn with it.
    model_.reset();
}

QString ConnectingOverlayWidget::message() const
{
    const auto text = connectingMessage(showsExplanation(), library_.serviceIsStarting(), systemUptime());
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

QString ConnectingOverlayWidget::shownMessage() const
{
    return message_->text();
}

void ConnectingOverlayWidget::refresh()
{
    message_->setText(message());
}

void ConnectingOverlayWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), ui::namedColour(ui::NamedColour::windowBackground, palette()));
}

}  // namespace corvane::app
