// The structure and collection visualisers: one GL object per valid entry of the nine stores in
// every view, images in the slice views' lists, pseudo-classes, structures joining and leaving a
// shown collection.
#include "VisualisationTestSupport.h"

#include "visualisation/ASCVisualiser.h"
#include "visualisation/AnatomicalStructureVisualiser.h"
#include "visualisation/ItemStyle.h"

#include "host/geometry/Graph.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/gl/GlSliceView.h"
#include "host/gl/GlVolumeView.h"
#include "host/image/DisplayOptions2d.h"

#include <gtest/gtest.h>

using namespace Talvenor;
using namespace Talvenor::VisualisationTest;

namespace {

// The images a slice lists, in order.
std::vector<const Data*> listed(const GlSliceView& view)
{
	// Keeps the slice's own order, since the tests compare positions as well as membership.
	std::vector<const Data*> data;
	for (const auto& [d, options] : view.slice().data())
		data.push_back(d);
	return data;
}

std::unique_ptr<Spline> spline()
{
	return std::make_unique<Spline>(Spline::Points{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 0), Eigen::Vector3d(2, 0, 0)});
}

std::unique_ptr<Graph> graph()
{
	auto g = std::make_unique<Graph>();
	// The two addNode calls may run in either order. That does not matter here, as the tests only
	// count the objects of a graph.
	g->addEdge(g->addNode(Eigen::Vector3d(0, 0, 0)), g->addNode(Eigen::Vector3d(1, 0, 0)));
	return g;
}

// Two objects per mesh, plane and spline, one per point cloud, keypoint and graph.
std::size_t expectedObjects(const AnatomicalStructure& s)
{
	// An entry counts if it holds a value and the store's traits do not call that value invalid.
	// The reference and const must be stripped from the store's type before Traits can be named.
	auto valid = [](const auto& store) {
		std::size_t n = 0;
		for (const auto& [key, entry] : store)
			n += entry.isValid() && !std::remove_cvref_t<decltype(store)>::Traits::isInvalid(entry.value());
		return n;
	};
	// Images are left out because they go into the slices' lists rather than among the GL objects.
	// One entry in each of the six stores gives 2 + 1 + 1 + 2 + 2 + 1 = 9.
	return 2 * valid(s.meshes()) + valid(s.pointClouds()) + valid(s.keypoints()) + 2 * valid(s.planes())
		+ 2 * valid(s.splines()) + valid(s.graphs());
}

class StructureVisualiserTest : public ::testing::Test
{
protected:
	StructureVisualiserTest()
	{
		visualiser.views() = {&volume, &slice};
	}

	~StructureVisualiserTest() override
	{
		// Views first out of the visualiser's hands, as the display handler does.
		visualiser.removeFromViews(visualiser.views());
	}

	// The collection and both views are declared before the visualiser, so they are destroyed
	// after it. The visualiser refers to all three.
	StyledCollection styled;
	GlVolumeView volume;
	GlSliceView slice;
	ASCVisualiser visualiser{styled.collection};
};

TEST_F(StructureVisualiserTest, StoreChangesKeepOneObjectPerValidEntryInEveryView)
{
	AnatomicalStructure& s = styled.add("Femur");
	visualiser.onAdd(&s);
	// The expected number is computed from the store at each call, so the same check serves every
	// step. The fixed counts 9 and 8 further down guard against an error in expectedObjects
	// itself.
	auto check = [&](const char* step) {
		EXPECT_EQ(volume.objects().size(), expectedObjects(s)) << step;
		EXPECT_EQ(slice.objects().size(), expectedObjects(s)) << step;
	};
	check("empty");
	s.meshes().set("a", boxMesh(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones()));
	s.pointClouds().set("c", std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{Eigen::Vector3d::Zero()}));
	s.keypoints()["k"] = Eigen::Vector3d(1, 2, 3);
	s.planes()["p"] = Eigen::Vector4d(0, 0, 1, 0);
	s.splines().set("s", spline());
	s.graphs().set("g", graph());
	check("added");
	EXPECT_EQ(volume.objects().size(), 9u);
	s.meshes().set("a", boxMesh(Eigen::Vector3d::Zero(), Eigen::Vector3d::Constant(2)));  // replaced
	s.keypoints()["k"] = Eigen::Vector3d(4, 5, 6);                                      // changed
	check("replaced");
	// The argument is evaluated first, so the spline has left under "s" before it enters under
	// "t". Its two objects go and two new ones come, and the total stays at 9.
	s.splines().set("t", s.splines().take("s"));  // renamed
	s.graphs().take("g");                         // removed
	check("renamed and removed");
	s.keypoints()["empty"];  // an empty entry creates nothing
	check("empty entry");
	// The 9 objects from before, less the one of the removed graph.
	EXPECT_EQ(volume.objects().size(), 8u);
}

