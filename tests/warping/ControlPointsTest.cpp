// Control points of a deformation: weights, the maps F and B, group fits, inversion and the
// builders' rules for meshes, point clouds and keypoints.
#include "tests/warping/WarpTestSupport.h"

#include "host/core/Log.h"
#include "host/core/Random.h"

#include <Eigen/LU>

#include <cmath>

using namespace WarpTest;
using namespace DeformationTest;

namespace {

// The point goes through the stored float matrix in double, so the check adds no single-precision
// rounding of its own. The homogeneous 1 lets the translation column act. The fourth component is
// then dropped without a division, which is right only while the matrix has the bottom row 0, 0,
// 0, 1.
Eigen::Vector3d apply(const Eigen::Matrix4f& m, const Eigen::Vector3f& p)
{
	return (m.cast<double>() * p.cast<double>().homogeneous()).head<3>();
}

// A mesh of the given points (no faces are needed for control points).
std::unique_ptr<Mesh> pointMesh(const std::vector<Eigen::Vector3d>& points)
{
	auto mesh = std::make_unique<Mesh>();
	mesh->beginUpdate();
	// Vertex i is points[i]. The tests rely on that order, since a mesh entry's displacements are
	// matched to the vertices by index.
	for (const auto& p : points)
		mesh->addVertex(p);
	mesh->endUpdate();
	return mesh;
}

// Coordinates lie in [-10, 10). The same n and seed give the same points again, so a test may
// rebuild a list instead of keeping it. The order in which the three draws are evaluated is left
// to the compiler, so expect results relative to these points and not literal coordinates.
std::vector<Eigen::Vector3d> scatteredPoints(int n, unsigned seed)
{
	std::mt19937 rng(seed);
	std::uniform_real_distribution<double> u(-10.0, 10.0);
	std::vector<Eigen::Vector3d> points;
	for (int i = 0; i < n; ++i)
		points.emplace_back(u(rng), u(rng), u(rng));
	return points;
}

TEST(ControlPoints, WeightTableAndItsBoundaries)
{
	// The grouping of the products matters: the table compares floats exactly, and d * d * d * d
	// grouped as two squares may round differently in the last bit.
	const auto formula = [](float d) { return 1.0f / (((d * d) * d) * d); };
	// Near 1e16 neighbouring floats are 2^30 = 1073741824 apart. This is the float nearest to
	// 1.0000001e16, one step above the float nearest to 1e16 (10000000272564224), so a constant of
	// 1e16f would fail here.
	EXPECT_EQ(static_cast<double>(ApplyASCDeformation::controlPointWeight(0.0f)), 10000001346306048.0);
	struct Case
	{
		float distance;
		float weight;
	};
	// The nextafter entries are the floats directly beside the limits and settle which side each
	// limit belongs to. 1e-4 and 1000 themselves still follow 1 / d^4, the float just below 1e-4
	// already takes the upper constant, and the float just above 1000 takes 1e-12. In between, 0.5
	// gives 1 / 0.0625 = 16 exactly.
	const Case cases[] = {
		{0.0f, 1.0000001e16f},
		{std::nextafter(1e-4f, 0.0f), 1.0000001e16f},
		{1e-4f, formula(1e-4f)},
		{0.5f, 16.0f},
		{3.0f, formula(3.0f)},
		{1000.0f, formula(1000.0f)},
		{std::nextafter(1000.0f, 2000.0f), 1e-12f},
		{1e6f, 1e-12f},
	};
	for (const Case& c : cases)
		EXPECT_EQ(ApplyASCDeformation::controlPointWeight(c.distance), c.weight) << c.distance;
}

TEST(ControlPoints, MapsOfEmptyDataAreNotANumber)
{
	const Points empty;
	// Without control points the maps must not pass for the identity. Each of the three components
	// has to be NaN, so a result that is only partly NaN fails as well.
	for (const Eigen::Vector3d& p : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, -2, 3)})
	{
		EXPECT_TRUE(ApplyASCDeformation::mapForward(p, empty).array().isNaN().all());
		EXPECT_TRUE(ApplyASCDeformation::mapBackward(p, empty).array().isNaN().all());
	}
}

