// User defaults: one store per suite, a property list at
// "$HOME/Library/Preferences/<suite>.plist", read afresh at every call so
// another process's write counts, and written atomically. A value of the
// wrong type reads as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

class UserDefaults {
public:
    explicit UserDefaults(std::string suite);

    std::optional<bool> boolForKey(std::string_view key) const;
    std::optional<std::string> stringForKey(std::string_view key) const;
    // Throws FileError when the store can't be written.
    void setBool(std::string_view key, bool value) const;
    void setString(std::string_view key, std::string_view value) const;
    void removeObject(std::string_view key) const;

    std::string path() const;

private:
    std::string suite_;
};

}  // namespace corvane::platform
