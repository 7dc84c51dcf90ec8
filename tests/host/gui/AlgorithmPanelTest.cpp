// The host's standard algorithm panel, the data tree's moves and the display's visible data.
#include "host/core/Algorithm.h"
#include "host/core/ApplicationController.h"
#include "host/core/DataGroup.h"
#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/gui/DataWidget.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/PropertiesWidget.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>

using namespace Talvenor;

namespace {

using TestSupport::application;

// Drives the standard algorithm panel with a stub algorithm, then checks moves in the data tree
// and the visible data of the display. A run goes from the panel's onCompute() to the stub's
// compute(), whose status decides what takeOutput() hands over; the outputs pass through
// postprocessOutput() before they reach the application's data model. Tests therefore read the
// stub's counter, the model's size and the captured log to see how far a run came. Each test calls
// application() first, because Qt widgets need a running application object.
class Item : public Data
{
public:
	explicit Item(std::string name = {}) { setName(std::move(name)); }
	int kind() const override { return KindUnknown; }
};

// Makes `count` items per run; fails when asked to.
class Produce : public Algorithm
{
public:
	// Counts before it sets the status, so failed runs are counted too.
	void compute() override
	{
		++computed;
		setStatus(fail ? Error : Success);
	}
	// Builds the items only when asked, from the last status and the current count: with a count
	// of 2 it gives "made 0" and "made 1", after a failure an empty list.
	OwningDataList takeOutput() override
	{
		OwningDataList out;
		if (status() == Success)
			for (int i = 0; i < p_count; ++i)
				out.add(std::make_unique<Item>("made " + std::to_string(i)));
		return out;
	}
	// Registering with `this` under the name "count" is what lets the panel offer a spin box that
	// findChild() finds by that name.
	Parameter<int> p_count{"count", 1, this};
	int computed = 0;
	bool fail = false;
};

// Keeps the outputs to itself.
class Keeping : public DefaultAlgorithmController
{
public:
	using DefaultAlgorithmController::DefaultAlgorithmController;
	// Takes the list over and returns an empty one, so nothing is left for the model to receive.
	OwningDataList postprocessOutput(OwningDataList outputs) override
	{
		seen = outputs.size();
		return {};
	}
	// -1 tells a hook that never ran from one that ran with no outputs.
	int seen = -1;
};

}

TEST(DefaultAlgorithmController, KeepsFlagsAndTitle)
{
	application();
	Produce produce;
	produce.setFactoryInfo({"Anatomy.Produce", "Produce Items", {}});
	const std::pair<bool, bool> flags[] = {{false, true}, {true, false}, {false, false}};
	for (auto [background, close] : flags)
	{
		DefaultAlgorithmController controller(&produce, "", background, close);
		EXPECT_EQ(controller.algorithm(), &produce);
		EXPECT_EQ(controller.computeInBackground(), background);
		EXPECT_EQ(controller.closeOnSuccess(), close);
		EXPECT_EQ(controller.title(), "Produce Items") << "an empty title falls back to the algorithm's name";
		EXPECT_EQ(controller.propertiesWidget(), nullptr) << "the constructor builds no content";
		EXPECT_NE(controller.layout(), nullptr);
	}
	DefaultAlgorithmController titled(&produce, "My title");
	EXPECT_EQ(titled.title(), "My title");
	EXPECT_EQ(titled.windowTitle(), "My title");
}

TEST(DefaultAlgorithmController, DefaultContentEditsTheAlgorithmAndComputes)
{
	application();
	ApplicationController app;
	Produce produce;
	// The application takes ownership of the panel; the returned pointer only borrows it, and the
	// cast is valid because the object was made as this type.
	auto* panel = static_cast<DefaultAlgorithmController*>(app.showController(std::make_unique<DefaultAlgorithmController>(&produce)));
	ASSERT_TRUE(panel->isInitialized());
	ASSERT_NE(panel->propertiesWidget(), nullptr);
	ASSERT_NE(panel->computeButton(), nullptr);
	EXPECT_EQ(panel->layout()->indexOf(panel->propertiesWidget()), 0);
	EXPECT_EQ(panel->layout()->indexOf(panel->computeButton()), 1);

	// The user's edit reaches the algorithm; a change made elsewhere is shown.
	auto* count = panel->findChild<QSpinBox*>("count");
	ASSERT_NE(count, nullptr);
	count->setValue(3);
	EXPECT_EQ(produce.p_count, 3);
	produce.p_count = 2;
	// Widgets handed to deleteLater() are deleted here, and the old spin box may be among them, so
	// its pointer is fetched again before use.
	QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
	count = panel->findChild<QSpinBox*>("count");
	ASSERT_NE(count, nullptr);
	EXPECT_EQ(count->value(), 2);

	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	EXPECT_EQ(produce.computed, 1);
	// The count was last set to 2 in code, not to the 3 entered in the spin box, so one click adds
	// two items.
	EXPECT_EQ(app.dataModel().size(), 2) << "the outputs go to the data model";

	produce.fail = true;
	EXPECT_EQ(panel->onCompute(), Algorithm::Error);
	EXPECT_EQ(app.dataModel().size(), 2) << "a failed run adds nothing";
}

