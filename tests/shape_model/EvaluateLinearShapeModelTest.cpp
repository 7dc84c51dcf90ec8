// Evaluation of a shape model by coefficients: scaling, gaps and surplus coefficients, focus
// changes, the output's life and the compatibility test.
#include "ShapeModelTestSupport.h"

#include "shape_model/EvaluateLinearShapeModel.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/image/SharedImageSet.h"

using namespace Talvenor;
using namespace ShapeModelTest;

namespace {

const std::vector<Eigen::Vector3d> mode0 = {{4, 0, 0}, {0, 2, 0}, {0, 0, 1}, {1, 1, 0}};  // longest: 4
const std::vector<Eigen::Vector3d> small = {{0.5, 0, 0}, {0, 0.25, 0}, {0, 0, 0.1}, {0, 0, 0}};  // longest: 0.5

std::vector<Eigen::Vector3d> unit(int axis)
{
	return std::vector<Eigen::Vector3d>(4, Eigen::Vector3d::Unit(axis));
}

}

class EvaluateLinearShapeModelTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		model = makeCollection(specs({"A", "B"}), "model");
		// Only A gets a mode; B stays without one, so that tests can move the focus to a structure
		// that has nothing to apply.
		setMode(*model->anatomicalStructure(0), 0, mode0);
		model->setFocus(0);
		// Taken before any evaluation, and from structure 0 only; moved() measures against these
		// positions.
		original = worldVertices(mesh(*model));
	}

	static const Mesh& mesh(const AnatomicalStructureCollection& c, int structure = 0)
	{
		return *c.anatomicalStructure(structure)->meshes()["mesh"].value();
	}

	// Output vertex k minus the model's vertex k.
	std::vector<Eigen::Vector3d> moved(const EvaluateLinearShapeModel& e) const
	{
		// Reads structure 0 whatever the focus is, and needs an output that still exists. Vertices
		// are paired by index, so the output must keep the model's vertex order.
		std::vector<Eigen::Vector3d> out = worldVertices(mesh(*e.output()));
		for (std::size_t k = 0; k < out.size(); ++k)
			out[k] -= original[k];
		return out;
	}

	// Checks a = factor * b vertex by vertex; a factor of 0 therefore says that nothing moved. The
	// size check comes first because a shorter b would be read past its end.
	static void expectNear(const std::vector<Eigen::Vector3d>& a, const std::vector<Eigen::Vector3d>& b, double factor)
	{
		ASSERT_EQ(a.size(), b.size());
		for (std::size_t k = 0; k < a.size(); ++k)
			EXPECT_LT((a[k] - factor * b[k]).norm(), 1e-12) << "vertex " << k << ": " << a[k].transpose() << " vs " << (factor * b[k]).transpose();
	}

	std::unique_ptr<GenericASC> model;
	std::vector<Eigen::Vector3d> original;
	Log::CaptureSink log;
};

TEST_F(EvaluateLinearShapeModelTest, ScalingModesAndTheCachedNormaliser)
{
	EvaluateLinearShapeModel e(*model, nullptr);
	int computed = 0;
	e.signalComputed.connect([&] { ++computed; });

	e.compute();
	EXPECT_EQ(computed, 1) << "empty coefficients still evaluate";
	expectNear(moved(e), mode0, 0.0);

	e.coefficients.setValue({2.0});
	e.compute();
	expectNear(moved(e), mode0, 2.0);

	// Refers to the entry stored in the model, where the evaluation keeps its normaliser. The last
	// check looks the key up again, because take() removes this entry further down.
	auto& entry = model->anatomicalStructure(0)->deformations()["pca_0"];
	const std::string cache = "max_displacment_mesh_deformation_mesh";
	// Two evaluations without scaling have run by now, and neither may have left a normaliser
	// behind.
	EXPECT_FALSE(entry.attributes().hasParam(cache));
	e.scalingMode.setValue(EvaluateLinearShapeModel::MaxDisplacement);
	e.compute();
	// The coefficient is still 2.0 and the longest displacement of mode0 is 4, so the factor is
	// 2.0 / 4 = 0.5.
	expectNear(moved(e), mode0, 0.5);
	EXPECT_EQ(entry.attributes().param<double>(cache), std::optional<double>(4.0));
	// Written once, read from then on.
	entry.modify([&](Properties& p) { p.setParam(cache, 8.0); });
	e.compute();
	// 2.0 / 8 = 0.25 shows that the planted value was used; measuring the mode again would have
	// given 0.5.
	expectNear(moved(e), mode0, 0.25);

	// A fresh mode whose longest displacement is below 1 keeps normaliser 1.
	model->anatomicalStructure(0)->deformations().take("pca_0");
	setMode(*model->anatomicalStructure(0), 0, small);
	e.compute();
	// Dividing by the longest displacement 0.5 would give a factor of 4; with the normaliser held
	// at 1 it stays 2.0.
	expectNear(moved(e), small, 2.0);
	EXPECT_EQ(model->anatomicalStructure(0)->deformations()["pca_0"].attributes().param<double>(cache), std::optional<double>(1.0));
}

