/*
 * Checks isWithinUploadWindow against a table of UTC instants and JSON schedules, tracing each row
 * by its instant so that a failure names its case.
 */
#include "cloud/sync/upload_window.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace {

TEST(UploadWindow, OpensAtItsStartMinuteAndClosesAtItsEnd) {
    const QJsonObject berlin{{"start", "10:00"}, {"end", "17:00"}, {"timezone", "Europe/Berlin"}};
    QJsonObject saturdays = berlin;
    // Day 6 is Saturday: 7 March is expected open and Monday 2 March closed.
    saturdays["weekdays"] = QJsonArray{6};
    // Monday 2 March 2026; Berlin is an hour ahead of UTC.
    const struct {
        const char* instant;
        QJsonObject schedule;
        bool open;
    } cases[] = {
        {"2026-03-02T09:00:00.000Z", berlin, true},
        {"2026-03-02T08:59:59.999Z", berlin, false},
        {"2026-03-02T15:59:59.000Z", berlin, true},
        {"2026-03-02T16:00:00.000Z", berlin, false},
        {"2026-03-08T12:00:00.000Z", berlin, true},
        {"2026-03-02T12:00:00.000Z", saturdays, false},
        {"2026-03-07T12:00:00.000Z", saturdays, true},
    };
    // 10:00 in Berlin is 09:00 UTC, so 08:59:59.999 is still closed; 17:00 is 16:00 UTC, already
    // closed. Without weekdays, Sunday 8 March is open.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instant);
        EXPECT_EQ(orv::isWithinUploadWindow(QDateTime::fromString(c.instant, Qt::ISODateWithMs),
                                            c.schedule),
                  c.open);
    }
}

}  // namespace