TEST_F(StructureVisualiserTest, ImagesEnterSlicesOnRestyleAndKeepTheirWindow)
{
	AnatomicalStructure& s = styled.add("Femur");
	s.images().set("ct", imageSet(4, 4, 4, 0.5f));
	visualiser.onAdd(&s);  // builds and restyles
	SharedImageSet* ct = s.images()["ct"].value().get();
	ASSERT_EQ(listed(slice), (std::vector<const Data*>{ct}));
	auto* options = slice.slice().data()[0].second;
	// The slice points at the options stored in the image set's own components, not at a copy.
	// Setting the window through this pointer therefore changes the image's own setting.
	ASSERT_EQ(options, ct->components().get<DisplayOptions2d>());
	EXPECT_EQ(options->window(), 1.0);
	EXPECT_EQ(options->level(), 0.5);

	// A restyle that changes nothing sets no list and resets no window.
	options->setWindow(3.0);
	// The counter shows whether the list was set at all, which comparing the contents would miss
	// if the same list were set again.
	const int changes = slice.slice().dataChanges();
	visualiser.updateAll();
	EXPECT_EQ(slice.slice().dataChanges(), changes);
	EXPECT_EQ(options->window(), 3.0);

	// A new image waits for the next restyle.
	s.images().set("mr", imageSet(2, 2, 2, 1.0f));
	SharedImageSet* mr = s.images()["mr"].value().get();
	// The image is already in the store, but the list changes for an addition only at updateAll. A
	// replaced or removed image, by contrast, takes effect at once.
	EXPECT_EQ(listed(slice), (std::vector<const Data*>{ct}));
	visualiser.updateAll();
	EXPECT_EQ(listed(slice), (std::vector<const Data*>{ct, mr}));

	// Hidden by the style: it leaves at the next restyle, the other keeps its place.
	styled.rule("Images/ct", [](Properties& d) { d.setParam("visibility", false); });
	visualiser.updateAll();
	EXPECT_EQ(listed(slice), (std::vector<const Data*>{mr}));
	styled.rule("Images/ct", [](Properties& d) { d.setParam("visibility", true); });
	visualiser.updateAll();
	// An image that returns goes to the end of the list: ct was first before it was hidden and now
	// follows mr.
	EXPECT_EQ(listed(slice), (std::vector<const Data*>{mr, ct}));
}

TEST_F(StructureVisualiserTest, ReplacedImageTakesItsPlaceAndSettingsRemovedOneLeavesAtOnce)
{
	AnatomicalStructure& s = styled.add("Femur");
	s.images().set("a", imageSet(2, 2, 2, 0.0f));
	s.images().set("b", imageSet(2, 2, 2, 0.0f));
	visualiser.onAdd(&s);
	// A mark that must move to the replacement image.
	slice.slice().data()[0].second->setLevel(7.0);
	SharedImageSet* b = s.images()["b"].value().get();

	s.images().set("a", imageSet(3, 3, 3, 1.0f));
	SharedImageSet* replaced = s.images()["a"].value().get();
	ASSERT_EQ(listed(slice), (std::vector<const Data*>{replaced, b}));
	// The replacement brings its own options object, and the level 7.0 is carried over into it. No
	// updateAll is needed, and the image stays in position 0 ahead of b.
	EXPECT_EQ(slice.slice().data()[0].second, replaced->components().get<DisplayOptions2d>());
	EXPECT_EQ(slice.slice().data()[0].second->level(), 7.0);

	// Gone from the slice while the store still announces the removal.
	bool listedDuringRemoval = true;
	// The flag starts as true, so the test also fails if this listener is not called. The image
	// set still exists during the signal, which allows its address to be compared with the list.
	s.images().signalEntryRemoved.connect([&](const std::string&, SharedImageSet& images) {
		const std::vector<const Data*> now = listed(slice);
		listedDuringRemoval = std::find(now.begin(), now.end(), &images) != now.end();
	});
	std::unique_ptr<SharedImageSet> taken = s.images().take("b");
	EXPECT_FALSE(listedDuringRemoval);
	EXPECT_EQ(listed(slice), (std::vector<const Data*>{replaced}));
}

