// Loads the built plug-in through the host loader and checks what its start-up registers.
#include "collection_editor/ASCAlgorithm.h"
#include "collection_editor/ASCAlgorithmController.h"
#include "collection_editor/ASCProjectionAlgorithm.h"
#include "collection_editor/ASCProjectionController.h"
#include "collections/ASCSet.h"
#include "collections/AnatomicalStructureFactory.h"
#include "collections/CombineASCSetAlgorithm.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "deformation/ApplyASCDeformation.h"
#include "persistence/ASCIoAlgorithm.h"
#include "plugin/ASCDataAnnotationFactory.h"
#include "plugin/AnatomyControllerFactory.h"
#include "plugin/AnatomyPlugin.h"
#include "registration/ASCRegistration.h"
#include "registration/ui/ASCRegistrationController.h"
#include "registration_interfaces/ASCRegistrationMethod.h"
#include "shape_model/ASC2D3DRegistration.h"
#include "shape_model/EvaluateLinearShapeModel.h"
#include "shape_model/EvaluateLinearShapeModelController.h"
#include "shape_model/GenerateLinearShapeModel.h"
#include "shape_model/ui/ASC2D3DRegistrationController.h"
#include "style/InspectStyleSheetsAlgorithm.h"
#include "style/InspectStyleSheetsController.h"
#include "toolbox/ClearASCAlgorithm.h"
#include "toolbox/CompareASCAlgorithm.h"
#include "toolbox/ConvertToMultiLabelMap.h"
#include "toolbox/GenericASCFromMultiLabelMap.h"
#include "toolbox/MaskAnatomicalStructure.h"
#include "toolbox/MergeASCAlgorithm.h"
#include "toolbox/MoveFaceLabelsToHalfEdges.h"
#include "toolbox/SmoothMeshes.h"

#include "host/core/AlgorithmControllerFactory.h"
#include "host/core/AlgorithmFactory.h"
#include "host/core/DataAnnotationFactory.h"
#include "host/core/DataComponent.h"
#include "host/core/DataComponentFactory.h"
#include "host/core/DataDisplayHandler.h"
#include "host/core/Log.h"
#include "host/core/PluginLoader.h"
#include "host/core/Resource.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/image/SharedImageSet.h"
#include "host/io/TalvenorFile.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace Talvenor;

