/*
 * Draws a custom icon for each virtual machine bundle and remembers in the user defaults which
 * icon each path carries. The record maps a bundle path to a signature, and a bundle whose
 * signature still matches is skipped. applyIcon handles one bundle at once; Decorations takes a
 * whole library, compares it with the record and works through the differences in short turns on
 * the main queue. Both draw with renderIcon and record a path only after the icon was accepted, so
 * a failed bundle comes up again at the next load.
 */
#include "app/networks/widgets/bundle_icon_decorator.h"

#include <chrono>
#include <map>
#include <set>

#include <QBuffer>
#include <QPainter>
#include <QPainterPath>

#include <nlohmann/json.hpp>

#include "app/library/library_record.h"
#include "app/viewkit/guest_icons.h"
#include "app/viewkit/widgets/guest_icon_images.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/models/workspace.h"
#include "platform/ui/qt_icons.h"

namespace corvane::app::BundleIconDecorator {

namespace {

using Applied = std::map<std::string, std::string>;

// Missing, or holding a value that isn't a text: empty.
Applied readApplied(platform::UserDefaults& defaults)
{
    Applied applied;
    const auto object = defaults.object(kAppliedIconsKey);
    if (!object || !object->is_object()) return applied;
    for (const auto& [path, value] : object->items()) {
        // One value of another type discards the entries read so far as well, so the bundles count
        // as not yet decorated.
        if (!value.is_string()) return {};
        applied[path] = value.get<std::string>();
    }
    return applied;
}

void writeApplied(platform::UserDefaults& defaults, const Applied& applied)
{
    // Starts as an object, so an empty record is stored as {} and not as null.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [path, signature] : applied) object[path] = signature;
    defaults.setObject(kAppliedIconsKey, object);
}

std::string pngOf(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

}  // namespace

// Holds what decides the drawing: the icon name, whether it is a template, and the version. A
// template named linux at version 3 would give linux#template#v3. Raising the version makes the
// recorded signatures differ, so those icons are drawn again.
std::string iconSignature(const VMConfig& config)
{
    return resolvedIconName(config) + "#" + (config.isTemplate ? "template" : "vm") + "#v" +
           std::to_string(kBundleIconVersion);
}

void pruneMissingPaths(platform::UserDefaults& defaults)
{
    Applied applied = readApplied(defaults);
    std::error_code error;
    const auto before = applied.size();
    // With an error code given, exists returns false instead of throwing, so a path that can't be
    // examined is dropped like a missing one.
    std::erase_if(applied, [&](const auto& entry) { return !std::filesystem::exists(entry.first, error); });
    if (applied.size() != before) writeApplied(defaults, applied);
}

void applyIcon(platform::UserDefaults& defaults, const VMConfig& config, const std::filesystem::path& bundle)
{
    const std::string signature = iconSignature(config);
    Applied applied = readApplied(defaults);
    const std::string path = bundle.string();
    // Trusts the record and returns without looking at the disk, which keeps the usual case cheap.
    if (auto it = applied.find(path); it != applied.end() && it->second == signature) return;
    std::error_code error;
    if (!std::filesystem::exists(bundle, error)) return;
    // A refusal records nothing: the next load tries again.
    if (!setBadgedIcon(resolvedIconName(config), config.isTemplate, bundle)) return;
    applied[path] = signature;
    writeApplied(defaults, applied);
}

// The lower right corner, as y grows downwards. For a side of 256 the badge is 84.48 wide with a
// margin of 5.12, so it starts at 166.4 both ways.
QRectF guestBadgeRect(int side)
{
    const double s = side;
    return QRectF(s - 0.33 * s - 0.02 * s, s - 0.02 * s - 0.33 * s, 0.33 * s, 0.33 * s);
}

// The lower left corner, with the same margin. For a side of 256 the badge is 66.56 wide and
// starts at 5.12 across and 184.32 down, so its bottom edge lines up with the guest badge at
// 250.88.
QRectF lockBadgeRect(int side)
{
    const double s = side;
    return QRectF(0.02 * s, s - 0.02 * s - 0.26 * s, 0.26 * s, 0.26 * s);
}

void drawAspectFit(QPainter& painter, const QImage& image, const QRectF& rect)
{
    // Also turns away a null image, whose sides are zero and would be divided by below.
    if (image.width() <= 0 || image.height() <= 0) return;
    // The smaller ratio makes the whole image fit. An image of 200 by 100 in a square of 50 gets
    // min(0.25, 0.5), so it is drawn 50 by 25 and centred with 12.5 free above and below.
    const double scale = std::min(rect.width() / image.width(), rect.height() / image.height());
    const double width = image.width() * scale, height = image.height() * scale;
    const QRectF target(rect.center().x() - width * 0.5, rect.center().y() - height * 0.5, width, height);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(1.0);
    painter.drawImage(target, image);
}

void drawLockBadge(QPainter& painter, const QRectF& rect)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor::fromRgbF(1, 1, 1, 0.95f));
    // The outline is 2% of the badge but at least one pixel: at a side of 128 the badge is 33.28
    // wide, and 0.67 is raised to 1.
    painter.setPen(QPen(QColor::fromRgbF(0, 0, 0, 0.25f), std::max(0.02 * rect.width(), 1.0)));
    painter.drawEllipse(rect);
    painter.restore();
    const QImage lock = ui::symbolImage("lock.fill", QSize(256, 256), QColor::fromRgbF(0, 0, 0, 0.8f));
    // Without the symbol the badge stays a plain disc.
    if (lock.isNull()) return;
    // Taking 26% off each edge leaves the lock the middle 48% of the disc.
    drawAspectFit(painter, lock,
                  rect.adjusted(0.26 * rect.width(), 0.26 * rect.height(), -0.26 * rect.width(), -0.26 * rect.height()));
}

