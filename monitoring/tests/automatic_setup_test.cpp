/*
 * Drives AutomaticPrinterSetup from a detection request to the configuration that is finally
 * taken. A detection may first wake the printer over HTTPS, then asks the support service to
 * provision, probes the printer with one set of credentials after another, and reads a preview.
 * Its summary carries a detection id, which takeDetection exchanges once for the configuration and
 * credentials. Most tests replace the service, the SNMP adapter and the clock with fakes, while
 * repository and credential store work on a temporary directory. The wake tests at the end need a
 * peer printer described by the environment and skip themselves when it is unavailable.
 */
#include <gtest/gtest.h>

#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include "core/credential_store.h"
#include "core/platform/protected_file_backend.h"
#include "monitoring/catalog/bundled_profiles.h"
#include "monitoring/catalog/printer_support_service.h"
#include "monitoring/discovery/automatic_printer_setup.h"
#include "monitoring/snmp/snmp_client.h"
#include "monitoring/tests/recording_adapter.h"
#include "storage/repository.h"
#include "tests/support/manual_clock.h"
#include "tests/support/peer_env.h"
#include "tests/support/qt_printers.h"

namespace orv {
namespace {

// sysDescr and sysObjectID from the standard MIB, written with the final .0 because they are read
// as exact instances.
const QString kDescr = QStringLiteral("1.3.6.1.2.1.1.1.0");
const QString kObjectId = QStringLiteral("1.3.6.1.2.1.1.2.0");
// These two are table columns without a row index. They are asked for with queryNext, so a hit
// comes back under a longer OID such as the column plus ".1".
const QString kNameColumn = QStringLiteral("1.3.6.1.2.1.43.5.1.1.16");
const QString kStatusColumn = QStringLiteral("1.3.6.1.2.1.25.3.5.1.1");
// Not an OID but the label stageOf gives to the preview read, so that a list of stages can show it
// beside the probes.
const QString kPreview = QStringLiteral("preview");

const QString kHpDescription = QStringLiteral("HP ETHERNET MULTI-ENVIRONMENT,ROM none,JETDIRECT");
const QString kHpObjectId = QStringLiteral("1.3.6.1.4.1.11.2.3.9.1");

// Support service whose answers a test sets through public fields. By default it completes
// provisioning inside the call, which lets some detections finish before detect returns; with
// holdProvisions the test decides when and in what order the answers arrive.
class FakeSupport : public PrinterSupportService {
public:
    QJsonObject catalog() const override { return catalogInForce; }
    std::int64_t generation() const override { return changeCounter; }
    void provision(const QJsonObject& request, Completion completion) override {
        // Recorded before the branch, so a test sees the request even while its answer is held
        // back.
        provisions.append(request);
        if (holdProvisions) {
            held.push_back(std::move(completion));
        } else {
            completion(provisionResult);
        }
    }
    Result<QJsonArray> credentialsFor(const QString& address) const override {
        askedFor.append(address);
        return access;
    }
    void cancel(const QString& operationId) override { cancels.append(operationId); }

    // The real bundled catalog, so the profile ids the tests expect, such as "hp-standard-snmp",
    // come from actual matching.
    QJsonObject catalogInForce = loadBundledProfiles();
    // Raising this stands for a change of printer support. It ends a running detection at its next
    // answer and invalidates the kept ones.
    std::int64_t changeCounter = 7;
    Result<QJsonObject> provisionResult = QJsonObject{{"cached", true}};
    Result<QJsonArray> access = QJsonArray();
    bool holdProvisions = false;
    std::vector<Completion> held;
    QJsonArray provisions;
    mutable QStringList askedFor;
    QStringList cancels;
};

// What the simulated printer reveals. The two flags say whether it has a row in the printer name
// and printer status columns, which is how a generic match is confirmed.
struct FakePrinter {
    QString description;
    QString objectId;
    bool nameColumn = false;
    bool statusColumn = false;
    // The supplies section fails on purpose, so a summary that merely reported everything as
    // available would be noticed.
    Result<QJsonObject> preview =
        QJsonObject{{"status", QJsonObject{{"availability", "available"}}},
                    {"supplies", QJsonObject{{"availability", "failed"}}},
                    {"counters", QJsonObject{{"availability", "available"}}}};
};

Error timeoutError() {
    return {QStringLiteral("timeout"), QStringLiteral("Printer request timed out")};
}

// Plays the printer for one adapter call. A configuration without queryOids is the full preview;
// otherwise the first OID selects the answer.
Result<QJsonObject> printerAnswer(const FakePrinter& printer, const QJsonObject& config) {
    if (!config.contains("queryOids")) return printer.preview;
    const QString oid = config.value("queryOids").toArray().at(0).toString();
    if (oid == kDescr) return QJsonObject{{kDescr, printer.description}};
    if (oid == kObjectId) return QJsonObject{{kObjectId, printer.objectId}};
    if (oid == kNameColumn && printer.nameColumn) return QJsonObject{{kNameColumn + ".1", "Desk"}};
    if (oid == kStatusColumn && printer.statusColumn) return QJsonObject{{kStatusColumn + ".1", 3}};
    // A get-next on a column without rows runs on into whatever follows. This OID lies outside
    // both probed columns, so the setup must check where the answer belongs and not just that one
    // came.
    return QJsonObject{{"1.3.6.1.2.1.43.5.1.1.17.1", "SERIAL"}};
}

// Returns a copy of the ids, so a caller can answer them in a loop even if answering changes the
// adapter's open list.
QStringList openIds(const test::RecordingAdapter& adapter) {
    QStringList ids;
    for (const auto& entry : adapter.open) ids.append(entry.first);
    return ids;
}

QString stageOf(const test::RecordingAdapter::Call& call) {
    if (!call.config.contains("queryOids")) return kPreview;
    return call.config.value("queryOids").toArray().at(0).toString();
}

// Record of one detection. The result starts as a successful empty object, so done has to be
// checked before the result means anything.
struct Outcome {
    bool done = false;
    bool returned = false;
    // True when the completion ran inside detect itself, which is expected of requests refused at
    // once.
    bool beforeReturn = false;
    Result<QJsonObject> result = QJsonObject();
};

class AutomaticSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        repository = std::make_unique<Repository>(dir.filePath("printers.sqlite"));
        store = std::make_unique<CredentialStore>(
            dir.filePath("credentials"),
            makeProtectedFileBackend(dir.filePath("credentials"), dir.filePath("key")));
        makeSetup();
    }

