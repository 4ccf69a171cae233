#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonObject>
#include <QTemporaryDir>

#include "email/store.h"
#include "storage/tests/repository_fixture.h"

namespace orv::email::test {

using orv::test::expectOk;

inline const QDateTime kStart =
    QDateTime::fromString("2026-03-02T09:00:00.000Z", Qt::ISODateWithMs);

// Enabled settings sending the given events to the given recipients.
Settings enabledSettings(const QStringList& recipients, const QList<EventKind>& events);

// A recorded snapshot of printer `id` at `time`, reachable or not, with every section fresh.
QJsonObject printerSnapshot(const QString& id, const QDateTime& time, bool reachable);

class StoreTest : public ::testing::Test {
protected:
    StoreTest();
    QString path() const { return dir.filePath("printers.sqlite"); }
    QString shell(const QString& sql) const { return orv::test::sqliteShell(path(), sql); }
    void enable(const QStringList& recipients, const QList<EventKind>& events);
    // Runs statements on a connection of the test's own, for set-ups too large for the shell.
    void execute(const QString& sql);
    std::optional<Delivery> claim(const QDateTime& now, const Store::AccessCheck& check = {});
    QString field(const QString& deliveryId, const QString& column) const;

    QTemporaryDir dir;
    std::unique_ptr<Store> store;
};

}  // namespace orv::email::test
