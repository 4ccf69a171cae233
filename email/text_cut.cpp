/*
 * Shortens a text to a number of UTF-16 units without leaving half a character at its end.
 */
#include "email/text_cut.h"

namespace orv::email {

QString cutText(const QString& text, qsizetype limit) {
    if (text.size() <= limit) return text;
    qsizetype length = limit;
    // The text is longer than limit here, so at(length) exists; the first test covers a limit of
    // 0.
    if (length > 0 && text.at(length - 1).isHighSurrogate() && text.at(length).isLowSurrogate())
        --length;
    return text.left(length);
}

}  // namespace orv::email
