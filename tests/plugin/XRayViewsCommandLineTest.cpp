// The 2-D/3-D fitting from the command line on the shipped sample: it finds every vertebra at its
// pose and at its size, and views it cannot use end the run with a message naming the view,
// or, when one view shows nothing beside two that do, a warning naming it.
#include "CommandLineTestSupport.h"

#include "tests/support/CommandOutput.h"
#include "tests/support/PersistenceRegistration.h"
#include "tests/support/Similarity.h"

#include "collections/AnatomicalStructureCollection.h"
#include "collections/GenericAnatomicalStructure.h"

#include "host/core/DataComponentList.h"
#include "host/core/Filesystem.h"
#include "host/geometry/Mesh.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "host/io/TalvenorFile.h"
#include "host/registration/XRayProjectionComponent.h"
#include "host/registration/XRayRendering.h"

#include <Eigen/Geometry>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace PluginTest;

namespace {

using namespace Talvenor;

const std::string kViews = std::string(TALVENOR_SOURCE_DIR) + "/examples/xray-views.tvf";
constexpr int kSide = 96;  // the shipped views' size

float* pixels(SharedImageSet& views, int view)
{
	return views.get(view)->mem()->typed<float>()->pointer();
}

}

class XRayViewsCommandLine : public ::testing::Test
{
protected:
	void SetUp() override
	{
		TestSupport::registerPersistence();
		CT::XRayProjectionComponent::registerWithFactory();
	}

	// The shipped sample collection as a data file in the folder, made once per test.
	const std::string& spine()
	{
		if (!Filesystem::Path(m_spine).exists())
		{
			const TestSupport::CommandResult run = runShowingWarnings("run \"IO;Anatomy;ASC File\" --input " + kSample + " --output " + m_spine);
			EXPECT_EQ(run.exitCode, 0) << run.output;
		}
		return m_spine;
	}

	// The shipped views as read from their file.
	static std::unique_ptr<SharedImageSet> shippedViews()
	{
		auto contents = TalvenorFile::loadFromFile(kViews);
		if (!contents || contents->data.size() != 1)
			return nullptr;
		if (!dynamic_cast<SharedImageSet*>(contents->data[0]))
			return nullptr;
		return std::unique_ptr<SharedImageSet>(static_cast<SharedImageSet*>(contents->data.take(0).release()));
	}

	// The fitting of the sample collection to `views`; its output in `output`.
	TestSupport::CommandResult fit(const std::string& views)
	{
		return runShowingWarnings("run \"Anatomy;ASC 2D-3D Registration\" --input " + views + " --input " + spine() + " --output " + fitted);
	}

	Filesystem::TemporaryDirectory folder;
	const std::string views = (folder.path() / "views.tvf").string();
	const std::string fitted = (folder.path() / "fitted.tvf").string();

	// L1 of the fitted collection stands where the shipped views show it: at its size, shifted
	// to (2, -1.5, 61); with `turnedToo`, also turned by 4 degrees about x.
	void expectFittedL1AtItsPose(bool turnedToo)
	{
		auto contents = TalvenorFile::loadFromFile(fitted);
		ASSERT_TRUE(contents);
		auto* result = dynamic_cast<AnatomicalStructureCollection*>(contents->data[0]);
		ASSERT_NE(result, nullptr);
		const AnatomicalStructure* l1 = result->anatomicalStructureByIdentifier("L1");
		ASSERT_NE(l1, nullptr);
		const TestSupport::Similarity found = TestSupport::similarityOf(l1->matrixToWorld());
		EXPECT_NEAR(found.s, 1.0, 0.005);
		EXPECT_LT((found.t - Eigen::Vector3d(2.0, -1.5, 61.0)).norm(), 0.3) << found.t.transpose();
		const Eigen::Matrix3d turned = Eigen::AngleAxisd(4.0 * M_PI / 180.0, Eigen::Vector3d::UnitX()).toRotationMatrix();
		if (turnedToo)
		{
			EXPECT_LT(Eigen::AngleAxisd(found.r * turned.transpose()).angle() * 180.0 / M_PI, 0.5);
		}
	}

