// The file-manager icon of every VM bundle folder: the application's icon
// with the VM's guest icon as a badge in the bottom right corner and, for a
// template, a lock in the bottom left. Each bundle path remembers the
// signature of the icon set there ("bundleIcon.appliedByPath"), so that an
// icon is rendered once per change, not at every library load.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QRectF>

#include "app/networks/widgets/bundle_icons.h"
#include "models/config/vm_config.h"

class QPainter;

namespace corvane::platform {
class UserDefaults;
}

namespace corvane::app {

inline constexpr std::string_view kAppliedIconsKey = "bundleIcon.appliedByPath";
inline constexpr int kBundleIconVersion = 1;
inline constexpr int kBundleIconSides[] = {16, 32, 128, 256, 512};

namespace BundleIconDecorator {

// The resolved icon name, "#", "template" or "vm", "#v" and the version.
std::string iconSignature(const VMConfig& config);
// Forgets the paths at which nothing exists any more.
void pruneMissingPaths(platform::UserDefaults& defaults);
// Sets the bundle's icon unless this signature is the one set there.
void applyIcon(platform::UserDefaults& defaults, const VMConfig& config, const std::filesystem::path& bundle);
// Renders the icon and sets it; false when there is no guest icon, nothing
// was rendered or the system refused.
bool setBadgedIcon(const std::string& iconName, bool isTemplate, const std::filesystem::path& bundle);
// The five bitmaps: `base` fitted into each, the badges from 128 pixels on;
// without a base the guest icon alone.
std::vector<QImage> renderIcon(const QImage& guest, const std::optional<QImage>& base, bool isTemplate);
// The badge squares of a side, in the image's coordinates (y down).
QRectF guestBadgeRect(int side);
QRectF lockBadgeRect(int side);
void drawAspectFit(QPainter& painter, const QImage& image, const QRectF& rect);
void drawLockBadge(QPainter& painter, const QRectF& rect);

}  // namespace BundleIconDecorator
}  // namespace corvane::app
