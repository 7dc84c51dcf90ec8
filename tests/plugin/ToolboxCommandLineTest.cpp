// The toolbox's collection algorithms run from the command line on files.
#include "CommandLineTestSupport.h"

#include "tests/support/CommandOutput.h"
#include "tests/support/PersistenceRegistration.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"

#include "host/core/Filesystem.h"
#include "host/geometry/Mesh.h"
#include "host/image/ExplicitIntensityMask.h"
#include "host/image/SharedImageSet.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "host/io/TalvenorFile.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cstdio>

using namespace PluginTest;

namespace {

// The arguments go in as text ahead of the plugin directory, so a caller must do its own quoting:
// the algorithm names hold spaces and a semicolon and are wrapped in quotes, while the paths are
// not and must hold no spaces.
RunResult run(const std::string& arguments)
{
	return TestSupport::runCommand(std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor " + arguments + " --plugins " + TALVENOR_PLUGIN_DIR);
}

// A closed box of twelve triangles, two to a face, with lo below hi on each axis. The corners of
// each triangle run counter-clockwise seen from outside, so the normals point outwards; reordering
// the corners would turn faces inside out.
std::unique_ptr<Talvenor::Mesh> box(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi)
{
	std::vector<Eigen::Vector3d> v;
	// The bits of i choose the corner: bit 0 takes hi in x, bit 1 in y, bit 2 in z. Corner 5
	// (binary 101) is thus (hi.x, lo.y, hi.z). The triangle indices below rely on this numbering.
	for (int i = 0; i < 8; ++i)
		v.emplace_back(i & 1 ? hi.x() : lo.x(), i & 2 ? hi.y() : lo.y(), i & 4 ? hi.z() : lo.z());
	auto mesh = std::make_unique<Talvenor::Mesh>();
	mesh->setGeometry(v, {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4}, {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}});
	return mesh;
}

}

// Two boxes go to a label map and back to a collection, each step reading the file that the one
// before it wrote. A step whose file is needed later is therefore asserted, so that the test stops
// there.
TEST(ToolboxCommandLine, LabelMapsRoundTripThroughNifti)
{
	using namespace Talvenor;
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";

	GenericASC collection;
	// The boxes span x from -8 to -2 and from 2 to 8, which leaves a gap of 4 between them, so
	// neither can overwrite the other's label. std::pair deduces const char* for both names, which
	// gives the list one element type despite their different lengths.
	for (const auto& [id, lo] : {std::pair{"Liver", Eigen::Vector3d(-8, -4, -4)}, std::pair{"Spleen", Eigen::Vector3d(2, -4, -4)}})
	{
		auto structure = std::make_unique<GenericAnatomicalStructure>(id);
		structure->meshes().set("surface", box(lo, lo + Eigen::Vector3d(6, 8, 8)));
		collection.addAnatomicalStructure(std::move(structure));
	}
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "collection.tvf", nullptr, DataList{&collection}));

	ImageDescriptor descriptor(PixelShort, 24, 20, 16);
	// The uneven spacing, the turn of 0.2 radians (about 11.5 degrees) and the shift make the
	// grid's matrix differ from a plain identity, so a conversion that dropped any of them would
	// fail the affine comparison below.
	descriptor.setSpacing(Eigen::Vector3d(1.0, 1.0, 1.25), true);
	auto image = std::make_shared<SharedImage>(descriptor);
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	pose.block<3, 1>(0, 3) = Eigen::Vector3d(0.5, -0.25, 1.0);
	image->setMatrixToWorld(pose);
	SharedImageSet reference(image);
	NiftiIoAlgorithm writer(&reference);
	writer.setLocation(root + "reference.nii");
	writer.compute();
	ASSERT_EQ(writer.status(), 0);

	RunResult convert = run("run \"Anatomy;Convert Anatomical Structure to Label Map\" --no-gpu --input " + root + "collection.tvf --input " + root +
							"reference.nii --output " + root + "labels.nii");
	ASSERT_EQ(convert.exitCode, 0) << convert.output;

	// The first argument is the label map, the second the reference. Reading both with nibabel
	// keeps an error shared by the host's own reader and writer from cancelling out. A failed
	// assert ends the script with a non-zero exit code; which box got which label is not checked.
	const std::string check = "import nibabel, numpy, sys\n"
							  "a = nibabel.load(sys.argv[1]); b = nibabel.load(sys.argv[2])\n"
							  "assert a.shape == b.shape, (a.shape, b.shape)\n"
							  "assert numpy.allclose(a.affine, b.affine, atol=1e-4), (a.affine, b.affine)\n"
							  "labels = sorted(numpy.unique(numpy.asarray(a.dataobj)).tolist())\n"
							  "assert labels == [0, 1, 2], labels\n"
							  "print('ok')\n";
	{
		std::FILE* script = std::fopen((root + "check.py").c_str(), "w");
		ASSERT_TRUE(script);
		std::fputs(check.c_str(), script);
		// Closing flushes the buffered text, so it has to happen before the interpreter opens the
		// script.
		std::fclose(script);
	}
	const RunResult python = TestSupport::runCommand("/usr/bin/python3 " + root + "check.py " + root + "labels.nii " + root + "reference.nii");
	EXPECT_EQ(python.exitCode, 0) << python.output;

	RunResult back = run("run \"Anatomy;Convert Label Map to Generic Anatomical Structure Collection\" --no-gpu --input " + root +
						 "labels.nii --output " + root + "back.tvf");
	ASSERT_EQ(back.exitCode, 0) << back.output;
	auto contents = TalvenorFile::loadFromFile(root + "back.tvf");
	ASSERT_TRUE(contents);
	// The cast gives null for any other type of data. The pointer is used only while contents is
	// in scope.
	auto* converted = dynamic_cast<GenericASC*>(contents->data[0]);
	ASSERT_TRUE(converted);
	// A NIfTI file keeps no names: the labels come back under their default names.
	ASSERT_TRUE(converted->anatomicalStructureByIdentifier("Label 1"));
	EXPECT_EQ(converted->anatomicalStructureByIdentifier("Label 1")->meshes().size(), 1u);
	ASSERT_TRUE(converted->anatomicalStructureByIdentifier("Label 2"));

	// With no output named, the exit code is all that is checked here; the resulting sizes are
	// measured in SmoothingKeepsTheMeshesSize.
	RunResult smooth = run("run \"Anatomy;Smooth Meshes\" --no-gpu --input " + root + "collection.tvf");
	EXPECT_EQ(smooth.exitCode, 0) << smooth.output;
}

