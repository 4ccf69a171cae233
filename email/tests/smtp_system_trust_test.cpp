// The client with the untouched default TLS configuration, as the collector runs it: the test
// CA is trusted only because the test-ca fixture put it into the system store.
#include <gtest/gtest.h>

#include "email/tests/smtp_peers.h"
#include "tests/support/peer_env.h"

namespace orv::email::test {
namespace {

TEST(SmtpSystemTrust, StartTlsServerOfTheSystemStoreCa) {
    const QString unavailable = orv::test::peerValue("test-ca", "TEST_CA_UNAVAILABLE");
    if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
    SmtpClient client;
    const quint16 port = orv::test::peerValue("smtp-server", "SMTP_STARTTLS_PORT").toUShort();
    Settings settings = smtpSettings(port, false);
    EXPECT_EQ(sendAndWait(client, settings, "Subject: system store\r\n\r\nbody\r\n").result,
              (SmtpResult{SmtpKind::Accepted, ""}));
    settings.host = "localhost";  // verified by name as well as by address
    EXPECT_EQ(sendAndWait(client, settings, "Subject: by name\r\n\r\nbody\r\n").result.kind,
              SmtpKind::Accepted);
    EXPECT_EQ(savedMessages("starttls").last().value("user").toString(), "mailer");
}

}  // namespace
}  // namespace orv::email::test
