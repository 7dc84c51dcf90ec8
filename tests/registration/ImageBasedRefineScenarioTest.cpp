// The image-based refinement end to end on a 96^3 mono-modal phantom holding one structure of two
// meshes and three keypoints: the moving image and structure are the fixed ones turned by 4
// degrees and shifted, and the refinement has to bring the structure back, on its own and through
// a registration run given both image sets; and the same run on collections and images read from
// files, its result saved with the data-file algorithm and read back.
#include "icp_refinement/ASImageBasedRefine.h"
#include "persistence/ASCIoAlgorithm.h"
#include "registration/ASCRegistration.h"

#include "RegistrationTestSupport.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "model/AnatomicalStructureDeformation.h"

#include "host/core/Filesystem.h"
#include "host/geometry/Mesh.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "tests/support/PersistenceRegistration.h"
#include "tests/support/TestMeshes.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace RegistrationTest;

namespace {

constexpr int kSide = 96;
const std::string kFixtures = std::string(TALVENOR_TEST_FIXTURES) + "/image-refinement/";

Eigen::Matrix4d motion(double degrees, const Eigen::Vector3d& axis, const Eigen::Vector3d& shift)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
	m.topRightCorner<3, 1>() = shift;
	return m;
}

Eigen::Vector3d apply(const Eigen::Matrix4d& m, const Eigen::Vector3d& p)
{
	return (m * p.homogeneous()).head<3>();
}

// side^3 voxels of 1 mm centred on the origin and placed by placement: broad blobs spread over
// the structure's surroundings plus a texture whose period (about 13 mm) is well above the motion.
// Values run from about -1 to 2; pixelType other than float stores them as 60 + 60 * value.
std::unique_ptr<SharedImageSet> phantom(const Eigen::Matrix4d& placement, int side = kSide, PixelType pixelType = PixelFloat)
{
	struct Blob
	{
		Eigen::Vector3d centre;
		double width, height;
	};
	const Blob blobs[] = {{{4, -3, 2}, 80, 1.0}, {{-14, 10, -6}, 40, 0.8}, {{12, 9, -8}, 60, -0.6}, {{-8, -12, 10}, 50, 0.7},
						  {{18, -14, 4}, 45, 0.5}, {{-20, -2, 14}, 70, -0.4}, {{2, 16, 12}, 35, 0.6}};
	auto image = std::make_shared<SharedImage>(ImageDescriptor(pixelType, side, side, side), true);
	std::int64_t index = 0;
	for (int z = 0; z < side; ++z)
		for (int y = 0; y < side; ++y)
			for (int x = 0; x < side; ++x)
			{
				const Eigen::Vector3d p(x - side / 2.0 + 0.5, y - side / 2.0 + 0.5, z - side / 2.0 + 0.5);
				double value = 0.15 * std::sin(0.45 * p.x() + 0.2 * p.y()) * std::cos(0.35 * p.z() - 0.1 * p.x());
				for (const Blob& b : blobs)
					value += b.height * std::exp(-(p - b.centre).squaredNorm() / b.width);
				image->mem()->setElement(index++, pixelType == PixelFloat ? value : 60.0 + 60.0 * value);
			}
	image->setMatrixToWorld(placement);
	return std::make_unique<SharedImageSet>(image);
}

// The structure "Spine" as the fixed side holds it, moved by m: a body and an arm, and three
// keypoints.
void fillStructure(AnatomicalStructure& s, const Eigen::Matrix4d& m)
{
	for (const auto& [key, centre, radius] : {std::tuple{"body", Eigen::Vector3d(4, -3, 2), 11.0}, std::tuple{"arm", Eigen::Vector3d(-14, 10, -6), 6.0}})
	{
		std::unique_ptr<Mesh> mesh = TestSupport::sphere(centre, radius, 8, 12);
		for (int j = 0; j < mesh->numberOfVertices(); ++j)
			mesh->setVertex(j, apply(m, mesh->vertex(j)));
		s.meshes()[key] = std::move(mesh);
	}
	s.keypoints()["tip"] = apply(m, Eigen::Vector3d(4, -3, 13));
	s.keypoints()["left"] = apply(m, Eigen::Vector3d(-7, -3, 2));
	s.keypoints()["joint"] = apply(m, Eigen::Vector3d(-8, 5, -3));
}

