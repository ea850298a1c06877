#include "platform/ui/sheet.h"

#include <memory>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include "platform/ui/qt_application.h"

namespace corvane::ui {
namespace {

constexpr const char* kSheetProperty = "corvaneSheet";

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

}  // namespace

void beginSheet(const Alert& alert, QWidget* window, std::function<void(ModalResponse)> completion)
{
    ensureApplication();
    auto sheetState = std::make_shared<SheetState>();
    sheetState->completion = std::move(completion);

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
        if (alert.buttonTitles[index] == "Cancel") box->setEscapeButton(button);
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

    // open() makes any dialog window-modal; one without a window is shown
    // application-modal instead, still without a nested loop.
    if (window) box->open();
    else box->show();

    // The responder is read when the sheet is up, so one that went away in
    // between is never called.
    QTimer::singleShot(0, box, [sheetState, alert, buttons] {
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

void openSheet(QDialog* dialog, QWidget* window)
{
    ensureApplication();
    dialog->setProperty(kSheetProperty, true);
    if (window && dialog->parentWidget() != window) dialog->setParent(window, dialog->windowFlags());
    dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->open();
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

}  // namespace corvane::ui
