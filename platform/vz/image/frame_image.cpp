// The frame codec on Qt 6's QImage. Linking or loading this library
// registers it: a program that links it has pictures from its start, one
// that loads it (the runner's window module) from then on.
#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <algorithm>
#include <string_view>

#include "platform/vz/view.h"

namespace corvane::vz {
namespace {

QImage toImage(const FrameBuffer& frame)
{
    QImage image(frame.rgba.data(), frame.width, frame.height, frame.width * 4, QImage::Format_RGBA8888);
    return image.copy();  // own the pixels: the frame may go first
}

FrameBuffer fromImage(const QImage& source)
{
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

class QtFrameImageCodec final : public FrameImageCodec {
public:
    FrameBuffer scaled(const FrameBuffer& frame, int width, int height) const override
    {
        return fromImage(toImage(frame).scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    }

    std::string encode(const FrameBuffer& frame, const char* format, int quality) const override
    {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImage image = toImage(frame);
        // JPEG has no alpha: encode the opaque picture.
        if (std::string_view(format) == "JPEG") image = image.convertToFormat(QImage::Format_RGB888);
        if (!image.save(&buffer, format, quality)) return {};
        return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }

    std::optional<FrameBuffer> decode(const std::string& bytes) const override
    {
        QImage image;
        if (!image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size())))
            return std::nullopt;
        return fromImage(image);
    }
};

const QtFrameImageCodec qtCodec;
[[maybe_unused]] const bool registered = (registerFrameImageCodec(qtCodec), true);

}  // namespace
}  // namespace corvane::vz
