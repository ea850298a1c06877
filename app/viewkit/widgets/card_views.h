// The cards the dashboard and a VM's page are made of, as widgets over the
// plain values of card_blocks.h: the titled panel, the metric line, the
// capacity bar and the summary tile, and the few text helpers they share.
// Sizes are the design's points, one device-independent pixel each, times
// the application's text scale where text is involved.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "app/viewkit/card_blocks.h"
#include "app/viewkit/text_size.h"
#include "platform/ui/named_colour.h"

class QGridLayout;

namespace corvane::app {

// The application's text scale, read from its root font.
double dashboardTextScale();
QString qtText(std::string_view text);
// A plain-text label in a text style and colour.
QLabel* dashboardLabel(std::string_view text, TextStyle style, ui::NamedColour colour, QWidget* parent,
                       std::optional<FontWeight> weight = std::nullopt, bool selectable = false);
void tintLabel(QLabel* label, ui::NamedColour colour);
// A figure that changes with every sample (one line, not wrapped): the label
// keeps its text's own size fixed, so that a new figure of the same width
// redraws the label alone. A label's new text otherwise asks the whole page
// to lay out again, which redraws every word-wrapped label on it and, in a
// scroll area, its scroll bars. A new text size is taken at once: the label
// fits its text again when its font changes.
void setFigureText(QLabel* label, const QString& text);
// A symbol `size` points square, tinted.
QLabel* dashboardSymbol(std::string_view name, int size, ui::NamedColour tint, QWidget* parent);

// A rounded card of the background's secondary level (radius 8 or 10).
class DashboardCard : public QFrame {
public:
    DashboardCard(int radius, QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int radius_;
};

// The titled card around each panel: the title with its symbol, then the
// content's rows, 10 apart, 14 inside.
class DashboardPanel : public DashboardCard {
public:
    DashboardPanel(std::string_view title, std::string_view systemImage, QWidget* parent);
    QVBoxLayout* content() const { return content_; }

private:
    QVBoxLayout* content_;
};

// A grid of title and value pairs, 16 between columns and 8 between rows.
class MetricGrid : public QWidget {
public:
    explicit MetricGrid(QWidget* parent);
    // Rebuilt only when the lines differ.
    void setRows(const std::vector<std::vector<MetricLineContent>>& rows);
    // The value label of the line with that title (tests look at it).
    QLabel* valueLabel(std::string_view title) const;

private:
    QGridLayout* grid_;
    std::vector<std::vector<MetricLineContent>> rows_;
};

class CapacityBar : public QWidget {
public:
    explicit CapacityBar(QWidget* parent);
    void setContent(const CapacityBarContent& content);
    QLabel* usedLabel() const { return used_; }
    QLabel* noteLabel() const { return note_; }

private:
    class Track;
    CapacityBarContent content_;
    QLabel* title_;
    QLabel* used_;
    Track* track_;
    QLabel* note_;
};

class SummaryTile : public DashboardCard {
public:
    explicit SummaryTile(QWidget* parent);
    void setContent(const SummaryTileContent& content);
    QLabel* valueLabel() const { return value_; }

private:
    SummaryTileContent content_;
    QLabel* symbol_;
    QLabel* value_;
    QLabel* title_;
};

}  // namespace corvane::app
