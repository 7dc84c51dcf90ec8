// Weighted averages of pointwise, structure and collection deformations.
#include "deformation/AverageDeformations.h"
#include "tests/deformation/DeformationTestSupport.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <limits>

using namespace DeformationTest;
using Displacements = std::vector<Eigen::Vector3d>;

namespace {

const Displacements d3 = {{1, 0, 0}, {0, 2, 0}, {0, 0, -4}};
const ScaledIso3 turn(Eigen::Vector3d(1, 2, 0), rotationAbout({1, 1, 0}, 0.5), Eigen::Vector3d(0.5, -1, 2), 1.3);

Displacements scaled(const Displacements& d, double f)
{
	Displacements out;
	for (const auto& v : d)
		out.push_back(f * v);
	return out;
}

void expectDisplacementsNear(const Displacements& a, const Displacements& b, double tol)
{
	EXPECT_LT(largestDistance(a, b), tol);
}

// Where a pointwise deformation takes the given world points.
std::vector<Eigen::Vector3d> moved(const Pointwise& d, const std::vector<Eigen::Vector3d>& points)
{
	std::vector<Eigen::Vector3d> out;
	for (std::size_t i = 0; i < points.size(); ++i)
		out.push_back(d.linearPart * Eigen::Vector3d(points[i] + (d.displacements ? (*d.displacements)[i] : Eigen::Vector3d::Zero())));
	return out;
}

Displacements smallField(std::size_t n)
{
	Displacements d;
	for (std::size_t i = 0; i < n; ++i)
		d.push_back(Eigen::Vector3d(0.1 * std::sin(double(i)), 0.2 * std::cos(double(i)), 0.05 * double(i % 3)));
	return d;
}

}

TEST(AveragePointwiseDeformations, WeightsAreUsedAsGiven)
{
	const Pointwise displaced(ScaledIso3(std::nullopt), d3);
	const Pointwise plain(ScaledIso3(std::nullopt), std::nullopt);

	const Pointwise half = averageDeformations({displaced, plain}, std::vector<double>{0.5, 0.5}, std::monostate());
	ASSERT_TRUE(half.displacements);
	expectDisplacementsNear(*half.displacements, scaled(d3, 0.5), 1e-15);

	const Pointwise twice = averageDeformations({displaced, displaced}, std::vector<double>{1.0, 1.0}, std::monostate());
	expectDisplacementsNear(*twice.displacements, scaled(d3, 2.0), 1e-15);

	// One input, no weights, no reference: its displacements and its linear part come back.
	const Pointwise one = averageDeformations({Pointwise(turn, d3)}, std::nullopt, std::monostate());
	expectDisplacementsNear(*one.displacements, d3, 1e-15);
	EXPECT_LT((one.linearPart.toMatrix() - turn.toMatrix()).norm(), 1e-12);

	// No input carries displacements: the result carries none.
	EXPECT_FALSE(averageDeformations({plain, plain}, std::nullopt, std::monostate()).displacements);
}

TEST(AveragePointwiseDeformations, RefitKeepsWhereTheReferencePointsGo)
{
	// A mesh and a graph placed by non-identity matrices: the refit works on their world points.
	auto mesh = sphereMesh(3, 5, 4.0, Eigen::Vector3d(1, 0, 0));
	mesh->setMatrixToWorld(pose(0.7, {0, 1, 1}, {5, -3, 2}));
	Graph graph;
	for (int i = 0; i < 7; ++i)
		graph.addNode(Eigen::Vector3d(i, i * i * 0.1, -i));
	graph.setMatrixToWorld(pose(-0.4, {1, 0, 0}, {0, 2, 2}));
	std::vector<Eigen::Vector3d> meshPoints, graphPoints;
	for (const auto& v : mesh->vertices())
		meshPoints.push_back(toWorld(mesh->matrixToWorld(), v));
	graph.forEachNode([&](const Graph::NodeInfo& node) { graphPoints.push_back(toWorld(graph.matrixToWorld(), node.position)); });

	const struct
	{
		ReferenceGeometry reference;
		const std::vector<Eigen::Vector3d>* points;
	} cases[] = {{mesh.get(), &meshPoints}, {&graph, &graphPoints}};
	for (const auto& c : cases)
	{
		const Pointwise input(turn, smallField(c.points->size()));
		const Pointwise plain = averageDeformations({input}, std::nullopt, std::monostate());
		const Pointwise refitted = averageDeformations({input}, std::nullopt, c.reference);
		ASSERT_TRUE(refitted.displacements);
		// The linear part is the fit, no longer the average...
		EXPECT_GT((refitted.linearPart.toMatrix() - plain.linearPart.toMatrix()).norm(), 1e-6);
		// ...and the reference points still land where the average takes them.
		EXPECT_LT(largestDistance(moved(refitted, *c.points), moved(plain, *c.points)), 1e-9);
	}

	// A translation needs no displacement after the refit.
	const Displacements shift(meshPoints.size(), Eigen::Vector3d(1, 2, 3));
	const Pointwise translated = averageDeformations({Pointwise(ScaledIso3(std::nullopt), shift)}, std::nullopt, mesh.get());
	EXPECT_LT(translated.displacements->front().norm(), 1e-12);
	EXPECT_LT(((translated.linearPart * meshPoints[2]) - (meshPoints[2] + Eigen::Vector3d(1, 2, 3))).norm(), 1e-12);
}

