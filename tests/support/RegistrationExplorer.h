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

namespace Explore {

enum class Shape
{
	Lopsided,     // no symmetry left
	Revolution,   // ellipsoid of revolution about its local x axis
	Bumped,       // near-symmetric ellipsoid 20 x 15 x 12 with a bump at its +x tip
	Sphere,
	LongBone,     // ellipsoid 60 x 8 x 8 with a knob on its side
	Ellipsoid,    // plain ellipsoid 20 x 15 x 12: the half-turns about its axes
	Plate,        // a flat box, finely meshed
	BoxCoarse,    // a box of 8 vertices
	BoxFine,      // a box of many vertices
	Vertebrae,    // the shipped sample's L1, L2, L3 (detail > 0: their faces cut that many times)
	Hemisphere,   // a half ball on its flat side: revolution about z, no half turn across it
	Cone,         // revolution about z, no half turn across it
	Torus,        // revolution about z, with the half turns across it
	NearRound     // ellipsoid 10 x 9.6 x 6: close to a surface of revolution, which it is not
};

enum class Layout
{
	One,          // a single structure
	Line,         // three along z
	SharedCentre, // the shape, a half-size copy and a sphere, all about one centre
	Nested,       // the shape, a copy of 0.6 its size inside it and a ball inside that
	Neighbours    // three side by side along y, a few millimetres apart whatever their motions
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
	Shape shape = Shape::Lopsided;
	double size = 1.0;     // factor on the shape's dimensions
	double detail = 0.0;   // the bump's or the knob's height, mm; for the vertebrae, how often their faces are cut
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

// The turns that a structure's label image shows it matching itself after, for a shape drawn at
// this size and detail about `centre` (as a case draws it, on its label lattice): those of the
// shape, unless its voxels are those of the plainer shape it is drawn from (an ellipsoid without
// its bump), or, for a long bone, differ from those of the bone without its knob only in voxels
// whose centres lie within half a voxel of that bone's surface (which voxelising the bone turned
// about its axis could flip as well), within the voxels' resolution across its axis; its
// image then shows the plainer shape's turns (a long bone's half turns across its axis only where
// its voxels are the plain bone's), about its content's centre of mass and moments' axis. A
// near-round ellipsoid whose quarter turn about its short axis flips only voxels within half a
// voxel of its surface shows the turns about that axis, so taken.
Symmetry labelSymmetry(Shape shape, double size, double detail, const Eigen::Vector3d& centre);

// Runs the case in this process. Registers what the plug-in's start-up registers, once.
Outcome run(const Case& c);

}
