#include "toolbox/CompareASCAlgorithm.h"

#include "collections/AnatomicalStructureCollection.h"
#include "style/ASCDisplayOptions.h"
#include "style/Selector.h"
#include "style/StyleSheet.h"

#include "host/core/DataComponentList.h"
#include "host/core/DataList.h"
#include "host/core/Properties.h"

#include <fmt/format.h>

namespace Talvenor {

using AnatomyPlugin::operator""_sel;

namespace {

// The relative alpha change that fades by `fade` percent, as the cascade reads it: "-50.000000%"
// for 50. The sign belongs to the number: a blending of -0 gives a fade of -0, which is no fade
// and is written as 0 ("-0.000000%"), never as a doubled sign; a fade below 0 (a blending out of
// its range) reads back as the increase it is.
std::string alphaReduction(double fade)
{
	const double reduction = fade == 0.0 ? 0.0 : fade;
	return fmt::format("{:f}%", -reduction);
}

}

CompareASCAlgorithm::CompareASCAlgorithm(AnatomicalStructureCollection& first, AnatomicalStructureCollection& second)
	: m_first(&first)
	, m_second(&second)
{
	p_blending.setAttribute("withSlider", "true");
	p_blending.setAttribute("step", "0.01");
	p_blending.setAttribute("min", "0.0");
	p_blending.setAttribute("max", "1.0");
	for (Parameter<Eigen::Vector4d>* colour : {&p_firstColor, &p_secondColor})
	{
		colour->setAttribute("type", "reduced");
		colour->setType(7);
	}
	first.signalDataDeleted.connect(&m_inputGuard, [this](const Data*) { m_first = nullptr; });
	second.signalDataDeleted.connect(&m_inputGuard, [this](const Data*) { m_second = nullptr; });
	for (ParameterBase* parameter : std::initializer_list<ParameterBase*>{&p_firstColor, &p_secondColor, &p_blending})
		parameter->signalValueChanged.connect(this, [this] { updateSheets(); });
	updateSheets();
}

CompareASCAlgorithm::~CompareASCAlgorithm()
{
	for (AnatomicalStructureCollection* collection : {m_first, m_second})
		if (collection)
			collection->components().getOrCreate<ASCDisplayOptions>().removeStyleSheetsByName(sheetName);
}

bool CompareASCAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() != 2)
		return false;
	auto* first = dynamic_cast<AnatomicalStructureCollection*>(data[0]);
	auto* second = dynamic_cast<AnatomicalStructureCollection*>(data[1]);
	if (!first || !second)
		return false;
	if (out)
		*out = new CompareASCAlgorithm(*first, *second);
	return true;
}

void CompareASCAlgorithm::updateSheets()
{
	const double blending = p_blending.value();
	const std::pair<AnatomicalStructureCollection*, std::pair<Eigen::Vector4d, double>> sides[] = {
		{m_first, {p_firstColor.value(), 100.0 * blending}},
		{m_second, {p_secondColor.value(), (1.0 - blending) * 100.0}},
	};
	for (const auto& [collection, style] : sides)
	{
		if (!collection)
			continue;
		const auto& [colour, fade] = style;
		auto& sheet = collection->components().getOrCreate<ASCDisplayOptions>().getOrAppendStyleSheet(sheetName);
		sheet.appendOrModify("*"_sel, [&, colour = colour, fade = fade](Properties& declarations) {
			declarations.setParam("allow_object_attributes_override", "false");
			declarations.setParam("color", colour);
			declarations.setParam("alpha", alphaReduction(fade));
		});
	}
}

}
