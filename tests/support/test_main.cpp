#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>

// Tests drive Qt objects (timers, sockets, processes), so every test program owns a core
// application.
int main(int argc, char** argv) {
    umask(077);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
