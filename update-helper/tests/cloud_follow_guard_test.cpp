// The apply-time guard against the real peers: the fake cloud service names the target, the fake
// update server serves the signed catalogue, both over HTTPS under the per-run test CA.
#include "update-helper/cloud_follow_guard.h"

#include <gtest/gtest.h>

#include <functional>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "core/tests/json_helpers.h"
#include "update-helper/tests/cloud_follow_fixture.h"

namespace {

using orv::Error;
using orv::Result;
using orv::test::patched;
using namespace orv::updates;

const Error kUnavailable{"cloud-target-unavailable", "Current Cloud authority unavailable"};
// This error and kInvalidMetadata share one code, so only the message tells a catalogue that
// failed to arrive from one that arrived and was rejected. The tests therefore compare the whole
// Error, not just its code.
const Error kTransferFailed{"verification-failed", "Update request failed"};
const Error kInvalidMetadata{"verification-failed", "Invalid update protocol"};

class CloudFollowGuardTest : public ::testing::Test, public orv::test::CloudFollowPeers {
protected:
    static void SetUpTestSuite() {
        startPeers();
        // One pair of keys serves the whole suite. The pointer is static because the suite hooks
        // run without a fixture object, and TearDownTestSuite frees it.
        keys_ = new QList<orv::test::PeerKey>(orv::test::makeKeys({"k1", "k2"}));
    }
    static void TearDownTestSuite() {
        stopPeers();
        delete keys_;
        keys_ = nullptr;
    }
    void SetUp() override {
        // resetPeers returns the reason it failed, empty on success. A failed assertion here keeps
        // the test body from running against peers left over from another test.
        const QString why = resetPeers();
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
        ASSERT_EQ(keys_->size(), 2);
        ASSERT_TRUE(temp_.isValid());
        profile_ = QDir(temp_.path()).canonicalPath();
        registerProfile(profile_);
    }

    // Trusts k1 alone; k2 is a key nobody trusts.
    static Trust trust() { return orv::test::trustOf({keys_->at(0)}, 1, origin()); }
    static QByteArray catalog(const QJsonObject& fields = {}) {
        // Signs with k1 unless the fields say otherwise: a signer taken from k2 gives a catalogue
        // that trust() does not cover.
        return signCatalog(keys_->at(0), fields);
    }

    Result<QJsonObject> guard(const QJsonObject& operation, const CatalogState& state = {}) const {
        // A new guard is built for each call, so nothing it held in memory carries over; what two
        // calls share is the profile on disk and the fake services.
        InstallerConfig config;
        config.profileDirectory = profile_;
        return makeCloudFollowGuard(config)(operation, trust(), state);
    }

    // The catalogue padded with blanks to exactly `size` bytes.
    static QByteArray padded(const QByteArray& body, qsizetype size) {
        // JSON allows blanks after the document, so the padded body still parses to the same
        // catalogue and only its length changes. The body must not be longer than the size asked
        // for.
        return body + QByteArray(size - body.size(), ' ');
    }

    static inline QList<orv::test::PeerKey>* keys_ = nullptr;
    QTemporaryDir temp_;
    QString profile_;
};

TEST_F(CloudFollowGuardTest, AnswersTheCloudsTargetWithTheCatalogueItVerified) {
    const QJsonObject fresh = target();
    answerTarget(fresh);
    const QByteArray envelope = catalog();
    serveCatalog(envelope);
    const qint64 before = nowMs();
    // The operation holds a target dated 30 seconds back, while the cloud names a newer one. The
    // answer must carry the newer one, so the guard cannot simply pass on what was approved.
    const auto answer = guard(cloudFollow(target({}, before - 30000)), {5, before - 60000});
    const qint64 after = nowMs();
    ASSERT_TRUE(answer.ok()) << answer.error().code.toStdString();
    const QJsonObject& value = answer.value();
    EXPECT_EQ(value.keys(), (QStringList{"catalogAcceptedAtMs", "catalogEnvelope", "target"}));
    EXPECT_EQ(value["target"], fresh);
    // Compared as parsed JSON, so key order and spacing do not matter.
    EXPECT_EQ(value["catalogEnvelope"], QJsonDocument::fromJson(envelope).object());
    // The acceptance time must fall within the call. The state passed in is dated 60 seconds
    // earlier, so echoing that old time would fail here.
    EXPECT_GE(value["catalogAcceptedAtMs"].toInteger(), before);
    EXPECT_LE(value["catalogAcceptedAtMs"].toInteger(), after);

    const QJsonArray asked = cloud_->requests(kTargetKey);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0]["headers"]["Authorization"], QString("Bearer ") + kToken);
    EXPECT_EQ(asked[0]["body"], "{}");
    const QJsonArray fetched = server_->requests();
    ASSERT_EQ(fetched.size(), 1);
    EXPECT_EQ(fetched[0]["method"], "GET");
    EXPECT_EQ(fetched[0]["path"], kCatalogPath);
    EXPECT_EQ(orv::test::UpdateServer::header(fetched[0].toObject(), "accept-encoding"),
              "identity");
}

