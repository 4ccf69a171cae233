#include "update-helper/installer.h"
#include "update-helper/installer_impl.h"

// The way back from an interrupted or failed update and the cloud's say over a cloud-directed
// one are not part of this build yet: each answers the error of a run that could not be settled,
// so that nothing is reported as recovered, admitted or refused that was not.
namespace orv::updates {

namespace {

Error notSettled() { return {"recovery-required", "Local update operation failed"}; }

}  // namespace

Result<QJsonObject> Installer::reconcile() { return notSettled(); }

Result<QJsonObject> Installer::rollbackFailedApply() { return notSettled(); }

void Installer::Impl::runRollbackHealth() { throw notSettled(); }

void Installer::Impl::admitCloudFollow() {
    throw Error{"cloud-target-unavailable", "Current Cloud authority unavailable"};
}

QJsonObject Installer::Impl::recordRefusal() { throw notSettled(); }

}  // namespace orv::updates
