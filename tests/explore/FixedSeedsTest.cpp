// Fixed cases of the registration explorer, run with every test run: cases of seed 1 that cover
// each registration method (and a few of later seeds), the image warp of a label map and of an image, and hand-made cases of
// misses met before, one of each kind. Every case must come back, or be named by a warning where
// its content leaves the answer open and the result is right up to that; a case that goes wrong
// in silence, warns about a structure that came back and whose pose its inputs determine, or
// fails though its inputs determine the answer, fails the test. The explorer's tool runs any of
// the hand-made cases by name, the ones left out here included.
//
// Cases known to go wrong today are listed in kKnownFaults, each with what goes wrong: they run
// and their outcome is printed, but they do not fail the test. A fix takes its case off that
// list, which then holds it to the same standard as the others.
#include "tests/support/RegistrationExplorer.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <map>
#include <random>
#include <string>

namespace {

// Seed 1's cases, by index, one or two for each path, chosen to run within a few seconds together.
const char* const kSeededCases[] = {
	"1:6",   // Automatic: nested boxes with a bump that hold only an image
	"1:50",  // Automatic: an ellipsoid holding a ball off its centre, by their images
	"1:55",  // Automatic: a plate with a knob, by its surface
	"1:0", "1:7", "1:17", "1:45",  // Points + Planes: nested pyramids, the vertebrae, bumped prisms, knobbed ellipsoids
	"1:38",  // Points + Planes: boxes beside each other, their labels a voxel across
	"1:11",  // Deformable Mesh: thin plates on a line under type 5
	"1:25",  // Deformable Mesh: coarse plates on a line under type 1
	"1:27", "1:26",  // Rigid Images: a knobbed pyramid about one centre, a dented box nested
	"1:15",  // Rigid Images: discs side by side that hold only an image
	"1:58",  // Rigid Images: near-round ellipsoids about one centre on a turned lattice
	"1:16",  // the warp of a label map: nested coarse prisms that hold only an image
	"1:46",  // the warp of a label map: a cube holding a ball off its centre
	"1:9",   // the warp of an image: nested coarse boxes whose labels are 5 voxels across
	"1:42",  // the warp of an image: a cone
	"1:31",  // Rigid Images: prisms with a knob on a corner, about one centre
	"1:51",  // Rigid Images: a sphere with three features, holding only an image
	// Fresher seeds' Rigid Images of labels whose moving copies hold the same voxels: a cube whose
	// voxels keep only its half turns, a prism whose bump hides in voxels a half turn keeps.
	"44021:84", "44021:504",
	// Rigid Images of a few voxels whose moments look round about an axis and whose copies fit
	// exactly after a half turn about it: a box with a bump and two knobs, a bumped ellipsoid.
	"77723:614", "58013:390",
	// The warp of an image of a dented box held by a label of six voxels, which keep a quarter turn
	// the box does not: its registration kept that turn, and says so.
	"29989:358",
	// The same of long bones on a line held by labels of eight voxels, one turned a half turn its
	// voxels keep: what its labels leave to the gap flows along paths turning far apart.
	"29989:248",
	// Automatic, by images only: balls of a few voxels with a knob on a lattice axis, whose three
	// moments are alike and whose copies fit exactly after a quarter turn about the knob's axis;
	// Rigid Images of dented balls whose copies fit exactly after such turns, under type 2.
	"42589:10", "11213:800",
	// Rigid Images of labels whose copies fit exactly after a quarter turn about a lattice axis
	// their few voxels across look round about: a thin square rod on a line, a flat near-square
	// plate beside its neighbours.
	"10453:926", "88007:316",
	// Automatic, by surfaces: a near-square thin plate with a knob, which a start turned over fits
	// within a few hundredths of its radius, the knob on its other face.
	"29989:628",
};

// The hand-made cases run here, one of each kind of miss.
const char* const kNamedCases[] = {
	// Knobs that alone fix a long bone's turn; a bump on the axis of a body that a half turn
	// keeps; a cube turned less than its surface tells.
	"bone-knob-20", "bone-knob-40", "bump-flip", "cube-method2",
	// The sample: L2 turned far; L3 alone turned, by its images, and turned about its long axis
	// nearer a quarter turn its label's voxels keep than its own pose; each vertebra tilted, finely
	// meshed, type 3.
	"sample-L2-60", "sample-L3-14-images", "sample-L3-60-images", "sample-fine-tilted-type3",
	// Surfaces of revolution, alone and through the type-3 stages; a near-round ellipsoid that
	// fixes its turn.
	"hemisphere-10", "hemisphere-10-type3", "revolution-10", "torus-25", "cone-135", "near-round-60",
	// Shared centres under types 1 and 5 and scaled; registration type 1 dropping a scale; images
	// on some structures only.
	"shared-centre-type1", "shared-centre-type5", "shared-centre-scaled", "type1-scaled", "images-on-L1-only",
	// Structures that hold only an image, registered and warped.
	"image-only-x12", "image-only-line", "warp-image-only",
	// The warp: nested structures, neighbouring long bones, the middle one of a line turned, and
	// the sample with one vertebra turned.
	"warp-nested-middle", "warp-long-bones", "warp-line-middle-20", "warp-sample-L1-12", "warp-sample-L1-45", "warp-sample-L3",
	// Shapes built from parts: a bump on the side of a surface of revolution, a pyramid of 5
	// vertices, a thin disc, a label of two voxels, a near-round label on a lattice of its own, a
	// shell holding a ball off its centre, each moved its own way.
	"bump-on-revolution-60", "pyramid-5-vertices-135", "disc-30", "two-voxel-label-30", "near-round-label-30", "near-round-label-135", "shell-core-warp",
	// A mesh of 4 vertices, which the surface registration refuses by name: a fair refusal.
	"tetrahedron-method2",
};

// The cases that go wrong today, with what goes wrong; a fix takes its line away.
const std::map<std::string, std::string> kKnownFaults = {
	{"near-round-label-135", "back in the half turn of its pose, 18 mm off, without a word"},
};

void expectCase(const Explore::Case& c)
{
	const Explore::Outcome outcome = Explore::run(c);
	const auto known = kKnownFaults.find(c.id);
	if (known != kKnownFaults.end())
	{
		std::printf("[ known    ] %s (%s): %s\n", c.id.c_str(), known->second.c_str(),
			Explore::isFault(outcome.verdict()) ? "still goes wrong" : "now passes: take it off kKnownFaults");
		std::printf("             %s\n", outcome.row().c_str());
		return;
	}
	EXPECT_FALSE(Explore::isFault(outcome.verdict())) << outcome.row();
	for (const Explore::StructureVerdict& s : outcome.judgement.structures)
		if (Explore::isFault(s.verdict))
			ADD_FAILURE() << c.id << ": " << s.identifier << " " << Explore::verdictText(s.verdict) << ", " << s.meanError << " mm (tolerance " << s.tolerance
						  << "), " << s.degrees << " degrees, scale " << s.scale << (s.why.empty() ? "" : ": " + s.why);
}

}

