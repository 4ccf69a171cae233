#pragma once

#include <functional>
#include <memory>

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include "core/headers/result.h"

namespace orv {

class PollingAdapter;

// Scans one private IPv4 subnet for SNMP printers through the shared polling adapter, at most two
// probes at a time; the caller polls the progress with state(). Owning thread only.
class Discovery : public QObject {
    Q_OBJECT

public:
    // Host text to at most 4 access entries {"port", "credentials"} of printers already known
    // there.
    using StoredAccessLookup = std::function<Result<QJsonArray>(const QString& host)>;
    // {"model"} to the printer-support profile that fits it.
    using ProfileMatcher = std::function<Result<QJsonObject>(const QJsonObject& query)>;

    explicit Discovery(PollingAdapter& adapter, QObject* parent = nullptr);
    ~Discovery() override;

    void setStoredAccessLookup(StoredAccessLookup lookup);
    void setProfileMatcher(ProfileMatcher matcher);

    // Starts a scan of the subnet with the read community; the state at its start.
    Result<QJsonObject> start(const QString& subnet, const QString& community);
    // {"running", "checked", "total", "printers", "active", "pending"}; the last scan's counts and
    // printers stay until the next start.
    QJsonObject state() const;
    void cancel();
    // One turn of the probe pump; while a scan runs the pump timer calls it every few ms.
    void pumpTick();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
