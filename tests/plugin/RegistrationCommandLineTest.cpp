// The collection registration and the image warp along its result run from the command line on
// files.
#include "CommandLineTestSupport.h"
#include "SpineImages.h"

#include "tests/support/CommandOutput.h"
#include "tests/support/AlignmentShapes.h"
#include "tests/support/Icosphere.h"
#include "tests/support/LabelImages.h"
#include "tests/support/PersistenceRegistration.h"
#include "tests/support/TestMeshes.h"
#include "tests/support/Similarity.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"

#include "host/core/Filesystem.h"
#include "host/geometry/Mesh.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "host/image/MemImage.h"
#include "host/io/TalvenorFile.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <utility>

#include <cstring>
#include <map>
#include <random>

using namespace PluginTest;

namespace {

// Runs the program with warnings and errors shown, whatever level the test environment sets;
// what it printed is added to `output`.
int runAddingOutput(const std::string& arguments, std::string& output)
{
	const RunResult run = runShowingWarnings(arguments);
	output += run.output;
	return run.exitCode;
}

using namespace Talvenor;

// Three vertebrae of keypoints; the moving ones are the fixed ones turned by 10 degrees about z
// and shifted.
struct Vertebrae
{
	const Eigen::Matrix3d turn = Eigen::AngleAxisd(10.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	const Eigen::Vector3d shift{6, -4, 2};
	GenericASC fixed, moving;

	Vertebrae()
	{
		for (int i = 0; i < 3; ++i)
		{
			const std::string id = "L" + std::to_string(i + 1);
			auto f = std::make_unique<GenericAnatomicalStructure>(id);
			auto m = std::make_unique<GenericAnatomicalStructure>(id);
			const Eigen::Vector3d base(0, 0, 30.0 * i);
			for (const auto& [key, offset] : {std::pair{"left", Eigen::Vector3d(-10, 0, 0)}, std::pair{"right", Eigen::Vector3d(10, 0, 0)}, std::pair{"front", Eigen::Vector3d(0, 12, 3)}})
			{
				f->keypoints()[key] = base + offset;
				m->keypoints()[key] = turn * (base + offset) + shift;
			}
			fixed.addAnatomicalStructure(std::move(f));
			moving.addAnatomicalStructure(std::move(m));
		}
	}

	// The map that carries the moving vertebrae onto the fixed ones, as a matrix.
	Eigen::Matrix4d movingToFixed() const
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.topLeftCorner<3, 3>() = turn.transpose();
		m.topRightCorner<3, 1>() = -turn.transpose() * shift;
		return m;
	}
};

// Writes a small volume as NIfTI and gives its placement as the host reads it back.
Eigen::Matrix4d writeVolumeAndReadPlacement(const std::string& path)
{
	SharedImageSet image(std::make_shared<SharedImage>(ImageDescriptor(PixelShort, 8, 8, 8)));
	NiftiIoAlgorithm writer(&image);
	writer.setLocation(path);
	writer.compute();
	EXPECT_EQ(writer.status(), 0);
	NiftiIoAlgorithm reader;
	reader.setLocation(path);
	reader.compute();
	auto read = reader.takeOutput().extractFirst<SharedImageSet>();
	EXPECT_TRUE(read && read->size() == 1);
	return read && read->size() == 1 ? read->get(0)->matrixToWorld() : Eigen::Matrix4d::Identity();
}

// Every keypoint of the fixed structures, looked up by identifier in the registered collection,
// lies where the fixed one is.
void expectKeypointsOnFixed(const GenericASC& fixed, const AnatomicalStructureCollection& registered)
{
	for (int i = 0; i < fixed.numAnatomicalStructures(); ++i)
	{
		const AnatomicalStructure& f = *fixed.anatomicalStructure(i);
		const AnatomicalStructure* r = registered.anatomicalStructureByIdentifier(f.identifier());
		ASSERT_TRUE(r) << f.identifier();
		for (const auto& [key, entry] : f.keypoints())
			EXPECT_LT((r->keypoints()[key].value() - entry.value()).norm(), 1e-6) << f.identifier() << " " << key;
	}
}


// The shipped sample, imported into `path` as a host data file.
std::optional<TalvenorFile::Contents> importSample(const std::string& path)
{
	std::string output;
	EXPECT_EQ(runAddingOutput("run \"IO;Anatomy;ASC File\" --input " + kSample + " --output " + path, output), 0) << output;
	return TalvenorFile::loadFromFile(path);
}

// The shipped sample imported into root + "spine.tvf", and a copy of it with the vertebra `id`
// moved by `motion` (frame and contents together) saved as root + "moved.tvf": the sample as
// imported, or nothing.
std::optional<TalvenorFile::Contents> sampleWithVertebraMoved(const std::string& root, const char* id, const Eigen::Matrix4d& motion)
{
	auto spine = importSample(root + "spine.tvf");
	auto moved = TalvenorFile::loadFromFile(root + "spine.tvf");
	auto* moving = moved ? dynamic_cast<GenericASC*>(moved->data[0]) : nullptr;
	AnatomicalStructure* vertebra = moving ? moving->anatomicalStructureByIdentifier(id) : nullptr;
	EXPECT_TRUE(spine && vertebra);
	if (!spine || !vertebra)
		return std::nullopt;
	vertebra->setMatrixToWorld(motion * vertebra->matrixToWorld(), true);
	EXPECT_TRUE(TalvenorFile::saveToFile(root + "moved.tvf", nullptr, DataList{moving}));
	return spine;
}

std::optional<TalvenorFile::Contents> sampleWithL2Moved(const std::string& root, const Eigen::Matrix4d& motion)
{
	return sampleWithVertebraMoved(root, "L2", motion);
}

// Every vertebra of the registered sample lies where the fixed one stands: its body's vertices to
// within 0.05 mm, its frame neither turned nor scaled.
void expectSampleOnFixed(const AnatomicalStructureCollection& fixed, const AnatomicalStructureCollection& registered)
{
	const char* key = "Talvenor.Spine.Vertebra.Body";
	for (const char* id : {"L1", "L2", "L3"})
	{
		SCOPED_TRACE(id);
		const AnatomicalStructure* f = fixed.anatomicalStructureByIdentifier(id);
		const AnatomicalStructure* r = registered.anatomicalStructureByIdentifier(id);
		ASSERT_TRUE(f && r);
		const Mesh& expected = *f->meshes()[key].value();
		const Mesh& got = *r->meshes()[key].value();
		ASSERT_EQ(got.numberOfVertices(), expected.numberOfVertices());
		for (int i = 0; i < got.numberOfVertices(); ++i)
			EXPECT_LT(((got.matrixToWorld() * got.vertex(i).homogeneous()) - (expected.matrixToWorld() * expected.vertex(i).homogeneous())).norm(), 0.05) << "vertex " << i;
		EXPECT_LT((r->matrixToWorld() - f->matrixToWorld()).cwiseAbs().maxCoeff(), 1e-3);
	}
}
}

TEST(RegistrationCommandLine, PointsAndPlanesWritesTheRegisteredCopy)
{
	using namespace Talvenor;
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";

	Vertebrae vertebrae;
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "fixed.tvf", nullptr, DataList{&vertebrae.fixed}));
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "moving.tvf", nullptr, DataList{&vertebrae.moving}));

	std::string output;
	const int code = runAddingOutput("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "fixed.tvf --input " + root +
									 "moving.tvf --param registrationMethod=1 --param registrationMode=1 --output " + root + "registered.tvf",
								 output);
	ASSERT_EQ(code, 0) << output;
	auto contents = TalvenorFile::loadFromFile(root + "registered.tvf");
	ASSERT_TRUE(contents);
	ASSERT_FALSE(contents->data.empty());
	auto* registered = dynamic_cast<GenericASC*>(contents->data[0]);
	ASSERT_TRUE(registered);
	ASSERT_EQ(registered->numAnatomicalStructures(), 3);
	expectKeypointsOnFixed(vertebrae.fixed, *registered);

	// An unknown registration mode is refused with an error status.
	output.clear();
	EXPECT_NE(runAddingOutput("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "fixed.tvf --input " + root + "moving.tvf --param registrationMode=9", output), 0)
		<< output;
}

// A vertebra with only two keypoints in common is turned the least that carries the line through
// them onto the fixed one, not over: its third keypoint lands near where the true turn of
// 10 degrees puts it (it was turned by 178 degrees and left 31 mm away), the others exactly.
TEST(RegistrationCommandLine, TwoCommonKeypointsDoNotTurnAVertebraOver)
{
	TestSupport::registerPersistence();
	for (const char* missing : {"left", "right", "front"})
	{
		SCOPED_TRACE(std::string("without ") + missing);
		Filesystem::TemporaryDirectory folder;
		const std::string root = folder.path().string() + "/";
		Vertebrae vertebrae;
		const Eigen::Vector3d truth = vertebrae.fixed.anatomicalStructure(0)->keypoints().take(missing);
		ASSERT_TRUE(TalvenorFile::saveToFile(root + "fixed.tvf", nullptr, DataList{&vertebrae.fixed}));
		ASSERT_TRUE(TalvenorFile::saveToFile(root + "moving.tvf", nullptr, DataList{&vertebrae.moving}));

		std::string output;
		const int code = runAddingOutput("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "fixed.tvf --input " + root +
										 "moving.tvf --param registrationMethod=1 --output " + root + "registered.tvf",
									 output);
		ASSERT_EQ(code, 0) << output;
		EXPECT_EQ(output.find("Warning"), std::string::npos) << output;
		auto contents = TalvenorFile::loadFromFile(root + "registered.tvf");
		ASSERT_TRUE(contents);
		ASSERT_FALSE(contents->data.empty());
		auto* registered = dynamic_cast<GenericASC*>(contents->data[0]);
		ASSERT_TRUE(registered);
		expectKeypointsOnFixed(vertebrae.fixed, *registered);
		const AnatomicalStructure* l1 = registered->anatomicalStructureByIdentifier("L1");
		ASSERT_TRUE(l1);
		EXPECT_LT((l1->keypoints()[missing].value() - truth).norm(), 2.0);
		// The turn from the moving keypoints to the registered ones.
		const AnatomicalStructure& moved = *vertebrae.moving.anatomicalStructure(0);
		const auto edges = [](const AnatomicalStructure& s) {
			const Eigen::Vector3d a = s.keypoints()["front"].value() - s.keypoints()["left"].value();
			const Eigen::Vector3d b = s.keypoints()["right"].value() - s.keypoints()["left"].value();
			Eigen::Matrix3d m;
			m << a, b, a.cross(b);
			return m;
		};
		const Eigen::AngleAxisd turn(Eigen::Quaterniond(edges(*l1) * edges(moved).inverse()).normalized());
		EXPECT_LT(turn.angle() * 180.0 / M_PI, 10.0 + 1e-6);
	}
}

// In place, with a fixed and a moving image set: the moving collection lands on the fixed one and
// the moving image set goes with it; the inputs are written as they are afterwards.
TEST(RegistrationCommandLine, InPlaceRunCarriesTheMovingImageSet)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	Vertebrae vertebrae;
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "fixed.tvf", nullptr, DataList{&vertebrae.fixed}));
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "moving.tvf", nullptr, DataList{&vertebrae.moving}));
	const Eigen::Matrix4d fixedPlacement = writeVolumeAndReadPlacement(root + "fixed.nii");
	const Eigen::Matrix4d movingPlacement = writeVolumeAndReadPlacement(root + "image.nii");

	std::string output;
	const int code = runAddingOutput("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "fixed.tvf --input " + root + "moving.tvf --input " +
									 root + "fixed.nii --input " + root + "image.nii --param registrationMethod=1 --param registrationMode=0 --output " + root + "moved.tvf",
								 output);
	ASSERT_EQ(code, 0) << output;
	auto contents = TalvenorFile::loadFromFile(root + "moved.tvf");
	ASSERT_TRUE(contents);
	const auto collections = contents->data.dataList().getAll<GenericASC>();
	const auto sets = contents->data.dataList().getAll<SharedImageSet>();
	ASSERT_EQ(collections.size(), 2u);
	ASSERT_EQ(sets.size(), 2u);
	expectKeypointsOnFixed(vertebrae.fixed, *collections[1]);
	EXPECT_LT((sets[0]->get(0)->matrixToWorld() - fixedPlacement).norm(), 1e-9);
	EXPECT_LT((sets[1]->get(0)->matrixToWorld() - vertebrae.movingToFixed() * movingPlacement).norm(), 1e-6);
}

