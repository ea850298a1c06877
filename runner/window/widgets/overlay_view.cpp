#include "runner/window/widgets/overlay_view.h"

#include <algorithm>

#include <QDragEnterEvent>
#include <QFontMetrics>
#include <QHideEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShowEvent>
#include <QTimerEvent>
#include <QUrl>
#include <QWindow>

#include "platform/ui/qt_icons.h"
#include "platform/ui/vm_view_widget.h"
#include "platform/vz/view.h"
#include "runner/window/overlay_covers.h"
#include "runner/window/overlay_transfer.h"
#include "runner/window/window_vm_view.h"

namespace corvane::runner {

namespace {

QFont systemFont(int points, QFont::Weight weight) {
    QFont font;
    font.setPixelSize(points);
    font.setWeight(weight);
    return font;
}

QColor white(double alpha) {
    QColor colour(Qt::white);
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

QColor black(double alpha) {
    QColor colour(Qt::black);
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

// A spinning activity indicator: an arc that turns with `angle`.
void drawSpinner(QPainter& painter, const QRectF& rect, int angle, double width) {
    painter.save();
    QPen pen(white(0.9), width);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const QRectF inset = rect.adjusted(width, width, -width, -width);
    painter.drawArc(inset, -angle * 16, 270 * 16);
    painter.restore();
}

DragContent dragContent(const QMimeData* mime) {
    DragContent content;
    if (!mime) {
        content.readable = false;
        return content;
    }
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile()) content.items.push_back({DragItem::Kind::fileURL, url.toLocalFile().toStdString()});
        else content.items.push_back({DragItem::Kind::webURL, url.toString().toStdString()});
    }
    if (mime->hasText() && !mime->hasUrls()) content.items.push_back({DragItem::Kind::text, mime->text().toStdString()});
    if (mime->hasImage()) content.items.push_back({DragItem::Kind::image, {}});
    return content;
}

// "Drop files to send to guest" over the display.
class DropZoneView : public QWidget {
public:
    explicit DropZoneView(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(rect(), black(0.45));
        QPen pen(white(0.8), 2.5);
        pen.setDashPattern({8 / 2.5, 5 / 2.5});
        pen.setDashOffset(0);
        painter.setPen(pen);
        painter.drawRoundedRect(QRectF(rect()).adjusted(16, 16, -16, -16), 12, 12);
        const double cx = width() / 2.0, cy = height() / 2.0;
        // The icon sits just above the centre, the text just below it.
        const QImage icon = ui::symbolImage(RunnerVMView::kDropSymbol, QSize(48, 48), Qt::white);
        painter.setOpacity(0.85);
        painter.drawImage(QRectF(cx - 24, cy - 2 - 48, 48, 48), icon);
        painter.setOpacity(1.0);
        painter.setFont(systemFont(15, QFont::Medium));
        painter.setPen(white(0.9));
        const QFontMetrics metrics(painter.font());
        painter.drawText(QRectF(0, cy + 8, width(), metrics.height()), Qt::AlignHCenter | Qt::AlignTop,
                         QString::fromUtf8(RunnerVMView::kDropText));
    }
};

}  // namespace

// ----- The display ------------------------------------------------------------

VMDisplayView::VMDisplayView(RunnerVMView& model, QWidget* parent) : QWidget(parent), model_(model) {
    setAcceptDrops(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The guest's keyboard and pointer: moves come without a button too.
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    dropZone_ = new DropZoneView(this);
}

VMDisplayView::~VMDisplayView() {
    if (grabbing_) releaseKeyboard();
}

// The stand-in's frame depends only on the machine and the view's size: it
// is drawn again when the window's state changes (a new machine comes with a
// sync) and when Qt repaints (a resize, an expose), never on a timer, so a
// window that shows a simulated VM sleeps like the rest of the runner. A
// guest that really runs changes its screen by itself: while it runs and the
// desktop shows the window, the display pulls the guest's screen at most ten
// times a second, as often as the machine reads it, less often while the
// picture stays the same (ScreenPacing), and draws it only when it changed.
// A hidden, minimized or covered window pulls nothing.
void VMDisplayView::sync() {
    dropZone_->setGeometry(rect());
    dropZone_->setVisible(model_.dropOverlayShown());
    dropZone_->raise();
    followScreen();
    followKeyboardCapture();
    update();
}

void VMDisplayView::followScreen() {
    watchWindow();
    const auto& display = model_.display();
    const auto machine = display ? display->virtualMachine : nullptr;
    const QWidget* top = window();
    const QWindow* handle = top ? top->windowHandle() : nullptr;
    WindowShowing showing;
    showing.shown = isVisible();
    showing.minimized = top && top->isMinimized();
    showing.exposed = !handle || handle->isExposed();
    const bool live = machine && followsGuestScreen(showing, machine->drawsItsOwnScreen(),
                                                    machine->state() == vz::VirtualMachineState::running);
    if (live && screenTimer_ == 0) {
        pacing_.input();
        paceScreenTimer();
        // What the guest drew while no one looked is pulled at once.
        if (pullScreen()) update();
    }
    if (!live && screenTimer_ != 0) {
        killTimer(screenTimer_);
        screenTimer_ = 0;
    }
}

void VMDisplayView::paceScreenTimer() {
    if (screenTimer_ != 0 && screenTimerInterval_ == pacing_.interval()) return;
    if (screenTimer_ != 0) killTimer(screenTimer_);
    screenTimerInterval_ = pacing_.interval();
    screenTimer_ = startTimer(screenTimerInterval_);
}

void VMDisplayView::noteInput() {
    pacing_.input();
    // Only a slowed timer starts again: the pointer's stream of moves would
    // otherwise put the next pull off for as long as the pointer moves.
    if (screenTimer_ != 0) paceScreenTimer();
}

void VMDisplayView::watchWindow() {
    QWidget* top = window();
    QObject* handle = top ? top->windowHandle() : nullptr;
    if (top != this && top != watchedWindow_.data()) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = top;
        if (top) top->installEventFilter(this);
    }
    if (handle != watchedHandle_.data()) {
        if (watchedHandle_) watchedHandle_->removeEventFilter(this);
        watchedHandle_ = handle;
        if (handle) handle->installEventFilter(this);
    }
}

bool VMDisplayView::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (type == QEvent::WindowStateChange || type == QEvent::Expose || type == QEvent::Show || type == QEvent::Hide) {
        // After the event: the window's state and exposure read the new values then.
        QMetaObject::invokeMethod(this, [this] { followScreen(); }, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void VMDisplayView::showEvent(QShowEvent*) { followScreen(); }

void VMDisplayView::hideEvent(QHideEvent*) {
    followScreen();
    followKeyboardCapture();
}

void VMDisplayView::timerEvent(QTimerEvent* event) {
    if (event->timerId() != screenTimer_) return QWidget::timerEvent(event);
    followScreen();
    if (screenTimer_ == 0) return;
    const bool changed = pullScreen();
    if (changed) update();
    pacing_.pulled(changed);
    paceScreenTimer();
}

bool VMDisplayView::pullScreen() {
    ++screenPulls_;
    if (!model_.keepScreen(model_.display()->renderBitmap())) return false;
    const vz::FrameBuffer* kept = model_.keptScreen();
    screenImage_ = kept && kept->width > 0 && kept->height > 0 ? ui::frameImage(*kept) : QImage();
    return true;
}

void VMDisplayView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // While the display follows the guest, the picture its timer kept is as
    // new as the pace allows (a tenth of a second while it changes);
    // otherwise (the stand-in, a paused guest,
    // a window shown again) the machine's picture now.
    if (screenTimer_ == 0) pullScreen();
    ++screenDraws_;
    if (screenImage_.isNull()) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    painter.drawImage(rect(), screenImage_);
}

void VMDisplayView::resizeEvent(QResizeEvent*) { dropZone_->setGeometry(rect()); }

void VMDisplayView::dragEnterEvent(QDragEnterEvent* event) {
    if (model_.draggingEntered(dragContent(event->mimeData())) == DragOperation::copy) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
    sync();
}

void VMDisplayView::dragLeaveEvent(QDragLeaveEvent*) {
    model_.draggingExited();
    sync();
}

void VMDisplayView::dropEvent(QDropEvent* event) {
    if (model_.performDragOperation(dragContent(event->mimeData()))) event->acceptProposedAction();
    else event->ignore();
    sync();
}

// ----- The pause cover --------------------------------------------------------

PauseCoverView::PauseCoverView(RunnerPauseOverlay& model, QWidget* parent) : QWidget(parent), model_(model) {
    setToolTip(QString());
    sync();
}

void PauseCoverView::sync() {
    setVisible(model_.isShown());
    if (model_.isShown()) raise();
    update();
}

void PauseCoverView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), black(0.55));
    const int size = RunnerPauseOverlay::kPlayButtonSize;
    const QRectF button((width() - size) / 2.0, (height() - size) / 2.0, size, size);
    const QImage play = ui::symbolImage(RunnerPauseOverlay::kPlaySymbol, QSize(76, 76), Qt::white);
    if (!play.isNull()) painter.drawImage(button.adjusted(6, 6, -6, -6), play);
    else painter.drawEllipse(button.adjusted(6, 6, -6, -6));
    painter.setFont(systemFont(15, QFont::Medium));
    painter.setPen(white(0.85));
    const QFontMetrics metrics(painter.font());
    painter.drawText(QRectF(0, button.bottom() + 10, width(), metrics.height()), Qt::AlignHCenter | Qt::AlignTop,
                     QStringLiteral("Paused"));
}

