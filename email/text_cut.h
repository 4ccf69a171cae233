#pragma once

#include <QString>

namespace orv::email {

// The first `limit` UTF-16 code units, one fewer when the cut would split a surrogate pair.
QString cutText(const QString& text, qsizetype limit);

}  // namespace orv::email
