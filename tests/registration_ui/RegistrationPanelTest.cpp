// The registration panel: compute, blending, reset, image buttons, the mode, pose links while it
// is open, hostile changes under it, and a whole registration driven through its buttons.
#include "registration/ui/ASCRegistrationController.h"
#include "tests/support/Similarity.h"

#include "RegistrationUiTestSupport.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "plugin/RegistrationMethods.h"
#include "registration/ASCRegistration.h"

#include "host/core/ApplicationController.h"
#include "host/core/LinkPose.h"
#include "host/core/Log.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ExpandableGroupBox.h"
#include "host/image/SharedImageSet.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <QGroupBox>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace Talvenor;

namespace {

// The smallest possible data item, neither a collection nor an image set. It serves as the
// outsider in pose links.
class Item : public Data
{
public:
	explicit Item(std::string name) { setName(std::move(name)); }
	int kind() const override { return KindUnknown; }
};

std::unique_ptr<SharedImageSet> placedImageSet(const std::string& name, const Eigen::Matrix4d& toWorld)
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 4, 4, 4), true);
	image->setMatrixToWorld(toWorld);
	auto set = std::make_unique<SharedImageSet>(image);
	set->setName(name);
	return set;
}

// Rotation and translation together, so that the order of factors matters: with an identity pose,
// a matrix applied from the wrong side would go unnoticed in the tests.
Eigen::Matrix4d initialPose()
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	m.topRightCorner<3, 1>() = Eigen::Vector3d(1, 2, 3);
	return m;
}

const Eigen::Vector3d shiftApart(12.5, -7, 3.25);

// Three structures of one keypoint; the moving ones lie `shiftApart` short of the fixed ones.
void translatedPair(GenericASC& fixed, GenericASC& moving)
{
	for (int i = 0; i < 3; ++i)
	{
		// Gives (0, 0, 1), (10, 2, 0) and (20, 8, -1), which do not lie on one line. Structure 1
		// of the moving collection is then at (10, 2, 0) - (12.5, -7, 3.25) = (-2.5, 9, -3.25),
		// and adding `shiftApart` is the exact solution.
		const Eigen::Vector3d p(10.0 * i, 2.0 * i * i, 1.0 - i);
		fixed.addAnatomicalStructure(std::make_unique<GenericAnatomicalStructure>("S" + std::to_string(i)));
		moving.addAnatomicalStructure(std::make_unique<GenericAnatomicalStructure>("S" + std::to_string(i)));
		fixed.anatomicalStructure(i)->keypoints()["p"] = p;
		moving.anatomicalStructure(i)->keypoints()["p"] = p - shiftApart;
	}
}

Eigen::Vector3d keypoint(const AnatomicalStructureCollection& collection, int structure, const std::string& key = "p")
{
	return collection.anatomicalStructure(structure)->keypoints()[key].value();
}

}

class RegistrationPanel : public ::testing::Test
{
protected:
	// open() names its steps by string, so the methods have to be registered with the factory
	// before the first registration sequence is built.
	static void SetUpTestSuite()
	{
		RegistrationUiTest::application();
		AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	}

	// Puts the two collections of a translated pair (and the moving image set, when asked) at the
	// top level of the data model.
	void addTranslatedPair(bool withMovingImage)
	{
		auto f = std::make_unique<GenericASC>();
		auto m = std::make_unique<GenericASC>();
		translatedPair(*f, *m);
		// The data model takes ownership; the fixture keeps plain pointers that are valid only
		// until the item is removed. Without a moving image, `movingImage` is left as it was, so a
		// test that loops has to null it first.
		fixed = static_cast<GenericASC*>(model().add(std::move(f), "fixed"));
		moving = static_cast<GenericASC*>(model().add(std::move(m), "moving"));
		if (withMovingImage)
			movingImage = static_cast<SharedImageSet*>(model().add(placedImageSet("moving image", initialPose())));
	}