	// Every vertebra of the fitted collection stands where the shipped views show it: L1 turned
	// by 4 degrees about x through its centre (0, 0, 60) and shifted by (2, -1.5, 1) mm, L2 and L3
	// where the collection has them, every vertebra at its size, and turned off by at most 0.5
	// degrees about each world axis; about an axis that the run's `output` names for the vertebra
	// ("may not be at its pose ... turning about"), by at most settleReach (3) degrees.
	void expectFittedSpineAtItsPose(const std::string& output = {})
	{
		auto contents = TalvenorFile::loadFromFile(fitted);
		ASSERT_TRUE(contents);
		ASSERT_EQ(contents->data.size(), 1);
		auto* result = dynamic_cast<AnatomicalStructureCollection*>(contents->data[0]);
		ASSERT_NE(result, nullptr);
		const Eigen::Matrix3d turnedL1 = Eigen::AngleAxisd(4.0 * M_PI / 180.0, Eigen::Vector3d::UnitX()).toRotationMatrix();
		const struct
		{
			const char* identifier;
			Eigen::Vector3d translation;
			Eigen::Matrix3d rotation;
			double tolerance;
		} expected[] = {
			{"L1", {2.0, -1.5, 61.0}, turnedL1, 0.3},
			{"L2", {0.0, 0.0, 30.0}, Eigen::Matrix3d::Identity(), 0.2},
			{"L3", {0.0, 0.0, 0.0}, Eigen::Matrix3d::Identity(), 0.2},
		};
		for (const auto& e : expected)
		{
			SCOPED_TRACE(e.identifier);
			const AnatomicalStructure* structure = result->anatomicalStructureByIdentifier(e.identifier);
			ASSERT_NE(structure, nullptr);
			const TestSupport::Similarity found = TestSupport::similarityOf(structure->matrixToWorld());
			EXPECT_NEAR(found.s, 1.0, 0.005);
			EXPECT_LT((found.t - e.translation).norm(), e.tolerance) << found.t.transpose();
			const Eigen::AngleAxisd off(found.r * e.rotation.transpose());
			const Eigen::Vector3d degrees = off.angle() * 180.0 / M_PI * off.axis();
			const std::string named = namedTurns(output, e.identifier);
			for (int axis = 0; axis < 3; ++axis)
			{
				const std::string name(1, "xyz"[axis]);
				EXPECT_LT(std::abs(degrees[axis]), named.find(name) != std::string::npos ? 3.0 : 0.5)
					<< "turned off by " << degrees.transpose() << " degrees; named for turns about: " << named;
			}
		}
	}

	// The axes the run names for the vertebra's turn, as the warning words them ("z", "x and z");
	// empty when it names none.
	static std::string namedTurns(const std::string& output, const std::string& identifier)
	{
		const std::string opening = "[warning] " + identifier + " may not be at its pose in the views: they barely show it turning about ";
		const std::size_t at = output.find(opening);
		if (at == std::string::npos)
			return {};
		const std::size_t from = at + opening.size();
		return output.substr(from, output.find(", so that", from) - from);
	}

	// Saves `xray` as the views file.
	void saveViews(SharedImageSet& xray)
	{
		DataList list;
		list.add(&xray);
		ASSERT_TRUE(TalvenorFile::saveToFile(views, nullptr, list));
	}

	// The shipped views spoiled one way.
	struct SpoiledViews
	{
		const char* name;
		std::function<void(SharedImageSet&)> spoil;
		std::string message;
	};

	// Each of the spoiled views ends the fit with status 1 and no output file, saying `prefix`
	// and then its message (and "status 1", where `sayingStatus`).
	void expectRefused(const std::vector<SpoiledViews>& cases, const std::string& prefix = "", bool sayingStatus = false)
	{
		for (const SpoiledViews& c : cases)
		{
			SCOPED_TRACE(c.name);
			auto xray = shippedViews();
			ASSERT_TRUE(xray);
			c.spoil(*xray);
			saveViews(*xray);
			const TestSupport::CommandResult run = fit(views);
			EXPECT_EQ(run.exitCode, 1) << run.output;
			EXPECT_NE(run.output.find(prefix + c.message), std::string::npos) << run.output;
			if (sayingStatus)
			{
				EXPECT_NE(run.output.find("status 1"), std::string::npos) << run.output;
			}
			EXPECT_FALSE(Filesystem::Path(fitted).exists());
		}
	}

private:
	const std::string m_spine = (folder.path() / "spine.tvf").string();
};

// The README's fitting on the shipped files, without a word of warning. (Before the synthetic
// radiographs showed the other vertebrae, every frame came out about 3 % small: L1 0.9695, L2
// 0.9679, L3 0.9692.)
TEST_F(XRayViewsCommandLine, TheShippedSampleIsFittedAtItsPoseAndSize)
{
	const TestSupport::CommandResult run = fit(kViews);
	ASSERT_EQ(run.exitCode, 0) << run.output;
	EXPECT_EQ(run.output.find("[warning]"), std::string::npos) << run.output;
	expectFittedSpineAtItsPose();
}

