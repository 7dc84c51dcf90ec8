// Visual comparison of two collections: while the algorithm exists, every item of the first
// collection is drawn in "firstColor" and every item of the second in "secondColor", with
// opposite transparency set by "blending", through a style sheet "CompareASCAlgorithm" in each
// collection's display options. Destroying the algorithm removes the sheets again; a collection
// deleted before is simply no longer touched.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Parameter.h"
#include "host/core/Signal.h"

#include <Eigen/Core>

namespace Talvenor {

class AnatomicalStructureCollection;
class DataList;

class CompareASCAlgorithm
	: public Algorithm
	, public SignalReceiver
{
public:
	CompareASCAlgorithm(AnatomicalStructureCollection& first, AnatomicalStructureCollection& second);
	~CompareASCAlgorithm() override;

	// Exactly two items, both collections.
	static bool createCompatible(const DataList& data, Algorithm** out);

	// Nothing to compute: the sheets follow the parameters.
	void compute() override {}
	OwningDataList takeOutput() override { return {}; }

	Parameter<double> p_blending{"blending", 0.5, this};
	Parameter<Eigen::Vector4d> p_firstColor{"firstColor", Eigen::Vector4d(1, 0, 0, 1), this};
	Parameter<Eigen::Vector4d> p_secondColor{"secondColor", Eigen::Vector4d(0, 0, 1, 1), this};

	// The name of the sheet in both collections' display options.
	static constexpr const char* sheetName = "CompareASCAlgorithm";

private:
	void updateSheets();

	AnatomicalStructureCollection* m_first;
	AnatomicalStructureCollection* m_second;
	// Clears a collection's pointer when it is deleted.
	SignalReceiver m_inputGuard;
};

}
