/*
 * Fits the matrices that map one set of point classes onto another, either one for all classes or
 * one per class, and turns the per-class result into a deformation of a collection. The policies
 * choose the weights and the number of runs, while fitMatrixToPoints computes each matrix. Matrix
 * k, class k and weight k share their index throughout, and a matrix without a finite inverse
 * stops the conversion.
 */
#include "icp_refinement/ICPFitPolicies.h"

#include "collections/AnatomicalStructureCollection.h"
#include "deformation/ASCDeformation.h"
#include "model/AnatomicalStructure.h"
#include "toolbox/StructurePoints.h"

#include <Eigen/LU>

#include <cmath>
#include <limits>
#include <map>

namespace Talvenor::ASCRegistrationMethods::ICPUtils {

std::optional<Eigen::Matrix4d> affineInverse(const Eigen::Matrix4d& m)
{
	if (!m.allFinite())
		return std::nullopt;
	// The test uses the computed determinant, so extreme scales are refused too: a uniform scale
	// of 1e-200 gives 1e-600, which underflows to 0, and 1e200 overflows. The inverse is checked
	// again because a tiny determinant can still make its entries infinite.
	const double det = m.determinant();
	if (det == 0.0 || !std::isfinite(det))
		return std::nullopt;
	Eigen::Matrix4d inverse = m.inverse();
	if (!inverse.allFinite())
		return std::nullopt;
	return inverse;
}

template <DeformationModel M>
bool AffineLinearFit<M>::fit(const PairedPointsWithMetadataVector& pairs, const Hypothesis& current, const Correspondences& correspondences,
							 Hypothesis& out) const
{
	// Works on a copy, so current and out may be the same object. out is written even when the fit
	// fails, so callers must look at the return value first.
	Eigen::Matrix4d working = current;
	bool ok = fitMatrixToPoints<M>(pairs, working, correspondences, working, classWeights, robust);
	if (ok && robust)
		ok = fitMatrixToPoints<M>(pairs, working, correspondences, working, classWeights, robust);
	out = working;
	return ok;
}

std::optional<PerObjectAffineHypothesis> PerObjectAffineHypothesis::inverse() const
{
	PerObjectAffineHypothesis result;
	result.matrices.assign(matrices.size(), Eigen::Matrix4d::Identity());
	for (std::size_t k = 0; k < matrices.size(); ++k)
	{
		const std::optional<Eigen::Matrix4d> inverse = affineInverse(matrices[k]);
		if (!inverse)
			return std::nullopt;
		result.matrices[k] = *inverse;
	}
	return result;
}

template <DeformationModel M>
PerObjectAffineLinearFit<M>::PerObjectAffineLinearFit(int objectCount)
	: m_objectCount(std::max(objectCount, 0))
{
	p_weights = std::vector<double>(static_cast<std::size_t>(m_objectCount), 1.0);
	m_objectClassWeights.assign(static_cast<std::size_t>(m_objectCount), 1.0);
}

template <DeformationModel M>
bool PerObjectAffineLinearFit<M>::fit(const PairedPointsWithMetadataVector& pairs, const Hypothesis& current, const Correspondences& correspondences,
									  Hypothesis& out)
{
	const std::size_t n = pairs.source.size();
	const std::vector<double>& weights = p_weights.value();
	// A current that is too short is accepted only when it is out itself, because the resize below
	// then fills it up.
	if (weights.size() < n || static_cast<std::size_t>(m_objectCount) < n || (&current != &out && current.matrices.size() < n))
		return false;
	// Resized first: with `current` being `out`, an empty hypothesis starts every object from the
	// identity.
	out.matrices.resize(n, Eigen::Matrix4d::Identity());
	m_robustThisFit = p_robust;
	m_objectClassWeights.resize(n);
	bool ok = true;
	for (std::size_t k = 0; k < n; ++k)
	{
		// With weights of 1, influence 0.25 and three classes, object 1 is fitted with 0.25, 1,
		// 0.25. Influence 0 leaves only its own class, and influence 1 gives every object the same
		// weights.
		for (std::size_t j = 0; j < n; ++j)
			m_objectClassWeights[j] = j == k ? weights[j] : weights[j] * p_outsideInfluence;
		// Read before out.matrices[k] is written, so the starting matrix is still intact when
		// current and out are one object.
		m_objectMatrix = current.matrices[k];
		// The fit stands to the left of &&, so the remaining objects are still fitted after one
		// has failed, and the failure shows only in the returned value.
		ok = fitMatrixToPoints<M>(pairs, m_objectMatrix, correspondences, m_objectMatrix, m_objectClassWeights, m_robustThisFit) && ok;
		if (m_robustThisFit)
			ok = fitMatrixToPoints<M>(pairs, m_objectMatrix, correspondences, m_objectMatrix, m_objectClassWeights, m_robustThisFit) && ok;
		out.matrices[k] = m_objectMatrix;
	}
	return ok;
}

template <DeformationModel M>
double PerObjectAffineLinearFit<M>::change(const Hypothesis& a, const Hypothesis& b)
{
	// The largest double keeps a size mismatch from passing for a small change.
	if (a.matrices.size() != b.matrices.size())
		return std::numeric_limits<double>::max();
	double largest = 0.0;
	for (std::size_t k = 0; k < a.matrices.size(); ++k)
		largest = std::max(largest, (a.matrices[k] - b.matrices[k]).norm());
	return largest;
}

template <DeformationModel M>
PerObjectAffineHypothesis PerObjectAffineLinearFit<M>::identity(int objectCount)
{
	PerObjectAffineHypothesis h;
	// The count is clamped before the cast, since -1 as size_t would ask for an enormous vector.
	h.matrices.assign(static_cast<std::size_t>(std::max(objectCount, 0)), Eigen::Matrix4d::Identity());
	return h;
}

namespace {

std::vector<Eigen::Vector3d> mapped(const Eigen::Matrix4d& m, const std::vector<Eigen::Vector3d>& points)
{
	std::vector<Eigen::Vector3d> out;
	out.reserve(points.size());
	for (const Eigen::Vector3d& p : points)
		out.push_back(m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>());
	return out;
}

}

template <class Fit>
std::optional<ASCDeformation> fitDeformation(Fit& fit, const AnatomicalStructureCollection& collection, const PairedPointsWithMetadataVector& pairs)
{
	Correspondences correspondences;
	correspondences.reserve(static_cast<std::size_t>(pairs.classOffsets.back()));
	for (std::size_t k = 0; k < pairs.source.size(); ++k)
		for (std::size_t j = 0; j < pairs.source[k].points.size(); ++j)
			correspondences.emplace_back(static_cast<int>(k), static_cast<int>(j));

	// h starts empty and is passed as both input and output, the case in which fit fills it with
	// identities.
	typename Fit::Hypothesis h;
	if (!fit.fit(pairs, h, correspondences, h))
		return std::nullopt;
	// All matrices are checked before any deformation is built, so one bad class never leaves a
	// partial result.
	for (const Eigen::Matrix4d& m : h.matrices)
		if (!affineInverse(m))
			return std::nullopt;

	std::map<std::string, std::vector<std::size_t>> classesByIdentifier;
	for (std::size_t k = 0; k < pairs.source.size(); ++k)
		classesByIdentifier[pairs.source[k].identifier].push_back(k);

	using AnatomyPlugin::ContentType;
	ASCDeformation result{ScaledIso3(std::optional<Eigen::Vector3d>())};
	for (const auto& [identifier, classes] : classesByIdentifier)
	{
		const AnatomicalStructure* structure = collection.anatomicalStructureByIdentifier(identifier);
		if (!structure)
			continue;
		AnatomicalStructureDeformation d{ScaledIso3(std::optional<Eigen::Vector3d>())};
		const auto emplace = [&](std::size_t k, ContentType type) {
			const std::string& key = pairs.source[k].key;
			const std::vector<Eigen::Vector3d> points = AnatomyPluginUtils::getObjectAsVector(*structure, key, type);
			if (!points.empty())
				d.emplacePointwiseDeformation(key, type, points, mapped(h.matrices[k], points));
		};
		if (classes.size() == 1)
			for (ContentType type : {ContentType::Meshes, ContentType::PointClouds, ContentType::Keypoints, ContentType::Splines, ContentType::Graphs})
				emplace(classes.front(), type);
		else
			for (std::size_t k : classes)
				emplace(k, pairs.source[k].contentType);
		d.factorOutCommonLinearPart(false);
		result.structureDeformations[identifier] = d;
	}
	result.factorOutCommonLinearPart(true, false, nullptr);
	return result;
}

// The templates are defined in this source file, so other files can link only against the models
// listed here. fitDeformation is instantiated for the full affine per-object fit alone; another
// policy needs its own line.
template struct AffineLinearFit<DeformationModel::Translation>;
template struct AffineLinearFit<DeformationModel::Rigid>;
template struct AffineLinearFit<DeformationModel::RigidScaling>;
template struct AffineLinearFit<DeformationModel::VolumePreserving>;
template struct AffineLinearFit<DeformationModel::FullAffine>;
template class PerObjectAffineLinearFit<DeformationModel::Translation>;
template class PerObjectAffineLinearFit<DeformationModel::Rigid>;
template class PerObjectAffineLinearFit<DeformationModel::RigidScaling>;
template class PerObjectAffineLinearFit<DeformationModel::VolumePreserving>;
template class PerObjectAffineLinearFit<DeformationModel::FullAffine>;
template std::optional<ASCDeformation> fitDeformation(PerObjectAffineLinearFit<DeformationModel::FullAffine>&, const AnatomicalStructureCollection&,
													  const PairedPointsWithMetadataVector&);

}