// Views that cannot be used end the run before any fitting, with status 1, an error naming the
// view and no output file: non-finite pixels, too few views that show something, two views from
// one projection.
TEST_F(XRayViewsCommandLine, UnusableViewsAreRefusedByName)
{
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const float infinity = std::numeric_limits<float>::infinity();
	const std::string notFinite = "[error] X-ray view 1: its image is not finite (";
	const std::string tooFew = "[error] Only 1 of the 2 X-ray views can be used, at least two are needed: ";
	expectRefused({
		{"one pixel of view 1 NaN", [&](SharedImageSet& v) { pixels(v, 1)[kSide * 40 + 50] = nan; }, notFinite + "1 of its 9216 pixels is NaN or infinite)"},
		{"view 1 all NaN", [&](SharedImageSet& v) { std::fill_n(pixels(v, 1), kSide * kSide, nan); }, notFinite + "9216 of its 9216 pixels are NaN or infinite)"},
		{"view 1 infinite", [&](SharedImageSet& v) { std::fill_n(pixels(v, 1), kSide * kSide, infinity); }, notFinite + "9216 of its 9216 pixels are NaN or infinite)"},
		{"view 1 all zeros", [](SharedImageSet& v) { std::fill_n(pixels(v, 1), kSide * kSide, 0.0f); },
			tooFew + "X-ray view 1: its image is constant (every pixel is 0): it shows nothing"},
		{"view 1 constant", [](SharedImageSet& v) { std::fill_n(pixels(v, 1), kSide * kSide, 12.5f); },
			tooFew + "X-ray view 1: its image is constant (every pixel is 12.5): it shows nothing"},
		{"both views blank", [](SharedImageSet& v) { std::fill_n(pixels(v, 0), kSide * kSide, 0.0f); std::fill_n(pixels(v, 1), kSide * kSide, 0.0f); },
			"[error] Only 0 of the 2 X-ray views can be used, at least two are needed: X-ray view 0: its image is constant (every pixel is 0): it "
			"shows nothing; X-ray view 1: its image is constant (every pixel is 0): it shows nothing"},
		{"view 1 with view 0's projection",
			[](SharedImageSet& v) {
				auto& projections = v.components().get<CT::XRayProjectionComponent>()->projections;
				projections[1] = projections[0];
			},
			"[error] X-ray view 1: its projection matrix is the same as view 0's: there is no depth between the two views"},
		{"view 1 moved so that the spine falls 10,000 pixels off its detector",
			[](SharedImageSet& v) {
				Eigen::Matrix3d aside = Eigen::Matrix3d::Identity();
				aside(0, 2) = 10000.0;
				auto& projection = v.components().get<CT::XRayProjectionComponent>()->projections[1];
				projection = aside * projection;
			},
			tooFew + "X-ray view 1: the anatomy falls off its detector (its nearest point "},
		{"view 1 with its third row negated, the spine behind its source",
			[](SharedImageSet& v) { v.components().get<CT::XRayProjectionComponent>()->projections[1].row(2) *= -1.0; },
			tooFew + "X-ray view 1: the anatomy lies behind its source: the view does not see it"},
	}, "", true);
}

// A third view that shows nothing beside the two shipped ones: a warning names it, and the fit
// runs on the other two as before.
TEST_F(XRayViewsCommandLine, AThirdViewThatShowsNothingIsLeftOutWithAWarning)
{
	auto xray = shippedViews();
	ASSERT_TRUE(xray);
	auto blank = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, kSide, kSide));
	std::fill_n(blank->mem()->typed<float>()->pointer(), kSide * kSide, 0.0f);
	xray->add(blank);
	// From above, looking down along -z at the middle of the spine.
	auto& projections = xray->components().get<CT::XRayProjectionComponent>()->projections;
	projections.push_back(CT::lookAtProjection({0, 0, 1030}, {0, 0, 30}, {0, 1, 0}, 1000.0, kSide, kSide));
	DataList list;
	list.add(xray.get());
	ASSERT_TRUE(TalvenorFile::saveToFile(views, nullptr, list));

	const TestSupport::CommandResult run = fit(views);
	ASSERT_EQ(run.exitCode, 0) << run.output;
	EXPECT_NE(run.output.find("[warning] CT.Mesh2D3DRegistration: X-ray view 2: its image is constant (every pixel is 0): it shows nothing; it is left out"),
		std::string::npos)
		<< run.output;
	EXPECT_EQ(run.output.find("far outside"), std::string::npos) << run.output;
	expectFittedL1AtItsPose(false);
}

// View 1's projection handed over 1e300 times is the same camera: the fit finds L1 where it does
// with the shipped views. Two views of pure noise show no spine: each is named with the figure,
// and the run is refused.
TEST_F(XRayViewsCommandLine, AScaledProjectionFitsAndViewsOfNoiseAreReported)
{
	{
		auto xray = shippedViews();
		ASSERT_TRUE(xray);
		xray->components().get<CT::XRayProjectionComponent>()->projections[1] *= 1e300;
		DataList list;
		list.add(xray.get());
		ASSERT_TRUE(TalvenorFile::saveToFile(views, nullptr, list));
		const TestSupport::CommandResult run = fit(views);
		ASSERT_EQ(run.exitCode, 0) << run.output;
		EXPECT_EQ(run.output.find("[warning]"), std::string::npos) << run.output;
		expectFittedL1AtItsPose(true);
	}
	{
		auto xray = shippedViews();
		ASSERT_TRUE(xray);
		std::mt19937 random(47);
		std::uniform_real_distribution<float> noise(0.0f, 40.0f);
		for (int view = 0; view < 2; ++view)
			std::generate_n(pixels(*xray, view), kSide * kSide, [&] { return noise(random); });
		DataList list;
		list.add(xray.get());
		ASSERT_TRUE(TalvenorFile::saveToFile(views, nullptr, list));
		std::remove(fitted.c_str());
		const TestSupport::CommandResult run = fit(views);
		EXPECT_EQ(run.exitCode, 1) << run.output;
		EXPECT_EQ(run.output.find("far outside"), std::string::npos) << run.output;
		for (const char* view : {"0", "1"})
			EXPECT_NE(run.output.find(std::string("X-ray view ") + view + ": it matches nothing of the anatomy (the radiograph of the anatomy as it stands correlates with it by "),
				std::string::npos)
				<< view << "\n"
				<< run.output;
		EXPECT_NE(run.output.find("[error] Only 0 of the 2 X-ray views can be used"), std::string::npos) << run.output;
		EXPECT_FALSE(Filesystem::Path(fitted).exists());
	}
}

