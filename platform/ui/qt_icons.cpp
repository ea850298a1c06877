#include "platform/ui/qt_icons.h"

#include <algorithm>

#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace corvane::ui {

QImage renderIconFile(const std::filesystem::path& file, QSize size)
{
    if (size.isEmpty()) return {};
    QFile source(QString::fromStdString(file.string()));
    if (!source.open(QIODevice::ReadOnly)) return {};
    // Icons are a few kilobytes; a huge file is not one of ours.
    constexpr qint64 kMaxIconBytes = 1 << 20;
    if (source.size() > kMaxIconBytes) return {};
    QSvgRenderer renderer(source.readAll());
    if (!renderer.isValid()) return {};
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Keep the drawing's proportions, centred in the size asked for.
    QSizeF drawn = renderer.defaultSize().isEmpty() ? QSizeF(size) : QSizeF(renderer.defaultSize());
    drawn.scale(QSizeF(size), Qt::KeepAspectRatio);
    const QRectF target(QPointF((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2), drawn);
    renderer.render(&painter, target);
    painter.end();
    return image;
}

QImage symbolImage(std::string_view name, QSize size, QColor tint, double alpha, const IconLibrary& library)
{
    const auto file = library.file(name);
    if (!file) return {};
    QImage image = renderIconFile(*file, size);
    if (image.isNull()) return image;
    QPainter painter(&image);
    if (tint.isValid()) {
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), tint);
    }
    const double opacity = std::clamp(alpha, 0.0, 1.0);
    if (opacity < 1.0) {
        // Scale every pixel's alpha (the image is premultiplied).
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        painter.fillRect(image.rect(), QColor(0, 0, 0, static_cast<int>(opacity * 255 + 0.5)));
    }
    painter.end();
    return image;
}

QIcon symbolIcon(std::string_view name, const IconLibrary& library)
{
    const auto file = library.file(name);
    if (!file) return {};
    // Drawn at a few sizes here rather than left to an icon engine plug-in,
    // so a file that is no SVG gives no icon now instead of an empty one later.
    QIcon icon;
    for (const int side : {16, 24, 32, 48, 96}) {
        QImage image = renderIconFile(*file, QSize(side, side));
        if (image.isNull()) return {};
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

}  // namespace corvane::ui
