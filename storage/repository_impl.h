#pragma once

#include <cstdint>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include "core/sqlite.h"
#include "storage/compact_members.h"
#include "storage/repository.h"

namespace orv {

// The workers throw orv::Error; the public methods run them under the storage guard, and a worker
// that needs another operation inside its transaction calls that operation's worker directly.
struct Repository::Impl {
    ConnectionOwner connection;
    QString path;

    sqlite3* db() const { return connection.get(); }

    QJsonObject settings();
    QJsonObject printer(const QString& id);
    // The name of a stored printer's credential entry, its id without a reference of its own;
    // empty when no such printer is stored.
    QString storedCredentialReference(const QString& id);
    void noteCredentialCleanup(const QString& reference);
    void settleCredentialCleanup(const QString& reference);
    bool addressInUse(const QString& host, std::int64_t port, const QString& excludeId);
    QJsonObject latest(const QString& printerId);

    // The statements of the event upkeep, each prepared once per recording when first needed.
    class EventStatements {
    public:
        enum Kind { FindOpen, Refresh, Open, ListOpen, Resolve, Kinds };
        explicit EventStatements(sqlite3* db) : db_(db) {}
        // Ready to be bound and stepped.
        StatementOwner& get(Kind kind);

    private:
        sqlite3* db_;
        StatementOwner statements_[Kinds];
    };

    QJsonObject recordSnapshot(const QJsonObject& snapshot, const QJsonObject& registration);
    void upkeepEvents(const QJsonObject& snapshot, const QString& source,
                      EventStatements& statements);
    void addForwardingRow(const QJsonObject& merged, const CompactMemberTexts& mergedTexts,
                          const QByteArray& storedConfig, const QJsonObject& registration);
};

}  // namespace orv
