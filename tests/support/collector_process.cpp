/*
 * Runs the collector and other programs for tests inside a private directory tree, with an
 * environment built from nothing. CollectorSandbox sees a program through to its end and returns
 * its output in one piece. RunningCollector keeps a process alive, gathers its output in out_ and
 * err_ as it arrives, and kills it on destruction if it still runs.
 */
#include "tests/support/collector_process.h"

#include <signal.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include "tests/support/wait.h"

namespace orv::test {
namespace {

// Sets the mode explicitly to owner only (0700), because mkpath alone leaves it to the umask.
void makePrivateDirectory(const QString& path) {
    QDir().mkpath(path);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

}  // namespace

QString collectorProgram() { return QStringLiteral(ORV_COLLECTOR_PROGRAM); }

// Accepts exactly one line ended by a newline. Two lines, a missing newline or invalid JSON all
// give an empty object, the same as a line holding {}.
QJsonObject onlyLine(const QByteArray& output) {
    if (!output.endsWith('\n') || output.count('\n') != 1) return {};
    return QJsonDocument::fromJson(output).object();
}

// A short root: the endpoint's socket path under it must fit the 107 bytes of a socket address.
CollectorSandbox::CollectorSandbox()
    : dir_(QDir::tempPath() + "/orv-XXXXXX"), root_(QDir(dir_.path()).canonicalPath()) {
    for (const char* home : {"run", "config", "share", "home"}) {
        makePrivateDirectory(root_ + "/" + home);
    }
}

QProcessEnvironment CollectorSandbox::environment() const {
    // Starts empty, so nothing of the test's own environment reaches the program unless it is
    // inserted here.
    QProcessEnvironment environment;
    environment.insert("PATH", qEnvironmentVariable("PATH"));
    // A sanitized build's settings (the leak suppressions among them) reach the programs too.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (qEnvironmentVariableIsSet(name)) environment.insert(name, qEnvironmentVariable(name));
    }
    environment.insert("HOME", root_ + "/home");
    environment.insert("XDG_RUNTIME_DIR", root_ + "/run");
    environment.insert("XDG_CONFIG_HOME", root_ + "/config");
    environment.insert("XDG_DATA_HOME", root_ + "/share");
    return environment;
}

ProgramRun CollectorSandbox::run(const QStringList& arguments, const QByteArray& input) const {
    return run(collectorProgram(), arguments, input, environment());
}

ProgramRun CollectorSandbox::run(const QString& program, const QStringList& arguments,
                                 const QByteArray& input,
                                 const QProcessEnvironment& environment) const {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(root_);
    process.start(program, arguments);
    ProgramRun run;
    // Returns the untouched defaults when the program cannot be started.
    if (!process.waitForStarted(5000)) return run;
    process.write(input);
    // Gives the program end of file, without which one that reads its input to the end would wait
    // until the timeout.
    process.closeWriteChannel();
    // A crash counts as not finished, just like a timeout, so exitCode is meaningful only when
    // finished is true.
    run.finished = process.waitForFinished(15000) && process.exitStatus() == QProcess::NormalExit;
    if (!run.finished) {
        process.kill();
        process.waitForFinished(3000);
    }
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

RunningCollector::RunningCollector(const CollectorSandbox& sandbox, const QStringList& arguments,
                                   const QProcessEnvironment& environment, const QString& program)
    : process_(std::make_unique<QProcess>()) {
    process_->setProcessEnvironment(environment);
    process_->setWorkingDirectory(sandbox.root());
    // Connected before the start so that early output is not missed. The lambdas capture this, so
    // the object must stay at its address.
    QObject::connect(process_.get(), &QProcess::readyReadStandardOutput, [this] { collect(); });
    QObject::connect(process_.get(), &QProcess::readyReadStandardError, [this] { collect(); });
    process_->start(program, arguments);
}

RunningCollector::RunningCollector(const CollectorSandbox& sandbox)
    : RunningCollector(sandbox, {"--headless", "--data-dir", sandbox.dataDirectory()},
                       sandbox.environment()) {}

RunningCollector::~RunningCollector() {
    if (process_->state() == QProcess::NotRunning) return;
    process_->kill();
    process_->waitForFinished(3000);
}

// The first complete line on standard output means ready. The second test separates that from an
// early exit, though a process that printed a line and then ended still counts.
bool RunningCollector::waitReady(int timeoutMs) {
    return waitUntil(
               [this] { return out_.contains('\n') || process_->state() == QProcess::NotRunning; },
               timeoutMs) &&
           out_.contains('\n');
}

// Returns -1 on a timeout or a crash, and also for a process that has already ended, because
// waitForFinished reports false then; waitForExit covers that case.
int RunningCollector::terminate(int timeoutMs) {
    if (process_->state() == QProcess::Running) ::kill(pid_t(process_->processId()), SIGTERM);
    if (!process_->waitForFinished(timeoutMs) || process_->exitStatus() != QProcess::NormalExit) {
        return -1;
    }
    collect();
    return process_->exitCode();
}

int RunningCollector::waitForExit(int timeoutMs) {
    if (!waitUntil([this] { return process_->state() == QProcess::NotRunning; }, timeoutMs) ||
        process_->exitStatus() != QProcess::NormalExit) {
        return -1;
    }
    collect();
    return process_->exitCode();
}

std::string RunningCollector::describe() {
    // A wait of zero lets QProcess notice pending output or an exit without blocking, so the
    // description is current.
    process_->waitForFinished(0);
    collect();
    QByteArray state = "the collector runs";
    if (process_->state() == QProcess::NotRunning) {
        state = process_->exitStatus() == QProcess::CrashExit
                    ? "the collector was ended by a signal"
                    : "the collector exited with " + QByteArray::number(process_->exitCode());
    }
    return (state + "; its standard error: " + err_).toStdString();
}

// Reading drains the QProcess buffers, so repeated calls append only new bytes.
void RunningCollector::collect() {
    out_ += process_->readAllStandardOutput();
    err_ += process_->readAllStandardError();
}

}  // namespace orv::test
