/*
 * Ties a scene's window widget to the handle that shows, raises and closes it, and makes labels,
 * symbols and lines in the application's look. Closing sets a flag in SceneWidget that the handle
 * reads in isOpen, so being open is not the same as being visible. The helpers read the
 * application's palette and font when called; what they made earlier doesn't follow a later
 * change.
 */
#include "app/viewkit/widgets/scene_window_support.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QUrl>

#include "app/viewkit/widgets/scaled_font.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

void SceneWidget::reopen()
{
    // The one place that clears the flag: a plain show() on a closed widget makes it visible, yet
    // isOpen stays false.
    closed_ = false;
    show();
}

void SceneWidget::closeEvent(QCloseEvent* event)
{
    closed_ = true;
    QWidget::closeEvent(event);
}

namespace {

class WidgetSceneWindow final : public SceneWindow {
public:
    explicit WidgetSceneWindow(SceneWidget* widget) : widget_(widget) {}
    // The QPointer turns null if the widget is destroyed first, for example by a parent, and
    // deleting null does nothing.
    ~WidgetSceneWindow() override { delete widget_.data(); }
    void show() override
    {
        if (widget_) widget_->show();
    }
    void bringForward() override
    {
        if (!widget_) return;
        widget_->show();
        widget_->raise();
        widget_->activateWindow();
    }
    // True before the first show as well, since closed_ starts false.
    bool isOpen() const override { return widget_ && !widget_->closed(); }
    void close() override
    {
        if (widget_) widget_->close();
    }

private:
    QPointer<SceneWidget> widget_;
};

}  // namespace

std::unique_ptr<SceneWindow> makeSceneWindow(SceneWidget* widget) { return std::make_unique<WidgetSceneWindow>(widget); }

namespace {
std::function<void(const std::string&)>& urlRecorder()
{
    static std::function<void(const std::string&)> recorder;
    return recorder;
}
}  // namespace

void setExternalURLRecorder(std::function<void(const std::string&)> recorder) { urlRecorder() = std::move(recorder); }

void openExternalURL(std::string_view url)
{
    const QUrl link(qs(url));
    // A link that does not parse opens nothing.
    if (!link.isValid()) return;
    if (urlRecorder()) {
        urlRecorder()(std::string(url));
        return;
    }
    (void)QDesktopServices::openUrl(link);
}

double sceneTextScale() { return textScaleOf(QApplication::font()); }

QLabel* textLabel(std::string_view text, TextStyle style, ui::NamedColour colour, QWidget* parent,
                  std::optional<FontWeight> weight, bool monospaced)
{
    auto* label = new QLabel(qs(text), parent);
    // Keeps QLabel from detecting rich text, so text that contains markup shows as typed.
    label->setTextFormat(Qt::PlainText);
    label->setFont(qtFont(style, sceneTextScale(), weight, false, monospaced));
    setForeground(label, colour);
    return label;
}

void setForeground(QWidget* widget, ui::NamedColour colour)
{
    QPalette palette = widget->palette();
    const QColor value = ui::namedColour(colour, QApplication::palette());
    // Labels read WindowText, buttons ButtonText and input fields Text, so one call fits each kind
    // of widget.
    palette.setColor(QPalette::WindowText, value);
    palette.setColor(QPalette::ButtonText, value);
    palette.setColor(QPalette::Text, value);
    widget->setPalette(palette);
}

QPixmap symbolPixmap(std::string_view symbol, int size, ui::NamedColour tint)
{
    // Twice the size in pixels at ratio 2 keeps it sharp on dense screens: size 16 makes 32 × 32
    // pixels, laid out as 16 × 16.
    QPixmap pixmap = QPixmap::fromImage(
        ui::symbolImage(symbol, QSize(size * 2, size * 2), ui::namedColour(tint, QApplication::palette())));
    pixmap.setDevicePixelRatio(2.0);
    return pixmap;
}

QFrame* hairline(QFrame::Shape shape, QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Plain);
    QPalette palette = line->palette();
    // A plain frame draws its line in the WindowText colour.
    palette.setColor(QPalette::WindowText, ui::namedColour(ui::NamedColour::separator, QApplication::palette()));
    line->setPalette(palette);
    return line;
}

}  // namespace corvane::app
