#include "deformation/ASCDeformation.h"

#include "collections/AnatomicalStructureCollection.h"
#include "model/AnatomicalStructure.h"
#include "model/SimilarityFitting.h"

#include "host/core/Log.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <atomic>
#include <cmath>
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

// The mean resultant of the entries' turns about an open axis, relative to their number, below
// which they determine no turn: turns spread evenly about the circle cancel.
constexpr double undeterminedTurn = 1e-6;

// The common part with what its sample points left open of its rotation taken from the entries'
// own linear parts: about an open axis, the mean of their turns about it relative to the common
// part (the twist of each relative rotation, averaged on the circle); with the whole rotation
// open, the mean of their relative rotations. Parts without a centre turn nothing and are passed
// over; where they give no turn, the common part stays as the fit made it.
ScaledIso3 withOpenTurnOfParts(ScaledIso3 common, const AnatomyPluginUtils::OpenRotation& open, const std::vector<const ScaledIso3*>& parts)
{
	using Kind = AnatomyPluginUtils::OpenRotation::Kind;
	if (open.kind == Kind::None || !common.center)
		return common;
	std::vector<Eigen::Quaterniond> relative;
	for (const ScaledIso3* part : parts)
		if (part->center && part->rotation.allFinite())
			relative.emplace_back(Eigen::Matrix3d(common.rotation.transpose() * part->rotation));
	if (relative.empty())
		return common;
	if (open.kind == Kind::Whole)
	{
		std::vector<ScaledIso3> turns;
		for (const Eigen::Quaterniond& q : relative)
			turns.emplace_back(Eigen::Vector3d::Zero(), q.normalized().toRotationMatrix(), Eigen::Vector3d::Zero(), 1.0);
		common.rotation = common.rotation * averageScaledIso3(turns, std::nullopt).rotation;
		return common;
	}
	double sine = 0.0;
	double cosine = 0.0;
	for (const Eigen::Quaterniond& q : relative)
	{
		// The twist of q about the axis: q and -q give angles a full turn apart, the same turn.
		const double angle = 2.0 * std::atan2(q.vec().dot(open.axis), q.w());
		sine += std::sin(angle);
		cosine += std::cos(angle);
	}
	if (!(std::hypot(sine, cosine) > undeterminedTurn * double(relative.size())))
		return common;
	common.rotation = common.rotation * Eigen::AngleAxisd(std::atan2(sine, cosine), open.axis).toRotationMatrix();
	return common;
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
	std::vector<const ScaledIso3*> sampledParts;
	if (reference)
		for (const auto& [id, d] : structureDeformations)
		{
			const std::size_t before = pairs.size();
			samplePairs(d, reference->anatomicalStructureByIdentifier(id), pairs);
			if (pairs.size() > before)
				sampledParts.push_back(&d.linearPart);
		}

	ScaledIso3 common;
	if (pairs.size() >= 3)
	{
		// Any common part is exact once divided out of the parts: structures sharing one sample
		// point leave only the translation to choose, and that is no fault.
		AnatomyPluginUtils::OpenRotation open;
		common = AnatomyPluginUtils::fitScaledIso3(pairs, !rigid, true, AnatomyPluginUtils::DegenerateSets::Accept, open);
		// Sample points on one line (the centres of a spine's vertebrae) leave the turn about it
		// open: the structures' own turns about it say where the collection turned, so that a
		// collection moved as a whole is moved back by its common part alone.
		common = withOpenTurnOfParts(common, open, sampledParts);
	}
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
