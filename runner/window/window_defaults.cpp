#include "runner/window/window_defaults.h"

#include <plist/plist.h>

#include <cstdlib>

#include "platform/foundation/files.h"

namespace corvane::runner {

namespace {
constexpr const char* kHideWindowExplained = "HideWindowExplained";

// The file's top-level dictionary, or a new one.
plist_t readPreferences() {
    plist_t root = nullptr;
    if (const auto bytes = platform::tryReadFile(runnerPreferencesFile(), 16u * 1024u * 1024u); bytes && !bytes->empty())
        plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    if (root && plist_get_node_type(root) != PLIST_DICT) {
        plist_free(root);
        root = nullptr;
    }
    return root ? root : plist_new_dict();
}
}  // namespace

std::filesystem::path runnerPreferencesFile() {
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / "Library" / "Preferences" / "com.halvorn.corvane.runner.plist";
}

bool hideWindowExplained() {
    plist_t root = readPreferences();
    bool explained = false;
    if (plist_t value = plist_dict_get_item(root, kHideWindowExplained); value && plist_get_node_type(value) == PLIST_BOOLEAN) {
        uint8_t flag = 0;
        plist_get_bool_val(value, &flag);
        explained = flag != 0;
    }
    plist_free(root);
    return explained;
}

void setHideWindowExplained(bool explained) {
    plist_t root = readPreferences();
    plist_dict_set_item(root, kHideWindowExplained, plist_new_bool(explained ? 1 : 0));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    plist_free(root);
    if (!xml) return;
    const std::string text(xml, length);
    std::free(xml);
    try {
        std::filesystem::create_directories(runnerPreferencesFile().parent_path());
        platform::writeFileAtomically(runnerPreferencesFile(), text);
    } catch (const std::exception&) {
    }
}

}  // namespace corvane::runner
