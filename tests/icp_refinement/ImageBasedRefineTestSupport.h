// What the tests of the image-based refinement share.
#pragma once

#include <string>

namespace Talvenor::ImageBasedRefineTest {

// Where the refinement logs.
inline const std::string kCategory = "AnatomyPlugin.ASImageBasedRefine";

}
