// The images of the guest icons, loaded from the bundle's "Icons" folder on
// first request and kept for the process: the full-size image of each name
// and its 16 × 16 copy. Safe from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <QImage>

namespace corvane::app {

// A cache of images by icon name, without limits; only loaded images are
// stored.
class GuestIconImageCache {
public:
    std::optional<QImage> object(const std::string& name) const;
    void setObject(const std::string& name, QImage image);
    std::size_t count() const;
    void removeAllObjects();

private:
    mutable std::mutex lock_;
    std::map<std::string, QImage> images_;
};

GuestIconImageCache& guestIconImageCache();
GuestIconImageCache& guestIconSmallImageCache();

// The image of that icon: from the cache, else loaded from "<name>.svg" of
// the bundle's icons and stored; none when the file is missing or doesn't
// load (nothing is stored then).
std::optional<QImage> guestIconImage(const std::string& name);
// Its 16 × 16 copy, made from guestIconImage on a miss and stored.
std::optional<QImage> guestIconSmallImage(const std::string& name);

}  // namespace corvane::app