// Every vertex of both meshes and every keypoint, in world coordinates, in a fixed order.
std::vector<Eigen::Vector3d> points(const AnatomicalStructure& s)
{
	std::vector<Eigen::Vector3d> result;
	for (const char* key : {"body", "arm"})
	{
		const Mesh& mesh = *std::as_const(s.meshes())[key].value();
		for (int j = 0; j < mesh.numberOfVertices(); ++j)
			result.push_back(apply(mesh.matrixToWorld(), mesh.vertex(j)));
	}
	for (const char* key : {"tip", "left", "joint"})
		result.push_back(s.keypoints()[key].value());
	return result;
}

// The same points after the deformation: L(p + r) for every vertex and keypoint.
std::vector<Eigen::Vector3d> deformed(const AnatomicalStructure& s, const AnatomicalStructureDeformation& d)
{
	std::vector<Eigen::Vector3d> result;
	for (const char* key : {"body", "arm"})
	{
		const Mesh& mesh = *std::as_const(s.meshes())[key].value();
		const std::vector<Eigen::Vector3d>& r = *d.meshDeformations.at(key).displacements;
		for (int j = 0; j < mesh.numberOfVertices(); ++j)
			result.push_back(d.linearPart * Eigen::Vector3d(apply(mesh.matrixToWorld(), mesh.vertex(j)) + r[static_cast<std::size_t>(j)]));
	}
	for (const char* key : {"tip", "left", "joint"})
	{
		const auto& [p, e] = d.keypointDeformations.at(key);
		result.push_back(d.linearPart * Eigen::Vector3d(p + e));
	}
	return result;
}

struct Accuracy
{
	double meanError;    // mm, from the true positions
	double angleDegrees; // of the rotation between the recovered and the true motion
};

// How far the refined points are from the truth, and how far the rigid motion that carries the
// moving points onto the refined ones is turned against the true motion.
Accuracy accuracy(const std::vector<Eigen::Vector3d>& moving, const std::vector<Eigen::Vector3d>& refined, const Eigen::Matrix4d& truth)
{
	Eigen::Matrix3Xd from(3, static_cast<Eigen::Index>(moving.size())), to(3, static_cast<Eigen::Index>(moving.size()));
	double error = 0.0;
	for (std::size_t j = 0; j < moving.size(); ++j)
	{
		from.col(static_cast<Eigen::Index>(j)) = moving[j];
		to.col(static_cast<Eigen::Index>(j)) = refined[j];
		error += (refined[j] - apply(truth, moving[j])).norm();
	}
	const Eigen::Matrix3d recovered = Eigen::umeyama(from, to, false).topLeftCorner<3, 3>();
	const Eigen::AngleAxisd difference(recovered * truth.topLeftCorner<3, 3>().transpose());
	return {error / static_cast<double>(moving.size()), std::abs(difference.angle()) * 180.0 / M_PI};
}

}

class ImageBasedRefineScenario : public ::testing::Test
{
protected:
	// Moving = fixed turned by 4 degrees about a slanted axis through the origin and shifted by
	// (3, -2, 1) mm; the refinement should undo it.
	const Eigen::Matrix4d movingPlacement = motion(4.0, Eigen::Vector3d(1, 2, 2), Eigen::Vector3d(3, -2, 1));
	const Eigen::Matrix4d truth = movingPlacement.inverse();
	std::unique_ptr<SharedImageSet> fixedImages = phantom(Eigen::Matrix4d::Identity());
	std::unique_ptr<SharedImageSet> movingImages = phantom(movingPlacement);
	GenericASC fixedCollection, movingCollection;
	AnatomicalStructure& fixed = addStructure(fixedCollection, "Spine");
	AnatomicalStructure& moving = addStructure(movingCollection, "Spine");

	void SetUp() override
	{
		fillStructure(fixed, Eigen::Matrix4d::Identity());
		fillStructure(moving, movingPlacement);
	}
};

