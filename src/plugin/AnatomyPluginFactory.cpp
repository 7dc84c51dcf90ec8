/*
 * Makes the plug-in's algorithms known to the host and describes the inputs they take. The
 * constructor does both: it first registers each algorithm under an id and a menu text, then
 * attaches the accepted input combinations to the same ids. accepts() builds one such combination
 * from kinds and roles, with wordFor() supplying the word for a kind and placeholder() a small
 * stand-alone object of it. The placeholders are made only when a combination's example is asked
 * for.
 */
#include "plugin/AnatomyPluginFactory.h"

#include "collection_editor/ASCAlgorithm.h"
#include "collection_editor/ASCProjectionAlgorithm.h"
#include "collections/CombineASCSetAlgorithm.h"
#include "collections/SplitASCSetAlgorithm.h"
#include "deformation/ApplyASCDeformation.h"
#include "persistence/ASCIoAlgorithm.h"
#include "registration/ASCRegistration.h"
#include "shape_model/ASC2D3DRegistration.h"
#include "shape_model/EvaluateLinearShapeModel.h"
#include "shape_model/GenerateLinearShapeModel.h"
#include "style/InspectStyleSheetsAlgorithm.h"
#include "toolbox/ClearASCAlgorithm.h"
#include "toolbox/CompareASCAlgorithm.h"
#include "toolbox/ConvertToMultiLabelMap.h"
#include "toolbox/GenericASCFromMultiLabelMap.h"
#include "toolbox/MaskAnatomicalStructure.h"
#include "toolbox/MergeASCAlgorithm.h"
#include "toolbox/MoveFaceLabelsToHalfEdges.h"
#include "toolbox/SmoothMeshes.h"

#include "collections/ASCSet.h"
#include "collections/AnatomicalStructureCollection.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

namespace Talvenor::AnatomyPlugin {

namespace {

// Placeholders of the kinds of inputs, for the descriptions of what the algorithms accept.
enum class Kind
{
	Collection,
	// Also a GenericASC, like Collection; the two differ in content and not in type, which is why
	// accepts() adds a test for this one.
	ShapeModel,
	Set,
	Images,
	LabelMap,
	XRay
};

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// out a new kind that lacks its word here.
const char* wordFor(Kind kind)
{
	switch (kind)
	{
	case Kind::Collection:
		return "collection";
	case Kind::ShapeModel:
		return "shape model";
	case Kind::Set:
		return "set of collections";
	case Kind::Images:
		return "image set";
	case Kind::LabelMap:
		return "label map";
	case Kind::XRay:
		return "X-ray image set";
	}
	return "";
}

// Builds the smallest object that still shows its kind: an empty collection, or images of two
// pixels along each axis. A new kind needs a case here too, because the null at the end would go
// into the example list unchecked.
std::unique_ptr<Data> placeholder(Kind kind)
{
	switch (kind)
	{
	case Kind::Collection:
		return std::make_unique<GenericASC>();
	case Kind::ShapeModel:
	{
		auto model = std::make_unique<GenericASC>();
		auto structure = std::make_unique<GenericAnatomicalStructure>("structure");
		// Indexing with "pca_0" creates the entry. This has to happen before the structure is
		// moved into the model, as the local pointer is null afterwards.
		structure->deformations()["pca_0"] = AnatomicalStructureDeformation();
		model->addAnatomicalStructure(std::move(structure));
		return model;
	}
	case Kind::Set:
		return std::make_unique<ASCSet>(false);
	case Kind::Images:
		return std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 2, 2, 2)));
	case Kind::LabelMap:
	{
		auto labels = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, 2, 2, 2)));
		// The pixel type alone does not make a label map; the modality marks the set as one.
		labels->setModality(Data::LabelMap);
		return labels;
	}
	case Kind::XRay:
	{
		// Two extents instead of three: the X-ray placeholder is a flat 2 x 2 image, while the
		// other image kinds are 2 x 2 x 2 volumes.
		auto views = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 2, 2)));
		views->setModality(Data::Xray);
		return views;
	}
	}
	return nullptr;
}

