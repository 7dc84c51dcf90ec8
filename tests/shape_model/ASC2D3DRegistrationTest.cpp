// Fitting structures to simulated X-ray views: selection, preparation, the optimiser runs, focus
// following, refusals of unusable input, and recovery of a known pose and shape.
#include "FittingTestSupport.h"
#include "tests/support/Similarity.h"

#include "shape_model/ASC2D3DRegistration.h"
#include "shape_model/EvaluateLinearShapeModel.h"

#include "host/core/Log.h"
#include "host/core/Optimizer.h"
#include "host/core/ParameterOptimization.h"
#include "host/geometry/Pose.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "host/core/DataComponentList.h"
#include "host/registration/Gl2D3DRegistration.h"
#include "host/registration/Mesh2D3DRegistrationAlgorithm.h"
#include "host/registration/SyntheticCTFromMeshAlgorithm.h"
#include "host/registration/XRay2D3DRegistrationAlgorithm.h"
#include "host/registration/XRayRendering.h"

#include <Eigen/Geometry>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>

using namespace Talvenor;
using namespace ShapeModelTest;
using namespace FittingTest;

namespace {

constexpr double pi = 3.14159265358979323846;

// Counts the optimiser's runs by the line each run logs, and records the pyramid level chosen.
struct RunRecorder
{
	Log::CaptureSink log;
	std::vector<int> levels;

	int runs() const
	{
		int n = 0;
		for (const auto& e : log.entries())
			n += e.category == "Core.Optimizer" && e.level == Log::Info;
		return n;
	}
};

}

