#pragma once

namespace orv {

// Everything the renderer needs before its GUI application exists: the offscreen platform, a
// font configuration without system fonts and a message handler that drops every Qt message.
void prepareRenderEnvironment();

}  // namespace orv
