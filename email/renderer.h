#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QObject>
#include <QString>

#include "core/headers/result.h"
#include "email/delivery.h"

namespace orv::email {

// Draws a delivery's card into PNG bytes with orv-email-render, one render at a time, in a
// private work directory below the user's cache. Main thread only.
class Renderer : public QObject {
    Q_OBJECT

public:
    using Callback = std::function<void(Result<QByteArray>)>;

    // The program beside the running executable.
    explicit Renderer(QObject* parent = nullptr);
    // Another program path, for tests only.
    Renderer(const QString& program, QObject* parent);
    ~Renderer() override;

    // Calls back exactly once: at once for failures before the program starts, later otherwise.
    void render(const Delivery& delivery, Callback callback);
    void cancel();
    bool isBusy() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv::email
