/*
 * Aligns classes of moving points with fixed ones by repeating nearest-neighbour pairing and a
 * matrix fit, class k being paired with class k alone. configureAndRunICP checks its arguments,
 * sets up a fit and an engine, and calls run. There buildSearches indexes the sides to be
 * searched, then each pass maps the queries with the current hypothesis or its inverse, lists the
 * pairs through pair and pairClass, and asks the fit for the next hypothesis. These steps share
 * the pair, weight and neighbour lists, so buildSearches must come before pair. The moving points
 * are overwritten once, after the last pass.
 */
#include "icp_refinement/MulticlassICP.h"

#include "host/core/Log.h"
#include "host/core/Progress.h"
#include "host/processing/NearestNeighborSearch.h"

#include <cmath>
#include <limits>
#include <sstream>

namespace Talvenor::ASCRegistrationMethods {

using ICPUtils::CorrespondenceDirection;
using ICPUtils::DeformationModel;
using ICPUtils::PointsWithMetadata;

namespace {

// An enum class over int can hold any int after a cast, so the range is tested by number: a cast 3
// is refused. A new enumerator needs the upper bound raised.
bool knownDirection(CorrespondenceDirection direction)
{
	const int value = static_cast<int>(direction);
	return value >= 0 && value <= 2;
}

// Keeps the order and metadata of the classes, so index c means the same class in the copy.
std::vector<PointsWithMetadata> emptyLike(const std::vector<PointsWithMetadata>& classes)
{
	std::vector<PointsWithMetadata> out;
	out.reserve(classes.size());
	for (const PointsWithMetadata& c : classes)
		out.emplace_back(c.contentType, c.identifier, c.key, std::vector<Eigen::Vector3d>());
	return out;
}

// Uses the upper 3x4 part of m alone, so m must be affine. Resizing `out` lets a buffer that is
// passed again reuse its memory.
void map(const Eigen::Matrix4d& m, const std::vector<Eigen::Vector3d>& points, std::vector<Eigen::Vector3d>& out)
{
	out.resize(points.size());
	const Eigen::Matrix3d a = m.topLeftCorner<3, 3>();
	const Eigen::Vector3d b = m.topRightCorner<3, 1>();
	for (std::size_t i = 0; i < points.size(); ++i)
		out[i] = a * points[i] + b;
}

}

template <class Fit>
AbstractMulticlassICP<Fit>::AbstractMulticlassICP(const std::vector<PointsWithMetadata>& fixedClasses, std::vector<PointsWithMetadata>& movingClasses,
												  Fit& fit)
	: m_fixedClasses(fixedClasses)
	, m_movingClasses(movingClasses)
	, m_fit(fit)
{
}

template <class Fit>
AbstractMulticlassICP<Fit>::~AbstractMulticlassICP() = default;

// Sets up the state that the passes share, one entry per class. An unknown direction or differing
// class counts return false before anything is changed; a failed index returns false after all the
// lists are set up.
template <class Fit>
bool AbstractMulticlassICP<Fit>::buildSearches()
{
	const CorrespondenceDirection direction = p_correspondenceDirection;
	if (!knownDirection(direction) || m_fixedClasses.size() != m_movingClasses.size())
		return false;
	// Symmetric makes both flags true. The side that is not searched keeps an empty search list,
	// which is how pair later knows to skip it.
	const bool searchInFixed = direction != CorrespondenceDirection::ProjectOntoMoving;
	const bool searchInMoving = direction != CorrespondenceDirection::ProjectOntoFixed;
	const std::size_t n = m_fixedClasses.size();
	// Built once over the untransformed points; a pass only maps the queries.
	m_fixedSearches.clear();
	m_movingSearches.clear();
	bool ok = true;
	if (searchInFixed)
		for (const PointsWithMetadata& c : m_fixedClasses)
		{
			m_fixedSearches.push_back(std::make_unique<NearestNeighborSearch>());
			// The build stands left of &&, so it runs for every class even after one has failed.
			ok = m_fixedSearches.back()->buildIndex<double, 3>(c.points, Eigen::Matrix4d::Identity()) && ok;
		}
	if (searchInMoving)
		for (const PointsWithMetadata& c : m_movingClasses)
		{
			m_movingSearches.push_back(std::make_unique<NearestNeighborSearch>());
			ok = m_movingSearches.back()->buildIndex<double, 3>(c.points, Eigen::Matrix4d::Identity()) && ok;
		}
	m_neighboursInFixed.assign(n, {});
	m_neighboursInMoving.assign(n, {});
	m_movingInFixedFrame.assign(n, {});
	m_fixedInMovingFrame.assign(n, {});
	m_pairedMoving = emptyLike(m_movingClasses);
	m_pairedFixed = emptyLike(m_movingClasses);
	m_pairWeights.assign(n, {});
	for (std::size_t c = 0; c < n; ++c)
	{
		// Room for the pairs of both directions: with Symmetric, 100 moving and 80 fixed points
		// give 180 pairs, in every pass.
		const std::size_t size = (searchInFixed ? m_movingClasses[c].points.size() : 0) + (searchInMoving ? m_fixedClasses[c].points.size() : 0);
		m_pairedMoving[c].points.reserve(size);
		m_pairedFixed[c].points.reserve(size);
		m_pairWeights[c].reserve(size);
	}
	return ok;
}

// `queries` are the points mapped into the targets' frame and serve the search only;
// `queryOrigins` are the same points unmapped, in the same order, and go into the pairs. The fit
// therefore sees original coordinates and yields a whole matrix, not an increment on the current
// one. `targets` must not be empty, since index 0 is the starting neighbour.
template <class Fit>
void AbstractMulticlassICP<Fit>::pairClass(std::size_t c, const std::vector<Eigen::Vector3d>& queries, const std::vector<Eigen::Vector3d>& queryOrigins,
										   const NearestNeighborSearch& search, const std::vector<Eigen::Vector3d>& targets,
										   std::vector<int>& neighbours, bool queriesAreMoving)
{
	// A query the search leaves alone keeps its previous neighbour (the first point at first).
	if (neighbours.size() != queries.size())
		neighbours.assign(queries.size(), 0);
	search.findNearestNeighbor(queries, neighbours);
	// The pairs of this direction follow those already listed for the class.
	const std::size_t offset = m_pairWeights[c].size();
	const std::size_t count = queries.size();
	std::vector<Eigen::Vector3d>& moving = m_pairedMoving[c].points;
	std::vector<Eigen::Vector3d>& fixed = m_pairedFixed[c].points;
	std::vector<double>& weights = m_pairWeights[c];
	moving.resize(offset + count);
	fixed.resize(offset + count);
	weights.resize(offset + count, 1.0);
	// Whichever side was queried, moving points land in m_pairedMoving and fixed ones in
	// m_pairedFixed, so the fit runs from moving to fixed in both directions.
	std::vector<Eigen::Vector3d>& queriedSide = queriesAreMoving ? moving : fixed;
	std::vector<Eigen::Vector3d>& targetSide = queriesAreMoving ? fixed : moving;
	for (std::size_t j = 0; j < count; ++j)
	{
		queriedSide[offset + j] = queryOrigins[j];
		targetSide[offset + j] = targets[static_cast<std::size_t>(neighbours[j])];
	}
	if (!crowdingWeights)
		return;
	// Counts cover this call alone: in a symmetric run, pairs of the other direction do not add to
	// the crowding.
	m_counts.assign(targets.size(), 0);
	for (const int n : neighbours)
		++m_counts[static_cast<std::size_t>(n)];
	// Crowded targets weigh less: count^-1.5 each, so three queries sharing one point weigh
	// 0.19245 each and together less than one query of its own. Counts are small, so each power
	// is taken once.
	for (std::size_t j = 0; j < count; ++j)
	{
		const std::size_t shared = static_cast<std::size_t>(m_counts[static_cast<std::size_t>(neighbours[j])]);
		// The table grows up to the largest count met and is indexed by the count itself. Index 0
		// would hold an infinite power but is not read, because each query counts towards its own
		// neighbour and `shared` is at least 1.
		if (shared >= m_crowdingWeights.size())
			for (std::size_t i = m_crowdingWeights.size(); i <= shared; ++i)
				m_crowdingWeights.push_back(std::pow(static_cast<double>(i), -1.5));
		weights[offset + j] = m_crowdingWeights[shared];
	}
}

// Lists all pairs of a pass, moving queries first. The lists are emptied beforehand because
// pairClass appends, and because its resize gives the weight 1 to new entries only.
template <class Fit>
void AbstractMulticlassICP<Fit>::pair(const Hypothesis& hypothesis, const Hypothesis& inverse)
{
	for (std::size_t c = 0; c < m_pairedMoving.size(); ++c)
	{
		m_pairedMoving[c].points.clear();
		m_pairedFixed[c].points.clear();
		m_pairWeights[c].clear();
	}
	for (std::size_t c = 0; c < m_fixedSearches.size(); ++c)
	{
		map(Fit::matrixOf(hypothesis, c), m_movingClasses[c].points, m_movingInFixedFrame[c]);
		pairClass(c, m_movingInFixedFrame[c], m_movingClasses[c].points, *m_fixedSearches[c], m_fixedClasses[c].points, m_neighboursInFixed[c], true);
	}
	for (std::size_t c = 0; c < m_movingSearches.size(); ++c)
	{
		map(Fit::matrixOf(inverse, c), m_fixedClasses[c].points, m_fixedInMovingFrame[c]);
		pairClass(c, m_fixedInMovingFrame[c], m_fixedClasses[c].points, *m_movingSearches[c], m_movingClasses[c].points, m_neighboursInMoving[c], false);
	}
}

// Returns false when the searches cannot be built or the task is cancelled, and in both cases the
// moving points are untouched. A fit that fails midway still returns true, with keptPrevious set
// and the last accepted hypothesis applied. A limit of 0 runs no pass and applies the identity.
template <class Fit>
bool AbstractMulticlassICP<Fit>::run(Progress* progress, ICPRunReport* report)
{
	ICPRunReport local;
	ICPRunReport& r = report ? *report : local;
	r = ICPRunReport();
	if (!buildSearches())
		return false;
	const std::size_t n = m_fixedClasses.size();
	Hypothesis hypothesis = Fit::identity(static_cast<int>(n));
	const double maxIterations = p_maxIterations;
	if (maxIterations > 0.0)
	{
		std::unique_ptr<Progress::Task> task;
		// The cap at 1e9 keeps the cast within the range of int.
		if (progress)
			task = std::make_unique<Progress::Task>(progress, static_cast<int>(std::min(maxIterations, 1e9)), "ICP");
		std::optional<Hypothesis> inverse = Fit::inverse(hypothesis);
		ICPUtils::Correspondences correspondences;
		double previousChange = std::numeric_limits<double>::max();
		for (int i = 0;; ++i)
		{
			if (task)
			{
				task->setCurrentStep(i);
				if (task->wasCanceled())
				{
					r.canceled = true;
					return false;
				}
			}
			pair(hypothesis, *inverse);
			// Built anew in each pass because its offsets are computed on construction from the
			// current list sizes; the last offset is the total number of pairs.
			const ICPUtils::PairedPointsWithMetadataVector pairs(m_pairedMoving, m_pairedFixed, m_pairWeights);
			correspondences.clear();
			correspondences.reserve(static_cast<std::size_t>(pairs.classOffsets.back()));
			for (std::size_t c = 0; c < n; ++c)
				for (std::size_t j = 0; j < m_pairedMoving[c].points.size(); ++j)
					correspondences.emplace_back(static_cast<int>(c), static_cast<int>(j));

			Hypothesis next;
			const bool fitted = m_fit.fit(pairs, hypothesis, correspondences, next);
			// The inverse is required in every direction, even when only the fixed side is
			// searched, so a matrix that cannot be inverted ends the run there too.
			std::optional<Hypothesis> nextInverse = fitted ? Fit::inverse(next) : std::nullopt;
			if (!nextInverse)
			{
				// Queries mapped by an undefined inverse would be meaningless: stay where we are.
				r.keptPrevious = true;
				r.passes = i + 1;
				break;
			}
			const double change = Fit::change(next, hypothesis);
			r.passes = i + 1;
			r.lastChange = change;
			// Two passes in a row must change by less than 0.01: changes of 0.5, 0.009 and 0.008
			// converge at the third pass. The huge starting value of previousChange rules out
			// convergence at the first. The break comes before `next` is adopted, so the points
			// are mapped by the hypothesis this pass began with.
			if (change < 0.01 && previousChange < 0.01)
			{
				r.converged = true;
				std::ostringstream text;
				text << "ICP converged after " << i + 1 << " iterations." << change;
				Log::write(Log::Info, "", text.str());
				break;
			}
			hypothesis = std::move(next);
			inverse = std::move(nextInverse);
			// With a limit of 3 the loop ends after i = 2, once that pass's hypothesis has been
			// adopted.
			if (!(maxIterations > i + 1))
				break;
			previousChange = change;
		}
		// The steps count the iterations allowed: a run that settles sooner ends there.
		if (task)
			task->setCurrentStep(task->steps());
	}
	for (std::size_t k = 0; k < n; ++k)
	{
		// The copy gives map an input separate from the vector it overwrites.
		std::vector<Eigen::Vector3d>& points = m_movingClasses[k].points;
		map(Fit::matrixOf(hypothesis, k), std::vector<Eigen::Vector3d>(points), points);
	}
	return true;
}

// Each refusal logs its reason and returns before run, so `report` and the moving points stay as
// the caller left them. Class weights of 0 are accepted.
template <DeformationModel M, bool perObject>
bool configureAndRunICP(const std::vector<PointsWithMetadata>& fixedClasses, std::vector<PointsWithMetadata>& movingClasses, int classCount,
						int maxIterations, CorrespondenceDirection direction, std::vector<double> classWeights, double minObjectInterdependence,
						Progress* progress, ICPRunReport* report)
{
	const std::size_t n = fixedClasses.size();
	const auto refuse = [](const std::string& why) {
		Log::write(Log::Error, "", "ICP cannot run: " + why);
		return false;
	};
	if (n == 0 || movingClasses.size() != n)
		return refuse("the fixed and moving sides need the same, non-zero number of point classes");
	if (classCount < 0 || static_cast<std::size_t>(classCount) != n || classWeights.size() != n)
		return refuse("class count " + std::to_string(classCount) + " and " + std::to_string(classWeights.size()) + " class weights for " +
					  std::to_string(n) + " classes");
	for (std::size_t k = 0; k < n; ++k)
		if (fixedClasses[k].points.empty() || movingClasses[k].points.empty())
			return refuse("point class " + std::to_string(k) + " is empty");
	for (double w : classWeights)
		if (!std::isfinite(w) || w < 0.0)
			return refuse("class weights must be finite and not negative");
	if (!knownDirection(direction))
		return refuse("unknown correspondence direction " + std::to_string(static_cast<int>(direction)));
	// Written as a negated range so that NaN is refused too. Without perObject the value is not
	// used and therefore not checked.
	if (perObject && !(minObjectInterdependence >= 0.0 && minObjectInterdependence <= 1.0))
		return refuse("object interdependence must lie in [0, 1]");

	if constexpr (perObject)
	{
		ICPUtils::PerObjectAffineLinearFit<M> fit(classCount);
		fit.p_outsideInfluence = minObjectInterdependence;
		fit.p_weights = std::move(classWeights);
		AbstractMulticlassICP<ICPUtils::PerObjectAffineLinearFit<M>> engine(fixedClasses, movingClasses, fit);
		engine.p_correspondenceDirection = direction;
		engine.p_maxIterations = static_cast<double>(maxIterations);
		return engine.run(progress, report);
	}
	else
	{
		// The ones only give the fit its initial weights; the caller's replace them on the next
		// line.
		ICPUtils::AffineLinearFit<M> fit{std::vector<double>(static_cast<std::size_t>(classCount), 1.0), true};
		fit.classWeights = std::move(classWeights);
		AbstractMulticlassICP<ICPUtils::AffineLinearFit<M>> engine(fixedClasses, movingClasses, fit);
		engine.p_correspondenceDirection = direction;
		engine.p_maxIterations = static_cast<double>(maxIterations);
		return engine.run(progress, report);
	}
}

// The template bodies live in this source file, so other units can link only to the instances made
// here. A new deformation model needs its own line below.
#define TALVENOR_ICP_INSTANCES(M)                                                                                                                      \
	template class AbstractMulticlassICP<ICPUtils::AffineLinearFit<M>>;                                                                                \
	template class AbstractMulticlassICP<ICPUtils::PerObjectAffineLinearFit<M>>;                                                                       \
	template bool configureAndRunICP<M, false>(const std::vector<PointsWithMetadata>&, std::vector<PointsWithMetadata>&, int, int,                    \
											   CorrespondenceDirection, std::vector<double>, double, Progress*, ICPRunReport*);                         \
	template bool configureAndRunICP<M, true>(const std::vector<PointsWithMetadata>&, std::vector<PointsWithMetadata>&, int, int,                     \
											  CorrespondenceDirection, std::vector<double>, double, Progress*, ICPRunReport*);

TALVENOR_ICP_INSTANCES(DeformationModel::Translation)
TALVENOR_ICP_INSTANCES(DeformationModel::Rigid)
TALVENOR_ICP_INSTANCES(DeformationModel::RigidScaling)
TALVENOR_ICP_INSTANCES(DeformationModel::VolumePreserving)
TALVENOR_ICP_INSTANCES(DeformationModel::FullAffine)

}
