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

namespace Talvenor::AnatomyPlugin {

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
	registerAlgorithm<InspectStyleSheetsAlgorithm>("InspectStyleSheetsAlgorithm", "Anatomy;Inspect Style Sheets");
	registerAlgorithm<ASCIoAlgorithm>("AnatomyPluginASCIoAlgorithm", "IO;Anatomy;ASC File");
	registerAlgorithm<CompareASCAlgorithm>("AnatomyPluginCompareASCAlgorithm", "Anatomy;Visually Compare Anatomical Structures");
	registerAlgorithm<ClearASCAlgorithm>("AnatomyPluginClearASCAlgorithm", "Anatomy;Clear Structures");
	registerAlgorithm<ASC2D3DRegistration>("AnatomyPluginASC2D3DRegistration", "Anatomy;ASC 2D-3D Registration");
}

AnatomyPluginFactory::~AnatomyPluginFactory() = default;

}