std::vector<QImage> renderIcon(const QImage& guest, const std::optional<QImage>& base, bool isTemplate)
{
    std::vector<QImage> images;
    for (const int side : kBundleIconSides) {
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        // A bitmap that couldn't be allocated is left out, so the result may be shorter than the
        // list of sides; callers read the size from each image.
        if (image.isNull()) continue;
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF whole(0, 0, side, side);
        if (base && !base->isNull()) {
            drawAspectFit(painter, *base, whole);
            // Below 128 the base is drawn alone, without guest or lock. Without a base the guest
            // fills the image, and a template gets no lock there.
            if (side >= 128) {
                drawAspectFit(painter, guest, guestBadgeRect(side));
                if (isTemplate) drawLockBadge(painter, lockBadgeRect(side));
            }
        } else {
            drawAspectFit(painter, guest, whole);
        }
        // The painter must let go of the image before it is moved into the list.
        painter.end();
        images.push_back(std::move(image));
    }
    return images;
}

namespace {

std::optional<std::vector<ui::IconRepresentation>> renderRepresentations(const std::string& iconName, bool isTemplate)
{
    const auto guest = guestIconImage(iconName);
    if (!guest) return std::nullopt;
    const QImage application = applicationIconImage(256);
    // A null application icon is passed as no base, so the guest icon is drawn at full size.
    const auto images = renderIcon(*guest, application.isNull() ? std::nullopt : std::optional(application), isTemplate);
    if (images.empty()) return std::nullopt;
    std::vector<ui::IconRepresentation> icon;
    for (const auto& image : images) icon.push_back({image.width(), pngOf(image)});
    return icon;
}

bool setRepresentations(const std::vector<ui::IconRepresentation>& icon, const std::string& bundle)
{
    // Whatever icon was there goes first; only the second answer counts.
    (void)ui::setIcon(bundle, std::nullopt);
    return ui::setIcon(bundle, icon);
}

}  // namespace

// False covers a missing guest icon, an empty rendering and a refusal alike. The bitmaps are
// rendered anew at each call, whereas a pass of Decorations reuses them by signature.
bool setBadgedIcon(const std::string& iconName, bool isTemplate, const std::filesystem::path& bundle)
{
    const auto icon = renderRepresentations(iconName, isTemplate);
    return icon && setRepresentations(*icon, bundle.string());
}

// One pass's state. Work is done in turns of the main queue, each at most a
// few milliseconds (or one rendering of an icon not yet rendered), with a
// timer of a millisecond between them: the window's events are handled in
// between, which work posted straight back to the queue would starve.
struct Decorations::State {
    // Holds copies, because the turns run after decorate has returned and the caller's records may
    // be gone by then.
    struct Job {
        std::string path;
        std::string signature;
        std::string iconName;
        bool isTemplate = false;
    };

    // Held by reference: the store has to outlive the state.
    platform::UserDefaults& defaults;
    // The applied-icon record, read at the first pass and kept since.
    std::optional<std::map<std::string, std::string, std::less<>>> applied;
    // Set when the record in memory differs from the stored one, and cleared by write.
    bool changed = false;
    std::vector<Job> jobs;
    // Jobs before this index are finished; the pass is over when it reaches the size of the list.
    std::size_t next = 0;
    bool scheduled = false;
    // The bitmaps of each signature, rendered once; none when the guest
    // icon is missing or nothing was drawn.
    std::map<std::string, std::optional<std::vector<ui::IconRepresentation>>, std::less<>> rendered;

    explicit State(platform::UserDefaults& store) : defaults(store) {}

