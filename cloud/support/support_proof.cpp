#include "cloud/support/printer_support_impl.h"

namespace orv {

Result<QJsonObject> PrinterSupport::identity() { return impl->keys.identity(); }

QJsonObject PrinterSupport::signRequest(Impl& impl, const std::optional<QJsonObject>& request) {
    // The grant's server id as it stands: a grant of a fresh sign-in has none until its manifest.
    return impl.keys.signRequest(impl.grant.value(QLatin1String("serverId")), request);
}

}  // namespace orv
