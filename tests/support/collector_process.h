#pragma once

#include <memory>
#include <string>

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace orv::test {

// The orv-collector program under test.
QString collectorProgram();

struct ProgramRun {
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// The single JSON object of one output line ending in a line feed; empty otherwise.
QJsonObject onlyLine(const QByteArray& output);

// A private tree of the test's own: runtime, configuration and data homes for the program, and
// the data directory path (not made).
class CollectorSandbox {
public:
    CollectorSandbox();
    QString root() const { return root_; }
    QString dataDirectory() const { return root_ + "/data"; }
    // The program's environment: only the sandbox's homes, no desktop bus, no ORV_DATA_DIR.
    QProcessEnvironment environment() const;

    ProgramRun run(const QStringList& arguments, const QByteArray& input = {}) const;
    ProgramRun run(const QString& program, const QStringList& arguments, const QByteArray& input,
                   const QProcessEnvironment& environment) const;

private:
    QTemporaryDir dir_;
    QString root_;
};

// A collector in service mode, waited for until it printed its ready line.
class RunningCollector {
public:
    RunningCollector(const CollectorSandbox& sandbox, const QStringList& arguments,
                     const QProcessEnvironment& environment,
                     const QString& program = collectorProgram());
    explicit RunningCollector(const CollectorSandbox& sandbox);
    ~RunningCollector();

    // True once the first line arrived within the time (the line is in out()). The defaults are far
    // above what a start or an end takes, even on a busy machine.
    bool waitReady(int timeoutMs = 60000);
    // Ends the collector as the session's end does; answers its exit code, -1 when it did not
    // end in time.
    int terminate(int timeoutMs = 60000);
    // Waits, with the event loop running, for the collector to end by itself; answers its exit
    // code, -1 when it did not end in time.
    int waitForExit(int timeoutMs = 60000);
    // Whether it still runs, how it ended otherwise, and what it wrote to standard error: for a
    // failure's message, when a request finds no collector.
    std::string describe();
    QByteArray out() const { return out_; }
    QByteArray err() const { return err_; }
    qint64 processId() const { return process_->processId(); }

private:
    void collect();
    std::unique_ptr<QProcess> process_;
    QByteArray out_;
    QByteArray err_;
};

}  // namespace orv::test
