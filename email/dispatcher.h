#pragma once

#include <functional>
#include <memory>

#include <QDateTime>
#include <QJsonObject>
#include <QObject>

#include "core/clock.h"
#include "core/credential_store.h"
#include "core/headers/result.h"
#include "email/renderer.h"
#include "email/smtp_client.h"
#include "email/store.h"

namespace orv::email {

// Moves due deliveries out of the store one at a time (claim, render, build, send, record), and
// sends test e-mails from a queue of its own whose outcome is only shown. Main thread only.
class Dispatcher : public QObject {
    Q_OBJECT
public:
    using Clock = orv::Clock;
    using AccessCheck = std::function<bool(const QString& printerId)>;

    Dispatcher(Store& store, CredentialStore& credentials, Renderer& renderer, SmtpClient& smtp,
               Clock clock, QObject* parent = nullptr);
    ~Dispatcher() override;

    void setAccessCheck(AccessCheck check);
    void setEnabled(bool enabled);
    void pause();
    void resume();
    void stop();
    // Ends the attempt in flight as a transient "configuration" failure and drops queued tests.
    void abort();
    void removePrinter(const QString& printerId);
    Result<QJsonObject> sendTest();
    // {busy, paused, error, testState}
    QJsonObject status() const;
    void schedule();
    bool isPaused() const;

signals:
    void changed();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::email
