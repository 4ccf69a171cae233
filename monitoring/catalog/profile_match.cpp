/*
 * Finds the one profile of a catalogue that fits a printer's model text and object ID, and
 * completes a configuration with it. The query and the profiles' names are folded alike, each
 * profile gets a score, and the highest score wins unless two profiles share it. Matching first
 * has the catalogue validated through the memo, while chooseValidatedProfile relies on its caller
 * for that. The folded names are kept in a small list per thread, so no lock is needed.
 */
#include "monitoring/catalog/profile_match.h"

#include <list>
#include <vector>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <QStringList>

#include "core/headers/guard.h"
#include "monitoring/catalog/catalog_check_memo.h"
#include "monitoring/catalog/support_catalog.h"

namespace orv {

namespace {

// Trims, collapses inner white space and folds case, so "  Acme   X10 " becomes "acme x10". The
// query and the catalogue names must both pass through here, because scoring compares them
// exactly.
QString folded(const QString& text) { return text.simplified().toCaseFolded(); }

// A device ID's maker and model fields become "maker model" unless the model already names the
// maker; anything else is taken as plain model text.
QString queryModel(const QString& model) {
    // One pattern object per thread: the SNMP worker matches too.
    thread_local const QRegularExpression maker(QStringLiteral("(?:^|;)MFG:([^;]+);"),
                                                QRegularExpression::CaseInsensitiveOption);
    thread_local const QRegularExpression name(QStringLiteral("(?:^|;)MDL:([^;]+);"),
                                               QRegularExpression::CaseInsensitiveOption);
    // Each field must be closed by a semicolon: "MFG:Acme;MDL:X10;" gives "Acme X10". If either
    // field is not found, the text is used whole.
    const QRegularExpressionMatch makerMatch = maker.match(model);
    const QRegularExpressionMatch nameMatch = name.match(model);
    if (!makerMatch.hasMatch() || !nameMatch.hasMatch()) return model;
    const QString mfg = makerMatch.captured(1).trimmed();
    const QString mdl = nameMatch.captured(1).trimmed();
    // The added space makes the maker count only as a whole word: with maker "Acme", "Acme X10"
    // stays as it is, but "Acmejet 5" becomes "Acme Acmejet 5".
    if (mdl.startsWith(mfg + QLatin1Char(' '), Qt::CaseInsensitive)) return mdl;
    return mfg + QLatin1Char(' ') + mdl;
}

// A profile's match lists with the names already folded, so scoring compares text only.
struct MatchForms {
    // True only for a generic reader with three empty match lists; such a profile scores 0 for any
    // printer, where others need a match.
    bool fallback = false;
    QStringList models;
    QStringList families;
    QStringList prefixes;
};

MatchForms matchForms(const QJsonObject& profile) {
    const QJsonObject match = profile.value(QLatin1String("match")).toObject();
    const QJsonArray models = match.value(QLatin1String("models")).toArray();
    const QJsonArray families = match.value(QLatin1String("families")).toArray();
    const QJsonArray prefixes = match.value(QLatin1String("objectIdPrefixes")).toArray();
    MatchForms forms;
    forms.fallback =
        profile.value(QLatin1String("readerId")).toString() == QLatin1String("generic") &&
        models.isEmpty() && families.isEmpty() && prefixes.isEmpty();
    for (const QJsonValue& entry : models) forms.models.append(folded(entry.toString()));
    for (const QJsonValue& entry : families) forms.families.append(folded(entry.toString()));
    // Prefixes are kept as written, since the query's object ID is not folded either.
    for (const QJsonValue& entry : prefixes) forms.prefixes.append(entry.toString());
    return forms;
}

struct PreparedCatalog {
    QJsonArray profiles;
    std::vector<MatchForms> forms;
};

// Every poll scores the same few catalogues (the shipped one, the signed ones in force, one per
// stored reader profile): their folded forms are kept per thread, most recently used first. A
// copy of a kept catalogue shares its data, so finding it again costs no comparison of content.
// Equal JSON gives equal forms; the profile chosen is still taken from the catalogue given.
constexpr std::size_t kPreparedCatalogs = 8;

// Entry i of the result belongs to profile i of the given array. The reference points into this
// thread's list and holds only until later calls push that entry out, so use it before preparing
// further catalogues.
const std::vector<MatchForms>& preparedForms(const QJsonArray& profiles) {
    thread_local std::list<PreparedCatalog> prepared;
    for (auto it = prepared.begin(); it != prepared.end(); ++it) {
        if (it->profiles.size() != profiles.size() || it->profiles != profiles) continue;
        // Splicing relinks the node without copying it, so the forms stay where they are.
        prepared.splice(prepared.begin(), prepared, it);
        return prepared.front().forms;
    }
    PreparedCatalog entry{profiles, {}};
    entry.forms.reserve(std::size_t(profiles.size()));
    for (const QJsonValue& profile : profiles)
        entry.forms.push_back(matchForms(profile.toObject()));
    prepared.push_front(std::move(entry));
    // The entry dropped is the least recently used, never the one just added at the front.
    if (prepared.size() > kPreparedCatalogs) prepared.pop_back();
    return prepared.front().forms;
}

// Returns the best single match, not a sum, and -1 when nothing fits. An exact model scores 100000
// plus its length, so it beats families and object ID prefixes, which start at 1000 and grow with
// their length or number of parts. A more specific family or prefix thus wins over a shorter one
// of its kind.
qsizetype scoreProfile(const MatchForms& forms, const QString& model, const QString& objectId) {
    qsizetype score = forms.fallback ? 0 : -1;
    for (const QString& form : forms.models) {
        if (form == model) score = std::max(score, 100000 + form.size());
    }
    for (const QString& family : forms.families) {
        // A family must end at a word boundary: "acme x" fits "acme x 200" with a score of 1006,
        // but not "acme x200".
        if (model == family || (model.size() > family.size() && model.startsWith(family) &&
                                model.at(family.size()) == QLatin1Char(' '))) {
            score = std::max(score, 1000 + family.size());
        }
    }
    for (const QString& prefix : forms.prefixes) {
        // A prefix must end at a whole part: "1.3.6.1.4" fits "1.3.6.1.4.9" with a score of 1005,
        // but not "1.3.6.1.41".
        if (objectId == prefix || (objectId.size() > prefix.size() && objectId.startsWith(prefix) &&
                                   objectId.at(prefix.size()) == QLatin1Char('.'))) {
            score = std::max(score, 1000 + prefix.count(QLatin1Char('.')) + 1);
        }
    }
    return score;
}

QString textOf(const QJsonValue& value) { return value.isString() ? value.toString() : QString(); }

}  // namespace

Result<QJsonObject> chooseValidatedProfile(const QJsonObject& catalog, const QJsonObject& query) {
    return guardWith(profileError(QStringLiteral("Invalid printer support profile")), [&] {
        const QString model = folded(queryModel(textOf(query.value(QLatin1String("model")))));
        const QString objectId = textOf(query.value(QLatin1String("objectId")));
        qsizetype bestScore = -1;
        QJsonObject best;
        bool chosen = false;
        bool ambiguous = false;
        const QJsonArray profiles = catalog.value(QLatin1String("profiles")).toArray();
        const std::vector<MatchForms>& forms = preparedForms(profiles);
        for (std::size_t i = 0; i < forms.size(); ++i) {
            const qsizetype score = scoreProfile(forms[i], model, objectId);
            // The best score starts at -1, so a profile that does not fit is never chosen. A
            // strictly better score also clears an earlier tie: 1005, 1005, 1006 picks the third
            // profile, while 1005, 1005 alone ends as ambiguous.
            if (score > bestScore) {
                best = profiles.at(qsizetype(i)).toObject();
                bestScore = score;
                chosen = true;
                ambiguous = false;
            } else if (score >= 0 && score == bestScore) {
                ambiguous = true;
            }
        }
        if (ambiguous)
            throwError(QStringLiteral("invalid-profile"),
                       QStringLiteral("Ambiguous printer profile"));
        if (!chosen)
            throwError(QStringLiteral("invalid-profile"),
                       QStringLiteral("No compatible printer profile"));
        return best;
    });
}

Result<QJsonObject> matchPrinterProfile(const QJsonObject& catalog, const QJsonObject& query) {
    const Result<QJsonObject> valid =
        checkSupportCatalogOnce(catalog, supportCompatibilityVersion());
    if (!valid.ok()) return valid.error();
    return chooseValidatedProfile(catalog, query);
}

Result<QJsonObject> resolveReadingProfile(const QJsonObject& catalog, const QJsonObject& config) {
    // Only the JSON value true counts; the text "true" or the number 1 leaves the configuration as
    // it came.
    if (config.value(QLatin1String("automaticSetup")) != QJsonValue(true)) return config;
    return guardWith(profileError(QStringLiteral("Invalid printer support profile")), [&] {
        const QJsonObject query{{"model", config.value(QLatin1String("detectedModel"))},
                                {"objectId", config.value(QLatin1String("detectedObjectId"))}};
        const QJsonObject profile = unwrap(matchPrinterProfile(catalog, query));
        QJsonObject resolved = config;
        resolved.insert(QLatin1String("profileId"), profile.value(QLatin1String("id")));
        resolved.insert(QLatin1String("profileRevision"), catalog.value(QLatin1String("revision")));
        resolved.insert(QLatin1String("readerProfile"), profile);
        // Removed first, so that counters already in the configuration do not survive when the
        // chosen profile has none.
        resolved.remove(QLatin1String("counterOids"));
        const QJsonValue counters = profile.value(QLatin1String("counterOids"));
        if (profile.contains(QLatin1String("counterOids"))) {
            resolved.insert(QLatin1String("counterOids"), counters);
        }
        // QJsonObject keeps its members sorted, which is the order the digest covers.
        const QJsonObject reading{
            {"counterOids", counters.isObject() ? counters : QJsonValue(QJsonValue::Null)},
            {"readerId", profile.value(QLatin1String("readerId"))}};
        // The digest covers only the reader and its counters. Profiles that differ just in id,
        // brand or match lists share it, while a change of counter OIDs gives a new one.
        const QByteArray digest = QCryptographicHash::hash(
            QJsonDocument(reading).toJson(QJsonDocument::Compact), QCryptographicHash::Sha256);
        resolved.insert(QLatin1String("readingProfile"), QString::fromLatin1(digest.toHex()));
        return resolved;
    });
}

}  // namespace orv