	// Needs `fixed` and `moving` to be set already; `movingImage` may be null. A test that opens
	// more than once closes the old panel first, because the registration it shows is replaced
	// here.
	void open(const std::vector<std::string>& steps = {"AlignStructuresByTranslation"})
	{
		registration = std::make_unique<ASCRegistration>(*fixed, *moving, nullptr, movingImage);
		registration->replaceRegistrationSequence(steps, false);
		registration->p_registrationMode = ASCRegistration::MoveMoving;
		auto made = std::make_unique<ASCRegistrationController>(registration.get());
		made->setDisplay(&display);
		panel = static_cast<ASCRegistrationController*>(app.showController(std::move(made)));
	}

	DataModel& model() { return app.dataModel(); }
	// Widgets are found by object name, so these names are part of what the panel has to keep.
	// findChild() returns null for an unknown name.
	QPushButton* button(const char* name) const { return panel->findChild<QPushButton*>(name); }
	QSlider* slider() const { return panel->findChild<QSlider*>("interpolationSlider"); }
	QGroupBox* interpolation() const { return panel->findChild<QGroupBox*>("interpolation"); }
	std::vector<QString> imageButtonTexts() const
	{
		// isHidden() reports only an explicit hide, whereas isVisible() would also depend on the
		// window being on screen. This also leaves out the button of a deleted image set that is
		// hidden but not yet destroyed.
		std::vector<QString> texts;
		for (QPushButton* b : panel->findChild<QWidget*>("imageButtons")->findChildren<QPushButton*>())
			if (!b->isHidden())
				texts.push_back(b->text());
		return texts;
	}

	// Declared first: the application closes its panels before the registration goes.
	std::unique_ptr<ASCRegistration> registration;
	// Declared before the application and so destroyed after it, since open panels hold the
	// display's address.
	DisplayWidgetMulti display;
	ApplicationController app;
	// None of these pointers own anything: the data items belong to the data model and the panel
	// to the application.
	GenericASC* fixed = nullptr;
	GenericASC* moving = nullptr;
	SharedImageSet* movingImage = nullptr;
	ASCRegistrationController* panel = nullptr;
};

namespace {

// Keeps the order of links and of members within them, so comparing two results is strict;
// asSets() is for comparisons where order must not count.
std::vector<DataList> memberLists(const DataModel& model)
{
	std::vector<DataList> lists;
	for (DataLink* link : model.links())
		lists.push_back(link->members());
	return lists;
}

// Links as sets of members, in a fixed order.
std::vector<std::vector<Data*>> asSets(const std::vector<DataList>& lists)
{
	std::vector<std::vector<Data*>> sets;
	for (const DataList& list : lists)
	{
		// Sorting by address gives an arbitrary order, but the same one for both sides of a
		// comparison within a run. Members are sorted first, as the outer sort compares the inner
		// lists.
		sets.push_back(list.items());
		std::sort(sets.back().begin(), sets.back().end());
	}
	std::sort(sets.begin(), sets.end());
	return sets;
}

}