// The image warp registers the second collection onto the first and pulls the image set back:
// the set ends where the moving collection's frame maps it, the collections stay as they were.
TEST(RegistrationCommandLine, ApplyDeformationPullsTheImageSetBack)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	Vertebrae vertebrae;
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "fixed.tvf", nullptr, DataList{&vertebrae.fixed}));
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "moving.tvf", nullptr, DataList{&vertebrae.moving}));
	const Eigen::Matrix4d placement = writeVolumeAndReadPlacement(root + "image.nii");

	std::string output;
	const int code = runAddingOutput("run \"Anatomy;Apply Anatomies Deformation\" --no-gpu --input " + root + "fixed.tvf --input " + root + "moving.tvf --input " + root +
									 "image.nii --output " + root + "warped.tvf",
								 output);
	ASSERT_EQ(code, 0) << output;
	auto contents = TalvenorFile::loadFromFile(root + "warped.tvf");
	ASSERT_TRUE(contents);
	const auto collections = contents->data.dataList().getAll<GenericASC>();
	const auto sets = contents->data.dataList().getAll<SharedImageSet>();
	ASSERT_EQ(collections.size(), 2u);
	ASSERT_EQ(sets.size(), 1u);
	EXPECT_LT((sets[0]->get(0)->matrixToWorld() - vertebrae.movingToFixed().inverse() * placement).norm(), 1e-6);
	EXPECT_EQ(collections[1]->anatomicalStructure(0)->keypoints()["left"].value(), vertebrae.moving.anatomicalStructure(0)->keypoints()["left"].value());

	// Without a second collection there is nothing to run.
	output.clear();
	EXPECT_NE(runAddingOutput("run \"Anatomy;Apply Anatomies Deformation\" --no-gpu --input " + root + "fixed.tvf --input " + root + "image.nii", output), 0) << output;
}

// A moving collection 1e300 mm away gives a result that no collection can be moved by: both runs
// that apply it fail and write nothing.
TEST(RegistrationCommandLine, AResultThatCannotBeAppliedFailsAndWritesNothing)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	Vertebrae vertebrae;
	GenericASC far;
	for (const AnatomicalStructure* structure : std::as_const(vertebrae.fixed).anatomicalStructures())
	{
		auto moved = std::make_unique<GenericAnatomicalStructure>(structure->identifier());
		for (const auto& [key, entry] : structure->keypoints())
			moved->keypoints()[key] = entry.value() + Eigen::Vector3d(1e300, 0, 0);
		far.addAnatomicalStructure(std::move(moved));
	}
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "fixed.tvf", nullptr, DataList{&vertebrae.fixed}));
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "far.tvf", nullptr, DataList{&far}));
	writeVolumeAndReadPlacement(root + "image.nii");

	const std::string inputs = " --no-gpu --input " + root + "fixed.tvf --input " + root + "far.tvf";
	const std::pair<std::string, std::string> runs[] = {
		{"\"Anatomy;Anatomies Registration\"" + inputs, root + "registered.tvf"},
		{"\"Anatomy;Apply Anatomies Deformation\"" + inputs + " --input " + root + "image.nii", root + "warped.tvf"},
	};
	for (const auto& [run, written] : runs)
	{
		SCOPED_TRACE(run);
		std::string output;
		EXPECT_EQ(runAddingOutput("run " + run + " --output " + written, output), 1) << output;
		EXPECT_NE(output.find("Cannot apply a collection deformation whose transform is not finite or has no inverse"), std::string::npos) << output;
		EXPECT_FALSE(Filesystem::Path(written).exists());
	}
}

// A keypoint near the limit of doubles overflows the fit of its structure: that structure is named
// with the cause and the others are registered; when it is the only one, the run fails.
TEST(RegistrationCommandLine, AStructureThatCannotBeRegisteredIsNamed)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	Vertebrae vertebrae;
	vertebrae.moving.anatomicalStructureByIdentifier("L2")->keypoints()["front"] = Eigen::Vector3d(1e308, -1e308, 1e308);
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "fixed.tvf", nullptr, DataList{&vertebrae.fixed}));
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "moving.tvf", nullptr, DataList{&vertebrae.moving}));
	const std::string named = "Registering L2 with method Per-Anatomy Automatic failed: ";

	std::string output;
	ASSERT_EQ(runAddingOutput("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "fixed.tvf --input " + root + "moving.tvf --output " + root + "registered.tvf", output), 0)
		<< output;
	EXPECT_NE(output.find(named + "its result is not finite or cannot be inverted."), std::string::npos) << output;
	auto contents = TalvenorFile::loadFromFile(root + "registered.tvf");
	ASSERT_TRUE(contents);
	auto* registered = dynamic_cast<GenericASC*>(contents->data[0]);
	ASSERT_TRUE(registered);
	GenericASC others;
	for (const char* id : {"L1", "L3"})
		others.addAnatomicalStructure(vertebrae.fixed.anatomicalStructureByIdentifier(id)->cloneImpl());
	expectKeypointsOnFixed(others, *registered);

	// L2 alone, with the point on both sides so that the translation alignment still succeeds:
	// nothing could be registered.
	GenericASC fixedL2, movingL2;
	fixedL2.addAnatomicalStructure(vertebrae.fixed.anatomicalStructureByIdentifier("L2")->cloneImpl());
	fixedL2.anatomicalStructure(0)->keypoints()["front"] = Eigen::Vector3d(1e308, -1e308, 1e308);
	movingL2.addAnatomicalStructure(vertebrae.moving.anatomicalStructureByIdentifier("L2")->cloneImpl());
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "fixedL2.tvf", nullptr, DataList{&fixedL2}));
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "movingL2.tvf", nullptr, DataList{&movingL2}));
	output.clear();
	EXPECT_EQ(runAddingOutput("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "fixedL2.tvf --input " + root + "movingL2.tvf --output " + root + "L2.tvf", output), 1)
		<< output;
	EXPECT_NE(output.find("Cannot fit the keypoints of L2: their coordinates are too large"), std::string::npos) << output;
	EXPECT_NE(output.find(named + "the method found no result."), std::string::npos) << output;
	EXPECT_NE(output.find("Registration method Per-Anatomy Automatic failed, aborting."), std::string::npos) << output;
	EXPECT_FALSE(Filesystem::Path(root + "L2.tvf").exists());
}

// Registers the moving data file onto the fixed one from the command line with `parameters`,
// writes `written`, and checks that every vertebra lands where it stands in `sample`.
void expectRegisteredOntoSample(const AnatomicalStructureCollection& sample, const std::string& fixedFile, const std::string& movingFile,
	const std::string& parameters, const std::string& written)
{
	std::string output;
	ASSERT_EQ(runAddingOutput("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + fixedFile + " --input " + movingFile + parameters + " --output " + written, output), 0)
		<< output;
	auto contents = TalvenorFile::loadFromFile(written);
	ASSERT_TRUE(contents);
	auto* registered = dynamic_cast<GenericASC*>(contents->data[0]);
	ASSERT_TRUE(registered);
	expectSampleOnFixed(sample, *registered);
}

// The shipped sample with L2 turned by 15 degrees about y through its centre and shifted, frame
// and body together, registered back with the default settings: every vertebra lands where it
// stands in the sample, its frame neither turned nor scaled, and L1 and L3 stay where they are.
TEST(RegistrationCommandLine, ATurnedVertebraOfTheSampleComesBack)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	const Eigen::Vector3d centre(0, 0, 30);
	Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
	motion.topLeftCorner<3, 3>() = Eigen::AngleAxisd(15.0 * M_PI / 180.0, Eigen::Vector3d::UnitY()).toRotationMatrix();
	motion.topRightCorner<3, 1>() = centre + Eigen::Vector3d(4, -3, 2) - motion.topLeftCorner<3, 3>() * centre;
	auto spine = sampleWithL2Moved(root, motion);
	ASSERT_TRUE(spine);
	auto* fixed = dynamic_cast<GenericASC*>(spine->data[0]);
	ASSERT_TRUE(fixed);
	expectRegisteredOntoSample(*fixed, root + "spine.tvf", root + "moved.tvf", "", root + "r.tvf");
}

// The sample's vertebral bodies match themselves after a half turn about each of their axes. L2
// turned by -60 degrees about x through its centre and shifted, frame and body together, comes
// back to its own pose, the nearest of those that fit (it was left a half turn from it), and the
// run warns of nothing.
TEST(RegistrationCommandLine, AVertebraTurnedFarComesBackToItsOwnPoseNotAMatchingOne)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	const Eigen::Matrix4d motion = TestSupport::turn(Eigen::Vector3d::UnitX(), -60.0, Eigen::Vector3d(0, 0, 30), Eigen::Vector3d(1, -1, 1));
	auto spine = sampleWithL2Moved(root, motion);
	ASSERT_TRUE(spine);
	auto* fixed = dynamic_cast<GenericASC*>(spine->data[0]);
	ASSERT_TRUE(fixed);
	for (const char* parameters : {"", " --param registrationMethod=2 --param registrationType=3"})
	{
		SCOPED_TRACE(parameters);
		std::string output;
		ASSERT_EQ(runAddingOutput("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "spine.tvf --input " + root + "moved.tvf" + parameters +
									  " --output " + root + "r.tvf",
					  output),
			0)
			<< output;
		EXPECT_EQ(output.find("Warning"), std::string::npos) << output;
		auto contents = TalvenorFile::loadFromFile(root + "r.tvf");
		ASSERT_TRUE(contents);
		auto* registered = dynamic_cast<GenericASC*>(contents->data[0]);
		ASSERT_TRUE(registered);
		expectSampleOnFixed(*fixed, *registered);
	}
}

// The vertebrae of the sample turned by 10, -12 and 14 degrees about x, y and z through their
// middle and shifted, frames and bodies together, come back by the collection's linear part alone
// (type 1) and with the displacements besides (type 5). Their centres lie on one line, which
// leaves the turn about it to the vertebrae's own fits. Without the deformable kind the automatic
// choice registers L3 by its label image, of 5 mm voxels. "Rigid Images" registers L3 alone, by
// that image, in the pose turned least of the four its body fits in, which is the true one here;
// L1 and L2, without an image, follow its answer.
TEST(RegistrationCommandLine, TheSampleMovedAsAWholeComesBackByItsLinearPart)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	auto spine = importSample(root + "spine.tvf");
	ASSERT_TRUE(spine);
	auto* fixed = dynamic_cast<GenericASC*>(spine->data[0]);
	ASSERT_TRUE(fixed);
	ASSERT_TRUE(fixed->anatomicalStructureByIdentifier("L3")->images().has("Talvenor.Spine.Vertebra.Body"));
	auto moved = TalvenorFile::loadFromFile(root + "spine.tvf");
	auto* moving = dynamic_cast<GenericASC*>(moved->data[0]);
	const Eigen::Vector3d middle(0, 0, 30);
	const auto about = [](double degrees, const Eigen::Vector3d& axis) { return Eigen::AngleAxisd(degrees * M_PI / 180.0, axis).toRotationMatrix(); };
	Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
	motion.topLeftCorner<3, 3>() = about(14, Eigen::Vector3d::UnitZ()) * about(-12, Eigen::Vector3d::UnitY()) * about(10, Eigen::Vector3d::UnitX());
	motion.topRightCorner<3, 1>() = middle + Eigen::Vector3d(3, -4, 5) - motion.topLeftCorner<3, 3>() * middle;
	for (AnatomicalStructure* structure : moving->anatomicalStructures())
		structure->setMatrixToWorld(motion * structure->matrixToWorld(), true);
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "moved.tvf", nullptr, DataList{moving}));

	for (const char* parameter : {"registrationType=1", "registrationType=5", "registrationMethod=3"})
	{
		SCOPED_TRACE(parameter);
		expectRegisteredOntoSample(*fixed, root + "spine.tvf", root + "moved.tvf", std::string(" --param ") + parameter, root + "r.tvf");
	}
}