TEST(ASC2D3DRegistration, SelectionPreparationAndRuns)
{
	auto views = CT::makeXRayViews(*ellipsoid(), orthogonalViews(32), 32, 32);

	// One collection: the model is a copy of it and only the 7 pose values are optimised.
	{
		auto fixed = oneStructure("bone", ellipsoid());
		DataList data({views.get(), fixed.get()});
		Algorithm* created = nullptr;
		ASSERT_TRUE(ASC2D3DRegistration::createCompatible(data, &created));
		std::unique_ptr<Algorithm> owner(created);
		auto& alg = dynamic_cast<ASC2D3DRegistration&>(*created);
		EXPECT_EQ(alg.status(), Algorithm::Success);
		EXPECT_NE(alg.modelCollection(), fixed.get());
		EXPECT_TRUE(alg.shapeCoefficients.empty());
		EXPECT_EQ(alg.parameterOptimization->paramBuffer().size(), 7u);
		EXPECT_TRUE(alg.meshRegistration);
		EXPECT_EQ(alg.evaluator->scalingMode.value(), EvaluateLinearShapeModel::MaxDisplacement);
		OwningDataList taken = alg.takeOutput();
		ASSERT_EQ(taken.count(), 1);
		EXPECT_EQ(alg.takeOutput().count(), 0);
		EXPECT_EQ(alg.outputCollection(), taken[0]);
	}
	// A second collection without "pca_" keys is ignored; a third always is.
	{
		auto fixed = oneStructure("bone", ellipsoid());
		auto plain = oneStructure("bone", ellipsoid());
		Algorithm* created = nullptr;
		ASSERT_TRUE(ASC2D3DRegistration::createCompatible(DataList({views.get(), fixed.get(), plain.get()}), &created));
		std::unique_ptr<Algorithm> owner(created);
		EXPECT_NE(dynamic_cast<ASC2D3DRegistration&>(*created).modelCollection(), plain.get());
		EXPECT_FALSE(ASC2D3DRegistration::createCompatible(DataList({fixed.get()}), nullptr));
		EXPECT_FALSE(ASC2D3DRegistration::createCompatible(DataList({views.get()}), nullptr));
	}
	// Made from a selection whose input has no focus (as read from a file): the first structure
	// with a mesh is focused first; an input without structures is still refused.
	{
		auto fixed = makeCollection({});
		for (const char* id : {"empty", "bone"})
		{
			auto structure = std::make_unique<GenericAnatomicalStructure>(id);
			if (std::string(id) == "bone")
				structure->meshes().set("mesh", ellipsoid({0, 0, 0}, 8, 12));
			addTips(*structure);
			fixed->addAnatomicalStructure(std::move(structure));
		}
		fixed->setFocus(-1);
		auto none = makeCollection({});
		for (auto* input : {fixed.get(), none.get()})
		{
			Log::CaptureSink log;
			Algorithm* created = nullptr;
			ASSERT_TRUE(ASC2D3DRegistration::createCompatible(DataList({views.get(), input}), &created));
			std::unique_ptr<Algorithm> owner(created);
			const bool fittable = input == fixed.get();
			EXPECT_EQ(input->focus(), fittable ? 1 : -1);
			EXPECT_EQ(log.contains(Log::Info, "", "No focused anatomical structure; starting with bone"), fittable);
			EXPECT_EQ(created->status(), fittable ? Algorithm::Success : Algorithm::Error);
			EXPECT_EQ(log.contains(Log::Error, "", "No focused anatomical structure"), !fittable);
		}
	}
	// Modes counted: gaps allowed, nothing from index 100 on.
	const std::vector<std::pair<std::vector<int>, std::size_t>> modeCases = {{{0, 1, 3}, 3}, {{100}, 0}, {{2, 99, 100, 150}, 2}};
	for (const auto& [modes, expected] : modeCases)
	{
		auto fixed = oneStructure("bone", ellipsoid());
		auto model = oneStructure("bone", ellipsoid());
		const int vertices = model->anatomicalStructure(0)->meshes()["mesh"].value()->numberOfVertices();
		for (int i : modes)
			setMode(*model->anatomicalStructure(0), i, std::vector<Eigen::Vector3d>(static_cast<std::size_t>(vertices), Eigen::Vector3d(0.1, 0, 0)));
		ASC2D3DRegistration alg(*views, *fixed, model.get());
		EXPECT_EQ(alg.shapeCoefficients.size(), expected) << modes.size();
		EXPECT_EQ(alg.parameterOptimization->paramBuffer().size(), 7 + expected);
		EXPECT_EQ(alg.parameterOptimization->wrappers().name(7), expected ? "Shape Model 0" : "Invalid Parameter(!)");
	}
	// Two fittable structures and one without meshes: coarse level first each time; the cost only
	// falls.
	{
		auto fixed = makeCollection({});
		for (const auto& [id, centre] : std::vector<std::pair<std::string, Eigen::Vector3d>>{{"a", {0, 0, 0}}, {"empty", {0, 0, 0}}, {"b", {2, 1, 0}}})
		{
			auto structure = std::make_unique<GenericAnatomicalStructure>(id);
			if (id != "empty")
				structure->meshes().set("mesh", ellipsoid(centre, 8, 12));
			addTips(*structure, ScaledIso3(Eigen::Vector3d::Zero()), centre);
			fixed->addAnatomicalStructure(std::move(structure));
		}
		fixed->setFocus(0);
		ASC2D3DRegistration alg(*views, *fixed, nullptr);
		ASSERT_TRUE(alg.optimizer);
		alg.optimizer->maxEvaluations = 40;
		RunRecorder recorder;
		alg.meshRegistration->xrayRegistration().nestedIndex.signalValueChanged.connect(
			[&] { recorder.levels.push_back(alg.meshRegistration->xrayRegistration().nestedIndex.value()); });
		const ScaledIso3 initial = alg.evaluator->currentDeformation.linearPart;
		const double before = *alg.costFunctionValue();
		alg.compute();
		EXPECT_EQ(alg.status(), Algorithm::Success);
		// Sweeps over both structures, each with a run on the coarse level and one on the fine,
		// until they settle (here, with so few evaluations, not before the last), then rounds
		// of one run per structure on the fine level.
		const std::size_t sweepRuns = recorder.levels.size();
		EXPECT_EQ(sweepRuns % 4, 0u);
		EXPECT_GE(sweepRuns, 8u);
		EXPECT_LE(sweepRuns, static_cast<std::size_t>(4 * ASC2D3DRegistration::maxSweeps));
		for (std::size_t i = 0; i < sweepRuns; ++i)
			EXPECT_EQ(recorder.levels[i], i % 2 == 0 ? 1 : 0) << i;
		const int polishRuns = recorder.runs() - static_cast<int>(sweepRuns);
		EXPECT_EQ(polishRuns % 2, 0);
		EXPECT_GE(polishRuns, 2);
		EXPECT_LE(polishRuns, 2 * ASC2D3DRegistration::maxPolishRounds);
		// "b" was fitted last and stays focused.
		EXPECT_EQ(fixed->focus(), 2);
		// Back to "a": its initial pose again. Its cost differs from the first, since "b" now
		// stands in the synthetic radiographs where its fit left it.
		fixed->setFocus(0);
		const ScaledIso3& again = alg.evaluator->currentDeformation.linearPart;
		EXPECT_EQ(again.translation, initial.translation);
		EXPECT_EQ(again.rotation, initial.rotation);
		EXPECT_EQ(again.scale, initial.scale);
		EXPECT_EQ(again.center, initial.center);
		EXPECT_NE(*alg.costFunctionValue(), before);
		// Focusing the structure without meshes leaves the mesh registration as it was.
		Mesh* rendered = alg.meshRegistration->syntheticCT().mesh();
		fixed->setFocus(1);
		EXPECT_FALSE(alg.isPrepared());
		EXPECT_EQ(alg.meshRegistration->syntheticCT().mesh(), rendered);
	}
}