TEST(ControlPoints, MapsFollowTheControlPoints)
{
	// One group moved by a similarity: F is that similarity everywhere, B its inverse.
	const ScaledIso3 g({1, 2, 3}, rotationAbout({0, 0, 1}, 0.3), {4, -1, 2}, 1.2);
	Points data;
	for (const auto& c : scatteredPoints(6, 1u))
	{
		// The fourth component of a control point is its group, an index into the matrix lists.
		// Here it is 0 for the six points, the one similarity pushed below.
		data.controlPoints.emplace_back(c.x(), c.y(), c.z(), 0.0f);
		data.displacements.emplace_back(0.0f, 0.0f, 0.0f, 1.0f);
	}
	// The two lists run in parallel: entry g of the second undoes entry g of the first. Whoever
	// changes one has to change the other, or F and B stop being inverse to each other.
	data.matrices.push_back(g.toMatrix().cast<float>());
	data.inverseMatrices.push_back(g.inverse().toMatrix().cast<float>());
	// These points come from another seed than the control points, so they lie between and beside
	// them. With zero displacements and a single matrix each control point proposes the same
	// image, so the weights cannot change the result and only float rounding is left for the
	// tolerance.
	for (const auto& p : scatteredPoints(20, 2u))
	{
		EXPECT_LT((ApplyASCDeformation::mapForward(p, data) - g * p).norm(), 1e-4);
		EXPECT_LT((ApplyASCDeformation::mapBackward(g * p, data) - p).norm(), 1e-4);
	}
	// At a control point its own term dominates.
	data.displacements[2] = Eigen::Vector4f(0.5f, 0.0f, -0.25f, 1.0f);
	// Read back from the stored floats, not from the doubles they were made of, so the distance to
	// the control point is exactly zero and its weight about 1e16. A control point 5 units away
	// weighs 1 / 625 = 0.0016, too little to show within the tolerance.
	const Eigen::Vector3d c = data.controlPoints[2].head<3>().cast<double>();
	// The displacement is added before the group's matrix acts: the expected image is g(c + d),
	// not g(c) + d.
	EXPECT_LT((ApplyASCDeformation::mapForward(c, data) - g * Eigen::Vector3d(c + Eigen::Vector3d(0.5, 0, -0.25))).norm(), 1e-4);
}

// Mesh groups: up to three points keep the similarity, from four on the affine fit takes over
// and the displacements keep only the rest; either way M_g(c + d) stays the target.
TEST(ControlPoints, GroupFitsKeepTheTargets)
{
	const ScaledIso3 outer({0, 0, 0}, rotationAbout({1, 0, 0}, 0.2), {1, 2, 3}, 1.1);
	const ScaledIso3 entryLinear({1, 1, 1}, rotationAbout({0, 1, 0}, -0.4), {0, -2, 1}, 0.9);
	// A shear is affine but no similarity, so the similarity alone cannot absorb it. For the point
	// (0, 10, 0) the displacement below is (0.15 * 10 + 0.3, 0, 0) = (1.8, 0, 0).
	Eigen::Matrix3d shear = Eigen::Matrix3d::Identity();
	shear(0, 1) = 0.15;
	shear(2, 0) = -0.1;
	struct Case
	{
		int points;
		bool affineDisplacements;
	};
	// Three and four points stand on the two sides of the switch to the affine fit. Four points in
	// general position are just enough for its twelve numbers. The last case moves twelve points
	// in a way no affine map can follow, so its displacements have to carry a remainder.
	for (const Case c : {Case{3, false}, Case{4, true}, Case{12, true}, Case{12, false}})
	{
		SCOPED_TRACE(c.points);
		const auto points = scatteredPoints(c.points, 5u);
		std::vector<Eigen::Vector3d> displacements;
		for (const auto& p : points)
			displacements.push_back(c.affineDisplacements ? Eigen::Vector3d(shear * p - p + Eigen::Vector3d(0.3, 0, 0)) : Eigen::Vector3d(0.2 * std::sin(p.x()), 0.1 * p.y() * p.z() / 10.0, 0.3 * std::cos(p.y())));
		GenericAnatomicalStructure s("s");
		s.meshes().set("mesh", pointMesh(points));
		AnatomicalStructureDeformation e(ScaledIso3({0, 0, 0}, Eigen::Matrix3d::Identity(), {0, 0, 0}, 1.0));
		e.meshDeformations.emplace("mesh", AnatomicalStructurePointwiseDeformation(entryLinear, displacements));

		ApplyASCDeformation algorithm;
		Random::Generator generator(10);
		Points data;
		// The first argument is the number of the first group to use and the result is the next
		// free one, so one mesh starting at 0 gives 1. The limit of 100 is above the largest mesh
		// here, so no vertex is sampled away and control point i can be compared with points[i]
		// below.
		ASSERT_EQ(algorithm.addToDeformationData(0, generator, 100, data, s, outer, e, nullptr), 1);
		ASSERT_EQ(data.controlPoints.size(), points.size());
		// Read from right to left: the mesh entry's own map acts first, then the structure's
		// linear part, then the outer map.
		const Eigen::Matrix4f similarity = (outer * e.linearPart * entryLinear).toMatrix().cast<float>();
		// The target check below holds for either split between matrix and displacement. Only this
		// comparison shows whether the fit took place, so the larger cases demand a clear
		// difference from the similarity.
		if (c.points <= 3)
			EXPECT_TRUE(data.matrices[0].isApprox(similarity, 1e-6f));
		else
			EXPECT_FALSE(data.matrices[0].isApprox(similarity, 1e-3f));
		EXPECT_TRUE((data.matrices[0] * data.inverseMatrices[0]).isIdentity(1e-4f));
		double largestRest = 0.0;
		for (std::size_t i = 0; i < points.size(); ++i)
		{
			// The entry's displacement is added to the vertex before the three maps, so it is
			// expressed in the source's coordinates.
			const Eigen::Vector3d target = (outer * e.linearPart * entryLinear) * Eigen::Vector3d(points[i] + displacements[i]);
			EXPECT_LT((apply(data.matrices[0], data.controlPoints[i].head<3>() + data.displacements[i].head<3>()) - target).norm(), 1e-4);
			largestRest = std::max(largestRest, static_cast<double>(data.displacements[i].head<3>().norm()));
		}
		// Affine motion is all in the matrix.
		if (c.points > 3 && c.affineDisplacements) {
			EXPECT_LT(largestRest, 1e-4);
		}
	}
}

