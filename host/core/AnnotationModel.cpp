/*
 * Keeps the annotations of all parents in one flat list, where a position given to add() counts
 * only entries of the same parent. An addition is announced after the insertion and a removal
 * before the erasure, so the annotation is listed when either signal starts. Handlers may change
 * the list.
 */
#include "host/core/AnnotationModel.h"

#include <algorithm>

namespace Talvenor {

InteractiveObject::InteractiveObject() = default;
InteractiveObject::~InteractiveObject() = default;

AnnotationModel::AnnotationModel() = default;

AnnotationModel::~AnnotationModel()
{
	// Annotations may refer to each other's data; none is announced on the way out.
	while (!m_entries.empty())
		m_entries.pop_back();
}

InteractiveObject* AnnotationModel::add(std::unique_ptr<InteractiveObject> annotation, const Data* parent, int index)
{
	if (!annotation)
		return nullptr;
	InteractiveObject* added = annotation.get();
	auto position = m_entries.end();
	if (index >= 0)
	{
		int seen = 0;
		// With entries A1, B1, A2 and index 1 for parent A, the loop stops at A2 and the new entry
		// goes before it. An index beyond the parent's entries leaves the position at the end of
		// the list.
		for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
			if (it->parent == parent && seen++ == index)
			{
				position = it;
				break;
			}
	}
	m_entries.insert(position, Entry{std::move(annotation), parent});
	signalAnnotationAdded.emitSignal(added);
	return added;
}

bool AnnotationModel::remove(InteractiveObject* annotation)
{
	auto it = std::find_if(m_entries.begin(), m_entries.end(), [annotation](const Entry& entry) {
		return entry.annotation.get() == annotation;
	});
	if (!annotation || it == m_entries.end())
		return false;
	signalAnnotationRemoved.emitSignal(annotation);
	// The list may have changed during the signal.
	it = std::find_if(m_entries.begin(), m_entries.end(), [annotation](const Entry& entry) {
		return entry.annotation.get() == annotation;
	});
	// A handler has already taken it out, so the removal counts as done.
	if (it == m_entries.end())
		return true;
	// Moved out first, so the annotation is destroyed on return, when its entry has already left
	// the list.
	std::unique_ptr<InteractiveObject> gone = std::move(it->annotation);
	m_entries.erase(it);
	return true;
}

std::vector<InteractiveObject*> AnnotationModel::getAnnotations(const Data* parent, bool) const
{
	std::vector<InteractiveObject*> result;
	for (const Entry& entry : m_entries)
		if (entry.parent == parent)
			result.push_back(entry.annotation.get());
	return result;
}

}
