#include "app/detail/widgets/vm_display_view.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <QUrl>

#include "app/detail/display_tile.h"
#include "app/detail/vm_row.h"
#include "app/detail/widgets/vm_row_painter.h"
#include "app/viewkit/guest_icons.h"
#include "app/viewkit/widgets/card_views.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "platform/dispatch/queue.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/spinner.h"

namespace corvane::app {

namespace {

constexpr double kRadius = 12;

QColor black(double alpha)
{
    QColor colour(Qt::black);
    colour.setAlphaF(alpha);
    return colour;
}

QColor white(double alpha)
{
    QColor colour(Qt::white);
    colour.setAlphaF(alpha);
    return colour;
}

QPainterPath rounded(const QRectF& rect, double radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

QPainterPath squareOf(const QRectF& rect)
{
    QPainterPath path;
    path.addRect(rect);
    return path;
}

// Qt's raster painter hands a translucent or textured fill of about a
// hundred spans or more to its thread pool in pieces and waits for them:
// each drawing of the whole tile woke that pool dozens of times. The tile is
// drawn in bands of fewer lines than that, clipped by rectangles (a span a
// line), its rounded corners drawn over at the end, one small piece each:
// all of it on the main thread alone.
constexpr int kBandHeight = 24;

// What the widgets beneath would draw where the tile leaves the space
// uncovered (its rounded corners, the room beside a 16:10 picture): the
// background of the nearest one that fills its own.
QBrush backdropOf(const QWidget* tile)
{
    for (const QWidget* widget = tile->parentWidget(); widget; widget = widget->parentWidget())
        if (widget->autoFillBackground() || widget->isWindow()) return widget->palette().brush(widget->backgroundRole());
    return tile->palette().brush(QPalette::Window);
}

QFont tileFont(TextStyle style, std::optional<FontWeight> weight)
{
    return qtFont(style, dashboardTextScale(), weight);
}

}  // namespace

VMDisplayView::VMDisplayView(VMLibrary& library, LibraryRecord record, QWidget* parent)
    : QWidget(parent), library_(library), record_(std::move(record)), alive_(std::make_shared<bool>(true))
{
    setObjectName("VMDisplayView");
    setAcceptDrops(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(160, 100);
    // The tile draws its backdrop itself: what lies beneath isn't drawn again
    // for each of its redraws (a large fill each, see kBandHeight).
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The scene's phase: frames only while the application is active.
    stateConnection_ = QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this,
                                        [this](Qt::ApplicationState state) {
                                            isVisible_ = state == Qt::ApplicationActive;
                                            restartRefresh();
                                        });
}

VMDisplayView::~VMDisplayView()
{
    *alive_ = false;
    if (refresh_) refresh_.cancel();
    if (spinnerToken_) ui::SpinnerClock::shared().unsubscribe(spinnerToken_);
    QObject::disconnect(stateConnection_);
}

void VMDisplayView::setRecord(LibraryRecord record)
{
    // The library hands a new record at every change of anything it holds:
    // the tile draws again only when what it shows changed.
    const bool another = record.id() != record_.id();
    const bool redraw = another || record.state != record_.state || record.config.name != record_.config.name ||
                        record.config.os != record_.config.os ||
                        resolvedIconName(record.config) != resolvedIconName(record_.config);
    if (another) {
        previewImage_ = QImage();
        frameDigest_ = 0;
    }
    record_ = std::move(record);
    restartRefresh();
    if (redraw) update();
}

std::string VMDisplayView::previewTaskKey() const
{
    return app::previewTaskKey(record_.id(), record_.state, isVisible_);
}

QRect VMDisplayView::tileRect() const
{
    // 16:10, fitted into what the layout gives and centred.
    int width = this->width();
    int height = static_cast<int>(width / 1.6);
    if (height > this->height()) {
        height = this->height();
        width = static_cast<int>(height * 1.6);
    }
    return QRect((this->width() - width) / 2, (this->height() - height) / 2, width, height);
}

void VMDisplayView::setFrameForTesting(const QImage& frame)
{
    previewImage_ = frame;
    updateSpinner();
    update();
}

void VMDisplayView::pressStartOverlay() { startOrResume(library_, record_.id()); }

void VMDisplayView::takeFrame(const std::string& png)
{
    // A guest whose screen stands still sends the same picture every time:
    // nothing to decode or draw.
    const std::size_t digest = std::hash<std::string>{}(png);
    if (!previewImage_.isNull() && digest == frameDigest_) return;
    QImage frame;
    // Bytes that are no picture keep the last frame. The kind is read from
    // the bytes: this system's runner sends JPEG where others send PNG.
    if (!frame.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()))) return;
    previewImage_ = std::move(frame);
    frameDigest_ = digest;
    updateSpinner();
    update();
}

