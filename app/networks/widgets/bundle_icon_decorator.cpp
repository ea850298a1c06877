#include "app/networks/widgets/bundle_icon_decorator.h"

#include <QBuffer>
#include <QPainter>
#include <QPainterPath>

#include <nlohmann/json.hpp>

#include "app/library/vm_library.h"
#include "app/viewkit/guest_icons.h"
#include "app/viewkit/widgets/guest_icon_images.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/models/workspace.h"
#include "platform/ui/qt_icons.h"

namespace corvane::app::BundleIconDecorator {

namespace {

using Applied = std::map<std::string, std::string>;

// Missing, or holding a value that isn't a text: empty.
Applied readApplied(platform::UserDefaults& defaults)
{
    Applied applied;
    const auto object = defaults.object(kAppliedIconsKey);
    if (!object || !object->is_object()) return applied;
    for (const auto& [path, value] : object->items()) {
        if (!value.is_string()) return {};
        applied[path] = value.get<std::string>();
    }
    return applied;
}

void writeApplied(platform::UserDefaults& defaults, const Applied& applied)
{
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [path, signature] : applied) object[path] = signature;
    defaults.setObject(kAppliedIconsKey, object);
}

std::string pngOf(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

}  // namespace

std::string iconSignature(const VMConfig& config)
{
    return resolvedIconName(config) + "#" + (config.isTemplate ? "template" : "vm") + "#v" +
           std::to_string(kBundleIconVersion);
}

void pruneMissingPaths(platform::UserDefaults& defaults)
{
    Applied applied = readApplied(defaults);
    std::error_code error;
    const auto before = applied.size();
    std::erase_if(applied, [&](const auto& entry) { return !std::filesystem::exists(entry.first, error); });
    if (applied.size() != before) writeApplied(defaults, applied);
}

void applyIcon(platform::UserDefaults& defaults, const VMConfig& config, const std::filesystem::path& bundle)
{
    const std::string signature = iconSignature(config);
    Applied applied = readApplied(defaults);
    const std::string path = bundle.string();
    if (auto it = applied.find(path); it != applied.end() && it->second == signature) return;
    std::error_code error;
    if (!std::filesystem::exists(bundle, error)) return;
    // A refusal records nothing: the next load tries again.
    if (!setBadgedIcon(resolvedIconName(config), config.isTemplate, bundle)) return;
    applied[path] = signature;
    writeApplied(defaults, applied);
}

QRectF guestBadgeRect(int side)
{
    const double s = side;
    return QRectF(s - 0.33 * s - 0.02 * s, s - 0.02 * s - 0.33 * s, 0.33 * s, 0.33 * s);
}

QRectF lockBadgeRect(int side)
{
    const double s = side;
    return QRectF(0.02 * s, s - 0.02 * s - 0.26 * s, 0.26 * s, 0.26 * s);
}

void drawAspectFit(QPainter& painter, const QImage& image, const QRectF& rect)
{
    if (image.width() <= 0 || image.height() <= 0) return;
    const double scale = std::min(rect.width() / image.width(), rect.height() / image.height());
    const double width = image.width() * scale, height = image.height() * scale;
    const QRectF target(rect.center().x() - width * 0.5, rect.center().y() - height * 0.5, width, height);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(1.0);
    painter.drawImage(target, image);
}

void drawLockBadge(QPainter& painter, const QRectF& rect)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor::fromRgbF(1, 1, 1, 0.95f));
    painter.setPen(QPen(QColor::fromRgbF(0, 0, 0, 0.25f), std::max(0.02 * rect.width(), 1.0)));
    painter.drawEllipse(rect);
    painter.restore();
    const QImage lock = ui::symbolImage("lock.fill", QSize(256, 256), QColor::fromRgbF(0, 0, 0, 0.8f));
    // Without the symbol the badge stays a plain disc.
    if (lock.isNull()) return;
    drawAspectFit(painter, lock,
                  rect.adjusted(0.26 * rect.width(), 0.26 * rect.height(), -0.26 * rect.width(), -0.26 * rect.height()));
}

std::vector<QImage> renderIcon(const QImage& guest, const std::optional<QImage>& base, bool isTemplate)
{
    std::vector<QImage> images;
    for (const int side : kBundleIconSides) {
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        if (image.isNull()) continue;
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF whole(0, 0, side, side);
        if (base && !base->isNull()) {
            drawAspectFit(painter, *base, whole);
            if (side >= 128) {
                drawAspectFit(painter, guest, guestBadgeRect(side));
                if (isTemplate) drawLockBadge(painter, lockBadgeRect(side));
            }
        } else {
            drawAspectFit(painter, guest, whole);
        }
        painter.end();
        images.push_back(std::move(image));
    }
    return images;
}

bool setBadgedIcon(const std::string& iconName, bool isTemplate, const std::filesystem::path& bundle)
{
    const auto guest = guestIconImage(iconName);
    if (!guest) return false;
    const QImage application = applicationIconImage(256);
    const auto images = renderIcon(*guest, application.isNull() ? std::nullopt : std::optional(application), isTemplate);
    if (images.empty()) return false;
    std::vector<ui::IconRepresentation> icon;
    for (const auto& image : images) icon.push_back({image.width(), pngOf(image)});
    // Whatever icon was there goes first; only the second answer counts.
    (void)ui::setIcon(bundle.string(), std::nullopt);
    return ui::setIcon(bundle.string(), icon);
}

struct Decorations::State {
    platform::UserDefaults& defaults;
};

Decorations::Decorations(platform::UserDefaults& defaults) : state_(std::make_shared<State>(State{defaults})) {}
Decorations::~Decorations() = default;

void Decorations::decorate(const std::vector<LibraryRecord>& records)
{
    pruneMissingPaths(state_->defaults);
    for (const auto& record : records)
        if (record.bundlePath) applyIcon(state_->defaults, record.config, std::filesystem::path(*record.bundlePath));
}

bool Decorations::isDecorating() const { return false; }

}  // namespace corvane::app::BundleIconDecorator