namespace {

// The directory comes from TALVENOR_PLUGIN_DIR, a macro the build must define as a string. Both
// the raw `dlopen` test and the loader test take their path from here, so they look at the same
// binary.
std::string pluginLibrary()
{
	return std::string(TALVENOR_PLUGIN_DIR) + "/libAnatomyPlugin.so";
}

// What start-up registers, in order. Each part of the plug-in that registers something adds its
// rows here.
const std::vector<std::string> expectedAlgorithms = {
	"Anatomy.AnatomyPluginConvertToMultiLabelMap",
	"Anatomy.AnatomyPluginGenericASCFromMultiLabelMap",
	"Anatomy.AnatomyPluginMaskAnatomicalStructure",
	"Anatomy.AnatomyPluginASCRegistration",
	"Anatomy.AnatomyPluginSmoothMeshes",
	"Anatomy.AnatomyPluginASCAlgorithm",
	"Anatomy.AnatomyPluginApplyASCDeformation",
	"Anatomy.AnatomyPluginMergeASCAlgorithm",
	"Anatomy.AnatomyPluginCombineASCSetAlgorithm",
	"Anatomy.AnatomyPluginSplitASCSetAlgorithm",
	"Anatomy.AnatomyPluginMoveFaceLabelsToHalfEdges",
	"Anatomy.AnatomyPluginGenerateLinearShapeModel",
	"Anatomy.AnatomyPluginEvaluateLinearShapeModel",
	"Anatomy.AnatomyPluginASCProjectionAlgorithm",
	"Anatomy.InspectStyleSheetsAlgorithm",
	"Anatomy.AnatomyPluginASCIoAlgorithm",
	"Anatomy.AnatomyPluginCompareASCAlgorithm",
	"Anatomy.AnatomyPluginClearASCAlgorithm",
	"Anatomy.AnatomyPluginASC2D3DRegistration",
};
// Parallel to `expectedAlgorithms`: row i here belongs to row i there, so a new algorithm needs a
// row at the same position in both. The sixteenth, the file algorithm, sits under "IO" instead of
// "Anatomy".
const std::vector<std::string> expectedMenuPaths = {
	"Anatomy;Convert Anatomical Structure to Label Map",
	"Anatomy;Convert Label Map to Generic Anatomical Structure Collection",
	"Anatomy;Mask Anatomical Structure",
	"Anatomy;Anatomies Registration",
	"Anatomy;Smooth Meshes",
	"Anatomy;Anatomical Structures",
	"Anatomy;Apply Anatomies Deformation",
	"Anatomy;Merge Anatomical Structures",
	"Anatomy;Combine into Set",
	"Anatomy;Split Set",
	"Anatomy;Move Face Labels to Half Edges",
	"Anatomy;Generate Linear Shape model",
	"Anatomy;Evaluate Linear Shape model",
	"Anatomy;Project Anatomical Structures",
	"Anatomy;Inspect Style Sheets",
	"IO;Anatomy;ASC File",
	"Anatomy;Visually Compare Anatomical Structures",
	"Anatomy;Clear Structures",
	"Anatomy;ASC 2D-3D Registration",
};
// Compared as a whole vector with the output of `added`, so the order must be the one in which the
// component factory returns the ids.
const std::vector<std::string> expectedComponents = {"ASCDisplayOptions", "ASCSetDisplayOptions", "XRayProjections"};
// The order matters twice: the list is compared as a whole, and the start-up test picks the
// collection handler by index 0 and the set handler by index 1.
const std::vector<std::string> expectedDisplayHandlers = {
	"Talvenor.AnatomyPlugin.GenericASCDisplayHandler", "Talvenor.AnatomyPlugin.ASCSetDisplayHandler"};
const std::vector<unsigned> expectedFileTypes = {624004, 626004, 628004};
// The registration steps, as the factory lists them (sorted).
const std::vector<std::string> expectedRegistrationMethods = {"AlignStructuresByTranslation", "ICP", "ModifyBehavior", "PerAnatomyAutomatic", "PerAnatomyDeformableMesh", "PerAnatomyPointsAndPlanes", "PerAnatomyRigidImages"};
// Checked differently from the lists above: the start-up test builds one structure per id and
// expects a non-null result, so the order is free here.
const std::vector<std::string> expectedStructureTypes = {"talvenor.GenericAnatomicalStructure", "talvenor.GenericASC"};

// Returns the entries of `after` that do not occur in `before`, keeping the order of `after`. For
// example, {A, B} against {B, C, A, D} gives {C, D}. Entries that disappeared are not reported,
// which is why the check after unloading compares the full lists instead.
template <class T>
std::vector<T> added(const std::vector<T>& before, const std::vector<T>& after)
{
	std::vector<T> out;
	for (const auto& x : after)
		if (std::find(before.begin(), before.end(), x) == before.end())
			out.push_back(x);
	return out;
}

}

