#pragma once

namespace orv {

// The renderer reports everything through its exit code; the collector's driver reads it.
enum RenderExit : int {
    kRenderOk = 0,
    kRenderUsage = 2,
    kRenderInputUnusable = 3,
    kRenderInputNotObject = 4,
    kRenderDrawFailed = 5,
    kRenderOutputFailed = 6,
};

}  // namespace orv
