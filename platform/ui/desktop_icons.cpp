/*
 * Installs a menu entry in steps: the entry's text and the SVG are obtained before anything is
 * written, then each PNG is rendered and written in turn, and the SVG and the entry file come
 * last. Every write goes through writeWhole, which turns a standard exception into a
 * DesktopEntryError that names the path. Nothing is rolled back, so a failure midway leaves the
 * icons written so far, and a later run replaces them.
 */
#include "platform/ui/desktop_icons.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <system_error>

#include "platform/foundation/files.h"
#include "platform/ui/qt_icons.h"

namespace corvane::ui {

namespace fs = std::filesystem;

namespace {

void writeWhole(const fs::path& path, std::string_view bytes)
{
    try {
        // An error here isn't acted on; the write below decides whether the call fails.
        std::error_code ignored;
        fs::create_directories(path.parent_path(), ignored);
        platform::writeFileAtomically(path, bytes, 0644);
    } catch (const std::exception& error) {
        throw DesktopEntryError("Could not write " + path.string() + " (" + error.what() +
                                "); check that your data folder is writable and try again.");
    }
}

}  // namespace

void installDesktopEntry(const fs::path& bundle, const fs::path& dataFolder)
{
    // desktopEntryText refuses a relative path, so a bundle given as `Corvane.app` is resolved
    // against the working folder first.
    const fs::path executable = fs::absolute(bundle) / "Contents" / "MacOS" / "Corvane";
    const fs::path icon = bundle / "Contents" / "Resources" / "AppIcon.svg";
    const std::string text = desktopEntryText(executable);
    const auto svg = platform::tryReadFile(icon);
    if (!svg)
        throw DesktopEntryError("The installed tree has no application icon at " + icon.string() +
                                "; build the tree again and retry.");
    // Every icon first, then the entry: a menu never shows an entry whose
    // icon is missing.
    for (const int side : kDesktopIconSizes) {
        const QImage image = renderIconFile(icon, QSize(side, side));
        QByteArray png;
        QBuffer buffer(&png);
        if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
            throw DesktopEntryError("The application icon at " + icon.string() +
                                    " could not be drawn; build the tree again and retry.");
        writeWhole(desktopIconPath(dataFolder, side), std::string_view(png.constData(), static_cast<std::size_t>(png.size())));
    }
    writeWhole(scalableIconPath(dataFolder), *svg);
    writeWhole(desktopEntryPath(dataFolder), text);
}

}  // namespace corvane::ui