TEST(ControlPoints, InversionSendsTheNewControlPointsBack)
{
	const auto points = scatteredPoints(30, 9u);
	GenericASC source, target;
	source.addAnatomicalStructure(std::make_unique<GenericAnatomicalStructure>("a"));
	auto s = std::make_unique<GenericAnatomicalStructure>("a");
	s->meshes().set("mesh", pointMesh(points));
	auto moved = std::make_unique<GenericAnatomicalStructure>("a");
	std::vector<Eigen::Vector3d> movedPoints;
	// The sine and cosine terms cannot be taken up by an affine fit, so the displacements stay
	// different from zero and the inversion has more to do than exchange matrices.
	for (const auto& p : points)
		movedPoints.push_back(scenarioSimilarity() * Eigen::Vector3d(p + Eigen::Vector3d(std::sin(p.y()), 0, 0.5 * std::cos(p.x()))));
	moved->meshes().set("mesh", pointMesh(movedPoints));
	GenericASC first, second;
	first.addAnatomicalStructure(std::move(moved));
	second.addAnatomicalStructure(std::move(s));
	const ASCDeformation deformation(first, second, false, false);

	ApplyASCDeformation algorithm;
	const auto original = algorithm.buildDeformationData(second, deformation, nullptr);
	ASSERT_TRUE(original);
	// The inversion works in place, so it gets a copy, and the original stays available for the
	// comparisons.
	Points inverted = *original;
	ApplyASCDeformation::invertDeformationData(inverted);
	ASSERT_EQ(inverted.controlPoints.size(), original->controlPoints.size());
	for (std::size_t i = 0; i < inverted.controlPoints.size(); ++i)
	{
		const int g = static_cast<int>(inverted.controlPoints[i].w());
		EXPECT_EQ(inverted.controlPoints[i].w(), original->controlPoints[i].w());
		// The new control point is c' = M(c + d), and the inverse matrix must take c' + d' back to
		// c. Hence c' + d' = M(c), and d' is -d passed through the linear part of M. If M doubles
		// lengths, d = (1, 0, 0) becomes d' = (-2, 0, 0); merely changing the sign of d would
		// miss.
		const Eigen::Vector3d back = apply(inverted.matrices[g], inverted.controlPoints[i].head<3>() + inverted.displacements[i].head<3>());
		EXPECT_LT((back - original->controlPoints[i].head<3>().cast<double>()).norm(), 1e-4) << i;
		// The new control point is where F sends the old one.
		EXPECT_LT((inverted.controlPoints[i].head<3>().cast<double>() - apply(original->matrices[g], original->controlPoints[i].head<3>() + original->displacements[i].head<3>())).norm(), 1e-5);
	}
	// Each pair of matrices changed places.
	EXPECT_EQ(inverted.matrices, original->inverseMatrices);
	// Compared without tolerance: the matrices are exchanged, not inverted anew, which would bring
	// in rounding.
	EXPECT_EQ(inverted.inverseMatrices, original->matrices);

	// leftMultiply composes on the left and keeps the inverses consistent.
	Points multiplied = *original;
	const ScaledIso3 t({1, 0, 0}, rotationAbout({0, 0, 1}, 0.5), {2, 3, 4}, 0.8);
	algorithm.leftMultiply(t, multiplied);
	for (std::size_t g = 0; g < multiplied.matrices.size(); ++g)
	{
		EXPECT_TRUE(multiplied.matrices[g].isApprox(t.toMatrix().cast<float>() * original->matrices[g], 1e-5f));
		EXPECT_TRUE((multiplied.matrices[g] * multiplied.inverseMatrices[g]).isIdentity(1e-4f));
	}
	// The control points lie before the group map, so a map applied after it must leave them
	// exactly as they were.
	EXPECT_EQ(multiplied.controlPoints, original->controlPoints);
}

