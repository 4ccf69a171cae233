/*
 * Installs an empty Fontconfig configuration: the XML text is loaded into a new configuration, its
 * font set is built and it is made current, each step running only if the one before it succeeded.
 */
#include "card-render/platform/font_configuration.h"

#include <fontconfig/fontconfig.h>

namespace orv {

namespace {

const char kEmptyConfiguration[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
    "<fontconfig></fontconfig>\n";

}  // namespace

bool useEmbeddedFontsOnly() {
    FcConfig* config = FcConfigCreate();
    if (config == nullptr) return false;
    const bool ready =
        FcConfigParseAndLoadFromMemory(
            config, reinterpret_cast<const FcChar8*>(kEmptyConfiguration), FcFalse) == FcTrue &&
        FcConfigBuildFonts(config) == FcTrue && FcConfigSetCurrent(config) == FcTrue;
    // The library holds its own reference to the current configuration.
    FcConfigDestroy(config);
    return ready;
}

}  // namespace orv
