#include "toolbox/SmoothMeshes.h"

#include "collections/AnatomicalStructureCollection.h"
#include "model/AnatomicalStructure.h"
#include "toolbox/BoundingGrids.h"
#include "toolbox/MeshSmoothing.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Progress.h"
#include "host/core/SingleInput.h"
#include "host/geometry/Mesh.h"
#include "host/processing/DistanceVolumeAlgorithm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Talvenor::AnatomicalStructureProcessing {

SmoothMeshes::SmoothMeshes(AnatomicalStructureCollection* collection)
	: m_collection(collection)
{
	// The ranges that compute() takes, for whoever sets the values (a negative smoothing would pass
	// for none).
	p_smoothing.setAttribute("min", "0");
	p_smoothing.setAttribute("max", std::to_string(AnatomyPluginUtils::kMaxSmoothingPasses));
	// The distance volume takes the resolution as a single-precision number: a smaller one would
	// reach it as 0, or with fewer digits than it was given.
	p_resolution.setAttribute("min", fmt::format("{}", static_cast<double>(std::numeric_limits<float>::min())));
	p_resolution.setAttribute("max", fmt::format("{}", static_cast<double>(std::numeric_limits<float>::max())));
	p_resolution.setAttribute("limit", fmt::format("at most {} voxels in the distance volume around each mesh (its box widened by {} voxels a side)",
										   AnatomyPluginUtils::kMaxSmoothingVoxels, DistanceVolumeAlgorithm::margin));
	if (collection)
		collection->signalDataDeleted.connect(&m_inputGuard, [this](const Data*) { m_collection = nullptr; });
}

SmoothMeshes::~SmoothMeshes() = default;

bool SmoothMeshes::createCompatible(const DataList& data, Algorithm** out)
{
	return createFromSingleInput<AnatomicalStructureCollection>(data, out, [](auto& input) { return new SmoothMeshes(&input); });
}

void SmoothMeshes::compute()
{
	if (!m_collection)
	{
		Log::error("", "The collection to smooth was deleted");
		setStatus(Error);
		return;
	}
	// The distance volume under each mesh takes the resolution as a single-precision number.
	const double resolution = p_resolution.value();
	if (!AnatomyPluginUtils::isSmoothingResolution(resolution))
	{
		Log::error("", fmt::format("The resolution {} cannot be used: the edge of the voxels that re-mesh the meshes must be a number {}", resolution,
						   ParameterDetail::rangeText(p_resolution)));
		setStatus(Error);
		return;
	}
	if (p_smoothing.value() < 0 || p_smoothing.value() > AnatomyPluginUtils::kMaxSmoothingPasses)
	{
		Log::error("", fmt::format("The smoothing {} cannot be used: it counts smoothing passes, 0 to {}", p_smoothing.value(), AnatomyPluginUtils::kMaxSmoothingPasses));
		setStatus(Error);
		return;
	}
	// Before any mesh is changed: a run refused half-way would leave some meshes smoothed.
	if (const std::string refusal = parameterRefusal(); !refusal.empty())
	{
		Log::error("", refusal);
		setStatus(Error);
		return;
	}
	// Every mesh is re-meshed before any is replaced: a mesh that cannot be re-meshed leaves the
	// collection as it was, rather than smoothed in part. The others are still tried, so that
	// every one that fails is named.
	struct Smoothed
	{
		AnatomicalStructure* structure;
		std::string key;
		std::unique_ptr<Mesh> mesh;
	};
	std::vector<Smoothed> results;
	int failures = 0;
	for (AnatomicalStructure* structure : m_collection->anatomicalStructures())
	{
		Progress::Task task(progress(), static_cast<int>(structure->meshes().size()), "Smoothing meshes...");
		for (auto& [key, entry] : structure->meshes())
		{
			std::unique_ptr<Mesh> smoothed;
			if (const Mesh* mesh = entry.value().get())
				smoothed = AnatomyPluginUtils::smoothMesh(*mesh, p_smoothing.value(), p_resolution.value());
			if (smoothed)
				results.push_back({structure, key, std::move(smoothed)});
			else
			{
				Log::error("", "Failed to smooth mesh " + key + " in structure " + structure->identifier());
				++failures;
			}
			task.incrementStep();
		}
	}
	if (failures > 0)
	{
		Log::error("", fmt::format("No mesh was changed: {} of {} meshes could not be re-meshed", failures, failures + static_cast<int>(results.size())));
		setStatus(Error);
		return;
	}
	for (Smoothed& result : results)
		result.structure->meshes()[result.key] = std::move(result.mesh);
	setStatus(Success);
}

std::string SmoothMeshes::parameterRefusal() const
{
	if (!m_collection)
		return {};
	const double resolution = p_resolution.value();
	double most = 0.0;
	std::string where;
	std::vector<const Mesh*> meshes;
	for (const AnatomicalStructure* structure : std::as_const(*m_collection).anatomicalStructures())
		for (const auto& [key, entry] : structure->meshes())
			if (const Mesh* mesh = entry.value().get())
			{
				meshes.push_back(mesh);
				if (const double voxels = AnatomyPluginUtils::smoothingVoxels(*mesh, resolution); voxels > most)
				{
					most = voxels;
					where = "the mesh \"" + key + "\" of " + structure->identifier();
				}
			}
	if (!(most > static_cast<double>(AnatomyPluginUtils::kMaxSmoothingVoxels)))
		return {};
	double finest = 0.0;
	for (const Mesh* mesh : meshes)
		finest = std::max(finest, AnatomyPluginUtils::finestSmoothingResolution(*mesh));
	return fmt::format("resolution={} asks for a distance volume of {} around {}, more than the {} that re-meshing a mesh takes; resolution={:.3g} or coarser fits "
					   "every mesh",
		resolution, AnatomyPluginUtils::voxelCountText(most), where,
		AnatomyPluginUtils::kMaxSmoothingVoxels, finest);
}

}
