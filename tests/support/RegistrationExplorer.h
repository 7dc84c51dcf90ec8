// A seeded explorer of the collection registration and the image warp along it: it builds anatomy
// of many shapes and sizes, moves it (one structure, all alike, each its own way), runs every
// registration path in process through the plug-in's algorithm factory with its parameters set as
// the command line sets them, and tells for each case whether every structure came back, was named
// by a warning where its content leaves the answer open and the result is right up to that, the
// run refused, or something went wrong in silence (ExplorerVerdict.h). What each structure must
// come back to is computed from the motions drawn alone, by the registration's rules.
//
// A case is known by its seed and index ("SEED:INDEX"): makeCase() derives it from nothing else,
// so a row of a run is reproduced by running that case alone.
#pragma once

#include "tests/support/ExplorerVerdict.h"

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

namespace Talvenor {
class SharedImage;
}

namespace Explore {

// A shape built from parts: a base whose turns are known and up to three features on its
// surface. The turns that carry it onto itself are derived from how it is built (derivedSymmetry):
// a turn of the base survives only where it carries every feature onto one of its own kind and
// shape. The base stands about the origin; a structure places it about its centre.
enum class Base
{
	Ellipsoid,   // half axes `size` (two equal: a surface of revolution; three: a sphere)
	Revolution,  // the closed polygon `profile` of (radius, height) turned about z
	Box,         // half sizes `size`
	Prism,       // a regular polygon of `sides` corners, circumradius size.x(), from -size.z() to size.z() along z
	Pyramid,     // that polygon at height -size.z() / 2, the apex at 3 size.z() / 2
	Sphere       // radius size.x()
};

struct Feature
{
	enum Kind
	{
		Bump,  // a low wide lump added
		Knob,  // a round lump added
		Dent   // a lump taken away
	};
	Kind kind = Bump;
	// From the base's centre to where the feature sits on its surface (unit).
	Eigen::Vector3d direction = Eigen::Vector3d::UnitZ();
	// The feature is an ellipsoid about that point of the surface: `height` along `direction`,
	// `width` along `across` (at right angles to it) and `width2` across both (round where the
	// widths are equal), all in mm.
	double height = 1.0;
	double width = 2.0;
	double width2 = 2.0;
	Eigen::Vector3d across = Eigen::Vector3d::UnitX();
};

struct Build
{
	Base base = Base::Ellipsoid;
	Eigen::Vector3d size = Eigen::Vector3d(20, 15, 12);
	int sides = 4;
	std::vector<Eigen::Vector2d> profile;
	std::vector<Feature> features;
	// How finely a polyhedral base's faces are cut (1: its corners only).
	int cuts = 10;
	// What the base is called in a case's row ("cone", "disc"); empty: its kind.
	std::string name;

