// The library model's small vocabulary: what a view names when it only
// holds the library (a reference to it, the sidebar's category, a detail
// tab, the setup sheet's phase) without reading it. The library itself is
// in vm_library.h, its records in library_record.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/coding_fwd.h"
#include "base/uuid.h"

namespace corvane::app {

class VMLibrary;
struct LibraryRecord;

enum class SidebarCategory { vms, templates, storage, networks };
enum class VMDetailTab { overview, snapshots, settings };
enum class SettingsTab { general, setup, updates };
enum class ControlPlaneConnectionPhase { connecting, connected, unavailable };

// The setup sheet's phase; `failed` carries its message.
struct ControlPlaneSetupPhase {
    enum class Kind { failed, registering, needsApproval, stuck, ready, removed };
    Kind kind = Kind::registering;
    std::string message;

    static ControlPlaneSetupPhase failed(std::string message) { return {Kind::failed, std::move(message)}; }
    static ControlPlaneSetupPhase of(Kind kind) { return {kind, {}}; }
    friend bool operator==(const ControlPlaneSetupPhase& a, const ControlPlaneSetupPhase& b)
    {
        return a.kind == b.kind && (a.kind != Kind::failed || a.message == b.message);
    }
};

struct LibraryNotice {
    std::string title;
    std::string message;
    friend bool operator==(const LibraryNotice&, const LibraryNotice&) = default;
};

struct PostInstallPrompt {
    UUID vmID;
    std::string vmName;
    std::string installerPath;
    friend bool operator==(const PostInstallPrompt&, const PostInstallPrompt&) = default;
};

// The user-defaults keys of the ordering and the sidebar.
inline constexpr std::string_view kSidebarCategoryKey = "Corvane.sidebarCategory";
inline constexpr std::string_view kVMOrderKey = "Corvane.vmOrder";
inline constexpr std::string_view kTemplateOrderKey = "Corvane.templateOrder";

// For an observer of the library: whether a `records` notice brought a
// change since the last notice it let through (the first always does).
class RecordsChange {
public:
    bool advanced(const VMLibrary& library);

private:
    std::optional<std::uint64_t> seen_;
};

}  // namespace corvane::app

namespace corvane {
template <>
struct EnumTraits<app::SidebarCategory> {
    using C = app::SidebarCategory;
    static constexpr std::array<std::pair<C, std::string_view>, 4> names{{
        {C::vms, "vms"}, {C::templates, "templates"}, {C::storage, "storage"}, {C::networks, "networks"},
    }};
};
}  // namespace corvane