    void makeSetup() {
        // The old setup is destroyed before its successor is built on the same adapter, because
        // destruction cancels the detections that are still running.
        setup.reset();
        setup = std::make_unique<AutomaticPrinterSetup>(adapter, *repository, *store, support,
                                                        clock.clock());
        setup->setTiming(timing);
    }

    std::shared_ptr<Outcome> detect(const QJsonObject& request) {
        return detectWith(*setup, request);
    }

    static std::shared_ptr<Outcome> detectWith(AutomaticPrinterSetup& setup,
                                               const QJsonObject& request) {
        // Shared with the callback, so a completion that arrives after the test has dropped its
        // own pointer still writes to live memory.
        auto outcome = std::make_shared<Outcome>();
        setup.detect(request, [outcome](Result<QJsonObject> result) {
            // Each detection must report exactly once, even when it is cancelled, replaced or
            // timed out.
            EXPECT_FALSE(outcome->done) << "completion called twice";
            outcome->done = true;
            outcome->beforeReturn = !outcome->returned;
            outcome->result = std::move(result);
        });
        // Set only after detect has come back; the callback reads it to tell an immediate
        // completion from a later one.
        outcome->returned = true;
        return outcome;
    }

    // Builds a valid request with a fresh id. Generation 3 is the value that expectKept later
    // hands to takeDetection, and the two must agree.
    static QJsonObject request(const QString& host, const QJsonObject& extra = {}) {
        QJsonObject out{{"host", host},
                        {"requestId", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                        {"generation", 3}};
        // insert replaces an existing key, so extra can override a default such as requestId as
        // well as add fields.
        for (auto it = extra.begin(); it != extra.end(); ++it) out.insert(it.key(), it.value());
        return out;
    }

    // Runs the event loop until the completion arrives, in real time and independent of the manual
    // clock. After a timeout the expectation has failed, but the returned value is still the
    // initial successful object.
    Result<QJsonObject> finished(const std::shared_ptr<Outcome>& outcome, int ms = 5000) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return outcome->done; }, ms));
        return outcome->result;
    }

    void serve(const FakePrinter& printer) {
        // The printer is captured by value, so callers may pass a temporary. A second serve
        // replaces the first for later calls.
        adapter.autoAnswer = [printer](const QJsonObject& config) {
            return printerAnswer(printer, config);
        };
    }

    // Saves a printer and its secret. With an empty reference the secret is filed under the
    // printer id, so both ways of finding a stored secret can be set up.
    void storePrinter(const QString& id, const QString& host, int port, const QString& reference,
                      const QJsonObject& secret) {
        ASSERT_TRUE(repository
                        ->savePrinter(QJsonObject{{"id", id},
                                                  {"name", "Stored"},
                                                  {"host", host},
                                                  {"port", port},
                                                  {"version", "2c"}},
                                      reference)
                        .ok());
        const QByteArray bytes = QJsonDocument(secret).toJson(QJsonDocument::Compact);
        ASSERT_TRUE(store->write(reference.isEmpty() ? id : reference, SecureBytes(bytes)).ok());
    }

    // Takes the detection, which uses it up: a second call with the same id fails. Returns the
    // configuration, or an empty object after a failure.
    QJsonObject expectKept(const QString& detectionId, const QString& host) {
        const Result<QJsonObject> taken = setup->takeDetection(detectionId, host, 3);
        EXPECT_TRUE(taken.ok()) << (taken.ok() ? "" : taken.error().code.toStdString());
        return taken.ok() ? taken.value().value("config").toObject() : QJsonObject();
    }

    QTemporaryDir dir;
    std::unique_ptr<Repository> repository;
    std::unique_ptr<CredentialStore> store;
    FakeSupport support;
    test::RecordingAdapter adapter;
    // Stands still unless a test advances it, which makes expiry times exact: a detection kept at
    // 10:00:00 expires at 10:05:00.
    test::ManualClock clock{QDateTime::fromString("2026-03-01T10:00:00.000Z", Qt::ISODateWithMs)};
    AutomaticPrinterSetup::Timing timing;
    // Declared last and therefore destroyed first, while the adapter, stores, support service and
    // clock it was built with still exist.
    std::unique_ptr<AutomaticPrinterSetup> setup;
};