TEST(ToolboxCommandLine, SampleCollectionsMergeAndClear)
{
	TestSupport::registerPersistence();
	const std::string sample = std::string(TALVENOR_SOURCE_DIR) + "/examples/spine.zip";
	Talvenor::Filesystem::TemporaryDirectory folder;
	RunResult merge = run("run \"Anatomy;Merge Anatomical Structures\" --no-gpu --input " + sample + " --param mergeSpine=true --output " +
						  folder.path().string() + "/merged.tvf");
	ASSERT_EQ(merge.exitCode, 0) << merge.output;
	auto contents = Talvenor::TalvenorFile::loadFromFile(folder.path().string() + "/merged.tvf");
	ASSERT_TRUE(contents);
	auto* merged = dynamic_cast<Talvenor::GenericASC*>(contents->data[0]);
	ASSERT_TRUE(merged);
	// Merging has to replace the vertebrae, not add to them: the joint structure is there and L1
	// is gone.
	EXPECT_TRUE(merged->anatomicalStructureByIdentifier("Talvenor.Spine"));
	EXPECT_FALSE(merged->anatomicalStructureByIdentifier("L1"));

	RunResult clear = run("run \"Anatomy;Clear Structures\" --no-gpu --input " + sample);
	EXPECT_EQ(clear.exitCode, 0) << clear.output;
}

