/*
 * Checks when the store visualiser creates, styles, shows and destroys its GL objects as entries
 * of a store change. The fixture hands the visualiser create and update functions that make
 * recording objects and write into one journal, so a test can compare the exact order of events.
 * Two views belong to the owner, and objects are expected in both. Meshes are held by pointer and
 * keypoints by value, which gives the two replacement behaviours tested here: a replaced mesh gets
 * a new object, a replaced keypoint keeps its own. Tests clear the journal after construction to
 * see later events alone.
 */
#include "VisualisationTestSupport.h"

#include "visualisation/KeyValueStoreVisualiser.tpp"

#include "host/gl/GlVolumeView.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace Talvenor;
using namespace Talvenor::VisualisationTest;

namespace {

// Writes what happens to it into a shared journal.
class RecordingObject : public GlObject
{
public:
	RecordingObject(std::vector<std::string>& journal, std::string name)
		: m_journal(journal)
		, name(std::move(name))
	{
	}
	// The destructor writes to the journal, so the journal must outlive the object. Visualisers
	// are local to the test bodies and go before the fixture's members do.
	~RecordingObject() override { m_journal.push_back("destroy " + name); }
	void draw(const GlView&) override {}
	std::string typeName() const override { return "RecordingObject"; }

	std::vector<std::string>& m_journal;
	std::string name;
	Eigen::Vector3d lastValue = Eigen::Vector3d::Zero();
	int updates = 0;
};

// Meshes are recognised by vertex count: meshOf(2) appears in the journal as "2". Tests give
// different meshes different counts for this reason.
std::string nameOf(const Mesh& mesh)
{
	return std::to_string(mesh.numberOfVertices());
}

class StoreVisualiserTest : public ::testing::Test
{
protected:
	using MeshVisualiser = KeyValueStoreVisualiser<std::unique_ptr<Mesh>, RecordingObject, AnatomicalStructure>;
	using PointVisualiser = KeyValueStoreVisualiser<Eigen::Vector3d, RecordingObject, AnatomicalStructure>;

	StoreVisualiserTest()
	{
		// The visualiser finds its views through the owner, so they must be listed before a test
		// constructs one.
		owner.viewSet = {&first, &second};
	}

	std::unique_ptr<Mesh> meshOf(int vertices)
	{
		auto mesh = std::make_unique<Mesh>();
		std::vector<Eigen::Vector3d> v(vertices, Eigen::Vector3d::Zero());
		// The vertices all lie at the origin and there are no faces, since only their number
		// matters. EXPECT is used because ASSERT needs a function that returns void.
		EXPECT_TRUE(mesh->setGeometry(v, {}));
		return mesh;
	}

	MeshVisualiser::CreateFunction createMesh()
	{
		return [this](const Mesh& mesh) {
			journal.push_back("create " + nameOf(mesh));
			return std::make_unique<RecordingObject>(journal, nameOf(mesh));
		};
	}
	MeshVisualiser::UpdateFunction updateMesh()
	{
		return [this](const std::string& key, const Mesh& mesh, RecordingObject& object, DataComponentList&,
				   const std::set<std::string>&, const AnatomicalStructure&, const Properties&) {
			// The last number tells whether the first view already held the object when it was
			// styled. "update a 1 shown 1" means key a, a mesh of one vertex, shown before the
			// update function ran.
			journal.push_back("update " + key + " " + nameOf(mesh) + " shown " + std::to_string(first.hasObject(&object)));
			++object.updates;
		};
	}
	PointVisualiser::CreateFunction createPoint()
	{
		return [this](const Eigen::Vector3d&) { return std::make_unique<RecordingObject>(journal, "point"); };
	}
	PointVisualiser::UpdateFunction updatePoint()
	{
		return [](const std::string&, const Eigen::Vector3d& value, RecordingObject& object, DataComponentList&,
				   const std::set<std::string>&, const AnatomicalStructure&, const Properties&) {
			// The object outlives a change of value, so the new position can reach it only through
			// this function.
			object.lastValue = value;
			++object.updates;
		};
	}

