/*
 * Builds a palette and a style sheet from the light theme's colours, converted for the current
 * scheme, and puts them on a widget. applyAppearance() does the whole job on each call; the first
 * call for a widget also connects it to the colour scheme, so a change of scheme runs the same
 * function again.
 */
#include "settings-ui/appearance.h"

#include <QApplication>
#include <QPalette>
#include <QPushButton>
#include <QTabBar>
#include <QTimer>
#include <QWidget>

#include "core/guarded_completion.h"
#include "settings-ui/color_scheme.h"
#include "settings-ui/navigation_icon.h"
#include "settings-ui/style_sheets.h"
#include "settings-ui/theme_colors.h"

// Resource initialisers live in the global namespace.
static void registerSettingsResources() {
    Q_INIT_RESOURCE(theme);
    Q_INIT_RESOURCE(branding);
}

namespace orv {
namespace {

constexpr char kConnectedProperty[] = "appearanceConnected";
constexpr int kNavigationButtons = 8;

// Starts from the given palette, so roles that are not set here keep their colours.
QPalette themedPalette(QPalette palette) {
    const auto set = [&palette](QPalette::ColorRole role, const char* light) {
        palette.setColor(role, themeColor(QLatin1String(light)));
    };
    set(QPalette::Window, "#f6f7f9");
    set(QPalette::WindowText, "#243247");
    set(QPalette::Base, "#ffffff");
    set(QPalette::AlternateBase, "#f8fafc");
    set(QPalette::Text, "#243247");
    set(QPalette::Button, "#ffffff");
    set(QPalette::ButtonText, "#243247");
    set(QPalette::Highlight, "#eaf2ff");
    set(QPalette::HighlightedText, "#184eaa");
    set(QPalette::ToolTipBase, "#ffffff");
    set(QPalette::ToolTipText, "#243247");
    set(QPalette::Light, "#f8fafc");
    set(QPalette::Midlight, "#e3e8ee");
    set(QPalette::Mid, "#dce3ec");
    set(QPalette::Dark, "#596574");
    set(QPalette::PlaceholderText, "#657184");
    // Setting a role without a group writes it for all groups, so the disabled shades have to come
    // after the calls above.
    palette.setColor(QPalette::Disabled, QPalette::Text, themeColor(QStringLiteral("#8995a5")));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText,
                     themeColor(QStringLiteral("#8995a5")));
    palette.setColor(QPalette::Link,
                     QColor(ColorScheme::instance().isDark() ? "#a6c8ff" : "#184eaa"));
    return palette;
}

}  // namespace

void applyAppearance(QWidget* widget) {
    // A static initialiser runs once per process, however many widgets are styled.
    static const bool registered = [] {
        registerSettingsResources();
        return true;
    }();
    (void)registered;

    ColorScheme& scheme = ColorScheme::instance();
    // The property lives on the widget and stops repeated calls from connecting again. Without it
    // each scheme change would double the connections: 1, 2, 4 and so on.
    if (!widget->property(kConnectedProperty).toBool()) {
        widget->setProperty(kConnectedProperty, true);
        // Deferred, so that the platform has finished its own palette update first.
        QObject::connect(&scheme, &ColorScheme::changed, widget,
                         [apply = guardedCompletion(
                              widget, [widget] { applyAppearance(widget); })] { apply(); });
    }

    const QPalette palette = themedPalette(widget->palette());
    // Set for the application too, so that windows without a palette of their own match.
    QApplication::setPalette(palette);
    const bool dark = scheme.isDark();
    QString text = adaptStyleSheet(baseStyleSheet());
    if (dark) text += darkStyleAdditions();
    text += adaptStyleSheet(arrowStyleSheet().arg(dark ? "dark" : "light"));
    widget->setStyleSheet(text);
    widget->setPalette(palette);

    // Looks for nav0 to nav7; a widget that lacks some of these buttons is styled without them.
    for (int index = 0; index < kNavigationButtons; ++index) {
        auto* button = widget->findChild<QPushButton*>(QStringLiteral("nav%1").arg(index));
        if (button != nullptr) button->setIcon(navigationIcon(index, QColor()));
    }
    // Runs from the event loop, so tab bars added right after this call are found too. With the
    // widget as context, the call is dropped if the widget is destroyed first.
    QTimer::singleShot(0, widget, [widget] {
        for (QTabBar* bar : widget->findChildren<QTabBar*>()) bar->setDrawBase(false);
    });
    widget->update();
}

}  // namespace orv
