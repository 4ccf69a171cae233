/*
 * Turns one merged reading into a row of the forwarding journal. The registration is checked
 * first, because without a usable identity no row is written and only the dropped counter goes up.
 * Otherwise a reduced snapshot is built under the server's printer id, serialized with member
 * texts the caller already has, and inserted together with the identity that will later seal it.
 */
#include <optional>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QUuid>

#include "core/stored_object.h"
#include "storage/repository_impl.h"

namespace orv {
namespace {

// Counted in UTF-16 units, as QString does: 200 pass, 201 make the registration unusable.
constexpr qsizetype kIdentityTextLimit = 200;

bool isNonEmptyString(const QJsonValue& value) {
    return value.isString() && !value.toString().isEmpty();
}

// The sealing identity with a fresh batch id, or nothing when the registration is unusable.
std::optional<QJsonObject> sealingIdentity(const QJsonObject& registration) {
    QJsonObject identity = registration.value("identity").toObject();
    // Replaces any batch id the registration carried. It is stored in the row, so each attempt to
    // send that row uses the same id.
    identity.insert("batchId", QUuid::createUuid().toString(QUuid::WithoutBraces));
    const QJsonValue version = identity.value("version");
    // Only the JSON number 1 is accepted; the string "1" fails the type test.
    if (!version.isDouble() || version.toDouble() != 1.0) return std::nullopt;
    if (!isNonEmptyString(registration.value("queueId"))) return std::nullopt;
    if (!isNonEmptyString(registration.value("serverPrinterId"))) return std::nullopt;
    for (const char* name : {"serverId", "customerId", "collectorId", "keyId"}) {
        const QJsonValue value = identity.value(name);
        if (!isNonEmptyString(value) || value.toString().size() > kIdentityTextLimit) {
            return std::nullopt;
        }
    }
    return identity;
}

// Only the readings leave the collector; local diagnostics and ids stay here.
constexpr const char* kForwardedMembers[] = {
    "attemptedAt", "reachable",      "model",        "serial", "supplies", "counters",
    "printCounts", "counterProfile", "countSources", "status", "errors"};

// Members the reading lacks stay absent instead of becoming null. The reference id is taken from
// the stored printer configuration and replaces nothing in the merged reading itself.
QJsonObject forwardedSnapshot(const QJsonObject& merged, const QJsonObject& config,
                              const QString& serverPrinterId) {
    QJsonObject forwarded;
    for (const char* name : kForwardedMembers) {
        if (merged.contains(QLatin1String(name))) forwarded.insert(name, merged.value(name));
    }
    if (config.contains("referenceId"))
        forwarded.insert("referenceId", config.value("referenceId"));
    forwarded.insert("printerId", serverPrinterId);
    // The member is still present, but always as an empty array.
    forwarded.insert("diagnostics", QJsonArray());
    return forwarded;
}

}  // namespace

// The texts must belong to the same merged object, since they are written out in place of its
// members.
void Repository::Impl::addForwardingRow(const QJsonObject& merged,
                                        const CompactMemberTexts& mergedTexts,
                                        const QByteArray& storedConfig,
                                        const QJsonObject& registration) {
    const std::optional<QJsonObject> identity = sealingIdentity(registration);
    if (!identity) {
        // A bad registration must not cost the local history, latest state and events: the
        // reading is recorded here and its loss is counted where the forwarding figures show it.
        executeSql(db(), "UPDATE native_metadata SET value=value+1 WHERE key='forwardingDropped'");
        return;
    }
    const QString serverPrinterId = registration.value("serverPrinterId").toString();
    const QJsonObject config = parseStoredObject(storedConfig);
    // The sections come over as the latest state's text already has them.
    const QJsonObject forwarded = forwardedSnapshot(merged, config, serverPrinterId);
    // Holds texts only for members copied unchanged. The printer id, reference id and diagnostics
    // are set here, so a text from the merged reading would be wrong for them.
    CompactMemberTexts shared;
    for (const char* name : kForwardedMembers) {
        const auto found = mergedTexts.constFind(QLatin1String(name));
        if (found != mergedTexts.cend()) shared.insert(found.key(), *found);
    }
    const QJsonObject reading{{"printerId", serverPrinterId}, {"snapshot", forwarded}};
    // A member text includes its quoted name and colon, as the snapshot entry shows. The result
    // has the form {"readings":[{...}]} with exactly one reading.
    const QByteArray payload =
        "{\"readings\":[" +
        compactObjectText(reading,
                          {{"snapshot", "\"snapshot\":" + compactObjectText(forwarded, shared)}}) +
        "]}";

    // The status column is not listed and so takes its default from the table.
    auto insert = prepareStatement(db(),
                                   "INSERT INTO forwarding_journal(batchId,queueId,created,"
                                   "identity,payload) VALUES(?,?,?,?,?)");
    bindValue(insert, 1, identity->value("batchId").toString());
    bindValue(insert, 2, registration.value("queueId").toString());
    // The time of the reading, not of the insert, so journal order and retention follow when the
    // printer was asked.
    bindValue(insert, 3, merged.value("attemptedAt").toString());
    bindUtf8(insert, 4, QJsonDocument(*identity).toJson(QJsonDocument::Compact));
    bindUtf8(insert, 5, payload);
    stepStatement(insert);
}

}  // namespace orv