// Opens the library without the host loader, to pin the two exported symbols by exact name and
// type. Their lookup goes through `dlsym`, so renaming or mangling either one would still compile
// and show up here.
TEST(AnatomyPlugin, EntryPointsAndDescriptor)
{
	// RTLD_NOW resolves undefined functions at once, so a missing one makes `dlopen` fail here
	// with a message from `dlerror` and not at some later call.
	void* handle = dlopen(pluginLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(handle, nullptr) << dlerror();
	// `dlsym` yields the address of the exported variable, and that variable is itself a pointer
	// to the text; hence the double pointer and the dereference further down. The id, in contrast,
	// is a function that has to be called.
	auto* descriptor = static_cast<const char* const*>(dlsym(handle, "talvenorPluginDescriptor"));
	auto id = reinterpret_cast<const char* (*)()>(dlsym(handle, "talvenorPluginId"));
	ASSERT_NE(descriptor, nullptr);
	ASSERT_NE(id, nullptr);
	// Copies up to the first null character. The copy must happen while the library is mapped, as
	// the characters belong to it.
	const std::string text = *descriptor;
	EXPECT_EQ(text, "__TALVENOR_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=GLIBCXX_DEBUG:_GLIBCXX_DEBUG|pluginversion=");
	// The full literal above has 108 characters: 35 for the magic marker, 18 for the host version
	// part, 40 for the build flags part and 15 for "|pluginversion=", which ends with no value
	// after it.
	EXPECT_EQ(text.size(), 108u);
	EXPECT_EQ(std::string(id()), "Talvenor.Anatomy");
	EXPECT_EQ(id(), AnatomyPlugin::AnatomyPlugin::id()) << "one static text";
	dlclose(handle);
}

// Follows one load and unload cycle: snapshot the global registries, load, compare what was gained
// with the expected lists, then unload and require the snapshots again.
TEST(AnatomyPlugin, StartUpRegistersInOrder)
{
	// Snapshots have to precede the load. Working with differences keeps the test independent of
	// whatever the host or the test binary has registered already.
	const auto componentsBefore = DataComponentFactory::get().registeredIds();
	const auto handlersBefore = DataDisplayHandlerFactory::registeredIds();
	const auto fileTypesBefore = TalvenorFile::pluginTypeIds();
	const auto repositoriesBefore = Resource::repositories();

	PluginLoader loader;
	PluginBase* plugin = loader.load(pluginLibrary());
	ASSERT_NE(plugin, nullptr);
	// `front()` is this plug-in because the loader is new and has loaded one library. An
	// `initResult` of 0 is the expected outcome of start-up.
	EXPECT_EQ(loader.plugins().front().initResult, 0);
	EXPECT_EQ(plugin->description(), "Plugin for working structured representations of anatomical structures.");
	EXPECT_TRUE(plugin->dependencies().empty());

	auto* lib = dynamic_cast<TalvenorLibPlugin*>(plugin);
	ASSERT_NE(lib, nullptr);
	// These are ASSERTs because `front()` is called on each list below, which is undefined on an
	// empty vector.
	ASSERT_EQ(lib->algorithmFactories().size(), 1u);
	ASSERT_EQ(lib->controllerFactories().size(), 1u);
	ASSERT_EQ(lib->annotationFactories().size(), 1u);
	const AlgorithmFactory& factory = *lib->algorithmFactories().front();
	EXPECT_EQ(factory.name(), "Anatomy");
	EXPECT_EQ(lib->controllerFactories().front()->name(), "Anatomy");
	EXPECT_EQ(lib->annotationFactories().front()->name(), "DataAnnotation");

	// Both lists are filled in one pass over the descriptors, so equal positions describe the same
	// algorithm.
	std::vector<std::string> ids, menus;
	for (const auto& d : factory.algorithmDescriptors())
	{
		ids.push_back(d.id);
		menus.push_back(d.guiName);
	}
	EXPECT_EQ(ids, expectedAlgorithms);
	EXPECT_EQ(menus, expectedMenuPaths);

	EXPECT_EQ(added(componentsBefore, DataComponentFactory::get().registeredIds()), expectedComponents);
	EXPECT_EQ(added(handlersBefore, DataDisplayHandlerFactory::registeredIds()), expectedDisplayHandlers);
	EXPECT_EQ(added(fileTypesBefore, TalvenorFile::pluginTypeIds()), expectedFileTypes);
	for (const auto& type : expectedStructureTypes)
		EXPECT_NE(AnatomicalStructureFactory::constructBySerializationID(type), nullptr) << type;
	GenericASC collection;
	ASCSet set(false);
	auto collectionHandler = DataDisplayHandlerFactory::create(expectedDisplayHandlers[0]);
	auto setHandler = DataDisplayHandlerFactory::create(expectedDisplayHandlers[1]);
	ASSERT_TRUE(collectionHandler && setHandler);
	// Each handler is tried on both data types, so one that accepted everything would fail as
	// surely as one that accepted nothing.
	EXPECT_TRUE(collectionHandler->handlesType(&collection) && !collectionHandler->handlesType(&set));
	EXPECT_TRUE(setHandler->handlesType(&set) && !setHandler->handlesType(&collection));
	EXPECT_NE(DataDisplayHandlerFactory::createFor(&set), nullptr);
	auto setOptions = DataComponentFactory::get().create("ASCSetDisplayOptions");
	ASSERT_NE(setOptions, nullptr);
	EXPECT_EQ(setOptions->id(), "ASCSetDisplayOptions");
	// The new repository must be appended: the count grows by one and `back()` is the plug-in's.
	// The query below then addresses a file as repository name, slash, file name.
	const auto repositories = Resource::repositories();
	ASSERT_EQ(repositories.size(), repositoriesBefore.size() + 1);
	EXPECT_EQ(repositories.back()->name(), "TalvenorAnatomyPluginShadersRepository");
	EXPECT_TRUE(Resource::query("TalvenorAnatomyPluginShadersRepository/ApplyASCDeformation.frag").has_value());
	EXPECT_EQ(ASCRegistrationMethod::factory().identifiers(), expectedRegistrationMethods);
	{
		// A registration given both image sets offers the image-based refinement in its own copy.
		SharedImageSet fixedImages(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 4, 4, 4)));
		SharedImageSet movingImages(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 4, 4, 4)));
		GenericASC fixedCollection, movingCollection;
		ASCRegistration registration(fixedCollection, movingCollection, &fixedImages, &movingImages);
		std::vector<std::string> withRefinement = expectedRegistrationMethods;
		// The list is sorted, and "PerAnatomyImageBasedRefine" falls between
		// "PerAnatomyDeformableMesh" at index 4 and "PerAnatomyPointsAndPlanes" at index 5, so it
		// goes in before index 5. Adding a method that sorts earlier shifts this offset.
		withRefinement.insert(withRefinement.begin() + 5, "PerAnatomyImageBasedRefine");
		EXPECT_EQ(registration.methodFactory.identifiers(), withRefinement);
		// Read again while the registration still exists: its eighth method must not have leaked
		// into the shared factory, which keeps its seven.
		EXPECT_EQ(ASCRegistrationMethod::factory().identifiers(), expectedRegistrationMethods);
	}

	// Unloading uses the plug-in's id, not its path. `plugin`, `lib` and `factory` refer to
	// objects obtained from the loaded plug-in, so they are read above this line and not below it.
	EXPECT_TRUE(loader.unload("Talvenor.Anatomy"));
	// Whole lists are compared, so both a leftover entry and the removal of somebody else's entry
	// would be noticed.
	EXPECT_EQ(Resource::repositories(), repositoriesBefore);
	EXPECT_EQ(DataComponentFactory::get().registeredIds(), componentsBefore);
	EXPECT_EQ(DataDisplayHandlerFactory::registeredIds(), handlersBefore);
	EXPECT_EQ(TalvenorFile::pluginTypeIds(), fileTypesBefore);
}

