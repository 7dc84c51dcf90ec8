// The floating box in which the structure menu's "Inspect properties" shows and edits the
// attributes of one structure.
//
// The box edits only the structure it shows: it is bound when "Inspect properties" is chosen,
// and hidden and unbound when that structure leaves its collection, is destroyed, or the
// collection goes.
#pragma once

#include "collection_editor/StructureMenuEntry.h"

#include "host/core/Signal.h"

#include <QMetaObject>
#include <QPoint>

#include <memory>

namespace Talvenor {

class ExpandableGroupBox;
class PropertiesWidget;

namespace internal {

class ASPropertiesBox : public SignalReceiver
{
public:
	ASPropertiesBox();
	~ASPropertiesBox() override;
	ASPropertiesBox(const ASPropertiesBox&) = delete;
	ASPropertiesBox& operator=(const ASPropertiesBox&) = delete;

	// The "Inspect properties" entry.
	void viewModifyAttributes(QMenu* menu, AnatomicalStructure& structure, AnatomicalStructureCollection& collection,
							  MainWindowBase* mainWindow);

	ExpandableGroupBox* box() const { return m_box.get(); }
	PropertiesWidget* widget() const;
	// The structure whose attributes the box edits, or null.
	AnatomicalStructure* inspected() const { return m_structure; }

private:
	void inspect(AnatomicalStructure& structure, AnatomicalStructureCollection& collection, const QPoint& position);
	void unbind();

	std::unique_ptr<ExpandableGroupBox> m_box;
	QMetaObject::Connection m_connection;
	AnatomicalStructure* m_structure = nullptr;
	AnatomicalStructureCollection* m_collection = nullptr;
};

}

}
