// Small images for the toolbox formula tests, on top of the image-math test helpers.
#pragma once

#include "tests/image_math/ImageMathTestSupport.h"
#include "toolbox/ImageFormulas.h"

#include <cmath>
#include <set>
#include <string>

namespace Talvenor::FormulasTest {

using namespace Talvenor::ImageMathTest;
using namespace Talvenor::AnatomyPluginUtils;

inline std::string typeName(PixelType type)
{
	return "type" + std::to_string(static_cast<int>(type));
}

// The pixel types with a CPU evaluation, half float included.
inline const std::vector<PixelType>& cpuTypes()
{
	static const std::vector<PixelType> types{PixelByte,  PixelUByte, PixelShort,  PixelUShort,   PixelInt,
											  PixelUInt, PixelFloat, PixelDouble, PixelHalfFloat};
	return types;
}

// The pixel types the GPU holds.
inline const std::vector<PixelType>& gpuTypes()
{
	static const std::vector<PixelType> types{PixelByte, PixelUByte, PixelShort, PixelUShort, PixelFloat, PixelHalfFloat};
	return types;
}

inline bool isSigned(PixelType type)
{
	return type != PixelUByte && type != PixelUShort && type != PixelUInt;
}

// The categories of the errors logged; the formulas and the engine under them log every refusal in
// the empty one.
inline std::set<std::string> errorCategories(const Log::CaptureSink& log)
{
	std::set<std::string> categories;
	for (const Log::Entry& entry : log.entries())
		if (entry.level >= Log::Error)
			categories.insert(entry.category);
	return categories;
}

// Elements compared as values; NaN equals NaN.
inline void expectSameElements(const SharedImage& a, const SharedImage& b)
{
	const std::int64_t n = a.descriptor().numberOfElements();
	ASSERT_EQ(n, b.descriptor().numberOfElements());
	int mismatches = 0;
	for (std::int64_t i = 0; i < n; ++i)
	{
		const double x = a.mem()->element(i), y = b.mem()->element(i);
		if (!(x == y || (std::isnan(x) && std::isnan(y))) && ++mismatches <= 3)
			ADD_FAILURE() << "element " << i << ": " << x << " against " << y;
	}
}

}
