#pragma once

#include <mutex>
#include <vector>

namespace orv {

// Starts Net-SNMP once per process: no configuration files, no persistent state, no MIB modules,
// and no log output anywhere.
void startNetSnmp();

// Held around every Net-SNMP call that creates, services or closes a session, because the
// library's user table and session bookkeeping are process-global.
std::mutex& netSnmpMutex();

// Net-SNMP single-session handles that are open now; touched only under netSnmpMutex().
std::vector<void*>& openSnmpSessions();

}  // namespace orv