TEST(ASC2D3DRegistration, CostValueWithoutOptimisationOrCostFunction)
{
	auto views = CT::makeXRayViews(*ellipsoid(), orthogonalViews(32), 32, 32);
	auto fixed = oneStructure("bone", ellipsoid());
	ASC2D3DRegistration alg(*views, *fixed, nullptr);
	ASSERT_TRUE(alg.costFunctionValue().has_value());
	alg.parameterOptimization = std::make_unique<ParameterOptimization>(nullptr, nullptr);
	EXPECT_EQ(alg.costFunctionValue(), 0.0);
	alg.optimizer.reset();
	alg.parameterOptimization.reset();
	EXPECT_FALSE(alg.costFunctionValue().has_value());
}

TEST(ASC2D3DRegistration, FocusFollowingResetsAndClearingIsRefused)
{
	auto views = CT::makeXRayViews(*ellipsoid(), orthogonalViews(32), 32, 32);
	auto fixed = makeCollection({});
	for (const char* id : {"a", "b"})
	{
		auto structure = std::make_unique<GenericAnatomicalStructure>(id);
		structure->meshes().set("mesh", ellipsoid({0, 0, 0}, 8, 12));
		addTips(*structure);
		fixed->addAnatomicalStructure(std::move(structure));
	}
	fixed->setFocus(0);
	ASC2D3DRegistration alg(*views, *fixed, nullptr);
	ASSERT_EQ(alg.status(), Algorithm::Success);

	fixed->setFocus(1);
	EXPECT_EQ(alg.modelCollection()->focus(), 1);
	const ScaledIso3 initial = alg.evaluator->currentDeformation.linearPart;
	alg.evaluator->currentDeformation.linearPart.translation += Eigen::Vector3d(5, 0, 0);
	alg.shapeCoefficients.assign(2, 1.0);

	Log::CaptureSink log;
	fixed->setFocus(-1);
	EXPECT_TRUE(log.contains(Log::Error, "", "No focused anatomical structure"));
	EXPECT_EQ(alg.evaluator->currentDeformation.linearPart.translation, initial.translation + Eigen::Vector3d(5, 0, 0));
	EXPECT_EQ(alg.shapeCoefficients.size(), 2u);
	// Unprepared: a large finite cost, reported once per identifier.
	EXPECT_EQ(alg.costFunctionValue(), ASC2D3DRegistration::unpreparedCost);
	EXPECT_EQ(alg.costFunctionValue(), ASC2D3DRegistration::unpreparedCost);
	EXPECT_EQ(log.count(Log::Error), 2);

	fixed->setFocus(1);
	EXPECT_EQ(alg.evaluator->currentDeformation.linearPart.translation, initial.translation);
}

