// Cards per second for 1, 8 and 40 lines, beside the PNG encoding they contain and a whole run of
// the program as the collector starts it.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "card-render/card_renderer.h"
#include "card-render/render_environment.h"

namespace {

// Repeats the eight sample lines in order, so 1 takes just the first, 8 takes each once and 40
// goes round five times. The mix of short and long lines therefore stays the same from 8 to 40.
QJsonObject cardWithLines(int count) {
    const QStringList typical = {
        "Printer: Reception colour printer",
        "Model: Colour laser multifunction",
        "Address: 10.20.30.40",
        "Serial: 3101R800123",
        "Observed: 2024-05-01T08:30:00Z UTC",
        "Paper jam in tray 2: open the right cover and remove the jammed paper",
        "Counter Total: 123456 impressions",
        "Black toner: 15%",
    };
    QJsonArray lines;
    for (int i = 0; i < count; ++i) lines.append(typical.at(i % typical.size()));
    return {{"lines", lines},
            {"severity", "Attention required"},
            {"title", QStringLiteral("Harborlamp \u00b7 Printer notification")}};
}

QByteArray encode(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    // The buffer writes straight into png, so the bytes are complete as soon as save() returns.
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

void renderCard(benchmark::State& state) {
    const QJsonObject card = cardWithLines(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        orv::Result<QByteArray> png = orv::renderCard(card);
        if (!png.ok()) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(png);
    }
    // One item per iteration makes items_per_second read as cards per second.
    state.SetItemsProcessed(state.iterations());
}

// Baseline: a plain filled image of the same size, encoded the same way.
void fillAndEncode(benchmark::State& state) {
    // Uses the renderer's own height for this number of lines, so both images have equal
    // dimensions. A single colour is about the easiest input for PNG compression, which makes this
    // a floor and not a typical encoding cost.
    const int height = orv::cardHeight(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        QImage image(1000, height, QImage::Format_RGB32);
        image.fill(QColor(0xee, 0xf3, 0xfa));
        benchmark::DoNotOptimize(encode(image));
    }
    state.SetItemsProcessed(state.iterations());
}

// The encoding share of a real card: the drawn card decoded once, then only encoded.
void encodeDrawnCard(benchmark::State& state) {
    // Drawn and decoded ahead of the loop, so only encode() is timed. Subtracting this result from
    // renderCard's gives roughly the cost of drawing.
    const orv::Result<QByteArray> png =
        orv::renderCard(cardWithLines(static_cast<int>(state.range(0))));
    const QImage image = QImage::fromData(png.value(), "PNG");
    for (auto _ : state) benchmark::DoNotOptimize(encode(image));
    state.SetItemsProcessed(state.iterations());
}

// What the collector pays per card: start the program, draw, write, exit.
void runProgram(benchmark::State& state) {
    QTemporaryDir dir;
    const QString input = dir.filePath("input.json");
    QFile file(input);
    file.open(QIODevice::WriteOnly);
    file.write(QJsonDocument(cardWithLines(static_cast<int>(state.range(0))))
                   .toJson(QJsonDocument::Compact));
    // Closed before the first start, so that the child process reads the whole input and not what
    // has been flushed so far.
    file.close();
    for (auto _ : state) {
        QProcess process;
        process.start(QStringLiteral(ORV_EMAIL_RENDER), {input, dir.filePath("card.png")});
        if (!process.waitForFinished(10000) || process.exitCode() != 0) {
            state.SkipWithError("program failed");
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(renderCard)->Arg(1)->Arg(8)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK(fillAndEncode)->Arg(1)->Arg(8)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeDrawnCard)->Arg(1)->Arg(8)->Arg(40)->Unit(benchmark::kMillisecond);
// The work happens in a child process, whose CPU time is not charged to this one, so only
// wall-clock time shows the cost.
BENCHMARK(runProgram)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    // Comes before the application object, because QGuiApplication reads its platform settings
    // from the environment while it is constructed.
    orv::prepareRenderEnvironment();
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
