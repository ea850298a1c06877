// For the widget tests of the application: the offscreen Qt application with
// the Fusion style, the pinned fonts, the appearance chosen by the test, and
// screenshots under the build folder for review (never compared).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>
#include <QWidget>
#include <QtTest/QTest>

#include "app/viewkit/widgets/application_appearance.h"
#include "platform/dispatch/queue.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app::widget_testing {

// Counts the events of one type that reach `watched` (every object of the
// program when none is given) while it lives.
class EventCounter final : public QObject {
public:
    explicit EventCounter(QEvent::Type type, QObject* watched = nullptr)
        : type_(type), watched_(watched ? watched : QCoreApplication::instance())
    {
        watched_->installEventFilter(this);
    }
    ~EventCounter() override
    {
        if (watched_) watched_->removeEventFilter(this);
    }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == type_) ++count;
        return false;
    }

private:
    QEvent::Type type_;
    QPointer<QObject> watched_;
};

inline void prepareOffscreenApplication()
{
    // Only this program draws offscreen; the variable is not the system's.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const char* home = std::getenv("HOME");
    const auto runtime = std::filesystem::path(home ? home : "/tmp") / "xdg-runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("LANG", "en_US.UTF-8", 1);
    ui::setApplicationArguments({"Corvane"});
    ui::ensureApplication();
    configureApplicationAppearance(1.0);
}

inline void setAppearance(ui::Appearance appearance)
{
    QApplication::setPalette(ui::paletteFor(appearance));
}

inline const char* appearanceName(ui::Appearance appearance)
{
    return appearance == ui::Appearance::dark ? "dark" : "light";
}

// Saves `widget` as screenshots/<area>/<name>-<appearance>.png in the build
// folder; returns the file.
inline std::filesystem::path saveScreenshot(QWidget* widget, const std::string& area, const std::string& name,
                                            ui::Appearance appearance)
{
    const char* build = std::getenv("CORVANE_TEST_BINARY_DIR");
    const std::filesystem::path folder =
        std::filesystem::path(build ? build : ".") / "screenshots" / area;
    std::filesystem::create_directories(folder);
    const auto file = folder / (name + "-" + appearanceName(appearance) + ".png");
    widget->grab().toImage().save(QString::fromStdString(file.string()));
    return file;
}

// Saves `window` with `sheet` drawn where it sits over it (a sheet is a
// window of its own, which the window's picture leaves out).
inline std::filesystem::path saveScreenshotWithSheet(QWidget* window, QWidget* sheet, const std::string& area,
                                                     const std::string& name, ui::Appearance appearance)
{
    const char* build = std::getenv("CORVANE_TEST_BINARY_DIR");
    const std::filesystem::path folder = std::filesystem::path(build ? build : ".") / "screenshots" / area;
    std::filesystem::create_directories(folder);
    const auto file = folder / (name + "-" + appearanceName(appearance) + ".png");
    QImage picture = window->grab().toImage();
    {
        QPainter painter(&picture);
        const QPoint at = window->mapFromGlobal(sheet->mapToGlobal(QPoint(0, 0)));
        painter.drawImage(at, sheet->grab().toImage());
    }
    picture.save(QString::fromStdString(file.string()));
    return file;
}

// The height a word-wrapped label's text takes at the label's width.
inline int wrappedTextHeight(const QLabel* label)
{
    const QFontMetrics metrics(label->font());
    const QRect room(0, 0, label->contentsRect().width(), 1 << 20);
    return metrics.boundingRect(room, static_cast<int>(Qt::TextWordWrap | label->alignment()), label->text()).height();
}

// The word-wrapped labels shown under `root` whose height is less than
// their text needs at their width, as "<text>: <height> < <needed>".
inline std::vector<std::string> cutLabels(const QWidget* root)
{
    std::vector<std::string> cut;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(root) || !label->wordWrap() || label->text().isEmpty()) continue;
        const int needed = wrappedTextHeight(label);
        if (label->height() < needed)
            cut.push_back(label->text().toStdString() + ": " + std::to_string(label->height()) + " < " +
                          std::to_string(needed));
    }
    return cut;
}

// The horizontal span of `widget` (in its own coordinates) that `root`
// shows: its rectangle cut by each ancestor's up to `root`. A scroll area
// that can scroll sideways shows the rest by scrolling, so it cuts nothing.
inline std::pair<int, int> shownSpan(const QWidget* widget, const QWidget* root)
{
    int left = 0, right = widget->width();
    for (const QWidget* child = widget, *parent = widget->parentWidget(); parent && child != root;
         child = parent, parent = parent->parentWidget()) {
        if (const auto* area = qobject_cast<const QAbstractScrollArea*>(parent->parentWidget());
            area && area->viewport() == parent && area->horizontalScrollBar()->maximum() > 0)
            break;
        const int at = widget->mapFrom(parent, QPoint(0, 0)).x();
        left = std::max(left, at);
        right = std::min(right, at + parent->width());
    }
    return {left, right};
}

