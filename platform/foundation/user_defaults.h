// User defaults: one store per suite, a property list under
// "$HOME/Library/Preferences/<suite>.plist". The process keeps one parsed
// copy of each file, shared by every store of its suite: a read looks at the
// file's identity, size and times and parses it again only when another
// process has replaced or changed it, so that writer's values count; a write
// through any store here updates the copy and replaces the file atomically.
// A value of the wrong type reads as absent. Observers of a store hear of
// the writes made through it in this process.
//
// The system's own domains (those of another maker, such as
// "com.apple.universalaccess") have no file on Linux and read as absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/date.h"
#include "base/observer_list.h"

namespace corvane::platform {

class UserDefaults {
public:
    // The application's standard domain, "com.halvorn.corvane".
    static UserDefaults& standard();
    // The store of one suite, made once per process.
    static UserDefaults& suite(std::string_view name);

    explicit UserDefaults(std::string suiteName);
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::string& suiteName() const { return suite_; }
    std::filesystem::path file() const;

    // Any value, as a JSON tree (dates as seconds since 2001-01-01, data as
    // binary); none when absent.
    std::optional<nlohmann::json> object(std::string_view key) const;
    std::optional<bool> boolForKey(std::string_view key) const;
    // Integers and reals.
    std::optional<double> doubleForKey(std::string_view key) const;
    std::optional<std::int64_t> integerForKey(std::string_view key) const;
    std::optional<std::string> stringForKey(std::string_view key) const;
    std::optional<std::vector<std::string>> stringArrayForKey(std::string_view key) const;
    // Dates keep whole seconds (the text form of the file has no fractions).
    std::optional<Date> dateForKey(std::string_view key) const;

    void setBool(std::string_view key, bool value);
    void setDouble(std::string_view key, double value);
    void setInteger(std::string_view key, std::int64_t value);
    void setString(std::string_view key, std::string_view value);
    void setStringArray(std::string_view key, const std::vector<std::string>& value);
    void setDate(std::string_view key, Date value);
    // Strings, numbers, booleans, arrays and objects of them.
    void setObject(std::string_view key, const nlohmann::json& value);
    void remove(std::string_view key);
    // Removes the whole domain's file.
    void removeDomain();

    // Called with the key after each write through this store.
    ObserverList<std::string>& observers() { return observers_; }

    // How many times this process has parsed a defaults file, for the tests
    // that show an unchanged file is parsed once.
    static std::uint64_t parseCountForTesting();

private:
    bool readsAsAbsent() const;
    template <class Edit>
    void edit(std::string_view key, Edit&& change);

    std::string suite_;
    ObserverList<std::string> observers_;
};

}  // namespace corvane::platform
