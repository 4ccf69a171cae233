#pragma once

#include <array>

#include <QJsonObject>
#include <QString>

#include "core/headers/result.h"

namespace orv::updates {

// operation.json, the record of the one update in progress: the nine core members {"id",
// "releaseId", "digest", "current", "target", "actor", "phase", "backupReference",
// "writesResumed"} plus the working members of whoever writes it. {} means no operation.
using OperationRecord = QJsonObject;

// Every phase, in the order an update passes them; the last five are end states.
inline constexpr std::array<const char*, 14> kOperationPhases = {
    "approved",   "downloading", "verifying",         "ready",        "quiescing",
    "backing-up", "applying",    "restarting",        "health-check", "completed",
    "failed",     "rolled-back", "recovery-required", "cancelled"};

bool isOperationPhase(const QString& phase);

// The core record itself when valid (a record with working members fails: project it first),
// else "verification-failed" / "Invalid update protocol".
Result<QJsonObject> validateOperationRecord(const QJsonObject& record);

// The nine core members of a record, those it has; {} stays {}.
QJsonObject operationCore(const QJsonObject& record);

}  // namespace orv::updates