	// The shape `factor` times larger, features and all.
	Build scaled(double factor) const;
	// Signed distance from the surface (negative inside), exact or to first order near it; p about
	// the base's centre.
	double distance(const Eigen::Vector3d& p) const;
	bool inside(const Eigen::Vector3d& p) const { return distance(p) <= 0.0; }
	// Where a feature of this direction sits on the base (the base's surface along the ray).
	Eigen::Vector3d surfacePoint(const Eigen::Vector3d& direction) const;
	// Whether the base holds its centre with every ray from it crossing the surface once (features
	// are drawn only on such bases).
	bool starShaped() const;
	// The largest distance of a point of the shape from the base's centre.
	double reach() const;
	std::string text() const;

private:
	// Where each feature sits, kept for the base and the features it was found for.
	mutable std::vector<Eigen::Vector3d> m_places;
	mutable std::vector<double> m_placedFor;
	const std::vector<Eigen::Vector3d>& places() const;
};

// The turns of the base alone, and of the shape with its features, about `centre`.
Symmetry baseSymmetry(const Build& build, const Eigen::Vector3d& centre);
Symmetry derivedSymmetry(const Build& build, const Eigen::Vector3d& centre);

// The shape as its surface mesh draws it: the features each of which some vertex of the mesh
// stands on, at least half its height off the base's surface. A feature narrower than the mesh's
// triangles may fall between its vertices and leave no mark, and a structure whose mesh is its
// content keeps the turns of the shape without it.
Build shownOnMesh(const Build& build);
// The turns of the shape as its mesh draws it: derivedSymmetry of shownOnMesh.
Symmetry meshSymmetry(const Build& build, const Eigen::Vector3d& centre);
// The turns that its mesh cannot tell from the shape's own: an ellipsoid whose half axes across an
// axis differ by no more than its flat triangles cut into its smooth surface (which a turn about
// that axis moves it by at most) shows the turns about that axis, and the half turns across it;
// one that is so about two axes, every turn. The shape's own turns elsewhere.
Symmetry meshRoundSymmetry(const Build& build, const Eigen::Vector3d& centre);
// That mesh about the origin.
struct SurfaceOfBuild
{
	std::vector<Eigen::Vector3d> vertices;
	std::vector<Eigen::Vector3i> faces;
};
SurfaceOfBuild surfaceOf(const Build& build);

// The turn tolerance (degrees) a surface's registration of this mesh (world vertices) is held to,
// from its path's `degrees`: larger, up to tenfold, where the turns its symmetry leaves to the
// registration move the surface along its normals by less than a tenth of its reach per radian.
double surfaceTurnDegrees(const Eigen::Matrix3Xd& vertices, const std::vector<Eigen::Vector3i>& faces, const Symmetry& symmetry, double degrees);

// The named shapes met before, expressed as builds: `size` a factor on their dimensions, `detail`
// the bump's or the knob's height (mm) or, for boxes, 0 for a cube.
enum class Shape
{
	Lopsided,     // an ellipsoid 20 x 15 x 12 with a bump and a knob that leave no turn
	Revolution,   // ellipsoid of revolution 20 x 12 x 12 about its local x axis
	Bumped,       // ellipsoid 20 x 15 x 12 with a bump at its +x tip
	Sphere,
	LongBone,     // ellipsoid 60 x 8 x 8 with a knob on its side
	Ellipsoid,    // plain ellipsoid 20 x 15 x 12: the half-turns about its axes
	Plate,        // a flat box, finely meshed
	BoxCoarse,    // a box of 8 vertices
	BoxFine,      // a box of many vertices
	Vertebrae,    // the shipped sample's L1, L2, L3 (no build)
	Hemisphere,   // a half ball on its flat side: revolution about z, no half turn across it
	Cone,         // revolution about z, no half turn across it
	Torus,        // revolution about z, with the half turns across it
	NearRound     // ellipsoid 10 x 9.6 x 6: close to a surface of revolution, which it is not
};
Build namedShape(Shape shape, double size, double detail);

// The lattice a structure's label image is drawn on: `voxels` across the shape's longest side (0:
// 40, of 0.75 mm at least), its axes turned by `turn` from the world's and its voxel centres
// shifted by `offset` voxels (each within half a voxel); at most kLabelVoxelBudget voxels in
// all (coarser where more would be needed).
struct LabelGrid
{
	int voxels = 0;
	Eigen::Matrix3d turn = Eigen::Matrix3d::Identity();
	Eigen::Vector3d offset = Eigen::Vector3d::Zero();
	// Voxels of margin about the shape (0: 4, or 3 for labels of 4 voxels across or fewer).
	int margin = 0;
};
constexpr long long kLabelVoxelBudget = 2000000;

enum class Layout
{
	One,          // a single structure
	Line,         // three along z
	SharedCentre, // the shape, a half-size copy and a sphere, all about one centre
	Nested,       // the shape, a copy of 0.6 its size inside it and a ball inside that
	Neighbours,   // three side by side along y, a few millimetres apart whatever their motions
	Core          // the shape holding a ball off its centre
};

enum class MotionKind
{
	One,   // only one structure moves
	Alike, // all move by one motion of the whole collection
	Each   // each moves its own way about its own centre
};

enum class Path
{
	Registration, // "Anatomies Registration" with registrationMethod, registrationType, registrationMode
	WarpLabels,   // "Apply Anatomies Deformation" of a label map
	WarpImage     // "Apply Anatomies Deformation" of an image that is not a label map
};

struct Motion
{
	Eigen::Vector3d axis = Eigen::Vector3d::UnitX();
	double degrees = 0.0;
	Eigen::Vector3d shift = Eigen::Vector3d::Zero();
	double scale = 1.0;

	bool isIdentity() const { return degrees == 0.0 && shift.isZero() && scale == 1.0; }
};

struct Case
{
	std::string id;  // "SEED:INDEX", or a name for a hand-made case
	// The shipped sample's vertebrae (their faces cut `sampleCuts` times), else the shape built.
	bool sample = false;
	int sampleCuts = 0;
	Build build = namedShape(Shape::Lopsided, 1.0, 0.0);
	// The lattice of each structure's label image.
	LabelGrid grid;
	// Core: the ball's centre, along coreAt's direction, coreAt's length of the way from the
	// shape's centre to its surface; its radius in mm (0: 0.8 of the room there).
	Eigen::Vector3d coreAt = Eigen::Vector3d(0.4, 0.0, 0.0);
	double coreRadius = 0.0;
	Layout layout = Layout::One;
	MotionKind motionKind = MotionKind::One;
	int movedIndex = 0;           // the structure that moves, for MotionKind::One
	std::vector<Motion> motions;  // one per structure (Alike: one for all, about the collection's centre)
	Path path = Path::Registration;
	int method = 0;  // registrationMethod: 0 Automatic, 1 Points + Planes, 2 Deformable Mesh, 3 Rigid Images
	int type = 7;    // registrationType
	int mode = 1;    // registrationMode: 0 in place, 1 a copy
	// Rigid Images: which structures hold a label image (bit i for structure i).
	unsigned imageMask = ~0u;
	// The structures hold a label image and no mesh.
	bool imageOnly = false;

