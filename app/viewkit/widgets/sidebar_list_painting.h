// What the delegates of the templates and storage lists draw with: text in a
// named style and colour, elided on one line; symbols tinted by name; the
// capsule badges; the section headers.
#pragma once

#include <optional>
#include <string_view>

#include <QPainter>
#include <QRect>
#include <QString>

#include "app/viewkit/text_size.h"
#include "platform/ui/named_colour.h"

class QPalette;

namespace corvane::app {

QString qtString(std::string_view text);

// One line in the style, elided where `elide` says; returns the width used.
int drawTextLine(QPainter& painter, const QRect& rect, std::string_view text, TextStyle style,
                 ui::NamedColour colour, const QPalette& palette, std::optional<FontWeight> weight = std::nullopt,
                 Qt::TextElideMode elide = Qt::ElideRight, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter,
                 bool monospacedDigits = false);
// The height of one line of the style at the current text scale.
int lineHeight(TextStyle style, std::optional<FontWeight> weight = std::nullopt);
int textWidth(std::string_view text, TextStyle style, std::optional<FontWeight> weight = std::nullopt);

// The symbol, `size` points square, centred in `rect`, tinted.
void drawSymbol(QPainter& painter, const QRect& rect, std::string_view symbol, int size, ui::NamedColour tint,
                const QPalette& palette, double opacity = 1.0);

// A capsule of text (caption2, semibold) padded 5 by 1, filled with `fill`
// at 0.15; returns its width.
int drawBadge(QPainter& painter, QPoint leftCentre, std::string_view text, ui::NamedColour textColour,
              ui::NamedColour fill, const QPalette& palette);
int badgeWidth(std::string_view text);

// A list section's header text.
void drawSectionHeader(QPainter& painter, const QRect& rect, std::string_view text, const QPalette& palette);

}  // namespace corvane::app
