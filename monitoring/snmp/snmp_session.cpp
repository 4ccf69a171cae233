/*
 * Opens Net-SNMP sessions for printer requests and drives them without blocking, either as one
 * query PDU or as a set of streams that each read a scalar or walk a subtree. Opening validates
 * the configuration, takes over the secrets and, when the host is a plain address, opens the
 * session; a host name leaves the request waiting until its address is supplied. Later service
 * steps read answers, whose callbacks only record state in the request or stream, and then send
 * whatever is due next. A version 3 session first has to learn its agent's engine ID, so its
 * streams or query wait for that. Closing wipes keys and drops user entries that no open session
 * needs. Session work runs under the process-wide SNMP mutex, which is not recursive, so callbacks
 * and the helpers called under it must not lock it again.
 */
#include "monitoring/snmp/snmp_session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QRegularExpression>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/library/snmpusm.h>

#include "core/clock.h"
#include "core/printer_config_validator.h"
#include "core/secure_bytes.h"
#include "core/utc_time.h"
#include "monitoring/catalog/bundled_profiles.h"
#include "monitoring/catalog/profile_match.h"
#include "monitoring/makers/pantum_counters.h"
#include "monitoring/snmp/snmp_runtime.h"
#include "monitoring/snmp/snmp_value.h"
#include "monitoring/snmp/standard_oids.h"

