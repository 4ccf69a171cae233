#pragma once

#include <memory>

#include <QObject>

namespace orv {

// The end of the user's session (SIGTERM, SIGHUP, SIGINT) as a signal on the main thread: the
// handlers only write to a pipe that the event loop reads. The previous handlers come back when
// the watcher is destroyed.
class SessionEndWatcher : public QObject {
    Q_OBJECT

public:
    explicit SessionEndWatcher(QObject* parent = nullptr);
    ~SessionEndWatcher() override;

    // False when the pipe or the handlers could not be set up.
    bool active() const;

signals:
    void sessionEnding();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace orv