TEST_F(RegistrationPanel, ComputeBlendAndResetThroughTheButtons)
{
	addTranslatedPair(true);
	open();
	ASSERT_NE(slider(), nullptr);
	// The slider has 100 positions, 0 to 99, and the blend factor is value / 99. It starts at the
	// full result.
	EXPECT_EQ(slider()->value(), 99);
	EXPECT_EQ(slider()->minimum(), 0);
	EXPECT_EQ(slider()->maximum(), 99);
	EXPECT_FALSE(interpolation()->isEnabled()) << "nothing to blend before the first Compute";
	EXPECT_FALSE(interpolation()->isHidden());
	EXPECT_TRUE(button("reset")->isEnabled());
	EXPECT_EQ(panel->title(), "") << "an algorithm without factory name";

	QTest::mouseClick(button("compute"), Qt::LeftButton);
	// Status 0 means the run succeeded; the checks below would mean nothing without it.
	ASSERT_EQ(registration->status(), 0);
	EXPECT_TRUE(interpolation()->isEnabled());
	EXPECT_TRUE(button("reset")->isEnabled());
	EXPECT_LT((keypoint(*moving, 1) - keypoint(*fixed, 1)).norm(), 1e-9);

	// Each slider position blends from the unmoved copy and redraws.
	const Eigen::Vector3d start = keypoint(*registration->movingReference(), 1);
	struct Position
	{
		int value;
		double factor;
	};
	// The first position differs from the slider's 99, because Qt signals only real changes of the
	// value. Ending with 10 after 99 shows that a blend does not build on the one before it.
	for (const Position position : {Position{0, 0.0}, Position{49, 49.0 / 99.0}, Position{99, 1.0}, Position{10, 10.0 / 99.0}})
	{
		const int redraws = display.updateCount();
		slider()->setValue(position.value);
		// For structure 1 at position 49 the factor is about 0.495, which takes (-2.5, 9, -3.25)
		// to about (3.69, 5.54, -1.64).
		EXPECT_LT((keypoint(*moving, 1) - (start + position.factor * shiftApart)).norm(), 1e-9) << position.value;
		EXPECT_EQ(display.updateCount(), redraws + 1) << position.value;
	}

	QTest::mouseClick(button("reset"), Qt::LeftButton);
	EXPECT_FALSE(interpolation()->isEnabled());
	EXPECT_FALSE(button("reset")->isEnabled());
	// Compared exactly, without a tolerance: reset has to bring back the original numbers, not
	// undo the motion by calculating backwards, which could leave rounding errors.
	EXPECT_EQ(keypoint(*moving, 1), start);
	EXPECT_EQ(movingImage->get(0)->matrixToWorld(), initialPose());
	EXPECT_FALSE(registration->deformation);

	// Compute may be pressed again.
	QTest::mouseClick(button("compute"), Qt::LeftButton);
	EXPECT_TRUE(interpolation()->isEnabled());
	EXPECT_TRUE(button("reset")->isEnabled());
	EXPECT_LT((keypoint(*moving, 1) - keypoint(*fixed, 1)).norm(), 1e-9);
}

// Blending needs the moving image set. Without it, moving the slider leaves the computed result in
// place and logs a warning.
TEST_F(RegistrationPanel, SliderWithoutMovingImageSetSaysItCannotBlend)
{
	addTranslatedPair(false);
	open();
	QTest::mouseClick(button("compute"), Qt::LeftButton);
	ASSERT_EQ(registration->status(), 0);
	const Eigen::Vector3d moved = keypoint(*moving, 0);
	// Opened only after the run, so the single warning counted is the slider's.
	Log::CaptureSink log;
	slider()->setValue(20);
	EXPECT_EQ(keypoint(*moving, 0), moved);
	EXPECT_EQ(log.count(Log::Warning), 1);
	EXPECT_TRUE(model().links().empty());
}

// The panel follows the registration's mode as soon as the property changes; no refresh is called.
// Only RawResult hides the blending box.
TEST_F(RegistrationPanel, RawResultHidesTheInterpolation)
{
	addTranslatedPair(false);
	open();
	registration->p_registrationMode = ASCRegistration::RawResult;
	EXPECT_TRUE(interpolation()->isHidden());
	registration->p_registrationMode = ASCRegistration::CreateCopy;
	EXPECT_FALSE(interpolation()->isHidden());
	// Hiding and enabling are independent.
	registration->p_registrationMode = ASCRegistration::RawResult;
	QTest::mouseClick(button("compute"), Qt::LeftButton);
	EXPECT_TRUE(interpolation()->isEnabled());
	EXPECT_TRUE(interpolation()->isHidden());
}

