/*
 * Turns values from Net-SNMP answers into JSON. The conversion switches on the ASN.1 type, checks
 * pointers and ranges where a case needs it, and passes object identifiers on to the OID
 * formatter, which can also be called directly with an arc array. An empty optional means the
 * value was not converted, so callers must test for it. No state is kept between calls.
 */
#include "monitoring/snmp/snmp_value.h"

#include <type_traits>

#include <QByteArray>
#include <QJsonObject>
#include <QStringList>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "core/value_checks.h"

namespace orv {
namespace {

constexpr std::size_t kMinOidArcs = 2;
constexpr std::size_t kMaxOidArcs = 128;
static_assert(std::is_same_v<oid, unsigned long>, "oidText takes Net-SNMP sub-identifiers");

}  // namespace

QString oidText(const unsigned long* name, std::size_t length) {
    // Written as Latin-1 digits first: one conversion for the whole name instead of one per arc.
    QByteArray text;
    text.reserve(static_cast<qsizetype>(length * 4));
    // A 64-bit arc has at most 20 decimal digits, so 24 bytes are enough; no terminator is stored.
    char digits[24];
    for (std::size_t i = 0; i < length; ++i) {
        if (i != 0) text += '.';
        unsigned long arc = name[i];
        char* end = digits + sizeof digits;
        char* first = end;
        // Digits come out lowest first, so they fill the buffer backwards; testing after the body
        // makes arc 0 yield "0" instead of nothing.
        do {
            *--first = char('0' + arc % 10);
            arc /= 10;
        } while (arc != 0);
        text.append(first, end - first);
    }
    return QString::fromLatin1(text);
}

std::optional<QJsonValue> varbindToJson(const variable_list& varbind, OctetForm form) {
    switch (varbind.type) {
        case ASN_INTEGER:
            if (varbind.val.integer == nullptr) return std::nullopt;
            return QJsonValue(static_cast<qint32>(*varbind.val.integer));
        case ASN_COUNTER:
        case ASN_GAUGE:
        case ASN_TIMETICKS:
        case ASN_UINTEGER:
            if (varbind.val.integer == nullptr) return std::nullopt;
            // The value sits in a signed long; the quint32 step keeps large counts positive, so a
            // stored -1 reads as 4294967295.
            return QJsonValue(static_cast<qint64>(static_cast<quint32>(*varbind.val.integer)));
        case ASN_COUNTER64: {
            if (varbind.val.counter64 == nullptr) return std::nullopt;
            // The halves are joined as high * 2^32 + low: high 1 and low 5 give 4294967301.
            const quint64 value = (static_cast<quint64>(varbind.val.counter64->high) << 32) |
                                  static_cast<quint32>(varbind.val.counter64->low);
            // Beyond 2^53 - 1 a JSON number no longer holds the count exactly.
            if (value > quint64(kMaxSafeInteger)) return std::nullopt;
            return QJsonValue(static_cast<qint64>(value));
        }
        case ASN_OCTET_STR: {
            const QByteArray bytes(reinterpret_cast<const char*>(varbind.val.string),
                                   static_cast<qsizetype>(varbind.val_len));
            if (form == OctetForm::Text) return QJsonValue(QString::fromUtf8(bytes));
            return QJsonValue(
                QJsonObject{{QStringLiteral("octets"), QString::fromLatin1(bytes.toBase64())}});
        }
        case ASN_OBJECT_ID: {
            // val_len counts bytes, not arcs: with 8-byte arcs, 80 bytes make 10.
            const std::size_t arcs = varbind.val_len / sizeof(oid);
            if (varbind.val.objid == nullptr || arcs < kMinOidArcs || arcs > kMaxOidArcs) {
                return std::nullopt;
            }
            return QJsonValue(oidText(varbind.val.objid, arcs));
        }
        default:
            return std::nullopt;
    }
}

}  // namespace orv
