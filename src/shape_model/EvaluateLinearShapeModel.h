// Deforms one structure by shape-model coefficients. The model is a collection whose structures
// carry the modes "pca_" + i (GenerateLinearShapeModel); the evaluation works on the model's
// focused structure: per mesh K it sums coefficient i divided by the mode's normaliser times the
// displacements of mode i, and writes the focused structure deformed by that sum (and by
// currentDeformation's own linear part) into the structure of the same identifier of the output.
//
// The output is the caller's second collection, or a copy of the model without deformation
// entries that the algorithm makes, links to the model's selection and hands out once. A change
// of the model's selection clears the coefficients and the accumulated deformation. Pointers to
// the model and the output follow their deletion. Messages go to the empty category.
#pragma once

#include "model/AnatomicalStructureDeformation.h"

#include "host/core/Algorithm.h"
#include "host/core/Parameter.h"
#include "host/core/Signal.h"

#include <memory>
#include <string>
#include <vector>

namespace Talvenor {

// The deformation keys of a shape model's modes ("pca_0", "pca_1", …) and the attributes of each
// mesh's normalising displacement, as the generation writes them and the evaluation reads them.
inline const std::string kShapeModelModePrefix = "pca_";
inline const std::string kShapeModelNormaliserPrefix = "max_displacment_mesh_deformation_";

class AnatomicalStructureCollection;
class DataList;
class LinkSelection;
class Properties;

// Whether the collection is a shape model: it or one of its structures holds a deformation entry
// whose key begins with kShapeModelModePrefix.
bool isShapeModel(const AnatomicalStructureCollection& collection);
// The identifiers of the model's structures that hold modes, in index order: those the evaluation
// can work on.
std::vector<std::string> structuresWithModes(const AnatomicalStructureCollection& collection);

class EvaluateLinearShapeModel
	: public Algorithm
	, public SignalReceiver
{
public:
	enum ScalingMode : int
	{
		NoScaling = 0,       // normaliser 1
		MaxDisplacement = 1  // max(1, longest displacement of the mode's mesh), cached on the entry
	};

	// One or two collections, the first holding a deformation entry whose key begins with "pca_"
	// (at collection level or in a structure). *out (when given) receives a new algorithm with the
	// first as model and the second, if any, as output.
	static bool createCompatible(const DataList& data, Algorithm** out);

	EvaluateLinearShapeModel(AnatomicalStructureCollection& model, AnatomicalStructureCollection* output);
	~EvaluateLinearShapeModel() override;

	// A "scalingMode" that names no mode is refused (level 4) and leaves the mode as it was; the
	// other parameters are read as usual.
	void configure(const Properties* properties) override;

	// Sums the modes of the focused structure and deforms the output (status 0). Without a focused
	// structure nothing changes: "No focused anatomical structure" (level 4), followed by the
	// structures that hold modes to focus, and status 1.
	void compute() override;
	// The copy the algorithm made, once; empty when the output was given.
	OwningDataList takeOutput() override;

	// Empties the coefficients and currentDeformation; the output is left as it is.
	void reset();

	// Null once deleted.
	AnatomicalStructureCollection* model() const { return m_model; }
	AnatomicalStructureCollection* output() const { return m_output; }

	Parameter<std::vector<double>> coefficients{"coefficients", {}, this};
	Parameter<ScalingMode> scalingMode{"scalingMode", NoScaling, this};

	// The accumulated deformation: one pointwise part per mesh key met, each with V displacements.
	// compute() never changes its linearPart, which a caller may set.
	AnatomicalStructureDeformation currentDeformation;

	// After every summation, before the output is written.
	Signal<> signalComputed;

private:
	AnatomicalStructureCollection* m_model;
	AnatomicalStructureCollection* m_output;
	std::unique_ptr<AnatomicalStructureCollection> m_ownedOutput;
	std::unique_ptr<LinkSelection> m_link;
};

}
