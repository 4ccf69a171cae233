/*
 * Works byte by byte on the UTF-8 form, so one character may give several escapes: "a/é" becomes
 * "a%2F%C3%A9".
 */
#include "cloud/registration/path_segment.h"

#include <QByteArray>

namespace orv {

QString encodePathSegment(const QString& text) {
    static const char digits[] = "0123456789ABCDEF";
    QString encoded;
    for (const char c : text.toUtf8()) {
        // Unsigned, because char may be signed: 0xC3 must index digits at 12 and 3, not at a
        // negative offset.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
            byte == '~') {
            encoded += QLatin1Char(c);
        } else {
            encoded += QLatin1Char('%');
            encoded += QLatin1Char(digits[byte >> 4]);
            encoded += QLatin1Char(digits[byte & 0xF]);
        }
    }
    return encoded;
}

}  // namespace orv
