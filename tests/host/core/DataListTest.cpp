/*
 * Checks the two containers for data objects: DataList, which refers to objects owned elsewhere,
 * and OwningDataList, which destroys what it still holds. Both answer an index out of range with
 * null and refuse null entries with a logged error. The owning list hands objects out by position,
 * type, kind or modality and leaves an empty slot behind, so positions stay put while the count of
 * held objects falls. The item classes carry a chosen kind and modality, and can count their
 * destruction to show who owned them.
 */
#include "host/core/Data.h"
#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/OwningDataList.h"

#include <gtest/gtest.h>

#include <climits>
#include <type_traits>

using namespace Talvenor;

namespace {

class ListedItem : public Data
{
public:
	explicit ListedItem(std::string name, int kind = Data::KindUnknown, int modality = Data::NoModality, int* destroyed = nullptr)
		: m_kind(kind)
		, m_destroyed(destroyed)
	{
		setName(std::move(name));
		setModality(modality);
	}
	~ListedItem() override
	{
		// Counting is optional; most tests pass no counter.
		if (m_destroyed)
			++*m_destroyed;
	}
	int kind() const override { return m_kind; }

private:
	int m_kind;
	// Not owned. The counter must outlive the item, so the test that uses one declares it before
	// the list.
	int* m_destroyed;
};

// Its own C++ type as well as the mesh kind, which lets the tests separate a match by type from a
// match by kind.
class MeshItem : public ListedItem
{
public:
	explicit MeshItem(std::string name, int* destroyed = nullptr) : ListedItem(std::move(name), Data::KindMesh, 0, destroyed) {}
};

class ImageItem : public ListedItem
{
public:
	ImageItem(std::string name, int kind, int modality) : ListedItem(std::move(name), kind, modality) {}
};

// Invalid for lists of exactly three items: 3 is the first index past the end, and the extreme
// values catch checks that go wrong on sign or overflow.
const int outOfRange[] = {-1, -2, -100, INT_MIN, 3, 4, INT_MAX};

}

TEST(DataListTest, IndexedAccessIsBoundsChecked)
{
	ListedItem a("a"), b("b"), c("c");
	const DataList list{&a, &b, &c};
	ASSERT_EQ(list.size(), 3);
	EXPECT_EQ(list[0], &a);
	EXPECT_EQ(list.at(2), &c);
	for (int index : outOfRange)
	{
		EXPECT_EQ(list[index], nullptr) << index;
		EXPECT_EQ(list.at(index), nullptr) << index;
	}
	EXPECT_EQ(DataList().at(0), nullptr);
}

TEST(DataListTest, RefusesNullAndLogs)
{
	Log::CaptureSink sink;
	DataList list;
	EXPECT_FALSE(list.add(nullptr));
	EXPECT_TRUE(list.empty());
	EXPECT_TRUE(sink.contains(Log::Error, "Core.DataList", "Cannot add a null data object to a data list"));

	ListedItem a("a");
	// Both nulls are skipped and the valid item between them moves up to index 0.
	const DataList fromInit{nullptr, &a, nullptr};
	EXPECT_EQ(fromInit.size(), 1);
	EXPECT_EQ(fromInit[0], &a);
}

TEST(DataListTest, CopiesAreIndependent)
{
	ListedItem a("a"), b("b");
	DataList first{&a};
	DataList second = first;
	second.add(&b);
	EXPECT_EQ(first.size(), 1);
	EXPECT_EQ(second.size(), 2);
	// Removes a from the copy only. The lists share the objects but not their entries, so the
	// first still contains it.
	EXPECT_TRUE(second.remove(&a));
	EXPECT_FALSE(second.contains(&a));
	EXPECT_TRUE(first.contains(&a));
}

TEST(DataListTest, FindsByKindModalityAndType)
{
	ListedItem plain("plain");
	MeshItem mesh("mesh");
	ImageItem xray2d("xray2d", Data::KindImage, Data::Xray);
	ImageItem ct3d("ct3d", Data::KindVolume, Data::CT);
	ImageItem xray3d("xray3d", Data::KindVolume, Data::Xray);
	const DataList list{&plain, &mesh, &xray2d, &ct3d, &xray3d};

	EXPECT_EQ(list.getFirst(), &plain);
	EXPECT_EQ(list.getFirst(Data::KindMesh), &mesh);
	EXPECT_EQ(list.getFirst(Data::KindPointCloud), nullptr);

	struct Case
	{
		// In a query, 0 stands for any kind or any modality: {0, 0} finds all three images, and
		// {0, Xray} the 2D and the 3D one. The first hit follows list order.
		int kind, modality;
		Data* first;
		int count;
	} cases[] = {
		{0, 0, &xray2d, 3},
		{0, Data::Xray, &xray2d, 2},
		{Data::KindVolume, 0, &ct3d, 2},
		{Data::KindVolume, Data::Xray, &xray3d, 1},
		{Data::KindImage, Data::CT, nullptr, 0},
		{Data::KindMesh, 0, nullptr, 0},  // a mesh is not an image set even when asked by its kind
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(list.getImage(c.kind, c.modality), c.first) << c.kind << "/" << c.modality;
		EXPECT_EQ(static_cast<int>(list.getImages(c.kind, c.modality).size()), c.count) << c.kind << "/" << c.modality;
	}

	const auto meshes = list.getAll<MeshItem>();
	ASSERT_EQ(meshes.size(), 1u);
	EXPECT_EQ(meshes[0], &mesh);
	// A type also matches the classes derived from it, so asking for the base returns all five
	// items.
	EXPECT_EQ(list.getAll<ListedItem>().size(), 5u);
}