namespace orv {
namespace {

constexpr qsizetype kMaxQueryOids = 32;
constexpr qsizetype kMaxOidTextLength = 1024;
// These two budgets are shared by all streams of a request: the 5000th varbind is still accepted
// and the 5001st sets the limit flag, whichever stream it arrives on.
constexpr qint32 kMaxVarbinds = 5000;
constexpr qint64 kMaxValueBytes = 4194304;
// Applies to the summed value lengths of one query answer; names and JSON overhead are not
// counted.
constexpr qint64 kMaxQueryValueBytes = 65536;
constexpr long kBulkRepetitions = 20;
constexpr int kDefaultTimeoutMs = 2000;
constexpr int kMinTimeoutMs = 100;
constexpr int kMaxTimeoutMs = 5000;
constexpr int kPollRetries = 1;
// Far above the PDUs one request keeps in flight (one per stream).
constexpr int kMaxReadsPerTick = 64;

// With `single` set the OID is read by one GET; otherwise it is the root of a subtree that is
// walked until the agent leaves it.
struct FixedStream {
    const char* name;
    const QString& oid;
    bool single;
};
// The names become the keys of the request's stream map and of the raw readings, so changing one
// also changes what the decoding has to look up.
const FixedStream kFixedStreams[] = {
    {"model", mib::sysDescr, true},
    {"serial", mib::prtGeneralSerialNumber, false},
    {"supplies", mib::prtMarkerSuppliesEntry, false},
    {"counters", mib::prtMarkerEntry, false},
    {"status", mib::hrPrinterStatus, false},
    {"bits", mib::hrPrinterDetectedErrorState, false},
    {"alerts", mib::prtAlertEntry, false},
};

Error invalidRequest() {
    return Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid SNMP request")};
}
Error cannotOpen() {
    return Error{QStringLiteral("snmp"), QStringLiteral("Cannot open native SNMP request")};
}

// Matching one QRegularExpression from several threads is not documented as safe.
const QRegularExpression& oidPattern() {
    // Accepts dotted numbers with no leading dot and at least two parts: "1.3.6" passes, while
    // ".1.3.6", "1" and symbolic names do not. As no MIB modules are loaded, names could not be
    // resolved anyway.
    thread_local const QRegularExpression pattern(QStringLiteral("^[012](?:\\.[0-9]+)+$"));
    return pattern;
}

// `name` must have room for MAX_OID_LEN parts. `length` goes into Net-SNMP as that capacity and
// comes back as the number of parts parsed, so it has to be set before the call.
bool parseOid(const QString& text, oid* name, size_t* length) {
    if (text.size() > kMaxOidTextLength || !oidPattern().match(text).hasMatch()) return false;
    // The pattern has admitted nothing but ASCII digits and dots, so the conversion to Latin-1
    // loses nothing.
    const QByteArray bytes = text.toLatin1();
    *length = MAX_OID_LEN;
    return snmp_parse_oid(bytes.constData(), name, length) != nullptr && *length <= MAX_OID_LEN;
}

// On failure the PDU still belongs to the caller, who must free it.
bool appendOid(netsnmp_pdu* pdu, const QString& text) {
    oid name[MAX_OID_LEN];
    size_t length = 0;
    if (!parseOid(text, name, &length)) return false;
    return snmp_add_null_var(pdu, name, length) != nullptr;
}

// A missing or non-integer value becomes 2000 ms before clamping; 50 is raised to 100 and 9000 is
// lowered to 5000.
int clampedTimeoutMs(const QJsonValue& value) {
    return std::clamp(value.toInt(kDefaultTimeoutMs), kMinTimeoutMs, kMaxTimeoutMs);
}

// QHostAddress parses literal addresses and does no lookup, so a host name gives a null address
// here.
bool isAddress(const QString& host) { return !QHostAddress(host).isNull(); }

bool isReport(const netsnmp_pdu* pdu) { return pdu != nullptr && pdu->command == SNMP_MSG_REPORT; }

// Secrets and security settings taken from the credentials; the checks of the session build.
Result<std::unique_ptr<SessionSecrets>> readSecrets(const QString& version,
                                                    const QJsonObject& credentials) {
    auto secrets = std::make_unique<SessionSecrets>();
    auto text = [&](const char* key) { return credentials.value(QLatin1String(key)).toString(); };
    if (version != QLatin1String("3")) {
        // The temporary UTF-8 copy is wiped as soon as the SecureBytes buffer has been built from
        // it, so the early return below leaves no copy in this array.
        QByteArray community = text("community").toUtf8();
        secrets->community = SecureBytes(community);
        wipeByteArray(community);
        if (secrets->community.empty()) return invalidRequest();
        return secrets;
    }
    secrets->username = text("username");
    secrets->securityLevel = text("securityLevel");
    secrets->authProtocol = text("authProtocol");
    secrets->privProtocol = text("privProtocol");
    QByteArray authKey = text("authKey").toUtf8();
    QByteArray privKey = text("privKey").toUtf8();
    secrets->authKey = SecureBytes(authKey);
    secrets->privKey = SecureBytes(privKey);
    wipeByteArray(authKey);
    wipeByteArray(privKey);
    const bool withPrivacy = secrets->securityLevel == QLatin1String("authPriv");
    // Key lengths are counted in UTF-8 bytes, not characters. The accepted levels are authNoPriv
    // and authPriv; later code relies on this and treats whatever is not authPriv as authNoPriv.
    if (secrets->username.isEmpty() || secrets->authKey.size() < 8 ||
        (!withPrivacy && secrets->securityLevel != QLatin1String("authNoPriv")) ||
        (secrets->authProtocol != QLatin1String("sha") &&
         secrets->authProtocol != QLatin1String("sha256"))) {
        return invalidRequest();
    }
    // The privacy key and protocol are checked only for authPriv; with authNoPriv they may be
    // empty.
    if (withPrivacy &&
        (secrets->privKey.size() < 8 || secrets->privProtocol != QLatin1String("aes"))) {
        return invalidRequest();
    }
    return secrets;
}

// The key buffers of a session structure on the stack, wiped whatever way the build ends.
struct StackSessionGuard {
    // Held by reference, so the guard must be declared after the structure it protects; it is then
    // destroyed first, while the buffers still exist.
    netsnmp_session& session;
    ~StackSessionGuard() {
        // The whole arrays are wiped rather than the stated lengths, because a failed key
        // derivation may have left bytes beyond what the length field says.
        cleanseMemory(session.securityAuthKey, sizeof session.securityAuthKey);
        cleanseMemory(session.securityPrivKey, sizeof session.securityPrivKey);
        session.securityAuthKeyLen = 0;
        session.securityPrivKeyLen = 0;
    }
};

// Fills the security part of the session structure; the pass phrases become Ku keys here.
Result<bool> applySecurity(netsnmp_session& session, const QString& version,
                           const SessionSecrets& secrets, QByteArray& username) {
    if (version != QLatin1String("3")) {
        session.version = version == QLatin1String("1") ? SNMP_VERSION_1 : SNMP_VERSION_2c;
        // Points into the secrets' own buffer without copying, so the secrets must stay alive
        // until the session has been opened. The cast is needed because the Net-SNMP field is not
        // const.
        session.community = reinterpret_cast<u_char*>(const_cast<char*>(secrets.community.data()));
        session.community_len = secrets.community.size();
        return true;
    }
    session.version = SNMP_VERSION_3;
    // The session structure borrows this buffer, which is why the caller supplies it: a local
    // array here would be gone before the open reads the name.
    username = secrets.username.toUtf8();
    session.securityName = username.data();
    session.securityNameLen = static_cast<size_t>(username.size());
    const bool withPrivacy = secrets.securityLevel == QLatin1String("authPriv");
    session.securityLevel = withPrivacy ? SNMP_SEC_LEVEL_AUTHPRIV : SNMP_SEC_LEVEL_AUTHNOPRIV;
    if (secrets.authProtocol == QLatin1String("sha256")) {
        session.securityAuthProto = usmHMAC192SHA256AuthProtocol;
        session.securityAuthProtoLen = OID_LENGTH(usmHMAC192SHA256AuthProtocol);
    } else {
        session.securityAuthProto = usmHMACSHA1AuthProtocol;
        session.securityAuthProtoLen = OID_LENGTH(usmHMACSHA1AuthProtocol);
    }
    // An in-out value: the capacity of the key buffer before generate_Ku, the length of the
    // derived key after it.
    session.securityAuthKeyLen = USM_AUTH_KU_LEN;
    if (generate_Ku(session.securityAuthProto, static_cast<u_int>(session.securityAuthProtoLen),
                    secrets.authKey.bytes(), secrets.authKey.size(), session.securityAuthKey,
                    &session.securityAuthKeyLen) != SNMPERR_SUCCESS) {
        return cannotOpen();
    }
    if (withPrivacy) {
        session.securityPrivProto = usmAESPrivProtocol;
        session.securityPrivProtoLen = OID_LENGTH(usmAESPrivProtocol);
        session.securityPrivKeyLen = USM_PRIV_KU_LEN;
        // The privacy pass phrase is hashed with the authentication protocol too, as USM
        // prescribes; AES is the cipher and has no hash of its own.
        if (generate_Ku(session.securityAuthProto, static_cast<u_int>(session.securityAuthProtoLen),
                        secrets.privKey.bytes(), secrets.privKey.size(), session.securityPrivKey,
                        &session.securityPrivKeyLen) != SNMPERR_SUCCESS) {
            return cannotOpen();
        }
    }
    return true;
}

// Net-SNMP runs these callbacks from inside its read, timeout and close calls, so the SNMP mutex
// is already held when they start. They return 1 to tell the library that the answer has been
// dealt with.
int onStreamResponse(int operation, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic);
int onQueryResponse(int operation, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic);
int onEngineResponse(int operation, netsnmp_session* session, int, netsnmp_pdu* pdu, void* magic);

// Asks for what follows the stream's cursor, or for the cursor itself with a GET. The caller holds
// the SNMP mutex and makes sure that no PDU of this stream is in flight. Each failure finishes the
// stream without marking it complete, so one stream that cannot send does not stop the others.
void sendNext(ReadingStream& stream) {
    PrinterRequest& request = *stream.request;
    // SNMPv1 has no GETBULK, so its walks move on by one name per exchange, where later versions
    // ask for up to 20.
    const int type = stream.single    ? SNMP_MSG_GET
                     : request.snmpV1 ? SNMP_MSG_GETNEXT
                                      : SNMP_MSG_GETBULK;
    netsnmp_pdu* pdu = snmp_pdu_create(type);
    if (pdu == nullptr) {
        stream.outstanding = false;
        stream.finished = true;
        return;
    }
    if (type == SNMP_MSG_GETBULK) {
        pdu->non_repeaters = 0;
        pdu->max_repetitions = kBulkRepetitions;
    }
    if (!appendOid(pdu, stream.cursor)) {
        snmp_free_pdu(pdu);
        stream.outstanding = false;
        stream.finished = true;
        return;
    }
    // Set before the send, so that a callback clearing the flag is not overwritten afterwards.
    stream.outstanding = true;
    // A successful send passes the PDU to the library; on 0 it is still ours and must be freed.
    // The stream's address goes along as callback data, so the stream has to outlive the session
    // or at least this PDU.
    if (snmp_sess_async_send(request.session, pdu, onStreamResponse, &stream) == 0) {
        snmp_free_pdu(pdu);
        stream.outstanding = false;
        stream.finished = true;
    }
}

// The query PDU; its errors become the request's result.
Result<bool> sendQuery(PrinterRequest& request) {
    netsnmp_pdu* pdu = snmp_pdu_create(request.queryNext ? SNMP_MSG_GETNEXT : SNMP_MSG_GET);
    if (pdu == nullptr) {
        return Error{QStringLiteral("snmp"), QStringLiteral("Cannot create printer request")};
    }
    // The OIDs go in the order of `queryOids`, on which the answer handler depends when it pairs
    // varbinds with them by position.
    for (const QJsonValue& entry : request.queryOids) {
        if (!appendOid(pdu, entry.toString())) {
            snmp_free_pdu(pdu);
            return Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid OID")};
        }
    }
    // A version 3 session sends only after its agent's engine ID is known.
    if (request.discovery != EngineDiscovery::NotNeeded &&
        request.discovery != EngineDiscovery::Done) {
        // The PDU was built just to check the OIDs, so a malformed one is reported at once and not
        // after discovery. The service step calls this function again when the session is ready
        // and builds it anew.
        snmp_free_pdu(pdu);
        request.queryPending = true;
        return true;
    }
    request.queryPending = false;
    if (snmp_sess_async_send(request.session, pdu, onQueryResponse, &request) == 0) {
        snmp_free_pdu(pdu);
        return Error{QStringLiteral("snmp"), QStringLiteral("Cannot send printer request")};
    }
    return true;
}

// RFC 3414 discovery without blocking: an unauthenticated, empty GET that the agent answers with
// a Report carrying its engine ID. Net-SNMP's own probe waits for that answer in a select loop.
void sendEngineProbe(PrinterRequest& request) {
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
    if (pdu == nullptr) {
        request.discovery = EngineDiscovery::Failed;
        return;
    }
    pdu->version = SNMP_VERSION_3;
    pdu->securityModel = SNMP_SEC_MODEL_USM;
    pdu->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    // Allocated on the heap because freeing the PDU also frees its security name; a string literal
    // must not be put here.
    pdu->securityName = strdup("");
    pdu->securityNameLen = 0;
    // Has to precede the send, since the callback ignores everything that comes in any state other
    // than Outstanding.
    request.discovery = EngineDiscovery::Outstanding;
    if (snmp_sess_async_send(request.session, pdu, onEngineResponse, &request) == 0) {
        snmp_free_pdu(pdu);
        request.discovery = EngineDiscovery::Failed;
    }
}

// Copies the agent's engine ID into the session and notes that the probe was answered. The user
// entry is not created here but in finishEngineDiscovery, once the library's read call has
// returned.
int onEngineResponse(int operation, netsnmp_session* session, int, netsnmp_pdu* pdu, void* magic) {
    auto& request = *static_cast<PrinterRequest*>(magic);
    // The first callback moves the state on, so the second delivery of the same Report stops here.
    if (request.discovery != EngineDiscovery::Outstanding) return 1;
    switch (operation) {
        case NETSNMP_CALLBACK_OP_RESEND:
            return 1;
        // The Report comes as a security error first, then once more as a received message.
        case NETSNMP_CALLBACK_OP_SEC_ERROR:
        case NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE:
            if (pdu == nullptr) {
                request.discovery = EngineDiscovery::Failed;
                return 1;
            }
            // An ID the library has already stored is kept. If none is stored and the copy fails,
            // the length stays 0 and finishEngineDiscovery turns the answer into a failure.
            if (session != nullptr && session->securityEngineIDLen == 0 &&
                pdu->securityEngineIDLen != 0 && pdu->securityEngineID != nullptr) {
                // Taken from malloc because the session releases this pointer with free when it
                // closes.
                auto* engine = static_cast<u_char*>(malloc(pdu->securityEngineIDLen));
                if (engine != nullptr) {
                    memcpy(engine, pdu->securityEngineID, pdu->securityEngineIDLen);
                    session->securityEngineID = engine;
                    session->securityEngineIDLen = pdu->securityEngineIDLen;
                }
            }
            request.discovery = EngineDiscovery::Answered;
            return 1;
        // Timeouts, send failures and a closing session end up here; the service step then ends
        // the query or finishes the streams.
        default:
            request.discovery = EngineDiscovery::Failed;
            return 1;
    }
}

// After an answered probe: the user entry with the keys localised to the agent's engine.
void finishEngineDiscovery(PrinterRequest& request) {
    netsnmp_session* session = snmp_sess_session(request.session);
    if (session == nullptr || session->securityEngineIDLen == 0) {
        request.discovery = EngineDiscovery::Failed;
        return;
    }
    // The context engine ID gets an allocation of its own, because the session frees both pointers
    // separately. An ID that is already set is left alone.
    if (session->contextEngineIDLen == 0) {
        auto* context = static_cast<u_char*>(malloc(session->securityEngineIDLen));
        if (context != nullptr) {
            memcpy(context, session->securityEngineID, session->securityEngineIDLen);
            session->contextEngineID = context;
            session->contextEngineIDLen = session->securityEngineIDLen;
        }
    }
    // The keys can be localised only now, since localisation mixes the engine ID into the Ku keys.
    // Done is what allows the service step to send the first real PDUs.
    request.discovery = create_user_from_session(session) == SNMPERR_SUCCESS
                            ? EngineDiscovery::Done
                            : EngineDiscovery::Failed;
}

// Stores the values of one answer and decides whether the stream goes on. `finished` stops further
// sending, while `complete` says that the end was reached properly; a stream finished without it
// keeps the values read so far.
void handleStreamAnswer(ReadingStream& stream, int operation, netsnmp_pdu* pdu) {
    PrinterRequest& request = *stream.request;
    // A Report (unknown user, wrong digest, ...) tells that the agent refused us: no answer.
    if (operation != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || pdu == nullptr || isReport(pdu)) {
        stream.finished = true;
        return;
    }
    if (pdu->errstat != SNMP_ERR_NOERROR) {
        const netsnmp_variable_list* only = pdu->variables;
        // SNMPv1 reports a missing name as an error on the whole PDU. It is believed only if the
        // answer echoes exactly the one name that was asked, still with a null value; any other
        // error status finishes the stream as incomplete.
        if (request.snmpV1 && pdu->errstat == SNMP_ERR_NOSUCHNAME && pdu->errindex == 1 &&
            only != nullptr && only->next_variable == nullptr && only->type == ASN_NULL) {
            const QString name = oidText(only->name, only->name_length);
            if (stream.single && name == stream.baseOid) {
                if (stream.values.isEmpty()) stream.unsupported = true;
                request.reachable = true;
            } else if (!stream.single && name == stream.cursor) {
                // SNMPv1 has no endOfMibView: noSuchName for a GETNEXT is the end of the walk.
                stream.complete = true;
                request.reachable = true;
            }
        }
        stream.finished = true;
        return;
    }
    // An answer without an error status proves that the agent is there, even if it holds no
    // varbinds or its values are refused below.
    request.reachable = true;
    bool stored = false;
    // Each name must pass the one before it: the stream's cursor, parsed once per answer, then
    // the previous varbind's name as it came. A cursor that would not parse ends the stream at
    // the next varbind, as it always has.
    oid cursor[MAX_OID_LEN];
    size_t cursorLength = 0;
    // A GET needs no ordering check, so its cursor is not parsed.
    bool cursorValid = stream.single || parseOid(stream.cursor, cursor, &cursorLength);
    for (netsnmp_variable_list* varbind = pdu->variables; varbind != nullptr;
         varbind = varbind->next_variable) {
        if (varbind->type == SNMP_ENDOFMIBVIEW) {
            stream.finished = true;
            stream.complete = true;
            break;
        }
        // These exceptions mark the stream unsupported only if it holds no value yet; after some
        // values they just end it as incomplete.
        if (varbind->type == SNMP_NOSUCHOBJECT || varbind->type == SNMP_NOSUCHINSTANCE) {
            stream.finished = true;
            if (stream.values.isEmpty()) stream.unsupported = true;
            break;
        }
        ++request.varbindCount;
        request.valueBytes += static_cast<qint64>(varbind->val_len);
        // Checked before the value is converted or stored, so the varbind that crosses a limit is
        // dropped. The flag makes the next service step finish the other streams as well.
        if (request.varbindCount > kMaxVarbinds || request.valueBytes > kMaxValueBytes) {
            request.limitExceeded = true;
            stream.finished = true;
            break;
        }
        const QString name = oidText(varbind->name, varbind->name_length);
        if (name != stream.baseOid && !name.startsWith(stream.baseOid + QLatin1Char('.'))) {
            stream.finished = true;
            stream.complete = true;
            break;
        }
        // Names must strictly increase. An agent that repeats a name or steps back would otherwise
        // keep the walk going round until a limit or the deadline cut it.
        if (!stream.single && (!cursorValid || snmp_oid_compare(varbind->name, varbind->name_length,
                                                                cursor, cursorLength) <= 0)) {
            stream.finished = true;
            break;
        }
        const std::optional<QJsonValue> value = varbindToJson(*varbind, OctetForm::Octets);
        if (!value) {
            stream.finished = true;
            break;
        }
        stream.values.insert(name, *value);
        // Moved only after the value has been accepted, so the next PDU continues from the last
        // stored name. If a bulk answer stores 20 names, the following request starts after the
        // 20th.
        stream.cursor = name;
        if (!stream.single) {
            // The name is within the stream's subtree, so only its length could fail a parse.
            std::copy(varbind->name, varbind->name + varbind->name_length, cursor);
            cursorLength = varbind->name_length;
            cursorValid = name.size() <= kMaxOidTextLength;
        }
        stored = true;
    }
    // One answer settles a GET. This replaces a `complete` set in the loop: an end-of-view mark or
    // a name outside the base stores nothing, so the scalar does not count as complete.
    if (stream.single) {
        stream.finished = true;
        stream.complete = stored && !stream.unsupported;
    } else if (!stored && !stream.finished) {
        stream.finished = true;
    }
}

// Filters what reaches handleStreamAnswer. A resend notice leaves `outstanding` set because the
// PDU is still in flight; any other operation clears it, which lets the service step send the next
// one.
int onStreamResponse(int operation, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic) {
    auto& stream = *static_cast<ReadingStream*>(magic);
    if (operation == NETSNMP_CALLBACK_OP_RESEND) return 1;
    stream.outstanding = false;
    // Net-SNMP reports a refused request twice (security error, then the Report), and a stream
    // cut by the deadline or a limit takes no late answers.
    if (stream.finished) return 1;
    handleStreamAnswer(stream, operation, pdu);
    return 1;
}

// Whatever the outcome, the first call that is not a resend notice ends the request. `result` is
// replaced only by a full answer or a specific error; on a timeout, Report or error status it
// keeps its earlier value, which is the constructor's timeout error.
int onQueryResponse(int operation, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic) {
    auto& request = *static_cast<PrinterRequest*>(magic);
    if (operation == NETSNMP_CALLBACK_OP_RESEND || request.done) return 1;
    request.done = true;
    if (operation != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || pdu == nullptr || isReport(pdu) ||
        pdu->errstat != SNMP_ERR_NOERROR) {
        return 1;
    }
    const qsizetype requested = request.queryOids.size();
    QJsonObject answer;
    qint64 valueBytes = 0;
    qsizetype index = 0;
    for (netsnmp_variable_list* varbind = pdu->variables; varbind != nullptr;
         varbind = varbind->next_variable, ++index) {
        valueBytes += static_cast<qint64>(varbind->val_len);
        // More varbinds than OIDs asked for count as exceeding the limits too; this check also
        // keeps `index` valid for the lookup below.
        if (index >= requested || valueBytes > kMaxQueryValueBytes) {
            request.result =
                Error{QStringLiteral("size-limit"), QStringLiteral("SNMP response exceeds limits")};
            return 1;
        }
        const std::optional<QJsonValue> value = varbindToJson(*varbind, OctetForm::Text);
        if (!value) {
            request.result =
                Error{QStringLiteral("unsupported"), QStringLiteral("SNMP value unsupported")};
            return 1;
        }
        // A GETNEXT answer is keyed by the name the agent returned, as it differs from the one
        // asked. A GET answer is keyed by the caller's own text, so the caller finds it under the
        // same spelling.
        const QString key = request.queryNext ? oidText(varbind->name, varbind->name_length)
                                              : request.queryOids.at(index).toString();
        answer.insert(key, *value);
    }
    // A short answer is not delivered in part: with three OIDs asked and two varbinds received,
    // the result stays as it was.
    if (index == requested) request.result = answer;
    return 1;
}

// Reads one answer if one is ready on the session's socket, without waiting.
bool readOneReadyAnswer(void* session) {
    int descriptors = 0;
    int block = 0;
    timeval timeout{0, 0};
    netsnmp_large_fd_set readable;
    // Net-SNMP's large set can grow, so a socket number of FD_SETSIZE or more still fits; that is
    // also why it must be cleaned up below.
    netsnmp_large_fd_set_init(&readable, FD_SETSIZE);
    snmp_sess_select_info2(session, &descriptors, &readable, &timeout, &block);
    // A separate value is used because the call above may write the library's next retransmission
    // time into `timeout`, and selecting with that would block the worker while it holds the
    // mutex.
    timeval zero{0, 0};
    const bool ready = descriptors > 0 && netsnmp_large_fd_set_select(descriptors, &readable,
                                                                      nullptr, nullptr, &zero) > 0;
    if (ready) snmp_sess_read2(session, &readable);
    netsnmp_large_fd_set_cleanup(&readable);
    return ready;
}

// Every answer that is ready, since each read takes one datagram and the streams' answers arrive
// together. Bounded, so an agent that floods its socket cannot hold the worker from the others.
void readReadyAnswers(void* session) {
    for (int reads = 0; reads < kMaxReadsPerTick; ++reads) {
        if (!readOneReadyAnswer(session)) return;
    }
}

// Creates the streams without sending, since a version 3 session cannot send yet. Mapped and maker
// counters are scalars read by GET, and their "mapped:" and "pantum:" prefixes keep them apart
// from the fixed names.
void createPollStreams(PrinterRequest& request) {
    for (const FixedStream& fixed : kFixedStreams) {
        addReadingStream(request, QLatin1String(fixed.name), fixed.oid, fixed.single);
    }
    const QJsonObject counterOids = request.config.value(QLatin1String("counterOids")).toObject();
    for (const char* name : {"color", "mono", "total"}) {
        const QString oidText = counterOids.value(QLatin1String(name)).toString();
        if (!oidText.isEmpty()) {
            addReadingStream(request, QStringLiteral("mapped:") + QLatin1String(name), oidText,
                             true);
        }
    }
    const QJsonObject readerProfile =
        request.config.value(QLatin1String("readerProfile")).toObject();
    // The maker's counters are requested only if the profile names this reader, so other printers
    // are not asked for them.
    if (readerProfile.value(QLatin1String("readerId")).toString() == QLatin1String("pantum-snmp")) {
        for (const char* suffix : kPantumCounterSuffixes) {
            addReadingStream(request, QStringLiteral("pantum:") + QLatin1String(suffix),
                             QLatin1String(kPantumCounterPrefix) + QLatin1String(suffix), true);
        }
    }
}

// Steps of the session build that run under the SNMP mutex.
Result<bool> openSession(PrinterRequest& request, const QString& address) {
    std::lock_guard<std::mutex> lock(netSnmpMutex());
    const QString version = request.config.value(QLatin1String("version")).toString();
    const int port = request.config.value(QLatin1String("port")).toInt();
    // A colon in the address marks IPv6, whose text is put in brackets so that the port's colon
    // stays distinct.
    const QString peer = address.contains(QLatin1Char(':'))
                             ? QStringLiteral("udp6:[%1]:%2").arg(address).arg(port)
                             : QStringLiteral("udp:%1:%2").arg(address).arg(port);
    // The settings borrow this array and `username`, so both are declared here to last until the
    // session is open.
    QByteArray peerName = peer.toUtf8();
    QByteArray username;

    netsnmp_session settings;
    snmp_sess_init(&settings);
    StackSessionGuard guard{settings};
    settings.peername = peerName.data();
    // Net-SNMP counts in microseconds: 2000 ms becomes 2,000,000. With one retry, an unanswered
    // poll PDU takes about 4 s to fail.
    settings.timeout = static_cast<long>(request.requestTimeoutMs) * 1000L;
    settings.retries = request.queryMode ? request.requestRetries : kPollRetries;
    Result<bool> security = applySecurity(settings, version, *request.secrets, username);
    if (!security.ok()) {
        request.secrets.reset();
        return security;
    }
    // Net-SNMP would otherwise find a version 3 agent's engine ID with a blocking exchange of
    // timeout x (retries + 1) under this mutex (Debian's 5.9.3 does it inside every send until
    // it succeeds). The open clears the flag, so it is set again below.
    if (version == QLatin1String("3")) settings.flags |= SNMP_FLAGS_DONT_PROBE;
    void* session = snmp_sess_open(&settings);
    // The session holds its own copies now; ours are wiped at once.
    settings.community = nullptr;
    settings.community_len = 0;
    request.secrets.reset();
    if (session == nullptr) return cannotOpen();
    request.session = session;
    // Registered as soon as it is open, so that another request closing meanwhile finds this
    // session in the list and leaves its user entry in place.
    openSnmpSessions().push_back(session);

    if (version == QLatin1String("3")) {
        snmp_sess_session(session)->flags |= SNMP_FLAGS_DONT_PROBE;
        sendEngineProbe(request);
    }
    // Right after a version 3 probe this checks the OIDs and leaves the query pending. An error
    // returned here leaves the session open; it is closed when the request is destroyed.
    if (request.queryMode) return sendQuery(request);
    createPollStreams(request);
    if (request.discovery == EngineDiscovery::NotNeeded) {
        for (auto& [name, stream] : request.streams) sendNext(*stream);
    }
    return true;
}

// Net-SNMP's user table is global and keeps keys after a session closes, so entries matching no
// open session are wiped and removed. Two requests with the same user name and engine ID share an
// entry, which stays until the last of them closes. Needs the SNMP mutex.
void removeUnusedUsers() {
    const std::vector<void*>& open = openSnmpSessions();
    usmUser* next = nullptr;
    for (usmUser* user = usm_get_userList(); user != nullptr; user = next) {
        // Read before the entry can be freed below.
        next = user->next;
        const size_t nameLength = user->secName != nullptr ? strlen(user->secName) : 0;
        // Lengths are compared first, and the engine ID bytes with memcmp, because engine IDs are
        // binary and may contain zero bytes.
        const bool inUse = std::any_of(open.begin(), open.end(), [&](void* handle) {
            const netsnmp_session* session = snmp_sess_session(handle);
            return session != nullptr && session->securityNameLen == nameLength &&
                   (nameLength == 0 ||
                    memcmp(session->securityName, user->secName, nameLength) == 0) &&
                   session->securityEngineIDLen == user->engineIDLen &&
                   (user->engineIDLen == 0 ||
                    memcmp(session->securityEngineID, user->engineID, user->engineIDLen) == 0);
        });
        if (inUse) continue;
        if (user->authKey != nullptr) cleanseMemory(user->authKey, user->authKeyLen);
        if (user->privKey != nullptr) cleanseMemory(user->privKey, user->privKeyLen);
        if (user->authKeyKu != nullptr) cleanseMemory(user->authKeyKu, user->authKeyKuLen);
        if (user->privKeyKu != nullptr) cleanseMemory(user->privKeyKu, user->privKeyKuLen);
        // Removing only unlinks the entry from the table; the memory is released by the separate
        // free after it.
        usm_remove_user(user);
        usm_free_user(user);
    }
}

}  // namespace

// Returns true in two states: with the session open, or, for a host name, with the secrets held
// and no session yet. The caller tells them apart through hostAwaitingLookup. Errors found before
// the open leave the request without a session.
Result<bool> openPrinterRequest(PrinterRequest& request, const QJsonObject& config,
                                const QJsonObject& credentials) {
    Result<QJsonObject> validated = validatePrinterConfig(config);
    if (!validated.ok()) return validated.error();
    QJsonObject cfg = validated.value();

    const QJsonValue readerProfile = config.value(QLatin1String("readerProfile"));
    if (cfg.value(QLatin1String("automaticSetup")).toBool() && readerProfile.isObject()) {
        // Narrows the bundled catalog to the profile given in the configuration, followed by the
        // first bundled one unless both have the same id, and takes the revision from the
        // configuration. The resolved result then replaces the validated configuration for the
        // rest of the request.
        QJsonObject catalog = loadBundledProfiles();
        const QJsonArray shipped = catalog.value(QLatin1String("profiles")).toArray();
        const QJsonObject profile = readerProfile.toObject();
        const QJsonObject first = shipped.isEmpty() ? QJsonObject() : shipped.first().toObject();
        QJsonArray profiles{profile};
        if (first.value(QLatin1String("id")) != profile.value(QLatin1String("id"))) {
            profiles.append(first);
        }
        catalog.insert(QStringLiteral("profiles"), profiles);
        catalog.insert(QStringLiteral("revision"), cfg.value(QLatin1String("profileRevision")));
        Result<QJsonObject> resolved = resolveReadingProfile(catalog, cfg);
        if (!resolved.ok()) return resolved.error();
        cfg = resolved.value();
    }

    request.config = cfg;
    request.attemptedAt = utcText(currentUtc());
    // The mere presence of the key selects query mode, so an empty list is refused below and does
    // not turn into a poll. The query settings are read from the caller's configuration, not from
    // the validated copy.
    request.queryMode = config.contains(QLatin1String("queryOids"));
    request.queryNext = config.value(QLatin1String("queryNext")).toBool(false);
    request.snmpV1 = cfg.value(QLatin1String("version")).toString() == QLatin1String("1");
    // Started before any lookup or open, so the time spent resolving a host name counts towards
    // the deadline.
    request.clock.start();
    request.queryOids = config.value(QLatin1String("queryOids")).toArray();
    request.requestTimeoutMs = clampedTimeoutMs(config.value(QLatin1String("requestTimeoutMs")));
    request.requestRetries =
        std::clamp(config.value(QLatin1String("requestRetries")).toInt(0), 0, 1);

    // From 1 to 32 OIDs are accepted; 33 are refused before any secret is read.
    if (request.queryMode &&
        (request.queryOids.isEmpty() || request.queryOids.size() > kMaxQueryOids)) {
        return invalidRequest();
    }
    const QString version = cfg.value(QLatin1String("version")).toString();
    if (credentials.value(QLatin1String("version")).toString() != version) {
        return Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid SNMP credentials")};
    }
    Result<std::unique_ptr<SessionSecrets>> secrets = readSecrets(version, credentials);
    if (!secrets.ok()) return secrets.error();
    request.secrets = std::move(secrets).value();
    // Due marks a version 3 request whose probe has not been sent; openSession sends it once there
    // is a session.
    if (version == QLatin1String("3")) request.discovery = EngineDiscovery::Due;

    const QString host = cfg.value(QLatin1String("host")).toString();
    // Net-SNMP would resolve a name inside snmp_sess_open, under the SNMP mutex.
    if (!isAddress(host)) return true;
    return openSession(request, host);
}

// Empty means that there is nothing to look up. Held secrets without a session are the mark of a
// waiting request, because openSession discards the secrets whether it succeeds or fails.
QString hostAwaitingLookup(const PrinterRequest& request) {
    if (request.session != nullptr || !request.secrets) return {};
    return request.config.value(QLatin1String("host")).toString();
}

Result<bool> openResolvedPrinterRequest(PrinterRequest& request, const QString& address) {
    // openSession dereferences the secrets and uses them up, so a second open of the same request
    // must be stopped here.
    if (request.session != nullptr || !request.secrets) return cannotOpen();
    return openSession(request, address);
}

namespace {

// One round for a request: read answers, handle timeouts, move discovery on, then send. With this
// order an engine ID that has just arrived lets the first PDUs leave in the same round, and an
// answered stream gets its next PDU without waiting for another.
void serviceStep(PrinterRequest& request, bool withTimeouts) {
    if (request.session == nullptr) {
        // Still waiting for the host name: only the deadline applies.
        if (request.pastDeadline()) request.done = true;
        return;
    }
    std::lock_guard<std::mutex> lock(netSnmpMutex());
    readReadyAnswers(request.session);
    // Resends overdue PDUs or reports them to their callbacks as timed out. Reading comes first,
    // so an answer already waiting on the socket is not mistaken for a missing one.
    if (withTimeouts) snmp_sess_timeout(request.session);
    if (request.discovery == EngineDiscovery::Answered) finishEngineDiscovery(request);
    const bool discoveryFailed = request.discovery == EngineDiscovery::Failed;
    const bool sessionReady = request.discovery == EngineDiscovery::NotNeeded ||
                              request.discovery == EngineDiscovery::Done;

    if (request.queryMode) {
        // Only `done` is set, so the request ends with the error that `result` already holds.
        if (discoveryFailed) request.done = true;
        if (!request.done && sessionReady && request.queryPending) {
            Result<bool> sent = sendQuery(request);
            if (!sent.ok()) {
                request.result = sent.error();
                request.done = true;
            }
        }
        if (request.pastDeadline()) request.done = true;
        return;
    }
    // Read once, so that streams late in the loop are treated like the first ones.
    const bool pastDeadline = request.pastDeadline();
    for (auto& [name, stream] : request.streams) {
        // Finishing the streams rather than the request lets the poll complete with the values
        // gathered so far. A PDU still in flight may be answered later, and its callback then
        // ignores it.
        if (request.limitExceeded || pastDeadline || discoveryFailed) {
            stream->finished = true;
        } else if (sessionReady && !stream->outstanding && !stream->finished) {
            sendNext(*stream);
        }
    }
}

}  // namespace

// The form for the regular tick, which alone handles retransmissions and timeouts.
void snmpServiceStep(PrinterRequest& request) { serviceStep(request, true); }

// The form for a readable socket and for the start of a further pass: it reads and sends but
// leaves timeouts to the tick.
void snmpAnswerStep(PrinterRequest& request) { serviceStep(request, false); }

// The descriptor still belongs to the session and is valid until closeSession; a caller watching
// it has to stop before then. Without a session or transport the result is -1.
int snmpSocket(const PrinterRequest& request) {
    if (request.session == nullptr) return -1;
    std::lock_guard<std::mutex> lock(netSnmpMutex());
    const netsnmp_transport* transport = snmp_sess_transport(request.session);
    return transport != nullptr ? transport->sock : -1;
}

// A query ends through `done` and never counts as a pass, and neither does a request still waiting
// for its address. Streams added for a further pass make this false again until they finish.
bool snmpPassFinished(const PrinterRequest& request) {
    if (request.queryMode || request.session == nullptr) return false;
    return std::all_of(request.streams.begin(), request.streams.end(),
                       [](const auto& entry) { return entry.second->finished; });
}

// Only prepares the stream; the next service step sends its first PDU. An existing stream of the
// same name is replaced and destroyed, so it must have no PDU in flight, because the library holds
// its address as callback data.
void addReadingStream(PrinterRequest& request, const QString& name, const QString& oid,
                      bool single) {
    auto stream = std::make_unique<ReadingStream>();
    stream->request = &request;
    stream->name = name;
    stream->baseOid = oid;
    // The first request therefore starts at the base itself: a GET reads it, and a walk asks for
    // what follows it.
    stream->cursor = oid;
    stream->single = single;
    request.streams[name] = std::move(stream);
}

// Unfinished or cut-off streams are included with the values they have, so a reader must check
// `complete` before treating a table as whole.
QJsonObject buildRawReadings(const PrinterRequest& request) {
    QJsonObject streams;
    for (const auto& [name, stream] : request.streams) {
        streams.insert(name, QJsonObject{{QStringLiteral("values"), stream->values},
                                         {QStringLiteral("complete"), stream->complete},
                                         {QStringLiteral("unsupported"), stream->unsupported}});
    }
    return QJsonObject{{QStringLiteral("config"), request.config},
                       {QStringLiteral("attemptedAt"), request.attemptedAt},
                       {QStringLiteral("reachable"), request.reachable},
                       {QStringLiteral("streams"), streams},
                       {QStringLiteral("limit"), request.limitExceeded}};
}

// Accepts null for requests that never opened a session. It takes the mutex itself, so it must not
// be called with the mutex held, and the streams must still exist because closing can call back
// into them.
void closeSession(void* session) {
    if (session == nullptr) return;
    std::lock_guard<std::mutex> lock(netSnmpMutex());
    if (netsnmp_session* state = snmp_sess_session(session)) {
        // Wiped before the close, which frees these buffers and leaves no later chance to clear
        // them.
        cleanseMemory(state->securityAuthKey, sizeof state->securityAuthKey);
        cleanseMemory(state->securityPrivKey, sizeof state->securityPrivKey);
        if (state->community != nullptr) cleanseMemory(state->community, state->community_len);
    }
    std::vector<void*>& open = openSnmpSessions();
    // Taken off the list before the user sweep; otherwise the sweep would count this session as
    // open, look into a closed handle and keep its keys.
    open.erase(std::remove(open.begin(), open.end(), session), open.end());
    snmp_sess_close(session);
    removeUnusedUsers();
}

}  // namespace orv
