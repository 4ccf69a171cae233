/*
 * Gathers the runtime facts as JSON: Qt supplies the platform, architecture and version, and a
 * walk over the loader's list supplies the module paths. The C callback collects them through its
 * data pointer into a list owned by loadedModules().
 */
#include "service/platform/runtime_system_info.h"

#include <link.h>

#include <cstring>

#include <QFile>
#include <QStringList>
#include <QSysInfo>

#include "service/platform/executable_path.h"

namespace orv {
namespace {

constexpr qsizetype kMaxModules = 1024;
constexpr std::size_t kMaxPathBytes = 32768;

int collectModule(dl_phdr_info* info, std::size_t, void* data) {
    auto& paths = *static_cast<QStringList*>(data);
    // A non-zero result ends dl_iterate_phdr's walk; zero asks for the next module.
    if (paths.size() >= kMaxModules) return 1;
    const char* name = info->dlpi_name;
    // Only an unnamed entry met while the list is empty is taken for the program; later ones are
    // skipped.
    if (name == nullptr || name[0] == '\0') {
        // The program itself is listed without a name.
        if (paths.isEmpty()) {
            const QString self = executablePath();
            if (!self.isEmpty()) paths.append(self);
        }
        return 0;
    }
    // The bounded scan reads at most 32,768 bytes, and a name that reaches the bound is dropped,
    // not cut.
    const std::size_t length = ::strnlen(name, kMaxPathBytes);
    if (name[0] == '/' && length < kMaxPathBytes) paths.append(QFile::decodeName(name));
    return 0;
}

}  // namespace

QJsonArray loadedModules() {
    QStringList paths;
    ::dl_iterate_phdr(collectModule, &paths);
    return QJsonArray::fromStringList(paths);
}

QJsonObject runtimeSystemInfo() {
    return {{"platform", QSysInfo::prettyProductName()},
            {"architecture", QSysInfo::currentCpuArchitecture()},
            {"qtVersion", QString::fromLatin1(qVersion())},
            {"modules", loadedModules()}};
}

}  // namespace orv