void VMDisplayView::restartRefresh()
{
    const auto key = previewTaskKey();
    if (!onScreen_) {
        if (refresh_) refresh_.cancel();
        refresh_ = {};
        runningKey_.clear();
        updateSpinner();
        return;
    }
    if (key == runningKey_) {
        // A busy state that keeps the key still starts or stops the pill's
        // spinner.
        updateSpinner();
        return;
    }
    runningKey_ = key;
    if (refresh_) refresh_.cancel();
    refresh_ = {};
    if (!isCaptureState(record_.state)) {
        previewImage_ = QImage();
    } else if (isVisible_) {
        std::weak_ptr<bool> alive = alive_;
        refresh_ = dispatch::spawn(
            dispatch::Queue::main(),
            pollPreview(
                library_, record_.id(),
                [this, alive](std::string png) {
                    if (const auto held = alive.lock(); held && *held) takeFrame(png);
                },
                [this, alive] {
                    if (const auto held = alive.lock(); held && *held) stepWaitingSpinner();
                }));
    }
    updateSpinner();
    update();
}

bool VMDisplayView::isWaitingForFrame() const
{
    return onScreen_ && !isBusyState(record_.state) && isCaptureState(record_.state) && previewImage_.isNull();
}

bool VMDisplayView::isSteppingAtFramePace() const { return isWaitingForFrame() && refresh_; }

void VMDisplayView::stepWaitingSpinner()
{
    // The spinner that waits for a frame steps once a refresh, with the
    // reply that brought none: a VM that gives no frames (headless, or its
    // display not up yet) would otherwise have its tile drawn twice a second
    // for as long as it runs, or woken by a timer of its own.
    if (!isWaitingForFrame()) return;
    spinnerStep_ = (spinnerStep_ + 1) % ui::kSpinnerSteps;
    update(spinnerRegion());
}

void VMDisplayView::updateSpinner()
{
    // The busy pill's spinner turns with every other spinner of the
    // program; the one that waits for a frame steps with the refresh.
    const bool busy = onScreen_ && isBusyState(record_.state);
    auto& clock = ui::SpinnerClock::shared();
    if (busy && !spinnerToken_) {
        spinnerToken_ = clock.subscribe([this](int step) {
            spinnerStep_ = step;
            update(spinnerRegion());
        });
    } else if (!busy && spinnerToken_) {
        clock.unsubscribe(spinnerToken_);
        spinnerToken_ = 0;
    }
}

QRectF VMDisplayView::busyPillRect() const
{
    const QRectF tile = tileRect();
    const QFont font = tileFont(TextStyle::subheadline, FontWeight::medium);
    const double height = std::max(16.0, QFontMetricsF(font).height()) + 24;
    return QRectF(tile.left() + 20, tile.bottom() - 20 - height, tile.width() - 40, height);
}

QRegion VMDisplayView::spinnerRegion() const
{
    // A step changes the spokes alone: their squares, with the round caps'
    // reach and the antialiased edge. The busy pill's, and the one that
    // waits for a frame (both turn while a starting VM has none yet).
    const auto look = displayTileLook(record_.state);
    const auto square = [this](QRectF spokes) {
        return spokes.adjusted(-3, -3, 3, 3).toAlignedRect().intersected(rect());
    };
    QRegion region;
    if (look.showsBusyPill) {
        const QRectF pill = busyPillRect();
        region += square(QRectF(pill.left() + 16, pill.center().y() - 8, 16, 16));
    }
    if (look.capturesFrames && previewImage_.isNull())
        region += square(QRectF(QRectF(tileRect()).center() - QPointF(16, 16), QSizeF(32, 32)));
    return region;
}

void VMDisplayView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    onScreen_ = true;
    isVisible_ = true;
    restartRefresh();
}

void VMDisplayView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    onScreen_ = false;
    isVisible_ = false;
    previewImage_ = QImage();
    restartRefresh();
}

