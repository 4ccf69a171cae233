/*
 * Gives update client tests a client, signed metadata for it to read and blocking forms of its
 * asynchronous calls. The signing keys and the default release are static and made once per suite,
 * while the state directory and the manual clock are new for every test. config() and catalog()
 * draw on the same keys and clock, which is what makes the catalogue acceptable to the client. A
 * test builds a client with makeClient() and drives it with checkNow() and then approveNow(), both
 * of which go through run(). The file helpers read and write the client's state directory
 * directly, so a test can prepare or inspect a stored state.
 */
#include "updates/tests/client_fixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include "core/build_info.h"
#include "core/tests/json_helpers.h"
#include "tests/support/wait.h"
#include "updates/metadata/operation_rules.h"

namespace orv::test {

// Tests compare a client's error() with this value, so the message must stay the same as the
// client's own.
Error failed(const QString& code) { return {code, "Update request failed"}; }

Error invalidProtocolError() { return {"verification-failed", "Invalid update protocol"}; }

// release_ is shared by the tests of a suite and some fixtures replace it, so each suite begins
// again with the default one.
void ClientFixture::SetUpTestSuite() {
    keys_ = makeKeys({"k1", "k2", "k3"});
    release_ = peerRelease();
}

void ClientFixture::TearDownTestSuite() { keys_.clear(); }

void ClientFixture::SetUp() {
    // config() and catalog() index keys_ without a check, so a failed key setup must stop the test
    // here.
    ASSERT_EQ(keys_.size(), 3);
    ASSERT_FALSE(release_.isEmpty());
    ASSERT_TRUE(temp_.isValid());
    // canonicalPath() resolves symbolic links in the temporary path. The directory itself is only
    // named here, not created, so a test starts with no stored state.
    directory_ = QDir(temp_.path()).canonicalPath() + "/update-state";
    clock_.set(QDateTime::fromMSecsSinceEpoch(kStart, Qt::UTC));
}

// Delivers pending events while the clock and the temporary directory still exist, since both are
// destroyed after this.
void ClientFixture::TearDown() { drainEvents(); }

// Sequence 1 is below the default release's 2, which makes that release an upgrade. Target and
// architecture come from the running build, so they fit each platform the tests are compiled for.
QJsonObject ClientFixture::installedBuild() {
    return {{"product", "collector"},
            {"target", build_info::target},
            {"architecture", build_info::architecture},
            {"version", "1.1.0"},
            {"sequence", 1},
            {"digest", QString(64, 'c')},
            {"sourceCommit", QString(40, 'e')},
            {"runtimeMajor", 6},
            {"storageVersion", 2},
            {"ipcVersion", 1},
            {"osVersion", "6.1.0"},
            {"agentVersion", "1.0.0"}};
}

// The two build records come from the same buildRecord() rules header that the updates code
// provides. The etag is empty because no artifact answer has been received in this state.
QJsonObject ClientFixture::storedOperation(const QString& phase, const QString& requestId) {
    return {{"id", "op-1"},
            {"releaseId", release_.value("id")},
            {"digest", release_.value("sha256")},
            {"requestId", requestId},
            {"current", updates::buildRecord(installedBuild(), true)},
            {"target", updates::buildRecord(release_, false)},
            {"actor", "local-user"},
            {"phase", phase},
            {"backupReference", QJsonValue::Null},
            {"writesResumed", false},
            {"release", release_},
            {"etag", ""}};
}

updates::Config ClientFixture::config() const {
    updates::Config config;
    // Only the first two of the three keys are trusted, which leaves the third for metadata signed
    // by a stranger.
    config.trust = trustOf({keys_[0], keys_[1]}, 1, origin_);
    config.stateDirectory = directory_;
    config.channel = "stable";
    config.installed = installedBuild();
    config.installedChannel = "stable";
    config.clock = clock_.wallMilliseconds();
    return config;
}

std::unique_ptr<updates::Client> ClientFixture::makeClient(updates::Transport& transport) {
    return makeClient(config(), transport);
}

std::unique_ptr<updates::Client> ClientFixture::makeClient(updates::Config config,
                                                           updates::Transport& transport) {
    return std::make_unique<updates::Client>(std::move(config), transport);
}

// Valid from one second before the manual clock's time until a day after it, so advancing the
// clock past kDay makes it expire. Members in fields win over these defaults.
QByteArray ClientFixture::catalog(const QJsonObject& fields) const {
    const QJsonObject request{{"op", "catalog"},
                              {"signer", keys_[0].signer()},
                              {"sequence", 5},
                              {"issuedAt", nowMs() - 1000},
                              {"expiresAt", nowMs() + kDay},
                              {"releases", QJsonArray{release_}}};
    return metadataPeer(patched(request, fields)).toObject().value("envelope").toString().toUtf8();
}

// The lists are paired by index, so signers must be at least as long as trusts.
QByteArray ClientFixture::transitions(const QList<QJsonObject>& trusts,
                                      const QList<PeerKey>& signers) {
    QJsonArray steps;
    for (qsizetype i = 0; i < trusts.size(); ++i) {
        steps.append(QJsonObject{{"trust", trusts[i]}, {"signer", signers[i].signer()}});
    }
    return metadataPeer(QJsonObject{{"op", "transitions"}, {"steps", steps}})
        .toObject()
        .value("response")
        .toString()
        .toUtf8();
}

Result<QJsonObject> ClientFixture::run(const std::function<void(updates::ClientCompletion)>& call) {
    // The state is shared with the callback, not held by reference, so an answer that comes after
    // the timeout still writes to live memory.
    auto answer = std::make_shared<std::optional<Result<QJsonObject>>>();
    auto calls = std::make_shared<int>(0);
    call([answer, calls](Result<QJsonObject> result) {
        ++*calls;
        *answer = std::move(result);
    });
    EXPECT_TRUE(waitUntil([&] { return answer->has_value(); }, 60000)) << "no answer within 60 s";
    // One more turn of the event loop gives a second answer the chance to arrive, which the count
    // below would then report.
    drainEvents();
    EXPECT_EQ(*calls, 1);
    // After a timeout the caller gets an ordinary error, so the test goes on and fails at its own
    // checks.
    return answer->has_value() ? std::move(**answer)
                               : Result<QJsonObject>(Error{"test", "no answer"});
}

Result<QJsonObject> ClientFixture::checkNow(updates::Client& client) {
    return run([&](updates::ClientCompletion done) { client.check(std::move(done)); });
}

Result<QJsonObject> ClientFixture::approveNow(updates::Client& client, const QString& releaseId,
                                              const QString& sha256, const QString& requestId) {
    return run([&](updates::ClientCompletion done) {
        client.approve(releaseId, sha256, requestId, std::move(done));
    });
}

void ClientFixture::writeFile(const QString& name, const QJsonObject& object) const {
    writeRawFile(name, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The ASSERT macros leave only this function, so a caller carries on after a failure here.
// Directory and file are limited to their owner, and the file's rights are set after open()
// because it may not exist before.
void ClientFixture::writeRawFile(const QString& name, const QByteArray& bytes) const {
    ASSERT_TRUE(QDir().mkpath(directory_));
    QFile::setPermissions(directory_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile file(path(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    file.write(bytes);
}

// A missing file and content that is not a JSON object both give an empty object. Use fileExists()
// to tell whether the file is there.
QJsonObject ClientFixture::readFile(const QString& name) const {
    QFile file(path(name));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

bool ClientFixture::fileExists(const QString& name) const { return QFile::exists(path(name)); }

}  // namespace orv::test
