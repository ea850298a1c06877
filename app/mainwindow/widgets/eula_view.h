// The agreement gate: a card over the window with the agreement text, Quit
// (Escape) and Agree & Continue (Return, once the text was read to its end).
#pragma once

#include <functional>
#include <string>

#include <QWidget>

#include "app/shell/eula_agreement.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;

namespace corvane::app {

class EULAViewWidget : public QWidget {
public:
    EULAViewWidget(std::function<void(const std::string& digest)> onAccept, std::function<void()> onDecline,
                   QWidget* parent = nullptr);

    // The loading step: reads the bundle's agreement.
    void loadAgreement(const std::optional<std::filesystem::path>& file = EULAView::agreementFile());
    const EULAGateModel& model() const { return model_; }
    QPushButton* agreeButton() const { return agree_; }
    QPushButton* quitButton() const { return quit_; }
    QScrollArea* scrollArea() const { return scroll_; }
    // Reports the scroll view's geometry to the model (also called by Qt).
    void reportGeometry();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void styleScrollBar();

    std::function<void(const std::string&)> onAccept_;
    std::function<void()> onDecline_;
    EULAGateModel model_;
    QWidget* card_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QLabel* text_ = nullptr;
    QLabel* hint_ = nullptr;
    QPushButton* quit_ = nullptr;
    QPushButton* agree_ = nullptr;
};

}  // namespace corvane::app
