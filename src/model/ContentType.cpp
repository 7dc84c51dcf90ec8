/*
 * Converts content types to and from text through one shared name table.
 */
#include "model/ContentType.h"

#include <array>
#include <ostream>

namespace Talvenor::AnatomyPlugin {

namespace {

// Position must equal the enumerator's value: entry 6, "Graphs", is written for
// ContentType::Graphs and parses back to it.
constexpr std::array<std::string_view, 9> names = {
	"Meshes", "PointClouds", "Keypoints", "Splines", "Images", "Planes", "Graphs", "Deformations", "Final"};

}

std::ostream& operator<<(std::ostream& os, ContentType type)
{
	const auto index = static_cast<std::int32_t>(type);
	if (index >= 0 && index < std::int32_t(names.size()))
		os << names[std::size_t(index)];
	return os;
}

std::optional<ContentType> fromString(std::string_view text)
{
	// The loop includes "Final", so the end marker parses too.
	for (std::size_t i = 0; i < names.size(); ++i)
		if (names[i] == text)
			return static_cast<ContentType>(i);
	return std::nullopt;
}

}
