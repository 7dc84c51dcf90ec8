#include "deformation/ASCDeformation.h"

#include "collections/AnatomicalStructureCollection.h"
#include "model/AnatomicalStructure.h"
#include "model/OpenTurns.h"
#include "model/SimilarityFitting.h"

#include "host/core/AlignedBox.h"
#include "host/core/Log.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <optional>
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

// Sample points that spread less than this share of their structures' size about one spot count
// as on it, where the structures start as where their own parts take them. A structure's
// registration places its centre to within a small share of its size, and the least-squares turn
// and scale of points so close together follow that noise: the centres of
// a shape and of a half-size copy about one centre stand a few hundredths of a millimetre apart
// where a small bump shifts their mean, which turned the common part by tenths of a degree and
// scaled it by tenths of a percent. The structures' own parts then give the turn and the scale;
// the centres of distinct structures (on a line, side by side) stand apart by more than their size.
constexpr double closeSampleShare = 0.1;

// The size of a structure: half the diagonal of its content's box in its own frame, in world units.
std::optional<double> sizeOf(const AnatomicalStructure& structure)
{
	using AnatomyPlugin::ContentType;
	const Eigen::Matrix4d frame = structure.matrixToWorld();
	const Geometry::AlignedBox box = structure.bounds(frame, {ContentType::Meshes, ContentType::PointClouds, ContentType::Keypoints, ContentType::Splines,
																ContentType::Images, ContentType::Graphs});
	const double scale = std::cbrt(std::abs(frame.topLeftCorner<3, 3>().determinant()));
	if (!box.isValid() || !(scale > 0.0))
		return std::nullopt;
	const double size = 0.5 * box.extent().norm() * scale;
	return std::isfinite(size) && size > 0.0 ? std::optional<double>(size) : std::nullopt;
}

// Puts the points on one side of the pairs (sources, or targets) on their centroid where they
// spread less than `least` from it along every direction (root mean square).
void gatherClose(std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& pairs, bool targets, double least)
{
	if (pairs.empty() || !(least > 0.0))
		return;
	const auto point = [targets](auto& pair) -> auto& { return targets ? pair.second : pair.first; };
	Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
	for (auto& pair : pairs)
		centroid += point(pair);
	centroid /= static_cast<double>(pairs.size());
	Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
	for (auto& pair : pairs)
		scatter += (point(pair) - centroid) * (point(pair) - centroid).transpose();
	scatter /= static_cast<double>(pairs.size());
	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(scatter, Eigen::EigenvaluesOnly);
	// Eigenvalues come in increasing order.
	if (eigen.info() != Eigen::Success || !(std::sqrt(std::max(eigen.eigenvalues()[2], 0.0)) <= least))
		return;
	for (auto& pair : pairs)
		point(pair) = centroid;
}

// Entries whose votes on a turn differ by less than this, relative to their number, leave it
// undecided: turns spread evenly about the circle cancel. The votes come from measured turns: a
// surface alignment within a hundredth of a degree moves a tie by up to about 1e-4, so a tie is
// judged well above that, lest the noise pick an arbitrary turn from a circle of equal ones.
constexpr double undecidedTurn = 1e-3;

// Where the turns the votes tie over all stand this close (as the real part of the quaternion that
// carries the least turn onto the nearest of them) to equally far from the least turn, none is
// nearer: a line of centres reversed end for end by a half turn across it, where every turn about
// the line leaves the collection half turned. The half turn kept is then no measurement and no
// smallest turn either: the fit's noise picked it.
constexpr double noNearestTurn = 1e-3;

// An entry as the common part sees it, and the identifier it is listed under.
struct Part
{
	const std::string* id;
	const AnatomicalStructureDeformation* entry;
};

