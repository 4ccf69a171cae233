#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QCoreApplication>

// The main of benchmarks whose objects need a Qt application and nothing else of their own.
int main(int argc, char** argv) {
    umask(077);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
