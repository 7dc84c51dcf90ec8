// The panel of the projection algorithm: it projects every structure of the collection, and the
// collection's own content, into the first 2-D view of its display, over the algorithm's X-ray
// image set. Projections follow the structures as they come and go, and are restyled (and the
// view repainted) whenever the collection, its selection, its display options or "visible"
// change. Each projection stays in the view it was built for.
//
// The panel itself is the host's standard one: the editor of "visible" and Compute, which changes
// nothing. It starts once; a second init does nothing.
//
// Without a display, a 2-D view, a collection or an X-ray set, init projects nothing (level 3).
// A structure or collection deleted while projected, or the view, drops the projections
// concerned first. GUI thread only.
#pragma once

#include "host/gui/DefaultAlgorithmController.h"

#include <map>
#include <memory>

namespace Talvenor {

class ASCProjectionAlgorithm;
class AnatomicalStructure;
class InteractiveView;
class ProjectedAnatomicalStructure;

class ASCProjectionController : public DefaultAlgorithmController
{
public:
	explicit ASCProjectionController(ASCProjectionAlgorithm* algorithm);
	// The collection's projection first, then the structures'; each leaves its view.
	~ASCProjectionController() override;

	void init() override;

	// The projection of a structure, or null.
	ProjectedAnatomicalStructure* projection(const AnatomicalStructure* structure) const;
	// The projection of the collection's own content, or null before init.
	ProjectedAnatomicalStructure* collectionProjection() const { return m_collectionProjection.get(); }
	std::size_t projectionCount() const { return m_projections.size(); }

private:
	InteractiveView* view() const;
	void project(AnatomicalStructure* structure);
	void onRemoved(AnatomicalStructure* structure);
	void refresh();
	void dropAll();

	ASCProjectionAlgorithm* m_algorithm;
	std::map<const AnatomicalStructure*, std::unique_ptr<ProjectedAnatomicalStructure>> m_projections;
	std::unique_ptr<ProjectedAnatomicalStructure> m_collectionProjection;
};

}
