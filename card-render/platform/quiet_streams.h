#pragma once

namespace orv {

// Points standard output and standard error at the null device, so that no library the renderer
// loads can print; the renderer's only report is its exit code.
void silenceStandardStreams();

}  // namespace orv