void PauseCoverView::mousePressEvent(QMouseEvent* event) {
    // The cover takes every click; the play button resumes.
    const QPoint at = event->position().toPoint();
    model_.click(at.x(), at.y());
    event->accept();
}

// ----- The restore cover ------------------------------------------------------

RestoreCoverView::RestoreCoverView(RunnerRestoreOverlay& model, QWidget* parent) : QWidget(parent), model_(model) {
    sync();
}

RestoreCoverView::~RestoreCoverView() {
    if (timer_) killTimer(timer_);
}

void RestoreCoverView::sync() {
    setVisible(model_.isShown());
    if (model_.isShown()) raise();
    // The spinner turns only while the cover is up.
    if (model_.isShown() && timer_ == 0) timer_ = startTimer(50);
    if (!model_.isShown() && timer_ != 0) {
        killTimer(timer_);
        timer_ = 0;
    }
    update();
}

void RestoreCoverView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), black(0.62));
    const QRectF spinner((width() - 88) / 2.0, (height() - 88) / 2.0, 88, 88);
    drawSpinner(painter, spinner.adjusted(16, 16, -16, -16), angle_, 5);
    painter.setFont(systemFont(15, QFont::Medium));
    painter.setPen(white(0.9));
    const QFontMetrics metrics(painter.font());
    painter.drawText(QRectF(0, spinner.bottom() + 10, width(), metrics.height()), Qt::AlignHCenter | Qt::AlignTop,
                     QString::fromStdString(model_.label()));
}