TEST_F(ImageBasedRefineScenario, ParametricMeasuresUndoTheMotion)
{
	const std::vector<Eigen::Vector3d> start = points(moving);
	for (const auto measure : {ASImageBasedRefine::NCC, ASImageBasedRefine::LNCC})
	{
		SCOPED_TRACE(measure);
		ASImageBasedRefine refine(*fixedImages, *movingImages);
		refine.p_similarityMeasure = measure;
		const std::optional<AnatomicalStructureDeformation> d = refine.computeRegistration(fixed, moving, true, nullptr);
		ASSERT_TRUE(d);
		const Accuracy a = accuracy(start, deformed(moving, *d), truth);
		EXPECT_LE(a.meanError, 0.5);
		EXPECT_LE(a.angleDegrees, 0.5);
	}
}

// Descriptors and demons only have to get the plumbing and the sign of the field right: a pure
// 2 mm shift of the same image, no claim across modalities.
TEST_F(ImageBasedRefineScenario, DescriptorsAndDemonsUndoATwoMillimetreShift)
{
	const Eigen::Matrix4d shifted = motion(0.0, Eigen::Vector3d::UnitZ(), Eigen::Vector3d(1.6, -1.2, 0.0));
	auto shiftedImages = phantom(shifted);
	GenericAnatomicalStructure shiftedStructure("Spine");
	fillStructure(shiftedStructure, shifted);
	ASImageBasedRefine refine(*fixedImages, *shiftedImages);
	ASSERT_EQ(refine.p_similarityMeasure.value(), ASImageBasedRefine::DISA);
	const std::optional<AnatomicalStructureDeformation> d = refine.computeRegistration(fixed, shiftedStructure, true, nullptr);
	ASSERT_TRUE(d);
	EXPECT_LE(accuracy(points(shiftedStructure), deformed(shiftedStructure, *d), shifted.inverse()).meanError, 0.5);
}

// The carry-over of a sheared change to the structure's two meshes: every vertex lands on the
// change of where it was, whatever linear part the entries share.
TEST_F(ImageBasedRefineScenario, TwoMeshesUnderAShearLandOnTheirImages)
{
	Eigen::Matrix4d sheared = motion(3.0, Eigen::Vector3d(0, 1, 1), Eigen::Vector3d(-1, 2, 0.5));
	sheared(0, 2) += 0.15;
	sheared(1, 0) -= 0.08;
	const AnatomicalStructureDeformation d = ASImageBasedRefine::carryOver(moving, sheared, false);
	const std::vector<Eigen::Vector3d> before = points(moving), after = deformed(moving, d);
	ASSERT_EQ(after.size(), before.size());
	for (std::size_t j = 0; j < before.size(); ++j)
		ASSERT_LE((after[j] - apply(sheared, before[j])).norm(), 1e-6) << j;
}

TEST_F(ImageBasedRefineScenario, RegistrationRunWithBothImageSetsUndoesTheMotion)
{
	const std::vector<Eigen::Vector3d> start = points(moving);
	ASCRegistration registration(fixedCollection, movingCollection, fixedImages.get(), movingImages.get());
	registration.p_registrationMethod = ASCRegistration::NoMethod;
	registration.p_registrationMode = ASCRegistration::MoveMoving;
	registration.insertIntoRegistrationSequence(0, "PerAnatomyImageBasedRefine", false);
	ASSERT_EQ(registration.registrationSequence.size(), 1u);
	Properties settings;
	settings.setParam<int>("similarityMeasure", ASImageBasedRefine::NCC);
	registration.registrationSequence[0]->configure(&settings);
	registration.compute();
	ASSERT_EQ(registration.status(), 0);
	const Accuracy a = accuracy(start, points(*movingCollection.anatomicalStructure(0)), truth);
	EXPECT_LE(a.meanError, 0.5);
	EXPECT_LE(a.angleDegrees, 0.5);
}

namespace {

std::unique_ptr<AnatomicalStructureCollection> loadCollection(const std::string& location)
{
	ASCIoAlgorithm importer;
	importer.setLocation(location);
	importer.compute();
	return importer.status() == Algorithm::Success ? importer.takeOutput().extractFirst<AnatomicalStructureCollection>() : nullptr;
}

bool saveCollection(AnatomicalStructureCollection& collection, const std::string& location)
{
	ASCIoAlgorithm exporter(collection);
	exporter.setLocation(location);
	exporter.compute();
	return exporter.status() == Algorithm::Success;
}

std::unique_ptr<SharedImageSet> loadImages(const std::string& location)
{
	NiftiIoAlgorithm reader;
	reader.setLocation(location);
	reader.compute();
	return reader.status() == Algorithm::Success ? reader.takeOutput().extractFirst<SharedImageSet>() : nullptr;
}

}

