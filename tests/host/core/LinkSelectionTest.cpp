/*
 * Tests a link that keeps selection and focus equal across several objects, and an application
 * controller that owns the controllers it shows. The link works on objects it does not own, so
 * leaving it and being destroyed are both covered.
 */
#include "host/core/AlgorithmController.h"
#include "host/core/ApplicationController.h"
#include "host/core/LinkSelection.h"
#include "host/core/Selectable.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Talvenor;

namespace {

class Items : public Selectable
{
public:
	int size() const override { return 4; }
};

}

TEST(LinkSelection, MirrorsSelectionAndFocusWithoutEchoes)
{
	Items a, b, c;
	// The repeated &a and the null are dropped, which leaves three objects.
	LinkSelection link({&a, &b, &c, &a, nullptr});
	EXPECT_EQ(link.objects().size(), 3u);
	int signalsOfA = 0;
	a.signalSelectionChanged.connect([&] { ++signalsOfA; });

	b.setSelection(Selection({1, 3}, 3));
	EXPECT_EQ(a.focus(), 3);
	EXPECT_EQ(c.focus(), 3);
	EXPECT_EQ(c.selection().count(), 2);
	EXPECT_EQ(signalsOfA, 1) << "a change reaches each object once";

	EXPECT_TRUE(link.remove(&c));
	EXPECT_FALSE(link.remove(&c));
	a.setFocus(0);
	EXPECT_EQ(b.focus(), 0);
	// No longer linked, so it keeps the focus 3 it got from b.
	EXPECT_EQ(c.focus(), 3);

	// An object whose signal is gone is no longer written to.
	auto gone = std::make_unique<Items>();
	link.add(gone.get());
	gone.reset();
	EXPECT_NO_FATAL_FAILURE(a.setFocus(2));
	EXPECT_EQ(b.focus(), 2);
}

TEST(ApplicationController, ShowsControllersAndOwnsThem)
{
	ApplicationController app;
	EXPECT_EQ(app.showController(nullptr), nullptr);
	// Made without an algorithm; showing it is what sets its application and initializes it.
	auto* shown = app.showController(std::make_unique<AlgorithmController>(nullptr));
	ASSERT_NE(shown, nullptr);
	EXPECT_EQ(shown->application(), &app);
	EXPECT_TRUE(shown->isInitialized());
	EXPECT_EQ(app.controllers(), std::vector<AlgorithmController*>{shown});
	EXPECT_EQ(app.dataModel().size(), 0);
	EXPECT_TRUE(app.closeController(shown));
	EXPECT_FALSE(app.closeController(shown));
	EXPECT_TRUE(app.controllers().empty());
}