TEST(OwningDataListTest, IsMoveOnly)
{
	// Checked at compile time: making the list copyable, which would put its sole ownership in
	// doubt, stops the build.
	static_assert(!std::is_copy_constructible_v<OwningDataList>);
	static_assert(!std::is_copy_assignable_v<OwningDataList>);
	static_assert(std::is_nothrow_move_constructible_v<OwningDataList>);

	OwningDataList list;
	list.add(std::make_unique<ListedItem>("a"));
	OwningDataList moved = std::move(list);
	ASSERT_EQ(moved.size(), 1);
	EXPECT_EQ(moved[0]->name(), "a");
}

TEST(OwningDataListTest, IndexedAccessIsBoundsCheckedIncludingNegatives)
{
	OwningDataList list;
	for (const char* name : {"a", "b", "c"})
		list.add(std::make_unique<ListedItem>(name));
	EXPECT_EQ(list[1]->name(), "b");
	for (int index : outOfRange)
	{
		EXPECT_EQ(list[index], nullptr) << index;
		EXPECT_EQ(list.take(index), nullptr) << index;
	}
	EXPECT_EQ(list.count(), 3) << "failed takes change nothing";

	Log::CaptureSink sink;
	EXPECT_FALSE(list.add(nullptr));
	// A refused null does not even leave an empty slot, so the size stays at 3 along with the
	// count.
	EXPECT_EQ(list.size(), 3);
	EXPECT_EQ(sink.count(Log::Error), 1);
}

TEST(OwningDataListTest, TakeLeavesAnEmptySlot)
{
	int destroyed = 0;
	OwningDataList list;
	for (const char* name : {"a", "b", "c"})
		list.add(std::make_unique<ListedItem>(name, 0, 0, &destroyed));

	// Ownership passes to b, and only slot 1 becomes empty: size stays 3, count drops to 2, and c
	// is still at index 2.
	std::unique_ptr<Data> b = list.take(1);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->name(), "b");
	EXPECT_EQ(list.size(), 3) << "positions stay";
	EXPECT_EQ(list.count(), 2);
	EXPECT_EQ(list[1], nullptr);
	EXPECT_EQ(list[2]->name(), "c");
	EXPECT_EQ(list.take(1), nullptr) << "the slot is empty now";

	const DataList view = list.dataList();
	ASSERT_EQ(view.size(), 2) << "the view skips empty slots";
	EXPECT_EQ(view[0]->name(), "a");
	EXPECT_EQ(view[1]->name(), "c");

	// Destroying the taken object brings the counter to 1. clear then destroys a and c, giving 3,
	// so b was not destroyed a second time.
	b.reset();
	EXPECT_EQ(destroyed, 1);
	list.clear();
	EXPECT_EQ(destroyed, 3) << "the list destroys what it still owns";
}

TEST(OwningDataListTest, ExtractFirstByTypeAndKind)
{
	OwningDataList list;
	list.add(std::make_unique<ListedItem>("plain"));
	// Has the mesh kind without being a MeshItem. It sits ahead of the real meshes, so a search
	// that looked at the kind alone would stop here.
	list.add(std::make_unique<ListedItem>("kind8-not-a-mesh-type", Data::KindMesh));
	list.add(std::make_unique<MeshItem>("m1"));
	list.add(std::make_unique<MeshItem>("m2"));

	EXPECT_EQ(list.extractFirst<MeshItem>(Data::KindPointCloud), nullptr) << "kind filter";
	EXPECT_EQ(list.count(), 4);

	std::unique_ptr<MeshItem> first = list.extractFirst<MeshItem>();
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->name(), "m1") << "the type test skips a kind-8 object of another type";
	EXPECT_EQ(list[2], nullptr);

	// MeshItem derives from ListedItem, so here the type lets all items through and the kind
	// decides: plain at index 0 is skipped and index 1 is taken.
	std::unique_ptr<ListedItem> any = list.extractFirst<ListedItem>(Data::KindMesh);
	ASSERT_NE(any, nullptr);
	EXPECT_EQ(any->name(), "kind8-not-a-mesh-type");

	EXPECT_EQ(list.extractFirst<MeshItem>(Data::KindMesh)->name(), "m2");
	EXPECT_EQ(list.extractFirst<MeshItem>(), nullptr) << "nothing left to extract";
	EXPECT_EQ(list.count(), 1);
}

TEST(OwningDataListTest, ExtractAllTakesMatchesInOrderAndLeavesOthers)
{
	OwningDataList list;
	list.add(std::make_unique<MeshItem>("m1"));
	list.add(std::make_unique<ListedItem>("plain"));
	list.add(std::make_unique<MeshItem>("m2"));
	list.add(std::make_unique<ImageItem>("image", Data::KindVolume, Data::CT));

	// Empties slots 0 and 2 and returns their objects in list order; plain stays at index 1.
	auto meshes = list.extractAll<MeshItem>();
	ASSERT_EQ(meshes.size(), 2u);
	EXPECT_EQ(meshes[0]->name(), "m1");
	EXPECT_EQ(meshes[1]->name(), "m2");
	EXPECT_TRUE(list.extractAll<MeshItem>().empty());
	EXPECT_EQ(list.count(), 2);
	EXPECT_EQ(list[1]->name(), "plain");

	// The only image is a volume, so asking for the image kind takes nothing. The next call
	// accepts any kind with the CT modality and removes it, leaving plain alone.
	EXPECT_TRUE(list.extractAllImages(Data::KindImage).empty());
	auto images = list.extractAllImages(0, Data::CT);
	ASSERT_EQ(images.size(), 1u);
	EXPECT_EQ(images[0]->name(), "image");
	EXPECT_EQ(list.extractFirstImage(), nullptr);
	EXPECT_EQ(list.count(), 1);
}
