// Warps an image set by a collection deformation. The deformation's similarity moves the images'
// matrices; the rest becomes control points (sampled mesh vertices, point-cloud points and
// keypoints), each with a displacement and the affine matrix of its group, from which a dense
// displacement field is evaluated and attached to the set as its deformation (see
// DeformedSampling.h for what the field means for the images).
//
// The field is evaluated on the GPU when a GL context is current on the calling thread and GPU
// evaluation is on, else, and whenever the program cannot be built or run, on the CPU with the
// arithmetic of mapForward. A warp that fails leaves the images' matrices and the set's
// deformation as they were on entry. Messages go to "AnatomyPlugin.ApplyASCDeformation".
#pragma once

#include "deformation/ASCDeformation.h"
#include "model/ScaledIso3.h"

#include "host/core/Algorithm.h"
#include "host/core/Parameter.h"
#include "host/core/Signal.h"
#include "host/image/ImageDescriptorWorld.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Talvenor {

class AnatomicalStructure;
class AnatomicalStructureCollection;
class DataList;
class Deformation;
class GlDenseDeformation;
class SharedImage;
class SharedImageSet;

namespace GL {
class ProgramCache;
}

namespace Random {
class Generator;
}

class ApplyASCDeformation : public Algorithm
{
public:
	// The region that a structure of the data holds, on a grid of its own: the signed distance to
	// the structure (negative inside), in millimetres of the space the data's structures were
	// built in, at the grid's nodes, x fastest. Closed meshes give their inside; a structure
	// without one gives its label images' labelled voxels (other images their box), else the
	// planes that bound its points along the axes, the face and the body diagonals.
	struct StructureRegion
	{
		// The structure's affine map, of the same kind as the group matrices (fitted to its control
		// points' targets, or its linear part where it has fewer than four), and its inverse.
		Eigen::Matrix4f matrix = Eigen::Matrix4f::Identity();
		Eigen::Matrix4f inverseMatrix = Eigen::Matrix4f::Identity();
		// From a point where the data's maps start to grid coordinates (node i at i).
		Eigen::Matrix4f worldToRegion = Eigen::Matrix4f::Identity();
		Eigen::Vector3i size = Eigen::Vector3i::Zero();
		float spacing = 1.0f;  // of the grid, in the millimetres of the distances
		float volume = 0.0f;   // of the inside, to tell the innermost of nested structures
		// How far from the zero level, in the millimetres of the distances, the edge of the
		// structure's content may stand: a label map gives it only to within half of one of its
		// voxels (0 where the region follows a closed mesh or a box).
		float contentReach = 0.0f;
		// The structure's control points are those from firstPoint to endPoint (exclusive).
		int firstPoint = 0;
		int endPoint = 0;
		std::vector<float> distances;
	};

	// Control points of a deformation map and the regions of the structures they belong to.
	// Without regions (hand-made data) the map is that of one structure,
	// F(p) = sum_i w(|c_i - p|) M_g(i)(p + d_i) / sum_i w(...). With them, a point that a
	// structure's region holds moves with that structure's own map F_s (the same mean over its own
	// points, or its affine map where it has none); where several hold it, with the innermost (the
	// smallest region). A point in the gaps between the structures flows along the structures'
	// motions: each structure's region moves from where it is to where its affine map takes it,
	// turning about its centre and sliding its centre along a line, in steps; each step moves the
	// point by the step maps of the structures that border its gap (those nested in no other
	// outside every structure; the holder and those nested directly in it in a gap a nested
	// structure left) blended by how near it lies to each moving region (see
	// WarpFlow::structureWeight).
	// Regions keep their insides while they move, so no point of a gap lands inside a structure:
	// content is never written twice. What each F_s adds to its affine map is
	// then blended in by the weights at the start, so that the field is continuous at each
	// structure's surface.
	struct DeformationData
	{
		std::vector<Eigen::Vector4f> controlPoints;  // position; w: group index
		std::vector<Eigen::Vector4f> displacements;  // displacement; w: 1
		std::vector<Eigen::Matrix4f> matrices;       // one affine matrix per group
		std::vector<Eigen::Matrix4f> inverseMatrices;
		// The structure (numbered from 0 in build order) of each group.
		std::vector<int> groupStructures;
		// One per structure when built from a collection; empty for data of one structure.
		std::vector<StructureRegion> structures;
		// Whether the image to warp is read by its nearest voxel (a label map), or by interpolating
		// between the voxels about a point (any other image), and from a point where the maps end
		// to that image's voxel coordinates and back. A point then shows the content of the voxel
		// read there, whose centre may lie across a structure's surface, or a blend of the voxels
		// about it.
		bool readsNearestVoxel = false;
		bool readsInterpolated = false;
		Eigen::Matrix4f endToVoxel = Eigen::Matrix4f::Identity();
		Eigen::Matrix4f voxelToEnd = Eigen::Matrix4f::Identity();
	};