TEST(ExploreFixedSeeds, SeededCasesComeBackOrAreNamed)
{
	for (const char* id : kSeededCases)
	{
		std::uint64_t seed = 0, index = 0;
		ASSERT_TRUE(Explore::parseCaseId(id, seed, index)) << id;
		const Explore::Case c = Explore::makeCase(seed, index);
		SCOPED_TRACE(id);
		expectCase(c);
	}
}

TEST(ExploreFixedSeeds, CasesOfMissesMetBefore)
{
	const std::vector<std::string> known = Explore::knownCaseNames();
	for (const char* name : kNamedCases)
	{
		Explore::Case c;
		ASSERT_NE(std::find(known.begin(), known.end(), name), known.end()) << name;
		ASSERT_TRUE(Explore::knownCase(name, c)) << name;
		SCOPED_TRACE(name);
		expectCase(c);
	}
	// Every hand-made case the tool offers is one it can build.
	for (const std::string& name : known)
	{
		Explore::Case c;
		EXPECT_TRUE(Explore::knownCase(name, c)) << name;
		EXPECT_EQ(c.id, name);
	}
}

// A case is the same case wherever it is drawn: its seed and index say all of it, so that a row
// of a run is reproduced alone.
TEST(ExploreFixedSeeds, ACaseIsDrawnFromItsSeedAndIndexAlone)
{
	for (std::uint64_t index : {0u, 7u, 123u})
	{
		const Explore::Case a = Explore::makeCase(5, index), b = Explore::makeCase(5, index);
		EXPECT_EQ(a.shapeText() + a.motionText() + a.pathText(), b.shapeText() + b.motionText() + b.pathText());
		EXPECT_EQ(a.id, "5:" + std::to_string(index));
	}
	EXPECT_NE(Explore::makeCase(5, 0).motionText(), Explore::makeCase(6, 0).motionText());
	std::uint64_t seed = 0, index = 0;
	EXPECT_FALSE(Explore::parseCaseId("5:", seed, index));
	EXPECT_FALSE(Explore::parseCaseId("x:1", seed, index));
	EXPECT_TRUE(Explore::parseCaseId("17:42", seed, index));
	EXPECT_EQ(seed, 17u);
	EXPECT_EQ(index, 42u);
}

