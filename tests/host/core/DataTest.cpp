/*
 * Tests for data objects with a pose, for focus and selection, and for the model that owns objects
 * in nested groups. The small subclasses at the top each change one thing, such as the matrix
 * convention or the matrix setter, so that a result shows which path a call took. Most tests
 * connect a lambda to a signal, act on the object and compare what the lambda recorded with the
 * expected emissions. Where a refusal is expected in the log, the Log::CaptureSink has to be
 * created before the refused call.
 */
#include "host/core/CompoundData.h"
#include "host/core/Data.h"
#include "host/core/DataComponentList.h"
#include "host/core/DataModel.h"
#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/core/Selectable.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <limits>

using namespace Talvenor;

namespace {

class TypedItem : public Data
{
public:
	// The kind is answered from this class through the virtual kind(), while name and modality are
	// kept by the base and go through its setters.
	explicit TypedItem(std::string name = {}, int kind = Data::KindUnknown, int modality = Data::NoModality)
		: m_kind(kind)
	{
		setName(std::move(name));
		setModality(modality);
	}
	int kind() const override { return m_kind; }

private:
	int m_kind;
};

// Stores the inverse pose, as image data often does.
class FromWorldItem : public TypedItem
{
public:
	int matrixConvention() const override { return WorldToData; }
};

// Overrides the matrix setter and stores through the base, as collections do.
class Tracked : public TypedItem
{
public:
	void setMatrix(const Eigen::Matrix4d& matrix) override
	{
		// A pose setter that stored the matrix without calling the virtual setMatrix() would leave
		// this count unchanged.
		++calls;
		Data::setMatrix(matrix);
	}
	int calls = 0;
};

class Marker : public DataComponent<Marker>
{
public:
	std::string id() const override { return "Test.Marker"; }
	bool operator==(const Marker& other) const { return value.value() == other.value.value(); }
	Parameter<int> value{"value", 0, this};
};

// Reports five items without storing any; the non-negative indices used on it lie between 0 and 3.
class List : public Selectable
{
public:
	int size() const override { return 5; }
};

// The product acts from right to left: scale, then rotation about z by an angle in radians, then
// translation. With angle 0, translation (1, 2, 3) and scale 2 the point (1, 0, 0) goes to (3, 2,
// 3). The scale must not be 0, since the tests compare with the inverse.
Eigen::Matrix4d pose(double angle, const Eigen::Vector3d& translation, double scale = 1.0)
{
	Eigen::Affine3d a = Eigen::Translation3d(translation) * Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()) * Eigen::Scaling(scale);
	return a.matrix();
}

}

TEST(DataTest, DefaultsAreNeutral)
{
	TypedItem item;
	EXPECT_EQ(item.name(), "");
	EXPECT_EQ(item.describe(), "");
	EXPECT_FALSE(item.isAnnotationType());
	EXPECT_TRUE(item.bounds().isEmpty());
	EXPECT_EQ(item.matrixConvention(), Data::DataToWorld);
	EXPECT_TRUE(item.matrix().isIdentity());
	EXPECT_TRUE(item.components().empty());
}

TEST(DataTest, EveryPoseSetterEmitsOnceWithTheObject)
{
	TypedItem item("item");
	std::vector<const Data*> emitted;
	item.signalMatrixToWorldChanged.connect([&](const Data* d) { emitted.push_back(d); });

	// With a scale of 2 the inverse is not a rigid one, so merely transposing the rotation part
	// would not pass.
	const Eigen::Matrix4d m = pose(0.3, {1, 2, 3}, 2.0);
	item.setMatrixToWorld(m);
	EXPECT_TRUE(item.matrixToWorld().isApprox(m));
	EXPECT_TRUE(item.matrixFromWorld().isApprox(m.inverse()));
	// The same matrix is now given as world-to-data, so the data-to-world pose becomes its
	// inverse.
	item.setMatrixFromWorld(m);
	EXPECT_TRUE(item.matrixToWorld().isApprox(m.inverse()));
	item.setMatrix(m);
	// One entry for each setter: a setter that works through another one must not emit a second
	// time.
	EXPECT_EQ(emitted, (std::vector<const Data*>{&item, &item, &item}));
}

