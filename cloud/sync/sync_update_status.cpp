/*
 * Sends the update side's status to the cloud, one report at a time and apart from the contact
 * cycle. reportUpdateStatus skips a report that the cloud already has, and onUpdateStatusReply
 * either remembers what was delivered or starts a retry timer. While a report is under way or that
 * timer runs, further triggers are ignored. Generation counters and the registration binding tie a
 * reply to the source and registration it was sent for.
 */
#include <algorithm>

#include <QJsonDocument>
#include <QPointer>
#include <QUrl>

#include "cloud/client/cloud_transport.h"
#include "cloud/sync/sync_impl.h"
#include "core/secure_bytes.h"
#include "core/server_url.h"
#include "seams/registration_part.h"

namespace orv {

namespace {

constexpr qsizetype kStatusKeys = 6;
constexpr qsizetype kMaxStatusBytes = 8192;
constexpr std::int64_t kRepeatAfterContactMs = 1000;
constexpr std::int32_t kMaxAttempts = 4;
constexpr int kFirstRetryMs = 60'000;
constexpr int kLongestRetryMs = 300'000;

// A missing access state is not enough: it must read "allowed". A missing sign-out flag, however,
// does not block reports.
bool eligible(const QJsonObject& state) {
    return state.value("status") == QJsonValue("active") &&
           state.value("accessState") == QJsonValue("allowed") &&
           state.value("updateTargetSignedOut") != QJsonValue(true);
}

}  // namespace

void Sync::setUpdateStatusSource(std::function<QJsonObject()> provider,
                                 std::function<QString()> installedChannel,
                                 CloudTransport* transport) {
    Impl& d = *impl;
    d.updateStatusProvider = std::move(provider);
    d.installedChannelProvider = std::move(installedChannel);
    d.updateStatusTransport = transport;
    // A reply still under way for the old source now carries an outdated generation and is ignored
    // when it arrives.
    ++d.updateStatusGeneration;
    // New providers always get their first report through.
    d.lastUpdateStatusSignature.clear();
    // A timer left running would block the new source's first report.
    d.updateStatusRetryTimer.stop();
    d.updateStatusInFlight = false;
}

// With afterContact an unchanged status is sent again unless the last delivery was under a second
// ago; without it an unchanged status is never repeated.
void Sync::reportUpdateStatus(bool afterContact) {
    Impl& d = *impl;
    if (!d.updateStatusProvider || d.updateStatusInFlight || d.registration.isBusy() ||
        d.updateStatusRetryTimer.isActive()) {
        return;
    }
    // Nothing here fails a contact or changes the cloud state; a later trigger tries again.
    try {
        const QJsonObject stored = d.state();
        if (!eligible(stored)) return;
        const QJsonObject binding = d.binding();
        const QJsonObject status = d.updateStatusProvider();
        const QString channel = d.installedChannelProvider ? d.installedChannelProvider() : "";
        const QByteArray body = QJsonDocument(status).toJson(QJsonDocument::Compact);
        // A status with another number of keys, or too long, is dropped without starting a retry.
        if (status.size() != kStatusKeys || body.size() > kMaxStatusBytes) return;
        // Compact JSON contains no raw line feed, so the separator keeps body and channel from
        // running into each other.
        const QByteArray signature = body + '\n' + channel.toUtf8();
        if (binding == d.lastUpdateStatusBinding && signature == d.lastUpdateStatusSignature) {
            if (!afterContact) return;
            const std::int64_t now = d.clock().toMSecsSinceEpoch();
            // With the last delivery at 10,000 ms, a call at 10,400 is skipped and one at 11,000
            // is sent. A clock reading of 9,000 also sends, so a clock set back can't hold reports
            // up.
            if (now >= d.lastUpdateStatusTime &&
                now - d.lastUpdateStatusTime < kRepeatAfterContactMs) {
                return;
            }
        }
        QByteArray token = unwrap(d.registration.credentials()).value("token").toString().toUtf8();
        if (token.isEmpty()) return;
        const QUrl server = unwrap(validateServerUrl(stored.value("serverUrl").toString(), false));
        CloudTransport& transport =
            d.updateStatusTransport ? *d.updateStatusTransport : d.transport;
        // Set before the call because the transport may answer before it returns; set afterwards,
        // the flag would stay on with no reply left to clear it.
        d.updateStatusInFlight = true;
        const QPointer<Sync> guard(this);
        const std::uint64_t generation = d.updateStatusGeneration;
        const std::uint64_t authority = d.authorityGeneration;
        transport.postUpdateStatus(
            server, token, status, channel,
            [guard, binding, signature, generation, authority](Result<QJsonObject> result) {
                if (!guard) return;
                guard->impl->onUpdateStatusReply(result, binding, signature, generation, authority);
            });
        wipeByteArray(token);
    } catch (...) {
    }
}

void Sync::Impl::onUpdateStatusReply(const Result<QJsonObject>& result,
                                     const QJsonObject& sentBinding, const QByteArray& signature,
                                     std::uint64_t generation, std::uint64_t sentAuthority) {
    // The in-flight flag may already belong to a report of the newer source, so an outdated reply
    // must not clear it.
    if (generation != updateStatusGeneration) return;
    updateStatusInFlight = false;
    try {
        // A changed registration or a state that no longer wants reports ends the retries.
        if (authorityGeneration != sentAuthority || binding() != sentBinding ||
            !eligible(state())) {
            return;
        }
        if (!result.ok()) {
            // Failures wait 60, 120 and 240 s, then 300 s from the fourth on, where 60 << 3 = 480
            // is cut.
            updateStatusAttempts = std::min(updateStatusAttempts + 1, kMaxAttempts);
            updateStatusRetryTimer.start(
                std::min(kFirstRetryMs << (updateStatusAttempts - 1), kLongestRetryMs));
            return;
        }
        updateStatusAttempts = 0;
        // Stores what was sent, not what holds now. The follow-up report compares against it and
        // goes out only if something changed, which ends the chain.
        lastUpdateStatusSignature = signature;
        lastUpdateStatusBinding = sentBinding;
        lastUpdateStatusTime = clock().toMSecsSinceEpoch();
        // A status that changed while this report was under way goes out now.
        QTimer::singleShot(0, owner, [sync = owner] { sync->reportUpdateStatus(false); });
    } catch (...) {
    }
}

}  // namespace orv
