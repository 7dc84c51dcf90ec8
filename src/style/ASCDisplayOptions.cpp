#include "style/ASCDisplayOptions.h"

#include "collections/AnatomicalStructureCollection.h"
#include "collections/GenericASC.h"
#include "model/AnatomicalStructure.h"
#include "style/MatchedRulesCache.h"

#include "host/core/DataComponentList.h"
#include "host/core/Log.h"
#include "host/core/PropertiesIO.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Talvenor {

namespace {

using AnatomyPlugin::ContentType;
using StyleRule = ASCDisplayOptions::StyleRule;

template <class Store>
const Properties* entryAttributes(const Store& store, const std::string& key)
{
	if (!store.has(key))
		return nullptr;
	return &store[key].attributes();
}

// The attributes of the item stored under the key in the store of the content type, or null.
const Properties* itemAttributesOf(const AnatomicalStructure& structure, ContentType type, const std::string& key)
{
	switch (type)
	{
	case ContentType::Meshes:
		return entryAttributes(structure.meshes(), key);
	case ContentType::PointClouds:
		return entryAttributes(structure.pointClouds(), key);
	case ContentType::Keypoints:
		return entryAttributes(structure.keypoints(), key);
	case ContentType::Splines:
		return entryAttributes(structure.splines(), key);
	case ContentType::Images:
		return entryAttributes(structure.images(), key);
	case ContentType::Planes:
		return entryAttributes(structure.planes(), key);
	case ContentType::Graphs:
		return entryAttributes(structure.graphs(), key);
	case ContentType::Deformations:
		return entryAttributes(structure.deformations(), key);
	default:
		return nullptr;
	}
}

// Attributes are read in place rather than copied: nothing below changes them.
Properties combinedStylesImpl(AnatomyPlugin::MatchedRulesCache& matchedRules, const std::vector<const StyleRule*>& rules,
	const AnatomicalStructure* structure, const std::string& identifier, ContentType type, const std::string& key,
	const std::optional<std::set<std::string>>& pseudoClasses)
{
	static const Properties noAttributes;
	static const std::set<std::string> noPseudoClasses;
	const Properties* itemAttributes = structure ? itemAttributesOf(*structure, type, key) : nullptr;
	const Properties& structureAttributes = structure ? structure->attributes() : noAttributes;
	const auto matching = matchedRules.filter(rules, identifier, structureAttributes, type, key,
		itemAttributes ? *itemAttributes : noAttributes, pseudoClasses ? *pseudoClasses : noPseudoClasses);
	if (itemAttributes)
		return StyleRule::combine(matching, std::cref(*itemAttributes));
	return StyleRule::combine(matching);
}

// A generic collection carries display options. A new collection's display parameters say what
// its sheets show; a component it already holds keeps its own.
void attachToCollection(DataComponentList& components)
{
	const bool created = components.get<ASCDisplayOptions>() == nullptr;
	ASCDisplayOptions& options = components.getOrCreate<ASCDisplayOptions>();
	if (created)
		options.takeParametersFromSheets();
}

[[maybe_unused]] const bool g_attachedToCollections = (GenericASC::setDisplayOptionsAttacher(&attachToCollection), true);

}

ASCDisplayOptions::ASCDisplayOptions()
	: m_matchedRules(std::make_unique<AnatomyPlugin::MatchedRulesCache>())
{
	for (ParameterBase* parameter : parameters())
		if (parameter != &styleSheets)
			parameter->setRecordDefault(true);
	initDefaultStyles();
	setUpDisplayParameters();
}

ASCDisplayOptions::ASCDisplayOptions(const ASCDisplayOptions& other)
	: ASCDisplayOptions()
{
	*this = other;
}

