#pragma once

namespace orv {

// The first call of every program's main: files and directories it makes are private to the user,
// and no descriptor open at this point (inherited or not) survives into a child program.
void prepareProcess();

}  // namespace orv
