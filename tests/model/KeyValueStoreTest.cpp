/*
 * Checks KeyValueStore and its entries through what a caller can observe: return values, the
 * added, changed and removed signals, captured log messages, and the two forms an entry holds,
 * value() in world space and local() relative to the owner frame. A Recorder turns signals into
 * strings in a log, so one comparison covers their content, order and absence. Tests that need
 * entries beforehand mostly fill the store before attaching the Recorder, or clear the log
 * afterwards, so that only the action under test is compared. Synchronization runs both ways:
 * synchronizeLocal() derives local from world, synchronizeWorld() derives world from local.
 */
#include "model/KeyValueStore.h"

#include "model/AnatomicalStructureDeformation.h"
#include "tests/model/ModelTestSupport.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/Spline.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Geometry>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace Talvenor;
using namespace ModelTest;

namespace {

using ModelTest::text;

const std::string category = "AnatomyPlugin.KeyValueStore";
// NaN compares unequal even to itself, so the tests look for it with hasNaN() or in printed text
// rather than by comparing vectors.
const double notANumber = std::numeric_limits<double>::quiet_NaN();

// A text declared in this namespace would hide the ModelTest overloads from unqualified calls,
// which is why the using-declaration above has to stay beside these functions.
std::string text(const Eigen::Vector4d& v)
{
	return fmt::format("({},{},{},{})", v.x(), v.y(), v.z(), v.w());
}

// Prints the name alone, so a line such as "changed K m1 -> m2" tells two meshes apart only if
// they were named differently.
std::string text(const Data& data)
{
	return data.name();
}

// Only the linear translation is printed; deformations that differ in centre or scale look the
// same in a log.
std::string text(const AnatomicalStructureDeformation& d)
{
	return fmt::format("deformation{}", text(d.linearPart.translation));
}

// Keep this below the other overloads. The call text(*p) depends on U, and an overload added
// further down in this unnamed namespace would not be found through the namespace of the argument.
template <class U>
std::string text(const std::unique_ptr<U>& p)
{
	return p ? text(*p) : "null";
}

// Writes every signal of a store into one log, each line "<prefix><signal> <key> <values...>".
template <class T>
class Recorder : public SignalReceiver
{
public:
	using Store = KeyValueStore<T>;

	// The log is captured by reference and the prefix by copy: the log has to outlive the last
	// signal, while a temporary prefix such as "target " is fine.
	Recorder(KeyValueStore<T>& store, std::vector<std::string>& log, std::string prefix = {})
	{
		store.signalEntryAdded.connect(this, [&log, prefix](const std::string& key, typename Store::Entry& entry) {
			log.push_back(prefix + "added " + key + " " + text(entry.value()));
		});
		// This handler queries the store while the signal is being delivered. "has=false" in the
		// log therefore proves that the key has already left the store when listeners run,
		// although the removed value can still be printed.
		store.signalEntryRemoved.connect(this, [&log, prefix, &store](const std::string& key, typename Store::Reference value) {
			log.push_back(prefix + "removed " + key + " " + text(value) + fmt::format(" has={} size={}", store.has(key), store.size()));
		});
		store.signalEntryChanged.connect(this, [&log, prefix](const std::string& key, typename Store::Reference value, typename Store::Entry& entry) {
			log.push_back(prefix + "changed " + key + " " + text(value) + " -> " + text(entry.value()));
		});
	}
};

// The pose is set before a store sees the mesh, so the first local pose of an entry is derived
// from this matrix and not from a later change.
std::unique_ptr<Mesh> makeNamedMesh(const std::string& name, const Eigen::Matrix4d& matrix = Eigen::Matrix4d::Identity())
{
	auto mesh = std::make_unique<Mesh>();
	mesh->setName(name);
	mesh->addVertex({0, 0, 0});
	mesh->addVertex({1, 0, 0});
	mesh->addVertex({0, 2, 0});
	mesh->setMatrixToWorld(matrix);
	return mesh;
}

// Logs its name into the log when the mesh is destroyed.
void watchDeletion(Mesh& mesh, Strings& log)
{
	// The name is copied when connecting, so the handler need not read a mesh that is being
	// destroyed. A rename after this call does not show up in the log.
	mesh.signalDataDeleted.connect([&log, name = mesh.name()](const Data*) { log.push_back("destroyed " + name); });
}

// T cannot be deduced from the nested Entry type, so callers spell it out. The edit goes through
// modify() and so emits a changed signal, which is why the tests call this before attaching a
// Recorder.
template <class T>
void setSynchronization(typename KeyValueStore<T>::Entry& entry, bool on)
{
	entry.modify([on](Properties& p) { p.setParam("synchronization", on); });
}

// The set holds one image through a shared_ptr, so comparing images()[0] of two sets tells whether
// a clone shares the image or has its own.
std::unique_ptr<SharedImageSet> makeNamedImageSet(const std::string& name)
{
	auto set = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 4, 4, 1), false));
	set->setName(name);
	return set;
}

}

