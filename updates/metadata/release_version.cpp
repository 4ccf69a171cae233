/*
 * Parses and orders version texts, and uses that order to decide whether a release may replace the
 * installed build. parseVersion is the gate: compareVersionText puts both sides through it, so
 * precedenceOf can split them without checks and the comparison can count on three core parts.
 * checkCompatibility returns the reason of the first test that fails, and incompatibilityReason
 * gives a thrown Invalid a reason of its own.
 */
#include "updates/metadata/release_version.h"

#include <algorithm>

#include <QRegularExpression>
#include <QStringList>

#include "updates/metadata/field_rules.h"
#include "updates/metadata/release_record.h"

namespace orv::updates {

namespace {

bool isNumeric(const QString& identifier) {
    for (const QChar c : identifier) {
        if (c < u'0' || c > u'9') return false;
    }
    return !identifier.isEmpty();
}

// Decimal numbers of any length: more digits is greater, else the digits decide.
int compareNumbers(const QString& a, const QString& b) {
    // Nothing is converted to an integer, so numbers too long for 64 bits compare correctly. This
    // relies on parseVersion having refused leading zeros: 10 beats 9 by length, where plain text
    // order would put 9 higher.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int compareIdentifiers(const QString& a, const QString& b) {
    const bool numericA = isNumeric(a);
    const bool numericB = isNumeric(b);
    if (numericA && numericB) return compareNumbers(a, b);
    // An all-digit identifier ranks below any other, so 1.0.0-1 comes before 1.0.0-alpha.
    if (numericA != numericB) return numericA ? -1 : 1;
    // Text order goes by character code, so upper case ranks below lower case: "RC" comes before
    // "alpha".
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

struct Precedence {
    QStringList core;        // major, minor, patch
    QStringList prerelease;  // empty without one
};

Precedence precedenceOf(const QString& version) {
    // Build metadata is cut off first because it may contain a hyphen itself: 1.2.3+a-b has no
    // pre-release. After that only the first hyphen splits, so 1.2.3-rc-1.2 gives the identifiers
    // "rc-1" and "2".
    const QString withoutBuild = version.section(u'+', 0, 0);
    const qsizetype dash = withoutBuild.indexOf(u'-');
    Precedence precedence;
    precedence.core = withoutBuild.left(dash < 0 ? withoutBuild.size() : dash).split(u'.');
    if (dash >= 0) precedence.prerelease = withoutBuild.mid(dash + 1).split(u'.');
    return precedence;
}

QString readInstalledVersion(const QJsonObject& installed, const char* key) {
    return parseVersion(installed.value(QLatin1String(key)));
}

QString checkCompatibility(const QJsonObject& release, const QJsonObject& installed) {
    // Once this has passed, the release's members can be read below with plain toString() and
    // toInteger(). The installed record gets no such check up front, so its versions and numbers
    // go through the throwing readers as they are needed.
    validateReleaseRecord(release);
    if (release.value("product") != installed.value("product") ||
        release.value("target") != installed.value("target")) {
        return "Product or target mismatch";
    }
    const qint64 installedSequence = readInteger(installed.value("sequence"), 0, kMaxInteger);
    const QString installedVersion = readInstalledVersion(installed, "version");
    const QString version = release.value("version").toString();
    // Sequence and version must both be strictly higher. Over an installed sequence 7 and version
    // 1.2.0, a release with 8 and 1.2.0+b fails because the versions rank equal, and one with 7
    // and 1.3.0 fails on the sequence.
    if (!(installedSequence < release.value("sequence").toInteger() &&
          compareVersionText(version, installedVersion) > 0)) {
        return "Build downgrade or replay";
    }
    // Without cutting the build metadata, a stable 1.2.3+a-b would be taken for a pre-release.
    if (release.value("channel").toString() == "stable" &&
        version.section(u'+', 0, 0).contains(u'-')) {
        return "Stable prerelease prohibited";
    }
    // This stands before the installation test, so an agent that is too old gets this reason even
    // when the installation does not fit either.
    if (compareVersionText(readInstalledVersion(installed, "agentVersion"),
                           release.value("minAgentVersion").toString()) < 0) {
        return "bootstrap update required";
    }
    const QJsonObject compatibility = release.value("compatibility").toObject();
    const QString osVersion = readInstalledVersion(installed, "osVersion");
    const qint64 storageVersion = readInteger(installed.value("storageVersion"), 0, kMaxInteger);
    // The storage range includes both ends: 2 to 4 accepts an installed 2 or 4 and refuses 5.
    // Runtime and architecture must be equal.
    if (compareVersionText(osVersion, compatibility.value("minOsVersion").toString()) < 0 ||
        compatibility.value("runtimeMajor") != installed.value("runtimeMajor") ||
        compatibility.value("architecture") != installed.value("architecture") ||
        storageVersion < compatibility.value("storageReadMin").toInteger() ||
        storageVersion > compatibility.value("storageReadMax").toInteger()) {
        return "Incompatible installation";
    }
    return {};
}

}  // namespace

QString parseVersion(const QJsonValue& value) {
    // The pattern refuses leading zeros in the three core numbers but lets dots stand anywhere in
    // the suffixes, so 1.0.0-a..b gets past it and is caught by the identifier checks below.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        "(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(?:-[0-9A-Za-z.-]+)?"
        "(?:\\+[0-9A-Za-z.-]+)?"));
    QString text = readText(value, 100);
    if (!pattern.match(text).hasMatch()) throw Invalid{};
    const qsizetype plus = text.indexOf(u'+');
    // Build metadata may have leading zeros but no empty piece: 1.0.0+001 passes, 1.0.0+a..b
    // fails.
    if (plus >= 0 && text.mid(plus + 1).split(u'.').contains(QString())) throw Invalid{};
    const QString beforeBuild = text.left(plus < 0 ? text.size() : plus);
    const qsizetype dash = beforeBuild.indexOf(u'-');
    if (dash >= 0) {
        for (const QString& identifier : beforeBuild.mid(dash + 1).split(u'.')) {
            // The leading-zero rule covers all-digit identifiers only: "01" fails, while "0" and
            // "0a" pass. compareNumbers depends on it.
            if (identifier.isEmpty() ||
                (identifier.size() > 1 && isNumeric(identifier) && identifier.front() == u'0')) {
                throw Invalid{};
            }
        }
    }
    return text;
}

