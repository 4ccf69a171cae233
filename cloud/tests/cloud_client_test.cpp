/*
 * Exercises CloudClient over real connections to a FakeCloud server: what it sends, how it maps
 * replies, what it refuses locally, and how size limits, timeouts, cancelling and destruction end
 * a request. The tests script replies on the server, run a request, and then compare the
 * completions gathered in an Outcome with the requests the server recorded. One server serves the
 * whole suite and is reset before each test.
 */
#include "cloud/client/cloud_client.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include "tests/support/fake_cloud.h"
#include "tests/support/wait.h"

namespace {

using orv::CloudClient;
using orv::HttpMethod;
using orv::Result;
using orv::test::FakeCloud;

// Collects one request's completions.
struct Outcome {
    // A list and not a single value, so that a completion called twice shows up as a size of 2.
    std::vector<Result<QJsonObject>> results;
    // The completion points at this Outcome, which must stay in place while a request can still
    // answer.
    orv::CloudTransport::Completion done() {
        return [this](Result<QJsonObject> result) { results.push_back(std::move(result)); };
    }
    bool wait(int timeoutMs = 25000) {
        return orv::test::waitUntil([this] { return !results.empty(); }, timeoutMs);
    }
    // Empty both for a success and when nothing has arrived, so tests wait or check the number of
    // results as well.
    QString code() const {
        return results.empty() || results[0].ok() ? "" : results[0].error().code;
    }
    QString message() const {
        return results.empty() || results[0].ok() ? "" : results[0].error().message;
    }
};

class CloudClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // As root the fixture put the CA into the system store, and these tests use the
        // untouched default configuration, as the collector does.
        if (!orv::test::testCaUnavailable().isEmpty()) orv::test::trustTestCaInProcess();
        // Created once because the tests can share it; TearDownTestSuite owns its deletion.
        cloud = new FakeCloud;
    }
    static void TearDownTestSuite() {
        delete cloud;
        cloud = nullptr;
    }
    void SetUp() override {
        // Stops a test at once if the server could not start, instead of letting its requests fail
        // one by one.
        ASSERT_TRUE(cloud->error().isEmpty()) << cloud->error().toStdString();
        cloud->reset();
    }

    // Runs one GET of the path to completion on a fresh client.
    Result<QJsonObject> get(const QString& path, const QByteArray& token = {}) {
        CloudClient client(false);
        Outcome outcome;
        client.request(HttpMethod::Get, cloud->url(), path, token, {}, outcome.done());
        // EXPECT is used because ASSERT would need a void function. The made-up error below then
        // keeps a missing answer from indexing an empty list.
        EXPECT_TRUE(outcome.wait());
        if (outcome.results.empty()) return orv::Error{"test", "no answer"};
        return outcome.results[0];
    }

    static FakeCloud* cloud;
};

FakeCloud* CloudClientTest::cloud = nullptr;

QJsonObject header(const QJsonValue& request) { return request["headers"].toObject(); }

// The replies don't matter here, only the recorded requests, which are checked by index. The order
// of the calls must therefore match: GET, POST, then two status reports.
TEST_F(CloudClientTest, SendsOnlyItsHeadersAndABodyOnlyWithPost) {
    (void)get("/api/probe", "T");
    {
        CloudClient client(false);
        Outcome outcome;
        client.request(HttpMethod::Post, cloud->url(), "/api/probe", {}, {{"a", 1}},
                       outcome.done());
        ASSERT_TRUE(outcome.wait());
    }
    // The empty channel comes second, so requests[3] is the report that must lack the channel
    // header.
    for (const QString channel : {"stable", ""}) {
        CloudClient client(false);
        Outcome outcome;
        client.postUpdateStatus(cloud->url(), "R", {{"state", "idle"}}, channel, outcome.done());
        ASSERT_TRUE(outcome.wait());
    }
    const QJsonArray requests = cloud->requests();
    // An assertion, because the checks below index up to 3.
    ASSERT_EQ(requests.size(), 4);

    EXPECT_EQ(requests[0]["method"], "GET");
    // The content type is sent with the GET too, although it has no body.
    EXPECT_EQ(header(requests[0])["Content-Type"], "application/json");
    EXPECT_EQ(header(requests[0])["Authorization"], "Bearer T");
    EXPECT_EQ(requests[0]["body"], "");
    EXPECT_FALSE(header(requests[0]).contains("Content-Length"));

    EXPECT_EQ(header(requests[1])["Content-Type"], "application/json");
    // The POST was given an empty token, which must leave the header out and not send an empty
    // bearer value.
    EXPECT_FALSE(header(requests[1]).contains("Authorization"));
    EXPECT_EQ(requests[1]["body"], R"({"a":1})");

    EXPECT_EQ(requests[2]["path"], "/api/collectors/update-status");
    EXPECT_EQ(header(requests[2])["X-Harborlamp-Installed-Channel"], "stable");
    EXPECT_EQ(requests[2]["body"], R"({"state":"idle"})");
    EXPECT_FALSE(header(requests[3]).contains("X-Harborlamp-Installed-Channel"));
    for (const QJsonValue& request : requests) {
        EXPECT_FALSE(header(request).contains("Cookie"));
    }
}

