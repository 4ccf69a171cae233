#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <optional>

#include "core/headers/result.h"

namespace orv {

// Both parsers give {"color", "mono", "total"} with color + mono = total, or the error
// "unsupported-layout" "Unsupported printer counter response".

// The billing counter document of a Pantum printer's web server.
Result<QJsonObject> parsePantumBillingCounters(const QJsonObject& document);

// The counter page of a Ricoh printer's web server.
Result<QJsonObject> parseRicohCounterPage(const QString& html);

// Sections of a Ricoh counter page: section name -> the page text of the section.
using RicohSections = QMap<QString, QString>;

// The one "label : count" row of a section, absent when none, several or a malformed count.
std::optional<qint64> ricohCounterValue(const RicohSections& sections, const QString& section,
                                        const QString& label);

// Text of an HTML cell: tags removed, &amp; and &nbsp; resolved, trimmed.
QString htmlCellText(const QString& html);

}  // namespace orv
