/*
 * Runs the HTTPS transport against a scripted test server and checks what reaches the callbacks of
 * a get. A Transfer starts the request and records headers, chunks and completions, while the
 * server script decides when the answer stalls or is held back. The tests share one server, which
 * is created after the test CA is trusted and reset before each test. Many checks are about
 * timing: a transfer must complete once, and after a stop no more chunks may arrive.
 */
#include "updates/client/https_transport.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTimer>

#include "tests/support/fake_cloud.h"
#include "tests/support/update_server.h"
#include "tests/support/wait.h"

namespace {

using orv::Result;
using orv::test::UpdateServer;
using orv::updates::HeaderMap;
using orv::updates::HttpsTransport;

// What one get handed to its callbacks.
struct Transfer {
    int headerCalls = 0;
    int status = 0;
    HeaderMap headers;
    QByteArray body;
    int chunks = 0;
    qsizetype largestChunk = 0;
    // A list rather than a single value, so that a second completion would show up as a wrong
    // size.
    std::vector<Result<QJsonObject>> done;
    // Answers each chunk; accepts all when empty.
    std::function<bool(const Transfer&)> onChunk;

    // The callbacks keep a pointer to this object, so it must stay alive and at the same address
    // until the transfer has ended or its transport is gone.
    void start(orv::updates::Transport& transport, const QUrl& url, qint64 offset = 0,
               const QByteArray& etag = {}) {
        transport.get(
            url, offset, etag,
            [this](int answered, const HeaderMap& received) {
                ++headerCalls;
                status = answered;
                headers = received;
                return true;
            },
            [this](const QByteArray& chunk) {
                ++chunks;
                largestChunk = std::max(largestChunk, chunk.size());
                body += chunk;
                // The chunk is counted and stored before onChunk is asked, so the hook sees totals
                // that include it. Returning false makes the transport stop the transfer.
                return !onChunk || onChunk(*this);
            },
            [this](Result<QJsonObject> result) { done.push_back(std::move(result)); });
    }
    bool wait(int timeoutMs = 20000) {
        return orv::test::waitUntil([this] { return !done.empty(); }, timeoutMs);
    }
    // Empty both for success and for a transfer that has not ended, so check wait first.
    QString code() const { return done.empty() || done[0].ok() ? "" : done[0].error().code; }
};

class HttpsTransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // As root the fixture put the CA into the system store; otherwise this process adds it.
        if (!orv::test::testCaUnavailable().isEmpty()) orv::test::trustTestCaInProcess();
        server = new UpdateServer;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        // A fatal failure here makes the test framework skip the test body, so no test runs
        // against a server that did not start.
        ASSERT_TRUE(server->error().isEmpty()) << server->error().toStdString();
        server->reset();
    }

    static inline UpdateServer* server = nullptr;
};

TEST_F(HttpsTransportTest, StreamsTheArtifactInBoundedPieces) {
    const UpdateServer::Artifact artifact = server->addArtifact(300000, 7);
    HttpsTransport transport;
    Transfer transfer;
    transfer.start(transport, server->url(artifact.path));
    ASSERT_TRUE(transfer.wait());
    ASSERT_EQ(transfer.code(), "");
    EXPECT_EQ(transfer.headerCalls, 1);
    EXPECT_EQ(transfer.status, 200);
    EXPECT_EQ(transfer.headers.value("etag"), artifact.etag);
    EXPECT_EQ(transfer.headers.value("content-length"), "300000");
    // Header names arrive in lower case and the map lookup is case-sensitive, so the spelling ETag
    // finds nothing.
    EXPECT_FALSE(transfer.headers.contains("ETag"));
    EXPECT_EQ(QCryptographicHash::hash(transfer.body, QCryptographicHash::Sha256).toHex(),
              artifact.sha256.toLatin1());
    EXPECT_LE(transfer.largestChunk, 65536);
    // Four pieces of at most 65536 bytes hold 262144, less than 300000, so the body needs at least
    // five.
    EXPECT_GT(transfer.chunks, 4);
}

TEST_F(HttpsTransportTest, RefusesAtOnceWhileATransferRunsAndForANegativeOffset) {
    const UpdateServer::Artifact artifact = server->addArtifact(1000);
    server->script(artifact.path, {{"stall", 3}}, 1);
    HttpsTransport transport;
    HttpsTransport idle;
    Transfer running;
    running.start(transport, server->url(artifact.path));
    // Each refusal has one cause: offset 0 goes to the busy transport, and -1 goes to the idle
    // one.
    for (const qint64 offset : {qint64(0), qint64(-1)}) {
        Transfer refused;
        refused.start(offset == 0 ? transport : idle, server->url(artifact.path), offset);
        // Checked without waiting, because the refusal is delivered before get returns.
        ASSERT_EQ(refused.done.size(), 1u) << offset;
        EXPECT_EQ(refused.done[0].error(), (orv::Error{"check-failed", "Update request failed"}));
        EXPECT_EQ(refused.headerCalls + refused.chunks, 0);
    }
    ASSERT_TRUE(running.wait());
    EXPECT_EQ(running.code(), "");
    // Only the running transfer reached the server; both refusals were decided locally.
    EXPECT_EQ(server->requests().size(), 1);
    // Idle again: the next get goes out.
    Transfer next;
    next.start(transport, server->url(artifact.path));
    ASSERT_TRUE(next.wait());
    EXPECT_EQ(next.code(), "");
}

