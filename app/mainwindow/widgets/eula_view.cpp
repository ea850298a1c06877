/*
 * Draws the licence text in a centred card and lets the user accept it or quit. Scrolling,
 * resizing and loading all lead to `reportGeometry`, which tells the gate model how far the text
 * has been seen; when the model reports a change, `refresh` copies its state to the page, the hint
 * and the Agree button. The widgets hold no reading state of their own. The decision leaves
 * through the two callbacks given at construction, acceptance carrying the model's hash of the
 * text.
 */
#include "app/mainwindow/widgets/eula_view.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/soft_shadow.h"

namespace corvane::app {

namespace {

constexpr int kCardMaxWidth = 760;
constexpr int kCardMaxHeight = 620;
// The margin also has to hold the shadow painted around the card: a spread of 16 and a drop of 6
// make 22, which fits within 28.
constexpr int kCardMargin = 28;
constexpr int kCardShadowSpread = 16;
constexpr int kCardShadowDrop = 6;

// The rounded card: secondary background, a hairline border inside it.
class Card : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // A pen of width 1 is centred on its path, so the half-point inset puts the border on
        // whole pixels. In a card 100 wide the path runs from 0.5 to 99.5 and the line covers 0 to
        // 1 and 99 to 100; without the inset its outer half would be clipped and the rest blurred.
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        painter.fillPath(path, ui::namedColour(ui::NamedColour::controlBackground, palette()));
        painter.setPen(QPen(ui::namedColour(ui::NamedColour::quaternaryLabel, palette()), 1));
        painter.drawPath(path);
    }
};

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    QPalette palette = line->palette();
    // A plain `QFrame` line is drawn in the `WindowText` role, so this is the role that colours
    // it.
    palette.setColor(QPalette::WindowText, ui::namedColour(ui::NamedColour::separator, parent->palette()));
    line->setPalette(palette);
    return line;
}

}  // namespace

EULAViewWidget::EULAViewWidget(std::function<void(const std::string&)> onAccept, std::function<void()> onDecline,
                               QWidget* parent)
    : QWidget(parent), onAccept_(std::move(onAccept)), onDecline_(std::move(onDecline))
{
    setObjectName("EULAView");
    setFocusPolicy(Qt::StrongFocus);

    card_ = new Card(this);
    card_->setMaximumSize(kCardMaxWidth, kCardMaxHeight);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(kCardMargin, kCardMargin, kCardMargin, kCardMargin);
    outer->addWidget(card_, 0, Qt::AlignCenter);

    auto* column = new QVBoxLayout(card_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 20, 20, 20);
    header->setSpacing(12);
    header->addWidget(applicationIconLabel(44, card_));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(styledLabel("End User License Agreement", TextStyle::title2, ui::NamedColour::label, card_,
                                  false, FontWeight::semibold));
    titles->addWidget(styledLabel("Please read and accept this agreement to use Corvane.", TextStyle::subheadline,
                                  ui::NamedColour::secondaryLabel, card_));
    header->addLayout(titles);
    header->addStretch(1);
    column->addLayout(header);
    column->addWidget(divider(card_));

    body_ = new QStackedWidget(card_);
    auto* unavailable = unavailablePanel(
        "Agreement Unavailable", "exclamationmark.triangle",
        "Corvane couldn't load its license agreement, so it can't be accepted. Please reinstall Corvane.", body_);
    unavailable->setAutoFillBackground(true);
    QPalette textBackground = unavailable->palette();
    textBackground.setColor(QPalette::Window, ui::namedColour(ui::NamedColour::textBackground, palette()));
    unavailable->setPalette(textBackground);
    // First page, index 0: `refresh` shows it while the model has no text. The order of the two
    // `addWidget` calls on `body_` is what `refresh` relies on.
    body_->addWidget(unavailable);

    scroll_ = new QScrollArea(body_);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Needs `scroll_`, so it can't run any earlier. `changeEvent` calls it again when the palette
    // changes.
    styleScrollBar();
    text_ = new QLabel(scroll_);
    text_->setObjectName("EULAText");
    // Plain text keeps Qt from guessing a format and reading angle brackets in the agreement as
    // markup.
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text_->setMargin(20);
    text_->setFont(qtFont(TextStyle::callout, currentTextScale(), std::nullopt, false, true));
    text_->setAutoFillBackground(true);
    text_->setPalette(textBackground);
    scroll_->setWidget(text_);
    // Second page, index 1, shown once a text is loaded.
    body_->addWidget(scroll_);
    column->addWidget(body_, 1);
    column->addWidget(divider(card_));

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(20, 20, 20, 20);
    footer->setSpacing(12);
    quit_ = new QPushButton("Quit", card_);
    footer->addWidget(quit_);
    footer->addStretch(1);
    hint_ = styledLabel("Scroll to the end to continue", TextStyle::caption, ui::NamedColour::secondaryLabel, card_);
    footer->addWidget(hint_);
    // Qt reads a single & as a mnemonic mark.
    agree_ = new QPushButton("Agree && Continue", card_);
    agree_->setDefault(true);
    footer->addWidget(agree_);
    column->addLayout(footer);

    QObject::connect(quit_, &QPushButton::clicked, this, [this] {
        if (onDecline_) onDecline_();
    });
    QObject::connect(agree_, &QPushButton::clicked, this, [this] {
        // The model is asked again at the moment of the click, so acceptance rests on its state
        // and not just on the button's. The hash handed on is the one the model holds for the
        // loaded text.
        if (model_.agreeEnabled() && onAccept_) onAccept_(model_.hash());
    });
    QObject::connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { reportGeometry(); });
    // The range changes when the text is wrapped anew or the viewport changes height, which can
    // move the end of the text while the scroll value stays the same.
    QObject::connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { reportGeometry(); });
    // Sets the state before loading: the unavailable page stays up until `loadAgreement` brings a
    // text.
    refresh();
}

