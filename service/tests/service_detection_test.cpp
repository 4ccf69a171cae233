// Detection and adding of a detected printer through the collector's methods, against the real
// printer of the setup peer (snmpsim on port 161 of a loopback address of its own).
#include <gtest/gtest.h>

#include <QUuid>

#include "core/secret_backend.h"
#include "service/tests/service_fixture.h"
#include "tests/support/peer_env.h"

namespace orv::test {
namespace {

const QString kModel =
    "HP ETHERNET MULTI-ENVIRONMENT,ROM none,JETDIRECT,JD153,EEPROM JSI24060084,CIDATE 03/12/2021";

class ServiceDetectionTest : public ::testing::Test, public ServiceFixture {
protected:
    void SetUp() override {
        const QString unavailable = peerValue("setup-printer", "SETUP_UNAVAILABLE");
        if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
        host = peerValue("setup-printer", "SETUP_HOST");
        ASSERT_FALSE(host.isEmpty()) << "setup printer peer not running";
    }
    void build() {
        service = makeService();
        expectOk(service->initialize());
    }
    static QString newRequestId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }
    QJsonObject detect(const QJsonObject& extra = {}) {
        QJsonObject params{{"generation", 0}, {"host", host}, {"requestId", newRequestId()}};
        for (auto it = extra.begin(); it != extra.end(); ++it) params.insert(it.key(), it.value());
        return expectOk(call("printers.detect", params));
    }
    Result<QJsonObject> add(const QJsonObject& detection, const QJsonValue& name) {
        QJsonObject params{
            {"generation", 0}, {"host", host}, {"detectionId", detection.value("detectionId")}};
        if (!name.isUndefined()) params.insert("name", name);
        return call("printers.addDetected", params);
    }

    QString host;
    std::unique_ptr<CollectorService> service;
};

TEST_F(ServiceDetectionTest, DetectedPrinterIsAddedWithItsProfile) {
    build();
    const QJsonObject detection = detect();
    EXPECT_EQ(detection.value("brand"), "HP");
    EXPECT_EQ(detection.value("model"), kModel);

    // A name of spaces only keeps the detected one.
    const QJsonObject added = expectOk(add(detection, "   "));
    EXPECT_EQ(added.value("credentialMode"), "persistent");
    const QString id = added.value("id").toString();
    const QJsonObject stored = expectOk(repository->printer(id));
    EXPECT_EQ(stored.value("automaticSetup"), true);
    EXPECT_EQ(stored.value("profileId"), "hp-standard-snmp");
    EXPECT_EQ(stored.value("host"), host);
    EXPECT_EQ(stored.value("name"), kModel.left(120));
    EXPECT_EQ(credentials->mode(expectOk(repository->credentialReference(id))), "persistent");
    // Each detection is taken once.
    EXPECT_EQ(add(detection, {}).error().code, "detection-expired");

    // Detected again as the known printer, it keeps its id and takes the trimmed name, when that
    // is plain text.
    EXPECT_EQ(add(detect({{"printerId", id}}), "Front\adesk").error(),
              (Error{"invalid-input", "Invalid printer name or host"}));
    const QJsonObject again = detect({{"printerId", id}});
    EXPECT_EQ(expectOk(add(again, " Front desk ")),
              (QJsonObject{{"credentialMode", "persistent"}, {"id", id}}));
    EXPECT_EQ(expectOk(repository->printer(id)).value("name"), "Front desk");
    ASSERT_TRUE(waitUntil([&] { return events("printer.changed").size() >= 2; }));
}

TEST_F(ServiceDetectionTest, NameTakenFromAModelWithControlCharactersIsPlain) {
    build();
    // Known by its stored community, which names the device whose sysDescr holds a tab, a line
    // feed, DEL and NEL.
    const QString id = "0123456789abcdef0123456789abcdef";
    expectOk(call("printers.save",
                  {{"generation", 0},
                   {"config", QJsonObject{{"id", id},
                                          {"name", "Front desk"},
                                          {"host", host},
                                          {"port", 161},
                                          {"version", "2c"}}},
                   {"credentials", QJsonObject{{"version", "2c"}, {"community", "controls"}}}}));
    const QJsonObject detection = detect({{"printerId", id}});
    EXPECT_EQ(detection.value("model"), QString::fromUtf8(" Office Laser500\x7f\xc2\x85 "));
    EXPECT_EQ(expectOk(add(detection, {})),
              (QJsonObject{{"credentialMode", "persistent"}, {"id", id}}));
    EXPECT_EQ(expectOk(repository->printer(id)).value("name"), "Office Laser500");
}

TEST_F(ServiceDetectionTest, DetectedPrinterNeedsCredentialsThatLast) {
    auto backend = std::make_shared<SessionOnlyBackend>();
    credentials = std::make_unique<CredentialStore>(path("session-only"), backend);
    build();
    const QJsonObject detection = detect();
    EXPECT_EQ(add(detection, {}).error(),
              (Error{"credentials-unavailable",
                     "Printer settings could not be saved securely. Try again after unlocking "
                     "your computer's protected storage."}));
    // No printer and no credential entry are left behind.
    EXPECT_EQ(shell("printers.sqlite", "SELECT COUNT(*) FROM printers"), "0");
    ASSERT_EQ(backend->written.size(), 1);
    EXPECT_TRUE(backend->written[0].startsWith("printer_"));
    EXPECT_EQ(credentials->mode(backend->written[0]), "unavailable");
}

TEST_F(ServiceDetectionTest, ARunningDetectionIsCancelledByItsRequestId) {
    build();
    // Nothing answers SNMP at this address: the detection runs until it is cancelled.
    const QString requestId = newRequestId();
    std::optional<Result<QJsonObject>> outcome;
    client().call("printers.detect",
                  {{"generation", 0}, {"host", "127.0.0.9"}, {"requestId", requestId}},
                  [&](Result<QJsonObject> result) { outcome.emplace(std::move(result)); });
    EXPECT_EQ(expectOk(call("printers.cancelDetection", {{"requestId", requestId}})),
              QJsonObject());
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error(), (Error{"cancelled", "Printer detection cancelled"}));
}

}  // namespace
}  // namespace orv::test
