// The Qt drawing of the window's toolbar and the colours of the window's
// models. Thin: every text, symbol and flag comes from the model.
#pragma once

#include <string>
#include <string_view>

#include <QColor>
#include <QPalette>
#include <QString>

#include "platform/ui/qt_named_colour.h"

#include "runner/window/toolbar_colours.h"

class QToolBar;
class QWidget;

namespace corvane::runner {

class RunnerToolbar;

using ui::namedColour;

// A tool tip that shows `text` as it is. Qt takes a tip that looks like
// markup for rich text, and these texts carry names the guest chose.
QString plainToolTip(const std::string& text);

// A Qt toolbar over `toolbar`: icon-only buttons of 24 × 18, the guest-tools
// item with its status label, and a stretch for the flexible space; items
// are added and removed as the model's list changes, and clicks go to the
// model. The model's guest-tools label is measured with the view's font.
// The toolbar belongs to `parent`; it forgets a model that goes first.
QToolBar* makeToolbarView(RunnerToolbar& toolbar, QWidget* parent = nullptr);

// The widget that draws the item in a toolbar made above (the anchor of its
// popover); null when the toolbar holds no such item.
QWidget* toolbarItemWidget(QToolBar* view, std::string_view identifier);

}  // namespace corvane::runner
