#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include "card-render/exit_codes.h"

namespace orv {

inline constexpr qint64 kMaxCardFileBytes = 131'072;

// Reads the card description: kRenderInputUnusable for a symbolic link, a file that cannot be
// opened for reading or one above the limit; kRenderInputNotObject when it is not a JSON object.
RenderExit readCardFile(const QString& path, QJsonObject& card);

// Writes the PNG owner-only through an atomic save; the target is untouched unless committed.
RenderExit writePngFile(const QString& path, const QByteArray& png);

}  // namespace orv
