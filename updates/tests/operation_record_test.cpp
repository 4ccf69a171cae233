/*
 * Checks the operation record rules against variants of one valid record. The core object passes
 * as it stands, and the other rows, apart from the empty one, patch or remove a single member, so
 * a changed outcome points to that member. The second test covers operationCore, which cuts a
 * record with extra members down to the core ones, and then ties both together: the projection of
 * a full record has to validate.
 */
#include <gtest/gtest.h>

#include "core/tests/json_helpers.h"
#include "updates/metadata/operation_record.h"

namespace {

using namespace orv::updates;
using orv::test::object;
using orv::test::patched;
using orv::test::without;

// Fills the remaining members with well-formed values: lower-case hex, 64 digits for the digest
// and 40 for the commit.
QJsonObject build(const char* version, int sequence) {
    return {{"version", version},
            {"sequence", sequence},
            {"digest", QString(64, 'b')},
            {"sourceCommit", QString(40, 'c')},
            {"storageWriteVersion", 2}};
}

const QJsonObject core{{"id", "op-1"},
                       {"releaseId", "r_2"},
                       {"digest", QString(64, 'a')},
                       {"current", build("1.0.0", 0)},
                       {"target", build("1.1.0-rc.1", 2)},
                       {"actor", "local-user"},
                       {"phase", "approved"},
                       {"backupReference", QJsonValue::Null},
                       {"writesResumed", false}};

TEST(OperationRecordTest, CoreRules) {
    struct Case {
        const char* name;
        QJsonObject record;
        bool valid;
    };
    // An extra member is as wrong as an absent one, both at the top level and inside a build.
    // backupReference may be null, but not left out or empty.
    const Case cases[] = {
        {"core", core, true},
        {"empty", {}, false},
        {"working member", patched(core, {{"requestId", "q"}}), false},
        {"backup b-1", patched(core, {{"backupReference", "b-1"}}), true},
        {"backup empty", patched(core, {{"backupReference", ""}}), false},
        {"backup path", patched(core, {{"backupReference", "../b"}}), false},
        {"no backup member", without(core, "backupReference"), false},
        {"Completed", patched(core, {{"phase", "Completed"}}), false},
        {"done", patched(core, {{"phase", "done"}}), false},
        {"writesResumed text", patched(core, {{"writesResumed", "false"}}), false},
        {"upper-case commit",
         patched(core,
                 {{"target", patched(build("1.1.0", 2), {{"sourceCommit", QString(40, 'C')}})}}),
         false},
        {"target version", patched(core, {{"target", build("1.1", 2)}}), false},
        {"current with extra", patched(core, {{"current", patched(build("1.0.0", 0), {{"x", 1}})}}),
         false},
        {"current array", patched(core, {{"current", QJsonArray()}}), false},
        {"any actor", patched(core, {{"actor", "someone else"}}), true},
        {"empty actor", patched(core, {{"actor", ""}}), false},
        {"id path", patched(core, {{"id", "../op"}}), false},
        {"digest upper-case", patched(core, {{"digest", QString(64, 'A')}}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validateOperationRecord(c.record).ok(), c.valid) << c.name;
    }
    EXPECT_EQ(validateOperationRecord({}).error(),
              (orv::Error{"verification-failed", "Invalid update protocol"}));
    // Runs through the library's own list, so a phase added there but not accepted by the
    // validator fails here.
    for (const char* phase : kOperationPhases) {
        EXPECT_TRUE(validateOperationRecord(patched(core, {{"phase", phase}})).ok()) << phase;
    }
}

TEST(OperationRecordTest, CoreProjection) {
    EXPECT_EQ(operationCore({}), QJsonObject());
    // Two members outside the core; the projection drops them and keeps the nine members of core
    // unchanged.
    const QJsonObject full =
        patched(core, {{"release", object(R"({"id":"r_2"})")}, {"requestId", "q-1"}});
    EXPECT_EQ(operationCore(full), core);
    EXPECT_TRUE(validateOperationRecord(operationCore(full)).ok());
    // A missing core member stays missing, so the projection fails validation.
    EXPECT_EQ(operationCore(without(full, "phase")), without(core, "phase"));
}

}  // namespace
