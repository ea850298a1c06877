// Which detail the library's selection picks: the dashboard, a VM's or a
// template's page, a storage browser, a custom network's editor, a network
// interface, or the placeholder of a category with nothing selected. The
// main window shows it; a VM's page reads it to follow its record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/library/library_record.h"

namespace corvane::app {

// The network selection of a custom network: this prefix and its id.
inline constexpr std::string_view kCustomNetworkSelectionPrefix = "custom:";

enum class DetailKind {
    dashboard,
    vmDetail,
    templatePlaceholder,
    storagePlaceholder,
    storageBrowser,
    networkPlaceholder,
    customNetwork,
    networkInterface,
};

struct DetailRoute {
    DetailKind kind = DetailKind::dashboard;
    std::optional<LibraryRecord> record;  // vmDetail
    std::optional<UUID> id;               // storageBrowser, customNetwork
    std::string bsdName;                  // networkInterface
};

DetailRoute routeDetail(const VMLibrary& library);

}  // namespace corvane::app
