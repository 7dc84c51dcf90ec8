// Deformable registration of a moving surface mesh onto a fixed one through their truncated signed
// distance volumes: both meshes are turned into signed distances on one axis-aligned grid of cubic
// voxels, cut off at +-"distCutoff", and diffeomorphic demons (a three-level pyramid) register the
// moving distance volume onto the fixed one. The moving mesh's vertices, and the points of an
// optional additional point cloud, are then carried by the resulting field (trilinear) in place.
// With "initMode" CentroidAlignment the moving mesh is first aligned onto the fixed one by a
// similarity (centroids and sizes, then a turn, shift and scale fitted between the surfaces; see
// the mode), so that the demons, which move a surface only along its normals and would answer a
// turn with a sliding deformation and a size difference with one that falls short, do only the
// non-rigid rest. The vertices and the point cloud are carried by that similarity and then by the
// field.
//
// Use: set the parameters, setFixed, setMoving, initialize() (0 when ready; refuses a missing or
// open mesh, unusable numbers, or a grid whose working memory exceeds the limit), compute(), then
// status(). A failed run leaves the moving mesh and the point cloud as they were. Messages go to
// "Registration.VolumeBasedMesh". Nothing here throws.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Parameter.h"

#include <Eigen/Core>

#include <limits>
#include <optional>

#include <vector>

namespace Talvenor {

class Mesh;
class PointCloud;

// The turns that carry a closed surface onto itself, judged on samples spread over its area by how
// far a turn moves them off the surface, against how far its flat triangles may lie off the smooth
// surface they stand for (so that a small feature counts, coarse meshing does not, and a shape a
// few percent from round is told from a round one wherever its meshing can show it): the axes
// through `centre`, its area's centroid, about which it turns onto itself. None; one, for a surface
// of revolution; three, for a sphere (every turn). In the coordinates of `vertices`; faces that
// name no vertex are passed over.
struct TurnsOntoItself
{
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	std::vector<Eigen::Vector3d> axes;
	// With one axis: whether a half turn across it (about any axis at right angles to it through
	// `centre`) carries the surface onto itself as well (an ellipsoid of revolution, a torus; not a
	// cone or a hemisphere).
	bool flips = false;
};
TurnsOntoItself turnsOntoItself(const std::vector<Eigen::Vector3d>& vertices, const std::vector<Eigen::Vector3i>& faces);
// Whether the surface turns onto itself about `axis` (a direction in the coordinates of `vertices`)
// through its area's centroid, by the same test that finds the axes above: every sample lands within
// what the meshing can place it. An axis found on another meshing of the surface, or on a copy of it
// that the registration moved, differs from the one found here by what the estimates leave; it passes
// where the surface cannot tell the two apart.
bool turnsOntoItselfAbout(const std::vector<Eigen::Vector3d>& vertices, const std::vector<Eigen::Vector3i>& faces, const Eigen::Vector3d& axis);

// A surface whose vertices lie on a sphere but for those of one feature, which lie on a quadric of
// revolution (an ellipsoid's knob, bump or dent) about an axis through the sphere's centre: that
// sphere and that axis (pointing out through the feature), found from the vertices themselves.
// Each vertex lies on the smooth surface, so that the fit is exact to rounding, where the feature's
// few triangles give an axis off by up to a degree: a turn kept about an axis so far off moves the
// surface by a tenth of a millimetre or more. None where the vertices do not fit so (no sphere
// holds most of them, the feature's vertices are too few or lie on no one such quadric: two
// features, an oval one, a profile of another kind). Whether a half turn across the axis carries
// it onto itself as well: where the profile is the same either side of the centre (a band about
// the middle), not where it stands on one side (a knob).
struct RoundFeatureOnSphere
{
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	double radius = 0.0;
	Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
	bool flips = false;
};
std::optional<RoundFeatureOnSphere> roundFeatureOnSphere(const std::vector<Eigen::Vector3d>& vertices);

class VolumeBasedMeshRegistrationAlgorithm : public Algorithm
{
public:
	enum InitializationMode : int
	{
		NoInitialization = 0,
		// The moving mesh is first aligned onto the fixed one by a similarity: moved so that its
		// surface's centroid meets the fixed one's and scaled to its spread, then turned, moved and
		// scaled to the least mean squared distance between the surfaces, each way (Gauss-Newton
		// with exact nearest points on the triangles, each distance followed along its own
		// gradient, each step halved until the sum really goes down). Turns that carry a surface
		// onto itself (about a sphere's centre or an axis of revolution) are not measured, and the
		// least of the turns they leave alike is kept; a turn that a small feature fixes is
		// measured. The turns under which the fixed surface nearly
		// matches itself (about its principal axes, or spread over the turns its moments leave
		// possible) give further starts, and of the poses that fit as well as the best, the one
		// turned least from the moving mesh's own is kept (see equallyFittingPoses()); when no start
		// fits, the turns between the surfaces' principal axes are tried too, so a quarter or half
		// turn is brought back. The demons then do only the non-rigid rest; a copy of the fixed
		// surface moved by a similarity comes back exactly, however either is meshed.
		CentroidAlignment = 1
	};

