// The set display handler shows a set's focused collection through the collection handler and
// follows the focus; the set's display options carry one setting.
#include "VisualisationTestSupport.h"

#include "collections/ASCSet.h"
#include "visualisation/ASCDataDisplayHandler.h"
#include "visualisation/ASCSetDisplayHandler.h"
#include "visualisation/ASCSetDisplayOptions.h"
#include "visualisation/ASCVisualiser.h"

#include "host/gl/GlSliceView.h"
#include "host/gl/GlVolumeView.h"
#include "host/gui/DisplayBase.h"
#include "host/gui/View.h"

#include <QWidget>

#include <gtest/gtest.h>

using namespace Talvenor;
using namespace Talvenor::VisualisationTest;
using CollectionHandler = ASCDataDisplayHandler<GenericASC, ASCVisualiser>;

namespace {

// Three 3D collections sit in the set, and collection i has one keypoint "k" at x = i. Each
// therefore draws a single object, which lets the tests spot a leftover collection by counting
// objects. Focus starts at index 1.
class SetDisplayHandlerTest : public ::testing::Test
{
protected:
	// addHandler returns a reference to the handler that the display now holds. The cast gives
	// access to displayInfo, which the tests read; the collection handler stays a base reference
	// and is cast in visualiser().
	SetDisplayHandlerTest()
		: collections(display.addHandler(std::make_unique<CollectionHandler>()))
		, sets(static_cast<ASCSetDisplayHandler&>(display.addHandler(std::make_unique<ASCSetDisplayHandler>())))
	{
		for (int i = 0; i < 3; ++i)
		{
			auto collection = std::make_unique<GenericASC>();
			collection->keypoints()["k"] = Eigen::Vector3d(i, 0, 0);
			set.add(std::move(collection));
		}
		set.setFocus(1);
	}

	ASCVisualiser* visualiser(int i) const
	{
		return static_cast<CollectionHandler&>(collections).visualiser(set.get(i));
	}
	// Null has two meanings here: the view has no entry in the set's record, or it has an entry
	// that holds null. A test that must tell them apart checks shownCollections.count first.
	Data* shownIn(GUI::View& view) const
	{
		const auto* info = sets.displayInfo(&set);
		if (!info || !info->shownCollections.count(&view))
			return nullptr;
		return info->shownCollections.at(&view);
	}
	// The last condition only asks that the view is not empty, whichever collection the objects
	// belong to. Tests add an object count of 1 where a leftover would matter.
	bool draws(GUI::View& view, int i) const
	{
		return visualiser(i) && visualiser(i)->views().count(view.glView()) > 0 && !view.glView()->objects().empty();
	}