TEST(ASC2D3DRegistration, UnusableInputIsRefused)
{
	auto mesh = ellipsoid({0, 0, 0}, 8, 12);
	auto good = CT::makeXRayViews(*mesh, orthogonalViews(16), 16, 16);
	auto single = CT::makeXRayViews(*mesh, {orthogonalViews(16)[0]}, 16, 16);
	auto unprojected = CT::makeXRayViews(*mesh, orthogonalViews(16), 16, 16);
	unprojected->components().remove<CT::XRayProjectionComponent>();
	// Views that cannot be used: a pixel not finite, a view that shows nothing (constant) beside
	// one that shows the bone, views all infinite, two views from one projection.
	const auto spoilt = [&](const std::function<void(SharedImageSet&)>& spoil) {
		std::shared_ptr<SharedImageSet> views = CT::makeXRayViews(*mesh, orthogonalViews(16), 16, 16);
		spoil(*views);
		return views;
	};
	const auto pixels = [](SharedImageSet& views, int view) { return views.get(view)->mem()->typed<float>()->pointer(); };
	auto nanPixel = spoilt([&](SharedImageSet& v) { pixels(v, 1)[100] = std::nanf(""); });
	auto blank = spoilt([&](SharedImageSet& v) { std::fill_n(pixels(v, 1), 256, 0.0f); });
	auto constant = spoilt([&](SharedImageSet& v) { std::fill_n(pixels(v, 0), 256, 4.0f); });
	auto infinite = spoilt([&](SharedImageSet& v) { std::fill_n(pixels(v, 1), 256, INFINITY); });
	auto bothBlank = spoilt([&](SharedImageSet& v) { std::fill_n(pixels(v, 0), 256, 0.0f); std::fill_n(pixels(v, 1), 256, 0.0f); });
	auto oneProjection = spoilt([](SharedImageSet& v) {
		auto& p = v.components().get<CT::XRayProjectionComponent>()->projections;
		p[1] = p[0];
	});
	// Views that do not see the bone: view 1's projection moved 10,000 pixels aside, or turned
	// so that the bone lies behind its source.
	auto offDetector = spoilt([](SharedImageSet& v) {
		auto& p = v.components().get<CT::XRayProjectionComponent>()->projections;
		Eigen::Matrix3d aside = Eigen::Matrix3d::Identity();
		aside(0, 2) = 10000.0;
		p[1] = aside * p[1];
	});
	auto behindSource = spoilt([](SharedImageSet& v) { v.components().get<CT::XRayProjectionComponent>()->projections[1].row(2) *= -1.0; });

	struct Case
	{
		const char* name;
		SharedImageSet* views;
		bool focus;
		bool foreignModel;
		const char* message;
	};
	const std::vector<Case> cases = {
		{"one view", single.get(), true, false, "At least two X-ray views are needed"},
		{"no projections", unprojected.get(), true, false, "The X-ray views carry no projection matrix per image"},
		{"no focus", good.get(), false, false, "No focused anatomical structure"},
		{"failed initial registration", good.get(), true, true, "Initial registration failed"},
		{"a pixel not finite", nanPixel.get(), true, false, "X-ray view 1: its image is not finite (1 of its 256 pixels is NaN or infinite)"},
		{"a view blank", blank.get(), true, false,
			"Only 1 of the 2 X-ray views can be used, at least two are needed: X-ray view 1: its image is constant (every pixel is 0): it shows nothing"},
		{"a view constant", constant.get(), true, false,
			"Only 1 of the 2 X-ray views can be used, at least two are needed: X-ray view 0: its image is constant (every pixel is 4): it shows nothing"},
		{"a view infinite", infinite.get(), true, false, "X-ray view 1: its image is not finite (256 of its 256 pixels are NaN or infinite)"},
		{"both views blank", bothBlank.get(), true, false,
			"Only 0 of the 2 X-ray views can be used, at least two are needed: X-ray view 0: its image is constant (every pixel is 0): it shows "
			"nothing; X-ray view 1: its image is constant (every pixel is 0): it shows nothing"},
		{"one projection twice", oneProjection.get(), true, false, "X-ray view 1: its projection matrix is the same as view 0's: there is no depth between the two views"},
		{"a view off its detector", offDetector.get(), true, false,
			"Only 1 of the 2 X-ray views can be used, at least two are needed: X-ray view 1: the anatomy falls off its detector (its nearest point 9990 "
			"pixels beyond the edge): the view does not see it"},
		{"a view behind its source", behindSource.get(), true, false,
			"Only 1 of the 2 X-ray views can be used, at least two are needed: X-ray view 1: the anatomy lies behind its source: the view does not see it"},
	};
	for (const Case& c : cases)
	{
		auto fixed = oneStructure("bone", ellipsoid({0, 0, 0}, 8, 12));
		if (!c.focus)
			fixed->setFocus(-1);
		// A model whose structures pair with none of the input's.
		auto model = oneStructure("other", ellipsoid({0, 0, 0}, 8, 12));
		setMode(*model->anatomicalStructure(0), 0, std::vector<Eigen::Vector3d>(static_cast<std::size_t>(model->anatomicalStructure(0)->meshes()["mesh"].value()->numberOfVertices())));
		Log::CaptureSink log;
		ASC2D3DRegistration alg(*c.views, *fixed, c.foreignModel ? model.get() : nullptr);
		EXPECT_EQ(alg.status(), Algorithm::Error) << c.name;
		EXPECT_TRUE(log.contains(Log::Error, "", c.message)) << c.name;
		EXPECT_FALSE(alg.evaluator) << c.name;
		EXPECT_FALSE(alg.optimizer) << c.name;
		EXPECT_EQ(alg.takeOutput().count(), 0) << c.name;
		EXPECT_FALSE(alg.costFunctionValue().has_value()) << c.name;
		alg.compute();
		EXPECT_TRUE(log.contains(Log::Error, "", "Missing optimizer instance")) << c.name;
		EXPECT_EQ(alg.status(), Algorithm::Error) << c.name;
	}

	// The output deleted by its new owner: nothing is written, nothing crashes.
	auto fixed = oneStructure("bone", ellipsoid({0, 0, 0}, 8, 12));
	ASC2D3DRegistration alg(*good, *fixed, nullptr);
	alg.takeOutput().clear();
	EXPECT_EQ(alg.outputCollection(), nullptr);
	Log::CaptureSink log;
	alg.compute();
	EXPECT_TRUE(log.contains(Log::Error, "", "Missing output anatomical structure, should have been generated in constructor"));
	EXPECT_EQ(alg.status(), Algorithm::Error);
	EXPECT_EQ(alg.costFunctionValue(), ASC2D3DRegistration::unpreparedCost);
	EXPECT_EQ(alg.resetCurrent(), Algorithm::Success);  // the pose alone

	// A run in progress refuses another.
	ASSERT_TRUE(alg.tryBeginRun());
	EXPECT_FALSE(alg.tryBeginRun());
	alg.endRun();
}

