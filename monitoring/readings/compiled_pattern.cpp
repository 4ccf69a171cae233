/*
 * Builds regular expressions and has Qt optimise them at once, so that the cost falls at
 * construction and not at some later match.
 */
#include "monitoring/readings/compiled_pattern.h"

namespace orv {

QRegularExpression compiledPattern(const char* pattern,
                                   QRegularExpression::PatternOptions options) {
    QRegularExpression expression(QString::fromUtf8(pattern), options);
    expression.optimize();
    return expression;
}

QRegularExpression caselessPattern(const char* pattern) {
    return compiledPattern(pattern, QRegularExpression::CaseInsensitiveOption);
}

}  // namespace orv
