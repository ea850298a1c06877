#include "platform/ui/login_items_window.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/launchd/login_items.h"
#include "platform/launchd/login_items_page.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::ui {

namespace {

using launchd::LoginItemRow;

std::mutex gBundleMutex;
std::optional<std::filesystem::path>& bundleSetting()
{
    static std::optional<std::filesystem::path> bundle;
    return bundle;
}

launchd::LoginItemsPage page()
{
    std::lock_guard guard(gBundleMutex);
    return launchd::LoginItemsPage(bundleSetting());
}

QString text(const std::string& value) { return QString::fromStdString(value); }

// The text colours are worked out from the window's palette (a label's own
// holds the colour it was given).
void setTextColour(QWidget* widget, NamedColour colour, const QPalette& base)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, namedColour(colour, base));
    widget->setPalette(palette);
}

QLabel* label(const QString& value, NamedColour colour, QWidget* parent, qreal scale = 1.0, bool bold = false)
{
    auto* shown = new QLabel(value, parent);
    QFont font = shown->font();
    // The application's font may be set in pixels rather than points.
    if (scale != 1.0 && font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * scale);
    else if (scale != 1.0 && font.pixelSize() > 0) font.setPixelSize(std::max(1, qRound(font.pixelSize() * scale)));
    if (bold) font.setWeight(QFont::DemiBold);
    shown->setFont(font);
    // The window's palette: while a new appearance spreads over the window,
    // its own is the first to have it.
    setTextColour(shown, colour, parent->window()->palette());
    return shown;
}

// The page's switch: a rounded track, the accent colour while on, with its
// knob at the end it points to.
class ItemSwitch : public QAbstractButton {
public:
    explicit ItemSwitch(QWidget* parent) : QAbstractButton(parent)
    {
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }
    QSize sizeHint() const override { return {38, 22}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
        const qreal radius = track.height() / 2;
        QColor fill = isChecked() ? namedColour(NamedColour::accent, palette())
                                  : namedColour(NamedColour::systemGray, palette());
        if (!isChecked()) fill.setAlphaF(0.45);
        if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.45);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(track, radius, radius);
        const qreal knob = track.height() - 4;
        const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
        QColor knobColour(Qt::white);
        if (!isEnabled()) knobColour.setAlphaF(0.8);
        painter.setBrush(knobColour);
        painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
        if (hasFocus()) {
            QPen focus(namedColour(NamedColour::accent, palette()));
            focus.setWidthF(1.5);
            painter.setPen(focus);
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius + 1, radius + 1);
        }
    }
};

// A group of rows on the control background, drawn with rounded corners.
class Card : public QWidget {
public:
    explicit Card(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(namedColour(NamedColour::separator, palette()), 1));
        painter.setBrush(namedColour(NamedColour::controlBackground, palette()));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
};

// A line between two rows, in the separator colour of the appearance.
class RowSeparator : public QWidget {
public:
    explicit RowSeparator(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), namedColour(NamedColour::separator, window()->palette()));
    }
};

class LoginItemsWindow : public QWidget {
public:
    LoginItemsWindow()
    {
        setObjectName("LoginItemsWindow");
        setWindowTitle("Login Items");
        setAttribute(Qt::WA_DeleteOnClose);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(24, 20, 24, 24);
        column->setSpacing(8);
        auto* heading = fixed(label("Login Items", NamedColour::label, this, 1.45, true), NamedColour::label);
        heading->setObjectName("LoginItemsHeading");
        column->addWidget(heading);
        column->addSpacing(6);
        openAtLogin_ = section("Open at Login", "Opened by itself each time you log in.", column);
        column->addSpacing(10);
        background_ = section("Allow in the Background", "Runs while Corvane's windows are closed.", column);
        error_ = fixed(label({}, NamedColour::systemRed, this), NamedColour::systemRed);
        error_->setObjectName("LoginItemsError");
        error_->setWordWrap(true);
        error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        suggestion_ = fixed(label({}, NamedColour::secondaryLabel, this, 0.92), NamedColour::secondaryLabel);
        suggestion_->setObjectName("LoginItemsSuggestion");
        suggestion_->setWordWrap(true);
        suggestion_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addSpacing(4);
        column->addWidget(error_);
        column->addWidget(suggestion_);
        column->addStretch(1);
        error_->hide();
        suggestion_->hide();
        setMinimumWidth(460);
        reload();
    }