// Two orthogonal 128-pixel views of a known pose and shape; the fit starts 5 mm, 5 degrees and
// 5 % away with zero coefficients.
TEST(ASC2D3DRegistration, RecoversAKnownPoseAndShape)
{
	auto mean = ellipsoid();
	const std::size_t n = static_cast<std::size_t>(mean->numberOfVertices());
	std::vector<Eigen::Vector3d> mode0(n), mode1(n);
	for (std::size_t i = 0; i < n; ++i)
	{
		const Eigen::Vector3d& p = mean->vertices()[i];
		mode0[i] = Eigen::Vector3d(0.15 * p.x(), 0, 0);  // longest 3 mm
		mode1[i] = Eigen::Vector3d(0, 0, 0.2 * p.z());   // longest 2 mm
	}
	const std::vector<double> coefficients{1.0, -0.5};
	const ScaledIso3 truth(Eigen::Vector3d::Zero(), Pose::eulerToMat({5, -3, 8}), {3, -2, 4}, 1.05);

	std::vector<Eigen::Vector3d> shaped(n);
	for (std::size_t i = 0; i < n; ++i)
		shaped[i] = truth * (mean->vertices()[i] + coefficients[0] / 3.0 * mode0[i] + coefficients[1] / 2.0 * mode1[i]);
	auto truthMesh = std::make_unique<Mesh>(*mean);
	truthMesh->setGeometry(shaped, mean->faces());
	auto views = CT::makeXRayViews(*truthMesh, orthogonalViews(128), 128, 128);

	auto fixed = oneStructure("bone", std::move(truthMesh), truth);
	auto model = oneStructure("bone", std::make_unique<Mesh>(*mean));
	setMode(*model->anatomicalStructure(0), 0, mode0);
	setMode(*model->anatomicalStructure(0), 1, mode1);

	ASC2D3DRegistration alg(*views, *fixed, model.get());
	ASSERT_EQ(alg.status(), Algorithm::Success);
	ASSERT_EQ(alg.shapeCoefficients.size(), 2u);

	ScaledIso3& pose = alg.evaluator->currentDeformation.linearPart;
	pose = ScaledIso3(Eigen::Vector3d::Zero(), Pose::eulerToMat({5, -3, 8}) * Eigen::AngleAxisd(5 * pi / 180, Eigen::Vector3d(1, 1, 1).normalized()).toRotationMatrix(),
		Eigen::Vector3d(3, -2, 4) + Eigen::Vector3d(5, 0, 0), 1.05 * 1.05);
	const double start = *alg.costFunctionValue();

	// Two orthogonal views barely see a turn about the axis both detectors share (y): in parallel
	// projection the two path-length images of an ellipsoid fix all but one coupling of its x and
	// z axes, and the volume fixes that one only up to its sign; the perspective separates the
	// mirror pose by a cost of a few 1e-6, and the two modes let a fit slide along the valley
	// between them. The default Nelder-Mead ends in that valley from this start (about 16 degrees
	// off at a cost near 3e-5), with larger or smaller first steps and with restarts alike; the
	// trust-region method follows the valley to the true pose from here, though not from every
	// start 5 degrees away.
	alg.setOptimizer(std::make_shared<Optimizer>(Optimizer::Method::Bobyqa));
	ASSERT_EQ(alg.optimizer->method(), Optimizer::Method::Bobyqa);
	Log::CaptureSink log;
	alg.compute();
	EXPECT_EQ(alg.status(), Algorithm::Success);
	// A fit that found the bone says nothing of having matched nothing.
	for (const Log::Entry& e : log.entries())
		EXPECT_EQ(e.message.find("matched nothing"), std::string::npos) << e.message;
	EXPECT_LE(*alg.costFunctionValue(), start);
	EXPECT_LT((pose.translation - truth.translation).norm(), 0.5);
	EXPECT_LT(Eigen::AngleAxisd(pose.rotation * truth.rotation.transpose()).angle() * 180 / pi, 0.5);
	EXPECT_NEAR(pose.scale / truth.scale, 1.0, 0.01);
	ASSERT_EQ(alg.shapeCoefficients.size(), 2u);
	EXPECT_NEAR(alg.shapeCoefficients[0], 1.0, 0.1);
	EXPECT_NEAR(alg.shapeCoefficients[1], -0.5, 0.1);

	// Resetting brings back the initial pose, which costs at least as much as the fit.
	const double fitted = *alg.costFunctionValue();
	EXPECT_EQ(alg.resetCurrent(), Algorithm::Success);
	EXPECT_GE(*alg.costFunctionValue(), fitted);
}

