#pragma once

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"
#include "monitoring/snmp/printer_request.h"

namespace orv {

// Builds a request from the configuration and credentials: validation, re-resolution of an
// automatically set-up printer's profile, and, for an address, the session with its first PDUs.
// A host name is resolved first (see hostAwaitingLookup), never under the SNMP mutex.
[[nodiscard]] Result<bool> openPrinterRequest(PrinterRequest& request, const QJsonObject& config,
                                              const QJsonObject& credentials);

// The host name the request waits for; empty once its session is open or when it needs none.
QString hostAwaitingLookup(const PrinterRequest& request);

// Opens the session of a request whose host name resolved to `address`.
[[nodiscard]] Result<bool> openResolvedPrinterRequest(PrinterRequest& request,
                                                      const QString& address);

// One tick of SNMP work: reads ready answers, lets Net-SNMP retransmit or time out, sends the
// next PDU of every stream and applies the deadline and the limits. Never blocks.
void snmpServiceStep(PrinterRequest& request);

// The service step for a session whose socket turned readable: reads the ready answers and sends
// what they let go next; retransmissions and time-outs stay with the tick's service step.
void snmpAnswerStep(PrinterRequest& request);

// The socket of the request's session; -1 while none is open.
int snmpSocket(const PrinterRequest& request);

// Whether the SNMP pass of a poll is over, so the completion step may run.
bool snmpPassFinished(const PrinterRequest& request);

// Adds a stream to a poll; its first PDU goes out with the next service step.
void addReadingStream(PrinterRequest& request, const QString& name, const QString& oid,
                      bool single);

// The raw reading streams of a poll, as the decoder takes them.
QJsonObject buildRawReadings(const PrinterRequest& request);

// Wipes the session's keys and community, closes it and drops the user-table entries that no
// open session needs any more.
void closeSession(void* session);

}  // namespace orv