// Projection i belongs to image i, whatever else the list holds. A count of projections other
// than the count of images is refused with both counts, even when one of them cannot be read and
// the others would pair up (which once handed each view the other's camera). A projection that
// is not finite makes its own view unusable: beside two others it is left out, naming it, and the
// fit runs on them, each with its own projection; beside one other the views are refused.
TEST_F(XRayViewsCommandLine, EveryViewKeepsItsOwnProjection)
{
	const auto notFinite = [](CT::ProjectionMatrix p) {
		p(1, 3) = std::numeric_limits<double>::infinity();
		return p;
	};
	expectRefused({
		{"three projections for two images, the first not finite, then the second and the first",
			[&](SharedImageSet& v) {
				auto& p = v.components().get<CT::XRayProjectionComponent>()->projections;
				p = {notFinite(p[0]), p[1], p[0]};
			},
			"[error] The X-ray views carry 3 projection matrices for 2 images"},
		{"three good projections for two images",
			[](SharedImageSet& v) {
				auto& p = v.components().get<CT::XRayProjectionComponent>()->projections;
				p.push_back(CT::lookAtProjection({0, 0, 1030}, {0, 0, 30}, {0, 1, 0}, 1000.0, kSide, kSide));
			},
			"[error] The X-ray views carry 3 projection matrices for 2 images"},
		{"one projection for two images", [](SharedImageSet& v) { v.components().get<CT::XRayProjectionComponent>()->projections.resize(1); },
			"[error] The X-ray views carry 1 projection matrix for 2 images"},
		{"the first of two not finite",
			[&](SharedImageSet& v) {
				auto& p = v.components().get<CT::XRayProjectionComponent>()->projections;
				p[0] = notFinite(p[0]);
			},
			"[error] Only 1 of the 2 X-ray views can be used, at least two are needed: X-ray view 0: its projection matrix is not finite"},
	});

	// Images: a copy of view 1, then views 0 and 1 as shipped; projections: view 0's, not
	// finite, then the shipped two.
	auto xray = shippedViews();
	ASSERT_TRUE(xray);
	auto copy = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, kSide, kSide));
	std::copy_n(pixels(*xray, 1), kSide * kSide, copy->mem()->typed<float>()->pointer());
	auto threeViews = std::make_unique<SharedImageSet>();
	threeViews->setModality(Data::Xray);
	threeViews->add(copy);
	threeViews->add(xray->getShared(0));
	threeViews->add(xray->getShared(1));
	const auto& shipped = xray->components().get<CT::XRayProjectionComponent>()->projections;
	auto component = std::make_unique<CT::XRayProjectionComponent>();
	component->projections = {notFinite(shipped[0]), shipped[0], shipped[1]};
	threeViews->components().add(std::move(component));
	saveViews(*threeViews);
	const TestSupport::CommandResult run = fit(views);
	ASSERT_EQ(run.exitCode, 0) << run.output;
	EXPECT_NE(run.output.find("[error] CT.XRayProjections: X-ray projection 0 is not finite: its view cannot be used"), std::string::npos) << run.output;
	EXPECT_NE(run.output.find("[warning] CT.Mesh2D3DRegistration: X-ray view 0: its projection matrix is not finite; it is left out"), std::string::npos)
		<< run.output;
	expectFittedL1AtItsPose(true);
}

// One pixel of view 0 far below or above all the others (-3e38, -1e10, 1e5; each once turned the
// fit by degrees, the first two put L1 1.6 mm off, without a word): a warning names the view, the
// pixel and the range of the others, and the fit, without that pixel, finds every vertebra at its
// pose.
TEST_F(XRayViewsCommandLine, PixelsFarOutsideTheOthersAreNamedAndLeftOut)
{
	for (const float value : {-3e38f, -1e10f, 1e5f})
	{
		SCOPED_TRACE(value);
		auto xray = shippedViews();
		ASSERT_TRUE(xray);
		pixels(*xray, 0)[kSide * 40 + 50] = value;
		saveViews(*xray);
		const TestSupport::CommandResult run = fit(views);
		ASSERT_EQ(run.exitCode, 0) << run.output;
		const std::string warning = "[warning] CT.Mesh2D3DRegistration: X-ray view 0: 1 of its 9216 pixels lies far outside the values of the others (as far as " +
									fmt::format("{:g}", value) + "), which range from 0 to ";
		EXPECT_NE(run.output.find(warning), std::string::npos) << run.output;
		EXPECT_NE(run.output.find(": it is left out of the similarity"), std::string::npos) << run.output;
		EXPECT_EQ(run.output.find("X-ray view 1:"), std::string::npos) << run.output;
		expectFittedSpineAtItsPose();
	}
}

namespace {

// The views' projections as written, with a count of projections far beyond the images.
class OverCountedXRayProjections : public CT::XRayProjectionComponent
{
public:
	void configuration(Properties* properties) const override
	{
		CT::XRayProjectionComponent::configuration(properties);
		properties->setParam("count", 100000);
	}
};

// The frame of the structure moved by `motion` (a frame in world coordinates), its contents with it.
void moveStructure(AnatomicalStructureCollection& collection, const std::string& identifier, const Eigen::Matrix4d& motion)
{
	AnatomicalStructure* structure = collection.anatomicalStructureByIdentifier(identifier);
	ASSERT_NE(structure, nullptr) << identifier;
	structure->setMatrixToWorld(motion * structure->matrixToWorld(), true);
}

}

