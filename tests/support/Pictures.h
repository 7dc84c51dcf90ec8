// Pictures that tests save for a person to look at, all in one folder of the build
// (visualisation-pictures/), and what a test reads from a drawn picture: the separate bodies on
// its background.
#pragma once

#include <QImage>
#include <QString>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace TestSupport {

inline std::filesystem::path pictureFolder()
{
	const std::filesystem::path folder = std::filesystem::path(TALVENOR_BINARY_DIR) / "visualisation-pictures";
	std::filesystem::create_directories(folder);
	return folder;
}

inline std::string picturePath(const std::string& name)
{
	return (pictureFolder() / name).string();
}

inline bool savePicture(const QImage& image, const std::string& name)
{
	return image.save(QString::fromStdString(picturePath(name)));
}

// The sizes of the 8-connected regions of pixels whose colour differs from the background (the
// top-left pixel), largest first; regions smaller than `minimum` pixels are left out. Colours do
// not matter, so that shading changes nothing.
inline std::vector<int> bodies(const QImage& picture, int minimum = 20)
{
	const int width = picture.width(), height = picture.height();
	if (width == 0 || height == 0)
		return {};
	const QRgb background = picture.pixel(0, 0) & 0xffffff;
	std::vector<char> seen(static_cast<std::size_t>(width) * height, 0);
	const auto drawn = [&](int x, int y) { return (picture.pixel(x, y) & 0xffffff) != background; };
	std::vector<int> sizes;
	std::vector<std::pair<int, int>> stack;
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
		{
			if (seen[static_cast<std::size_t>(y) * width + x] || !drawn(x, y))
				continue;
			int size = 0;
			stack.assign(1, {x, y});
			seen[static_cast<std::size_t>(y) * width + x] = 1;
			while (!stack.empty())
			{
				const auto [px, py] = stack.back();
				stack.pop_back();
				++size;
				for (int dy = -1; dy <= 1; ++dy)
					for (int dx = -1; dx <= 1; ++dx)
					{
						const int nx = px + dx, ny = py + dy;
						if (nx < 0 || ny < 0 || nx >= width || ny >= height)
							continue;
						char& mark = seen[static_cast<std::size_t>(ny) * width + nx];
						if (!mark && drawn(nx, ny))
						{
							mark = 1;
							stack.push_back({nx, ny});
						}
					}
			}
			if (size >= minimum)
				sizes.push_back(size);
		}
	std::sort(sizes.rbegin(), sizes.rend());
	return sizes;
}

}
