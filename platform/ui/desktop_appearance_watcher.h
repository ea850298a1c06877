// The receiver of the settings portal's change signal (internal to
// desktop_appearance.cpp; a QObject for Qt D-Bus's slot call).
#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <functional>

namespace corvane::ui::detail {

class PortalSettingWatcher : public QObject {
    Q_OBJECT
public:
    explicit PortalSettingWatcher(std::function<void(const QDBusMessage&)> onChange) : onChange_(std::move(onChange)) {}

public slots:
    void settingChanged(const QDBusMessage& message)
    {
        if (onChange_) onChange_(message);
    }

private:
    std::function<void(const QDBusMessage&)> onChange_;
};

}  // namespace corvane::ui::detail
