/*
 * Checks merging several anatomical structure collections into one, and joining related structures
 * such as vertebrae or ribs into a single group. Tests fill collections with unit cubes, whose
 * positions and face counts show afterwards which meshes went where. MergeASCAlgorithm takes raw
 * pointers to the collections; after compute() the result is a new collection from takeOutput(),
 * or, with p_inPlace, the first input itself and no output. The join options are used here with a
 * single input.
 */
#include "ToolboxTestSupport.h"

#include "collections/AnatomicalKeys.h"
#include "toolbox/MergeASCAlgorithm.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <gtest/gtest.h>

namespace Talvenor {
namespace {

using namespace ToolboxTestSupport;

// A unit cube from x = at to at + 1. It has 12 faces, so a combined mesh tells by its face count
// how many cubes went in, and its bounds tell which.
std::unique_ptr<Mesh> cube(double at)
{
	return box(Eigen::Vector3d(at, 0, 0), Eigen::Vector3d(at + 1, 1, 1));
}

TEST(MergeASCAlgorithm, SeveralCollectionsMergeIntoTheFirst)
{
	// Liver occurs in a and b, and L3 in b and c, so the merge has to match structures by
	// identifier: five structures give three.
	GenericASC a, b, c;
	addStructure(a, "Liver");
	addStructure(b, "Liver");
	addStructure(b, "L3").meshes().set("b", cube(0));
	addStructure(c, "L3").meshes().set("c", cube(5));
	addStructure(c, "Spleen");
	{
		MergeASCAlgorithm merge({&a, &b, &c});
		merge.compute();
		EXPECT_EQ(merge.status(), Algorithm::Success);
		auto output = merge.takeOutput().extractFirst<AnatomicalStructureCollection>();
		ASSERT_TRUE(output);
		EXPECT_EQ(identifiers(*output), (std::vector<std::string>{"Liver", "L3", "Spleen"}));
		EXPECT_TRUE(output->anatomicalStructureByIdentifier("L3")->meshes().has("b"));
		// Without p_inPlace the inputs are left alone, the first one included, which is why a can
		// serve again below.
		EXPECT_EQ(identifiers(a), (std::vector<std::string>{"Liver"}));
		EXPECT_EQ(b.numAnatomicalStructures(), 2);
	}
	MergeASCAlgorithm inPlace({&a, &b});
	inPlace.p_inPlace.setValue(true);
	inPlace.compute();
	EXPECT_EQ(inPlace.takeOutput().count(), 0);
	EXPECT_EQ(identifiers(a), (std::vector<std::string>{"Liver", "L3"}));
}

TEST(MergeASCAlgorithm, SpineJoinCombinesMeshesAndNamesWhatItDrops)
{
	GenericASC collection;
	int i = 0;
	for (const char* id : {"L1", "L2", "T12"})
	{
		auto& vertebra = addStructure(collection, id);
		// The cubes start at x = 0, 2 and 4, so they do not touch and the joined mesh should keep
		// all 3 x 12 = 36 faces.
		vertebra.meshes().set("k", cube(2.0 * i++));
		vertebra.meshes()["k"].modify([&](Properties& attributes) { attributes.setParam("from", std::string(id)); });
	}
	// The join carries over meshes, not keypoints; this one is there to be lost and named in the
	// warning.
	collection.anatomicalStructureByIdentifier("L2")->keypoints()["tip"] = Eigen::Vector3d(1, 2, 3);
	addStructure(collection, "Liver");
	int changed = 0;
	SignalReceiver receiver;
	collection.signalChanged.connect(&receiver, [&] { ++changed; });
	Log::CaptureSink sink;
	MergeASCAlgorithm merge({&collection});
	merge.p_inPlace.setValue(true);
	merge.p_mergeSpine.setValue(true);
	merge.compute();
	EXPECT_EQ(merge.status(), Algorithm::Success);
	// Three structures go and one comes, but listeners hear of a single change.
	EXPECT_EQ(changed, 1);
	EXPECT_EQ(identifiers(collection), (std::vector<std::string>{"Liver", "Talvenor.Spine"}));
	const AnatomicalStructure* spine = collection.anatomicalStructureByIdentifier(Keys::Spine::key);
	ASSERT_EQ(spine->meshes().size(), 1u);
	EXPECT_EQ(spine->meshes()["k"].value()->numberOfFaces(), 36);
	std::string from;
	spine->meshes()["k"].attributes().param("from", from);
	// T12 was added last but is the uppermost of the three vertebrae; the joined mesh has its
	// attributes.
	EXPECT_EQ(from, "T12");
	EXPECT_TRUE(sink.contains(Log::Warning, "Anatomy.MergeASCAlgorithm", "Joining L2 into Talvenor.Spine dropped its 1 keypoints"));
}

// The output is a collection of the first one's kind: 2-D collections merged, or joined into
// groups, stay 2-D, so that their content lying in the plane is shown whole, not cut.
TEST(MergeASCAlgorithm, TheOutputKeepsTheKindOfTheFirstCollection)
{
	struct Case
	{
		const char* name;
		bool twoInputs;
		bool inPlace;
	};
	const Case cases[] = {{"two collections", true, false}, {"two in place", true, true}, {"spine join", false, false}, {"spine join in place", false, true}};
	for (const Case& c : cases)
		for (const bool is2D : {true, false})
		{
			SCOPED_TRACE(std::string(c.name) + (is2D ? ", 2-D" : ", 3-D"));
			GenericASC first(is2D), second(is2D);
			addStructure(first, "L1").meshes().set("k", cube(0));
			addStructure(first, "L2").meshes().set("k", cube(2));
			addStructure(second, "L3").meshes().set("k", cube(4));
			std::vector<AnatomicalStructureCollection*> inputs = {&first};
			if (c.twoInputs)
				inputs.push_back(&second);
			MergeASCAlgorithm merge(inputs);
			merge.p_inPlace.setValue(c.inPlace);
			// One input is joined into the spine group, two are merged without a join, so each
			// case takes one of the two routes.
			merge.p_mergeSpine.setValue(!c.twoInputs);
			merge.compute();
			ASSERT_EQ(merge.status(), Algorithm::Success);
			auto output = merge.takeOutput().extractFirst<AnatomicalStructureCollection>();
			const AnatomicalStructureCollection& merged = c.inPlace ? first : *output;
			// In place there must be no output at all; the result is then read from the first
			// input.
			ASSERT_EQ(c.inPlace, output == nullptr);
			EXPECT_EQ(merged.is2D(), is2D);
			EXPECT_EQ(identifiers(merged), c.twoInputs ? (std::vector<std::string>{"L1", "L2", "L3"}) : (std::vector<std::string>{"Talvenor.Spine"}));
		}
}

TEST(MergeASCAlgorithm, ExistingGroupKeepsOtherKeysAndFailedCombinationsKeepTheirEntry)
{
	GenericASC collection;
	auto& spine = addStructure(collection, Keys::Spine::key);
	// The three keys meet three fates: k gets a new mesh from L1, m has no counterpart in a
	// vertebra, and p meets a mesh that cannot be combined.
	spine.meshes().set("k", cube(100));
	spine.meshes().set("m", cube(200));
	spine.meshes().set("p", cube(300));
	addStructure(collection, "L1").meshes().set("k", cube(0));
	// A mesh without faces cannot be combined.
	auto points = std::make_unique<Mesh>();
	points->addVertex(Eigen::Vector3d::Zero());
	addStructure(collection, "L2").meshes().set("p", std::move(points));
	// The address is kept to show that the very same mesh stays under p, not an equal copy.
	const Mesh* keptP = spine.meshes()["p"].value().get();
	Log::CaptureSink sink;
	MergeASCAlgorithm merge({&collection});
	merge.p_inPlace.setValue(true);
	merge.p_mergeSpine.setValue(true);
	merge.compute();
	// One failed key makes the whole run an error, yet the other keys are still processed: k has
	// changed below.
	EXPECT_EQ(merge.status(), Algorithm::Error);
	EXPECT_EQ(spine.meshes().keys(), (std::set<std::string>{"k", "m", "p"}));
	// L1's cube ends at x = 1, so a bound below 2 means that the group's old cube at 100 was
	// replaced, not added to.
	EXPECT_LT(spine.meshes()["k"].value()->bounds().max().x(), 2.0);
	EXPECT_GT(spine.meshes()["m"].value()->bounds().min().x(), 199.0);
	EXPECT_EQ(spine.meshes()["p"].value().get(), keptP);
	EXPECT_TRUE(sink.contains(Log::Error, "Anatomy.MergeASCAlgorithm",
							  "Could not combine the entries under p into Talvenor.Spine; its entry stays as it was"));

	// Without any vertebra the group is still made, empty.
	GenericASC none;
	addStructure(none, "Liver");
	MergeASCAlgorithm empty({&none});
	empty.p_mergeSpine.setValue(true);
	empty.compute();
	auto output = empty.takeOutput().extractFirst<AnatomicalStructureCollection>();
	ASSERT_TRUE(output);
	EXPECT_EQ(identifiers(*output), (std::vector<std::string>{"Liver", "Talvenor.Spine"}));
	EXPECT_EQ(identifiers(none), (std::vector<std::string>{"Liver"}));
}

TEST(MergeASCAlgorithm, RibsLungsAndSacrum)
{
	GenericASC collection;
	addStructure(collection, "Talvenor.Ribs.LeftRib1").meshes().set("k", cube(0));
	addStructure(collection, "RIBCAGE").meshes().set("k", cube(2));
	addStructure(collection, "Left lung").meshes().set("k", cube(4));
	// The sacrum group exists beforehand with a keypoint and no mesh, while S1 brings a mesh.
	// Afterwards the group holds the mesh and its own keypoint is gone.
	addStructure(collection, Keys::Spine::Sacrum::key).keypoints()["tip"] = Eigen::Vector3d::Zero();
	addStructure(collection, "S1").meshes().set("k", cube(6));
	MergeASCAlgorithm merge({&collection});
	merge.p_inPlace.setValue(true);
	merge.p_mergeRibs.setValue(true);
	merge.p_mergeLungs.setValue(true);
	merge.p_mergeSacrum.setValue(true);
	merge.compute();
	EXPECT_EQ(merge.status(), Algorithm::Success);
	// The groups follow in the order ribs, lungs, sacrum, and none of the structures they were
	// made from is left beside them.
	EXPECT_EQ(identifiers(collection), (std::vector<std::string>{"Talvenor.Ribs", "Talvenor.Lungs", "Talvenor.Spine.Sacrum"}));
	// Two cubes of 12 faces: the single rib and RIBCAGE both count as ribs.
	EXPECT_EQ(collection.anatomicalStructureByIdentifier("Talvenor.Ribs")->meshes()["k"].value()->numberOfFaces(), 24);
	const AnatomicalStructure* sacrum = collection.anatomicalStructureByIdentifier(Keys::Spine::Sacrum::key);
	EXPECT_EQ(sacrum->keypoints().size(), 0u);
	EXPECT_EQ(sacrum->meshes().size(), 1u);
}

TEST(MergeASCAlgorithm, InputsParametersAndRefusals)
{
	GenericASC a, b;
	SharedImageSet images;
	Algorithm* out = nullptr;
	// Data other than collections, here an image set, do not stand in the way as long as there is
	// one collection.
	EXPECT_TRUE(MergeASCAlgorithm::createCompatible(DataList{&a, &images}, &out));
	ASSERT_TRUE(out);
	auto* single = static_cast<MergeASCAlgorithm*>(out);
	EXPECT_EQ(single->p_mergeSpine.attributes().count("hidden"), 0u);
	delete out;
	MergeASCAlgorithm two({&a, &b});
	// With two collections the join options are marked hidden, while p_inPlace stays visible.
	for (ParameterBase* p : std::initializer_list<ParameterBase*>{&two.p_mergeSpine, &two.p_mergeRibs, &two.p_mergeLungs, &two.p_mergeSacrum})
		EXPECT_EQ(p->attributes().at("hidden"), "true");
	EXPECT_EQ(two.p_inPlace.attributes().count("hidden"), 0u);
	EXPECT_FALSE(MergeASCAlgorithm::createCompatible(DataList{&images}, nullptr));

	Log::CaptureSink sink;
	// An empty input list can be constructed; it is compute() that refuses it, with an error in
	// the log.
	MergeASCAlgorithm none({});
	none.compute();
	EXPECT_EQ(none.status(), Algorithm::Error);
	EXPECT_TRUE(sink.contains(Log::Error, "Anatomy.MergeASCAlgorithm", "Not enough input data"));
}

}
}