// The model is loaded first because the label, the page and the button all follow from it. A text
// short enough to fit may cause no scroll bar signal at all, so the geometry is reported
// explicitly at the end. Without a text the label is left alone and the unavailable page is shown.
void EULAViewWidget::loadAgreement(const std::optional<std::filesystem::path>& file)
{
    model_.setLoaded(EULAView::loadAgreement(file));
    if (model_.text()) text_->setText(QString::fromStdString(*model_.text()));
    refresh();
    reportGeometry();
}

void EULAViewWidget::reportGeometry()
{
    if (!model_.text()) return;
    // The scroll area sizes the text to its width; resizing the text here
    // (to its unwrapped size hint) would fight it, and the scroll bar would
    // lose the place the user scrolled to.
    const int wrapped = text_->heightForWidth(scroll_->viewport()->width());
    // The larger height counts, because the label may not have been laid out yet. With a label
    // still 30 high, a wrapped height of 4000 and a viewport of 400, the content is 4000 and the
    // visible bottom 400; taking 30 would make the text look read at once.
    const double contentHeight = std::max(text_->height(), wrapped);
    // The lowest line of the text in view: scrolled to 3600 in a viewport of 400, this is 4000,
    // the end of a text 4000 high.
    const double visibleBottom = scroll_->verticalScrollBar()->value() + scroll_->viewport()->height();
    if (model_.reportGeometry(contentHeight, visibleBottom)) refresh();
}

void EULAViewWidget::refresh()
{
    body_->setCurrentIndex(model_.text() ? 1 : 0);
    hint_->setVisible(model_.showsScrollHint());
    agree_->setEnabled(model_.agreeEnabled());
}

// Handles keys that reach this widget itself or that a focused child passed on. Both shortcuts go
// through the buttons' `click`, so they share the buttons' handlers. Return is swallowed even
// while Agree is disabled and doesn't travel on to a parent.
void EULAViewWidget::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        quit_->click();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (agree_->isEnabled()) agree_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

// The outer layout centres the card and would give it no more than its size hint, so its size is
// fixed here. A width of 600 gives 600 - 56 = 544, a width of 1000 gives the maximum of 760, and a
// height of 50 would give -6 and is raised to 0. The geometry is reported last, as a taller
// viewport may bring the end of the text into view.
void EULAViewWidget::resizeEvent(QResizeEvent* event)
{
    // The card takes the room it may, up to its largest size.
    card_->setFixedSize(std::max(0, std::min(kCardMaxWidth, width() - 2 * kCardMargin)),
                        std::max(0, std::min(kCardMaxHeight, height() - 2 * kCardMargin)));
    QWidget::resizeEvent(event);
    reportGeometry();
}

// The scroll bar tells how far the user has read, so its thumb must stand
// out: a bar in the secondary text colour on the text's own background (the
// style's light thumb on a grey groove read as a thumb at the top).
void EULAViewWidget::styleScrollBar()
{
    // The form with alpha is needed because a plain `#RRGGBB` name would turn a translucent colour
    // opaque.
    const auto css = [](const QColor& colour) { return colour.name(QColor::HexArgb); };
    const QColor groove = ui::namedColour(ui::NamedColour::textBackground, palette());
    const QColor thumb = ui::namedColour(ui::NamedColour::tertiaryLabel, palette());
    scroll_->verticalScrollBar()->setStyleSheet(
        QString("QScrollBar:vertical { background: %1; width: 12px; margin: 0; }"
                "QScrollBar::handle:vertical { background: %2; border-radius: 3px; min-height: 32px; margin: 2px 3px; }"
                "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(css(groove), css(thumb)));
}

void EULAViewWidget::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Palette events can come before the constructor has made the scroll area, hence the null
    // check.
    if (event->type() == QEvent::PaletteChange && scroll_) styleScrollBar();
}

// Children are painted after their parent, so the card covers the part of the shadow that lies
// beneath it.
void EULAViewWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), ui::namedColour(ui::NamedColour::windowBackground, palette()));
    // The card's shadow, painted here rather than by an effect on the card:
    // an effect would draw the text's scroll bar from a stale picture.
    ui::drawSoftShadow(painter, card_->geometry(), kCardShadowSpread, kCardShadowDrop,
                       ui::namedColour(ui::NamedColour::shadow, palette()));
}

}  // namespace corvane::app
