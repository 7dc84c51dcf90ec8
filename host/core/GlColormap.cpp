/*
 * Translates colour-map presets to names and back. Both directions use one table indexed by the
 * preset's number, so its order must follow the enumeration.
 */
#include "host/core/GlColormap.h"

#include <array>

namespace Talvenor::GlColormap {

std::string presetToString(Preset preset)
{
	static constexpr std::array<const char*, presetCount> names = {
		"Grayscale", "Viridis", "Inferno", "Magma", "Plasma", "Turbo", "Jet", "Hot", "Cool", "Rainbow"};
	const int index = static_cast<int>(preset);
	// A cast integer may lie outside the table.
	if (index < 0 || index >= presetCount)
		return {};
	return names[static_cast<std::size_t>(index)];
}

Preset stringToPreset(const std::string& name)
{
	for (int i = 0; i < presetCount; ++i)
		if (presetToString(static_cast<Preset>(i)) == name)
			return static_cast<Preset>(i);
	return Viridis;
}

}
