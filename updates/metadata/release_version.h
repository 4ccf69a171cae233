#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "core/headers/result.h"

namespace orv::updates {

// A Semantic Versioning 2.0.0 text (major.minor.patch, optional pre-release and build metadata)
// of at most 100 characters; throws Invalid (library-internal) for anything else.
QString parseVersion(const QJsonValue& value);

bool isValidVersion(const QString& text);

// -1, 0 or 1 by precedence (build metadata never counts); throws Invalid for a non-version.
int compareVersionText(const QString& a, const QString& b);

// The same as a result: "verification-failed" / "Invalid update protocol" for a non-version.
Result<int> compareVersions(const QString& a, const QString& b);

// Empty when the release record may replace the installed build, else the reason it may not:
// "Product or target mismatch", "Build downgrade or replay", "Stable prerelease prohibited",
// "bootstrap update required", "Incompatible installation" or, for anything unreadable on the
// way, "Invalid build metadata".
QString incompatibilityReason(const QJsonObject& release, const QJsonObject& installed);

}  // namespace orv::updates