// A label map carried in a data file with a field, written to NIfTI by a run that does not warp
// it: under a field of zeros it comes back voxel for voxel and the run says the field moves
// nothing; under a field that moves it by 0.6 mm it keeps its lattice, every label (a line and a
// plane one voxel thick, a block) keeping its voxels, each moved by one voxel or none.
TEST(RegistrationCommandLine, ALabelMapKeepsItsVoxelsThroughTheFieldItCarries)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	Vertebrae vertebrae;
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "fixed.tvf", nullptr, DataList{&vertebrae.fixed}));

	ImageDescriptor d(PixelUByte, 30, 30, 30);
	d.setSpacing(Eigen::Vector3d::Ones(), true);
	const auto labelAt = [](int x, int y, int z) {
		if (y == 10 && z == 12 && x >= 2 && x < 28)
			return 1;  // a line of 26 voxels
		if (z == 20 && x >= 2 && x < 28 && y >= 2 && y < 28)
			return 2;  // a plane of 676 voxels
		if (x >= 5 && x < 12 && y >= 14 && y < 19 && z >= 3 && z < 9)
			return 3;  // a block
		return 0;
	};
	const struct
	{
		const char* name;
		Eigen::Vector3d displacement;
	} cases[] = {{"zero", {0, 0, 0}}, {"0.6 mm", {0.6, -0.6, 0.6}}};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto image = std::make_shared<SharedImage>(d);
		for (int z = 0; z < 30; ++z)
			for (int y = 0; y < 30; ++y)
				for (int x = 0; x < 30; ++x)
					image->mem()->setElement(d.index(x, y, z), labelAt(x, y, z));
		SharedImageSet set(image);
		set.setName("labels");
		set.setModality(Data::LabelMap);
		ImageDescriptor grid(PixelFloat, 10, 10, 10, 3);
		grid.setSpacing(Eigen::Vector3d::Constant(4.0), true);
		auto field = std::make_shared<GlDenseDeformation>(grid);
		auto* u = static_cast<float*>(field->displacementField().mem()->data());
		for (std::int64_t i = 0; i < 1000; ++i)
			for (int a = 0; a < 3; ++a)
				u[3 * i + a] = static_cast<float>(c.displacement[a]);
		field->displacementField().setDirtyMem();
		ASSERT_TRUE(set.setDeformation(field));
		ASSERT_TRUE(TalvenorFile::saveToFile(root + "set.tvf", nullptr, DataList{&set}));

		const std::string written = root + "o.nii";
		std::string output;
		ASSERT_EQ(runAddingOutput("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "fixed.tvf --input " + root + "fixed.tvf --input " + root +
									  "set.tvf --param registrationType=0 --param registrationMode=0 --output " + written,
					  output),
			0)
			<< output;
		EXPECT_NE(output.find(c.displacement.isZero()
								  ? "talvenor: '" + written + "' holds the images of the image set 'labels' as they are: its deformation field moves none of their voxels"
								  : "talvenor: '" + written +
										"' holds the images of the image set 'labels' resampled through its deformation field (nearest voxel, as a label map, on its own lattice carried along with its labels)"),
			std::string::npos)
			<< output;
		const auto read = readNifti(written);
		ASSERT_TRUE(read && read->size() == 1);
		const SharedImage& labels = *read->get(0);
		// The shown image at p is the label at p + u: every voxel moves by minus the rounded shift.
		const Eigen::Vector3i step = -c.displacement.array().round().cast<int>().matrix();
		std::map<int, int> counts, misplaced;
		const ImageDescriptor& got = labels.descriptor();
		for (int z = 0; z < got.slices; ++z)
			for (int y = 0; y < got.height; ++y)
				for (int x = 0; x < got.width; ++x)
				{
					const int label = static_cast<int>(labels.mem()->element(got.index(x, y, z)));
					const Eigen::Vector3d world = labels.descriptorWorld().pixelToWorld(Eigen::Vector3d(x, y, z));
					const Eigen::Vector3i at = (image->descriptorWorld().worldToPixel(world).array().round().cast<int>()).matrix() - step;
					++counts[label];
					misplaced[label] += label != (d.contains(at.x(), at.y(), at.z()) ? labelAt(at.x(), at.y(), at.z()) : 0);
				}
		EXPECT_EQ(counts[1], 26);
		EXPECT_EQ(counts[2], 676);
		EXPECT_EQ(counts[3], 7 * 5 * 6);
		for (int label = 0; label < 4; ++label)
			EXPECT_EQ(misplaced[label], 0) << "label " << label;
		if (c.displacement.isZero())
		{
			ASSERT_EQ(got.dimensions(), d.dimensions());
			EXPECT_EQ(std::memcmp(labels.mem()->data(), image->mem()->data(), static_cast<std::size_t>(d.byteSize())), 0);
		}
	}
}

namespace {

// A structure's frame relative to another: its turn in degrees and its scale.
std::pair<double, double> frameTurnAndScale(const AnatomicalStructure& got, const AnatomicalStructure& reference)
{
	const Eigen::Matrix3d relative = got.matrixToWorld().topLeftCorner<3, 3>() * reference.matrixToWorld().topLeftCorner<3, 3>().inverse();
	const double scale = std::cbrt(relative.determinant());
	return {Eigen::AngleAxisd(Eigen::Quaterniond(relative / scale).normalized()).angle() * 180.0 / M_PI, scale};
}

double meanVertexDistance(const Mesh& got, const Mesh& expected)
{
	double sum = 0.0;
	for (int i = 0; i < got.numberOfVertices(); ++i)
		sum += ((got.matrixToWorld() * got.vertex(i).homogeneous()) - (expected.matrixToWorld() * expected.vertex(i).homogeneous())).norm();
	return sum / std::max(1, got.numberOfVertices());
}

}

