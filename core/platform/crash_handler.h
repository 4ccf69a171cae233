#pragma once

#include <QByteArray>

namespace orv {

// The fatal-signal half of the local crash reporter. SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT
// write one small record into a file opened in advance and then end the process by the same
// signal. Nothing of the process's memory is written: installing switches core dumps off for the
// rest of the process. Process-wide; at most one installation at a time.

// The longest tail accepted by the two functions below.
inline constexpr int kCrashRecordTailLimit = 1024;

// recordDescriptor: an open, empty, owner-only file; on success the handler owns it.
// recordTail: the record's JSON members after "signal", "pid" and "time", without braces.
// False (and the descriptor left to the caller) when already installed or when any step fails.
bool installFatalSignalHandler(int recordDescriptor, const QByteArray& recordTail);

// Replaces the tail for a later crash (tags set after the start).
bool setFatalSignalRecordTail(const QByteArray& recordTail);

// Restores the earlier signal actions and closes the record descriptor unless a crash took it.
// True when the record file stayed unused (a crash on another thread may be writing it otherwise).
bool uninstallFatalSignalHandler();

}  // namespace orv
