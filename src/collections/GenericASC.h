// The concrete collection: owns its structures in a list and records each one's pose relative to
// the collection frame, so that the collection can be moved as a whole (structures follow) or
// re-anchored (structures stay where they are). The host data matrix is kept equal to the
// collection frame.
//
// A relative pose is recorded when the structure is added and whenever setMatrix(M, false) runs;
// changing a structure's own frame directly does not update it, so the next setMatrix(M, true)
// puts the structure back at M times its recorded pose. Structures that are not
// GenericAnatomicalStructure are converted on the way in. A collection made from an image set
// also reports that set's box among its bounds; the box follows the frame when the collection
// moves with its structures.
#pragma once

#include "collections/AnatomicalStructureCollection.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace Talvenor {

class DataComponentList;
class SharedImageSet;

class GenericASC : public AnatomicalStructureCollection
{
public:
	struct SynchronizedAnatomicalStructure
	{
		std::unique_ptr<AnatomicalStructure> structure;
		// inverse(collection frame) * structure frame, when last recorded.
		Eigen::Matrix4d relativePose;
	};

	explicit GenericASC(bool is2D = false);
	// An empty 3-D collection whose bounds include the image set's box; the set is not kept.
	explicit GenericASC(const SharedImageSet& imageSet);
	// Destroys the structures in list order; no removal signal is emitted.
	~GenericASC() override;

	// "AnatomicalStructureCollection", followed by " with focus " and the focused structure's
	// description while the focus is a valid index.
	std::string describe() const override;
	std::string identifier() const override;
	std::string serializationID() const override;
	int kind() const override;

	// Same as setMatrix(matrix, moveStructures).
	void setMatrixToWorld(const Eigen::Matrix4d& matrix, bool moveStructures) override;
	using Data::setMatrixToWorld;

	std::unique_ptr<AnatomicalStructure> construct() const override;
	// Deep copy of the collection-level content, the structures (in order, same identifiers and
	// frames), the data components and the image-set box; name, selection, focus and the
	// children setting are not copied, and the copy is 3-D.
	std::unique_ptr<AnatomicalStructure> cloneImpl() const override;

	int numAnatomicalStructures() const override;
	// Throws std::out_of_range ("Index<i>is out of range") outside 0..numAnatomicalStructures()-1.
	const AnatomicalStructure* anatomicalStructure(int index) const override;
	AnatomicalStructure* anatomicalStructure(int index) override;
	int anatomicalStructureIndex(const AnatomicalStructure* structure) const override;

	// The image-set box together with the collection's content bounds.
	Geometry::AlignedBox bounds() const override;
	using AnatomicalStructureCollection::bounds;

	// Appends the structure and emits signalAnatomicalStructureAdded. A GenericAnatomicalStructure
	// takes the given identifier; other types keep their own. Null, this collection and a
	// structure it already holds are refused (level 4, "AnatomyPlugin.GenericASC").
	void addAnatomicalStructure(const std::string& identifier, std::unique_ptr<AnatomicalStructure> structure);
	// Adds a GenericAnatomicalStructure as it is; another type is converted into one with the
	// same frame, identifier, content (moved out of it) and attributes. False when refused.
	bool addAnatomicalStructure(std::unique_ptr<AnatomicalStructure> structure) override;
	// Removes the structure from the list and emits signalAnatomicalStructureRemoved; null and
	// no signal when it is not held.
	std::unique_ptr<AnatomicalStructure> takeAnatomicalStructure(AnatomicalStructure* structure) override;

	// Sets the collection frame (and the host data matrix). With moveStructures each structure is
	// placed at matrix times its relative pose, content carried along; otherwise the structures
	// stay and their relative poses are recorded anew. The collection's signalMatrixChanged and
	// then signalMatrixToWorldChanged are emitted once, after every structure is updated. A matrix
	// that is not finite or has no inverse is refused (level 4) and changes nothing.
	void setMatrix(const Eigen::Matrix4d& matrix, bool moveStructures);
	// setMatrix(matrix, true).
	void setMatrix(const Eigen::Matrix4d& matrix) override;

	// Attaches a new collection's display-options data component to its components. The display
	// options live in a layer above the collections, which sets this when the library is loaded;
	// until then a new collection has none.
	using DisplayOptionsAttacher = void (*)(DataComponentList& components);
	static void setDisplayOptionsAttacher(DisplayOptionsAttacher attacher);

private:
	// The one place where the collection's display-options data component is attached.
	void attachDisplayOptions();
	bool isHeld(const AnatomicalStructure* structure) const;

	std::vector<SynchronizedAnatomicalStructure> m_structures;
	// The structures of m_structures, to tell a held one without a walk over the list: adding
	// many structures one by one would otherwise take time growing with the square of their
	// number.
	std::unordered_set<const AnatomicalStructure*> m_held;
	Geometry::AlignedBox m_imageSetBounds;
};

}
