// The user stories of the command line on the shipped sample: the sample drawn, label maps to and
// from files on the default (GPU) path, a warped image written as NIfTI and drawn, what an
// algorithm takes, and how the run reports itself (progress, log lines, inputs).
#include "CommandLineTestSupport.h"

#include "tests/support/CommandOutput.h"
#include "tests/support/Pictures.h"
#include "tests/support/PersistenceRegistration.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"

#include "host/core/Filesystem.h"
#include "host/core/String.h"
#include "host/geometry/Mesh.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "host/io/TalvenorFile.h"

#include <QImage>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>

using namespace Talvenor;
using namespace PluginTest;

namespace {

// Runs the program as a user does: the tests' log level is dropped, so that warnings show.
TestSupport::CommandResult runInEnvironment(const std::string& arguments, const std::string& environment = "")
{
	return TestSupport::runCommand("env -u TALVENOR_LOG_LEVEL -u TALVENOR_COMMAND " + environment + " " + std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor " +
								   arguments + " --plugins " + TALVENOR_PLUGIN_DIR);
}

std::string quoted(const std::string& text)
{
	return "\"" + text + "\"";
}

// A volume of 2 mm voxels around the sample spine (x ±26, y ±22, z -16 to 76 mm), holding
// `inside` within a box about the middle of each vertebra and 0 elsewhere.
void writeReference(const std::string& path, double inside = 0.0)
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelShort, 26, 22, 46));
	image->setSpacing({2.0, 2.0, 2.0}, true);
	Eigen::Matrix4d centre = Eigen::Matrix4d::Identity();
	centre(2, 3) = 30.0;
	image->setMatrixToWorld(centre);
	for (int z = 0; z < 46; ++z)
		for (int y = 0; y < 22; ++y)
			for (int x = 0; x < 26; ++x)
			{
				const double wz = (z - 22.5) * 2.0 + 30.0;
				const bool body = std::abs((x - 12.5) * 2.0) < 10 && std::abs((y - 10.5) * 2.0) < 8 &&
								  (std::abs(wz - 60) < 6 || std::abs(wz - 30) < 6 || std::abs(wz) < 6);
				image->mem()->setElement((z * 22 + y) * 26 + x, body ? inside : 0.0);
			}
	SharedImageSet set(image);
	NiftiIoAlgorithm writer(&set);
	writer.setLocation(path);
	writer.compute();
	ASSERT_EQ(writer.status(), 0);
}

}

class CommandLineStories : public ::testing::Test
{
protected:
	void SetUp() override
	{
		const auto run = runInEnvironment("run " + quoted("IO;Anatomy;ASC File") + " --input " + kSample + " --output " + spine);
		ASSERT_EQ(run.exitCode, 0) << run.output;
		conversion = run.output;
	}

	QImage show(const std::string& arguments, const std::string& picture)
	{
		const std::string path = TestSupport::picturePath(picture);
		const auto run = runInEnvironment("show " + arguments + " --size 400x300 --output " + path);
		EXPECT_EQ(run.exitCode, 0) << arguments << "\n" << run.output;
		shown = run.output;
		return QImage(QString::fromStdString(path));
	}

	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	const std::string spine = root + "spine.tvf";
	std::string conversion, shown;
};

// The three vertebrae stand apart, each where its frame puts it, in the file and in the picture.
TEST_F(CommandLineStories, TheSampleShowsThreeVertebrae)
{
	TestSupport::registerPersistence();
	auto contents = TalvenorFile::loadFromFile(spine);
	ASSERT_TRUE(contents);
	auto* collection = dynamic_cast<GenericASC*>(contents->data[0]);
	ASSERT_NE(collection, nullptr);
	for (const auto& [identifier, height] : {std::pair{"L1", 60.0}, std::pair{"L2", 30.0}, std::pair{"L3", 0.0}})
	{
		const AnatomicalStructure* structure = collection->anatomicalStructureByIdentifier(identifier);
		ASSERT_NE(structure, nullptr) << identifier;
		EXPECT_DOUBLE_EQ(structure->matrixToWorld()(2, 3), height) << identifier;
		const Mesh& mesh = *structure->meshes()["Talvenor.Spine.Vertebra.Body"].value();
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
		for (const Eigen::Vector3d& v : mesh.vertices())
			centre += (mesh.matrixToWorld() * v.homogeneous()).head<3>();
		centre /= mesh.numberOfVertices();
		EXPECT_LT((centre - Eigen::Vector3d(0, 0, height)).norm(), 1e-4) << identifier;
	}

	const QImage volume = show(spine + " --view volume", "sample-volume.png");
	EXPECT_EQ(TestSupport::bodies(volume).size(), 3u) << "three separate bodies";

	// The slice cuts through the focused structure, the first without --focus; its outline stands
	// out on the black background.
	for (const char* focus : {"", "L1", "L3"})
	{
		const std::string arguments = spine + " --view slice" + (*focus ? std::string(" --focus ") + focus : std::string());
		const QImage slice = show(arguments, std::string("sample-slice") + (*focus ? std::string("-") + focus : std::string()) + ".png");
		int bright = 0;
		for (int y = 0; y < slice.height(); ++y)
			for (int x = 0; x < slice.width(); ++x)
				bright += qGray(slice.pixel(x, y)) >= 96;
		EXPECT_GT(bright, 100) << arguments;
	}

	const auto unknown = runInEnvironment("show " + spine + " --view slice --focus L9 --output " + root + "none.png");
	EXPECT_EQ(unknown.exitCode, 1) << unknown.output;
	EXPECT_NE(unknown.output.find("no structure 'L9' in '" + spine + "'; its structures: L1, L2, L3"), std::string::npos) << unknown.output;
	EXPECT_FALSE(Filesystem::Path(root + "none.png").exists());
}