// A count of projections far beyond the images: one line says so, with both counts, and nothing
// is said of each projection that never was.
TEST_F(XRayViewsCommandLine, AFarTooLargeProjectionCountIsOneLine)
{
	auto xray = shippedViews();
	ASSERT_TRUE(xray);
	auto overCounted = std::make_unique<OverCountedXRayProjections>();
	overCounted->projections = xray->components().get<CT::XRayProjectionComponent>()->projections;
	xray->components().remove<CT::XRayProjectionComponent>();
	xray->components().add(std::move(overCounted));
	saveViews(*xray);
	const TestSupport::CommandResult run = fit(views);
	EXPECT_EQ(run.exitCode, 1) << run.output;
	EXPECT_NE(run.output.find("[error] The X-ray views carry 100000 projection matrices for 2 images"), std::string::npos) << run.output.substr(0, 2000);
	EXPECT_EQ(run.output.find("X-ray projection "), std::string::npos) << run.output.substr(0, 2000);
	EXPECT_LT(run.output.size(), 2000u) << run.output.substr(0, 2000);
	EXPECT_FALSE(Filesystem::Path(fitted).exists());
}

// Pixels far outside the others, however many: a dead column, a hot block, 1.5 % and 40 % of the
// view at random far values (each of the first three once moved L1 by a millimetre or more, or
// turned it by degrees, without a word). A warning names the view and how many, and the fit,
// without them, finds every vertebra at its pose. Beyond half of the view, what is left does not
// show the spine: the view is named and, beside one other, the run is refused.
TEST_F(XRayViewsCommandLine, FarPixelsAreLeftOutWhateverTheirNumber)
{
	std::mt19937 random(11);
	const auto scatter = [&random](SharedImageSet& v, double fraction) {
		std::vector<int> order(kSide * kSide);
		std::iota(order.begin(), order.end(), 0);
		std::shuffle(order.begin(), order.end(), random);
		std::uniform_real_distribution<float> far(1e4f, 1e6f);
		for (int i = 0; i < static_cast<int>(fraction * kSide * kSide); ++i)
			pixels(v, 0)[order[static_cast<std::size_t>(i)]] = far(random);
	};
	const struct
	{
		const char* name;
		std::function<void(SharedImageSet&)> spoil;
		std::string message;
	} cases[] = {
		{"a dead column", [](SharedImageSet& v) { for (int y = 0; y < kSide; ++y) pixels(v, 0)[y * kSide + 40] = -500.0f; },
			"X-ray view 0: 96 of its 9216 pixels lie far outside the values of the others (as far as -500)"},
		{"a hot block", [](SharedImageSet& v) { for (int y = 30; y < 40; ++y) for (int x = 40; x < 50; ++x) pixels(v, 0)[y * kSide + x] = 1e5f; },
			"X-ray view 0: 100 of its 9216 pixels lie far outside the values of the others (as far as 100000)"},
		{"1.5 % at random far values", [&](SharedImageSet& v) { scatter(v, 0.015); }, "X-ray view 0: 138 of its 9216 pixels lie far outside the values of the others"},
		{"40 % at random far values", [&](SharedImageSet& v) { scatter(v, 0.4); }, "X-ray view 0: 3686 of its 9216 pixels lie far outside the values of the others"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto xray = shippedViews();
		ASSERT_TRUE(xray);
		c.spoil(*xray);
		saveViews(*xray);
		const TestSupport::CommandResult run = fit(views);
		ASSERT_EQ(run.exitCode, 0) << run.output;
		EXPECT_NE(run.output.find("[warning] CT.Mesh2D3DRegistration: " + c.message), std::string::npos) << run.output;
		EXPECT_NE(run.output.find(": they are left out of the similarity"), std::string::npos) << run.output;
		expectFittedSpineAtItsPose();
	}

	auto xray = shippedViews();
	ASSERT_TRUE(xray);
	scatter(*xray, 0.5);
	saveViews(*xray);
	std::remove(fitted.c_str());
	const TestSupport::CommandResult run = fit(views);
	EXPECT_EQ(run.exitCode, 1) << run.output;
	EXPECT_NE(run.output.find("[error] Only 1 of the 2 X-ray views can be used, at least two are needed: X-ray view 0: "), std::string::npos) << run.output;
	EXPECT_FALSE(Filesystem::Path(fitted).exists());
}

// Each view is judged on its own: one of noise or of inverted contrast beside a good one is named
// and, as one view alone has no depth, the run is refused (each once ended 22 and 36 mm off, the
// inverted one turned by 177 degrees, without a word). Beside two good ones, a view of noise is
// named and left out, and the fit on the other two finds every vertebra at its pose.
TEST_F(XRayViewsCommandLine, AViewThatMatchesNothingOrInvertedIsNamed)
{
	std::mt19937 random(5);
	std::uniform_real_distribution<float> noise(0.0f, 40.0f);
	expectRefused({
		{"view 1 of noise", [&](SharedImageSet& v) { std::generate_n(pixels(v, 1), kSide * kSide, [&] { return noise(random); }); },
			"X-ray view 1: it matches nothing of the anatomy (the radiograph of the anatomy as it stands correlates with it by "},
		{"view 1 inverted", [](SharedImageSet& v) { std::transform(pixels(v, 1), pixels(v, 1) + kSide * kSide, pixels(v, 1), [](float p) { return 40.0f - p; }); },
			"X-ray view 1: it shows the anatomy with its contrast inverted"},
	}, "[error] Only 1 of the 2 X-ray views can be used, at least two are needed: ");

	auto xray = shippedViews();
	ASSERT_TRUE(xray);
	auto noisy = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, kSide, kSide));
	std::generate_n(noisy->mem()->typed<float>()->pointer(), kSide * kSide, [&] { return noise(random); });
	xray->add(noisy);
	xray->components().get<CT::XRayProjectionComponent>()->projections.push_back(CT::lookAtProjection({0, 0, 1030}, {0, 0, 30}, {0, 1, 0}, 1000.0, kSide, kSide));
	saveViews(*xray);
	const TestSupport::CommandResult run = fit(views);
	ASSERT_EQ(run.exitCode, 0) << run.output;
	EXPECT_NE(run.output.find("[warning] CT.Mesh2D3DRegistration: X-ray view 2: it matches nothing of the anatomy"), std::string::npos) << run.output;
	EXPECT_NE(run.output.find("; it is left out"), std::string::npos) << run.output;
	expectFittedSpineAtItsPose();
}