TEST_F(AutomaticSetupTest, RefusesMalformedRequestsAtOnce) {
    const Error invalid{"invalid-input", "Invalid printer setup request"};
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The generation must be a whole number from 0 up: -1, 1.5, the string "12" and a missing
    // value are all refused. A blank host and an address with a zone suffix get messages of their
    // own.
    const std::pair<QJsonObject, Error> cases[] = {
        {{{"host", "10.0.0.9"}, {"requestId", "not-a-uuid"}, {"generation", 1}}, invalid},
        {{{"host", "10.0.0.9"}, {"generation", 1}}, invalid},
        {{{"host", "10.0.0.9"}, {"requestId", uuid}, {"generation", -1}}, invalid},
        {{{"host", "10.0.0.9"}, {"requestId", uuid}, {"generation", 1.5}}, invalid},
        {{{"host", "10.0.0.9"}, {"requestId", uuid}, {"generation", "12"}}, invalid},
        {{{"host", "10.0.0.9"}, {"requestId", uuid}}, invalid},
        {{{"host", " "}, {"requestId", uuid}, {"generation", 1}},
         {"invalid-profile", "Enter a printer IP address or hostname"}},
        {{{"host", "fe80::1%eth0"}, {"requestId", uuid}, {"generation", 1}},
         {"invalid-profile", "Invalid printer address"}},
        {{{"host", "10.0.0.9"}, {"requestId", uuid}, {"generation", 1}, {"printerId", "a b"}},
         {"invalid-input", "Invalid settings or credentials"}},
    };
    for (const auto& [input, error] : cases) {
        const auto outcome = detect(input);
        ASSERT_TRUE(outcome->done) << QJsonDocument(input).toJson().toStdString();
        EXPECT_TRUE(outcome->beforeReturn);
        ASSERT_FALSE(outcome->result.ok());
        EXPECT_EQ(outcome->result.error(), error) << QJsonDocument(input).toJson().toStdString();
    }
    // Refusal comes before any outside effect: no probe was sent and no provisioning was
    // requested.
    EXPECT_TRUE(adapter.calls.empty());
    EXPECT_TRUE(support.provisions.isEmpty());
}