// The texts shown under `root` that are not whole, each as "<text>: <shown>
// < <needed>": a one-line label or a button narrower than its text or cut
// by what holds it, a word-wrapped label shorter than its lines, a header's
// section narrower than its title. A label or a header section elided by
// design (its tooltip its whole text) counts as whole; rich text is left out.
inline std::vector<std::string> textsNotWhole(const QWidget* root)
{
    std::vector<std::string> cut = cutLabels(root);
    const auto note = [&](const QString& text, int shown, int needed) {
        cut.push_back(text.toStdString() + ": " + std::to_string(shown) + " < " + std::to_string(needed));
    };
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(root) || label->wordWrap() || label->text().isEmpty()) continue;
        if (label->textFormat() == Qt::RichText || Qt::mightBeRichText(label->text())) continue;
        if (label->toolTip() == label->text()) continue;  // elided by design, whole in its tooltip
        const int needed = QFontMetrics(label->font()).horizontalAdvance(label->text());
        const QRect room = label->contentsRect();
        if (needed > room.width() + 1) {
            note(label->text(), room.width(), needed);
            continue;
        }
        // Where the text lies in its room, and whether all of that shows.
        const QRect text = QStyle::alignedRect(label->layoutDirection(), label->alignment() & Qt::AlignHorizontal_Mask,
                                               QSize(needed, 1), QRect(room.left(), 0, room.width(), 1));
        const auto [left, right] = shownSpan(label, root);
        if (right <= left) continue;  // not on screen at all
        if (text.left() < left - 1 || text.left() + needed > right + 1)
            note(label->text(), std::max(0, std::min(right, text.left() + needed) - std::max(left, text.left())), needed);
    }
    for (const QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(root) || button->text().isEmpty()) continue;
        if (const auto* tool = qobject_cast<const QToolButton*>(button);
            tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly)
            continue;
        const int needed = QFontMetrics(button->font()).horizontalAdvance(button->text());
        const auto [left, right] = shownSpan(button, root);
        if (right <= left) continue;
        const int shown = std::min(button->width(), right - left);
        if (needed > shown) note(button->text(), shown, needed);
    }
    for (const QHeaderView* header : root->findChildren<QHeaderView*>()) {
        if (!header->isVisibleTo(root) || !header->model() || header->orientation() != Qt::Horizontal) continue;
        const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        const QFontMetrics metrics(header->font());
        auto [left, right] = shownSpan(header, root);
        right = std::min(right, header->viewport()->width());
        // A table that scrolls sideways shows every section in turn.
        const auto* table = qobject_cast<const QAbstractScrollArea*>(header->parentWidget());
        const bool scrolls = table && table->horizontalScrollBar()->maximum() > 0;
        for (int section = 0; section < header->count(); ++section) {
            if (header->isSectionHidden(section) || header->sectionSize(section) <= 0) continue;
            const QString title = header->model()->headerData(section, Qt::Horizontal, Qt::DisplayRole).toString();
            if (title.isEmpty()) continue;
            const int start = header->sectionViewportPosition(section);
            const int end = start + header->sectionSize(section);
            const int shown = scrolls ? header->sectionSize(section) : std::min(end, right) - std::max(start, left);
            if (shown <= 0) continue;
            const int needed = metrics.horizontalAdvance(title) + 2 * margin;
            if (needed <= shown) continue;
            const bool elided =
                header->model()->headerData(section, Qt::Horizontal, Qt::ToolTipRole).toString() == title;
            if (!elided) note(title, shown, needed);
        }
    }
    return cut;
}

// The contrast ratio of two opaque colours (1 for the same, 21 for black on
// white), from their relative luminances.
inline double contrastRatio(const QColor& a, const QColor& b)
{
    const auto luminance = [](const QColor& colour) {
        const auto channel = [](double value) {
            return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
    };
    const double first = luminance(a), second = luminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

// What `part` of `window` shows as the window is drawn: its background (the
// commonest colour) and its text (the colour farthest from the background).
struct ShownColours {
    QColor background;
    QColor text;
    double contrast() const { return contrastRatio(background, text); }
};
inline ShownColours shownColours(QWidget* window, const QWidget* part)
{
    const QImage image =
        window->grab(QRect(part->mapTo(window, QPoint(0, 0)), part->size())).toImage().convertToFormat(QImage::Format_RGB32);
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
    ShownColours shown;
    int most = 0;
    for (const auto& [pixel, count] : counts)
        if (count > most) {
            most = count;
            shown.background = QColor(pixel);
        }
    double farthest = 0;
    shown.text = shown.background;
    for (const auto& [pixel, count] : counts)
        if (const double contrast = contrastRatio(shown.background, QColor(pixel)); contrast > farthest) {
            farthest = contrast;
            shown.text = QColor(pixel);
        }
    return shown;
}

// Runs the main queue and Qt's events until `done`, at most 5 s.
inline bool spinUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        dispatch::pollMainLoop();
        ui::processEvents();
        QTest::qWait(5);
    }
    return true;
}

// Lets work already posted, and what it posts in turn, run.
inline void settle()
{
    for (int i = 0; i < 5; ++i) {
        dispatch::pollMainLoop();
        ui::processEvents();
    }
}

}  // namespace corvane::app::widget_testing