namespace {

// The sample's spine seen with L2 turned by 3 degrees about y through its centre and shifted by
// (-1.5, 1, -0.5) mm; L1 and L3 stand where the collection has them.
const Eigen::Affine3d movedL2 = turnedAndShifted({0, 0, 30}, Eigen::Vector3d::UnitY(), 3.0, {-1.5, 1.0, -0.5});

}

// The views show every structure, and so do the synthetic radiographs of one structure's fit:
// with everything at the truth the cost is 0 at the finest level, and along the scale it is
// lowest at the true size, for every structure. (With the focused structure alone in the
// synthetic radiographs, the normalised cross-correlation against views that show three was
// lowest near a scale of 0.97.) The coarse level, which samples where the views are averaged,
// is near 0 at the truth and lowest within 1 % of the true size.
TEST(ASC2D3DRegistration, TheCostAlongTheScaleIsLowestAtTheTrueSize)
{
	auto collection = spine();
	auto views = CT::makeXRayViews(*seenTogether(*collection, {{"L2", movedL2}}), spineViews(), 96, 96);
	collection->setFocus(0);
	ASC2D3DRegistration alg(*views, *collection, nullptr);
	ASSERT_EQ(alg.status(), Algorithm::Success);
	auto& xray = alg.meshRegistration->xrayRegistration();
	ScaledIso3& pose = alg.evaluator->currentDeformation.linearPart;
	// Focuses the structure and gives it the pose the views show, its size and shape left alone.
	const auto focusAtTruth = [&](const std::string& identifier) {
		collection->setFocus(collection->anatomicalStructureIndex(collection->anatomicalStructureByIdentifier(identifier)));
		if (identifier == "L2")
		{
			// The fit's pose turns about its centre, which it places in the structure's mesh.
			EXPECT_LT((*pose.center - Eigen::Vector3d(0, 0, 30)).norm(), 1e-9);
			pose.rotation = movedL2.linear();
			pose.translation = movedL2 * *pose.center - *pose.center;
		}
		return pose;
	};
	// L2 first, so that the others see it where the views show it.
	focusAtTruth("L2");
	alg.costFunctionValue();
	for (const char* identifier : {"L1", "L3", "L2"})
	{
		SCOPED_TRACE(identifier);
		const ScaledIso3 truth = focusAtTruth(identifier);
		for (int level : {1, 0})
		{
			xray.nestedIndex.setValue(level);
			pose = truth;
			const double atTruth = *alg.costFunctionValue();
			EXPECT_LT(atTruth, level == 0 ? 1e-6 : 1e-3) << "level " << level;
			for (double scale : {0.95, 0.97, 0.99, 0.995, 1.005, 1.01, 1.03, 1.05})
			{
				if (level == 1 && std::abs(scale - 1.0) < 0.01)
					continue;
				pose.scale = scale;
				EXPECT_GT(*alg.costFunctionValue(), atTruth + 1e-6) << "level " << level << ", scale " << scale;
			}
		}
		xray.nestedIndex.setValue(0);
		pose = truth;
		alg.costFunctionValue();
	}
}