// What an entry's own linear part leaves open of its turn where it was fitted to keypoints alone
// (one, or all on a line), in the coordinates it starts from: that turn was made up by the fit.
AnatomyPluginUtils::OpenRotation openTurnOfKeypointFit(const AnatomicalStructureDeformation& d)
{
	AnatomyPluginUtils::OpenRotation open;
	if (d.keypointDeformations.empty() || !d.meshDeformations.empty() || !d.pointCloudDeformations.empty() || !d.graphDeformations.empty() ||
		!d.splineDeformations.empty())
		return open;
	std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> points;
	for (const auto& [key, pair] : d.keypointDeformations)
		points.emplace_back(pair.first, pair.first);
	AnatomyPluginUtils::fitScaledIso3(points, false, true, AnatomyPluginUtils::DegenerateSets::Accept, open);
	return open;
}

// Quaternions as 4-vectors (w, x, y, z), so that sets of them can be summed and projected.
Eigen::Vector4d toVector(const Eigen::Quaterniond& q)
{
	return {q.w(), q.x(), q.y(), q.z()};
}

// What the entries say about the turn that the common part adds to `base`: for each one, the
// quaternions of the turns it allows after `base`, summed as q q^T (a least-squares mean of
// rotations). An entry whose turn is determined allows one turn; one whose turn about an axis is
// open allows every turn about that axis, a circle of quaternions spanned by q and q * (0, u);
// one open entirely allows every turn and says nothing.
struct Votes
{
	Eigen::Matrix4d scatter = Eigen::Matrix4d::Zero();
	int voters = 0;
	// The entries with an open turn of their own.
	std::vector<std::string> open;
	// Entries that also match themselves turned end over end allow a second circle, their own
	// turned by a half turn across the axis: the two scatters each may add, of which one counts.
	std::vector<std::array<Eigen::Matrix4d, 2>> flipping;
};

// The scatter of the quaternions q and q * (0, u): the circle of turns q followed by any turn about u.
Eigen::Matrix4d circleScatter(const Eigen::Quaterniond& q, const Eigen::Vector3d& u)
{
	const Eigen::Vector4d a = toVector(q), b = toVector(q * Eigen::Quaterniond(0.0, u.x(), u.y(), u.z()));
	return a * a.transpose() + b * b.transpose();
}

Votes collectVotes(const Eigen::Matrix3d& base, const Eigen::Matrix3d& outer, const std::vector<Part>& parts, const ASCDeformation::OpenTurns* openTurns)
{
	using Kind = AnatomyPluginUtils::OpenRotation::Kind;
	Votes votes;
	for (const Part& part : parts)
	{
		const ScaledIso3& linear = part.entry->linearPart;
		if (!linear.center || !linear.rotation.allFinite())
			continue;
		// What is open where the entry starts from: the listed axis is where it ends.
		AnatomyPluginUtils::OpenRotation own;
		if (openTurns)
			if (const auto found = openTurns->find(*part.id); found != openTurns->end())
				own = AnatomyPluginUtils::turned(found->second, (outer * linear.rotation).transpose());
		own = AnatomyPluginUtils::openInEither(own, openTurnOfKeypointFit(*part.entry));
		if (own.kind != Kind::None)
			votes.open.push_back(*part.id);
		if (own.kind == Kind::Whole)
			continue;
		const Eigen::Quaterniond q = Eigen::Quaterniond(Eigen::Matrix3d(base.transpose() * linear.rotation)).normalized();
		++votes.voters;
		if (own.kind == Kind::AboutAxis && own.axis.allFinite() && own.axis.squaredNorm() > 0.0)
		{
			const Eigen::Vector3d u = own.axis.normalized();
			if (!own.flips)
				votes.scatter += circleScatter(q, u);
			else
			{
				// Which of the two its registration ended on is no measurement: a half turn about
				// any axis across u gives the other circle.
				const Eigen::Vector3d w = u.unitOrthogonal();
				votes.flipping.push_back({circleScatter(q, u), circleScatter(q * Eigen::Quaterniond(0.0, w.x(), w.y(), w.z()), u)});
			}
		}
		else
			votes.scatter += toVector(q) * toVector(q).transpose();
	}
	return votes;
}