// From a start off the views' poses, every vertebra is brought to its pose in the views, within
// 0.3 mm, 0.5 degrees and 0.005 of scale, and nothing is said: L2 alone shifted by (5, 5, 5) mm
// (which once left L1, at its place in the views, 1.4 mm off and 7 % large, and later L2 turned
// by 1.5 degrees about z, a turn the views show only to second order, which traded against the
// 0.05 % of scale the others' error left it, and named it), L2 turned by 12 degrees and L1 by 10
// about z (each came back exact and was named all the same), and a seeded set of starts with
// every vertebra turned about an axis of any direction by up to 10 degrees and shifted by up to
// 5 mm (which once left L3 turned by 90 degrees and 21 mm off). A vertebra out of the views is
// left where it stands, at its size, with a warning naming it.
TEST_F(XRayViewsCommandLine, AMovedStartIsBroughtToThePoseInTheViews)
{
	const std::string moved = (folder.path() / "moved.tvf").string();
	const auto fitFrom = [&](const std::function<void(AnatomicalStructureCollection&)>& move) {
		auto contents = TalvenorFile::loadFromFile(spine());
		EXPECT_TRUE(contents && contents->data.size() == 1);
		auto* collection = contents ? dynamic_cast<AnatomicalStructureCollection*>(contents->data[0]) : nullptr;
		EXPECT_NE(collection, nullptr);
		if (!collection)
			return TestSupport::CommandResult{};
		move(*collection);
		DataList list;
		list.add(collection);
		EXPECT_TRUE(TalvenorFile::saveToFile(moved, nullptr, list));
		return runShowingWarnings("run \"Anatomy;ASC 2D-3D Registration\" --input " + kViews + " --input " + moved + " --output " + fitted);
	};
	const auto expectBroughtBackWithoutAWord = [&](const TestSupport::CommandResult& run) {
		ASSERT_EQ(run.exitCode, 0) << run.output;
		EXPECT_EQ(run.output.find("[warning]"), std::string::npos) << run.output;
		expectFittedSpineAtItsPose();
	};
	const Eigen::Vector3d centres[] = {{0, 0, 60}, {0, 0, 30}, {0, 0, 0}};
	{
		SCOPED_TRACE("L2 shifted");
		expectBroughtBackWithoutAWord(fitFrom([](AnatomicalStructureCollection& c) { moveStructure(c, "L2", TestSupport::turn(Eigen::Vector3d::UnitX(), 0.0, Eigen::Vector3d::Zero(), {5, 5, 5})); }));
	}
	{
		SCOPED_TRACE("L2 turned by 12 degrees about z");
		expectBroughtBackWithoutAWord(fitFrom([&](AnatomicalStructureCollection& c) { moveStructure(c, "L2", TestSupport::turn(Eigen::Vector3d::UnitZ(), 12.0, centres[1])); }));
	}
	{
		SCOPED_TRACE("L1 turned by 10 degrees about z");
		expectBroughtBackWithoutAWord(fitFrom([&](AnatomicalStructureCollection& c) { moveStructure(c, "L1", TestSupport::turn(Eigen::Vector3d::UnitZ(), 10.0, centres[0])); }));
	}
	std::mt19937 random(2027);
	std::normal_distribution<double> gauss;
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	for (int start = 0; start < 3; ++start)
	{
		Eigen::Matrix4d motions[3];
		std::string described;
		for (int i = 0; i < 3; ++i)
		{
			const Eigen::Vector3d axis = Eigen::Vector3d(gauss(random), gauss(random), gauss(random)).normalized();
			const double degrees = 10.0 * unit(random);
			Eigen::Vector3d shift = Eigen::Vector3d(unit(random), unit(random), unit(random));
			shift *= 5.0 * std::abs(unit(random)) / std::max(shift.norm(), 1e-9);
			motions[i] = TestSupport::turn(axis, degrees, centres[i], shift);
			described += fmt::format("L{} turned by {:.1f} degrees about ({:.2f} {:.2f} {:.2f}) and shifted by ({:.2f} {:.2f} {:.2f}) mm; ", i + 1, degrees, axis.x(), axis.y(),
				axis.z(), shift.x(), shift.y(), shift.z());
		}
		SCOPED_TRACE(described);
		expectBroughtBackWithoutAWord(fitFrom([&](AnatomicalStructureCollection& c) {
			for (int i = 0; i < 3; ++i)
				moveStructure(c, "L" + std::to_string(i + 1), motions[i]);
		}));
	}
	{
		SCOPED_TRACE("a fourth vertebra out of the views");
		const Eigen::Matrix4d away = TestSupport::turn(Eigen::Vector3d::UnitX(), 0.0, Eigen::Vector3d::Zero(), {0, 0, -300});
		const TestSupport::CommandResult run = fitFrom([&](AnatomicalStructureCollection& c) {
			const AnatomicalStructure* l3 = c.anatomicalStructureByIdentifier("L3");
			ASSERT_NE(l3, nullptr);
			auto l4 = std::make_unique<GenericAnatomicalStructure>("L4");
			auto body = std::make_unique<Mesh>(*l3->meshes().begin()->second.value());
			body->setMatrixToWorld(away * body->matrixToWorld());
			l4->meshes().set(l3->meshes().begin()->first, std::move(body));
			l4->setMatrixToWorld(away, false);
			c.addAnatomicalStructure(std::move(l4));
		});
		ASSERT_EQ(run.exitCode, 0) << run.output;
		EXPECT_NE(run.output.find("[warning] L4 is not in the views (0 of the X-ray views see it): it is left where it stands"), std::string::npos) << run.output;
		auto contents = TalvenorFile::loadFromFile(fitted);
		ASSERT_TRUE(contents);
		auto* result = dynamic_cast<AnatomicalStructureCollection*>(contents->data[0]);
		ASSERT_NE(result, nullptr);
		const AnatomicalStructure* l4 = result->anatomicalStructureByIdentifier("L4");
		ASSERT_NE(l4, nullptr);
		EXPECT_LT((l4->matrixToWorld() - away).cwiseAbs().maxCoeff(), 1e-9) << l4->matrixToWorld();
		expectFittedSpineAtItsPose();
	}
}