// An empty code in a case means success, and the value is compared; otherwise code and message
// are.
TEST_F(CloudClientTest, MapsReplies) {
    struct Case {
        QJsonObject reply;
        QJsonObject value;  // when code is empty
        QString code;
        QString message;
    };
    const QString failed = "Cloud request failed";
    // Arrays come back wrapped under "items", while empty bodies, null and plain numbers are
    // invalid. The status outranks the body: a 401 or 404 with valid JSON is still an error.
    const std::vector<Case> cases = {
        {{{"body", "[]"}}, {{"items", QJsonArray()}}, "", ""},
        {{{"body", R"({"a":[1]})"}}, {{"a", QJsonArray{1}}}, "", ""},
        {{{"body", ""}}, {}, "invalid-response", "Invalid cloud response"},
        {{{"body", "null"}}, {}, "invalid-response", "Invalid cloud response"},
        {{{"body", "42"}}, {}, "invalid-response", "Invalid cloud response"},
        {{{"body", "{"}}, {}, "invalid-response", "Invalid cloud response"},
        {{{"status", 302}, {"headers", QJsonObject{{"Location", "/api/elsewhere"}}}},
         {},
         "http-302",
         failed},
        {{{"status", 401}, {"body", R"({"token":"x"})"}},
         {},
         "http-401",
         "Authentication expired or invalid. Authenticate again."},
        {{{"status", 403}},
         {},
         "http-403",
         "Cloud access was denied. Check the user's permissions and try again."},
        {{{"status", 404}, {"body", "{}"}}, {}, "http-404", failed},
        {{{"status", 500}}, {}, "http-500", failed},
        // A 2xx reply cut short is a network failure, not a value.
        {{{"body", R"({"a":1})"}, {"contentLength", 100}, {"close", true}},
         {},
         "network",
         "Cloud connection failed"},
    };
    for (const Case& c : cases) {
        // Names the failing case by its scripted reply.
        SCOPED_TRACE(QJsonDocument(c.reply).toJson(QJsonDocument::Compact).toStdString());
        cloud->script("GET /api/mapped", c.reply, 1);
        const Result<QJsonObject> result = get("/api/mapped");
        if (c.code.isEmpty()) {
            ASSERT_TRUE(result.ok()) << result.error().code.toStdString();
            EXPECT_EQ(result.value(), c.value);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().code, c.code);
            EXPECT_EQ(result.error().message, c.message);
        }
    }
    // The redirect must be reported as http-302, not followed.
    EXPECT_TRUE(cloud->requests("GET /api/elsewhere").isEmpty());
}

// The handshake fails, so the server records no request, and the caller gets the same error as for
// other lost connections.
TEST_F(CloudClientTest, RefusesACertificateFromAnUntrustedCa) {
    FakeCloud rogue(FakeCloud::Certificate::Untrusted);
    ASSERT_TRUE(rogue.error().isEmpty()) << rogue.error().toStdString();
    CloudClient client(false);
    Outcome outcome;
    client.request(HttpMethod::Get, rogue.url(), "/api/collector-session", {}, {}, outcome.done());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.code(), "network");
    EXPECT_EQ(outcome.message(), "Cloud connection failed");
    EXPECT_TRUE(rogue.requests().isEmpty());
}

