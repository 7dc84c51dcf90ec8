/*
 * Picks the user-interface controller for an algorithm from a fixed table. row() turns a typed
 * maker into an entry that works on plain Algorithm pointers, table() holds the entries, create()
 * walks them until one matches, and rows() hands out their names. The table is the only state and
 * does not change once built, so supporting a further algorithm means adding one row at the right
 * place.
 */
#include "plugin/AnatomyControllerFactory.h"

#include "collection_editor/ASCAlgorithm.h"
#include "collection_editor/ASCAlgorithmController.h"
#include "collection_editor/ASCProjectionAlgorithm.h"
#include "collection_editor/ASCProjectionController.h"
#include "deformation/ApplyASCDeformation.h"
#include "persistence/ASCIoAlgorithm.h"
#include "registration/ASCRegistration.h"
#include "registration/ui/ASCRegistrationController.h"
#include "shape_model/ASC2D3DRegistration.h"
#include "shape_model/EvaluateLinearShapeModel.h"
#include "shape_model/EvaluateLinearShapeModelController.h"
#include "shape_model/GenerateLinearShapeModel.h"
#include "shape_model/ui/ASC2D3DRegistrationController.h"
#include "style/InspectStyleSheetsAlgorithm.h"
#include "style/InspectStyleSheetsController.h"
#include "toolbox/CompareASCAlgorithm.h"
#include "toolbox/ConvertToMultiLabelMap.h"
#include "toolbox/GenericASCFromMultiLabelMap.h"
#include "toolbox/MaskAnatomicalStructure.h"
#include "toolbox/MergeASCAlgorithm.h"
#include "toolbox/MoveFaceLabelsToHalfEdges.h"
#include "toolbox/SmoothMeshes.h"

#include "host/core/AlgorithmController.h"
#include "host/gui/DefaultAlgorithmController.h"

#include <functional>
#include <vector>

