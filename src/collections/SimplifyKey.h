// Display text of a key: "Talvenor.Spine.Vertebra.LeftPedicle" shows as
// "Spine -> Vertebra -> Left pedicle".
#pragma once

#include <string>

namespace Talvenor::Keys {

// Removes every "Talvenor." from the text and drops the leading blanks; the first character is
// upper-cased, each '.' becomes " -> ", and each upper-case letter not directly after a '.' becomes
// a blank and its lower-case form. A text that is empty or blank after the removal is returned as
// it is then. Any text is accepted, including bytes outside ASCII, which pass unchanged.
std::string simplifyKey(const std::string& key);

}
