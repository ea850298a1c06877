// Icons drawn with Qt from the icon library's SVG files. An unknown name or a
// file that doesn't load as an SVG gives a null image or icon.
#pragma once

#include <filesystem>
#include <string_view>

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QSize>

#include "platform/ui/models/icons.h"

namespace corvane::ui {

// The SVG at `file` drawn at `size` (device pixels), transparent around the
// drawing; null when the file doesn't load as an SVG.
QImage renderIconFile(const std::filesystem::path& file, QSize size);

// The symbol `name` of `library` at `size`, its drawing filled with `tint`
// when the colour is valid, at `alpha` opacity (0 to 1).
QImage symbolImage(std::string_view name, QSize size, QColor tint = QColor(), double alpha = 1.0,
                   const IconLibrary& library = IconLibrary::shared());
// Needs the Qt application (ensureApplication()).
QIcon symbolIcon(std::string_view name, const IconLibrary& library = IconLibrary::shared());

}  // namespace corvane::ui
