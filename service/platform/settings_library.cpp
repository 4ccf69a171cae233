/*
 * Finds the settings library next to the program, checks the file and resolves its entry point;
 * every failure ends in null. For /opt/orv/app it looks at /opt/orv/liborv-settings-ui.so.
 */
#include "service/platform/settings_library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

namespace orv {
namespace {

bool trustedLibraryFile(const QByteArray& path) {
    struct stat status {};
    if (::lstat(path.constData(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    if (status.st_uid != ::geteuid() && status.st_uid != 0) return false;
    // Mode 0755 passes; 0775 fails on the group's write bit.
    return (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

SettingsMain loadSettingsLibrary(const QString& programPath) {
    const QFileInfo program(programPath);
    if (programPath.isEmpty() || !program.isAbsolute()) return nullptr;
    const QByteArray path =
        QFile::encodeName(program.absolutePath() + "/" + QLatin1String(kSettingsLibraryName));
    if (!trustedLibraryFile(path)) return nullptr;
    // RTLD_NOW makes unresolved symbols fail here and not at a later call; RTLD_LOCAL keeps the
    // library's symbols from resolving references in libraries loaded later.
    void* library = ::dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    auto* entry = reinterpret_cast<SettingsMain>(::dlsym(library, "orvSettingsMain"));
    if (entry == nullptr) ::dlclose(library);
    return entry;
}

}  // namespace orv