TEST(DataTest, MatrixConventionDecidesWhatTheStoredMatrixMeans)
{
	FromWorldItem item;
	const Eigen::Matrix4d toWorld = pose(-1.1, {4, 0, -2});
	item.setMatrixToWorld(toWorld);
	// matrix() returns what is stored without interpreting it; the two named getters below apply
	// the convention.
	EXPECT_TRUE(item.matrix().isApprox(toWorld.inverse())) << "stored as world-to-data";
	EXPECT_TRUE(item.matrixToWorld().isApprox(toWorld));
	EXPECT_TRUE(item.matrixFromWorld().isApprox(toWorld.inverse()));
}

TEST(DataTest, PoseSettersGoThroughTheVirtualSetter)
{
	Tracked item;
	item.setMatrixToWorld(pose(0.5, {1, 1, 1}));
	item.setMatrixFromWorld(pose(0.5, {1, 1, 1}));
	EXPECT_EQ(item.calls, 2);
	// Both calls pass the same matrix with opposite meanings, so the last one must have replaced
	// the pose by its inverse.
	EXPECT_TRUE(item.matrixFromWorld().isApprox(pose(0.5, {1, 1, 1})));
}

TEST(DataTest, RefusesMatricesThatAreNotFiniteOrNotInvertible)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	Eigen::Matrix4d withNan = Eigen::Matrix4d::Identity();
	// This entry is part of the translation, so checking only the upper 3x3 block, which stays an
	// identity here, would miss it.
	withNan(0, 3) = nan;
	Eigen::Matrix4d withInf = Eigen::Matrix4d::Identity();
	withInf(1, 1) = std::numeric_limits<double>::infinity();
	Eigen::Matrix4d singular = Eigen::Matrix4d::Identity();
	// A zero scale along z: the entries are finite and the last row is 0, 0, 0, 1, so only the
	// test for invertibility can refuse it.
	singular(2, 2) = 0.0;

	TypedItem item("item");
	const Eigen::Matrix4d kept = pose(0.2, {0, 1, 0});
	// A pose other than the identity is set first, so that a refused call can be told from one
	// that resets the matrix. The signal is connected afterwards and does not count this call.
	item.setMatrixToWorld(kept);
	int emitted = 0;
	item.signalMatrixToWorldChanged.connect([&](const Data*) { ++emitted; });
	// Three matrices through three setters give the nine errors expected below.
	Log::CaptureSink sink;
	for (const Eigen::Matrix4d& bad : {withNan, withInf, singular})
	{
		item.setMatrix(bad);
		item.setMatrixToWorld(bad);
		item.setMatrixFromWorld(bad);
	}
	EXPECT_EQ(emitted, 0);
	EXPECT_TRUE(item.matrixToWorld().isApprox(kept));
	EXPECT_EQ(sink.count(Log::Error), 9);
	EXPECT_TRUE(sink.contains(Log::Error, "Core.Data", "Refusing a data matrix that is not finite, not affine (last row 0, 0, 0, 1) or not invertible for 'item'"));

	FromWorldItem fromWorld;
	fromWorld.setMatrixToWorld(singular);
	EXPECT_TRUE(fromWorld.matrix().isIdentity()) << "the inverse of a singular matrix is never stored";
}

TEST(DataTest, CopyTakesStateButNotConnections)
{
	TypedItem original("original", Data::KindMesh, Data::CT);
	original.setMatrixToWorld(pose(0.1, {1, 2, 3}));
	// The parameter starts at 0, so reading 4 from the copy shows that the value came along.
	original.components().getOrCreate<Marker>().value.setValue(4);
	int emitted = 0;
	original.signalMatrixToWorldChanged.connect([&](const Data*) { ++emitted; });

	TypedItem copy(original);
	EXPECT_EQ(copy.name(), "original");
	EXPECT_EQ(copy.modality(), Data::CT);
	EXPECT_TRUE(copy.matrixToWorld().isApprox(original.matrixToWorld()));
	ASSERT_NE(copy.components().get<Marker>(), nullptr);
	EXPECT_NE(copy.components().get<Marker>(), original.components().get<Marker>()) << "components are deep copies";
	EXPECT_EQ(copy.components().get<Marker>()->value.value(), 4);

	// Had the connection been copied too, this change would raise the counter connected to the
	// original.
	copy.setMatrix(Eigen::Matrix4d::Identity());
	EXPECT_EQ(emitted, 0);

	TypedItem assigned("other");
	assigned = original;
	EXPECT_EQ(assigned.name(), "original");
	EXPECT_EQ(assigned.components().size(), 1);
	EXPECT_EQ(emitted, 0);
}