TEST_F(AutomaticSetupTest, GenericPrinterIsConfirmedByItsPrinterTablesAndKept) {
    // Only the status column has a row, so the name probe misses and the setup must go on to the
    // second column before it accepts the generic profile.
    serve({kHpDescription, kHpObjectId, false, true});
    // Blanks around the host and an upper-case request id in braces are accepted forms. The
    // trimmed host appears in the summary and in each adapter call.
    const QJsonObject input = request(
        " 127.0.0.5 ",
        {{"requestId", "{" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + "}"}});
    const Result<QJsonObject> result = finished(detect(input));
    ASSERT_TRUE(result.ok()) << result.error().message.toStdString();

    const QJsonObject summary = result.value();
    const QString detectionId = summary.value("detectionId").toString();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(detectionId).hasMatch());
    EXPECT_EQ(summary.value("host"), "127.0.0.5");
    EXPECT_EQ(summary.value("brand"), "HP");
    EXPECT_EQ(summary.value("model"), kHpDescription);
    EXPECT_EQ(summary.value("support"), "limited");
    EXPECT_EQ(
        summary.value("readings").toObject(),
        (QJsonObject{{"status", "available"}, {"supplies", "failed"}, {"counters", "available"}}));
    EXPECT_EQ(summary.value("expiresAt"), "2026-03-01T10:05:00.000Z");

    QStringList stages;
    for (const auto& call : adapter.calls) stages.append(stageOf(call));
    // The order matters: both identity reads choose the profile, the columns then confirm it, and
    // only after that comes the preview.
    EXPECT_EQ(stages, (QStringList{kDescr, kObjectId, kNameColumn, kStatusColumn, kPreview}));
    const QRegularExpression idPattern("^detect_[0-9a-f]{32}$");
    for (const auto& call : adapter.calls) {
        EXPECT_TRUE(idPattern.match(call.config.value("id").toString()).hasMatch());
        EXPECT_EQ(call.config.value("name"), "Printer detection");
        EXPECT_EQ(call.config.value("host"), "127.0.0.5");
        EXPECT_EQ(call.config.value("port").toInt(), 161);
        EXPECT_EQ(call.credentials, (QJsonObject{{"version", "2c"}, {"community", "public"}}));
        if (stageOf(call) == kPreview) continue;
        // Columns are read with get-next and the two identity values with an exact get. Each probe
        // gets one second and no retries, so a silent address costs little.
        EXPECT_EQ(call.config.value("queryNext").toBool(),
                  stageOf(call) == kNameColumn || stageOf(call) == kStatusColumn);
        EXPECT_EQ(call.config.value("requestTimeoutMs").toInt(), 1000);
        EXPECT_EQ(call.config.value("requestRetries").toInt(), 0);
    }
    const QJsonObject preview = adapter.calls.back().config;
    EXPECT_EQ(preview.value("profileId"), "hp-standard-snmp");
    EXPECT_EQ(preview.value("readerProfile")["id"], "hp-standard-snmp");
    EXPECT_TRUE(preview.value("readingProfile").isString());

    // A wrong host or generation is refused without using up the detection; the correct call
    // further down still succeeds with the same id.
    EXPECT_EQ(setup->takeDetection(detectionId, "127.0.0.6", 3).error(),
              (Error{"stale-detection", "Printer setup changed. Detect the printer again."}));
    EXPECT_EQ(setup->takeDetection(detectionId, "127.0.0.5", 4).error(),
              (Error{"stale-detection", "Printer setup changed. Detect the printer again."}));
    const Result<QJsonObject> taken = setup->takeDetection(detectionId, " 127.0.0.5", 3);
    ASSERT_TRUE(taken.ok());
    const QJsonObject config = taken.value().value("config").toObject();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(config["id"].toString()).hasMatch());
    // The configuration id is random, so it is checked by pattern and removed before the exact
    // comparison.
    QJsonObject withoutId = config;
    withoutId.remove("id");
    EXPECT_EQ(withoutId, (QJsonObject{{"name", kHpDescription},
                                      {"host", "127.0.0.5"},
                                      {"port", 161},
                                      {"version", "2c"},
                                      {"profileId", "hp-standard-snmp"},
                                      {"profileRevision", 4},
                                      {"automaticSetup", true},
                                      {"detectedModel", kHpDescription},
                                      {"detectedObjectId", kHpObjectId}}));
    EXPECT_EQ(taken.value().value("credentials").toObject(),
              (QJsonObject{{"version", "2c"}, {"community", "public"}}));
    // Taking is a one-time step. A second attempt reports the detection as expired, not as stale.
    EXPECT_EQ(setup->takeDetection(detectionId, "127.0.0.5", 3).error(),
              (Error{"detection-expired", "Detect this printer again before adding it"}));
}

TEST_F(AutomaticSetupTest, VendorReaderGoesStraightToThePreviewAndAFailedPreviewStillKeeps) {
    // Line breaks collapse to single blanks, leaving "Pantum BM5100ADN firmware " and 600 letters,
    // 626 characters in all. The model is cut from that to 512, and the configuration name further
    // to 120.
    const QString description =
        "Pantum BM5100ADN \r\nfirmware " + QString(600, QLatin1Char('x')) + "\n";
    FakePrinter pantum{description, "1.3.6.1.4.1.40093.1"};
    // The preview only informs the user. When it fails, the three readings are reported as
    // unsupported and the detection is kept all the same.
    pantum.preview = timeoutError();
    serve(pantum);
    const Result<QJsonObject> result = finished(detect(request("10.20.30.40")));
    ASSERT_TRUE(result.ok()) << result.error().message.toStdString();

    QStringList stages;
    for (const auto& call : adapter.calls) stages.append(stageOf(call));
    // A vendor profile needs no confirmation, so neither printer table is probed between the
    // object id and the preview.
    EXPECT_EQ(stages, (QStringList{kDescr, kObjectId, kPreview}));
    const QString model = result.value().value("model").toString();
    EXPECT_EQ(model.size(), 512);
    EXPECT_TRUE(model.startsWith("Pantum BM5100ADN firmware xxx"));
    EXPECT_EQ(result.value().value("brand"), "Pantum");
    EXPECT_EQ(result.value().value("support"), "ready");
    EXPECT_EQ(
        result.value().value("readings").toObject(),
        (QJsonObject{
            {"status", "unsupported"}, {"supplies", "unsupported"}, {"counters", "unsupported"}}));
    const QJsonObject config =
        expectKept(result.value().value("detectionId").toString(), "10.20.30.40");
    EXPECT_EQ(config.value("name").toString(), model.left(120));
    EXPECT_EQ(config.value("profileId"), "pantum-bm5100");
}

