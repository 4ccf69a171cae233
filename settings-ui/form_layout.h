#pragma once

class QFormLayout;

namespace orv {

// The shared form look: left and top aligned, growing fields, fixed spacing, no margins, and every
// label present now at least labelWidth wide (rows added later keep their own).
void configureFormLayout(QFormLayout* layout, int labelWidth);

}  // namespace orv
