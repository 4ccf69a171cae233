// The key line with the real 5000 ms limit, in a program of its own so it runs beside the others.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "storage/tests/migrating_program.h"
#include "storage/tests/migration_fixture.h"
#include "tests/support/wait.h"

namespace {

TEST(MigrationBootstrap, KeyWrittenAfterSixSecondsIsRefused) {
    orv::test::MigrationScratch scratch;
    orv::test::createLegacyInstallation(scratch.legacy());
    orv::test::MigratingProgram program;
    program.start(scratch.legacy(), scratch.data());
    orv::test::waitUntil([] { return false; }, 6000);
    program.writeKeyLine();
    EXPECT_EQ(program.waitForExit(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(program.standardError()).object(),
              (QJsonObject{{"error", QJsonObject{{"code", "migration-bootstrap"},
                                                 {"message", "Invalid migration bootstrap"}}}}));
    EXPECT_EQ(program.standardOutput(), "");
}

}  // namespace