// Views with noise, however faint, are fitted as exactly as the noise allows: uniform noise of
// 0.005 % and 0.01 % of each view's range (which once made every pixel of the anatomy far, left
// out of the similarity, and refused both views: "Only 0 of the 2 X-ray views can be used"), of
// 0.1 %, 1 % and 5 %, and views of low contrast on a high level. No pixel is far; every vertebra
// stands within 0.3 mm, 0.5 degrees and 0.005 of scale, but for a turn the run names (the turn
// about z, which the views show only to second order, is lost in noise of a percent or more).
TEST_F(XRayViewsCommandLine, ViewsWithNoiseAreFittedAsExactlyAsTheNoiseAllows)
{
	const struct
	{
		const char* name;
		double noise;     // of each view's range, from end to end
		bool lowContrast;  // 1000 + view / 100
		bool quiet;       // without a word
	} cases[] = {
		{"noise of 0.005 %", 5e-5, false, true},
		{"noise of 0.01 %", 1e-4, false, true},
		{"noise of 0.1 %", 1e-3, false, true},
		{"noise of 1 %", 1e-2, false, false},
		{"noise of 5 %", 5e-2, false, false},
		{"low contrast", 0.0, true, true},
	};
	std::mt19937 random(31);
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto xray = shippedViews();
		ASSERT_TRUE(xray);
		for (int view = 0; view < 2; ++view)
		{
			float* p = pixels(*xray, view);
			const auto [low, high] = std::minmax_element(p, p + kSide * kSide);
			const float range = *high - *low;
			std::uniform_real_distribution<float> noise(-0.5f * static_cast<float>(c.noise) * range, 0.5f * static_cast<float>(c.noise) * range);
			for (int i = 0; i < kSide * kSide; ++i)
				p[i] = c.lowContrast ? 1000.0f + 0.01f * p[i] : p[i] + noise(random);
		}
		saveViews(*xray);
		const TestSupport::CommandResult run = fit(views);
		ASSERT_EQ(run.exitCode, 0) << run.output;
		EXPECT_EQ(run.output.find("far outside"), std::string::npos) << run.output;
		if (c.quiet)
		{
			EXPECT_EQ(run.output.find("[warning]"), std::string::npos) << run.output;
		}
		expectFittedSpineAtItsPose(run.output);
	}
}