TEST_F(StructureVisualiserTest, AddAndRemoveFromViewsLeaveTheSetOfViewsAlone)
{
	AnatomicalStructure& s = styled.add("Femur");
	s.meshes().set("m", boxMesh(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones()));
	s.images().set("ct", imageSet(2, 2, 2, 0.0f));
	visualiser.onAdd(&s);
	GlVolumeView other;
	GlSliceView otherSlice;
	visualiser.addToViews({&other, &otherSlice});
	EXPECT_EQ(other.objects().size(), 2u);
	EXPECT_TRUE(listed(otherSlice).empty());  // images enter slices only on a restyle
	// Takes both the GL objects and the images out of the one view. The volume keeps its 2 objects
	// from the single mesh, and views() still names the slice.
	visualiser.removeFromViews({&slice});
	EXPECT_TRUE(slice.objects().empty());
	EXPECT_TRUE(listed(slice).empty());
	EXPECT_EQ(volume.objects().size(), 2u);
	EXPECT_EQ(visualiser.views(), (std::set<GlView*>{&volume, &slice}));
	// These two views are not in views(), so the fixture's destructor would not reach them. They
	// end with this test body, before the visualiser does, and must be left by hand.
	visualiser.removeFromViews({&other, &otherSlice});
}

TEST_F(StructureVisualiserTest, StructuresGainAndLoseObjectsInsideAddAndTake)
{
	auto structure = std::make_unique<GenericAnatomicalStructure>("Tibia");
	structure->meshes().set("m", boxMesh(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones()));
	structure->images().set("ct", imageSet(2, 2, 2, 0.0f));
	AnatomicalStructure* tibia = structure.get();
	std::size_t seenInAdd = 0;
	// Reads the view while the add is still announcing the structure. The 2 objects of its one
	// mesh must be there by then, not merely after the call returns.
	styled.collection.signalAnatomicalStructureAdded.connect([&](AnatomicalStructure*) { seenInAdd = volume.objects().size(); });
	styled.collection.addAnatomicalStructure(std::move(structure));
	EXPECT_EQ(seenInAdd, 2u);
	EXPECT_EQ(slice.objects().size(), 2u);
	// The image is listed without a call to updateAll, so adding a structure includes a restyle.
	EXPECT_EQ(listed(slice).size(), 1u);
	EXPECT_NE(visualiser.visualiser(*tibia), nullptr);

	// Holding the result keeps the structure alive, so tibia can still be used to ask for its
	// visualiser below.
	std::unique_ptr<AnatomicalStructure> taken = styled.collection.takeAnatomicalStructure(tibia);
	EXPECT_TRUE(volume.objects().empty());
	EXPECT_TRUE(slice.objects().empty());
	EXPECT_TRUE(listed(slice).empty());
	EXPECT_EQ(visualiser.visualiser(*tibia), nullptr);
	EXPECT_EQ(taken->meshes().size(), 1u);  // the structure itself is untouched
}

// Each structure gets five classes, one for each property, with "!" marking the negative form.
// Style rules can thus match the absence of a property as well as its presence.
TEST_F(StructureVisualiserTest, PseudoClassesFollowTheSelection)
{
	AnatomicalStructure& a = styled.add("A");
	AnatomicalStructure& b = styled.add("B");
	AnatomicalStructure& c = styled.add("C");
	c.setIs2D(true);
	auto classes = [&](const AnatomicalStructure& s) { return visualiser.pseudoClasses(s); };
	using Set = std::set<std::string>;

	// Nothing selected, no focus: the collection's own content has the focus (-1).
	EXPECT_EQ(classes(a), (Set{"!focus", "!selected", "!any-selected", "!is2d", "!projective"}));
	EXPECT_EQ(classes(styled.collection), (Set{"focus", "!selected", "!any-selected", "!is2d", "!projective"}));
	EXPECT_EQ(classes(c), (Set{"!focus", "!selected", "!any-selected", "is2d", "!projective"}));

	// Selects indices 1 and 2, which are B and C, with the focus on 1. "any-selected" describes
	// the whole collection, so A at index 0 carries it together with "!selected".
	styled.collection.setSelection(Selection({1, 2}, 1));
	EXPECT_EQ(classes(a), (Set{"!focus", "!selected", "any-selected", "!is2d", "!projective"}));
	EXPECT_EQ(classes(b), (Set{"focus", "selected", "any-selected", "!is2d", "!projective"}));
	EXPECT_EQ(classes(c), (Set{"!focus", "selected", "any-selected", "is2d", "!projective"}));
	EXPECT_EQ(classes(styled.collection), (Set{"!focus", "!selected", "any-selected", "!is2d", "!projective"}));
	EXPECT_TRUE(visualiser.pseudoClasses().empty());

	// A structure of another collection has index -1 like the collection's own content.
	GenericAnatomicalStructure stranger("X");
	EXPECT_EQ(classes(stranger), (Set{"!focus", "!selected", "any-selected", "!is2d", "!projective"}));
}

