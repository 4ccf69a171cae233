/*
 * Draws a delivery's card by running a helper program that reads input.json and writes card.png in
 * a temporary directory. render() prepares the directory and input, stores the callback and starts
 * the process; the process signals then lead to complete(), which removes the directory and hands
 * over the image or an error. One render runs at a time, and a stored callback is what marks it as
 * running. Timeout and cancel() kill the process and leave the reporting to its finished signal.
 */
#include "email/renderer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include "core/clock.h"
#include "email/message.h"
#include "email/notification_card.h"

namespace orv::email {
namespace {

constexpr qsizetype kMaxCardBytes = 131072;

Error renderError(const char* message) { return {"render", QString::fromLatin1(message)}; }

// Looks at size and signature only; the image is not decoded.
bool isPng(const QByteArray& bytes) {
    return bytes.size() <= kMaxImageBytes && bytes.startsWith(QByteArray("\x89PNG\r\n\x1a\n", 8));
}

// Collects directories that an earlier run left behind. One modified within the last day is kept,
// since it may still be in use, and symbolic links are skipped rather than followed.
void removeStaleWorkDirectories(const QString& renderDirectory) {
    const QDateTime cutoff = currentUtc().addDays(-1);
    const QDir dir(renderDirectory);
    for (const QFileInfo& entry :
         dir.entryInfoList({"render-*"}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        if (entry.isSymLink() || !entry.isDir() || entry.lastModified() >= cutoff) continue;
        QDir(entry.absoluteFilePath()).removeRecursively();
    }
}

}  // namespace

struct Renderer::Impl {
    Renderer* owner = nullptr;
    QString program;
    QString renderDirectory;
    QProcess process;
    QTimer timer;
    std::unique_ptr<QTemporaryDir> work;
    Callback callback;
    bool stopped = false;

    // Does nothing without a stored callback, so an outcome is delivered once even if several
    // signals arrive.
    void complete(Result<QByteArray> outcome) {
        if (!callback) return;
        timer.stop();
        // The callback is taken out and the directory removed before the call, so the receiver
        // already finds isBusy() false.
        Callback taken = std::move(callback);
        callback = nullptr;
        work.reset();
        taken(std::move(outcome));
    }

    Result<QByteArray> readImage() const {
        const Error failed = renderError("Notification image could not be generated");
        if (!work || !QFileInfo::exists(work->path())) return failed;
        const QString path = work->filePath("card.png");
        const QFileInfo info(path);
        if (info.isSymLink() || info.size() > kMaxImageBytes) return failed;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return failed;
        // Asks for one byte more than allowed, so a file that grew after the size check comes out
        // too long and isPng rejects it.
        const QByteArray bytes = file.read(kMaxImageBytes + 1);
        if (!isPng(bytes)) return failed;
        return bytes;
    }

    bool prepareRenderDirectory() const {
        const QFileInfo info(renderDirectory);
        if (info.isSymLink()) return false;
        if (!QDir().mkpath(renderDirectory)) return false;
        // Checked again because the path may have changed between the first check and mkpath,
        // which accepts an existing directory.
        if (QFileInfo(renderDirectory).isSymLink()) return false;
        return QFile::setPermissions(renderDirectory, QFileDevice::ReadOwner |
                                                          QFileDevice::WriteOwner |
                                                          QFileDevice::ExeOwner);
    }

