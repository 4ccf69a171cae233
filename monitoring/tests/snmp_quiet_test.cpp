#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include <QTemporaryFile>

#include "monitoring/snmp/snmp_client.h"
#include "monitoring/tests/snmp_test_support.h"
#include "tests/support/peer_env.h"

namespace {

using namespace orv::test;

// Everything the library could complain about goes nowhere: standard error stays empty, even
// with a MIB list in the environment that names a module nobody has.
TEST(SnmpQuiet, NothingReachesStandardError) {
    setenv("MIBS", "NO-SUCH-PRINTER-MIB", 1);
    QTemporaryFile capture;
    ASSERT_TRUE(capture.open());
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(capture.handle(), STDERR_FILENO), STDERR_FILENO);
    {
        orv::SnmpClient client;
        await(client, printerConfig(snmpsimHost(), snmpsimPort()), community("public"));
        const QJsonObject wrongKey{{"version", "3"},
                                   {"username", peerValue("snmpd", "SNMPD_PRIV_USER")},
                                   {"securityLevel", "authPriv"},
                                   {"authProtocol", "sha256"},
                                   {"authKey", "not-the-phrase"},
                                   {"privProtocol", "aes"},
                                   {"privKey", "not-the-phrase"}};
        await(client,
              printerConfig(peerValue("snmpd", "SNMPD_HOST"),
                            peerValue("snmpd", "SNMPD_PORT").toInt(), "3",
                            {{"requestTimeoutMs", 300}}),
              wrongKey);
    }
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    // The descriptors shared one file offset, now at the end.
    ASSERT_TRUE(capture.seek(0));
    EXPECT_EQ(capture.readAll().toStdString(), "");
}

}  // namespace
