// The kinds of content an anatomical structure holds, one per typed store, and the end marker
// Final. The numbering is part of the interface; each value is written and parsed by its name.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace Talvenor::AnatomyPlugin {

enum class ContentType : std::int32_t
{
	Meshes = 0,
	PointClouds = 1,
	Keypoints = 2,
	Splines = 3,
	Images = 4,
	Planes = 5,
	Graphs = 6,
	Deformations = 7,
	Final = 8
};

// Writes the value's name; a value outside 0 to 8 writes nothing.
std::ostream& operator<<(std::ostream& os, ContentType type);

// The value whose name equals the whole text, case-sensitively; otherwise empty.
std::optional<ContentType> fromString(std::string_view text);

}