// Creates the controller factory directly, without loading the plug-in, and hands it algorithms
// through base pointers. The result can then depend on the object's dynamic type alone: a special
// panel, the default controller with particular flags, or null.
TEST(AnatomyPlugin, FactoriesDecideByDynamicType)
{
	AnatomyPlugin::AnatomyControllerFactory controllers;
	EXPECT_EQ(controllers.create(nullptr), nullptr);

	GenericASC a, b;
	DataList two;
	two.add(&a);
	two.add(&b);
	Algorithm* combine = nullptr;
	// On success `createCompatible` hands back a new algorithm through the out parameter, and the
	// caller owns it; the `unique_ptr` below takes it over.
	ASSERT_TRUE(CombineASCSetAlgorithm::createCompatible(two, &combine));
	std::unique_ptr<Algorithm> owned(combine);
	EXPECT_EQ(controllers.create(combine), nullptr) << "combining runs without a panel";

	// Qt requires an application object before any widget is constructed, so this comes ahead of
	// the first call that is expected to return a controller.
	TestSupport::application();
	DataList one;
	one.add(&a);
	Algorithm* inspect = nullptr;
	ASSERT_TRUE(AnatomyPlugin::InspectStyleSheetsAlgorithm::createCompatible(one, &inspect));
	std::unique_ptr<Algorithm> ownedInspect(inspect);
	// The caller also owns the returned controller. It is declared after its algorithm here and in
	// the sections below, so it is destroyed first and does not outlive what it refers to.
	std::unique_ptr<AlgorithmController> controller(controllers.create(inspect));
	EXPECT_NE(dynamic_cast<AnatomyPlugin::InspectStyleSheetsController*>(controller.get()), nullptr);

	// The algorithm lives on the stack, so the controller may refer to it but must not delete it.
	GenerateLinearShapeModel generation(&a);
	std::unique_ptr<AlgorithmController> generationController(controllers.create(&generation));
	auto* asDefault = dynamic_cast<DefaultAlgorithmController*>(generationController.get());
	ASSERT_NE(asDefault, nullptr);
	EXPECT_TRUE(asDefault->computeInBackground());
	EXPECT_FALSE(asDefault->closeOnSuccess());

	// Put in place before the evaluation is constructed from `a`. The entry stays on `a`, so the
	// later sections that reuse this collection see it too.
	a.deformations()["pca_0"] = AnatomicalStructureDeformation(ScaledIso3(std::nullopt));
	EvaluateLinearShapeModel evaluation(a, &b);
	std::unique_ptr<AlgorithmController> evaluationController(controllers.create(&evaluation));
	EXPECT_NE(dynamic_cast<EvaluateLinearShapeModelController*>(evaluationController.get()), nullptr);

	// The toolbox's collection algorithms get the default controller with their own flags.
	GenericASC second;
	SharedImageSet labels;
	// One algorithm with the two flags its default controller should carry. The row owns the
	// algorithm, while the collections and `labels` it was built from are declared earlier and so
	// outlive it.
	struct ToolboxRow
	{
		std::unique_ptr<Algorithm> algorithm;
		bool background, closeOnSuccess;
	};
	// A plain array, because a row holds a `unique_ptr` and cannot be copied; a `std::vector`
	// filled from a braced list would have to copy its rows. The comparison is the one row
	// expected to compute in the background.
	ToolboxRow toolboxRows[] = {
		{std::make_unique<AnatomicalStructureProcessing::ConvertToMultiLabelMap>(labels, a), false, true},
		{std::make_unique<AnatomicalStructureProcessing::GenericASCFromMultiLabelMap>(&labels, nullptr), false, true},
		{std::make_unique<AnatomicalStructureProcessing::MaskAnatomicalStructure>(labels, a), false, true},
		{std::make_unique<AnatomicalStructureProcessing::SmoothMeshes>(&a), false, true},
		{std::make_unique<AnatomicalStructureProcessing::MoveFaceLabelsToHalfEdges>(&a), false, true},
		{std::make_unique<MergeASCAlgorithm>(std::vector<AnatomicalStructureCollection*>{&a, &second}), false, false},
		{std::make_unique<CompareASCAlgorithm>(a, second), true, false},
		{std::make_unique<ApplyASCDeformation>(labels, a, second), false, false},
	};
	for (ToolboxRow& toolboxRow : toolboxRows)
	{
		std::unique_ptr<AlgorithmController> made(controllers.create(toolboxRow.algorithm.get()));
		auto* asDefaultRow = dynamic_cast<DefaultAlgorithmController*>(made.get());
		ASSERT_NE(asDefaultRow, nullptr);
		EXPECT_EQ(asDefaultRow->computeInBackground(), toolboxRow.background);
		EXPECT_EQ(asDefaultRow->closeOnSuccess(), toolboxRow.closeOnSuccess);
	}
	// The collection editor gets its panel.
	DataList single;
	single.add(&a);
	Algorithm* editor = nullptr;
	// The list holds the same single collection as the one used for the style sheet inspection;
	// the class whose `createCompatible` is called decides which algorithm results.
	ASSERT_TRUE(ASCAlgorithm::createCompatible(single, &editor));
	std::unique_ptr<Algorithm> ownedEditor(editor);
	std::unique_ptr<AlgorithmController> editorController(controllers.create(editor));
	EXPECT_NE(dynamic_cast<ASCAlgorithmController*>(editorController.get()), nullptr);
	// So does the registration, with its own flags.
	ASCRegistration registration(a, second);
	std::unique_ptr<AlgorithmController> registrationController(controllers.create(&registration));
	auto* asRegistration = dynamic_cast<ASCRegistrationController*>(registrationController.get());
	ASSERT_NE(asRegistration, nullptr);
	// Pointer identity shows that the panel works on the very registration it was created for, not
	// on another instance.
	EXPECT_EQ(asRegistration->registration, &registration);
	EXPECT_TRUE(asRegistration->computeInBackground());
	EXPECT_FALSE(asRegistration->closeOnSuccess());
	// Ends this panel now, while its registration is alive, so that it does not stay around during
	// the sections that follow.
	registrationController.reset();
	// So does the projection.
	SharedImageSet xray;
	// The modality is set before the projection is constructed from the image set. The fitting
	// section below reuses the same set.
	xray.setModality(1);
	ASCProjectionAlgorithm projection(&a, &xray);
	std::unique_ptr<AlgorithmController> projectionController(controllers.create(&projection));
	auto* asProjection = dynamic_cast<ASCProjectionController*>(projectionController.get());
	ASSERT_NE(asProjection, nullptr);
	EXPECT_TRUE(asProjection->computeInBackground());
	EXPECT_FALSE(asProjection->closeOnSuccess());

	// The 2-D/3-D fitting gets its panel, a standard panel computing in the background.
	{
		// Declared first in the block, so it is destroyed last and covers the construction and
		// destruction of both the fitting and its panel.
		Log::CaptureSink quiet;  // a fitting without focus refuses to prepare anything
		ASC2D3DRegistration fitting(xray, a, nullptr);
		std::unique_ptr<AlgorithmController> fittingController(controllers.create(&fitting));
		auto* asFitting = dynamic_cast<ASC2D3DRegistrationController*>(fittingController.get());
		ASSERT_NE(asFitting, nullptr);
		EXPECT_EQ(asFitting->fittingAlgorithm(), &fitting);
		EXPECT_TRUE(asFitting->computeInBackground());
		EXPECT_FALSE(asFitting->closeOnSuccess());
	}

	ClearASCAlgorithm clear(a);
	// Clearing gets no controller. The temporary `unique_ptr` would free one if the factory did
	// return it.
	EXPECT_EQ(std::unique_ptr<AlgorithmController>(controllers.create(&clear)), nullptr);

	ASCIoAlgorithm io;
	std::unique_ptr<AlgorithmController> ioController(controllers.create(&io));
	auto* asIo = dynamic_cast<IoController*>(ioController.get());
	ASSERT_NE(asIo, nullptr);
	EXPECT_FALSE(asIo->computeInBackground());
	EXPECT_FALSE(asIo->closeOnSuccess());
}