// --- Store operations ---------------------------------------------------------------------------

TEST(KeyValueStore, SetAddsThenChangesThenRemoves)
{
	KeyValueStore<std::unique_ptr<Mesh>> store;
	Strings log;
	Recorder recorder(store, log);

	auto first = makeNamedMesh("m1");
	watchDeletion(*first, log);
	// The result is the address of the stored entry itself. Setting another mesh under the same
	// key returns the same address, so a reference to the entry survives a change of its value.
	auto* entry = store.set("K", std::move(first));
	ASSERT_NE(entry, nullptr);
	EXPECT_EQ(entry, &store["K"]);
	EXPECT_TRUE(entry->isValid());
	EXPECT_EQ(log, (Strings{"added K m1"}));

	log.clear();
	auto second = makeNamedMesh("m2");
	watchDeletion(*second, log);
	EXPECT_EQ(store.set("K", std::move(second)), entry);
	// During the change the entry holds the new mesh and the old one is still alive.
	EXPECT_EQ(log, (Strings{"changed K m1 -> m2", "destroyed m1"}));

	log.clear();
	// Null means removal here. The entry leaves the store first, listeners then receive m2 while
	// it is still alive, and the mesh is destroyed after they return.
	EXPECT_EQ(store.set("K", nullptr), nullptr);
	EXPECT_EQ(log, (Strings{"removed K m2 has=false size=0", "destroyed m2"}));
	EXPECT_FALSE(store.has("K"));

	log.clear();
	// With no entry to remove, a null value neither emits a signal nor returns an entry.
	EXPECT_EQ(store.set("absent", nullptr), nullptr);
	EXPECT_TRUE(log.empty());
}

// Presence and validity are separate: operator[] makes has() true and size() 1 at once, but
// isValid() stays false until a value is accepted. The added signal is tied to that acceptance,
// not to the insertion.
TEST(KeyValueStore, OperatorBracketInsertsEmptyEntriesSilently)
{
	Log::CaptureSink capture;
	KeyValueStore<Eigen::Vector3d> keypoints;
	KeyValueStore<std::unique_ptr<Mesh>> meshes;
	Strings log;
	Recorder r1(keypoints, log);
	Recorder r2(meshes, log);

	auto& point = keypoints["K"];
	auto& mesh = meshes["K"];
	EXPECT_TRUE(log.empty());
	EXPECT_FALSE(point.isValid());
	EXPECT_FALSE(mesh.isValid());
	EXPECT_TRUE(keypoints.has("K"));
	EXPECT_EQ(keypoints.keys(), (std::set<std::string>{"K"}));
	EXPECT_EQ(keypoints.size(), 1u);

	// Refused assignments leave the entries empty and emit nothing.
	EXPECT_FALSE(point = Eigen::Vector3d(1, notANumber, 0));
	EXPECT_FALSE(mesh = nullptr);
	EXPECT_FALSE(point.isValid());
	EXPECT_FALSE(mesh.isValid());
	EXPECT_TRUE(log.empty());
	// Two refusals, one point with a NaN and one null mesh, give one message each.
	EXPECT_EQ(capture.entries().size(), 2u);
	EXPECT_TRUE(capture.contains(4, category, "Attempted to insert invalid entry (nullptr/NaN) into KeyValueStore!"));

	// The first accepted assignment is an addition.
	EXPECT_TRUE(point = Eigen::Vector3d(1, 2, 3));
	EXPECT_TRUE(mesh = makeNamedMesh("m"));
	EXPECT_EQ(log, (Strings{"added K (1,2,3)", "added K m"}));
}

TEST(KeyValueStore, ConstAccessToAMissingKeyIsLoggedAndSafe)
{
	Log::CaptureSink capture;
	KeyValueStore<std::unique_ptr<Mesh>> store;
	store.set("K", makeNamedMesh("m"));
	const auto& constStore = store;

	EXPECT_EQ(constStore["K"].value()->name(), "m");
	EXPECT_EQ(capture.count(), 0);

	// The second round shows that the first lookup neither inserted the key nor left anything in
	// the entry it returned.
	for (int i = 0; i < 2; ++i)
	{
		const auto& missing = constStore["Z"];
		EXPECT_FALSE(missing.isValid());
		EXPECT_EQ(missing.value(), nullptr);
	}
	EXPECT_TRUE(capture.contains(4, category, "Attempted to access missing element with key Z"));
	EXPECT_FALSE(store.has("Z"));
	EXPECT_EQ(store.size(), 1u);

	KeyValueStore<Eigen::Vector3d> keypoints;
	// as_const selects the const operator[], which hands out an empty value; the non-const one
	// would insert "P" into the store.
	EXPECT_TRUE(std::as_const(keypoints)["P"].value().hasNaN());
}

