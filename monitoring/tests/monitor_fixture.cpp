/*
 * Sets up real stores in a scratch directory for the monitor tests, fills them with printers and
 * collects what a monitor on them emits. The constructor opens the database and the credential
 * store, addPrinter() writes to both, and makeMonitor() connects the signals to lists that the
 * tests compare. The two helpers at the end turn event and queue observations into plain numbers.
 */
#include "monitoring/tests/monitor_fixture.h"

#include <QDir>
#include <QEvent>
#include <QJsonDocument>

#include "core/platform/protected_file_backend.h"
#include "storage/tests/repository_fixture.h"

namespace orv::test {

namespace {

QString scratchTemplate() {
    return QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm/orv-monitor-XXXXXX")
                                     : QDir::tempPath() + QStringLiteral("/orv-monitor-XXXXXX");
}

}  // namespace

// The directory is the first member, so it is destroyed last, after the stores that keep their
// files in it.
MonitorFixture::MonitorFixture() : dir(scratchTemplate()) {
    base = QDir(dir.path()).canonicalPath();
    repository = std::make_unique<Repository>(path("data/printers.sqlite"));
    const QString root = path("data/credentials");
    credentials = std::make_unique<CredentialStore>(
        root, makeProtectedFileBackend(root, path("config/credential-key")));
}

QString MonitorFixture::path(const QString& relative) const {
    const QString full = base + "/" + relative;
    // Creates the parent directory only; the file or directory named by the path is left to
    // whoever opens it.
    QDir().mkpath(QFileInfo(full).path());
    return full;
}

QString MonitorFixture::shell(const QString& sql) const {
    return sqliteShell(repository->path(), sql);
}

void MonitorFixture::addPrinter(const QString& id, const QString& host, int port,
                                bool withCredentials, const QString& community) {
    // The id doubles as the credential reference, which is why the secret below is written under
    // the same id.
    expectOk(repository->savePrinter(printerConfig(id, host, port), id));
    if (!withCredentials) return;
    const QByteArray secret =
        QJsonDocument(QJsonObject{{"version", "2c"}, {"community", community}}).toJson();
    expectOk(credentials->write(id, SecureBytes(secret)));
}

QStringList MonitorFixture::addPrinters(int n, const QString& host, int port) {
    QStringList ids;
    for (int i = 0; i < n; ++i) {
        // Zero padding makes text order equal to number order up to p999, so tests can compare the
        // polled order with this list. Numbering starts at p000 on each call.
        ids.append(QString("p%1").arg(i, 3, 10, QChar('0')));
        addPrinter(ids.last(), host, port);
    }
    return ids;
}

std::unique_ptr<Monitor> MonitorFixture::makeMonitor(PollingAdapter& adapter) {
    // The monitor comes back unstarted, already connected. Its signal handlers write into this
    // fixture, which must therefore outlive it.
    auto monitor = std::make_unique<Monitor>(*repository, *credentials, adapter,
                                             [](const QString&) { return true; });
    QObject::connect(monitor.get(), &Monitor::snapshotRecorded,
                     [this](const QJsonObject& snapshot) { recorded.append(snapshot); });
    QObject::connect(monitor.get(), &Monitor::printerChanged,
                     [this](const QString& id) { changed.append(id); });
    QObject::connect(monitor.get(), &Monitor::storageError,
                     [this](const QString& code) { storageErrors.append(code); });
    QObject::connect(monitor.get(), &Monitor::alertsRaised,
                     [this](const QString& title, const QString& message) {
                         alerts.append({title, message});
                     });
    return monitor;
}

PostedCalls::PostedCalls(QObject* target) { target->installEventFilter(this); }

bool PostedCalls::eventFilter(QObject*, QEvent* event) {
    // Queued calls arrive as MetaCall events. They are counted on delivery, and returning false
    // lets them through to the target.
    if (event->type() == QEvent::MetaCall) ++count;
    return false;
}

QList<int> pagesSeen(const QList<int>& queuedAtRequest) {
    QList<int> pages;
    int previous = -1;
    // The launched printer has already left the queue, hence the + 1. For 120 printers the lengths
    // run 49 to 0, 49 to 0 and 19 to 0; each rise starts a page, which gives 50, 50, 20. Starting
    // from -1 makes the first request open a page too.
    for (int queued : queuedAtRequest) {
        if (queued > previous) pages.append(queued + 1);
        previous = queued;
    }
    return pages;
}

}  // namespace orv::test
