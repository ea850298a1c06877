/*
 * Maps alert buttons to modal answers and back by position, and keeps the one responder that may
 * answer alerts for the process. A second static names the ScriptedAlertResponder behind that
 * responder, if there is one. The two change together: setting a responder forgets the script, and
 * install() then names its own.
 */
#include "platform/ui/models/alert.h"

#include <algorithm>
#include <utility>

namespace corvane::ui {
namespace {

AlertResponder& processResponder()
{
    static AlertResponder responder;
    return responder;
}

// The scripted responder whose answers the process's responder gives now, so
// that one going away clears only its own.
const ScriptedAlertResponder*& installedScript()
{
    static const ScriptedAlertResponder* script = nullptr;
    return script;
}

}  // namespace

ModalResponse responseForButton(std::size_t index)
{
    return kAlertFirstButtonReturn + static_cast<ModalResponse>(index);
}

std::optional<std::size_t> buttonIndexForResponse(const Alert& alert, ModalResponse response)
{
    // Tested before the cast, since a negative answer such as kModalResponseAbort would wrap to a
    // huge index. With two buttons, 1001 gives index 1, while 1002 gives 2, which is past the end.
    if (response < kAlertFirstButtonReturn) return std::nullopt;
    const auto index = static_cast<std::size_t>(response - kAlertFirstButtonReturn);
    if (index >= alert.buttonTitles.size()) return std::nullopt;
    return index;
}

std::optional<ModalResponse> responseForTitle(const Alert& alert, const std::string& title)
{
    const auto found = std::find(alert.buttonTitles.begin(), alert.buttonTitles.end(), title);
    if (found == alert.buttonTitles.end()) return std::nullopt;
    return responseForButton(static_cast<std::size_t>(found - alert.buttonTitles.begin()));
}

bool alertButtonEnabled(const Alert& alert, std::size_t index, const std::string& text)
{
    if (!alert.textField || alert.textField->button != index || !alert.textField->accepts) return true;
    return alert.textField->accepts(text);
}

void setAlertResponder(AlertResponder responder)
{
    installedScript() = nullptr;
    processResponder() = std::move(responder);
}

const AlertResponder& alertResponder()
{
    return processResponder();
}

ScriptedAlertResponder::ScriptedAlertResponder(std::vector<std::string> titles)
    : titles_(titles.begin(), titles.end())
{
}

ScriptedAlertResponder::~ScriptedAlertResponder()
{
    if (installedScript() == this) setAlertResponder(nullptr);
}

void ScriptedAlertResponder::install()
{
    // The lambda holds a bare `this`, so the destructor has to take it out again. The script is
    // recorded afterwards because setAlertResponder() clears that record.
    setAlertResponder([this](const Alert& alert) { return answer(alert); });
    installedScript() = this;
}

void ScriptedAlertResponder::push(std::string title)
{
    titles_.push_back(std::move(title));
}

std::optional<std::string> ScriptedAlertResponder::answer(const Alert& alert)
{
    // Kept before the script is looked at, so an alert that gets no title is recorded too.
    alerts_.push_back(alert);
    if (titles_.empty()) return std::nullopt;
    std::string title = std::move(titles_.front());
    titles_.pop_front();
    return title;
}

}  // namespace corvane::ui
