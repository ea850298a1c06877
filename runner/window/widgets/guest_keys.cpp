/*
 * Turns a Qt key, a keypad flag and a key symbol into the guest's name for that key. Letters and
 * digits are computed from their ranges; the rest is looked up in constant tables, first the
 * keypad's, then the right-hand symbols, then the general one. The first match wins, so the order
 * of the steps decides the name wherever one key appears in more than one table. Nothing is kept
 * between calls.
 */
#include "runner/window/widgets/guest_keys.h"

#include <algorithm>
#include <iterator>

#include <Qt>

namespace corvane::runner {
namespace {

// One table entry. The name points to a string literal, so it stays valid for the whole run and
// can be handed out without a copy. Several keys may share a name, but a key listed twice in one
// table would only ever give its first name.
struct KeyName {
    int key;
    const char* name;
};

// Keys by Qt::Key, in order, with the name of their place on a US keyboard.
// Letters and digits come from their ranges below.
constexpr KeyName kKeys[] = {
    {Qt::Key_Space, "spc"},
    {Qt::Key_Exclam, "1"},
    {Qt::Key_QuoteDbl, "apostrophe"},
    {Qt::Key_NumberSign, "3"},
    {Qt::Key_Dollar, "4"},
    {Qt::Key_Percent, "5"},
    {Qt::Key_Ampersand, "7"},
    {Qt::Key_Apostrophe, "apostrophe"},
    {Qt::Key_ParenLeft, "9"},
    {Qt::Key_ParenRight, "0"},
    {Qt::Key_Asterisk, "8"},
    {Qt::Key_Plus, "equal"},
    {Qt::Key_Comma, "comma"},
    {Qt::Key_Minus, "minus"},
    {Qt::Key_Period, "dot"},
    {Qt::Key_Slash, "slash"},
    {Qt::Key_Colon, "semicolon"},
    {Qt::Key_Semicolon, "semicolon"},
    {Qt::Key_Less, "comma"},
    {Qt::Key_Equal, "equal"},
    {Qt::Key_Greater, "dot"},
    {Qt::Key_Question, "slash"},
    {Qt::Key_At, "2"},
    {Qt::Key_BracketLeft, "bracket_left"},
    {Qt::Key_Backslash, "backslash"},
    {Qt::Key_BracketRight, "bracket_right"},
    {Qt::Key_AsciiCircum, "6"},
    {Qt::Key_Underscore, "minus"},
    {Qt::Key_QuoteLeft, "grave_accent"},
    {Qt::Key_BraceLeft, "bracket_left"},
    {Qt::Key_Bar, "backslash"},
    {Qt::Key_BraceRight, "bracket_right"},
    {Qt::Key_AsciiTilde, "grave_accent"},
    {Qt::Key_Escape, "esc"},
    {Qt::Key_Tab, "tab"},
    {Qt::Key_Backtab, "tab"},
    {Qt::Key_Backspace, "backspace"},
    {Qt::Key_Return, "ret"},
    {Qt::Key_Enter, "kp_enter"},
    {Qt::Key_Insert, "insert"},
    {Qt::Key_Delete, "delete"},
    {Qt::Key_Pause, "pause"},
    {Qt::Key_Print, "print"},
    {Qt::Key_SysReq, "sysrq"},
    {Qt::Key_Clear, "kp_5"},
    {Qt::Key_Home, "home"},
    {Qt::Key_End, "end"},
    {Qt::Key_Left, "left"},
    {Qt::Key_Up, "up"},
    {Qt::Key_Right, "right"},
    {Qt::Key_Down, "down"},
    {Qt::Key_PageUp, "pgup"},
    {Qt::Key_PageDown, "pgdn"},
    {Qt::Key_Shift, "shift"},
    {Qt::Key_Control, "ctrl"},
    {Qt::Key_Meta, "meta_l"},
    {Qt::Key_Alt, "alt"},
    {Qt::Key_CapsLock, "caps_lock"},
    {Qt::Key_NumLock, "num_lock"},
    {Qt::Key_ScrollLock, "scroll_lock"},
    {Qt::Key_F1, "f1"},
    {Qt::Key_F2, "f2"},
    {Qt::Key_F3, "f3"},
    {Qt::Key_F4, "f4"},
    {Qt::Key_F5, "f5"},
    {Qt::Key_F6, "f6"},
    {Qt::Key_F7, "f7"},
    {Qt::Key_F8, "f8"},
    {Qt::Key_F9, "f9"},
    {Qt::Key_F10, "f10"},
    {Qt::Key_F11, "f11"},
    {Qt::Key_F12, "f12"},
    {Qt::Key_Super_L, "meta_l"},
    {Qt::Key_Super_R, "meta_r"},
    {Qt::Key_Menu, "compose"},
    {Qt::Key_Help, "help"},
    {Qt::Key_VolumeDown, "volumedown"},
    {Qt::Key_VolumeMute, "audiomute"},
    {Qt::Key_VolumeUp, "volumeup"},
    {Qt::Key_MediaPlay, "audioplay"},
    {Qt::Key_MediaStop, "audiostop"},
    {Qt::Key_MediaPrevious, "audioprev"},
    {Qt::Key_MediaNext, "audionext"},
    {Qt::Key_MediaTogglePlayPause, "audioplay"},
    {Qt::Key_AltGr, "alt_r"},
};

// The keypad's keys, as Qt names them with its keypad modifier: the digits
// and operators, and with Num Lock off the moves they double as.
constexpr KeyName kKeypadKeys[] = {
    {Qt::Key_Asterisk, "kp_multiply"},
    {Qt::Key_Plus, "kp_add"},
    {Qt::Key_Comma, "kp_comma"},
    {Qt::Key_Minus, "kp_subtract"},
    {Qt::Key_Period, "kp_decimal"},
    {Qt::Key_Slash, "kp_divide"},
    {Qt::Key_Equal, "kp_equals"},
    {Qt::Key_Enter, "kp_enter"},
    {Qt::Key_Return, "kp_enter"},
    {Qt::Key_Insert, "kp_0"},
    {Qt::Key_Delete, "kp_decimal"},
    {Qt::Key_Clear, "kp_5"},
    {Qt::Key_Home, "kp_7"},
    {Qt::Key_End, "kp_1"},
    {Qt::Key_Left, "kp_4"},
    {Qt::Key_Up, "kp_8"},
    {Qt::Key_Right, "kp_6"},
    {Qt::Key_Down, "kp_2"},
    {Qt::Key_PageUp, "kp_9"},
    {Qt::Key_PageDown, "kp_3"},
};

// The right-hand modifiers by their key symbol (Qt gives both hands one key).
constexpr std::pair<std::uint32_t, const char*> kRightHand[] = {
    {0xffe2, "shift_r"},  // Shift_R
    {0xffe4, "ctrl_r"},   // Control_R
    {0xffe8, "meta_r"},   // Meta_R
    {0xffea, "alt_r"},    // Alt_R
    {0xffec, "meta_r"},   // Super_R
    {0xfe03, "alt_r"},    // ISO_Level3_Shift (AltGr)
};

// Taking the array by reference keeps its length, so one function serves tables of different
// sizes. The search is linear and does not rely on the entries being sorted. Null means the key is
// not in the table, and callers must test for it before making a string.
template <std::size_t N>
const char* nameIn(const KeyName (&table)[N], int key)
{
    const auto found = std::find_if(std::begin(table), std::end(table), [&](const KeyName& entry) { return entry.key == key; });
    return found == std::end(table) ? nullptr : found->name;
}

}  // namespace

// Letters and digits return before any table is read, so adding one of them to a table would have
// no effect.
std::optional<std::string> guestKeyName(int key, bool keypad, std::uint32_t keySymbol)
{
    // Qt gives a letter the same key with or without Shift, so the name is always lower case:
    // Key_C is two past Key_A and gives "c". The keypad flag and the symbol play no part here.
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return std::string(1, static_cast<char>('a' + (key - Qt::Key_A)));
    if (key >= Qt::Key_0 && key <= Qt::Key_9) {
        const std::string digit(1, static_cast<char>('0' + (key - Qt::Key_0)));
        // Key_7 gives "7" from the main row and "kp_7" from the keypad.
        return keypad ? "kp_" + digit : digit;
    }
    // This has to come before the general table, which also holds keys such as Key_Home: with the
    // flag it is "kp_7", without it "home". A keypad key missing from this table, such as
    // Key_NumLock, falls through to the steps below.
    if (keypad) {
        if (const char* name = nameIn(kKeypadKeys, key)) return name;
    }
    // The symbol is matched without looking at the key, and before the general table, where
    // Key_Shift is plain "shift". So 0xffe2 gives "shift_r", while 0xffe1 or 0 matches no entry
    // and the key decides.
    for (const auto& [symbol, name] : kRightHand) {
        if (keySymbol == symbol) return name;
    }
    if (const char* name = nameIn(kKeys, key)) return name;
    return std::nullopt;
}

}  // namespace corvane::runner