    // Needs a valid work directory. NewOnly makes it fail if the file already exists.
    bool writeInput(const QByteArray& card) const {
        if (card.size() > kMaxCardBytes) return false;
        QFile file(work->filePath("input.json"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return false;
        // Permissions are narrowed before the card's content is written.
        if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) return false;
        if (file.write(card) != card.size()) return false;
        // write() may only fill QFile's buffer, so a full disk can first show up here.
        return file.flush();
    }
};

Renderer::Renderer(QObject* parent)
    : Renderer(QCoreApplication::applicationDirPath() + "/orv-email-render", parent) {}

Renderer::Renderer(const QString& program, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.owner = this;
    d.program = program;
    d.renderDirectory =
        QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/email-renders";
    // The helper's output is discarded; its exit code and card.png are the whole result.
    d.process.setStandardOutputFile(QProcess::nullDevice());
    d.process.setStandardErrorFile(QProcess::nullDevice());
    d.timer.setSingleShot(true);
    d.timer.setInterval(10000);
    d.timer.setTimerType(Qt::PreciseTimer);
    connect(&d.timer, &QTimer::timeout, this, [&d] {
        if (!d.callback) return;
        d.stopped = true;
        d.process.kill();
    });
    connect(&d.process, &QProcess::finished, this, [&d](int exitCode, QProcess::ExitStatus status) {
        if (!d.callback) return;
        // stopped is tested as well because the helper may exit with 0 just before the kill
        // reaches it, and a timed-out or cancelled render must still fail.
        if (d.stopped || exitCode != 0 || status != QProcess::NormalExit) {
            d.complete(renderError("Notification image could not be generated"));
            return;
        }
        d.complete(d.readImage());
    });
    connect(&d.process, &QProcess::errorOccurred, this, [&d](QProcess::ProcessError error) {
        // A program that fails to start emits no finished signal, so it is reported here. A crash
        // does emit one and is left to the handler above.
        if (error == QProcess::FailedToStart)
            d.complete(renderError("Notification renderer unavailable"));
    });
}

Renderer::~Renderer() {
    Impl& d = *impl_;
    d.callback = nullptr;
    d.timer.stop();
    // Disconnected before the wait below, which could otherwise run the finished handler during
    // destruction. A pending callback is dropped without being called.
    QObject::disconnect(&d.process, nullptr, this, nullptr);
    if (d.process.state() != QProcess::NotRunning) {
        d.process.kill();
        d.process.waitForFinished(1000);
    }
    // Removed last, after the helper has had up to a second to end, because it works in this
    // directory.
    d.work.reset();
}

bool Renderer::isBusy() const { return static_cast<bool>(impl_->callback); }

void Renderer::render(const Delivery& delivery, Callback callback) {
    Impl& d = *impl_;
    if (d.callback) {
        callback(Error{"render-busy", "A notification image is already being generated"});
        return;
    }
    d.stopped = false;
    // Failures from here to the start of the process call the callback before render() returns,
    // and the renderer does not become busy.
    if (!d.prepareRenderDirectory()) {
        callback(renderError("Private image storage unavailable"));
        return;
    }
    removeStaleWorkDirectories(d.renderDirectory);
    d.work = std::make_unique<QTemporaryDir>(d.renderDirectory + "/render-XXXXXX");
    if (!d.work->isValid()) {
        d.work.reset();
        callback(renderError("Private image storage unavailable"));
        return;
    }
    const QByteArray card = QJsonDocument(buildCard(delivery)).toJson(QJsonDocument::Compact);
    if (!d.writeInput(card)) {
        d.work.reset();
        callback(renderError("Notification image input unavailable"));
        return;
    }
    // Stored before start(), because a failed start may be signalled from inside that call and
    // complete() needs the callback then.
    d.callback = std::move(callback);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Lets a Qt helper draw without a display.
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    d.process.setProcessEnvironment(environment);
    d.process.start(d.program, {d.work->filePath("input.json"), d.work->filePath("card.png")});
    // An empty callback here means the failed start was already reported, so there is nothing to
    // time.
    if (d.callback) d.timer.start();
}

void Renderer::cancel() {
    Impl& d = *impl_;
    if (!d.callback) return;
    d.stopped = true;
    if (d.process.state() != QProcess::NotRunning) {
        // The renderer stays busy until the finished signal arrives; a render() call before that
        // gets "render-busy".
        d.process.kill();
        return;
    }
    d.complete(renderError("Notification image cancelled"));
}

}  // namespace orv::email
