// Stands in for the settings library: reports how it was entered and answers 7. Built a second
// time with another entry name, as a library that lacks the entry point.
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>

// The report goes to standard output, or to the file that ORV_STUB_REPORT names.
extern "C" __attribute__((visibility("default"))) int ORV_SETTINGS_ENTRY(int argc, char** argv) {
    const char* reportPath = std::getenv("ORV_STUB_REPORT");
    std::FILE* report = reportPath ? std::fopen(reportPath, "a") : stdout;
    if (report == nullptr) return 1;
    std::fprintf(report, "application=%d argc=%d", QCoreApplication::instance() != nullptr, argc);
    for (int index = 0; index <= argc; ++index) {
        std::fprintf(report, " [%s]", argv[index] == nullptr ? "null" : argv[index]);
    }
    std::fprintf(report, "\n");
    if (report != stdout) std::fclose(report);
    return 7;
}
