#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QObject>

#include "core/headers/result.h"
#include "core/secure_bytes.h"
#include "email/delivery.h"
#include "email/settings/settings.h"

namespace orv::email {

// The argument of the phase callback: 1 before the message data leaves, 0 when the server has
// refused the data it received.
enum class Phase : int { Refused = 0, DataSending = 1 };

// Delivers one message to one recipient over TLS or STARTTLS, one dialogue at a time, and reports
// one outcome. Trusts the system's certificate store only. Main thread only.
class SmtpClient : public QObject {
    Q_OBJECT
public:
    using PhaseCallback = std::function<Result<bool>(Phase)>;
    using ResultCallback = std::function<void(const SmtpResult&)>;

    struct Limits {
        std::chrono::milliseconds step{15000};
        std::chrono::milliseconds message{60000};
    };

    explicit SmtpClient(QObject* parent = nullptr);
    // Shorter time limits, for tests only.
    SmtpClient(Limits limits, QObject* parent);
    ~SmtpClient() override;

    // Calls `done` exactly once, at once for a busy client or invalid input. The password is
    // wiped at every ending.
    void send(const Settings& settings, SecureBytes password, const Delivery& delivery,
              const QByteArray& message, PhaseCallback phase, ResultCallback done);
    void cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::email
