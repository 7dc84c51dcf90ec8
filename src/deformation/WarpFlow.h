// The warp's map F evaluated point by point on the CPU, and the tables that the warping shader
// reads to evaluate the same map on the GPU (see ApplyASCDeformation::DeformationData for what F
// is). Both evaluations take the same steps in the same order, in single precision, so that they
// agree to rounding. Everything the warp does at a point is here: ApplyASCDeformation builds the
// data and the field's grid and drives the evaluation (the shader, or Field::evaluate()), and its
// field answers points through Field.
#pragma once

#include "deformation/ApplyASCDeformation.h"

#include <Eigen/Core>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

namespace Talvenor {
class ImageDescriptorWorld;
class MemImage;
}

namespace Talvenor::WarpFlow {

// The weight of a control point at `distance` from the point evaluated:
// 1.0000001e16f below 1e-4, 1e-12 above 1000, else 1 / d^4 (both tests strict).
inline constexpr float kNearWeight = 1.0000001e16f;
static_assert(static_cast<double>(kNearWeight) == 10000001346306048.0);
inline float controlPointWeight(float distance)
{
	if (distance < 1e-4f)
		return kNearWeight;
	if (distance > 1000.0f)
		return 1e-12f;
	return 1.0f / (((distance * distance) * distance) * distance);
}

// The weight of a structure's map at a point that lies `distance` from it while the nearest
// structure lies `nearest` from it: 1 for the nearest, falling smoothly to 0 for a structure
// ApplyASCDeformation::kStructureReach times as far (both distances taken plus kStructureSlack).
inline float structureWeight(float distance, float nearest)
{
	constexpr float reach = ApplyASCDeformation::kStructureReach, slack = ApplyASCDeformation::kStructureSlack;
	// The nearest structure itself: the ratio below is exactly 1, and so is the weight.
	if (distance == nearest && nearest + slack < std::numeric_limits<float>::infinity())
		return 1.0f;
	const float ratio = (distance + slack) / (nearest + slack);
	const float t = std::clamp((ratio - 1.0f) / (reach - 1.0f), 0.0f, 1.0f);
	return 1.0f - t * t * (3.0f - 2.0f * t);
}

// The steps of the flow between the structures of the data (see ApplyASCDeformation::kFlowStepLength).
int flowSteps(const ApplyASCDeformation::DeformationData& data);

// One structure at one step of the flow: where its region has moved by then and how it moves on.
// Stored for the shader as kStepFloats floats: the rows of toRegion, the rows of step (each row
// of four), the centre and radius of a ball holding the moved region's grid, and the factor from
// the region's millimetres to those of the flow.
struct Step
{
	Eigen::Matrix<float, 3, 4> toRegion = Eigen::Matrix<float, 3, 4>::Zero();  // a point at this step to the region's grid
	Eigen::Matrix<float, 3, 4> step = Eigen::Matrix<float, 3, 4>::Zero();      // the structure's motion over the step
	Eigen::Vector3f centre = Eigen::Vector3f::Zero();
	float radius = 0.0f;
	float factor = 1.0f;
};
inline constexpr int kStepFloats = 32;

// The structure's own data for the shader: kStructureInts ints (grid size, offset of its
// distances, its control points from, to, the structure it is nested in or -1, its path class, its
// sharer or -1, whether it is thin (Context::thin), whether it owns a voxel in the shell its labels
// leave open (Context::ownsOpenVoxel), one unused) and
// kStructureFloats floats (the rows of its affine map, its spacing, volume, sweep growth and slack,
// the rows of the map from where its affine map ends to its region's grid, how far from its zero
// level the edge of its content may stand, the voxel it owns in that shell).
inline constexpr int kStructureInts = 12;
inline constexpr int kStructureFloats = 32;

// What F needs besides the control points, made once for many points.
struct Context
{
	explicit Context(const ApplyASCDeformation::DeformationData& data);