// The fixture files hold the scenario at a smaller size: a 64^3 phantom of bytes on each side,
// the moving one placed by the scenario's motion, and the two collections of "Spine".
TEST(ImageBasedRefineFixtureFiles, RegistrationRunFromFilesSavesTheRefinedCollection)
{
	TestSupport::registerPersistence();
	const auto fixed = loadCollection(kFixtures + "fixed.tvf");
	const auto moving = loadCollection(kFixtures + "moving.tvf");
	const auto fixedImages = loadImages(kFixtures + "fixed.nii.gz");
	const auto movingImages = loadImages(kFixtures + "moving.nii.gz");
	ASSERT_TRUE(fixed && moving && fixedImages && movingImages);
	ASSERT_EQ(moving->numAnatomicalStructures(), 1);
	const std::vector<Eigen::Vector3d> start = points(*moving->anatomicalStructure(0));
	const std::vector<Eigen::Vector3d> target = points(*fixed->anatomicalStructure(0));
	ASSERT_EQ(start.size(), target.size());

	ASCRegistration registration(*fixed, *moving, fixedImages.get(), movingImages.get());
	registration.p_registrationMethod = ASCRegistration::NoMethod;
	registration.p_registrationMode = ASCRegistration::CreateCopy;
	registration.replaceRegistrationSequence(std::vector<std::string>{"PerAnatomyImageBasedRefine"}, false);
	ASSERT_EQ(registration.registrationSequence.size(), 1u);
	Properties settings;
	settings.setParam<int>("similarityMeasure", ASImageBasedRefine::NCC);
	registration.registrationSequence[0]->configure(&settings);
	registration.compute();
	ASSERT_EQ(registration.status(), 0);
	auto result = registration.takeOutput().extractFirst<AnatomicalStructureCollection>();
	ASSERT_TRUE(result);

	const Filesystem::TemporaryDirectory folder;
	const std::string location = folder.path().string() + "/refined.tvf";
	ASSERT_TRUE(saveCollection(*result, location));
	const auto reloaded = loadCollection(location);
	ASSERT_TRUE(reloaded);
	const AnatomicalStructure* refined = reloaded->anatomicalStructureByIdentifier("Spine");
	ASSERT_TRUE(refined);
	const std::vector<Eigen::Vector3d> end = points(*refined);
	ASSERT_EQ(end.size(), start.size());
	double error = 0.0;
	for (std::size_t j = 0; j < end.size(); ++j)
		error += (end[j] - target[j]).norm();
	EXPECT_LE(error / static_cast<double>(end.size()), 0.5);
	// The input stays where it was: the run worked on a copy.
	EXPECT_EQ(points(*moving->anatomicalStructure(0)), start);
}

// Writes the fixture files. Run by hand (--gtest_also_run_disabled_tests) to regenerate.
TEST(ImageBasedRefineFixtureFiles, DISABLED_RegenerateFixtures)
{
	TestSupport::registerPersistence();
	const Eigen::Matrix4d placement = motion(4.0, Eigen::Vector3d(1, 2, 2), Eigen::Vector3d(3, -2, 1));
	GenericASC fixed, moving;
	fillStructure(addStructure(fixed, "Spine"), Eigen::Matrix4d::Identity());
	fillStructure(addStructure(moving, "Spine"), placement);
	ASSERT_TRUE(saveCollection(fixed, kFixtures + "fixed.tvf"));
	ASSERT_TRUE(saveCollection(moving, kFixtures + "moving.tvf"));
	for (const auto& [name, where] : {std::pair{"fixed.nii.gz", Eigen::Matrix4d(Eigen::Matrix4d::Identity())}, std::pair{"moving.nii.gz", placement}})
	{
		auto images = phantom(where, 64, PixelUByte);
		NiftiIoAlgorithm writer(images.get());
		writer.setLocation(kFixtures + name);
		writer.compute();
		ASSERT_EQ(writer.status(), 0) << name;
	}
}
