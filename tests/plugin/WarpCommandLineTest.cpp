// Images warped from the command line along the sample spine with vertebrae moved: written to
// NIfTI each shows the warp (the content about a moved vertebra follows it, the content about an
// unmoved one stays), and a data file keeps the warp's field, so that writing its image set to
// NIfTI later gives the same file; a set carrying a far field is written where the field takes it.
#include "CommandLineTestSupport.h"
#include "SpineImages.h"

#include "tests/support/CommandOutput.h"
#include "tests/support/LinearAlgebra.h"
#include "tests/support/PersistenceRegistration.h"

#include "collections/AnatomicalStructureCollection.h"
#include "deformation/ApplyDeformation.h"
#include "model/AnatomicalStructureDeformation.h"
#include "model/ScaledIso3.h"

#include "host/core/Filesystem.h"
#include "host/image/Deformation.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "host/io/TalvenorFile.h"

#include <Eigen/Geometry>

#include <cstring>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

using namespace PluginTest;

namespace {

using namespace Talvenor;

// L1 where the sample's X-ray views show it: turned by 4 degrees about x through the centre of its
// body (0, 0, 60), then shifted by (2, -1.5, 1) mm.
const Eigen::Matrix3d kTurn = Eigen::AngleAxisd(4.0 * M_PI / 180.0, Eigen::Vector3d::UnitX()).toRotationMatrix();
const ScaledIso3 kMoveL1(Eigen::Vector3d(0, 0, 60), kTurn, Eigen::Vector3d(2, -1.5, 1), 1.0);

// A label map of 1 mm voxels holding an ellipsoid of semi-axes 18, 10 and 6 mm along x, y and z
// about `centre`, with room around it.
void writeEllipsoid(const std::string& path, const Eigen::Vector3d& centre)
{
	ImageDescriptor d(PixelUByte, 48, 32, 24);
	d.setSpacing(Eigen::Vector3d::Ones(), true);
	auto image = std::make_shared<SharedImage>(d);
	Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
	toWorld.topRightCorner<3, 1>() = centre;
	image->setMatrixToWorld(toWorld);
	const ImageDescriptorWorld world = image->descriptorWorld();
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				const Eigen::Vector3d p = world.pixelToWorld(Eigen::Vector3d(x, y, z)) - centre;
				image->mem()->setElement(d.index(x, y, z), p.cwiseQuotient(Eigen::Vector3d(18, 10, 6)).squaredNorm() <= 1.0 ? 1.0 : 0.0);
			}
	SharedImageSet set(image);
	set.setModality(Data::LabelMap);
	NiftiIoAlgorithm writer(&set);
	writer.setLocation(path);
	writer.compute();
	ASSERT_EQ(writer.status(), Algorithm::Success);
}

std::string fileBytes(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

// Centroid and principal axes (longest first, each pointing along +x, +y, +z of the unmoved
// ellipsoid) of the label's voxels in world coordinates.
struct Pose
{
	Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
	Eigen::Matrix3d axes = Eigen::Matrix3d::Identity();
	int voxels = 0;

	double turnDegrees() const { return Eigen::AngleAxisd(axes).angle() * 180.0 / M_PI; }
};

Pose labelPose(const SharedImageSet& set)
{
	Pose pose;
	const SharedImage& image = *set.get(0);
	const ImageDescriptorWorld world = image.descriptorWorld();
	const ImageDescriptor& d = image.descriptor();
	Eigen::Matrix3d second = Eigen::Matrix3d::Zero();
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
				if (image.mem()->element(d.index(x, y, z)) > 0.5)
				{
					const Eigen::Vector3d p = world.pixelToWorld(Eigen::Vector3d(x, y, z));
					pose.centroid += p;
					second += p * p.transpose();
					++pose.voxels;
				}
	if (pose.voxels == 0)
		return pose;
	pose.centroid /= pose.voxels;
	const Eigen::Matrix3d covariance = second / pose.voxels - pose.centroid * pose.centroid.transpose();
	const Eigen::Matrix3d eigenvectors = TestSupport::symmetricEigenvectors(covariance);
	for (int a = 0; a < 3; ++a)
	{
		// Eigenvalues come in ascending order: the longest axis is the last.
		Eigen::Vector3d axis = eigenvectors.col(2 - a);
		if (axis[a] < 0)
			axis = -axis;
		pose.axes.col(a) = axis;
	}
	if (pose.axes.determinant() < 0)
		pose.axes.col(2) = -pose.axes.col(2);
	return pose;
}

}