// The whole fit on views of the sample's spine in which one structure moved: every structure
// keeps its size, the moved one is found where the views show it, the others stay put.
TEST(ASC2D3DRegistration, FitsEveryStructureOfASpineAtItsTrueSize)
{
	auto collection = spine();
	auto views = CT::makeXRayViews(*seenTogether(*collection, {{"L2", movedL2}}), spineViews(), 96, 96);
	Log::CaptureSink log;
	Algorithm* created = nullptr;
	ASSERT_TRUE(ASC2D3DRegistration::createCompatible(DataList({views.get(), collection.get()}), &created));
	std::unique_ptr<Algorithm> owner(created);
	auto& alg = dynamic_cast<ASC2D3DRegistration&>(*created);
	ASSERT_EQ(alg.status(), Algorithm::Success);
	alg.compute();
	ASSERT_EQ(alg.status(), Algorithm::Success);
	// One message per fact among those --verbose shows: the structures are set up again for every
	// sweep and round, and the number of shape models (none, for each of them) is said once.
	std::map<std::string, int> said;
	for (const Log::Entry& entry : log.entries())
		if (entry.level >= Log::Info)
			++said[entry.category + ": " + entry.message];
	for (const auto& [message, times] : said)
		EXPECT_EQ(times, 1) << message;
	EXPECT_TRUE(log.contains(Log::Info, "", "Number of shape models: 0"));
	for (const char* identifier : {"L1", "L2", "L3"})
	{
		SCOPED_TRACE(identifier);
		const bool moved = std::string(identifier) == "L2";
		const AnatomicalStructure* input = collection->anatomicalStructureByIdentifier(identifier);
		const AnatomicalStructure* fitted = alg.outputCollection()->anatomicalStructureByIdentifier(identifier);
		ASSERT_TRUE(input && fitted);
		const TestSupport::Similarity truth = TestSupport::similarityOf((moved ? movedL2.matrix() : Eigen::Matrix4d::Identity()) * input->matrixToWorld());
		const TestSupport::Similarity found = TestSupport::similarityOf(fitted->matrixToWorld());
		EXPECT_NEAR(found.s, 1.0, 0.005);
		EXPECT_LT((found.t - truth.t).norm(), moved ? 0.3 : 0.2) << found.t.transpose();
		// Both views look across z: a turn about z barely shows in either (a structure fitted
		// before L2, which its views show elsewhere, may settle a degree or two off about it).
		// Turns about x and y show.
		const Eigen::AngleAxisd off(found.r * truth.r.transpose());
		const Eigen::Vector3d degrees = off.angle() * 180.0 / pi * off.axis();
		EXPECT_LT(degrees.head<2>().norm(), 0.5) << degrees.transpose();
		if (moved)
		{
			EXPECT_LT(off.angle() * 180.0 / pi, 0.5) << degrees.transpose();
		}
	}
}

