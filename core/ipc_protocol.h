#pragma once

#include <chrono>
#include <memory>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "core/headers/result.h"
#include "core/secure_bytes.h"
#include "core/value_checks.h"

namespace orv {

inline constexpr int kIpcProtocolVersion = 1;
inline constexpr qsizetype kIpcMaxFrameBytes = 1048576;
inline constexpr qsizetype kIpcHeaderBytes = 4;
inline constexpr qsizetype kIpcReadBufferBytes = kIpcMaxFrameBytes + kIpcHeaderBytes;
inline constexpr qsizetype kIpcReadChunkBytes = 65536;
inline constexpr int kIpcMaxFramesPerRead = 16;
inline constexpr qint64 kIpcMaxPendingOutputBytes = 2097152;
inline constexpr int kIpcMaxPendingRequests = 8;
inline constexpr qint64 kIpcMaxRequestId = kMaxSafeInteger;
inline constexpr qsizetype kIpcMaxEventNameLength = 64;
inline constexpr qsizetype kIpcKeyBytes = 32;

// Shared by every program of the system; changing it breaks the handshake between versions.
inline constexpr char kIpcProofLabel[] = "orv-harborlamp-ipc-v1/";
static_assert(sizeof(kIpcProofLabel) - 1 == 22);

// How long a connection may take to authenticate and a request to be answered. Tests shorten them.
struct IpcDeadlines {
    std::chrono::milliseconds handshake{30000};
    std::chrono::milliseconds request{30000};
};

// The endpoint name for a data directory, as ensurePrivateDirectory normalised it.
QString ipcEndpointName(const QString& directory);

// Splits the byte stream of one connection end into JSON objects.
class IpcFrameDecoder {
public:
    IpcFrameDecoder();
    ~IpcFrameDecoder();
    IpcFrameDecoder(IpcFrameDecoder&&) noexcept;
    IpcFrameDecoder& operator=(IpcFrameDecoder&&) noexcept;

    // The objects these bytes complete, in order; after a failure every call fails.
    Result<QJsonArray> feed(const QByteArray& bytes);
    void reset();
    // True while bytes of a frame that has not ended yet are held.
    bool holdsPartialFrame() const;
    // How many bytes end the length header or frame being read now: a reader that feeds no more
    // than that gets at most one object per call.
    qsizetype bytesToNextBoundary() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Result<QByteArray> encodeIpcFrame(const QJsonObject& object);

Result<QString> makeRandomNonce();

// The 32 raw bytes of a canonical base64 nonce or proof; empty when the text is not one.
QByteArray decodeIpcNonce(const QString& text);

Result<QString> ipcProof(const SecureBytes& key, const QString& role, const QString& serverNonce,
                         const QString& clientNonce);
bool verifyIpcProof(const SecureBytes& key, const QString& role, const QString& serverNonce,
                    const QString& clientNonce, const QString& proof);

Result<QJsonObject> validateIpcRequest(const QJsonObject& request, qint64 previousId);

// True when the value is the JSON number 1.
bool isIpcVersion(const QJsonValue& value);

Error ipcProtocolError();

}  // namespace orv
