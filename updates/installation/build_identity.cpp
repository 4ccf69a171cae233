/*
 * Reads the identity JSON built into the program, bounded by its section size, and adds the
 * running kernel's version to it.
 */
#include "updates/installation/build_identity.h"

#include <cstring>

#include <QJsonDocument>
#include <QSysInfo>
#include <QVersionNumber>

// Defined by the source that the build generates into every program.
namespace orv::detail {
extern const char buildIdentitySection[];
extern const std::size_t buildIdentitySectionSize;
}  // namespace orv::detail

namespace orv {

QByteArray buildIdentityRecord() {
    const char* section = detail::buildIdentitySection;
    // A record that fills the section without a NUL ends at the section size instead of running
    // past it.
    return QByteArray(section, qsizetype(::strnlen(section, detail::buildIdentitySectionSize)));
}

QString operatingSystemVersion() {
    const QVersionNumber kernel = QVersionNumber::fromString(QSysInfo::kernelVersion());
    // A release such as "6.8.0-45-generic" gives "6.8.0", and "5.15" gives "5.15.0".
    return QStringLiteral("%1.%2.%3")
        .arg(qMax(kernel.majorVersion(), 0))
        .arg(qMax(kernel.minorVersion(), 0))
        .arg(qMax(kernel.microVersion(), 0));
}

}  // namespace orv

namespace orv::updates {

QJsonObject buildIdentity() {
    QJsonObject identity = QJsonDocument::fromJson(buildIdentityRecord()).object();
    identity.insert("osVersion", operatingSystemVersion());
    return identity;
}

}  // namespace orv::updates