// Each refused call must complete before it returns, without the event loop running. Inputs
// exactly at the limits are then sent to show where the borders lie.
TEST_F(CloudClientTest, RefusesBeforeSending) {
    using Call = std::function<void(CloudClient&, orv::CloudTransport::Completion)>;
    const QUrl url = cloud->url();
    auto getPath = [url](const QString& path, const QByteArray& token = {}) -> Call {
        // Captures by value, because the returned call runs after the helper's arguments are gone.
        return [=](CloudClient& client, orv::CloudTransport::Completion done) {
            client.request(HttpMethod::Get, url, path, token, {}, std::move(done));
        };
    };
    auto status = [url](const QJsonObject& document, const QString& channel) -> Call {
        return [=](CloudClient& client, orv::CloudTransport::Completion done) {
            client.postUpdateStatus(url, {}, document, channel, std::move(done));
        };
    };
    const QString invalid = "Invalid cloud request";
    // {"s":"..."} of 8,193 bytes.
    const QJsonObject longStatus{{"s", QString(8193 - 8, 'x')}};
    // The frame {"s":""} takes 8 bytes, so 8,185 characters bring the document to 8,193, one over
    // the limit. This check keeps the case honest if the encoding differs.
    ASSERT_EQ(QJsonDocument(longStatus).toJson(QJsonDocument::Compact).size(), 8193);
    const struct {
        const char* name;
        Call call;
        QString code;
        QString message;
    } cases[] = {
        {"no leading slash", getPath("api/x"), "invalid-request", invalid},
        {"double slash", getPath("//evil.example/api"), "invalid-request", invalid},
        {"line feed in path", getPath("/api/x\nHost: a"), "invalid-request", invalid},
        {"carriage return in token", getPath("/api/x", "t\r"), "invalid-request", invalid},
        {"body over 8 MiB",
         [url](CloudClient& client, orv::CloudTransport::Completion done) {
             // 8 × 1,024 × 1,024 = 8,388,608, so this body is one byte too long.
             client.postBytes(url, "/api/upload", {}, QByteArray(8388609, 'x'), std::move(done));
         },
         "request-too-large", "Cloud request exceeds 8 MiB"},
        {"unknown channel", status({{"s", 1}}, "beta"), "invalid-request", "Invalid update status"},
        {"status too long", status(longStatus, "stable"), "invalid-request",
         "Invalid update status"},
        {"plain http",
         [port = cloud->port()](CloudClient& client, orv::CloudTransport::Completion done) {
             client.request(HttpMethod::Get, QUrl(QString("http://localhost:%1").arg(port)),
                            "/api/x", {}, {}, std::move(done));
         },
         "invalid-server-url", "Enter an HTTPS server URL without credentials, path or query"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudClient client(false);
        Outcome outcome;
        c.call(client, outcome.done());
        // Checked without waiting, so an answer that came later through the event loop would fail
        // here.
        ASSERT_EQ(outcome.results.size(), 1u) << "done runs before the call returns";
        EXPECT_EQ(outcome.code(), c.code);
        EXPECT_EQ(outcome.message(), c.message);
    }
    // A status of exactly 8,192 bytes and a body of exactly 8 MiB are sent.
    {
        CloudClient client(false);
        Outcome outcome;
        client.postUpdateStatus(url, {}, {{"s", QString(8192 - 8, 'x')}}, "preview",
                                outcome.done());
        ASSERT_TRUE(outcome.wait());
        // An HTTP status can only come from the server, which proves that the report was sent; it
        // carried no token.
        EXPECT_EQ(outcome.code(), "http-401");
    }
    {
        CloudClient client(false);
        Outcome outcome;
        client.postBytes(url, "/api/upload", {}, QByteArray(8388608, 'x'), outcome.done());
        ASSERT_TRUE(outcome.wait());
    }
    const QJsonArray requests = cloud->requests();
    // Just the two accepted requests arrived, so none of the refused ones reached the server.
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0]["path"], "/api/collectors/update-status");
    EXPECT_EQ(requests[1]["body"].toString().size(), 8388608);
}