TEST_F(AutomaticSetupTest, CandidatesComeStoredThenProvisionedThenDefault) {
    auto entry = [](int port, const QString& community) {
        return QJsonObject{
            {"port", port},
            {"credentials", QJsonObject{{"version", "2c"}, {"community", community}}}};
    };
    // The extra username must not reach the adapter, because version 2c uses only the community.
    // This secret is stored under its own reference, the next one under the printer id.
    storePrinter("p1", "127.0.0.9", 1161, "ref-p1",
                 {{"version", "2c"}, {"community", "stored-secret"}, {"username", "dropped"}});
    // Stored for another address than the one being detected, so its credentials must not be
    // offered to 127.0.0.9.
    storePrinter("p2", "127.0.0.10", 1161, "", {{"version", "2c"}, {"community", "other"}});
    // A printer without a secret in the store, which has to fall through to the default instead of
    // failing the detection.
    ASSERT_TRUE(repository
                    ->savePrinter({{"id", "p3"},
                                   {"name", "No secret"},
                                   {"host", "127.0.0.9"},
                                   {"port", 1161},
                                   {"version", "2c"}},
                                  "")
                    .ok());
    // Together with the stored entry these make five candidates, but only four are tried: prov-d
    // is left out. The default of port 161 with "public" appears only where nothing stored or
    // provisioned applies.
    const QJsonArray provisioned{entry(2161, "prov-a"), entry(3161, "prov-b"),
                                 entry(4161, "prov-c"), entry(5161, "prov-d")};
    struct Case {
        const char* name;
        QJsonObject extra;
        QJsonArray provisioned;
        QList<std::pair<int, QString>> expected;
    };
    const Case cases[] = {
        {"stored first",
         {{"printerId", "p1"}, {"wakeHttps", true}},
         provisioned,
         {{1161, "stored-secret"}, {2161, "prov-a"}, {3161, "prov-b"}, {4161, "prov-c"}}},
        {"stored elsewhere",
         {{"printerId", "p2"}},
         QJsonArray{entry(2161, "prov-a")},
         {{2161, "prov-a"}}},
        {"no secret stored", {{"printerId", "p3"}}, {}, {{161, "public"}}},
        {"nothing known", {}, {}, {{161, "public"}}},
    };
    // Every probe times out, so each candidate is used up in turn and the recorded calls show the
    // full list in order.
    adapter.autoAnswer = [](const QJsonObject&) -> Result<QJsonObject> { return timeoutError(); };
    for (const Case& c : cases) {
        adapter.calls.clear();
        support.provisions = QJsonArray();
        support.access = c.provisioned;
        const QJsonObject input = request("127.0.0.9", c.extra);
        const auto outcome = detect(input);
        // A known printer is never woken: provisioning starts inside detect.
        EXPECT_EQ(support.provisions,
                  (QJsonArray{QJsonObject{{"endpoint", "127.0.0.9"},
                                          {"operationId", input.value("requestId")}}}))
            << c.name;
        EXPECT_EQ(finished(outcome).error(),
                  (Error{"printer-unavailable",
                         "Printer could not be reached. Check the address or ask your "
                         "administrator."}))
            << c.name;
        QList<std::pair<int, QString>> tried;
        for (const auto& call : adapter.calls) {
            // Without a description there is no second question: a candidate that does not answer
            // costs a single call.
            EXPECT_EQ(stageOf(call), kDescr);
            tried.append({call.config.value("port").toInt(),
                          call.credentials.value("community").toString()});
            EXPECT_FALSE(call.credentials.contains("username"));
        }
        EXPECT_EQ(tried, c.expected) << c.name;
    }
}

TEST_F(AutomaticSetupTest, ProvisioningFailuresEndTheDetectionUnlessTheCloudWasUnreachable) {
    serve({kHpDescription, kHpObjectId, true, false});
    // With these codes the detection goes on with the catalog already in force, as if provisioning
    // had succeeded.
    for (const char* code : {"network", "timeout", "http-404"}) {
        adapter.calls.clear();
        support.provisionResult = Error{code, "Cloud request failed"};
        const Result<QJsonObject> result = finished(detect(request("127.0.0.5")));
        EXPECT_TRUE(result.ok()) << code;
        // Description, object id, name column and preview. The name column has a row here, so the
        // status column is skipped.
        EXPECT_EQ(adapter.calls.size(), 4u) << code;
    }
    // Other errors end the detection with the very same code and message, before any probe leaves.
    for (const Error& error : {Error{"busy", "Printer support is updating"},
                               Error{"http-500", "Cloud request failed"}}) {
        adapter.calls.clear();
        support.provisionResult = error;
        const auto outcome = detect(request("127.0.0.5"));
        ASSERT_TRUE(outcome->done);
        EXPECT_TRUE(outcome->beforeReturn);
        EXPECT_EQ(outcome->result.error(), error);
        EXPECT_TRUE(adapter.calls.empty());
    }
}

