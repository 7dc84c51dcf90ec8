// The generic panel of collection registrations: hand-over of announced collections, their place
// in the data tree, the visible data, pose links while open and the last output.
#include "registration/ui/DefaultASCRegistrationController.h"

#include "RegistrationUiTestSupport.h"

#include "collections/GenericASC.h"
#include "registration/ASCRegistration.h"

#include "host/core/ApplicationController.h"
#include "host/core/LinkPose.h"
#include "host/core/Log.h"
#include "host/gui/DataWidget.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/image/SharedImageSet.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Talvenor;

namespace {

// A pure translation along x. Such poses add up when multiplied, so the step from shift(5) to
// shift(7) is shift(2), which the pose link test relies on.
Eigen::Matrix4d shift(double x)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 3) = x;
	return m;
}

std::unique_ptr<SharedImageSet> imageSet(const std::string& name)
{
	auto set = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 2, 2, 2), true));
	set->setName(name);
	return set;
}

// A registration that holds collections to hand over and outputs what it is told to.
class HandOver : public ASCRegistrationInterface
{
public:
	// Counts the run and does nothing else; a test fills `outputs` itself before it asks the panel
	// to compute.
	void compute() override { ++computed; }
	// Moves the whole list out. A test refills the same member for its next run and indexes into
	// it, so it counts on the list being empty after the move.
	OwningDataList takeOutput() override { return std::move(outputs); }
	DataList fixedData() const override { return fixed; }
	DataList movingData() const override { return moving; }
	AnatomicalStructureCollection* movingASC() const override { return movingHeld.get(); }
	AnatomicalStructureCollection* fixedASC() const override { return fixedHeld.get(); }
	// Taking empties the holder, so movingASC() returns null from then on. A test can see from the
	// null holder that the panel took the collection.
	std::unique_ptr<AnatomicalStructureCollection> takeMovingASC() override { return std::move(movingHeld); }
	std::unique_ptr<AnatomicalStructureCollection> takeFixedASC() override { return std::move(fixedHeld); }

	DataList fixed, moving;
	std::unique_ptr<AnatomicalStructureCollection> fixedHeld, movingHeld;
	OwningDataList outputs;
	int computed = 0;
};

}

class GenericRegistrationPanel : public ::testing::Test
{
protected:
	// Runs before the first fixture is built, because Qt needs its application object before a
	// widget is constructed.
	static void SetUpTestSuite() { RegistrationUiTest::application(); }

	// Display and data tree are set before the panel is shown, since opening already places
	// collections and sets the visible data. The application owns the panel; the returned pointer
	// is good until closeController().
	DefaultASCRegistrationController* open(ASCRegistrationInterface& algorithm)
	{
		auto made = std::make_unique<DefaultASCRegistrationController>(algorithm);
		made->setDisplay(&display);
		made->setDataWidget(&tree);
		return static_cast<DefaultASCRegistrationController*>(app.showController(std::move(made)));
	}

	DataGroup* folder(const std::string& name)
	{
		return static_cast<DataGroup*>(app.dataModel().add(std::make_unique<DataGroup>(), name));
	}

	// Members are destroyed in reverse order: the tree goes before the application whose data
	// model it was built on, and the display outlives the panels that were given its address.
	DisplayWidgetMulti display;
	ApplicationController app;
	DataWidget tree{app.dataModel()};
};

TEST_F(GenericRegistrationPanel, TheRegistrationItselfHandsNothingOver)
{
	GenericASC fixed, moving;
	ASCRegistration registration(fixed, moving);
	// The handlers are connected before the panel opens, because the two announcements are made
	// during opening and would otherwise be missed.
	int announced = 0;
	registration.signalFixedASCAvailable.connect([&] { ++announced; });
	registration.signalMovingASCAvailable.connect([&] { ++announced; });
	DefaultASCRegistrationController* panel = open(registration);
	EXPECT_EQ(announced, 2) << "both are announced at opening";
	// Both collections are locals that the registration only refers to. It announces them, yet
	// there is nothing to take ownership of, so the data model has to stay empty.
	EXPECT_EQ(app.dataModel().size(), 0);
	EXPECT_EQ(panel->registration, &registration);
	EXPECT_TRUE(panel->computeInBackground());
	EXPECT_FALSE(panel->closeOnSuccess());
	EXPECT_EQ(display.updateCount(), 0);
	app.closeController(panel);
}

TEST_F(GenericRegistrationPanel, AHeldFixedCollectionLandsNextToTheFixedImageSet)
{
	DataGroup* images = folder("images");
	Data* ct = app.dataModel().add(imageSet("CT"), "", images);
	// A second image set behind CT tells "directly after the fixed image set" apart from "at the
	// end of the group": the expected order is CT, collection, later.
	Data* after = app.dataModel().add(imageSet("later"), "", images);
	Data* mr = app.dataModel().add(imageSet("MR"));
	HandOver algorithm;
	algorithm.fixed = DataList{ct};
	algorithm.moving = DataList{mr};
	algorithm.fixedHeld = std::make_unique<GenericASC>();
	// The address is kept because the owning pointer moves into the data model; comparing with it
	// shows that the very same object arrived there.
	AnatomicalStructureCollection* held = algorithm.fixedHeld.get();

	open(algorithm);
	ASSERT_TRUE(app.dataModel().contains(held));
	EXPECT_EQ(images->children(), (DataList{ct, held, after}));
	EXPECT_EQ(display.visibleData(), (DataList{mr, ct})) << "the moving data first on the fixed side";
	EXPECT_TRUE(app.dataModel().links().empty());
}