TEST(KeyValueStore, TakeRemovesAndHandsTheValueOver)
{
	KeyValueStore<std::unique_ptr<Mesh>> store;
	store.set("K", makeNamedMesh("k"));
	store.set("L", makeNamedMesh("l"));
	Strings log;
	Recorder recorder(store, log);

	// A missing key gives back the empty value of the type and no signal: null here, and further
	// down a vector with NaN and a deformation without a centre.
	EXPECT_EQ(store.take("missing"), nullptr);
	EXPECT_TRUE(log.empty());

	auto taken = store.take("K");
	ASSERT_NE(taken, nullptr);
	EXPECT_EQ(taken->name(), "k");
	// The size of 1 is "L", which stays behind. The signal is sent during take(), while the mesh
	// is already on its way to the caller.
	EXPECT_EQ(log, (Strings{"removed K k has=false size=1"}));

	// The taken mesh no longer drives any entry.
	taken->setMatrixToWorld(translation({1, 0, 0}));
	EXPECT_EQ(store.size(), 1u);

	KeyValueStore<Eigen::Vector3d> keypoints;
	EXPECT_TRUE(keypoints.take("missing").hasNaN());
	KeyValueStore<AnatomicalStructureDeformation> deformations;
	EXPECT_EQ(deformations.take("missing").linearPart.center, std::nullopt);
}

TEST(KeyValueStore, ClearRemovesInKeyOrder)
{
	KeyValueStore<Eigen::Vector3d> store;
	Strings log;
	Recorder recorder(store, log);
	store.clear();
	EXPECT_TRUE(log.empty());

	// "L" goes in before "K", so the order in the log below can only come from the keys and not
	// from the order of insertion.
	store["L"] = Eigen::Vector3d(2, 0, 0);
	store["K"] = Eigen::Vector3d(1, 0, 0);
	store["Z"];  // empty: never announced, so not announced as removed either
	log.clear();
	store.clear();
	// Three entries exist at first. Removing "K" leaves 2, removing "L" leaves 1, and that last
	// one is the silent "Z".
	EXPECT_EQ(log, (Strings{"removed K (1,0,0) has=false size=2", "removed L (2,0,0) has=false size=1"}));
	EXPECT_EQ(store.size(), 0u);
}

TEST(KeyValueStore, KeysOrderByteWise)
{
	KeyValueStore<Eigen::Vector3d> store;
	for (const char* key : {"b", "Talvenor.Spine.Vertebra", "a", "Talvenor.Spine", "Z"})
		store[key] = Eigen::Vector3d::Zero();
	Strings order;
	for (const auto& [key, entry] : store)
		order.push_back(key);
	// Capitals sort before lower-case letters, so "Z" precedes "a", and a string sorts before its
	// own extension, so "Talvenor.Spine" precedes "Talvenor.Spine.Vertebra".
	EXPECT_EQ(order, (Strings{"Talvenor.Spine", "Talvenor.Spine.Vertebra", "Z", "a", "b"}));
	EXPECT_TRUE(store.hasAll("a", std::string("b"), "Z"));
	EXPECT_FALSE(store.hasAll("a", "c"));
}

TEST(KeyValueStore, MoveAssignmentSequenceAndPoses)
{
	const Eigen::Matrix4d targetFrame = translation({0, 0, 5});
	const Eigen::Matrix4d sourceFrame = translation({1, 0, 0});
	// A store keeps the address of its frame, as ownerFrame() shows below. The matrices are
	// declared before the stores and so outlive them.
	KeyValueStore<Eigen::Vector3d> target(&targetFrame);
	KeyValueStore<Eigen::Vector3d> source(&sourceFrame);
	target["M"] = Eigen::Vector3d(0, 0, 0);
	source["K"] = Eigen::Vector3d(1, 2, 3);
	source["L"] = Eigen::Vector3d(4, 5, 6);
	source["L"].modify([](Properties& p) { p.setParam("hidden", true); });
	// Local is the world position seen from the frame: (1,2,3) less the frame translation (1,0,0)
	// gives (0,2,3).
	EXPECT_EQ(source["K"].local(), Eigen::Vector3d(0, 2, 3));

	Strings log;
	Recorder t(target, log, "target ");
	Recorder s(source, log, "source ");
	// The target is emptied first. Then, key by key, an entry leaves the source before it is added
	// to the target, so listeners do not see a key in both stores; size=1 at the removal of "K" is
	// "L" still waiting.
	target = std::move(source);
	EXPECT_EQ(log, (Strings{
		"target removed M (0,0,0) has=false size=0",
		"source removed K (1,2,3) has=false size=1",
		"target added K (1,2,3)",
		"source removed L (4,5,6) has=false size=0",
		"target added L (4,5,6)",
	}));
	EXPECT_EQ(source.size(), 0u);
	EXPECT_EQ(source.ownerFrame(), &sourceFrame);
	EXPECT_EQ(target.ownerFrame(), &targetFrame);
	EXPECT_EQ(target["K"].value(), Eigen::Vector3d(1, 2, 3));
	// The move keeps the world position and derives local anew in the frame of the target: (1,2,3)
	// less (0,0,5) gives (1,2,-2), where the source had (0,2,3). Attributes such as "hidden"
	// travel with the entry.
	EXPECT_EQ(target["K"].local(), Eigen::Vector3d(1, 2, -2));
	EXPECT_EQ(target["L"].attributes().param<bool>("hidden"), true);

	// The source stays usable and keeps its listeners.
	log.clear();
	source["N"] = Eigen::Vector3d(1, 1, 1);
	EXPECT_EQ(log, (Strings{"source added N (1,1,1)"}));
}