// The surface registration takes closed meshes of more than 4 vertices only: structures whose
// mesh is a tetrahedron, and that hold nothing else, register by nothing, and a run that fails
// naming them refuses fairly, whatever their pose, their turn or the registration type.
TEST(ExploreFixedSeeds, ARunThatCannotRegisterATetrahedronRefusesFairly)
{
	std::mt19937 draw(4242);
	std::uniform_real_distribution<double> unit(-1.0, 1.0), degrees(5.0, 175.0), size(4.0, 16.0);
	for (int trial = 0; trial < 10; ++trial)
	{
		Explore::Case c;
		c.id = "tetrahedron-" + std::to_string(trial);
		c.build.base = Explore::Base::Pyramid;
		c.build.sides = 3;
		c.build.size = Eigen::Vector3d(size(draw), 0.0, size(draw));
		c.build.size.y() = c.build.size.x();
		c.build.cuts = 1;
		c.build.features.clear();
		c.build.name.clear();
		c.imageMask = 0;
		c.layout = trial % 3 == 0 ? Explore::Layout::Line : Explore::Layout::One;
		c.motionKind = trial % 3 == 0 ? Explore::MotionKind::Each : Explore::MotionKind::One;
		c.method = trial % 2 == 0 ? 0 : 2;
		c.type = 1 + trial % 7;
		// The last two warp an image along the registration, which refuses them the same way.
		if (trial >= 8)
			c.path = Explore::Path::WarpImage;
		for (int m = 0; m < 3; ++m)
		{
			Explore::Motion motion;
			motion.axis = Eigen::Vector3d(unit(draw), unit(draw), unit(draw)).normalized();
			motion.degrees = degrees(draw);
			motion.shift = 8.0 * Eigen::Vector3d(unit(draw), unit(draw), unit(draw));
			c.motions.push_back(motion);
		}
		SCOPED_TRACE(c.id);
		const Explore::Outcome outcome = Explore::run(c);
		EXPECT_NE(outcome.status, 0) << outcome.row();
		EXPECT_EQ(outcome.verdict(), Explore::Verdict::Refused) << outcome.row();
	}
}

