#include "core/server_url.h"

namespace orv {

Result<QUrl> validateServerUrl(const QString& text, bool allowLoopbackHttp) {
    QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // The host comes without the brackets of an IPv6 literal, hence the comparison with "::1"
    // below.
    const QString host = url.host(QUrl::FullyDecoded);
    const bool loopbackHttp = allowLoopbackHttp && scheme == QLatin1String("http") &&
                              (host == QLatin1String("localhost") ||
                               host == QLatin1String("127.0.0.1") || host == QLatin1String("::1"));
    const QString path = url.path();
    if (!url.isValid() || host.isEmpty() || (scheme != QLatin1String("https") && !loopbackHttp) ||
        !url.userName().isEmpty() || !url.password().isEmpty() || !url.query().isEmpty() ||
        !url.fragment().isEmpty() || (!path.isEmpty() && path != QLatin1String("/"))) {
        return Error{
            QStringLiteral("invalid-server-url"),
            QStringLiteral("Enter an HTTPS server URL without credentials, path or query")};
    }
    url.setScheme(scheme);
    // An empty "@" carries no credentials; dropping it keeps one spelling per server.
    url.setUserInfo(QString());
    url.setPath(QString());
    // A bare "?" passes the emptiness check above; a null query removes the mark itself.
    url.setQuery(QString());
    url.setFragment(QString());
    if ((scheme == QLatin1String("https") && url.port() == 443) ||
        (scheme == QLatin1String("http") && url.port() == 80)) {
        // Port -1 means unset, so the default port is left out of the text.
        url.setPort(-1);
    }
    return url;
}

}  // namespace orv