// Among the turns spanned by the orthonormal columns of `candidates` (quaternions), the one the
// votes favour most; where several do equally, the one closest to `least` (the turn that leaves
// the whole linear part turned least), and `undecided` is set; where those are all as far from
// it, `arbitrary` is set too, and the one closest to `fallback` is taken, where one is given:
// rounding, not the structures, would pick it otherwise. The result is a unit quaternion of that span.
Eigen::Quaterniond favouredTurnOf(const Eigen::Matrix4d& scatter, int voters, const Eigen::Matrix<double, 4, Eigen::Dynamic>& candidates, const Eigen::Quaterniond& least,
	bool& undecided, double& support, bool& arbitrary, const std::optional<Eigen::Quaterniond>& fallback = std::nullopt)
{
	arbitrary = false;
	const Eigen::MatrixXd m = candidates.transpose() * scatter * candidates;
	const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(m);
	const Eigen::Index k = m.rows();
	const double best = eigen.eigenvalues()[k - 1];
	support = best;
	const double tolerance = undecidedTurn * std::max(1, voters);
	Eigen::VectorXd x = eigen.eigenvectors().col(k - 1);
	undecided = k > 1 && eigen.eigenvalues()[k - 2] >= best - tolerance;
	if (undecided)
	{
		// The projection of that turn onto the best ones.
		const auto projected = [&](const Eigen::Quaterniond& q) {
			const Eigen::VectorXd none = candidates.transpose() * toVector(q.normalized());
			Eigen::VectorXd nearest = Eigen::VectorXd::Zero(k);
			for (Eigen::Index i = 0; i < k; ++i)
				if (eigen.eigenvalues()[i] >= best - tolerance)
					nearest += eigen.eigenvectors().col(i) * eigen.eigenvectors().col(i).dot(none);
			return nearest;
		};
		Eigen::VectorXd nearest = projected(least);
		arbitrary = !(nearest.norm() > noNearestTurn);
		if (arbitrary && fallback)
			nearest = projected(*fallback);
		if (nearest.norm() > 1e-9)
			x = nearest;
	}
	const Eigen::Vector4d q = (candidates * x).normalized();
	return Eigen::Quaterniond(q[0], q[1], q[2], q[3]);
}

// Entries that match themselves turned end over end this many or fewer are tried in every choice
// of their circles; more are chosen one at a time, each the circle nearer the turn favoured so far.
constexpr std::size_t mostFlippingTriedTogether = 10;

