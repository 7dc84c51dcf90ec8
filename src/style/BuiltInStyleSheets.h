// The five style sheets every new display-options component starts with, in cascade order:
// default values per content type (mirrored by the display parameters), the look of focus and
// selection, hiding by attributes, the look in projective (X-ray) views, and one mesh colour per
// standard anatomy (from AnatomiesInfo, read when the sheets are built).
#pragma once

#include "style/StyleSheet.h"

#include <vector>

namespace Talvenor::AnatomyPlugin::BuiltInStyleSheets {

inline constexpr const char* defaultValues = "Default Values";
inline constexpr const char* selectionBehavior = "Talvenor System Selection behavior";
inline constexpr const char* hiddenAttributes = "Talvenor System Hidden Attributes";
inline constexpr const char* projectiveVisualization = "Talvenor System Projective visualization";
inline constexpr const char* defaultAnatomyColors = "Talvenor System Default Anatomy Colors";

// New copies of the five sheets, enabled, in list order.
std::vector<StyleSheet> create();

}
