// The display options of a collection: the data component holding the ordered list of style sheets
// that decide how every stored item is drawn, and twelve simple display parameters.
//
// Styling: allStyles() lists the rules of the enabled sheets, sheets in list order and rules in
// sheet order; combinedStyles() keeps the rules that match one item and combines them, the later
// rule winning. A new component holds the five built-in sheets (BuiltInStyleSheets.h).
//
// Change chain: an edit of a rule is re-announced by its sheet, by the sheet list
// (styleSheets.signalValueChanged) and by the component (signalParametersChanged). configure()
// announces the component's change exactly once.
//
// Mirroring: every change of a display parameter is written into fixed rules of the sheet
// "Default Values" (for showImages also of "Talvenor System Selection behavior"), and every change
// of the sheet list is read back from those rules into the parameters. Each direction suppresses
// the other while it writes, so one edit never echoes.
//
// Configuration: one "StyleSheets" sub-block per sheet, the twelve parameters (enumerations by
// number), and "version" "1.0" marked hidden. A block holding any "StyleSheets" sub-block
// replaces all sheets; one without keeps them; parameters absent from a block keep their values.
// A block with sheets is loaded as the one state it was saved as: its parameters do not rewrite
// its sheets, and where they contradict them (a hand edit), the sheets win. A block without sheets
// mirrors its parameters into the sheets held.
//
// Copies (copy constructor, assignment, clone, assign) are exact: they take the other
// component's sheets (an empty list included) and parameter values as they are, without
// mirroring. Pointers to sheets and rules stay valid only until the list or that sheet next
// changes.
#pragma once

#include "model/ContentType.h"
#include "style/DisplayEnumParameter.h"
#include "style/StyleSheet.h"

#include "host/core/DataComponent.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/core/Signal.h"
#include "host/core/SubPropertyList.h"
#include "host/core/Utils.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlPointCloud.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Talvenor {

namespace AnatomyPlugin {
class MatchedRulesCache;
}

class AnatomicalStructure;
class AnatomicalStructureCollection;

