// The two ways the multi-class ICP fits its hypothesis: one matrix for every class
// (AffineLinearFit, hypothesis a Matrix4d), or one matrix per class (PerObjectAffineLinearFit,
// hypothesis a PerObjectAffineHypothesis), each object fitted to the correspondences of all
// classes with the other classes' weights multiplied by "outsideInfluence". Both give the engine
// a hypothesis type, a fit and an inverse; fitDeformation turns a per-object fit into pointwise
// deformations of the structures the classes come from.
#pragma once

#include "host/core/Configurable.h"
#include "host/core/Parameter.h"
#include "icp_refinement/ICPPoints.h"

#include <Eigen/Core>

#include <optional>
#include <vector>

namespace Talvenor {
class AnatomicalStructureCollection;
class ASCDeformation;
}

namespace Talvenor::ASCRegistrationMethods::ICPUtils {

// The inverse of an affine matrix; empty when it is singular or not finite, so that no query is
// ever mapped by an undefined matrix.
std::optional<Eigen::Matrix4d> affineInverse(const Eigen::Matrix4d& m);

template <DeformationModel M>
struct AffineLinearFit
{
	using Hypothesis = Eigen::Matrix4d;

	// fitMatrixToPoints of model M with `current` as the starting matrix, twice when robust, so
	// that the second run weighs by the residuals under the first run's matrix. False when a run
	// found no weighted correspondence.
	bool fit(const PairedPointsWithMetadataVector& pairs, const Hypothesis& current, const Correspondences& correspondences, Hypothesis& out) const;
	static std::optional<Hypothesis> inverse(const Hypothesis& h) { return affineInverse(h); }
	// Frobenius norm of the difference.
	static double change(const Hypothesis& a, const Hypothesis& b) { return (a - b).norm(); }
	static Hypothesis identity(int) { return Eigen::Matrix4d::Identity(); }
	// The matrix that maps class k.
	static const Eigen::Matrix4d& matrixOf(const Hypothesis& h, std::size_t) { return h; }

	std::vector<double> classWeights;
	bool robust = true;
};

// Matrix k maps the source points of class k.
struct PerObjectAffineHypothesis
{
	// One inverse per matrix; empty when any of them is singular or not finite.
	std::optional<PerObjectAffineHypothesis> inverse() const;

	std::vector<Eigen::Matrix4d> matrices;
};

template <DeformationModel M>
class PerObjectAffineLinearFit : public Configurable
{
public:
	using Hypothesis = PerObjectAffineHypothesis;

	// "weights" starts as objectCount values 1.0; a negative count counts as 0.
	explicit PerObjectAffineLinearFit(int objectCount);

	// Resizes `out` to one matrix per class of the source (kept matrices stay, new ones are the
	// identity; when `current` is `out` this happens first), then fits every object k from its
	// matrix in `current` to all correspondences, class k weighing "weights"[k] and every other
	// class "weights"[j] * "outsideInfluence", twice when "robust". False, with `out` unchanged,
	// when "weights" or the object count is short of the classes, or a distinct `current` holds
	// fewer matrices than classes.
	bool fit(const PairedPointsWithMetadataVector& pairs, const Hypothesis& current, const Correspondences& correspondences, Hypothesis& out);
	static std::optional<Hypothesis> inverse(const Hypothesis& h) { return h.inverse(); }
	// The largest Frobenius norm of a matrix difference; 0 without matrices, the largest double
	// for hypotheses of different sizes.
	static double change(const Hypothesis& a, const Hypothesis& b);
	static Hypothesis identity(int objectCount);
	static const Eigen::Matrix4d& matrixOf(const Hypothesis& h, std::size_t k) { return h.matrices[k]; }

	int objectCount() const { return m_objectCount; }

	Parameter<double> p_outsideInfluence{"outsideInfluence", 1.0, this};
	Parameter<bool> p_robust{"robust", true, this};
	Parameter<std::vector<double>> p_weights{"weights", {}, this};

private:
	Eigen::Matrix4d m_objectMatrix = Eigen::Matrix4d::Identity();
	std::vector<double> m_objectClassWeights;
	bool m_robustThisFit = true;
	int m_objectCount = 0;
};

// The policy's fit of every class from the identity (all correspondences of the pairs' source),
// turned into one structure deformation per source identifier that the collection holds: a
// structure with one class gets a pointwise deformation of every mesh, point cloud, keypoint,
// spline and graph it holds under the class's key, one with several classes one per class for
// the class's own key and content type, each by that class's matrix; the points deformed are
// those the collection holds now, in world coordinates. Common linear parts are factored out.
// Empty when the fit fails or a class's matrix is not finite or not invertible.
template <class Fit>
std::optional<ASCDeformation> fitDeformation(Fit& fit, const AnatomicalStructureCollection& collection, const PairedPointsWithMetadataVector& pairs);

}