TEST_F(RegistrationPanel, ImageButtonsForTheSetsBesideTheCollections)
{
	// The fixed collection lies in a group with two image sets; the moving one at the top level.
	auto group = std::make_unique<DataGroup>();
	DataGroup* folder = group.get();
	model().add(std::move(group), "fixed folder");
	auto f = std::make_unique<GenericASC>();
	auto m = std::make_unique<GenericASC>();
	translatedPair(*f, *m);
	// One image set is added before the fixed collection and one after it, so neighbours on both
	// sides have to be found, in tree order. The moving collection has no image set beside it and
	// gets no button.
	auto* a = static_cast<SharedImageSet*>(model().add(placedImageSet("A", initialPose()), "", folder));
	fixed = static_cast<GenericASC*>(model().add(std::move(f), "fixed", folder));
	auto* b = static_cast<SharedImageSet*>(model().add(placedImageSet("B", initialPose()), "", folder));
	moving = static_cast<GenericASC*>(model().add(std::move(m), "moving"));
	open();
	EXPECT_EQ(imageButtonTexts(), (std::vector<QString>{"Pullback A", "Pullback B"}));

	registration->p_registrationMode = ASCRegistration::CreateCopy;
	QTest::mouseClick(button("compute"), Qt::LeftButton);
	ASSERT_TRUE(registration->deformation);
	QList<QPushButton*> buttons = panel->findChild<QWidget*>("imageButtons")->findChildren<QPushButton*>();
	ASSERT_EQ(buttons.size(), 2);
	const int redraws = display.updateCount();
	QTest::mouseClick(buttons[0], Qt::LeftButton);
	// A pullback applies the inverse of the linear part from the left. That part shifts moving to
	// fixed by (12.5, -7, 3.25), so the pose's translation goes from (1, 2, 3) to (-11.5, 9,
	// -0.25).
	EXPECT_LT((a->get(0)->matrixToWorld() - registration->deformation->linearPart.toMatrix().inverse() * initialPose()).norm(), 1e-9);
	EXPECT_EQ(b->get(0)->matrixToWorld(), initialPose());
	EXPECT_EQ(display.updateCount(), redraws + 1);

	// A deleted set's button does nothing and goes away.
	QPointer<QPushButton> forB = buttons[1];
	model().remove(b);
	EXPECT_TRUE(forB->isHidden());
	Log::CaptureSink log;
	// click() works on a hidden button too. This covers the time between the removal of the set
	// and the deletion of its button; the warning can still name 'B' although the set is gone.
	forB->click();
	EXPECT_TRUE(log.contains(Log::Warning, "AnatomyPlugin.ASCRegistration", "The image set 'B' is gone; nothing to warp"));
	// Deferred deletions wait for an event loop, which this test does not run, so they are
	// delivered by hand.
	QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
	EXPECT_TRUE(forB.isNull());
	EXPECT_EQ(imageButtonTexts(), (std::vector<QString>{"Pullback A"}));
}

TEST_F(RegistrationPanel, MovingSideButtonsFollowThePullbacks)
{
	auto fixedGroup = std::make_unique<DataGroup>();
	auto movingGroup = std::make_unique<DataGroup>();
	DataGroup* fixedFolder = fixedGroup.get();
	DataGroup* movingFolder = movingGroup.get();
	model().add(std::move(fixedGroup), "fixed folder");
	model().add(std::move(movingGroup), "moving folder");
	auto f = std::make_unique<GenericASC>();
	auto m = std::make_unique<GenericASC>();
	translatedPair(*f, *m);
	fixed = static_cast<GenericASC*>(model().add(std::move(f), "fixed", fixedFolder));
	model().add(placedImageSet("CT", initialPose()), "", fixedFolder);
	moving = static_cast<GenericASC*>(model().add(std::move(m), "moving", movingFolder));
	// The non-ASCII letter checks that the name reaches the button text as UTF-8.
	auto* mr = static_cast<SharedImageSet*>(model().add(placedImageSet("MR ü", initialPose()), "", movingFolder));
	open();
	EXPECT_EQ(imageButtonTexts(), (std::vector<QString>{"Pullback CT", QString::fromUtf8("Pushforward MR ü")}));

	registration->p_registrationMode = ASCRegistration::CreateCopy;
	QTest::mouseClick(button("compute"), Qt::LeftButton);
	// Index 1 is the pushforward button, as the fixed side's buttons come first.
	panel->findChild<QWidget*>("imageButtons")->findChildren<QPushButton*>()[1]->click();
	// The counterpart of the pullback: the linear part itself, not its inverse, is applied from
	// the left. The translation (1, 2, 3) becomes (13.5, -5, 6.25).
	EXPECT_LT((mr->get(0)->matrixToWorld() - registration->deformation->linearPart.toMatrix() * initialPose()).norm(), 1e-9);
}