class ASCDisplayOptions
	: public DataComponent<ASCDisplayOptions>
	, public SignalReceiver
	, public Utils::NotCopyable
{
public:
	using StyleSheet = AnatomyPlugin::StyleSheet;
	using StyleRule = AnatomyPlugin::StyleSheet::StyleRule;

	enum class ImageDisplayMode : std::int32_t
	{
		None = 0,
		Focus = 1,
		All = 2,
		Other = 3
	};

	enum class GraphRenderMode : std::int32_t
	{
		None = 0,
		CurveEdges = 1,
		DiameterEdges = 2,
		Other = 3
	};

	// The built-in sheets, every parameter at its default, mirroring connected.
	ASCDisplayOptions();
	ASCDisplayOptions(const ASCDisplayOptions& other);
	// Sets the parameters that the mirrored rules determine, as a change of the sheets does, so
	// that they say what the sheets show: a new collection's component starts so, and its first
	// save is what every later load and save writes.
	void takeParametersFromSheets() { readParametersFromSheets(); }
	// Takes the other's sheets and parameter values; announced once.
	ASCDisplayOptions& operator=(const ASCDisplayOptions& other);
	~ASCDisplayOptions() override;

	// Equal when the display parameters other than showLabels and showDebugLabels are equal; the
	// sheets are not compared. A NaN meshAlpha equals nothing.
	bool operator==(const ASCDisplayOptions& other) const;

	// "ASCDisplayOptions".
	std::string id() const override;

	// Sheets first (only when the block holds "StyleSheets" sub-blocks), then each parameter
	// present in the block (mirrored forward only when the block holds no sheets), then, with
	// sheets, the parameters that the mirrored rules determine; then the component's change is
	// announced once, also for a null block.
	void configure(const Properties* properties) override;
	// The sheets, the twelve parameters and "version". A null block does nothing.
	void configuration(Properties* properties) const override;

	// The rules of the enabled sheets, in cascade order; pointers into the sheets.
	std::vector<const StyleRule*> allStyles() const;

	// The combined style of the item stored under `key` in the store of `type` of the structure
	// named `identifier` (which need not exist: rules then match without structure or item
	// attributes). No pseudo-classes given means none.
	Properties combinedStyles(const AnatomicalStructureCollection& collection, const std::string& identifier,
		AnatomyPlugin::ContentType type, const std::string& key, const std::optional<std::set<std::string>>& pseudoClasses) const;
	Properties combinedStyles(const AnatomicalStructure& structure, AnatomyPlugin::ContentType type, const std::string& key,
		const std::optional<std::set<std::string>>& pseudoClasses) const;
	// The same for an item whose attributes the caller already holds (the GL object updates).
	Properties combinedStyles(const AnatomicalStructure& structure, AnatomyPlugin::ContentType type, const std::string& key,
		const Properties& itemAttributes, const std::set<std::string>& pseudoClasses) const;

	// The first sheet of that name; a new, empty, enabled sheet of that name is appended when there
	// is none (announced once).
	StyleSheet& getOrAppendStyleSheet(const std::string& name);
	// The first sheet of that name, or null.
	const StyleSheet* styleSheet(const std::string& name) const;
	// Removes every sheet of that name; one announcement per removed sheet.
	void removeStyleSheetsByName(const std::string& name);

	SubPropertyList<StyleSheet> styleSheets{"StyleSheets", this};

	DisplayEnumParameter<GlMesh::RenderMode3d> meshRenderMode{"meshRenderMode", GlMesh::RenderMode3d::Surface, 4, this};
	DisplayEnumParameter<GlMesh::MaterialMode> meshMaterialMode{"meshMaterialMode", GlMesh::MaterialMode::Uniform, 6, this};
	Parameter<bool> drawMeshCrossSections{"drawMeshCrossSections", false, this};
	Parameter<double> meshAlpha{"meshAlpha", 1.0, this};
	Parameter<bool> showLabels{"showLabels", false, this};
	Parameter<bool> showDebugLabels{"showDebugLabels", false, this};
	DisplayEnumParameter<ImageDisplayMode> showImages{"showImages", ImageDisplayMode::None, 4, this};
	Parameter<bool> showSplines{"showSplines", true, this};
	Parameter<bool> showPointclouds{"showPointclouds", true, this};
	DisplayEnumParameter<GlPointCloud::MaterialMode> pointcloudMaterialMode{"pointcloudMaterialMode", GlPointCloud::MaterialMode::Uniform, 4, this};
	Parameter<bool> showPlanes{"showPlanes", false, this};
	DisplayEnumParameter<GraphRenderMode> graphRenderMode{"graphRenderMode", GraphRenderMode::CurveEdges, 4, this};

private:
	// Appends the five built-in sheets; called once, by the constructor, before any mirroring.
	void initDefaultStyles();
	// Editor labels and hints of the parameters, then the mirroring connections.
	void setUpDisplayParameters();

	// Forward mirroring: edits the rule of `selector` in "Default Values" while the reverse
	// direction is suppressed.
	void writeDefaultValues(const AnatomyPlugin::Selector& selector, const std::function<void(Properties&)>& edit);
	void writeShowImages();
	// Reverse mirroring: reads the mirrored rules and sets the parameters that they determine.
	void readParametersFromSheets();
	// Sets a parameter without running its forward mirroring.
	template <class T>
	void setMirrored(Parameter<T>& parameter, const std::optional<T>& value);

	// The rules matched per item, for combinedStyles; never copied, it checks itself on every use.
	std::unique_ptr<AnatomyPlugin::MatchedRulesCache> m_matchedRules;

	// Receives every mirroring connection; declared last, so it is destroyed first.
	SignalReceiver m_mirroring;
};

}
