#pragma once

#include <QJsonObject>

#include "core/headers/result.h"

namespace orv {

class CloudStore;
class CredentialStore;

// The registration the update reports go out under: {"serverUrl", "collectorId", "token"} of the
// stored registration credential, once it agrees with the cloud state. The upload key and the
// rest of the credential stay in the credential store; the bytes read are wiped.
Result<QJsonObject> loadReportingCloudBinding(const CloudStore& cloud,
                                              const CredentialStore& credentials);

}  // namespace orv
