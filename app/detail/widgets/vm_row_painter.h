// A VM's row of the sidebar's VM list, painted by the list's delegate (no
// widget per row): the guest icon with its state dot, the name with its
// symbols, and the state line. Sizes are points times the text scale.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QPoint>
#include <QRect>

#include "app/detail/vm_row.h"

class QPainter;

namespace corvane::app {

// The row's height: 2 above and below the taller of the 34-point icon box
// and the two text lines.
int vmRowHeight(double scale);
// A selected row (`selected`, on the selection's colour) draws its secondary
// texts in the selection's text colour, so that they read on it.
void paintVMRow(QPainter& painter, const QRect& rect, const VMRowContent& row, const QPalette& palette,
                double scale, bool selected = false);

// The part of a painted row under a point, for its help texts.
enum class VMRowPart { none, icon, stateDot, name, autoStart, diskSharing, stateLine };
VMRowPart vmRowPartAt(const VMRowContent& row, const QRect& rect, QPoint point, double scale);
// The help text of that part: the state's label on the dot, the symbols'
// own texts; none elsewhere.
std::optional<std::string> vmRowHelp(const VMRowContent& row, VMRowPart part);

// A VM's guest icon at `size` points square: its image from the bundle's
// icons, else the stand-in symbol tinted in the secondary colour.
QImage guestIconPicture(const std::string& iconName, std::string_view fallbackSymbol, int size,
                        const QPalette& palette);

// The green "AUTO-START" capsule the VM detail header shows after the name.
QLabel* makeAutoStartBadge(double scale, QWidget* parent);

}  // namespace corvane::app
