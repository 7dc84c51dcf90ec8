// The collection registration runs from the command line on files.
#include "tests/support/PersistenceRegistration.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"

#include "host/core/Filesystem.h"
#include "host/io/TalvenorFile.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <array>
#include <cstdio>
#include <sys/wait.h>

namespace {

int runTalvenor(const std::string& arguments, std::string& output)
{
	const std::string command = std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor " + arguments + " --plugins " + TALVENOR_PLUGIN_DIR + " 2>&1";
	FILE* pipe = popen(command.c_str(), "r");
	if (!pipe)
		return -1;
	std::array<char, 4096> buffer{};
	while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe))
		output.append(buffer.data(), n);
	const int status = pclose(pipe);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}

TEST(RegistrationCommandLine, PointsAndPlanesWritesTheRegisteredCopy)
{
	using namespace Talvenor;
	TestSupport::registerPersistence();
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";

	// The moving vertebrae are the fixed ones turned by 10 degrees and shifted.
	const Eigen::Matrix3d turn = Eigen::AngleAxisd(10.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	const Eigen::Vector3d shift(6, -4, 2);
	GenericASC fixed, moving;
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
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "fixed.tvf", nullptr, DataList{&fixed}));
	ASSERT_TRUE(TalvenorFile::saveToFile(root + "moving.tvf", nullptr, DataList{&moving}));

	std::string output;
	const int code = runTalvenor("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "fixed.tvf --input " + root +
									 "moving.tvf --param registrationMethod=1 --param registrationMode=1 --output " + root + "registered.tvf",
								 output);
	ASSERT_EQ(code, 0) << output;
	auto contents = TalvenorFile::loadFromFile(root + "registered.tvf");
	ASSERT_TRUE(contents);
	ASSERT_FALSE(contents->data.empty());
	auto* registered = dynamic_cast<GenericASC*>(contents->data[0]);
	ASSERT_TRUE(registered);
	ASSERT_EQ(registered->numAnatomicalStructures(), 3);
	for (int i = 0; i < 3; ++i)
	{
		const AnatomicalStructure& f = *fixed.anatomicalStructure(i);
		const AnatomicalStructure* r = registered->anatomicalStructureByIdentifier(f.identifier());
		ASSERT_TRUE(r);
		for (const auto& [key, entry] : f.keypoints())
			EXPECT_LT((r->keypoints()[key].value() - entry.value()).norm(), 1e-6) << f.identifier() << " " << key;
	}

	// An unknown registration mode is refused with an error status.
	output.clear();
	EXPECT_NE(runTalvenor("run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "fixed.tvf --input " + root + "moving.tvf --param registrationMode=9", output), 0)
		<< output;
}
