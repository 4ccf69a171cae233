/*
 * Decides what follows when a request's SNMP streams have been read: finish, ask for more streams,
 * or fetch a vendor web page. completePoll is built to run again on the same request. When it adds
 * streams it clears stageActive and returns without setting done, and the streams already present
 * tell the next run which stages to skip. readVendorPage likewise may be called repeatedly while
 * the page arrives, collecting it in request.body until the outcome goes to mergeVendorCounters.
 */
#include "monitoring/snmp/poll_completion.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>

#include "monitoring/catalog/bundled_profiles.h"
#include "monitoring/catalog/profile_match.h"
#include "monitoring/makers/pantum_counters.h"
#include "monitoring/makers/pantum_model.h"
#include "monitoring/makers/vendor_counter_merge.h"
#include "monitoring/makers/vendor_counters.h"
#include "monitoring/makers/vendor_page_request.h"
#include "monitoring/readings/readings_decoder.h"
#include "monitoring/snmp/snmp_session.h"
#include "monitoring/snmp/standard_oids.h"

namespace orv {
namespace {

constexpr qint32 kPantumBodyLimit = 262144;
constexpr qint32 kRicohBodyLimit = 524288;

// Matches the bare model name or the name followed by " series", in either case. Each thread
// compiles its own copy.
const QRegularExpression& cm270Pattern() {
    thread_local const QRegularExpression pattern(QStringLiteral("^CM270ADN(?: series)?$"),
                                                  QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

QString pantumStreamName(const char* suffix) {
    return QStringLiteral("pantum:") + QLatin1String(suffix);
}

// A stream that was not requested counts against the result, so true means each one was asked for
// and reported unsupported.
bool allPantumStreamsUnsupported(const PrinterRequest& request) {
    for (const char* suffix : kPantumCounterSuffixes) {
        const auto found = request.streams.find(pantumStreamName(suffix));
        if (found == request.streams.end() || !found->second->unsupported) return false;
    }
    return true;
}

void startVendorStage(PrinterRequest& request, const QString& vendor,
                      const NetworkSource& network) {
    request.vendor = vendor;
    request.bodyLimit = vendor == QLatin1String("ricoh") ? kRicohBodyLimit : kPantumBodyLimit;
    const qint64 timeLeft = request.deadlineMs - request.clock.elapsed();
    // With the time used up no request is started; the timeout is merged as the outcome of the
    // vendor stage.
    if (timeLeft <= 0) {
        mergeVendorCounters(request,
                            Error{QStringLiteral("timeout"), QStringLiteral("Printer deadline")});
        return;
    }
    request.reply = requestVendorPage(
        network(), request.config.value(QLatin1String("host")).toString(), vendor, timeLeft);
    // The extra byte lets an oversized page be noticed while Qt still buffers only a bounded
    // amount.
    request.reply->setReadBufferSize(request.bodyLimit + 1);
}

Result<QJsonObject> parseVendorPage(const PrinterRequest& request) {
    if (request.vendor == QLatin1String("ricoh")) {
        return parseRicohCounterPage(QString::fromUtf8(request.body));
    }
    // A body that is not a JSON object arrives at the parser as an empty object.
    return parsePantumBillingCounters(QJsonDocument::fromJson(request.body).object());
}

}  // namespace

void completePoll(PrinterRequest& request, const NetworkSource& network) {
    request.stageActive = true;
    Result<QJsonObject> decoded = decodeReadings(buildRawReadings(request));
    if (!decoded.ok()) {
        request.result = decoded.error();
        request.done = true;
        return;
    }
    const QJsonObject snapshot = decoded.value();
    // Stored before the next stage is chosen, so each early return below leaves a snapshot in
    // place; a later run replaces it.
    request.result = snapshot;
    const QJsonObject modelSection = snapshot.value(QLatin1String("model")).toObject();
    const QString model = modelSection.value(QLatin1String("value")).toString();

    QJsonObject catalog = loadBundledProfiles();
    const QJsonValue readerProfile = request.config.value(QLatin1String("readerProfile"));
    // A configured profile goes to the front of the list, followed by the first bundled one unless
    // both have the same id. The other bundled profiles take no part in the match.
    if (readerProfile.isObject()) {
        const QJsonObject profile = readerProfile.toObject();
        const QJsonArray shipped = catalog.value(QLatin1String("profiles")).toArray();
        const QJsonObject first = shipped.isEmpty() ? QJsonObject() : shipped.first().toObject();
        QJsonArray profiles{profile};
        if (first.value(QLatin1String("id")) != profile.value(QLatin1String("id"))) {
            profiles.append(first);
        }
        catalog.insert(QStringLiteral("profiles"), profiles);
    }
    // The stored object id is used only if the stored model equals the one just read, ignoring
    // case. Otherwise the query carries null, so an id from a different printer cannot steer the
    // match.
    const bool sameModel = request.config.value(QLatin1String("detectedModel"))
                               .toString()
                               .compare(model, Qt::CaseInsensitive) == 0;
    const QJsonObject query{
        {QStringLiteral("model"), model},
        {QStringLiteral("objectId"),
         sameModel ? request.config.value(QLatin1String("detectedObjectId")) : QJsonValue()}};
    const Result<QJsonObject> match = matchPrinterProfile(catalog, query);
    // A failed match is not an error: "generic" selects none of the reader branches below, though
    // the model name can still lead into one.
    const QString readerId = match.ok() ? match.value().value(QLatin1String("readerId")).toString()
                                        : QStringLiteral("generic");

    const QString pantumModel = pantumModelName(model);
    const bool cm270 = cm270Pattern().match(pantumModel).hasMatch();
    const bool modelAvailable =
        modelSection.value(QLatin1String("availability")).toString() == QLatin1String("available");

    // The input table is its own stage and comes before the Pantum counters, so such a printer
    // passes through here at least twice. The count check keeps the stage from repeating.
    if (cm270 && modelAvailable && request.streams.count(QStringLiteral("inputs")) == 0) {
        addReadingStream(request, QStringLiteral("inputs"), mib::prtInputEntry, false);
        request.stageActive = false;
        return;
    }
    // The "1.2" stream serves as the marker that the counter stage was already requested.
    if ((!pantumModel.isEmpty() || readerId == QLatin1String("pantum-snmp")) && modelAvailable &&
        request.streams.count(pantumStreamName("1.2")) == 0) {
        // Kept in the configuration so that the next run puts this profile first in the catalog.
        if (match.ok()) request.config.insert(QStringLiteral("readerProfile"), match.value());
        for (const char* suffix : kPantumCounterSuffixes) {
            addReadingStream(request, pantumStreamName(suffix),
                             QLatin1String(kPantumCounterPrefix) + QLatin1String(suffix), true);
        }
        request.stageActive = false;
        return;
    }
    if (readerId == QLatin1String("pantum-web") || cm270) {
        // The web page is a fallback for printers that answer none of the counter streams. If even
        // one was supported, or they were not requested because the model is unavailable, the poll
        // ends with the snapshot as it is.
        if (allPantumStreamsUnsupported(request)) {
            startVendorStage(request, QStringLiteral("pantum"), network);
        } else {
            request.done = true;
        }
        return;
    }
    if (readerId == QLatin1String("ricoh-web")) {
        startVendorStage(request, QStringLiteral("ricoh"), network);
        return;
    }
    request.done = true;
}

void readVendorPage(PrinterRequest& request) {
    QNetworkReply& reply = *request.reply;
    // Reads up to one byte past the limit: with 262000 bytes held and a limit of 262144, at most
    // 145 more are taken. That last byte is what shows the page to be too large.
    const qint64 room = qint64(request.bodyLimit) - request.body.size() + 1;
    if (room > 0) request.body.append(reply.read(room));
    // Checked before the finished test, so a complete reply that is too large or too late is
    // refused as well.
    if (request.body.size() > request.bodyLimit || request.pastDeadline()) {
        reply.abort();
        mergeVendorCounters(request, Error{QStringLiteral("size-or-time-limit"),
                                           QStringLiteral("Printer response exceeded limits")});
        return;
    }
    // The body is parsed only when whole; until then the bytes gathered so far wait in the
    // request.
    if (!reply.isFinished()) return;
    // Stands for network errors and for a status outside 200 to 299; a reply without a status
    // reads as 0 and falls here too.
    Result<QJsonObject> outcome =
        Error{QStringLiteral("http"), QStringLiteral("Printer counters unavailable")};
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply.error() == QNetworkReply::NoError && status >= 200 && status <= 299) {
        outcome = parseVendorPage(request);
    }
    mergeVendorCounters(request, outcome);
}

}  // namespace orv
