#pragma once

#include <QJsonObject>
#include <QJsonValue>

namespace orv::updates {

// The build record {"version", "sequence", "digest", "sourceCommit", "storageWriteVersion"} of
// the installed build record (`installed` true) or of a release record, values copied as they
// stand.
QJsonObject buildRecord(const QJsonObject& source, bool installed);

// operation.json as the update client may take it over: {} or a record whose release, ids,
// build records, flags and phase agree, and whose cloud-follow record (if any) is consistent.
bool isValidStoredOperation(const QJsonObject& operation);

// A record of another actor has no "cloudFollow"; a cloud-directed one carries a consistent one.
bool isValidCloudFollowOperation(const QJsonObject& operation);

// state.json's "approvals" (undefined when absent): request id -> valid operation core.
bool isValidApprovals(const QJsonValue& approvals);

// state.json's "channels": "stable" / "preview" -> {"highestSequence", "lastAcceptedTimeMs"}.
bool isValidChannelStates(const QJsonValue& channels);

// Not yet taken over by the update helper, and in a phase that may still end without it.
bool isCancellable(const QJsonObject& operation);

// No operation, or one that has ended for good (a failed one only with its old pair intact and
// no refusal of the cloud's); a new approval may replace it.
bool isSettledOperation(const QJsonObject& operation);

}  // namespace orv::updates
