#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include "tests/support/collector_process.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/update_metadata_peer.h"
#include "tests/support/update_server.h"
#include "tests/support/wait.h"

namespace orv::test {

// The update server paths of a check from generation 1 of the stable channel.
inline const QString kTransitions = "/api/updates/v1/transitions?after=1";
inline const QString kCatalog = "/api/updates/v1/catalog/stable";

// The collector copied into an installation of the sandbox (app, helper and update-state
// directories), which a record describes once the test writes one. The first start, without a
// record, makes the data directory and its databases; identity_ is the build it reports. Tests
// that update it write the record over a key of the update metadata peer, a stub update helper
// and a signed catalog on the update server.
class InstalledCollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(::geteuid(), 0u) << "installation checks must run as the unprivileged test user";
        root_ = QDir(sandbox_.root()).canonicalPath();
        helper_ = root_ + "/share/ORVHarborlamp/updater";
        state_ = root_ + "/share/ORVHarborlamp/update-state";
        for (const QString& directory : {root_ + "/app", helper_, state_}) {
            ASSERT_TRUE(QDir().mkpath(directory));
        }
        program_ = root_ + "/app/orv-collector";
        ASSERT_TRUE(QFile::copy(collectorProgram(), program_));
        {
            RunningCollector first(sandbox_, {"--headless", "--data-dir", data()},
                                   sandbox_.environment(), program_);
            ASSERT_TRUE(first.waitReady(30000)) << first.err().toStdString();
            ASSERT_EQ(first.terminate(), 0);
        }
        identity_ =
            QJsonDocument::fromJson(run({"--runtime-info"}).out).object()["build"].toObject();
    }

    QString data() const { return root_ + "/data"; }

    ProgramRun run(const QStringList& arguments, const QByteArray& input = {}) const {
        return sandbox_.run(program_, arguments, input, sandbox_.environment());
    }

    // The answer line of one request to the collector running on the data directory.
    QJsonObject request(const QString& method, const QJsonObject& params = {}) const {
        return onlyLine(run({"--data-dir", data(), "--request", method},
                            QJsonDocument(params).toJson(QJsonDocument::Compact))
                            .out);
    }

    // The answer to a sync asked of the running collector. A contact it runs already (enrolment
    // plans one a second later) answers "busy": the sync is asked again until it is over.
    QJsonObject syncWhenFree(int timeoutMs) const {
        QJsonObject synced;
        waitUntil(
            [&] {
                const QJsonValue generation =
                    request("cloud.state")["result"].toObject()["generation"];
                synced = request("cloud.sync", {{"generation", generation}});
                return synced["error"].toObject()["code"] != QJsonValue("busy");
            },
            timeoutMs);
        return synced;
    }

    bool hasCommit() const { return identity_.value("sourceCommit").toString().size() == 40; }

    // The record of this installation over the trust of the key at the origin.
    void writeRecord(const PeerKey& key, const QString& origin,
                     const QString& pin = "sha256:" + QString(64, 'a'),
                     const QString& agentVersion = {}) const {
        QJsonObject build = identity_;
        build.remove("osVersion");
        build.remove("ipcVersion");
        build.insert("digest", QString(64, 'd'));
        if (!agentVersion.isEmpty()) build.insert("agentVersion", agentVersion);
        const QJsonObject record{{"schema", 1},
                                 {"appDirectory", root_ + "/app"},
                                 {"profileDirectory", data()},
                                 {"helperDirectory", helper_},
                                 {"stateDirectory", state_},
                                 {"launcherRelative", "orv-settings"},
                                 {"coreRelative", "orv-collector"},
                                 {"publisherIdentity", pin},
                                 {"trust", trustJson({key}, 1, origin)},
                                 {"installed", build}};
        QFile file(helper_ + "/installation.json");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
    }

    // An update helper that only records how it was started.
    void writeStubHelper() const {
        const QString path = helper_ + "/orv-update-helper";
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(
            "#!/bin/sh\n"
            "[ \"$1\" = --apply ] || exit 3\n"
            "printf '%s\\n' \"$PWD\" \"$@\" > \"" +
            (root_ + "/helper-run.txt").toUtf8() +
            ".part\"\n"
            "mv \"" +
            (root_ + "/helper-run.txt").toUtf8() + ".part\" \"" +
            (root_ + "/helper-run.txt").toUtf8() + "\"\n");
        file.close();
        ASSERT_TRUE(
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    QStringList helperRun() const {
        QFile file(root_ + "/helper-run.txt");
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // Why a test that runs the update road against the update server cannot run; empty when it
    // can.
    QString roadUnavailable() const {
        if (!hasCommit())
            return "this build has no source commit (configure as scripts/setup.sh does)";
        return testCaUnavailable();
    }

    struct Published {
        QJsonObject release;
        UpdateServer::Artifact artifact;
    };

    // One release of a fresh artifact in a catalog signed by the key, served with the trust
    // transitions until the server is reset; `set` adds or replaces members of the release, and
    // the catalog lists the `others` after it.
    Published publish(UpdateServer& server, const PeerKey& key, const QJsonObject& set = {},
                      const QJsonArray& others = {}) {
        const auto artifact = server.addArtifact(300000, 5);
        QJsonObject members{{"sha256", artifact.sha256}, {"size", artifact.size}};
        for (auto it = set.begin(); it != set.end(); ++it) members.insert(it.key(), it.value());
        const QJsonObject release = peerRelease(members);
        QJsonArray releases{release};
        for (const QJsonValue& other : others) releases.append(other);
        serveCatalog(server, key, releases);
        return {release, artifact};
    }

    // A catalog of these releases signed by the key, served with the trust transitions (the
    // server answers with the first catalog it was given until it is reset).
    void serveCatalog(UpdateServer& server, const PeerKey& key, const QJsonArray& releases) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        catalog_ = metadataPeer(QJsonObject{{"op", "catalog"},
                                            {"signer", key.signer()},
                                            {"sequence", 5},
                                            {"issuedAt", now - 1000},
                                            {"expiresAt", now + 86400000},
                                            {"releases", releases}})
                       .toObject()
                       .value("envelope")
                       .toString();
        serveMetadata(server);
    }

    void serveMetadata(UpdateServer& server) const {
        server.script(kTransitions, {{"status", 200}, {"body", R"({"transitions":[]})"}});
        server.script(kCatalog, {{"status", 200}, {"body", catalog_}});
    }

    CollectorSandbox sandbox_;
    QString root_;
    QString helper_;
    QString state_;
    QString program_;
    QJsonObject identity_;
    QString catalog_;
};

}  // namespace orv::test
