#pragma once

#include <map>
#include <memory>

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"
#include "core/secure_bytes.h"

class QNetworkReply;

namespace orv {

struct PrinterRequest;

// One OID subtree or scalar of a poll; at most one PDU of it is in flight.
struct ReadingStream {
    PrinterRequest* request = nullptr;
    QString name;
    QString baseOid;
    QString cursor;
    bool single = false;
    bool finished = false;
    bool complete = false;
    bool unsupported = false;
    bool outstanding = false;
    QJsonObject values;
};

// The SNMP secrets of a request until its session is open; wiped when it is.
struct SessionSecrets {
    SecureBytes community;
    SecureBytes authKey;
    SecureBytes privKey;
    QString username;
    QString securityLevel;
    QString authProtocol;
    QString privProtocol;
};

// Where a version 3 session stands in finding its agent's engine ID.
enum class EngineDiscovery { NotNeeded, Due, Outstanding, Answered, Done, Failed };

// One open request of the SNMP worker, from acceptance to delivery.
struct PrinterRequest {
    PrinterRequest();
    ~PrinterRequest();
    PrinterRequest(const PrinterRequest&) = delete;
    PrinterRequest& operator=(const PrinterRequest&) = delete;

    void* session = nullptr;
    QJsonArray queryOids;
    QJsonObject config;
    QString attemptedAt;
    bool queryMode = false;
    bool queryNext = false;
    bool snmpV1 = false;
    bool done = false;
    bool reachable = false;
    bool limitExceeded = false;
    bool stageActive = false;
    Result<QJsonObject> result;
    QElapsedTimer clock;
    qint64 deadlineMs = 20000;
    std::map<QString, std::unique_ptr<ReadingStream>> streams;
    qint32 varbindCount = 0;
    qint64 valueBytes = 0;
    QNetworkReply* reply = nullptr;
    QByteArray body;
    QString vendor;
    qint32 bodyLimit = 0;

    // Session set-up that waits for the host name to resolve.
    int requestTimeoutMs = 2000;
    int requestRetries = 0;
    int hostLookupId = -1;
    std::unique_ptr<SessionSecrets> secrets;
    EngineDiscovery discovery = EngineDiscovery::NotNeeded;
    bool queryPending = false;

    bool pastDeadline() const { return clock.elapsed() >= deadlineMs; }
};

}  // namespace orv
