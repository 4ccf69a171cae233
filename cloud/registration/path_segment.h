#pragma once

#include <QString>

namespace orv {

// The text as one URL path segment: every UTF-8 byte except ASCII letters, digits and "-._~"
// written as "%" and two upper-case hexadecimal digits.
QString encodePathSegment(const QString& text);

}  // namespace orv
