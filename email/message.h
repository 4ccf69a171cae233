#pragma once

#include <QByteArray>
#include <QString>

#include "core/headers/result.h"
#include "email/delivery.h"
#include "email/settings/settings.h"

namespace orv::email {

inline constexpr qsizetype kMaxImageBytes = 2097152;

// The complete MIME message of a delivery: text and HTML alternatives with the card inline.
// Fails with "render" for an image that is too large or not a PNG, "configuration" for an
// envelope that could inject header lines.
Result<QByteArray> buildMessage(const Delivery& delivery, const Settings& settings,
                                const QByteArray& png);

// Base64 with padding in lines of 76 characters, each ending in CR LF.
QByteArray base64Lines(const QByteArray& bytes);

// RFC 2047 "B" words of at most 36 bytes each, never splitting a character, folded with CR LF SP.
QByteArray encodeHeaderWords(const QString& text);

}  // namespace orv::email