TEST_F(AutomaticSetupTest, ChangedPrinterSupportEndsDetectionsAndDropsKeptOnes) {
    const QJsonObject input = request("127.0.0.5");
    const auto outcome = detect(input);
    ASSERT_EQ(openIds(adapter).size(), 1);
    // The change happens while the description probe is open, and is noticed when its answer comes
    // in.
    support.changeCounter++;
    adapter.answer(openIds(adapter).at(0), QJsonObject{{kDescr, kHpDescription}});
    EXPECT_EQ(finished(outcome).error(), (Error{"cancelled", "Printer setup changed"}));
    // Ending a detection also cancels its provisioning, which is known to the support service by
    // the request id.
    EXPECT_TRUE(support.cancels.contains(input.value("requestId").toString()));

    serve({kHpDescription, kHpObjectId, true, false});
    const Result<QJsonObject> kept = finished(detect(request("127.0.0.5")));
    ASSERT_TRUE(kept.ok());
    // The finished detection was chosen from the previous catalog, so it is dropped and its id
    // then reads as expired.
    support.changeCounter++;
    EXPECT_EQ(
        setup->takeDetection(kept.value().value("detectionId").toString(), "127.0.0.5", 3).error(),
        (Error{"detection-expired", "Detect this printer again before adding it"}));
}

TEST_F(AutomaticSetupTest, BusyAdapterIsRetriedUntilTheTimeLimit) {
    // The limit is shortened to keep the test quick. Timing is read when the setup is built, hence
    // the rebuild.
    timing.detectionLimit = std::chrono::milliseconds(700);
    makeSetup();
    adapter.busyReplies = 1000;
    // Hides the fixture's manual clock inside this test, because the time limit runs in real time.
    QElapsedTimer clock;
    clock.start();
    const auto outcome = detect(request("127.0.0.5"));
    EXPECT_FALSE(outcome->done);
    EXPECT_EQ(finished(outcome).error(),
              (Error{"timeout", "Printer detection timed out. Try again."}));
    // The lower bound leaves 50 ms for timers that fire a little early, the upper one allows for a
    // slow machine.
    EXPECT_GE(clock.elapsed(), 650);
    EXPECT_LT(clock.elapsed(), 3000);
    // Four to eight calls within 700 ms mean pauses of roughly 100 to 230 ms. A loop without
    // pauses would exceed the upper bound, and one that gives up early would miss the lower.
    EXPECT_GE(adapter.calls.size(), 4u);
    EXPECT_LE(adapter.calls.size(), 8u);
    for (const auto& call : adapter.calls) EXPECT_EQ(stageOf(call), kDescr);
}

TEST_F(AutomaticSetupTest, AtMostTwoRunAndARepeatedRequestIdReplacesTheFirst) {
    const Error cancelled{"cancelled", "Printer detection cancelled"};
    const QJsonObject first = request("127.0.0.5");
    const QJsonObject second = request("127.0.0.6");
    std::optional<Error> firstError;
    size_t callsWhenFirstEnded = 0;
    // Uses its own callback instead of the helper, to note how many calls had been made at the
    // moment the first detection ended.
    setup->detect(first, [&](Result<QJsonObject> result) {
        firstError = result.ok() ? Error{} : result.error();
        callsWhenFirstEnded = adapter.calls.size();
    });
    const auto b = detect(second);
    const auto c = detect(request("127.0.0.7"));
    ASSERT_TRUE(c->done);
    EXPECT_EQ(c->result.error(), (Error{"busy", "Printer detection is busy. Try again."}));
    // The refused third request sent no probe, so the two calls belong to the first two
    // detections.
    ASSERT_EQ(adapter.calls.size(), 2u);
    const QString firstProbe = adapter.calls.at(0).config.value("id").toString();

    // The same request id again: the first detection ends before the new one starts.
    const auto replacement = detect(first);
    EXPECT_EQ(firstError, cancelled);
    // Two at the end of the first detection and three after detect: the replacement's probe left
    // only once its predecessor had been told and its probe cancelled.
    EXPECT_EQ(callsWhenFirstEnded, 2u);
    EXPECT_EQ(adapter.calls.size(), 3u);
    EXPECT_TRUE(adapter.cancels.contains(firstProbe));
    EXPECT_FALSE(replacement->done);

    setup->cancel(second.value("requestId").toString());
    ASSERT_TRUE(b->done);
    EXPECT_EQ(b->result.error(), cancelled);
    EXPECT_TRUE(support.cancels.contains(second.value("requestId").toString()));
    // Destroying the setup completes what is still running with the cancelled error, so no caller
    // is left waiting.
    setup.reset();
    ASSERT_TRUE(replacement->done);
    EXPECT_EQ(replacement->result.error(), cancelled);
    // Late answers of ended detections find nothing to touch.
    for (const QString& id : openIds(adapter)) adapter.answer(id, QJsonObject{{kDescr, "late"}});
    // Gives anything queued by the late answers a chance to run after the setup is gone.
    QCoreApplication::processEvents();
}

