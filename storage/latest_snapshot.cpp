/*
 * Merges a new printer reading over the last stored one, so that a failed query does not erase a
 * value already known. Plain sections are merged one by one, while print counts also depend on the
 * counter profile and carry the name of their source along. The result serves as the previous
 * state of the next merge, so a value can survive a whole run of failures.
 */
#include "storage/latest_snapshot.h"

namespace orv {
namespace {

constexpr const char* kCountMembers[] = {"color", "mono", "total"};

// JSON equality of one member, where two missing members are equal.
bool sameMember(const QJsonObject& a, const QJsonObject& b, const char* name) {
    // Presence is compared first, so a member that is missing differs from one that is present as
    // null.
    const bool inA = a.contains(QLatin1String(name));
    const bool inB = b.contains(QLatin1String(name));
    if (!inA || !inB) return inA == inB;
    return a.value(QLatin1String(name)) == b.value(QLatin1String(name));
}

// Works on its own copy; the caller's section keeps its availability.
QJsonObject markedFailed(QJsonObject section) {
    section.insert("availability", "failed");
    return section;
}

}  // namespace

QJsonObject mergeLatestSection(const QJsonObject& current, const QJsonObject& previous) {
    if (current.value("availability") == QLatin1String("failed")) {
        // The whole earlier section is returned, not just its value: a failed section over
        // {"value":5,"availability":"available"} gives 5 marked failed. Without an earlier value
        // the current failed section stands.
        const QJsonValue value = previous.value("value");
        if (!value.isUndefined() && !value.isNull()) return markedFailed(previous);
    }
    return current;
}

QJsonObject mergeLatestSnapshot(const QJsonObject& current, const QJsonObject& previous) {
    QJsonObject merged = current;
    // Each of these is present in the result, as an empty object if neither side has it.
    for (const char* name : {"model", "supplies", "counters", "status"}) {
        merged.insert(name, mergeLatestSection(current.value(name).toObject(),
                                               previous.value(name).toObject()));
    }

    if (current.contains("serial")) {
        merged.insert("serial", mergeLatestSection(current.value("serial").toObject(),
                                                   previous.value("serial").toObject()));
    } else if (previous.contains("serial")) {
        QJsonObject serial = previous.value("serial").toObject();
        // Only an available serial is turned into a failed one; any other availability is carried
        // over as it was.
        if (serial.value("availability") == QLatin1String("available")) {
            serial = markedFailed(serial);
        }
        merged.insert("serial", serial);
    }

    const QJsonObject previousCounts = previous.value("printCounts").toObject();
    QJsonObject counts = current.value("printCounts").toObject();
    if (counts.isEmpty() && previous.value("printCounts").isObject()) {
        counts = previousCounts;
        // The old counts are meaningful only with the profile they were read under, so the profile
        // comes back with them, or is removed if there was none.
        if (previous.contains("counterProfile")) {
            merged.insert("counterProfile", previous.value("counterProfile"));
        } else {
            merged.remove("counterProfile");
        }
        for (const char* member : kCountMembers) {
            counts.insert(member, markedFailed(counts.value(member).toObject()));
        }
    } else if (!counts.isEmpty() && sameMember(current, previous, "counterProfile")) {
        for (const char* member : kCountMembers) {
            counts.insert(member, mergeLatestSection(counts.value(member).toObject(),
                                                     previousCounts.value(member).toObject()));
        }
    }
    // Otherwise the counter profile changed, and counts from another source never carry over.

    if (!counts.isEmpty()) {
        merged.insert("printCounts", counts);
        QJsonObject sources = merged.value("countSources").toObject();
        const QJsonObject previousSources = previous.value("countSources").toObject();
        // Tested on the merged object, not the current one, because the profile may just have been
        // restored from the previous state.
        const bool sameProfile = sameMember(merged, previous, "counterProfile");
        for (const char* member : kCountMembers) {
            const bool failed =
                counts.value(member).toObject().value("availability") == QLatin1String("failed");
            // A failed count may show an earlier value, so its source has to be the earlier one
            // too.
            if (failed && sameProfile && previousSources.contains(QLatin1String(member))) {
                sources.insert(member, previousSources.value(member));
            }
        }
        if (!sources.isEmpty()) merged.insert("countSources", sources);
    }

    QJsonObject errors = current.value("errors").toObject();
    const QJsonObject previousErrors = previous.value("errors").toObject();
    // Other members of errors come from the current reading alone.
    for (const char* name : {"bits", "alerts"}) {
        errors.insert(name, mergeLatestSection(errors.value(name).toObject(),
                                               previousErrors.value(name).toObject()));
    }
    merged.insert("errors", errors);
    return merged;
}

}  // namespace orv
