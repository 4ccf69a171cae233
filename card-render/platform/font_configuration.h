#pragma once

namespace orv {

// Makes the process's font configuration an empty one built in memory, so the card uses only the
// font it carries and no system configuration file is read (a missing or broken one would
// otherwise be reported on standard error). Call before the GUI application is created.
bool useEmbeddedFontsOnly();

}  // namespace orv
