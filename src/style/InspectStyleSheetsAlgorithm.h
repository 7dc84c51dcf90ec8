// The style-sheet inspector's algorithm. It computes nothing: its configuration is the style
// sheets of the inspected collection's display options, one "StyleSheets" sub-block per sheet and
// no plain parameters, so configuring it with such a block replaces the sheets and leaves the
// display parameters as they are. Its panel is InspectStyleSheetsController.
//
// The collection is not owned. Once it is deleted, the algorithm reads and writes nothing.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/DataList.h"
#include "host/core/Signal.h"

namespace Talvenor {

class ASCDisplayOptions;
class AnatomicalStructureCollection;
class Properties;

}

namespace Talvenor::AnatomyPlugin {

class InspectStyleSheetsAlgorithm
	: public Algorithm
	, public SignalReceiver
{
public:
	// Compatible with exactly one collection. Then *algorithm, when given, receives a new algorithm
	// on it, owned by the caller; otherwise *algorithm is left untouched.
	static bool createCompatible(DataList data, Algorithm** algorithm);

	explicit InspectStyleSheetsAlgorithm(AnatomicalStructureCollection& collection);
	~InspectStyleSheetsAlgorithm() override;

	// Configures the display options with the block (sheets only when it holds "StyleSheets"
	// sub-blocks, parameters only those it names; see ASCDisplayOptions::configure).
	void configure(const Properties* properties) override;
	// The display options' configuration without its plain parameters: the sheet blocks.
	void configuration(Properties* properties) const override;
	// Nothing to compute: no output, the status stays as it is.
	void compute() override;

	// The inspected collection; null once it was deleted.
	AnatomicalStructureCollection* collection() const { return m_collection; }
	// The collection's display options, created when it has none; null without a collection.
	ASCDisplayOptions* displayOptions() const;

private:
	AnatomicalStructureCollection* m_collection;
};

}