// A second request during a running one is refused at once and not queued, and the first is
// unaffected by it.
TEST_F(CloudClientTest, RunsOneRequestAtATime) {
    // The delay keeps the first request running while the second is made.
    cloud->script("GET /api/slow", {{"delay", 0.5}, {"body", R"({"n":1})"}}, 1);
    CloudClient client(false);
    Outcome first, second, third;
    client.request(
        HttpMethod::Get, cloud->url(), "/api/slow", {}, {}, [&](Result<QJsonObject> result) {
            // The result is stored before the next request starts from inside the completion.
            first.results.push_back(std::move(result));
            // The client is idle again inside done.
            client.request(HttpMethod::Get, cloud->url(), "/api/next", {}, {}, third.done());
        });
    client.request(HttpMethod::Get, cloud->url(), "/api/other", {}, {}, second.done());
    ASSERT_EQ(second.results.size(), 1u);
    EXPECT_EQ(second.code(), "busy");
    EXPECT_EQ(second.message(), "Another cloud request is running");

    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(first.results[0].ok());
    EXPECT_EQ(first.results[0].value()["n"], 1);
    ASSERT_TRUE(third.wait());
    // Nothing is scripted for this path, so a 404 shows that the request really went out.
    EXPECT_EQ(third.code(), "http-404");
    EXPECT_EQ(cloud->requests("GET /api/other").size(), 0);
    EXPECT_EQ(cloud->requests("GET /api/next").size(), 1);
}

