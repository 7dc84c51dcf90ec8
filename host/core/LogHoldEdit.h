// Changing the messages a Log::Hold keeps before it passes them on, for a caller that knows
// better words for what they name (a file it made, by the name the user gave).
#pragma once

#include "host/core/Log.h"

#include <functional>

namespace Talvenor::Log {

// Changes each message kept so far by the innermost hold of this thread; nothing without one.
void editHeldMessages(const std::function<void(Entry&)>& change);

}
