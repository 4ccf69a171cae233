#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include "tests/support/fake_cloud.h"
#include "tests/support/update_server.h"
#include "updates/client/https_transport.h"
#include "updates/tests/client_fixture.h"

namespace orv::test {

// The client fixture over the HTTPS transport, with the fake update server as the trust origin.
class ServerClientFixture : public ClientFixture {
public:
    static void SetUpTestSuite() {
        ClientFixture::SetUpTestSuite();
        if (testCaUnavailable().isEmpty()) server_ = new UpdateServer;
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        ClientFixture::TearDownTestSuite();
    }

protected:
    void SetUp() override {
        // The product trusts the system store only: without the test CA in it there is no peer.
        if (const QString why = testCaUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ClientFixture::SetUp();
        ASSERT_TRUE(server_->error().isEmpty()) << server_->error().toStdString();
        server_->reset();
        origin_ = server_->origin().toString();
    }

    static void serve(const QString& path, const QByteArray& body, const QJsonObject& more = {}) {
        QJsonObject reply{{"status", 200}, {"body", QString::fromUtf8(body)}};
        for (auto it = more.begin(); it != more.end(); ++it) reply.insert(it.key(), it.value());
        server_->script(path, reply);
    }

    static QStringList requestedPaths() {
        QStringList paths;
        for (const QJsonValue& request : server_->requests()) {
            paths.append(request.toObject().value("path").toString());
        }
        return paths;
    }

    static QByteArray padded(QByteArray text, qsizetype size) {
        return text + QByteArray(size - text.size(), ' ');
    }

    static inline UpdateServer* server_ = nullptr;
    updates::HttpsTransport transport_;
};

}  // namespace orv::test
