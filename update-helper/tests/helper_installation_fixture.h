#pragma once

#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "tests/support/collector_process.h"
#include "update-helper/tests/helper_tree_fixture.h"
#include "updates/tests/metadata_peer.h"

namespace orv::test {

// One installation in the state the collector's hand-over leaves it: installation.json,
// state.json and operation.json ("quiescing", the catalogue it was approved under, a quiesce
// receipt), the staged artifact and a signed candidate tree in src/, the application and the
// profile. Keys are made once per suite by the metadata peer and orv-publisher-sign.
class HelperInstallationTest : public HelperTreeTest {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

protected:
    static constexpr qint64 kNow = 1800000000000;
    static constexpr qint64 kAccepted = kNow - 60000;

    void SetUp() override;

    // The updater and update-state directories lie where the collector looks for them under
    // LOCALAPPDATA, which the probe is given: the root.
    QString installationPath() const { return path("ORVHarborlamp/updater/installation.json"); }
    QString statePath(const QString& name) const {
        return path("ORVHarborlamp/update-state/") + name;
    }
    QString artifactPath() const { return statePath("staging/artifact.part"); }

    static QJsonObject readJson(const QString& file);
    void writeJson(const QString& file, const QJsonObject& object) const;
    QJsonObject operation() const { return readJson(statePath("operation.json")); }
    void setOperation(const QJsonObject& object) const {
        writeJson(statePath("operation.json"), object);
    }
    // The catalogue envelope object, signed by the trust key.
    QJsonObject catalogEnvelope(const QJsonArray& releases, const QJsonArray& withdrawn = {},
                                qint64 issuedAt = kAccepted) const;
    // orv-publisher-sign sign, with the suite's publisher key.
    static void signProgram(const QString& file);

    // orv-helper-probe installer --now kNow [options] INSTALLATION steps..., in the collector's
    // homes with LOCALAPPDATA naming the root.
    ProbeRun installer(const QStringList& steps, const QStringList& options = {},
                       const QStringList& wrapper = {}) const;
    QStringList installerArguments(const QStringList& steps, const QStringList& options = {}) const;
    QProcessEnvironment probeEnvironment() const;

    static QJsonObject installedBuild();
    // With realCollector_: the installed build becomes the real collector in the application
    // directory, signed, in the record and as the operation's current build.
    void installRealCollector();

    // Set before SetUp: the application and the candidate hold the real collector, signed, the
    // profile comes from its first start, and the release is that build (on "preview", as its
    // version may be a prerelease). Skips without a source commit in the build.
    bool realCollector_ = false;
    QJsonObject build_;         // the real collector's build identity
    CollectorSandbox sandbox_;  // homes of the collector's own, apart from the installation

    static inline QList<PeerKey> keys_;
    static inline QString publisherKeyFile_;
    static inline QString pin_;
    QJsonObject release_;
    QJsonObject record_;
};

}  // namespace orv::test
