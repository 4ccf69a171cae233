/*
 * Implements cloud parts that write the calls they receive to a shared log and answer from fields
 * the test sets, and hooks the service's real monitoring objects into the same log. RecordingCloud
 * builds the parts and hands ownership to its caller while keeping raw pointers for the test.
 * Completions are called before the method returns, except in syncNow when no answer is set. The
 * real objects are not told to report: an observer looks for them whenever the log is written or
 * taken.
 */
#include "service/tests/recording_cloud.h"

#include <stdexcept>

#include <QPointer>
#include <QSet>

#include "monitoring/discovery/automatic_printer_setup.h"
#include "monitoring/discovery/discovery.h"
#include "monitoring/memory_pressure.h"
#include "monitoring/monitor.h"
#include "service/tests/service_fixture.h"

namespace orv::test {

RecordingRegistration::RecordingRegistration(PartLog& log, CloudParts::BindingsResolver resolver)
    : log(log), resolver(std::move(resolver)) {
    log.add("registration built");
}
RecordingRegistration::~RecordingRegistration() { log.add("registration destroyed"); }
Result<QJsonObject> RecordingRegistration::initialize() {
    log.add("registration initialize");
    return QJsonObject();
}
// Counted rather than logged, so that polling does not fill the log. The count rises even when the
// check throws.
bool RecordingRegistration::isBusy() const {
    ++busyChecks;
    if (busyThrows) throw std::runtime_error("registration failed");
    return busy;
}
// The attempt is logged before its outcome is known, so a refused one leaves the same entry as a
// successful one.
bool RecordingRegistration::tryAcquire() {
    log.add("registration acquire");
    if (busy) return false;
    busy = true;
    return true;
}
void RecordingRegistration::release() {
    log.add("registration release");
    busy = false;
}
Result<QJsonObject> RecordingRegistration::credentials() const { return credential; }
Result<QJsonObject> RecordingRegistration::checkPrinterChange(const QString& printerId,
                                                              const QString& identity) const {
    changeChecks.append({printerId, identity});
    return change;
}
void RecordingRegistration::setReauthenticationRequired(bool required) {
    // The flag is written as a number: true gives "registration reauthentication 1".
    log.add(QString("registration reauthentication %1").arg(required));
}
void RecordingRegistration::setPrinterSupport(SupportPart* support) {
    log.add(support ? "registration support attached" : "registration support detached");
}
QJsonObject RecordingRegistration::forwardingRoute(const QString&) const {
    // Here the error is thrown, unlike in the methods that return a Result.
    if (routeError) throw *routeError;
    return route;
}

RecordingSync::RecordingSync(PartLog& log) : log(log) { log.add("sync built"); }
RecordingSync::~RecordingSync() { log.add("sync destroyed"); }
void RecordingSync::start() { log.add("sync start"); }
void RecordingSync::stop() { log.add("sync stop"); }
void RecordingSync::reschedule() { log.add("sync reschedule"); }
void RecordingSync::syncNow(Completion done) {
    log.add("sync now");
    if (syncAnswer) return done(*syncAnswer);
    // Only one completion is kept: a further call without a set answer replaces it, and the
    // earlier one is never called from here.
    pendingSync = std::move(done);
}
void RecordingSync::reportUpdateStatus(bool force) {
    log.add(force ? "sync report update status forced" : "sync report update status");
}
void RecordingSync::setSettingsHandler(SettingsHandler handler) {
    log.add("sync settings handler");
    settingsHandler = std::move(handler);
}

RecordingSupport::RecordingSupport(PartLog& log) : log(log) { log.add("support built"); }
RecordingSupport::~RecordingSupport() { log.add("support destroyed"); }
QJsonObject RecordingSupport::catalog() const { return {}; }
void RecordingSupport::provision(const QJsonObject&, Completion completion) {
    completion(QJsonObject{{"cached", true}});
}
Result<QJsonArray> RecordingSupport::credentialsFor(const QString&) const { return QJsonArray(); }
void RecordingSupport::cancel(const QString&) {}
void RecordingSupport::reset() { log.add("support reset"); }
void RecordingSupport::refresh(Completion done) {
    log.add("support refresh");
    done(refreshed);
}
void RecordingSupport::setGrant(const SupportGrant& grant) {
    log.add("support grant " + grant.origin);
}
void RecordingSupport::prepare(const SupportGrant& grant, Completion done) {
    log.add("support prepare " + grant.origin);
    done(QJsonObject{{"updated", false}});
}

std::unique_ptr<SupportPart> RecordingCloud::printerSupport(const PartContext&) {
    auto part = std::make_unique<RecordingSupport>(log);
    // The pointer is valid only as long as the caller keeps the part, and building another part
    // overwrites it.
    support = part.get();
    return part;
}
std::unique_ptr<RegistrationPart> RecordingCloud::registration(const PartContext&,
                                                               BindingsResolver resolver) {
    auto part = std::make_unique<RecordingRegistration>(log, std::move(resolver));
    registrationPart = part.get();
    return part;
}
std::unique_ptr<SyncPart> RecordingCloud::sync(const PartContext&, RegistrationPart&) {
    auto part = std::make_unique<RecordingSync>(log);
    syncPart = part.get();
    return part;
}

namespace {

// An empty name means the object is not one of the watched kinds; the observer relies on that to
// skip it.
QString partName(QObject* object) {
    if (qobject_cast<AutomaticPrinterSetup*>(object)) return "setup";
    if (qobject_cast<Monitor*>(object)) return "monitor";
    if (qobject_cast<Discovery*>(object)) return "discovery";
    if (qobject_cast<MemoryPressure*>(object)) return "pressure";
    return {};
}

}  // namespace

// The observer keeps references to the log and the root, so both must still exist whenever the log
// is written or taken.
void ServiceFixture::watchParts(RecordingCloud& cloudParts, QObject& root) {
    PartLog& log = cloudParts.log;
    // Shared ownership, because the observer and the destroyed handlers use this state long after
    // the function has returned.
    auto seen = std::make_shared<QSet<QObject*>>();
    auto monitor = std::make_shared<QPointer<Monitor>>();
    auto rounds = std::make_shared<int>(0);
    log.observers.push_back([&log, &root, seen, monitor, rounds] {
        // Searches the whole tree below the root, so objects nested in others are found too. One
        // that is created and destroyed between two observations leaves no trace.
        for (QObject* object : root.findChildren<QObject*>()) {
            const QString name = partName(object);
            if (name.isEmpty() || seen->contains(object)) continue;
            seen->insert(object);
            // Appends directly, since log.add would run the observers again and recurse without
            // end.
            log.entries.append(name + " built");
            // By the time destroyed is emitted the derived class is gone and a cast would fail, so
            // the name is captured now. Removing the address lets a later object at the same place
            // be logged as new.
            QObject::connect(object, &QObject::destroyed, [&log, seen, object, name] {
                seen->remove(object);
                log.entries.append(name + " destroyed");
            });
            if (auto* found = qobject_cast<Monitor*>(object)) *monitor = found;
        }
        // The QPointer turns null when the monitor dies, so stats is not called on a destroyed
        // object.
        if (*monitor) {
            const int now = (*monitor)->stats().value("rounds").toInt();
            // Catches up on the rounds since the last look: with 2 logged and 4 counted, two
            // entries are added.
            for (; *rounds < now; ++*rounds) log.entries.append("monitor round");
        }
    });
    // The prefix of the id tells who cancelled: "detect_5" is logged as "setup cancel detect_5",
    // and an id with neither prefix counts as the monitor's.
    recorder.onCancel = [&log](const QString& id) {
        const QString part = id.startsWith("discovery_") ? "discovery"
                             : id.startsWith("detect_")  ? "setup"
                                                         : "monitor";
        log.add(part + " cancel " + id);
    };
}

}  // namespace orv::test
