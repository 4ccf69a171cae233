#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "core/headers/error.h"
#include "core/headers/result.h"

namespace orv {

// The catalogue format this collector understands; every caller validates against it.
inline QString supportCompatibilityVersion() { return QStringLiteral("0.1.0"); }

inline constexpr qsizetype kSupportCatalogByteLimit = 262144;

// Every failure of the catalogue, matching and address rules carries the code "invalid-profile".
Error profileError(const QString& message);

// Three dot-separated decimal parts, each at most 2^53 - 1; compared part by part.
using SupportVersion = std::array<std::uint64_t, 3>;
std::optional<SupportVersion> parseSupportVersion(const QString& text);

// A string, not blank once trimmed, of at most maximum UTF-16 units, without U+0000..U+001F.
bool isSupportText(const QJsonValue& value, qsizetype maximum);

// An OID the printer-configuration validator accepts as a total counter.
bool isValidSupportOid(const QJsonValue& value);

// The catalogue unchanged when it is a valid orv::SupportCatalog for collectorVersion.
[[nodiscard]] Result<QJsonObject> validateSupportCatalog(const QJsonObject& catalog,
                                                         const QString& collectorVersion);

}  // namespace orv