	std::vector<Eigen::Matrix<double, 3, 4>> matrices;  // the group matrices, widened
	std::vector<int> pointGroups;  // per control point, its group, or -1 where it names none
	std::vector<Eigen::Matrix<double, 3, 4>> structureMatrices;
	int structures = 0;  // with a region; 0: the data is one structure without one
	std::vector<unsigned char> regions;  // per structure, whether it has a region
	int steps = 1;
	std::vector<Step> flow;  // steps x structures, step after step
	// The smallest structure whose region holds the deepest point of each one's region where the
	// content lies (where the maps end), or -1.
	std::vector<int> parents;
	bool anyNested = false;  // whether any structure has a parent
	// The smallest larger structure, not one it is nested in, whose inside shares a part with each
	// one's, or -1.
	std::vector<int> sharers;
	// From where a structure's affine map ends to its region's grid: where its content came from.
	std::vector<Eigen::Matrix<float, 3, 4>> endToRegion;
	// For an image read by interpolation, per structure: at most how much less its content's
	// distance measures at the centre of a voxel that weighs in a read than at the read's point,
	// with room for rounding (readWeighsIn() skips the voxels of a read farther out than that);
	// empty for other readers.
	std::vector<float> readDrop;
	// Per structure: the first structure whose steps are all (nearly) the same as its own, and how
	// much more than its distance d at the start a point that takes those steps may measure later
	// (d * growth + slack).
	std::vector<int> pathClass;
	std::vector<float> sweepGrowth;
	std::vector<float> sweepSlack;
	// Per structure, for a label map or an image read by interpolation: whether its region is no
	// deeper than a voxel's diagonal, so that a point its map takes to a voxel of its content (or
	// whose read falls on one) may lie beyond it (see holderOf()).
	std::vector<unsigned char> thin;
	// Per structure, for a label map: whether it is thin and no voxel of the image has its centre
	// within its surface, so that its content shows, if at all, in voxels whose centres lie in the
	// shell its labels leave open beyond it, where what lies about it may show as well; then the
	// one of those voxels whose centre lies nearest its deepest point is its own (`openVoxel`, in
	// the image's voxel coordinates; see holderOf()).
	std::vector<unsigned char> ownsOpenVoxel;
	std::vector<Eigen::Vector3f> openVoxel;

	// Whether structure r lies inside structure s, directly or through others.
	bool nestedIn(int r, int s) const;
	// Whether r lies inside s or, it or one it is nested in, shares a part of its inside with s:
	// where both hold a point, r's content lies there.
	bool liesIn(int r, int s) const;
	// Sets ownsOpenVoxel and openVoxel of thin structure s.
	void findOpenVoxel(int s, const ApplyASCDeformation::DeformationData& data);

