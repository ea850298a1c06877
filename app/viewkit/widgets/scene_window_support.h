// What the application's scene windows share: the window widget that
// remembers being closed, its SceneWindow for the program's registry, and a
// few drawing helpers (text in a named style and colour, symbols, hairlines).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/viewkit/scene_window.h"
#include "app/viewkit/text_size.h"
#include "platform/ui/named_colour.h"

class QCloseEvent;

namespace corvane::app {

inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

class SceneWidget : public QWidget {
public:
    explicit SceneWidget(QWidget* parent = nullptr) : QWidget(parent) {}
    bool closed() const { return closed_; }
    // Shows it again after a close (a window reopened by its scene).
    void reopen();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool closed_ = false;
};

// The registry's handle of one scene window; the widget goes with it.
std::unique_ptr<SceneWindow> makeSceneWindow(SceneWidget* widget);

QLabel* textLabel(std::string_view text, TextStyle style, ui::NamedColour colour, QWidget* parent,
                  std::optional<FontWeight> weight = std::nullopt, bool monospaced = false);
void setForeground(QWidget* widget, ui::NamedColour colour);
QPixmap symbolPixmap(std::string_view symbol, int size, ui::NamedColour tint);
QFrame* hairline(QFrame::Shape shape, QWidget* parent);
double sceneTextScale();

// Opens a web page in the user's browser; tests record it instead
// (none: back to the browser).
void openExternalURL(std::string_view url);
void setExternalURLRecorder(std::function<void(const std::string&)> recorder);

}  // namespace corvane::app