TEST(CollectionVisualiser, DestroyedVisualiserLeavesNoObjectOrImageInItsViews)
{
	StyledCollection styled;
	AnatomicalStructure& s = styled.add("Femur");
	s.keypoints()["k"] = Eigen::Vector3d::Zero();
	s.images().set("ct", imageSet(2, 2, 2, 0.0f));
	styled.collection.keypoints()["own"] = Eigen::Vector3d::Ones();
	GlVolumeView volume;
	GlSliceView slice;
	{
		// The inner scope ends the visualiser before the views. Nothing calls removeFromViews
		// here, so the destructor alone has to empty them.
		ASCVisualiser visualiser(styled.collection);
		visualiser.views() = {&volume, &slice};
		visualiser.onAdd(&s);
		// views() is filled only after construction, so this call brings in what was made before.
		// The 2 objects expected are the keypoint of Femur and the collection's own.
		visualiser.addToViews(visualiser.views());
		visualiser.updateAll();
		EXPECT_EQ(volume.objects().size(), 2u);
		EXPECT_EQ(slice.slice().data().size(), 1u);
	}
	EXPECT_TRUE(volume.objects().empty());
	EXPECT_TRUE(slice.objects().empty());
	EXPECT_TRUE(slice.slice().data().empty());
}

TEST(CollectionVisualiser, StructureWithoutContentCreatesNothing)
{
	StyledCollection styled;
	AnatomicalStructure& s = styled.add("Empty");
	GlSliceView slice;  // outlives the visualiser, which leaves it when it goes
	ASCVisualiser visualiser(styled.collection);
	visualiser.views() = {&slice};
	visualiser.onAdd(&s);
	visualiser.onAdd(&s);  // again: the old visualiser is replaced, not doubled
	EXPECT_EQ(visualiser.numStructureVisualisers(), 1);
	EXPECT_TRUE(slice.objects().empty());
	// Stays at 0 because a structure without images must not set the list, not even to an empty
	// one.
	EXPECT_EQ(slice.slice().dataChanges(), 0);
	visualiser.onAdd(nullptr);
	EXPECT_EQ(visualiser.numStructureVisualisers(), 1);
}

}

namespace {

TEST(RestylePass, ItemStyleIsSharedOnlyWithinAPass)
{
	StyledCollection styled;
	AnatomicalStructure& s = styled.add("Femur");
	styled.rule("Meshes", [](Properties& d) { d.setParam("line_width", 2.0); });
	// Both are default constructed and have equal content. The check with otherAttributes
	// therefore shows that a shared style is tied to the attributes object itself, not to what it
	// contains.
	const Properties attributes, otherAttributes;
	const std::set<std::string> classes = {"!focus"}, otherClasses = {"focus"};
	auto style = [&](const std::string& key, const Properties& a, const std::set<std::string>* c = nullptr) {
		return AnatomyPlugin::combinedItemStyle(styled.collection.components(), s, AnatomyPlugin::ContentType::Meshes, key, a,
			c ? *c : classes);
	};
	// No pass is active, so two equal requests build two separate styles.
	EXPECT_NE(style("m", attributes), style("m", attributes));
	{
		const AnatomyPlugin::RestylePass pass;
		const auto first = style("m", attributes);
		EXPECT_EQ(style("m", attributes), first);
		EXPECT_NE(style("n", attributes), first);
		EXPECT_NE(style("m", otherAttributes), first);
		EXPECT_NE(style("m", attributes, &otherClasses), first);
		{
			// A nested pass joins the outer one: it finds the style already made, and its end does
			// not discard what the outer pass shares.
			const AnatomyPlugin::RestylePass nested;
			EXPECT_EQ(style("m", attributes), first);
		}
		EXPECT_EQ(style("m", attributes), first);
	}
	// A rule changed after the pass is seen at once.
	styled.rule("Meshes", [](Properties& d) { d.setParam("line_width", 5.0); });
	// The first rule gave 2.0, so 5.0 shows that the style was built anew. The 0.0 is the fallback
	// for a missing value.
	EXPECT_EQ(AnatomyPlugin::styleValue(*style("m", attributes), "line_width", 0.0), 5.0);
}

}
