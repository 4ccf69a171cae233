#pragma once

#include <memory>

#include <QWidget>

namespace orv {

class IpcClient;

// The Email page: whether notifications go out, to whom and for which printer events, the
// collector's delivery history with a retry, a test e-mail and a preview of the sample card. It
// edits the notification half of the e-mail settings and carries the SMTP half back unchanged.
class EmailNotifications : public QWidget {
    Q_OBJECT

public:
    explicit EmailNotifications(IpcClient& client, QWidget* parent = nullptr);
    ~EmailNotifications() override;

    // email.get and the newest history page, while the page is visible, the client ready and no
    // change out.
    void reload();

protected:
    void showEvent(QShowEvent* event) override;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
