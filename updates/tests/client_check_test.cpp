// Update checks: trust rotation, catalogue acceptance, the back-off and the check timer.
#include <gtest/gtest.h>

#include <QJsonArray>

#include "core/tests/json_helpers.h"
#include "tests/support/wait.h"
#include "updates/tests/client_fixture.h"
#include "updates/tests/scripted_transport.h"

namespace {

using namespace orv::updates;
using orv::Error;
using orv::test::failed;
using orv::test::invalidProtocolError;
using orv::test::ScriptedTransport;
using orv::test::trustJson;

// Served without a query. The client itself adds "?after=" with its trust generation, and the
// rotation test checks that part.
constexpr char kTransitions[] = "/api/updates/v1/transitions";
constexpr char kCatalog[] = "/api/updates/v1/catalog/stable";
// An empty list means no rotation is waiting, so the check goes on to the catalogue with the trust
// it has.
const QByteArray kNoTransitions = R"({"transitions":[]})";

// A check makes two requests in order, first the transitions and then the channel's catalogue. The
// transport answers both from a script and keeps the URLs in `requested`, which lets a test prove
// how far a check went.
class UpdateCheckTest : public orv::test::ClientFixture {
protected:
    // Clears first, so that no answer scripted earlier, such as a 500, is left for the next check.
    void serve(const QByteArray& transitions, const QByteArray& catalogue) {
        transport_.clear();
        transport_.serve(kTransitions, {200, {}, transitions});
        transport_.serve(kCatalog, {200, {}, catalogue});
    }

