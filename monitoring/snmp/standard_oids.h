#pragma once

#include <QString>

// The standard object identifiers the collector reads: the system group and the host-resources
// and printer MIB tables. Tables are named by their entry (or column) prefix; a single value ends
// in its ".0" instance.
namespace orv::mib {

inline const QString sysDescr = QStringLiteral("1.3.6.1.2.1.1.1.0");
inline const QString sysObjectId = QStringLiteral("1.3.6.1.2.1.1.2.0");

inline const QString hrPrinterStatus = QStringLiteral("1.3.6.1.2.1.25.3.5.1.1");
inline const QString hrPrinterDetectedErrorState = QStringLiteral("1.3.6.1.2.1.25.3.5.1.2");

inline const QString prtGeneralPrinterName = QStringLiteral("1.3.6.1.2.1.43.5.1.1.16");
inline const QString prtGeneralSerialNumber = QStringLiteral("1.3.6.1.2.1.43.5.1.1.17");
inline const QString prtInputEntry = QStringLiteral("1.3.6.1.2.1.43.8.2.1");
inline const QString prtMarkerEntry = QStringLiteral("1.3.6.1.2.1.43.10.2.1");
inline const QString prtMarkerSuppliesEntry = QStringLiteral("1.3.6.1.2.1.43.11.1.1");
inline const QString prtAlertEntry = QStringLiteral("1.3.6.1.2.1.43.18.1.1");

}  // namespace orv::mib
