/*
 * Turns frames of raw RGBA bytes into PNG or JPEG and back, and scales them, with QImage doing the
 * work. Frames become images through toImage and return through fromImage, so each result owns its
 * pixels. Frames without a size are handed back as they are when scaled, and encode to an empty
 * string.
 */
#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <algorithm>
#include <cmath>

#include "platform/vz/view.h"

namespace corvane::vz {
namespace {

QImage toImage(const FrameBuffer& frame)
{
    // This image only borrows the frame's bytes, at four a pixel with no padding between rows.
    QImage image(frame.rgba.data(), frame.width, frame.height, frame.width * 4, QImage::Format_RGBA8888);
    return image.copy();  // own the pixels: the frame may go first
}

FrameBuffer fromImage(const QImage& source)
{
    // Whatever format a decoder or the scaler gives, rows are four bytes a pixel from here on.
    QImage image = source.convertToFormat(QImage::Format_RGBA8888);
    FrameBuffer frame;
    frame.width = image.width();
    frame.height = image.height();
    frame.rgba.resize(static_cast<std::size_t>(frame.width) * frame.height * 4);
    for (int y = 0; y < frame.height; ++y) {
        const auto* line = image.constScanLine(y);
        std::copy(line, line + frame.width * 4, frame.rgba.begin() + static_cast<std::ptrdiff_t>(y) * frame.width * 4);
    }
    return frame;
}

// Empty on failure too; a quality of -1 is Qt's default.
std::string encode(const FrameBuffer& frame, const char* format, int quality)
{
    if (frame.width <= 0 || frame.height <= 0) return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImage image = toImage(frame);
    // JPEG has no alpha: encode the opaque picture.
    if (std::string_view(format) == "JPEG") image = image.convertToFormat(QImage::Format_RGB888);
    if (!image.save(&buffer, format, quality)) return {};
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

FrameBuffer scaledTo(const FrameBuffer& frame, int width, int height)
{
    if (frame.width <= 0 || frame.height <= 0) return frame;
    return fromImage(toImage(frame).scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

}  // namespace

FrameBuffer VirtualMachineView::renderBitmap() const
{
    if (!virtualMachine || boundsWidth <= 0 || boundsHeight <= 0) return {};
    return virtualMachine->frame(boundsWidth, boundsHeight);
}

FrameBuffer scaledToWidth(const FrameBuffer& frame, int maxWidth)
{
    if (maxWidth <= 0 || frame.width <= maxWidth) return frame;
    // Keeps the proportions: 1920x1080 at most 400 wide gives 400x225. A very flat frame still
    // keeps one row.
    const int height = std::max(1, static_cast<int>(std::lround(static_cast<double>(frame.height) * maxWidth / frame.width)));
    return scaledTo(frame, maxWidth, height);
}

FrameBuffer scaledBy(const FrameBuffer& frame, double factor)
{
    // A factor that isn't positive leaves the frame unscaled.
    if (factor <= 0 || frame.width <= 0) return frame;
    const int width = std::max(1, static_cast<int>(std::lround(frame.width * factor)));
    const int height = std::max(1, static_cast<int>(std::lround(frame.height * factor)));
    return scaledTo(frame, width, height);
}

std::string encodePNG(const FrameBuffer& frame) { return encode(frame, "PNG", -1); }

std::string encodeJPEG(const FrameBuffer& frame, int quality) { return encode(frame, "JPEG", quality); }

// Nothing for empty bytes or ones Qt can't read.
std::optional<FrameBuffer> decodeImage(const std::string& bytes)
{
    QImage image;
    if (bytes.empty() || !image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()))) {
        return std::nullopt;
    }
    return fromImage(image);
}

}  // namespace corvane::vz
