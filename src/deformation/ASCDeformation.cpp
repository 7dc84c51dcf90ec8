#include "deformation/ASCDeformation.h"

#include "collections/AnatomicalStructureCollection.h"
#include "model/AnatomicalStructure.h"
#include "model/SimilarityFitting.h"

#include "host/core/Log.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <utility>

namespace Talvenor {

namespace {

const char* const kASCDeformationCategory = "AnatomyPlugin.ASCDeformation";

// Factoring drops remainders this close to the identity, whatever tolerance callers clean with.
constexpr double factoredRemainderTolerance = 1e-4;

// Cleared by the first construction that meets repeated identifiers, in any thread.
std::atomic<bool> multipleCorrespondenceWarningPending{true};

double distanceFromIdentity(const ScaledIso3& g)
{
	return (g.toMatrix() - Eigen::Matrix4d::Identity()).norm();
}

bool contributes(const AnatomicalStructure& structure)
{
	bool contributing = true;
	return !structure.attributes().param("_contributesToRegistration", contributing) || contributing;
}

// The sample point pairs (position in the reference, where the entry's linear part takes it) of
// one entry: the reference structure's keypoints, else the entry's own centre, else the centres
// of its pointwise deformations.
void samplePairs(const AnatomicalStructureDeformation& d, const AnatomicalStructure* reference, std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& pairs)
{
	if (!reference)
		return;
	const auto& keypoints = reference->keypoints();
	const bool hasKeypoints = std::any_of(keypoints.begin(), keypoints.end(), [](const auto& item) { return item.second.isValid(); });
	if (hasKeypoints)
	{
		for (const auto& [key, entry] : keypoints)
		{
			if (!entry.isValid())
				continue;
			const Eigen::Vector3d& p = entry.value();
			const auto pair = d.keypointDeformations.find(key);
			const Eigen::Vector3d displaced = pair == d.keypointDeformations.end() ? p : Eigen::Vector3d(p + pair->second.second);
			pairs.emplace_back(p, d.linearPart * displaced);
		}
		return;
	}
	if (d.linearPart.center)
	{
		const Eigen::Vector3d& c = *d.linearPart.center;
		pairs.emplace_back(c, d.linearPart * c);
		return;
	}
	for (const auto* map : {&d.meshDeformations, &d.pointCloudDeformations, &d.graphDeformations, &d.splineDeformations})
		for (const auto& [key, entry] : *map)
		{
			if (!entry.linearPart.center)
				continue;
			const Eigen::Vector3d& c = *entry.linearPart.center;
			pairs.emplace_back(c, d.linearPart * Eigen::Vector3d(c + entry.linearPart.translation));
		}
}

}

const AnatomicalStructure* structureAt(const AnatomicalStructureCollection& collection, int index)
{
	if (index < 0 || index >= collection.numAnatomicalStructures())
		return nullptr;
	return collection.anatomicalStructure(index);
}

AnatomicalStructure* structureAt(AnatomicalStructureCollection& collection, int index)
{
	if (index < 0 || index >= collection.numAnatomicalStructures())
		return nullptr;
	return collection.anatomicalStructure(index);
}

ASCDeformation::ASCDeformation(const ScaledIso3& linearPart)
	: linearPart(linearPart)
{
}

ASCDeformation::ASCDeformation(const AnatomicalStructureCollection& first, const AnatomicalStructureCollection& second, bool rigid, bool contributingOnly)
	: linearPart(std::nullopt)
{
	for (const ASCorrespondence& pair : getCorrespondingStructures(first, second, false))
	{
		const AnatomicalStructure* a = structureAt(first, pair.sourceIndex);
		const AnatomicalStructure* b = structureAt(second, pair.targetIndex);
		if (!a || !b)
		{
			Log::error(kASCDeformationCategory, "Correspondence with invalid index generated");
			continue;
		}
		if (contributingOnly && !contributes(*b))
			continue;
		if (!pair.unique)
		{
			if (multipleCorrespondenceWarningPending.exchange(false))
				Log::warning(kASCDeformationCategory, "Skipping registration with multiple correspondences");
			continue;
		}
		if (std::optional<AnatomicalStructureDeformation> d = AnatomicalStructureDeformation::create(*a, *b, rigid))
			structureDeformations.insert_or_assign(b->identifier(), std::move(*d));
	}
	factorOutCommonLinearPart(true, rigid, &second);
}

std::vector<ASCDeformation::ASCorrespondence> ASCDeformation::getCorrespondingStructures(const AnatomicalStructureCollection& source, const AnatomicalStructureCollection& target, bool includeMissing)
{
	std::vector<ASCorrespondence> pairs;
	std::set<std::string> handled;
	const int count = source.numAnatomicalStructures();
	for (int i = 0; i < count; ++i)
	{
		const AnatomicalStructure* structure = source.anatomicalStructure(i);
		if (!structure)
			continue;
		const std::string id = structure->identifier();
		const std::vector<const AnatomicalStructure*> targets = target.allAnatomicalStructuresByIdentifier(id);
		if (targets.size() == 1)
		{
			pairs.push_back({i, target.anatomicalStructureIndex(targets[0]), true});
			continue;
		}
		if (!handled.insert(id).second)
			continue;
		const std::vector<const AnatomicalStructure*> sources = source.allAnatomicalStructuresByIdentifier(id);
		if (sources.size() == targets.size())
		{
			for (std::size_t k = 0; k < sources.size(); ++k)
				pairs.push_back({source.anatomicalStructureIndex(sources[k]), target.anatomicalStructureIndex(targets[k]), false});
		}
		else if (targets.empty() && includeMissing)
		{
			for (const AnatomicalStructure* s : sources)
				pairs.push_back({source.anatomicalStructureIndex(s), -1, true});
		}
	}
	return pairs;
}

void ASCDeformation::setLinearPartIdentity()
{
	linearPart = ScaledIso3(std::nullopt);
}

void ASCDeformation::clean(double tolerance)
{
	for (auto& [id, d] : structureDeformations)
		d.clean(tolerance);
	std::erase_if(structureDeformations, [tolerance](const auto& item) {
		if (!item.second.isLinear())
			return false;
		const Eigen::Matrix4d m = item.second.linearPart.toMatrix();
		return (m - Eigen::Matrix4d::Identity()).squaredNorm() <= tolerance * tolerance * std::min(4.0, m.squaredNorm());
	});
}

void ASCDeformation::moveScaleToChildren()
{
	const double s = linearPart.scale;
	linearPart.scale = 1.0;
	ScaledIso3 scaling(linearPart.center);
	scaling.scale = s;
	for (auto& [id, d] : structureDeformations)
		d = scaling * d;
}

bool ASCDeformation::isEqualToLinearPart(double tolerance) const
{
	return std::all_of(structureDeformations.begin(), structureDeformations.end(), [tolerance](const auto& item) {
		return item.second.isLinear() && distanceFromIdentity(item.second.linearPart) < tolerance;
	});
}

void ASCDeformation::factorOutCommonLinearPart(bool keepLinearPart, bool rigid, const AnatomicalStructureCollection* reference)
{
	if (structureDeformations.empty())
		return;
	for (auto& [id, d] : structureDeformations)
		d.factorOutCommonLinearPart(rigid);

	std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> pairs;
	if (reference)
		for (const auto& [id, d] : structureDeformations)
			samplePairs(d, reference->anatomicalStructureByIdentifier(id), pairs);

	ScaledIso3 common;
	if (pairs.size() >= 3)
		// Any common part is exact once divided out of the parts: structures sharing one sample
		// point leave only the translation to choose, and that is no fault.
		common = AnatomyPluginUtils::fitScaledIso3(pairs, !rigid, true, AnatomyPluginUtils::DegenerateSets::Accept);
	else
	{
		std::vector<ScaledIso3> parts;
		for (const auto& [id, d] : structureDeformations)
			parts.push_back(d.linearPart);
		common = averageScaledIso3(parts, std::nullopt);
		if (rigid)
			common.scale = 1.0;
	}

	// The fit and the average always give a finite transform with a positive scale, so this
	// inverse exists.
	const ScaledIso3 commonInverse = common.inverse();
	for (auto& [id, d] : structureDeformations)
		d = commonInverse * d;
	std::erase_if(structureDeformations, [](const auto& item) {
		return item.second.isLinear() && distanceFromIdentity(item.second.linearPart) < factoredRemainderTolerance;
	});

	if (!keepLinearPart)
		setLinearPartIdentity();
	linearPart = linearPart * common;
}

}