// The sample with L2 scaled by 0.9 about its frame's origin and turned by 10 degrees about x
// through it, frame and body together: L2 comes back to its size, not only to its place.
TEST(RegistrationCommandLine, AScaledVertebraOfTheSampleComesBackToItsSize)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	const Eigen::Vector3d centre(0, 0, 30);
	Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
	motion.topLeftCorner<3, 3>() = 0.9 * Eigen::AngleAxisd(10.0 * M_PI / 180.0, Eigen::Vector3d::UnitX()).toRotationMatrix();
	motion.topRightCorner<3, 1>() = centre - motion.topLeftCorner<3, 3>() * centre;
	auto spine = sampleWithL2Moved(root, motion);
	ASSERT_TRUE(spine);
	auto* fixed = dynamic_cast<GenericASC*>(spine->data[0]);
	ASSERT_TRUE(fixed);

	std::string output;
	ASSERT_EQ(runAddingOutput("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "spine.tvf --input " + root + "moved.tvf --output " + root + "r.tvf", output), 0)
		<< output;
	auto contents = TalvenorFile::loadFromFile(root + "r.tvf");
	ASSERT_TRUE(contents);
	auto* registered = dynamic_cast<GenericASC*>(contents->data[0]);
	ASSERT_TRUE(registered);
	const char* key = "Talvenor.Spine.Vertebra.Body";
	for (const char* id : {"L1", "L2", "L3"})
	{
		SCOPED_TRACE(id);
		const AnatomicalStructure* f = fixed->anatomicalStructureByIdentifier(id);
		const AnatomicalStructure* r = registered->anatomicalStructureByIdentifier(id);
		ASSERT_TRUE(f && r);
		EXPECT_LT(meanVertexDistance(*r->meshes()[key].value(), *f->meshes()[key].value()), 0.05);
		const auto [degrees, scale] = frameTurnAndScale(*r, *f);
		EXPECT_LT(degrees, 0.1);
		EXPECT_NEAR(scale, 1.0, 0.001);
	}
}

// With the deformable-mesh method: spheres of radius 6 registered onto spheres of radius 10 (L1),
// an ellipsoid of revolution onto a copy 0.85 its size (L2), and a lopsided ellipsoid turned a
// quarter turn about x (L3). The spheres and the ellipsoid of revolution are scaled, the
// ellipsoid not turned; the quarter turn is brought back. A sphere tells no turn: its own part
// keeps none, so its frame follows the turn the collection's common part takes.
TEST(RegistrationCommandLine, DeformableMeshesScaleOpenShapesAndBringBackAQuarterTurn)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	const char* key = "body";
	const auto stretched = [](const Eigen::Vector3d& centre, const Eigen::Vector3d& axes, int rings, int segments) {
		auto mesh = TestSupport::sphere(Eigen::Vector3d::Zero(), 1.0, rings, segments);
		mesh->beginUpdate();
		for (int i = 0; i < mesh->numberOfVertices(); ++i)
			mesh->setVertex(i, centre + axes.cwiseProduct(mesh->vertex(i)));
		mesh->endUpdate();
		return mesh;
	};
	GenericASC fixed, moving;
	const Eigen::Vector3d heights[] = {{0, 0, 60}, {0, 0, 30}, {0, 0, 0}};
	const Eigen::Matrix3d quarter = Eigen::AngleAxisd(M_PI / 2.0, Eigen::Vector3d::UnitX()).toRotationMatrix();
	for (int i = 0; i < 3; ++i)
	{
		const std::string id = "L" + std::to_string(i + 1);
		auto f = std::make_unique<GenericAnatomicalStructure>(id);
		auto m = std::make_unique<GenericAnatomicalStructure>(id);
		Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
		frame.topRightCorner<3, 1>() = heights[i];
		f->setMatrixToWorld(frame, false);
		m->setMatrixToWorld(frame, false);
		if (i == 0)
		{
			f->meshes()[key] = stretched(heights[i], {10, 10, 10}, 24, 48);
			m->meshes()[key] = stretched(heights[i], {6, 6, 6}, 17, 31);
		}
		else if (i == 1)
		{
			f->meshes()[key] = stretched(heights[i], {20, 12, 12}, 24, 48);
			m->meshes()[key] = stretched(heights[i], {17, 10.2, 10.2}, 24, 48);
		}
		else
		{
			f->meshes()[key] = TestSupport::lopsidedEllipsoid(frame);
			Eigen::Matrix4d turned = frame;
			turned.topLeftCorner<3, 3>() = quarter;
			m->setMatrixToWorld(turned, false);
			m->meshes()[key] = TestSupport::lopsidedEllipsoid(turned);
		}
		fixed.addAnatomicalStructure(std::move(f));
		moving.addAnatomicalStructure(std::move(m));
	}
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "fixed.tvf", nullptr, DataList{&fixed}));
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "moving.tvf", nullptr, DataList{&moving}));

	std::string output;
	ASSERT_EQ(runAddingOutput("run \"Anatomy;Anatomies Registration\" --no-gpu --param registrationMethod=2 --input " + root + "fixed.tvf --input " + root +
								  "moving.tvf --output " + root + "r.tvf",
				  output),
		0)
		<< output;
	EXPECT_EQ(output.find("still"), std::string::npos) << output;
	auto contents = TalvenorFile::loadFromFile(root + "r.tvf");
	ASSERT_TRUE(contents);
	auto* registered = dynamic_cast<GenericASC*>(contents->data[0]);
	ASSERT_TRUE(registered);
	const double scales[] = {10.0 / 6.0, 1.0 / 0.85, 1.0};
	for (int i = 0; i < 3; ++i)
	{
		const std::string id = "L" + std::to_string(i + 1);
		SCOPED_TRACE(id);
		const AnatomicalStructure* f = fixed.anatomicalStructureByIdentifier(id);
		const AnatomicalStructure* r = registered->anatomicalStructureByIdentifier(id);
		ASSERT_TRUE(f && r);
		const auto [degrees, scale] = frameTurnAndScale(*r, *f);
		if (i != 0)
		{
			EXPECT_LT(degrees, 0.1);
		}
		EXPECT_NEAR(scale, scales[i], 0.002);
		if (i == 2)
		{
			EXPECT_LT(meanVertexDistance(*r->meshes()[key].value(), *f->meshes()[key].value()), 0.05);
		}
	}
}

namespace {

// A structure "S" framed at `home` and holding under "label" an image of n x n x slices voxels of
// 1 mm about the frame's origin (valued at each voxel centre p, relative to the image's middle, by
// `value`) with, unless `imageOnly`, under "surface", an ellipsoid of semi-axes 0.35n, 0.25n and
// 0.2n.
template <class Value>
std::unique_ptr<GenericAnatomicalStructure> structureWithImage(PixelType type, int n, int slices, const Eigen::Matrix4d& home, Value value, bool imageOnly = false)
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(type, n, n, slices), true);
	std::int64_t index = 0;
	for (int z = 0; z < slices; ++z)
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
				image->mem()->setElement(index++, value(Eigen::Vector3d(x - 0.5 * n + 0.5, y - 0.5 * n + 0.5, z - 0.5 * slices + 0.5)));
	image->setMatrixToWorld(home);
	auto structure = std::make_unique<GenericAnatomicalStructure>("S");
	structure->setMatrixToWorld(home, false);
	structure->images()["label"] = std::make_unique<SharedImageSet>(image);
	if (!imageOnly)
		structure->meshes()["surface"] = TestSupport::ellipsoid(0.01 * n * Eigen::Vector3d(35, 25, 20), home, 2);
	return structure;
}

// Saves root + "fixed.tvf" holding the structure and root + "moving.tvf" holding a copy of it
// moved by `motion`, frame, image and surface together.
void saveStructureAndMovedCopy(const std::string& root, std::unique_ptr<GenericAnatomicalStructure> structure, const Eigen::Matrix4d& motion)
{
	GenericASC fixed, moving;
	moving.addAnatomicalStructure(structure->cloneImpl());
	fixed.addAnatomicalStructure(std::move(structure));
	AnatomicalStructure& moved = *moving.anatomicalStructure(0);
	moved.setMatrixToWorld(motion * moved.matrixToWorld(), true);
	ASSERT_LT((moved.images()["label"].value()->get(0)->matrixToWorld() - motion * fixed.anatomicalStructure(0)->matrixToWorld()).norm(), 1e-9);
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "fixed.tvf", nullptr, DataList{&fixed}));
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "moving.tvf", nullptr, DataList{&moving}));
}

}

// Cubes of 8 vertices registered with the deformable-mesh method and the linear types: C1, turned
// by 20 degrees about x and shifted, comes back exactly (it was left 4 degrees off and shrunk),
// named with the pose 70 degrees the other way that fits as well; C2, turned by 45 degrees,
// halfway between two poses a cube matches itself in, is laid onto the fixed cube, and the run
// names it and says why its turn may be the wrong one.
TEST(RegistrationCommandLine, ACoarseCubeComesBackAndOneTurnedHalfwayIsNamed)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	const char* key = "body";
	GenericASC fixed, moving;
	const std::pair<const char*, double> cubes[] = {{"C1", 20.0}, {"C2", 45.0}};
	for (const auto& [id, degrees] : cubes)
	{
		Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
		frame(2, 3) = id == std::string("C1") ? 0.0 : 40.0;
		const Eigen::Matrix4d motion = TestSupport::turn(Eigen::Vector3d::UnitX(), degrees, frame.topRightCorner<3, 1>(), Eigen::Vector3d(3, -2, 1));
		auto f = std::make_unique<GenericAnatomicalStructure>(id);
		auto m = std::make_unique<GenericAnatomicalStructure>(id);
		f->setMatrixToWorld(frame, false);
		m->setMatrixToWorld(motion * frame, false);
		f->meshes()[key] = TestSupport::box({10, 10, 10}, frame);
		m->meshes()[key] = TestSupport::box({10, 10, 10}, motion * frame);
		fixed.addAnatomicalStructure(std::move(f));
		moving.addAnatomicalStructure(std::move(m));
	}
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "fixed.tvf", nullptr, DataList{&fixed}));
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "moving.tvf", nullptr, DataList{&moving}));
	std::string output;
	ASSERT_EQ(runAddingOutput("run \"Anatomy;Anatomies Registration\" --no-gpu --param registrationMethod=2 --param registrationType=3 --input " + root +
								  "fixed.tvf --input " + root + "moving.tvf --output " + root + "r.tvf",
				  output),
		0)
		<< output;
	EXPECT_NE(output.find("Deformable registration of C1 with mesh body: its surface fits the fixed one as well after a turn of 70.0 degrees about (1.00, 0.00, 0.00) as after the turn "
					   "of 20.0 degrees about (-1.00, 0.00, 0.00) kept"), std::string::npos) << output;
	EXPECT_NE(output.find("Deformable registration of C2 with mesh body: its surface fits the fixed one as well after a turn of 45.0 degrees"), std::string::npos) << output;
	EXPECT_NE(output.find("its shape matches itself after a turn and cannot tell them apart"), std::string::npos) << output;
	auto contents = TalvenorFile::loadFromFile(root + "r.tvf");
	ASSERT_TRUE(contents);
	auto* registered = dynamic_cast<GenericASC*>(contents->data[0]);
	ASSERT_TRUE(registered);
	const AnatomicalStructure* f = fixed.anatomicalStructureByIdentifier("C1");
	const AnatomicalStructure* r = registered->anatomicalStructureByIdentifier("C1");
	ASSERT_TRUE(f && r);
	const Mesh& got = *r->meshes()[key].value();
	const Mesh& expected = *f->meshes()[key].value();
	for (int i = 0; i < got.numberOfVertices(); ++i)
		EXPECT_LT(((got.matrixToWorld() * got.vertex(i).homogeneous()) - (expected.matrixToWorld() * expected.vertex(i).homogeneous())).norm(), 0.05) << "vertex " << i;
	const auto [degrees, scale] = frameTurnAndScale(*r, *f);
	EXPECT_LT(degrees, 0.1);
	EXPECT_NEAR(scale, 1.0, 0.002);
}

