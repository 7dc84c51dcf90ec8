// Creating a structure deformation from two states, building it up key by key, cleaning it and
// moving the common linear part into the structure transform.
#include "deformation/ApplyDeformation.h"
#include "model/AnatomicalStructureDeformation.h"
#include "tests/deformation/DeformationTestSupport.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

using namespace DeformationTest;
using AnatomyPlugin::ContentType;

namespace {

// Norm of the difference of the 4x4 matrices, which puts rotation, scale and translation into one
// number: a pure translation by (3, 0, 0) gives 3, the identity 0.
double distanceFromIdentity(const ScaledIso3& g)
{
	return (g.toMatrix() - Eigen::Matrix4d::Identity()).norm();
}

}

TEST(CreateStructureDeformation, AppliedToTheSecondStateGivesTheFirst)
{
	struct Kind
	{
		const char* name;
		Content content;
	};
	// The five flags switch on mesh, point cloud, graph, spline and keypoints, in that order.
	// Testing each kind alone shows that it can determine the structure transform without help
	// from the others.
	const Kind kinds[] = {
		{"mesh", {true, false, false, false, false, 6, 9}},
		{"point cloud", {false, true, false, false, false}},
		{"graph", {false, false, true, false, false}},
		{"spline", {false, false, false, true, false}},
		{"keypoints", {false, false, false, false, true}},
		{"everything", {true, true, true, true, true, 6, 9, 50}},
	};
	const ScaledIso3 s = scenarioSimilarity();
	for (const Kind& kind : kinds)
		for (bool rigid : {false, true})
		{
			SCOPED_TRACE(std::string(kind.name) + (rigid ? " rigid" : ""));
			// Seeded anew in each pass, so the rigid and the non-rigid run of a kind start from
			// the same structure.
			std::mt19937 rng(7);
			auto before = makeStructure("A", Eigen::Vector3d(5, 10, -3), rng, kind.content);
			auto after = before->cloneImpl();
			deformStructure(*after, s, sineField(0.8));

			// The state to reach comes first and the state to start from second, as in the test's
			// name.
			const std::optional<AnatomicalStructureDeformation> d = AnatomicalStructureDeformation::create(*after, *before, rigid);
			ASSERT_TRUE(d);
			if (rigid)
			{
				// Compared exactly: a rigid transform has scale 1 itself, not a fitted value close
				// to it. Whatever the transform then cannot express must be carried by the
				// entries, as the distance check below is the same for both modes.
				EXPECT_EQ(d->linearPart.scale, 1.0);
			}
			auto moved = before->cloneImpl();
			ASSERT_TRUE(applyDeformation(*before, *d, *moved, false));
			EXPECT_LT(largestDistance(worldPoints(*moved), worldPoints(*after)), 1e-9);
		}
}

