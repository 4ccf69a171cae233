/*
 * Turns exceptions into Result values at the boundary of an operation. guardWith runs the body,
 * and the wrappers for storage, local requests, service and cloud differ only in the fallback
 * error they hand it. An exception other than Error loses its own text, so callers see the fixed
 * code and message instead.
 */
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "core/headers/result.h"

namespace orv {

// Runs an entry point's body: its value, a thrown orv::Error as is, anything else as the fallback.
template <typename Body>
auto guardWith(const Error& fallback, Body&& body) noexcept
    -> Result<std::decay_t<std::invoke_result_t<Body>>> {
    try {
        return std::forward<Body>(body)();
    } catch (const Error& error) {
        // This handler must stand before the catch-all, which would otherwise replace a specific
        // code with the fallback.
        return error;
    } catch (...) {
        return fallback;
    }
}

inline const Error& storageFallback() {
    // Built once on first use and then shared, so the returned reference stays valid.
    static const Error error{"storage", "Local storage operation failed"};
    return error;
}
inline const Error& ipcFallback() {
    static const Error error{"internal", "Local request failed"};
    return error;
}
inline const Error& serviceFallback() {
    static const Error error{"internal", "Collector operation failed"};
    return error;
}
inline const Error& cloudFallback() {
    static const Error error{"cloud-operation", "Cloud operation failed"};
    return error;
}

template <typename Body>
auto guardStorage(Body&& body) noexcept {
    return guardWith(storageFallback(), std::forward<Body>(body));
}
template <typename Body>
auto guardIpcRequest(Body&& body) noexcept {
    return guardWith(ipcFallback(), std::forward<Body>(body));
}
template <typename Body>
auto guardService(Body&& body) noexcept {
    return guardWith(serviceFallback(), std::forward<Body>(body));
}
template <typename Body>
auto guardCloud(Body&& body) noexcept {
    return guardWith(cloudFallback(), std::forward<Body>(body));
}

}  // namespace orv
