#include "settings-ui/tests/settings_fixture.h"

#include <QDir>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include "settings-ui/collector_connection.h"
#include "tests/support/wait.h"

namespace orv::test {

SchemePortal& SchemePortal::instance() {
    static SchemePortal portal;
    return portal;
}

SchemePortal::SchemePortal() {
    if (bus_.address().isEmpty()) return;
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().toUtf8());
    portal_ = std::make_unique<DesktopFake>("portal", bus_.address());
}

void SchemePortal::set(int scheme) {
    portal_->send(QStringLiteral("scheme %1").arg(scheme));
    portal_->next("emitted");
    // The signal's delivery, then the 0 ms re-application.
    QTest::qWait(200);
}

void saveScreenshot(QWidget* widget, const QString& name) {
    QDir().mkpath("screenshots");
    widget->grab().save("screenshots/" + name + ".png");
}

CollectorSession::CollectorSession() {
    const QProcessEnvironment environment = sandbox.environment();
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        qputenv(name, environment.value(name).toUtf8());
    }
}

CollectorSession::~CollectorSession() {
    window.reset();
    client.reset();
}

bool CollectorSession::startCollector() {
    QProcessEnvironment environment = sandbox.environment();
    environment.remove("DBUS_SESSION_BUS_ADDRESS");
    collector = std::make_unique<RunningCollector>(
        sandbox, QStringList{"--headless", "--data-dir", sandbox.dataDirectory()}, environment);
    return collector->waitReady();
}

void CollectorSession::openWindowOnly() {
    client = std::make_unique<IpcClient>();
    window = std::make_unique<MainWindow>(*client);
    window->show();
    connectToCollector(*client, *window, sandbox.dataDirectory());
}

bool CollectorSession::openWindow() {
    openWindowOnly();
    // Ready, and the generation read (the fleet's Add button follows it).
    return waitUntil([&] {
        const auto* add = window->findChild<QPushButton*>(QStringLiteral("addPrinter"));
        return client->isReady() && (add == nullptr || add->isEnabled());
    });
}

Result<QJsonObject> CollectorSession::request(const QString& method, const QJsonObject& params) {
    std::optional<Result<QJsonObject>> answer;
    client->call(method, params, [&answer](Result<QJsonObject> reply) { answer = reply; });
    if (!waitUntil([&] { return answer.has_value(); }, 35000)) {
        return Error{"timeout", "no answer"};
    }
    return *answer;
}

QString CollectorSession::status() const { return window->statusBar()->currentMessage(); }

}  // namespace orv::test