TEST(CreateStructureDeformation, EdgeCases)
{
	// The blocks below share this generator, so adding or reordering one changes the shapes drawn
	// by those after it.
	std::mt19937 rng(3);
	const Content meshOnly{true, false, false, false, false, 4, 6};
	const Content keypointsOnly{false, false, false, false, true};

	// A structure with itself: an entry per non-empty key, none with displacements, all removable.
	{
		auto a = makeStructure("A", {0, 0, 0}, rng, {true, true, true, true, true, 4, 6, 20});
		// Identical states leave no remainder, so the entries come without displacement lists
		// rather than with lists of zeros.
		const auto d = AnatomicalStructureDeformation::create(*a, *a, false);
		ASSERT_TRUE(d);
		for (const auto* map : {&d->meshDeformations, &d->pointCloudDeformations, &d->graphDeformations, &d->splineDeformations})
		{
			ASSERT_EQ(map->size(), 1u);
			EXPECT_FALSE(map->begin()->second.displacements);
		}
		EXPECT_EQ(d->keypointDeformations.size(), 4u);
		AnatomicalStructureDeformation cleaned = *d;
		// Cleaning drops the entries that do nothing. isLinear is true only once no entry of any
		// kind is left, so this covers the keypoints too.
		cleaned.clean(1e-9);
		EXPECT_TRUE(cleaned.isLinear());
	}
	// The second structure's mesh is empty: the key does not qualify.
	{
		auto first = makeStructure("A", {0, 0, 0}, rng, meshOnly);
		GenericAnatomicalStructure second("A");
		// The key "mesh" exists in both structures, but an empty mesh in the second gives no
		// points to start from. With no other key in common, create returns nothing.
		second.meshes().set("mesh", std::make_unique<Mesh>());
		EXPECT_FALSE(AnatomicalStructureDeformation::create(*first, second, false));
	}
	// Only the first structure's mesh is empty: the key gets the identity.
	{
		GenericAnatomicalStructure first("A");
		first.meshes().set("mesh", std::make_unique<Mesh>());
		auto second = makeStructure("A", {0, 0, 0}, rng, meshOnly);
		const auto d = AnatomicalStructureDeformation::create(first, *second, false);
		ASSERT_TRUE(d);
		ASSERT_EQ(d->meshDeformations.size(), 1u);
		EXPECT_FALSE(d->meshDeformations.at("mesh").displacements);
		// The entry is relative to the structure transform, so it is the product of the two, not
		// the entry alone, that has to be the identity.
		EXPECT_LT(distanceFromIdentity(d->linearPart * d->meshDeformations.at("mesh").linearPart), 1e-12);
	}
	// Only keypoints in common: the structure transform is the fit to the keypoint pairs.
	{
		auto second = makeStructure("A", {0, 0, 0}, rng, keypointsOnly);
		auto first = second->cloneImpl();
		// The zero field leaves a pure similarity, which the fit to the keypoint pairs can match
		// exactly; that is why the displacements checked below must vanish.
		deformStructure(*first, scenarioSimilarity(), [](const Eigen::Vector3d&) { return Eigen::Vector3d::Zero(); });
		const auto d = AnatomicalStructureDeformation::create(*first, *second, false);
		ASSERT_TRUE(d);
		EXPECT_LT((d->linearPart.toMatrix() - scenarioSimilarity().toMatrix()).norm(), 1e-9);
		for (const auto& [key, pair] : d->keypointDeformations)
			EXPECT_LT(pair.second.norm(), 1e-9) << key;
	}
	// Nothing in common.
	{
		auto first = makeStructure("A", {0, 0, 0}, rng, meshOnly);
		auto second = makeStructure("A", {0, 0, 0}, rng, keypointsOnly);
		EXPECT_FALSE(AnatomicalStructureDeformation::create(*first, *second, false));
		// Two structures without any content have no common key either, and the result is again
		// empty rather than an identity.
		EXPECT_FALSE(AnatomicalStructureDeformation::create(GenericAnatomicalStructure("A"), GenericAnatomicalStructure("A"), false));
	}
}

