#pragma once

#include <QString>
#include <QUrl>

#include "core/headers/result.h"

namespace orv {

// The cloud server's address as typed or stored: HTTPS (or plain HTTP to a loopback host when
// allowLoopbackHttp) with no credentials, path beyond "/", query or fragment, returned without
// path and default port; "invalid-server-url" otherwise.
[[nodiscard]] Result<QUrl> validateServerUrl(const QString& text, bool allowLoopbackHttp);

}  // namespace orv
