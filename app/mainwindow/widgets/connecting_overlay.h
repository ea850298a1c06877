// The opaque cover over the main window while the application connects to
// its background service.
#pragma once

#include <memory>

#include <QWidget>

#include "app/mainwindow/connecting_overlay_model.h"

class QLabel;

namespace corvane::app {

class VMLibrary;

class ConnectingOverlayWidget : public QWidget {
public:
    ConnectingOverlayWidget(VMLibrary& library, QWidget* parent);

    // A new appearance: the brief message and a new 2 s wait.
    void appear();
    // Gone: its wait ends with it, so an explanation no longer due isn't
    // shown or logged later.
    void disappear();
    void refresh();
    QString message() const;
    // The message on screen.
    QString shownMessage() const;
    bool showsExplanation() const { return model_ && model_->showExplanation(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    VMLibrary& library_;
    std::unique_ptr<ConnectingOverlayModel> model_;
    QLabel* message_ = nullptr;
};

}  // namespace corvane::app
