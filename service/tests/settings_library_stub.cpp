// Stands in for the settings library: reports how it was entered and answers 7. Built a second
// time with another entry name, as a library that lacks the entry point.
#include <cstdio>

#include <QCoreApplication>

extern "C" __attribute__((visibility("default"))) int ORV_SETTINGS_ENTRY(int argc, char** argv) {
    std::printf("application=%d argc=%d", QCoreApplication::instance() != nullptr, argc);
    for (int index = 0; index <= argc; ++index) {
        std::printf(" [%s]", argv[index] == nullptr ? "null" : argv[index]);
    }
    std::printf("\n");
    return 7;
}
