/*
 * Draws a toolbar model with Qt widgets and keeps the two in step. The view registers as the
 * model's observer, turns its insert, remove and change notices into widget work, and sends clicks
 * back by identifier. Redrawing pulls the item's current look from the model, so the view keeps no
 * texts or states of its own. Either side may go first: the view's destructor detaches from the
 * model, and a model that is destroyed leaves the view with a null pointer that its methods check.
 */
#include "runner/window/widgets/toolbar_view.h"

#include <string>
#include <vector>

#include <QAction>
#include <QEvent>
#include <QFont>
#include <QFontMetricsF>
#include <QLabel>
#include <QPixmap>
#include <QTextDocument>
#include <QToolBar>
#include <QToolButton>

#include "platform/ui/models/icons.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "runner/window/toolbar_model.h"

namespace corvane::runner {

// Text that Qt wouldn't take for markup goes through untouched. The rest is escaped and wrapped in
// a paragraph that keeps its spacing, so the tip shows the characters themselves.
QString plainToolTip(const std::string& text) {
    const QString tip = QString::fromStdString(text);
    if (!Qt::mightBeRichText(tip)) return tip;
    // Escaping comes before the line breaks are put in; the other way round, the break tags would
    // be escaped too and show up as text.
    return "<p style='white-space:pre'>" + tip.toHtmlEscaped().replace('\n', "<br/>") + "</p>";
}

namespace {

namespace id = toolbar_item;

constexpr int kButtonWidth = 24;
constexpr int kButtonHeight = 18;
const QSize kIconSize(16, 16);

QString qstring(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The status label's font: the system font at 11 points, medium weight.
QFont statusFont(const QFont& base) {
    QFont font = base;
    font.setPixelSize(11);  // points of the layout are pixels here
    font.setWeight(QFont::Medium);
    return font;
}

// Gives an empty icon when there is no name or the image can't be drawn, so callers need no check.
// The colour is resolved against the given palette and fixed in the pixels, which is why a new
// palette calls for a new icon.
QIcon symbol(const std::string& name, NamedColour tint, double alpha, const QPalette& palette) {
    if (name.empty()) return QIcon();
    std::string shown = name;
    // Systems without the horizontal connector draw the plain one.
    if (shown == "cable.connector.horizontal" && !ui::IconLibrary::shared().file(shown)) shown = "cable.connector";
    // An untinted symbol takes the control's own colour, the label's of the
    // appearance: drawn as the file is (black), it vanished on a dark toolbar.
    const NamedColour colour = tint == NamedColour::none ? NamedColour::label : tint;
    // Drawn at 32 × 32 pixels and marked below with a ratio of 2, the symbol still measures 16 ×
    // 16 in the layout but stays sharp on a dense screen.
    const QImage image = ui::symbolImage(shown, kIconSize * 2, namedColour(colour, palette), alpha);
    if (image.isNull()) return QIcon();
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(2);
    return QIcon(pixmap);
}

QToolButton* makeButton(QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setIconSize(kIconSize);
    button->setFixedSize(kButtonWidth, kButtonHeight);
    // Clicking a toolbar button must not take the keyboard focus away from the widget that has it.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

class ToolbarView final : public QToolBar, public ToolbarObserver {
public:
    ToolbarView(RunnerToolbar& model, QWidget* parent) : QToolBar(parent), model_(&model) {
        setObjectName("RunnerToolbar");
        setMovable(false);
        setFloatable(false);
        setToolButtonStyle(Qt::ToolButtonIconOnly);
        setIconSize(kIconSize);
        const QFont font = statusFont(this->font());
        // The function is stored in the model, so it holds its own copy of the font and no pointer
        // to the view. It is set before the items are added, because their first redraw already
        // reads the label's width.
        model.measure = [font](std::string_view text) { return QFontMetricsF(font).horizontalAdvance(qstring(text)); };
        model.setObserver(this);
        for (const auto& identifier : model.items()) insertItem(items_.size(), identifier);
    }

    ~ToolbarView() override {
        if (model_ == nullptr) return;
        model_->setObserver(nullptr);
        // Puts the model's measure back to the one that needs no Qt font, as the model may live on
        // without a view.
        model_->measure = approximateTextWidth;
    }

    QWidget* itemWidget(std::string_view identifier) const {
        for (const auto& item : items_)
            if (item.identifier == identifier) return item.widget;
        return nullptr;
    }

    void toolbarItemInserted(std::size_t index, const std::string& identifier) override { insertItem(index, identifier); }

    void toolbarItemRemoved(std::size_t index, const std::string& identifier) override {
        // The index and the identifier must agree; a notice that doesn't fit the list is ignored,
        // so no other item is removed by mistake.
        if (index >= items_.size() || items_[index].identifier != identifier) return;
        // Taken out before the erase, which destroys the entry that holds the pointer.
        QAction* action = items_[index].action;
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
        removeAction(action);
        delete action;  // and the item's widget with it
    }

    void toolbarItemChanged(const std::string& identifier) override {
        for (auto& item : items_)
            if (item.identifier == identifier) redraw(item);
    }

    void toolbarDestroyed() override { model_ = nullptr; }

protected:
    // The symbols and the guest-tools label are tinted for the palette they
    // were drawn in: a change of appearance draws them again.
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
            for (auto& item : items_) redraw(item);
        QToolBar::changeEvent(event);
    }

private:
    // The pointers don't own anything; Qt's parents and the action do. A plain item's widget is
    // its button, the guest-tools widget is a container for button and label, and the flexible
    // space has no button, which redraw() takes as nothing to draw.
    struct Item {
        std::string identifier;
        QAction* action = nullptr;
        QWidget* widget = nullptr;
        QToolButton* button = nullptr;  // the agent icon for guest tools
        QLabel* label = nullptr;        // guest tools only
    };

    void insertItem(std::size_t index, const std::string& identifier) {
        Item item;
        item.identifier = identifier;
        if (identifier == id::flexibleSpace) {
            item.widget = new QWidget(this);
            item.widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        } else if (identifier == id::guestTools) {
            item.widget = new QWidget(this);
            item.widget->setFixedSize(88, kButtonHeight);
            item.button = makeButton(item.widget);
            item.button->setGeometry(0, 0, kButtonWidth, kButtonHeight);
            item.label = new QLabel(item.widget);
            item.label->setFont(statusFont(font()));
            item.label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            item.label->setWordWrap(false);
            item.label->setTextFormat(Qt::PlainText);
            // The label starts at 21 and is 67 wide, which fills the container's 88. These are
            // starting values: redraw() replaces both widths with the model's.
            item.label->setGeometry(21, 1, 67, 16);
        } else {
            item.button = makeButton(this);
            item.widget = item.button;
            // The lambda outlives this call, so it keeps its own copy of the identifier. The
            // button is the connection's context, so the connection ends with it.
            const std::string clicked = identifier;
            QObject::connect(item.button, &QToolButton::clicked, item.button, [this, clicked] {
                if (model_ != nullptr) model_->click(clicked);
            });
        }
        item.widget->setObjectName(qstring(identifier));
        // An index past the end appends: with 3 items, 5 becomes 3, no action stands behind it,
        // and addWidget is used. items_ thus stays in the order of the toolbar's actions.
        index = std::min(index, items_.size());
        QAction* before = index < items_.size() ? items_[index].action : nullptr;
        item.action = before != nullptr ? insertWidget(before, item.widget) : addWidget(item.widget);
        items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), item);
        // The stored entry is redrawn after its action is set, since redraw() writes to that
        // action.
        redraw(items_[index]);
    }