TEST(DefaultAlgorithmController, PostprocessingDecidesWhatTheModelGets)
{
	application();
	ApplicationController app;
	Produce produce;
	produce.p_count = 2;
	auto* panel = static_cast<Keeping*>(app.showController(std::make_unique<Keeping>(&produce)));
	// The run itself succeeds with two outputs; the model stays empty only because the override
	// returned none.
	EXPECT_EQ(panel->onCompute(), Algorithm::Success);
	EXPECT_EQ(panel->seen, 2);
	EXPECT_EQ(app.dataModel().size(), 0);
}

TEST(DefaultAlgorithmController, RefusesToComputeNothingAndDropsOutputsWithoutApplication)
{
	application();
	// Captures the log for the whole test, so the warnings counted at the end are the total over
	// both panels.
	Log::CaptureSink sink;
	DefaultAlgorithmController empty(nullptr);
	empty.init();
	EXPECT_EQ(empty.onCompute(), Algorithm::Error);
	EXPECT_TRUE(sink.contains(Log::Error, "Core.AlgorithmController", "No algorithm to compute"));

	Produce produce;
	// Never passed to showController(), so its one output has no data model to go to, yet the run
	// still reports success.
	DefaultAlgorithmController alone(&produce, "Alone");
	EXPECT_EQ(alone.onCompute(), Algorithm::Success);
	EXPECT_EQ(sink.count(Log::Warning), 2);
}

TEST(DefaultAlgorithmController, ClosesAfterSuccessOnTheNextTurn)
{
	application();
	ApplicationController app;
	Produce produce;
	auto* panel = static_cast<DefaultAlgorithmController*>(app.showController(std::make_unique<DefaultAlgorithmController>(&produce, "", false, true)));
	QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
	// The panel must outlive the click, since closing it there would destroy the button while it
	// is still sending its signal.
	EXPECT_EQ(app.controllers().size(), 1u) << "not from inside the click";
	QApplication::processEvents();
	EXPECT_TRUE(app.controllers().empty());

	produce.fail = true;
	auto* failing = static_cast<DefaultAlgorithmController*>(app.showController(std::make_unique<DefaultAlgorithmController>(&produce, "", false, true)));
	failing->onCompute();
	// Gives a pending close its chance to run; without this turn the check below would pass even
	// if a failed run closed the panel.
	QApplication::processEvents();
	EXPECT_EQ(app.controllers().size(), 1u) << "a failed run keeps the panel";
}

TEST(DataWidget, MovesDataBehindTheTargetInItsGroup)
{
	application();
	DataModel model;
	auto group = std::make_unique<DataGroup>();
	// The raw pointer is taken before the move, which leaves `group` empty.
	DataGroup* folder = group.get();
	model.add(std::move(group), "folder");
	Data* image = model.add(std::make_unique<Item>("image"), "", folder);
	Data* last = model.add(std::make_unique<Item>("last"), "", folder);
	Data* a = model.add(std::make_unique<Item>("a"));
	Data* b = model.add(std::make_unique<Item>("b"));
	int removed = 0;
	// Connected before the move, so a move carried out as remove and add would show in the
	// counter.
	model.signalDataRemoved.connect([&](Data*) { ++removed; });

	DataWidget tree(model);
	// Both items land directly behind the target in their given order: {image, last} becomes
	// {image, a, b, last}, and the result is the number moved.
	EXPECT_EQ(tree.moveDataTo(DataList{a, b}, image), 2);
	EXPECT_EQ(folder->children(), (DataList{image, a, b, last}));
	EXPECT_EQ(removed, 0) << "a move is no removal";

	Log::CaptureSink sink;
	Item outside;
	EXPECT_EQ(tree.moveDataTo(DataList{a}, &outside), 0);
	// Each refused item warns once: three here and one from the call above make the four counted
	// below. Moving the folder behind its own child would put it inside itself.
	EXPECT_EQ(tree.moveDataTo(DataList{&outside, a, folder}, a), 0) << "outside item, the target, a group holding the target";
	EXPECT_EQ(sink.count(Log::Warning), 4);
	EXPECT_EQ(folder->children(), (DataList{image, a, b, last}));
}

TEST(DisplayWidgetMulti, ShowsTheVisibleDataAndRedraws)
{
	application();
	DisplayWidgetMulti display;
	Item a, b;
	display.setVisibleData(DataList{&b, &a});
	// The list keeps the order it was given, b before a, and setting it asks for a single redraw.
	EXPECT_EQ(display.visibleData(), (DataList{&b, &a}));
	EXPECT_EQ(display.updateCount(), 1);
}