TEST(DataTest, DestructionIsAnnounced)
{
	const Data* announced = nullptr;
	// Only compared after the item is gone, never dereferenced.
	const Data* address = nullptr;
	{
		TypedItem item;
		address = &item;
		item.signalDataDeleted.connect([&](const Data* d) { announced = d; });
	}
	EXPECT_EQ(announced, address);
}

TEST(SelectableTest, FocusAndSelectionEmitOnlyOnChange)
{
	List list;
	int emitted = 0;
	list.signalSelectionChanged.connect([&] { ++emitted; });

	// The steps build on each other and expectedEmissions is a running total. From focus 2 the
	// value -5 is stored as -1 and counts as a change, giving 2; the -1 after it changes nothing,
	// so the total stays 2.
	struct Step
	{
		int focus;
		int expectedFocus;
		int expectedEmissions;
	} steps[] = {{-1, -1, 0}, {2, 2, 1}, {2, 2, 1}, {-5, -1, 2}, {-1, -1, 2}, {0, 0, 3}};
	for (const Step& s : steps)
	{
		list.setFocus(s.focus);
		EXPECT_EQ(list.focus(), s.expectedFocus) << s.focus;
		EXPECT_EQ(emitted, s.expectedEmissions) << s.focus;
	}

	// This is a separate copy, so the two setSelected() calls do not reach the list. It emits
	// once, on setSelection(), and the total goes from 3 to 4.
	Selection selection = list.selection();
	selection.setSelected(1);
	selection.setSelected(3);
	list.setSelection(selection);
	EXPECT_EQ(emitted, 4);
	list.setSelection(selection);
	EXPECT_EQ(emitted, 4);
	EXPECT_EQ(list.selection().indices(), (std::vector<int>{1, 3}));
	// The focus from the last step is kept, although 0 is not among the selected indices.
	EXPECT_EQ(list.focus(), 0);
}

TEST(SelectableTest, ACallbackMayReadAndChangeTheSelection)
{
	List list;
	std::vector<int> seen;
	list.signalSelectionChanged.connect([&] {
		seen.push_back(list.focus());
		// Changing the focus here starts a second emission inside the first. The condition ends
		// the recursion, because the nested call sees focus 2.
		if (list.focus() == 1)
			list.setFocus(2);
	});
	list.setFocus(1);
	EXPECT_EQ(list.focus(), 2);
	EXPECT_EQ(seen.front(), 1);
}

TEST(SelectionTest, NonePolicies)
{
	// The second argument is the focus, which NoneIsFocus falls back on when nothing is selected.
	Selection empty({}, 2);
	EXPECT_TRUE(empty.isNone());
	Selection some({0, 3, -4}, 3);
	EXPECT_FALSE(some.isNone());
	EXPECT_EQ(some.indices(), (std::vector<int>{0, 3})) << "negative indices are never selected";

	// The policy decides only while nothing is selected; the other selection answers from its
	// indices 0 and 3. Under NoneIsAll an empty selection includes index 7 but not -1.
	struct Case
	{
		const Selection* selection;
		int index;
		Selection::NonePolicy policy;
		bool expected;
	} cases[] = {
		{&empty, 2, Selection::NoneIsNone, false}, {&empty, 2, Selection::NoneIsFocus, true},
		{&empty, 1, Selection::NoneIsFocus, false}, {&empty, 7, Selection::NoneIsAll, true},
		{&empty, -1, Selection::NoneIsAll, false},  {&some, 3, Selection::NoneIsNone, true},
		{&some, 1, Selection::NoneIsAll, false},    {&some, 0, Selection::NoneIsFocus, true},
	};
	for (const Case& c : cases)
		EXPECT_EQ(c.selection->isSelected(c.index, c.policy), c.expected) << c.index << " policy " << c.policy;
}

