// The NVRAM section of a macOS VM's settings: its firmware variables read
// from the service and written at once, outside the draft. Offered only while
// no runner holds the VM's variable store. Main queue only; `changed` runs
// after every change of what the section shows.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/library/vm_library.h"

namespace corvane::app {

inline constexpr std::string_view kNVRAMLiveNotice = "Available while the VM is shut down.";
inline constexpr std::string_view kNoNVRAMVariables = "No variables set.";
inline constexpr std::string_view kNVRAMFooter =
    "Firmware variables the guest reads at boot, such as boot-args (e.g. -v for verbose boot). Changes are saved "
    "immediately; a wrong value can keep the guest from booting.";

class MacNVRAMSection {
public:
    MacNVRAMSection(VMLibrary& library, UUID vmID);
    MacNVRAMSection(const MacNVRAMSection&) = delete;
    MacNVRAMSection& operator=(const MacNVRAMSection&) = delete;

    // The section came on screen, or the VM's availability changed: loads
    // when the store is free, else only shows the notice.
    void setUnavailable(bool unavailable);
    bool unavailableNow() const { return vmUnavailable_; }

    const std::optional<std::vector<NVRAMVariable>>& variables() const { return variables_; }
    const std::optional<std::string>& loadError() const { return loadError_; }
    bool busy() const { return busy_; }

    // What a row's field shows: the pending edit, else the value.
    std::string shownValue(const std::string& name, const std::string& value) const;
    void editValue(const std::string& name, std::string text);
    void commitEdit(const std::string& name, const std::string& value);
    void removeVariable(const std::string& name);
    std::string newName;
    std::string newValue;
    bool canAdd() const;
    void addVariable();
    bool offersBootArgs() const;
    void fillBootArgs();

    void loadVariables();
    // The results of the section's requests.
    void tookLoad(VMLibrary::NVRAMVariablesResult result);
    void tookChange(const std::string& name, std::optional<std::vector<NVRAMVariable>> after);

    std::function<void()> changed;
    void notify();

private:
    void saveVariable(const std::string& name, std::optional<std::string> value);

    VMLibrary& library_;
    UUID vmID_;
    bool vmUnavailable_ = false;
    bool started_ = false;
    std::optional<std::vector<NVRAMVariable>> variables_;
    std::optional<std::string> loadError_;
    std::map<std::string, std::string> edits_;
    bool busy_ = false;
    std::shared_ptr<MacNVRAMSection*> lifeline_;
};

}  // namespace corvane::app
