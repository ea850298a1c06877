// The VM view: a plain object showing a machine. It renders the machine's
// frame into a bitmap of its bounds; the image helpers scale and encode
// frames through a codec (Qt 6's QImage in `image/`, no display needed),
// which a program links or loads when it first needs one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/vz/machine.h"

namespace corvane::vz {

class VirtualMachineView {
public:
    std::shared_ptr<VirtualMachine> virtualMachine;
    int boundsWidth = 1024;
    int boundsHeight = 768;
    bool isInWindow = false;
    bool automaticallyReconfiguresDisplay = false;
    // While the view has the keyboard, the shortcuts the desktop would take
    // (switching windows and the like) go to the guest instead: the window
    // that shows the view takes the whole keyboard for it.
    bool capturesSystemKeys = false;

    // The current content at the bounds' size; an empty frame without a
    // machine or with empty bounds.
    FrameBuffer renderBitmap() const;

    // Input, as the window that shows the view hands it its key and pointer
    // events (main queue); the machine's keyboard and pointing device take it
    // while the machine runs, else it is dropped.
    //
    // Keys by the name of the key on a US keyboard, whatever it prints:
    // "a" to "z", "0" to "9", "minus", "equal", "bracket_left",
    // "bracket_right", "backslash", "semicolon", "apostrophe",
    // "grave_accent", "comma", "dot", "slash", "spc", "ret", "tab", "esc",
    // "backspace", "delete", "insert", "home", "end", "pgup", "pgdn", "left",
    // "right", "up", "down", "f1" to "f12", "shift", "shift_r", "ctrl",
    // "ctrl_r", "alt", "alt_r", "meta_l", "meta_r", "compose" (the menu
    // key), "caps_lock", "num_lock", "scroll_lock", "print", "sysrq",
    // "pause", "help", "kp_0" to "kp_9", "kp_add", "kp_subtract",
    // "kp_multiply", "kp_divide", "kp_decimal", "kp_comma", "kp_enter",
    // "kp_equals", and the media keys' "audioplay",
    // "audiostop", "audionext", "audioprev", "audiomute", "volumeup",
    // "volumedown". A key already down isn't pressed again.
    void keyDown(const std::string& key);
    void keyUp(const std::string& key);
    // Every key still down goes up, as when the view loses the keyboard.
    void releaseKeys();
    // The pointer in view coordinates (0,0 the bounds' top left), scaled to
    // the guest's screen, which fills the bounds; outside them it is held at
    // the edge.
    void pointerMoved(double x, double y);
    void pointerButton(PointerButton button, bool down, double x, double y);
    // Wheel steps (one notch each): `steps` upwards, `stepsRight` to the right.
    void scrollWheel(int steps, int stepsRight = 0);

    // Where (x, y) of the view lies on the guest's screen, each from 0 to
    // InputEvent::kMaxPosition.
    std::pair<int, int> screenPosition(double x, double y) const;

private:
    void send(std::vector<InputEvent> events);
    std::vector<std::string> keysDown_;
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

// What the helpers above hand their pixels to. Its image library is large to
// load, so a program that seldom makes pictures loads it on first use.
class FrameImageCodec {
public:
    virtual ~FrameImageCodec() = default;
    // `frame` (not empty) at exactly `width` × `height`, smoothly.
    virtual FrameBuffer scaled(const FrameBuffer& frame, int width, int height) const = 0;
    // "PNG" or "JPEG" at `quality` (-1: the format's default); empty when
    // encoding fails.
    virtual std::string encode(const FrameBuffer& frame, const char* format, int quality) const = 0;
    virtual std::optional<FrameBuffer> decode(const std::string& bytes) const = 0;
};

// Makes `codec` the process's codec; it lives as long as the process. The
// codec's library registers it as it is loaded.
void registerFrameImageCodec(const FrameImageCodec& codec);
// How the codec is had when none is registered yet: `load` registers one or
// throws a platform::Error that says what to do. Asked each time a picture
// is asked for until a codec is registered. Without either, a picture fails
// with VZ 10 (not supported).
void setFrameImageCodecLoader(std::function<void()> load);

}  // namespace corvane::vz
