#pragma once

#include <type_traits>
#include <utility>

#include <QMetaObject>
#include <QObject>
#include <QPointer>

namespace orv {

// Wraps handler into a completion that may be called from any thread, also inside the call that
// took it: the handler then runs later from the event loop of context's thread, never inside the
// caller, and is dropped once context is gone. The completion's arguments are moved along.
template <typename Handler>
auto guardedCompletion(QObject* context, Handler handler) {
    return
        [context = QPointer<QObject>(context), handler = std::move(handler)](auto&&... arguments) {
            if (!context) return;
            QMetaObject::invokeMethod(
                context.data(),
                [context, handler,
                 ... arguments = std::decay_t<decltype(arguments)>(
                     std::forward<decltype(arguments)>(arguments))]() mutable {
                    if (context) handler(std::move(arguments)...);
                },
                Qt::QueuedConnection);
        };
}

}  // namespace orv