	// The tables of the shader.
	std::vector<float> stepTable() const;
	std::vector<int> structureInts(const ApplyASCDeformation::DeformationData& data) const;
	std::vector<float> structureFloats(const ApplyASCDeformation::DeformationData& data) const;
	std::vector<float> distanceTable(const ApplyASCDeformation::DeformationData& data) const;
};

// Per-structure values of one evaluation, kept between points to spare allocations.
struct Scratch
{
	std::vector<float> distances;
	std::vector<unsigned char> measured;
	std::vector<float> weights;
	// Which structures the last measure counted, and for which gap (its wall, or another code).
	std::vector<unsigned char> counts;
	int countsFor = -3;
	// Per structure, whether its map reads a voxel of its own content where its region does not
	// hold the point (see holderOf()).
	std::vector<unsigned char> readsOwn;
};

// The structure whose own map takes p (the innermost holder whose map lands in its own part of the
// source; for an image read by its nearest voxel, whose map reads a voxel whose centre lies there,
// and, for a structure nested in another, within its surface), with that map's value in `mapped`;
// -1 where p lies in a gap, `wall` then being the
// innermost structure holding p (whose own content flows into the gap) or -1. The scratch then
// holds every structure's distance at p.
int holderOf(const Eigen::Vector3d& p, const ApplyASCDeformation::DeformationData& data, const Context& context, Scratch& scratch, Eigen::Vector3f& mapped, int& wall);
// Whether structure r's own content, where the maps end, holds the point `end`, or lies within
// `reach` (in the millimetres of the region) of it.
bool contentHolds(int r, const Eigen::Vector3f& end, const ApplyASCDeformation::DeformationData& data, const Context& context, float reach = 0.0f);
// Whether a writer that interpolates, reading at a point where the maps end, weighs in a voxel
// whose centre lies within structure r's zero level (half a node beyond its content, so that every
// voxel that may hold its content counts).
bool readWeighsIn(int r, const Eigen::Vector3f& end, const ApplyASCDeformation::DeformationData& data, const Context& context);
Eigen::Vector3d forwardMap(const Eigen::Vector3d& p, const ApplyASCDeformation::DeformationData& data, const Context& context, Scratch& scratch);
// Where a point p of a gap between the structures goes, given where the flow took it
// (`flowed`): there, unless that lies in some structure's content, which the structures' own maps
// show where they take it, so that the flow would show it a second time, or pressed a quarter of
// `reach` (a writer's reach, the field's spacing) nearer to it than p lies from that structure;
// in a gap inside a structure, a point that starts in a nested structure's content (beyond the
// surface its own map holds) may end there, but not a quarter of `reach` deeper than it starts.
// The flow keeps clear of the structures' regions while they pass at a distance, but where their
// paths cross (a line of structures turned together, each after a half turn of its own, slides
// them through one another's places) a point caught between two may be carried into one. Then the
// structures' affine maps are tried, from the nearest structure at p outwards, and the first that
// keeps clear answers; where none does, the flow's end is pushed out of the contents it lies in
// (where the pushes out of two contents that share a band undo each other, the nearest point
// about the flow's end that keeps clear is taken).
// In a gap inside a structure `wall` (not -1) the point ends in the wall's content, which flows
// into the gap, but in no content of a structure that lies in the wall; where the wall lies in
// no other, it may end outside every structure's where it starts within `reach` of the wall's
// surface (from deeper, not past that surface: the background lies there; for an image read by
// its nearest voxel, not past it either where the wall's own map at p reads a voxel within its
// surface), and where it lies in
// another, not past the wall's surface, in the content about it (where pushing cannot meet both,
// the nearest point about the flow's end that does is taken; for an image read by its nearest
// voxel whose labels gave the wall's region, an end whose voxel lies within the labels' reach of
// the wall's surface, where the content about the wall may show, is then pushed to where its
// voxel lies surely in the wall's content and clear of those lying in it, where a few pushes
// find that). Where a structure sharing a part
// of the wall's inside reaches out through its surface, the flow beside that surface follows the
// wall into the place the shared part left.
Eigen::Vector3d keptInGap(const Eigen::Vector3d& p, const Eigen::Vector3d& flowed, const ApplyASCDeformation::DeformationData& data, const Context& context, float reach, int wall = -1);
// Where a point p of a gap inside structure `wall` (not -1), whose flow ends at `end`, reads an
// image that is written by interpolation: `end`, unless a voxel that weighs in the read there
// lies in the content of a structure that borders the gap (one that moved out of the place the
// gap fills) and whose content, as moved, lies more than half a voxel from p: its value would
// show as a trace where its motion brings none. Then `end` is pushed away from that content, in
// half voxels, until no such voxel weighs in; where two voxels' pushes do not clear it, `end`
// stands. In the open gap about the structures (`wall` -1) every structure whose own map at p
// reads none of its content counts alike, and where the pushes lead from one such content into
// another the nearest point about `end` whose read weighs in none is taken. Other readers keep
// `end`.
Eigen::Vector3d readClearOfNested(const Eigen::Vector3d& p, const Eigen::Vector3d& end, const ApplyASCDeformation::DeformationData& data, const Context& context, int wall);
// Where the flow of a point p of a gap (inside `wall`, or -1) that ended at `flowed` ends: kept in
// the gap (keptInGap()), then clear of nested content for an interpolating reader
// (readClearOfNested()).
Eigen::Vector3d gapEnd(const Eigen::Vector3d& p, const Eigen::Vector3d& flowed, const ApplyASCDeformation::DeformationData& data, const Context& context, float reach, int wall);
// F(p) with the gaps' points ending as gapEnd() says.
Eigen::Vector3d fieldMap(const Eigen::Vector3d& p, const ApplyASCDeformation::DeformationData& data, const Context& context, Scratch& scratch, float reach);

// The warp's map over the grid of its dense field. The field's values at the grid's nodes are F(p) - p
// (written by the shader, or by evaluate() on the CPU); settle() then ends the nodes of the gaps as
// gapEnd() says and notes, per node, which rule took it (a structure's own map, the flow in a gap
// inside a structure, or the open gap) and where the field bends, and displacement() answers a
// point: with the trilinear mix of its cell's nodes, or, where that mix would be wrong, with the
// map itself.
//
// In a cell whose corners the map took by the own maps of two structures, or by a structure's own
// map and the flow into the place a structure nested in it left, the mix would pull content across
// the edge where one structure slides along another, so there the map itself answers; so it does
// where the map bends within a cell and the mix points at or near a structure's content from a
// cell that structure's own map did not take (see showsOthersContent()). Elsewhere the field is
// continuous (the flow between structures meets each structure's own map at its surface) and its
// trilinear values stand, as they do for the same field read back from a data file.
class Field
{
public:
	explicit Field(ApplyASCDeformation::DeformationData data);
	~Field();

