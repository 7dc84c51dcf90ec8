/*
 * Rebuilds an anatomical structure from its configuration block and the data objects stored beside
 * it. The entry point checks the frame first, lets the structure read its own configuration, fills
 * its stores section by section, then sets the matrix and adds the deformations. The section
 * readers write straight into the stores and return nothing, so a damaged section is skipped or
 * cut short while the load goes on. The data list is shared state: objects are taken from it by
 * position, and a taken position stays empty for whoever reads it next.
 */
#include "persistence/ASCTalvenorFileUtils.h"

#include "collections/AnatomicalKeys.h"
#include "model/AnatomicalStructure.h"
#include "model/AnatomicalStructureDeformation.h"
#include "model/AnatomicalStructurePointwiseDeformation.h"
#include "model/ScaledIso3.h"

#include "host/core/Log.h"
#include "host/core/MatrixUtils.h"
#include "host/core/OwningDataList.h"
#include "host/core/Properties.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/LU>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Talvenor::ASCTalvenorFileUtils {

namespace {

// Messages of the reader carry no category.
const char* const kASCTalvenorFileUtilsLoadCategory = "";

// A table rather than a rule, because the current keys do not follow from the old names:
// "talvenor.aorta" maps to the key of the aorta's lumen and "talvenor.myocardium" to one below the
// left ventricle. It is built on the first call and shared afterwards.
const std::unordered_map<std::string, std::string>& deprecatedKeys()
{
	static const std::unordered_map<std::string, std::string> keys{
		{"talvenor.spine", Keys::Spine::key},
		{"talvenor.vertebra", Keys::Spine::Vertebra::key},
		{"talvenor.sacrum", Keys::Spine::Sacrum::key},
		{"talvenor.ilium", Keys::Ilium::key},
		{"talvenor.position", Keys::Position::key},
		{"talvenor.leftPedicleCenter", Keys::Spine::Vertebra::LeftPedicle::Center::key},
		{"talvenor.rightPedicleCenter", Keys::Spine::Vertebra::RightPedicle::Center::key},
		{"talvenor.bodyCenter", Keys::Spine::Vertebra::Body::Center::key},
		{"talvenor.posteriorCenter", Keys::Spine::Vertebra::PosteriorCenter::key},
		{"talvenor.nerveChannelCenter", Keys::Spine::Vertebra::NerveChannel::Center::key},
		{"talvenor.foramen", Keys::Spine::Sacrum::Foramen::key},
		{"talvenor.leftSuperiorArticularProcess", Keys::Spine::Vertebra::LeftSuperiorArticularProcess::key},
		{"talvenor.rightSuperiorArticularProcess", Keys::Spine::Vertebra::RightSuperiorArticularProcess::key},
		{"talvenor.leftInferiorArticularProcess", Keys::Spine::Vertebra::LeftInferiorArticularProcess::key},
		{"talvenor.rightInferiorArticularProcess", Keys::Spine::Vertebra::RightInferiorArticularProcess::key},
		{"talvenor.leftTransverseProcess", Keys::Spine::Vertebra::LeftTransverseProcess::key},
		{"talvenor.rightTransverseProcess", Keys::Spine::Vertebra::RightTransverseProcess::key},
		{"talvenor.spinousProcess", Keys::Spine::Vertebra::SpinousProcess::key},
		{"talvenor.leftSuperiorArticularFacet", Keys::Spine::Vertebra::LeftSuperiorArticularFacet::key},
		{"talvenor.rightSuperiorArticularFacet", Keys::Spine::Vertebra::RightSuperiorArticularFacet::key},
		{"talvenor.leftInferiorArticularFacet", Keys::Spine::Vertebra::LeftInferiorArticularFacet::key},
		{"talvenor.rightInferiorArticularFacet", Keys::Spine::Vertebra::RightInferiorArticularFacet::key},
		{"talvenor.leftPedicleCrossSection", Keys::Spine::Vertebra::LeftPedicle::CrossSection::key},
		{"talvenor.rightPedicleCrossSection", Keys::Spine::Vertebra::RightPedicle::CrossSection::key},
		{"talvenor.superiorDisc", Keys::Spine::Vertebra::SuperiorDisc::key},
		{"talvenor.inferiorDisc", Keys::Spine::Vertebra::InferiorDisc::key},
		{"talvenor.superiorEndPlate", Keys::Spine::Vertebra::SuperiorEndPlate::key},
		{"talvenor.inferiorEndPlate", Keys::Spine::Vertebra::InferiorEndPlate::key},
		{"talvenor.segmentation", Keys::Segmentation::key},
		{"talvenor.prediction", Keys::Prediction::key},
		{"talvenor.liver", Keys::Liver::key},
		{"talvenor.leftKidney", Keys::LeftKidney::key},
		{"talvenor.rightKidney", Keys::RightKidney::key},
		{"talvenor.gallbladder", Keys::Gallbladder::key},
		{"talvenor.spleen", Keys::Spleen::key},
		{"talvenor.ribs", Keys::Ribs::key},
		{"talvenor.heart", Keys::Heart::key},
		{"talvenor.myocardium", Keys::Heart::LeftVentricle::Myocardium::key},
		{"talvenor.leftAtrium", Keys::Heart::LeftAtrium::Cavity::key},
		{"talvenor.rightAtrium", Keys::Heart::RightAtrium::Cavity::key},
		{"talvenor.heartLeftVentricle", Keys::Heart::LeftVentricle::Cavity::key},
		{"talvenor.heartRightVentricle", Keys::Heart::RightVentricle::Cavity::key},
		{"talvenor.pulmonaryArtery", Keys::PulmonaryArtery::Lumen::key},
		{"talvenor.aorta", Keys::Aorta::Lumen::key},
		{"talvenor.inferiorVenaCava", Keys::InferiorVenaCava::Lumen::key},
		{"talvenor.EP.TopLeft", Keys::BoundingBox::UpperLeft::key},
		{"talvenor.EP.TopRight", Keys::BoundingBox::UpperRight::key},
		{"talvenor.EP.BottomLeft", Keys::BoundingBox::LowerLeft::key},
		{"talvenor.EP.BottomRight", Keys::BoundingBox::LowerRight::key},
	};
	return keys;
}

// Maps a legacy key onto its current key, in place; any other key stays.
void replaceDeprecatedKey(std::string& key)
{
	// One lookup, not repeated on the result, so the table has to map each legacy key directly to
	// its final key.
	const auto& keys = deprecatedKeys();
	if (auto it = keys.find(key); it != keys.end())
		key = it->second;
}

// What one section reader needs to know besides the section.
struct SectionContext
{
	// Held by reference, so a context must not outlive the name it was built from. The callers
	// build it as a temporary for a single call.
	const std::string& structureName;
	const char* section;
};

// Replaces the entry's attributes by the section's block "Attributes_<number>", when there is one.
// The attributes keep their own block name.
template <class T>
void applyAttributes(KeyValueStoreEntry<T>& entry, const Properties& section, std::size_t number)
{
	// Without a stored block the entry keeps the attributes it already has, which matters when the
	// key existed before this load.
	const Properties* stored = section.subProperties(fmt::format("Attributes_{}", number));
	if (!stored)
		return;
	// The assignment replaces the whole block, name included, so the entry would end up with a
	// block called "Attributes_3", for example. The old name is therefore put aside first and set
	// again afterwards.
	entry.modify([stored](Properties& attributes) {
		std::string name = attributes.name();
		attributes = *stored;
		attributes.setName(std::move(name));
	});
}

// Whether a stored value cannot be used: what the store itself refuses, and for keypoints any
// component that is not finite (a point at infinity is as unusable as a NaN one). Planes keep
// every value, as the store does.
template <class V>
bool isUnusable(const V& value)
{
	return KeyValueStoreTraits<V>::isInvalid(value);
}

// Being no template, this overload wins for keypoints. It has to be declared before loadNonData:
// argument-dependent lookup for an Eigen type searches Eigen's namespace, not this one, and would
// not find it later.
bool isUnusable(const Eigen::Vector3d& point)
{
	return !point.allFinite();
}

// Reads a section whose values lie in the block itself. Missing, unreadable or empty lists count
// as nothing to load and end the call without a message; lists that contradict each other are
// logged.
template <class V>
void loadNonData(KeyValueStore<V>& store, const Properties& section, const SectionContext& context)
{
	std::vector<std::string> names;
	std::vector<V> values;
	if (!section.param("Names", names) || !section.param("Values", values) || names.empty())
		return;
	if (names.size() != values.size())
	{
		// With three names and two values nothing tells which name lost its value, and pairing by
		// position could give a keypoint the place of its neighbour. So the whole section is
		// refused.
		Log::repeated(Log::Error, kASCTalvenorFileUtilsLoadCategory, "holds names but values",
			fmt::format("Failed loading anatomical structure {}: section \"{}\" holds {} names but {} values; the section is not read", context.structureName,
				context.section, names.size(), values.size()),
			fmt::format("{} \"{}\"", context.structureName, context.section));
		return;
	}
	for (std::size_t i = 0; i < names.size(); ++i)
	{
		// The key is mapped before the check, so the message names the key the entry would have
		// had in the store.
		std::string key = names[i];
		replaceDeprecatedKey(key);
		if (isUnusable(values[i]))
		{
			// Storing it would leave an entry without a usable value behind.
			Log::repeated(Log::Error, kASCTalvenorFileUtilsLoadCategory, "value is not finite",
				fmt::format("Anatomical structure {}: the value of \"{}\" in section \"{}\" is not finite; the entry is skipped", context.structureName, key,
					context.section),
				fmt::format("\"{}\" of {}", key, context.structureName));
			continue;
		}
		// The entry is created only after the value has passed the check. If a legacy name and its
		// current name are both listed, they meet in one entry and the later value stays.
		auto& entry = store[key];
		entry.replace(values[i]);
		// The number is the position in "Names", skipped entries included: when the second of
		// three values is refused, the third still takes "Attributes_2".
		applyAttributes(entry, section, i);
	}
}

void reportSplinePoints(const SectionContext& context)
{
	Log::repeated(Log::Error, kASCTalvenorFileUtilsLoadCategory, "Failed to load Spline points", "Failed to load Spline points", context.structureName);
}

// Unlike the other section readers, this one logs a missing "Names" list. A spline whose points
// cannot be read ends the section; the splines stored before it remain.
void loadSplines(KeyValueStore<std::unique_ptr<Spline>>& store, const Properties& section, const SectionContext& context)
{
	std::vector<std::string> names;
	if (!section.param("Names", names))
	{
		reportSplinePoints(context);
		return;
	}
	for (std::size_t i = 0; i < names.size(); ++i)
	{
		std::vector<Eigen::Vector3d> points;
		// The points are filed under the name as stored, so this lookup must come before the key
		// is mapped. A spline saved as "talvenor.aorta" has its points in "_talvenor.aorta" and
		// would not be found under the current key.
		if (!section.param(fmt::format("_{}", names[i]), points))
		{
			reportSplinePoints(context);
			return;
		}
		std::string key = names[i];
		replaceDeprecatedKey(key);
		auto& entry = store[key];
		entry.replace(std::make_unique<Spline>(std::move(points)));
		applyAttributes(entry, section, i);
	}
}

// Moves objects from the shared list into the store, which owns them from then on. If two names
// give the same position, the first gets the object and the second finds the position empty, which
// ends the section.
template <class T>
void loadData(KeyValueStore<std::unique_ptr<T>>& store, OwningDataList& list, const Properties& section, const SectionContext& context)
{
	std::vector<std::string> names;
	std::vector<int> indexes;
	if (!section.param("Names", names) || !section.param("Indexes", indexes) || names.empty())
		return;
	if (names.size() != indexes.size())
	{
		Log::repeated(Log::Error, kASCTalvenorFileUtilsLoadCategory, "holds names but indexes",
			fmt::format("Failed loading anatomical structure {}: section \"{}\" holds {} names but {} indexes; the section is not read", context.structureName,
				context.section, names.size(), indexes.size()),
			fmt::format("{} \"{}\"", context.structureName, context.section));
		return;
	}
	for (std::size_t p = 0; p < names.size(); ++p)
	{
		const int k = indexes[p];
		// Positions come from the file and are checked before the list is accessed. A bad one ends
		// the section instead of being skipped: with three objects and the indexes 0, 9 and 1,
		// only the first name is stored.
		if (k < 0 || k >= list.size())
		{
			Log::repeated(Log::Error, kASCTalvenorFileUtilsLoadCategory, "index is outside the stored data objects",
				fmt::format("Failed loading anatomical structure {}: index {} of \"{}\" in section \"{}\" is outside the {} stored data objects", context.structureName,
					k, names[p], context.section, list.size()),
				fmt::format("{} \"{}\"", context.structureName, context.section));
			return;
		}
		// An empty position (taken before) or an object of another type ends the section.
		if (!dynamic_cast<T*>(list[k]))
			return;
		// The dynamic cast above has proved the type, so the static cast is valid. Release and the
		// new pointer pass ownership on without a moment of two owners.
		std::unique_ptr<T> object(static_cast<T*>(list.take(k).release()));
		std::string key = names[p];
		replaceDeprecatedKey(key);
		auto& entry = store[key];
		entry.replace(std::move(object));
		// Attributes are numbered by position in the data list here, not by position in "Names": a
		// first name with index 5 reads "Attributes_5".
		applyAttributes(entry, section, static_cast<std::size_t>(k));
	}
}

// Both parameters must be present. A colour without the marker is the mesh's own and stays.
void attributesCompatibilityRemoveMeshColor(Properties& attributes)
{
	if (attributes.hasParam("color") && attributes.hasParam("color_is_from_deprecation_layer"))
	{
		attributes.removeParam("color");
		attributes.removeParam("color_is_from_deprecation_layer");
	}
}

// The face label a halfedge colour encodes (red channel times 255, rounded half away from zero),
// clamped to the label range; NaN gives 0.
unsigned labelFromRed(float red)
{
	const double value = std::round(static_cast<double>(red) * 255.0);
	// The negated comparison also catches NaN, for which a plain "value <= 0.0" would be false. A
	// red of 0.5 gives 127.5, is rounded to 128 and goes on.
	if (!(value > 0.0))
		return 0;
	// Converting a double outside the target range to an unsigned integer is undefined behaviour,
	// so large values and positive infinity are cut off before the cast.
	if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
		return std::numeric_limits<std::uint32_t>::max();
	return static_cast<unsigned>(value);
}

// Runs over the whole store, not just the meshes of the current block, so meshes the structure
// held before are treated too. It must follow loadData, which puts the new meshes there.
void postProcessMeshes(KeyValueStore<std::unique_ptr<Mesh>>& store)
{
	for (auto& [key, entry] : store)
	{
		if (!entry.isValid() || !entry.value())
			continue;
		entry.modify(std::function<void(Properties&)>(attributesCompatibilityRemoveMeshColor));
		Mesh& mesh = *entry.value();
		if (!mesh.hasHalfedgeColors())
			continue;
		for (int f = 0; f < mesh.numberOfFaces(); ++f)
		{
			// The label comes from the colour at the face's first corner alone; different colours
			// at the other two corners have no effect.
			const int v = mesh.faceVertices(f).x();
			mesh.setFaceLabel(f, labelFromRed(mesh.halfedgeColor(v, f).x()), true);
		}
		// Emitted once per mesh after all labels are set, so listeners do not react to each face
		// or see a half-labelled mesh.
		mesh.signalMeshChanged.emitSignal();
	}
}

// Reads the linear part of a deformation block into `transform`; absent or unreadable items keep
// their value.
void loadLinearPart(ScaledIso3& transform, const Properties& block)
{
	// Read into a local first and copied only on success, so a missing centre leaves the one the
	// caller set up. The local is uninitialised until then and must not be used otherwise.
	Eigen::Vector3d center;
	if (block.param("center", center))
		transform.center = center;
	block.param("scale", transform.scale);
	block.param("translation", transform.translation);
	block.param("orthogonal", transform.rotation);
}

bool startsWith(const std::string& text, const std::string& prefix)
{
	// The comparison is limited to the text's own length, so a text shorter than the prefix simply
	// compares unequal.
	return text.compare(0, prefix.size(), prefix) == 0;
}

// The first sub-block of each name that begins with the prefix, in name order, with the rest of
// its name.
std::vector<std::pair<std::string, const Properties*>> prefixedBlocks(const Properties& block, const std::string& prefix)
{
	// With the prefix "deformation_", a block "deformation_a" is returned under the key "a". The
	// pointers refer into the given block, which must outlive the result.
	std::vector<std::pair<std::string, const Properties*>> found;
	const Properties* previous = nullptr;
	for (const Properties* sub : block.subProperties())
	{
		// Comparing with the direct predecessor is enough because blocks of the same name are
		// neighbours in name order. The predecessor is updated even for skipped blocks, so of
		// three equal names just the first is kept.
		const bool repeated = previous && previous->name() == sub->name();
		previous = sub;
		if (repeated || !startsWith(sub->name(), prefix))
			continue;
		found.emplace_back(sub->name().substr(prefix.size()), sub);
	}
	return found;
}

// Serves the mesh, point cloud, graph and spline blocks alike; they differ in prefix and target
// map.
void loadPointwiseDeformations(AnatomicalStructureDeformation::PointwiseDeformations& deformations, const Properties& deformationBlock,
	const std::string& prefix)
{
	for (const auto& [key, pointwiseBlock] : prefixedBlocks(deformationBlock, prefix))
	{
		ScaledIso3 linearPart(std::nullopt);
		loadLinearPart(linearPart, *pointwiseBlock);
		AnatomicalStructurePointwiseDeformation pointwise(linearPart, std::nullopt);
		std::vector<Eigen::Vector3d> displacements;
		// Without this list the displacements stay unset and the deformation is purely linear.
		if (pointwiseBlock->param("nonlinear", displacements))
			pointwise.displacements = std::move(displacements);
		deformations.emplace(key, std::move(pointwise));
	}
}

// Keypoint pairs are stored as three parallel lists; lists that do not pair up are refused whole.
void loadKeypointDeformations(AnatomicalStructureDeformation::KeypointDeformations& deformations, const Properties& deformationBlock,
	const std::string& structureName, const std::string& key)
{
	// A deformation without keypoint pairs is stored without this block, so its absence is normal
	// and not logged.
	const Properties* block = deformationBlock.subProperties("keypoint_deformations");
	if (!block)
		return;
	std::vector<std::string> names;
	std::vector<Eigen::Vector3d> positions;
	std::vector<Eigen::Vector3d> displacements;
	if (!block->param("Names", names) || !block->param("Positions", positions) || !block->param("Displacements", displacements))
	{
		Log::repeated(Log::Error, kASCTalvenorFileUtilsLoadCategory, "keypoint deformations lack",
			fmt::format("Failed loading anatomical structure {}: the keypoint deformations of \"{}\" lack or cannot read "
						"\"Names\", \"Positions\" or \"Displacements\"; they are not read",
				structureName, key),
			fmt::format("\"{}\" of {}", key, structureName));
		return;
	}
	// The loop below indexes all three lists with one counter, so unequal lengths would read past
	// the end of the shorter ones.
	if (names.size() != positions.size() || names.size() != displacements.size())
	{
		Log::repeated(Log::Error, kASCTalvenorFileUtilsLoadCategory, "keypoint deformations hold",
			fmt::format("Failed loading anatomical structure {}: the keypoint deformations of \"{}\" hold {} names, {} positions "
						"and {} displacements; they are not read",
				structureName, key, names.size(), positions.size(), displacements.size()),
			fmt::format("\"{}\" of {}", key, structureName));
		return;
	}
	// If a name occurs twice, the later pair replaces the earlier one.
	for (std::size_t i = 0; i < names.size(); ++i)
		deformations.insert_or_assign(names[i], std::make_pair(positions[i], displacements[i]));
}

// Deformation blocks lie directly in the structure's block, beside the sections, and are
// recognised by their prefix. Their keys are used as stored, without the legacy mapping.
void loadDeformations(KeyValueStore<AnatomicalStructureDeformation>& store, const Properties& block, const std::string& structureName)
{
	for (const auto& [key, deformationBlock] : prefixedBlocks(block, "deformation_"))
	{
		ScaledIso3 linearPart(std::nullopt);
		loadLinearPart(linearPart, *deformationBlock);
		AnatomicalStructureDeformation deformation(linearPart);
		loadPointwiseDeformations(deformation.meshDeformations, *deformationBlock, "mesh_deformation_");
		loadPointwiseDeformations(deformation.pointCloudDeformations, *deformationBlock, "pointcloud_deformation_");
		loadPointwiseDeformations(deformation.graphDeformations, *deformationBlock, "graph_deformation_");
		loadPointwiseDeformations(deformation.splineDeformations, *deformationBlock, "spline_deformation_");
		// When the keypoint pairs are refused, the deformation is still stored with its linear and
		// pointwise parts.
		loadKeypointDeformations(deformation.keypointDeformations, *deformationBlock, structureName, key);
		// The deformation is complete before the entry is touched, and it replaces one the store
		// already held under this key.
		auto& entry = store[key];
		entry.replace(std::move(deformation));
		if (const Properties* attributes = deformationBlock->subProperties("attributes"))
			entry.modify([attributes](Properties& target) {
				std::string name = target.name();
				target = *attributes;
				target.setName(std::move(name));
			});
	}
}
}