TEST_F(RegistrationPanel, PoseLinksAreSuspendedWhileOpenAndRestoredAsTheyWere)
{
	struct Case
	{
		const char* what;
		bool withMovingImage;
		// Links by item: 0 moving collection, 1 moving image set, 2 and 3 other items.
		std::vector<std::vector<int>> links;
		// While the panel is open, items 0 and 1 are taken out of the links, and what remains
		// stays only with at least two members: {0, 1, 2, 3} becomes {2, 3}, but {0, 1, 2}
		// disappears.
		std::vector<std::vector<int>> whileOpen;
		// True only if some link held the collection and the image set together. With {0, 2} and
		// {1, 3} both links are taken apart and later restored, yet this stays false.
		bool suspended;
	};
	const Case cases[] = {
		{"collection, image set and a third item", true, {{0, 1, 2}}, {}, true},
		{"image set linked only to another item", true, {{1, 2}}, {}, false},
		{"each linked to its own other item", true, {{0, 2}, {1, 3}, {2, 3}}, {{2, 3}}, false},
		{"collection and image set alone", true, {{0, 1}}, {}, true},
		{"a link that keeps two other members", true, {{0, 1, 2, 3}}, {{2, 3}}, true},
		{"no moving image set: nothing is touched", false, {{0, 2}}, {{0, 2}}, false},
	};
	for (const Case& test : cases)
	{
		SCOPED_TRACE(test.what);
		// The previous round's panel is closed by now, so its registration can go before the next
		// pair is added.
		registration.reset();
		movingImage = nullptr;
		addTranslatedPair(test.withMovingImage);
		// The position in this array is the index used in the cases. Entry 1 is null without a
		// moving image set, so such a case must not use index 1.
		Data* items[] = {moving, movingImage, model().add(std::make_unique<Item>("x")), model().add(std::make_unique<Item>("y"))};
		auto lists = [&](const std::vector<std::vector<int>>& indexes) {
			std::vector<DataList> out;
			for (const auto& link : indexes)
			{
				DataList members;
				for (int i : link)
					members.add(items[i]);
				out.push_back(members);
			}
			return out;
		};
		for (const DataList& members : lists(test.links))
			model().addLink(std::make_unique<LinkPose>(members));

		open();
		EXPECT_EQ(panel->poseLinkSuspended, test.suspended);
		// The strict comparison is fine here, since the links that stay are expected in the user's
		// order; after closing, only the sets of members are compared.
		EXPECT_EQ(memberLists(model()), lists(test.whileOpen));
		if (test.withMovingImage)
		{
			// The run moves the image set without dragging the collection along.
			QTest::mouseClick(button("compute"), Qt::LeftButton);
			// With the link still active, the collection would move twice, once by the run and
			// once by following its image set, and would miss the fixed one.
			EXPECT_LT((keypoint(*moving, 1) - keypoint(*fixed, 1)).norm(), 1e-9);
			EXPECT_NE(movingImage->get(0)->matrixToWorld(), initialPose());
		}

		EXPECT_TRUE(app.closeController(panel));
		EXPECT_FALSE(app.closeController(panel)) << "closing twice";
		EXPECT_EQ(asSets(memberLists(model())), asSets(lists(test.links))) << "exactly the user's links come back";
		// All cases share one fixture, so links and items are cleared away for the next round.
		for (DataLink* link : model().links())
			model().removeLink(link);
		for (Data* item : model().root().children())
			model().remove(item);
	}
}

