/*
 * Loads, edits and writes a VM's firmware variables through the library, one coroutine per request
 * on the main queue. A request holds only weak references, and its result comes back through
 * tookLoad or tookChange, which update the shown state and call notify. Typed text waits in edits_
 * until commitEdit sends it and a successful write drops it.
 */
#include "app/settings/nvram_section.h"

#include "platform/dispatch/task.h"
#include "protocol/payloads/nvram_firewall_payloads.h"

namespace corvane::app {

namespace {

using Lifeline = std::weak_ptr<MacNVRAMSection*>;

// Gives the section only while both it and the library live. Call it again after each co_await,
// since either may have gone during the wait.
MacNVRAMSection* alive(const Lifeline& lifeline, const std::weak_ptr<const void>& library)
{
    const auto section = lifeline.lock();
    if (!section || library.expired()) return nullptr;
    return *section;
}

asio::awaitable<void> loadTask(Lifeline lifeline, std::weak_ptr<const void> libraryLifetime, VMLibrary* library,
                               UUID vmID)
{
    auto result = co_await library->nvramVariables(vmID);
    if (MacNVRAMSection* section = alive(lifeline, libraryLifetime)) section->tookLoad(std::move(result));
}

asio::awaitable<void> changeTask(Lifeline lifeline, std::weak_ptr<const void> libraryLifetime, VMLibrary* library,
                                 UUID vmID, std::string name, std::optional<std::string> value)
{
    auto after = co_await library->setNVRAMVariable(vmID, name, std::move(value));
    MacNVRAMSection* section = alive(lifeline, libraryLifetime);
    if (!section) co_return;
    if (after) {
        section->tookChange(name, std::move(after));
        co_return;
    }
    // The library showed why; the list is read again before the change ends.
    auto reread = co_await library->nvramVariables(vmID);
    // The earlier pointer may be stale after the second wait, so it is looked up anew.
    section = alive(lifeline, libraryLifetime);
    if (!section) co_return;
    section->tookLoad(std::move(reread));
    // No list means the write failed: busy ends, but the user's edit stays in the field for
    // another try.
    section->tookChange(name, std::nullopt);
}

// Strips spaces and tabs only; text made of nothing else becomes empty.
std::string trimmedBlanks(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

MacNVRAMSection::MacNVRAMSection(VMLibrary& library, UUID vmID)
    : library_(library), vmID_(vmID), lifeline_(std::make_shared<MacNVRAMSection*>(this))
{
}

void MacNVRAMSection::notify()
{
    if (changed) changed();
}

void MacNVRAMSection::setUnavailable(bool unavailable)
{
    // The first call must pass even when the value equals the initial false, or the variables
    // would never load on opening.
    if (started_ && unavailable == vmUnavailable_) return;
    started_ = true;
    vmUnavailable_ = unavailable;
    if (!unavailable) loadVariables();
    notify();
}

void MacNVRAMSection::loadVariables()
{
    dispatch::spawn(dispatch::Queue::main(), loadTask(lifeline_, library_.lifetime(), &library_, vmID_));
}

void MacNVRAMSection::tookLoad(VMLibrary::NVRAMVariablesResult result)
{
    if (result.error) {
        // A failed load drops the old list, so variables() and loadError() are never both set by a
        // load.
        variables_.reset();
        loadError_ = result.error;
    } else {
        variables_ = std::move(result.variables);
        loadError_.reset();
    }
    notify();
}

void MacNVRAMSection::tookChange(const std::string& name, std::optional<std::vector<NVRAMVariable>> after)
{
    if (after) {
        variables_ = std::move(after);
        // Only the written variable's edit is dropped; edits pending in other rows stay.
        edits_.erase(name);
    }
    busy_ = false;
    notify();
}

std::string MacNVRAMSection::shownValue(const std::string& name, const std::string& value) const
{
    const auto edit = edits_.find(name);
    return edit != edits_.end() ? edit->second : value;
}

void MacNVRAMSection::editValue(const std::string& name, std::string text) { edits_[name] = std::move(text); }

void MacNVRAMSection::commitEdit(const std::string& name, const std::string& value)
{
    const auto edit = edits_.find(name);
    // Leaving a field untouched, or typing the old value back, writes nothing.
    if (edit == edits_.end() || edit->second == value) return;
    saveVariable(name, edit->second);
}

void MacNVRAMSection::removeVariable(const std::string& name) { saveVariable(name, std::nullopt); }

bool MacNVRAMSection::canAdd() const { return !trimmedBlanks(newName).empty() && !busy_; }

void MacNVRAMSection::addVariable()
{
    const std::string name = trimmedBlanks(newName);
    if (name.empty()) return;
    // Name and value are copied before the fields are cleared, because saveVariable notifies at
    // once and the view then reads them.
    std::string value = newValue;
    newName.clear();
    newValue.clear();
    saveVariable(name, std::move(value));
}

bool MacNVRAMSection::offersBootArgs() const
{
    // Before a list has loaded nothing is offered, as boot-args might already be set.
    if (!variables_) return false;
    for (const auto& variable : *variables_)
        if (variable.name == "boot-args") return false;
    return true;
}

void MacNVRAMSection::fillBootArgs()
{
    newName = "boot-args";
    notify();
}

void MacNVRAMSection::saveVariable(const std::string& name, std::optional<std::string> value)
{
    // Raised before the request is spawned, so canAdd already answers false when the view redraws.
    busy_ = true;
    notify();
    dispatch::spawn(dispatch::Queue::main(),
                    changeTask(lifeline_, library_.lifetime(), &library_, vmID_, name, std::move(value)));
}

}  // namespace corvane::app
