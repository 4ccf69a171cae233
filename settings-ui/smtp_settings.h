#pragma once

#include <memory>

#include <QWidget>

namespace orv {

class IpcClient;

// The e-mail server form of the settings page. It edits the SMTP half of the collector's e-mail
// settings and carries the rest back unchanged; the stored password is never read back, only
// whether one is kept and how.
class SmtpSettings : public QWidget {
    Q_OBJECT

public:
    explicit SmtpSettings(IpcClient& client, QWidget* parent = nullptr);
    ~SmtpSettings() override;

    // email.get, while the form is visible, the client ready and no save out.
    void reload();

protected:
    void showEvent(QShowEvent* event) override;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orv
