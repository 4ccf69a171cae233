/*
 * Checks how signed printer catalogues are verified, installed on disk and read back. The fixture
 * gives a test its own directory and signing key. A test first stores a trust record, which names
 * the server, its key and the revision it offers, and then installs an envelope signed to match;
 * without that record installation is refused. What counts afterwards is the effective catalogue:
 * the installed one while its files verify, otherwise the shipped one, which has revision 4.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "monitoring/catalog/bundled_profiles.h"
#include "monitoring/catalog/catalog_envelope.h"
#include "monitoring/catalog/support_catalog_store.h"
#include "monitoring/catalog/support_files.h"
#include "monitoring/catalog/support_trust.h"
#include "monitoring/tests/test_signer.h"

namespace orv {
namespace {

using test::compactJson;
using test::signedEnvelope;
using test::smallSupportCatalog;

// Selects the stored files together with the directory. It stays the same even where a test
// changes the server id, which is how two servers behind one address are played.
const QString kServer = "https://cloud.example.test";

// GoogleTest builds a new fixture object for each test, so no key, trust record or catalogue
// carries over from one test to the next.
class SignedSupportTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running. Only the key directory is created:
    // the data directory is still absent when a test first stores something, so the store has to
    // cope with that.
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        directory_ = root_.filePath("data/printer-support");
        QDir().mkpath(root_.filePath("keys"));
        signer_ = std::make_unique<test::TestSigner>(root_.filePath("keys"));
        ASSERT_TRUE(signer_->valid()) << "the openssl command is needed to make test keys";
    }

    // Builds the record a server would hand out. Without a signer it carries the fixture's own
    // public key; the revision is the one an installed envelope has to match.
    QJsonObject trust(int revision, const test::TestSigner* signer = nullptr,
                      const QString& keyId = "key-1", const QString& serverId = "server-1") const {
        return {{"schemaVersion", 1},
                {"serverId", serverId},
                {"keyId", keyId},
                {"publicKey", (signer ? signer : signer_.get())->publicKeyPem()},
                {"revision", revision}};
    }

    // Signer and key id are independent, so a test can claim one key and sign with another, as
    // envelope(6, signer_.get(), "key-2") does after the key change.
    QJsonObject envelope(int revision, const test::TestSigner* signer = nullptr,
                         const QString& keyId = "key-1") const {
        return signedEnvelope(signer ? *signer : *signer_, keyId,
                              compactJson(smallSupportCatalog(revision)));
    }

    // Pass fresh as true when the record brings a new key or server id. With false, a changed key
    // is refused with "authentication-required".
    void storeTrust(const QJsonObject& trust, bool fresh = false) {
        const Result<QJsonObject> stored = storeSupportTrust(directory_, kServer, trust, fresh);
        ASSERT_TRUE(stored.ok()) << stored.error().message.toStdString();
    }

    qint64 effectiveRevision() const {
        const Result<QJsonObject> effective = effectiveSupportCatalog(directory_, kServer);
        EXPECT_TRUE(effective.ok());
        // No catalogue has revision -1, so a failed read also fails the caller's comparison. The
        // check above is non-fatal because a fatal one cannot be used in a function that returns a
        // value.
        return effective.ok() ? effective.value().value("revision").toInteger() : -1;
    }

    QString catalogFile() const { return supportFilePath(directory_, kServer, "catalog"); }

    // Declared first and so destroyed last: the directory is removed only after the signer that
    // keeps its keys there is gone.
    QTemporaryDir root_;
    QString directory_;
    std::unique_ptr<test::TestSigner> signer_;
};

// The error message, or "ok".
QString outcome(const Result<QJsonObject>& result) {
    return result.ok() ? QStringLiteral("ok") : result.error().message;
}

// Each row changes a copy of one good envelope, or the key it is checked with. The expected
// message tells which stage refused it: shape, encoding, signature, or the catalogue's own rules.
TEST_F(SignedSupportTest, EnvelopeVerificationTable) {
    const test::TestSigner otherKey(root_.filePath("keys"));
    const test::TestSigner ecKey(root_.filePath("keys"), "EC");
    ASSERT_TRUE(ecKey.valid());

    // Catalogue text whose base64 form ends in padding.
    QByteArray payload = compactJson(smallSupportCatalog(5));
    while (payload.size() % 3 != 1) payload.append(' ');
    const QJsonObject good = signedEnvelope(*signer_, "key-1", payload);
    // One byte beyond a multiple of three encodes to two characters and "==": 100 bytes give 136
    // characters. The row without padding chops off exactly those two signs. The blanks added
    // above are JSON whitespace and leave the parsed catalogue unchanged.
    ASSERT_TRUE(good["payload"].toString().endsWith("=="));

    QByteArray flippedPayload = payload;
    // One flipped bit keeps the length, and the result is still encoded properly below, so the
    // refusal has to come from the signature check and not from decoding.
    flippedPayload[20] = static_cast<char>(flippedPayload[20] ^ 0x01);
    QByteArray flippedSignature = signer_->sign(payload);
    flippedSignature[10] = static_cast<char>(flippedSignature[10] ^ 0x01);
    QJsonObject newer = smallSupportCatalog(5);
    // This catalogue is signed correctly in its row, so it gets past the signature and is stopped
    // by the version rule alone.
    newer["minCollectorVersion"] = "0.1.1";

    using Change = std::function<void(QJsonObject&)>;
    const QString invalidProfile = "Invalid printer support profile";
    const QString encoding = "Invalid catalog encoding";
    const QString signature = "Invalid catalog signature";
    const struct {
        const char* name;
        Change change;
        // Empty means the fixture's own public key.
        QString publicKey;
        QString expected;
    } cases[] = {
        {"as signed", [](QJsonObject&) {}, {}, "ok"},
        {"extra member", [](QJsonObject& e) { e["revision"] = 5; }, {}, invalidProfile},
        {"other key id", [](QJsonObject& e) { e["keyId"] = "key-2"; }, {}, invalidProfile},
        {"payload not text", [](QJsonObject& e) { e["payload"] = 5; }, {}, invalidProfile},
        {"no signature", [](QJsonObject& e) { e.remove("signature"); }, {}, invalidProfile},
        {"payload over 262144 bytes",
         [](QJsonObject& e) { e["payload"] = QString(262144, 'A'); },
         {},
         invalidProfile},
        {"payload without padding",
         [](QJsonObject& e) { e["payload"] = e["payload"].toString().chopped(2); },
         {},
         encoding},
        {"payload with a line break",
         [](QJsonObject& e) {
             // Qt's default base64 decoding skips characters outside the alphabet and would accept
             // this text, so the row demands a stricter decoder.
             QString text = e["payload"].toString();
             e["payload"] = text.insert(64, '\n');
         },
         {},
         encoding},
        {"url-safe alphabet",
         [](QJsonObject& e) {
             // A signature may happen to contain neither '+' nor '/', and then the replacements
             // change nothing. The appended "-_" makes sure the other alphabet is present in any
             // run.
             e["signature"] = e["signature"].toString().replace('+', '-').replace('/', '_') + "-_";
         },
         {},
         encoding},
        {"63-byte signature",
         [&](QJsonObject& e) {
             // 63 bytes encode to 84 characters without padding, so the text is proper base64 and
             // only the decoded length is wrong. That counts as an encoding error, not a signature
             // error.
             e["signature"] = QString::fromLatin1(signer_->sign(payload).left(63).toBase64());
         },
         {},
         encoding},
        {"changed signature byte",
         [&](QJsonObject& e) { e["signature"] = QString::fromLatin1(flippedSignature.toBase64()); },
         {},
         signature},
        {"changed payload byte",
         [&](QJsonObject& e) { e["payload"] = QString::fromLatin1(flippedPayload.toBase64()); },
         {},
         signature},
        {"another signer", [](QJsonObject&) {}, otherKey.publicKeyPem(), signature},
        {"P-256 key", [](QJsonObject&) {}, ecKey.publicKeyPem(), signature},
        {"payload not an object",
         [&](QJsonObject& e) { e = signedEnvelope(*signer_, "key-1", "[1]"); },
         {},
         invalidProfile},
        {"invalid catalogue",
         [&](QJsonObject& e) {
             // Correctly signed but lacking the other members: a good signature does not spare the
             // content its validation.
             e = signedEnvelope(*signer_, "key-1", compactJson({{"revision", 5}}));
         },
         {},
         invalidProfile},
        {"newer collector needed",
         [&](QJsonObject& e) { e = signedEnvelope(*signer_, "key-1", compactJson(newer)); },
         {},
         "Incompatible collector version"},
    };
    for (const auto& c : cases) {
        QJsonObject candidate = good;
        c.change(candidate);
        const QString key = c.publicKey.isEmpty() ? signer_->publicKeyPem() : c.publicKey;
        const Result<QJsonObject> verified = verifyCatalogEnvelope(candidate, key, "key-1");
        EXPECT_EQ(outcome(verified), c.expected) << c.name;
        if (!verified.ok()) {
            // The refusals in this table share one code, so only the message tells them apart.
            EXPECT_EQ(verified.error().code, "invalid-profile") << c.name;
        } else {
            // The result is the catalogue from inside the envelope, not the envelope.
            EXPECT_EQ(verified.value(), QJsonDocument::fromJson(payload).object());
        }
    }
}

// Walks one server through a sequence of revisions. The trust record says which revision may come
// in, and the installed catalogue says which ones are too old.
TEST_F(SignedSupportTest, InstallationFollowsTheServerRevisions) {
    const Error noTrust{"authentication-required", "Authenticate before updating printer support"};
    EXPECT_EQ(installSupportCatalog(directory_, kServer, envelope(5)),
              Result<QJsonObject>(noTrust));
    EXPECT_EQ(effectiveRevision(), 4);

    storeTrust(trust(5));
    // Trust alone is no catalogue: until an envelope is installed, nothing stored can verify.
    EXPECT_FALSE(hasVerifiedStoredCatalog(directory_, kServer));
    // A higher revision is no excuse: 6 is refused because the trust record says 5.
    EXPECT_EQ(installSupportCatalog(directory_, kServer, envelope(6)).error(),
              (Error{"invalid-response", "Support catalog revision changed during download"}));
    const QJsonObject first = envelope(5);
    EXPECT_EQ(installSupportCatalog(directory_, kServer, first),
              Result<QJsonObject>(smallSupportCatalog(5)));
    EXPECT_TRUE(hasVerifiedStoredCatalog(directory_, kServer));
    EXPECT_EQ(effectiveRevision(), 5);

    // The same envelope again changes nothing on disk.
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(catalogFile()).constData(), &before), 0);
    EXPECT_EQ(installSupportCatalog(directory_, kServer, first),
              Result<QJsonObject>(smallSupportCatalog(5)));
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(catalogFile()).constData(), &after), 0);
    // Replacing the file would normally give it another inode, and writing it in place another
    // modification time, so both are compared.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    const Error rollback{"catalog-rollback", "Support catalog revision did not increase"};
    // Revision 4 also differs from the trusted 5, yet the answer is a rollback: the comparison
    // with the installed catalogue takes precedence.
    EXPECT_EQ(installSupportCatalog(directory_, kServer, envelope(4)),
              Result<QJsonObject>(rollback));
    // Signed anew, the same revision is a different envelope.
    EXPECT_EQ(installSupportCatalog(
                  directory_, kServer,
                  signedEnvelope(*signer_, "key-1", compactJson(smallSupportCatalog(5)) + " ")),
              Result<QJsonObject>(rollback));

    // A newer catalogue published while the download ran does not match the trust.
    storeTrust(trust(7));
    // 6 is above the installed 5 and so no rollback, but it is not the 7 now trusted.
    EXPECT_EQ(installSupportCatalog(directory_, kServer, envelope(6)).error(),
              (Error{"invalid-response", "Support catalog revision changed during download"}));
    EXPECT_TRUE(installSupportCatalog(directory_, kServer, envelope(7)).ok());
    EXPECT_EQ(effectiveRevision(), 7);
}

TEST_F(SignedSupportTest, StoredCatalogueKeepsTheIdentityItWasInstalledUnder) {
    storeTrust(trust(5));
    ASSERT_TRUE(installSupportCatalog(directory_, kServer, envelope(5)).ok());

    const test::TestSigner rotated(root_.filePath("keys"));
    // Without a fresh authentication a new key cannot replace the known one.
    EXPECT_EQ(
        storeSupportTrust(directory_, kServer, trust(6, &rotated, "key-2"), false).error().code,
        "authentication-required");
    storeTrust(trust(6, &rotated, "key-2"), true);
    // The trust record now names key-2, but the stored catalogue was signed with key-1. It still
    // verifies, so a key change does not throw the installed catalogue away.
    EXPECT_TRUE(hasVerifiedStoredCatalog(directory_, kServer));
    EXPECT_EQ(effectiveRevision(), 5);

    // Only the new key signs from now on.
    EXPECT_EQ(
        outcome(installSupportCatalog(directory_, kServer, envelope(6, signer_.get(), "key-2"))),
        "Invalid catalog signature");
    EXPECT_TRUE(installSupportCatalog(directory_, kServer, envelope(6, &rotated, "key-2")).ok());
    EXPECT_EQ(effectiveRevision(), 6);

    // Another server behind the same address: the shipped catalogue until it installs its own.
    storeTrust(trust(2, &rotated, "key-2", "server-2"), true);
    // The files still lie under the same address, but they belong to server-1 and do not count for
    // server-2.
    EXPECT_FALSE(hasVerifiedStoredCatalog(directory_, kServer));
    const Result<QJsonObject> shipped = effectiveSupportCatalog(directory_, kServer);
    ASSERT_TRUE(shipped.ok());
    EXPECT_EQ(shipped.value(), loadBundledProfiles());
    // Below the shipped revision, yet the first catalogue of this server.
    EXPECT_TRUE(installSupportCatalog(directory_, kServer, envelope(2, &rotated, "key-2")).ok());
    // Revision 2 is below the shipped 4 and the 6 installed before, so neither sets a lower bound
    // for a new server id.
    EXPECT_EQ(effectiveRevision(), 2);
}

// Each case damages one file of a good installation and expects the shipped catalogue, not an
// error. The good state is then restored and checked before the next case.
TEST_F(SignedSupportTest, DamagedFilesLeaveTheShippedCatalogueInForce) {
    storeTrust(trust(5));
    ASSERT_TRUE(installSupportCatalog(directory_, kServer, envelope(5)).ok());
    QFile file(catalogFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Taken from the disk because the store wraps the envelope in a record with a manifest, which
    // the cases below alter.
    const QJsonObject good = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    const QString trustFile = supportFilePath(directory_, kServer, "trust");

    const auto rewrite = [](const QString& path, const QByteArray& bytes) {
        // Removing first matters when the path is a link: opening it for writing would change the
        // link's target instead.
        QFile::remove(path);
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        out.close();
        ::chmod(QFile::encodeName(path).constData(), 0600);
    };
    const auto withManifest = [&](const char* member, const QJsonValue& value) {
        QJsonObject record = good;
        QJsonObject manifest = record["manifest"].toObject();
        manifest[member] = value;
        record["manifest"] = manifest;
        return compactJson(record);
    };
    QJsonObject tampered = good;
    QJsonObject tamperedEnvelope = tampered["envelope"].toObject();
    // The new payload is well-formed and the old signature stays, so only the signature check can
    // tell. If it were accepted, the effective revision would be 9.
    tamperedEnvelope["payload"] =
        QString::fromLatin1(compactJson(smallSupportCatalog(9)).toBase64());
    tampered["envelope"] = tamperedEnvelope;

    const struct {
        const char* name;
        std::function<void()> damage;
    } cases[] = {
        {"catalogue missing", [&] { QFile::remove(catalogFile()); }},
        {"catalogue truncated", [&] { rewrite(catalogFile(), compactJson(good).left(100)); }},
        {"catalogue oversized",
         [&] {
             // The record stays readable JSON with its manifest and envelope intact; the padding
             // only makes it far larger.
             QJsonObject padded = good;
             padded["padding"] = QString(280000, 'p');
             rewrite(catalogFile(), compactJson(padded));
         }},
        {"catalogue readable by others",
         [&] { ::chmod(QFile::encodeName(catalogFile()).constData(), 0644); }},
        {"catalogue replaced by a link",
         [&] {
             // The copy has good content and mode 0600, which leaves the link itself as the one
             // thing wrong.
             const QString copy = root_.filePath("copy.json");
             rewrite(copy, compactJson(good));
             QFile::remove(catalogFile());
             QFile::link(copy, catalogFile());
         }},
        {"manifest of another server",
         [&] { rewrite(catalogFile(), withManifest("serverId", "server-9")); }},
        {"manifest invalid", [&] { rewrite(catalogFile(), withManifest("revision", 0)); }},
        {"envelope tampered", [&] { rewrite(catalogFile(), compactJson(tampered)); }},
        {"trust missing", [&] { QFile::remove(trustFile); }},
        {"trust not JSON", [&] { rewrite(trustFile, "{\"schemaVersion\""); }},
    };
    const QJsonObject shipped = loadBundledProfiles();
    // Two empty objects would compare equal, so an unreadable shipped catalogue must not get as
    // far as the loop.
    ASSERT_FALSE(shipped.isEmpty());
    for (const auto& c : cases) {
        c.damage();
        EXPECT_FALSE(hasVerifiedStoredCatalog(directory_, kServer)) << c.name;
        const Result<QJsonObject> effective = effectiveSupportCatalog(directory_, kServer);
        ASSERT_TRUE(effective.ok()) << c.name;
        EXPECT_EQ(effective.value(), shipped) << c.name;
        // Put the good files back for the next case.
        QFile::remove(catalogFile());
        rewrite(catalogFile(), compactJson(good));
        storeTrust(trust(5));
        // Shows that the restored files are in force again, so a later case cannot pass because of
        // damage left by this one.
        ASSERT_EQ(effectiveRevision(), 5) << c.name;
    }

    // Installing through a linked catalogue file fails and leaves the link's target alone.
    const QString target = root_.filePath("target.json");
    rewrite(target, "{}");
    QFile::remove(catalogFile());
    ASSERT_TRUE(QFile::link(target, catalogFile()));
    // The link makes the stored catalogue unusable, so the request gets as far as writing and
    // fails there with a storage error.
    EXPECT_EQ(installSupportCatalog(directory_, kServer, envelope(5)),
              Result<QJsonObject>(Error{"storage", "Could not store printer support settings"}));
    QFile kept(target);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("{}"));
}

}  // namespace
}  // namespace orv
