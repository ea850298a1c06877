/*
 * Looks up a VM by id and builds its window's content, with a generic title when no record is
 * found.
 */
#include "app/detail/vm_window.h"
#include "app/library/vm_library.h"

namespace corvane::app {

VMWindowContent vmWindowContent(const VMLibrary& library, const UUID& vmID)
{
    VMWindowContent content;
    content.record = library.record(vmID);
    content.title = content.record ? content.record->config.name : std::string(kVMWindowTitle);
    return content;
}

}  // namespace corvane::app