TEST(EmplacePointwiseDeformation, AddsReplacesOrIgnores)
{
	const std::vector<Eigen::Vector3d> source = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
	std::vector<Eigen::Vector3d> target;
	for (const auto& p : source)
		target.push_back(p + Eigen::Vector3d(1, 2, 3));

	AnatomicalStructureDeformation d;
	// A keypoint takes exactly one point pair, so the list of four is ignored, and images have no
	// deformation entries at all. Neither call may leave anything behind.
	d.emplacePointwiseDeformation("k", ContentType::Keypoints, source, target);
	d.emplacePointwiseDeformation("img", ContentType::Images, source, target);
	EXPECT_TRUE(d.isLinear());

	d.emplacePointwiseDeformation("k", ContentType::Keypoints, {source[1]}, {target[1]});
	ASSERT_EQ(d.keypointDeformations.size(), 1u);
	// The displacement is target minus source, (2, 2, 3) - (1, 0, 0) = (1, 2, 3), which is exact
	// in doubles and can be compared with EXPECT_EQ.
	EXPECT_EQ(d.keypointDeformations.at("k").second, Eigen::Vector3d(1, 2, 3));

	d.emplacePointwiseDeformation("m", ContentType::Meshes, source, target);
	ASSERT_EQ(d.meshDeformations.size(), 1u);
	// The common shift fits into the linear part alone: (0, 0, 1) goes to (1, 2, 4) without any
	// displacement.
	EXPECT_LT(((d.meshDeformations.at("m").linearPart * source[3]) - target[3]).norm(), 1e-12);
	// A second call with the same key and type replaces the entry.
	d.emplacePointwiseDeformation("m", ContentType::Meshes, source, source);
	// The second call mapped the points to themselves. An identity here shows that the old
	// translation was replaced, not combined with the new fit.
	EXPECT_LT(distanceFromIdentity(d.meshDeformations.at("m").linearPart), 1e-12);

	// Each content type has its own map, so the same key "p" can be used for all three without one
	// entry displacing another.
	for (ContentType type : {ContentType::PointClouds, ContentType::Graphs, ContentType::Splines})
		d.emplacePointwiseDeformation("p", type, source, target);
	EXPECT_EQ(d.pointCloudDeformations.size() + d.graphDeformations.size() + d.splineDeformations.size(), 3u);

	// Lists that cannot correspond are refused instead of becoming an identity entry.
	Log::CaptureSink capture;
	// Four source points against one target cannot be paired; in the next call the counts agree,
	// but a single NaN is enough to refuse the list. Each refusal logs one error and leaves the
	// map as it was, with "m" alone.
	d.emplacePointwiseDeformation("short", ContentType::Meshes, source, {target[0]});
	d.emplacePointwiseDeformation("nan", ContentType::Meshes, source, {target[0], target[1], target[2], Eigen::Vector3d(NAN, 0, 0)});
	EXPECT_EQ(capture.count(Log::Error), 2);
	EXPECT_EQ(d.meshDeformations.size(), 1u);
}

TEST(CleanStructureDeformation, StrictBoundaries)
{
	// 0.5 has an exact binary form, so the entries placed right on the boundary are not shifted by
	// rounding. An entry is removed only when it is strictly below the tolerance: 0.25 goes, 0.5
	// stays.
	const double tol = 0.5;
	AnatomicalStructureDeformation d(scenarioSimilarity());
	d.meshDeformations.insert_or_assign("below", Pointwise(centreless({0.25, 0, 0}), std::nullopt));
	d.meshDeformations.insert_or_assign("at", Pointwise(centreless({0, tol, 0}), std::nullopt));
	// The displacement is zero, yet the entry stays: having a displacement list is what counts,
	// not how long its vectors are.
	d.pointCloudDeformations.insert_or_assign("withDisplacements", Pointwise(ScaledIso3(), std::vector<Eigen::Vector3d>{{0, 0, 0}}));
	d.graphDeformations.insert_or_assign("identity", Pointwise(Eigen::Vector3d(4, 4, 4)));
	d.splineDeformations.insert_or_assign("far", Pointwise(centreless({3, 0, 0}), std::nullopt));
	// For keypoints the length of the displacement decides and the position plays no part: 0.49 is
	// below 0.5 and goes, the next one is exactly 0.5 and stays.
	d.keypointDeformations.insert_or_assign("short", std::make_pair(Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(0, 0.49, 0)));
	d.keypointDeformations.insert_or_assign("exact", std::make_pair(Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(0, 0, tol)));

	d.clean(tol);
	EXPECT_EQ(d.getDeformationKeys().meshKeys, std::set<std::string>{"at"});
	EXPECT_EQ(d.getDeformationKeys().pointCloudKeys, std::set<std::string>{"withDisplacements"});
	EXPECT_TRUE(d.graphDeformations.empty());
	EXPECT_EQ(d.getDeformationKeys().splineKeys, std::set<std::string>{"far"});
	EXPECT_EQ(d.getDeformationKeys().keypointKeys, std::set<std::string>{"exact"});
	// Cleaning works on the entries only. The structure transform stays bit for bit the same,
	// though it is not the identity.
	EXPECT_EQ(d.linearPart.toMatrix(), scenarioSimilarity().toMatrix());
	EXPECT_FALSE(d.isLinear());
}