    bool busy() const { return !pending_.empty(); }

    // Reads every item again and shows it. The rows stay the widgets they
    // are (a switch under the pointer keeps its press, as when the click
    // that activates the window lands on it); only an item not shown before
    // gets a row.
    void reload()
    {
        for (const auto& row : page().rows()) {
            auto shown = rows_.find(row.identifier);
            if (shown == rows_.end()) shown = rows_.emplace(row.identifier, addRow(row)).first;
            update(shown->second, row);
        }
        fitContent();
    }

    void switchTurned(const std::string& identifier, bool on)
    {
        if (pending_.contains(identifier)) return;
        pending_[identifier] = on;
        showError(nullptr);
        reload();
        dispatch::Queue::global().post([identifier, on] {
            std::optional<std::pair<std::string, std::string>> failure;
            try {
                page().setOn(identifier, on);
            } catch (const platform::Error& error) {
                failure = std::pair(error.localizedDescription(), error.recoverySuggestion().value_or(""));
            } catch (const std::exception& error) {
                failure = std::pair(std::string(platform::describeError(error)), std::string("Try again."));
            }
            dispatch::Queue::main().post([identifier, failure] {
                auto* window = static_cast<LoginItemsWindow*>(loginItemsWindow());
                if (window) window->switched(identifier, failure);
            });
        });
    }

    void switched(const std::string& identifier, const std::optional<std::pair<std::string, std::string>>& failure)
    {
        pending_.erase(identifier);
        if (failure || pending_.empty()) showError(failure ? &*failure : nullptr);
        reload();
    }

protected:
    void changeEvent(QEvent* event) override
    {
        QWidget::changeEvent(event);
        // Back from another window, where the state may have changed.
        if (event->type() == QEvent::ActivationChange && isActiveWindow()) reload();
        // Another appearance: the texts take its colours.
        if (event->type() == QEvent::PaletteChange) {
            for (const auto& [shown, colour] : fixed_) setTextColour(shown, colour, palette());
            reload();
        }
    }

private:
    struct Row {
        QLabel* status = nullptr;
        QAbstractButton* toggle = nullptr;
    };

    // A label whose colour follows the appearance.
    QLabel* fixed(QLabel* shown, NamedColour colour)
    {
        fixed_.emplace_back(shown, colour);
        return shown;
    }

    QWidget* section(const QString& title, const QString& caption, QVBoxLayout* column)
    {
        column->addWidget(fixed(label(title, NamedColour::label, this, 1.05, true), NamedColour::label));
        column->addWidget(fixed(label(caption, NamedColour::secondaryLabel, this, 0.92), NamedColour::secondaryLabel));
        auto* card = new Card(this);
        auto* rows = new QVBoxLayout(card);
        rows->setContentsMargins(14, 6, 14, 6);
        rows->setSpacing(0);
        column->addWidget(card);
        return card;
    }

