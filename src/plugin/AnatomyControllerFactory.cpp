#include "plugin/AnatomyControllerFactory.h"

#include "collection_editor/ASCAlgorithm.h"
#include "collection_editor/ASCAlgorithmController.h"
#include "collection_editor/ASCProjectionAlgorithm.h"
#include "collection_editor/ASCProjectionController.h"
#include "deformation/ApplyASCDeformation.h"
#include "persistence/ASCIoAlgorithm.h"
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

// A row: an algorithm class (derived classes included) and the controller it gets.
template <class T>
std::pair<std::function<bool(Algorithm*)>, Maker> row(std::function<AlgorithmController*(T*)> make)
{
	return {[](Algorithm* a) { return dynamic_cast<T*>(a) != nullptr; },
			[make = std::move(make)](Algorithm* a) { return make(dynamic_cast<T*>(a)); }};
}

const std::vector<std::pair<std::function<bool(Algorithm*)>, Maker>>& rows()
{
	static const std::vector<std::pair<std::function<bool(Algorithm*)>, Maker>> table = {
		row<AnatomicalStructureProcessing::ConvertToMultiLabelMap>([](AnatomicalStructureProcessing::ConvertToMultiLabelMap* a) -> AlgorithmController* {
			return new DefaultAlgorithmController(a, {}, false, true);
		}),
		row<AnatomicalStructureProcessing::GenericASCFromMultiLabelMap>([](AnatomicalStructureProcessing::GenericASCFromMultiLabelMap* a) -> AlgorithmController* {
			return new DefaultAlgorithmController(a, {}, false, true);
		}),
		row<AnatomicalStructureProcessing::MaskAnatomicalStructure>([](AnatomicalStructureProcessing::MaskAnatomicalStructure* a) -> AlgorithmController* {
			return new DefaultAlgorithmController(a, {}, false, true);
		}),
		row<AnatomicalStructureProcessing::SmoothMeshes>([](AnatomicalStructureProcessing::SmoothMeshes* a) -> AlgorithmController* {
			return new DefaultAlgorithmController(a, {}, false, true);
		}),
		row<AnatomicalStructureProcessing::MoveFaceLabelsToHalfEdges>([](AnatomicalStructureProcessing::MoveFaceLabelsToHalfEdges* a) -> AlgorithmController* {
			return new DefaultAlgorithmController(a, {}, false, true);
		}),
		row<ASCAlgorithm>([](ASCAlgorithm* a) -> AlgorithmController* { return new ASCAlgorithmController(a); }),
		row<ApplyASCDeformation>([](ApplyASCDeformation* a) -> AlgorithmController* { return new DefaultAlgorithmController(a, {}, false, false); }),
		row<GenerateLinearShapeModel>([](GenerateLinearShapeModel* a) -> AlgorithmController* { return new DefaultAlgorithmController(a, {}, true, false); }),
		row<InspectStyleSheetsAlgorithm>([](InspectStyleSheetsAlgorithm* a) -> AlgorithmController* { return new InspectStyleSheetsController(a); }),
		row<EvaluateLinearShapeModel>([](EvaluateLinearShapeModel* a) -> AlgorithmController* { return new EvaluateLinearShapeModelController(a); }),
		row<MergeASCAlgorithm>([](MergeASCAlgorithm* a) -> AlgorithmController* { return new DefaultAlgorithmController(a, {}, false, false); }),
		row<ASCIoAlgorithm>([](ASCIoAlgorithm* a) -> AlgorithmController* { return new IoController(a, false, false); }),
		row<CompareASCAlgorithm>([](CompareASCAlgorithm* a) -> AlgorithmController* { return new DefaultAlgorithmController(a, {}, true, false); }),
		row<ASC2D3DRegistration>([](ASC2D3DRegistration* a) -> AlgorithmController* { return new ASC2D3DRegistrationController(*a); }),
		row<ASCProjectionAlgorithm>([](ASCProjectionAlgorithm* a) -> AlgorithmController* { return new ASCProjectionController(a); }),
	};
	return table;
}

}

AnatomyControllerFactory::AnatomyControllerFactory()
	: AlgorithmControllerFactory("Anatomy", false)
{
}

AnatomyControllerFactory::~AnatomyControllerFactory() = default;

AlgorithmController* AnatomyControllerFactory::create(Algorithm* algorithm) const
{
	if (!algorithm)
		return nullptr;
	for (const auto& [matches, make] : rows())
		if (matches(algorithm))
			return make(algorithm);
	return nullptr;
}

}