// A label map made on the default path is written as NIfTI and equals the CPU's; written as a
// data file it reads back into structures; both draw.
TEST_F(CommandLineStories, LabelMapsGoToFilesAndBack)
{
	writeReference(root + "reference.nii");
	const std::string convert = "run " + quoted("Anatomy;Convert Anatomical Structure to Label Map") + " --input " + root + "reference.nii --input " + spine;
	for (const std::string& arguments : {convert + " --output " + root + "labels.nii", convert + " --no-gpu --output " + root + "labels-cpu.nii",
			 convert + " --output " + root + "labels.tvf"})
	{
		const auto run = runInEnvironment(arguments);
		ASSERT_EQ(run.exitCode, 0) << arguments << "\n" << run.output;
		EXPECT_EQ(run.output.find("no memory"), std::string::npos) << run.output;
	}
	const auto gpu = readNifti(root + "labels.nii");
	const auto cpu = readNifti(root + "labels-cpu.nii");
	ASSERT_TRUE(gpu && cpu);
	const MemImage& a = *gpu->get(0)->mem();
	const MemImage& b = *cpu->get(0)->mem();
	ASSERT_EQ(a.descriptor().byteSize(), b.descriptor().byteSize());
	EXPECT_EQ(std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.descriptor().byteSize())), 0) << "the GPU's labels are the CPU's";
	std::vector<int> counts(4, 0);
	for (std::int64_t i = 0; i < a.descriptor().numberOfElements(); ++i)
		if (const int v = static_cast<int>(a.element(i)); v >= 0 && v < 4)
			++counts[static_cast<std::size_t>(v)];
	for (int label = 1; label <= 3; ++label)
		EXPECT_GT(counts[static_cast<std::size_t>(label)], 50) << "label " << label;

	const auto back = runInEnvironment("run " + quoted("Anatomy;Convert Label Map to Generic Anatomical Structure Collection") + " --input " + root +
								  "labels.tvf --output " + root + "back.tvf");
	ASSERT_EQ(back.exitCode, 0) << back.output;
	EXPECT_EQ(back.output.find("kept unrestored"), std::string::npos) << back.output;
	TestSupport::registerPersistence();
	auto contents = TalvenorFile::loadFromFile(root + "back.tvf");
	ASSERT_TRUE(contents);
	auto* structures = dynamic_cast<AnatomicalStructureCollection*>(contents->data[0]);
	ASSERT_NE(structures, nullptr);
	for (const char* identifier : {"L1", "L2", "L3"})
	{
		const AnatomicalStructure* structure = structures->anatomicalStructureByIdentifier(identifier);
		ASSERT_NE(structure, nullptr) << identifier;
		EXPECT_EQ(structure->meshes().size(), 1u) << identifier;
	}

	// A file of image sets is drawn in a slice view, without asking for one.
	const QImage labels = show(root + "labels.nii", "labels-slice.png");
	EXPECT_NE(shown.find("in a slice view"), std::string::npos) << shown;
	EXPECT_GE(TestSupport::bodies(labels).size(), 1u);
	const auto volume = runInEnvironment("show " + root + "labels.nii --view volume --output " + root + "labels.png");
	EXPECT_EQ(volume.exitCode, 1);
	EXPECT_NE(volume.output.find("image sets are drawn in slice views (--view slice)"), std::string::npos) << volume.output;
}

