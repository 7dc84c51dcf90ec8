// What the plug-in's algorithms say they accept, for the command line's description, is what
// their own tests accept: the placeholders of every described combination fit the algorithm, it
// is made on them, and given data is recognised by them.
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "model/AnatomicalStructureDeformation.h"
#include "plugin/AnatomyPluginFactory.h"

#include "host/core/AlgorithmFactory.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

using namespace Talvenor;

TEST(DescribedInputs, EveryAlgorithmSaysTrulyWhatItAccepts)
{
	const AnatomyPlugin::AnatomyPluginFactory factory;
	for (const AlgorithmFactory::Descriptor& descriptor : factory.algorithmDescriptors())
	{
		ASSERT_FALSE(descriptor.accepted.empty()) << descriptor.id << " describes no inputs";
		for (std::size_t i = 0; i < descriptor.accepted.size(); ++i)
		{
			const AlgorithmFactory::AcceptedInputs& accepted = descriptor.accepted[i];
			ASSERT_TRUE(accepted.example) << descriptor.id;
			const OwningDataList example = accepted.example();
			const DataList list = example.dataList();
			EXPECT_EQ(list.size(), static_cast<int>(accepted.inputs.size())) << descriptor.id << ": " << accepted.text();
			EXPECT_TRUE(descriptor.test(list)) << descriptor.id << ": " << accepted.text();
			EXPECT_NE(descriptor.create(list), nullptr) << descriptor.id << ": " << accepted.text();
			EXPECT_EQ(AlgorithmFactory::matchAcceptedInputs(descriptor, list), static_cast<int>(i)) << descriptor.id << ": " << accepted.text();
		}
	}
}

// Given data is matched position by position, by type and modality; words for data no
// combination names fall back to general ones.
TEST(DescribedInputs, GivenDataIsMatchedInOrder)
{
	const AnatomyPlugin::AnatomyPluginFactory factory;
	const AlgorithmFactory::Descriptor* registration = factory.algorithmDescriptor("Anatomy;Anatomies Registration");
	const AlgorithmFactory::Descriptor* fitting = factory.algorithmDescriptor("Anatomy;ASC 2D-3D Registration");
	ASSERT_TRUE(registration && fitting);
	EXPECT_EQ(registration->accepted[0].text(), "collection (fixed), collection (moving)");
	EXPECT_EQ(factory.algorithmDescriptor("IO;Anatomy;ASC File")->accepted[0].text(), "nothing");

	const AlgorithmFactory::Descriptor* evaluation = factory.algorithmDescriptor("Anatomy;Evaluate Linear Shape model");
	ASSERT_TRUE(evaluation);

	GenericASC fixed, moving;
	SharedImageSet volume(std::make_shared<SharedImage>(ImageDescriptor(PixelShort, 4, 4, 4)));
	SharedImageSet views(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 4, 4)));
	views.setModality(Data::Xray);
	Mesh mesh;
	// A collection is a shape model by its modes, not by its type.
	GenericASC model;
	model.deformations()["pca_0"] = AnatomicalStructureDeformation();

	struct Case
	{
		const AlgorithmFactory::Descriptor* descriptor;
		DataList given;
		int combination;
	};
	const Case cases[] = {
		{registration, {&fixed, &moving}, 0},
		{registration, {&fixed, &moving, &volume}, 1},
		{registration, {&fixed, &volume, &moving}, -1},
		{registration, {&fixed}, -1},
		{fitting, {&views, &fixed}, 0},
		{fitting, {&volume, &fixed}, -1},
		{fitting, {&views, &fixed, &model}, 1},
		{fitting, {&views, &fixed, &moving}, -1},
		{evaluation, {&model, &fixed}, 1},
		{evaluation, {&fixed, &model}, -1},
	};
	for (const Case& c : cases)
		EXPECT_EQ(AlgorithmFactory::matchAcceptedInputs(*c.descriptor, c.given), c.combination) << c.descriptor->id << " " << c.given.size();

	EXPECT_EQ(AlgorithmFactory::inputKind(*fitting, views), "X-ray image set");
	EXPECT_EQ(AlgorithmFactory::inputKind(*fitting, fixed), "collection");
	EXPECT_EQ(AlgorithmFactory::inputKind(*fitting, model), "shape model");
	EXPECT_EQ(AlgorithmFactory::inputKind(*evaluation, fixed), "collection");
	EXPECT_EQ(AlgorithmFactory::inputKind(*evaluation, model), "shape model");
	EXPECT_EQ(AlgorithmFactory::inputKind(*registration, volume), "image set");
	EXPECT_EQ(AlgorithmFactory::inputKind(*registration, mesh), "mesh");
}

