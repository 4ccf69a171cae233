#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QSet>
#include <QString>
#include <QUrl>

#include "core/secure_bytes.h"

namespace orv {

// The sign-in session used to choose a customer and printers; its token is wiped with it.
struct SelectionSession {
    QString username;
    bool selectionSession = false;
    bool rememberedSession = false;
    // Credential-store name of the support-grant token; empty until printer support is prepared.
    QString supportGrantRef;
    QUrl serverUrl;
    SecureBytes token;
    QDateTime expiresAt;
    QSet<QString> customerIds;
    QJsonArray customers;
};

}  // namespace orv