    Row addRow(const LoginItemRow& row)
    {
        QWidget* container = row.section == LoginItemRow::Section::openAtLogin ? openAtLogin_ : background_;
        if (container->layout()->count() > 0) {
            auto* line = new RowSeparator(container);
            container->layout()->addWidget(line);
            line->show();
        }
        auto* widget = new QWidget(container);
        widget->setObjectName(text("LoginItemRow:" + row.identifier));
        auto* line = new QHBoxLayout(widget);
        line->setContentsMargins(0, 8, 0, 8);
        line->setSpacing(12);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* title = fixed(label(text(row.title), NamedColour::label, widget, 1.0, true), NamedColour::label);
        title->setObjectName(text("LoginItemTitle:" + row.identifier));
        texts->addWidget(title);
        texts->addWidget(fixed(label(text(row.detail), NamedColour::secondaryLabel, widget, 0.92), NamedColour::secondaryLabel));
        line->addLayout(texts, 1);

        Row shown;
        shown.status = label({}, NamedColour::secondaryLabel, widget, 0.92);
        shown.status->setObjectName(text("LoginItemStatus:" + row.identifier));
        line->addWidget(shown.status, 0, Qt::AlignVCenter);
        shown.toggle = new ItemSwitch(widget);
        shown.toggle->setObjectName(text("LoginItemSwitch:" + row.identifier));
        shown.toggle->setAccessibleName(text(row.title));
        const std::string identifier = row.identifier;
        QObject::connect(shown.toggle, &QAbstractButton::clicked, this,
                         [this, identifier](bool on) { switchTurned(identifier, on); });
        line->addWidget(shown.toggle, 0, Qt::AlignVCenter);
        container->layout()->addWidget(widget);
        // Shown now, not on the layout's next turn, so the window is
        // measured and read with its new row.
        widget->show();
        return shown;
    }

    void update(const Row& shown, const LoginItemRow& row)
    {
        const auto pending = pending_.find(row.identifier);
        const bool busy = pending != pending_.end();
        std::string statusText = launchd::loginItemStatusText(row);
        if (busy) statusText = row.kind == LoginItemRow::Kind::daemon ? "Asking for approval\u2026" : "Switching\u2026";
        shown.status->setText(text(statusText));
        setTextColour(shown.status,
                      !busy && row.status == launchd::ServiceStatus::requiresApproval ? NamedColour::systemOrange
                                                                                       : NamedColour::secondaryLabel,
                      palette());
        shown.toggle->setChecked(busy ? pending->second : row.isOn());
        shown.toggle->setEnabled(!busy && row.canSwitch());
    }

    // As tall as the rows and the error need at the window's width; the
    // width the user gave it stays.
    void fitContent()
    {
        if (!isVisible()) {
            adjustSize();
            return;
        }
        layout()->activate();
        const int needed = hasHeightForWidth() ? heightForWidth(width()) : sizeHint().height();
        if (needed > height()) resize(width(), needed);
    }

    void showError(const std::pair<std::string, std::string>* failure)
    {
        error_->setText(failure ? text(failure->first) : QString());
        suggestion_->setText(failure ? text(failure->second) : QString());
        error_->setVisible(failure != nullptr);
        suggestion_->setVisible(failure != nullptr && !failure->second.empty());
    }

    QWidget* openAtLogin_ = nullptr;
    QWidget* background_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* suggestion_ = nullptr;
    std::vector<std::pair<QLabel*, NamedColour>> fixed_;
    std::map<std::string, Row> rows_;
    // The switches whose change is under way, with the state asked for.
    std::map<std::string, bool> pending_;
};

QPointer<LoginItemsWindow>& current()
{
    static QPointer<LoginItemsWindow> window;
    return window;
}

}  // namespace

QWidget* showLoginItemsWindow()
{
    auto& window = current();
    if (!window) {
        ensureApplication();
        window = new LoginItemsWindow();
    } else {
        window->reload();
    }
    if (window->isMinimized()) window->showNormal();
    else window->show();
    window->raise();
    window->activateWindow();
    return window;
}

QWidget* loginItemsWindow() { return current().data(); }

bool loginItemsWindowBusy() { return current() && current()->busy(); }

void setLoginItemsBundle(std::optional<std::filesystem::path> bundle)
{
    std::lock_guard guard(gBundleMutex);
    bundleSetting() = std::move(bundle);
}

void installLoginItemsWindowOpener()
{
    launchd::setLoginItemsWindowOpener([] {
        if (dispatch::isMainThread()) {
            if (hasApplication()) showLoginItemsWindow();
            return;
        }
        dispatch::Queue::main().post([] {
            if (hasApplication()) showLoginItemsWindow();
        });
    });
}

void removeLoginItemsWindowOpener() { launchd::setLoginItemsWindowOpener(nullptr); }

}  // namespace corvane::ui