// The same over the votes, where each entry that matches itself end over end counts with the one
// of its two circles that agrees best with the others: the choice whose favoured turn the votes
// support most; among choices supported alike, the one that leaves the most entries on the circle
// their registrations ended on (a measured turn is kept unless the others call for its half
// turn), then the one whose turn lies nearest `least`, and the turn is then `undecided` too.
Eigen::Quaterniond favouredTurn(const Votes& votes, const Eigen::Matrix<double, 4, Eigen::Dynamic>& candidates, const Eigen::Quaterniond& least, bool& undecided,
	bool& arbitrary, const std::optional<Eigen::Quaterniond>& fallback = std::nullopt)
{
	double support = 0.0;
	arbitrary = false;
	if (votes.flipping.empty())
		return favouredTurnOf(votes.scatter, votes.voters, candidates, least, undecided, support, arbitrary, fallback);
	const double tolerance = undecidedTurn * std::max(1, votes.voters);
	const std::size_t m = votes.flipping.size();
	const auto scatterOf = [&](const std::vector<int>& choice) {
		Eigen::Matrix4d scatter = votes.scatter;
		for (std::size_t i = 0; i < m; ++i)
			scatter += votes.flipping[i][static_cast<std::size_t>(choice[i])];
		return scatter;
	};
	if (m > mostFlippingTriedTogether)
	{
		// Each circle the nearer to the turn favoured so far, from the turn nearest `least`.
		std::vector<int> choice(m, 0);
		Eigen::Vector4d x = toVector(least.normalized());
		for (int round = 0; round < 4; ++round)
		{
			for (std::size_t i = 0; i < m; ++i)
				choice[i] = x.dot(votes.flipping[i][1] * x) > x.dot(votes.flipping[i][0] * x) ? 1 : 0;
			x = toVector(favouredTurnOf(scatterOf(choice), votes.voters, candidates, least, undecided, support, arbitrary));
		}
		return favouredTurnOf(scatterOf(choice), votes.voters, candidates, least, undecided, support, arbitrary, fallback);
	}
	struct Tried
	{
		Eigen::Quaterniond turn;
		bool undecided;
		double support;
		int halfTurned;
		bool arbitrary;
	};
	std::vector<Tried> tried;
	double most = -1.0;
	for (std::size_t bits = 0; bits < (std::size_t(1) << m); ++bits)
	{
		std::vector<int> choice(m);
		for (std::size_t i = 0; i < m; ++i)
			choice[i] = static_cast<int>((bits >> i) & 1u);
		Tried t{Eigen::Quaterniond::Identity(), false, 0.0, static_cast<int>(std::count(choice.begin(), choice.end(), 1)), false};
		t.turn = favouredTurnOf(scatterOf(choice), votes.voters, candidates, least, t.undecided, t.support, t.arbitrary, fallback);
		most = std::max(most, t.support);
		tried.push_back(t);
	}
	int fewest = static_cast<int>(m);
	for (const Tried& t : tried)
		if (t.support >= most - tolerance)
			fewest = std::min(fewest, t.halfTurned);
	const Eigen::Vector4d near = toVector(least.normalized());
	const Tried* chosen = nullptr;
	bool several = false;
	for (const Tried& t : tried)
	{
		if (t.support < most - tolerance || t.halfTurned > fewest)
			continue;
		if (chosen && std::abs(toVector(t.turn).dot(toVector(chosen->turn))) < 1.0 - 1e-9)
			several = true;
		if (!chosen || std::abs(toVector(t.turn).dot(near)) > std::abs(toVector(chosen->turn).dot(near)))
			chosen = &t;
	}
	undecided = chosen->undecided || several;
	arbitrary = chosen->arbitrary;
	return chosen->turn;
}

// The common part with what its sample points left open of its rotation taken from the entries'
// own linear parts: the turn about the open axis, or the whole rotation, that the entries favour.
// Parts without a centre turn nothing and are passed over; where the entries decide nothing, the
// common part takes the open turn that leaves `outer` (the linear part kept in front of it) times
// the common part turned least, and `undecided` is set; where every open turn leaves it turned as
// far (a line reversed end for end), `arbitrary` is set too, and the half turn about the axis at
// right angles to the line nearest the coordinate axis least aligned with it is taken, as a fit
// of a line exactly reversed takes it, so that the noise of the centres does not choose. A turn
// kept in front by an earlier factoring is so taken back where nothing decides it.
ScaledIso3 withOpenTurnOfParts(ScaledIso3 common, const AnatomyPluginUtils::OpenRotation& open, const Votes& votes, const Eigen::Matrix3d& outer, bool& undecided,
	bool& arbitrary)
{
	using Kind = AnatomyPluginUtils::OpenRotation::Kind;
	undecided = false;
	arbitrary = false;
	if (open.kind == Kind::None || !common.center)
		return common;
	Eigen::Matrix<double, 4, Eigen::Dynamic> candidates;
	if (open.kind == Kind::Whole)
		candidates = Eigen::Matrix4d::Identity();
	else
	{
		candidates.resize(4, 2);
		candidates.col(0) = Eigen::Vector4d(1, 0, 0, 0);
		candidates.col(1) << 0.0, open.axis.normalized();
	}
	std::optional<Eigen::Quaterniond> fallback;
	if (open.kind == Kind::AboutAxis)
		fallback = Eigen::Quaterniond(Eigen::Matrix3d((outer * common.rotation).transpose() * AnatomyPluginUtils::halfTurnAcross(open.axis.normalized())));
	const Eigen::Quaterniond turn = favouredTurn(votes, candidates, Eigen::Quaterniond(Eigen::Matrix3d((outer * common.rotation).transpose())), undecided, arbitrary, fallback);
	common.rotation = common.rotation * turn.toRotationMatrix();
	return common;
}

