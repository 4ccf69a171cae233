#pragma once

#include <QRegularExpression>

namespace orv {

// A pattern compiled before first use: kept in a function-local static, it is then only read,
// so the decoders may share it between the worker and the main thread.
QRegularExpression compiledPattern(const char* pattern,
                                   QRegularExpression::PatternOptions options = {});

// The same, ignoring case.
QRegularExpression caselessPattern(const char* pattern);

}  // namespace orv