TEST(KeyValueStore, MoveAssignmentDropsEmptyEntriesAndMovesMeshSubscriptions)
{
	Log::CaptureSink capture;
	KeyValueStore<std::unique_ptr<Mesh>> source;
	KeyValueStore<std::unique_ptr<Mesh>> target;
	source.set("A", makeNamedMesh("a"));
	source["B"];
	// Moving the store passes on ownership, not a new mesh, so this raw pointer stays valid and
	// can be used to move the mesh afterwards.
	Mesh* mesh = source["A"].value().get();

	Strings log;
	Recorder t(target, log, "target ");
	Recorder s(source, log, "source ");
	target = std::move(source);
	// The size of 1 counts the empty "B", which is still in the source when "A" leaves. "B" itself
	// is dropped with a message and no signal, as it was never announced as added.
	EXPECT_EQ(log, (Strings{"source removed A a has=false size=1", "target added A a"}));
	EXPECT_TRUE(capture.contains(4, category, "Trying to copy invalid entry B to new KeyValueStore"));
	EXPECT_FALSE(target.has("B"));
	EXPECT_EQ(source.size(), 0u);

	// The mesh now drives the target's entry.
	mesh->setMatrixToWorld(translation({0, 3, 0}));
	EXPECT_EQ(target["A"].local(), translation({0, 3, 0}));
}

TEST(KeyValueStore, MovingAStoreIntoItselfChangesNothing)
{
	KeyValueStore<Eigen::Vector3d> store;
	store["K"] = Eigen::Vector3d(1, 0, 0);
	Strings log;
	Recorder recorder(store, log);
	auto& self = store;
	// An ordinary move empties the target first. With source and target the same store that would
	// wipe the entries, so self-assignment has to be a silent no-op.
	store = std::move(self);
	EXPECT_TRUE(log.empty());
	EXPECT_EQ(store["K"].value(), Eigen::Vector3d(1, 0, 0));
}

TEST(KeyValueStore, CloneIsDetachedAndSilent)
{
	const Eigen::Matrix4d frame = translation({0, 0, 5});
	KeyValueStore<Eigen::Vector3d> store(&frame);
	store["B"] = Eigen::Vector3d(1, 2, 3);
	store["A"] = Eigen::Vector3d(0, 0, 5);
	store["A"].modify([](Properties& p) { p.setParam("hidden", true); });
	store["E"];
	Strings log;
	Recorder recorder(store, log);

	Log::CaptureSink capture;
	Strings calls;
	auto clone = store.clone([&](const Eigen::Vector3d& v) {
		calls.push_back(text(v));
		// Naming Vector3d evaluates the product; a bare v * 2 would make the lambda return an
		// Eigen expression type instead of a vector.
		return Eigen::Vector3d(v * 2);
	});
	// The cloner runs once per filled entry in key order, "A" before "B", although "B" was
	// inserted first. The empty "E" does not reach it.
	EXPECT_EQ(calls, (Strings{"(0,0,5)", "(1,2,3)"}));
	EXPECT_TRUE(log.empty());
	EXPECT_EQ(clone.ownerFrame(), nullptr);
	EXPECT_EQ(clone.keys(), (std::set<std::string>{"A", "B"}));
	EXPECT_TRUE(capture.contains(3, category, "Skipping null entry during clone: E"));
	// The doubled world value (0,0,5) gives (0,0,10). A clone has no owner frame, so its local
	// form equals this value instead of being taken relative to the frame of the original.
	EXPECT_EQ(clone["A"].value(), Eigen::Vector3d(0, 0, 10));
	EXPECT_EQ(clone["A"].local(), clone["A"].value());
	EXPECT_EQ(clone["A"].attributes().param<bool>("hidden"), true);
	EXPECT_TRUE(clone["A"].isValid());

	// Without a cloner the values are plain copies.
	auto copy = store.clone();
	EXPECT_EQ(copy["B"].value(), Eigen::Vector3d(1, 2, 3));
	EXPECT_EQ(copy["B"].local(), Eigen::Vector3d(1, 2, 3));
}

