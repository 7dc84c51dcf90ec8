// Learns a linear (PCA) shape model of the meshes of one collection, the mean shape, from the
// host data files ("tvf") of a folder. Each input is registered with the mean shape (moving)
// through a CollectionRegistration; per structure and mesh the per-vertex displacements of the
// inputs become the columns of a 3V x m matrix, which is centred and decomposed. Mode i of a mesh
// is stored as s_i * U_i in the deformation entry "pca_" + i of the output's structure of the same
// identifier, with the entry attribute "singular_value" (the mesh decomposed last). The output is
// a deep copy of the mean shape named "PCA"; optionally the mean shape is first refined in place by
// computeMeanShape().
//
// Two properties of the stored model that callers must know: the modes are scaled by the singular
// values (not by s / sqrt(m - 1)), so a coefficient's meaning grows with the number of inputs; and
// the mean displacement is subtracted before the decomposition but not stored, so zero
// coefficients give the mean shape (the template), not the sample mean.
//
// An input that adds no column (its registration failed or gave no displacements for a mesh of
// the mean shape) is named with the reason at level 3, and the run says how many of its inputs
// it used. A "numPCAValues" below 1 asks for a model without modes: the run refuses it (status 1,
// level 4 naming the value) before it reads anything. The folder is scanned by file name, not
// recursively. Messages go to the empty category.
#pragma once

#include "shape_model/CollectionRegistration.h"

#include "host/core/Algorithm.h"
#include "host/core/Parameter.h"
#include "host/core/Random.h"
#include "host/core/Signal.h"

#include <memory>
#include <string>
#include <vector>

namespace Talvenor {

class AnatomicalStructureCollection;
class DataList;

class GenerateLinearShapeModel
	: public Algorithm
	, public SignalReceiver
{
public:
	// True for exactly one collection; then *out (when given) receives a new algorithm on it,
	// owned by the caller.
	static bool createCompatible(const DataList& data, Algorithm** out);

	// The mean shape is not owned; the algorithm forgets it when it is deleted. Without one the
	// algorithm logs "No mean shape provided" and starts with status 1.
	explicit GenerateLinearShapeModel(AnatomicalStructureCollection* meanShape);
	~GenerateLinearShapeModel() override;

	void compute() override;
	// The model collection, once; a later compute() makes a new one.
	OwningDataList takeOutput() override;

	// A deep copy of the current (possibly refined) mean shape; null without one.
	std::unique_ptr<AnatomicalStructureCollection> getMeanShape() const;

	// Refines the mean shape in place: per batch, registers it (type 6) onto up to
	// "meanUpdateBatchSize" inputs, averages the deformations and moves the mean shape the fraction
	// "meanUpdateStepSize" of the way. 0 when the batches ran (also when cancelled), 1 when a
	// parameter is refused or there is no mean shape. The batches of one run are drawn from one
	// generator seeded with 42, so they differ from each other and repeat from run to run.
	int computeMeanShape();
	// Up to "meanUpdateBatchSize" inputs holding at least two structures of interest (an
	// identifier of the mean shape with a closed first mesh), in shuffled order; structures whose
	// first mesh is open are removed from them.
	std::vector<std::unique_ptr<AnatomicalStructureCollection>> getRandomDataBatch();

	// The registration used for every input; an empty one restores the default.
	void setRegistration(CollectionRegistration registration);

	// The most batches of the mean update ("meanUpdateNumBatches").
	static constexpr int kMaxMeanUpdateBatches = 1000;

	Parameter<int> numInputs{"numInputs", 20, this};
	Parameter<int> numPCAValues{"numPCAValues", 5, this};
	Parameter<std::string> inputDirectory{"inputDirectory", "", this};
	Parameter<bool> updateMeanShape{"updateMeanShape", false, this};
	Parameter<int> meanUpdateBatchSize{"meanUpdateBatchSize", 5, this};
	Parameter<int> meanUpdateNumBatches{"meanUpdateNumBatches", 100, this};
	Parameter<double> meanUpdateStepSize{"meanUpdateStepSize", 0.01, this};

private:
	// A fresh output: a deep copy of the mean shape named "PCA".
	void makeOutput();

	AnatomicalStructureCollection* m_meanShape = nullptr;
	std::unique_ptr<AnatomicalStructureCollection> m_output;
	CollectionRegistration m_registration;
	Random::Generator m_batchGenerator{42};
};

}