TEST(FactorStructureDeformation, CommonPartMovesIntoTheStructureTransform)
{
	// Without entries nothing changes.
	{
		AnatomicalStructureDeformation d(scenarioSimilarity());
		d.factorOutCommonLinearPart(false);
		EXPECT_EQ(d.linearPart.toMatrix(), scenarioSimilarity().toMatrix());
		EXPECT_TRUE(d.isLinear());
	}
	// Every entry sharing A: linearPart becomes linearPart * A and the entries the identity; the
	// keypoints still land where they did.
	const ScaledIso3 a(Eigen::Vector3d(1, 1, 0), rotationAbout({0, 1, 0}, 0.3), Eigen::Vector3d(2, 0, -1), 1.3);
	// l is the structure transform and a the part shared by the entries, so a mesh point p goes to
	// l * a * p before and after factoring. Both have a rotation, a shift and a scale other than
	// 1, so a wrong order of the product would show.
	const ScaledIso3 l(Eigen::Vector3d(0, 0, 0), rotationAbout({1, 0, 0}, -0.2), Eigen::Vector3d(0, 5, 0), 0.8);
	for (bool rigid : {false, true})
	{
		AnatomicalStructureDeformation d(l);
		d.meshDeformations.insert_or_assign("m", Pointwise(a, std::nullopt));
		d.graphDeformations.insert_or_assign("g", Pointwise(a, std::vector<Eigen::Vector3d>{{1, 0, 0}}));
		d.keypointDeformations.insert_or_assign("k", std::make_pair(Eigen::Vector3d(3, 1, 2), Eigen::Vector3d(0.5, 0, 0)));
		// Keypoints have no linear part of their own: they land at l * (position + displacement),
		// here l * (3.5, 1, 2). Once the structure transform changes, the stored pair must change
		// as well or the keypoint would move.
		const Eigen::Vector3d keypointBefore = l * Eigen::Vector3d(3.5, 1, 2);
		d.factorOutCommonLinearPart(rigid);
		const auto& [position, displacement] = d.keypointDeformations.at("k");
		// Only the sum of position and displacement is checked, under the new transform, and in
		// the rigid case too.
		EXPECT_LT(((d.linearPart * Eigen::Vector3d(position + displacement)) - keypointBefore).norm(), 1e-12);
		EXPECT_LT(distanceFromIdentity(d.meshDeformations.at("m").linearPart), 1e-12);
		EXPECT_LT(distanceFromIdentity(d.graphDeformations.at("g").linearPart), 1e-12);
		// Displacements are added before the entry's linear part acts, so taking a out of the
		// entry leaves them as they are.
		EXPECT_EQ(*d.graphDeformations.at("g").displacements, std::vector<Eigen::Vector3d>{Eigen::Vector3d(1, 0, 0)});
		if (rigid)
		{
			EXPECT_EQ(d.linearPart.scale, 1.0);
		}
		else
		{
			// Without the rigid limit the scales multiply, 0.8 * 1.3 = 1.04; the rigid branch
			// above expects exactly 1 instead.
			EXPECT_LT((d.linearPart.toMatrix() - (l * a).toMatrix()).norm(), 1e-12);
		}
	}
	// One entry without displacements still makes the deformation non-linear.
	AnatomicalStructureDeformation one;
	// This entry moves nothing, but isLinear asks whether entries exist, not what they do.
	// Removing such entries is the work of clean.
	one.splineDeformations.insert_or_assign("s", Pointwise(ScaledIso3(std::nullopt), std::nullopt));
	EXPECT_FALSE(one.isLinear());
}

