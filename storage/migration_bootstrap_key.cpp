/*
 * Receives the migration key through a pipe, standard input by default, as one base64 line that
 * must arrive within a time limit. Anything but a pipe is refused before reading. A timeout, a
 * read failure and a malformed line all lead to the same error, and the buffers that held key text
 * are wiped on the way.
 */
#include <unistd.h>

#include <thread>

#include <QByteArray>
#include <QElapsedTimer>

#include "core/headers/error.h"
#include "storage/migration_mode.h"
#include "storage/platform/bootstrap_pipe.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// Base64 writes 32 bytes as 44 characters including one "="; the line feed makes 45.
constexpr std::size_t kLineBytes = 45;
constexpr qsizetype kEncodedKeyBytes = 44;
constexpr qsizetype kKeyBytes = 32;
constexpr auto kBootstrapLimit = 5000ms;
constexpr auto kPollingStep = 10ms;

// Asks how many bytes are waiting before each read, so that an idle writer cannot block it beyond
// the limit. It may return a short line, which decodeLine rejects.
SecureBytes readLine(int descriptor, std::chrono::milliseconds limit) {
    SecureBytes input;
    QElapsedTimer clock;
    clock.start();
    while (input.size() < kLineBytes && clock.elapsed() < limit.count()) {
        const long waiting = waitingPipeBytes(descriptor);
        if (waiting < 0) break;
        if (waiting == 0) {
            std::this_thread::sleep_for(kPollingStep);
            continue;
        }
        char buffer[kLineBytes];
        // Never asks for more than the line still lacks, so later bytes stay in the pipe.
        const std::size_t wanted =
            std::min(kLineBytes - input.size(), static_cast<std::size_t>(waiting));
        const long got = readPipeBytes(descriptor, buffer, wanted);
        if (got > 0) input.append(buffer, static_cast<std::size_t>(got));
        cleanseMemory(buffer, sizeof buffer);
        if (got <= 0) break;
    }
    return input;
}

// The decoded key when the line is exactly 44 canonical base64 characters of 32 bytes and a line
// feed; empty otherwise.
SecureBytes decodeLine(const SecureBytes& line) {
    if (line.size() != kLineBytes || line.data()[kLineBytes - 1] != '\n') return {};
    QByteArray text(line.data(), kEncodedKeyBytes);
    QByteArray decoded = QByteArray::fromBase64(text, QByteArray::AbortOnBase64DecodingErrors);
    // The last character before the "=" has two unused bits, so several texts decode to the same
    // key. Encoding again accepts only the canonical one.
    QByteArray encoded = decoded.toBase64();
    SecureBytes key;
    if (decoded.size() == kKeyBytes && encoded == text) key = SecureBytes(decoded);
    wipeByteArray(text);
    wipeByteArray(decoded);
    wipeByteArray(encoded);
    return key;
}

}  // namespace

SecureBytes readMigrationBootstrapKey() {
    return readMigrationBootstrapKey(STDIN_FILENO, kBootstrapLimit);
}

SecureBytes readMigrationBootstrapKey(int descriptor, std::chrono::milliseconds limit) {
    if (!isPipeDescriptor(descriptor)) {
        throwError("migration-bootstrap", "Use the legacy migration helper");
    }
    SecureBytes line = readLine(descriptor, limit);
    SecureBytes key = decodeLine(line);
    line.clear();
    if (key.empty()) throwError("migration-bootstrap", "Invalid migration bootstrap");
    return key;
}

}  // namespace orv
