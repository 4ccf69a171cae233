/*
 * Checks when loading the local connection key creates one, reads the stored one back or refuses.
 * The tests call loadIpcKey on a scratch data directory with its create flag off, on or both, and
 * compare the key or the exact error. Stores opened directly on the same ipc-credentials directory
 * let a test inspect the stored key or plant one first.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "core/credential_store.h"
#include "core/ipc_key.h"
#include "core/platform/protected_file_backend.h"
#include "core/tests/ipc_test_support.h"

namespace {

using orv::Error;

class IpcKeyTest : public ::testing::Test {
protected:
    QString root() const { return scratch.dataDirectory() + "/ipc-credentials"; }
    orv::test::IpcScratch scratch;
};

TEST_F(IpcKeyTest, CreatedOncePersistentlyThenOnlyRead) {
    // Has to run before the creating call: with nothing stored and creation off, the load fails
    // instead of making a key.
    EXPECT_EQ(orv::loadIpcKey(scratch.dataDirectory(), false).error(),
              (Error{"secure-store-unavailable",
                     "Harborlamp cannot access its secure local connection key"}));
    const auto created = orv::loadIpcKey(scratch.dataDirectory(), true);
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(created.value().size(), 32u);
    // Each load makes a store of its own, so this comes from the files.
    for (bool create : {false, true}) {
        const auto loaded = orv::loadIpcKey(scratch.dataDirectory(), create);
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(loaded.value(), created.value());
    }
    orv::CredentialStore store(root(), orv::makeProtectedFileBackend(root()));
    EXPECT_EQ(store.mode("installation-ipc"), "persistent");
}

TEST_F(IpcKeyTest, StoredKeyOfAnotherSizeIsRefusedNotReplaced) {
    orv::CredentialStore store(root(), orv::makeProtectedFileBackend(root()));
    ASSERT_EQ(store.write("installation-ipc", orv::SecureBytes(QByteArray(31, 'k'))).value(),
              "persistent");
    // The load with creation on runs too, and its identical error shows that a 31-byte key is not
    // swapped for a fresh 32-byte one.
    for (bool create : {false, true}) {
        EXPECT_EQ(orv::loadIpcKey(scratch.dataDirectory(), create).error(),
                  (Error{"secure-store-unavailable", "Invalid secure local connection key"}));
    }
}

TEST_F(IpcKeyTest, KeyKeptOnlyForTheSessionIsRefused) {
    // The encrypted file's place is taken by a link, so the store can keep the key in memory only.
    ASSERT_TRUE(QDir().mkpath(root()));
    const QString blob = root() + "/" + orv::credentialFileStem("installation-ipc") + ".dpapi";
    ASSERT_TRUE(QFile::link(scratch.root() + "/elsewhere", blob));
    EXPECT_EQ(
        orv::loadIpcKey(scratch.dataDirectory(), true).error(),
        (Error{"secure-store-unavailable", "Unlock secure storage before starting Harborlamp"}));
    // The link dangles, so a write that followed it would have created this file.
    EXPECT_FALSE(QFile::exists(scratch.root() + "/elsewhere"));
    EXPECT_FALSE(orv::loadIpcKey(scratch.dataDirectory(), false).ok());
}

}  // namespace
