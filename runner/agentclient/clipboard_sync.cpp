#include "runner/agentclient/clipboard_sync.h"

#include <functional>

#include "platform/pasteboard/pasteboard.h"
#include "runner/agentclient/runtime_log.h"
#include "runner/agentclient/text_util.h"

namespace corvane::agent {

namespace {

using pasteboard::Pasteboard;
using pasteboard::PasteboardType;

struct TypedForm {
    std::string_view identifier;
    PasteboardType type;
};
// The forms with a size limit, in the order they are preferred; plain text
// comes after them and has none.
constexpr TypedForm kTypedForms[] = {
    {kClipboardPNG, PasteboardType::png},
    {kClipboardTIFF, PasteboardType::tiff},
    {kClipboardRTF, PasteboardType::rtf},
};

std::size_t contentHash(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

}  // namespace

ClipboardSync::~ClipboardSync()
{
    if (timer_) timer_.cancel();
}

bool ClipboardSync::sendsToGuest() const
{
    auto mode = trustPolicy_.effectiveClipboardSharing();
    return mode == corvane::ClipboardSharing::both || mode == corvane::ClipboardSharing::toGuest;
}

bool ClipboardSync::takesFromGuest() const
{
    auto mode = trustPolicy_.effectiveClipboardSharing();
    return mode == corvane::ClipboardSharing::both || mode == corvane::ClipboardSharing::fromGuest;
}

void ClipboardSync::setTrustPolicy(VMTrustPolicy policy)
{
    dispatch::assertMainQueue();
    trustPolicy_ = std::move(policy);
    if (connected_) restartClipboardTimer();
}

void ClipboardSync::handleConnected(std::shared_ptr<const CorvaneAgentClient> client)
{
    dispatch::assertMainQueue();
    client_ = std::move(client);
    connected_ = true;
    restartClipboardTimer();
}

void ClipboardSync::handleDisconnected()
{
    dispatch::assertMainQueue();
    connected_ = false;
    client_.reset();
    if (timer_) timer_.cancel();
    timer_ = {};
}

void ClipboardSync::restartClipboardTimer()
{
    dispatch::assertMainQueue();
    if (timer_) timer_.cancel();
    timer_ = {};
    if (sendsToGuest()) timer_ = dispatch::spawn(dispatch::Queue::main(), pollLoop(weak_from_this()));
}

asio::awaitable<void> ClipboardSync::pollLoop(std::weak_ptr<ClipboardSync> weak)
{
    for (;;) {
        co_await dispatch::sleepFor(kClipboardPollInterval);
        auto self = weak.lock();
        if (!self) co_return;
        self->pollHostClipboard();
    }
}

void ClipboardSync::pollHostClipboard()
{
    dispatch::assertMainQueue();
    if (!sendsToGuest() || !connected_ || !client_ || !pasteboard::isApplicationActive()) return;
    auto& board = Pasteboard::general();
    std::optional<std::pair<std::string_view, std::string>> chosen;
    for (const auto& form : kTypedForms) {
        auto data = board.data(form.type);
        if (data && static_cast<std::int64_t>(data->size()) <= kMaxClipboardBytes) {
            chosen.emplace(form.identifier, std::move(*data));
            break;
        }
    }
    if (!chosen) {
        if (auto text = board.string()) chosen.emplace(kClipboardText, std::move(*text));
    }
    if (!chosen) return;
    const std::size_t hash = contentHash(chosen->second);
    // A change found while a send runs is picked up by a later tick.
    if (hash == lastSyncedHash_ || inFlight_) return;
    lastSyncedHash_ = hash;
    inFlight_ = true;
    dispatch::spawn(dispatch::Queue::main(),
                    send(weak_from_this(), client_, std::string(chosen->first), std::move(chosen->second)));
}

asio::awaitable<void> ClipboardSync::send(std::weak_ptr<ClipboardSync> weak,
                                             std::shared_ptr<const CorvaneAgentClient> client, std::string type,
                                             std::string bytes)
{
    // A failure is dropped: the content goes again only once it changes.
    try {
        co_await client->setClipboard(std::move(type), std::move(bytes));
    } catch (const std::exception&) {
    }
    if (auto self = weak.lock()) self->inFlight_ = false;
}

void ClipboardSync::handleClipboardChanged()
{
    dispatch::assertMainQueue();
    if (!takesFromGuest() || !client_) return;
    dispatch::spawn(dispatch::Queue::main(), pull(weak_from_this(), client_));
}

asio::awaitable<void> ClipboardSync::pull(std::weak_ptr<ClipboardSync> weak,
                                             std::shared_ptr<const CorvaneAgentClient> client)
{
    std::optional<ClipboardContent> content;
    try {
        content = co_await client->getClipboard(kMaxClipboardBytes);
    } catch (const std::exception&) {
        co_return;  // a failure, or content over the limit, changes nothing
    }
    if (!content) co_return;
    if (auto self = weak.lock()) self->apply(*content);
}

void ClipboardSync::apply(const ClipboardContent& content)
{
    auto& board = Pasteboard::general();
    if (content.type == kClipboardText) {
        // The hash is of the bytes the pasteboard holds afterwards: invalid
        // UTF-8 lands with replacement characters, and hashing the guest's
        // original bytes would make the next poll send the altered text back.
        std::string text = repairedUTF8(content.data);
        lastSyncedHash_ = contentHash(text);
        board.clearContents();
        board.setString(std::move(text));
        return;
    }
    for (const auto& form : kTypedForms) {
        if (content.type != form.identifier) continue;
        lastSyncedHash_ = contentHash(content.data);
        board.clearContents();
        board.setData(form.type, content.data);
        return;
    }
    logRuntime(LogLevel::info, "[Clipboard] Ignoring guest clipboard of unsupported type " + content.type + ".");
}

}  // namespace corvane::agent