class WarpCommandLine : public ::testing::Test
{
protected:
	void SetUp() override
	{
		TestSupport::registerPersistence();
		const auto convert = runShowingWarnings("run \"IO;Anatomy;ASC File\" --input " + kSample + " --output " + spine);
		ASSERT_EQ(convert.exitCode, 0) << convert.output;
		// The fitted collection: the sample with L1 moved as the views show it.
		auto contents = TalvenorFile::loadFromFile(spine);
		ASSERT_TRUE(contents);
		auto* collection = dynamic_cast<AnatomicalStructureCollection*>(contents->data[0]);
		ASSERT_NE(collection, nullptr);
		AnatomicalStructure* l1 = collection->anatomicalStructureByIdentifier("L1");
		ASSERT_NE(l1, nullptr);
		ASSERT_TRUE(applyDeformation(*l1, kMoveL1, AnatomicalStructureDeformation(), *l1, false));
		ASSERT_TRUE(TalvenorFile::saveToFile(fitted, nullptr, DataList{collection}));
	}

	// The warp of the ellipsoid about `centre` written to `output`.
	TestSupport::CommandResult warp(const Eigen::Vector3d& centre, const std::string& output)
	{
		writeEllipsoid(image, centre);
		return runShowingWarnings("run \"Anatomy;Apply Anatomies Deformation\" --no-gpu --input " + spine + " --input " + fitted + " --input " + image +
						   " --output " + output);
	}

	std::string path(const std::string& name) const { return (folder.path() / name).string(); }

	Filesystem::TemporaryDirectory folder;
	const std::string spine = path("spine.tvf");
	const std::string fitted = path("fitted.tvf");
	const std::string image = path("image.nii");
};

// The label about the unmoved L3 stays where it was; the label about L1 follows L1, through the
// NIfTI file and through a data file written to NIfTI afterwards, which gives the same file.
TEST_F(WarpCommandLine, LabelImagesFollowTheirStructuresThroughNiftiAndDataFiles)
{
	const struct
	{
		const char* structure;
		Eigen::Vector3d centre;
		Eigen::Vector3d expectedCentroid;
		double expectedTurn, centroidTolerance, turnTolerance;
	} cases[] = {
		{"L3", {0, 0, 0}, {0, 0, 0}, 0.0, 0.3, 0.5},
		{"L1", {0, 0, 60}, {2, -1.5, 61}, 4.0, 0.5, 1.0},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.structure);
		const std::string direct = path(std::string(c.structure) + ".nii"), data = path(std::string(c.structure) + ".tvf"),
						  later = path(std::string(c.structure) + "-later.nii");
		const auto toNifti = warp(c.centre, direct);
		ASSERT_EQ(toNifti.exitCode, 0) << toNifti.output;
		EXPECT_NE(toNifti.output.find("talvenor: '" + direct +
									  "' holds the images of the image set 'image' resampled through its deformation field (nearest voxel, as a label map, on its own lattice carried along with its labels)"),
			std::string::npos)
			<< toNifti.output;
		const auto toData = warp(c.centre, data);
		ASSERT_EQ(toData.exitCode, 0) << toData.output;

		auto contents = TalvenorFile::loadFromFile(data);
		ASSERT_TRUE(contents);
		const auto sets = contents->data.dataList().getAll<SharedImageSet>();
		ASSERT_EQ(sets.size(), 1u);
		ASSERT_TRUE(sets[0]->deformation()) << "the data file lost the warp's field";
		NiftiIoAlgorithm writer(sets[0]);
		writer.setLocation(later);
		writer.compute();
		ASSERT_EQ(writer.status(), Algorithm::Success);
		EXPECT_TRUE(fileBytes(direct) == fileBytes(later));

		for (const std::string& written : {direct, later})
		{
			SCOPED_TRACE(written);
			const auto warped = readNifti(written);
			ASSERT_TRUE(warped);
			const Pose pose = labelPose(*warped);
			ASSERT_GT(pose.voxels, 4000);
			EXPECT_LT((pose.centroid - c.expectedCentroid).norm(), c.centroidTolerance) << "centroid " << pose.centroid.transpose();
			EXPECT_NEAR(pose.turnDegrees(), c.expectedTurn, c.turnTolerance) << "axes\n" << pose.axes;
		}
	}
}

// The warp says which collection's space the image it takes must be in: it carries an image of the
// fixed anatomy onto the moving one.
TEST(WarpCommandLineDescribe, SaysWhichSpaceTheImageIsIn)
{
	const auto described = runShowingWarnings("describe \"Anatomy;Apply Anatomies Deformation\"");
	ASSERT_EQ(described.exitCode, 0) << described.output;
	EXPECT_NE(described.output.find("  collection (fixed), collection (moving), image set (to warp, in the fixed collection's space: carried onto the moving one)\n"),
		std::string::npos)
		<< described.output;
}

