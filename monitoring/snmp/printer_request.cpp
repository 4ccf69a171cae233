#include "monitoring/snmp/printer_request.h"

#include <QHostInfo>
#include <QNetworkReply>

#include "monitoring/snmp/snmp_session.h"

namespace orv {

PrinterRequest::PrinterRequest()
    : result(Error{QStringLiteral("timeout"), QStringLiteral("Printer request timed out")}) {}

PrinterRequest::~PrinterRequest() {
    if (hostLookupId >= 0) QHostInfo::abortHostLookup(hostLookupId);
    if (reply != nullptr) {
        reply->abort();
        reply->deleteLater();
        reply = nullptr;
    }
    // Closing calls the callbacks of unanswered PDUs, which still reach the streams.
    closeSession(session);
    session = nullptr;
    streams.clear();
}

}  // namespace orv