// A structure holding a label image and its surface, or the label image alone, moved by a turn
// through its centre and a shift and made 0.4 to 2.5 times its size, frame, image and surface
// together, comes back by its image: through "Rigid Images" and through the automatic choice
// without the deformable kind. Label maps of 24 to 40 voxels a side, and slabs of 1 to 4 slices.
// Its frame ends within 0.1 degrees and 0.002 of scale of the fixed one, every point of a 40 mm
// box about it within 0.1 mm, and the run warns of nothing.
TEST(RegistrationCommandLine, AStructureRegisteredByItsLabelImageComesBack)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	const Eigen::Vector3d centre(0, 0, 30);
	Eigen::Matrix4d home = Eigen::Matrix4d::Identity();
	home.topRightCorner<3, 1>() = centre;
	struct Case
	{
		int n, slices;
		double scale;
		Eigen::Vector3d axis;
		double degrees;
		bool imageOnly = false;
	};
	const Case cases[] = {
		{24, 24, 1.0, {1, 1, 0}, 15},
		{32, 32, 1.0, {1, 0, 0}, 12, true},
		{40, 40, 2.5, {0, 0, 1}, 10},
		{40, 40, 0.4, {0, 0, 1}, 10},
		{40, 40, 1.9, {1, -2, 3}, 15},
		{40, 40, 0.55, {1, 1, 0}, 12},
		{40, 3, 1.0, {0, 0, 1}, 10},
		{40, 1, 1.0, {0, 0, 1}, 10},
		{32, 4, 1.75, {0.2, 0.1, 1}, 12},
	};
	for (const Case& c : cases)
	{
		const int n = c.n;
		const auto label = [n](const Eigen::Vector3d& p) {
			return p.cwiseQuotient(0.01 * n * Eigen::Vector3d(35, 25, 20)).squaredNorm() <= 1.0 || (p - 0.01 * n * Eigen::Vector3d(20, 15, 10)).norm() <= 0.12 * n ? 1.0 : 0.0;
		};
		Eigen::Matrix4d motion = TestSupport::turn(c.axis, c.degrees, centre);
		motion.topLeftCorner<3, 3>() *= c.scale;
		motion.topRightCorner<3, 1>() = centre + Eigen::Vector3d(1.5, -1, 0.5) - motion.topLeftCorner<3, 3>() * centre;
		saveStructureAndMovedCopy(root, structureWithImage(PixelUByte, c.n, c.slices, home, label, c.imageOnly), motion);
		for (const char* choice : {"registrationMethod=3", "registrationType=3"})
		{
			SCOPED_TRACE(std::to_string(c.n) + "x" + std::to_string(c.n) + "x" + std::to_string(c.slices) + " voxels" + (c.imageOnly ? " alone, " : ", ") +
				std::to_string(c.scale) + " times the size, " + choice);
			std::string output;
			ASSERT_EQ(runAddingOutput("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "fixed.tvf --input " + root + "moving.tvf --param " + choice +
										  " --param registrationMode=1 --output " + root + "registered.tvf",
						  output),
				0)
				<< output;
			EXPECT_EQ(output.find("Warning"), std::string::npos) << output;
			auto contents = TalvenorFile::loadFromFile(root + "registered.tvf");
			ASSERT_TRUE(contents);
			ASSERT_FALSE(contents->data.empty());
			auto* registered = dynamic_cast<GenericASC*>(contents->data[0]);
			ASSERT_TRUE(registered);
			const AnatomicalStructure* r = registered->anatomicalStructureByIdentifier("S");
			ASSERT_TRUE(r);
			const Eigen::Matrix4d relative = r->matrixToWorld() * home.inverse();
			const Eigen::Matrix3d linear = relative.topLeftCorner<3, 3>();
			const Eigen::JacobiSVD<Eigen::Matrix3d> svd(linear, Eigen::ComputeFullU | Eigen::ComputeFullV);
			EXPECT_LT(Eigen::AngleAxisd(Eigen::Matrix3d(svd.matrixU() * svd.matrixV().transpose())).angle() * 180.0 / M_PI, 0.1);
			EXPECT_NEAR(std::cbrt(linear.determinant()), 1.0, 0.002);
			for (int corner = 0; corner < 8; ++corner)
			{
				const Eigen::Vector3d p = centre + Eigen::Vector3d(corner & 1 ? 20 : -20, corner & 2 ? 20 : -20, corner & 4 ? 20 : -20);
				EXPECT_LT(((relative * p.homogeneous()).head<3>() - p).norm(), 0.1) << "corner " << corner;
			}
		}
	}
}

// A structure whose image is a slab of intensities 1 or 3 voxels thick (not a label map: nothing
// says what lies beyond its faces), turned and shifted: "Rigid Images" cannot place it in 3-D. The
// run fails, names the structure and says what the image cannot determine, in its own words.
TEST(RegistrationCommandLine, AnImageTooThinToPlaceNamesItsStructure)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	const Eigen::Vector3d centre(0, 0, 30);
	Eigen::Matrix4d home = Eigen::Matrix4d::Identity();
	home.topRightCorner<3, 1>() = centre;
	const auto smooth = [](const Eigen::Vector3d& p) { return std::exp(-(p - Eigen::Vector3d(4, -2, 0)).squaredNorm() / 60.0) + 0.01 * p.x(); };
	for (const int slices : {1, 3})
	{
		SCOPED_TRACE(std::to_string(slices) + " slices");
		saveStructureAndMovedCopy(root, structureWithImage(PixelFloat, 40, slices, home, smooth), TestSupport::turn(Eigen::Vector3d::UnitZ(), 10, centre, {1.5, -1, 0}));
		std::string output;
		EXPECT_NE(runAddingOutput("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "fixed.tvf --input " + root +
									  "moving.tvf --param registrationMethod=3 --param registrationMode=1 --output " + root + "registered.tvf",
					  output),
			0)
			<< output;
		EXPECT_NE(output.find("Image registration of \"S\" failed"), std::string::npos) << output;
		EXPECT_NE(output.find(std::string("only ") + (slices == 1 ? "1 voxel" : "3 voxels") + " thick along an axis, too few to determine how it turns out of that plane"),
			std::string::npos)
			<< output;
		EXPECT_EQ(output.find("less than 4"), std::string::npos) << output;
		EXPECT_EQ(output.find("Smoothing"), std::string::npos) << output;
	}
}

// The sample's own L3 label map is 8 x 8 x 4 voxels of 5 mm. With L3 alone made 0.9 its size about
// its frame's origin and lifted 3 mm, frame, body and label map together, the automatic choice
// without the deformable kind registers L3 by that map: it comes back to its size and its place,
// and the run warns of nothing.
TEST(RegistrationCommandLine, TheSampleVertebraOfFewSlicesComesBackByItsLabelMap)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	auto imported = importSample(root + "probe.tvf");
	ASSERT_TRUE(imported);
	const AnatomicalStructure* probe = dynamic_cast<GenericASC*>(imported->data[0])->anatomicalStructureByIdentifier("L3");
	ASSERT_TRUE(probe && probe->images().has("Talvenor.Spine.Vertebra.Body"));
	const Eigen::Vector3d origin = probe->matrixToWorld().topRightCorner<3, 1>();
	Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
	motion.topLeftCorner<3, 3>() *= 0.9;
	motion.topRightCorner<3, 1>() = origin + Eigen::Vector3d(0, 0, 3) - 0.9 * origin;
	auto spine = sampleWithVertebraMoved(root, "L3", motion);
	ASSERT_TRUE(spine);
	auto* fixed = dynamic_cast<GenericASC*>(spine->data[0]);
	ASSERT_TRUE(fixed);

	std::string output;
	ASSERT_EQ(runAddingOutput("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "spine.tvf --input " + root +
								  "moved.tvf --param registrationType=3 --output " + root + "r.tvf",
				  output),
		0)
		<< output;
	EXPECT_EQ(output.find("Warning"), std::string::npos) << output;
	auto contents = TalvenorFile::loadFromFile(root + "r.tvf");
	ASSERT_TRUE(contents);
	auto* registered = dynamic_cast<GenericASC*>(contents->data[0]);
	ASSERT_TRUE(registered);
	const AnatomicalStructure* f = fixed->anatomicalStructureByIdentifier("L3");
	const AnatomicalStructure* r = registered->anatomicalStructureByIdentifier("L3");
	ASSERT_TRUE(f && r);
	const char* key = "Talvenor.Spine.Vertebra.Body";
	EXPECT_LT(meanVertexDistance(*r->meshes()[key].value(), *f->meshes()[key].value()), 0.1);
	const auto [degrees, scale] = frameTurnAndScale(*r, *f);
	EXPECT_LT(degrees, 0.1);
	EXPECT_NEAR(scale, 1.0, 0.002);
	EXPECT_LT((r->matrixToWorld().topRightCorner<3, 1>() - f->matrixToWorld().topRightCorner<3, 1>()).norm(), 0.1);
}