TEST_F(EvaluateLinearShapeModelTest, GapsAndSurplusCoefficients)
{
	struct Case
	{
		std::string name;
		std::vector<int> modes;      // indices present (each mode i moves along axis i % 3 by i + 1)
		int coefficients;            // all 1.0
		// One error for each coefficient that is not applied: 7 coefficients on 5 modes give 2,
		// and 4 coefficients with mode 2 absent also give 2, for modes 2 and 3.
		int errors;                  // "Not enough PCA coefficients"
		// Modes count only up to the first gap: in the last case mode 3 is present but is not
		// applied, because mode 2 is missing.
		std::vector<int> applied;
	};
	const Case cases[] = {
		{"all present", {0, 1, 2}, 3, 0, {0, 1, 2}},
		{"surplus", {0, 1, 2, 3, 4}, 7, 2, {0, 1, 2, 3, 4}},
		{"gap in the middle", {0, 1, 3}, 4, 2, {0, 1}},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto m = makeCollection(specs({"A"}), "model");
		for (int i : c.modes)
		{
			auto d = unit(i % 3);
			for (auto& v : d)
				v *= i + 1;
			setMode(*m->anatomicalStructure(0), i, d);
		}
		m->setFocus(0);
		EvaluateLinearShapeModel e(*m, nullptr);
		e.coefficients.setValue(std::vector<double>(static_cast<std::size_t>(c.coefficients), 1.0));
		// Each case counts its own errors, so those of the case before must go first.
		log.clear();
		e.compute();
		int errors = 0;
		for (const auto& entry : log.entries())
			errors += entry.level == 4 && entry.message == "Not enough PCA coefficients";
		EXPECT_EQ(errors, c.errors);
		// Sum of the applied modes, each with coefficient 1. For the surplus case: x = 1 + 4, y =
		// 2 + 5, z = 3, so (5, 7, 3). For the gap it is (1, 2, 0); had mode 3 been applied, x
		// would be 5.
		Eigen::Vector3d expected = Eigen::Vector3d::Zero();
		for (int i : c.applied)
			expected[i % 3] += i + 1;
		const auto shape = worldVertices(mesh(*e.output()));
		const auto before = worldVertices(mesh(*m));
		for (std::size_t k = 0; k < shape.size(); ++k)
			EXPECT_LT((shape[k] - before[k] - expected).norm(), 1e-12) << k;
	}
}

TEST_F(EvaluateLinearShapeModelTest, FocusChangesResetAndTheCopyFollowsTheModel)
{
	EvaluateLinearShapeModel e(*model, nullptr);
	for (const AnatomicalStructure* s : std::as_const(*e.output()).anatomicalStructures())
		EXPECT_EQ(s->deformations().size(), 0u) << "the copy holds no modes";
	EXPECT_TRUE(model->anatomicalStructure(0)->deformations().has("pca_0"));

	e.coefficients.setValue({1.0});
	e.compute();
	EXPECT_EQ(e.currentDeformation.meshDeformations.size(), 1u);
	// Coefficients and accumulated displacements belong to the structure that was focused, so both
	// must be dropped when the focus moves.
	model->setFocus(1);
	EXPECT_TRUE(e.coefficients.value().empty());
	EXPECT_TRUE(e.currentDeformation.meshDeformations.empty());
	EXPECT_EQ(e.output()->focus(), 1);
	e.output()->setFocus(0);
	EXPECT_EQ(model->focus(), 0) << "the link works both ways";
}