TEST_F(GenericRegistrationPanel, AMovingCollectionIsKeptOutOfPoseLinksWhileOpen)
{
	// Only MR lies in the group, so the collection can end up there only by following the moving
	// image set, not the fixed one at the top level.
	DataGroup* images = folder("images");
	Data* mr = app.dataModel().add(imageSet("MR"), "", images);
	Data* other = app.dataModel().add(imageSet("other"));
	Data* ct = app.dataModel().add(imageSet("CT"));
	HandOver algorithm;
	algorithm.fixed = DataList{ct};
	algorithm.moving = DataList{mr};
	algorithm.movingHeld = std::make_unique<GenericASC>();
	AnatomicalStructureCollection* held = algorithm.movingHeld.get();
	// The user has linked the collection with its image set, and the image set with another one.
	app.dataModel().addLink(std::make_unique<LinkPose>(DataList{mr, held}));
	app.dataModel().addLink(std::make_unique<LinkPose>(DataList{mr, other}));

	DefaultASCRegistrationController* panel = open(algorithm);
	EXPECT_TRUE(panel->poseLinkSuspended);
	// Both links are gone, including {MR, other}: without MR it would have a single member left,
	// and such a link is not kept.
	EXPECT_TRUE(app.dataModel().links().empty());
	EXPECT_EQ(images->children(), (DataList{mr, held}));
	EXPECT_EQ(display.visibleData(), (DataList{ct, mr})) << "the fixed data first on the moving side";
	mr->setMatrixToWorld(shift(5));
	EXPECT_EQ(held->matrixToWorld(), Eigen::Matrix4d::Identity()) << "the collection does not follow while open";

	app.closeController(panel);
	ASSERT_EQ(app.dataModel().links().size(), 2u);
	EXPECT_TRUE(app.dataModel().hasLink<LinkPose>(DataList{mr, held}));
	EXPECT_TRUE(app.dataModel().hasLink<LinkPose>(DataList{mr, other}));
	// The restored link passes on changes, not absolute poses. MR goes from shift(5) to shift(7),
	// so the collection moves by shift(2) from identity; the shift(5) made while the panel was
	// open is never caught up.
	mr->setMatrixToWorld(shift(7));
	EXPECT_TRUE(held->matrixToWorld().isApprox(shift(2)));
}

// Placing and link handling need exactly one data item on a side. Here the moving side has two and
// the fixed side none, so the collections still enter the data model, but at the top level and
// with the user's link untouched.
TEST_F(GenericRegistrationPanel, SeveralOrNoDataItemsSkipPlacingAndLinks)
{
	Data* a = app.dataModel().add(imageSet("a"));
	Data* b = app.dataModel().add(imageSet("b"));
	HandOver algorithm;
	algorithm.moving = DataList{a, b};
	algorithm.movingHeld = std::make_unique<GenericASC>();
	algorithm.fixedHeld = std::make_unique<GenericASC>();
	AnatomicalStructureCollection* movingHeld = algorithm.movingHeld.get();
	app.dataModel().addLink(std::make_unique<LinkPose>(DataList{a, b}));
	DefaultASCRegistrationController* panel = open(algorithm);
	EXPECT_FALSE(panel->poseLinkSuspended);
	EXPECT_EQ(app.dataModel().links().size(), 1u);
	// Two image sets plus the two collections handed over at opening.
	EXPECT_EQ(app.dataModel().root().children().size(), 4);
	EXPECT_EQ(display.visibleData(), (DataList{a, b}));

	// A collection announced later is taken the same way.
	algorithm.movingHeld = std::make_unique<GenericASC>();
	// The panel stays connected after opening: refilling the holder and emitting the signal is
	// enough for the new collection to be taken, beside the first one and not in its place.
	algorithm.signalMovingASCAvailable.emitSignal();
	EXPECT_EQ(app.dataModel().root().children().size(), 5);
	EXPECT_TRUE(app.dataModel().contains(movingHeld));
}

TEST_F(GenericRegistrationPanel, LastOutputNamesTheFirstCollectionOutput)
{
	HandOver algorithm;
	DefaultASCRegistrationController* panel = open(algorithm);
	algorithm.outputs.add(imageSet("not a collection"));
	EXPECT_EQ(panel->onCompute(), Algorithm::Success);
	EXPECT_EQ(panel->lastOutput, nullptr);
	EXPECT_EQ(app.dataModel().size(), 1) << "the outputs go on to the host";

	algorithm.outputs.add(imageSet("image"));
	algorithm.outputs.add(std::make_unique<GenericASC>());
	algorithm.outputs.add(std::make_unique<GenericASC>());
	// Index 1 is the first collection, behind the plain image set at 0. The address has to be read
	// before onCompute(), which takes the list away.
	Data* first = algorithm.outputs[1];
	panel->onCompute();
	EXPECT_EQ(panel->lastOutput, first);
	app.dataModel().remove(first);
	EXPECT_EQ(panel->lastOutput, nullptr) << "a deleted output is let go";

	panel->onCompute();
	EXPECT_EQ(panel->lastOutput, nullptr) << "cleared at the start of every computation";
	EXPECT_EQ(algorithm.computed, 3);
}

TEST_F(GenericRegistrationPanel, WithoutApplicationAHandedOverCollectionIsDropped)
{
	HandOver algorithm;
	algorithm.fixedHeld = std::make_unique<GenericASC>();
	DefaultASCRegistrationController panel(algorithm);
	// The sink starts after construction, so the one warning counted below comes from init(),
	// which is called directly because no application shows this panel.
	Log::CaptureSink log;
	panel.init();
	// The collection was taken even though there is no data model to put it in. It does not stay
	// with the algorithm, and the warning is the only trace of it.
	EXPECT_EQ(algorithm.fixedHeld, nullptr);
	EXPECT_EQ(log.count(Log::Warning), 1);
}