void RestoreCoverView::mousePressEvent(QMouseEvent* event) { event->accept(); }

void RestoreCoverView::timerEvent(QTimerEvent*) {
    angle_ = (angle_ + 30) % 360;
    if (isVisible()) update();
}

// ----- The status bar ---------------------------------------------------------

TransferBarView::TransferBarView(RunnerTransferOverlay& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    QObject::connect(cancel, &QPushButton::clicked, this, [this] { model_.cancelClicked(); });
    cancel_ = cancel;
    sync();
}

TransferBarView::~TransferBarView() {
    if (timer_) killTimer(timer_);
}

void TransferBarView::sync() {
    const RunnerTransferOverlay::Bar& bar = model_.bar();
    setVisible(model_.isBuilt() && bar.shown);
    if (parentWidget()) {
        const OverlayRect frame = RunnerTransferOverlay::barFrame(parentWidget()->width(), parentWidget()->height());
        setGeometry(frame.x, frame.y, frame.width, frame.height);
    }
    cancel_->setVisible(bar.cancelVisible);
    cancel_->setEnabled(bar.cancelEnabled);
    const QSize hint = cancel_->sizeHint();
    cancel_->setGeometry(width() - 10 - hint.width(), (height() - hint.height()) / 2, hint.width(), hint.height());
    if (isVisible()) raise();
    // The spinner turns only while the bar is up and busy.
    const bool turning = model_.isBuilt() && bar.shown && bar.spinnerRunning;
    if (turning && timer_ == 0) timer_ = startTimer(80);
    if (!turning && timer_ != 0) {
        killTimer(timer_);
        timer_ = 0;
    }
    update();
}

void TransferBarView::paintEvent(QPaintEvent*) {
    const RunnerTransferOverlay::Bar& bar = model_.bar();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath background;
    background.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(background, black(0.7));
    const double labelLeft = 10 + 16 + 6;
    if (bar.spinnerRunning) drawSpinner(painter, QRectF(10, (height() - 16) / 2.0, 16, 16), angle_, 2);
    painter.setFont(systemFont(12, QFont::DemiBold));
    painter.setPen(Qt::white);
    const double right = bar.cancelVisible ? cancel_->geometry().left() - 8 : width() - 8;
    const QFontMetrics metrics(painter.font());
    const QString text = metrics.elidedText(QString::fromStdString(bar.text), Qt::ElideMiddle,
                                            static_cast<int>(std::max(0.0, right - labelLeft)));
    painter.drawText(QRectF(labelLeft, 8, right - labelLeft, height() - 16), Qt::AlignVCenter | Qt::AlignLeft, text);
}

void TransferBarView::timerEvent(QTimerEvent*) {
    if (!model_.bar().spinnerRunning || !isVisible()) return;
    angle_ = (angle_ + 30) % 360;
    update();
}

}  // namespace corvane::runner