TEST(ControlPoints, BuildsAreDeterministicAndSampleMeshes)
{
	std::mt19937 rng(4);
	GenericASC collection;
	for (const char* id : {"a", "b"})
	{
		Content content;
		content.graph = content.spline = false;
		collection.addAnatomicalStructure(makeStructure(id, Eigen::Vector3d(id[0] == 'a' ? -20 : 20, 0, 0), rng, content));
	}
	ASCDeformation deformation(ScaledIso3({0, 0, 0}, rotationAbout({0, 0, 1}, 0.1), {1, 0, 0}, 1.0));
	// These entries hold a linear part but no mesh or point-cloud entry, so the clouds are not
	// skipped and each structure yields a cloud group.
	for (const char* id : {"a", "b"})
		deformation.structureDeformations.emplace(id, AnatomicalStructureDeformation(ScaledIso3({0, 0, 0}, rotationAbout({1, 0, 0}, 0.2), {0, 1, 0}, 1.05)));

	struct Case
	{
		int count;
		std::size_t meshPoints;  // per structure; its meshes have 2000 vertices
	};
	// The expected number is the smaller of the count and the 2000 vertices: 100 stays 100, 5000
	// becomes 2000. A count of 0 takes no mesh vertex.
	for (const Case c : {Case{0, 0}, Case{1, 1}, Case{100, 100}, Case{5000, 2000}})
	{
		SCOPED_TRACE(c.count);
		ApplyASCDeformation algorithm;
		algorithm.approximateVerticesPerMesh = c.count;
		// Both builds use the same object. They agree only if the random sampling starts afresh in
		// each build; a generator that kept its state between calls would pick other vertices the
		// second time.
		const auto a = algorithm.buildDeformationData(collection, deformation, nullptr);
		const auto b = algorithm.buildDeformationData(collection, deformation, nullptr);
		ASSERT_TRUE(a && b);
		EXPECT_EQ(a->controlPoints, b->controlPoints);
		EXPECT_EQ(a->displacements, b->displacements);
		EXPECT_EQ(a->matrices, b->matrices);
		// Per structure: the mesh group and the cloud group (300 points); keypoints contribute only
		// with keypoint entries.
		ASSERT_EQ(a->matrices.size(), 4u);
		// The count limits meshes only. With a count of 1 a structure still gives 1 + 300 points.
		const std::size_t perStructure = c.meshPoints + 300;
		EXPECT_EQ(a->controlPoints.size(), 2 * perStructure);
		std::vector<int> perGroup(a->matrices.size(), 0);
		for (const auto& p : a->controlPoints)
			++perGroup[static_cast<std::size_t>(p.w())];
		// Groups are numbered structure by structure, mesh before cloud: 0 and 1 belong to a, 2
		// and 3 to b. With a count of 0 the mesh groups still exist but hold no point. Group 3
		// needs no check of its own, as the total leaves it 300.
		EXPECT_EQ(perGroup[0], static_cast<int>(c.meshPoints));
		EXPECT_EQ(perGroup[2], static_cast<int>(c.meshPoints));
		EXPECT_EQ(perGroup[1], 300);
	}
}

