#include "platform/vz/view.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/vz/errors.h"

namespace corvane::vz {
namespace {

struct CodecRegistry {
    std::mutex lock;
    const FrameImageCodec* codec = nullptr;
    std::function<void()> load;
};

CodecRegistry& registry()
{
    // Made on first use: a linked codec registers itself while the
    // program's statics are still being made.
    static CodecRegistry* shared = new CodecRegistry();
    return *shared;
}

const FrameImageCodec& codec()
{
    CodecRegistry& codecs = registry();
    std::function<void()> load;
    {
        const std::lock_guard guard(codecs.lock);
        if (codecs.codec) return *codecs.codec;
        load = codecs.load;
    }
    if (!load) {
        throw vzError(VZErrorCode::notSupported,
                      "Pictures of the VM's screen can't be made by this program; use the Corvane app or the runner "
                      "it installed.");
    }
    // The loader registers the codec; it runs outside the lock, as
    // loading the codec's library registers it.
    load();
    const std::lock_guard guard(codecs.lock);
    if (!codecs.codec) {
        throw vzError(VZErrorCode::internalError,
                      "The picture library loaded without its image codec; reinstall Corvane to get it back.");
    }
    return *codecs.codec;
}

FrameBuffer scaledTo(const FrameBuffer& frame, int width, int height)
{
    if (frame.width <= 0 || frame.height <= 0) return frame;
    return codec().scaled(frame, width, height);
}

std::string encode(const FrameBuffer& frame, const char* format, int quality)
{
    if (frame.width <= 0 || frame.height <= 0) return {};
    return codec().encode(frame, format, quality);
}

}  // namespace

void registerFrameImageCodec(const FrameImageCodec& codec)
{
    CodecRegistry& codecs = registry();
    const std::lock_guard guard(codecs.lock);
    codecs.codec = &codec;
}

void setFrameImageCodecLoader(std::function<void()> load)
{
    CodecRegistry& codecs = registry();
    const std::lock_guard guard(codecs.lock);
    codecs.load = std::move(load);
}

FrameBuffer VirtualMachineView::renderBitmap() const
{
    if (!virtualMachine || boundsWidth <= 0 || boundsHeight <= 0) return {};
    return virtualMachine->frame(boundsWidth, boundsHeight);
}

FrameBuffer scaledToWidth(const FrameBuffer& frame, int maxWidth)
{
    if (maxWidth <= 0 || frame.width <= maxWidth) return frame;
    const int height = std::max(1, static_cast<int>(std::lround(static_cast<double>(frame.height) * maxWidth / frame.width)));
    return scaledTo(frame, maxWidth, height);
}

FrameBuffer scaledBy(const FrameBuffer& frame, double factor)
{
    if (factor <= 0 || frame.width <= 0) return frame;
    const int width = std::max(1, static_cast<int>(std::lround(frame.width * factor)));
    const int height = std::max(1, static_cast<int>(std::lround(frame.height * factor)));
    return scaledTo(frame, width, height);
}

std::string encodePNG(const FrameBuffer& frame) { return encode(frame, "PNG", -1); }

std::string encodeJPEG(const FrameBuffer& frame, int quality) { return encode(frame, "JPEG", quality); }

std::optional<FrameBuffer> decodeImage(const std::string& bytes)
{
    if (bytes.empty()) return std::nullopt;
    return codec().decode(bytes);
}

}  // namespace corvane::vz