TEST(AveragePointwiseDeformations, RefusesInputsItCannotHandle)
{
	const Pointwise displaced(turn, d3);
	Log::CaptureSink capture;

	// Weight lists of another length or with non-finite values: the identity, one message each.
	for (const std::vector<double>& weights : {std::vector<double>{1.0}, std::vector<double>{0.5, 0.5, 0.5}, std::vector<double>{0.5, std::numeric_limits<double>::quiet_NaN()}})
	{
		capture.clear();
		const Pointwise refused = averageDeformations({displaced, displaced}, weights, std::monostate());
		EXPECT_FALSE(refused.displacements);
		EXPECT_EQ(refused.linearPart.toMatrix(), Eigen::Matrix4d::Identity());
		EXPECT_EQ(capture.count(Log::Error), 1);
	}

	// Displacement lists of different lengths: no displacements, the linear parts still averaged.
	capture.clear();
	const Pointwise unequal = averageDeformations({displaced, Pointwise(turn, Displacements(5, Eigen::Vector3d::Ones()))}, std::nullopt, std::monostate());
	EXPECT_FALSE(unequal.displacements);
	EXPECT_LT((unequal.linearPart.toMatrix() - turn.toMatrix()).norm(), 1e-12);
	EXPECT_EQ(capture.count(Log::Error), 1);

	// A reference of another point count is not used.
	capture.clear();
	const PointCloud cloud(std::vector<Eigen::Vector3d>{{0, 0, 0}, {1, 0, 0}});
	const Pointwise notRefitted = averageDeformations({displaced}, std::nullopt, &cloud);
	expectDisplacementsNear(*notRefitted.displacements, d3, 1e-15);
	EXPECT_LT((notRefitted.linearPart.toMatrix() - turn.toMatrix()).norm(), 1e-12);
	EXPECT_EQ(capture.count(Log::Warning), 1);
	EXPECT_EQ(capture.count(Log::Error), 0);

	// A null reference counts as none.
	const Mesh* none = nullptr;
	expectDisplacementsNear(*averageDeformations({displaced}, std::nullopt, none).displacements, d3, 1e-15);
}

TEST(AverageStructureDeformations, KeysAndKeypoints)
{
	AnatomicalStructureDeformation first(translation({2, 0, 0}));
	first.meshDeformations.insert_or_assign("m", Pointwise(ScaledIso3(std::nullopt), d3));
	first.keypointDeformations.insert_or_assign("both", std::make_pair(Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 2, 0)));
	first.keypointDeformations.insert_or_assign("one", std::make_pair(Eigen::Vector3d(4, 4, 4), Eigen::Vector3d(0, 0, 6)));
	AnatomicalStructureDeformation second(translation({0, 0, 0}));
	second.keypointDeformations.insert_or_assign("both", std::make_pair(Eigen::Vector3d(3, 0, 0), Eigen::Vector3d(0, 2, 0)));

	// No weights: a keypoint held by one input keeps its position and half its displacement; the
	// mesh key held by one input is present, the other counting as the average transform.
	const AnatomicalStructureDeformation average = averageDeformations({first, second}, std::nullopt, nullptr);
	EXPECT_LT((average.linearPart * Eigen::Vector3d::Zero() - Eigen::Vector3d(1, 0, 0)).norm(), 1e-12);
	EXPECT_EQ(average.keypointDeformations.at("one").first, Eigen::Vector3d(4, 4, 4));
	EXPECT_EQ(average.keypointDeformations.at("one").second, Eigen::Vector3d(0, 0, 3));
	EXPECT_EQ(average.keypointDeformations.at("both").first, Eigen::Vector3d(2, 0, 0));
	ASSERT_TRUE(average.meshDeformations.count("m"));
	expectDisplacementsNear(*average.meshDeformations.at("m").displacements, scaled(d3, 0.5), 1e-15);
	// Relative to the average: first's entry is translation(1), second's the identity.
	EXPECT_LT((average.meshDeformations.at("m").linearPart * Eigen::Vector3d::Zero() - Eigen::Vector3d(0.5, 0, 0)).norm(), 1e-12);

	// Weights 1 and 1: keypoint displacements are divided by their sum, others are not.
	const AnatomicalStructureDeformation doubled = averageDeformations({first, first}, std::vector<double>{1.0, 1.0}, nullptr);
	EXPECT_EQ(doubled.keypointDeformations.at("both").second, Eigen::Vector3d(0, 2, 0));
	expectDisplacementsNear(*doubled.meshDeformations.at("m").displacements, scaled(d3, 2.0), 1e-15);

	// Weights summing to zero leave the keypoints out.
	Log::CaptureSink capture;
	const AnatomicalStructureDeformation zero = averageDeformations({first, second}, std::vector<double>{1.0, -1.0}, nullptr);
	EXPECT_TRUE(zero.keypointDeformations.empty());
	EXPECT_EQ(capture.count(Log::Warning), 2);
	EXPECT_EQ(capture.count(Log::Error), 0);

	// A weight list of the wrong length: the identity.
	capture.clear();
	const AnatomicalStructureDeformation refused = averageDeformations({first, second}, std::vector<double>{1.0}, nullptr);
	EXPECT_TRUE(refused.isLinear());
	EXPECT_EQ(refused.linearPart.toMatrix(), Eigen::Matrix4d::Identity());
	EXPECT_TRUE(capture.contains(Log::Error, "AnatomyPlugin.ASCDeformation", "Cannot average 2 deformations with 1 weights"));
}