// The live profile was sealed before the guard runs, and a refusal checks it against that seal:
// the guard's reads leave no file behind, whether it answers or not.
TEST_F(CloudFollowGuardTest, TheProfileIsLeftAsTheGuardFoundIt) {
    // Lists every entry with its size, hidden ones included, so a new, missing or resized file
    // shows up. The list is sorted because QDirIterator promises no order.
    const auto entries = [&] {
        QStringList found;
        QDirIterator it(profile_, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString entry = it.next();
            found.append(entry + " " + QString::number(it.fileInfo().size()));
        }
        found.sort();
        return found;
    };
    // An empty reply serves the catalogue normally and the guard answers; the 404 makes it refuse.
    // That is why the expected outcome below is reply.isEmpty().
    for (const QJsonObject& reply : {QJsonObject{}, QJsonObject{{"status", 404}}}) {
        SCOPED_TRACE(QJsonDocument(reply).toJson().toStdString());
        // As the collector leaves its database when it quits: the log checkpointed and gone.
        ASSERT_EQ(QProcess::execute(
                      "sqlite3", {profile_ + "/cloud.sqlite", "PRAGMA wal_checkpoint(TRUNCATE);"}),
                  0);
        // The log must be gone before the snapshot is taken, so that one left behind by the
        // guard's own read counts as a new entry.
        ASSERT_FALSE(QFileInfo::exists(profile_ + "/cloud.sqlite-wal"));
        const QStringList before = entries();
        server_->reset();
        answerTarget(target());
        serveCatalog(catalog(), reply);
        EXPECT_EQ(guard(cloudFollow(target())).ok(), reply.isEmpty());
        EXPECT_EQ(entries(), before);
    }
}

// Each row changes one thing about a catalogue that would otherwise be accepted. The size rows pin
// an inclusive limit: 360,000 bytes pass, and one blank more fails as a transfer, not as bad
// metadata. The last row is properly signed but over 900,000 ms old, so it ends as unavailable
// authority.
TEST_F(CloudFollowGuardTest, TheCatalogueMustArriveWholeAsSignedMetadata) {
    const QByteArray good = catalog();
    struct Case {
        const char* name;
        QByteArray body;
        QJsonObject reply;
        CatalogState state;
        Error error;  // empty: the guard answers
    } cases[] = {
        {"status 404", good, {{"status", 404}}, {}, kTransferFailed},
        {"status 206", good, {{"status", 206}}, {}, kTransferFailed},
        {"gzip coding",
         good,
         {{"headers", QJsonObject{{"Content-Encoding", "gzip"}}}},
         {},
         kTransferFailed},
        {"identity coding",
         good,
         {{"headers", QJsonObject{{"Content-Encoding", "identity"}}}},
         {},
         {}},
        {"360,000 bytes", padded(good, 360000), {}, {}, {}},
        {"360,001 bytes", padded(good, 360001), {}, {}, kTransferFailed},
        {"signed by a key nobody trusts",
         catalog({{"signer", keys_->at(1).signer()}}),
         {},
         {},
         kInvalidMetadata},
        {"behind the channel's sequence", good, {}, {6, 0}, kInvalidMetadata},
        {"issued 900,001 ms ago", catalog({{"issuedAt", nowMs() - 900001}}), {}, {}, kUnavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the requests recorded for the previous row, so the count at the end of the loop
        // covers this row alone.
        server_->reset();
        answerTarget(target());
        serveCatalog(c.body, c.reply);
        const auto answer = guard(cloudFollow(target()), c.state);
        if (c.error.code.isEmpty()) {
            EXPECT_TRUE(answer.ok()) << answer.error().code.toStdString();
        } else {
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.error(), c.error);
        }
        // Exactly one request even after a refusal: the guard does not retry.
        EXPECT_EQ(catalogRequests(), 1);
    }
}

