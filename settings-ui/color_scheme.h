#pragma once

#include <memory>

#include <QObject>

class QDBusMessage;

namespace orv {

// The desktop's colour scheme as the settings portal reports it ("org.freedesktop.appearance"
// "color-scheme": 1 is dark, anything else light). Without a session bus or portal it is light.
class ColorScheme : public QObject {
    Q_OBJECT

public:
    // The process's one instance, owned by the application object.
    static ColorScheme& instance();
    ~ColorScheme() override;

    bool isDark() const;

signals:
    // The scheme turned from light to dark or back.
    void changed();

private slots:
    void settingChanged(const QDBusMessage& message);

private:
    explicit ColorScheme(QObject* parent);
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
