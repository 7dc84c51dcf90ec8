/*
 * Owns a list of structures and keeps them tied to a common frame. Beside each structure the list
 * stores its pose relative to the collection, so that frame * relative pose gives the structure's
 * world pose. Adding a structure computes that pose, and setMatrix either moves the structures
 * along or recomputes the poses so that they stay put. m_held mirrors the pointers in the list and
 * lets both add methods recognise a structure that is already owned; code that changes the list
 * must update both.
 */
#include "collections/GenericASC.h"

#include "collections/GenericAnatomicalStructure.h"
#include "model/TransformHelpers.h"

#include "host/core/DataComponentList.h"
#include "host/core/Log.h"
#include "host/core/MatrixUtils.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/LU>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace Talvenor {

namespace {

const char* const kGenericASCCategory = "AnatomyPlugin.GenericASC";

// Constant-initialised: set before any collection is made, whatever order the library's units
// start in.
GenericASC::DisplayOptionsAttacher g_displayOptionsAttacher = nullptr;

}

GenericASC::GenericASC(bool is2D)
	: AnatomicalStructureCollection(is2D)
{
	setName("Anatomical Structures");
	// The attacher must be installed before a collection is made; nothing here attaches options to
	// earlier ones.
	attachDisplayOptions();
}

GenericASC::GenericASC(const SharedImageSet& imageSet)
	: GenericASC(false)
{
	m_imageSetBounds = imageSet.bounds();
}

GenericASC::~GenericASC()
{
	// Structures are destroyed while the list still has all its slots. Code that runs during their
	// destruction and searches the list meets null slots, not a container that is being torn down.
	for (SynchronizedAnatomicalStructure& element : m_structures)
		element.structure.reset();
	m_structures.clear();
	m_held.clear();
}

void GenericASC::setDisplayOptionsAttacher(DisplayOptionsAttacher attacher)
{
	g_displayOptionsAttacher = attacher;
}

void GenericASC::attachDisplayOptions()
{
	if (g_displayOptionsAttacher)
		g_displayOptionsAttacher(components());
}

std::string GenericASC::describe() const
{
	const int f = focus();
	// Tested here because anatomicalStructure throws for an index outside the list.
	if (f < 0 || f >= numAnatomicalStructures())
		return "AnatomicalStructureCollection";
	return "AnatomicalStructureCollection with focus " + anatomicalStructure(f)->describe();
}

std::string GenericASC::identifier() const
{
	return "GenericASC";
}

std::string GenericASC::serializationID() const
{
	return "talvenor.GenericASC";
}

int GenericASC::kind() const
{
	return KindUnknown;
}

void GenericASC::setMatrixToWorld(const Eigen::Matrix4d& matrix, bool moveStructures)
{
	setMatrix(matrix, moveStructures);
}

std::unique_ptr<AnatomicalStructure> GenericASC::construct() const
{
	return std::make_unique<GenericASC>(false);
}

std::unique_ptr<AnatomicalStructure> GenericASC::cloneImpl() const
{
	std::unique_ptr<AnatomicalStructure> clone = AnatomicalStructure::cloneImpl();
	auto* copy = dynamic_cast<GenericASC*>(clone.get());
	if (!copy)
		return clone;
	copy->AnatomicalStructure::setMatrixToWorld(matrixToWorld(), true);
	// Copies are added in list order, so an index means the same structure in both collections.
	// Going through addAnatomicalStructure also fills the copy's own m_held and relative poses.
	for (const SynchronizedAnatomicalStructure& element : m_structures)
		copy->addAnatomicalStructure(element.structure->identifier(), element.structure->cloneImpl());
	copy->components().assign(components());
	copy->m_imageSetBounds = m_imageSetBounds;
	return clone;
}

int GenericASC::numAnatomicalStructures() const
{
	return static_cast<int>(m_structures.size());
}

const AnatomicalStructure* GenericASC::anatomicalStructure(int index) const
{
	if (index < 0 || index >= numAnatomicalStructures())
		throw std::out_of_range("Index" + std::to_string(index) + "is out of range");
	return m_structures[static_cast<std::size_t>(index)].structure.get();
}

AnatomicalStructure* GenericASC::anatomicalStructure(int index)
{
	// as_const picks the const overload; without it this method would call itself without end. The
	// cast only gives back the access that the non-const collection already had.
	return const_cast<AnatomicalStructure*>(std::as_const(*this).anatomicalStructure(index));
}

int GenericASC::anatomicalStructureIndex(const AnatomicalStructure* structure) const
{
	for (std::size_t i = 0; i < m_structures.size(); ++i)
		if (m_structures[i].structure.get() == structure)
			return static_cast<int>(i);
	return -1;
}

Geometry::AlignedBox GenericASC::bounds() const
{
	// Starts from the image set's box, so the result covers that area even when the structures are
	// smaller.
	Geometry::AlignedBox box = m_imageSetBounds;
	box.addBox(AnatomicalStructureCollection::bounds());
	return box;
}

bool GenericASC::isHeld(const AnatomicalStructure* structure) const
{
	// The collection's own record of its list, not the overridable index lookup: a wrong answer
	// here would release a structure that nobody owns.
	return structure == this || m_held.count(structure) != 0;
}