namespace Talvenor::AnatomyPlugin {

namespace {

using Maker = std::function<AlgorithmController*(Algorithm*)>;

// A row: an algorithm class (derived classes included), the controller it gets, and both class
// names for listings.
struct TableRow
{
	// Tests by dynamic_cast, so it says yes to a derived class as well and no to a null pointer.
	std::function<bool(Algorithm*)> matches;
	// To be called only after `matches` said yes for the same algorithm: the cast inside would
	// otherwise give the maker a null pointer, and the makers do not check for one (the
	// ASC2D3DRegistration maker even dereferences it).
	Maker make;
	// Used by rows() alone; the choice of a controller does not depend on these texts.
	AlgorithmControllerFactory::Row names;
};

// Wraps a maker for T so that rows of different algorithm classes fit into one vector. T has to be
// named at the call, as it cannot be deduced from a lambda passed where a std::function is
// expected.
template <class T>
TableRow row(std::string algorithm, std::string controller, std::function<AlgorithmController*(T*)> make)
{
	// The maker is moved into the second lambda, which keeps it alive as long as the row. The
	// first lambda needs no capture, since T alone settles the test.
	return {[](Algorithm* a) { return dynamic_cast<T*>(a) != nullptr; },
			[make = std::move(make)](Algorithm* a) { return make(dynamic_cast<T*>(a)); },
			{std::move(algorithm), std::move(controller)}};
}

// Returns a reference to the one shared table, which lives until the program ends or the library
// is unloaded.
const std::vector<TableRow>& table()
{
	// Built on the first call, once even if several threads arrive together. Order matters: a row
	// for a derived class must stand before the row of its base, or the base's row takes the
	// algorithm first. The two names in a row are plain text that the compiler does not compare
	// with T or with the controller made, so they have to be changed along with them.
	static const std::vector<TableRow> table = {
		row<AnatomicalStructureProcessing::ConvertToMultiLabelMap>("AnatomicalStructureProcessing::ConvertToMultiLabelMap", "DefaultAlgorithmController", [](AnatomicalStructureProcessing::ConvertToMultiLabelMap* a) -> AlgorithmController* {
			return new DefaultAlgorithmController(a, {}, false, true);
		}),
		row<AnatomicalStructureProcessing::GenericASCFromMultiLabelMap>("AnatomicalStructureProcessing::GenericASCFromMultiLabelMap", "DefaultAlgorithmController", [](AnatomicalStructureProcessing::GenericASCFromMultiLabelMap* a) -> AlgorithmController* {
			return new DefaultAlgorithmController(a, {}, false, true);
		}),
		row<AnatomicalStructureProcessing::MaskAnatomicalStructure>("AnatomicalStructureProcessing::MaskAnatomicalStructure", "DefaultAlgorithmController", [](AnatomicalStructureProcessing::MaskAnatomicalStructure* a) -> AlgorithmController* {
			return new DefaultAlgorithmController(a, {}, false, true);
		}),
		row<AnatomicalStructureProcessing::SmoothMeshes>("AnatomicalStructureProcessing::SmoothMeshes", "DefaultAlgorithmController", [](AnatomicalStructureProcessing::SmoothMeshes* a) -> AlgorithmController* {
			return new DefaultAlgorithmController(a, {}, false, true);
		}),
		row<AnatomicalStructureProcessing::MoveFaceLabelsToHalfEdges>("AnatomicalStructureProcessing::MoveFaceLabelsToHalfEdges", "DefaultAlgorithmController", [](AnatomicalStructureProcessing::MoveFaceLabelsToHalfEdges* a) -> AlgorithmController* {
			return new DefaultAlgorithmController(a, {}, false, true);
		}),
		row<ASCRegistration>("ASCRegistration", "ASCRegistrationController", [](ASCRegistration* a) -> AlgorithmController* { return new ASCRegistrationController(a); }),
		row<ASCAlgorithm>("ASCAlgorithm", "ASCAlgorithmController", [](ASCAlgorithm* a) -> AlgorithmController* { return new ASCAlgorithmController(a); }),
		row<ApplyASCDeformation>("ApplyASCDeformation", "DefaultAlgorithmController", [](ApplyASCDeformation* a) -> AlgorithmController* { return new DefaultAlgorithmController(a, {}, false, false); }),
		row<GenerateLinearShapeModel>("GenerateLinearShapeModel", "DefaultAlgorithmController", [](GenerateLinearShapeModel* a) -> AlgorithmController* { return new DefaultAlgorithmController(a, {}, true, false); }),
		row<InspectStyleSheetsAlgorithm>("InspectStyleSheetsAlgorithm", "InspectStyleSheetsController", [](InspectStyleSheetsAlgorithm* a) -> AlgorithmController* { return new InspectStyleSheetsController(a); }),
		row<EvaluateLinearShapeModel>("EvaluateLinearShapeModel", "EvaluateLinearShapeModelController", [](EvaluateLinearShapeModel* a) -> AlgorithmController* { return new EvaluateLinearShapeModelController(a); }),
		row<MergeASCAlgorithm>("MergeASCAlgorithm", "DefaultAlgorithmController", [](MergeASCAlgorithm* a) -> AlgorithmController* { return new DefaultAlgorithmController(a, {}, false, false); }),
		row<ASCIoAlgorithm>("ASCIoAlgorithm", "IoController", [](ASCIoAlgorithm* a) -> AlgorithmController* { return new IoController(a, false, false); }),
		row<CompareASCAlgorithm>("CompareASCAlgorithm", "DefaultAlgorithmController", [](CompareASCAlgorithm* a) -> AlgorithmController* { return new DefaultAlgorithmController(a, {}, true, false); }),
		row<ASC2D3DRegistration>("ASC2D3DRegistration", "ASC2D3DRegistrationController", [](ASC2D3DRegistration* a) -> AlgorithmController* { return new ASC2D3DRegistrationController(*a); }),
		row<ASCProjectionAlgorithm>("ASCProjectionAlgorithm", "ASCProjectionController", [](ASCProjectionAlgorithm* a) -> AlgorithmController* { return new ASCProjectionController(a); }),
	};
	return table;
}

}

AnatomyControllerFactory::AnatomyControllerFactory()
	: AlgorithmControllerFactory("Anatomy", false)
{
}

AnatomyControllerFactory::~AnatomyControllerFactory() = default;

// Makes a new controller at each successful call and keeps no pointer to it, so nothing here
// deletes it. For example, an ASCRegistration that shares no class with the rows before it fails
// the first five tests, matches the sixth and gets an ASCRegistrationController; the remaining
// rows are not tried.
AlgorithmController* AnatomyControllerFactory::create(Algorithm* algorithm) const
{
	// Null would match no row anyway; returning here spares the walk and the building of the
	// table.
	if (!algorithm)
		return nullptr;
	for (const TableRow& row : table())
		if (row.matches(algorithm))
			return row.make(algorithm);
	return nullptr;
}

// Copies the names in table order, so a listing also shows which row is tried first.
std::vector<AlgorithmControllerFactory::Row> AnatomyControllerFactory::rows() const
{
	std::vector<Row> result;
	for (const TableRow& row : table())
		result.push_back(row.names);
	return result;
}

}
