// The bundle icons as the program's assembly starts them, without Qt.
#pragma once

namespace corvane::app {

class VMLibrary;

namespace BundleIconDecorator {
// After a library load: the remembered icons of bundles that are gone are
// forgotten, then every record with a bundle path gets its icon, in order.
void decorateBundleIcons(VMLibrary& library);
}  // namespace BundleIconDecorator

}  // namespace corvane::app