// Checks that the annotation factory answers for generic collections and gives empty or null
// results for other data, and that a clone is a separate object with the same structures.
TEST(AnatomyPlugin, DataAnnotationFactoryDescribesAndClonesGenericCollections)
{
	AnatomyPlugin::ASCDataAnnotationFactory factory;
	GenericASC empty;
	GenericASC three;
	for (const char* id : {"Talvenor.Liver", "Talvenor.Spine", "stomach"})
		three.addAnatomicalStructure(std::make_unique<GenericAnatomicalStructure>(id));

	// The prefix is taken from `describe()` and not written out, so the test fixes just the count
	// and the wording after it. The empty collection still gets a text, with 0.
	EXPECT_EQ(factory.dataDescription(&three), three.describe() + " with 3 anatomical structures");
	EXPECT_EQ(factory.dataDescription(&empty), empty.describe() + " with 0 anatomical structures");
	ASCSet set(false);
	SharedImageSet images;
	// An empty string is the answer for data the factory does not describe, here a set and an
	// image set.
	EXPECT_EQ(factory.dataDescription(&set), "");
	EXPECT_EQ(factory.dataDescription(&images), "");
	EXPECT_EQ(factory.dataIconPath(&three), "");
	EXPECT_TRUE(factory.compatibleDataAnnotations(&three).empty());
	EXPECT_EQ(factory.createDataAnnotation("anything", &three), nullptr);

	// Null input and a set both yield null, so callers have to test the result before using it.
	EXPECT_EQ(factory.cloneData(nullptr), nullptr);
	EXPECT_EQ(factory.cloneData(&set), nullptr);
	auto copy = factory.cloneData(&three);
	auto* collection = dynamic_cast<GenericASC*>(copy.get());
	ASSERT_NE(collection, nullptr);
	// A different address rules out handing back the source itself. Index 1 counts from zero, so
	// finding "Talvenor.Spine" there, the second one added, shows that the order survives cloning.
	EXPECT_NE(collection, &three);
	ASSERT_EQ(collection->numAnatomicalStructures(), 3);
	EXPECT_EQ(collection->anatomicalStructure(1)->identifier(), "Talvenor.Spine");
}
