/*
 * Merges several anatomical collections into one or, given a single collection, joins its
 * structures into spine, ribs, lungs and sacrum groups. compute() works on a receiver: the first
 * input itself when in place, otherwise a clone kept in m_output until takeOutput() moves it out.
 * A group join goes through joinStructures(), which takes the member structures out of the
 * receiver and has joinKVStores() combine their meshes, point clouds and images key by key into
 * the group structure. A failed join sets the status to Error and discards the clone.
 */
#include "toolbox/MergeASCAlgorithm.h"

#include "collections/AnatomicalKeys.h"
#include "collections/AnatomicalStructureCollection.h"
#include "collections/GenericASC.h"
#include "model/AnatomicalStructure.h"
#include "toolbox/SmallUtilities.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/String.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/image/SharedImageSet.h"
#include "host/processing/CombineMeshesAlgorithm.h"
#include "host/processing/CombinePointCloudsAlgorithm.h"
#include "host/processing/GlVolumeCompounding.h"

#include <functional>
#include <map>

namespace Talvenor {

namespace {

const char* const kMergeASCAlgorithmCategory = "Anatomy.MergeASCAlgorithm";
const char* const ribsKey = "Talvenor.Ribs";
const char* const lungsKey = "Talvenor.Lungs";

std::unique_ptr<Mesh> combineMeshes(const std::vector<Mesh*>& meshes)
{
	CombineMeshesAlgorithm combiner(meshes);
	combiner.p_mergeVertices.setValue(false);
	combiner.compute();
	return combiner.takeOutput().extractFirst<Mesh>();
}

std::unique_ptr<PointCloud> combinePointClouds(const std::vector<PointCloud*>& clouds)
{
	CombinePointCloudsAlgorithm combiner(clouds);
	combiner.compute();
	return combiner.takeOutput().extractFirst<PointCloud>();
}

std::unique_ptr<SharedImageSet> combineImages(const std::vector<SharedImageSet*>& images)
{
	GlVolumeCompounding combiner(images);
	combiner.setMode(GlVolumeCompounding::MaximumMode);
	combiner.compute();
	return combiner.takeOutput().extractFirst<SharedImageSet>();
}

// Combines the sources' values key by key into the target; false when a key could not be
// combined (the target's entry under it stays).
template <class T, class Combine>
bool joinKVStores(const std::vector<std::reference_wrapper<KeyValueStore<T>>>& sources, KeyValueStore<T>& target, Combine& combine,
				  const std::string& group)
{
	using V = typename T::element_type;
	struct Group
	{
		// Borrowed pointers: the sources must keep their entries until combine() has run.
		std::vector<V*> values;
		Properties attributes;
	};
	std::map<std::string, Group> groups;
	for (KeyValueStore<T>& source : sources)
		for (auto& [key, entry] : source)
		{
			Group& g = groups[key];
			g.values.push_back(entry.value().get());
			// Overwritten by each source, so the combined entry gets the attributes of the last
			// source that has the key: when L1 and L2 are joined in that order, those of L2.
			g.attributes = entry.attributes();
		}
	bool allCombined = true;
	for (auto& [key, g] : groups)
	{
		std::unique_ptr<V> combined = combine(g.values);
		if (!combined)
		{
			Log::error(kMergeASCAlgorithmCategory, "Could not combine the entries under " + key + " into " + group + "; its entry stays as it was");
			// The remaining keys are still tried; the caller learns of the failure from the
			// result.
			allCombined = false;
			continue;
		}
		target[key].replace(std::move(combined));
		const Properties attributes = g.attributes;
		target[key].modify([&attributes](Properties& into) { into = attributes; });
	}
	return allCombined;
}

// Names the content of a joined structure that the group structure does not receive.
std::string droppedContent(const AnatomicalStructure& structure)
{
	// These are the kinds joinStructures() does not pass on. Three keypoints and one plane give "3
	// keypoints, 1 planes"; a structure with none of the kinds gives an empty text.
	std::vector<std::pair<std::size_t, const char*>> kinds = {
		{structure.keypoints().size(), "keypoints"}, {structure.planes().size(), "planes"}, {structure.splines().size(), "splines"},
		{structure.graphs().size(), "graphs"}, {structure.deformations().size(), "deformations"},
	};
	std::string text;
	for (const auto& [count, name] : kinds)
		if (count > 0)
			text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + name;
	return text;
}

bool joinStructures(AnatomicalStructureCollection& collection, const std::vector<std::string>& identifiers, const std::string& key)
{
	// The members leave the collection before the group is looked up. The identifiers may include
	// the group's own, as for the sacrum; the old group is then one of the sources, and
	// getOrCreate() makes a fresh target instead of returning a structure that is also being read.
	std::vector<std::unique_ptr<AnatomicalStructure>> taken;
	for (const std::string& identifier : identifiers)
		if (AnatomicalStructure* structure = collection.anatomicalStructureByIdentifier(identifier))
			if (auto owned = collection.takeAnatomicalStructure(structure))
				taken.push_back(std::move(owned));
	AnatomicalStructure* group = AnatomyPluginUtils::getOrCreate(collection, key);
	if (!group)
	{
		Log::error(kMergeASCAlgorithmCategory, "The collection refused the group structure " + key);
		// Put the structures back rather than lose them.
		for (auto& structure : taken)
			collection.addAnatomicalStructure(std::move(structure));
		return false;
	}
	std::vector<std::reference_wrapper<KeyValueStore<std::unique_ptr<Mesh>>>> meshes;
	std::vector<std::reference_wrapper<KeyValueStore<std::unique_ptr<PointCloud>>>> clouds;
	std::vector<std::reference_wrapper<KeyValueStore<std::unique_ptr<SharedImageSet>>>> images;
	for (auto& structure : taken)
	{
		meshes.emplace_back(structure->meshes());
		clouds.emplace_back(structure->pointClouds());
		images.emplace_back(structure->images());
	}
	bool ok = joinKVStores(meshes, group->meshes(), combineMeshes, key);
	// The join stands to the left of && so that it runs even after an earlier one failed.
	ok = joinKVStores(clouds, group->pointClouds(), combinePointClouds, key) && ok;
	ok = joinKVStores(images, group->images(), combineImages, key) && ok;
	collection.signalChanged.emitSignal();
	// The taken structures are destroyed on return, so content that was not carried over is named
	// in the log here.
	for (const auto& structure : taken)
	{
		const std::string dropped = droppedContent(*structure);
		if (!dropped.empty())
			Log::warning(kMergeASCAlgorithmCategory, "Joining " + structure->identifier() + " into " + key + " dropped its " + dropped);
	}
	return ok;
}

}

MergeASCAlgorithm::MergeASCAlgorithm(std::vector<AnatomicalStructureCollection*> collections)
	: m_collections(std::move(collections))
{
	// The four group parameters are read only when there is a single collection, so otherwise they
	// are hidden.
	if (m_collections.size() != 1)
		for (ParameterBase* parameter : std::initializer_list<ParameterBase*>{&p_mergeSpine, &p_mergeRibs, &p_mergeLungs, &p_mergeSacrum})
			parameter->setAttribute("hidden", "true");
	for (AnatomicalStructureCollection* collection : m_collections)
		if (collection)
			collection->signalDataDeleted.connect(&m_inputGuard, [this](const Data*) { m_inputDeleted = true; });
}

MergeASCAlgorithm::~MergeASCAlgorithm() = default;

bool MergeASCAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	std::vector<AnatomicalStructureCollection*> collections;
	for (Data* item : data)
		if (auto* collection = dynamic_cast<AnatomicalStructureCollection*>(item))
			collections.push_back(collection);
	if (collections.empty())
		return false;
	// A lone collection must be a GenericASC, while two or more are accepted whatever their type.
	// Items that are not collections are passed over.
	if (collections.size() == 1 && !dynamic_cast<GenericASC*>(collections.front()))
		return false;
	if (out)
		*out = new MergeASCAlgorithm(collections);
	return true;
}

