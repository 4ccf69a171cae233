#pragma once

namespace orv::email {

// The e-mail tables of printers.sqlite; idempotent, run on every open, never versioned.
extern const char* const kEmailSchemaScript;

}  // namespace orv::email