TEST(CompoundDataTest, HasNoChildrenByDefault)
{
	// Overrides nothing, so the answer is the one CompoundData gives by itself.
	class Compound : public TypedItem, public CompoundData
	{
	};
	Compound compound;
	EXPECT_TRUE(compound.children().empty());
}

TEST(DataModelTest, OwnsObjectsInGroups)
{
	DataModel model;
	std::vector<std::string> added;
	// The name is read during the signal, so recording "b" instead of "unnamed" shows that the
	// object is renamed before it is announced.
	model.signalDataAdded.connect([&](Data* d) { added.push_back(d->name()); });

	Data* a = model.add(std::make_unique<TypedItem>("a", Data::KindMesh));
	auto* group = static_cast<DataGroup*>(model.add(std::make_unique<DataGroup>(), "Group"));
	Data* b = model.add(std::make_unique<TypedItem>("unnamed", Data::KindVolume, Data::Xray), "b", group);
	EXPECT_EQ(added, (std::vector<std::string>{"a", "Group", "b"}));
	EXPECT_EQ(b->name(), "b") << "a given name renames the object";

	// The group counts as an object beside its member, while the root is not counted.
	EXPECT_EQ(model.size(), 3);
	EXPECT_EQ(model.get(0), a);
	EXPECT_EQ(model.get(1), group);
	EXPECT_EQ(model.get(2), b);
	EXPECT_EQ(model.get(3), nullptr);
	EXPECT_EQ(model.get(-1), nullptr);
	EXPECT_EQ(model.getParent(a), &model.root());
	EXPECT_EQ(model.getParent(b), group);
	EXPECT_EQ(model.getAll(Data::KindVolume).size(), 1);
	// Passing 0 for the kind still finds the volume, so here the modality does the selecting.
	EXPECT_EQ(model.getAll(0, Data::Xray)[0], b);
	EXPECT_EQ(model.getAll().size(), 3);

	TypedItem outside;
	EXPECT_EQ(model.getParent(&outside), nullptr);
	EXPECT_FALSE(model.remove(&outside));
	EXPECT_EQ(model.add(std::unique_ptr<Data>()), nullptr);

	// This group was never added to the model, so the object goes to the root with one warning.
	DataGroup foreignGroup;
	Log::CaptureSink sink;
	Data* c = model.add(std::make_unique<TypedItem>("c"), "", &foreignGroup);
	EXPECT_EQ(model.getParent(c), &model.root()) << "a group outside the model is not used";
	EXPECT_EQ(foreignGroup.numChildren(), 0);
	EXPECT_EQ(sink.count(Log::Warning), 1);
}

TEST(DataModelTest, RemovalIsAnnouncedWhileObjectsAreValid)
{
	DataModel model;
	auto* group = static_cast<DataGroup*>(model.add(std::make_unique<DataGroup>(), "Group"));
	// An empty name leaves the object's own name in place.
	model.add(std::make_unique<TypedItem>("inner"), "", group);
	Data* top = model.add(std::make_unique<TypedItem>("top"));

	std::vector<std::string> removed;
	model.signalDataRemoved.connect([&](Data* d) { removed.push_back(d->name()); });
	EXPECT_TRUE(model.remove(group));
	EXPECT_EQ(removed, (std::vector<std::string>{"inner", "Group"})) << "children before their group";
	EXPECT_EQ(model.size(), 1);

	// The caller becomes the owner, yet the removal is announced just as with remove().
	std::unique_ptr<Data> taken = model.take(top);
	ASSERT_EQ(taken.get(), top);
	EXPECT_EQ(model.size(), 0);
	EXPECT_EQ(removed.back(), "top");
}

TEST(DataModelTest, AddsAListSkippingEmptySlots)
{
	OwningDataList list;
	list.add(std::make_unique<TypedItem>("x"));
	list.add(std::make_unique<TypedItem>("y"));
	list.add(std::make_unique<TypedItem>("z"));
	// Leaves an empty slot between x and z.
	std::unique_ptr<Data> kept = list.take(1);

	DataModel model;
	const DataList added = model.add(std::move(list));
	ASSERT_EQ(added.size(), 2);
	EXPECT_EQ(added[0]->name(), "x");
	EXPECT_EQ(added[1]->name(), "z");
	EXPECT_EQ(model.size(), 2);
}