// One accepted combination: the inputs in order, each its kind and role; with `lastRepeats`, the
// last one as many times more as given; with `focusOnModes`, the algorithm works on the shape
// model's structure in focus.
AlgorithmFactory::AcceptedInputs accepts(std::vector<std::pair<Kind, std::string>> inputs, bool lastRepeats = false, bool focusOnModes = false)
{
	AlgorithmFactory::AcceptedInputs accepted;
	accepted.lastRepeats = lastRepeats;
	std::vector<Kind> kinds;
	for (const auto& [kind, role] : inputs)
	{
		// The three trailing fields start empty and stay so for the other kinds. For a shape model
		// they are filled in below through back(), which is the entry just added.
		accepted.inputs.push_back({wordFor(kind), role, {}, {}, {}});
		// Any collection has the type of a shape model: only one with modes is taken as one, by
		// the same test the algorithms make.
		if (kind == Kind::ShapeModel)
			accepted.inputs.back().takes = [](const Data& data) {
				// Data of another type casts to null, and the && then answers false without
				// calling isShapeModel().
				const auto* collection = dynamic_cast<const AnatomicalStructureCollection*>(&data);
				return collection && isShapeModel(*collection);
			};
		// The evaluation sums the modes of the model's structure in focus.
		if (kind == Kind::ShapeModel && focusOnModes)
		{
			// Names the structures that can be put in focus; the list is empty when the data is no
			// collection or has no structure with modes.
			accepted.inputs.back().focusCandidates = [](const Data& data) {
				const auto* collection = dynamic_cast<const AnatomicalStructureCollection*>(&data);
				return collection ? structuresWithModes(*collection) : std::vector<std::string>();
			};
			accepted.inputs.back().focusTakes = "holding modes";
		}
		kinds.push_back(kind);
	}
	// Captures the kinds by value, since the lambda is called after this function has returned.
	// Each call builds a fresh list with one placeholder per listed input, in the same order; a
	// repeating last input appears once.
	accepted.example = [kinds] {
		OwningDataList list;
		for (Kind kind : kinds)
			list.add(placeholder(kind));
		return list;
	};
	return accepted;
}

}

