// Writes Corvane's menu entry (platform/ui/models/desktop_entry.h) for an
// installed tree: the entry starting the tree's Corvane, and the tree's
// application icon drawn in every hicolor size and copied as the scalable one.
#pragma once

#include <filesystem>

#include "platform/ui/models/desktop_entry.h"

namespace corvane::ui {

// `bundle` is the installed tree (…/Corvane.app). Each file is replaced
// whole. Throws DesktopEntryError.
void installDesktopEntry(const std::filesystem::path& bundle, const std::filesystem::path& dataFolder);

}  // namespace corvane::ui