namespace {

using namespace SpineImages;

// The sample's L2 as the fault was seen: turned by 12 degrees about x through its centre and
// shifted by (2, -3, 1.5) mm.
Motions namedMotion()
{
	return {{"L2", turnAbout({0, 0, 30}, Eigen::Vector3d::UnitX(), 12.0, {2, -3, 1.5})}};
}

}

// The sample imported, and copies of it with vertebrae moved; images of its space warped onto
// the moved copies from the command line.
class SampleWarpCommandLine : public ::testing::Test
{
protected:
	void SetUp() override
	{
		TestSupport::registerPersistence();
		const auto convert = runShowingWarnings("run \"IO;Anatomy;ASC File\" --input " + kSample + " --output " + spine);
		ASSERT_EQ(convert.exitCode, 0) << convert.output;
	}

	// The sample with each vertebra moved by its motion (frame and body together), saved as the
	// moving collection.
	void saveMoved(const Motions& motions)
	{
		auto contents = TalvenorFile::loadFromFile(spine);
		ASSERT_TRUE(contents);
		auto* collection = dynamic_cast<AnatomicalStructureCollection*>(contents->data[0]);
		ASSERT_NE(collection, nullptr);
		for (const auto& [id, motion] : motions)
		{
			AnatomicalStructure* structure = collection->anatomicalStructureByIdentifier(id);
			ASSERT_NE(structure, nullptr) << id;
			structure->setMatrixToWorld(motion * structure->matrixToWorld(), true);
		}
		ASSERT_TRUE(TalvenorFile::saveToFile(moved, nullptr, DataList{collection}));
	}

	// The image, of the sample's space, warped onto the moved sample and written to NIfTI.
	std::unique_ptr<SharedImageSet> warp(const SharedImageSet& image)
	{
		const std::string input = path("input.nii"), output = path("warped.nii");
		NiftiIoAlgorithm writer(&image);
		writer.setLocation(input);
		writer.compute();
		EXPECT_EQ(writer.status(), Algorithm::Success);
		const auto run = runShowingWarnings("run \"Anatomy;Apply Anatomies Deformation\" --no-gpu --input " + spine + " --input " + moved + " --input " + input + " --output " + output);
		EXPECT_EQ(run.exitCode, 0) << run.output;
		return run.exitCode == 0 ? readNifti(output) : nullptr;
	}

	std::string path(const std::string& name) const { return (folder.path() / name).string(); }

	Filesystem::TemporaryDirectory folder;
	const std::string spine = path("spine.tvf");
	const std::string moved = path("moved.tvf");
};

// The sample's own image of L3, as an image and as a label map, warped onto the sample with L2
// moved: L3 did not move, so the image comes back voxel for voxel where it was.
TEST_F(SampleWarpCommandLine, TheImageOfAVertebraThatDidNotMoveStaysWhereItWas)
{
	saveMoved(namedMotion());
	auto contents = TalvenorFile::loadFromFile(spine);
	ASSERT_TRUE(contents);
	auto* collection = dynamic_cast<AnatomicalStructureCollection*>(contents->data[0]);
	ASSERT_NE(collection, nullptr);
	const SharedImageSet& own = *collection->anatomicalStructureByIdentifier("L3")->images()["Talvenor.Spine.Vertebra.Body"].value();
	for (const Data::Modality modality : {Data::NoModality, Data::LabelMap})
	{
		SCOPED_TRACE(::testing::Message() << "modality " << modality);
		const SharedImage& source = *own.get(0);
		SharedImageSet image(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(source.sharedMem()->clone())));
		image.get(0)->setMatrixToWorld(source.matrixToWorld());
		image.setName("L3");
		image.setModality(modality);
		const auto warped = warp(image);
		ASSERT_TRUE(warped);
		const SharedImage& got = *warped->get(0);
		ASSERT_EQ(got.descriptor().dimensions(), source.descriptor().dimensions());
		EXPECT_LT((got.matrixToWorld() - source.matrixToWorld()).cwiseAbs().maxCoeff(), 1e-3) << got.matrixToWorld();
		EXPECT_EQ(std::memcmp(got.mem()->data(), source.mem()->data(), static_cast<std::size_t>(source.descriptor().byteSize())), 0);
	}
}