// The ids link the two halves: the string given to describeInputs() must equal the one given to
// registerAlgorithm(), and the compiler does not compare them. An algorithm added or renamed in
// one half needs the same change in the other.
AnatomyPluginFactory::AnatomyPluginFactory()
	: AlgorithmFactory("Anatomy", false)
{
	registerAlgorithm<AnatomicalStructureProcessing::ConvertToMultiLabelMap>("AnatomyPluginConvertToMultiLabelMap", "Anatomy;Convert Anatomical Structure to Label Map");
	registerAlgorithm<AnatomicalStructureProcessing::GenericASCFromMultiLabelMap>("AnatomyPluginGenericASCFromMultiLabelMap",
																				 "Anatomy;Convert Label Map to Generic Anatomical Structure Collection");
	registerAlgorithm<AnatomicalStructureProcessing::MaskAnatomicalStructure>("AnatomyPluginMaskAnatomicalStructure", "Anatomy;Mask Anatomical Structure");
	registerAlgorithm<ASCRegistration>("AnatomyPluginASCRegistration", "Anatomy;Anatomies Registration");
	registerAlgorithm<AnatomicalStructureProcessing::SmoothMeshes>("AnatomyPluginSmoothMeshes", "Anatomy;Smooth Meshes");
	registerAlgorithm<ASCAlgorithm>("AnatomyPluginASCAlgorithm", "Anatomy;Anatomical Structures");
	registerAlgorithm<ApplyASCDeformation>("AnatomyPluginApplyASCDeformation", "Anatomy;Apply Anatomies Deformation");
	registerAlgorithm<MergeASCAlgorithm>("AnatomyPluginMergeASCAlgorithm", "Anatomy;Merge Anatomical Structures");
	registerAlgorithm<CombineASCSetAlgorithm>("AnatomyPluginCombineASCSetAlgorithm", "Anatomy;Combine into Set");
	registerAlgorithm<SplitASCSetAlgorithm>("AnatomyPluginSplitASCSetAlgorithm", "Anatomy;Split Set");
	registerAlgorithm<AnatomicalStructureProcessing::MoveFaceLabelsToHalfEdges>("AnatomyPluginMoveFaceLabelsToHalfEdges",
																			 "Anatomy;Move Face Labels to Half Edges");
	registerAlgorithm<GenerateLinearShapeModel>("AnatomyPluginGenerateLinearShapeModel", "Anatomy;Generate Linear Shape model");
	registerAlgorithm<EvaluateLinearShapeModel>("AnatomyPluginEvaluateLinearShapeModel", "Anatomy;Evaluate Linear Shape model");
	registerAlgorithm<ASCProjectionAlgorithm>("AnatomyPluginASCProjectionAlgorithm", "Anatomy;Project Anatomical Structures");
	// This id has no "AnatomyPlugin" prefix, unlike the others, and its description further down
	// uses the same short form.
	registerAlgorithm<InspectStyleSheetsAlgorithm>("InspectStyleSheetsAlgorithm", "Anatomy;Inspect Style Sheets");
	registerAlgorithm<ASCIoAlgorithm>("AnatomyPluginASCIoAlgorithm", "IO;Anatomy;ASC File");
	registerAlgorithm<CompareASCAlgorithm>("AnatomyPluginCompareASCAlgorithm", "Anatomy;Visually Compare Anatomical Structures");
	registerAlgorithm<ClearASCAlgorithm>("AnatomyPluginClearASCAlgorithm", "Anatomy;Clear Structures");
	registerAlgorithm<ASC2D3DRegistration>("AnatomyPluginASC2D3DRegistration", "Anatomy;ASC 2D-3D Registration");

	// What each algorithm takes, in the order a user gives it, for the command line's description.
	using enum Kind;
	// Two alternatives that differ in the second input. The first yields the entries "image set"
	// with the role "reference grid" and "collection" with no role; its example holds a 2 x 2 x 2
	// float image set followed by an empty GenericASC.
	describeInputs("AnatomyPluginConvertToMultiLabelMap",
		{accepts({{Images, "reference grid"}, {Collection, ""}}), accepts({{Images, "reference grid"}, {Set, ""}})});
	describeInputs("AnatomyPluginGenericASCFromMultiLabelMap", {accepts({{LabelMap, ""}}), accepts({{LabelMap, ""}, {Collection, "to add the structures to"}})});
	describeInputs("AnatomyPluginMaskAnatomicalStructure", {accepts({{Images, "to mask"}, {Collection, ""}})});
	// Takes two, three or four inputs. They are spelled out because a repeating last input would
	// have no upper bound and could not give the second image set its own role, "moving".
	describeInputs("AnatomyPluginASCRegistration",
		{accepts({{Collection, "fixed"}, {Collection, "moving"}}), accepts({{Collection, "fixed"}, {Collection, "moving"}, {Images, "fixed"}}),
			accepts({{Collection, "fixed"}, {Collection, "moving"}, {Images, "fixed"}, {Images, "moving"}})});
	describeInputs("AnatomyPluginSmoothMeshes", {accepts({{Collection, ""}})});
	describeInputs("AnatomyPluginASCAlgorithm", {accepts({{Collection, ""}})});
	describeInputs("AnatomyPluginApplyASCDeformation", {accepts({{Collection, "fixed"}, {Collection, "moving"}, {Images, "to warp, in the fixed collection's space: carried onto the moving one"}})});
	// Together the alternatives cover one collection or more: the first takes exactly one, the
	// second takes two and, as its last input repeats, any number beyond that.
	describeInputs("AnatomyPluginMergeASCAlgorithm", {accepts({{Collection, ""}}), accepts({{Collection, "receiving"}, {Collection, "merged in"}}, true)});
	describeInputs("AnatomyPluginCombineASCSetAlgorithm", {accepts({{Collection, ""}}), accepts({{Collection, ""}, {Collection, ""}}, true)});
	describeInputs("AnatomyPluginSplitASCSetAlgorithm", {accepts({{Set, ""}})});
	describeInputs("AnatomyPluginMoveFaceLabelsToHalfEdges", {accepts({{Collection, ""}})});
	describeInputs("AnatomyPluginGenerateLinearShapeModel", {accepts({{Collection, "mean shape"}})});
	// The third argument turns on the focus handling, which touches only the shape model's entry;
	// the output collection stays a plain input.
	describeInputs("AnatomyPluginEvaluateLinearShapeModel",
		{accepts({{ShapeModel, ""}}, false, true), accepts({{ShapeModel, ""}, {Collection, "output"}}, false, true)});
	describeInputs("AnatomyPluginASCProjectionAlgorithm", {accepts({{Collection, ""}, {XRay, ""}})});
	describeInputs("InspectStyleSheetsAlgorithm", {accepts({{Collection, ""}})});
	// accepts({}) stands for a call without inputs, and its example is an empty list. With a
	// collection given, that collection is what gets written.
	describeInputs("AnatomyPluginASCIoAlgorithm", {accepts({}), accepts({{Collection, "to write"}})});
	describeInputs("AnatomyPluginCompareASCAlgorithm", {accepts({{Collection, ""}, {Collection, ""}})});
	describeInputs("AnatomyPluginClearASCAlgorithm", {accepts({{Collection, ""}})});
	// The optional third input must pass the shape model test, but the focus argument is left off,
	// so no focus candidates are offered for it.
	describeInputs("AnatomyPluginASC2D3DRegistration",
		{accepts({{XRay, "views"}, {Collection, "to fit"}}), accepts({{XRay, "views"}, {Collection, "to fit"}, {ShapeModel, ""}})});
}

AnatomyPluginFactory::~AnatomyPluginFactory() = default;

}
