#include <gtest/gtest.h>

#include <vector>

#include "core/server_url.h"

namespace {

TEST(ServerUrl, NormalisesOrRefuses) {
    struct Case {
        const char* text;
        bool allowLoopbackHttp;
        const char* normalised;  // nullptr when refused
    };
    const std::vector<Case> cases = {
        {" HTTPS://example.com:443/ ", false, "https://example.com"},
        {"https://Cloud.Example.com", false, "https://cloud.example.com"},
        {"https://example.com:8443/", false, "https://example.com:8443"},
        {"https://example.com/?#", false, "https://example.com"},
        {"https://@example.com", false, "https://example.com"},
        {"https://[2001:db8::1]:443", false, "https://[2001:db8::1]"},
        {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080"},
        {"http://127.0.0.1:8080", false, nullptr},
        {"HTTP://localhost:80/", true, "http://localhost"},
        {"http://[::1]:9000/", true, "http://[::1]:9000"},
        {"http://127.0.0.2:8080", true, nullptr},
        {"http://example.com", true, nullptr},
        {"ftp://example.com", true, nullptr},
        {"https://user@example.com", false, nullptr},
        {"https://:secret@example.com", false, nullptr},
        {"https://example.com/api", false, nullptr},
        {"https://example.com//", false, nullptr},
        {"https://example.com?x=1", false, nullptr},
        {"https://example.com#top", false, nullptr},
        {"https:example.com", false, nullptr},
        {"https://exa mple.com", false, nullptr},
        {"https://example.com:99999", false, nullptr},
        {"example.com", false, nullptr},
        {"", false, nullptr},
    };
    for (const Case& c : cases) {
        const auto result = orv::validateServerUrl(QString::fromUtf8(c.text), c.allowLoopbackHttp);
        if (c.normalised == nullptr) {
            // ASSERT ends the whole test, so error() is not read from a successful result; later
            // cases then do not run.
            ASSERT_FALSE(result.ok()) << c.text;
            EXPECT_EQ(result.error(),
                      (orv::Error{"invalid-server-url",
                                  "Enter an HTTPS server URL without credentials, path or query"}));
        } else {
            ASSERT_TRUE(result.ok()) << c.text;
            EXPECT_EQ(result.value().toString().toStdString(), c.normalised) << c.text;
        }
    }
}

}  // namespace