namespace {

// A structure of one closed surface under "body", its frame at the surface's placement.
std::unique_ptr<GenericAnatomicalStructure> surfaceStructure(const std::string& id, const Eigen::Matrix4d& frame, std::unique_ptr<Mesh> surface)
{
	auto structure = std::make_unique<GenericAnatomicalStructure>(id);
	structure->setMatrixToWorld(frame, false);
	structure->meshes()["body"] = std::move(surface);
	return structure;
}

// Every structure of `fixed` lies where it stands in the registered file: every vertex of its
// body within 0.05 mm, its frame within 0.1 degrees and 0.002 of scale.
void expectSurfacesOnFixed(const GenericASC& fixed, const std::string& written)
{
	auto contents = TalvenorFile::loadFromFile(written);
	ASSERT_TRUE(contents);
	auto* registered = dynamic_cast<GenericASC*>(contents->data[0]);
	ASSERT_TRUE(registered);
	for (int s = 0; s < fixed.numAnatomicalStructures(); ++s)
	{
		const AnatomicalStructure& f = *fixed.anatomicalStructure(s);
		SCOPED_TRACE(f.identifier());
		const AnatomicalStructure* r = registered->anatomicalStructureByIdentifier(f.identifier());
		ASSERT_TRUE(r);
		const Mesh& expected = *f.meshes()["body"].value();
		const Mesh& got = *r->meshes()["body"].value();
		ASSERT_EQ(got.numberOfVertices(), expected.numberOfVertices());
		double farthest = 0.0;
		for (int i = 0; i < got.numberOfVertices(); ++i)
			farthest = std::max(farthest, ((got.matrixToWorld() * got.vertex(i).homogeneous()) - (expected.matrixToWorld() * expected.vertex(i).homogeneous())).norm());
		EXPECT_LT(farthest, 0.05);
		const auto [degrees, scale] = frameTurnAndScale(*r, f);
		EXPECT_LT(degrees, 0.1);
		EXPECT_NEAR(scale, 1.0, 0.002);
	}
}

}

// Collections of closed surfaces moved as a whole, with spheres and surfaces of revolution among
// them, whose registration leaves their own turn open (entirely, or about their axis): the centres
// leave part of the collection's turn to the structures' own, and the open ones have no say on it.
// - a lopsided ellipsoid, a copy of it half its size and a sphere of radius 8 sharing one centre,
//   turned by 20 degrees about x: the two ellipsoids fix the turn;
// - a sphere and one lopsided ellipsoid (two centres: their mean motion);
// - centres on a line with a sphere among them, turned about the line and across it;
// - ellipsoids of revolution whose axes lie across the line, with a sphere, turned about the line:
//   their axes fix the turn about it.
// They come back by the common linear part alone (type 1; the first also with the displacements,
// type 5), without a word about open turns. Ellipsoids of revolution whose axes lie along the
// line, with a sphere, turned about it, leave that turn open: the run names them.
TEST(RegistrationCommandLine, StructuresWhoseOwnTurnIsOpenHaveNoSayOnTheCollectionsTurn)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	using V = Eigen::Vector3d;
	enum Shape { Lopsided, HalfLopsided, Sphere, AcrossTheLine, AlongTheLine };
	struct Case
	{
		const char* name;
		std::vector<std::pair<Shape, V>> structures;
		Eigen::Matrix4d motion;
		std::vector<const char*> types;
		// The names of the structures the run gives as leaving the collection's turn open; empty:
		// everything comes back and nothing is said.
		std::string undecidedBy;
	};
	const V middle(0, 0, 30);
	const Eigen::Matrix4d aboutTheLine = TestSupport::turn(V::UnitZ(), 20, middle, {2, 1, -3});
	const Case cases[] = {
		{"sharing one centre", {{Lopsided, middle}, {HalfLopsided, middle}, {Sphere, middle}}, TestSupport::turn(V::UnitX(), 20, middle, {3, -2, 4}), {"1", "5"}, ""},
		{"a sphere and one lopsided ellipsoid", {{Lopsided, V(0, 0, 0)}, {Sphere, V(0, 0, 40)}}, TestSupport::turn(V::UnitX(), 20, middle, {3, -2, 4}), {"1"}, ""},
		{"on a line with a sphere among them", {{Lopsided, V(0, 0, 0)}, {Sphere, middle}, {HalfLopsided, V(0, 0, 60)}},
			TestSupport::turn(V::UnitX(), 10, middle) * aboutTheLine, {"1"}, ""},
		{"axes of revolution across the line", {{AcrossTheLine, V(0, 0, 0)}, {Sphere, middle}, {AcrossTheLine, V(0, 0, 60)}}, aboutTheLine, {"1"}, ""},
		{"axes of revolution along the line", {{AlongTheLine, V(0, 0, 0)}, {Sphere, middle}, {AlongTheLine, V(0, 0, 60)}}, aboutTheLine, {"1"}, "A, B, C"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		GenericASC fixed, moving;
		for (std::size_t i = 0; i < c.structures.size(); ++i)
		{
			const auto& [shape, at] = c.structures[i];
			for (GenericASC* collection : {&fixed, &moving})
			{
				const Eigen::Matrix4d move = collection == &moving ? c.motion : Eigen::Matrix4d::Identity();
				Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
				frame.topRightCorner<3, 1>() = at;
				Eigen::Matrix4d half = frame;
				half.topLeftCorner<3, 3>() *= 0.5;
				std::unique_ptr<Mesh> surface;
				switch (shape)
				{
				case Lopsided: surface = TestSupport::lopsidedEllipsoid(move * frame); break;
				case HalfLopsided: surface = TestSupport::lopsidedEllipsoid(move * half); break;
				case Sphere: surface = TestSupport::ellipsoid(V::Constant(8), move * frame, 3); break;
				case AcrossTheLine: surface = TestSupport::ellipsoid(V(20, 12, 12), move * frame, 3); break;
				case AlongTheLine: surface = TestSupport::ellipsoid(V(12, 12, 20), move * frame, 3); break;
				}
				collection->addAnatomicalStructure(surfaceStructure(std::string(1, char('A' + i)), move * frame, std::move(surface)));
			}
		}
		ASSERT_TRUE(TalvenorFile::saveToFile(root + "fixed.tvf", nullptr, DataList{&fixed}));
		ASSERT_TRUE(TalvenorFile::saveToFile(root + "moving.tvf", nullptr, DataList{&moving}));

		for (const char* type : c.types)
		{
			SCOPED_TRACE(std::string("registrationType=") + type);
			const std::string written = root + "r" + type + ".tvf";
			std::string output;
			ASSERT_EQ(runAddingOutput("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "fixed.tvf --input " + root +
										  "moving.tvf --param registrationType=" + type + " --output " + written,
						  output),
				0)
				<< output;
			const std::string said = "The common linear part takes the smallest turn the structures allow: their centres leave part of the turn open, and the "
									 "registration leaves the own turn of ";
			if (c.undecidedBy.empty())
			{
				EXPECT_EQ(output.find(said), std::string::npos) << output;
				expectSurfacesOnFixed(fixed, written);
			}
			else
				EXPECT_NE(output.find(said + c.undecidedBy + " open."), std::string::npos) << output;
		}
	}
}

// L3 turned by 60 degrees about z through its centre, L1 and L2 left where they are: L3 is
// registered by its label image (Rigid Images) or by its keypoints (Points + Planes), while L1 and
// L2 hold nothing the method registers by and follow the common linear part, which is L3's turn.
// The run names them as unregistered and says that they follow the others' common part, turned
// by 60 degrees and shifted by 20 and 30 mm at their centres (the chords of a 60 degree turn at
// those distances from L3's centre).
TEST(RegistrationCommandLine, StructuresMovedOnlyByTheOthersCommonPartAreNamedWithTheirMotion)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	const int n = 40;
	const Eigen::Vector3d centre(0, 0, 30);
	Eigen::Matrix4d home = Eigen::Matrix4d::Identity();
	home.topRightCorner<3, 1>() = centre - Eigen::Vector3d::Constant(0.5 * n - 0.5);
	auto label = TestSupport::labelCube(n, 1.0, [&](const Eigen::Vector3d& p) {
		return p.cwiseQuotient(0.01 * n * Eigen::Vector3d(35, 25, 20)).squaredNorm() <= 1.0 || (p - 0.01 * n * Eigen::Vector3d(20, 15, 10)).norm() <= 0.12 * n;
	});
	label->setMatrixToWorld(home);
	const Eigen::Vector3d distances[] = {{20, 0, 0}, {0, 30, 0}};
	GenericASC fixed;
	for (int i = 0; i < 2; ++i)
	{
		auto structure = std::make_unique<GenericAnatomicalStructure>("L" + std::to_string(i + 1));
		Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
		frame.topRightCorner<3, 1>() = centre + distances[i];
		structure->setMatrixToWorld(frame, false);
		structure->meshes()["body"] = TestSupport::ellipsoid(Eigen::Vector3d(6, 5, 4), frame, 2);
		fixed.addAnatomicalStructure(std::move(structure));
	}
	auto l3 = std::make_unique<GenericAnatomicalStructure>("L3");
	Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
	frame.topRightCorner<3, 1>() = centre;
	l3->setMatrixToWorld(frame, false);
	l3->images()["label"] = std::make_unique<SharedImageSet>(label);
	for (const auto& [key, offset] : {std::pair{"left", Eigen::Vector3d(-10, 0, 0)}, std::pair{"right", Eigen::Vector3d(10, 2, 0)}, std::pair{"front", Eigen::Vector3d(0, 12, 3)}})
		l3->keypoints()[key] = Eigen::Vector3d(centre + offset);
	fixed.addAnatomicalStructure(std::move(l3));
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "fixed.tvf", nullptr, DataList{&fixed}));
	auto copy = TalvenorFile::loadFromFile(root + "fixed.tvf");
	ASSERT_TRUE(copy);
	auto* moving = dynamic_cast<GenericASC*>(copy->data[0]);
	ASSERT_TRUE(moving);
	AnatomicalStructure& moved = *moving->anatomicalStructureByIdentifier("L3");
	moved.setMatrixToWorld(TestSupport::turn(Eigen::Vector3d::UnitZ(), 60, centre) * moved.matrixToWorld(), true);
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "moving.tvf", nullptr, DataList{moving}));

	for (const auto& [method, name] : {std::pair{"3", "Per-Anatomy Rigid Images"}, std::pair{"1", "Per-Anatomy Points and Planes"}})
	{
		SCOPED_TRACE(name);
		std::string output;
		ASSERT_EQ(runAddingOutput("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "fixed.tvf --input " + root + "moving.tvf --param registrationMethod=" +
									  method + " --param registrationMode=1 --output " + root + "registered.tvf",
					  output),
			0)
			<< output;
		for (int i = 0; i < 2; ++i)
		{
			const std::string id = "L" + std::to_string(i + 1);
			EXPECT_NE(output.find("Registering " + id + " with method " + name + " failed: the method needs "), std::string::npos) << output;
			const std::string said = id + " was not registered itself: it follows the common linear part of the other structures, which turns it by ";
			const std::size_t at = output.find(said);
			ASSERT_NE(at, std::string::npos) << output;
			double degrees = 0.0, shift = 0.0;
			char end[64] = {};
			ASSERT_EQ(std::sscanf(output.c_str() + at + said.size(), "%lf degrees and shifts its centre by %lf mm%63[.]", &degrees, &shift, end), 3) << output.substr(at);
			EXPECT_NEAR(degrees, 60.0, 0.05);
			EXPECT_NEAR(shift, distances[i].norm(), 0.05);
		}
		// L3 was registered: it is not named.
		EXPECT_EQ(output.find("L3 was not registered"), std::string::npos) << output;
		auto contents = TalvenorFile::loadFromFile(root + "registered.tvf");
		ASSERT_TRUE(contents);
		auto* registered = dynamic_cast<GenericASC*>(contents->data[0]);
		ASSERT_TRUE(registered);
		const auto [degrees, scale] = frameTurnAndScale(*registered->anatomicalStructureByIdentifier("L1"), *fixed.anatomicalStructureByIdentifier("L1"));
		EXPECT_NEAR(degrees, 60.0, 0.05);
	}
}