TEST(ToolboxCommandLine, MaskingWritesTheMaskedImages)
{
	using namespace Talvenor;
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";

	GenericASC collection;
	// The liver comes second, so a command that ignored the identifier and took the first
	// structure would mask the spleen and fail the point checks below.
	for (const auto& [id, lo] : {std::pair{"Spleen", Eigen::Vector3d(4, -4, -4)}, std::pair{"Liver", Eigen::Vector3d(-8, -4, -4)}})
	{
		auto structure = std::make_unique<GenericAnatomicalStructure>(id);
		structure->meshes().set("surface", box(lo, lo + Eigen::Vector3d(6, 8, 8)));
		collection.addAnatomicalStructure(std::move(structure));
	}
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "collection.tvf", nullptr, DataList{&collection}));
	ImageDescriptor descriptor(PixelShort, 24, 20, 16);
	SharedImageSet image(std::make_shared<SharedImage>(descriptor));
	NiftiIoAlgorithm writer(&image);
	writer.setLocation(root + "image.nii");
	writer.compute();
	ASSERT_EQ(writer.status(), 0);

	// The empty string is the run without the option, traced as GPU. Both runs write to the same
	// output path.
	for (const char* gpu : {"", " --no-gpu"})
	{
		SCOPED_TRACE(*gpu ? "CPU" : "GPU");
		RunResult masked = run(std::string("run \"Anatomy;Mask Anatomical Structure\"") + gpu + " --input " + root + "collection.tvf --input " +
							   root + "image.nii --param identifier=Liver --param threshold=2.5 --output " + root + "masked.tvf");
		ASSERT_EQ(masked.exitCode, 0) << masked.output;
		auto contents = TalvenorFile::loadFromFile(root + "masked.tvf");
		ASSERT_TRUE(contents);
		SharedImageSet* images = nullptr;
		// The image set may stand at any place in the file's data; the loop ends at the first one
		// found.
		for (int i = 0; i < contents->data.size() && !images; ++i)
			images = dynamic_cast<SharedImageSet*>(contents->data[i]);
		ASSERT_TRUE(images);
		ASSERT_EQ(images->size(), 1);
		const auto mask = images->mask(0);
		ASSERT_TRUE(mask);
		EXPECT_EQ(mask->intensityRange(), Eigen::Vector2d(0.5, 1.0));
		// The liver box grown by 2.5 mm, not the spleen.
		EXPECT_TRUE(mask->contains({-5, 0, 0}));
		// The liver's face is at x = -8, so this point lies 1.5 mm outside the box but within the
		// threshold, which reaches to -10.5. It would fail if the threshold were ignored.
		EXPECT_TRUE(mask->contains({-9.5, 0, 0}));
		// This point is inside the spleen's box (x from 4 to 10) and well past the grown liver,
		// which ends at x = 0.5.
		EXPECT_FALSE(mask->contains({7, 0, 0}));
	}

	// An identifier that matches no structure must end in exit code 1 and leave no output file
	// behind.
	RunResult unknown = run("run \"Anatomy;Mask Anatomical Structure\" --no-gpu --input " + root + "collection.tvf --input " + root +
							"image.nii --param identifier=Kidney --output " + root + "none.tvf");
	EXPECT_EQ(unknown.exitCode, 1) << unknown.output;
	EXPECT_FALSE(Filesystem::Path(root + "none.tvf").exists());
}

// Smoothing from the command line keeps every mesh's size, one pass as much as none or several:
// a box of 12 x 16 x 10 mm comes back within a millimetre of its size, where it was.
TEST(ToolboxCommandLine, SmoothingKeepsTheMeshesSize)
{
	using namespace Talvenor;
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	GenericASC collection;
	auto structure = std::make_unique<GenericAnatomicalStructure>("Body");
	// The box is centred at (0, 0, 25), away from the origin, so that scaling about the origin
	// also shows as a shift: 3 % would move the centre by 0.75 mm, over the 0.6 allowed, though
	// the longest side would change by only 0.48 mm.
	structure->meshes().set("surface", box(Eigen::Vector3d(-6, -8, 20), Eigen::Vector3d(6, 8, 30)));
	collection.addAnatomicalStructure(std::move(structure));
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "collection.tvf", nullptr, DataList{&collection}));
	for (int passes : {0, 1, 2, 3})
	{
		SCOPED_TRACE(passes);
		// One file for each number of passes, so that no round can read the result of another.
		const std::string output = root + "smoothed" + std::to_string(passes) + ".tvf";
		const RunResult smooth =
			run("run \"Anatomy;Smooth Meshes\" --no-gpu --input " + root + "collection.tvf --param smoothing=" + std::to_string(passes) + " --output " + output);
		ASSERT_EQ(smooth.exitCode, 0) << smooth.output;
		auto contents = TalvenorFile::loadFromFile(output);
		ASSERT_TRUE(contents);
		auto* smoothed = dynamic_cast<GenericASC*>(contents->data[0]);
		ASSERT_TRUE(smoothed);
		const AnatomicalStructure* body = smoothed->anatomicalStructureByIdentifier("Body");
		ASSERT_TRUE(body);
		const Geometry::AlignedBox bounds = body->meshes()["surface"].value()->bounds();
		// The limit holds for each axis by itself: the 12 mm side may come back between 11 and 13
		// mm.
		EXPECT_LT((bounds.extent() - Eigen::Vector3d(12, 16, 10)).cwiseAbs().maxCoeff(), 1.0) << bounds.extent().transpose();
		EXPECT_LT((bounds.center() - Eigen::Vector3d(0, 0, 25)).norm(), 0.6) << bounds.center().transpose();
	}
}