	VolumeBasedMeshRegistrationAlgorithm();
	~VolumeBasedMeshRegistrationAlgorithm() override;

	void setFixed(const Mesh& fixed) { m_fixed = &fixed; }
	// Deformed in place by compute().
	void setMoving(Mesh& moving) { m_moving = &moving; }

	// 0 when the grid is set up, 1 otherwise (logged at level 4).
	int initialize();
	void compute() override;

	// Moved together with the moving mesh; may be null. Not owned.
	PointCloud* additionalPointCloud = nullptr;

	Parameter<std::optional<unsigned long>> p_memoryLimitMB{"memoryLimitMB", std::nullopt, this};
	Parameter<double> p_spacing{"spacing", 1.0, this};
	Parameter<double> p_distCutoff{"distCutoff", 10.0, this};
	// Diffeomorphic (exponential) update of the field; plain demons without it.
	Parameter<bool> p_diffeomorphic{"diffeomorphic", false, this};
	Parameter<InitializationMode> p_initMode{"initMode", NoInitialization, this};

	// After initialize() with an alignment: the root mean square distance between the aligned
	// surfaces (each way, the two weighing alike), and the fixed surface's radius (the root mean
	// square distance of its area from its centroid). Unset without an alignment.
	std::optional<double> alignedDistance() const { return m_alignedDistance; }
	std::optional<double> fixedRadius() const { return m_fixedRadius; }
	// After initialize(): the similarity (world to world) that puts the moving mesh in place before
	// the demons; the identity without an alignment.
	const Eigen::Matrix4d& alignment() const { return m_alignment; }

	// After initialize() with an alignment, when the moving surface fits the fixed one as well in
	// another pose (a shape that matches itself after a turn): the turns of the pose kept, the one
	// turned least from the moving mesh's own, and of the nearest other, each in degrees about its
	// unit axis (world coordinates; the turns a surface leaves open left out). The shape cannot tell
	// them apart; two poses turned alike from the start differ in their axes.
	struct EquallyFittingPoses
	{
		double keptDegrees = 0.0;
		double otherDegrees = 0.0;
		Eigen::Vector3d keptAxis = Eigen::Vector3d::UnitX();
		Eigen::Vector3d otherAxis = Eigen::Vector3d::UnitX();
	};
	std::optional<EquallyFittingPoses> equallyFittingPoses() const { return m_equallyFittingPoses; }

	// The bytes the registration would hold for a grid of that many voxels.
	static double workingBytes(double voxels);

private:
	const Mesh* m_fixed = nullptr;
	Mesh* m_moving = nullptr;
	bool m_initialized = false;
	// The similarity (world to world) that the initialisation puts the moving mesh in place by.
	Eigen::Matrix4d m_alignment = Eigen::Matrix4d::Identity();
	std::optional<double> m_alignedDistance;
	std::optional<double> m_fixedRadius;
	// How far the meshing may place the surfaces' samples off the smooth surfaces they stand for
	// (root mean square, as the alignment judges turns onto itself).
	double m_meshingDepth = 0.0;
	// The least thickness of either surface (twice the root of its least second moment).
	double m_thinnest = std::numeric_limits<double>::infinity();
	std::optional<EquallyFittingPoses> m_equallyFittingPoses;
	Eigen::Vector3d m_origin = Eigen::Vector3d::Zero();
	Eigen::Vector3i m_size = Eigen::Vector3i::Zero();
};

}