// The geometric mean of the scales of the parts' own linear parts, as an average of them takes it;
// parts without a centre scale nothing and are passed over. Nothing when no part scales.
std::optional<double> meanScale(const std::vector<Part>& parts)
{
	double logSum = 0.0;
	int count = 0;
	for (const Part& part : parts)
	{
		const ScaledIso3& linear = part.entry->linearPart;
		if (!linear.center || !(linear.scale > 0.0) || !std::isfinite(linear.scale))
			continue;
		logSum += std::log(linear.scale);
		++count;
	}
	if (count == 0)
		return std::nullopt;
	return std::exp(logSum / count);
}

bool anyOpen(const std::vector<Part>& parts, const ASCDeformation::OpenTurns* openTurns)
{
	using Kind = AnatomyPluginUtils::OpenRotation::Kind;
	for (const Part& part : parts)
	{
		if (openTurnOfKeypointFit(*part.entry).kind != Kind::None)
			return true;
		if (!openTurns)
			continue;
		const auto found = openTurns->find(*part.id);
		if (found != openTurns->end() && found->second.kind != Kind::None)
			return true;
	}
	return false;
}

// The motion of a structure whose content has no points to pair (images, planes) from one state to
// the other: its frame moves with it, as everything that moves a structure moves the frame along
// with the content. A similarity fitted to the corners of a cube about the content, taken from the
// second state's frame to the first's, about the content's centre; the frames' own motion where
// that is a similarity, as it is whenever the structure was moved and nothing else.
AnatomicalStructureDeformation frameMotion(const AnatomicalStructure& first, const AnatomicalStructure& second, bool rigid)
{
	using AnatomyPlugin::ContentType;
	const Geometry::AlignedBox box = second.bounds(second.matrixToWorld(), {ContentType::Meshes, ContentType::PointClouds, ContentType::Keypoints, ContentType::Splines,
																	   ContentType::Images, ContentType::Graphs});
	const Eigen::Vector3d centre = box.isValid() ? box.center() : Eigen::Vector3d::Zero();
	const double half = std::max(1.0, box.isValid() ? 0.5 * box.extent().norm() : 0.0);
	std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> pairs;
	for (const double x : {-half, half})
		for (const double y : {-half, half})
			for (const double z : {-half, half})
			{
				const Eigen::Vector4d local = Eigen::Vector3d(centre + Eigen::Vector3d(x, y, z)).homogeneous();
				pairs.emplace_back((second.matrixToWorld() * local).head<3>(), (first.matrixToWorld() * local).head<3>());
			}
	return AnatomicalStructureDeformation(AnatomyPluginUtils::fitScaledIso3(pairs, !rigid, true, AnatomyPluginUtils::DegenerateSets::Accept));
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
		std::optional<AnatomicalStructureDeformation> d = AnatomicalStructureDeformation::create(*a, *b, rigid);
		if (!d && !b->empty())
			d = frameMotion(*a, *b, rigid);
		if (d)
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

void ASCDeformation::factorOutCommonLinearPart(bool keepLinearPart, bool rigid, const AnatomicalStructureCollection* reference, const OpenTurns* openTurns,
	std::vector<std::string>* undecidedBy, std::vector<std::string>* openBy, std::vector<std::string>* arbitraryBy)
{
	if (structureDeformations.empty())
		return;
	for (auto& [id, d] : structureDeformations)
		d.factorOutCommonLinearPart(rigid);

	// Where the entries' parts are taken to: after the linear part kept in front of them.
	const Eigen::Matrix3d outer = keepLinearPart && linearPart.center ? linearPart.rotation : Eigen::Matrix3d::Identity();
	std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> pairs;
	std::vector<Part> sampledParts;
	if (reference)
		for (const auto& [id, d] : structureDeformations)
		{
			const std::size_t before = pairs.size();
			samplePairs(d, reference->anatomicalStructureByIdentifier(id), pairs);
			if (pairs.size() > before)
				sampledParts.push_back({&id, &d});
		}

	ScaledIso3 common;
	bool undecided = false, arbitrary = false;
	std::vector<std::string> open;
	if (reference && pairs.size() >= 3)
	{
		// Where the structures start, and where their own parts take them (their sizes scaled so).
		double sizes = 0.0, landedSizes = 0.0;
		int sized = 0;
		for (const Part& part : sampledParts)
			if (const AnatomicalStructure* structure = reference->anatomicalStructureByIdentifier(*part.id))
				if (const std::optional<double> size = sizeOf(*structure))
				{
					sizes += *size;
					const double scale = part.entry->linearPart.scale;
					landedSizes += *size * (std::isfinite(scale) && scale > 0.0 ? scale : 1.0);
					++sized;
				}
		if (sized)
		{
			gatherClose(pairs, false, closeSampleShare * sizes / sized);
			gatherClose(pairs, true, closeSampleShare * landedSizes / sized);
		}
	}
	if (pairs.size() >= 3)
	{
		// Any common part is exact once divided out of the parts: structures sharing one sample
		// point leave only the translation to choose, and that is no fault.
		AnatomyPluginUtils::OpenRotation left;
		common = AnatomyPluginUtils::fitScaledIso3(pairs, !rigid, true, AnatomyPluginUtils::DegenerateSets::Accept, left);
		// Sample points on one line (the centres of a spine's vertebrae) leave the turn about it
		// open: the structures' own turns about it say where the collection turned, so that a
		// collection moved as a whole is moved back by its common part alone.
		if (left.kind != AnatomyPluginUtils::OpenRotation::Kind::None && common.center)
		{
			const Votes votes = collectVotes(common.rotation, outer, sampledParts, openTurns);
			common = withOpenTurnOfParts(common, left, votes, outer, undecided, arbitrary);
			open = votes.open;
		}
		// Sample points that coincide (structures about one centre) leave the scale open as they
		// leave the turn: the structures' own parts say how the collection was scaled.
		if (left.kind == AnatomyPluginUtils::OpenRotation::Kind::Whole && common.center && !rigid)
			common.scale = meanScale(sampledParts).value_or(common.scale);
	}
	else
	{
		std::vector<ScaledIso3> linearParts;
		std::vector<Part> parts;
		for (const auto& [id, d] : structureDeformations)
		{
			linearParts.push_back(d.linearPart);
			parts.push_back({&id, &d});
		}
		common = averageScaledIso3(linearParts, std::nullopt);
		// The mean rotation, but without the say of entries on turns they leave open. Where the
		// entries' turns pull alike two ways (two structures a half turn apart), the mean is no
		// measurement: the eigenvector the average lands on is any of the tie, a quarter turn from
		// both of them. The tied turn that leaves the whole linear part turned least is taken, as
		// for turns left open.
		if (common.center)
		{
			const Votes votes = collectVotes(Eigen::Matrix3d::Identity(), outer, parts, openTurns);
			bool tied = false, anyTurn = false;
			const Eigen::Quaterniond favoured = favouredTurn(votes, Eigen::Matrix4d::Identity(), Eigen::Quaterniond(Eigen::Matrix3d(outer.transpose())), tied, anyTurn);
			if (anyOpen(parts, openTurns) || (tied && votes.voters > 0))
			{
				common.rotation = favoured.toRotationMatrix();
				undecided = tied;
				open = votes.open;
			}
		}
		if (rigid)
			common.scale = 1.0;
	}
	if (undecided && undecidedBy)
		undecidedBy->insert(undecidedBy->end(), open.begin(), open.end());
	if (arbitrary && arbitraryBy)
		for (const Part& part : sampledParts)
			arbitraryBy->push_back(*part.id);
	if (openBy)
		openBy->insert(openBy->end(), open.begin(), open.end());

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