	// How a structure's map weighs in the flow (see WarpFlow::structureWeight): fully for the
	// nearest structure, nothing for one kStructureReach times as far (both distances taken plus
	// kStructureSlack).
	static constexpr float kStructureReach = 2.5f;
	// How far, in nodes of its grid, a structure's region reaches beyond its surface (see
	// ApplyASCDeformationRegions.cpp).
	static constexpr float kRegionOutwardNodes = 0.5f;
	static constexpr float kStructureSlack = 0.05f;
	// The steps of the flow in the gaps: enough that no step moves one structure farther from
	// another than kFlowStepLength (mm), within [1, kMaxFlowSteps] (see WarpFlow::flowSteps).
	static constexpr float kFlowStepLength = 0.5f;
	static constexpr int kMaxFlowSteps = 64;

	ApplyASCDeformation();
	ApplyASCDeformation(SharedImageSet& imageSet, AnatomicalStructureCollection& first, AnatomicalStructureCollection& second);
	~ApplyASCDeformation() override;

	// Exactly one volume set and exactly two collections; other items do not matter.
	static bool createCompatible(const DataList& data, Algorithm** out);

	// Registers the second collection onto the first and pulls the image set back along the
	// result. Defined with the collection registration (registration/ApplyASCDeformationCompute.cpp),
	// which sits above this warp and uses it itself.
	void compute() override;

	// Warps the set: pushed forward along the deformation (inverse false) or pulled back (true).
	// Status 0 or 1.
	int applyDeformation(SharedImageSet& set, const AnatomicalStructureCollection& collection, const ASCDeformation& deformation, const AnatomicalStructureCollection* counterpart, bool inverse, const Eigen::Matrix4d* baseMatrix);
	// The same for one structure and its deformation after the outer similarity.
	int applyDeformationSingleAS(SharedImageSet& set, const AnatomicalStructure& structure, const ScaledIso3& outer, const AnatomicalStructureDeformation& deformation, const AnatomicalStructure* counterpart, bool inverse, const Eigen::Matrix4d* baseMatrix);

	// Control points of a whole collection, one generator seeded 10 for the build: first those of
	// each entry's structure, then those of each structure without an entry, which the linear part
	// alone moves; each structure's groups form a structure of the data, with its region. An entry
	// whose structure holds nothing to carry it (no points, no closed mesh, no image) fails the
	// build, naming the structure, unless it moves nothing.
	std::optional<DeformationData> buildDeformationData(const AnatomicalStructureCollection& collection, const ASCDeformation& deformation, const AnatomicalStructureCollection* counterpart) const;
	// Appends the groups of one structure (one per mesh key, per point-cloud key, per keypoint)
	// and its region; a structure with a region but no control point (one that holds only images)
	// gets one group without points, carried by its linear part. The next free group index, or
	// nothing when the structure cannot be built. A structure with neither points nor a region
	// adds nothing.
	std::optional<int> addToDeformationData(int firstGroup, Random::Generator& generator, int verticesPerMesh, DeformationData& data, const AnatomicalStructure& structure, const ScaledIso3& outer, AnatomicalStructureDeformation deformation, const AnatomicalStructure* counterpart) const;
	// The region of a structure whose control points, from firstPoint on, have just been appended,
	// in the space they lie in: the inside of its closed meshes (else of the counterpart's, where
	// structureLinear sends the structure), else its images' content, else the planes bounding its
	// points and keypoints. Nothing when it holds none of these. Its grid's nodes stand at most
	// finestSpacing apart where 160 nodes along its longest side allow it (0: no such bound).
	static std::optional<StructureRegion> structureRegion(const AnatomicalStructure& structure, const AnatomicalStructure* counterpart, const ScaledIso3& structureLinear, const DeformationData& data, std::size_t firstPoint, double finestSpacing = 0.0);
	// The part of the field's resolution that the regions' nodes stand apart at most.
	static constexpr double kRegionSpacingPerResolution = 0.35;