bool hasUsableFrame(const Properties& block, const std::string& name)
{
	// A block without a frame is acceptable; the load then leaves out the matrix step.
	if (!block.hasParam("Matrix"))
		return true;
	Eigen::Matrix4d matrix;
	if (block.param("Matrix", matrix) && MatrixUtils::isPose(matrix))
		return true;
	// The identifier serves the message alone. For the name "vertebra" and the identifier "L3" the
	// message says vertebra "L3", which tells apart structures that share a name.
	std::string identifier;
	block.param("Identifier", identifier);
	const std::string named = name + (identifier.empty() ? "" : " \"" + identifier + "\"");
	Log::repeated(Log::Error, kASCTalvenorFileUtilsLoadCategory, "its frame is not",
		fmt::format("Failed loading anatomical structure {}: its frame \"Matrix\" is not a finite, invertible affine 4x4 matrix (last row 0, 0, 0, 1)", named), named);
	return false;
}

bool loadSingleAnatomicalStructure(OwningDataList& list, AnatomicalStructure* structure, const Properties* block, const std::string& name, bool requireKeypoints)
{
	if (!block || !structure)
	{
		Log::repeated(Log::Error, kASCTalvenorFileUtilsLoadCategory, "Failed loading anatomical structure {}", fmt::format("Failed loading anatomical structure {}", name), name);
		return false;
	}
	// Placing the content under another frame than the stored one would move it silently.
	if (!hasUsableFrame(*block, name))
		return false;

	// A type mismatch gives a warning and the load continues. A block without the ID leaves the
	// string empty and skips the comparison.
	std::string serializationID;
	block->param("serializationID", serializationID);
	if (!serializationID.empty() && serializationID != structure->serializationID())
		Log::repeated(Log::Warning, kASCTalvenorFileUtilsLoadCategory, "Type of structure does not match expected type!",
			fmt::format("Type of structure does not match expected type! expected:{} found:{}", structure->serializationID(), serializationID),
			fmt::format("{} (expected:{} found:{})", name, structure->serializationID(), serializationID));

	// A null pointer means the section is absent. Its store is then left as it is, and just the
	// keypoints can be demanded by the caller.
	const Properties* keypoints = block->subProperties("keypoints");
	const Properties* planes = block->subProperties("planes");
	const Properties* splines = block->subProperties("splines");
	const Properties* images = block->subProperties("images");
	const Properties* meshes = block->subProperties("meshes");
	const Properties* pointClouds = block->subProperties("pointclouds");
	const Properties* graphs = block->subProperties("graphs");

	// Comes before the keypoint check, so when that check fails the structure has already taken
	// over the stored configuration although its stores were not filled.
	structure->configure(block);

	if (!keypoints && requireKeypoints)
	{
		Log::repeated(Log::Error, kASCTalvenorFileUtilsLoadCategory, "no keypoints provided", fmt::format("Failed loading anatomical structure {}, no keypoints provided", name),
			name);
		return false;
	}
	if (keypoints)
		loadNonData(structure->keypoints(), *keypoints, {name, "keypoints"});
	if (planes)
		loadNonData(structure->planes(), *planes, {name, "planes"});
	if (splines)
		loadSplines(structure->splines(), *splines, {name, "splines"});
	if (images)
		loadData(structure->images(), list, *images, {name, "images"});
	if (meshes)
	{
		loadData(structure->meshes(), list, *meshes, {name, "meshes"});
		postProcessMeshes(structure->meshes());
	}
	if (pointClouds)
		loadData(structure->pointClouds(), list, *pointClouds, {name, "pointclouds"});
	if (graphs)
		loadData(structure->graphs(), list, *graphs, {name, "graphs"});

	// The frame check at the start has already vetted this matrix, so one that reads here is
	// finite and invertible. Without a stored matrix the structure keeps its current frame.
	Eigen::Matrix4d matrix;
	if (block->param("Matrix", matrix))
		structure->setMatrixToWorld(matrix, false);

	loadDeformations(structure->deformations(), *block, name);
	return true;
}

}