// Only the evaluation of a shape model works on a structure in focus, the model's, and the
// structures it offers to focus are those holding modes, in index order; the fitting takes a shape
// model too, but fits every structure whatever the focus.
TEST(DescribedInputs, TheStructuresToFocusAreOfferedWhereTheFocusCounts)
{
	const AnatomyPlugin::AnatomyPluginFactory factory;
	for (const AlgorithmFactory::Descriptor& descriptor : factory.algorithmDescriptors())
		for (const AlgorithmFactory::AcceptedInputs& accepted : descriptor.accepted)
			for (std::size_t i = 0; i < accepted.inputs.size(); ++i)
			{
				const bool focus = descriptor.guiName == "Anatomy;Evaluate Linear Shape model" && i == 0;
				EXPECT_EQ(static_cast<bool>(accepted.inputs[i].focusCandidates), focus) << descriptor.id << ": " << accepted.text() << ", input " << i;
				EXPECT_EQ(accepted.inputs[i].focusTakes, focus ? "holding modes" : "") << descriptor.id;
			}

	GenericASC model;
	for (const char* identifier : {"L3", "L1", "L2", "L4"})
		model.addAnatomicalStructure(std::make_unique<GenericAnatomicalStructure>(identifier));
	model.anatomicalStructure(1)->deformations()["pca_0"] = AnatomicalStructureDeformation();
	model.anatomicalStructure(3)->deformations()["pca_1"] = AnatomicalStructureDeformation();
	model.anatomicalStructure(2)->deformations()["other"] = AnatomicalStructureDeformation();
	model.deformations()["pca_0"] = AnatomicalStructureDeformation();
	const AlgorithmFactory::Descriptor* evaluation = factory.algorithmDescriptor("Anatomy;Evaluate Linear Shape model");
	ASSERT_TRUE(evaluation);
	for (const AlgorithmFactory::AcceptedInputs& accepted : evaluation->accepted)
		EXPECT_EQ(accepted.inputs[0].focusCandidates(model), (std::vector<std::string>{"L1", "L4"}));
	Mesh notACollection;
	EXPECT_TRUE(evaluation->accepted[0].inputs[0].focusCandidates(notACollection).empty());
}

