// The host's list of annotations, each attached to a data item (or to none). Owns the
// annotations; keeps them in the order they were added.
#pragma once

#include "host/core/InteractiveObject.h"
#include "host/core/Signal.h"
#include "host/core/Utils.h"

#include <memory>
#include <vector>

namespace Talvenor {

class Data;

class AnnotationModel : private Utils::NotCopyable
{
public:
	AnnotationModel();
	~AnnotationModel();

	// Takes the annotation and attaches it to the data item (none for null) at the position
	// among that item's annotations (-1: last). Null is refused (null result).
	InteractiveObject* add(std::unique_ptr<InteractiveObject> annotation, const Data* parent, int index = -1);
	// Destroys the annotation; false when it is not listed here.
	bool remove(InteractiveObject* annotation);

	// The annotations attached to the data item (to none for null), in order. The stand-in has no
	// nested annotations, so `recursive` changes nothing.
	std::vector<InteractiveObject*> getAnnotations(const Data* parent, bool recursive = true) const;
	int size() const { return static_cast<int>(m_entries.size()); }

	Signal<InteractiveObject*> signalAnnotationAdded;
	// Emitted before the annotation is destroyed.
	Signal<InteractiveObject*> signalAnnotationRemoved;

private:
	struct Entry
	{
		std::unique_ptr<InteractiveObject> annotation;
		const Data* parent;
	};
	std::vector<Entry> m_entries;
};

}