// Both replies take 5.1 seconds, just past the limit, so the five seconds must cover the body as
// well as the headers.
TEST_F(CloudFollowGuardTest, ACatalogueLaterThanFiveSecondsIsNoAuthority) {
    // Late before the headers, and headers in time with the body late.
    for (const QJsonObject& late : {QJsonObject{{"delay", 5.1}}, QJsonObject{{"stall", 5.1}}}) {
        SCOPED_TRACE(QJsonDocument(late).toJson().toStdString());
        answerTarget(target());
        serveCatalog(catalog(), late);
        QElapsedTimer elapsed;
        elapsed.start();
        const auto answer = guard(cloudFollow(target()));
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), kUnavailable);
        // A refusal before five seconds would have some other cause than the deadline.
        EXPECT_GE(elapsed.elapsed(), 5000);
    }
}

// The guard must check again once the catalogue is in. The change lands at 300 ms and the
// catalogue at 1.5 s. In the last row the target is 119,000 ms old at the start, still under the
// 120,000 ms limit, and about 120,500 ms old when the catalogue arrives.
TEST_F(CloudFollowGuardTest, WhatChangesDuringTheCheckEndsTheAuthority) {
    struct Case {
        const char* name;
        qint64 targetAgeMs;
        std::function<void()> meanwhile;  // while the catalogue is on its way
    } cases[] = {
        {"the registration's key changed", 0,
         [this] {
             saveRegistration({{"keyId", "key-2"}});
         }},
        {"signed out of update targets", 0,
         [this] {
             saveRegistration({{"updateTargetSignedOut", true}});
         }},
        {"the registration's generation moved on", 0,
         [this] {
             saveRegistration({{"generation", 7}});
         }},
        {"the target lapsed", 119000, [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the default registration back, since the previous row may have changed it.
        saveRegistration();
        cloud_->reset();
        server_->reset();
        const QJsonObject named = target({}, nowMs() - c.targetAgeMs);
        answerTarget(named);
        serveCatalog(catalog(), {{"delay", 1.5}});
        // Armed before the call because guard() returns only when the check is over; the timer
        // fires from the event loop that runs during the wait.
        QTimer::singleShot(300, c.meanwhile);
        const auto answer = guard(cloudFollow(named));
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), kUnavailable);
        // The catalogue was requested, so the first check had passed and it was the later one that
        // refused.
        EXPECT_EQ(catalogRequests(), 1);
    }
}

TEST_F(CloudFollowGuardTest, TheRefreshDecidesBeforeAnyCatalogueIsAsked) {
    const QJsonObject fresh = target();
    // A valid catalogue stands ready, so the zero count after the loop means that the guard never
    // asked, not that there was nothing to fetch. The count covers all rows, as server_ is not
    // reset between them.
    serveCatalog(catalog());
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QJsonObject operation;
        Error error;
        int cloudRequests;
    } cases[] = {
        {"approved under another registration", [] {},
         patched(cloudFollow(fresh),
                 {{"cloudFollow", patched(cloudFollow(fresh)["cloudFollow"].toObject(),
                                          {{"registrationGeneration", QString(64, 'a')}})}}),
         kUnavailable, 0},
        {"the cloud names a stale target", [&] { answerTarget(target({}, nowMs() - 120000)); },
         cloudFollow(fresh), Error{"stale-cloud-follow-target", "Cloud update target is not fresh"},
         1},
        {"the cloud answers 503",
         [&] {
             cloud_->script(kTargetKey, {{"status", 503}, {"json", QJsonObject{}}});
         },
         cloudFollow(fresh), Error{"http-503", "Cloud request failed"}, 1},
        {"no registration any more", [&] { QFile::remove(profile_ + "/cloud.sqlite"); },
         cloudFollow(fresh), Error{"database", "Local storage operation failed"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_->reset();
        // Runs after the reset, which would otherwise wipe the answer the row has just scripted.
        c.arrange();
        const auto answer = guard(c.operation);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_EQ(cloud_->requests(kTargetKey).size(), c.cloudRequests);
    }
    EXPECT_EQ(catalogRequests(), 0);
}

}  // namespace