// The warp's outputs are two collections and the warped image set: a NIfTI name gets the image
// set, and the run says what it left out; the warped image draws.
TEST_F(CommandLineStories, AWarpedImageIsWrittenAsNifti)
{
	TestSupport::registerPersistence();
	GenericASC fixed, moving;
	for (GenericASC* collection : {&fixed, &moving})
		for (int i = 0; i < 3; ++i)
		{
			auto structure = std::make_unique<GenericAnatomicalStructure>("L" + std::to_string(i + 1));
			const Eigen::Vector3d base(collection == &moving ? 3.0 : 0.0, 0, 60.0 - 30.0 * i);
			for (const auto& [key, offset] : {std::pair{"left", Eigen::Vector3d(-10, 0, 0)}, std::pair{"right", Eigen::Vector3d(10, 0, 0)}, std::pair{"front", Eigen::Vector3d(0, 12, 3)}})
				structure->keypoints()[key] = base + offset;
			collection->addAnatomicalStructure(std::move(structure));
		}
	fixed.setName("fixed");
	moving.setName("moving");
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "fixed.tvf", nullptr, DataList{&fixed}));
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "moving.tvf", nullptr, DataList{&moving}));
	writeReference(root + "image.nii", 1000.0);

	const auto run = runInEnvironment("run " + quoted("Anatomy;Apply Anatomies Deformation") + " --no-gpu --input " + root + "fixed.tvf --input " + root +
								 "moving.tvf --input " + root + "image.nii --output " + root + "warped.nii");
	ASSERT_EQ(run.exitCode, 0) << run.output;
	EXPECT_NE(run.output.find("talvenor: '" + root + "warped.nii' holds the images of the image set 'image' only; not written: collection 'fixed', collection 'moving'"),
		std::string::npos)
		<< run.output;
	const auto warped = readNifti(root + "warped.nii");
	ASSERT_TRUE(warped);
	EXPECT_EQ(warped->size(), 1);

	// The slice through the middle of the image cuts the box about L2, drawn in white.
	const QImage picture = show(root + "warped.nii --view slice", "warped-slice.png");
	const std::vector<int> boxes = TestSupport::bodies(picture);
	ASSERT_EQ(boxes.size(), 1u);
	EXPECT_EQ(qGray(picture.pixel(picture.width() / 2, picture.height() / 2)), 255);

	// What a NIfTI name cannot hold is refused before the registration runs, and nothing is
	// written: a copy of the moving collection without an image set, or the inputs, two image sets
	// among them, that a registration in place leaves.
	const std::string registration = "run " + quoted("Anatomy;Anatomies Registration") + " --no-gpu --input " + root + "fixed.tvf --input " + root + "moving.tvf";
	const struct
	{
		std::string arguments;
		std::string message;
	} refused[] = {
		{" --param registrationMethod=" + quoted("Points + Planes"), "a NIfTI file holds one image set, and the run hands out none; write a data file (.tvf) to keep the outputs\n"},
		{" --input " + root + "image.nii --input " + root + "image.nii --param registrationMode=MoveMoving",
			"a NIfTI file holds one image set, and the run hands out nothing and leaves its result in its inputs, which hold 2: 'image', 'image'; "
			"write a data file (.tvf) to keep the inputs as the run leaves them\n"},
	};
	for (const auto& c : refused)
	{
		const auto run = runInEnvironment(registration + c.arguments + " --output " + root + "registered.nii");
		EXPECT_EQ(run.exitCode, 2) << c.arguments << "\n" << run.output;
		EXPECT_NE(run.output.find("talvenor: cannot write '" + root + "registered.nii': " + c.message), std::string::npos) << run.output;
		EXPECT_EQ(run.output.find(": status "), std::string::npos) << "nothing ran\n" << run.output;
		EXPECT_FALSE(Filesystem::Path(root + "registered.nii").exists());
	}
}

// A registration's run names each input with its role: which collection moved onto which.
TEST_F(CommandLineStories, TheRunNamesItsInputsWithTheirRoles)
{
	const auto run = runInEnvironment("run " + quoted("Anatomy;Anatomies Registration") + " --no-gpu --input " + spine + " --input " + spine +
								 " --param registrationMethod=None --output " + root + "registered.tvf");
	ASSERT_EQ(run.exitCode, 0) << run.output;
	EXPECT_NE(run.output.find("input 1 (fixed): collection 'Lumbar spine sample' from " + spine + "\n"
							  "input 2 (moving): collection 'Lumbar spine sample' from " + spine + "\n"),
		std::string::npos)
		<< run.output;
	EXPECT_NE(run.output.find("output 0: Anatomical Structures\n"), std::string::npos) << run.output;
}

