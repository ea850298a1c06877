#include "platform/ui/sheet.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegion>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include "platform/ui/qt_application.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/soft_shadow.h"

namespace corvane::ui {
namespace {

constexpr const char* kSheetProperty = "corvaneSheet";

struct SheetObserver {
    QPointer<QObject> context;
    std::function<void(QWidget*)> changed;
};

std::vector<SheetObserver>& sheetObservers()
{
    static std::vector<SheetObserver> observers;
    return observers;
}

// A sheet came up on a window, or its last one went; observers look again.
void announceSheets(QWidget* window)
{
    if (!window) return;
    auto& observers = sheetObservers();
    std::erase_if(observers, [](const SheetObserver& observer) { return observer.context.isNull(); });
    // An observer may add another meanwhile: call a copy.
    const auto current = observers;
    for (const auto& observer : current)
        if (observer.context && observer.changed) observer.changed(window);
}

struct SheetState {
    std::function<void(ModalResponse)> completion;
    bool answered = false;

    void answer(ModalResponse response)
    {
        if (answered) return;
        answered = true;
        auto done = std::move(completion);
        if (done) done(response);
    }
};

QMessageBox::Icon iconFor(AlertStyle style)
{
    switch (style) {
    case AlertStyle::informational: return QMessageBox::Information;
    case AlertStyle::critical: return QMessageBox::Critical;
    case AlertStyle::warning: break;
    }
    return QMessageBox::Warning;
}

// How far a sheet's shadow reaches on its window, and how far it falls.
constexpr int kShadowSpread = 14;
constexpr int kShadowDrop = 4;

// The sheet's border, drawn over the edge of its content so that a sheet
// stands out from a window of the same grey. It stays the sheet's topmost
// child and takes no input.
class SheetFrame final : public QWidget {
public:
    explicit SheetFrame(QWidget* sheet) : QWidget(sheet)
    {
        setObjectName("SheetFrame");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(sheet->rect());
        sheet->installEventFilter(this);
        raise();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == parent()) {
            if (event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
            // Content added later (a sheet that rebuilds) goes under the frame.
            if (event->type() == QEvent::ChildAdded) raise();
        }
        return false;
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(QPen(namedColour(NamedColour::tertiaryLabel, palette()), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
};

// The shadows the sheets up on a window cast on it: a soft dark edge under
// each, a little below it. The window system draws no shadow of its own
// here (there may be no compositor at all), so the window draws it. One per
// window, gone with its last sheet.
class SheetShadow final : public QWidget {
public:
    static void add(QWidget* window, QWidget* sheet)
    {
        // Found by name: these classes carry no meta-object of their own.
        auto* shadow = dynamic_cast<SheetShadow*>(window->findChild<QWidget*>("SheetShadow", Qt::FindDirectChildrenOnly));
        if (!shadow) shadow = new SheetShadow(window);
        shadow->sheets_.push_back(sheet);
        sheet->installEventFilter(shadow);
        QObject::connect(sheet, &QObject::destroyed, shadow, [shadow] { shadow->settleLater(); });
        shadow->raise();
        shadow->show();
        shadow->update();
    }

    explicit SheetShadow(QWidget* window) : QWidget(window)
    {
        setObjectName("SheetShadow");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(window->rect());
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const auto type = event->type();
        if (watched == parent()) {
            if (type == QEvent::Resize) setGeometry(parentWidget()->rect());
            if (type == QEvent::ChildAdded) raise();
            return false;
        }
        if (type == QEvent::Show || type == QEvent::Hide || type == QEvent::Move || type == QEvent::Resize)
            settleLater();
        return false;
    }
    void paintEvent(QPaintEvent* event) override
    {
        // This layer lies over the whole window, so every change painted
        // anywhere in it comes here too (a card's new figure, a spinner's
        // step): only the band the shadow shades is drawn, from a picture
        // made once per sheet size, and nothing at all for a change away
        // from it. Shading the rings afresh made Qt's painter hand each of
        // them to its thread pool and wait for it.
        QPainter painter(this);
        const QColor shade = namedColour(NamedColour::shadow, palette());
        for (const auto& sheet : sheets_) {
            if (!sheet || !sheet->isVisible()) continue;
            const QRect at(mapFromGlobal(sheet->mapToGlobal(QPoint(0, 0))), sheet->size());
            const QRect outer = shadowBounds(at);
            const QRegion band = (QRegion(outer) - QRegion(at)) & event->region();
            if (band.isEmpty()) continue;
            const QImage& picture = shadowPicture(at.size(), shade);
            for (const QRect& part : band) painter.drawImage(part.topLeft(), picture, part.translated(-outer.topLeft()));
        }
    }

public:
    // What the shadow of a sheet at `at` reaches.
    static QRect shadowBounds(const QRect& at)
    {
        return at.adjusted(-kShadowSpread, -kShadowSpread + kShadowDrop, kShadowSpread, kShadowSpread + kShadowDrop);
    }

protected:

private:
    // After the sheet's own handling of the event (its new place is known).
    void settleLater()
    {
        QTimer::singleShot(0, this, [this] { settle(); });
    }
    // A sheet that closed is forgotten (the host adds it again when it is
    // opened again); the shadow goes with the last one.
    void settle()
    {
        std::erase_if(sheets_, [this](const QPointer<QWidget>& held) {
            if (held && held->isVisible()) return false;
            if (held) held->removeEventFilter(this);
            return true;
        });
        if (sheets_.empty()) {
            hide();
            deleteLater();
            announceSheets(parentWidget());
            return;
        }
        raise();
        update();
    }

    // The shadow of a sheet of `size`, drawn once per size and shade.
    const QImage& shadowPicture(const QSize& size, const QColor& shade)
    {
        if (shade.rgba() != pictureShade_) {
            pictures_.clear();
            pictureShade_ = shade.rgba();
        }
        const auto key = std::pair(size.width(), size.height());
        auto found = pictures_.find(key);
        if (found != pictures_.end()) return found->second;
        const QRect outer = shadowBounds(QRect(QPoint(0, 0), size));
        QImage picture(outer.size(), QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::transparent);
        {
            QPainter painter(&picture);
            drawSoftShadow(painter, QRect(-outer.topLeft(), size), kShadowSpread, kShadowDrop, shade);
        }
        return pictures_.emplace(key, std::move(picture)).first->second;
    }

    std::vector<QPointer<QWidget>> sheets_;
    std::map<std::pair<int, int>, QImage> pictures_;
    QRgb pictureShade_ = 0;
};

// Keeps a sheet whose layout trades width for height (wrapped text) as tall
// as its content needs at its width, as the content changes: the window
// system sizes a window from its size hint, which lays wrapped text out on
// too few lines.
class SheetHeight final : public QObject {
public:
    explicit SheetHeight(QWidget* sheet) : QObject(sheet), sheet_(sheet)
    {
        setObjectName("SheetHeight");
        sheet->installEventFilter(this);
    }

    void fit()
    {
        QLayout* layout = sheet_->layout();
        if (!layout) return;
        layout->activate();
        const int width = sheet_->width();
        int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : -1;
        if (height <= 0) height = layout->totalSizeHint().height();
        height = std::max(height, layout->totalMinimumSize().height());
        if (height <= 0) return;
        if (sheet_->minimumHeight() != height || sheet_->maximumHeight() != height) sheet_->setFixedHeight(height);
        if (sheet_->height() != height) sheet_->resize(width, height);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == sheet_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show ||
                                  (event->type() == QEvent::Resize && sheet_->width() != lastWidth_))) {
            lastWidth_ = sheet_->width();
            fit();
        }
        return false;
    }

private:
    QWidget* sheet_;
    int lastWidth_ = -1;
};

// What every sheet gets from the host: its border, the shadow on its window.
void decorate(QWidget* sheet, QWidget* window)
{
    if (!sheet->findChild<QWidget*>("SheetFrame", Qt::FindDirectChildrenOnly)) new SheetFrame(sheet);
    if (window) SheetShadow::add(window, sheet);
}

}  // namespace

namespace {

void styleDestructive(QPushButton* button)
{
    // Drawn red in either appearance: what it does can't be undone.
    button->setObjectName("DestructiveButton");
    QPalette red = button->palette();
    red.setColor(QPalette::ButtonText, namedColour(NamedColour::systemRed, button->palette()));
    button->setPalette(red);
}

// The responder is read when the sheet is up, so one that went away in
// between is never called.
void answerFromResponderLater(QWidget* sheet, std::shared_ptr<SheetState> sheetState, const Alert& alert,
                              std::vector<QPushButton*> buttons)
{
    QTimer::singleShot(0, sheet, [sheetState, alert, buttons] {
        const AlertResponder& responder = alertResponder();
        if (sheetState->answered || !responder) return;
        const auto title = responder(alert);
        if (!title) return;
        if (const auto response = responseForTitle(alert, *title)) {
            const auto index = static_cast<std::size_t>(*response - kAlertFirstButtonReturn);
            if (index < buttons.size()) buttons[index]->click();
        }
    });
}

// An alert with a text field: the platform's message box has no room for
// one, so it is a small dialog of the same parts (texts, field, buttons).
void beginTextFieldSheet(const Alert& alert, QWidget* window,
                         std::function<void(ModalResponse, const std::string&)> completion)
{
    auto sheetState = std::make_shared<SheetState>();
    auto* dialog = new QDialog(window);
    dialog->setObjectName("AlertWithTextField");
    dialog->setProperty(kSheetProperty, true);
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->setFixedWidth(360);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(20, 18, 20, 16);
    column->setSpacing(10);
    auto* message = new QLabel(QString::fromStdString(alert.messageText), dialog);
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    column->addWidget(message);
    if (!alert.informativeText.empty()) {
        auto* informative = new QLabel(QString::fromStdString(alert.informativeText), dialog);
        informative->setTextFormat(Qt::PlainText);
        informative->setWordWrap(true);
        column->addWidget(informative);
    }
    auto* field = new QLineEdit(dialog);
    field->setObjectName("AlertTextField");
    field->setPlaceholderText(QString::fromStdString(alert.textField->placeholder));
    field->setText(QString::fromStdString(alert.textField->text));
    column->addWidget(field);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    std::vector<QPushButton*> buttons;
    const auto answer = [sheetState, dialog, field, completion](ModalResponse response) {
        if (sheetState->answered) return;
        sheetState->answered = true;
        const std::string text = field->text().toStdString();
        dialog->hide();
        dialog->deleteLater();
        if (completion) completion(response, text);
    };
    // The cancel button, or the window going away, answers without the
    // button's action; Escape presses the cancel button.
    std::optional<std::size_t> cancel = alert.cancelButton;
    for (std::size_t index = 0; index < alert.buttonTitles.size(); ++index)
        if (!cancel && alert.buttonTitles[index] == "Cancel") cancel = index;
    // The platform puts the default button last, at the right.
    for (std::size_t index = alert.buttonTitles.size(); index-- > 0;) {
        auto* button = new QPushButton(QString::fromStdString(alert.buttonTitles[index]), dialog);
        button->setAutoDefault(false);
        if (alert.destructiveButton == index) styleDestructive(button);
        QObject::connect(button, &QAbstractButton::clicked, dialog,
                         [answer, index] { answer(responseForButton(index)); });
        row->addWidget(button);
        buttons.insert(buttons.begin(), button);
    }
    column->addLayout(row);
    if (!buttons.empty()) buttons.front()->setDefault(true);
    const auto refreshButtons = [alert, buttons, field] {
        for (std::size_t index = 0; index < buttons.size(); ++index)
            buttons[index]->setEnabled(alertButtonEnabled(alert, index, field->text().toStdString()));
    };
    refreshButtons();
    QObject::connect(field, &QLineEdit::textChanged, dialog, [refreshButtons] { refreshButtons(); });
    QObject::connect(field, &QLineEdit::returnPressed, dialog, [buttons] {
        if (!buttons.empty() && buttons.front()->isEnabled()) buttons.front()->click();
    });
    QObject::connect(dialog, &QDialog::rejected, dialog, [answer, cancel] {
        answer(cancel ? responseForButton(*cancel) : kModalResponseAbort);
    });
    QObject::connect(dialog, &QObject::destroyed, [sheetState, completion, text = alert.textField->text] {
        if (sheetState->answered) return;
        sheetState->answered = true;
        if (completion) completion(kModalResponseAbort, text);
    });

    decorate(dialog, window);
    if (window) dialog->open();
    else dialog->show();
    announceSheets(window);
    field->setFocus();
    field->selectAll();
    answerFromResponderLater(dialog, sheetState, alert, buttons);
}

}  // namespace

void beginSheet(const Alert& alert, QWidget* window, std::function<void(ModalResponse)> completion)
{
    beginSheetWithText(alert, window, [completion = std::move(completion)](ModalResponse response, const std::string&) {
        if (completion) completion(response);
    });
}

void beginSheetWithText(const Alert& alert, QWidget* window,
                        std::function<void(ModalResponse, const std::string& text)> textCompletion)
{
    ensureApplication();
    if (alert.textField) {
        beginTextFieldSheet(alert, window, std::move(textCompletion));
        return;
    }
    auto sheetState = std::make_shared<SheetState>();
    sheetState->completion = [textCompletion = std::move(textCompletion)](ModalResponse response) {
        if (textCompletion) textCompletion(response, std::string());
    };

    auto* box = new QMessageBox(window);
    box->setProperty(kSheetProperty, true);
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    box->setIcon(iconFor(alert.style));
    // Texts carry VM and file names: never read them as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(alert.messageText));
    box->setInformativeText(QString::fromStdString(alert.informativeText));

    std::vector<QPushButton*> buttons;
    for (std::size_t index = 0; index < alert.buttonTitles.size(); ++index) {
        // One role for all keeps the buttons in the order they were added.
        QPushButton* button = box->addButton(QString::fromStdString(alert.buttonTitles[index]), QMessageBox::ActionRole);
        buttons.push_back(button);
        QObject::connect(button, &QAbstractButton::clicked, box, [sheetState, box, index] {
            sheetState->answer(responseForButton(index));
            box->hide();
            box->deleteLater();
        });
        if (alert.cancelButton ? *alert.cancelButton == index : alert.buttonTitles[index] == "Cancel")
            box->setEscapeButton(button);
        if (alert.destructiveButton && *alert.destructiveButton == index) styleDestructive(button);
    }
    if (buttons.empty()) {
        // An alert without buttons gets the platform's single "OK".
        QPushButton* ok = box->addButton(QStringLiteral("OK"), QMessageBox::ActionRole);
        buttons.push_back(ok);
        QObject::connect(ok, &QAbstractButton::clicked, box, [sheetState, box] {
            sheetState->answer(kAlertFirstButtonReturn);
            box->hide();
            box->deleteLater();
        });
    }
    box->setDefaultButton(buttons.front());
    // The window went away (or the application) with the sheet up: the
    // waiting caller still gets its one answer.
    QObject::connect(box, &QObject::destroyed, [sheetState] { sheetState->answer(kModalResponseAbort); });

    decorate(box, window);
    // open() makes any dialog window-modal; one without a window is shown
    // application-modal instead, still without a nested loop.
    if (window) box->open();
    else box->show();
    announceSheets(window);

    answerFromResponderLater(box, sheetState, alert, buttons);
}

void openSheet(QDialog* dialog, QWidget* window)
{
    ensureApplication();
    dialog->setProperty(kSheetProperty, true);
    if (window && dialog->parentWidget() != window) dialog->setParent(window, dialog->windowFlags());
    dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    if (!dialog->findChild<QObject*>("SheetHeight", Qt::FindDirectChildrenOnly)) (new SheetHeight(dialog))->fit();
    decorate(dialog, window);
    dialog->open();
    announceSheets(window);
}

QWidget* attachedSheet(QWidget* window)
{
    const auto isOpenSheet = [](QWidget* widget) {
        return widget && widget->property(kSheetProperty).toBool() && widget->isVisible();
    };
    if (window) {
        for (QObject* child : window->children()) {
            auto* widget = qobject_cast<QWidget*>(child);
            if (isOpenSheet(widget)) return widget;
        }
        return nullptr;
    }
    if (!hasApplication()) return nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (isOpenSheet(widget) && !widget->parentWidget()) return widget;
    return nullptr;
}

void observeSheets(QObject* context, std::function<void(QWidget* window)> changed)
{
    sheetObservers().push_back({context, std::move(changed)});
}

namespace {

std::vector<QPointer<QWidget>>& coveringOverlays()
{
    static std::vector<QPointer<QWidget>> overlays;
    return overlays;
}

}  // namespace

void setCoversWindow(QWidget* overlay, bool covers)
{
    if (!overlay) return;
    auto& overlays = coveringOverlays();
    std::erase_if(overlays, [overlay](const QPointer<QWidget>& held) { return !held || held == overlay; });
    if (covers) overlays.emplace_back(overlay);
    announceSheets(overlay->window());
}

bool windowCovered(QWidget* window)
{
    if (!window) return false;
    if (attachedSheet(window)) return true;
    for (const auto& overlay : coveringOverlays())
        // Shown over it, also while the window itself is still being shown.
        if (overlay && overlay->window() == window && overlay->isVisibleTo(window)) return true;
    return false;
}

}  // namespace corvane::ui
