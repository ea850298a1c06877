// The guest's name of the key a Qt key event is of: the key's place on a US
// keyboard (what platform/vz's VM view takes), whatever the key typed. One
// table: a shifted symbol is the key that types it ("!" is "1"), a key with
// Qt's keypad modifier the keypad's own ("kp_7" for Home with Num Lock
// off), and the right-hand modifiers are told apart by the desktop's key
// symbol when it gives one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::runner {

// `key` is a Qt::Key, `keypad` whether Qt::KeypadModifier came with it,
// `keySymbol` the event's nativeVirtualKey() (an X11/xkb key symbol, 0 when
// none). None for a key the guest's keyboard has no place for.
std::optional<std::string> guestKeyName(int key, bool keypad, std::uint32_t keySymbol = 0);

}  // namespace corvane::runner
