/*
 * Drives one import for the first peer that calls begin: hands out the manifest, passes secrets to
 * the engine and runs the activation or rollback. Handlers registered on the server forward to
 * Impl, which keeps the bound peer, the finished flag and two single-shot timers. Begin must come
 * first; imports may then repeat until the session ends.
 */
#include "storage/migration_session.h"

#include <QJsonDocument>
#include <QTimer>

#include "core/headers/error.h"
#include "core/ipc_server.h"
#include "core/secure_bytes.h"
#include "storage/upgrade.h"

namespace orv {
namespace {

constexpr qsizetype kImportLimit = 65536;

Error unavailable() { return {"migration-session", "Migration session is unavailable"}; }

[[noreturn]] void throwUnavailable() { throw unavailable(); }

[[noreturn]] void throwInvalidRequest() {
    throwError("invalid-input", "Invalid migration request");
}

// The cap covers the whole compact object, kind and id included, not the secret alone. Exactly
// three members are required, so an extra one is refused.
bool isImportShape(const QJsonObject& params) {
    return params.size() == 3 && params.value("kind").isString() && params.value("id").isString() &&
           params.value("secret").isObject() &&
           QJsonDocument(params).toJson(QJsonDocument::Compact).size() <= kImportLimit;
}

}  // namespace

struct MigrationSession::Impl {
    MigrationSession* session;
    Upgrade* engine;
    QJsonObject manifest;
    // Caller id of the peer that began; 0 until then, which is why a caller of 0 is refused.
    quint64 bound = 0;
    bool finished = false;
    QTimer idle;
    QTimer lifetime;

    void end() {
        if (finished) return;
        // Set before the signal, so a slot that leads back here cannot emit finished twice.
        finished = true;
        idle.stop();
        lifetime.stop();
        emit session->finished();
    }

    // Every method but begin is for the bound peer of a live session only.
    void checkAvailable(quint64 caller) const {
        if (finished || caller == 0 || caller != bound) throwUnavailable();
    }

    void begin(quint64 caller, const QJsonObject& params, const IpcServer::Reply& reply) {
        if (!params.isEmpty()) throwInvalidRequest();
        // A second begin is refused even when it comes from the bound peer.
        if (finished || bound != 0 || caller == 0) throwUnavailable();
        bound = caller;
        // Starting a running timer begins its period afresh. The lifetime timer is started once,
        // in the constructor, so steady requests cannot extend it.
        idle.start();
        reply(manifest);
    }

    void import(quint64 caller, const QJsonObject& params, const IpcServer::Reply& reply) {
        checkAvailable(caller);
        idle.start();
        if (!isImportShape(params)) {
            throwError("size-limit", "Migration credential chunk must be at most 64 KiB");
        }
        QByteArray text =
            QJsonDocument(params.value("secret").toObject()).toJson(QJsonDocument::Compact);
        SecureBytes secret(text);
        // The serialized secret is plain text in ordinary memory, so it is wiped once SecureBytes
        // has been built from it.
        wipeByteArray(text);
        reply(engine->importSecret(params.value("kind").toString(), params.value("id").toString(),
                                   std::move(secret)));
    }

    template <typename Operation>
    void conclude(quint64 caller, const QJsonObject& params, const IpcServer::Reply& reply,
                  Operation operation) {
        checkAvailable(caller);
        idle.start();
        if (!params.isEmpty()) throwInvalidRequest();
        Result<QJsonObject> result = operation(manifest);
        // Read before the result is moved into the reply. The reply goes first because ending
        // emits finished, on which migration mode schedules its exit; a failed operation leaves
        // the session open for another request.
        const bool succeeded = result.ok();
        reply(std::move(result));
        if (succeeded) end();
    }
};

MigrationSession::MigrationSession(Upgrade& engine, const QJsonObject& manifest, IpcServer& server,
                                   QObject* parent, MigrationTimings timings)
    : QObject(parent), impl_(std::make_unique<Impl>()) {
    Impl& state = *impl_;
    state.session = this;
    state.engine = &engine;
    state.manifest = manifest;
    // The timers stay members of Impl although they get a parent: impl_ is destroyed before the
    // QObject base, so they have left the child list before that base deletes its children.
    for (QTimer* timer : {&state.idle, &state.lifetime}) {
        timer->setParent(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this] { impl_->end(); });
    }
    state.idle.start(timings.idle);
    state.lifetime.start(timings.lifetime);

    // The server may outlive the session; a handler of a gone session answers as a finished one.
    const IpcServer::Guard gone{.gone = unavailable()};
    server.handleWithPeer(
        "migration.begin", this,
        [this](quint64 caller, const QJsonObject& params, IpcServer::Reply reply) {
            impl_->begin(caller, params, reply);
        },
        gone);
    server.handleWithPeer(
        "migration.import", this,
        [this](quint64 caller, const QJsonObject& params, IpcServer::Reply reply) {
            impl_->import(caller, params, reply);
        },
        gone);
    server.handleWithPeer(
        "migration.activate", this,
        [this](quint64 caller, const QJsonObject& params, IpcServer::Reply reply) {
            Upgrade* engine = impl_->engine;
            impl_->conclude(caller, params, reply,
                            [engine](const QJsonObject& m) { return engine->activate(m); });
        },
        gone);
    server.handleWithPeer(
        "migration.rollback", this,
        [this](quint64 caller, const QJsonObject& params, IpcServer::Reply reply) {
            Upgrade* engine = impl_->engine;
            impl_->conclude(caller, params, reply,
                            [engine](const QJsonObject& m) { return engine->rollback(m); });
        },
        gone);
    connect(&server, &IpcServer::peerClosed, this, [this](qulonglong closed) {
        // Other connections may come and go without ending the session.
        if (closed == impl_->bound && !impl_->finished) impl_->end();
    });
}

MigrationSession::~MigrationSession() = default;

}  // namespace orv