    void load()
    {
        if (applied) return;
        // Filled even when nothing was stored, so an empty record isn't read again at the next
        // pass.
        applied.emplace();
        for (auto& [path, signature] : readApplied(defaults)) applied->emplace(path, std::move(signature));
    }

    void write()
    {
        // True only after load, so the record below is there to be read. Saving once per pass
        // avoids rewriting the whole object for each bundle.
        if (!changed) return;
        changed = false;
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [path, signature] : *applied) object[path] = signature;
        defaults.setObject(kAppliedIconsKey, object);
    }

    void apply(const Job& job)
    {
        std::error_code error;
        if (!std::filesystem::exists(job.path, error)) return;
        // A failed rendering is kept as well, so a guest icon that is missing isn't looked for
        // again for each bundle that shares the signature.
        auto found = rendered.find(job.signature);
        if (found == rendered.end())
            found = rendered.emplace(job.signature, renderRepresentations(job.iconName, job.isTemplate)).first;
        // A refusal records nothing: the next load tries again.
        if (!found->second || !setRepresentations(*found->second, job.path)) return;
        (*applied)[job.path] = job.signature;
        changed = true;
    }

    // At most one timer is pending. It holds the state weakly, so once the owner is destroyed a
    // late timer finds nothing and does no work.
    static void schedule(const std::shared_ptr<State>& self)
    {
        if (self->scheduled) return;
        self->scheduled = true;
        std::weak_ptr<State> weak = self;
        dispatch::asyncAfter(dispatch::Queue::main(), std::chrono::milliseconds(1), [weak] {
            if (const auto state = weak.lock()) state->turn(state);
        });
    }

    void turn(const std::shared_ptr<State>& self)
    {
        // Cleared first; otherwise the call to schedule at the end of this turn would return at
        // once and the pass would stop.
        scheduled = false;
        const auto started = std::chrono::steady_clock::now();
        int done = 0;
        bool renderedOne = false;
        while (next < jobs.size()) {
            const auto& job = jobs[next];
            if (rendered.find(job.signature) == rendered.end()) {
                // A rendering takes a turn of its own.
                if (done > 0 || renderedOne) break;
                renderedOne = true;
            }
            apply(job);
            ++next;
            ++done;
            // Tested after the job, so a turn that has work finishes at least one bundle however
            // slow it is, and the pass moves on.
            if (done >= kBundlesPerTurn || std::chrono::steady_clock::now() - started > kTurnBudget) break;
        }
        if (next < jobs.size()) {
            schedule(self);
            return;
        }
        jobs.clear();
        next = 0;
        // The record is saved here, after the last job, together with the entries decorate
        // removed.
        write();
    }

    static constexpr int kBundlesPerTurn = 64;
    static constexpr auto kTurnBudget = std::chrono::milliseconds(4);
};

Decorations::Decorations(platform::UserDefaults& defaults) : state_(std::make_shared<State>(defaults)) {}
Decorations::~Decorations() = default;

// Starts a new pass and replaces the jobs of one still running; bundles already done are in the
// record and aren't queued again. Call it on the main queue, where the turns run, as the state has
// no lock.
void Decorations::decorate(const RecordList& records)
{
    auto& state = *state_;
    state.load();
    // The record's paths stand: only the entries of paths the library no
    // longer lists are looked for on disk.
    std::set<std::string_view> listed;
    // The set holds views into the caller's records, so it is used only within this call.
    for (const auto& record : records)
        if (record.bundlePath) listed.insert(*record.bundlePath);
    std::error_code error;
    const auto before = state.applied->size();
    std::erase_if(*state.applied, [&](const auto& entry) {
        // The cheap lookup comes first, so a listed path costs no disk access.
        return !listed.contains(entry.first) && !std::filesystem::exists(entry.first, error);
    });
    if (state.applied->size() != before) state.changed = true;

    state.jobs.clear();
    state.next = 0;
    for (const auto& record : records) {
        if (!record.bundlePath) continue;
        std::string signature = iconSignature(record.config);
        const auto found = state.applied->find(*record.bundlePath);
        if (found != state.applied->end() && found->second == signature) continue;
        state.jobs.push_back({*record.bundlePath, std::move(signature), resolvedIconName(record.config),
                              record.config.isTemplate});
    }
    // With nothing to draw no turn will follow, so removed entries have to be saved now.
    if (state.jobs.empty()) {
        state.write();
        return;
    }
    // If a timer from the earlier pass is still pending, it takes up the new jobs and no second
    // one is started.
    State::schedule(state_);
}

bool Decorations::isDecorating() const { return state_->next < state_->jobs.size(); }

}  // namespace corvane::app::BundleIconDecorator
