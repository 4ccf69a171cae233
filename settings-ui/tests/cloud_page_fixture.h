#pragma once

// The cloud page in process over a real headless collector that talks to the fake cloud service,
// trusted through the per-run test CA in the system store.
#include <gtest/gtest.h>

#include <functional>

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

#include "settings-ui/cloud_settings.h"
#include "settings-ui/tests/settings_fixture.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/wait.h"

namespace orv::test {

// Waits for what goes through the collector and the fake cloud: generous, for a loaded machine.
inline bool waitLong(const std::function<bool()>& condition, int timeoutMs = 30000) {
    return waitUntil(condition, timeoutMs);
}

class CloudPageTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    template <typename T = QWidget>
    T* find(const char* name) const {
        return page->findChild<T*>(QLatin1String(name));
    }
    QPushButton* button(const QString& text) const;
    QLineEdit* serverField() const { return find<QLineEdit>("serverUrl"); }
    QComboBox* customers() const { return find<QComboBox>("cloudCustomer"); }
    QTableWidget* bindings() const { return find<QTableWidget>("cloudBindings"); }
    QString text(const char* label) const { return find<QLabel>(label)->text(); }
    QStringList customerNames() const;
    // The visible failure dialog with that title; its text, empty when there is none. Closes it.
    QString takeDialog(const QString& title);
    // Types the fake's address, the user and "p", and presses "Sign in".
    void typeSignIn(const QString& username = "u");
    // A sign-in that ends signed in, with the first customer's printer support prepared.
    void signIn(const QString& username = "u");
    // A PNG of the window (or of the widget), named apart when drawn on the X server.
    void screenshot(const QString& name, QWidget* widget = nullptr) const;
    // Applied cloud.state replies since the last take, once at least `expected` came and a moment
    // for further ones has passed.
    int takeStates(int expected = 0);

    FakeCloud cloud;
    CollectorSession session;
    CloudSettings* page = nullptr;
    int states = 0;
};

}  // namespace orv::test
