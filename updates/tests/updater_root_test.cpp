/*
 * Checks which directory updaterRoot derives from three environment variables, using a table of
 * environments applied one after another.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "updates/platform/updater_root.h"

namespace {

// Sets the three variables (nullptr unsets) for one case.
void environment(const char* localAppData, const char* dataHome, const char* home) {
    const auto set = [](const char* name, const char* value) {
        if (value == nullptr) {
            ::unsetenv(name);
        } else {
            ::setenv(name, value, 1);
        }
    };
    set("LOCALAPPDATA", localAppData);
    set("XDG_DATA_HOME", dataHome);
    set("HOME", home);
}

TEST(UpdaterRootTest, FirstAbsoluteSourceWins) {
    // Copied because a later setenv may invalidate the pointer returned by getenv.
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    struct Case {
        const char* localAppData;
        const char* dataHome;
        const char* home;
        std::string root;
    };
    // Empty and relative values are passed over like unset ones. Only HOME gets /.local/share
    // appended, without doubling a trailing slash: /h/ gives /h/.local/share. With no usable
    // source the root is empty.
    const Case cases[] = {
        {"/l", "/x", "/h", "/l"},
        {"relative", "/x", "/h", "/x"},
        {"", "relative", "/h", "/h/.local/share"},
        {nullptr, nullptr, "/h/", "/h/.local/share"},
        {nullptr, nullptr, "relative", ""},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        environment(c.localAppData, c.dataHome, c.home);
        EXPECT_EQ(orv::updates::updaterRoot(), c.root)
            << (c.localAppData ? c.localAppData : "(unset)");
    }
    environment(nullptr, nullptr, savedHome.empty() ? nullptr : savedHome.c_str());
}

}  // namespace
