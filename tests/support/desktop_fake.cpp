/*
 * Starts a Python peer and exchanges lines with it: commands go to its standard input, JSON
 * records come back on its standard output. Arrived lines are read into one list, and a cursor
 * marks how far next() has consumed it. The constructor consumes the "ready" record itself.
 */
#include "tests/support/desktop_fake.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>

#include "tests/support/peer_env.h"

namespace orv::test {

DesktopFake::DesktopFake(const QString& role, const QString& busAddress) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start("/usr/bin/python3",
                   {sourcePath("tests/peers/desktop-fakes.py"), role, busAddress});
    ready_ = process_.waitForStarted(5000) && !next("ready", 10000).isEmpty();
}

DesktopFake::~DesktopFake() { stop(); }

void DesktopFake::send(const QString& command) {
    process_.write((command + "\n").toUtf8());
    process_.waitForBytesWritten(1000);
}

void DesktopFake::read() {
    while (process_.canReadLine()) {
        const QJsonDocument line = QJsonDocument::fromJson(process_.readLine());
        if (line.isObject()) records_.append(line.object());
    }
}

QJsonObject DesktopFake::next(const QString& event, int timeoutMs) {
    QJsonObject found;
    waitUntil(
        [&] {
            read();
            // Records passed over are not offered again: with ready, A, B in the list, next("B")
            // moves the cursor to 3, and next("A") then needs a new A.
            for (qsizetype i = taken_; i < records_.size(); ++i) {
                if (records_[i].value("event").toString() == event) {
                    found = records_[i];
                    taken_ = i + 1;
                    return true;
                }
            }
            // An ended peer prints nothing more, so the wait stops early with an empty object.
            return process_.state() == QProcess::NotRunning;
        },
        timeoutMs);
    return found;
}

QList<QJsonObject> DesktopFake::records() {
    read();
    return records_;
}

void DesktopFake::stop() {
    if (process_.state() == QProcess::NotRunning) return;
    // End of input comes first; a peer still running 2 seconds later is killed.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(2000)) {
        process_.kill();
        process_.waitForFinished(2000);
    }
}

}  // namespace orv::test