TEST(KeyValueStore, CloneOfPointerStores)
{
	Log::CaptureSink capture;
	KeyValueStore<std::unique_ptr<SharedImageSet>> images;
	images.set("I", makeNamedImageSet("i"));
	images["Empty"];

	// Without a cloner the copies share the images.
	auto shared = images.clone();
	EXPECT_EQ(shared.keys(), (std::set<std::string>{"I"}));
	EXPECT_TRUE(capture.contains(3, category, "Skipping null entry during clone: Empty"));
	// Each store owns its own set object, so the pointers differ even where the images inside are
	// the same.
	EXPECT_NE(shared["I"].value().get(), images["I"].value().get());
	EXPECT_EQ(shared["I"].value()->images()[0], images["I"].value()->images()[0]);

	// In a pointer store the cloner receives the object itself, not the unique_ptr, and returns a
	// new owner for the copy.
	auto deep = images.clone([](const SharedImageSet& set) { return set.clone(); });
	EXPECT_NE(deep["I"].value()->images()[0], images["I"].value()->images()[0]);

	// A cloner that yields nothing yields no entry.
	capture.clear();
	auto none = images.clone([](const SharedImageSet&) { return std::unique_ptr<SharedImageSet>(); });
	EXPECT_EQ(none.size(), 0u);
	EXPECT_TRUE(capture.contains(3, category, "Skipping null entry during clone: I"));
}

TEST(KeyValueStore, SynchronizeWorldOfADetachedMeshStoreAppliesTheLocalPose)
{
	KeyValueStore<std::unique_ptr<Mesh>> store;
	store.set("K", makeNamedMesh("k", translation({1, 2, 3})));
	EXPECT_EQ(store["K"].local(), translation({1, 2, 3}));
	// Without an owner frame the local pose is the world pose, so writing it back leaves the mesh
	// at (1,2,3) instead of resetting it.
	store.synchronizeWorld();
	EXPECT_EQ(store["K"].value()->matrixToWorld(), translation({1, 2, 3}));
}

TEST(KeyValueStore, SynchronizationFalseDetachesEntriesFromTheFrame)
{
	Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
	KeyValueStore<Eigen::Vector3d> keypoints(&frame);
	KeyValueStore<std::unique_ptr<Mesh>> meshes(&frame);
	keypoints["off"] = Eigen::Vector3d(1, 0, 0);
	keypoints["on"] = Eigen::Vector3d(1, 0, 0);
	meshes.set("off", makeNamedMesh("off"));
	meshes.set("on", makeNamedMesh("on"));
	setSynchronization<Eigen::Vector3d>(keypoints["off"], false);
	setSynchronization<std::unique_ptr<Mesh>>(meshes["off"], false);
	// The "on" point sets the flag to true while the "on" mesh has no flag at all; both are
	// expected to follow the frame, so only an explicit false detaches.
	setSynchronization<Eigen::Vector3d>(keypoints["on"], true);

	Strings log;
	Recorder r1(keypoints, log);
	Recorder r2(meshes, log);

	frame = translation({0, 0, 5});
	// World values stay put and local is recomputed: the attached point (1,0,0) less (0,0,5) gives
	// (1,0,-5). Entries with the flag set to false keep their old local form, and no signal is
	// sent.
	keypoints.synchronizeLocal();
	meshes.synchronizeLocal();
	EXPECT_TRUE(log.empty());
	EXPECT_EQ(keypoints["off"].local(), Eigen::Vector3d(1, 0, 0));
	EXPECT_EQ(keypoints["on"].local(), Eigen::Vector3d(1, 0, -5));
	EXPECT_EQ(meshes["off"].local(), Eigen::Matrix4d::Identity());
	EXPECT_EQ(meshes["on"].local(), translation({0, 0, -5}));

	frame = translation({0, 0, 7});
	// Now local stays put and world follows the frame: (1,0,-5) plus (0,0,7) gives (1,0,2), and
	// the attached mesh goes from -5 to 2 along z. The signal comes after the write, so the old
	// position (1,0,0) does not appear on either side of the arrow.
	keypoints.synchronizeWorld();
	meshes.synchronizeWorld();
	// Detached keypoints keep their position but are still announced; data objects are silent.
	EXPECT_EQ(log, (Strings{"changed off (1,0,0) -> (1,0,0)", "changed on (1,0,2) -> (1,0,2)"}));
	EXPECT_EQ(keypoints["off"].value(), Eigen::Vector3d(1, 0, 0));
	EXPECT_EQ(meshes["off"].value()->matrixToWorld(), Eigen::Matrix4d::Identity());
	EXPECT_EQ(meshes["on"].value()->matrixToWorld(), translation({0, 0, 2}));
	EXPECT_EQ(meshes["on"].local(), translation({0, 0, -5}));

	// A detached mesh moved in a view keeps its local pose.
	meshes["off"].value()->setMatrixToWorld(translation({9, 0, 0}));
	EXPECT_EQ(meshes["off"].local(), Eigen::Matrix4d::Identity());
}

TEST(KeyValueStore, DestroyingAStoreEmitsNothing)
{
	Strings log;
	{
		// The store lives on the heap so that it can be destroyed while the Recorder is still
		// connected. A clear() at this point would have logged the removal of "K".
		auto store = std::make_unique<KeyValueStore<Eigen::Vector3d>>();
		(*store)["K"] = Eigen::Vector3d(1, 2, 3);
		Recorder recorder(*store, log);
		store.reset();
	}
	EXPECT_TRUE(log.empty());
}