// Whether an algorithm takes every input given: each must have a place in one accepted
// combination, and no more of a kind than it names unless its last input repeats. Inputs of
// different types may come in any order; those of one type keep theirs, since an algorithm tells
// them apart by it. The placeholders of every combination, so shuffled, have their places.
TEST(DescribedInputs, EveryInputGivenHasAPlaceOrIsLeftOut)
{
	const AnatomyPlugin::AnatomyPluginFactory factory;
	std::mt19937 rng(7);
	for (const AlgorithmFactory::Descriptor& descriptor : factory.algorithmDescriptors())
		for (const AlgorithmFactory::AcceptedInputs& accepted : descriptor.accepted)
		{
			const OwningDataList example = accepted.example();
			std::vector<Data*> items;
			for (int i = 0; i < example.size(); ++i)
				items.push_back(example.dataList()[i]);
			for (int shuffle = 0; shuffle < 3; ++shuffle)
			{
				std::shuffle(items.begin(), items.end(), rng);
				// Each type's places in the shuffle get that type's placeholders as listed.
				std::map<std::type_index, int> taken;
				DataList given;
				for (Data* item : items)
				{
					const std::type_index type(typeid(*item));
					for (int i = 0, seen = 0; i < example.size(); ++i)
						if (std::type_index(typeid(*example.dataList()[i])) == type && seen++ == taken[type])
						{
							given.add(example.dataList()[i]);
							break;
						}
					++taken[type];
				}
				EXPECT_TRUE(AlgorithmFactory::placesEveryInput(descriptor, given)) << descriptor.id << ": " << accepted.text();
			}
		}

	GenericASC a, b, c, d;
	GenericASC model;
	{
		auto structure = std::make_unique<GenericAnatomicalStructure>("mode holder");
		structure->deformations()["pca_3"] = AnatomicalStructureDeformation();
		model.addAnatomicalStructure(std::move(structure));
	}
	SharedImageSet views(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 4, 4)));
	views.setModality(Data::Xray);
	SharedImageSet volume(std::make_shared<SharedImage>(ImageDescriptor(PixelShort, 4, 4, 4)));
	SharedImageSet other(std::make_shared<SharedImage>(ImageDescriptor(PixelShort, 4, 4, 4)));
	SharedImageSet labels(std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, 4, 4, 4)));
	labels.setModality(Data::LabelMap);
	Mesh mesh;
	struct Case
	{
		const char* algorithm;
		DataList given;
		bool placed;
	};
	const Case cases[] = {
		{"Anatomy;Anatomies Registration", {&a, &b}, true},
		{"Anatomy;Anatomies Registration", {&volume, &a, &b}, true},
		{"Anatomy;Anatomies Registration", {&a, &b, &c}, false},
		{"Anatomy;Anatomies Registration", {&a, &b, &c, &d}, false},
		{"Anatomy;Anatomies Registration", {&a, &b, &volume, &other, &labels}, false},
		{"Anatomy;Anatomies Registration", {&a, &b, &mesh}, false},
		{"Anatomy;Merge Anatomical Structures", {&a, &b, &c, &d}, true},
		{"Anatomy;Merge Anatomical Structures", {&a, &b, &volume}, false},
		{"Anatomy;Combine into Set", {&a, &b, &c}, true},
		{"Anatomy;Smooth Meshes", {&a, &b}, false},
		{"Anatomy;Anatomical Structures", {&a, &volume}, false},
		{"IO;Anatomy;ASC File", {}, true},
		{"IO;Anatomy;ASC File", {&a, &b}, false},
		{"Anatomy;Convert Label Map to Generic Anatomical Structure Collection", {&labels, &a}, true},
		{"Anatomy;Convert Label Map to Generic Anatomical Structure Collection", {&volume, &a}, false},
		// A plain collection has no place where a shape model goes: the fit would leave it out.
		{"Anatomy;ASC 2D-3D Registration", {&views, &a, &model}, true},
		{"Anatomy;ASC 2D-3D Registration", {&views, &a, &b}, false},
		{"Anatomy;ASC 2D-3D Registration", {&views, &model, &model}, true},
		// The first collection is the one fitted, a model only after it: given first, the model
		// would be fitted and the plain collection left out.
		{"Anatomy;ASC 2D-3D Registration", {&a, &views, &model}, true},
		{"Anatomy;ASC 2D-3D Registration", {&a, &model, &views}, true},
		{"Anatomy;ASC 2D-3D Registration", {&views, &model, &a}, false},
		{"Anatomy;ASC 2D-3D Registration", {&model, &views, &a}, false},
		{"Anatomy;ASC 2D-3D Registration", {&model, &a, &views}, false},
		{"Anatomy;Evaluate Linear Shape model", {&model, &a}, true},
		{"Anatomy;Evaluate Linear Shape model", {&a, &model}, false},
		{"Anatomy;Evaluate Linear Shape model", {&a, &b}, false},
		// Images and collections interleave freely.
		{"Anatomy;Anatomies Registration", {&a, &volume, &b, &other}, true},
		{"Anatomy;Anatomies Registration", {&volume, &other, &a, &b}, true},
	};
	for (const Case& c : cases)
	{
		const AlgorithmFactory::Descriptor* descriptor = factory.algorithmDescriptor(c.algorithm);
		ASSERT_TRUE(descriptor) << c.algorithm;
		EXPECT_EQ(AlgorithmFactory::placesEveryInput(*descriptor, c.given), c.placed) << c.algorithm << " " << c.given.size();
	}

	// A merge names its roles for as many collections as it is given.
	const AlgorithmFactory::Descriptor* merge = factory.algorithmDescriptor("Anatomy;Merge Anatomical Structures");
	ASSERT_TRUE(merge);
	EXPECT_EQ(merge->accepted[1].text(), "collection (receiving), collection (merged in), ...");
	EXPECT_EQ(AlgorithmFactory::matchAcceptedInputs(*merge, {&a, &b, &c, &d}), 1);
	EXPECT_EQ(merge->accepted[1].at(3).role, "merged in");
}
