// The attribute "hidden" of a structure or entry: true hides it in every display.
#pragma once

namespace Talvenor {
class Properties;
}

namespace Talvenor::internal {

// Whether the attributes say hidden. A missing (or unreadable) value is added as false, with
// default false; the return of `added` tells whether that happened, so that callers announce
// only the first read and repaints do not keep changing what they read.
bool readHidden(Properties& attributes, bool* added = nullptr);

// Whether the attributes hold a "hidden" value readable as a truth value.
bool hasHidden(const Properties& attributes);

}
