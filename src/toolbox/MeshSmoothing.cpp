#include "toolbox/MeshSmoothing.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImageSet.h"
#include "host/processing/DistanceVolumeAlgorithm.h"
#include "host/processing/LabelToMeshAlgorithm.h"

#include <fmt/format.h>

#include <limits>

namespace Talvenor::AnatomyPluginUtils {

bool isSmoothingResolution(double resolution)
{
	return resolution >= static_cast<double>(std::numeric_limits<float>::min()) && resolution <= static_cast<double>(std::numeric_limits<float>::max());
}

std::unique_ptr<Mesh> smoothMesh(const Mesh& mesh, int smoothing, double resolution)
{
	if (!isSmoothingResolution(resolution))
	{
		Log::error("", fmt::format("No mesh can be smoothed at the resolution {}: the distance volume takes resolutions from {} to {}", resolution,
						   static_cast<double>(std::numeric_limits<float>::min()), static_cast<double>(std::numeric_limits<float>::max())));
		return nullptr;
	}
	DistanceVolumeAlgorithm distance(&mesh);
	distance.p_resolution.setValue(static_cast<float>(resolution));
	distance.p_signed.setValue(true);
	distance.compute();
	auto volume = distance.takeOutput().extractFirst<SharedImageSet>();
	if (!volume)
		return nullptr;
	LabelToMeshAlgorithm surface(volume.get(), nullptr);
	surface.p_isoValue.setValue(0.0f);
	surface.p_smoothing.setValue(smoothing);
	surface.p_computeNormals.setValue(false);
	surface.compute();
	return surface.takeOutput().extractFirst<Mesh>();
}

}
