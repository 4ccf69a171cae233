/*
 * Throws the Error by value, so callers can catch it by reference.
 */
#include "core/error.h"

namespace orv {

void throwError(const QString& code, const QString& message) { throw Error{code, message}; }

}  // namespace orv