// The sample with vertebrae moved (L2 as the fault was seen, and seeded motions of the two around
// the unmoved L2), registered in place onto the sample with a label map of the moved anatomy as the
// moving image set: each vertebra's label goes back with its vertebra, the unmoved ones' staying
// where they are, to within half a voxel, when the set is written to NIfTI.
TEST(RegistrationCommandLine, InPlaceRunCarriesEachVertebrasLabelWithIt)
{
	using namespace SpineImages;
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	std::vector<Motions> cases = {{{"L2", turnAbout({0, 0, 30}, Eigen::Vector3d::UnitX(), 12.0, {2, -3, 1.5})}}};
	std::mt19937 rng(1214u);
	cases.push_back(randomMotions(rng, {"L1", "L3"}));
	auto spine = importSample(root + "spine.tvf");
	ASSERT_TRUE(spine);
	const Eigen::Matrix4d fixedPlacement = writeVolumeAndReadPlacement(root + "fixed.nii");
	EXPECT_TRUE(fixedPlacement.allFinite());
	for (std::size_t i = 0; i < cases.size(); ++i)
	{
		SCOPED_TRACE(::testing::Message() << "case " << i);
		auto moved = TalvenorFile::loadFromFile(root + "spine.tvf");
		auto* moving = moved ? dynamic_cast<GenericASC*>(moved->data[0]) : nullptr;
		ASSERT_TRUE(moving);
		Motions back;
		for (const auto& [id, motion] : cases[i])
		{
			AnatomicalStructure* structure = moving->anatomicalStructureByIdentifier(id);
			ASSERT_TRUE(structure) << id;
			structure->setMatrixToWorld(motion * structure->matrixToWorld(), true);
			back[id] = motion.inverse();
		}
		ASSERT_TRUE(TalvenorFile::saveToFile(root + "moved.tvf", nullptr, DataList{moving}));
		const auto labels = labelMap(cases[i]);
		{
			NiftiIoAlgorithm writer(labels.get());
			writer.setLocation(root + "labels.nii");
			writer.compute();
			ASSERT_EQ(writer.status(), 0);
		}
		std::string output;
		ASSERT_EQ(runAddingOutput("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "spine.tvf --input " + root + "moved.tvf --input " + root +
									  "fixed.nii --input " + root + "labels.nii --param registrationMode=0 --output " + root + "registered.tvf",
					  output),
			0)
			<< output;
		auto contents = TalvenorFile::loadFromFile(root + "registered.tvf");
		ASSERT_TRUE(contents);
		const auto collections = contents->data.dataList().getAll<GenericASC>();
		const auto sets = contents->data.dataList().getAll<SharedImageSet>();
		ASSERT_EQ(collections.size(), 2u);
		ASSERT_EQ(sets.size(), 2u);
		expectSampleOnFixed(*dynamic_cast<GenericASC*>(spine->data[0]), *collections[1]);
		NiftiIoAlgorithm writer(sets[1]);
		writer.setLocation(root + "registered.nii");
		writer.compute();
		ASSERT_EQ(writer.status(), 0);
		const auto written = readNifti(root + "registered.nii");
		ASSERT_TRUE(written);
		expectLabelsMoved(*written, *labels, back);
	}
}

namespace {

const char* const kBody = "Talvenor.Spine.Vertebra.Body";

// The warnings of a run's output, line by line.
std::vector<std::string> warningsOf(const std::string& output)
{
	std::vector<std::string> out;
	std::size_t at = 0;
	while ((at = output.find("[warning] ", at)) != std::string::npos)
	{
		const std::size_t end = output.find('\n', at);
		out.push_back(output.substr(at, end == std::string::npos ? std::string::npos : end - at));
		at = end == std::string::npos ? output.size() : end;
	}
	return out;
}

// The turns of the sample's vertebral body (an octahedron of half-widths 20, 15 and 12 mm along its
// frame's axes) onto itself: the half turns about those axes.
std::vector<Eigen::Matrix3d> turnsOfTheBody(const AnatomicalStructure& vertebra)
{
	const Eigen::Matrix3d frame = vertebra.matrixToWorld().topLeftCorner<3, 3>();
	std::vector<Eigen::Matrix3d> out{Eigen::Matrix3d::Identity()};
	for (int axis = 0; axis < 3; ++axis)
		out.push_back(Eigen::AngleAxisd(M_PI, frame.col(axis).normalized()).toRotationMatrix());
	return out;
}

double degreesOf(const Eigen::Matrix3d& turn)
{
	return Eigen::AngleAxisd(turn).angle() * 180.0 / M_PI;
}

// The turns after which a vertebra's label map fits its fixed self exactly, about the centre of
// its content: the turns of its lattice that carry its voxels exactly onto each other, with the
// body's half turns and what they all combine to.
struct LabelTurns
{
	Eigen::Vector3d centre;
	std::vector<Eigen::Matrix3d> turns;
};

LabelTurns turnsOfTheLabel(const AnatomicalStructure& vertebra)
{
	const SharedImage& label = *vertebra.images()[kBody].value()->get(0);
	const ImageDescriptor& d = label.descriptor();
	const ImageDescriptorWorld world = label.descriptorWorld();
	std::vector<std::pair<Eigen::Vector3d, double>> content;
	LabelTurns out{Eigen::Vector3d::Zero(), {}};
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
				if (const double value = label.mem()->element(d.index(x, y, z)); value != 0.0)
				{
					content.emplace_back(world.pixelToWorld(Eigen::Vector3d(x, y, z)), value);
					out.centre += content.back().first;
				}
	out.centre /= static_cast<double>(content.size());
	Eigen::Matrix3d lattice;
	for (int a = 0; a < 3; ++a)
		lattice.col(a) = world.pixelToWorld(Eigen::Vector3d::Unit(a)) - world.pixelToWorld(Eigen::Vector3d::Zero());
	const double voxel = lattice.colwise().norm().minCoeff();
	const auto add = [&](const Eigen::Matrix3d& q) {
		if (std::none_of(out.turns.begin(), out.turns.end(), [&](const Eigen::Matrix3d& u) { return (u - q).norm() < 1e-6; }))
			out.turns.push_back(q);
	};
	// The lattice's turns: its axes permuted, with signs, where the axes swapped are as long.
	const int orders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
	for (const auto& order : orders)
		for (int signs = 0; signs < 8; ++signs)
		{
			Eigen::Matrix3d p = Eigen::Matrix3d::Zero();
			for (int a = 0; a < 3; ++a)
				p(a, order[a]) = (signs >> a & 1) ? -1.0 : 1.0;
			const Eigen::Matrix3d q = lattice * p * lattice.inverse();
			if (p.determinant() < 0.0 || (q * q.transpose() - Eigen::Matrix3d::Identity()).norm() > 1e-9)
				continue;
			const bool keeps = std::all_of(content.begin(), content.end(), [&](const auto& v) {
				const Eigen::Vector3d to = out.centre + q * (v.first - out.centre);
				return std::any_of(content.begin(), content.end(), [&](const auto& w) { return (w.first - to).norm() < 1e-6 * voxel && w.second == v.second; });
			});
			if (keeps)
				add(q);
		}
	for (const Eigen::Matrix3d& h : turnsOfTheBody(vertebra))
		add(h);
	for (std::size_t i = 0; i < out.turns.size(); ++i)
		for (std::size_t j = 0; j <= i; ++j)
		{
			add(Eigen::Matrix3d(out.turns[i] * out.turns[j]));
			add(Eigen::Matrix3d(out.turns[j] * out.turns[i]));
		}
	return out;
}

// Gives L1 and L2 of the sample a copy of L3's label map, placed on each one's body as L3's is on
// its own.
void labelEveryVertebra(GenericASC& sample)
{
	const AnatomicalStructure& l3 = *sample.anatomicalStructureByIdentifier("L3");
	for (const char* id : {"L1", "L2"})
	{
		AnatomicalStructure& vertebra = *sample.anatomicalStructureByIdentifier(id);
		auto label = l3.images()[kBody].value()->clone();
		const Eigen::Matrix4d onto = vertebra.matrixToWorld() * l3.matrixToWorld().inverse();
		for (int i = 0; i < label->size(); ++i)
			label->get(i)->setMatrixToWorld(onto * label->get(i)->matrixToWorld());
		vertebra.images().set(kBody, std::move(label));
	}
}

}