TEST(StructureDeformation, LeftCompositionAndKeys)
{
	AnatomicalStructureDeformation d(translation({1, 0, 0}));
	d.meshDeformations.insert_or_assign("m", Pointwise(translation({0, 1, 0}), std::nullopt));
	d.keypointDeformations.insert_or_assign("k", std::make_pair(Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(0, 0, 1)));
	// The factor from the left acts last, after entries and structure transform, so it can be
	// merged into linearPart while the entries and keypoints stay unchanged.
	const AnatomicalStructureDeformation moved = scenarioSimilarity() * d;
	EXPECT_LT((moved.linearPart.toMatrix() - (scenarioSimilarity() * translation({1, 0, 0})).toMatrix()).norm(), 1e-12);
	EXPECT_EQ(moved.meshDeformations.at("m").linearPart.toMatrix(), d.meshDeformations.at("m").linearPart.toMatrix());
	EXPECT_EQ(moved.keypointDeformations, d.keypointDeformations);

	const auto keys = moved.getDeformationKeys();
	EXPECT_EQ(keys.meshKeys, std::set<std::string>{"m"});
	EXPECT_EQ(keys.keypointKeys, std::set<std::string>{"k"});
	EXPECT_TRUE(keys.pointCloudKeys.empty() && keys.graphKeys.empty() && keys.splineKeys.empty());
}

TEST(CreateStructureDeformation, DegenerateStatesGiveFiniteDeformations)
{
	// Puts all vertices of a sphere mesh at one point. Vertex count and triangles stay as in
	// sphereMesh(2, 4), so the result still pairs up with an uncollapsed sphere of the same size.
	const auto collapsedMesh = [](const Eigen::Vector3d& at) {
		auto mesh = sphereMesh(2, 4, 1.0, Eigen::Vector3d::Zero());
		mesh->beginUpdate();
		for (int i = 0; i < mesh->numberOfVertices(); ++i)
			mesh->setVertex(i, at);
		mesh->endUpdate();
		return mesh;
	};
	const auto withMesh = [](std::unique_ptr<Mesh> mesh) {
		auto s = std::make_unique<GenericAnatomicalStructure>("A");
		s->meshes().set("mesh", std::move(mesh));
		return s;
	};
	const auto withKeypoint = [](const Eigen::Vector3d& p) {
		auto s = std::make_unique<GenericAnatomicalStructure>("A");
		s->keypoints()["k"] = p;
		return s;
	};
	// Each case owns its two structures: first is the state to reach, second the one to start
	// from.
	struct Case
	{
		const char* name;
		std::unique_ptr<GenericAnatomicalStructure> first, second;
	};
	// Points that coincide fix neither a rotation nor a scale, and a fit that divides by their
	// spread would divide by zero. When only the second mesh is collapsed, the displacements have
	// to unfold it, since no linear part can separate equal points. The single keypoint needs a
	// shift of (3, 4, 5).
	Case cases[] = {
		{"first collapsed", withMesh(collapsedMesh({1, 2, 3})), withMesh(sphereMesh(2, 4, 1.0, Eigen::Vector3d::Zero()))},
		{"second collapsed", withMesh(sphereMesh(2, 4, 1.0, Eigen::Vector3d::Zero())), withMesh(collapsedMesh({1, 2, 3}))},
		{"both collapsed", withMesh(collapsedMesh({1, 2, 3})), withMesh(collapsedMesh({0, 0, 0}))},
		{"one keypoint", withKeypoint({4, 5, 6}), withKeypoint({1, 1, 1})},
	};
	for (Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		for (bool rigid : {false, true})
		{
			const auto d = AnatomicalStructureDeformation::create(*c.first, *c.second, rigid);
			ASSERT_TRUE(d);
			EXPECT_TRUE(d->linearPart.toMatrix().allFinite());
			for (const auto& [key, entry] : d->meshDeformations)
			{
				EXPECT_TRUE(entry.linearPart.toMatrix().allFinite());
				// An entry without displacements is allowed; value_or then gives an empty list and
				// the loop checks nothing.
				for (const auto& v : entry.displacements.value_or(std::vector<Eigen::Vector3d>{}))
					EXPECT_TRUE(v.allFinite());
			}
			auto moved = c.second->cloneImpl();
			applyDeformation(*c.second, *d, *moved, false);
			for (const auto& p : worldPoints(*moved))
				EXPECT_TRUE(p.allFinite());
			// Finite numbers are not enough: the result must also reach the first state, which an
			// identity returned as a fallback would not do in any of these cases.
			EXPECT_LT(largestDistance(worldPoints(*moved), worldPoints(*c.first)), 1e-9);
		}
	}
}