// Tests both sides of each border, with the length announced and without.
TEST_F(CloudClientTest, BoundsTheResponseByItsPath) {
    const QString path = "/api/printer-support/access";  // cap 16,384
    // A null contentLength makes the server leave the length out, so the client has to count the
    // bytes as they arrive.
    const struct {
        const char* name;
        QJsonObject reply;
        bool accepted;
    } cases[] = {
        {"exactly the cap", {{"size", 16384}}, true},
        {"exactly the cap, unannounced", {{"size", 16384}, {"contentLength", QJsonValue()}}, true},
        {"one byte more, announced", {{"size", 16385}}, false},
        {"one byte more, arriving with the end",
         {{"size", 16385}, {"contentLength", QJsonValue()}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud->script("POST " + path, c.reply, 1);
        CloudClient client(false);
        Outcome outcome;
        client.request(HttpMethod::Post, cloud->url(), path, {}, {{"requestId", "r"}},
                       outcome.done());
        ASSERT_TRUE(outcome.wait());
        if (c.accepted) {
            EXPECT_TRUE(outcome.results[0].ok()) << outcome.code().toStdString();
        } else {
            // Both oversized replies end with the same error, whether the header or the count gave
            // them away.
            EXPECT_EQ(outcome.code(), "response-too-large");
            EXPECT_EQ(outcome.message(), "Cloud response exceeds its allowed size");
        }
    }
    // The general cap of 2 MiB.
    cloud->script("GET /api/big", {{"size", 2097152}}, 1);
    // 2 × 1,024 × 1,024 bytes are still accepted on a path without a smaller cap.
    EXPECT_TRUE(get("/api/big").ok());

    // An update target announcing 5,000 bytes is refused on its headers, not after its body.
    cloud->script("GET /api/collectors/update-target", {{"size", 5000}, {"stall", 3}}, 1);
    QElapsedTimer elapsed;
    elapsed.start();
    const Result<QJsonObject> target = get("/api/collectors/update-target");
    ASSERT_FALSE(target.ok());
    EXPECT_EQ(target.error().code, "response-too-large");
    // The body is held back for 3 s, so an answer within 2.5 s can only rest on the headers.
    EXPECT_LT(elapsed.elapsed(), 2500);
}

// The server stalls for 6.5 s, longer than the limit of 5 s, so the timeout has to come first.
TEST_F(CloudClientTest, TimesOutOnceAfterFiveSecondsOnUpdatePaths) {
    cloud->script("GET /api/collectors/update-target",
                  {{"body", R"({"target":null})"}, {"stall", 6.5}}, 1);
    CloudClient client(false);
    Outcome outcome;
    QElapsedTimer elapsed;
    elapsed.start();
    client.request(HttpMethod::Get, cloud->url(), "/api/collectors/update-target", {}, {},
                   outcome.done());
    ASSERT_TRUE(outcome.wait(10000));
    // The lower bound leaves 100 ms for timer tolerance. The upper one lies before the stalled
    // body would arrive.
    EXPECT_GE(elapsed.elapsed(), 4900);
    EXPECT_LT(elapsed.elapsed(), 6400);
    EXPECT_EQ(outcome.code(), "timeout");
    EXPECT_EQ(outcome.message(), "Cloud request timed out");
    // The body the server sends later changes nothing.
    orv::test::waitUntil([] { return false; }, 2000);
    // About 7 s have passed by now, beyond the 6.5 s stall, so a second completion would have
    // shown.
    EXPECT_EQ(outcome.results.size(), 1u);
}

// The reply is scripted twice, once for the request that survives foreign ids and once for the one
// that is cancelled.
TEST_F(CloudClientTest, CancelsOnlyTheSupportRequestItNames) {
    const QString path = "/api/printer-support/access";
    cloud->script("POST " + path, {{"delay", 0.8}, {"body", R"({"granted":true})"}}, 2);
    {
        CloudClient client(false);
        Outcome outcome;
        client.request(HttpMethod::Post, cloud->url(), path, {}, {{"requestId", "r1"}},
                       outcome.done());
        // Neither another id nor an empty one may touch the running request r1.
        client.cancelSupportRequest("r2");
        client.cancelSupportRequest("");
        ASSERT_TRUE(outcome.wait());
        ASSERT_TRUE(outcome.results[0].ok());
        EXPECT_EQ(outcome.results[0].value()["granted"], true);
    }
    CloudClient client(false);
    Outcome outcome;
    client.request(HttpMethod::Post, cloud->url(), path, {}, {{"requestId", "r1"}}, outcome.done());
    // 200 ms into a delay of 800 ms the request is under way but not yet answered.
    orv::test::waitUntil([] { return false; }, 200);
    client.cancelSupportRequest("r1");
    // Checked straight after the call: the completion has to run inside cancelSupportRequest.
    ASSERT_EQ(outcome.results.size(), 1u) << "the aborted request ends through its own done";
    EXPECT_EQ(outcome.code(), "network");
    // Waits past the moment of the scripted reply to catch a late second completion.
    orv::test::waitUntil([] { return false; }, 1000);
    EXPECT_EQ(outcome.results.size(), 1u);
}

// Destroying a client answers its running request, and a request made from inside that answer is
// refused too.
TEST_F(CloudClientTest, DestroyingAnswersTheRunningRequestStopped) {
    cloud->script("GET /api/slow", {{"delay", 2}, {"body", "{}"}}, 1);
    Outcome running, during;
    {
        auto client = std::make_unique<CloudClient>(false);
        // A plain pointer is needed because unique_ptr::reset empties the pointer before it
        // deletes the object, so client would be null inside the completion.
        CloudClient* raw = client.get();
        client->request(HttpMethod::Get, cloud->url(), "/api/slow", {}, {},
                        [&, raw](Result<QJsonObject> result) {
                            running.results.push_back(std::move(result));
                            raw->request(HttpMethod::Get, cloud->url(), "/api/again", {}, {},
                                         during.done());
                        });
        // Waits until the server has seen the request, so that destruction meets one that is
        // really running.
        ASSERT_TRUE(orv::test::waitUntil([&] { return !cloud->requests().isEmpty(); }));
        client.reset();
    }
    // No waiting in between: the answer must have come by the time reset returned.
    ASSERT_EQ(running.results.size(), 1u);
    EXPECT_EQ(running.code(), "stopped");
    EXPECT_EQ(running.message(), "Collector stopped");
    ASSERT_EQ(during.results.size(), 1u);
    EXPECT_EQ(during.code(), "stopped");
    // Gives a stray completion or request time to appear before the final checks.
    orv::test::waitUntil([] { return false; }, 300);
    EXPECT_EQ(running.results.size(), 1u);
    EXPECT_TRUE(cloud->requests("GET /api/again").isEmpty());
}

}  // namespace