// The fit's last word on each structure fires where it should, with its figure: views that do
// not show L1 (its radiograph taken out of view 1, or of both, where the fit shrinks it to
// nothing) leave it matching nothing, and views that
// disagree on L1 (view 0 shows it 3 mm higher than view 1, as if it moved between the
// exposures) leave it short of its pose; neither is said of L2 and L3.
TEST_F(XRayViewsCommandLine, TheLastWordOnAStructureNamesWhatItMatched)
{
	auto contents = TalvenorFile::loadFromFile(spine());
	ASSERT_TRUE(contents && contents->data.size() == 1);
	auto* collection = dynamic_cast<AnatomicalStructureCollection*>(contents->data[0]);
	ASSERT_NE(collection, nullptr);
	const AnatomicalStructure* l1 = collection->anatomicalStructureByIdentifier("L1");
	ASSERT_NE(l1, nullptr);
	const Mesh& mesh = *l1->meshes().begin()->second.value();
	// L1's radiograph in the view, where the views show it and then moved by `shift`.
	const auto l1Radiograph = [&](SharedImageSet& v, int view, const Eigen::Vector3d& shift) {
		const Eigen::Matrix4d where = TestSupport::turn(Eigen::Vector3d::UnitX(), 4.0, {0, 0, 60}, Eigen::Vector3d(2.0, -1.5, 1.0) + shift);
		std::vector<Eigen::Vector3d> vertices = CT::worldVertices(mesh);
		for (Eigen::Vector3d& vertex : vertices)
			vertex = (where * vertex.homogeneous()).head<3>();
		return CT::renderPathLength(vertices, mesh.faces(), v.components().get<CT::XRayProjectionComponent>()->projections[static_cast<std::size_t>(view)], kSide, kSide);
	};
	// L2 and L3 matched the views. (Where the views do not show L1 as the fit has it, what they
	// show about L2 is not all explained, which may be enough to leave its turn about z, shown
	// only to second order, in doubt: the run may say so.)
	const auto onlyL2AndL3Quiet = [](const std::string& output) {
		for (const char* identifier : {"L2", "L3"})
		{
			EXPECT_EQ(output.find(std::string("[warning] ") + identifier + " could not be brought"), std::string::npos) << output;
			EXPECT_EQ(output.find(std::string("[warning] The fit of ") + identifier), std::string::npos) << output;
		}
	};
	// The views without L1 (`views` of them): its radiograph taken out.
	const auto withoutL1 = [&](const std::vector<int>& which) {
		auto xray = shippedViews();
		for (const int view : which)
		{
			const std::vector<float> own = l1Radiograph(*xray, view, Eigen::Vector3d::Zero());
			for (int i = 0; i < kSide * kSide; ++i)
				pixels(*xray, view)[i] = std::max(0.0f, pixels(*xray, view)[i] - own[static_cast<std::size_t>(i)]);
		}
		return xray;
	};
	{
		SCOPED_TRACE("view 1 does not show L1");
		saveViews(*withoutL1({1}));
		const TestSupport::CommandResult run = fit(views);
		ASSERT_EQ(run.exitCode, 0) << run.output;
		const std::string nothing = "[warning] The fit of L1 matched nothing in the views: at its best pose its radiograph correlates with X-ray view 1 by ";
		const std::size_t at = run.output.find(nothing);
		ASSERT_NE(at, std::string::npos) << run.output;
		EXPECT_NE(run.output.find(" where it stands (below the 0.2 of a match; it was shifted by ", at), std::string::npos) << run.output;
		EXPECT_NE(run.output.find("from where it started); it is kept where it started", at), std::string::npos) << run.output;
		double figure = 1.0;
		ASSERT_EQ(std::sscanf(run.output.c_str() + at + nothing.size(), "%lf", &figure), 1) << run.output;
		EXPECT_LT(figure, 0.2);
		onlyL2AndL3Quiet(run.output);
	}
	{
		SCOPED_TRACE("neither view shows L1");
		saveViews(*withoutL1({0, 1}));
		const TestSupport::CommandResult run = fit(views);
		ASSERT_EQ(run.exitCode, 0) << run.output;
		EXPECT_NE(run.output.find("[warning] The fit of L1 matched nothing in the views: at its best pose its radiograph covers no pixel of the views it was fitted to (it was shifted by "),
			std::string::npos)
			<< run.output;
		onlyL2AndL3Quiet(run.output);
	}
	{
		SCOPED_TRACE("view 0 shows L1 3 mm further along z than view 1");
		auto xray = shippedViews();
		ASSERT_TRUE(xray);
		const std::vector<float> there = l1Radiograph(*xray, 0, Eigen::Vector3d::Zero());
		const std::vector<float> moved = l1Radiograph(*xray, 0, Eigen::Vector3d(0.0, 0.0, 3.0));
		for (int i = 0; i < kSide * kSide; ++i)
			pixels(*xray, 0)[i] += moved[static_cast<std::size_t>(i)] - there[static_cast<std::size_t>(i)];
		saveViews(*xray);
		const TestSupport::CommandResult run = fit(views);
		ASSERT_EQ(run.exitCode, 0) << run.output;
		const std::string posed = "[warning] L1 could not be brought to its pose in the views: at the pose found its radiograph correlates with X-ray view ";
		const std::size_t at = run.output.find(posed);
		ASSERT_NE(at, std::string::npos) << run.output;
		EXPECT_NE(run.output.find(" where it stands, below the 0.99 of a structure at its pose (it was shifted by ", at), std::string::npos) << run.output;
		EXPECT_NE(run.output.find("from where it started); it is kept where it started", at), std::string::npos) << run.output;
		double figure = 0.0;
		ASSERT_EQ(std::sscanf(run.output.c_str() + at + posed.size(), "%*d by %lf", &figure), 1) << run.output;
		EXPECT_GE(figure, 0.2);
		EXPECT_LT(figure, 0.99);
		onlyL2AndL3Quiet(run.output);
	}
}
