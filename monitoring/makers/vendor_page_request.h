#pragma once

#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace orv {

// Sends the GET of a printer's counter page for `vendor` ("pantum" or "ricoh"): plain HTTP to
// port 80 of `host`, no redirects followed, the vendor's transfer timeout cut to `timeLeftMs`.
QNetworkReply* requestVendorPage(QNetworkAccessManager& network, const QString& host,
                                 const QString& vendor, qint64 timeLeftMs);

}  // namespace orv
