/*
 * Turns the sidebar category and that category's own selection into a DetailRoute, without
 * changing the library. VM and template ids are looked up and their record is copied into the
 * route, while storage and network selections are passed on without checking that they exist. Each
 * case starts from or falls back to its dashboard, placeholder or interface page.
 */
#include "app/library/detail_route.h"
#include "app/library/vm_library.h"

namespace corvane::app {

DetailRoute routeDetail(const VMLibrary& library)
{
    DetailRoute route;
    switch (library.sidebarCategory()) {
    case SidebarCategory::vms: {
        route.kind = DetailKind::dashboard;
        if (!library.selectedVMID()) return route;
        auto record = library.record(*library.selectedVMID());
        // A stale id or a template's id keeps the dashboard set above.
        if (!record || record->config.isTemplate) return route;
        route.kind = DetailKind::vmDetail;
        route.record = std::move(record);
        return route;
    }
    case SidebarCategory::templates: {
        route.kind = DetailKind::templatePlaceholder;
        if (!library.selectedTemplateID()) return route;
        auto record = library.record(*library.selectedTemplateID());
        // The mirror of the VM case: an ordinary VM's id keeps the placeholder.
        if (!record || !record->config.isTemplate) return route;
        route.kind = DetailKind::vmDetail;
        route.record = std::move(record);
        return route;
    }
    case SidebarCategory::storage:
        if (!library.selectedStorageLocationID()) {
            route.kind = DetailKind::storagePlaceholder;
            return route;
        }
        route.kind = DetailKind::storageBrowser;
        route.id = library.selectedStorageLocationID();
        return route;
    case SidebarCategory::networks: {
        const auto& selection = library.selectedNetworkID();
        if (!selection) {
            route.kind = DetailKind::networkPlaceholder;
            return route;
        }
        // When the rest isn't a UUID, as in "custom:not-a-uuid", control falls through and the
        // whole text is taken as an interface name.
        if (selection->starts_with(kCustomNetworkSelectionPrefix))
            if (const auto id = UUID::parse(std::string_view(*selection).substr(kCustomNetworkSelectionPrefix.size()))) {
                route.kind = DetailKind::customNetwork;
                route.id = id;
                return route;
            }
        route.kind = DetailKind::networkInterface;
        route.bsdName = *selection;
        return route;
    }
    }
    return route;
}

}  // namespace corvane::app