// --- Entries ------------------------------------------------------------------------------------

TEST(KeyValueStoreEntry, ReplaceAnnouncesAdditionThenChange)
{
	const Eigen::Matrix4d frame = translation({0, 1, 0});
	KeyValueStore<std::unique_ptr<Mesh>> store(&frame);
	Strings log;
	Recorder recorder(store, log);
	auto& entry = store["K"];

	// replace() hands back the value it displaces. The entry is still empty, so there is none, and
	// the replacement counts as an addition.
	EXPECT_EQ(entry.replace(makeNamedMesh("m1")), nullptr);
	EXPECT_EQ(log, (Strings{"added K m1"}));
	// The mesh stands at the origin and the frame at (0,1,0), so seen from the frame the mesh is
	// at (0,-1,0).
	EXPECT_EQ(entry.local(), translation({0, -1, 0}));

	log.clear();
	auto previous = entry.replace(makeNamedMesh("m2", translation({0, 1, 0})));
	ASSERT_NE(previous, nullptr);
	EXPECT_EQ(previous->name(), "m1");
	EXPECT_EQ(log, (Strings{"changed K m1 -> m2"}));
	// The pose of m2 equals the frame, which leaves the identity as its local pose.
	EXPECT_EQ(entry.local(), Eigen::Matrix4d::Identity());

	// The previous mesh no longer drives the entry; the new one does, without store signals.
	log.clear();
	previous->setMatrixToWorld(translation({5, 5, 5}));
	EXPECT_EQ(entry.local(), Eigen::Matrix4d::Identity());
	entry.value()->setMatrixToWorld(translation({0, 1, 2}));
	// The entry listens to the pose of its mesh: (0,1,2) less the frame (0,1,0) gives (0,0,2).
	// This path updates local alone and does not reach listeners of the store.
	EXPECT_EQ(entry.local(), translation({0, 0, 2}));
	EXPECT_TRUE(log.empty());
}

TEST(KeyValueStoreEntry, ReplaceRefusesInvalidValues)
{
	Log::CaptureSink capture;
	KeyValueStore<std::unique_ptr<Mesh>> store;
	Strings log;
	store.set("K", makeNamedMesh("m"));
	Recorder recorder(store, log);
	auto& entry = store["K"];

	// Unlike set() on the store, replace() treats null as a refused value and not as a removal:
	// the entry keeps its mesh.
	EXPECT_EQ(entry.replace(nullptr), nullptr);
	EXPECT_TRUE(capture.contains(4, category, "Attempting to insert invalid entry (nullptr/NaN) into KeyValueStore"));
	// replace() and assignment word their refusals differently, "Attempting" against "Attempted"
	// with an exclamation mark. This line makes sure replace() does not also log the message of
	// the assignment.
	EXPECT_FALSE(capture.contains(4, category, "Attempted to insert invalid entry (nullptr/NaN) into KeyValueStore!"));
	EXPECT_EQ(entry.value()->name(), "m");
	EXPECT_TRUE(log.empty());
	// A refused replacement must leave the subscription to the old mesh intact, otherwise local
	// would stop following it.
	entry.value()->setMatrixToWorld(translation({1, 0, 0}));
	EXPECT_EQ(entry.local(), translation({1, 0, 0}));

	KeyValueStore<Eigen::Vector3d> keypoints;
	keypoints["P"] = Eigen::Vector3d(1, 2, 3);
	const Eigen::Vector3d refused(0, 0, notANumber);
	// The result contains NaN while the entry still holds (1,2,3), so a caller cannot mistake it
	// for the displaced value.
	EXPECT_TRUE(keypoints["P"].replace(refused).hasNaN());
	EXPECT_EQ(keypoints["P"].value(), Eigen::Vector3d(1, 2, 3));
}

TEST(KeyValueStoreEntry, ValidityByTypeTable)
{
	// Which values each store refuses: one NaN component makes a 3-vector invalid; planes and
	// deformations are accepted whatever they hold.
	Log::CaptureSink capture;
	KeyValueStore<Eigen::Vector3d> keypoints;
	KeyValueStore<Eigen::Vector4d> planes;
	KeyValueStore<AnatomicalStructureDeformation> deformations;
	Strings log;
	Recorder r1(keypoints, log);
	Recorder r2(planes, log);
	Recorder r3(deformations, log);

	// Each component is tested on its own, so a check that looked only at x would fail in the
	// second round.
	for (int i = 0; i < 3; ++i)
	{
		Eigen::Vector3d v(1, 2, 3);
		v[i] = notANumber;
		EXPECT_FALSE(keypoints["P"] = v) << i;
	}
	EXPECT_TRUE(planes["Q"] = Eigen::Vector4d::Constant(notANumber));
	AnatomicalStructureDeformation odd(ScaledIso3(Eigen::Vector3d::Constant(notANumber), Eigen::Matrix3d::Zero(), Eigen::Vector3d::Constant(notANumber), 0.0));
	EXPECT_TRUE(deformations["D"] = odd);
	EXPECT_EQ(log, (Strings{"added Q (nan,nan,nan,nan)", "added D deformation(nan,nan,nan)"}));
	EXPECT_FALSE(keypoints["P"].isValid());
	// The first round of the loop created the entry through operator[]; the refusals do not take
	// it out again.
	EXPECT_TRUE(keypoints.has("P"));

	// The same NaN test guards modify and is reported by attributes().
	capture.clear();
	bool called = false;
	keypoints["P"].modify([&] { called = true; }, false);
	EXPECT_FALSE(called);
	EXPECT_TRUE(capture.contains(4, category, "Attempting to modify invalid entry"));
	// Reading the attributes of an empty entry is allowed but logged, whereas modify() returns
	// without calling the function.
	keypoints["P"].attributes();
	EXPECT_TRUE(capture.contains(4, category, "Invalid entry (nullptr/NaN) present in KeyValueStore"));
	capture.clear();
	planes["Q"].attributes();
	planes["Q"].modify([](Properties&) {});
	EXPECT_EQ(capture.count(), 0);
}

