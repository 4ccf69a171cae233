#pragma once

#include <optional>

#include <QJsonValue>
#include <QString>

struct variable_list;

namespace orv {

// How an OCTET STRING becomes JSON: query answers read it as UTF-8 text, poll streams keep the
// bytes as {"octets": Base64}.
enum class OctetForm { Text, Octets };

// The JSON form of one SNMP value; empty when the type or the value cannot be carried exactly.
std::optional<QJsonValue> varbindToJson(const variable_list& varbind, OctetForm form);

// An OID as dotted decimal text without a leading dot.
QString oidText(const unsigned long* name, std::size_t length);

}  // namespace orv
