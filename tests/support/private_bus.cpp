/*
 * Launches a dbus-daemon in the constructor, keeps the address it prints and ends the process in
 * the destructor.
 */
#include "tests/support/private_bus.h"

#include "tests/support/peer_env.h"

namespace orv::test {

PrivateBus::PrivateBus() {
    if (!directory_.isValid()) return;
    daemon_.setProcessChannelMode(QProcess::SeparateChannels);
    daemon_.setStandardErrorFile(QProcess::nullDevice());
    daemon_.start("dbus-daemon",
                  {"--config-file=" + sourcePath("tests/peers/private-bus.conf"),
                   "--address=unix:dir=" + directory_.path(), "--nofork", "--print-address=1"});
    if (!daemon_.waitForStarted(5000)) return;
    // A read can bring part of a line, so this waits for a whole one, giving up when 5 seconds
    // bring nothing or the daemon exits.
    while (!daemon_.canReadLine() && daemon_.waitForReadyRead(5000)) {
    }
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    if (daemon_.state() == QProcess::NotRunning) return;
    daemon_.terminate();
    if (!daemon_.waitForFinished(2000)) {
        daemon_.kill();
        daemon_.waitForFinished(2000);
    }
}

}  // namespace orv::test
