// The VM view: a plain object showing a machine. It renders the machine's
// frame into a bitmap of its bounds; the image helpers scale and encode
// frames (Qt 6's QImage, no display needed).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/vz/machine.h"

namespace corvane::vz {

class VirtualMachineView {
public:
    std::shared_ptr<VirtualMachine> virtualMachine;
    int boundsWidth = 1024;
    int boundsHeight = 768;
    bool isInWindow = false;
    bool automaticallyReconfiguresDisplay = false;
    bool capturesSystemKeys = false;

    // The current content at the bounds' size; an empty frame without a
    // machine or with empty bounds.
    FrameBuffer renderBitmap() const;
};

// A frame scaled down (never up) so that its width is at most `maxWidth`,
// keeping the aspect ratio (1280×800 at 640 gives 640×400); unchanged when
// it fits or `maxWidth` is 0 or less.
FrameBuffer scaledToWidth(const FrameBuffer& frame, int maxWidth);
// Scaled by `factor` (0.5 halves both sides, at least one pixel).
FrameBuffer scaledBy(const FrameBuffer& frame, double factor);
// Encodings; empty when the frame is empty.
std::string encodePNG(const FrameBuffer& frame);
std::string encodeJPEG(const FrameBuffer& frame, int quality = 50);
// Decoding for tests and checks: none when the bytes are not an image.
std::optional<FrameBuffer> decodeImage(const std::string& bytes);

}  // namespace corvane::vz