bool isValidVersion(const QString& text) {
    try {
        parseVersion(text);
        return true;
    } catch (const Invalid&) {
        return false;
    }
}

int compareVersionText(const QString& a, const QString& b) {
    const Precedence left = precedenceOf(parseVersion(a));
    const Precedence right = precedenceOf(parseVersion(b));
    for (int part = 0; part < 3; ++part) {
        if (const int order = compareNumbers(left.core[part], right.core[part])) return order;
    }
    // With equal cores, the version without a pre-release ranks higher, so 1.0.0 beats 1.0.0-rc.1.
    // Two without one are equal, whatever their build metadata.
    if (left.prerelease.isEmpty() || right.prerelease.isEmpty()) {
        if (left.prerelease.isEmpty() == right.prerelease.isEmpty()) return 0;
        return left.prerelease.isEmpty() ? 1 : -1;
    }
    const qsizetype common = std::min(left.prerelease.size(), right.prerelease.size());
    for (qsizetype i = 0; i < common; ++i) {
        if (const int order = compareIdentifiers(left.prerelease[i], right.prerelease[i])) {
            return order;
        }
    }
    // The shared identifiers are all equal here, so the longer list ranks higher: 1.0.0-alpha.1
    // beats 1.0.0-alpha.
    if (left.prerelease.size() == right.prerelease.size()) return 0;
    return left.prerelease.size() < right.prerelease.size() ? -1 : 1;
}

Result<int> compareVersions(const QString& a, const QString& b) {
    try {
        return compareVersionText(a, b);
    } catch (const Invalid&) {
        return invalidProtocol();
    }
}

QString incompatibilityReason(const QJsonObject& release, const QJsonObject& installed) {
    try {
        return checkCompatibility(release, installed);
    } catch (const Invalid&) {
        // Unreadable metadata gives a reason too, so a caller can take any non-empty text as a
        // refusal.
        return "Invalid build metadata";
    }
}

}  // namespace orv::updates