TEST_F(EvaluateLinearShapeModelTest, RefusesWhatWouldCrashOrCorrupt)
{
	EvaluateLinearShapeModel e(*model, nullptr);
	e.coefficients.setValue({1.0});

	model->setFocus(-1);
	// Set again because the focus change empties the list; with no coefficients, an unmoved output
	// would prove nothing.
	e.coefficients.setValue({1.0});
	EXPECT_NO_THROW(e.compute());
	EXPECT_TRUE(log.contains(4, "", "No focused anatomical structure; focus one of the structures that hold modes: 'A'"));
	EXPECT_EQ(e.status(), 1) << "nothing evaluated is no success";
	expectNear(moved(e), mode0, 0.0);

	// A mode of the wrong length is skipped; the other modes still apply.
	model->setFocus(0);
	// Becomes pca_1 with three displacements for a mesh of four vertices.
	setMode(*model->anatomicalStructure(0), 1, {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}});
	e.coefficients.setValue({1.0, 1.0});
	e.compute();
	// The status goes back to 0 after the failure above: a skipped mode only warns and does not
	// fail the evaluation.
	EXPECT_EQ(e.status(), 0);
	EXPECT_TRUE(log.contains(3, "", "Skipping mode 1 of mesh mesh: 3 displacements for 4 vertices"));
	expectNear(moved(e), mode0, 1.0);

	// An accumulated list of another length starts again from zero.
	e.currentDeformation.meshDeformations.at("mesh").displacements->resize(7, Eigen::Vector3d::Ones());
	// resize() kept the first four entries, which still hold mode0 from the last evaluation.
	// Adding to them would give a factor of 2, so the 1.0 below shows that the sum restarted from
	// zero.
	e.coefficients.setValue({1.0});
	e.compute();
	EXPECT_TRUE(log.contains(3, "", "Resizing displacements"));
	expectNear(moved(e), mode0, 1.0);

	// Unknown scaling modes read from a configuration are refused; the rest is read.
	Properties p;
	p.setParam("scalingMode", "7");
	p.setParam("coefficients", "1.0,-0.5");
	e.configure(&p);
	EXPECT_TRUE(log.contains(4, "", "Unknown scaling mode: 7"));
	EXPECT_EQ(e.scalingMode.value(), EvaluateLinearShapeModel::NoScaling);
	EXPECT_EQ(e.coefficients.value(), (std::vector<double>{1.0, -0.5}));
}

// The structures an evaluation can work on are those holding modes, in index order; a model whose
// modes lie in the collection itself has none, and its evaluation without focus says so. The
// factory's description of the shape model input gives the same structures for the command line
// to focus.
TEST_F(EvaluateLinearShapeModelTest, TheStructuresToFocusAreThoseHoldingModes)
{
	auto three = makeCollection(specs({"C", "A", "B"}), "model");
	EXPECT_EQ(structuresWithModes(*three), std::vector<std::string>{});
	// Modes go to index 2 before index 0, and the identifiers are not in alphabetical order, so
	// the expected C, B can only come from walking the structures by index.
	setMode(*three->anatomicalStructure(2), 0, mode0);
	// C gets pca_1 without a pca_0; it counts as holding modes all the same.
	setMode(*three->anatomicalStructure(0), 1, mode0);
	EXPECT_EQ(structuresWithModes(*three), (std::vector<std::string>{"C", "B"}));
	EvaluateLinearShapeModel both(*three, nullptr);
	both.compute();
	EXPECT_TRUE(log.contains(4, "", "No focused anatomical structure; focus one of the structures that hold modes: 'C', 'B'"));

	auto collectionOnly = makeCollection(specs({"A"}), "model");
	// Enough for isShapeModel(), but it leaves no structure worth focusing, so the error must not
	// offer one.
	collectionOnly->deformations()["pca_0"] = AnatomicalStructureDeformation(ScaledIso3(std::nullopt));
	ASSERT_TRUE(isShapeModel(*collectionOnly));
	EXPECT_EQ(structuresWithModes(*collectionOnly), std::vector<std::string>{});
	EvaluateLinearShapeModel none(*collectionOnly, nullptr);
	none.compute();
	EXPECT_EQ(none.status(), 1);
	EXPECT_TRUE(log.contains(4, "", "No focused anatomical structure; no structure of the model holds modes"));
}