VMDisplayView::IdleLayout VMDisplayView::idleLayout() const
{
    IdleLayout layout;
    const auto look = displayTileLook(record_.state);
    if (look.capturesFrames) return layout;
    const QRectF tile = tileRect();
    const double nameHeight = QFontMetricsF(tileFont(TextStyle::title3, FontWeight::medium)).height();
    const double stateHeight = QFontMetricsF(tileFont(TextStyle::caption, std::nullopt)).height();
    const double textWidth = std::max(0.0, tile.width() - 24);
    if (!look.startTitle) {
        // The guest's icon over its name and state.
        const double total = 76 + 14 + nameHeight + 14 + stateHeight;
        double y = tile.center().y() - total / 2;
        layout.icon = QRectF(tile.center().x() - 38, y, 76, 76);
        y += 76 + 14;
        layout.name = QRectF(tile.left() + 12, y, textWidth, nameHeight);
        y += nameHeight + 14;
        layout.state = QRectF(tile.left() + 12, y, textWidth, stateHeight);
        return layout;
    }
    // The play symbol stands in for the guest's icon (the badge still shows
    // it): symbol, caption, name and state in one centred column.
    const double titleHeight = nameHeight;
    const double texts = 10 + titleHeight + 14 + nameHeight + 14 + stateHeight;
    // The symbol gives way where the tile is too short for the whole column.
    const double size = std::max(0.0, std::min(playSymbolSize(tile.height()), tile.height() - 20 - texts));
    double y = tile.center().y() - (size + texts) / 2;
    layout.playSymbol = QRectF(tile.center().x() - size / 2, y, size, size);
    y += size + 10;
    layout.startTitle = QRectF(tile.left() + 12, y, textWidth, titleHeight);
    y += titleHeight + 14;
    layout.name = QRectF(tile.left() + 12, y, textWidth, nameHeight);
    y += nameHeight + 14;
    layout.state = QRectF(tile.left() + 12, y, textWidth, stateHeight);
    return layout;
}

void VMDisplayView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const QBrush backdrop = backdropOf(this);
    for (const QRect& part : event->region())
        for (int top = part.top(); top <= part.bottom(); top += kBandHeight) {
            const QRect band(part.left(), top, part.width(), std::min(kBandHeight, part.bottom() + 1 - top));
            painter.save();
            painter.setClipRect(band);
            painter.fillRect(band, backdrop);
            paintTile(painter);
            painter.restore();
            painter.save();
            painter.setClipRect(band);
            paintCorners(painter, backdrop);
            painter.restore();
        }
}

void VMDisplayView::paintCorners(QPainter& painter, const QBrush& backdrop)
{
    // What lies outside the rounded rectangle in each corner, in the
    // backdrop's colour: the same pixels as the tile clipped to it, its
    // antialiased edge included.
    const QRectF tile = tileRect();
    QPainterPath square;
    square.addRect(tile);
    const QPainterPath outside = square.subtracted(rounded(tile, kRadius));
    painter.setRenderHint(QPainter::Antialiasing);
    for (const QPointF corner : {tile.topLeft(), tile.topRight(), tile.bottomLeft(), tile.bottomRight()}) {
        const QRectF piece(corner.x() - kRadius, corner.y() - kRadius, 2 * kRadius, 2 * kRadius);
        if (!painter.clipBoundingRect().intersects(piece)) continue;
        painter.fillPath(outside.intersected(squareOf(piece)), backdrop);
    }
}

