/*
 * Wraps the build-time ORV_CLOUD_DOMAIN, which must be a string literal.
 */
#include "settings-ui/cloud_domain.h"

namespace orv {

QString cloudDomain() { return QStringLiteral(ORV_CLOUD_DOMAIN); }

}  // namespace orv
