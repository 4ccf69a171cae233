/*
 * Builds the credential storage error once and hands out references to it.
 */
#include "core/secret_backend.h"

namespace orv {

const Error& secureStoreUnavailableError() {
    static const Error error{"secure-store-unavailable", "OS credential storage unavailable"};
    return error;
}

}  // namespace orv
