// The ICP step inside a registration run: two collections loaded from data files, a sequence of
// translation alignment then ICP, and the result saved with the data-file algorithm and read back.
#include "icp_refinement/ICP.h"
#include "persistence/ASCIoAlgorithm.h"
#include "plugin/RegistrationMethods.h"
#include "registration/ASCRegistration.h"

#include "tests/icp_refinement/ICPTestData.h"
#include "tests/support/PersistenceRegistration.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "toolbox/StructurePoints.h"

#include "host/core/Filesystem.h"
#include "host/geometry/PointCloud.h"

#include <gtest/gtest.h>

namespace Talvenor::ICPTest {
namespace {

// The trailing slash matters, because file names are appended to this string directly. The
// disabled test at the end writes into the same folder that the registration test reads.
const std::string kFixtures = std::string(TALVENOR_TEST_FIXTURES) + "/icp-registration/";

// Checks the status before taking the output, so a file that cannot be read comes back as null and
// the caller has to assert on the pointer first. The caller owns the returned collection.
std::unique_ptr<AnatomicalStructureCollection> load(const std::string& location)
{
	ASCIoAlgorithm importer;
	importer.setLocation(location);
	importer.compute();
	if (importer.status() != Algorithm::Success)
		return nullptr;
	return importer.takeOutput().extractFirst<AnatomicalStructureCollection>();
}

// The same algorithm class works in both directions: constructed with a collection it writes,
// constructed empty as in load() it reads.
bool save(AnatomicalStructureCollection& collection, const std::string& location)
{
	ASCIoAlgorithm exporter(collection);
	exporter.setLocation(location);
	exporter.compute();
	return exporter.status() == Algorithm::Success;
}

class ICPDriver : public ::testing::Test
{
protected:
	void SetUp() override
	{
		TestSupport::registerPersistence();
		// A local static is initialised once per process, so the lambda runs for the first test
		// only. The lookup inside it skips registration when "ICP" can already be created from the
		// shared factory.
		static const bool registered = [] {
			if (ASCRegistrationMethod::factory().create("ICP") == nullptr)
				AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
			return true;
		}();
		(void)registered;
	}
};

TEST_F(ICPDriver, TranslationThenICPRunsFromDataFilesAndSaves)
{
	const auto fixed = load(kFixtures + "fixed.tvf");
	const auto moving = load(kFixtures + "moving.tvf");
	ASSERT_TRUE(fixed && moving);
	// Both structures are looked up by identifier and dereferenced further down, so the count is
	// asserted first.
	ASSERT_EQ(moving->numAnatomicalStructures(), 2);

	ASCRegistration registration(*fixed, *moving);
	registration.p_registrationMode = ASCRegistration::CreateCopy;
	registration.replaceRegistrationSequence(std::vector<std::string>{"AlignStructuresByTranslation", "ICP"}, false);
	ASSERT_EQ(registration.registrationSequence.size(), 2u);
	EXPECT_EQ(registration.registrationSequence[1]->identifier(), "ICP");
	registration.compute();
	ASSERT_EQ(registration.status(), 0);
	auto result = registration.takeOutput().extractFirst<AnatomicalStructureCollection>();
	ASSERT_TRUE(result);

	// Held in a named local to the end of the test, so the folder outlives both the save and the
	// reload.
	const Filesystem::TemporaryDirectory folder;
	const std::string location = folder.path().string() + "/registered.tvf";
	ASSERT_TRUE(save(*result, location));
	const auto reloaded = load(location);
	ASSERT_TRUE(reloaded);
	// Points are compared index by index with the fixed cloud. That works because the moving cloud
	// was made from the same points in the same order, and it also requires registration, saving
	// and loading to keep that order.
	for (const char* id : {"Liver", "Kidney"})
	{
		SCOPED_TRACE(id);
		const auto want = AnatomyPluginUtils::getObjectAsVector(*fixed->anatomicalStructureByIdentifier(id), "surface", AnatomyPlugin::ContentType::PointClouds);
		const auto got = AnatomyPluginUtils::getObjectAsVector(*reloaded->anatomicalStructureByIdentifier(id), "surface", AnatomyPlugin::ContentType::PointClouds);
		ASSERT_EQ(got.size(), want.size());
		for (std::size_t i = 0; i < got.size(); ++i)
			ASSERT_LT((got[i] - want[i]).norm(), 1e-4) << i;
	}
}

// Writes the two fixture files: "Liver" and "Kidney" point clouds, the moving ones moved by one
// rotation and a 40 mm shift. Run by hand (--gtest_also_run_disabled_tests) to regenerate.
TEST_F(ICPDriver, DISABLED_RegenerateFixtures)
{
	GenericASC fixed, moving;
	// Both structures share this one motion, 0.2 rad about the diagonal of x and y plus a shift,
	// so a single rigid transform can undo it.
	const Eigen::Matrix4d motion = affine(Eigen::AngleAxisd(0.2, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix(), Eigen::Vector3d(40, -25, 10));
	const std::pair<const char*, Eigen::Vector3d> structures[] = {{"Liver", {0, 0, 0}}, {"Kidney", {70, 10, -5}}};
	std::uint64_t seed = 40;
	for (const auto& [id, offset] : structures)
	{
		std::vector<Eigen::Vector3d> points = surfaceSample(400, seed++);
		// The offset goes in before either cloud is built. The Kidney is therefore turned about
		// the common origin together with the Liver, not about its own centre.
		for (Eigen::Vector3d& p : points)
			p += offset;
		auto f = std::make_unique<GenericAnatomicalStructure>(id);
		f->pointClouds()["surface"] = std::make_unique<PointCloud>(points);
		auto m = std::make_unique<GenericAnatomicalStructure>(id);
		m->pointClouds()["surface"] = std::make_unique<PointCloud>(transformed(motion, points));
		fixed.addAnatomicalStructure(std::move(f));
		moving.addAnatomicalStructure(std::move(m));
	}
	ASSERT_TRUE(save(fixed, kFixtures + "fixed.tvf"));
	ASSERT_TRUE(save(moving, kFixtures + "moving.tvf"));
}

}
}
