/*
 * Checks that a guarded completion may be called from any thread, yet runs its callback only from
 * the event loop of its context object, and not at all once that object is gone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <QCoreApplication>
#include <QObject>
#include <QString>

#include "core/guarded_completion.h"
#include "tests/support/wait.h"

namespace {

TEST(GuardedCompletion, RunsLaterFromTheContextsEventLoop) {
    QObject context;
    QStringList seen;
    auto completion =
        orv::guardedCompletion(&context, [&](QString text, std::unique_ptr<int> number) {
            seen << text + QString::number(*number);
        });
    // Called on the context's own thread, it still must not run at once. The move-only argument
    // shows that arguments are moved along.
    completion(QStringLiteral("a"), std::make_unique<int>(1));
    EXPECT_TRUE(seen.isEmpty());
    std::thread([&] { completion(QStringLiteral("b"), std::make_unique<int>(2)); }).join();
    EXPECT_TRUE(orv::test::waitUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, QStringList({"a1", "b2"}));
}

TEST(GuardedCompletion, IsDroppedOnceTheContextIsGone) {
    int calls = 0;
    auto context = std::make_unique<QObject>();
    auto completion = orv::guardedCompletion(context.get(), [&] { ++calls; });
    completion();
    context.reset();
    completion();
    // Delivers whatever is still queued, so a callback that survived its context would be counted
    // here.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
}

}  // namespace
