// Shared pieces of the warping tests: the shader repository in the resource system, small
// volumes, structures and the comparison of a field with the control-point map.
#pragma once

#include "deformation/ApplyASCDeformation.h"
#include "plugin/ShadersRepository.h"
#include "tests/deformation/DeformationTestSupport.h"

#include "host/core/Resource.h"
#include "host/gl/ExprGl.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"

#include <gtest/gtest.h>

#include <memory>

namespace WarpTest {

using namespace Talvenor;
using Points = ApplyASCDeformation::DeformationData;

// Where the warping algorithm logs.
inline constexpr const char* category = "AnatomyPlugin.ApplyASCDeformation";

// The warping shader resolves through the resource system, as it does in the host.
inline void ensureShaders()
{
	static const auto repository = [] {
		auto r = std::make_unique<Repository_TalvenorAnatomyPluginShadersRepository>();
		Resource::addRepository(r.get());
		return r;
	}();
}

// Switches the GPU evaluator for one scope.
class GpuEvaluation
{
public:
	explicit GpuEvaluation(bool enabled)
		: m_before(ImageMath::internal::gpuEvaluationEnabled())
	{
		ImageMath::internal::setGpuEvaluationEnabled(enabled);
	}
	~GpuEvaluation() { ImageMath::internal::setGpuEvaluationEnabled(m_before); }

private:
	bool m_before;
};

// A float volume of the given size and spacing, placed by the matrix, with values from f(world).
template <class F>
std::unique_ptr<SharedImageSet> volume(const Eigen::Vector3i& dims, double spacing, const Eigen::Matrix4d& toWorld, F f)
{
	ImageDescriptor d(PixelFloat, dims);
	d.setSpacing(Eigen::Vector3d::Constant(spacing), true);
	auto image = std::make_shared<SharedImage>(d);
	image->setMatrixToWorld(toWorld);
	auto* values = static_cast<float*>(image->mem()->data());
	const ImageDescriptorWorld world = image->descriptorWorld();
	for (int z = 0; z < dims.z(); ++z)
		for (int y = 0; y < dims.y(); ++y)
			for (int x = 0; x < dims.x(); ++x)
				values[d.index(x, y, z)] = static_cast<float>(f(world.pixelToWorld(Eigen::Vector3d(x, y, z))));
	image->setDirtyMem();
	return std::make_unique<SharedImageSet>(image);
}

inline std::unique_ptr<SharedImageSet> emptyVolume(const Eigen::Vector3i& dims = {16, 16, 16}, double spacing = 2.0)
{
	return volume(dims, spacing, Eigen::Matrix4d::Identity(), [](const Eigen::Vector3d&) { return 0.0; });
}

inline std::shared_ptr<GlDenseDeformation> fieldOf(const SharedImageSet& set)
{
	return std::dynamic_pointer_cast<GlDenseDeformation>(set.deformation());
}

// A field on a grid of the given size, centred on the origin.
inline std::shared_ptr<GlDenseDeformation> grid(const Eigen::Vector3i& dims, double spacing, const Eigen::Matrix4d& toWorld = Eigen::Matrix4d::Identity())
{
	ImageDescriptor d(PixelFloat, dims, 3);
	d.setSpacing(Eigen::Vector3d::Constant(spacing), true);
	auto field = std::make_shared<GlDenseDeformation>(d);
	field->displacementField().setMatrixToWorld(toWorld);
	return field;
}

// Visits every voxel with its world centre and its stored displacement.
template <class F>
void forEachVoxel(const GlDenseDeformation& field, F f)
{
	const SharedImage& image = field.displacementField();
	const auto mem = image.sharedMem();
	ASSERT_TRUE(mem);
	const ImageDescriptor& d = mem->descriptor();
	const auto* values = static_cast<const float*>(mem->data());
	const ImageDescriptorWorld world = image.descriptorWorld();
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				const float* v = values + d.index(x, y, z);
				f(world.pixelToWorld(Eigen::Vector3d(x, y, z)), Eigen::Vector3f(v[0], v[1], v[2]));
			}
}

// A structure holding one mesh (a sphere) and, optionally, a point cloud and keypoints.
inline std::unique_ptr<GenericAnatomicalStructure> sphereStructure(const std::string& id, const Eigen::Vector3d& centre, double radius = 6.0, int rings = 6, int segments = 8)
{
	auto s = std::make_unique<GenericAnatomicalStructure>(id);
	s->meshes().set("mesh", DeformationTest::sphereMesh(rings, segments, radius, centre));
	return s;
}

}
