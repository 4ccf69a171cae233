#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include <QCoreApplication>

namespace orv::test {

// Tests of widgets link tests/support/widgets_application.cpp, whose definition replaces this one.
[[gnu::weak]] std::unique_ptr<QCoreApplication> makeTestApplication(int& argc, char** argv) {
    return std::make_unique<QCoreApplication>(argc, argv);
}

}  // namespace orv::test

// Tests drive Qt objects (timers, sockets, processes), so every test program owns an application.
int main(int argc, char** argv) {
    umask(077);
    const auto app = orv::test::makeTestApplication(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