// A point-cloud key the structure deformation lacks is skipped unless the deformation has no
// mesh or point-cloud entry at all; a mesh key without entry always takes the identity.
TEST(ControlPoints, PointCloudSkipRule)
{
	GenericAnatomicalStructure s("s");
	s.meshes().set("mesh", pointMesh(scatteredPoints(5, 1u)));
	for (const char* key : {"a", "b"})
	{
		auto cloud = std::make_unique<PointCloud>();
		for (const auto& p : scatteredPoints(7, 2u))
			cloud->addPoint(p);
		s.pointClouds().set(key, std::move(cloud));
	}
	const AnatomicalStructurePointwiseDeformation entry(ScaledIso3({0, 0, 0}, Eigen::Matrix3d::Identity(), {1, 0, 0}, 1.0), std::nullopt);
	struct Case
	{
		const char* what;
		bool meshEntry;
		bool cloudEntryA;
		int groups;
	};
	// The mesh counts as one group in each row, with or without an entry. In the second row the
	// entry for cloud a brings the skip rule into force, so b drops out: the mesh and a make 2
	// groups with 5 + 7 = 12 points.
	const Case cases[] = {
		{"no entries: every cloud with the identity", false, false, 3},
		{"an entry for cloud a: b skipped", false, true, 2},
		{"a mesh entry only: both clouds skipped", true, false, 1},
		{"both kinds", true, true, 2},
	};
	for (const Case& c : cases)
	{
		AnatomicalStructureDeformation e;
		if (c.meshEntry)
			e.meshDeformations.emplace("mesh", entry);
		if (c.cloudEntryA)
			e.pointCloudDeformations.emplace("a", entry);
		ApplyASCDeformation algorithm;
		Random::Generator generator(10);
		Points data;
		// Starting at 3 shows that the numbering continues from the given group: three new groups
		// return 6, and the first control point carries 3.
		EXPECT_EQ(algorithm.addToDeformationData(3, generator, 100, data, s, ScaledIso3(), e, nullptr), 3 + c.groups) << c.what;
		EXPECT_EQ(data.controlPoints.size(), 5u + 7u * static_cast<std::size_t>(c.groups - 1)) << c.what;
		EXPECT_EQ(data.controlPoints.front().w(), 3.0f) << c.what;
	}
}

// Keypoints are groups of their own; with more than three control points in the structure they
// are refitted to the affine fit A of all its points, each still reaching L * L_E (q + t).
TEST(ControlPoints, KeypointGroupsAreRefittedToTheAffineFit)
{
	const ScaledIso3 outer({0, 0, 0}, rotationAbout({0, 0, 1}, 0.3), {2, 0, 1}, 1.2);
	const ScaledIso3 linear({1, 0, 0}, rotationAbout({1, 1, 0}, 0.2), {0, 1, 0}, 0.9);
	// Two keypoints stay below the limit of three control points and keep the similarity; six
	// exceed it and bring in the fit.
	for (int keypoints : {2, 6})
	{
		SCOPED_TRACE(keypoints);
		GenericAnatomicalStructure s("s");
		AnatomicalStructureDeformation e(linear);
		const auto positions = scatteredPoints(keypoints, 3u);
		// The structure itself stays empty, as the positions come from the entries. The checks
		// below take group g to be key k<g>. That agrees with the text order of the keys while the
		// numbers have one digit; k10 would sort before k2.
		for (int i = 0; i < keypoints; ++i)
			e.keypointDeformations["k" + std::to_string(i)] = {positions[static_cast<std::size_t>(i)], Eigen::Vector3d(0.3 * std::sin(i), 0.5, -0.2 * i)};
		ApplyASCDeformation algorithm;
		Random::Generator generator(10);
		Points data;
		ASSERT_EQ(algorithm.addToDeformationData(0, generator, 100, data, s, outer, e, nullptr), keypoints);
		const Eigen::Matrix4f ms = (outer * linear).toMatrix().cast<float>();
		for (int g = 0; g < keypoints; ++g)
		{
			if (keypoints <= 3)
				EXPECT_TRUE(data.matrices[g].isApprox(ms, 1e-6f));
			else
			{
				// The groups stay separate but share one matrix, because the fit is made over the
				// keypoints together. What the fit cannot express is left to each keypoint's own
				// displacement.
				EXPECT_EQ(data.matrices[g], data.matrices[0]);
				EXPECT_FALSE(data.matrices[g].isApprox(ms, 1e-3f));
			}
			const auto& [q, t] = e.keypointDeformations.at("k" + std::to_string(g));
			const Eigen::Vector3d target = (outer * linear) * Eigen::Vector3d(q + t);
			EXPECT_LT((apply(data.matrices[g], data.controlPoints[g].head<3>() + data.displacements[g].head<3>()) - target).norm(), 1e-4);
		}
	}
}