TEST_F(HttpsTransportTest, StoppedTransfersDeliverNothingFurther) {
    const UpdateServer::Artifact artifact = server->addArtifact(400000);
    enum class Stop { Cancel, RefuseChunk, Destroy };
    for (const Stop stop : {Stop::Cancel, Stop::RefuseChunk, Stop::Destroy}) {
        SCOPED_TRACE(int(stop));
        // The body waits part of the way until the transfer was stopped, then all of it follows.
        const QString gate = QString::number(int(stop));
        // Each round has a gate name of its own, so releasing one round's body cannot release
        // another's.
        server->script(artifact.path, {{"hold", QJsonObject{{"gate", gate}, {"after", 16384}}}}, 1);
        const auto release = [&] { server->release(gate); };
        auto* transport = new HttpsTransport;
        transport->cancel();  // nothing in flight: nothing happens
        Transfer transfer;
        int chunksAtStop = -1;
        bool stopping = false;
        transfer.onChunk = [&](const Transfer& seen) {
            // The first chunk triggers the stop and sets the flag. Chunks that still arrive before
            // the stop takes effect are accepted and do not schedule a second one.
            if (std::exchange(stopping, true)) return true;
            if (stop == Stop::RefuseChunk) {
                chunksAtStop = seen.chunks;
                // The zero timer runs after this callback has returned, so the rest of the body is
                // released only once the refusal was handed back.
                QTimer::singleShot(0, release);
                return false;
            }
            // Cancelling and deleting are put off to the event loop, so the transport is not
            // destroyed inside its own callback. The chunk count is taken there, right before the
            // stop, to include chunks that came in between.
            QTimer::singleShot(0, [&] {
                chunksAtStop = transfer.chunks;
                if (stop == Stop::Cancel) transport->cancel();
                if (stop == Stop::Destroy) {
                    delete transport;
                    transport = nullptr;
                }
                release();
            });
            return true;
        };
        transfer.start(*transport, server->url(artifact.path));
        if (stop == Stop::Destroy) {
            ASSERT_TRUE(orv::test::waitUntil([&] { return transport == nullptr; }, 20000));
            // Destroying the transport reports no completion at all, unlike the other two stops.
            // The extra second gives a late callback time to show itself.
            EXPECT_FALSE(orv::test::waitUntil([&] { return !transfer.done.empty(); }, 1000));
            EXPECT_EQ(transfer.chunks, chunksAtStop);
            continue;
        }
        ASSERT_TRUE(transfer.wait());
        EXPECT_EQ(transfer.done.size(), 1u);
        EXPECT_EQ(transfer.done[0].error(),
                  (orv::Error{"verification-failed", "Update request failed"}));
        EXPECT_EQ(transfer.chunks, chunksAtStop);
        // A body shorter than the artifact proves that the stop came in mid-transfer and not after
        // the last byte.
        EXPECT_LT(transfer.body.size(), artifact.size);
        delete transport;
    }
}

TEST_F(HttpsTransportTest, AnArtifactSilentFor30SecondsFails) {
    const UpdateServer::Artifact artifact = server->addArtifact(1000);
    server->script(artifact.path, {{"stall", 45}});
    HttpsTransport transport;
    Transfer transfer;
    QElapsedTimer elapsed;
    elapsed.start();
    transfer.start(transport, server->url(artifact.path));
    ASSERT_TRUE(transfer.wait(45000));
    EXPECT_EQ(transfer.code(), "verification-failed");
    EXPECT_GE(elapsed.elapsed(), 29000);
    // The bound lies below the 45 second stall, so the failure must come from the transport's own
    // timeout and not from the server answering. The lower bound leaves a second for timer
    // tolerance.
    EXPECT_LT(elapsed.elapsed(), 40000);
    EXPECT_EQ(transfer.chunks, 0);
}

// Answers finishing just before, at and just after the metadata deadline each end once.
TEST_F(HttpsTransportTest, DeadlineAndFinishTogetherEndOnce) {
    const QList<double> delays{4.95, 5.0, 5.05};
    std::vector<std::unique_ptr<HttpsTransport>> transports;
    // Sized before the first start: growing the vector later would move transfers whose callbacks
    // already point to them.
    std::vector<Transfer> transfers(delays.size());
    for (int i = 0; i < delays.size(); ++i) {
        const QString path = QStringLiteral("/api/updates/v1/catalog/c%1").arg(i);
        server->script(path, {{"status", 200}, {"body", "{}"}, {"delay", delays[i]}});
        transports.push_back(std::make_unique<HttpsTransport>());
        transfers[i].start(*transports.back(), server->url(path));
    }
    // The condition is never true, so this waits the full 7 seconds. The slowest answer is due
    // after 5.05, which leaves almost two seconds for a second completion to appear.
    orv::test::waitUntil([] { return false; }, 7000);
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        // Success and failure are both acceptable this close to the deadline, so only the number
        // of completions is checked.
        EXPECT_EQ(transfers[i].done.size(), 1u) << delays[int(i)];
    }
}

}  // namespace
