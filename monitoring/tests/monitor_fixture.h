#pragma once

#include <gtest/gtest.h>

#include <memory>

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>

#include "core/credential_store.h"
#include "monitoring/monitor.h"
#include "monitoring/polling_adapter.h"
#include "storage/repository.h"

namespace orv::test {

// A real printers database and credential store in a scratch directory, and what a monitor on
// them emitted.
class MonitorFixture {
public:
    MonitorFixture();

    QString path(const QString& relative) const;
    // The sqlite3 shell on printers.sqlite, as another program sees the file.
    QString shell(const QString& sql) const;
    // A v2c printer with the community; without credentials its reference names nothing.
    void addPrinter(const QString& id, const QString& host, int port, bool withCredentials = true,
                    const QString& community = "public");
    // n printers "p000" ... on the same agent.
    QStringList addPrinters(int n, const QString& host = "192.0.2.10", int port = 161);

    // A monitor on this store and the adapter, with its signals recorded below.
    std::unique_ptr<Monitor> makeMonitor(PollingAdapter& adapter);

    QTemporaryDir dir;  // in memory where possible: the stores sync every commit
    QString base;
    std::unique_ptr<Repository> repository;
    std::unique_ptr<CredentialStore> credentials;

    QList<QJsonObject> recorded;
    QStringList changed;
    QStringList storageErrors;
    QList<QStringList> alerts;  // {title, message}
};

// Counts the calls posted to an object (pumps and results), so a pump loop shows as a count.
class PostedCalls : public QObject {
    Q_OBJECT

public:
    explicit PostedCalls(QObject* target);
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Page sizes as the queue length seen at each request shows them: a fresh page refills the queue
// just before a launch.
QList<int> pagesSeen(const QList<int>& queuedAtRequest);

}  // namespace orv::test