TEST(ControlPoints, StructuresThatCannotBeBuilt)
{
	GenericASC collection, counterpart;
	auto s = std::make_unique<GenericAnatomicalStructure>("a");
	s->meshes().set("mesh", pointMesh(scatteredPoints(6, 1u)));
	s->meshes().set("empty", std::make_unique<Mesh>());
	collection.addAnatomicalStructure(std::move(s));
	auto other = std::make_unique<GenericAnatomicalStructure>("a");
	// The key "empty" has no vertices in the collection but four in the counterpart, which lets
	// the cases below tell the two sources of points apart.
	other->meshes().set("empty", pointMesh(scatteredPoints(4, 2u)));
	counterpart.addAnatomicalStructure(std::move(other));

	const ScaledIso3 identity;
	struct Case
	{
		const char* what;
		const char* key;
		std::size_t displacements;
		bool withCounterpart;
		const char* message;  // of level 4, besides the structure's
	};
	// In the last row the 4 displacements match the counterpart's 4 vertices, so the number is not
	// what fails. The build refuses because displacements need the mesh's points in the collection
	// itself.
	const Case cases[] = {
		{"fewer displacements than vertices", "mesh", 5, false, "The deformation of Mesh 'mesh' has 5 displacements for 6 points"},
		{"more displacements than vertices", "mesh", 7, false, "The deformation of Mesh 'mesh' has 7 displacements for 6 points"},
		{"displacements for the counterpart's mesh", "empty", 4, true, "Nonlinear deformation for non-present Mesh"},
	};
	for (const Case& c : cases)
	{
		ASCDeformation deformation(identity);
		AnatomicalStructureDeformation e;
		e.meshDeformations.emplace(c.key, AnatomicalStructurePointwiseDeformation(identity, std::vector<Eigen::Vector3d>(c.displacements, Eigen::Vector3d(0.1, 0, 0))));
		deformation.structureDeformations.emplace("a", e);
		// The sink is created before the build and anew in each case, so a message from an earlier
		// case cannot satisfy the checks.
		Log::CaptureSink log;
		ApplyASCDeformation algorithm;
		EXPECT_FALSE(algorithm.buildDeformationData(collection, deformation, c.withCounterpart ? &counterpart : nullptr)) << c.what;
		EXPECT_TRUE(log.contains(4, category, c.message)) << c.what;
		EXPECT_TRUE(log.contains(4, category, "Failed to build deformation data for AnatomicalStructure a")) << c.what;
	}

	// Without displacements the counterpart's mesh gives points expressed before the group map.
	{
		ASCDeformation deformation(identity);
		AnatomicalStructureDeformation e;
		e.meshDeformations.emplace("empty", AnatomicalStructurePointwiseDeformation(ScaledIso3(std::optional<Eigen::Vector3d>()), std::nullopt));
		e.meshDeformations.at("empty").linearPart.translation = Eigen::Vector3d(0, 0, 5);
		deformation.structureDeformations.emplace("a", e);
		ApplyASCDeformation algorithm;
		const auto data = algorithm.buildDeformationData(collection, deformation, &counterpart);
		ASSERT_TRUE(data);
		// The mesh "empty" comes first in key order: its 4 points, then the 6 of "mesh".
		ASSERT_EQ(data->controlPoints.size(), 10u);
		const auto counterpartPoints = scatteredPoints(4, 2u);
		// The group map adds 5 in z and the control point must land on the counterpart's vertex,
		// so it is stored 5 lower: a vertex at z = 2 gives a control point at z = -3.
		EXPECT_LT((data->controlPoints[0].head<3>().cast<double>() - (counterpartPoints[0] - Eigen::Vector3d(0, 0, 5))).norm(), 1e-5);
	}

	// A moved structure without points: carried by its images' content; images that hold none (a
	// label map without a label) give it no place to warp, and the warp goes on without it, saying
	// so; holding nothing at all fails the build, naming it.
	{
		enum class Holds
		{
			Nothing,
			EmptyLabelMap,
			LabelMap
		};
		struct ImageCase
		{
			const char* what;
			Holds holds;
			bool built;
			std::size_t structures;  // of the data: "a" and, where carried, "b"
			const char* message;     // naming b
		};
		const ImageCase imageCases[] = {
			{"nothing", Holds::Nothing, false, 0, "The AnatomicalStructure b holds no mesh, point or image that could carry its deformation"},
			{"a label map without a label", Holds::EmptyLabelMap, true, 1, "The AnatomicalStructure b holds only images without content: it has no place in the image to warp and is left out of the warp"},
			{"a label map with a label", Holds::LabelMap, true, 2, nullptr},
		};
		for (const ImageCase& c : imageCases)
		{
			GenericASC withImages;
			auto a = std::make_unique<GenericAnatomicalStructure>("a");
			// Structure a supplies points in each case, so the outcome depends on b alone.
			a->meshes().set("mesh", pointMesh(scatteredPoints(6, 1u)));
			withImages.addAnatomicalStructure(std::move(a));
			auto b = std::make_unique<GenericAnatomicalStructure>("b");
			if (c.holds != Holds::Nothing)
			{
				const bool labelled = c.holds == Holds::LabelMap;
				// Both label maps have the same size and modality. They differ only in whether
				// voxels in a ball around the middle are set, so the content decides, not the
				// presence of an image.
				auto labels = volume({8, 8, 8}, 1.0, Eigen::Matrix4d::Identity(), [labelled](const Eigen::Vector3d& p) { return labelled && (p - Eigen::Vector3d(3.5, 3.5, 3.5)).norm() < 2.0 ? 1.0 : 0.0; });
				labels->setModality(Data::LabelMap);
				b->images().set("label", std::move(labels));
			}
			withImages.addAnatomicalStructure(std::move(b));
			ASCDeformation deformation(identity);
			AnatomicalStructureDeformation shifted;
			shifted.linearPart.translation = Eigen::Vector3d(2, 0, 0);
			deformation.structureDeformations.emplace("b", shifted);
			Log::CaptureSink log;
			ApplyASCDeformation algorithm;
			const auto data = algorithm.buildDeformationData(withImages, deformation, nullptr);
			EXPECT_EQ(data.has_value(), c.built) << c.what;
			if (data)
			{
				EXPECT_EQ(data->structures.size(), c.structures) << c.what;
			}
			// Level 3 goes with a build that carries on without b, level 4 with one that fails.
			// When b is carried by its label, nothing may be reported at level 3.
			if (c.message)
				EXPECT_TRUE(log.contains(c.built ? 3 : 4, category, c.message)) << c.what;
			else
				EXPECT_EQ(log.count(3), 0) << c.what;
		}
	}

	// An identifier without a structure on either side is skipped with a warning; the structure
	// without an entry still gives its points, held to the linear part.
	{
		ASCDeformation deformation(ScaledIso3(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 2, 3), 1.0));
		deformation.structureDeformations.emplace("missing", AnatomicalStructureDeformation());
		Log::CaptureSink log;
		ApplyASCDeformation algorithm;
		const auto data = algorithm.buildDeformationData(collection, deformation, nullptr);
		ASSERT_TRUE(data);
		// The six vertices of "mesh" are the only points, yet there are two groups: the empty mesh
		// gets a matrix too, and both groups point to structure 0. The identifier "missing" adds
		// neither a group nor a point.
		EXPECT_EQ(data->controlPoints.size(), 6u);
		ASSERT_EQ(data->matrices.size(), 2u);
		for (const Eigen::Matrix4f& m : data->matrices)
			EXPECT_TRUE(m.isApprox(deformation.linearPart.toMatrix().cast<float>()));
		EXPECT_EQ(data->groupStructures, std::vector<int>({0, 0}));
		EXPECT_EQ(log.count(3), 1);
	}
}

}
