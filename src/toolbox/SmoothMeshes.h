// Replaces every mesh of a collection by a smoothed re-meshing of itself, all or nothing: every
// mesh is re-meshed before any is replaced. A mesh that cannot be re-meshed is named in a level-4
// message, the others are still tried (and named when they fail too), no mesh is changed and the
// run ends with status Error.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Parameter.h"
#include "host/core/Signal.h"

namespace Talvenor {

class AnatomicalStructureCollection;
class DataList;

namespace AnatomicalStructureProcessing {

class SmoothMeshes : public Algorithm
{
public:
	explicit SmoothMeshes(AnatomicalStructureCollection* collection);
	~SmoothMeshes() override;

	// Exactly one collection.
	static bool createCompatible(const DataList& data, Algorithm** out);

	void compute() override;
	// A resolution too fine for a mesh of the collection: its distance volume would take more
	// voxels than re-meshing takes (compute() refuses it before changing any mesh).
	std::string parameterRefusal() const override;

	Parameter<int> p_smoothing{"smoothing", 0, this};
	Parameter<double> p_resolution{"resolution", 1.0, this};

private:
	AnatomicalStructureCollection* m_collection;
	// Clears the pointer when the collection is deleted.
	SignalReceiver m_inputGuard;
};

}
}
