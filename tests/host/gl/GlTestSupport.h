// What several OpenGL tests share: keeping what a test drew for a person to look at.
#pragma once

#include "host/gl/GlView.h"

#include <filesystem>
#include <string>

namespace GlTest {

// Writes the picture as <name>.png into the build's folder of test pictures.
inline void save(const Talvenor::GlPicture& picture, const std::string& name)
{
	const std::filesystem::path folder = std::filesystem::path(TALVENOR_BINARY_DIR) / "visualisation-pictures";
	std::filesystem::create_directories(folder);
	picture.savePng((folder / (name + ".png")).string());
}

}
