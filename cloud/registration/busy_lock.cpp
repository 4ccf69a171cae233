/*
 * A single flag admits one setup at a time; a refused caller must not call release, which clears
 * the flag whoever set it.
 */
#include "cloud/registration/registration_manager_impl.h"

namespace orv {

bool RegistrationManager::tryAcquire() {
    if (impl->busy) return false;
    impl->busy = true;
    return true;
}

void RegistrationManager::release() { impl->busy = false; }

}  // namespace orv
