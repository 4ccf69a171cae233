#pragma once

#include <cstddef>

namespace orv {

// Standard input as migration mode reads its key: a pipe that is polled, so no read ever blocks.

// True when the descriptor is a pipe.
bool isPipeDescriptor(int descriptor);

// How many bytes can be read at once; -1 when the pipe failed, or holds nothing and its writer has
// gone (nothing more can arrive).
long waitingPipeBytes(int descriptor);

// Reads at most size bytes; the count read, 0 at the end, -1 on failure.
long readPipeBytes(int descriptor, char* buffer, std::size_t size);

}  // namespace orv