    void redraw(Item& item) {
        if (model_ == nullptr || item.button == nullptr) return;
        const auto look = model_->look(item.identifier);
        if (!look) return;
        item.action->setText(qstring(look->label));
        item.action->setIconText(qstring(look->paletteLabel));
        if (item.label != nullptr) {
            const GuestToolsLook tools = model_->guestTools();
            item.label->setText(qstring(tools.labelText));
            QPalette labelPalette = item.label->palette();
            // The colour is resolved against the toolbar's palette, not the label's, which already
            // carries the tint of the last redraw.
            labelPalette.setColor(QPalette::WindowText, namedColour(tools.labelColour, palette()));
            item.label->setPalette(labelPalette);
            item.label->setGeometry(21, 1, static_cast<int>(tools.labelWidth), 16);
            // A width of 0 hides the label, leaving the container at the width the model gives for
            // the icon.
            item.label->setVisible(tools.labelWidth > 0);
            item.widget->setFixedWidth(static_cast<int>(tools.containerWidth));
            item.widget->setToolTip(plainToolTip(tools.itemToolTip));
            item.widget->setAccessibleName(qstring(look->paletteLabel));
        }
        item.button->setIcon(symbol(look->symbol, look->tint, look->alpha, palette()));
        // The button covers its item, so it falls back to the item's tip when it has none of its
        // own.
        const std::string& tip = look->buttonToolTip.empty() ? look->itemToolTip : look->buttonToolTip;
        item.button->setToolTip(plainToolTip(tip));
        item.button->setAccessibleName(qstring(look->accessibilityDescription));
        item.button->setEnabled(look->enabled);
    }

    RunnerToolbar* model_;
    std::vector<Item> items_;
};

}  // namespace

QToolBar* makeToolbarView(RunnerToolbar& toolbar, QWidget* parent) { return new ToolbarView(toolbar, parent); }

QWidget* toolbarItemWidget(QToolBar* view, std::string_view identifier) {
    // The cast gives null for a null pointer or a toolbar of another class, and both end in a null
    // result.
    const auto* toolbar = dynamic_cast<ToolbarView*>(view);
    return toolbar != nullptr ? toolbar->itemWidget(identifier) : nullptr;
}

}  // namespace corvane::runner
