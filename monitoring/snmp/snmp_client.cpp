#include "monitoring/snmp/snmp_client.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <map>

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include "core/guarded_completion.h"
#include "monitoring/snmp/poll_completion.h"
#include "monitoring/snmp/printer_request.h"
#include "monitoring/snmp/snmp_runtime.h"
#include "monitoring/snmp/snmp_session.h"

namespace orv {
namespace {

constexpr int kTickMs = 20;

using Delivery = std::function<void(const QString&, Result<QJsonObject>)>;

// Lives on the client's thread and owns every open request.
class Worker : public QObject {
    Q_OBJECT

public:
    Worker(Delivery deliver, qint64 deadlineMs)
        : deliver_(std::move(deliver)), deadlineMs_(deadlineMs) {
        timer_ = new QTimer(this);
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setInterval(kTickMs);
        connect(timer_, &QTimer::timeout, this, [this] { tick(); });
    }

    // Deleted on its own thread as the thread ends. OpenSSL would free this thread's state
    // (Net-SNMP's errors and keys) only after the client has stopped waiting for the thread, and
    // loses it if the process exits meanwhile: it is freed here instead.
    ~Worker() override {
        shutdown();
        delete network_;
        network_ = nullptr;
        OPENSSL_thread_stop();
    }

    void begin(const QJsonObject& config, const QJsonObject& credentials) {
        const QString id = config.value(QLatin1String("id")).toString();
        auto request = std::make_unique<PrinterRequest>();
        request->deadlineMs = deadlineMs_;
        Result<bool> built = openPrinterRequest(*request, config, credentials);
        if (!built.ok()) {
            deliver_(id, built.error());
            return;
        }
        if (requests_.count(id) != 0) return;
        PrinterRequest& stored = *(requests_[id] = std::move(request));
        const QString host = hostAwaitingLookup(stored);
        if (!host.isEmpty()) {
            stored.hostLookupId = QHostInfo::lookupHost(
                host, this, [this, id](const QHostInfo& info) { hostResolved(id, info); });
        } else {
            watchSocket(id, stored);
        }
        // Restarting a running timer would push back the ticks of every open request.
        if (!timer_->isActive()) timer_->start();
    }

    void cancel(const QString& id) {
        if (requests_.count(id) != 0) {
            finish(id,
                   Error{QStringLiteral("cancelled"), QStringLiteral("Printer request cancelled")});
        }
    }

    void shutdown() {
        timer_->stop();
        notifiers_.clear();
        requests_.clear();
    }

private:
    void finish(const QString& id, Result<QJsonObject> result) {
        dropNotifier(id);
        requests_.erase(id);
        deliver_(id, std::move(result));
        if (requests_.empty()) timer_->stop();
    }

    // Net-SNMP's "udp:" transport is IPv4, as it would have resolved the name itself.
    void hostResolved(const QString& id, const QHostInfo& info) {
        auto found = requests_.find(id);
        if (found == requests_.end()) return;
        PrinterRequest& request = *found->second;
        request.hostLookupId = -1;
        const QList<QHostAddress> addresses = info.addresses();
        const auto ipv4 = std::find_if(
            addresses.begin(), addresses.end(),
            [](const QHostAddress& a) { return a.protocol() == QAbstractSocket::IPv4Protocol; });
        Result<bool> opened =
            ipv4 == addresses.end() || info.error() != QHostInfo::NoError
                ? Result<bool>(Error{QStringLiteral("snmp"),
                                     QStringLiteral("Cannot open native SNMP request")})
                : openResolvedPrinterRequest(request, ipv4->toString());
        if (!opened.ok()) {
            finish(id, opened.error());
            return;
        }
        watchSocket(id, request);
    }

    // Answers are read as they arrive, so a poll's next PDUs need not wait for a tick.
    void watchSocket(const QString& id, const PrinterRequest& request) {
        const int socket = snmpSocket(request);
        if (socket < 0) return;
        auto notifier = std::make_unique<QSocketNotifier>(socket, QSocketNotifier::Read);
        connect(notifier.get(), &QSocketNotifier::activated, this, [this, id] { readable(id); });
        notifiers_[id] = std::move(notifier);
    }

    // Unregistered before the session closes its socket, and deleted later, since this may run
    // in the notifier's own signal.
    void dropNotifier(const QString& id) {
        auto found = notifiers_.find(id);
        if (found == notifiers_.end()) return;
        found->second->setEnabled(false);
        found->second.release()->deleteLater();
        notifiers_.erase(found);
    }

    // A request that the SNMP pass does not own reads nothing: its notifier rests until the
    // tick finds it open again, or a late answer would wake the worker without end.
    bool serviceable(const PrinterRequest& request) const {
        return !request.done && !request.stageActive;
    }