TEST_F(RegistrationPanel, DataDeletedWhileOpenIsLetGo)
{
	addTranslatedPair(true);
	Data* other = model().add(std::make_unique<Item>("x"));
	model().addLink(std::make_unique<LinkPose>(DataList{moving, movingImage, other}));
	open();
	QTest::mouseClick(button("compute"), Qt::LeftButton);
	ASSERT_EQ(registration->status(), 0);

	// Both the image set and the collection vanish after a successful run. Slider, reset and
	// compute then have to cope with their absence, and the new run has to report a status other
	// than 0.
	model().remove(movingImage);
	model().remove(moving);
	Log::CaptureSink log;
	slider()->setValue(30);
	QTest::mouseClick(button("reset"), Qt::LeftButton);
	QTest::mouseClick(button("compute"), Qt::LeftButton);
	EXPECT_NE(registration->status(), 0);
	EXPECT_GE(log.count(Log::Warning), 1) << "the refused run says so";
	// Only the member that is left would come back, which links nothing.
	EXPECT_TRUE(app.closeController(panel));
	EXPECT_TRUE(model().links().empty());
	EXPECT_TRUE(model().contains(other));
}

TEST_F(RegistrationPanel, AnEmptySequenceComputesWithoutHarm)
{
	addTranslatedPair(true);
	// The empty braces pass an empty list of steps; leaving the argument out would give the
	// default translation step.
	open({});
	const Eigen::Vector3d before = keypoint(*moving, 2);
	QTest::mouseClick(button("compute"), Qt::LeftButton);
	// The slider starts at 99, so going to 0 and back gives two real changes, and both ends of the
	// blend are tried. They may differ by rounding only, while the reset further down has to be
	// exact.
	slider()->setValue(0);
	slider()->setValue(99);
	EXPECT_LT((keypoint(*moving, 2) - before).norm(), 1e-12) << "nothing to move by";
	QTest::mouseClick(button("reset"), Qt::LeftButton);
	EXPECT_EQ(keypoint(*moving, 2), before);
}

namespace {

using TestSupport::Similarity;

// Five structures with keypoints and two planes each; the moving collection is the fixed one
// carried by the inverse of `truth`.
void similarPair(GenericASC& fixed, GenericASC& moving, const Similarity& truth)
{
	const Similarity back = truth.inverse();
	const std::vector<Eigen::Vector3d> points = {{0, 0, 0}, {8, 1, 2}, {1, 9, -3}, {2, 2, 7}};
	const std::vector<Eigen::Vector4d> planes = {{0, 0, 1, -3}, {1, 0.5, 0, 2}};
	for (int i = 0; i < 5; ++i)
	{
		const Eigen::Vector3d base(40.0 * i, 5.0 * i, -3.0 * i);
		const std::string id = "V" + std::to_string(i);
		fixed.addAnatomicalStructure(std::make_unique<GenericAnatomicalStructure>(id));
		moving.addAnatomicalStructure(std::make_unique<GenericAnatomicalStructure>(id));
		AnatomicalStructure& f = *fixed.anatomicalStructure(i);
		AnatomicalStructure& m = *moving.anatomicalStructure(i);
		for (std::size_t k = 0; k < points.size(); ++k)
		{
			f.keypoints()["k" + std::to_string(k)] = base + points[k];
			m.keypoints()["k" + std::to_string(k)] = back(base + points[k]);
		}
		for (std::size_t k = 0; k < planes.size(); ++k)
		{
			Eigen::Vector4d p = planes[k];
			// A plane is (n, d) with n·x + d = 0, so moving it along with `base` takes n·base off
			// d. For i = 1, base is (40, 5, -3): plane (0, 0, 1, -3), which is z = 3, gets d = 0
			// and becomes z = 0.
			p[3] -= p.head<3>().dot(base);
			f.planes()["p" + std::to_string(k)] = p;
			// Planes need their own transformation; treating the four numbers like a point would
			// give a wrong offset.
			m.planes()["p" + std::to_string(k)] = back.plane(p);
		}
	}
}

// Lists the keypoints structure by structure. The collections of similarPair() share structures
// and keys, so entry k of one list belongs to entry k of the other.
std::vector<Eigen::Vector3d> keypoints(const AnatomicalStructureCollection& collection)
{
	std::vector<Eigen::Vector3d> all;
	for (int i = 0; i < collection.numAnatomicalStructures(); ++i)
		for (const auto& [key, entry] : collection.anatomicalStructure(i)->keypoints())
			all.push_back(entry.value());
	return all;
}

}

