#include "app/viewkit/widgets/guest_icon_images.h"

#include <filesystem>
#include <system_error>

#include <QSvgRenderer>

#include "app/viewkit/guest_icons.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/qt_icons.h"

namespace corvane::app {

namespace {

// An icon without a size of its own is drawn at this many points.
constexpr int kFallbackIconSide = 128;
constexpr int kSmallIconSide = 16;

}  // namespace

std::optional<QImage> GuestIconImageCache::object(const std::string& name) const
{
    std::lock_guard guard(lock_);
    const auto found = images_.find(name);
    if (found == images_.end()) return std::nullopt;
    return found->second;
}

void GuestIconImageCache::setObject(const std::string& name, QImage image)
{
    std::lock_guard guard(lock_);
    images_[name] = std::move(image);
}

std::size_t GuestIconImageCache::count() const
{
    std::lock_guard guard(lock_);
    return images_.size();
}

void GuestIconImageCache::removeAllObjects()
{
    std::lock_guard guard(lock_);
    images_.clear();
}

GuestIconImageCache& guestIconImageCache()
{
    static GuestIconImageCache* cache = new GuestIconImageCache();
    return *cache;
}

GuestIconImageCache& guestIconSmallImageCache()
{
    static GuestIconImageCache* cache = new GuestIconImageCache();
    return *cache;
}

std::optional<QImage> guestIconImage(const std::string& name)
{
    if (auto cached = guestIconImageCache().object(name)) return cached;
    if (!ui::IconLibrary::isValidName(name)) return std::nullopt;
    // Outside an installed tree there are no icons, and a bare file name
    // would be read from the working folder.
    const auto folder = guestIconsFolder();
    if (folder.empty()) return std::nullopt;
    const auto file = folder / (name + ".svg");
    // A missing file is asked for again at every paint: a look first, so
    // the renderer does not warn each time.
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    QSvgRenderer probe(QString::fromStdString(file.string()));
    if (!probe.isValid()) return std::nullopt;
    QSize size = probe.defaultSize();
    if (size.isEmpty()) size = QSize(kFallbackIconSide, kFallbackIconSide);
    QImage image = ui::renderIconFile(file, size);
    if (image.isNull()) return std::nullopt;
    guestIconImageCache().setObject(name, image);
    return image;
}

std::optional<QImage> guestIconSmallImage(const std::string& name)
{
    if (auto cached = guestIconSmallImageCache().object(name)) return cached;
    const auto full = guestIconImage(name);
    if (!full) return std::nullopt;
    QImage small = full->scaled(kSmallIconSide, kSmallIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    guestIconSmallImageCache().setObject(name, small);
    return small;
}

}  // namespace corvane::app