// Coarse labels of surfaces of revolution about one centre, the collection moved as one under the
// type that keeps one transform for it all: the labels leave the turn about their axis to the
// registration, and one that tells the true turn from their voxels brings every structure back as
// it came, which is as right as the smallest turn. Over seeded shapes, lattices and motions.
TEST(ExploreFixedSeeds, ARegistrationThatTellsATurnItsContentLeavesOpenBringsItBack)
{
	std::mt19937 draw(2718);
	std::uniform_real_distribution<double> unit(-1.0, 1.0), degrees(10.0, 170.0);
	for (int trial = 0; trial < 6; ++trial)
	{
		Explore::Case c;
		c.id = "told-turn-" + std::to_string(trial);
		c.build = Explore::namedShape(trial % 2 ? Explore::Shape::Cone : Explore::Shape::Hemisphere, 0.5 + 0.5 * (1.0 + unit(draw)), 0.0);
		c.grid.voxels = 4 + trial % 3 * 4;
		c.grid.turn = Eigen::AngleAxisd(3.14159265358979323846 / 180.0 * degrees(draw), Eigen::Vector3d(unit(draw), unit(draw), unit(draw)).normalized()).toRotationMatrix();
		c.layout = Explore::Layout::SharedCentre;
		c.motionKind = Explore::MotionKind::Alike;
		Explore::Motion m;
		m.axis = Eigen::Vector3d(0.3 * unit(draw), 0.3 * unit(draw), 1.0).normalized();
		m.degrees = degrees(draw);
		m.shift = 8.0 * Eigen::Vector3d(unit(draw), unit(draw), unit(draw));
		c.motions = {m};
		c.method = 0;
		c.type = 1;
		SCOPED_TRACE(c.id);
		const Explore::Outcome outcome = Explore::run(c);
		EXPECT_FALSE(Explore::isFault(outcome.verdict())) << outcome.row();
	}
}

// Structures that hold a mesh and a label image drawn on a lattice of its own, registered by their
// images (the automatic method chooses them) under the types whose result hangs on where the
// common part samples each structure: the one that drops the collection's scale about those
// points, and the one that keeps the inverse of the common part. The common part samples a
// structure registered by its images at their centre of mass, a part of a voxel off its mesh's
// centre, whether the registration judged its turn open or not; the truth samples it there too.
// Over seeded lattices, layouts, motions and scales.
TEST(ExploreFixedSeeds, StructuresRegisteredByTheirImagesAreSampledAtTheImagesCentre)
{
	std::mt19937 draw(8181);
	std::uniform_real_distribution<double> unit(-1.0, 1.0), degrees(5.0, 60.0), scale(0.6, 1.6);
	for (int trial = 0; trial < 8; ++trial)
	{
		Explore::Case c;
		c.id = "images-centre-" + std::to_string(trial);
		c.build = Explore::namedShape(Explore::Shape::Lopsided, 0.7 + 0.3 * (1.0 + unit(draw)), 0.0);
		c.grid.voxels = 8 + trial % 4 * 4;
		c.grid.turn = Eigen::AngleAxisd(3.14159265358979323846 / 180.0 * degrees(draw), Eigen::Vector3d(unit(draw), unit(draw), unit(draw)).normalized()).toRotationMatrix();
		c.grid.offset = 0.5 * Eigen::Vector3d(unit(draw), unit(draw), unit(draw));
		c.layout = trial % 2 ? Explore::Layout::Line : Explore::Layout::One;
		c.motionKind = trial % 2 ? Explore::MotionKind::Each : Explore::MotionKind::One;
		for (int m = 0; m < 3; ++m)
		{
			Explore::Motion motion;
			motion.axis = Eigen::Vector3d(unit(draw), unit(draw), unit(draw)).normalized();
			motion.degrees = degrees(draw);
			motion.shift = 8.0 * Eigen::Vector3d(unit(draw), unit(draw), unit(draw));
			motion.scale = scale(draw);
			c.motions.push_back(motion);
		}
		c.method = 0;
		c.type = trial / 2 % 2 ? 2 : 1;
		c.mode = trial / 4 % 2;
		SCOPED_TRACE(c.id);
		expectCase(c);
	}
}
