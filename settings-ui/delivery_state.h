#pragma once

class QString;

namespace orv {

// The text shown for an e-mail delivery state: the known states in words, any other with its
// first character upper-cased.
QString deliveryStateLabel(const QString& state);

}  // namespace orv