	// Data of an approximate inverse of F: control point i moves to M_g(c_i + d_i), its
	// displacement becomes -R_g d_i, and each group and structure takes its inverse matrix; a
	// region is then found through its structure's new matrix.
	static void invertDeformationData(DeformationData& data);
	// Every group and structure matrix becomes T * M, in single precision.
	void leftMultiply(const ScaledIso3& transform, DeformationData& data) const;

	// F(p) and the approximate inverse B(p). Without control points both are NaN in every
	// coordinate (0/0); nothing in the warp lets that reach a field.
	static Eigen::Vector3d mapForward(const Eigen::Vector3d& p, const DeformationData& data);
	static Eigen::Vector3d mapBackward(const Eigen::Vector3d& p, const DeformationData& data);
	// w(d): 1.0000001e16f below 1e-4, 1e-12 above 1000, else 1 / d^4 (both tests strict).
	static float controlPointWeight(float distance);

	// Writes F(p) - p into every voxel of the field on the CPU (OpenMP), p being the voxel
	// centre in world coordinates. False when the field has no memory.
	static bool evaluateFieldOnCpu(const DeformationData& data, GlDenseDeformation& field);
	// The same on the current GL context with the cached warping program; false (nothing
	// written that counts) when there is no context, the program does not build or GL fails.
	static bool runASCDeformationShader(const DeformationData& data, GL::ProgramCache& cache, GlDenseDeformation& field);

	GL::ProgramCache& programCache() { return *m_programCache; }

	// Why a warp of the image at `resolution` is refused before anything is built: the field's
	// grid covers at least the image's own box, and at this resolution that box alone takes more
	// voxels than a field holds, or the voxels are wider than the box's longest side (the field
	// then has one voxel along every axis). The text gives the value as `parameter`=value; empty
	// when the box fits (the warp still checks the grid the deformation needs) or fieldDescriptor
	// is set.
	std::string gridRefusal(const SharedImage& image, const std::string& parameter) const;
	// The same for the last image of the image set to warp, as "resolution".
	std::string parameterRefusal() const override;

	Parameter<double> resolution{"resolution", 1.0, this};
	Parameter<int> approximateVerticesPerMesh{"approximateVerticesPerMesh", 100, this};
	// When set, the grid of the field instead of the one computed from the image.
	std::optional<ImageDescriptorWorld> fieldDescriptor;

private:
	// Steps 5 on of both warps, from control points built for the outer similarity.
	int warpWithData(SharedImageSet& set, DeformationData data, const ScaledIso3& outer, bool inverse, const std::vector<Eigen::Matrix4d>& savedMatrices, const std::shared_ptr<Deformation>& savedDeformation);
	bool parametersAreSafe() const;

	SharedImageSet* m_imageSet = nullptr;
	AnatomicalStructureCollection* m_fixedCollection = nullptr;
	AnatomicalStructureCollection* m_movingCollection = nullptr;
	std::unique_ptr<GL::ProgramCache> m_programCache;
	SignalReceiver m_inputGuard;
};

}