// A label map with a label on each vertebra and a smooth image across them, warped onto the
// sample moved as the fault was seen and by seeded motions of other vertebrae (the two outer ones
// around the unmoved middle one, two neighbours, one alone): each label follows its own
// vertebra's motion to within half a voxel, and on each vertebra's body the image holds the
// intensity its vertebra's motion brings there.
TEST_F(SampleWarpCommandLine, EachVertebraCarriesItsOwnContent)
{
	std::vector<Motions> cases = {namedMotion()};
	std::mt19937 rng(20261214u);
	for (const std::vector<std::string>& moving : {std::vector<std::string>{"L1", "L3"}, {"L2", "L3"}, {"L1"}})
		cases.push_back(randomMotions(rng, moving));
	const auto labels = labelMap({});
	const auto smooth = smoothImage();
	for (std::size_t i = 0; i < cases.size(); ++i)
	{
		std::string moving;
		for (const auto& [id, motion] : cases[i])
			moving += " " + id;
		SCOPED_TRACE(::testing::Message() << "case " << i << ", moved:" << moving);
		saveMoved(cases[i]);
		const auto warpedLabels = warp(*labels);
		ASSERT_TRUE(warpedLabels);
		expectLabelsMoved(*warpedLabels, *labels, cases[i]);
		if (i + 1 == cases.size())
			continue;  // the intensities of three cases are enough
		const auto warpedSmooth = warp(*smooth);
		ASSERT_TRUE(warpedSmooth);
		expectIntensitiesMoved(*warpedSmooth, cases[i], 1e-2);
	}
}

// Large turns and shifts of one or two vertebrae (up to 60 degrees and 15 mm, among them L1
// alone turned 12 degrees about x, and 45 degrees about x and shifted by (15, 10, -5) mm), with
// the bodies kept apart: each label of the warped label map lies where its vertebra's motion
// takes it, and holds the source's volume, none of it written twice.
TEST_F(SampleWarpCommandLine, LargeTurnsWriteEachLabelOnce)
{
	const Eigen::Vector3d l1(0, 0, 60), shift(15, 10, -5);
	std::vector<Motions> cases = {
		{{"L1", turnAbout(l1, Eigen::Vector3d::UnitX(), 12.0, Eigen::Vector3d::Zero())}},
		{{"L1", turnAbout(l1, Eigen::Vector3d::UnitX(), 45.0, shift)}},
		{{"L1", turnAbout(l1, Eigen::Vector3d::UnitZ(), 60.0, shift)}},
	};
	std::mt19937 rng(20261216u);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	while (cases.size() < 5)
	{
		// One or two vertebrae, each turned by up to 50 degrees about any axis and shifted by up
		// to 10 mm; draws that bring two bodies within 2 mm of each other are drawn again.
		const int first = static_cast<int>(3.0 * (0.5 + 0.5 * unit(rng))) % 3;
		std::vector<std::string> moving{kVertebrae[static_cast<std::size_t>(first)].id};
		if (unit(rng) > 0.0)
			moving.push_back(kVertebrae[static_cast<std::size_t>((first + 1) % 3)].id);
		const Motions motions = randomMotions(rng, moving, 50.0, 10.0);
		if (!bodiesTouch(motions, 2.0))
			cases.push_back(motions);
	}
	const auto labels = labelMap({});
	for (std::size_t i = 0; i < cases.size(); ++i)
	{
		SCOPED_TRACE(::testing::Message() << "case " << i);
		ASSERT_FALSE(bodiesTouch(cases[i], 1.0));
		saveMoved(cases[i]);
		const auto warped = warp(*labels);
		ASSERT_TRUE(warped);
		expectLabelsMoved(*warped, *labels, cases[i]);
		expectLabelVolumes(*warped, *labels);
	}
}