TEST(AverageStructureDeformations, RefitsOnTheReferenceStructure)
{
	std::mt19937 rng(2);
	auto reference = makeStructure("S", {0, 0, 0}, rng, {true, true, false, false, false, 3, 4, 12});
	const int vertices = reference->meshes()["mesh"].value()->numberOfVertices();
	AnatomicalStructureDeformation d(translation({0, 0, 1}));
	d.meshDeformations.insert_or_assign("mesh", Pointwise(turn, smallField(std::size_t(vertices))));
	d.pointCloudDeformations.insert_or_assign("absent", Pointwise(turn, smallField(3)));
	const AnatomicalStructureDeformation refitted = averageDeformations({d}, std::nullopt, reference.get());
	const AnatomicalStructureDeformation plain = averageDeformations({d}, std::nullopt, nullptr);
	EXPECT_GT((refitted.meshDeformations.at("mesh").linearPart.toMatrix() - plain.meshDeformations.at("mesh").linearPart.toMatrix()).norm(), 1e-6);
	EXPECT_EQ(refitted.pointCloudDeformations.at("absent").linearPart.toMatrix(), plain.pointCloudDeformations.at("absent").linearPart.toMatrix());
}

TEST(AverageCollectionDeformations, IdentifiersWeightsAndNoInput)
{
	Log::CaptureSink capture;
	const ASCDeformation none = averageDeformations(std::vector<ASCDeformation>{}, std::nullopt, nullptr);
	EXPECT_TRUE(capture.contains(Log::Warning, "AnatomyPlugin.ASCDeformation", "Attempted to average zero deformations, returning identity"));
	EXPECT_TRUE(none.structureDeformations.empty());
	EXPECT_FALSE(none.linearPart.center);
	EXPECT_EQ(none.linearPart.toMatrix(), Eigen::Matrix4d::Identity());

	ASCDeformation a(translation({2, 0, 0}));
	AnatomicalStructureDeformation y{ScaledIso3(std::nullopt)};
	y.keypointDeformations.insert_or_assign("k", std::make_pair(Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(4, 0, 0)));
	a.structureDeformations.insert_or_assign("Y", y);
	const ASCDeformation b(translation({0, 2, 0}));

	// "Y" is held by one input: the average of its entry and the identity, with the weights.
	const ASCDeformation average = averageDeformations({a, b}, std::vector<double>{0.75, 0.25}, nullptr);
	EXPECT_LT((average.linearPart * Eigen::Vector3d::Zero() - Eigen::Vector3d(1.5, 0.5, 0)).norm(), 1e-12);
	ASSERT_TRUE(average.structureDeformations.count("Y"));
	EXPECT_LT((average.structureDeformations.at("Y").keypointDeformations.at("k").second - Eigen::Vector3d(3, 0, 0)).norm(), 1e-12);

	// The pointer form gives the same; a reference without "Y" still leaves the entry.
	GenericASC reference;
	const ASCDeformation viaPointers = averageDeformations(std::vector<const ASCDeformation*>{&a, &b}, std::vector<double>{0.75, 0.25}, &reference);
	EXPECT_EQ(viaPointers.structureDeformations.at("Y").keypointDeformations, average.structureDeformations.at("Y").keypointDeformations);

	capture.clear();
	const ASCDeformation refused = averageDeformations({a, b}, std::vector<double>{1.0, 1.0, 1.0}, nullptr);
	EXPECT_TRUE(refused.structureDeformations.empty());
	EXPECT_EQ(refused.linearPart.toMatrix(), Eigen::Matrix4d::Identity());
	EXPECT_EQ(capture.count(Log::Error), 1);
	EXPECT_TRUE(capture.contains(Log::Error, "AnatomyPlugin.ASCDeformation", "Cannot average 2 deformations with 3 weights"));
}