void VMDisplayView::paintTile(QPainter& painter)
{
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF tile = tileRect();
    painter.setClipRect(tile, Qt::IntersectClip);
    painter.fillRect(tile, Qt::black);
    const auto look = displayTileLook(record_.state);
    const auto row = vmRowContent(record_, std::nullopt);
    const double scale = dashboardTextScale();

    if (look.capturesFrames) {
        if (!previewImage_.isNull()) {
            const QSizeF fitted = QSizeF(previewImage_.size()).scaled(tile.size(), Qt::KeepAspectRatio);
            const QRectF frame(tile.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
            // On whole pixels: a span a line.
            painter.drawImage(frame.toRect(), previewImage_);
        } else {
            ui::drawSpinner(painter, tile, 32, spinnerStep_, Qt::white);
        }
        painter.fillRect(tile, black(0.25));
        // The hint at the bottom.
        const QFont font = tileFont(TextStyle::caption, FontWeight::medium);
        const QFontMetricsF metrics(font);
        const QString hint = qtText(kDoubleClickHint);
        const double symbol = metrics.height();
        const QSizeF capsule(metrics.horizontalAdvance(hint) + symbol + 6 + 28, metrics.height() + 14);
        const QRectF hintRect(tile.center().x() - capsule.width() / 2, tile.bottom() - 14 - capsule.height(),
                              capsule.width(), capsule.height());
        painter.fillPath(rounded(hintRect, capsule.height() / 2), black(0.5));
        painter.drawImage(QRectF(hintRect.left() + 14, hintRect.top() + 7, symbol, symbol),
                          ui::symbolImage("macwindow.on.rectangle", QSize(symbol * 2, symbol * 2), white(0.85)));
        painter.setFont(font);
        painter.setPen(white(0.85));
        painter.drawText(hintRect.adjusted(14 + symbol + 6, 0, -14, 0), Qt::AlignVCenter | Qt::AlignLeft, hint);
    } else {
        const auto layout = idleLayout();
        if (!layout.icon.isEmpty()) {
            painter.setOpacity(0.72);
            painter.drawImage(layout.icon, guestIconPicture(row.iconName, row.fallbackSymbol, 76, QApplication::palette()));
            painter.setOpacity(1);
        }
        const QFont nameFont = tileFont(TextStyle::title3, FontWeight::medium);
        painter.setFont(nameFont);
        painter.setPen(white(0.8));
        painter.drawText(layout.name, Qt::AlignCenter,
                         QFontMetricsF(nameFont).elidedText(qtText(record_.config.name), Qt::ElideRight,
                                                            layout.name.width()));
        painter.setFont(tileFont(TextStyle::caption, std::nullopt));
        painter.setPen(white(0.55));
        painter.drawText(layout.state, Qt::AlignCenter, qtText(look.stateText));
    }

    // The badge at the top leading corner.
    {
        const QFont font = tileFont(TextStyle::caption, FontWeight::medium);
        const QFontMetricsF metrics(font);
        const QString text = qtText(look.stateText);
        const double height = std::max(14.0, metrics.height()) + 10;
        const double width = 10 + 14 + 6 + 8 + 6 + metrics.horizontalAdvance(text) + 10;
        const QRectF badge(tile.left() + 10, tile.top() + 10, width, height);
        painter.fillPath(rounded(badge, height / 2), black(0.45));
        const double middle = badge.center().y();
        painter.drawImage(QRectF(badge.left() + 10, middle - 7, 14, 14),
                          guestIconPicture(row.iconName, row.fallbackSymbol, 14, QApplication::palette()));
        painter.setPen(Qt::NoPen);
        painter.setBrush(ui::namedColour(look.dotColour, QApplication::palette()));
        painter.drawEllipse(QRectF(badge.left() + 30, middle - 4, 8, 8));
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRectF(badge.left() + 44, badge.top(), badge.width() - 54, height), Qt::AlignVCenter | Qt::AlignLeft,
                         text);
    }

    // Start or Resume over the whole tile: the dimmed cover takes the
    // press; its symbol and caption head the column of the name.
    if (look.startTitle) {
        painter.fillRect(tile, black(0.35));
        const auto layout = idleLayout();
        const QRectF symbol = layout.playSymbol;
        const int pixels = static_cast<int>(std::ceil(symbol.width() * 2));
        if (pixels > 0) {
            // The shadow under the column, then the column in white.
            painter.setOpacity(0.35);
            painter.drawImage(symbol.translated(0, 3),
                              ui::symbolImage("play.circle.fill", QSize(pixels, pixels), Qt::black));
            painter.setOpacity(1);
            painter.drawImage(symbol, ui::symbolImage("play.circle.fill", QSize(pixels, pixels), Qt::white));
        }
        painter.setFont(tileFont(TextStyle::title3, FontWeight::medium));
        painter.setPen(Qt::white);
        painter.drawText(layout.startTitle, Qt::AlignCenter, qtText(*look.startTitle));
    }

    // The busy pill at the bottom.
    if (look.showsBusyPill) {
        const QFont font = tileFont(TextStyle::subheadline, FontWeight::medium);
        const QRectF pill = busyPillRect();
        const double height = pill.height();
        painter.fillPath(rounded(pill.translated(0, 5), 10), black(0.3));
        painter.fillPath(rounded(pill, 10), black(0.7));
        ui::drawSpinner(painter, QRectF(pill.left() + 16, pill.top(), 16, height), 16, spinnerStep_, Qt::white);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(pill.adjusted(16 + 16 + 12, 0, -16, 0), Qt::AlignVCenter | Qt::AlignLeft, qtText(look.stateText));
    }
    (void)scale;
}

void VMDisplayView::mousePressEvent(QMouseEvent* event)
{
    // The Start or Resume button covers the whole tile.
    if (event->button() == Qt::LeftButton && isStartableState(record_.state) &&
        tileRect().contains(event->position().toPoint()))
        pressStartOverlay();
    QWidget::mousePressEvent(event);
}

void VMDisplayView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) openRunnerWindow(library_, record_.id());
    QWidget::mouseDoubleClickEvent(event);
}

bool VMDisplayView::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        const auto look = displayTileLook(record_.state);
        if (look.startTitle) QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), qtText(*look.startTitle), this);
        else QToolTip::hideText();
        return true;
    }
    return QWidget::event(event);
}

void VMDisplayView::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void VMDisplayView::dragMoveEvent(QDragMoveEvent* event)
{
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void VMDisplayView::dropEvent(QDropEvent* event)
{
    // Every drop counts as accepted; items that name no file are left out.
    std::vector<std::filesystem::path> files;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdString());
    event->acceptProposedAction();
    transferDroppedFiles(library_, record_.id(), files);
}

}  // namespace corvane::app