ASCDisplayOptions& ASCDisplayOptions::operator=(const ASCDisplayOptions& other)
{
	if (this == &other)
		return *this;
	{
		// The source's sheets and parameters are taken as they are: neither mirroring direction
		// may rewrite one from the other, or the copy would differ from its source wherever the
		// source's parameters and sheets disagree.
		SignalBlocker quiet(signalParametersChanged);
		std::vector<std::unique_ptr<SignalBlocker>> noMirroring;
		for (const ParameterBase* parameter : parameters())
			noMirroring.push_back(std::make_unique<SignalBlocker>(parameter->signalValueChanged, m_mirroring));
		styleSheets = other.styleSheets;
		meshRenderMode = other.meshRenderMode;
		meshMaterialMode = other.meshMaterialMode;
		drawMeshCrossSections = other.drawMeshCrossSections;
		meshAlpha = other.meshAlpha;
		showLabels = other.showLabels;
		showDebugLabels = other.showDebugLabels;
		showImages = other.showImages;
		showSplines = other.showSplines;
		showPointclouds = other.showPointclouds;
		pointcloudMaterialMode = other.pointcloudMaterialMode;
		showPlanes = other.showPlanes;
		graphRenderMode = other.graphRenderMode;
	}
	signalParametersChanged.emitSignal();
	return *this;
}

ASCDisplayOptions::~ASCDisplayOptions() = default;

bool ASCDisplayOptions::operator==(const ASCDisplayOptions& other) const
{
	return meshRenderMode.value() == other.meshRenderMode.value() && meshMaterialMode.value() == other.meshMaterialMode.value()
		&& drawMeshCrossSections.value() == other.drawMeshCrossSections.value() && meshAlpha.value() == other.meshAlpha.value()
		&& showImages.value() == other.showImages.value() && showSplines.value() == other.showSplines.value()
		&& showPointclouds.value() == other.showPointclouds.value()
		&& pointcloudMaterialMode.value() == other.pointcloudMaterialMode.value() && showPlanes.value() == other.showPlanes.value()
		&& graphRenderMode.value() == other.graphRenderMode.value();
}

std::string ASCDisplayOptions::id() const
{
	return "ASCDisplayOptions";
}

void ASCDisplayOptions::configure(const Properties* properties)
{
	// Stored sheets may repeat a fault for every rule they hold: each kind is said once.
	const Log::Repeats repeats;
	{
		SignalBlocker quiet(signalParametersChanged);
		const bool withSheets = properties && !properties->subPropertiesAll(styleSheets.name()).empty();
		if (withSheets)
		{
			// Stored sheets and stored parameters were written together, as one state. Mirroring the
			// parameters forward would let them rewrite the very sheets they were stored with (the
			// parameters of a new component do not say everything its built-in sheets say), so both
			// are taken as stored and the parameters are then read from the sheets once.
			std::vector<std::unique_ptr<SignalBlocker>> noMirroring;
			for (const ParameterBase* parameter : parameters())
				noMirroring.push_back(std::make_unique<SignalBlocker>(parameter->signalValueChanged, m_mirroring));
			// A sheet stored again alike, as often as the list is long, would be built each time.
			// Sheets apply in order, so of sheets alike the last decides everything the earlier ones
			// would: only it is read, at its place, and each such sheet is named in a warning.
			// Sheets are compared whole, by their written form, only where their names are alike.
			const std::vector<const Properties*> stored = properties->subPropertiesAll(styleSheets.name());
			std::unordered_map<std::string, std::size_t> named;
			for (const Properties* sheet : stored)
				++named[sheet->param<std::string>("name").value_or("")];
			std::vector<std::string> forms(stored.size());
			std::unordered_map<std::string, std::size_t> lastOf;
			std::unordered_map<std::string, std::size_t> times;
			bool alike = false;
			for (std::size_t i = 0; i < stored.size(); ++i)
				if (named.at(stored[i]->param<std::string>("name").value_or("")) > 1)
				{
					forms[i] = PropertiesIO::toJSONString(*stored[i], -1);
					lastOf[forms[i]] = i;
					alike = ++times[forms[i]] > 1 || alike;
				}
			std::size_t index = 0;
			const auto readOnce = [&](const Properties& sheet) {
				const std::size_t i = index++;
				if (forms[i].empty())
					return true;
				if (lastOf.at(forms[i]) != i)
					return false;
				if (const std::size_t n = times.at(forms[i]); n > 1)
				{
					const std::string name = "\"" + sheet.param<std::string>("name").value_or("") + "\"";
					const std::string count = std::to_string(n) + " times";
					Log::repeated(Log::Warning, "", "stored alike", "Reading the style sheet " + name + " once: it is stored " + count + " alike, the last is kept",
						name + " (" + count + ")");
				}
				return true;
			};
			styleSheets.configure(properties, alike ? std::function<bool(const Properties&)>(readOnce) : std::function<bool(const Properties&)>());
			for (ParameterBase* parameter : parameters())
				if (parameter != &styleSheets)
					parameter->configure(properties);
		}
		else if (properties)
		{
			// Without sheets the parameters are all there is: they are mirrored into the sheets held.
			for (ParameterBase* parameter : parameters())
				if (parameter != &styleSheets)
					parameter->configure(properties);
		}
		if (withSheets)
			readParametersFromSheets();
	}
	signalParametersChanged.emitSignal();
}