void MergeASCAlgorithm::compute()
{
	if (m_collections.empty())
	{
		Log::error(kMergeASCAlgorithmCategory, "Not enough input data");
		setStatus(Error);
		return;
	}
	if (m_inputDeleted)
	{
		Log::error(kMergeASCAlgorithmCategory, "An input collection was deleted");
		setStatus(Error);
		return;
	}
	AnatomicalStructureCollection* receiver = m_collections.front();
	if (!p_inPlace.value())
	{
		// The merges and joins below alter the receiver, so without p_inPlace they run on a copy.
		m_output = cloneCollection(*m_collections.front());
		if (!m_output)
		{
			Log::error(kMergeASCAlgorithmCategory, "The first collection could not be copied");
			setStatus(Error);
			return;
		}
		receiver = m_output.get();
	}
	bool ok = true;
	if (m_collections.size() > 1)
	{
		for (std::size_t i = 1; i < m_collections.size(); ++i)
			receiver->merge(*m_collections[i], true);
	}
	else
	{
		std::vector<std::string> spine, ribs, lungs;
		for (const char* prefix : {"L", "T", "C"})
		{
			// Yields 25 identifiers: L1 to L6, T1 to T12 and C1 to C7. joinStructures() passes
			// over those the collection lacks.
			const int count = prefix[0] == 'L' ? 6 : prefix[0] == 'T' ? 12 : 7;
			for (int n = 1; n <= count; ++n)
				spine.push_back(prefix + std::to_string(n));
		}
		// The group's own identifier comes first, so an existing sacrum is combined with S1 to S7.
		std::vector<std::string> sacrum = {std::string(Keys::Spine::Sacrum::key)};
		for (int n = 1; n <= 7; ++n)
			sacrum.push_back("S" + std::to_string(n));
		// Matches are copied as strings before any join, because an in-place join removes
		// structures from the collection walked here. An identifier containing both words enters
		// both lists; with both joins enabled, the ribs join runs first and takes the structure,
		// and the lungs join no longer finds it.
		for (const AnatomicalStructure* structure : m_collections.front()->anatomicalStructures())
		{
			const std::string id = structure->identifier();
			if (String::iContains(id, "rib"))
				ribs.push_back(id);
			if (String::iContains(id, "lung"))
				lungs.push_back(id);
		}
		if (p_mergeSpine.value())
			ok = joinStructures(*receiver, spine, Keys::Spine::key) && ok;
		if (p_mergeRibs.value())
			ok = joinStructures(*receiver, ribs, ribsKey) && ok;
		if (p_mergeLungs.value())
			ok = joinStructures(*receiver, lungs, lungsKey) && ok;
		if (p_mergeSacrum.value())
			ok = joinStructures(*receiver, sacrum, Keys::Spine::Sacrum::key) && ok;
	}
	setStatus(ok ? Success : Error);
	// A failed run leaves takeOutput() nothing to hand over. In place, the input keeps the changes
	// already made to it.
	if (!ok)
		m_output.reset();
}

OwningDataList MergeASCAlgorithm::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}
