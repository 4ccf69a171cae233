#pragma once

#include <QString>

namespace orv {

// The DNS domain under which the cloud service's servers live (no leading dot): a bare server
// name n stands for https://n.<domain>. Set when building (ORV_CLOUD_DOMAIN).
QString cloudDomain();

}  // namespace orv
