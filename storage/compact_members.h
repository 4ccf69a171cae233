#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>

namespace orv {

// The compact JSON text of each member of an object ("key":value), as QJsonDocument writes it.
using CompactMemberTexts = QHash<QString, QByteArray>;

CompactMemberTexts compactMemberTexts(const QJsonObject& object);

// The object's compact JSON text, byte for byte as QJsonDocument writes it, taking the text of a
// member from known where known holds that key: the caller vouches that known's text is that of
// the same value. Lets two objects that share large members serialise them once.
QByteArray compactObjectText(const QJsonObject& object, const CompactMemberTexts& known);

}  // namespace orv