// The shipped sample with one vertebra (frame, body and its 8 x 8 x 4 label map of 5 mm together)
// moved, registered back by "Rigid Images". The body matches itself after a half turn about each
// of its axes, and its label map after a quarter turn about the long one (x) too. Its 40 voxels
// (centres at 2.5, 7.5, ... mm from the middle, |x| / 20 + |y| / 15 + |z| / 12 <= 1) lie in rows
// along x at 2.5 or 7.5 mm off it along y and z, and the rows at (y, z) and at (z, y) hold alike:
// at 2.5 mm both ways, the 6 voxels of |x| <= 12.5 mm; at 2.5 and 7.5 mm (either way round), the 2
// of |x| = 2.5 mm (2.5 / 20 + 2.5 / 15 + 7.5 / 12 and 2.5 / 20 + 7.5 / 15 + 2.5 / 12 are below 1,
// at |x| = 7.5 mm both above); at 7.5 mm both ways, none (7.5 / 15 + 7.5 / 12 > 1). So the label
// map, which the registration goes by, fits as well in the eight poses its half turns and that
// quarter turn make, derived here from its voxels, which no registration can tell apart: of them, the
// one turned least from where the vertebra was is kept, and the run names it with that turn and
// the nearest other one, once. Vertebrae without an image (L1 and L2 as shipped)
// follow the common linear part; each is named once for lacking an image and once with the
// motion the common part gives it. The case of the report (L3 turned by 14 degrees about
// (1, 1, 1) through the origin, shifted by (1, -2, 1)), then a seeded table of turns of up to 180
// degrees about any axis, through the origin or the vertebra's centre, shifts of up to 20 mm and
// sizes of 0.5 to 2 times, of L3 as shipped and of L1 or L2 where every vertebra holds a label
// map. The vertices of each vertebra with a label map land within 0.001 mm of a vertex of its
// fixed body carried by the turn of its label map kept (a quarter turn puts the body itself off
// its own pose: the label map cannot tell).
TEST(RegistrationCommandLine, TheSampleVertebraAlikeAfterAHalfTurnKeepsThePoseTurnedLeastAndIsNamed)
{
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	struct Case
	{
		const char* moved;
		bool everyLabelled;
		Eigen::Matrix4d motion;
	};
	std::vector<Case> cases{{"L3", false, TestSupport::turn(Eigen::Vector3d(1, 1, 1), 14, Eigen::Vector3d::Zero(), {1, -2, 1})}};
	std::mt19937 random(14111);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const char* movedInTurn[] = {"L3", "L3", "L1", "L2"};
	for (const char* moved : movedInTurn)
	{
		const Eigen::Vector3d centre = unit(random) < 0.0 ? Eigen::Vector3d::Zero() : Eigen::Vector3d(0, 0, moved == std::string("L1") ? 66 : moved == std::string("L2") ? 36 : 6);
		Eigen::Matrix4d motion = TestSupport::turn(Eigen::Vector3d(unit(random), unit(random), unit(random)), 180.0 * std::abs(unit(random)), centre,
			20.0 / std::sqrt(3.0) * Eigen::Vector3d(unit(random), unit(random), unit(random)));
		const double scale = std::exp(std::log(2.0) * unit(random));
		motion.topLeftCorner<3, 3>() *= scale;
		motion.topRightCorner<3, 1>() += (1.0 - scale) * motion.topLeftCorner<3, 3>() / scale * centre;
		cases.push_back({moved, moved != std::string("L3"), motion});
	}
	for (const Case& c : cases)
	{
		const double scale = std::cbrt(c.motion.topLeftCorner<3, 3>().determinant());
		const Eigen::Matrix3d turn = c.motion.topLeftCorner<3, 3>() / scale;
		SCOPED_TRACE(::testing::Message() << c.moved << " turned by " << degreesOf(turn) << " degrees and scaled by " << scale << (c.everyLabelled ? ", every vertebra labelled" : ""));
		auto spine = importSample(root + "spine.tvf");
		ASSERT_TRUE(spine);
		auto* fixed = dynamic_cast<GenericASC*>(spine->data[0]);
		ASSERT_TRUE(fixed);
		if (c.everyLabelled)
			labelEveryVertebra(*fixed);
		ASSERT_TRUE(TalvenorFile::saveToFile(root + "fixed.tvf", nullptr, DataList{fixed}));
		auto copy = TalvenorFile::loadFromFile(root + "fixed.tvf");
		auto* moving = copy ? dynamic_cast<GenericASC*>(copy->data[0]) : nullptr;
		ASSERT_TRUE(moving);
		AnatomicalStructure& vertebra = *moving->anatomicalStructureByIdentifier(c.moved);
		vertebra.setMatrixToWorld(c.motion * vertebra.matrixToWorld(), true);
		ASSERT_TRUE(TalvenorFile::saveToFile(root + "moved.tvf", nullptr, DataList{moving}));
		std::string output;
		ASSERT_EQ(runAddingOutput("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "fixed.tvf --input " + root +
									  "moved.tvf --param registrationMethod=3 --output " + root + "r.tvf",
					  output),
			0)
			<< output;
		auto contents = TalvenorFile::loadFromFile(root + "r.tvf");
		ASSERT_TRUE(contents);
		auto* registered = dynamic_cast<GenericASC*>(contents->data[0]);
		ASSERT_TRUE(registered);
		const std::vector<std::string> warnings = warningsOf(output);
		const auto naming = [&](const std::string& what) { return std::count_if(warnings.begin(), warnings.end(), [&](const std::string& w) { return w.find(what) != std::string::npos; }); };
		// The turn L3 is given by its own label map (the moved vertebra's, where all hold one), which
		// the vertebrae without one follow.
		double shared = 0.0;
		for (const char* id : {"L3", "L2", "L1"})
		{
			SCOPED_TRACE(id);
			const AnatomicalStructure& f = *fixed->anatomicalStructureByIdentifier(id);
			const AnatomicalStructure& r = *registered->anatomicalStructureByIdentifier(id);
			if (!f.images().has(kBody))
			{
				EXPECT_EQ(naming(std::string("Registering ") + id + " with method Per-Anatomy Rigid Images failed: the method needs an image set"), 1) << output;
				const std::string follows = std::string(id) + " was not registered itself: it follows the common linear part of the other structures, which turns it by ";
				const std::size_t there = output.find(follows);
				ASSERT_NE(there, std::string::npos) << output;
				double degrees = 0.0;
				ASSERT_EQ(std::sscanf(output.c_str() + there + follows.size(), "%lf", &degrees), 1);
				EXPECT_NEAR(degrees, shared, 0.01);
				EXPECT_EQ(naming(id), 2) << output;
				continue;
			}
			// The turn kept (from where the vertebra was to where it ends) is the least of those after
			// which its label map fits the fixed one exactly, and the run names it with the nearest
			// other.
			const bool moved = id == std::string(c.moved);
			const Eigen::Matrix3d was = (moved ? c.motion : Eigen::Matrix4d::Identity().eval()).topLeftCorner<3, 3>() / (moved ? scale : 1.0);
			const double kept = degreesOf(r.matrixToWorld().topLeftCorner<3, 3>() * (was * f.matrixToWorld().topLeftCorner<3, 3>()).inverse());
			const LabelTurns label = turnsOfTheLabel(f);
			ASSERT_GE(label.turns.size(), turnsOfTheBody(f).size());
			std::vector<std::pair<double, Eigen::Matrix3d>> fitting;
			for (const Eigen::Matrix3d& onto : label.turns)
				fitting.emplace_back(degreesOf(onto * was.transpose()), onto);
			std::sort(fitting.begin(), fitting.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
			EXPECT_NEAR(kept, fitting[0].first, 0.01);
			// Its body lands on the fixed one carried by that turn of its label map.
			const Mesh& got = *r.meshes()[kBody].value();
			const Mesh& expected = *f.meshes()[kBody].value();
			const Eigen::Matrix3d& onto = fitting[0].second;
			for (int i = 0; i < got.numberOfVertices(); ++i)
			{
				double nearest = std::numeric_limits<double>::max();
				for (int j = 0; j < expected.numberOfVertices(); ++j)
				{
					const Eigen::Vector3d rest = (expected.matrixToWorld() * expected.vertex(j).homogeneous()).head<3>();
					nearest = std::min(nearest, ((got.matrixToWorld() * got.vertex(i).homogeneous()).head<3>() - (label.centre + onto * (rest - label.centre))).norm());
				}
				EXPECT_LT(nearest, 0.001) << "vertex " << i;
			}
			if (id == std::string("L3"))
				shared = kept;
			EXPECT_EQ(naming("\"" + std::string(id) + "\""), 1) << output;
			const std::string said = "Image registration of \"" + std::string(id) + "\" with the image \"" + kBody + "\": its content fits the fixed one as well after ";
			const std::size_t at = output.find(said);
			ASSERT_NE(at, std::string::npos) << output;
			double other = 0.0, keptSaid = 0.0;
			if (std::sscanf(output.c_str() + at + said.size(), "a turn of %lf degrees as after the turn of %lf degrees kept, the one turned least from its own pose", &other,
					&keptSaid) != 2)
			{
				ASSERT_EQ(std::sscanf(output.c_str() + at + said.size(), "another turn of the same %lf degrees", &keptSaid), 1) << output.substr(at);
				other = keptSaid;
			}
			EXPECT_NEAR(keptSaid, kept, 0.06);
			EXPECT_NEAR(other, fitting[1].first, 0.06);
		}
	}
}
