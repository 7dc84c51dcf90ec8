// Iterative closest points over several point classes at once: class k of the moving list is
// paired only with class k of the fixed list. Each pass maps the queries by the hypothesis (one
// matrix, or one per class), pairs each with its nearest point of the same class on the other
// side, weighs a pair count^-1.5 where count is how many queries of its class and direction share
// its target point, and refits the whole mapping from the untransformed moving points. The passes
// stop when the hypothesis changed by less than 0.01 (Frobenius) in two passes in a row (the
// converging pass's fit is not used), at the iteration limit, or when the next fit would not be
// finite and invertible (the previous hypothesis stays). The moving points are then replaced by
// their images under the final hypothesis.
#pragma once

#include "host/core/Configurable.h"
#include "host/core/Parameter.h"
#include "icp_refinement/ICPFitPolicies.h"

#include <memory>
#include <vector>

namespace Talvenor {
class NearestNeighborSearch;
class Progress;
}

namespace Talvenor::ASCRegistrationMethods {

// How a run ended.
struct ICPRunReport
{
	int passes = 0;           // passes made, a converging one included
	bool converged = false;
	bool canceled = false;
	// The run stopped early because a fit found no weighted pair or its matrix was not finite or
	// not invertible; the hypothesis before it was applied.
	bool keptPrevious = false;
	double lastChange = 0.0;  // the change of the last pass made
};

template <class Fit>
class AbstractMulticlassICP : public Configurable
{
public:
	using Hypothesis = typename Fit::Hypothesis;
	using PointsWithMetadata = ICPUtils::PointsWithMetadata;

	// The lists and the policy must outlive the engine; the lists must hold the same number of
	// classes and the policy (per object) one object per class.
	AbstractMulticlassICP(const std::vector<PointsWithMetadata>& fixedClasses, std::vector<PointsWithMetadata>& movingClasses, Fit& fit);
	~AbstractMulticlassICP() override;

	// Builds the searches, runs the passes and moves the moving points. The run is given up
	// between passes when `progress` is cancelled: false, moving points untouched. False too for a
	// direction outside the three, or class lists of different lengths.
	bool run(Progress* progress, ICPRunReport* report = nullptr);

	// The pairs of one pass under a hypothesis (for tests and the run): per class the untransformed
	// moving point, the fixed point and the weight of every pair. Needs the searches of run() or
	// of buildSearches().
	bool buildSearches();
	void pair(const Hypothesis& hypothesis, const Hypothesis& inverse);
	const std::vector<PointsWithMetadata>& pairedMoving() const { return m_pairedMoving; }
	const std::vector<PointsWithMetadata>& pairedFixed() const { return m_pairedFixed; }
	const std::vector<std::vector<double>>& pairWeights() const { return m_pairWeights; }

	// Whether a pair weighs count^-1.5 (the default) or 1; plain weights serve comparisons with
	// ICP implementations that have none.
	bool crowdingWeights = true;

	Parameter<double> p_maxIterations{"maxIterations", 100.0, this};
	Parameter<ICPUtils::CorrespondenceDirection> p_correspondenceDirection{"correspondenceDirection", ICPUtils::CorrespondenceDirection::ProjectOntoFixed,
																		   this};

private:
	// Pairs each query with its nearest point of `targets` in `search`, appending to the pair
	// lists of class c; `queriesAreMoving` tells which side the queries stand for.
	void pairClass(std::size_t c, const std::vector<Eigen::Vector3d>& queries, const std::vector<Eigen::Vector3d>& queryOrigins,
				   const NearestNeighborSearch& search, const std::vector<Eigen::Vector3d>& targets, std::vector<int>& neighbours, bool queriesAreMoving);

	const std::vector<PointsWithMetadata>& m_fixedClasses;
	std::vector<std::vector<int>> m_neighboursInFixed;
	std::vector<std::unique_ptr<NearestNeighborSearch>> m_fixedSearches;
	std::vector<std::vector<Eigen::Vector3d>> m_fixedInMovingFrame;
	std::vector<PointsWithMetadata>& m_movingClasses;
	std::vector<std::vector<int>> m_neighboursInMoving;
	std::vector<std::vector<Eigen::Vector3d>> m_movingInFixedFrame;
	std::vector<std::unique_ptr<NearestNeighborSearch>> m_movingSearches;
	std::vector<PointsWithMetadata> m_pairedMoving;
	std::vector<PointsWithMetadata> m_pairedFixed;
	std::vector<std::vector<double>> m_pairWeights;
	std::vector<int> m_counts;
	std::vector<double> m_crowdingWeights;  // count^-1.5 by count
	Fit& m_fit;
};

// One run of model M over the two lists: one matrix for all classes (perObject false), or one
// per class coupled by minObjectInterdependence (perObject true; classCount must be the number of
// classes). Every run fits robustly. True when the moving points were moved by the final
// hypothesis; false, with the moving points untouched, when the input is refused (lists of
// different lengths or without classes, a class without points, classCount or class weights not
// matching, a direction outside the three, a non-finite weight or interdependence) or the run was
// cancelled through `progress` between passes.
template <ICPUtils::DeformationModel M, bool perObject>
bool configureAndRunICP(const std::vector<ICPUtils::PointsWithMetadata>& fixedClasses, std::vector<ICPUtils::PointsWithMetadata>& movingClasses,
						int classCount, int maxIterations, ICPUtils::CorrespondenceDirection direction, std::vector<double> classWeights,
						double minObjectInterdependence, Progress* progress = nullptr, ICPRunReport* report = nullptr);

}
