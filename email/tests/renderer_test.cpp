/*
 * Drives Renderer through a real child process: once the actual program, otherwise small shell
 * scripts that each misbehave in one way. The fixture points the cache directory into a temporary
 * folder, and renderWith starts a render, waits for the callback and checks that it came once and
 * left no render directory behind. Other tests call render directly to see refusals that arrive
 * before it returns, as well as cancelling, sweeping and destruction. Nearly all waiting goes
 * through waitUntil.
 */
#include "email/renderer.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "email/notification_card.h"
#include "tests/support/wait.h"

namespace orv::email {
namespace {

class RendererTest : public ::testing::Test {
protected:
    // Members are built before the constructor body, so dir exists here although it is declared
    // last. The variable must be set before a test asks QStandardPaths for the cache path.
    RendererTest() { qputenv("XDG_CACHE_HOME", dir.filePath("cache").toUtf8()); }
    QString renders() const {
        return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/email-renders";
    }
    // A stand-in program: a shell script with the given body.
    QString script(const QString& name, const QByteArray& body) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body + "\n");
        // Linux refuses to execute a file that is still open for writing.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return file.fileName();
    }
    Result<QByteArray> renderWith(Renderer& renderer) {
        std::optional<Result<QByteArray>> outcome;
        int calls = 0;
        renderer.render(sampleDelivery(QDateTime::currentDateTimeUtc()), [&](Result<QByteArray> r) {
            ++calls;
            outcome = std::move(r);
        });
        EXPECT_TRUE(test::waitUntil([&] { return outcome.has_value(); }, 20000));
        // The condition is never true, so this waits the full 50 ms and gives a wrong second
        // callback time to show up in calls.
        test::waitUntil([] { return false; }, 50);
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(QDir(renders()).entryList({"render-*"}, QDir::Dirs).isEmpty());
        return outcome.value_or(Error{"none", "no outcome"});
    }
    QTemporaryDir dir;
};

TEST_F(RendererTest, RendersTheCardWithTheRealProgram) {
    Renderer renderer(ORV_EMAIL_RENDER, nullptr);
    std::optional<Result<QByteArray>> busy;
    std::optional<Result<QByteArray>> first;
    renderer.render(sampleDelivery(QDateTime::currentDateTimeUtc()),
                    [&](Result<QByteArray> r) { first = std::move(r); });
    EXPECT_TRUE(renderer.isBusy());
    renderer.render(sampleDelivery(QDateTime::currentDateTimeUtc()),
                    [&](Result<QByteArray> r) { busy = std::move(r); });
    // The refusal comes during the call itself, without waiting, and leaves the first render
    // running to its end.
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->error(),
              (Error{"render-busy", "A notification image is already being generated"}));
    ASSERT_TRUE(test::waitUntil([&] { return first.has_value(); }, 20000));
    ASSERT_TRUE(first->ok()) << first->error().message.toStdString();
    EXPECT_EQ(QImage::fromData(first->value(), "PNG").size(), QSize(1000, 754));
    EXPECT_FALSE(renderer.isBusy());
    // On Unix Qt reports the owner's rights under both the Owner and the User flags, so this is
    // mode 0700.
    EXPECT_EQ(QFile::permissions(renders()), QFile::ReadOwner | QFile::WriteOwner |
                                                 QFile::ExeOwner | QFile::ReadUser |
                                                 QFile::WriteUser | QFile::ExeUser);
}

