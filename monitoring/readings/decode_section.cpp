/*
 * Turns one raw stream into a snapshot section, calling the decoder only for complete streams.
 */
#include "monitoring/readings/reading_sections.h"
#include "monitoring/readings/snapshot_section.h"

namespace orv {

QJsonObject decodeSection(const QJsonObject& stream, const QString& observedAt,
                          const SectionDecoder& decoder, bool allowEmpty) {
    // Tested before completeness, so a stream that is unsupported and also incomplete does not
    // count as failed.
    if (stream.value("unsupported").toBool(false)) return unavailableSection("unsupported");
    if (!stream.value("complete").toBool(false)) return unavailableSection("failed");
    const QJsonObject values = stream.value("values").toObject();
    if (values.isEmpty() && !allowEmpty) return unavailableSection("unsupported");
    return availableSection(decoder(values), observedAt);
}

}  // namespace orv