TEST_F(RegistrationPanel, PointsAndPlanesRegistrationDrivenThroughThePanel)
{
	struct Case
	{
		const char* what;
		Similarity truth;
	};
	Similarity similarity;
	similarity.r = Eigen::AngleAxisd(20.0 * M_PI / 180.0, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
	similarity.s = 1.08;
	similarity.t = Eigen::Vector3d(10, -4, 6);
	// Only the translation is set; rotation and scale keep their defaults, identity and 1. The
	// check for the halfway position recognises this case by exactly these values.
	Similarity translation;
	translation.t = Eigen::Vector3d(10, -4, 6);
	const Case cases[] = {{"similarity", similarity}, {"translation", translation}};
	for (const Case& test : cases)
	{
		SCOPED_TRACE(test.what);
		registration.reset();
		auto f = std::make_unique<GenericASC>();
		auto m = std::make_unique<GenericASC>();
		similarPair(*f, *m, test.truth);
		fixed = static_cast<GenericASC*>(model().add(std::move(f), "fixed"));
		moving = static_cast<GenericASC*>(model().add(std::move(m), "moving"));
		movingImage = static_cast<SharedImageSet*>(model().add(placedImageSet("moving image", initialPose())));
		Data* third = model().add(std::make_unique<Item>("third"));
		model().addLink(std::make_unique<LinkPose>(DataList{moving, movingImage, third}));
		// Taken before the panel opens, as the reference for the blend and for the exact
		// comparison after reset.
		const std::vector<Eigen::Vector3d> start = keypoints(*moving);

		open();
		// Chosen with the panel already open, so the run has to use this method and not the
		// translation step from open(). A translation alone could not bring the similarity case,
		// with its rotation and scale, within the tolerance below.
		registration->p_registrationMethod = ASCRegistration::PointsPlanes;
		registration->p_registrationMode = ASCRegistration::MoveMoving;
		QTest::mouseClick(button("compute"), Qt::LeftButton);
		ASSERT_EQ(registration->status(), 0);
		ASSERT_TRUE(registration->deformation);
		const std::vector<Eigen::Vector3d> target = keypoints(*fixed);
		std::vector<Eigen::Vector3d> now = keypoints(*moving);
		ASSERT_EQ(now.size(), target.size());
		for (std::size_t k = 0; k < now.size(); ++k)
			EXPECT_LT((now[k] - target[k]).norm(), 1e-6) << k;
		const Eigen::Matrix4d linear = registration->deformation->linearPart.toMatrix();
		// The image set has to move by the same transformation as the keypoints, applied from the
		// left to the pose it had.
		EXPECT_LT((movingImage->get(0)->matrixToWorld() - linear * initialPose()).norm(), 1e-9);

		slider()->setValue(49);
		now = keypoints(*moving);
		// A straight-line blend is expected only for a pure translation: 49/99 of (10, -4, 6) is
		// about (4.95, -1.98, 2.97). For the similarity, the check that follows compares with
		// interpolate() instead.
		if (test.truth.r.isIdentity() && test.truth.s == 1.0)
		{
			for (std::size_t k = 0; k < now.size(); ++k)
				EXPECT_LT((now[k] - (start[k] + 49.0 / 99.0 * test.truth.t)).norm(), 1e-9) << k;
		}
		// The panel blends by exactly 49/99.
		registration->interpolate(49.0 / 99.0, true);
		// Exact equality is possible because each blend starts from the unmoved copy, so the same
		// factor gives the same numbers. The neighbouring 48/99 has to differ, or the equality
		// would prove nothing about the factor.
		EXPECT_EQ(keypoints(*moving), now);
		registration->interpolate(48.0 / 99.0, true);
		EXPECT_NE(keypoints(*moving), now);

		QTest::mouseClick(button("reset"), Qt::LeftButton);
		EXPECT_EQ(keypoints(*moving), start);
		EXPECT_EQ(movingImage->get(0)->matrixToWorld(), initialPose());

		ASSERT_TRUE(app.closeController(panel));
		// The link comes back whole and in its original member order, although it was taken apart
		// while the panel was open.
		EXPECT_EQ(memberLists(model()), (std::vector<DataList>{DataList{moving, movingImage, third}}));
		for (DataLink* link : model().links())
			model().removeLink(link);
		for (Data* item : model().root().children())
			model().remove(item);
	}
}

TEST_F(RegistrationPanel, PictureOfThePanelWithThreeSteps)
{
	addTranslatedPair(true);
	open({"ModifyBehavior", "AlignStructuresByTranslation", "ICP"});
	panel->resize(480, 900);
	panel->show();
	// Waits until the window is really on screen; only then are sizes and positions worth looking
	// at.
	ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
	QApplication::processEvents();
	QList<ExpandableGroupBox*> boxes = panel->findChild<QWidget*>("sequence")->findChildren<ExpandableGroupBox*>();
	ASSERT_EQ(boxes.size(), 3);
	boxes[1]->setExpanded(true);
	// Expanding changes the layout, so pending events are handled before the picture is taken.
	QApplication::processEvents();

	const QImage image = panel->grab().toImage();
	RegistrationUiTest::saveForPerson(image, "registration_panel.png");
	// The expanded step's header is drawn blue, the others not.
	const auto bluePixels = [&](QWidget* w) {
		// The widget's rectangle in panel coordinates, which are those of the grabbed picture.
		// QRect's bottom() and right() lie inside the rectangle, hence the <= in the loops; parts
		// beyond the picture are skipped by valid().
		const QRect area(w->mapTo(panel, QPoint(0, 0)), w->size());
		int count = 0;
		for (int y = area.top(); y <= area.bottom(); ++y)
			for (int x = area.left(); x <= area.right(); ++x)
				if (image.valid(x, y) && QColor(image.pixel(x, y)).rgb() == QColor("#00a1d4").rgb())
					++count;
		return count;
	};
	EXPECT_GT(bluePixels(boxes[1]->findChild<QWidget*>("title")), 0);
	EXPECT_EQ(bluePixels(boxes[0]->findChild<QWidget*>("title")), 0);
	EXPECT_EQ(bluePixels(boxes[2]->findChild<QWidget*>("title")), 0);
	// The panel's rows are there, top to bottom.
	const int computeY = button("compute")->mapTo(panel, QPoint(0, 0)).y();
	EXPECT_LT(panel->findChild<QWidget*>("sequence")->mapTo(panel, QPoint(0, 0)).y(), computeY);
	EXPECT_LT(computeY, interpolation()->mapTo(panel, QPoint(0, 0)).y());
	EXPECT_LT(interpolation()->mapTo(panel, QPoint(0, 0)).y(), button("reset")->mapTo(panel, QPoint(0, 0)).y());
}

// The panel has to work when constructed directly, with init() called by hand and neither
// application nor display set. With a null registration it logs an error and builds no controls.
TEST_F(RegistrationPanel, OpensWithoutApplicationOrRegistration)
{
	GenericASC f, m;
	translatedPair(f, m);
	SharedImageSet images(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 2, 2, 2), true));
	ASCRegistration alone(f, m, nullptr, &images);
	alone.replaceRegistrationSequence(std::vector<std::string>{"AlignStructuresByTranslation"}, false);
	{
		// Without a data model there are no pose links to keep and no neighbours to find.
		ASCRegistrationController shown(&alone);
		shown.init();
		EXPECT_FALSE(shown.poseLinkSuspended);
		EXPECT_TRUE(shown.findChild<QWidget*>("imageButtons")->findChildren<QPushButton*>().isEmpty());
		shown.findChild<QPushButton*>("compute")->click();
		EXPECT_EQ(alone.status(), 0);
	}
	Log::CaptureSink log;
	ASCRegistrationController empty(nullptr);
	empty.init();
	EXPECT_TRUE(log.contains(Log::Error, "AnatomyPlugin.ASCRegistration", "The registration panel has no registration to show"));
	EXPECT_EQ(empty.findChild<QSlider*>(), nullptr);
}