	std::string shapeText() const;
	std::string motionText() const;
	std::string pathText() const;
};

// The case of that seed and index.
Case makeCase(std::uint64_t seed, std::uint64_t index);
// The structures a case lays out: each one's centre and shape, in the order of their identifiers.
struct Layouts
{
	std::vector<Eigen::Vector3d> centres;
	std::vector<Build> builds;
};
Layouts layoutOf(const Case& c);
// A case given by its text "SEED:INDEX".
bool parseCaseId(const std::string& text, std::uint64_t& seed, std::uint64_t& index);

// Hand-made cases of misses met before, by name; false for a name it does not know.
std::vector<std::string> knownCaseNames();
bool knownCase(const std::string& name, Case& c);

struct Outcome
{
	Case c;
	int status = 0;
	std::vector<std::string> warnings;  // level 3 and above, as logged
	Judgement judgement;
	double seconds = 0.0;     // wall clock
	double cpuSeconds = 0.0;  // this process's processor time (a loaded machine stretches the wall clock)

	Verdict verdict() const { return judgement.verdict; }
	// One line: id, shape, motion, path, the worst structure's figures and why it is wrong, verdict,
	// first warning, time (wall and processor).
	std::string row() const;
};

// The turns that a structure's label image shows it matching itself after: the largest of the
// groups it might show (every turn; the turns of a rounder base its sides come close to; the
// base's own, were its features hidden in the voxels; the shape's own) each of whose turns leaves
// every voxel as drawn, but those whose centres lie within half a voxel of the shape's surface
// and of its surface so turned (which voxelising could flip either way). Features hidden so leave
// a finite group only where they change no voxel, and an axis without its half turns across it
// where they change some. Open turns are about the content's centre of mass and its moments' axis.
Symmetry labelSymmetry(const Build& build, const LabelGrid& grid, const Eigen::Vector3d& centre);
// The same for a named shape, on an upright lattice of 40 voxels across it.
Symmetry labelSymmetry(Shape shape, double size, double detail, const Eigen::Vector3d& centre);

// The turns of a label image's lattice that carry its voxels exactly onto voxels of the same value,
// about the centre of its content, in the world, the identity first. The same voxels moved fit
// exactly after each of these and after no other turn, which moves a voxel of the content onto
// one that differs; no registration of them can tell these apart.
std::vector<Eigen::Matrix3d> exactTurnsOf(const Talvenor::SharedImage& label);
// `symmetry` with such turns as well: a finite group (or none) closed under them, or where no
// finite group holds both, the turns of both; an axis that gains the half turns across it among
// them. Turns about other axes than an open one's are left out, which no such group holds.
Symmetry withExactTurns(Symmetry symmetry, const std::vector<Eigen::Matrix3d>& exact);
// The turns a warp of a structure that holds only its label image may follow: those its label's
// content shows (`shown`) and those that carry its voxels exactly onto themselves, which its
// registration cannot tell apart either, about the centre of the label's content.
Symmetry warpedLabelSymmetry(const Symmetry& shown, const Talvenor::SharedImage& label);

// Which voxels of the label lattice of the build (about `centre`) hold the shape, and where they
// stand: their centres inside it, or, where none is, the one holding the centre.
struct DrawnLabel
{
	Eigen::Vector3i size = Eigen::Vector3i::Zero();
	Eigen::Matrix4d pixelToWorld = Eigen::Matrix4d::Identity();
	Eigen::Matrix4d matrixToWorld = Eigen::Matrix4d::Identity();  // the image's, about its middle
	double spacing = 1.0;
	std::vector<std::uint8_t> voxels;
	long long count() const;
};
DrawnLabel drawLabel(const Build& build, const LabelGrid& grid, const Eigen::Vector3d& centre);
// Whether a ball about some centre near `middle` (the voxels' middle) parts the drawn voxels in
// from those out, to within a twentieth of a voxel: they are a ball as drawn, and show every turn.
bool ballPartsVoxels(const DrawnLabel& drawn, const Eigen::Vector3d& middle);

// Runs the case in this process. Registers what the plug-in's start-up registers, once.
Outcome run(const Case& c);

}
