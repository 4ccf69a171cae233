#include <benchmark/benchmark.h>
#include <sys/stat.h>

// The main of benchmarks that need no set-up of their own; files they make stay owner-only.
int main(int argc, char** argv) {
    umask(077);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
