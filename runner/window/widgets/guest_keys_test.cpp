// The one table from Qt's keys to the guest's key names (qemu's QKeyCode
// names of the keys' places on a US keyboard).
#include "runner/window/widgets/guest_keys.h"

#include <Qt>

#include <gtest/gtest.h>

namespace corvane::runner {
namespace {

TEST(GuestKeys, QtKeysNameTheirPlaceOnAUSKeyboard) {
    struct Case {
        int key;
        bool keypad;
        std::uint32_t symbol;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {Qt::Key_A, false, 0, "a"},
        {Qt::Key_Z, false, 0, "z"},
        {Qt::Key_0, false, 0, "0"},
        {Qt::Key_7, false, 0, "7"},
        {Qt::Key_7, true, 0, "kp_7"},
        // What a shifted key types is the key it is on.
        {Qt::Key_Exclam, false, 0, "1"},
        {Qt::Key_At, false, 0, "2"},
        {Qt::Key_ParenRight, false, 0, "0"},
        {Qt::Key_Underscore, false, 0, "minus"},
        {Qt::Key_Plus, false, 0, "equal"},
        {Qt::Key_BraceLeft, false, 0, "bracket_left"},
        {Qt::Key_Bar, false, 0, "backslash"},
        {Qt::Key_Colon, false, 0, "semicolon"},
        {Qt::Key_QuoteDbl, false, 0, "apostrophe"},
        {Qt::Key_AsciiTilde, false, 0, "grave_accent"},
        {Qt::Key_Less, false, 0, "comma"},
        {Qt::Key_Greater, false, 0, "dot"},
        {Qt::Key_Question, false, 0, "slash"},
        {Qt::Key_Space, false, 0, "spc"},
        {Qt::Key_Return, false, 0, "ret"},
        {Qt::Key_Enter, true, 0, "kp_enter"},
        {Qt::Key_Escape, false, 0, "esc"},
        {Qt::Key_Tab, false, 0, "tab"},
        {Qt::Key_Backtab, false, 0, "tab"},
        {Qt::Key_Backspace, false, 0, "backspace"},
        {Qt::Key_Delete, false, 0, "delete"},
        {Qt::Key_PageUp, false, 0, "pgup"},
        {Qt::Key_PageDown, false, 0, "pgdn"},
        {Qt::Key_Left, false, 0, "left"},
        {Qt::Key_F1, false, 0, "f1"},
        {Qt::Key_F12, false, 0, "f12"},
        // The keypad's operators, and its moves with Num Lock off.
        {Qt::Key_Plus, true, 0, "kp_add"},
        {Qt::Key_Asterisk, true, 0, "kp_multiply"},
        {Qt::Key_Slash, true, 0, "kp_divide"},
        {Qt::Key_Period, true, 0, "kp_decimal"},
        {Qt::Key_Home, true, 0, "kp_7"},
        {Qt::Key_Insert, true, 0, "kp_0"},
        {Qt::Key_Delete, true, 0, "kp_decimal"},
        // Modifiers: the left hand's unless the key symbol says the right.
        {Qt::Key_Shift, false, 0xffe1, "shift"},
        {Qt::Key_Shift, false, 0xffe2, "shift_r"},
        {Qt::Key_Control, false, 0, "ctrl"},
        {Qt::Key_Control, false, 0xffe4, "ctrl_r"},
        {Qt::Key_Alt, false, 0, "alt"},
        {Qt::Key_AltGr, false, 0, "alt_r"},
        {Qt::Key_Meta, false, 0, "meta_l"},
        {Qt::Key_Super_L, false, 0, "meta_l"},
        {Qt::Key_Super_R, false, 0, "meta_r"},
        {Qt::Key_Menu, false, 0, "compose"},
        {Qt::Key_CapsLock, false, 0, "caps_lock"},
        {Qt::Key_VolumeUp, false, 0, "volumeup"},
        {Qt::Key_MediaTogglePlayPause, false, 0, "audioplay"},
        // No place on the guest's keyboard.
        {Qt::Key_Adiaeresis, false, 0, std::nullopt},
        {Qt::Key_unknown, false, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(guestKeyName(c.key, c.keypad, c.symbol), c.name) << "Qt key 0x" << std::hex << c.key;
    }
}

}  // namespace
}  // namespace corvane::runner
