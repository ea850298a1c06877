// The bundle icons as the program's assembly starts them, without Qt.
#pragma once

#include <memory>
#include <vector>

namespace corvane::platform {
class UserDefaults;
}

namespace corvane::app {

class RecordList;

namespace BundleIconDecorator {

// The icons of one library's bundle folders. The applied-icon record is read
// from the defaults once, at the first pass, and kept here; each pass writes
// it back once, when it has changed it. A bundle whose icon is in place
// costs one lookup; the others are decorated a few at a time on the main
// queue, between which the window answers, each distinct icon rendered once.
class Decorations {
public:
    explicit Decorations(platform::UserDefaults& defaults);
    ~Decorations();
    Decorations(const Decorations&) = delete;
    Decorations& operator=(const Decorations&) = delete;

    // After a library load: the remembered icons of bundles that are gone
    // are forgotten, then every record with a bundle path gets its icon, in
    // order. A pass still under way gives way to the new one.
    void decorate(const RecordList& records);
    // A pass has bundles left to decorate.
    bool isDecorating() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace BundleIconDecorator

}  // namespace corvane::app
