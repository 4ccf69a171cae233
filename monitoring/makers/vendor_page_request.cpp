/*
 * Builds and sends the HTTP request for a vendor's counter page. The vendor picks the path and the
 * timeout, and the timeout is further cut to what is left of the caller's time.
 */
#include "monitoring/makers/vendor_page_request.h"

#include <algorithm>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace orv {
namespace {

constexpr qint64 kPantumTransferTimeoutMs = 3000;
constexpr qint64 kRicohTransferTimeoutMs = 5000;

}  // namespace

QNetworkReply* requestVendorPage(QNetworkAccessManager& network, const QString& host,
                                 const QString& vendor, qint64 timeLeftMs) {
    // Every vendor string other than "ricoh" gets the Pantum path and timeout.
    const bool ricoh = vendor == QLatin1String("ricoh");
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host);
    url.setPath(ricoh ? QStringLiteral("/web/guest/en/websys/status/getUnificationCounter.cgi")
                      : QStringLiteral("/home/api/billing-counter"));
    QNetworkRequest request(url);
    // A 3xx answer is a failed page; its target is never asked for.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    const qint64 timeout =
        std::min(ricoh ? kRicohTransferTimeoutMs : kPantumTransferTimeoutMs, timeLeftMs);
    // Qt takes a transfer timeout of 0 as no timeout, so a spent budget is raised to 1 ms. For
    // Ricoh, 1200 ms left gives 1200, 9000 gives 5000 and -5 gives 1.
    request.setTransferTimeout(static_cast<int>(std::max<qint64>(timeout, 1)));
    // The call returns before any answer arrives; the caller has to follow the reply and see to
    // its deletion.
    return network.get(request);
}

}  // namespace orv
