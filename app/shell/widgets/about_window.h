// The About window ("about-corvane"): the icon, the name, the version line,
// the commit, the description, the two links and the copyright, 400 points
// wide and as tall as its content.
#pragma once

#include <memory>

#include "app/viewkit/widgets/scene_window_support.h"
#include "platform/foundation/bundle_info.h"

namespace corvane::app {

class AboutWindow : public SceneWidget {
public:
    explicit AboutWindow(const platform::BundleInfoDictionary& info, QWidget* parent = nullptr);
};

// Of the running bundle's information.
std::unique_ptr<SceneWindow> makeAboutWindow();

}  // namespace corvane::app
