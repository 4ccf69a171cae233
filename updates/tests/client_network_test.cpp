// The update client over the HTTPS transport against the fake update server: what the metadata
// requests send, and the answers and faults of the network that a check must refuse.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>

#include "tests/support/update_server.h"
#include "tests/support/wait.h"
#include "updates/tests/server_client_fixture.h"

namespace {

using namespace orv::updates;
using orv::Error;
using orv::test::failed;
using orv::test::UpdateServer;

// The query is part of the path. It is compared whole, so a client that asks after another number
// than 1 fails even if the rest is right.
const QString kTransitions = "/api/updates/v1/transitions?after=1";
const QString kCatalog = "/api/updates/v1/catalog/stable";

using UpdateNetworkTest = orv::test::ServerClientFixture;

// The requested paths are compared as a sequence, so a catalogue asked for first, or a third
// request, fails the test.
TEST_F(UpdateNetworkTest, ACheckAsksTheOriginForTransitionsThenTheCatalogue) {
    serve(kTransitions, R"({"transitions":[]})");
    serve(kCatalog, catalog());
    auto client = makeClient(transport_);
    const auto checked = checkNow(*client);
    ASSERT_TRUE(checked.ok()) << checked.error().code.toStdString();
    EXPECT_EQ(requestedPaths(), (QStringList{kTransitions, kCatalog}));
    for (const QJsonValue& request : server_->requests()) {
        EXPECT_EQ(request.toObject().value("method"), "GET");
        EXPECT_EQ(UpdateServer::header(request.toObject(), "accept-encoding"), "identity");
        EXPECT_TRUE(UpdateServer::header(request.toObject(), "range").isNull());
    }
    EXPECT_EQ(checked.value().value("lastCheck"), nowMs());
    EXPECT_EQ(checked.value().value("available").toArray().size(), 1);
}

TEST_F(UpdateNetworkTest, AnswersOutsideTheRulesFailTheCheck) {
    const QByteArray good = catalog();
    const QByteArray none = R"({"transitions":[]})";
    // A case scripts both replies, even when the first is meant to end the check, so the outcome
    // depends on the reply that breaks a rule and not on a path left without an answer.
    struct Case {
        const char* name;
        QJsonObject transitions;  // scripted replies beside the plain answers
        QJsonObject catalogue;
        QString error;  // empty: accepted
    };
    // Starts from a plain 200 and lays the extra members over it. Insert replaces a key that is
    // present, so a status of 409 takes the place of 200 and the body stays, while headers are
    // added beside both.
    const auto reply = [](const QByteArray& body, const QJsonObject& more = {}) {
        QJsonObject answer{{"status", 200}, {"body", QString::fromUtf8(body)}};
        for (auto it = more.begin(); it != more.end(); ++it) answer.insert(it.key(), it.value());
        return answer;
    };
    // The same 409 has two results: bootstrap-required on the transitions, only check-failed on
    // the catalogue. The caps are inclusive: 400000 bytes of transitions and 360000 of catalogue
    // pass, one byte more fails.
    const Case cases[] = {
        {"409 on the transitions", reply("", {{"status", 409}}), reply(good), "bootstrap-required"},
        {"409 on the catalogue", reply(none), reply("", {{"status", 409}}), "check-failed"},
        {"206 on the catalogue", reply(none), reply(good, {{"status", 206}}), "check-failed"},
        {"a compressed catalogue", reply(none),
         reply(good, {{"headers", QJsonObject{{"Content-Encoding", "gzip"}}}}), "check-failed"},
        {"identity in other letters", reply(none),
         reply(good, {{"headers", QJsonObject{{"Content-Encoding", "Identity"}}}}), "check-failed"},
        {"identity named", reply(none),
         reply(good, {{"headers", QJsonObject{{"Content-Encoding", "identity"}}}}), ""},
        {"transitions of exactly the cap", reply(padded(none, 400000)), reply(good), ""},
        {"transitions one byte over the cap", reply(padded(none, 400001)), reply(good),
         "check-failed"},
        {"a catalogue of exactly the cap", reply(none), reply(padded(good, 360000)), ""},
        {"a catalogue one byte over the cap", reply(none), reply(padded(good, 360001)),
         "check-failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->reset();
        // State stored by an accepted case must not reach the next one. The previous round's
        // client is gone by now, as it is local to the loop body.
        QDir(directory_).removeRecursively();
        server_->script(kTransitions, c.transitions);
        server_->script(kCatalog, c.catalogue);
        auto client = makeClient(transport_);
        const auto checked = checkNow(*client);
        if (c.error.isEmpty()) {
            EXPECT_TRUE(checked.ok()) << checked.error().code.toStdString();
            continue;
        }
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error(), failed(c.error));
        EXPECT_EQ(client->status().value("errorCode"), c.error);
        // Still 0 because this client has had no successful check; a failed one must not count as
        // the last check.
        EXPECT_EQ(client->status().value("lastCheck"), 0);
    }
}

TEST_F(UpdateNetworkTest, ARedirectIsNeverFollowed) {
    // A second live server makes a followed redirect visible, since it would record the request.
    UpdateServer elsewhere;
    ASSERT_TRUE(elsewhere.error().isEmpty());
    const QString location = elsewhere.url(kTransitions).toString();
    server_->script(kTransitions,
                    {{"status", 302}, {"headers", QJsonObject{{"Location", location}}}});
    auto client = makeClient(transport_);
    EXPECT_EQ(checkNow(*client).error(), failed("check-failed"));
    EXPECT_TRUE(elsewhere.requests().isEmpty());
    // The single entry also shows that the check ends at the failed transitions and does not go on
    // to the catalogue.
    EXPECT_EQ(requestedPaths(), QStringList{kTransitions});
}

TEST_F(UpdateNetworkTest, AnUntrustedPeerFailsTheCheck) {
    UpdateServer untrusted(UpdateServer::Certificate::Untrusted);
    ASSERT_TRUE(untrusted.error().isEmpty());
    // Changed before makeClient, so that the client is set up for the untrusted server and not for
    // the fixture's own.
    origin_ = untrusted.origin().toString();
    auto client = makeClient(transport_);
    EXPECT_EQ(checkNow(*client).error(), failed("check-failed"));
    EXPECT_EQ(client->status().value("errorCode"), "check-failed");
}

TEST_F(UpdateNetworkTest, HeadersThatNeverComeFailAfterFiveSeconds) {
    server_->script(kTransitions, {{"status", 200}, {"body", "{}"}, {"delay", 60}});
    auto client = makeClient(transport_);
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_EQ(checkNow(*client).error(), failed("check-failed"));
    // Half a second under the five in the name: a timer that fires slightly early passes, an
    // immediate failure does not.
    EXPECT_GE(elapsed.elapsed(), 4500);
    // Ended by the deadline, long before the answer; the room is for a busy machine.
    EXPECT_LT(elapsed.elapsed(), 45000);
}

TEST_F(UpdateNetworkTest, DestroyingTheClientAnswersACheckWaitingOnAStalledServer) {
    server_->script(kTransitions, {{"status", 200}, {"body", "{}"}, {"delay", 20}});
    auto client = makeClient(transport_);
    int answers = 0;
    std::optional<orv::Result<QJsonObject>> checked;
    client->check([&](orv::Result<QJsonObject> result) {
        ++answers;
        checked = std::move(result);
    });
    // Without this wait the client could be destroyed before its request is in flight, which is
    // the state under test.
    ASSERT_TRUE(orv::test::waitUntil([] { return !server_->requests().isEmpty(); }));
    EXPECT_EQ(answers, 0);
    client.reset();
    // Runs what is still queued, so a second answer delivered late would raise the count to 2.
    orv::test::drainEvents();
    EXPECT_EQ(answers, 1);
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked->error(), (Error{"stopped", "Collector stopped"}));

    // The transport is free again at once.
    server_->reset();
    serve(kTransitions, R"({"transitions":[]})");
    serve(kCatalog, catalog());
    // Shares transport_ with the destroyed client, whose abandoned request must not hold up or
    // fail this check.
    auto next = makeClient(transport_);
    EXPECT_TRUE(checkNow(*next).ok());
}

}  // namespace
