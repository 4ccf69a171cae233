/*
 * Checks the publisher signature from two sides: the signing tool runs as a separate process, and
 * a Python peer signs and checks files as well, so agreement doesn't rest on a single
 * implementation. SetUp writes the suite's keys to files and has the tool derive the pin from the
 * publisher's private key; later calls pass that pin to verify. The tests then sign random
 * programs, damage or swap them, and finally call verifyPublisherPolicy, which also compares the
 * configured pin with the one in the release data.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "updates/installation/publisher_policy.h"
#include "updates/tests/metadata_peer.h"

namespace {

using namespace orv::updates;

const QByteArray kNotVerified =
    R"({"error":{"code":"verification-failed","message":"Qualified publisher signature could not be verified"}})";
const QByteArray kPinRequired =
    R"({"error":{"code":"bootstrap-required","message":"Qualified publisher certificate pin required"}})";

struct ToolRun {
    int exitCode = -1;
    QByteArray output;
};

// The signing tool and the library against signatures that Python makes and checks.
class PublisherPolicyTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { keys_ = orv::test::makeKeys({"publisher", "other"}); }
    static void TearDownTestSuite() { keys_.clear(); }

protected:
    void SetUp() override {
        ASSERT_EQ(keys_.size(), 2);
        ASSERT_TRUE(temp_.isValid());
        keyFile_ = write("publisher.pem", keys_[0].privatePem.toUtf8());
        otherKeyFile_ = write("other.pem", keys_[1].privatePem.toUtf8());
        publicKeyFile_ = write("publisher.pub", keys_[0].publicPem.toUtf8());
        pin_ = tool({"pin", keyFile_}).output;
    }

    QString write(const QString& name, const QByteArray& bytes) const {
        QFile file(temp_.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return file.fileName();
    }

    static QByteArray read(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Random bytes suffice because the content is never run. The default size leaves byte 1000
    // well inside the content, which the alteration test relies on.
    QString program(const QString& name, qsizetype size = 200000) const {
        QByteArray content(size, Qt::Uninitialized);
        for (char& c : content) c = static_cast<char>(QRandomGenerator::global()->generate());
        return write(name, content);
    }

    // Trimming removes the final newline, so outputs can be compared whole with the expected JSON.
    static ToolRun tool(const QStringList& arguments) {
        QProcess process;
        process.start(ORV_PUBLISHER_SIGN, arguments);
        process.waitForFinished(30000);
        return {process.exitCode(), process.readAllStandardOutput().trimmed()};
    }

    static QJsonValue pythonPin(const QString& path) {
        return orv::test::metadataPeer(QJsonObject{{"op", "publisher-check"}, {"path", path}})
            .toObject()
            .value("pin");
    }

    static inline QList<orv::test::PeerKey> keys_;
    QTemporaryDir temp_;
    QString keyFile_;
    QString otherKeyFile_;
    QString publicKeyFile_;
    QByteArray pin_;
};

TEST_F(PublisherPolicyTest, SignedProgramsVerifyBothWays) {
    ASSERT_TRUE(pin_.startsWith("sha256:")) << pin_.toStdString();
    // 7 characters for `sha256:` and 64 hex digits.
    EXPECT_EQ(pin_.size(), 71);
    // The private and the public key file give the same pin, so it depends on the public key
    // alone.
    EXPECT_EQ(tool({"pin", publicKeyFile_}).output, pin_);

    const QString ours = program("ours");
    ASSERT_EQ(tool({"sign", keyFile_, ours}).output, R"({"result":{}})");
    EXPECT_EQ(tool({"verify", pin_, ours}).output, R"({"result":{}})");
    EXPECT_EQ(pythonPin(ours), QString(pin_));
    const ToolRun again = tool({"sign", keyFile_, ours});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.output,
              R"({"error":{"code":"already-signed","message":"File is already signed"}})");

    const QString theirs = program("theirs");
    // The reverse direction: Python signs and the tool verifies.
    const QJsonValue signedPin =
        orv::test::metadataPeer(QJsonObject{{"op", "publisher-sign"},
                                            {"privatePem", keys_[0].privatePem},
                                            {"path", theirs}})
            .toObject()
            .value("pin");
    EXPECT_EQ(signedPin, QString(pin_));
    const ToolRun verified = tool({"verify", pin_, theirs});
    EXPECT_EQ(verified.exitCode, 0);
    EXPECT_EQ(verified.output, R"({"result":{}})");

    const QString empty = program("empty", 0);
    ASSERT_EQ(tool({"sign", keyFile_, empty}).exitCode, 0);
    EXPECT_EQ(tool({"verify", pin_, empty}).output, R"({"result":{}})");
}

TEST_F(PublisherPolicyTest, AlteredOrForeignProgramsFail) {
    const QString signedFile = program("signed");
    ASSERT_EQ(tool({"sign", keyFile_, signedFile}).exitCode, 0);
    const QByteArray good = read(signedFile);

    QByteArray changed = good;
    changed[1000] = static_cast<char>(changed[1000] ^ 1);
    QByteArray changedKey = good;
    // Damages the ninth of the last 120 bytes, the stretch that the trailer-only row keeps on its
    // own, so the program's own bytes stay intact.
    changedKey[changedKey.size() - 120 + 8] ^= 1;
    const QString foreign = program("foreign");
    ASSERT_EQ(tool({"sign", otherKeyFile_, foreign}).exitCode, 0);
    const QString linked = temp_.filePath("linked");
    ASSERT_TRUE(QFile::link(signedFile, linked));
    // Each row fails with the same answer, whether the file is altered, unsigned, signed with the
    // other key, a link to a properly signed file, absent or a directory.
    const QString rows[] = {
        write("changed", changed),
        write("changed-key", changedKey),
        write("shortened", good.chopped(1)),
        write("trailer-only", good.right(120)),
        program("unsigned"),
        foreign,
        linked,
        temp_.filePath("missing"),
        temp_.path(),
    };
    for (const QString& row : rows) {
        const ToolRun run = tool({"verify", pin_, row});
        EXPECT_EQ(run.exitCode, 1) << row.toStdString();
        EXPECT_EQ(run.output, kNotVerified) << row.toStdString();
    }
    // toUpper also changes the prefix, which replace puts back, so just the hex digits are
    // upper-case. The file is properly signed, so the refusal concerns the pin.
    EXPECT_EQ(tool({"verify", pin_.toUpper().replace("SHA256:", "sha256:"), signedFile}).output,
              kPinRequired);
}

TEST_F(PublisherPolicyTest, OnlyTheQualifiedPinnedPolicyIsChecked) {
    // The name has to equal coreRelative below, as the policy check is given only the directory
    // and that relative path to find the program.
    const QString signedFile = program("orv-collector");
    ASSERT_EQ(tool({"sign", keyFile_, signedFile}).exitCode, 0);
    InstallerConfig config;
    config.coreRelative = "orv-collector";
    config.publisherIdentity = QString(pin_);
    const auto policy = [](const char* mode, const QString& identity) {
        return QJsonObject{
            {"publisherPolicy", QJsonObject{{"mode", mode}, {"identity", identity}}}};
    };
    // This first call is the one that passes. Those after it keep the signed file and change the
    // mode or the identity, or leave out the policy, so each refusal comes from the policy and not
    // from the signature.
    EXPECT_TRUE(verifyPublisherPolicy(temp_.path(), config, policy("qualified", pin_)).ok());
    const orv::Error pinRequired{"bootstrap-required",
                                 "Qualified publisher certificate pin required"};
    EXPECT_EQ(verifyPublisherPolicy(temp_.path(), config, policy("development", pin_)).error(),
              pinRequired);
    EXPECT_EQ(verifyPublisherPolicy(temp_.path(), config,
                                    policy("qualified", "sha256:" + QString(64, 'a')))
                  .error(),
              pinRequired);
    EXPECT_EQ(verifyPublisherPolicy(temp_.path(), config, {}).error(), pinRequired);
    // mid(7) skips `sha256:`. The configured and the released identity are equal again, so what is
    // refused is the upper-case spelling, not a mismatch.
    config.publisherIdentity = "sha256:" + QString(pin_.mid(7).toUpper());
    EXPECT_EQ(
        verifyPublisherPolicy(temp_.path(), config, policy("qualified", config.publisherIdentity))
            .error(),
        pinRequired);
}

}  // namespace
