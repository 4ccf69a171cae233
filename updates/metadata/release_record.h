#pragma once

#include <QJsonObject>

#include "core/headers/result.h"

namespace orv::updates {

// One release of a channel catalogue: {"id", "product", "target", "channel", "version",
// "sequence", "sourceCommit", "sha256", "size", "artifactId", "notes", "minAgentVersion",
// "compatibility", "publisherPolicy"} and, for product "cloud" only, "imageDigest".
using ReleaseRecord = QJsonObject;

// The record itself when every rule holds; throws Invalid (library-internal) at the first that
// does not.
const ReleaseRecord& validateReleaseRecord(const ReleaseRecord& release);

// The same as a result: "verification-failed" / "Invalid update protocol".
Result<ReleaseRecord> checkReleaseRecord(const ReleaseRecord& release);

}  // namespace orv::updates