void GenericASC::addAnatomicalStructure(const std::string& identifier, std::unique_ptr<AnatomicalStructure> structure)
{
	if (!structure)
	{
		Log::error(kGenericASCCategory, "Refusing to add a null structure");
		return;
	}
	if (isHeld(structure.get()))
	{
		// Already owned here: destroying it with the argument would leave the list dangling.
		(void)structure.release();
		Log::error(kGenericASCCategory, "Refusing to add a structure that this collection already holds");
		return;
	}
	// Only generic structures take the given identifier; other types keep reporting their own.
	if (auto* generic = dynamic_cast<GenericAnatomicalStructure*>(structure.get()))
		generic->setIdentifier(identifier);
	// With the frame at x = 10 and the structure at x = 15, the relative pose is 5; moving the
	// frame to 20 later puts the structure at 25. This needs a frame with an inverse, which
	// setMatrix insists on.
	const Eigen::Matrix4d relativePose = Data::matrix().inverse() * structure->matrixToWorld();
	AnatomicalStructure* added = structure.get();
	// Recorded before the list grows: should push_back throw, the handler takes the record back,
	// so list and record agree in either case.
	m_held.insert(added);
	try
	{
		m_structures.push_back({std::move(structure), relativePose});
	}
	catch (...)
	{
		m_held.erase(added);
		throw;
	}
	// Sent last, when listeners can already find the structure by index.
	signalAnatomicalStructureAdded.emitSignal(added);
}

bool GenericASC::addAnatomicalStructure(std::unique_ptr<AnatomicalStructure> structure)
{
	if (!structure)
	{
		Log::error(kGenericASCCategory, "Refusing to add a null structure");
		return false;
	}
	if (isHeld(structure.get()))
	{
		(void)structure.release();
		Log::error(kGenericASCCategory, "Refusing to add a structure that this collection already holds");
		return false;
	}
	const std::string id = structure->identifier();
	if (dynamic_cast<GenericAnatomicalStructure*>(structure.get()))
	{
		addAnatomicalStructure(id, std::move(structure));
		return true;
	}

	// Other types are converted: their content moves into a new generic structure and the original
	// object is destroyed with the argument. Pointers to the original must not be used after the
	// call.
	auto generic = std::make_unique<GenericAnatomicalStructure>();
	// The pose is set while the new structure is still empty, so there is no content yet that it
	// could shift.
	generic->setMatrixToWorld(structure->matrixToWorld(), false);
	generic->setIdentifier(id);
	generic->meshes() = std::move(structure->meshes());
	generic->pointClouds() = std::move(structure->pointClouds());
	generic->keypoints() = std::move(structure->keypoints());
	generic->splines() = std::move(structure->splines());
	generic->images() = std::move(structure->images());
	generic->planes() = std::move(structure->planes());
	generic->graphs() = std::move(structure->graphs());
	generic->deformations() = std::move(structure->deformations());
	generic->attributes() = structure->attributes();
	addAnatomicalStructure(id, std::move(generic));
	return true;
}

std::unique_ptr<AnatomicalStructure> GenericASC::takeAnatomicalStructure(AnatomicalStructure* structure)
{
	const int index = anatomicalStructureIndex(structure);
	if (index < 0)
		return nullptr;
	// Moved out before the erase, which would otherwise destroy it. The signal then reports a
	// structure that has left the list but is still alive, and it keeps its world pose; only the
	// relative pose is dropped.
	std::unique_ptr<AnatomicalStructure> taken = std::move(m_structures[static_cast<std::size_t>(index)].structure);
	m_structures.erase(m_structures.begin() + index);
	m_held.erase(taken.get());
	signalAnatomicalStructureRemoved.emitSignal(taken.get());
	return taken;
}

void GenericASC::setMatrix(const Eigen::Matrix4d& matrix, bool moveStructures)
{
	if (!MatrixUtils::inversePose(matrix))
	{
		Log::error(kGenericASCCategory, "Refusing a collection frame that is not finite, not affine (last row 0, 0, 0, 1) or has no inverse");
		return;
	}
	// Read before the frame is overwritten, as the image bounds need the step from old to new.
	const Eigen::Matrix4d previous = Data::matrix();
	{
		// Both signals stay silent until this block ends, so listeners do not see a frame that has
		// changed while the members have not. Each is then sent once below.
		SignalBlocker dataBlocker(signalMatrixToWorldChanged);
		SignalBlocker structureBlocker(signalMatrixChanged);
		Data::setMatrix(matrix);
		AnatomicalStructure::setMatrixToWorld(matrix, moveStructures);
		if (moveStructures)
		{
			for (SynchronizedAnatomicalStructure& element : m_structures)
				TransformHelpers::localToWorld(element.relativePose, &matrix, *element.structure);
			// Applies only the change of frame: from x = 10 to x = 20 the box shifts by 10.
			m_imageSetBounds = m_imageSetBounds.transformed(matrix * previous.inverse());
		}
		else
		{
			// The structures stay where they are, so their relative poses change: with a structure
			// at x = 15 and the frame going from 10 to 20, the pose goes from 5 to -5. The image
			// bounds stay as well.
			const Eigen::Matrix4d inverse = matrix.inverse();
			for (SynchronizedAnatomicalStructure& element : m_structures)
				element.relativePose = inverse * element.structure->matrixToWorld();
		}
	}
	signalMatrixChanged.emitSignal();
	signalMatrixToWorldChanged.emitSignal(this);
}

void GenericASC::setMatrix(const Eigen::Matrix4d& matrix)
{
	setMatrix(matrix, true);
}

}