// What an algorithm takes, before it is run: its accepted inputs and every parameter; a refusal of
// the inputs says the same.
TEST_F(CommandLineStories, DescribeListsInputsAndParameters)
{
	const auto described = runInEnvironment("describe " + quoted("Anatomy;Anatomies Registration"));
	ASSERT_EQ(described.exitCode, 0) << described.output;
	const std::string& text = described.output;
	for (const std::string& line : {
			 std::string("Anatomy.AnatomyPluginASCRegistration  [Anatomy;Anatomies Registration]\n"),
			 std::string("inputs, with --input in this order, one accepted combination a line:\n"
						 "  collection (fixed), collection (moving)\n"
						 "  collection (fixed), collection (moving), image set (fixed)\n"
						 "  collection (fixed), collection (moving), image set (fixed), image set (moving)\n"),
			 std::string("  registrationMethod: choice, default 0 (Automatic), range 0 to 6; values: 0 Automatic, 1 Points + Planes, 2 Deformable Mesh, 3 "
						 "Rigid Images, 4 Points Rigid Scaling, 5 None, 6 Sequence\n"),
			 std::string("  registrationMode: choice, default 1 (CreateCopy), range 0 to 2; values: 0 MoveMoving, 1 CreateCopy, 2 RawResult\n"),
			 std::string("  createMissingObjects: bool, default true\n"),
			 std::string("  identifiers: list of texts, optional, default unset\n"),
			 std::string("  deformationFieldResolution: number, default 4, range more than 0; where a moving image set is moved by a field (registrationMode "
						 "MoveMoving, a registrationType with Local Linear or Deformable), the field over its box at most 134217728 voxels, and at "
						 "least 2 along its longest side (a resolution at most that side's length)\n"),
		 })
		EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
	EXPECT_EQ(text.find("[error]"), std::string::npos) << text;

	// Every algorithm of the plug-in describes itself without complaint.
	const auto list = runInEnvironment("list");
	std::size_t at = 0;
	int algorithms = 0;
	while ((at = list.output.find("    algorithm ", at)) != std::string::npos)
	{
		const std::size_t end = list.output.find("  [", at);
		const std::string id = list.output.substr(at + 14, end - at - 14);
		at = end;
		if (!String::startsWith(id, "Anatomy."))
			continue;
		++algorithms;
		const auto run = runInEnvironment("describe " + id);
		EXPECT_EQ(run.exitCode, 0) << id << "\n" << run.output;
		EXPECT_NE(run.output.find("inputs, with --input in this order"), std::string::npos) << id << "\n" << run.output;
		EXPECT_EQ(run.output.find("[error]"), std::string::npos) << id << "\n" << run.output;
		EXPECT_EQ(run.output.find("[warning]"), std::string::npos) << id << "\n" << run.output;
		// A range reads as what it means: a bound at a numeric type's limit is no figure with
		// an exponent ("1.1754943508222875e-38 to 3.4028234663852886e+38").
		static const std::regex exponent("[0-9][eE][-+]?[0-9]");
		for (const std::string& line : String::split(run.output, "\n"))
		{
			if (const std::size_t at = line.find(", range "); at != std::string::npos)
			{
				EXPECT_FALSE(std::regex_search(line.substr(at, line.find(';', at) - at), exponent)) << id << ": " << line;
			}
		}
	}
	EXPECT_EQ(algorithms, 19);
	const auto smoothing = runInEnvironment("describe " + quoted("Anatomy;Smooth Meshes"));
	EXPECT_NE(smoothing.output.find(", range more than 0, within single precision;"), std::string::npos) << smoothing.output;

	const auto refused = runInEnvironment("run " + quoted("Anatomy;Anatomies Registration") + " --input " + spine);
	EXPECT_EQ(refused.exitCode, 1);
	EXPECT_NE(refused.output.find("talvenor: the inputs do not fit 'Anatomy;Anatomies Registration' (given: collection); it takes, with --input in "
								  "this order, one of\n  collection (fixed), collection (moving)\n"),
		std::string::npos)
		<< refused.output;
}

// Importing the zip shows its import first, named from its first line; then the export.
TEST_F(CommandLineStories, TheConversionShowsItsImportAndExport)
{
	const std::size_t importing = conversion.find("Importing ASC... [");
	const std::size_t exporting = conversion.find("Exporting ASC... [");
	ASSERT_NE(importing, std::string::npos) << conversion;
	ASSERT_NE(exporting, std::string::npos) << conversion;
	EXPECT_LT(importing, exporting) << conversion;
	EXPECT_EQ(conversion.find("\n["), std::string::npos) << "no nameless bar\n" << conversion;
	EXPECT_NE(conversion.substr(0, 1), "[") << conversion;
}