void ASCDisplayOptions::configuration(Properties* properties) const
{
	if (!properties)
		return;
	Configurable::configuration(properties);
	properties->setParam("version", "1.0");
	properties->setParamAttributes("version", {{"hidden", "true"}});
}

std::vector<const StyleRule*> ASCDisplayOptions::allStyles() const
{
	std::size_t count = 0;
	for (const StyleSheet& sheet : styleSheets)
		if (sheet.enabled.value())
			count += sheet.styleRules.size();
	std::vector<const StyleRule*> rules;
	rules.reserve(count);
	for (const StyleSheet& sheet : styleSheets)
		if (sheet.enabled.value())
			for (const StyleRule& rule : sheet.styleRules)
				rules.push_back(&rule);
	return rules;
}

Properties ASCDisplayOptions::combinedStyles(const AnatomicalStructureCollection& collection, const std::string& identifier,
	AnatomyPlugin::ContentType type, const std::string& key, const std::optional<std::set<std::string>>& pseudoClasses) const
{
	return combinedStylesImpl(
		*m_matchedRules, allStyles(), collection.anatomicalStructureByIdentifier(identifier), identifier, type, key, pseudoClasses);
}

Properties ASCDisplayOptions::combinedStyles(const AnatomicalStructure& structure, AnatomyPlugin::ContentType type, const std::string& key,
	const std::optional<std::set<std::string>>& pseudoClasses) const
{
	return combinedStylesImpl(*m_matchedRules, allStyles(), &structure, structure.identifier(), type, key, pseudoClasses);
}

Properties ASCDisplayOptions::combinedStyles(const AnatomicalStructure& structure, AnatomyPlugin::ContentType type, const std::string& key,
	const Properties& itemAttributes, const std::set<std::string>& pseudoClasses) const
{
	const auto matching = m_matchedRules->filter(allStyles(), structure.identifier(), structure.attributes(), type, key,
		itemAttributes, pseudoClasses);
	return StyleRule::combine(matching, std::cref(itemAttributes));
}

ASCDisplayOptions::StyleSheet& ASCDisplayOptions::getOrAppendStyleSheet(const std::string& name)
{
	for (StyleSheet& sheet : styleSheets)
		if (sheet.name.value() == name)
			return sheet;
	return styleSheets.append(StyleSheet(name));
}

const ASCDisplayOptions::StyleSheet* ASCDisplayOptions::styleSheet(const std::string& name) const
{
	for (const StyleSheet& sheet : styleSheets)
		if (sheet.name.value() == name)
			return &sheet;
	return nullptr;
}

void ASCDisplayOptions::removeStyleSheetsByName(const std::string& name)
{
	const std::size_t count = styleSheets.size();
	for (std::size_t removed = 0; removed < count; ++removed)
	{
		std::size_t index = 0;
		while (index < styleSheets.size() && styleSheets[index].name.value() != name)
			++index;
		if (index == styleSheets.size())
			return;
		styleSheets.erase(index);
	}
}

}