    // A fixture member, so it outlives the clients, which are locals of the test bodies.
    ScriptedTransport transport_;
};

// The status after one good check is the baseline. A refusal must set the error code but leave the
// check time and the offered release as they were.
TEST_F(UpdateCheckTest, OlderOrExpiredCataloguesAreRefusedAndTheAcceptedOneStays) {
    auto client = makeClient(transport_);
    serve(kNoTransitions, catalog({{"sequence", 5}}));
    ASSERT_TRUE(checkNow(*client).ok());
    const QJsonObject accepted = client->status();

    struct Case {
        const char* name;
        QJsonObject fields;
    };
    // The times are computed here, before the loop moves the clock, so the expired row is more
    // than 1 ms past its end when it is checked.
    const Case cases[] = {
        {"rollback to a lower sequence", {{"sequence", 4}}},
        {"expired", {{"issuedAt", nowMs() - kDay}, {"expiresAt", nowMs() - 1}}},
        {"signed by a key outside the trust", {{"signer", keys_[2].signer()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this step a refused check that wrongly updated `lastCheck` would write the same
        // value and go unnoticed.
        clock_.advance(1000);
        serve(kNoTransitions, catalog(c.fields));
        EXPECT_EQ(checkNow(*client).error(), invalidProtocolError());
        const QJsonObject status = client->status();
        EXPECT_EQ(status.value("errorCode"), "verification-failed");
        EXPECT_EQ(status.value("lastCheck"), accepted.value("lastCheck"));
        EXPECT_EQ(status.value("available"), accepted.value("available"));
    }

    // The same sequence again is accepted, and the check time moves on.
    clock_.advance(1000);
    serve(kNoTransitions, catalog({{"sequence", 5}}));
    const auto again = checkNow(*client);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().value("lastCheck"), nowMs());
    // The success also clears the error left by the refused rows.
    EXPECT_EQ(again.value().value("errorCode"), "");
}

TEST_F(UpdateCheckTest, RotationReplacesTheTrustAndOutlivesAFailedCatalogue) {
    // Generation 1 trusts k1 and k2; the rotation keeps k1 and drops k2.
    const QJsonObject rotated = trustJson({keys_[0]}, 2, origin_);
    // Signed by k1, which generation 1 already trusts. A new trust has to be vouched for by the
    // old one.
    const QByteArray rotation = transitions({rotated}, {keys_[0]});
    {
        auto client = makeClient(transport_);
        // k2 is valid under generation 1 and dropped by generation 2. The refusal shows that the
        // rotation takes effect within the same check, before the catalogue is verified.
        serve(rotation, catalog({{"signer", keys_[1].signer()}}));
        EXPECT_EQ(checkNow(*client).error(), invalidProtocolError());
        EXPECT_EQ(client->status().value("trustGeneration"), 2);
        // The trust is stored although the check as a whole failed, while no channel entry is
        // written for the refused catalogue.
        EXPECT_EQ(readFile("state.json").value("trust"), rotated);
        EXPECT_EQ(readFile("state.json").value("channels"), QJsonObject{});
        EXPECT_EQ(transport_.requested.first(), origin_ + kTransitions + "?after=1");
    }
    // The first client is gone with its scope, so generation 2 can only have come from the file.
    auto restarted = makeClient(transport_);
    EXPECT_EQ(restarted->status().value("trustGeneration"), 2);
    serve(kNoTransitions, catalog());
    // Emptied so that `first()` below is a request of the restarted client.
    transport_.requested.clear();
    ASSERT_TRUE(checkNow(*restarted).ok());
    EXPECT_EQ(transport_.requested.first(), origin_ + kTransitions + "?after=2");
    EXPECT_EQ(readFile("state.json").value("trust"), rotated);
}

TEST_F(UpdateCheckTest, ForgedRotationChangesNothing) {
    auto client = makeClient(transport_);
    // k3 is outside the trust; it names itself the next generation's key.
    serve(transitions({trustJson({keys_[2]}, 2, origin_)}, {keys_[2]}), catalog());
    EXPECT_EQ(checkNow(*client).error(), invalidProtocolError());
    EXPECT_EQ(client->status().value("trustGeneration"), 1);
    EXPECT_EQ(client->status().value("errorCode"), "verification-failed");
    // Only the transitions were requested. The check stops at the bad rotation although a good
    // catalogue was ready to be served.
    EXPECT_EQ(transport_.requested.size(), 1);
    EXPECT_FALSE(fileExists("state.json"));
}

TEST_F(UpdateCheckTest, FailuresBackOffAndSuccessReturnsToSixHours) {
    Config config = this->config();
    // The callback reads this variable by reference, so a new value steers the next random draw.
    // It is declared before the client and so outlives it.
    quint32 next = 0;
    config.random = [&] { return next; };
    auto client = makeClient(std::move(config), transport_);
    // An interval of -1 means that the timer is not running.
    EXPECT_EQ(client->checkTimerInterval(), -1);

    // The first automatic check is spread over ten minutes. The largest draw gives 600,000 ms, and
    // half of the range, 0x80000000, gives 300,000. Starting again draws again and sets the timer
    // anew.
    next = 0xFFFFFFFFu;
    client->startAutomaticChecks();
    EXPECT_EQ(client->checkTimerInterval(), 600000);
    next = 0x80000000u;
    client->startAutomaticChecks();
    EXPECT_EQ(client->checkTimerInterval(), 300000);

    transport_.serve(kTransitions, {500, {}, {}});
    // The delay is 60,000 ms doubled with each failure in a row. The ninth is 60,000 x 256 =
    // 15,360,000; the tenth would be 30,720,000 and is cut to six hours, 21,600,000. The random
    // draw adds nothing here, as no cloud target is set.
    const int expected[] = {60000,   120000,  240000,   480000,   960000,  1920000,
                            3840000, 7680000, 15360000, 21600000, 21600000};
    for (const int delay : expected) {
        // Stands in for the timer firing. The check ends asynchronously, so the loop waits for the
        // transport and then lets queued events run before it reads the new interval.
        client->checkTick();
        ASSERT_TRUE(orv::test::waitUntil([&] { return !transport_.inFlight(); }));
        orv::test::drainEvents();
        EXPECT_EQ(client->checkTimerInterval(), delay);
        EXPECT_EQ(client->status().value("errorCode"), "check-failed");
    }
    serve(kNoTransitions, catalog());
    ASSERT_TRUE(checkNow(*client).ok());
    EXPECT_EQ(client->checkTimerInterval(), 21600000);
    transport_.clear();
    transport_.serve(kTransitions, {500, {}, {}});
    EXPECT_EQ(checkNow(*client).error(), failed("check-failed"));
    // Back to the first step: the success in between reset the count of failures as well as the
    // interval.
    EXPECT_EQ(client->checkTimerInterval(), 60000);

    client->stopAutomaticChecks();
    EXPECT_EQ(client->checkTimerInterval(), -1);
    // After the stop a check asked for by hand still runs and reports its result, but it does not
    // start the timer again.
    EXPECT_EQ(checkNow(*client).error(), failed("check-failed"));
    EXPECT_EQ(client->checkTimerInterval(), -1);
}

TEST_F(UpdateCheckTest, WithACloudTargetTheBackOffGainsUpToTenSeconds) {
    Config config = this->config();
    quint32 next = 0xFFFFFFFFu;
    config.random = [&] { return next; };
    auto client = makeClient(std::move(config), transport_);
    client->setCloudFollowHooks([](const QJsonObject&, const QJsonObject&) { return true; }, {});
    const QJsonObject binding{
        {"installationId", "inst-1"}, {"serverUrl", "https://cloud.example.test"},
        {"serverId", "srv-1"},        {"collectorId", "col-1"},
        {"keyId", "key-1"},           {"credentialRef", "cred-1"}};
    // The server, collector, installation and key ids repeat those of the binding.
    const QJsonObject target{{"schema", 1},
                             {"serverId", "srv-1"},
                             {"collectorId", "col-1"},
                             {"installationId", "inst-1"},
                             {"keyId", "key-1"},
                             {"version", "1.2.0"},
                             {"revision", QString(40, 'a')},
                             {"channel", "preview"},
                             {"issuedAt", nowMs()},
                             {"expiresAt", nowMs() + 120000}};
    client->setCloudFollowContext(target, binding);
    // The context's channel shows at once; the catalogue follows at the next check.
    EXPECT_EQ(client->status().value("channel"), "preview");
    client->startAutomaticChecks();
    transport_.serve("/api/updates/v1/transitions", {500, {}, {}});
    EXPECT_EQ(checkNow(*client).error(), failed("check-failed"));
    // First failure with the largest draw: 60,000 + 10,000.
    EXPECT_EQ(client->checkTimerInterval(), 70000);
    next = 0;
    EXPECT_EQ(checkNow(*client).error(), failed("check-failed"));
    // Second failure with a draw of 0: the doubled 120,000 and nothing added.
    EXPECT_EQ(client->checkTimerInterval(), 120000);
    next = 0xFFFFFFFFu;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(checkNow(*client).error(), failed("check-failed"));
    // Ten failures by now, so the base is already at six hours. The added time does not lift the
    // delay above that cap.
    EXPECT_EQ(client->checkTimerInterval(), 21600000);
    // Leaves an empty body on the stable path, so the check can succeed only if the client asks
    // for the preview channel.
    serve(kNoTransitions, {});
    transport_.serve("/api/updates/v1/catalog/preview", {200, {}, catalog()});
    EXPECT_TRUE(checkNow(*client).ok());
    EXPECT_EQ(transport_.requested.last(), origin_ + "/api/updates/v1/catalog/preview");
}

TEST_F(UpdateCheckTest, AClientThatIsNotReadyTriesOnce) {
    // Written before the client is made, so that it meets the damaged file when it loads its
    // state. After that neither the start nor a tick arms the timer or sends a request.
    writeRawFile("state.json", "not json");
    auto client = makeClient(transport_);
    client->startAutomaticChecks();
    client->checkTick();
    EXPECT_EQ(client->checkTimerInterval(), -1);
    EXPECT_TRUE(transport_.requested.isEmpty());
}

TEST_F(UpdateCheckTest, ACheckInFlightRefusesAnotherAndMovesTheTimer) {
    auto client = makeClient(transport_);
    client->startAutomaticChecks();
    // The last field holds the answer back, which keeps the first check in flight to the end of
    // the test.
    transport_.serve(kTransitions, {200, {}, {}, true});
    bool first = false;
    client->check([&](const orv::Result<QJsonObject>&) { first = true; });
    EXPECT_EQ(client->status().value("checking"), true);
    EXPECT_EQ(checkNow(*client).error(), failed("update-busy"));
    // The refused call still moves the timer, to the 60,000 ms of a first failure. The first
    // caller gets no answer from it.
    EXPECT_EQ(client->checkTimerInterval(), 60000);
    EXPECT_FALSE(first);
}

TEST_F(UpdateCheckTest, CancellingTheOperationAnswersTheCheckCancelled) {
    // Gives `cancel` a stored operation to act on; the check itself has none.
    writeFile("operation.json", storedOperation("approved"));
    auto client = makeClient(transport_);
    ASSERT_EQ(client->status().value("errorCode"), "");
    client->startAutomaticChecks();
    // Kept for the last line: unlike a failed or refused check, a cancelled one leaves the timer
    // as it was.
    const int armed = client->checkTimerInterval();
    transport_.serve(kTransitions, {200, {}, {}, true});
    std::optional<orv::Result<QJsonObject>> checked;
    client->check([&](orv::Result<QJsonObject> result) { checked = std::move(result); });
    const auto cancelled =
        run([&](ClientCompletion done) { client->cancel("op-1", std::move(done)); });
    ASSERT_TRUE(cancelled.ok());
    // The check's callback has already run when the cancel completes. Its caller is told
    // "cancelled", yet the status records no error.
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked->error(), failed("cancelled"));
    EXPECT_EQ(client->status().value("errorCode"), "");
    EXPECT_EQ(client->status().value("checking"), false);
    EXPECT_EQ(client->checkTimerInterval(), armed);
}

}  // namespace
