// Cloud printer support through the real collector: orv-collector --request against the fake
// cloud service, trusted through the test CA in the system store.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include "tests/support/collector_process.h"
#include "tests/support/fake_cloud.h"

namespace orv {
namespace {

using test::CollectorSandbox;
using test::FakeCloud;
using test::onlyLine;
using test::RunningCollector;

int modeOf(const QString& path) {
    return int(QFileInfo(path).permissions() &
               (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                QFile::ExeOther));
}

class CollectorPrinterSupportTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString unavailable = test::testCaUnavailable();
        if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
        ASSERT_TRUE(cloud.error().isEmpty()) << cloud.error().toStdString();
        collector = std::make_unique<RunningCollector>(sandbox);
        ASSERT_TRUE(collector->waitReady());
    }
    void TearDown() override {
        if (collector) {
            EXPECT_EQ(collector->terminate(), 0);
        }
    }

    QJsonObject request(const QString& method, const QJsonObject& params = {}) const {
        const auto run = sandbox.run({"--request", method, "--data-dir", sandbox.dataDirectory()},
                                     QJsonDocument(params).toJson(QJsonDocument::Compact));
        return onlyLine(run.out);
    }
    QJsonObject result(const QString& method, const QJsonObject& params = {}) const {
        const QJsonObject reply = request(method, params);
        EXPECT_TRUE(reply.contains("result"))
            << method.toStdString() << " " << QJsonDocument(reply).toJson().constData();
        return reply.value("result").toObject();
    }
    void signIn() const {
        result("cloud.login", {{"generation", 0},
                               {"serverUrl", cloud.url().toString()},
                               {"username", "u"},
                               {"password", "p"}});
    }
    QJsonObject prepare() const {
        return request("cloud.printerSupport.prepare", {{"generation", 0}, {"customerId", "c1"}});
    }
    QString supportDirectory() const { return sandbox.dataDirectory() + "/printer-support"; }
    QString supportFile(const QString& kind) const {
        const QByteArray digest =
            QCryptographicHash::hash(cloud.url().toString().toUtf8(), QCryptographicHash::Sha256)
                .toHex();
        return supportDirectory() + "/" + QString::fromLatin1(digest) + "-" + kind + ".json";
    }

    FakeCloud cloud;
    CollectorSandbox sandbox;
    std::unique_ptr<RunningCollector> collector;
};

TEST_F(CollectorPrinterSupportTest, PreparedAfterSignInUnderTheSessionToken) {
    signIn();
    EXPECT_EQ(prepare(), (QJsonObject{{"result", QJsonObject{{"updated", true}}}}));
    const QJsonArray manifests = cloud.requests("GET /api/printer-support/manifest");
    const QJsonArray catalogs = cloud.requests("POST /api/printer-support/catalog");
    ASSERT_EQ(manifests.size(), 1);
    ASSERT_EQ(catalogs.size(), 1);
    EXPECT_TRUE(manifests[0]["headers"]["Authorization"].toString().startsWith("Bearer sess-"));
    EXPECT_EQ(catalogs[0]["headers"]["Authorization"], manifests[0]["headers"]["Authorization"]);
    EXPECT_EQ(catalogs[0]["body"], R"({"revision":0})");
    EXPECT_EQ(modeOf(supportFile("trust")), int(QFile::ReadOwner | QFile::WriteOwner));
    EXPECT_EQ(modeOf(supportFile("catalog")), int(QFile::ReadOwner | QFile::WriteOwner));
    EXPECT_EQ(modeOf(supportDirectory()),
              int(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    EXPECT_EQ(prepare(), (QJsonObject{{"result", QJsonObject{{"updated", false}}}}));
    EXPECT_EQ(cloud.requests("POST /api/printer-support/catalog").size(), 1);
}

}  // namespace
}  // namespace orv
