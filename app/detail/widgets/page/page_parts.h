// The small widgets the page's views share: the overview's card frame, the
// information and copy rows, the statistics tiles, labels in the scaled text
// styles, symbols in their 18-point boxes. Sizes are points times the text
// scale where text is involved.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <QFont>
#include <QIcon>
#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include <asio/awaitable.hpp>

#include "app/detail/overview_cards.h"
#include "app/viewkit/text_size.h"
#include "app/viewkit/widgets/card_views.h"
#include "platform/ui/named_colour.h"

class QAbstractButton;
class QPushButton;
class QScrollArea;

namespace corvane::app::page_parts {

// Runs `work` on the main queue, on a task of its own: what a button of the
// page starts.
void spawnMain(asio::awaitable<void> work);

QFont pageFont(TextStyle style, std::optional<FontWeight> weight = std::nullopt, bool monospaced = false);
// A plain-text label; `wrap` lets it take the lines it needs.
QLabel* pageLabel(std::string_view text, TextStyle style, ui::NamedColour colour, QWidget* parent,
                  std::optional<FontWeight> weight = std::nullopt, bool selectable = false, bool wrap = false);
// A symbol `size` points square, tinted; drawn once per name, size and
// colour (the page is rebuilt often, its symbols are few).
QLabel* pageSymbol(std::string_view name, int size, ui::NamedColour tint, QWidget* parent);
// A symbol centred in an 18-point box.
QLabel* symbolBox(std::string_view name, ui::NamedColour tint, QWidget* parent, int size = 14);
// A circle of 7 points in that colour.
QLabel* statusDot(ui::NamedColour colour, QWidget* parent, int size = 7);
QWidget* hintLabel(std::string_view symbol, std::string_view text, QWidget* parent);
void tintButton(QAbstractButton* button, ui::NamedColour colour);
// A button's symbol in the label colour of the appearance shown.
QIcon buttonSymbol(std::string_view name);
// A vertical scroll area without a frame, its content as wide as it.
QScrollArea* pageScrollArea(QWidget* parent);

// The frame of every overview section: the title, then the content's rows
// 10 apart, 14 inside, on the background's secondary level (radius 10).
class OverviewCard : public DashboardCard {
public:
    OverviewCard(std::string_view title, QWidget* parent);
    QVBoxLayout* content() const { return content_; }

private:
    QVBoxLayout* content_;
};

// A rounded rectangle filled with a colour at an opacity (the notices).
class TintedCard : public QFrame {
public:
    TintedCard(ui::NamedColour colour, double opacity, int radius, QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ui::NamedColour colour_;
    double opacity_;
    int radius_;
};

// Symbol, label, flexible space, the value selectable and wrapping.
QWidget* infoRow(const InfoRowContent& row, QWidget* parent);
// A title over a caption detail.
QWidget* titleAndDetail(std::string_view title, std::string_view detail, QWidget* parent);
// A plain button "Click to copy": the label, the monospaced value, the copy
// symbol or the green check while `copied`.
QWidget* copyableRow(const CopyRowContent& row, bool copied, QWidget* parent, std::function<void()> copy);
QWidget* statTile(const StatTileContent& tile, QWidget* parent);
// Shows a tile's new figures in the widgets statTile made for it: only the
// parts whose figure changed are drawn again. The tile must have been made
// for content of the same shape (liveTileShape).
void updateStatTile(QWidget* card, const StatTileContent& tile);
// What decides a stat tile's widgets, as text: a sparkline or none, a
// figure or the dash.
std::string liveTileShape(const StatTileContent& tile);
QWidget* storageTileView(const StorageTileContent& tile, QWidget* parent);

}  // namespace corvane::app::page_parts