// Both detections share one request id, so the id alone cannot tell their provisioning answers
// apart.
TEST_F(AutomaticSetupTest, ALateProvisioningAnswerNeverDrivesTheDetectionThatReplacedItsOwn) {
    serve({kHpDescription, kHpObjectId, true, false});
    support.holdProvisions = true;
    const QJsonObject input = request("127.0.0.5");
    const auto first = detect(input);
    const auto second = detect(input);
    ASSERT_TRUE(first->done);
    ASSERT_EQ(support.held.size(), 2u);
    // Answers the detection that was already replaced. No probe may follow, although a detection
    // with that id is running.
    support.held[0](QJsonObject{{"cached", true}});
    QCoreApplication::processEvents();
    EXPECT_TRUE(adapter.calls.empty());
    support.held[1](QJsonObject{{"cached", true}});
    ASSERT_TRUE(finished(second).ok());
    // Exactly one detection's worth of calls, which shows that the early answer did not start a
    // second run.
    EXPECT_EQ(adapter.calls.size(), 4u);
}

TEST_F(AutomaticSetupTest, ADescriptionWithNothingToMatchCountsAsNoAnswer) {
    // Control characters and blanks are cleaned away, so all three descriptions end up empty.
    for (const char* description : {"", "\x01\x02\r\n", "  \t "}) {
        adapter.calls.clear();
        serve({QString::fromUtf8(description), kHpObjectId, true, true});
        EXPECT_EQ(finished(detect(request("127.0.0.5"))).error().code, "printer-unavailable");
        // The object id is not even read, although this printer would supply one: without a
        // description the candidate is given up.
        EXPECT_EQ(adapter.calls.size(), 1u);
    }
}

TEST_F(AutomaticSetupTest, KeptDetectionsAreBoundedInNumberAndLifetime) {
    serve({kHpDescription, kHpObjectId, true, false});
    auto detectOne = [&](const QJsonObject& input) {
        const Result<QJsonObject> result = finished(detect(input));
        EXPECT_TRUE(result.ok());
        return result.ok() ? result.value().value("detectionId").toString() : QString();
    };
    QStringList ids;
    // The manual clock does not move, so all eight detections have the same expiry time and age
    // cannot decide which one goes.
    for (int i = 0; i < 8; ++i) ids.append(detectOne(request("127.0.0.5")));
    QStringList sorted = ids;
    sorted.sort();
    // Eight can be kept. The ninth pushes one out, and among equal expiry times that is the one
    // with the lowest id, hence the sorted list.
    const QString ninth = detectOne(request("127.0.0.5"));
    EXPECT_EQ(setup->takeDetection(sorted.first(), "127.0.0.5", 3).error().code,
              "detection-expired");
    // Taking the seven others and the ninth proves that just one was dropped, and empties the
    // store for the second half.
    for (const QString& id : sorted.mid(1)) expectKept(id, "127.0.0.5");
    expectKept(ninth, "127.0.0.5");

    const QString early = detectOne(request("127.0.0.5"));
    const QString late = detectOne(request("127.0.0.5"));
    const QJsonObject cancelledInput = request("127.0.0.5");
    const QString dropped = detectOne(cancelledInput);
    // Cancelling by request id also reaches a detection that has already finished, and discards
    // what was kept for it.
    setup->cancel(cancelledInput.value("requestId").toString());
    EXPECT_EQ(setup->takeDetection(dropped, "127.0.0.5", 3).error().code, "detection-expired");
    // One millisecond short of five minutes the detection can still be taken; at exactly 300000 ms
    // it has expired.
    clock.advance(299999);
    expectKept(early, "127.0.0.5");
    clock.advance(1);
    EXPECT_EQ(setup->takeDetection(late, "127.0.0.5", 3).error(),
              (Error{"detection-expired", "Detect this printer again before adding it"}));
}

// The wake request goes to port 443 of the printer's own address.
class WakeRequestTest : public AutomaticSetupTest {
protected:
    void SetUp() override {
        const QString unavailable = test::peerValue("setup-printer", "SETUP_UNAVAILABLE");
        // The skip returns before the base SetUp, so setup stays null here. The test body does not
        // run either.
        if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
        host = test::peerValue("setup-printer", "SETUP_HOST");
        ASSERT_FALSE(host.isEmpty());
        // The peer's certificate authority is added to the process-wide default, and before the
        // base SetUp builds the setup, so that its HTTPS requests accept the peer's certificate.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        ASSERT_TRUE(tls.addCaCertificates(test::peerValue("setup-printer", "SETUP_CA_FILE")));
        QSslConfiguration::setDefaultConfiguration(tls);
        AutomaticSetupTest::SetUp();
        serve({kHpDescription, kHpObjectId, true, false});
    }

    // Reads the peer's request log, one JSON object per line. A log that cannot be opened counts
    // as no wakes.
    QJsonArray wakes() const {
        QFile log(test::peerValue("setup-printer", "SETUP_HTTPS_LOG"));
        QJsonArray out;
        if (!log.open(QIODevice::ReadOnly)) return out;
        for (const QByteArray& line : log.readAll().split('\n')) {
            if (!line.isEmpty()) out.append(QJsonDocument::fromJson(line).object());
        }
        return out;
    }

    QString host;
};

