// The ICP registration step on collections: which objects form classes, meshes against clouds,
// skipped and missing point sets, the global and the per-object result, keypoints carried along,
// exact copies, and refused stored values.
#include "icp_refinement/ICP.h"

#include "tests/deformation/DeformationTestSupport.h"
#include "tests/icp_refinement/ICPTestData.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "toolbox/StructurePoints.h"

#include <gtest/gtest.h>

#include <limits>

namespace Talvenor::ICPTest {
namespace {

using ASCRegistrationMethods::ICP;
using AnatomyPlugin::ContentType;

// The asymmetric surface as a closed mesh of rings * segments + 2 vertices, placed by `pose`.
std::unique_ptr<Mesh> surfaceMesh(int rings, int segments, const Eigen::Matrix4d& pose = Eigen::Matrix4d::Identity())
{
	// The unit sphere mesh supplies only directions and connectivity: each vertex is turned into
	// polar angles and moved to the matching surface point, while the faces stay as they are. With
	// 12 rings and 16 segments this gives 12 * 16 + 2 = 194 vertices.
	auto mesh = DeformationTest::sphereMesh(rings, segments, 1.0, Eigen::Vector3d::Zero());
	for (int i = 0; i < mesh->numberOfVertices(); ++i)
	{
		const Eigen::Vector3d u = mesh->vertex(i);
		// Rounding can leave z slightly outside [-1, 1], where acos returns NaN; the clamp keeps
		// the poles finite.
		mesh->setVertex(i, surfacePoint(std::acos(std::clamp(u.z(), -1.0, 1.0)), std::atan2(u.y(), u.x())));
	}
	// The pose is kept as the mesh's matrix and is not multiplied into the vertices, so a mesh
	// built with the default pose has its vertices directly on the surface.
	mesh->setMatrixToWorld(pose);
	return mesh;
}

std::unique_ptr<PointCloud> cloudOf(const std::vector<Eigen::Vector3d>& points)
{
	return std::make_unique<PointCloud>(points);
}

// The identifier is dereferenced without a check, so the collection must contain a structure of
// that name.
std::vector<Eigen::Vector3d> pointsOf(const AnatomicalStructureCollection& c, const std::string& id, const std::string& key, ContentType type)
{
	return AnatomyPluginUtils::getObjectAsVector(*c.anatomicalStructureByIdentifier(id), key, type);
}

double largestDistance(const std::vector<Eigen::Vector3d>& a, const std::vector<Eigen::Vector3d>& b)
{
	// Points are paired by index, not by nearest neighbour, so both vectors must list the same
	// points in the same order.
	double d = 0.0;
	for (std::size_t i = 0; i < a.size(); ++i)
		d = std::max(d, (a[i] - b[i]).norm());
	return a.size() == b.size() ? d : std::numeric_limits<double>::infinity();
}

TEST(ICPMethod, OfferedObjectsPerSelectionMode)
{
	// The name "shared" is given to a graph and a mesh on purpose. The result is keyed by name and
	// holds one type per name, and the graph is expected to win. In single mode the kind also
	// counts before the name: "amesh" sorts first, yet the graph "shared" is chosen, ahead of the
	// later graph "zgraph".
	GenericAnatomicalStructure s("S");
	s.graphs()["shared"] = std::make_unique<Graph>();
	s.graphs()["zgraph"] = std::make_unique<Graph>();
	s.meshes()["shared"] = DeformationTest::sphereMesh(2, 4, 1.0, Eigen::Vector3d::Zero());
	s.meshes()["amesh"] = DeformationTest::sphereMesh(2, 4, 1.0, Eigen::Vector3d::Zero());
	s.pointClouds()["cloud"] = cloudOf({{0, 0, 0}});
	const std::map<std::string, ContentType> single{{"shared", ContentType::Graphs}};
	const std::map<std::string, ContentType> everything{
		{"amesh", ContentType::Meshes}, {"cloud", ContentType::PointClouds}, {"shared", ContentType::Graphs}, {"zgraph", ContentType::Graphs}};
	EXPECT_EQ(ICP::getPointsetObjects(s, true), single);
	EXPECT_EQ(ICP::getPointsetObjects(s, false), everything);

	// "b" is inserted before "a", so the expected "a" shows that the choice follows the order of
	// names and not the order of insertion.
	GenericAnatomicalStructure meshOnly("M");
	meshOnly.meshes()["b"] = DeformationTest::sphereMesh(2, 4, 1.0, Eigen::Vector3d::Zero());
	meshOnly.meshes()["a"] = DeformationTest::sphereMesh(2, 4, 1.0, Eigen::Vector3d::Zero());
	EXPECT_EQ(ICP::getPointsetObjects(meshOnly, true), (std::map<std::string, ContentType>{{"a", ContentType::Meshes}}));
	EXPECT_TRUE(ICP::getPointsetObjects(GenericAnatomicalStructure("E"), true).empty());
}

TEST(ICPMethod, MeshSamplingIsSeededPerComponent)
{
	GenericAnatomicalStructure s("S");
	auto two = surfaceMesh(12, 16);
	// A second, disjoint component.
	const int offset = two->numberOfVertices();
	// The second sphere spans x from 96 to 104, far from the first surface, which lets the check
	// on x further down tell the two components apart.
	auto other = DeformationTest::sphereMesh(3, 6, 4.0, Eigen::Vector3d(100, 0, 0));
	two->beginUpdate();
	for (const Eigen::Vector3d& v : other->vertices())
		two->addVertex(v);
	// The appended vertices start at index `offset`, so every face index of the second sphere is
	// raised by that amount. Without it the faces would refer to vertices of the first surface,
	// and there would be no second component.
	for (int f = 0; f < other->numberOfFaces(); ++f)
		two->addFace(other->faceVertices(f) + Eigen::Vector3i::Constant(offset));
	two->endUpdate();
	// `two` gives up the mesh here, which is why the counts below use `offset` and `other`.
	s.meshes()["m"] = std::move(two);
	// The first component has 194 vertices and 1 % is 1.94, so 2 are drawn; the second has 20 and
	// 0.2 rounds up to 1. The total is 194 + 2 + 20 + 1 = 217.
	const std::vector<Eigen::Vector3d> first = ICP::extractPoints(s, "m", ContentType::Meshes);
	// One sample per vertex and max(1, ceil(1 % of the vertices)) drawn vertices per component.
	EXPECT_EQ(first.size(), static_cast<std::size_t>(offset + 2 + other->numberOfVertices() + 1));
	// The comparison is exact and includes the order, so the draws have to restart from the same
	// seed on each call.
	EXPECT_EQ(ICP::extractPoints(s, "m", ContentType::Meshes), first);
	// The total alone cannot prove drawing per component: 1 % of all 214 vertices is 2.14, which
	// also rounds up to 3. Counting the samples of the far sphere, 20 + 1 = 21, settles it.
	std::size_t far = 0;
	for (const Eigen::Vector3d& p : first)
		far += p.x() > 90.0;
	EXPECT_EQ(far, static_cast<std::size_t>(other->numberOfVertices() + 1));
}

// A fixed and a moving collection of one structure "Liver" whose moving content is moved by
// `motion` (moving = motion * fixed).
struct CollectionPair
{
	// The collections live on the heap and the references point at them there, so the references
	// stay valid when a pair is returned by value. The owners must be declared before the
	// references, because members are initialised in declaration order.
	std::unique_ptr<GenericASC> fixedOwner = std::make_unique<GenericASC>();
	std::unique_ptr<GenericASC> movingOwner = std::make_unique<GenericASC>();
	GenericASC& fixed = *fixedOwner;
	GenericASC& moving = *movingOwner;
};

CollectionPair cloudPair(const Eigen::Matrix4d& motion, int points = 600)
{
	CollectionPair p;
	// The seed is fixed, so each call yields the same surface, and point i of the fixed cloud
	// corresponds to point i of the moving one. That is what allows the tests to compare the
	// clouds by index.
	const std::vector<Eigen::Vector3d> surface = surfaceSample(points, 21);
	auto f = std::make_unique<GenericAnatomicalStructure>("Liver");
	f->pointClouds()["surface"] = cloudOf(surface);
	auto m = std::make_unique<GenericAnatomicalStructure>("Liver");
	m->pointClouds()["surface"] = cloudOf(transformed(motion, surface));
	// `transformed` works on vectors, hence the list of one point and the [0]. The keypoint shares
	// its key with the cloud; a registration that undoes the motion must bring it back to (1, 2,
	// 3).
	m->keypoints()["surface"] = transformed(motion, {Eigen::Vector3d(1, 2, 3)})[0];
	m->keypoints()["other"] = transformed(motion, {Eigen::Vector3d(4, 5, 6)})[0];
	p.fixed.addAnatomicalStructure(std::move(f));
	p.moving.addAnatomicalStructure(std::move(m));
	return p;
}

TEST(ICPMethod, GlobalResultMovesTheStructureByOneMatrix)
{
	// Rigid is also the default model of ICP, stored as value 1, so the motion can be undone
	// without setting any parameter.
	const Eigen::Matrix4d motion = modelTransform(DeformationModel::Rigid);
	CollectionPair p = cloudPair(motion);
	ICP icp;
	Log::CaptureSink log;
	ASSERT_TRUE(icp.computeRegistration(p.fixed, p.moving));
	// Skipped sets, dropped points and capped iterations are logged at level 3 in these tests; a
	// count of zero means that none of this happened here.
	EXPECT_EQ(log.count(3), 0);
	// The moving points are transformed copies of the fixed ones, so the right matrix leaves only
	// rounding error and the limit can be this tight.
	EXPECT_LT(largestDistance(pointsOf(p.moving, "Liver", "surface", ContentType::PointClouds),
							  pointsOf(p.fixed, "Liver", "surface", ContentType::PointClouds)),
			  1e-6);
	// The single class's key names a keypoint too, which moves with it.
	EXPECT_LT((p.moving.anatomicalStructureByIdentifier("Liver")->keypoints()["surface"].value() - Eigen::Vector3d(1, 2, 3)).norm(), 1e-6);
}

TEST(ICPMethod, MeshAgainstCloudAndEmptySets)
{
	// The moving mesh is matched against the fixed cloud sampled from the same surface.
	CollectionPair p;
	auto f = std::make_unique<GenericAnatomicalStructure>("Liver");
	f->pointClouds()["surface"] = cloudOf(surfaceMesh(30, 40)->vertices());
	// Only the fixed side of this key is empty, while the moving side has two points. One empty
	// side is enough for the pair to be skipped.
	f->pointClouds()["empty"] = cloudOf({});
	auto m = std::make_unique<GenericAnatomicalStructure>("Liver");
	// The start is off by 0.1 rad, about 5.7 degrees, around z and by a shift of about 2.4 mm.
	const Eigen::Matrix4d motion = affine(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ()).toRotationMatrix(), Eigen::Vector3d(2, -1, 1));
	m->meshes()["surface"] = surfaceMesh(30, 40, motion);
	m->pointClouds()["empty"] = cloudOf({{0, 0, 0}, {1, 0, 0}});
	p.fixed.addAnatomicalStructure(std::move(f));
	p.moving.addAnatomicalStructure(std::move(m));
	// Both sides come from surfaceMesh(30, 40), so vertex i of the mesh belongs to point i of the
	// cloud. The lambda reads the collections anew on each call and can therefore be used before
	// and after the registration.
	const auto meanDistance = [&] {
		const auto a = pointsOf(p.moving, "Liver", "surface", ContentType::Meshes);
		const auto b = pointsOf(p.fixed, "Liver", "surface", ContentType::PointClouds);
		double mean = 0.0;
		for (std::size_t i = 0; i < a.size(); ++i)
			mean += (a[i] - b[i]).norm() / static_cast<double>(a.size());
		return mean;
	};
	const double before = meanDistance();
	ICP icp;
	// In this mode both keys are offered, so the empty set is met and skipped while "surface"
	// still carries the registration.
	icp.p_pointsetMode = ICP::SelectionMode::Everything;
	Log::CaptureSink log;
	ASSERT_TRUE(icp.computeRegistration(p.fixed, p.moving));
	EXPECT_TRUE(log.contains(3, "", "Skipping empty point set for Liver empty"));
	// Surface samples against vertices 2 mm apart pair only approximately; the mesh still comes
	// close.
	EXPECT_LT(meanDistance(), 1.0);
	// The absolute limit could be met by a start that was already close; the ratio requires that
	// the registration itself brought the mesh nearer.
	EXPECT_LT(meanDistance(), before / 4.0);
}

TEST(ICPMethod, NothingToMatchIsAFailure)
{
	const Eigen::Matrix4d motion = modelTransform(DeformationModel::Rigid);
	const struct
	{
		const char* name;
		std::function<void(CollectionPair&)> change;
		// Messages expected in addition to the common failure message. An empty list means that no
		// further message is checked, not that none may appear.
		std::vector<std::string> messages;
	} cases[] = {
		{"no shared key", [](CollectionPair& p) { p.fixed.anatomicalStructure(0)->pointClouds().set("surface", nullptr); }, {}},
		{"empty fixed set", [](CollectionPair& p) { p.fixed.anatomicalStructure(0)->pointClouds()["surface"] = cloudOf({}); },
		 {"Skipping empty point set for Liver surface"}},
		{"moving structure not contributing", [](CollectionPair& p) { p.moving.anatomicalStructure(0)->attributes().setParam("_contributesToRegistration", false); },
		 {}},
		{"no structure of that identifier",
		 [](CollectionPair& p) {
			 // The fixed collection still holds one structure afterwards, but "Liver" no longer
			 // finds a partner of its name.
			 p.fixed.takeAnatomicalStructure(p.fixed.anatomicalStructure(0));
			 p.fixed.addAnatomicalStructure(std::make_unique<GenericAnatomicalStructure>("Kidney"));
		 },
		 {}},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		// The changes are destructive, so each case starts from a new pair.
		CollectionPair p = cloudPair(motion);
		c.change(p);
		// Taken after the change and before the registration, so that the exact comparison at the
		// end of the loop sees only what the failed call did. No tolerance is used: a failure must
		// leave the moving points untouched.
		const std::vector<Eigen::Vector3d> before = pointsOf(p.moving, "Liver", "surface", ContentType::PointClouds);
		Log::CaptureSink log;
		EXPECT_FALSE(ICP().computeRegistration(p.fixed, p.moving));
		EXPECT_TRUE(log.contains(4, "", "No suitable point sets found for computing ICP correspondences."));
		for (const std::string& m : c.messages)
			EXPECT_TRUE(log.contains(3, "", m));
		EXPECT_EQ(pointsOf(p.moving, "Liver", "surface", ContentType::PointClouds), before);
	}
	// A fixed structure marked as not contributing still contributes.
	CollectionPair p = cloudPair(motion);
	// Together with the "moving structure not contributing" case this shows that the attribute is
	// read on the moving side only.
	p.fixed.anatomicalStructure(0)->attributes().setParam("_contributesToRegistration", false);
	EXPECT_TRUE(ICP().computeRegistration(p.fixed, p.moving));
}

// Two structures under different motions.
CollectionPair twoStructures()
{
	CollectionPair p;
	// A gets the 15 degree rotation with shift (5, -3, 2), B a turn of -0.2 rad about another axis
	// with shift (-2, 4, 1). The two differ enough that no common matrix fits both.
	const Eigen::Matrix4d motions[] = {modelTransform(DeformationModel::Rigid),
									   affine(Eigen::AngleAxisd(-0.2, Eigen::Vector3d(0, 1, 2).normalized()).toRotationMatrix(), Eigen::Vector3d(-2, 4, 1))};
	const char* ids[] = {"A", "B"};
	for (int k = 0; k < 2; ++k)
	{
		// Seeds 30 and 31 give the structures different samples of the same surface.
		std::vector<Eigen::Vector3d> surface = surfaceSample(500, 30 + static_cast<std::uint64_t>(k));
		// B is moved 90 mm along x before its motion is applied, so the fixed and the moving cloud
		// of B share the offset and still differ by motions[1] alone.
		for (Eigen::Vector3d& q : surface)
			q += Eigen::Vector3d(90.0 * k, 0, 0);
		auto f = std::make_unique<GenericAnatomicalStructure>(ids[k]);
		f->pointClouds()["surface"] = cloudOf(surface);
		auto m = std::make_unique<GenericAnatomicalStructure>(ids[k]);
		m->pointClouds()["surface"] = cloudOf(transformed(motions[k], surface));
		p.fixed.addAnatomicalStructure(std::move(f));
		p.moving.addAnatomicalStructure(std::move(m));
	}
	return p;
}

TEST(ICPMethod, InterdependenceOneIsTheOnlyGlobalValue)
{
	// One entry per value, in loop order. A failed ASSERT_TRUE leaves the test at once, so all
	// three entries exist when the first two are compared at the end.
	std::vector<double> worsts;
	for (double interdependence : {1.0, 0.999, 0.0})
	{
		SCOPED_TRACE(interdependence);
		CollectionPair p = twoStructures();
		ICP icp;
		icp.p_minObjectInterdependence = interdependence;
		ASSERT_TRUE(icp.computeRegistration(p.fixed, p.moving));
		// The worst distance over both structures counts, so a result that fits A but not B does
		// not pass as a good one.
		double worst = 0.0;
		for (const char* id : {"A", "B"})
			worst = std::max(worst, largestDistance(pointsOf(p.moving, id, "surface", ContentType::PointClouds),
													pointsOf(p.fixed, id, "surface", ContentType::PointClouds)));
		// One matrix cannot undo two motions; one per independent object can, and any coupling
		// below 1 already leaves the global path.
		if (interdependence == 0.0)
			EXPECT_LT(worst, 1e-3);
		else
			EXPECT_GT(worst, 1.0);
		worsts.push_back(worst);
	}
	// Both values miss the small limit, so the size of the error cannot separate them. Differing
	// results show that 0.999 is not treated like 1.
	EXPECT_NE(worsts[0], worsts[1]);
}

bool hasMessageStarting(const Log::CaptureSink& log, int level, const std::string& prefix)
{
	// rfind with start position 0 can match only at the very beginning, which makes this a test
	// for the prefix; the message may go on after it.
	for (const Log::Entry& e : log.entries())
		if (e.level == level && e.category.empty() && e.message.rfind(prefix, 0) == 0)
			return true;
	return false;
}

TEST(ICPMethod, ExactCopyStaysInPlace)
{
	// 1 takes the path with one global matrix and 0 the one with a matrix per object; both have to
	// keep the copy in place.
	for (double interdependence : {1.0, 0.0})
	{
		CollectionPair p;
		// Both collections get their own mesh from the same deterministic construction and pose,
		// so the point sets agree exactly from the start.
		for (GenericASC* c : {&p.fixed, &p.moving})
		{
			auto s = std::make_unique<GenericAnatomicalStructure>("Liver");
			s->meshes()["surface"] = surfaceMesh(20, 30, DeformationTest::pose(0.3, {1, 0, 0}, {5, 6, 7}));
			c->addAnatomicalStructure(std::move(s));
		}
		ICP icp;
		icp.p_minObjectInterdependence = interdependence;
		Log::CaptureSink log;
		ASSERT_TRUE(icp.computeRegistration(p.fixed, p.moving));
		EXPECT_TRUE(hasMessageStarting(log, 2, "ICP converged after 2 iterations."));
		const auto after = pointsOf(p.moving, "Liver", "surface", ContentType::Meshes);
		// Finiteness needs its own check, because largestDistance would not notice a NaN:
		// std::max(d, NaN) keeps d.
		for (const Eigen::Vector3d& q : after)
			ASSERT_TRUE(q.allFinite());
		EXPECT_LT(largestDistance(after, pointsOf(p.fixed, "Liver", "surface", ContentType::Meshes)), 1e-9);
	}
}

TEST(ICPMethod, StoredValuesOutOfRangeAreRefused)
{
	// NaN needs a case of its own because every ordered comparison with it is false, so a check
	// written as "below 0 or above 1" would let it through.
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const struct
	{
		const char* parameter;
		double value;
		const char* message;
	} cases[] = {
		{"deformationModel", 7, "ICP: unknown deformationModel 7"},
		{"deformationModel", -1, "ICP: unknown deformationModel -1"},
		{"correspondenceDirection", 3, "ICP: unknown correspondenceDirection 3"},
		{"pointsetMode", 2, "ICP: unknown pointsetMode 2"},
		{"minObjectInterdependence", nan, "ICP: minObjectInterdependence must lie in [0, 1], not nan"},
		{"minObjectInterdependence", 1.5, "ICP: minObjectInterdependence must lie in [0, 1], not 1.5"},
		{"minObjectInterdependence", -0.5, "ICP: minObjectInterdependence must lie in [0, 1], not -0.5"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.message);
		CollectionPair p = cloudPair(modelTransform(DeformationModel::Rigid), 100);
		const auto before = pointsOf(p.moving, "Liver", "surface", ContentType::PointClouds);
		ICP icp;
		Properties stored;
		// The current values are written out first, so that after the change below exactly one
		// stored value differs from a valid configuration.
		icp.configuration(&stored);
		stored.setParam(c.parameter, c.value);
		icp.configure(&stored);
		// The capture starts after configure, so the message has to come from computeRegistration.
		Log::CaptureSink log;
		EXPECT_FALSE(icp.computeRegistration(p.fixed, p.moving));
		EXPECT_TRUE(log.contains(4, "", c.message));
		EXPECT_EQ(pointsOf(p.moving, "Liver", "surface", ContentType::PointClouds), before);
	}

	CollectionPair p = cloudPair(modelTransform(DeformationModel::Rigid), 100);
	ICP icp;
	// Too many iterations are treated differently from the values above: the count is reduced from
	// 20000 to 10000 with a level 3 message, and the registration still succeeds.
	icp.p_maxIterations = 20000;
	Log::CaptureSink log;
	EXPECT_TRUE(icp.computeRegistration(p.fixed, p.moving));
	EXPECT_TRUE(log.contains(3, "", "ICP: maxIterations 20000 capped at 10000"));
}

TEST(ICPMethod, NonFinitePointsAreLeftOut)
{
	// The host keeps stored coordinates finite, but a huge one can still overflow on its way into
	// world coordinates.
	CollectionPair p = cloudPair(modelTransform(DeformationModel::Translation), 300);
	auto points = pointsOf(p.moving, "Liver", "surface", ContentType::PointClouds);
	// Both values are finite doubles as stored. Only the scale of 1e10 below takes them to 1e310,
	// beyond the double limit of about 1.8e308, and so to infinity.
	points[5] = Eigen::Vector3d(1e300, 0, 0);
	points[9] = Eigen::Vector3d(0, -1e300, 0);
	auto cloud = cloudOf(points);
	Eigen::Matrix4d scale = Eigen::Matrix4d::Identity();
	// Only x and y are scaled, the axes that hold the huge values. The other points, a few tens of
	// millimetres out, stay finite.
	scale(0, 0) = scale(1, 1) = 1e10;
	cloud->setMatrixToWorld(scale);
	p.moving.anatomicalStructure(0)->pointClouds()["surface"] = std::move(cloud);
	const std::vector<Eigen::Vector3d> world = ICP::extractPoints(*p.moving.anatomicalStructure(0), "surface", ContentType::PointClouds);
	// 298 of the 300 points remain.
	EXPECT_EQ(world.size(), points.size() - 2);
	for (const Eigen::Vector3d& q : world)
		EXPECT_TRUE(q.allFinite());
	// The extraction is repeated under a capture only to check its message; the returned points
	// are not needed.
	Log::CaptureSink log;
	ICP::extractPoints(*p.moving.anatomicalStructure(0), "surface", ContentType::PointClouds);
	EXPECT_TRUE(log.contains(3, "", "Left out 2 points with non-finite coordinates of Liver surface"));
}

TEST(ICPMethod, ParametersPersistAsEnumerations)
{
	ICP icp;
	Properties stored;
	icp.configuration(&stored);
	for (const char* name : {"pointsetMode", "deformationModel", "correspondenceDirection"})
		EXPECT_EQ(static_cast<int>(stored.paramType(name)), 8) << name;
	// Starts at -1, which is not an expected value, so a read that changes nothing cannot pass.
	int value = -1;
	ASSERT_TRUE(stored.param("deformationModel", value));
	EXPECT_EQ(value, 1);
	ASSERT_TRUE(stored.param("correspondenceDirection", value));
	EXPECT_EQ(value, 2);
	// The stored number is a position in this list: 1 is Rigid. Changing the order would give
	// stored configurations another meaning.
	EXPECT_EQ(icp.p_deformationModel.attribute("values"), "Translation,Rigid,RigidScaling,VolumePreserving,FullAffine");
	EXPECT_EQ(icp.identifier(), "ICP");
	EXPECT_EQ(icp.name(), "ICP");
}

}
}
