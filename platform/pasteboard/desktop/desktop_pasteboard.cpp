/*
 * Keeps a copy of the desktop's clipboard in a mutex-guarded Mirror and carries changes both ways.
 * When Qt reports a change by another program, readDesktop builds fresh Contents that replace the
 * copy whole. A local write goes through change, which edits the copy first and then has publish
 * hand all of it to QClipboard on the thread that made the backend. Reads touch only the copy, so
 * they need no Qt call. installDesktopPasteboard puts the backend behind Pasteboard when the Qt
 * platform has a clipboard, and removeDesktopPasteboard takes it out again.
 */
#include "platform/pasteboard/desktop/desktop_pasteboard.h"

#include <QBuffer>
#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QThread>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/system_log.h"

namespace corvane::pasteboard {

namespace {

// The MIME type each pasteboard type is offered under, and the names other
// programs use for it that are taken too.
struct TypeNames {
    PasteboardType type;
    const char* offered;
    // Tried in order when the offered name is absent; unused places are null and skipped by
    // readDesktop.
    std::array<const char*, 2> alsoTaken;
};
constexpr TypeNames kTypeNames[] = {
    {PasteboardType::png, "image/png", {nullptr, nullptr}},
    {PasteboardType::tiff, "image/tiff", {nullptr, nullptr}},
    {PasteboardType::rtf, "text/rtf", {"application/rtf", "text/richtext"}},
};

// The enumerator's value is the array index: png 0, tiff 1, rtf 2. A further type needs larger
// arrays here and in the in-memory store.
std::size_t indexOf(PasteboardType type) { return static_cast<std::size_t>(type); }

struct Contents {
    std::array<std::optional<std::string>, 3> data;
    std::optional<std::string> text;
    // A present but zero-length string or entry counts as content, so setString("") makes publish
    // offer data rather than clear the clipboard.
    bool empty() const
    {
        if (text) return false;
        for (const auto& entry : data)
            if (entry) return false;
        return true;
    }
};

// Shared by the backend and the work it posts to the application's thread,
// so that work still queued when the backend goes finds what it needs.
struct Mirror {
    // Guards the three fields below, which other threads read and write while the application's
    // thread follows the clipboard.
    std::mutex mutex;
    Contents contents;
    std::int64_t changes = 0;
    // Set while this program itself writes the desktop's clipboard, whose
    // change notice is then not another program's change.
    bool publishing = false;
};

// Copies by size, so zero bytes inside image data survive.
std::string bytesOf(const QByteArray& bytes) { return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())); }

Contents readDesktop(const QClipboard& clipboard)
{
    Contents contents;
    const QMimeData* mime = clipboard.mimeData(QClipboard::Clipboard);
    if (!mime) return contents;
    if (mime->hasText()) contents.text = mime->text().toStdString();
    const QStringList formats = mime->formats();
    for (const auto& names : kTypeNames) {
        auto& slot = contents.data[indexOf(names.type)];
        if (formats.contains(QString::fromLatin1(names.offered))) {
            slot = bytesOf(mime->data(QString::fromLatin1(names.offered)));
            // The offered name wins: with both text/rtf and application/rtf on the clipboard, the
            // text/rtf bytes are kept and the others never looked at.
            continue;
        }
        for (const char* other : names.alsoTaken) {
            if (other && formats.contains(QString::fromLatin1(other))) {
                slot = bytesOf(mime->data(QString::fromLatin1(other)));
                break;
            }
        }
    }
    // An image offered only in another form reaches the guest as PNG.
    if (!contents.data[indexOf(PasteboardType::png)] && !contents.data[indexOf(PasteboardType::tiff)] &&
        mime->hasImage()) {
        const QImage image = qvariant_cast<QImage>(mime->imageData());
        QByteArray png;
        QBuffer buffer(&png);
        // The slot is filled only after the whole encoding succeeds; a null image or a failed save
        // leaves it without a value.
        if (!image.isNull() && buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG"))
            contents.data[indexOf(PasteboardType::png)] = bytesOf(png);
    }
    return contents;
}

// On the application's thread: hands the copy's current contents to the desktop.
void publish(Mirror& mirror)
{
    // Queued work can run when the application object is gone, and the clipboard cannot be reached
    // without it.
    if (!qApp) return;
    Contents contents;
    {
        // The lock covers only the copying and the flag. QClipboard may emit changed from within
        // the calls below, and the handler takes this same non-recursive mutex, so holding it
        // there would deadlock.
        std::lock_guard guard(mirror.mutex);
        contents = mirror.contents;
        mirror.publishing = true;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (contents.empty()) {
        clipboard->clear(QClipboard::Clipboard);
    } else {
        // The clipboard takes ownership in setMimeData, so nothing here deletes this object.
        auto* mime = new QMimeData();
        for (const auto& names : kTypeNames) {
            if (const auto& bytes = contents.data[indexOf(names.type)])
                mime->setData(QString::fromLatin1(names.offered),
                              QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())));
        }
        if (contents.text) mime->setText(QString::fromStdString(*contents.text));
        // Replaces everything offered before, which is why one object carries all the types: after
        // setString and then setData for png, both must be in it.
        clipboard->setMimeData(mime, QClipboard::Clipboard);
    }
    std::lock_guard guard(mirror.mutex);
    mirror.publishing = false;
}