    void readable(const QString& id) {
        auto found = requests_.find(id);
        if (found == requests_.end()) return;
        PrinterRequest& request = *found->second;
        if (!serviceable(request)) {
            notifiers_[id]->setEnabled(false);
            return;
        }
        snmpAnswerStep(request);
        if (!request.done && snmpPassFinished(request)) {
            completePoll(request, networkSource());
            // A further pass sends its first PDUs now rather than at the next tick.
            if (serviceable(request) && !snmpPassFinished(request)) snmpAnswerStep(request);
        }
        if (request.done) finish(id, request.result);
    }

    NetworkSource networkSource() {
        return [this]() -> QNetworkAccessManager& { return network(); };
    }

    QNetworkAccessManager& network() {
        if (network_ == nullptr) {
            network_ = new QNetworkAccessManager(this);
            // Printer addresses must never reach a proxy.
            network_->setProxy(QNetworkProxy::NoProxy);
        }
        return *network_;
    }

    void tick() {
        const NetworkSource source = networkSource();
        for (auto it = requests_.begin(); it != requests_.end();) {
            const QString id = it->first;
            PrinterRequest& request = *it->second;
            ++it;
            if (!request.done && !request.stageActive) {
                const auto notifier = notifiers_.find(id);
                if (notifier != notifiers_.end()) notifier->second->setEnabled(true);
                snmpServiceStep(request);
                if (!request.done && snmpPassFinished(request)) completePoll(request, source);
            }
            if (request.reply != nullptr && !request.done) readVendorPage(request);
            if (request.done) finish(id, request.result);
        }
    }

    Delivery deliver_;
    qint64 deadlineMs_;
    QTimer* timer_ = nullptr;
    QNetworkAccessManager* network_ = nullptr;
    std::map<QString, std::unique_ptr<PrinterRequest>> requests_;
    std::map<QString, std::unique_ptr<QSocketNotifier>> notifiers_;
};

}  // namespace

struct SnmpClient::Impl {
    QThread thread;
    Worker* worker = nullptr;
    std::map<QString, std::function<void(Result<QJsonObject>)>> pending;
    int capacity = 2;
};

SnmpClient::SnmpClient(QObject* parent) : SnmpClient(std::chrono::milliseconds(20000), parent) {}

SnmpClient::SnmpClient(std::chrono::milliseconds deadline, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>()) {
    startNetSnmp();
    // Completions still pending when the client goes are dropped with it.
    Delivery deliver = guardedCompletion(this, [this](QString id, Result<QJsonObject> result) {
        auto found = impl_->pending.find(id);
        if (found == impl_->pending.end()) return;
        // Taken out first, so the completion may ask again for the same printer.
        std::function<void(Result<QJsonObject>)> completion = std::move(found->second);
        impl_->pending.erase(found);
        completion(std::move(result));
    });
    impl_->worker = new Worker(std::move(deliver), deadline.count());
    impl_->worker->moveToThread(&impl_->thread);
    // The name shows in the process's thread list (at most 15 characters there).
    impl_->thread.setObjectName(QStringLiteral("orv-snmp-worker"));
    connect(&impl_->thread, &QThread::finished, impl_->worker, &QObject::deleteLater);
    impl_->thread.start(QThread::InheritPriority);
}

SnmpClient::~SnmpClient() {
    Worker* worker = impl_->worker;
    QMetaObject::invokeMethod(
        worker, [worker] { worker->shutdown(); }, Qt::BlockingQueuedConnection);
    impl_->thread.quit();
    impl_->thread.wait();
}

void SnmpClient::request(const QJsonObject& config, const QJsonObject& credentials,
                         std::function<void(Result<QJsonObject>)> completion) {
    const QString id = config.value(QLatin1String("id")).toString();
    if (impl_->pending.size() >= static_cast<std::size_t>(impl_->capacity) ||
        impl_->pending.count(id) != 0) {
        completion(Error{QStringLiteral("busy"),
                         QStringLiteral("Printer request already active or capacity reached")});
        return;
    }
    impl_->pending.emplace(id, std::move(completion));
    Worker* worker = impl_->worker;
    QMetaObject::invokeMethod(
        worker, [worker, config, credentials] { worker->begin(config, credentials); },
        Qt::QueuedConnection);
}

void SnmpClient::cancel(const QString& id) {
    Worker* worker = impl_->worker;
    QMetaObject::invokeMethod(
        worker, [worker, id] { worker->cancel(id); }, Qt::QueuedConnection);
}

void SnmpClient::setCapacity(int n) { impl_->capacity = std::clamp(n, 1, 2); }

}  // namespace orv

#include "snmp_client.moc"
