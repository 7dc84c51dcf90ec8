/*
 * Ties one parameter to one style sheet of the collection. The constructor connects p_visible to
 * onVisibleChanged, which writes the rule and sets the sheet's enabled flag to the opposite of the
 * parameter; the destructor takes the sheet away. Both the handler and the destructor test
 * m_collection first, because the deletion signal sets it to null.
 */
#include "collection_editor/ASCProjectionAlgorithm.h"

#include "collections/AnatomicalStructureCollection.h"
#include "style/ASCDisplayOptions.h"
#include "style/Selector.h"
#include "style/StyleSheet.h"

#include "host/core/DataComponentList.h"
#include "host/core/DataList.h"
#include "host/image/SharedImageSet.h"

namespace Talvenor {

ASCProjectionAlgorithm::ASCProjectionAlgorithm(AnatomicalStructureCollection* collection, SharedImageSet* xray)
	: m_collection(collection)
	, m_xray(xray)
{
	if (m_collection)
		m_collection->signalAboutToBeDeleted.connect(this, [this]() { m_collection = nullptr; });
	p_visible.signalValueChanged.connect(this, [this]() { onVisibleChanged(); });
	// Runs the handler once by hand, so that the sheet exists before the parameter first changes.
	p_visible.signalValueChanged.emitSignal();
}

ASCProjectionAlgorithm::~ASCProjectionAlgorithm()
{
	if (m_collection)
		m_collection->components().getOrCreate<ASCDisplayOptions>().removeStyleSheetsByName(sheetName);
}

bool ASCProjectionAlgorithm::createCompatible(DataList data, Algorithm** out)
{
	const std::vector<AnatomicalStructureCollection*> collections = data.getAll<AnatomicalStructureCollection>();
	if (collections.size() != 1)
		return false;
	auto* xray = dynamic_cast<SharedImageSet*>(data.getImage(0, 1));
	// The size test shuts out extra items: a collection with two image sets makes 3 and is
	// refused.
	if (!xray || data.size() != 2)
		return false;
	if (out)
		*out = new ASCProjectionAlgorithm(collections.front(), xray);
	return true;
}

void ASCProjectionAlgorithm::compute()
{
}

void ASCProjectionAlgorithm::onVisibleChanged()
{
	if (!m_collection)
		return;
	AnatomyPlugin::StyleSheet& sheet = m_collection->components().getOrCreate<ASCDisplayOptions>().getOrAppendStyleSheet(sheetName);
	sheet.appendOrModify(AnatomyPlugin::Selector::parse("*:projective"),
		[](Properties& declarations) { declarations.setParam("visibility", false); });
	sheet.enabled.setValue(!p_visible.value());
}

}