class DesktopPasteboard final : public PasteboardBackend {
public:
    // Has to run on the application's thread: context_ belongs to the thread that creates it, and
    // that decides where the change handler and queued publishes run. The first read needs no lock
    // because nothing else can reach the Mirror until the connection below is made.
    explicit DesktopPasteboard(std::int64_t firstChangeCount)
        : mirror_(std::make_shared<Mirror>()), context_(new QObject())
    {
        QClipboard* clipboard = QGuiApplication::clipboard();
        mirror_->contents = readDesktop(*clipboard);
        mirror_->changes = firstChangeCount;
        // The handler holds the Mirror by shared pointer and never touches this object, while
        // context_ as receiver ends the connection when it is deleted.
        QObject::connect(clipboard, &QClipboard::changed, context_.data(),
                         [mirror = mirror_](QClipboard::Mode mode) {
                             // Qt also reports the mouse selection on X11, which is a separate
                             // clipboard.
                             if (mode != QClipboard::Clipboard) return;
                             QClipboard* board = QGuiApplication::clipboard();
                             {
                                 std::lock_guard guard(mirror->mutex);
                                 if (mirror->publishing) return;
                             }
                             // Catches a notice for this program's own data that arrives after
                             // publish has lowered its flag.
                             if (board->ownsClipboard()) return;
                             // Read before taking the lock, since fetching data from another
                             // program can take time and readers on other threads would wait for
                             // it.
                             Contents contents = readDesktop(*board);
                             std::lock_guard guard(mirror->mutex);
                             mirror->contents = std::move(contents);
                             // One copy elsewhere is one change, however many types it brought.
                             ++mirror->changes;
                         });
    }

    ~DesktopPasteboard() override
    {
        if (!context_) return;
        // A QObject should be deleted on its own thread, so from any other thread the deletion is
        // left to that thread's event loop.
        if (QThread::currentThread() == context_->thread()) delete context_.data();
        else context_->deleteLater();
    }

    std::optional<std::string> data(PasteboardType type) const override
    {
        std::lock_guard guard(mirror_->mutex);
        return mirror_->contents.data[indexOf(type)];
    }

    std::optional<std::string> string() const override
    {
        std::lock_guard guard(mirror_->mutex);
        return mirror_->contents.text;
    }

    void clearContents() override
    {
        change([](Contents& contents) { contents = Contents(); });
    }

    void setData(PasteboardType type, std::string bytes) override
    {
        // Capturing by reference is fine because change runs the edit before it returns; only the
        // publish is ever queued.
        change([&](Contents& contents) { contents.data[indexOf(type)] = std::move(bytes); });
    }

    void setString(std::string text) override
    {
        change([&](Contents& contents) { contents.text = std::move(text); });
    }

    std::int64_t changeCount() const override
    {
        std::lock_guard guard(mirror_->mutex);
        return mirror_->changes;
    }

private:
    // Every local write passes through here. The copy and the count change under one lock, so a
    // reader sees both or neither, and the writer can read its own value back at once even if the
    // desktop gets it later.
    template <typename Edit>
    void change(Edit&& edit)
    {
        {
            std::lock_guard guard(mirror_->mutex);
            edit(mirror_->contents);
            ++mirror_->changes;
        }
        if (!context_) return;
        // On the application's thread the desktop has the new contents before the call returns;
        // elsewhere the write waits for the event loop.
        if (QThread::currentThread() == context_->thread()) {
            publish(*mirror_);
            return;
        }
        // Several writes queued at once each publish the latest contents.
        QMetaObject::invokeMethod(
            context_.data(), [mirror = mirror_] { publish(*mirror); }, Qt::QueuedConnection);
    }

    std::shared_ptr<Mirror> mirror_;
    QPointer<QObject> context_;
};

// Lets removal act only on a backend that installDesktopPasteboard put in place, and makes a
// second removal do nothing.
std::atomic<bool> gInstalled{false};
std::atomic<bool> gStandInLogged{false};

}  // namespace

bool isDesktopPlatform(std::string_view platformName)
{
    // The prefix test admits variants such as "wayland-egl", while "xcb" must match exactly; an
    // empty name answers false.
    return platformName == "xcb" || platformName.starts_with("wayland");
}

std::shared_ptr<PasteboardBackend> makeDesktopPasteboard(std::int64_t firstChangeCount)
{
    return std::make_shared<DesktopPasteboard>(firstChangeCount);
}

bool installDesktopPasteboard()
{
    if (!qApp) return false;
    const std::string platform = QGuiApplication::platformName().toStdString();
    if (!isDesktopPlatform(platform)) {
        if (!gStandInLogged.exchange(true))
            platform::systemLog("com.halvorn.corvane", "pasteboard", platform::LogLevel::notice,
                                "There is no desktop clipboard here (Qt platform \"" + platform +
                                    "\"), so copied text stays within Corvane.");
        return false;
    }
    // The count is read before the switch and raised by one, because the contents a reader sees
    // may now differ: a store at 4 gives a backend that starts at 5.
    setPasteboardBackend(makeDesktopPasteboard(Pasteboard::general().changeCount() + 1));
    gInstalled = true;
    return true;
}

void removeDesktopPasteboard()
{
    if (gInstalled.exchange(false)) setPasteboardBackend(nullptr);
}

}  // namespace corvane::pasteboard