// Two views of pure noise show no bone: each view, judged on its own against the bone's
// radiograph, is named with its figure, and with no view left the fitting is refused. (Once the
// fit ran on them and only its average over the views was judged.)
TEST(ASC2D3DRegistration, ViewsOfNoiseAreNamedAndRefused)
{
	constexpr int side = 48;
	auto fixed = oneStructure("bone", ellipsoid({0, 0, 0}, 12, 24));
	auto views = CT::makeXRayViews(*fixed->anatomicalStructure(0)->meshes()["mesh"].value(), orthogonalViews(side), side, side);
	std::mt19937 random(47);
	std::uniform_real_distribution<float> noise(0.0f, 40.0f);
	for (int view = 0; view < 2; ++view)
	{
		float* pixels = views->get(view)->mem()->typed<float>()->pointer();
		std::generate_n(pixels, side * side, [&] { return noise(random); });
	}
	Log::CaptureSink log;
	ASC2D3DRegistration alg(*views, *fixed, nullptr);
	EXPECT_EQ(alg.status(), Algorithm::Error);
	EXPECT_FALSE(alg.optimizer);
	int named = 0;
	for (const Log::Entry& e : log.entries())
		if (e.level == Log::Error && e.message.rfind("Only 0 of the 2 X-ray views can be used, at least two are needed: ", 0) == 0)
		{
			++named;
			for (const char* view : {"X-ray view 0: it matches nothing of the anatomy", "X-ray view 1: it matches nothing of the anatomy"})
				EXPECT_NE(e.message.find(view), std::string::npos) << e.message;
		}
	EXPECT_EQ(named, 1);
}