TEST_F(RendererTest, EveryFaultOfTheProgramIsOneRenderError) {
    const Error failed{"render", "Notification image could not be generated"};
    // The script receives the output path as its second argument. The PNG signature alone is
    // enough for Renderer to accept the file.
    const QByteArray png = "printf '\\211PNG\\r\\n\\032\\n' > \"$2\"";
    // Each faulty case breaks one rule: exits-1 writes good output but fails, and linked leaves a
    // symlink to a good file. The oversized file has 8 + 2097145 = 2097153 bytes, one more than 2
    // MiB.
    const struct {
        const char* name;
        QByteArray body;
        Error expected;
    } cases[] = {
        {"exits-1", png + "; exit 1", failed},
        {"no-output", "exit 0", failed},
        {"jpeg", "printf '\\377\\330\\377\\340' > \"$2\"", failed},
        {"oversized", png + "; head -c 2097145 /dev/zero >> \"$2\"", failed},
        {"linked", png + "; mv \"$2\" \"$2.real\"; ln -s \"$2.real\" \"$2\"", failed},
        {"png", png, {}},
    };
    for (const auto& c : cases) {
        Renderer renderer(script(c.name, c.body), nullptr);
        const Result<QByteArray> outcome = renderWith(renderer);
        // An empty expected code marks the case that must succeed.
        if (c.expected.code.isEmpty()) {
            EXPECT_TRUE(outcome.ok()) << c.name;
        } else {
            ASSERT_FALSE(outcome.ok()) << c.name;
            EXPECT_EQ(outcome.error(), c.expected) << c.name;
        }
    }
    Renderer missing(dir.filePath("absent"), nullptr);
    EXPECT_EQ(renderWith(missing).error(), (Error{"render", "Notification renderer unavailable"}));

    // Killed by the time limit, and by cancel: the same error, once.
    Renderer hanging(script("hang", "exec sleep 30"), nullptr);
    // The script sleeps 30 seconds and renderWith waits 20, so the renderer's own limit has to end
    // it sooner. With exec the sleep replaces the shell, so killing the child leaves no sleeper
    // behind.
    EXPECT_EQ(renderWith(hanging).error(), failed);
    std::optional<Result<QByteArray>> cancelled;
    hanging.render(sampleDelivery(QDateTime::currentDateTimeUtc()),
                   [&](Result<QByteArray> r) { cancelled = std::move(r); });
    // Gives the child time to start, so that cancel meets a running process.
    test::waitUntil([] { return false; }, 200);
    hanging.cancel();
    ASSERT_TRUE(test::waitUntil([&] { return cancelled.has_value(); }, 5000));
    EXPECT_EQ(cancelled->error(), failed);
}

TEST_F(RendererTest, RenderDirectoryIsPrivateAndSwept) {
    QDir().mkpath(renders());
    // Backdates a directory's modification time. At 25 hours it is swept and at 23 it stays.
    const auto aged = [&](const QString& name, int hours) {
        QDir().mkpath(renders() + "/" + name);
        const time_t when = time(nullptr) - hours * 3600;
        const utimbuf times{when, when};
        utime((renders() + "/" + name).toUtf8().constData(), &times);
    };
    aged("render-old000", 25);
    aged("render-new000", 23);
    // The link leads to the test's own temporary directory. The sweep must neither follow it nor
    // remove it.
    QFile::link(dir.path(), renders() + "/render-link00");
    Renderer renderer(script("png", "printf '\\211PNG\\r\\n\\032\\n' > \"$2\""), nullptr);
    std::optional<Result<QByteArray>> outcome;
    renderer.render(sampleDelivery(QDateTime::currentDateTimeUtc()),
                    [&](Result<QByteArray> r) { outcome = std::move(r); });
    ASSERT_TRUE(test::waitUntil([&] { return outcome.has_value(); }, 10000));
    EXPECT_EQ(QDir(renders()).entryList({"render-*"}, QDir::Dirs | QDir::System, QDir::Name),
              (QStringList{"render-link00", "render-new000"}));

    // A render directory that is a link is refused, at once.
    QDir(renders()).removeRecursively();
    // The storage path itself is now a link, and the refusal must arrive before render returns.
    QFile::link(dir.path(), renders());
    std::optional<Result<QByteArray>> refused;
    renderer.render(sampleDelivery(QDateTime::currentDateTimeUtc()),
                    [&](Result<QByteArray> r) { refused = std::move(r); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->error(), (Error{"render", "Private image storage unavailable"}));
}

TEST_F(RendererTest, DestructionKillsTheChildWithoutCallingBack) {
    bool called = false;
    {
        Renderer renderer(script("hang", "exec sleep 30"), nullptr);
        renderer.render(sampleDelivery(QDateTime::currentDateTimeUtc()),
                        [&](Result<QByteArray>) { called = true; });
        test::waitUntil([] { return false; }, 200);
    }
    // The renderer is gone by now; the wait lets any event still pending run before the flag is
    // checked.
    test::waitUntil([] { return false; }, 100);
    EXPECT_FALSE(called);
    EXPECT_TRUE(QDir(renders()).entryList({"render-*"}, QDir::Dirs).isEmpty());
}

}  // namespace
}  // namespace orv::email