	// Declared first so that it is destroyed last, after the views and the display whose handlers
	// refer to it. The flag false makes it a 3D set.
	ASCSet set{false};
	GUI::DisplayBase display;
	DataDisplayHandler& collections;
	ASCSetDisplayHandler& sets;
	GUI::View a{display, std::make_unique<GlVolumeView>()};
	GUI::View b{display, std::make_unique<GlVolumeView>()};
};

TEST_F(SetDisplayHandlerTest, ShowsTheFocusedCollectionAndFollowsTheFocusInEveryView)
{
	ASSERT_TRUE(a.showData(&set));
	ASSERT_TRUE(b.showData(&set));
	EXPECT_TRUE(draws(a, 1));
	EXPECT_TRUE(draws(b, 1));
	EXPECT_EQ(shownIn(a), set.get(1));
	EXPECT_EQ(a.glView()->objects().size(), 1u);

	set.setFocus(2);
	for (GUI::View* view : {&a, &b})
	{
		EXPECT_TRUE(draws(*view, 2));
		// The visualiser of collection 1 is used without a null check: it must still exist after
		// the focus has left it, with just the views taken out.
		EXPECT_FALSE(visualiser(1)->views().count(view->glView()));
		EXPECT_EQ(view->glView()->objects().size(), 1u);
		EXPECT_TRUE(view->isShown(set.get(2)));
		EXPECT_FALSE(view->isShown(set.get(1)));
		EXPECT_EQ(shownIn(*view), set.get(2));
	}

	// Shown again without a focus change: the same collection is shown again, nothing hidden.
	int emitted = 0;
	// Connected after the focus change, so the count covers the repeated show alone.
	set.get(2)->signalSelectionChanged.connect([&] { ++emitted; });
	a.showData(&set);
	EXPECT_EQ(emitted, 1);
	EXPECT_TRUE(draws(a, 2));
}

TEST_F(SetDisplayHandlerTest, HiddenSetStaysHiddenThroughFocusChanges)
{
	a.showData(&set);
	b.showData(&set);
	a.hideData(&set);
	EXPECT_TRUE(a.glView()->objects().empty());
	// Hiding keeps the view's entry and sets it to null. A focus change finds that null and leaves
	// the view empty, while b, whose entry is not null, moves on to collection 0.
	ASSERT_TRUE(sets.displayInfo(&set)->shownCollections.count(&a));
	EXPECT_EQ(shownIn(a), nullptr);
	set.setFocus(0);
	EXPECT_TRUE(a.glView()->objects().empty());
	EXPECT_TRUE(draws(b, 0));
	// Hiding where nothing is shown changes nothing.
	sets.hide(&set, a);
	EXPECT_TRUE(draws(b, 0));
}

TEST_F(SetDisplayHandlerTest, SetWithoutFocusShowsNothingAndHidesWhatWasShown)
{
	a.showData(&set);
	set.setFocus(-1);
	EXPECT_TRUE(a.glView()->objects().empty());
	EXPECT_EQ(shownIn(a), nullptr);
	EXPECT_FALSE(a.isShown(set.get(1)));
	b.showData(&set);
	EXPECT_TRUE(b.glView()->objects().empty());
	EXPECT_EQ(shownIn(b), nullptr);
	set.setFocus(1);  // nothing was shown, so nothing follows the focus
	EXPECT_TRUE(b.glView()->objects().empty());
	b.showData(&set);
	EXPECT_TRUE(draws(b, 1));
}

TEST_F(SetDisplayHandlerTest, DeletedViewIsForgottenAndDeletedSetDropsItsRecord)
{
	auto view = std::make_unique<GUI::View>(display, std::make_unique<GlVolumeView>());
	// Used after the reset only as a key to look up, not dereferenced.
	GUI::View* gone = view.get();
	view->showData(&set);
	view.reset();
	EXPECT_FALSE(sets.displayInfo(&set)->shownCollections.count(gone));
	set.setFocus(0);  // nothing left to follow

	auto other = std::make_unique<ASCSet>(false);
	other->add(std::make_unique<GenericASC>());
	other->setFocus(0);
	const Data* address = other.get();
	a.showData(other.get());
	// Without this check the null expected after the deletion would also pass if no record had
	// ever been made.
	ASSERT_NE(sets.displayInfo(address), nullptr);
	other.reset();
	// A set later made at the same address starts without a record.
	EXPECT_EQ(sets.displayInfo(address), nullptr);
	EXPECT_TRUE(a.glView()->objects().empty());
}

// The set and the view must agree on dimension. A 3D set goes into a volume view or a slice of 3D
// data, a 2D set only into a slice with that setting off. A view without a GL view, data that is
// not a set, and null are refused.
TEST(SetDisplayHandler, ViewsThatTakeASetAndNoPanel)
{
	GUI::DisplayBase display;
	ASCSetDisplayHandler handler;
	auto flatSlice = std::make_unique<GlSliceView>();
	// Set before the view is built, because the move into GUI::View leaves flatSlice empty.
	flatSlice->slice().setSliceOf3dData(false);
	GUI::View volume(display, std::make_unique<GlVolumeView>());
	GUI::View slice(display, std::make_unique<GlSliceView>());
	GUI::View flat(display, std::move(flatSlice));
	GUI::View none(display, nullptr);
	ASCSet set3d(false), set2d(true);
	GenericASC collection;
	EXPECT_TRUE(handler.canBeShownInView(&set3d, volume));
	EXPECT_TRUE(handler.canBeShownInView(&set3d, slice));
	EXPECT_FALSE(handler.canBeShownInView(&set3d, flat));
	EXPECT_FALSE(handler.canBeShownInView(&set3d, none));
	EXPECT_FALSE(handler.canBeShownInView(&set2d, volume));
	EXPECT_FALSE(handler.canBeShownInView(&set2d, slice));
	EXPECT_TRUE(handler.canBeShownInView(&set2d, flat));
	EXPECT_FALSE(handler.canBeShownInView(&collection, volume));
	EXPECT_FALSE(handler.canBeShownInView(nullptr, volume));
	handler.show(&set2d, volume);  // refused: no record
	EXPECT_EQ(handler.displayInfo(&set2d), nullptr);
	EXPECT_EQ(handler.createDisplayOptionsWidget(&set3d, display, volume), nullptr);
}

// The setting defaults to true, so the test carries false through copy, assign, clone and
// configure. A step that lost the value would fall back to true and fail.
TEST(SetDisplayOptions, CopiesComparesAndConfiguresItsOneSetting)
{
	ASCSetDisplayOptions options;
	EXPECT_EQ(options.id(), "ASCSetDisplayOptions");
	EXPECT_TRUE(options.syncDisplayOptions.value());
	EXPECT_EQ(options.syncDisplayOptions.label(), "Synchronize display options");
	ASCSetDisplayOptions other;
	other.syncDisplayOptions = false;
	EXPECT_FALSE(options == other);
	EXPECT_FALSE(options.equals(other));
	ASCSetDisplayOptions copy(other);
	EXPECT_FALSE(copy.syncDisplayOptions.value());
	EXPECT_TRUE(options.assign(other));
	EXPECT_TRUE(options == other);
	auto clone = other.clone();
	ASSERT_NE(clone, nullptr);
	EXPECT_TRUE(clone->equals(other));

	Properties stored;
	other.configuration(&stored);
	ASCSetDisplayOptions restored;
	restored.configure(&stored);
	EXPECT_FALSE(restored.syncDisplayOptions.value());
}

}
