#include "monitoring/catalog/catalog_check_memo.h"

#include <cmath>
#include <list>
#include <mutex>
#include <optional>

#include <QJsonArray>
#include <QJsonDocument>

#include "monitoring/catalog/support_catalog.h"

namespace orv {
namespace {

// The catalogues in play: the shipped one, the signed ones in force and one per stored reader
// profile that polls combine with the shipped fallback.
constexpr std::size_t kRememberedCatalogs = 64;
constexpr double kExactIntegerLimit = 9007199254740992.0;

struct Checked {
    QJsonObject catalog;
    QString collectorVersion;
    std::optional<Error> failure;
};

std::mutex& memoMutex() {
    static std::mutex mutex;
    return mutex;
}

// Most recently used first.
std::list<Checked>& memo() {
    static std::list<Checked> entries;
    return entries;
}

QByteArray compactText(const QJsonValue& value) {
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
}

// The size limit counts compact text, and a large number is written shorter as a double than as
// an integer of the same value. Only catalogues whose numbers are written alike in both forms are
// remembered, so a catalogue found equal here always has the remembered one's compact size,
// whatever way JSON equality treats the two forms.
bool spelledAlike(const QJsonValue& value) {
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!spelledAlike(it.value())) return false;
        }
        return true;
    }
    if (value.isArray()) {
        for (const QJsonValue& element : value.toArray()) {
            if (!spelledAlike(element)) return false;
        }
        return true;
    }
    if (!value.isDouble()) return true;
    const double number = value.toDouble();
    if (std::trunc(number) != number) return true;
    if (std::fabs(number) >= kExactIntegerLimit) return false;
    return compactText(QJsonValue(number)) == compactText(QJsonValue(qint64(number)));
}

Result<QJsonObject> outcomeFor(const QJsonObject& catalog, const std::optional<Error>& failure) {
    if (failure) return *failure;
    return catalog;
}

}  // namespace

Result<QJsonObject> checkSupportCatalogOnce(const QJsonObject& catalog,
                                            const QString& collectorVersion) {
    {
        std::lock_guard<std::mutex> lock(memoMutex());
        std::list<Checked>& entries = memo();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            // Copies of one catalogue share their data, so this is cheap for the common case.
            if (it->collectorVersion != collectorVersion || it->catalog != catalog) continue;
            entries.splice(entries.begin(), entries, it);
            return outcomeFor(catalog, entries.front().failure);
        }
    }
    const Result<QJsonObject> checked = validateSupportCatalog(catalog, collectorVersion);
    if (!spelledAlike(catalog)) return checked;
    std::lock_guard<std::mutex> lock(memoMutex());
    std::list<Checked>& entries = memo();
    entries.push_front({catalog, collectorVersion,
                        checked.ok() ? std::nullopt : std::optional<Error>(checked.error())});
    if (entries.size() > kRememberedCatalogs) entries.pop_back();
    return checked;
}

}  // namespace orv
