#include "runner/process/session_end_setting.h"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>

#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"

namespace corvane::runner {

std::filesystem::path applicationPreferencesFile() {
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / "Library" / "Preferences" / "com.halvorn.corvane.plist";
}

bool sessionEndActionIsSuspend() {
    const auto bytes = platform::tryReadFile(applicationPreferencesFile(), 16u * 1024u * 1024u);
    if (!bytes || bytes->empty()) return false;
    plist_t root = nullptr;
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    if (!root) return false;
    bool suspend = false;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t value = plist_dict_get_item(root, "sessionEnd.vmAction");
        if (value && plist_get_node_type(value) == PLIST_STRING) {
            char* text = nullptr;
            plist_get_string_val(value, &text);
            suspend = text && std::strcmp(text, "suspend") == 0;
            std::free(text);
        }
    }
    plist_free(root);
    return suspend;
}

}  // namespace corvane::runner