	bool inBothViews(const GlObject* object) const { return first.hasObject(object) && second.hasObject(object); }

	// Comes before owner, which is initialised with a reference to it.
	StyledStructure styled;
	TestOwner owner{styled};
	GlVolumeView first;
	GlVolumeView second;
	std::vector<std::string> journal;
};

TEST_F(StoreVisualiserTest, ConstructionShowsAndStylesValidEntriesInKeyOrder)
{
	auto& meshes = styled.structure.meshes();
	// Set in the order b, a, while the journal below starts with a: the order comes from the keys,
	// not from insertion.
	meshes.set("b", meshOf(2));
	meshes.set("a", meshOf(1));
	meshes["empty"];  // inserted without a value: gets no object

	MeshVisualiser visualiser(meshes, owner, createMesh(), updateMesh());

	EXPECT_EQ(journal, (std::vector<std::string>{"create 1", "update a 1 shown 1", "create 2", "update b 2 shown 1"}));
	ASSERT_EQ(visualiser.glObjects().size(), 2u);
	for (const auto& [key, object] : visualiser.glObjects())
		EXPECT_TRUE(inBothViews(object.get())) << key;
	EXPECT_EQ(first.objects().size(), 2u);

	// The empty entry receiving its first value is an addition.
	journal.clear();
	meshes["empty"] = meshOf(3);
	// No "destroy" line appears, because the entry had no object while it was empty.
	EXPECT_EQ(journal, (std::vector<std::string>{"create 3", "update empty 3 shown 1"}));
	EXPECT_EQ(visualiser.glObjects().size(), 3u);
}

TEST_F(StoreVisualiserTest, ReplacedMeshGetsNewObjectBeforeOldOneGoes)
{
	auto& meshes = styled.structure.meshes();
	meshes.set("a", meshOf(1));
	MeshVisualiser visualiser(meshes, owner, createMesh(), updateMesh());
	const RecordingObject* old = visualiser.glObjects().at("a").get();
	journal.clear();

	meshes["a"] = meshOf(2);

	EXPECT_EQ(journal, (std::vector<std::string>{"create 2", "update a 2 shown 1", "destroy 1"}));
	const RecordingObject* now = visualiser.glObjects().at("a").get();
	// The addresses must differ because both objects were alive at once. Had the old one been
	// destroyed first, the new one could have received the same address.
	EXPECT_NE(now, old);
	EXPECT_TRUE(inBothViews(now));
	EXPECT_EQ(first.objects().size(), 1u);
	EXPECT_EQ(second.objects().size(), 1u);
}

TEST_F(StoreVisualiserTest, MeshModifiedInPlaceIsRestyledNotRecreated)
{
	auto& meshes = styled.structure.meshes();
	meshes.set("a", meshOf(1));
	MeshVisualiser visualiser(meshes, owner, createMesh(), updateMesh());
	const RecordingObject* object = visualiser.glObjects().at("a").get();
	journal.clear();

	// The mesh stays the same and only its attributes change, so one update is expected with no
	// create or destroy.
	meshes["a"].modify([](Properties& attributes) { attributes.setParam("x", 1); });

	EXPECT_EQ(journal, (std::vector<std::string>{"update a 1 shown 1"}));
	EXPECT_EQ(visualiser.glObjects().at("a").get(), object);
}

TEST_F(StoreVisualiserTest, ReplacedKeypointKeepsItsObjectAndTakesTheNewValue)
{
	auto& keypoints = styled.structure.keypoints();
	keypoints["p"] = Eigen::Vector3d(1, 2, 3);
	PointVisualiser visualiser(keypoints, owner, createPoint(), updatePoint());
	const RecordingObject* object = visualiser.glObjects().at("p").get();

	keypoints["p"] = Eigen::Vector3d(4, 5, 6);

	EXPECT_EQ(visualiser.glObjects().at("p").get(), object);
	EXPECT_EQ(object->lastValue, Eigen::Vector3d(4, 5, 6));
	// One update from the construction and one from the replacement.
	EXPECT_EQ(object->updates, 2);
}

TEST_F(StoreVisualiserTest, RemovedAndRenamedEntriesLeaveEveryView)
{
	auto& meshes = styled.structure.meshes();
	meshes.set("a", meshOf(1));
	meshes.set("b", meshOf(2));
	MeshVisualiser visualiser(meshes, owner, createMesh(), updateMesh());

	// A rename is a take and a set.
	auto taken = meshes.take("a");
	meshes.set("c", std::move(taken));
	ASSERT_EQ(visualiser.glObjects().size(), 2u);
	EXPECT_TRUE(visualiser.glObjects().count("c"));
	EXPECT_EQ(first.objects().size(), 2u);

	meshes.clear();
	EXPECT_TRUE(visualiser.glObjects().empty());
	EXPECT_TRUE(first.objects().empty());
	EXPECT_TRUE(second.objects().empty());
}

TEST_F(StoreVisualiserTest, RestylePassSkipsKeysTheStoreLostAndContinues)
{
	auto& keypoints = styled.structure.keypoints();
	keypoints["a"] = Eigen::Vector3d(1, 0, 0);
	keypoints["b"] = Eigen::Vector3d(2, 0, 0);
	keypoints["c"] = Eigen::Vector3d(3, 0, 0);
	PointVisualiser visualiser(keypoints, owner, createPoint(), updatePoint());
	// The store loses "b" while the visualiser does not listen.
	visualiser.disconnectAllSignals();
	keypoints.take("b");

	// The visualiser still has objects for a, b and c, but the store has only a and c. The pass
	// must step over b and still reach c, so a and c go from 1 update to 2. The single update of
	// "b" that follows is likewise without effect, and b stays at 1.
	visualiser.updateAll(styled.components, owner.classes, styled.structure);
	visualiser.update("b", styled.components, owner.classes, styled.structure);

	EXPECT_EQ(visualiser.glObjects().at("a")->updates, 2);
	EXPECT_EQ(visualiser.glObjects().at("b")->updates, 1);
	EXPECT_EQ(visualiser.glObjects().at("c")->updates, 2);
}

TEST_F(StoreVisualiserTest, EmptyUpdateFunctionStillShowsObjects)
{
	auto& keypoints = styled.structure.keypoints();
	keypoints["a"] = Eigen::Vector3d(1, 0, 0);
	// The braces pass an empty update function. Objects are still created and put in the views,
	// and the later restyles leave their update count at 0.
	PointVisualiser visualiser(keypoints, owner, createPoint(), {});
	ASSERT_EQ(visualiser.glObjects().size(), 1u);
	EXPECT_TRUE(inBothViews(visualiser.glObjects().at("a").get()));
	visualiser.updateAll(styled.components, owner.classes, styled.structure);
	owner.update(visualiser, "a");
	EXPECT_EQ(visualiser.glObjects().at("a")->updates, 0);
}

TEST_F(StoreVisualiserTest, DestroyedVisualiserNoLongerFollowsTheStore)
{
	auto& meshes = styled.structure.meshes();
	meshes.set("a", meshOf(1));
	{
		MeshVisualiser visualiser(meshes, owner, createMesh(), updateMesh());
		// The test takes the object out of the views itself, so no view is left holding it when
		// the visualiser goes at the end of the scope.
		for (GlView* view : owner.viewSet)
			view->removeObject(visualiser.glObjects().at("a").get());
	}
	// Cleared after the scope to drop the "destroy 1" entry; whatever appears from here on would
	// come from a connection still alive.
	journal.clear();
	meshes.set("b", meshOf(2));
	meshes.take("a");
	EXPECT_TRUE(journal.empty());
	EXPECT_TRUE(first.objects().empty());
}

TEST_F(StoreVisualiserTest, EmptyStoreCreatesNothingAndConnectsThreeSignals)
{
	MeshVisualiser visualiser(styled.structure.meshes(), owner, createMesh(), updateMesh());
	EXPECT_TRUE(visualiser.glObjects().empty());
	EXPECT_TRUE(first.objects().empty());
	// The connections are made even when the store is empty, otherwise entries added later would
	// go unnoticed.
	EXPECT_EQ(visualiser.connections().size(), 3u);
}

}
