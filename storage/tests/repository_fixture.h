#pragma once

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "storage/repository.h"
#include "tests/support/qt_printers.h"

namespace orv::test {

// A section as the decoder builds it: available with a value, or unavailable with nulls.
QJsonObject available(const QJsonValue& value, const QString& observedAt);
QJsonObject unavailable(const QString& availability);

// A valid snapshot of an idle printer; tests replace the sections they look at.
QJsonObject sampleSnapshot(const QString& printerId, const QString& attemptedAt);

// An error entry of errors.bits or errors.alerts.
QJsonObject errorEntry(const QString& key, const QString& message, const QString& severity);

QJsonObject printerConfig(const QString& id, const QString& host, const QJsonValue& port);

// A forwarding registration that passes every check.
QJsonObject sampleRegistration();

// Runs the sqlite3 command-line shell on the file, so checks see the file as another program does.
QString sqliteShell(const QString& path, const QString& sql);

// Unwraps a result in a test, failing with the error's code and message when it holds one.
template <typename T>
T expectOk(Result<T> result) {
    if (!result.ok()) {
        ADD_FAILURE() << "unexpected error " << result.error().code.toStdString() << ": "
                      << result.error().message.toStdString();
        return T();
    }
    return std::move(result).value();
}

class RepositoryTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString dbPath() const { return dir.filePath("printers.sqlite"); }
    QString shell(const QString& sql) const { return sqliteShell(dbPath(), sql); }
};

}  // namespace orv::test
