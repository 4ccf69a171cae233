// The request routine against a collector endpoint in this process, where replies can be held
// back, and the reading of request params from a descriptor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include <QCoreApplication>
#include <QTimer>

#include "core/ipc_server.h"
#include "core/tests/ipc_test_support.h"
#include "service/request_mode.h"
#include "tests/support/wait.h"

namespace {

using orv::Error;
using orv::IpcServer;
using orv::SecureBytes;

// The tests compare the whole output with this text, so a second line or a missing final newline
// also fails them.
constexpr char kTimeoutLine[] =
    "{\"error\":{\"code\":\"timeout\",\"message\":\"Local collector request timed out\"}}\n";

class LocalRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.listen(scratch_.dataDirectory(), key_).ok());
        directory_ = scratch_.dataDirectory();
    }
    int request(const QString& method, int timeoutMs) {
        return orv::localRequest(*QCoreApplication::instance(), directory_, method, {}, key_, out_,
                                 timeoutMs);
    }

    // Members are destroyed in reverse order, so the server goes before the scratch directory it
    // was told to listen in.
    orv::test::IpcScratch scratch_;
    SecureBytes key_ = orv::test::randomKey();
    IpcServer server_;
    QString directory_;
    std::ostringstream out_;
};

TEST_F(LocalRequestTest, TheTimeLimitEndsTheRequestWithOneLine) {
    // The reply is kept outside the handler because the timer lambda refers to it after the
    // handler has returned; it has to live until the late answer at about 300 ms.
    IpcServer::Reply held;
    server_.handle("test.slow", [&](const QJsonObject&, IpcServer::Reply reply) {
        held = std::move(reply);
        QTimer::singleShot(300, [&] { held(QJsonObject{{"late", true}}); });
    });
    EXPECT_EQ(request("test.slow", 100), 1);
    EXPECT_EQ(out_.str(), kTimeoutLine);
    // The condition is never true, so this waits the full 400 ms. With the 100 ms limit before it,
    // about 500 ms pass, which takes in the late answer at 300 ms.
    orv::test::waitUntil([] { return false; }, 400);
    EXPECT_EQ(out_.str(), kTimeoutLine);
}

TEST_F(LocalRequestTest, ErrorRepliesAndRefusedConnections) {
    server_.handle("test.refuse", [](const QJsonObject&, IpcServer::Reply reply) {
        reply(Error{"invalid-input", "Invalid settings or credentials"});
    });
    // The limit of 5000 ms is far off here, so the line comes from the handler's error and not
    // from the timeout.
    EXPECT_EQ(request("test.refuse", 5000), 1);
    EXPECT_EQ(out_.str(),
              "{\"error\":{\"code\":\"invalid-input\",\"message\":\"Invalid settings or "
              "credentials\"}}\n");

    // A key of the wrong size never starts a connection: its error is the caller's to print.
    try {
        orv::localRequest(*QCoreApplication::instance(), directory_, "test.refuse", {},
                          SecureBytes("abc", 3), out_, 5000);
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.code, "authentication");
    }
}

// Params read from a file descriptor holding the given bytes.
QJsonObject paramsFrom(const QByteArray& bytes) {
    std::FILE* file = std::tmpfile();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), file);
    // Rewinding flushes the buffered bytes and moves the descriptor back to offset 0. Without it
    // the reader would start at the end of the file.
    std::rewind(file);
    // A guard is used because the reader throws on refused input, and the file must be closed then
    // too.
    const auto close = qScopeGuard([&] { std::fclose(file); });
    return orv::readRequestParams(::fileno(file));
}

TEST(RequestParams, BlankObjectsAndRefusals) {
    EXPECT_EQ(paramsFrom(""), QJsonObject());
    EXPECT_EQ(paramsFrom(" \n\t\r\n"), QJsonObject());
    EXPECT_EQ(paramsFrom(" {\"printerId\":\"a\"}\n"), QJsonObject({{"printerId", "a"}}));
    // The last input is one byte over 1 MiB (1,048,576 + 1). It is all spaces, which in a small
    // input would count as an empty object, so only its size can refuse it.
    const struct {
        QByteArray input;
        const char* message;
    } refused[] = {
        {"[]", "Invalid JSON request parameters"},
        {"{} {}", "Invalid JSON request parameters"},
        {"\"text\"", "Invalid JSON request parameters"},
        {"{\"a\":", "Invalid JSON request parameters"},
        {QByteArray(1'048'577, ' '), "Local request exceeds 1 MiB"},
    };
    for (const auto& c : refused) {
        try {
            paramsFrom(c.input);
            ADD_FAILURE() << c.input.left(20).constData();
        } catch (const Error& error) {
            EXPECT_EQ(error, Error({"input", c.message})) << c.input.left(20).constData();
        }
    }

    int pipe[2];
    // Both ends are closed again to get a descriptor number that was valid but can no longer be
    // read.
    ASSERT_EQ(::pipe(pipe), 0);
    ::close(pipe[0]);
    ::close(pipe[1]);
    try {
        orv::readRequestParams(pipe[0]);
        ADD_FAILURE() << "read a closed descriptor";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error({"input", "Provide JSON request parameters on stdin"}));
    }
}

}  // namespace
