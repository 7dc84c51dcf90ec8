// Colour-map presets of the host's renderer.
#pragma once

#include <string>

namespace Talvenor::GlColormap {

enum Preset : int
{
	Grayscale = 0,
	Viridis = 1,
	Inferno = 2,
	Magma = 3,
	Plasma = 4,
	Turbo = 5,
	Jet = 6,
	Hot = 7,
	Cool = 8,
	Rainbow = 9
};

inline constexpr int presetCount = 10;

// The preset's name ("Grayscale", "Viridis", ...); "" for a value outside the presets.
std::string presetToString(Preset preset);
// The preset of that name (exact case); Viridis, the renderer's default, for any other text.
Preset stringToPreset(const std::string& name);

}
