// Ricoh counter pages come from the printer's web server, so their shape is outside input:
// adversarial pages must parse in time linear in their size, like the plain page beside them.
#include <benchmark/benchmark.h>

#include <QString>

#include "monitoring/makers/vendor_counters.h"

namespace {

QString plainPage() {
    QString page = QStringLiteral("<html><head><script>var a = 1;</script></head><body>");
    const auto section = [&](const char* name,
                             std::initializer_list<std::pair<const char*, int>> rows) {
        page += QStringLiteral("<div class=\"standard\">") + name + QStringLiteral("</div><table>");
        for (const auto& [label, value] : rows) {
            page += QStringLiteral("<tr><td></td><td>") + label +
                    QStringLiteral("</td><td>:</td><td>") + QString::number(value) +
                    QStringLiteral("</td></tr>");
        }
        page += QStringLiteral("</table>");
    };
    section("Total", {{"Total Counter", 1350}});
    section(
        "Copier",
        {{"Black &amp; White", 400}, {"Single Color", 10}, {"Two-color", 5}, {"Full Color", 100}});
    section(
        "Printer",
        {{"Black &amp; White", 600}, {"Single Color", 0}, {"Two-color", 0}, {"Full Color", 200}});
    section("Fax", {{"Black &amp; White", 35}});
    return page + QStringLiteral("</body></html>");
}

QString repeatedTo(qsizetype bytes, const QString& head, const QString& unit, const QString& tail) {
    QString page = head;
    while (page.size() + unit.size() + tail.size() <= bytes) page += unit;
    return page + tail;
}

// Each shape defeats one pattern of the page's grammar when matched by backtracking.
QString adversarialPage(int shape, qsizetype bytes) {
    const QString heading = QStringLiteral("<div class=\"standard\">Total</div>");
    switch (shape) {
        case 0:  // scripts that never close
            return repeatedTo(bytes, {}, QStringLiteral("<script>x"), {});
        case 1:  // a heading tag that never ends
            return repeatedTo(bytes, {}, QStringLiteral("<div class='standard' "),
                              QStringLiteral(">"));
        case 2:  // row tags that never end
            return repeatedTo(bytes, heading, QStringLiteral("<tr "), QStringLiteral("><tr></tr>"));
        case 3:  // one row of cells that never close
            return repeatedTo(bytes, heading + QStringLiteral("<tr>"), QStringLiteral("<td>x"),
                              QStringLiteral("</tr>"));
        case 4:  // one cell of tag openings that never end
            return repeatedTo(bytes, heading + QStringLiteral("<tr><td>"), QStringLiteral("<"),
                              QStringLiteral("</td></tr>"));
        default:  // rows that never close, then a plain page
            return repeatedTo(bytes, {}, QStringLiteral("<tr><td>x"), plainPage());
    }
}

void BM_PlainPage(benchmark::State& state) {
    const QString page = plainPage();
    for (auto _ : state) benchmark::DoNotOptimize(orv::parseRicohCounterPage(page));
    state.SetBytesProcessed(state.iterations() * page.size());
}
BENCHMARK(BM_PlainPage)->Unit(benchmark::kMicrosecond);

void BM_AdversarialPage(benchmark::State& state) {
    const QString page = adversarialPage(static_cast<int>(state.range(0)), state.range(1) * 1024);
    for (auto _ : state) benchmark::DoNotOptimize(orv::parseRicohCounterPage(page));
    state.SetBytesProcessed(state.iterations() * page.size());
}
// Arguments: shape, page size in KiB (the largest page a printer may send is 512 KiB).
BENCHMARK(BM_AdversarialPage)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 5, 1), {128, 512}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
