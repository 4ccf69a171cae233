/*
 * Turns the raw JSON of a download feed into an InstallerFeed or a "manifest" error.
 * parseInstallerFeed first refuses by body size and feed address, then parses, then checks the
 * fields in turn with matches and validSize; the first failure ends it. The version is checked
 * early because the expected file name and the installer's address are both built from it.
 */
#include "settings-ui/installer_feed.h"

#include <cmath>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "core/build_info.h"
#include "settings-ui/installer_source.h"

namespace orv {
namespace {

bool matches(const QJsonValue& value, const QString& pattern) {
    const QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
    return value.isString() && expression.match(value.toString()).hasMatch();
}

bool validSize(const QJsonValue& value) {
    if (!value.isDouble()) return false;
    // JSON numbers arrive as doubles, so 1024.5 is refused here and what passes converts to qint64
    // without loss.
    const double size = value.toDouble();
    return std::isfinite(size) && std::floor(size) == size && size >= 1 &&
           size <= double(kInstallerMaxBytes);
}

}  // namespace

Result<InstallerFeed> parseInstallerFeed(const QByteArray& body, const QUrl& feedUrl) {
    if (body.size() > kInstallerFeedMaxBytes || feedUrl.scheme() != QLatin1String("https") ||
        feedUrl.host().isEmpty() || !feedUrl.userInfo().isEmpty() || feedUrl.hasQuery() ||
        feedUrl.hasFragment()) {
        return Error{"manifest", "Invalid download feed."};
    }
    const Error invalid{"manifest",
                        "The download information is invalid. Try checking again later."};
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parsed);
    if (parsed.error != QJsonParseError::NoError || !document.isObject()) return invalid;
    const QJsonObject feed = document.object();
    const QJsonValue version = feed.value(u"version");
    if (!matches(version, QStringLiteral("[0-9]{1,5}\\.[0-9]{1,5}\\.[0-9]{1,5}"))) return invalid;
    // Version "1.4.2" gives "Harborlamp-Setup-1.4.2" plus the suffix, and the feed's own name must
    // equal it exactly.
    const QString fileName = QStringLiteral("Harborlamp-Setup-") + version.toString() +
                             QLatin1String(installer_source::suffix);
    if (feed.value(u"fileName") != QJsonValue(fileName)) return invalid;
    if (!matches(feed.value(u"sha256"), QStringLiteral("[a-f0-9]{64}"))) return invalid;
    if (feed.value(u"platform") != QJsonValue(QLatin1String(build_info::target))) return invalid;
    if (!validSize(feed.value(u"size"))) return invalid;
    // resolved() replaces the last path segment: a feed at /dir/feed.json leads to /dir/1.4.2/ and
    // the file name.
    return InstallerFeed{version.toString(), fileName, feed.value(u"sha256").toString(),
                         qint64(feed.value(u"size").toDouble()),
                         feedUrl.resolved(QUrl(version.toString() + QLatin1Char('/') + fileName))};
}

}  // namespace orv