	const ApplyASCDeformation::DeformationData& data() const { return m_data; }
	const Context& context() const { return m_context; }

	// F(p) - p at every node of the values, p the centre of the node's texel as `textureToWorld`
	// places it, on the cores. With `holders`, per node (x fastest) the rule that took it, as
	// settle() notes it.
	static void evaluate(const ApplyASCDeformation::DeformationData& data, const Context& context, MemImage& values, const Eigen::Matrix4d& textureToWorld,
		std::vector<int>* holders = nullptr);

	// Takes the field's values once they are written and placed on the grid `placed`; ends the
	// nodes of the gaps (gapEnd()) in them, and notes the rules and bends. The rules are those
	// that evaluate() noted in `holders` where it holds one per node, else found here. Whether a
	// value changed.
	bool settle(std::shared_ptr<MemImage> values, const ImageDescriptorWorld& placed, std::vector<int> holders = {});

	// The displacement at a world point, from the values settle() took.
	Eigen::Vector3d displacement(const Eigen::Vector3d& world) const;

private:
	bool beyond(const Eigen::Vector3d& pixel, double margin) const;
	void markBends();
	void markThin(const Eigen::Matrix4d& toWorld);
	void markCells();
	std::size_t cellOf(const Eigen::Vector3d& pixel) const;
	bool cornerCodes(const Eigen::Vector3d& pixel, int (&codes)[8], bool& bent, bool& exact) const;
	bool straddles(const int (&codes)[8]) const;
	bool showsOthersContent(const int (&codes)[8], const Eigen::Vector3d& source) const;
	Eigen::Vector3d mapped(const Eigen::Vector3d& world) const;
	Eigen::Vector3d nearThin(const Eigen::Vector3d& world, const Eigen::Vector3d& pixel) const;

	ApplyASCDeformation::DeformationData m_data;
	Context m_context;
	std::shared_ptr<MemImage> m_values;
	int m_size[3] = {0, 0, 0};
	Eigen::Matrix4d m_worldToPixel = Eigen::Matrix4d::Identity();
	float m_reach = 1.0f;  // the grid's spacing, see showsOthersContent()
	// Per node of the field, the structure whose own map took it; in a gap inside a structure s
	// (where a structure nested in s moved away), kInsideGap - s, else kOpenGap.
	static constexpr int kOpenGap = -1;
	static constexpr int kInsideGap = -2;
	// The code of a node that `holder` took (-1: none), else of one in a gap inside `wall` (-1: none).
	static constexpr int ruleCode(int holder, int wall) { return holder >= 0 ? holder : wall >= 0 ? kInsideGap - wall : kOpenGap; }
	std::vector<int> m_holders;
	std::vector<unsigned char> m_bent;  // per node, see markBends()
	// Per node (empty: none), whether it lies about the region of a thin structure
	// (Context::thin), whose content the mix of the nodes about it would not show; in the cells of
	// such nodes the map answers (see markThin()).
	std::vector<unsigned char> m_exact;
	// Per cell of the grid (empty: none), what its corners say for displacement(): the mix stands
	// (0), the map answers (kCellMapped), or the mix stands unless it shows another structure's
	// content (kCellBent); about a thin structure of an image read by interpolation, see
	// nearThin() (kCellThin).
	static constexpr unsigned char kCellMapped = 1;
	static constexpr unsigned char kCellBent = 2;
	static constexpr unsigned char kCellThin = 3;
	std::vector<unsigned char> m_cells;
};

}