TEST_F(EvaluateLinearShapeModelTest, TheOutputsLife)
{
	// A given output is deformed in place and never handed out.
	auto given = makeCollection(specs({"A", "B"}), "given");
	{
		EvaluateLinearShapeModel e(*model, given.get());
		// This output belongs to the caller; handing it out as well would give it two owners.
		EXPECT_EQ(e.takeOutput().size(), 0);
		e.coefficients.setValue({1.0});
		e.compute();
		expectNear(moved(e), mode0, 1.0);
		int changed = 0;
		// Connected after the first evaluation, so that just the second is counted: one change
		// signal for one compute().
		given->signalChanged.connect([&] { ++changed; });
		e.compute();
		EXPECT_EQ(changed, 1);

		// Deleted by its owner: the evaluation forgets it and still sums.
		given.reset();
		// The evaluation must notice the deletion and return null instead of a dangling pointer.
		EXPECT_EQ(e.output(), nullptr);
		int computed = 0;
		e.signalComputed.connect([&] { ++computed; });
		e.compute();
		EXPECT_EQ(computed, 1);
	}

	// The own copy is handed out once; deleted later, it is forgotten too.
	EvaluateLinearShapeModel e(*model, nullptr);
	OwningDataList out = e.takeOutput();
	ASSERT_EQ(out.size(), 1);
	// Only the ownership moves: the evaluation goes on pointing at the same object and deforming
	// it.
	EXPECT_EQ(out[0], e.output());
	EXPECT_EQ(e.takeOutput().size(), 0);
	// The list owns its items, so clearing it deletes the output.
	out.clear();
	EXPECT_EQ(e.output(), nullptr);
	// No expectation follows; the focus link and the evaluation merely have to run without
	// touching the deleted output.
	model->setFocus(1);
	e.compute();

	// And so is the model.
	auto shortLived = makeCollection(specs({"A"}), "model");
	setMode(*shortLived->anatomicalStructure(0), 0, mode0);
	EvaluateLinearShapeModel orphan(*shortLived, nullptr);
	shortLived.reset();
	EXPECT_EQ(orphan.model(), nullptr);
	EXPECT_NO_THROW(orphan.compute());
	EXPECT_TRUE(log.contains(4, "", "No shape model"));
}

TEST_F(EvaluateLinearShapeModelTest, CreateCompatible)
{
	auto plain = makeCollection(specs({"A"}));
	auto prefixed = makeCollection(specs({"A"}));
	// The prefix alone decides; what follows it need not be a number.
	prefixed->anatomicalStructure(0)->deformations()["pca_anything"] = AnatomicalStructureDeformation(ScaledIso3(std::nullopt));
	auto collectionLevel = makeCollection(specs({"A"}));
	collectionLevel->deformations()["pca_0"] = AnatomicalStructureDeformation(ScaledIso3(std::nullopt));
	auto other = makeCollection(specs({"A"}));
	SharedImageSet images;

	struct Case
	{
		std::string name;
		// Plain pointers: the collections and the image set stay owned by the test and may appear
		// in several cases.
		std::vector<Data*> items;
		bool compatible;
	};
	const Case cases[] = {
		{"no mode key", {plain.get()}, false},
		{"a key beginning with pca_", {prefixed.get()}, true},
		{"collection-level mode", {collectionLevel.get()}, true},
		{"model and output", {model.get(), other.get()}, true},
		{"output first", {other.get(), model.get()}, false},
		{"three collections", {model.get(), other.get(), plain.get()}, false},
		{"collection and image", {model.get(), &images}, false},
		{"nothing", {}, false},
	};
	for (const auto& c : cases)
	{
		DataList list;
		for (Data* d : c.items)
			list.add(d);
		// With a null second argument the call only answers the question and builds nothing.
		EXPECT_EQ(EvaluateLinearShapeModel::createCompatible(list, nullptr), c.compatible) << c.name;
	}
	DataList two;
	two.add(model.get());
	two.add(other.get());
	Algorithm* made = nullptr;
	ASSERT_TRUE(EvaluateLinearShapeModel::createCompatible(two, &made));
	// The algorithm arrives as a raw pointer that the caller has to delete.
	std::unique_ptr<Algorithm> owned(made);
	// The second collection of the list becomes the given output, which is why the order of the
	// two matters in the cases above.
	EXPECT_EQ(dynamic_cast<EvaluateLinearShapeModel*>(made)->output(), other.get());
}
