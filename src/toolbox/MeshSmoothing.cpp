#include "toolbox/MeshSmoothing.h"

#include "host/geometry/Mesh.h"
#include "host/image/SharedImageSet.h"
#include "host/processing/DistanceVolumeAlgorithm.h"
#include "host/processing/LabelToMeshAlgorithm.h"

namespace Talvenor::AnatomyPluginUtils {

std::unique_ptr<Mesh> smoothMesh(const Mesh& mesh, int smoothing, double resolution)
{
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