// An ellipsoid label about L1 (1 mm voxels), L1 turned by 45 or 50 degrees about x through its
// centre or 60 degrees about z and shifted by (15, 10, -5) mm: the warp writes the label where
// L1's motion takes it, each voxel once: none far from there, and the source's volume.
TEST_F(SampleWarpCommandLine, AnEllipsoidAboutATurnedVertebraIsWrittenOnce)
{
	const Eigen::Vector3d l1(0, 0, 60), shift(15, 10, -5), semiAxes(18, 10, 6);
	const std::string input = path("ellipsoid.nii"), output = path("warped.nii");
	writeEllipsoid(input, l1);
	const auto source = readNifti(input);
	ASSERT_TRUE(source);
	const struct
	{
		Eigen::Vector3d axis;
		double degrees;
	} cases[] = {{Eigen::Vector3d::UnitX(), 45.0}, {Eigen::Vector3d::UnitX(), 50.0}, {Eigen::Vector3d::UnitZ(), 60.0}};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(::testing::Message() << c.degrees << " degrees about (" << c.axis.transpose() << ")");
		const Eigen::Matrix4d motion = turnAbout(l1, c.axis, c.degrees, shift);
		saveMoved({{"L1", motion}});
		const auto run = runShowingWarnings("run \"Anatomy;Apply Anatomies Deformation\" --no-gpu --input " + spine + " --input " + moved + " --input " + input + " --output " + output);
		ASSERT_EQ(run.exitCode, 0) << run.output;
		const auto warped = readNifti(output);
		ASSERT_TRUE(warped);
		const SharedImage& image = *warped->get(0);
		const ImageDescriptor& d = image.descriptor();
		const ImageDescriptorWorld world = image.descriptorWorld();
		const Eigen::Matrix4d back = motion.inverse();
		int written = 0, far = 0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
					if (image.mem()->element(d.index(x, y, z)) > 0.5)
					{
						++written;
						// Where L1's motion takes the ellipsoid, grown by 1.5 mm.
						const Eigen::Vector3d local = (back * world.pixelToWorld(Eigen::Vector3d(x, y, z)).homogeneous()).head<3>() - l1;
						far += local.cwiseQuotient(semiAxes + Eigen::Vector3d::Constant(1.5)).squaredNorm() > 1.0;
					}
		EXPECT_EQ(far, 0) << "of " << written << " label voxels";
		expectLabelVolumes(*warped, *source);
	}
}

// A label map, and the same image not flagged as one, carrying a uniform field of 600 mm or of
// 1e6 mm, written to NIfTI from the command line: the file holds the image's own grid, moved by
// the field, voxel for voxel, whatever the field's size.
TEST_F(SampleWarpCommandLine, AFarFieldWritesTheImageWhereItGoes)
{
	ImageDescriptor d(PixelUByte, 30, 30, 30);
	d.setSpacing(Eigen::Vector3d::Ones(), true);
	auto image = std::make_shared<SharedImage>(d);
	for (int z = 0; z < 30; ++z)
		for (int y = 0; y < 30; ++y)
			for (int x = 0; x < 30; ++x)
				image->mem()->setElement(d.index(x, y, z), (x >= 4 && x < 16 && y >= 5 && y < 17 && z >= 3 && z < 15) ? 1 + (x + y) % 2 : 0);
	for (const double far : {600.0, 1e6})
		for (const Data::Modality modality : {Data::LabelMap, Data::NoModality})
		{
			SCOPED_TRACE(::testing::Message() << far << " mm, modality " << modality);
			SharedImageSet set(image);
			set.setName("labels");
			set.setModality(modality);
			ImageDescriptor grid(PixelFloat, 10, 10, 10, 3);
			grid.setSpacing(Eigen::Vector3d::Constant(4.0), true);
			auto field = std::make_shared<GlDenseDeformation>(grid);
			const Eigen::Vector3d u(far, -0.25 * far, 0.5 * far);
			auto* values = static_cast<float*>(field->displacementField().mem()->data());
			for (std::int64_t i = 0; i < 1000; ++i)
				for (int c = 0; c < 3; ++c)
					values[3 * i + c] = static_cast<float>(u[c]);
			field->displacementField().setDirtyMem();
			ASSERT_TRUE(set.setDeformation(field));
			ASSERT_TRUE(TalvenorFile::saveToFile(path("set.tvf"), nullptr, DataList{&set}));

			const std::string written = path("far.nii");
			const auto run = runShowingWarnings("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + spine + " --input " + spine + " --input " + path("set.tvf") +
												" --param registrationType=0 --param registrationMode=0 --output " + written);
			ASSERT_EQ(run.exitCode, 0) << run.output;
			EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(written)), 352 + d.byteSize());
			const auto read = readNifti(written);
			ASSERT_TRUE(read);
			const SharedImage& got = *read->get(0);
			ASSERT_EQ(got.descriptor().dimensions(), d.dimensions());
			EXPECT_EQ(std::memcmp(got.mem()->data(), image->mem()->data(), static_cast<std::size_t>(d.byteSize())), 0);
			// The set shows at p what the image holds at p + u: its content lies at minus u.
			const Eigen::Vector3d shift = got.matrixToWorld().topRightCorner<3, 1>() - image->matrixToWorld().topRightCorner<3, 1>();
			EXPECT_LT((shift + u.cast<float>().cast<double>()).norm(), 1e-6 * far) << shift.transpose();
		}
}
