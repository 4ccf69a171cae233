// orv-collector --settings as the user runs it, on the tests' X server, beside a real headless
// collector signed in to the fake cloud and enrolled: the pointer opens the cloud page, whose
// customer refresh then reaches the server, and both of its tabs are kept as PNGs.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QtEndian>

#include "tests/support/collector_process.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/peer_env.h"
#include "tests/support/wait.h"

namespace {

using orv::test::CollectorSandbox;
using orv::test::FakeCloud;
using orv::test::RunningCollector;
using orv::test::waitUntil;

// The pointer of an X server through the XTEST extension, loaded at run time.
class XPointer {
public:
    // Leaves display_ null when a library, a symbol or the display itself is unavailable, so
    // usable() has to be checked before click(), which calls through the pointers unconditionally.
    explicit XPointer(const QString& display) {
        x11_ = dlopen("libX11.so.6", RTLD_NOW);
        xtst_ = dlopen("libXtst.so.6", RTLD_NOW);
        if (x11_ == nullptr || xtst_ == nullptr) return;
        open_ = reinterpret_cast<Open>(dlsym(x11_, "XOpenDisplay"));
        close_ = reinterpret_cast<Close>(dlsym(x11_, "XCloseDisplay"));
        // XFlush takes a display and returns an int just as XCloseDisplay does, so both share one
        // pointer type.
        flush_ = reinterpret_cast<Close>(dlsym(x11_, "XFlush"));
        motion_ = reinterpret_cast<Motion>(dlsym(xtst_, "XTestFakeMotionEvent"));
        button_ = reinterpret_cast<Button>(dlsym(xtst_, "XTestFakeButtonEvent"));
        if (open_ && close_ && flush_ && motion_ && button_) {
            display_ = open_(display.toLatin1().constData());
        }
    }
    ~XPointer() {
        // The display is closed while libX11 is still loaded, since close_ points into it. The
        // libraries then go in reverse order of loading, as libXtst itself uses libX11.
        if (display_ != nullptr) close_(display_);
        if (xtst_ != nullptr) dlclose(xtst_);
        if (x11_ != nullptr) dlclose(x11_);
    }
    bool usable() const { return display_ != nullptr; }
    void click(int x, int y) {
        // Screen -1 means the one the pointer is already on. Button 1 is then pressed (1) and
        // released (0), each with no delay.
        motion_(display_, -1, x, y, 0);
        button_(display_, 1, 1, 0);
        button_(display_, 1, 0, 0);
        // Xlib buffers requests on the client's side; without the flush the click could stay there
        // while the test waits for its effect.
        flush_(display_);
    }

private:
    using Open = void* (*)(const char*);
    using Close = int (*)(void*);
    using Motion = int (*)(void*, int, int, int, unsigned long);
    using Button = int (*)(void*, unsigned, int, unsigned long);
    void* x11_ = nullptr;
    void* xtst_ = nullptr;
    void* display_ = nullptr;
    Open open_ = nullptr;
    Close close_ = nullptr;
    Close flush_ = nullptr;
    Motion motion_ = nullptr;
    Button button_ = nullptr;
};

// The screen from the X server's framebuffer file (XWD, 32 bits a pixel, least byte first).
QImage screen(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray data = file.readAll();
    // Reads the header as 32-bit words, most significant byte first: index 4 is the word at byte
    // 16. The pixels have their own byte order, which is checked separately.
    const auto field = [&](int index) {
        return qFromBigEndian<quint32>(data.constData() + 4 * index);
    };
    // The size is tested first, because || stops there and the words are then not read from a file
    // that is too short. The highest index used is 19, which ends at byte 80.
    if (data.size() < 100 || field(11) != 32 || field(7) != 0) return {};
    // The pixels follow the header and a colour table of 12 bytes an entry: a 100-byte header with
    // 256 entries puts them at 100 + 3072 = 3172.
    const qsizetype offset = qsizetype(field(0)) + qsizetype(field(19)) * 12;
    const int width = int(field(4));
    const int height = int(field(5));
    const int stride = int(field(12));
    // Widened before the multiplication, so that the product is not formed in int. A file holding
    // fewer rows than its header announces gives a null image.
    if (offset + qsizetype(stride) * height > data.size()) return {};
    // The inner QImage only points into `data`, which is gone after the return; copy() gives the
    // result pixels of its own.
    return QImage(reinterpret_cast<const uchar*>(data.constData() + offset), width, height, stride,
                  QImage::Format_RGB32)
        .copy();
}

TEST(CloudProgram, TheCloudPageOfTheRealWindow) {
    const QString unavailable = orv::test::testCaUnavailable();
    if (!unavailable.isEmpty()) GTEST_SKIP() << unavailable.toStdString();
    const QString display = orv::test::peerValue("xvfb", "XVFB_DISPLAY");
    ASSERT_FALSE(display.isEmpty()) << "the xvfb peer did not start";
    FakeCloud cloud;
    ASSERT_TRUE(cloud.error().isEmpty()) << cloud.error().toStdString();
    CollectorSandbox sandbox;
    QProcessEnvironment environment = sandbox.environment();
    // Only the settings program gets this display; the headless collector below is started with
    // the sandbox's plain environment.
    environment.insert("DISPLAY", display);
    RunningCollector collector(sandbox, {"--headless", "--data-dir", sandbox.dataDirectory()},
                               sandbox.environment());
    ASSERT_TRUE(collector.waitReady()) << collector.err().constData();
    const QJsonObject login{{"generation", 0},
                            {"serverUrl", cloud.url().toString()},
                            {"username", "u"},
                            {"password", "p"}};
    // Runs the program once as a client and takes the request as successful when its only output
    // line has a "result".
    const auto request = [&](const QString& method, const QJsonObject& params) {
        const auto run = sandbox.run({"--request", method, "--data-dir", sandbox.dataDirectory()},
                                     QJsonDocument(params).toJson(QJsonDocument::Compact));
        return orv::test::onlyLine(run.out).contains("result");
    };
    // The check-ins that follow the enrolment carry the customer's schedule.
    const QJsonObject schedule{{"start", "08:00"}, {"end", "16:00"}, {"timezone", "Europe/Berlin"}};
    cloud.script("POST /api/collectors/check",
                 {{"json", QJsonObject{{"status", "active"},
                                       {"configuration", QJsonObject{{"schedule", schedule}}}}}});
    ASSERT_TRUE(request("cloud.login", login));
    ASSERT_TRUE(request("printers.save", {{"generation", 0},
                                          {"config", QJsonObject{{"id", "p1"},
                                                                 {"name", "Front desk"},
                                                                 {"host", "127.0.0.1"},
                                                                 {"port", 1162},
                                                                 {"version", "2c"}}},
                                          {"credentials", QJsonObject{{"version", "2c"},
                                                                      {"community", "public"}}}}));
    // Comes last because it needs both steps before it: the signed-in account for customer c1, and
    // the saved printer p1 that localPrinterId refers to.
    ASSERT_TRUE(request(
        "cloud.enroll",
        {{"generation", 0},
         {"customerId", "c1"},
         {"machines",
          QJsonArray{QJsonObject{{"localPrinterId", "p1"}, {"uniqueId", "p1"}, {"create", true}}}},
         {"selectLocal", true}}));

    QProcess settings;
    settings.setProcessEnvironment(environment);
    settings.start(orv::test::collectorProgram(),
                   {"--settings", "--data-dir", sandbox.dataDirectory(), "--smoke-stay"});
    // The program prints this line once its window is up, so the window can be looked for by title
    // afterwards.
    ASSERT_TRUE(waitUntil([&] { return settings.canReadLine(); }, 10000));
    EXPECT_EQ(settings.readLine(), "{\"uiReady\":true}\n");

    // Where the window is: no window manager places it.
    QProcess info;
    info.setProcessEnvironment(environment);
    info.start("xwininfo", {"-name", "ORV Harborlamp"});
    ASSERT_TRUE(info.waitForFinished(5000));
    const QString geometry = QString::fromUtf8(info.readAllStandardOutput());
    // "Width: 1240" gives 1240. A name that is not found gives 0, so a missing window shows up as
    // a wrong size in the assertion below.
    const auto number = [&](const char* name) {
        const QRegularExpression pattern(QString::fromLatin1(name) + ":\\s+(-?\\d+)");
        return pattern.match(geometry).captured(1).toInt();
    };
    const QRect window(number("Absolute upper-left X"), number("Absolute upper-left Y"),
                       number("Width"), number("Height"));
    // The click positions further down are fixed offsets inside the window and fit only this size.
    ASSERT_EQ(window.size(), QSize(1240, 840)) << geometry.toStdString();

    // "Cloud sync" in the sidebar; the shown, signed-in page refreshes its customers.
    XPointer pointer(display);
    ASSERT_TRUE(pointer.usable());
    // Taken before the click, so that the wait sees only refreshes made after the page was opened.
    const qsizetype checks = cloud.requests("GET /api/collector-session").size();
    // Offsets count from the window's corner: with the window at (10, 20) the click lands at (98,
    // 194) on the screen.
    pointer.click(window.x() + 88, window.y() + 174);
    EXPECT_TRUE(waitUntil(
        [&] { return cloud.requests("GET /api/collector-session").size() > checks; }, 45000));

    // The enrolled page opened on "Daily sync"; then "Server and printers". A moment for each
    // to be drawn: the pictures are for people to look at.
    const QString framebuffer = orv::test::peerValue("xvfb", "XVFB_FRAMEBUFFER");
    QDir().mkpath("screenshots");
    waitUntil([] { return false; }, 1000);
    QImage shown = screen(framebuffer);
    ASSERT_FALSE(shown.isNull());
    // Cut to the part of the window that lies on the screen, as copy() would fill anything beyond
    // the image with blank pixels.
    EXPECT_TRUE(
        shown.copy(window.intersected(shown.rect())).save("screenshots/cloud-xvfb-schedule.png"));
    pointer.click(window.x() + 367, window.y() + 290);
    waitUntil([] { return false; }, 1000);
    shown = screen(framebuffer);
    EXPECT_TRUE(
        shown.copy(window.intersected(shown.rect())).save("screenshots/cloud-xvfb-printers.png"));

    // One quit request has to end both processes: the settings program within ten seconds, and the
    // collector with exit code 0.
    sandbox.run({"--request", "runtime.quit", "--data-dir", sandbox.dataDirectory()}, "{}");
    EXPECT_TRUE(settings.waitForFinished(10000));
    EXPECT_EQ(collector.waitForExit(), 0);
}

}  // namespace
