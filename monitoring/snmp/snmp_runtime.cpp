#include "monitoring/snmp/snmp_runtime.h"

#include <cstdlib>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace orv {
namespace {

std::once_flag netSnmpStarted;

}  // namespace

void startNetSnmp() {
    std::call_once(netSnmpStarted, [] {
        // Debian's library would otherwise load every MIB it finds and print its complaints.
        setenv("MIBS", "", 1);
        // Without any enabled handler the library falls back to standard error.
        netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_DEBUG);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        init_snmp("orv-native-client");
    });
}

std::mutex& netSnmpMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<void*>& openSnmpSessions() {
    static std::vector<void*> sessions;
    return sessions;
}

}  // namespace orv