TEST(KeyValueStoreEntry, ModifyIsRefusedOnAnEmptyMeshEntry)
{
	Log::CaptureSink capture;
	KeyValueStore<std::unique_ptr<Mesh>> store;
	Strings log;
	Recorder recorder(store, log);
	auto& entry = store["K"];
	bool called = false;
	// Both forms, the plain function with a flag and the one taking Properties, are stopped before
	// the callback runs, with one message each.
	entry.modify([&] { called = true; }, true);
	entry.modify([&](Properties&) { called = true; });
	EXPECT_FALSE(called);
	EXPECT_EQ(capture.entries().size(), 2u);
	EXPECT_TRUE(capture.contains(4, category, "Attempting to modify invalid entry"));
	EXPECT_TRUE(log.empty());
}

TEST(KeyValueStoreEntry, ModifyAnnouncesEveryEditWithTheCurrentValue)
{
	const Eigen::Matrix4d frame = translation({0, 0, 1});
	KeyValueStore<Eigen::Vector3d> store(&frame);
	store["K"] = Eigen::Vector3d(1, 0, 1);
	auto& entry = store["K"];
	Strings log;
	Recorder recorder(store, log);

	// Neither callback changes anything, yet both calls are announced: modify() does not compare
	// before and after. The edit happens in place, so both sides of the arrow show the value as it
	// is afterwards.
	entry.modify([] {}, false);
	entry.modify([](Properties&) {});
	EXPECT_EQ(log, (Strings{"changed K (1,0,1) -> (1,0,1)", "changed K (1,0,1) -> (1,0,1)"}));

	// Only the value form with the flag re-derives local.
	log.clear();
	// With the flag false the world value moves to (2,0,1) but local keeps (1,0,0), which came
	// from (1,0,1) less the frame (0,0,1). The two disagree until something derives local again.
	entry.modify([&] { entry.value() = Eigen::Vector3d(2, 0, 1); }, false);
	EXPECT_EQ(entry.local(), Eigen::Vector3d(1, 0, 0));
	entry.modify([&](Properties& p) { p.setParam("hidden", true); });
	EXPECT_EQ(entry.local(), Eigen::Vector3d(1, 0, 0));
	// The callback is empty; the flag alone brings local up to date, (2,0,1) less (0,0,1) giving
	// (2,0,0).
	entry.modify([] {}, true);
	EXPECT_EQ(entry.local(), Eigen::Vector3d(2, 0, 0));
	EXPECT_EQ(log.size(), 3u);
	EXPECT_EQ(entry.attributes().param<bool>("hidden"), true);
}

TEST(KeyValueStoreEntry, ModifyThatLeavesAnInvalidValue)
{
	Log::CaptureSink capture;
	KeyValueStore<Eigen::Vector3d> keypoints;
	keypoints["K"] = Eigen::Vector3d(1, 0, 0);
	KeyValueStore<std::unique_ptr<Mesh>> meshes;
	meshes.set("M", makeNamedMesh("m"));
	Strings log;
	Recorder r1(keypoints, log);
	Recorder r2(meshes, log);

	// The callback writes straight into the stored value, so the NaN cannot be refused beforehand.
	// It is logged, still announced, and isValid() stays true: after the first accepted value it
	// does not reflect what such an edit leaves behind.
	keypoints["K"].modify([&] { keypoints["K"].value().y() = notANumber; }, true);
	EXPECT_TRUE(capture.contains(4, category, "Modification of entry resulted in invalid value"));
	EXPECT_TRUE(keypoints["K"].isValid());
	EXPECT_EQ(log, (Strings{"changed K (1,nan,0) -> (1,nan,0)"}));

	// A mesh entry left without an object cannot be announced: no reference to a missing mesh.
	log.clear();
	capture.clear();
	meshes["M"].modify([&] { meshes["M"].value().reset(); }, true);
	EXPECT_TRUE(capture.contains(4, category, "Modification of entry resulted in invalid value"));
	EXPECT_TRUE(log.empty());
	EXPECT_TRUE(meshes["M"].isValid());

	// It can be filled again; the removal of such an entry is silent.
	meshes["M"] = makeNamedMesh("n");
	// The entry still counts as filled, so the new mesh is a change and not an addition. There is
	// no old mesh to show, so the new one stands on both sides of the arrow.
	EXPECT_EQ(log, (Strings{"changed M n -> n"}));
	meshes["M"].modify([&] { meshes["M"].value().reset(); }, false);
	log.clear();
	EXPECT_EQ(meshes.take("M"), nullptr);
	EXPECT_TRUE(log.empty());
}

