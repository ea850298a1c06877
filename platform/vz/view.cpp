/*
 * Turns host-side view events into input for a virtual machine, and turns its frames into scaled
 * or encoded pictures. Input methods build event batches and pass them through one send, which
 * drops them when no machine is attached. Picture functions settle trivial cases themselves and
 * leave the rest to an image codec, found in a process-wide registry that can load it on first
 * need. The held-key list lives in the view and links key presses to their releases.
 */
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

// The registry is never deleted, so it also stays usable while statics are being destroyed at
// exit.
CodecRegistry& registry()
{
    // Made on first use: a linked codec registers itself while the
    // program's statics are still being made.
    static CodecRegistry* shared = new CodecRegistry();
    return *shared;
}

// Returns the registered codec, running the loader first if there is none yet. It throws
// notSupported when no loader was set, and internalError when the loader ran but registered
// nothing. The loader stays set, so a later call tries again.
const FrameImageCodec& codec()
{
    CodecRegistry& codecs = registry();
    // Copied out under the lock so it can be called after the lock is released.
    // registerFrameImageCodec takes the same non-recursive mutex, and calling the loader with it
    // held would deadlock.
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

// An empty frame gives an empty string before the codec is looked up, so it doesn't throw even in
// a program without one.
std::string encode(const FrameBuffer& frame, const char* format, int quality)
{
    if (frame.width <= 0 || frame.height <= 0) return {};
    return codec().encode(frame, format, quality);
}

}  // namespace

// Keeps only the address, so the codec must live as long as pictures are made. A later
// registration replaces an earlier one.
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

void VirtualMachineView::send(std::vector<InputEvent> events)
{
    if (virtualMachine) virtualMachine->sendInput(std::move(events));
}

// A key already held is ignored, so the keyboard's auto-repeat doesn't send further presses to the
// guest.
void VirtualMachineView::keyDown(const std::string& key)
{
    if (key.empty() || std::find(keysDown_.begin(), keysDown_.end(), key) != keysDown_.end()) return;
    keysDown_.push_back(key);
    send({InputEvent{.kind = InputEvent::Kind::key, .key = key, .down = true}});
}

// Sends a release only for a key that keyDown recorded, so a key pressed before the view was
// listening, or already let go by releaseKeys, sends nothing.
void VirtualMachineView::keyUp(const std::string& key)
{
    const auto held = std::find(keysDown_.begin(), keysDown_.end(), key);
    if (held == keysDown_.end()) return;
    keysDown_.erase(held);
    send({InputEvent{.kind = InputEvent::Kind::key, .key = key, .down = false}});
}

// Lets go of the held keys in one batch: Ctrl, Alt, Delete pressed in that order are released as
// Delete, Alt, Ctrl. With none held, nothing is sent.
void VirtualMachineView::releaseKeys()
{
    std::vector<InputEvent> events;
    // The last pressed goes up first, as fingers leave a chord.
    for (auto key = keysDown_.rbegin(); key != keysDown_.rend(); ++key) {
        events.push_back(InputEvent{.kind = InputEvent::Kind::key, .key = *key, .down = false});
    }
    keysDown_.clear();
    if (!events.empty()) send(std::move(events));
}

std::pair<int, int> VirtualMachineView::screenPosition(double x, double y) const
{
    // As a tablet reports it: the fraction of the screen's width and height,
    // in steps of 1/32767, the far edge included.
    auto scale = [](double at, int size) {
        // Written as !(at > 0) so that NaN gives 0 too, along with points left of or above the
        // view.
        if (size <= 0 || !(at > 0)) return 0;
        // For x = 400 in a view 800 wide, 400 * 32767 / 800 is 16383.5, floored to 16383. Points
        // beyond the far edge are capped at the maximum.
        const double position = std::floor(at * InputEvent::kMaxPosition / size);
        return static_cast<int>(std::min<double>(position, InputEvent::kMaxPosition));
    };
    return {scale(x, boundsWidth), scale(y, boundsHeight)};
}

void VirtualMachineView::pointerMoved(double x, double y)
{
    const auto [px, py] = screenPosition(x, y);
    send({InputEvent{.kind = InputEvent::Kind::position, .x = px, .y = py}});
}

void VirtualMachineView::pointerButton(PointerButton button, bool down, double x, double y)
{
    const auto [px, py] = screenPosition(x, y);
    // The position goes first and in the same batch, so the button acts where the pointer is now
    // and not where it was last reported.
    send({InputEvent{.kind = InputEvent::Kind::position, .x = px, .y = py},
          InputEvent{.kind = InputEvent::Kind::button, .button = button, .down = down}});
}

void VirtualMachineView::scrollWheel(int steps, int stepsRight)
{
    if (steps == 0 && stepsRight == 0) return;
    send({InputEvent{.kind = InputEvent::Kind::scroll, .x = stepsRight, .y = steps}});
}

// Shrinks but never enlarges: 1920x1080 with a limit of 800 becomes 800x450, while a frame already
// narrow enough comes back as it is.
FrameBuffer scaledToWidth(const FrameBuffer& frame, int maxWidth)
{
    if (maxWidth <= 0 || frame.width <= maxWidth) return frame;
    // Computed in double to keep the fraction until rounding. A very flat frame, such as 1000x1
    // cut to 100, would round to height 0 and is held at 1.
    const int height = std::max(1, static_cast<int>(std::lround(static_cast<double>(frame.height) * maxWidth / frame.width)));
    return scaledTo(frame, maxWidth, height);
}

FrameBuffer scaledBy(const FrameBuffer& frame, double factor)
{
    if (factor <= 0 || frame.width <= 0) return frame;
    // Both sides are rounded separately and kept at 1 or more: 3x1 by 0.1 gives 0.3 and 0.1, and
    // so a 1x1 picture.
    const int width = std::max(1, static_cast<int>(std::lround(frame.width * factor)));
    const int height = std::max(1, static_cast<int>(std::lround(frame.height * factor)));
    return scaledTo(frame, width, height);
}

std::string encodePNG(const FrameBuffer& frame) { return encode(frame, "PNG", -1); }

std::string encodeJPEG(const FrameBuffer& frame, int quality) { return encode(frame, "JPEG", quality); }

// Empty input is answered without a codec; other input needs one, and throws if none can be had.
std::optional<FrameBuffer> decodeImage(const std::string& bytes)
{
    if (bytes.empty()) return std::nullopt;
    return codec().decode(bytes);
}

}  // namespace corvane::vz
