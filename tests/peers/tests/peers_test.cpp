/*
 * Checks two test peers from outside with the Net-SNMP command line tools: a simulated printer
 * that must answer with known values, and a UDP endpoint that must stay silent. Endpoints come
 * from peerValue, so both peers have to be available before the tests run.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include "tests/support/peer_env.h"

namespace {

// The default of -1 marks a tool that did not start or finish in time.
struct Answer {
    int exitCode = -1;
    QString out;
    QString err;
};

// Net-SNMP's own client, as an independent check of what the peer serves.
Answer snmp(const QString& tool, const QString& endpoint, const QStringList& oids,
            const QString& community = QStringLiteral("public"), const QString& timeout = "1") {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("MIBS", "");
    process.setProcessEnvironment(environment);
    // With no retries, an unanswered request fails after one timeout. The output options give
    // numeric OIDs, no type names and strings as hex, which the exact comparisons below depend on.
    process.start(tool, QStringList{"-v2c", "-c", community, "-r", "0", "-t", timeout, "-On",
                                    "-Oqx", endpoint} +
                            oids);
    if (!process.waitForFinished(10000)) return {};
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()).trimmed(),
            QString::fromUtf8(process.readAllStandardError()).trimmed()};
}

TEST(SnmpsimPeer, AnswersTheHpPrinter) {
    const QString endpoint = orv::test::peerValue("snmpsim", "SNMPSIM_ENDPOINT");
    ASSERT_FALSE(endpoint.isEmpty());
    EXPECT_EQ(endpoint, orv::test::peerValue("snmpsim", "SNMPSIM_HOST") + ":" +
                            orv::test::peerValue("snmpsim", "SNMPSIM_PORT"));

    const Answer get =
        snmp("snmpget", endpoint,
             {"1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.25.3.5.1.2.1", "1.3.6.1.2.1.43.10.2.1.4.1.1"});
    ASSERT_EQ(get.exitCode, 0) << get.err.toStdString();
    EXPECT_EQ(get.out.toStdString(),
              ".1.3.6.1.2.1.1.2.0 .1.3.6.1.4.1.11.2.3.9.1\n"
              ".1.3.6.1.2.1.25.3.5.1.2.1 \"42 40 \"\n"
              ".1.3.6.1.2.1.43.10.2.1.4.1.1 48213");

    // A walk returns the whole subtree, so an additional or missing row fails the test as well as
    // a wrong value.
    const Answer types = snmp("snmpwalk", endpoint, {"1.3.6.1.2.1.43.11.1.1.5"});
    ASSERT_EQ(types.exitCode, 0) << types.err.toStdString();
    EXPECT_EQ(types.out.toStdString(),
              ".1.3.6.1.2.1.43.11.1.1.5.1.1 21\n"
              ".1.3.6.1.2.1.43.11.1.1.5.1.2 9\n"
              ".1.3.6.1.2.1.43.11.1.1.5.1.3 15");

    // The community names the device file; any other community gets no answer.
    EXPECT_NE(snmp("snmpget", endpoint, {"1.3.6.1.2.1.1.2.0"}, "private", "0.3").exitCode, 0);
}

TEST(SilentUdpPeer, NeverAnswers) {
    const QString endpoint = orv::test::peerValue("silent-udp", "SILENT_UDP_ENDPOINT");
    ASSERT_TRUE(endpoint.startsWith("127.0.0.1:")) << endpoint.toStdString();
    const Answer get = snmp("snmpget", endpoint, {"1.3.6.1.2.1.1.2.0"}, "public", "0.3");
    EXPECT_NE(get.exitCode, 0);
    // The message tells a real timeout from a tool that failed for some other reason, which the
    // exit code alone would not.
    EXPECT_TRUE(get.err.startsWith("Timeout: No Response")) << get.err.toStdString();
}

}  // namespace