TEST_F(WakeRequestTest, NewPrintersAreWokenOverHttpsWithoutCookies) {
    // The log may already hold requests from other tests, so only the growth since this point is
    // compared.
    const qsizetype before = wakes().size();
    const auto outcome = detect(request(host, {{"wakeHttps", true}}));
    // Waking comes first: right after detect returns, provisioning has not been requested yet.
    EXPECT_TRUE(support.provisions.isEmpty());
    ASSERT_TRUE(finished(outcome).ok());
    ASSERT_EQ(wakes().size(), before + 1);
    // The printer set a cookie on the first wake; the second must not send it back.
    ASSERT_TRUE(finished(detect(request(host, {{"wakeHttps", true}}))).ok());
    const QJsonArray seen = wakes();
    ASSERT_EQ(seen.size(), before + 2);
    for (qsizetype i = before; i < seen.size(); ++i) {
        const QJsonObject wake = seen.at(i).toObject();
        EXPECT_EQ(wake.value("method"), "GET");
        EXPECT_EQ(wake.value("path"), "/");
        EXPECT_FALSE(wake.value("headers").toObject().contains("Cookie"));
    }

    storePrinter("known", host, 161, "", {{"version", "2c"}, {"community", "public"}});
    ASSERT_TRUE(
        finished(detect(request(host, {{"wakeHttps", true}, {"printerId", "known"}}))).ok());
    // A printer that is already stored is not woken even when wakeHttps is set, so the count stays
    // where the first two detections left it.
    EXPECT_EQ(wakes().size(), before + 2);
}

// The whole road against the real printer: wake, provisioning, probes and preview over SNMP.
TEST_F(WakeRequestTest, DetectsTheRealPrinterAfterWakingIt) {
    // Declared before the setup that uses it, so it outlives that setup when the test ends.
    SnmpClient client;
    AutomaticPrinterSetup real(client, *repository, *store, support, clock.clock());
    const qsizetype before = wakes().size();
    // The longer wait covers real network round trips. The blanks around the host check that
    // trimming also holds for the wake.
    const Result<QJsonObject> result =
        finished(detectWith(real, request(" " + host + " ", {{"wakeHttps", true}})), 15000);
    ASSERT_TRUE(result.ok()) << result.error().message.toStdString();
    EXPECT_EQ(wakes().size(), before + 1);

    const QString model =
        "HP ETHERNET MULTI-ENVIRONMENT,ROM none,JETDIRECT,JD153,EEPROM "
        "JSI24060084,CIDATE 03/12/2021";
    const QJsonObject summary = result.value();
    const QString detectionId = summary.value("detectionId").toString();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(detectionId).hasMatch());
    EXPECT_EQ(summary.value("host").toString(), host);
    EXPECT_EQ(summary.value("brand"), "HP");
    EXPECT_EQ(summary.value("model").toString(), model);
    EXPECT_EQ(summary.value("support"), "limited");
    EXPECT_EQ(summary.value("readings").toObject(),
              (QJsonObject{
                  {"status", "available"}, {"supplies", "available"}, {"counters", "available"}}));
    // Exact even with a live printer, because the expiry time comes from the manual clock.
    EXPECT_EQ(summary.value("expiresAt"), "2026-03-01T10:05:00.000Z");

    const Result<QJsonObject> taken = real.takeDetection(detectionId, host, 3);
    ASSERT_TRUE(taken.ok());
    const QJsonObject config = taken.value().value("config").toObject();
    EXPECT_EQ(config.value("automaticSetup"), true);
    EXPECT_EQ(config.value("profileId"), "hp-standard-snmp");
    EXPECT_EQ(config.value("detectedModel").toString(), model);
    EXPECT_EQ(config.value("detectedObjectId"), kHpObjectId);
    EXPECT_EQ(taken.value().value("credentials").toObject(),
              (QJsonObject{{"version", "2c"}, {"community", "public"}}));
    EXPECT_EQ(real.takeDetection(detectionId, host, 3).error().code, "detection-expired");
}

TEST_F(WakeRequestTest, AClosedHttpsPortEndsTheWakeAtOnce) {
    // Another address of the loopback network, checked to refuse connections on port 443.
    const QString closed = "127.0.0." + QString::number(host.section('.', 3).toInt() % 200 + 20);
    QTcpSocket probe;
    probe.connectToHost(closed, 443);
    // A listener on that port would make the test meaningless, so it is skipped rather than
    // failed.
    if (probe.waitForConnected(1000))
        GTEST_SKIP() << "something listens on " << closed.toStdString();
    QElapsedTimer clock;
    clock.start();
    const auto outcome = detect(request(closed, {{"wakeHttps", true}}));
    // The start of provisioning is the visible sign that the wake step is over.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !support.provisions.isEmpty(); }, 5000));
    // A refused connection must end the wake right away instead of waiting for a time limit, and
    // the detection then carries on normally.
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_TRUE(finished(outcome).ok());
}

}  // namespace
}  // namespace orv