TEST(KeyValueStoreEntry, ModifyThatSwapsTheMeshFollowsTheNewOne)
{
	KeyValueStore<std::unique_ptr<Mesh>> store;
	store.set("M", makeNamedMesh("m"));
	auto& entry = store["M"];
	// Assigning inside the callback destroys the mesh the entry was listening to. modify() has to
	// subscribe to the new one afterwards, or the pose change below would not reach local.
	entry.modify([&] { entry.value() = makeNamedMesh("n"); }, true);
	entry.value()->setMatrixToWorld(translation({3, 0, 0}));
	EXPECT_EQ(entry.local(), translation({3, 0, 0}));
}

TEST(KeyValueStoreEntry, SynchronizationFalseAtReplaceAndConstruction)
{
	Eigen::Matrix4d frame = translation({0, 0, 1});
	KeyValueStore<Eigen::Vector3d> store(&frame);
	store["K"] = Eigen::Vector3d(0, 0, 1);
	setSynchronization<Eigen::Vector3d>(store["K"], false);
	store["K"].replace(Eigen::Vector3d(5, 5, 5));
	// The flag survives replace(), so local keeps (0,0,0), derived from the first value (0,0,1),
	// although the world value is now (5,5,5).
	EXPECT_EQ(store["K"].local(), Eigen::Vector3d(0, 0, 0));

	// Absent and true behave alike.
	store["T"] = Eigen::Vector3d(0, 0, 1);
	setSynchronization<Eigen::Vector3d>(store["T"], true);
	store["T"].replace(Eigen::Vector3d(5, 5, 5));
	EXPECT_EQ(store["T"].local(), Eigen::Vector3d(5, 5, 4));

	// An entry built with "synchronization" false still derives its local form once.
	KeyValueStore<Eigen::Vector3d> target(&frame);
	// The clone carries the false flag along, and the move builds new entries in the target. Their
	// local form is derived on construction, (5,5,5) less (0,0,1) giving (5,5,4), although "K" had
	// (0,0,0) in the original store.
	target = store.clone();
	EXPECT_EQ(target["K"].local(), Eigen::Vector3d(5, 5, 4));
}

TEST(KeyValueStoreEntry, SynchronizeWorldOfADetachedKeypointStillAnnounces)
{
	Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
	KeyValueStore<Eigen::Vector3d> store(&frame);
	store["K"] = Eigen::Vector3d(1, 2, 3);
	setSynchronization<Eigen::Vector3d>(store["K"], false);
	Strings log;
	Recorder recorder(store, log);
	frame = translation({1, 1, 1});
	// An attached point would move to (2,3,4) with the frame. The detached one stays at (1,2,3),
	// and listeners are called all the same, so a signal does not imply a new position.
	store["K"].synchronizeWorld("K");
	EXPECT_EQ(log, (Strings{"changed K (1,2,3) -> (1,2,3)"}));
}

TEST(KeyValueStoreEntry, DetachedStoresKeepLocalEqualToWorld)
{
	KeyValueStore<std::unique_ptr<Mesh>> meshes;
	meshes.set("M", makeNamedMesh("m", translation({1, 2, 3})));
	EXPECT_EQ(meshes["M"].local(), translation({1, 2, 3}));
	KeyValueStore<std::unique_ptr<Spline>> splines;
	splines.set("S", std::make_unique<Spline>(Spline::Points{{1, 2, 3}}));
	EXPECT_EQ(splines["S"].local().points(), (Spline::Points{{1, 2, 3}}));
	KeyValueStore<Eigen::Vector4d> planes;
	planes["P"] = Eigen::Vector4d(0, 0, 1, -5);
	EXPECT_EQ(planes["P"].local(), Eigen::Vector4d(0, 0, 1, -5));

	// The empty entries hold what their type calls empty.
	KeyValueStore<AnatomicalStructureDeformation> deformations;
	auto& empty = deformations["D"];
	EXPECT_FALSE(empty.isValid());
	EXPECT_EQ(empty.value().linearPart.center, std::nullopt);
	// operator[] inserts "Empty" without an object, but its local form is an empty spline and can
	// be read without a null check.
	EXPECT_EQ(splines["Empty"].value(), nullptr);
	EXPECT_TRUE(splines["Empty"].local().empty());
}
