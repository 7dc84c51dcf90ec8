#include "tests/support/ExplorerVerdict.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace Explore {

namespace {

const double kPi = 3.14159265358979323846;

std::string format(const char* f, double v)
{
	char buffer[96];
	std::snprintf(buffer, sizeof buffer, f, v);
	return buffer;
}

Eigen::Matrix3Xd applied(const Eigen::Matrix4d& m, const Eigen::Matrix3Xd& points)
{
	return (m.topLeftCorner<3, 3>() * points).colwise() + Eigen::Vector3d(m.topRightCorner<3, 1>());
}

Eigen::Matrix3d cross(const Eigen::Vector3d& a)
{
	Eigen::Matrix3d m;
	m << 0, -a.z(), a.y(), a.z(), 0, -a.x(), -a.y(), a.x(), 0;
	return m;
}

// A unit vector at right angles to a.
Eigen::Vector3d perpendicular(const Eigen::Vector3d& a)
{
	Eigen::Index least = 0;
	a.cwiseAbs().minCoeff(&least);
	const Eigen::Vector3d e = Eigen::Vector3d::Unit(least);
	return (e - e.dot(a) * a).normalized();
}

// The turn about the unit axis a that maximises trace(Q * b).
Eigen::Matrix3d bestTurnAbout(const Eigen::Vector3d& a, const Eigen::Matrix3d& b)
{
	// trace(Q(t) b) = cos t (tr b - a^T b a) + sin t tr([a]x b) + a^T b a.
	const double along = a.dot(b * a);
	const double c = b.trace() - along;
	const double s = (cross(a) * b).trace();
	return Eigen::AngleAxisd(std::atan2(s, c), a).toRotationMatrix();
}

// ---------------------------------------------------------------------------------------------
// The common part

Eigen::Vector4d asVector(const Eigen::Quaterniond& q)
{
	return {q.w(), q.x(), q.y(), q.z()};
}

// What the structures say about a turn that follows `base`: the quaternions of the turns each one
// allows, summed as q q^T, so that the favoured turn is their least-squares mean. A structure
// whose own turn is open about an axis allows the whole circle of turns about it; one open
// entirely says nothing.
struct Votes
{
	Eigen::Matrix4d scatter = Eigen::Matrix4d::Zero();
	int voters = 0;
	// A structure that matches itself turned end over end allows two circles of turns (its own,
	// and the one a half turn across its axis gives); of the two scatters, one counts.
	std::vector<std::array<Eigen::Matrix4d, 2>> flipping;
	// Per such structure: whether its other circle holds a turn as small as its own's smallest, so
	// that a registration may as well have ended on either.
	std::vector<bool> eitherCircle;
};

// Turns whose angles differ by less than this (degrees) are as small as each other: which of them a
// registration keeps is no measurement.
const double kTiedDegrees = 0.05;

// How far, as a share of its voxel, the best fit of a label's voxels onto themselves turned by a
// turn that carries them onto none of themselves may stand off the turned pose (StructureFacts::voxel):
// over some 700 image registrations, some 190 of them ending so, the worst stood 0.029 of a voxel
// off (a dome on voxels of 0.27 mm), and off by 0.018 and 0.0075 of a voxel over the content's
// spread in its turn and scale.
const double kLatticeShare = 0.05;

// The least angle (degrees) of the turns m * (a turn about the unit axis u).
double leastOnCircle(const Eigen::Matrix3d& m, const Eigen::Vector3d& u)
{
	const double along = u.dot(m * u);
	const double best = along + std::hypot(m.trace() - along, (m * cross(u)).trace());
	return std::acos(std::clamp((best - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / kPi;
}

// q q^T + p p^T for p = q (0, u): the circle of turns q followed by any turn about u.
Eigen::Matrix4d circleOf(const Eigen::Quaterniond& q, const Eigen::Vector3d& u)
{
	const Eigen::Vector4d a = asVector(q), b = asVector(q * Eigen::Quaterniond(0.0, u.x(), u.y(), u.z()));
	return a * a.transpose() + b * b.transpose();
}

Votes votesAfter(const Eigen::Matrix3d& base, const std::vector<RuledStructure>& structures)
{
	Votes votes;
	for (const RuledStructure& s : structures)
	{
		if (!s.registered || s.open == Symmetry::Full)
			continue;
		const Eigen::Quaterniond q = Eigen::Quaterniond(Eigen::Matrix3d(base.transpose() * rotationOf(s.own))).normalized();
		++votes.voters;
		if (s.open != Symmetry::Axis)
		{
			votes.scatter += asVector(q) * asVector(q).transpose();
			continue;
		}
		const Eigen::Vector3d u = s.openAxis.normalized();
		if (!s.flips)
			votes.scatter += circleOf(q, u);
		else
		{
			const Eigen::Vector3d w = perpendicular(u);
			votes.flipping.push_back({circleOf(q, u), circleOf(q * Eigen::Quaterniond(0.0, w.x(), w.y(), w.z()), u)});
			const Eigen::Matrix3d own = rotationOf(s.own);
			const Eigen::Matrix3d half = Eigen::AngleAxisd(kPi, w).toRotationMatrix();
			votes.eitherCircle.push_back(std::abs(leastOnCircle(own, u) - leastOnCircle(own * half, u)) <= kTiedDegrees);
		}
	}
	return votes;
}

// The turn among those spanned by the columns of `span` (orthonormal quaternions) that the votes
// favour; among several favoured alike, the one nearest no turn.
Eigen::Quaterniond favouredOf(const Eigen::Matrix4d& scatter, int voters, const Eigen::Matrix<double, 4, Eigen::Dynamic>& span, double& support)
{
	const Eigen::MatrixXd m = span.transpose() * scatter * span;
	const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(m);
	const Eigen::Index k = m.rows();
	const double best = eigen.eigenvalues()[k - 1];
	support = best;
	// Votes this close are tied, as the registration judges ties in turns it measured.
	const double tie = 1e-3 * std::max(1, voters);
	Eigen::VectorXd x = eigen.eigenvectors().col(k - 1);
	if (k > 1 && eigen.eigenvalues()[k - 2] >= best - tie)
	{
		const Eigen::VectorXd none = span.transpose() * Eigen::Vector4d(1, 0, 0, 0);
		Eigen::VectorXd nearest = Eigen::VectorXd::Zero(k);
		for (Eigen::Index i = 0; i < k; ++i)
			if (eigen.eigenvalues()[i] >= best - tie)
				nearest += eigen.eigenvectors().col(i) * eigen.eigenvectors().col(i).dot(none);
		if (nearest.norm() > 1e-9)
			x = nearest;
	}
	const Eigen::Vector4d q = (span * x).normalized();
	return Eigen::Quaterniond(q[0], q[1], q[2], q[3]);
}

// The same, each structure that matches itself end over end counting with whichever of its two
// circles the others agree with most: of all choices, those whose favoured turn has the most
// support (within the tie); of those, the ones that half turn the fewest structures from their
// own registrations; and of their turns the ones nearest no turn (nearest first; several where
// they are as near).
std::vector<Eigen::Matrix3d> favouredTurns(const Votes& votes, const Eigen::Matrix<double, 4, Eigen::Dynamic>& span)
{
	const std::size_t m = votes.flipping.size();
	const double tie = 1e-3 * std::max(1, votes.voters);
	double most = -1.0;
	std::vector<std::tuple<Eigen::Quaterniond, double, int>> turns;
	for (std::size_t bits = 0; bits < (std::size_t(1) << m); ++bits)
	{
		Eigen::Matrix4d scatter = votes.scatter;
		int halfTurned = 0;
		for (std::size_t i = 0; i < m; ++i)
		{
			scatter += votes.flipping[i][(bits >> i) & 1u];
			halfTurned += votes.eitherCircle[i] ? 0 : static_cast<int>((bits >> i) & 1u);
		}
		double support = 0.0;
		const Eigen::Quaterniond q = favouredOf(scatter, votes.voters, span, support);
		turns.emplace_back(q, support, halfTurned);
		most = std::max(most, support);
	}
	int fewest = static_cast<int>(m);
	for (const auto& [q, support, halfTurned] : turns)
		if (support >= most - tie)
			fewest = std::min(fewest, halfTurned);
	std::vector<std::pair<double, Eigen::Matrix3d>> supported;
	for (const auto& [q, support, halfTurned] : turns)
		if (support >= most - tie && halfTurned == fewest)
			supported.emplace_back(degreesOf(q.toRotationMatrix()), q.toRotationMatrix());
	std::stable_sort(supported.begin(), supported.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
	std::vector<Eigen::Matrix3d> out;
	for (const auto& [degrees, r] : supported)
		if (degrees <= supported.front().first + kTiedDegrees &&
			std::none_of(out.begin(), out.end(), [&](const Eigen::Matrix3d& o) { return degreesOf(o.transpose() * r) < 1e-6; }))
			out.push_back(r);
	return out;
}

// The smallest turn carrying the unit vector `from` onto `to`.
Eigen::Matrix3d smallestTurn(const Eigen::Vector3d& from, const Eigen::Vector3d& to)
{
	const Eigen::Vector3d axis = from.cross(to);
	const double sine = axis.norm(), cosine = from.dot(to);
	if (sine > 1e-12)
		return Eigen::AngleAxisd(std::atan2(sine, cosine), axis / sine).toRotationMatrix();
	if (cosine > 0.0)
		return Eigen::Matrix3d::Identity();
	return Eigen::AngleAxisd(kPi, perpendicular(from)).toRotationMatrix();
}

// A similarity x -> image + scale * rotation * (x - centre).
struct Common
{
	Eigen::Vector3d centre = Eigen::Vector3d::Zero(), image = Eigen::Vector3d::Zero();
	Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
	double scale = 1.0;

	Eigen::Matrix4d matrix(double withScale) const
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.topLeftCorner<3, 3>() = withScale * rotation;
		m.topRightCorner<3, 1>() = image - withScale * rotation * centre;
		return m;
	}
};

double geometricMeanScale(const std::vector<RuledStructure>& structures)
{
	double logs = 0.0;
	int n = 0;
	for (const RuledStructure& s : structures)
		if (s.registered)
			logs += std::log(scaleOf(s.own)), ++n;
	return n ? std::exp(logs / n) : 1.0;
}

// Whether points with these second moments about their centroid lie on one line.
bool onALine(const Eigen::Matrix3d& moments)
{
	const Eigen::Vector3d lambda = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(moments, Eigen::EigenvaluesOnly).eigenvalues();
	return !(lambda(1) > 1e-8 * lambda(2));
}

// Sample points that spread less than this share of the structures' mean size about a spot count
// as on it: their registrations place them no better than that fixes a turn or a scale.
const double kCloseShare = 0.1;

// The points on one side of the pairs (sources, or targets) put on their centroid where they stand
// that close to it.
void gatherClose(std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& pairs, bool targets, double least)
{
	if (pairs.empty() || !(least > 0.0))
		return;
	Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
	for (const auto& [p, q] : pairs)
		centroid += (targets ? q : p) / static_cast<double>(pairs.size());
	Eigen::Matrix3d moments = Eigen::Matrix3d::Zero();
	for (const auto& [p, q] : pairs)
		moments += ((targets ? q : p) - centroid) * ((targets ? q : p) - centroid).transpose() / static_cast<double>(pairs.size());
	const double spread = std::sqrt(std::max(Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(moments, Eigen::EigenvaluesOnly).eigenvalues()(2), 0.0));
	if (spread <= least)
		for (auto& [p, q] : pairs)
			(targets ? q : p) = centroid;
}

std::vector<Common> commonParts(const std::vector<RuledStructure>& structures)
{
	Common c;
	// The common part with each of the turns the structures favour alike.
	const auto turnedBy = [&c](const Eigen::Matrix3d& base, const std::vector<Eigen::Matrix3d>& turns) {
		std::vector<Common> out;
		for (const Eigen::Matrix3d& turn : turns)
		{
			out.push_back(c);
			out.back().rotation = base * turn;
		}
		return out;
	};
	std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> pairs;
	double sizes = 0.0, landedSizes = 0.0;
	int sized = 0;
	for (const RuledStructure& s : structures)
		if (s.registered)
		{
			for (const Eigen::Vector3d& p : s.samples)
				pairs.emplace_back(p, (s.own * p.homogeneous()).head<3>());
			if (s.size > 0.0 && !s.samples.empty())
				sizes += s.size, landedSizes += s.size * scaleOf(s.own), ++sized;
		}
	if (pairs.empty())
		return {c};
	// Where the structures start, and where their own registrations take them.
	if (pairs.size() >= 3 && sized)
	{
		gatherClose(pairs, false, kCloseShare * sizes / sized);
		gatherClose(pairs, true, kCloseShare * landedSizes / sized);
	}
	const Eigen::Matrix4d whole = Eigen::Matrix4d::Identity();
	if (pairs.size() < 3)
	{
		// The mean of the structures' own parts, each about its own sample point.
		Eigen::Vector3d centres = Eigen::Vector3d::Zero(), shifts = Eigen::Vector3d::Zero();
		int n = 0;
		for (const RuledStructure& s : structures)
			if (s.registered && !s.samples.empty())
			{
				const Eigen::Vector3d& p = s.samples.front();
				centres += p;
				shifts += (s.own * p.homogeneous()).head<3>() - p;
				++n;
			}
		c.centre = centres / n;
		c.image = c.centre + shifts / n;
		c.scale = geometricMeanScale(structures);
		return turnedBy(Eigen::Matrix3d::Identity(), favouredTurns(votesAfter(Eigen::Matrix3d::Identity(), structures), whole));
	}
	const auto n = static_cast<Eigen::Index>(pairs.size());
	Eigen::Matrix3Xd source(3, n), target(3, n);
	for (Eigen::Index i = 0; i < n; ++i)
		source.col(i) = pairs[static_cast<std::size_t>(i)].first, target.col(i) = pairs[static_cast<std::size_t>(i)].second;
	c.centre = source.rowwise().mean();
	c.image = target.rowwise().mean();
	const Eigen::Matrix3Xd x = source.colwise() - c.centre, y = target.colwise() - c.image;
	const double sourceSpread = x.squaredNorm(), targetSpread = y.squaredNorm();
	// Sample points on one spot, or targets on one spot: their spread says nothing of the scale or
	// the turn, which the structures' own parts then give.
	const double spot = 1e-12 * static_cast<double>(n);
	if (!(sourceSpread > spot) || !(targetSpread > spot))
	{
		c.scale = geometricMeanScale(structures);
		return turnedBy(Eigen::Matrix3d::Identity(), favouredTurns(votesAfter(Eigen::Matrix3d::Identity(), structures), whole));
	}
	c.scale = std::sqrt(targetSpread / sourceSpread);
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(y * x.transpose(), Eigen::ComputeFullU | Eigen::ComputeFullV);
	const Eigen::Matrix3d& u = svd.matrixU();
	const Eigen::Matrix3d& v = svd.matrixV();
	if (onALine(x * x.transpose()) || onALine(y * y.transpose()))
	{
		// The turn about the line is left to the structures' own parts.
		const Eigen::Matrix3d base = smallestTurn(v.col(0), u.col(0));
		Eigen::Matrix<double, 4, Eigen::Dynamic> about(4, 2);
		about.col(0) = Eigen::Vector4d(1, 0, 0, 0);
		about.col(1) << 0.0, v.col(0);
		return turnedBy(base, favouredTurns(votesAfter(base, structures), about));
	}
	const double d = (u * v.transpose()).determinant() < 0 ? -1.0 : 1.0;
	c.rotation = u * Eigen::Vector3d(1, 1, d).asDiagonal() * v.transpose();
	return {c};
}

// ---------------------------------------------------------------------------------------------
// The judgement

struct Measure
{
	double mean = 0.0, max = 0.0, degrees = 0.0, scale = 1.0, origin = 0.0;
	// How far the frame's linear part, against the one expected, is from a similarity: the largest
	// departure of a scale along any of its axes from the frame's own scale, as a share of it (a
	// shear of 0.05 gives 0.025, a stretch of 3 % along one axis 0.02).
	double shape = 0.0;
	// The largest distance of a point that a result within the tolerances of the mean, the frame's
	// turn and its scale can give (largestTolerated).
	double maxTolerance = 0.0;
};

// A result that stands within the tolerated shift (twice the mean's, as its frame's origin may), turn
// and scale of the pose moves no point farther than the shift and what the turn and the scale move
// the point farthest from the points' centre: the largest distance tolerated.
double largestTolerated(const StructureFacts& f, const Eigen::Matrix4d& placement)
{
	const Tolerance& t = f.tolerance;
	double reach = 0.0;
	if (f.rest.cols() > 0)
		reach = (f.rest.colwise() - Eigen::Vector3d(f.rest.rowwise().mean())).colwise().norm().maxCoeff() * std::abs(scaleOf(placement));
	return 2.0 * t.mm + reach * (t.degrees * kPi / 180.0 + t.scale);
}

Measure measure(const StructureFacts& f, const Eigen::Matrix4d& placement)
{
	Measure m;
	const Eigen::VectorXd d = (applied(placement, f.rest) - f.got).colwise().norm();
	if (d.size() > 0)
		m.mean = d.mean(), m.max = d.maxCoeff();
	m.maxTolerance = largestTolerated(f, placement);
	if (f.gotFrame)
	{
		const Eigen::Matrix4d expected = placement * f.restFrame;
		const Eigen::Matrix3d relative = f.gotFrame->topLeftCorner<3, 3>() * expected.topLeftCorner<3, 3>().inverse();
		m.scale = std::cbrt(relative.determinant());
		m.origin = (f.gotFrame->topRightCorner<3, 1>() - expected.topRightCorner<3, 1>()).norm();
		if (!relative.allFinite() || !std::isfinite(m.scale) || !(m.scale > 0))
		{
			m.degrees = 180.0, m.shape = 1e9;
			return m;
		}
		// Its turn is that of the rotation nearest it; its shape, the spread of its scales along
		// its axes (a similarity has one scale along every axis, and its axes at right angles).
		const Eigen::JacobiSVD<Eigen::Matrix3d> svd(relative, Eigen::ComputeFullU | Eigen::ComputeFullV);
		const Eigen::Vector3d sigma = svd.singularValues();
		m.shape = std::max(std::abs(sigma(0) / m.scale - 1.0), std::abs(sigma(2) / m.scale - 1.0));
		m.degrees = degreesOf(svd.matrixU() * svd.matrixV().transpose());
	}
	return m;
}

// The tolerance a result is held to about the pose of its content's symmetry turned by `turn`
// (about the symmetry's centre): its path's, or, where a label's moving copy holds the same voxels
// and that turn carries them onto none of themselves, what fitting the copy's staircases onto its
// own turned allows as well.
Tolerance heldTo(const StructureFacts& f, const Eigen::Matrix3d& turn)
{
	Tolerance t = f.tolerance;
	if (f.copiedTurns.empty() || !(f.voxel > 0.0) || f.rest.cols() < 2)
		return t;
	const Eigen::Matrix3d registered = f.registeredTurn * turn;
	for (const Eigen::Matrix3d& q : f.copiedTurns)
		if (degreesOf(q.transpose() * registered) <= kTiedDegrees)
			return t;
	const double off = kLatticeShare * f.voxel;
	const double spread = std::sqrt((f.rest.colwise() - Eigen::Vector3d(f.rest.rowwise().mean())).colwise().squaredNorm().mean()) * std::abs(scaleOf(f.expected));
	t.mm = std::max(t.mm, off);
	if (spread > 0.0)
	{
		t.degrees = std::max(t.degrees, off / spread * 180.0 / kPi);
		t.scale = std::max(t.scale, off / spread);
	}
	return t;
}

bool within(const Measure& m, const StructureFacts& f)
{
	const Tolerance& t = f.tolerance;
	return m.mean <= t.mm && m.max <= m.maxTolerance && m.origin <= 2.0 * t.mm && m.degrees <= t.degrees && std::abs(m.scale - 1.0) <= t.scale && m.shape <= t.scale;
}

std::string lowered(const std::string& message)
{
	std::string lower(message);
	std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
	return lower;
}

// What a warning that names a structure claims of the turn kept.
enum class Claim
{
	None,
	// The turn its own registration kept, from its moving pose, is the least its content allows.
	Total,
	// The turn of its own part, the common part divided out, is.
	OwnPart
};

Claim claimOf(const std::string& message)
{
	const std::string lower = lowered(message);
	if (lower.find("smallest") == std::string::npos && lower.find("nearest") == std::string::npos && lower.find("turned least") == std::string::npos)
		return Claim::None;
	// The common part's turn is the subject there; the structures are named as the reason.
	if (lower.find("common linear part") != std::string::npos)
		return Claim::None;
	return lower.find("own turn of") != std::string::npos ? Claim::OwnPart : Claim::Total;
}

// Whether a claim of the smallest turn is an image registration's, of the placements its content
// fits the fixed one as well in.
bool speaksOfPlacementsFittingAsWell(const std::string& message)
{
	const std::string lower = lowered(message);
	return lower.find("image registration of") != std::string::npos && lower.find("fits the fixed one as well") != std::string::npos;
}

// Whether a claim of the smallest turn holds only on the end the registration chose: said of
// content that matches itself turned end over end, where the other end lies nearer.
bool claimsTheEndKeptOnly(const std::string& message)
{
	const std::string lower = lowered(message);
	return lower.find("end over end") != std::string::npos && lower.find("on the end its registration chose") != std::string::npos;
}

// A figure as a message writes it: its value, and half a unit of its last digit, which is as
// precisely as it says anything ("0.8000": 0.00005; "170": 0.5; "1.5e-05": 5e-07).
struct Figure
{
	double value = 0.0;
	double halfUnit = 0.5;
};

// The figure written at the start of `text`, if one is.
std::optional<Figure> figureAt(const std::string& text, std::size_t at = 0)
{
	if (at >= text.size() || !(std::isdigit(static_cast<unsigned char>(text[at])) || (text[at] == '.' && at + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[at + 1])))))
		return std::nullopt;
	const char* begin = text.c_str() + at;
	char* end = nullptr;
	Figure f;
	f.value = std::strtod(begin, &end);
	if (end == begin)
		return std::nullopt;
	// The digits after the point, less the exponent.
	const std::string written(begin, static_cast<std::size_t>(end - begin));
	const std::size_t point = written.find('.'), e = written.find_first_of("eE");
	const std::size_t mantissaEnd = e == std::string::npos ? written.size() : e;
	const int decimals = point == std::string::npos || point > mantissaEnd ? 0 : static_cast<int>(mantissaEnd - point - 1);
	const int exponent = e == std::string::npos ? 0 : std::atoi(written.c_str() + e + 1);
	f.halfUnit = 0.5 * std::pow(10.0, exponent - decimals);
	return f;
}

// The figures written in a message.
std::vector<Figure> figuresIn(const std::string& message)
{
	std::vector<Figure> figures;
	for (std::size_t at = 0; at < message.size();)
	{
		const bool starts = at == 0 || !(std::isalnum(static_cast<unsigned char>(message[at - 1])) || message[at - 1] == '.');
		const std::optional<Figure> f = starts ? figureAt(message, at) : std::nullopt;
		if (!f)
		{
			++at;
			continue;
		}
		figures.push_back(*f);
		char* end = nullptr;
		std::strtod(message.c_str() + at, &end);
		at = static_cast<std::size_t>(end - message.c_str());
	}
	return figures;
}

bool isScaleWarning(const std::string& message)
{
	return message.find("globalUnitScaling") != std::string::npos;
}

// Whether a warning says that the scale s is dropped, with its figure (or its inverse), as precisely
// as the figure is written, beside what the structures' registrations may make of the scale
// (`registered`: their scale's tolerance).
bool saysDroppedScale(const std::vector<std::string>& warnings, double s, double registered)
{
	for (const std::string& w : warnings)
		if (isScaleWarning(w))
			for (const Figure& x : figuresIn(w))
				for (double figure : {s, 1.0 / s})
					if (std::abs(x.value - figure) <= x.halfUnit + registered * figure + 1e-12)
						return true;
	return false;
}

// Whether a warning that names `identifier` claims that the registration leaves its turn open:
// "leaves the own turn of ID open", "leaves the turn of ID about its own axis open", "leaves every
// turn of ID open", where ID may be a list ("L1, L2, L3") that holds it.
bool claimsOpenTurn(const std::string& message, const std::string& identifier)
{
	static const char* const subjects[] = {"leaves the own turn of ", "leaves the turn of ", "leaves every turn of "};
	for (const char* subject : subjects)
		for (std::size_t at = message.find(subject); at != std::string::npos; at = message.find(subject, at + 1))
		{
			const std::size_t from = at + std::string(subject).size();
			const std::size_t open = message.find(" open", from);
			if (open == std::string::npos)
				continue;
			// The claim ends there: " open" then a stop, a colon or the end.
			const std::size_t after = open + 5;
			if (after < message.size() && message[after] != ':' && message[after] != '.' && message[after] != ',' && message[after] != ';')
				continue;
			std::string names = message.substr(from, open - from);
			const std::string axis = " about its own axis";
			if (names.size() > axis.size() && names.compare(names.size() - axis.size(), axis.size(), axis) == 0)
				names.erase(names.size() - axis.size());
			for (std::size_t start = 0; start <= names.size();)
			{
				const std::size_t comma = names.find(", ", start);
				const std::string name = names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
				if (name == identifier)
					return true;
				if (comma == std::string::npos)
					break;
				start = comma + 2;
			}
		}
	return false;
}

// The turn a warning says was kept, as written: "the turn of K degrees [about (x, y, z)] kept", or
// "another turn of the same K degrees".
std::optional<Figure> keptFigure(const std::string& message)
{
	for (const std::string& lead : {std::string("as after the turn of "), std::string("another turn of the same ")})
	{
		const std::size_t at = message.find(lead);
		if (at == std::string::npos)
			continue;
		if (const std::optional<Figure> f = figureAt(message, at + lead.size()))
			return f;
	}
	return std::nullopt;
}

// The axis a warning says the content looks the same turned about: "looks the same turned about
// the axis (x, y, z)", in the fixed world; none where it names none (any axis).
std::optional<Eigen::Vector3d> claimedAxis(const std::string& message)
{
	const std::string lead = "looks the same turned about the axis (";
	const std::size_t at = message.find(lead);
	if (at == std::string::npos)
		return std::nullopt;
	Eigen::Vector3d axis;
	const char* p = message.c_str() + at + lead.size();
	for (int k = 0; k < 3; ++k)
	{
		char* end = nullptr;
		axis[k] = std::strtod(p, &end);
		if (end == p)
			return std::nullopt;
		p = end;
		while (*p == ',' || *p == ' ')
			++p;
	}
	if (*p != ')' || !(axis.norm() > 0.5))
		return std::nullopt;
	return axis.normalized();
}

int rank(Verdict v)
{
	return static_cast<int>(v);
}

StructureVerdict judgeStructure(const RunFacts& run, const StructureFacts& f)
{
	StructureVerdict v;
	v.identifier = f.identifier;
	v.tolerance = f.tolerance.mm;
	v.writtenShift = f.writtenShift;
	v.misplacedVoxels = f.misplacedVoxels;
	v.open = f.symmetry.open() || !f.registered;
	std::vector<const std::string*> naming;
	for (const std::string& w : run.warnings)
		if (names(w, f.identifier))
			naming.push_back(&w);
	v.named = !naming.empty();
	if (!f.present || f.got.cols() != f.rest.cols() || !f.got.allFinite())
	{
		v.verdict = Verdict::WrongInSilence;
		v.meanError = v.maxError = v.trueError = 1e9;
		v.why = f.identifier + (f.present ? " not placed at all" : " missing from the result");
		return v;
	}

	// The pose of its content's symmetry nearest the result.
	const Eigen::Vector3d& c = f.symmetry.centre;
	const Eigen::Matrix3Xd y = applied(f.expected.inverse(), f.got);
	Eigen::Matrix3d b = (f.rest.colwise() - c) * (y.colwise() - c).transpose();
	// Content of a point or two (a label of one or two voxels) leaves turns that its symmetry allows
	// undecided by its points: a turn about their line, or any. The result's frame turns with its
	// content, and tells which of those it ended on: a hair of the frame's turn breaks the tie, and
	// changes nothing where the points decide.
	if (f.gotFrame && f.symmetry.open())
	{
		const Eigen::Matrix3d framed = rotationOf(f.expected).transpose() * rotationOf(*f.gotFrame) * rotationOf(f.restFrame).transpose();
		if (framed.allFinite())
		{
			const Eigen::JacobiSVD<Eigen::Matrix3d> svd(framed, Eigen::ComputeFullU | Eigen::ComputeFullV);
			b += (1e-9 * b.norm() + 1e-12) * (svd.matrixU() * svd.matrixV().transpose()).transpose();
		}
	}
	const Eigen::Matrix3d nearestTurn = bestTurn(f.symmetry, b);
	const Eigen::Matrix4d nearestPose = f.expected * turnAbout(nearestTurn, c);
	// At a pose its voxels fit only up to their staircases, the result is held to what those allow.
	StructureFacts g = f;
	g.tolerance = heldTo(f, nearestTurn);
	const Measure nearest = measure(g, nearestPose);
	const Measure exact = measure(f, f.expected);
	v.meanError = nearest.mean;
	v.maxError = nearest.max;
	v.degrees = nearest.degrees;
	v.scale = nearest.scale;
	v.trueError = exact.mean;
	const bool writtenRight = f.writtenShift <= f.writtenTolerance && f.misplacedVoxels == 0;
	v.maxTolerance = nearest.maxTolerance;
	v.shape = nearest.shape;
	const std::string off = f.identifier + format(" %.3f mm", nearest.mean) + format(" (max %.3f)", nearest.max) + format(", %.2f degrees", nearest.degrees) +
		format(", scale %.4f", nearest.scale) + (nearest.shape > g.tolerance.scale ? format(", its frame %.4f from a similarity", nearest.shape) : std::string()) +
		format(" off; tolerance %.3f mm", g.tolerance.mm) + format(" (max %.3f)", nearest.maxTolerance) + format(", %.2f degrees", g.tolerance.degrees) +
		format(", scale %.4f", g.tolerance.scale);
	if (!within(nearest, g))
	{
		v.verdict = Verdict::WrongInSilence;
		v.why = off + (v.named ? ", though named" : "");
		return v;
	}
	if (!writtenRight)
	{
		v.verdict = Verdict::WrongInSilence;
		v.why = f.identifier + (f.misplacedVoxels ? " " + std::to_string(f.misplacedVoxels) + " voxels written where they do not belong" : std::string()) +
			(f.writtenShift > f.writtenTolerance ? format(" written %.3f mm off", f.writtenShift) + format(" (tolerance %.3f)", f.writtenTolerance) : std::string());
		return v;
	}

	// A warning that says the turn kept is the smallest, or the one nearest its own pose: among the
	// poses its content matches, the one turned least must have been kept, from the moving pose (its
	// own registration's claim) or after the common part (the collection's claim of its own part).
	if (f.registered && f.symmetry.open())
		for (const std::string* w : naming)
		{
			const Claim claim = claimOf(*w);
			const bool shown = claim == Claim::Total ? f.ownTurnKept : claim == Claim::OwnPart && (f.ownTurnKept || run.common);
			if (!shown)
				continue;
			const Eigen::Matrix3d before = claim == Claim::OwnPart && run.common ? rotationOf(*run.common) : Eigen::Matrix3d::Identity();
			const Eigen::Matrix3d own = before.transpose() * rotationOf(f.expected);
			const Eigen::Matrix3d moved = rotationOf(f.motion);
			const double kept = degreesOf(own * nearestTurn * moved.transpose());
			// A claim held to the end kept: the least turn of the circle the result lies on, that of
			// the axis's turns after the symmetry's turn nearest the result.
			const bool endOnly = f.symmetry.kind == Symmetry::Axis && claimsTheEndKeptOnly(*w);
			// Content whose voxels look alike after every turn, which the run judged open about one
			// axis only (the turn across it measured): the claim speaks of the circle of turns about
			// that axis through the result, and holds where none of them is turned less.
			const std::optional<Eigen::Vector3d> axis = f.symmetry.kind == Symmetry::Full ? claimedAxis(*w) : std::nullopt;
			const Eigen::Matrix3d leastTurn = endOnly ? Eigen::Matrix3d(bestTurnAbout(f.symmetry.axis.normalized(), nearestTurn * moved.transpose() * own) * nearestTurn)
				: axis ? Eigen::Matrix3d(bestTurnAbout(rotationOf(f.expected).transpose() * *axis, nearestTurn * moved.transpose() * own) * nearestTurn)
					   : bestTurn(f.symmetry, moved.transpose() * own);
			double least = degreesOf(own * leastTurn * moved.transpose());
			// An image registration of the same voxels moved speaks of the placements they fit
			// exactly in: at rest, after a turn that carries them onto themselves, whatever the
			// rules make of the collection.
			if (!f.copiedTurns.empty() && claim == Claim::Total && speaksOfPlacementsFittingAsWell(*w))
			{
				least = 180.0;
				for (const Eigen::Matrix3d& q : f.copiedTurns)
					least = std::min(least, degreesOf(q * moved.transpose()));
			}
			// Turns within kTiedDegrees of each other are as small, and the result's turn stands
			// within its tolerance of the pose judged.
			const double slack = kTiedDegrees + f.tolerance.degrees;
			if (kept > least + slack)
			{
				v.verdict = Verdict::WrongInSilence;
				v.why = f.identifier + format(claim == Claim::OwnPart ? " kept an own turn of %.3f degrees" : " kept a turn of %.3f degrees", kept) +
					format(" where one of %.3f matches as well", least) + ", though a warning says the turn kept is the smallest or nearest";
				return v;
			}
			// A figure it gives for the turn kept must be that turn, as precisely as it is written.
			const std::optional<Figure> said = claim == Claim::Total ? keptFigure(*w) : std::nullopt;
			if (said && std::abs(said->value - kept) > said->halfUnit + f.tolerance.degrees)
			{
				v.verdict = Verdict::WrongInSilence;
				v.why = f.identifier + format(" kept a turn of %.3f degrees", kept) + format(", which a warning gives as %g", said->value);
				return v;
			}
		}

	if (within(exact, f))
		v.verdict = !v.named ? Verdict::CameBack : v.open ? Verdict::Named : Verdict::NeedlessWarning;
	else if (!f.poseVisible)
		v.verdict = v.named ? Verdict::Named : Verdict::CameBack;
	else if (v.named)
		v.verdict = Verdict::Named;
	else
	{
		v.verdict = Verdict::WrongInSilence;
		v.why = f.identifier + format(" in a pose its content matches, %.3f mm from the one it came from, without a word", exact.mean);
	}
	if (v.verdict == Verdict::NeedlessWarning)
		v.why = f.identifier + " came back and its pose is determined, yet a warning names it";
	return v;
}

}

std::string Symmetry::text() const
{
	switch (kind)
	{
	case None: return "none";
	case Finite: return std::to_string(turns.size()) + " turns";
	case Axis: return flips ? "about an axis, and across it" : "about an axis";
	case Full: return "every turn";
	}
	return "";
}

Symmetry boxSymmetry(const Eigen::Vector3d& h, const Eigen::Vector3d& centre)
{
	Symmetry s;
	s.kind = Symmetry::Finite;
	s.centre = centre;
	const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
	for (const auto& p : perms)
		for (int signs = 0; signs < 8; ++signs)
		{
			Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
			for (int r = 0; r < 3; ++r)
				m(r, p[r]) = (signs >> r) & 1 ? -1.0 : 1.0;
			if (m.determinant() < 0 || (m.cwiseAbs() * h - h).norm() > 1e-9 * h.norm())
				continue;
			s.turns.push_back(m);
		}
	return s;
}

Eigen::Matrix3d bestTurn(const Symmetry& symmetry, const Eigen::Matrix3d& b)
{
	switch (symmetry.kind)
	{
	case Symmetry::None: break;
	case Symmetry::Finite:
	{
		Eigen::Matrix3d best = Eigen::Matrix3d::Identity();
		double most = -1e300;
		for (const Eigen::Matrix3d& q : symmetry.turns)
			if ((q * b).trace() > most)
				most = (q * b).trace(), best = q;
		return best;
	}
	case Symmetry::Axis:
	{
		const Eigen::Vector3d a = symmetry.axis.normalized();
		const Eigen::Matrix3d q = bestTurnAbout(a, b);
		if (!symmetry.flips)
			return q;
		const Eigen::Vector3d p = perpendicular(a);
		const Eigen::Matrix3d flip = 2.0 * p * p.transpose() - Eigen::Matrix3d::Identity();
		const Eigen::Matrix3d flipped = bestTurnAbout(a, flip * b) * flip;
		return (flipped * b).trace() > (q * b).trace() ? flipped : q;
	}
	case Symmetry::Full:
	{
		const Eigen::JacobiSVD<Eigen::Matrix3d> svd(b, Eigen::ComputeFullU | Eigen::ComputeFullV);
		const double d = (svd.matrixV() * svd.matrixU().transpose()).determinant() < 0 ? -1.0 : 1.0;
		return svd.matrixV() * Eigen::Vector3d(1, 1, d).asDiagonal() * svd.matrixU().transpose();
	}
	}
	return Eigen::Matrix3d::Identity();
}

Eigen::Matrix3d rotationOf(const Eigen::Matrix4d& similarity)
{
	return similarity.topLeftCorner<3, 3>() / scaleOf(similarity);
}

double scaleOf(const Eigen::Matrix4d& similarity)
{
	return std::cbrt(similarity.topLeftCorner<3, 3>().determinant());
}

double degreesOf(const Eigen::Matrix3d& r)
{
	return std::acos(std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / kPi;
}

Eigen::Matrix4d turnAbout(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& centre)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = rotation;
	m.topRightCorner<3, 1>() = centre - rotation * centre;
	return m;
}

Eigen::Matrix4d nearestOwnRegistration(const Symmetry& symmetry, const Eigen::Matrix4d& motion)
{
	// Its own registration turns by Q * R^T for a turn Q of the group, R being the motion's.
	const Eigen::Matrix3d q = bestTurn(symmetry, rotationOf(motion).transpose());
	return turnAbout(q, symmetry.centre) * motion.inverse();
}

std::vector<Eigen::Matrix4d> tiedOwnRegistrations(const Symmetry& symmetry, const Eigen::Matrix4d& motion)
{
	std::vector<Eigen::Matrix4d> tied;
	if (symmetry.kind != Symmetry::Finite)
		return tied;
	const Eigen::Matrix3d r = rotationOf(motion);
	const Eigen::Matrix3d nearest = bestTurn(symmetry, r.transpose());
	const double least = degreesOf(nearest * r.transpose());
	for (const Eigen::Matrix3d& q : symmetry.turns)
		if (degreesOf(q * r.transpose()) <= least + kTiedDegrees && degreesOf(q.transpose() * nearest) > 1e-6)
			tied.push_back(turnAbout(q, symmetry.centre) * motion.inverse());
	return tied;
}

Eigen::Matrix4d rightfulMotion(const Symmetry& symmetry, const Eigen::Matrix4d& motion, const Eigen::Matrix3Xd& rest, const Eigen::Matrix3Xd& shown)
{
	if (!symmetry.open() || rest.cols() == 0 || rest.cols() != shown.cols())
		return motion;
	// The warp shows at motion * x the content of q * x (q a turn about the centre): the content at
	// z lands at motion * q^-1 * z.
	const Eigen::Vector3d& c = symmetry.centre;
	const Eigen::Matrix3d q = bestTurn(symmetry, (rest.colwise() - c) * (shown.colwise() - c).transpose());
	return motion * turnAbout(q.transpose(), c);
}

bool pointsFixTheTurn(const Symmetry& symmetry, const Eigen::Matrix3Xd& rest)
{
	if (!symmetry.open())
		return true;
	if (rest.cols() == 0)
		return false;
	const Eigen::Matrix3Xd x = rest.colwise() - symmetry.centre;
	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> spread(x * x.transpose());
	return spread.eigenvalues()(2) > 1e-12 && spread.eigenvalues()(1) > 1e-9 * spread.eigenvalues()(2);
}

std::optional<Eigen::Matrix4d> rightfulMotionOfContent(const Symmetry& symmetry, const Eigen::Matrix4d& motion, const Eigen::Matrix3Xd& all,
	const std::function<Eigen::Vector3d(const Eigen::Vector3d&)>& shownAt, const std::function<bool(const Eigen::Vector3d&)>& ofContent)
{
	if (!symmetry.open())
		return motion;
	std::vector<Eigen::Index> kept;
	for (Eigen::Index k = 0; k < all.cols(); ++k)
		if (!ofContent || ofContent(shownAt(all.col(k))))
			kept.push_back(k);
	Eigen::Matrix3Xd rest(3, static_cast<Eigen::Index>(kept.size()));
	for (std::size_t k = 0; k < kept.size(); ++k)
		rest.col(static_cast<Eigen::Index>(k)) = all.col(kept[k]);
	const Eigen::Vector3d& c = symmetry.centre;
	const auto shownOf = [&](const Eigen::Matrix3Xd& points) {
		Eigen::Matrix3Xd shown(3, points.cols());
		for (Eigen::Index k = 0; k < points.cols(); ++k)
			shown.col(k) = shownAt(points.col(k));
		return shown;
	};
	// How far the points spread about the centre along the axes of their spread, the widest last.
	const auto spreadOf = [&](const Eigen::Matrix3Xd& points) {
		const Eigen::Matrix3Xd x = points.colwise() - c;
		return Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(x * x.transpose());
	};
	const auto flat = [](const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>& spread) { return spread.eigenvalues()(1) <= 1e-12 * spread.eigenvalues()(2); };
	if (rest.cols() == 0)
		return std::nullopt;
	const Eigen::Matrix3Xd shown = shownOf(rest);
	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> spread = spreadOf(rest);
	if (spread.eigenvalues()(2) < 1e-12)
		return std::nullopt;
	if (symmetry.kind != Symmetry::Full || !flat(spread))
		return rightfulMotion(symmetry, motion, rest, shown);
	// On a line: (rest - c) (shown - c)^T = d w^T, d the line's direction and w the one it is shown
	// along. Every turn that carries d onto w fits alike, and where the content lands differs
	// among them by their turns about d: the field read on a second line, where the least of
	// them would land the content, tells which.
	const Eigen::Vector3d d = spread.eigenvectors().col(2);
	const Eigen::Vector3d w = (shown.colwise() - c) * ((rest.colwise() - c).transpose() * d);
	if (w.norm() < 1e-9 * std::sqrt(spread.eigenvalues()(2)))
		return std::nullopt;
	const Eigen::Matrix3d least = Eigen::Quaterniond::FromTwoVectors(d, w).toRotationMatrix();
	const Eigen::Matrix3Xd landed = (least.transpose() * (rest.colwise() - c)).colwise() + c;
	Eigen::Matrix3Xd both(3, 2 * rest.cols()), bothShown(3, 2 * rest.cols());
	both << rest, landed;
	bothShown << shown, shownOf(landed);
	const Eigen::Matrix3d q = flat(spreadOf(both)) ? least : bestTurn(symmetry, (both.colwise() - c) * (bothShown.colwise() - c).transpose());
	return Eigen::Matrix4d(motion * turnAbout(q.transpose(), c));
}

namespace {

RuledResult ruledWith(int type, const std::vector<RuledStructure>& structures, const Common& c)
{
	RuledResult out;
	out.common = c.matrix(c.scale);
	const Eigen::Matrix4d unscaled = c.matrix(1.0);
	const bool global = type & 1, local = type & 2, deformable = type & 4;
	bool unscaledUsed = false;
	for (const RuledStructure& s : structures)
	{
		Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
		bool kept = false;
		if (s.registered && (local || deformable))
		{
			// It keeps a part of its own: its registration where the local kind is kept (after the
			// inverse of the common part, where that is dropped), else only what the deformable kind
			// leaves (nothing, for a motion that is a similarity).
			if (local)
			{
				placement = global ? s.own : Eigen::Matrix4d(out.common.inverse() * s.own);
				kept = global;
			}
			else if (global)
				placement = out.common;
		}
		else if (global && (local || deformable))
			// A type that keeps parts of the structures' own gives the collection's scale to every
			// structure, one the step did not register included, rather than drop it.
			placement = out.common;
		else if (global)
		{
			placement = unscaled;
			unscaledUsed = true;
		}
		out.placement.push_back(placement);
		out.ownTurnKept.push_back(kept);
		out.judgedAs.push_back(s.judgedAs);
		out.own.push_back(s.own);
	}
	if (unscaledUsed && std::abs(c.scale - 1.0) > 1e-9)
		out.droppedScale = c.scale;
	return out;
}

}

std::vector<RuledResult> ruledResults(int type, const std::vector<RuledStructure>& structures)
{
	// Every choice of the registrations that tie as nearest, then every turn of the common part
	// the structures favour alike.
	std::vector<std::size_t> choices;
	for (const RuledStructure& s : structures)
		choices.push_back(s.registered ? 1 + s.tiedOwn.size() : 1);
	std::vector<RuledResult> out;
	std::vector<std::size_t> at(structures.size(), 0);
	while (true)
	{
		std::vector<RuledStructure> chosen = structures;
		for (std::size_t k = 0; k < structures.size(); ++k)
			if (at[k] > 0)
				chosen[k].own = structures[k].tiedOwn[at[k] - 1];
		for (const Common& c : commonParts(chosen))
			out.push_back(ruledWith(type, chosen, c));
		std::size_t k = 0;
		while (k < at.size() && ++at[k] == choices[k])
			at[k++] = 0;
		if (k == at.size())
			break;
	}
	return out;
}

std::optional<Symmetry> fewVoxelSymmetry(const Eigen::Matrix3Xd& centres, double voxel, const std::vector<Eigen::Matrix3d>& exact)
{
	if (centres.cols() == 0 || centres.cols() > 27)
		return std::nullopt;
	Symmetry s;
	s.centre = centres.rowwise().mean();
	if (centres.cols() == 1)
	{
		s.kind = Symmetry::Full;
		return s;
	}
	const Eigen::Matrix3Xd x = centres.colwise() - s.centre;
	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> spread(x * x.transpose());
	if (spread.eigenvalues()(1) <= 1e-9 * spread.eigenvalues()(2))
	{
		s.kind = Symmetry::Axis;
		s.axis = spread.eigenvectors().col(2).normalized();
		const Eigen::Matrix3d across = Eigen::AngleAxisd(kPi, perpendicular(s.axis)).toRotationMatrix();
		s.flips = true;
		for (Eigen::Index i = 0; i < x.cols() && s.flips; ++i)
			s.flips = ((x.colwise() - across * x.col(i)).colwise().norm().minCoeff() <= 0.5 * voxel);
		return s;
	}
	for (const Eigen::Matrix3d& q : exact)
		if (degreesOf(q) > 1e-6)
			s.turns.push_back(q);
	if (s.turns.empty())
		return s;
	s.turns.insert(s.turns.begin(), Eigen::Matrix3d::Identity());
	s.kind = Symmetry::Finite;
	return s;
}

RuledStructure ruledAs(RuledStructure structure, const Symmetry& shown, const Eigen::Matrix4d& motion)
{
	structure.own = nearestOwnRegistration(shown, motion);
	structure.tiedOwn = tiedOwnRegistrations(shown, motion);
	structure.open = shown.kind == Symmetry::Full ? Symmetry::Full : shown.kind == Symmetry::Axis ? Symmetry::Axis : Symmetry::None;
	structure.openAxis = rotationOf(motion) * shown.axis;
	structure.flips = structure.open == Symmetry::Axis && shown.flips;
	structure.judgedAs = shown;
	return structure;
}

std::vector<RuledResult> ruledResultsOverChoices(int type, const std::vector<RuledStructure>& structures, const std::vector<std::vector<RuledStructure>>& alternatives)
{
	std::vector<std::size_t> choosing;
	for (std::size_t k = 0; k < structures.size() && k < alternatives.size() && choosing.size() < 4; ++k)
		if (!alternatives[k].empty())
			choosing.push_back(k);
	std::vector<RuledResult> out;
	std::vector<std::size_t> at(choosing.size(), 0);
	while (true)
	{
		std::vector<RuledStructure> chosen = structures;
		for (std::size_t j = 0; j < choosing.size(); ++j)
			if (at[j] > 0)
				chosen[choosing[j]] = alternatives[choosing[j]][at[j] - 1];
		for (RuledResult& r : ruledResults(type, chosen))
			out.push_back(std::move(r));
		std::size_t j = 0;
		while (j < at.size() && ++at[j] == 1 + alternatives[choosing[j]].size())
			at[j++] = 0;
		if (j == at.size())
			break;
	}
	return out;
}

std::optional<Eigen::Matrix4d> toldByVoxels(const std::vector<Eigen::Matrix3d>& exact, const Eigen::Vector3d& centre, const Eigen::Matrix4d& motion)
{
	if (exact.size() < 2)
		return std::nullopt;
	Symmetry turns;
	turns.kind = Symmetry::Finite;
	turns.turns = exact;
	turns.centre = centre;
	const Eigen::Matrix4d least = nearestOwnRegistration(turns, motion);
	if (least.isApprox(nearestOwnRegistration(Symmetry{}, motion), 1e-9))
		return std::nullopt;
	return least;
}

RuledStructure toldAs(RuledStructure structure, const Eigen::Matrix4d& registration)
{
	structure.own = registration;
	structure.open = Symmetry::None;
	structure.flips = false;
	structure.tiedOwn.clear();
	return structure;
}

RuledResult ruledResult(int type, const std::vector<RuledStructure>& structures)
{
	return ruledResults(type, structures).front();
}

Eigen::Vector3d Lattice::world(std::int64_t index) const
{
	const std::int64_t x = index % size.x(), y = (index / size.x()) % size.y(), z = index / (static_cast<std::int64_t>(size.x()) * size.y());
	return (pixelToWorld * Eigen::Vector4d(static_cast<double>(x), static_cast<double>(y), static_cast<double>(z), 1.0)).head<3>();
}

namespace {

// The index of the voxel of the lattice nearest the point, given the lattice's world -> pixel
// matrix; -1 outside the lattice.
std::int64_t nearestVoxel(const Lattice& lattice, const Eigen::Matrix4d& fromWorld, const Eigen::Vector3d& world)
{
	const Eigen::Vector3d p = (fromWorld * world.homogeneous()).head<3>();
	const long x = std::lround(p.x()), y = std::lround(p.y()), z = std::lround(p.z());
	if (x < 0 || y < 0 || z < 0 || x >= lattice.size.x() || y >= lattice.size.y() || z >= lattice.size.z())
		return -1;
	return (static_cast<std::int64_t>(z) * lattice.size.y() + y) * lattice.size.x() + x;
}

}

std::int64_t Lattice::indexOf(const Eigen::Vector3d& world) const
{
	return nearestVoxel(*this, pixelToWorld.inverse(), world);
}

double Lattice::spacing() const
{
	return pixelToWorld.topLeftCorner<3, 3>().colwise().norm().maxCoeff();
}

bool onFieldGrid(const Lattice& grid, const Eigen::Vector3d& y)
{
	const Eigen::Vector3d node = (grid.pixelToWorld.inverse() * y.homogeneous()).head<3>();
	return (node.array() >= 1.0).all() && (node.array() <= (grid.size.cast<double>().array() - 2.0)).all();
}

namespace {

// The box about the points `chosen` picks of the lattice, as `motion` takes them, `reach` wider
// on every side.
std::pair<Eigen::Vector3d, Eigen::Vector3d> movedBox(const Lattice& lattice, const std::function<bool(std::size_t)>& chosen, const Eigen::Matrix4d& motion, double reach)
{
	Eigen::Vector3d low = Eigen::Vector3d::Constant(1e300), high = -low;
	for (std::int64_t k = 0; k < lattice.count(); ++k)
		if (chosen(static_cast<std::size_t>(k)))
		{
			const Eigen::Vector3d p = (motion * lattice.world(k).homogeneous()).head<3>();
			low = low.cwiseMin(p), high = high.cwiseMax(p);
		}
	return {low - Eigen::Vector3d::Constant(reach), high + Eigen::Vector3d::Constant(reach)};
}

bool within(const Eigen::Vector3d& p, const Eigen::Vector3d& low, const Eigen::Vector3d& high)
{
	return (p.array() >= low.array()).all() && (p.array() <= high.array()).all();
}

}

WarpTruth::WarpTruth(Voxels rest, std::vector<double> values, std::vector<std::vector<std::uint8_t>> inside, std::vector<Eigen::Matrix4d> motions, bool labels)
	: WarpTruth(rest, std::move(values), static_cast<const Lattice&>(rest), std::move(inside), std::move(motions), labels)
{
}

WarpTruth::WarpTruth(Voxels rest, std::vector<double> values, Lattice masks, std::vector<std::vector<std::uint8_t>> inside, std::vector<Eigen::Matrix4d> motions, bool labels)
	: m_rest(std::move(rest))
	, m_restFromWorld(m_rest.pixelToWorld.inverse())
	, m_values(std::move(values))
	, m_masks(std::move(masks))
	, m_masksFromWorld(m_masks.pixelToWorld.inverse())
	, m_inside(std::move(inside))
	, m_motions(std::move(motions))
	, m_labels(labels)
{
	if (static_cast<std::int64_t>(m_rest.values.size()) != m_rest.count())
		throw std::invalid_argument("the image's values are not one per voxel of its lattice");
	if (m_values.size() != m_motions.size() || m_inside.size() != m_motions.size())
		throw std::invalid_argument("the structures' values, masks and motions differ in number");
	for (const std::vector<std::uint8_t>& mask : m_inside)
		if (static_cast<std::int64_t>(mask.size()) != m_masks.count())
			throw std::invalid_argument("a structure's mask is not one value per voxel of the masks' lattice");
	for (std::size_t i = 0; i < m_motions.size(); ++i)
	{
		m_inverses.push_back(m_motions[i].inverse());
		m_volumes.push_back(static_cast<double>(std::count(m_inside[i].begin(), m_inside[i].end(), 1)));
		// Where the structure's content and its inside go, two voxels' sides about them.
		const double scale = scaleOf(m_motions[i]);
		const double value = m_values[i];
		const double close = m_labels ? 0.5 : 1e-6 * std::max(1.0, value);
		const auto [contentLow, contentHigh] = movedBox(
			m_rest, [&](std::size_t k) { return value >= 0.0 && std::abs(m_rest.values[k] - value) < close; }, m_motions[i], 2.0 * scale * m_rest.spacing());
		const auto [insideLow, insideHigh] = movedBox(m_masks, [&](std::size_t k) { return m_inside[i][k] != 0; }, m_motions[i], 2.0 * scale * m_masks.spacing());
		m_contentLow.push_back(contentLow), m_contentHigh.push_back(contentHigh);
		MapPath path;
		path.centre = 0.5 * (insideLow + insideHigh);
		if (!path.centre.allFinite())
			path.centre = 0.5 * (contentLow + contentHigh);
		const Eigen::Matrix3d a = m_inverses.back().topLeftCorner<3, 3>();
		path.proper = a.determinant() > 0.0;
		if (path.proper)
		{
			const Eigen::JacobiSVD<Eigen::Matrix3d> svd(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
			const Eigen::AngleAxisd turn(Eigen::Matrix3d(svd.matrixU() * svd.matrixV().transpose()));
			path.axis = turn.axis(), path.angle = turn.angle();
			path.stretch = svd.matrixV() * svd.singularValues().asDiagonal() * svd.matrixV().transpose();
		}
		m_paths.push_back(path);
		m_insideLow.push_back(insideLow), m_insideHigh.push_back(insideHigh);
	}
}

std::vector<int> WarpTruth::arriving(const Eigen::Vector3d& p) const
{
	return arriving(p, Eigen::Vector3d::Zero());
}

std::vector<int> WarpTruth::arriving(const Eigen::Vector3d& p, const Eigen::Vector3d& offset) const
{
	std::vector<int> out;
	const Eigen::Vector3d along = m_rest.pixelToWorld.topLeftCorner<3, 3>().colwise().normalized() * offset;
	for (std::size_t i = 0; i < m_inverses.size(); ++i)
	{
		if (m_values[i] < 0.0 || !within(p, m_contentLow[i], m_contentHigh[i]))
			continue;
		const Eigen::Vector3d from = (m_inverses[i] * p.homogeneous()).head<3>() + along / scaleOf(m_motions[i]);
		const std::int64_t k = nearestVoxel(m_rest, m_restFromWorld, from);
		if (k >= 0 && holdsContentOf(i, m_rest.values[static_cast<std::size_t>(k)]))
			out.push_back(static_cast<int>(i));
	}
	return out;
}

void WarpTruth::setSurfaces(Lattice fine, std::vector<std::vector<std::uint8_t>> inside, std::vector<double> margins)
{
	if (inside.size() != m_motions.size() || (!margins.empty() && margins.size() != m_motions.size()))
		throw std::invalid_argument("the structures' surfaces and motions differ in number");
	for (const std::vector<std::uint8_t>& mask : inside)
		if (static_cast<std::int64_t>(mask.size()) != fine.count())
			throw std::invalid_argument("a structure's surface mask is not one value per voxel of its lattice");
	m_surfaces = std::move(fine);
	m_surfacesFromWorld = m_surfaces.pixelToWorld.inverse();
	m_surfaceInside = std::move(inside);
	m_margins = std::move(margins);
	// Held by labels: which structure lies in which, where all its inside does but for a voxel in
	// a hundred (the masks' rounding at a shared face).
	const std::size_t n = m_motions.size();
	m_liesIn.assign(n * n, 0);
	if (std::any_of(m_margins.begin(), m_margins.end(), [](double m) { return m > 0.0; }))
		for (std::size_t k = 0; k < n; ++k)
			for (std::size_t i = 0; i < n; ++i)
			{
				if (k == i || !(m_volumes[k] < m_volumes[i]))
					continue;
				std::size_t out = 0;
				for (std::size_t v = 0; v < m_inside[k].size(); ++v)
					out += m_inside[k][v] && !m_inside[i][v];
				m_liesIn[k * n + i] = static_cast<double>(out) <= 0.01 * m_volumes[k];
			}
	m_beyond.clear();
	const Eigen::Vector3i size = m_surfaces.size;
	m_countLow.assign(m_surfaceInside.size(), Eigen::Vector3i::Zero());
	m_countSize.assign(m_surfaceInside.size(), Eigen::Vector3i::Zero());
	m_counts.assign(m_surfaceInside.size(), {});
	for (std::size_t i = 0; i < m_surfaceInside.size(); ++i)
	{
		const std::vector<std::uint8_t>& inside = m_surfaceInside[i];
		Eigen::Vector3i low = size, high = Eigen::Vector3i::Constant(-1);
		for (int z = 0; z < size.z(); ++z)
			for (int y = 0; y < size.y(); ++y)
				for (int x = 0; x < size.x(); ++x)
					if (inside[(static_cast<std::size_t>(z) * static_cast<std::size_t>(size.y()) + static_cast<std::size_t>(y)) * static_cast<std::size_t>(size.x()) + static_cast<std::size_t>(x)])
						low = low.cwiseMin(Eigen::Vector3i(x, y, z)), high = high.cwiseMax(Eigen::Vector3i(x, y, z));
		if ((high.array() < low.array()).any())
			continue;
		const Eigen::Vector3i n = high - low + Eigen::Vector3i::Ones();
		const std::size_t row = static_cast<std::size_t>(n.x()) + 1, slice = row * (static_cast<std::size_t>(n.y()) + 1);
		std::vector<std::uint32_t>& counts = m_counts[i];
		counts.assign(slice * (static_cast<std::size_t>(n.z()) + 1), 0);
		for (int z = 0; z < n.z(); ++z)
			for (int y = 0; y < n.y(); ++y)
				for (int x = 0; x < n.x(); ++x)
				{
					const Eigen::Vector3i at = low + Eigen::Vector3i(x, y, z);
					const std::uint32_t here = inside[(static_cast<std::size_t>(at.z()) * static_cast<std::size_t>(size.y()) + static_cast<std::size_t>(at.y())) * static_cast<std::size_t>(size.x()) + static_cast<std::size_t>(at.x())] ? 1 : 0;
					const std::size_t k = (static_cast<std::size_t>(z) + 1) * slice + (static_cast<std::size_t>(y) + 1) * row + static_cast<std::size_t>(x) + 1;
					// Inclusion and exclusion over the seven smaller corners.
					counts[k] = here + counts[k - 1] + counts[k - row] + counts[k - slice] - counts[k - row - 1] - counts[k - slice - 1] - counts[k - slice - row] + counts[k - slice - row - 1];
				}
		m_countLow[i] = low;
		m_countSize[i] = n;
	}
}

std::int64_t WarpTruth::insideCount(std::size_t i, const Eigen::Vector3i& low, const Eigen::Vector3i& high) const
{
	const std::vector<std::uint32_t>& counts = m_counts[i];
	if (counts.empty())
		return 0;
	// The box in the table's nodes, clipped to the box of the inside nodes.
	const Eigen::Vector3i n = m_countSize[i];
	const Eigen::Vector3i a = (low - m_countLow[i]).cwiseMax(0), b = (high - m_countLow[i]).cwiseMin(n - Eigen::Vector3i::Ones());
	if ((b.array() < a.array()).any())
		return 0;
	const std::size_t row = static_cast<std::size_t>(n.x()) + 1, slice = row * (static_cast<std::size_t>(n.y()) + 1);
	const auto at = [&](int x, int y, int z) { return static_cast<std::int64_t>(counts[static_cast<std::size_t>(z) * slice + static_cast<std::size_t>(y) * row + static_cast<std::size_t>(x)]); };
	const int x0 = a.x(), y0 = a.y(), z0 = a.z(), x1 = b.x() + 1, y1 = b.y() + 1, z1 = b.z() + 1;
	return at(x1, y1, z1) - at(x0, y1, z1) - at(x1, y0, z1) - at(x1, y1, z0) + at(x0, y0, z1) + at(x0, y1, z0) + at(x1, y0, z0) - at(x0, y0, z0);
}

bool WarpTruth::holdsSurely(std::size_t i, const Eigen::Vector3d& p) const
{
	return m_surfaceInside.empty() || surelyInside(i, (m_inverses[i] * p.homogeneous()).head<3>());
}

double WarpTruth::contentBeyondSurface(std::size_t i) const
{
	if (m_surfaceInside.empty())
		return 0.0;
	if (m_beyond.empty())
	{
		// Counted on the finest lattice of the insides: its nodes in a voxel of the structure's
		// content (the nearest voxel holds it) outside its inside, or within its margin of the
		// outside.
		const Lattice& lattice = m_surfaces;
		const double node = std::abs(lattice.pixelToWorld.topLeftCorner<3, 3>().determinant());
		m_beyond.assign(m_values.size(), 0.0);
		for (std::int64_t k = 0; k < lattice.count(); ++k)
		{
			const Eigen::Vector3d x = lattice.world(k);
			const std::int64_t r = nearestVoxel(m_rest, m_restFromWorld, x);
			if (r < 0)
				continue;
			const double v = m_rest.values[static_cast<std::size_t>(r)];
			const Eigen::Vector3i at(static_cast<int>(k % lattice.size.x()), static_cast<int>((k / lattice.size.x()) % lattice.size.y()),
				static_cast<int>(k / (static_cast<std::int64_t>(lattice.size.x()) * lattice.size.y())));
			for (std::size_t i = 0; i < m_values.size(); ++i)
			{
				if (!holdsContentOf(i, v))
					continue;
				const int reach = m_margins.empty() ? 0 : static_cast<int>(std::ceil(m_margins[i] / lattice.spacing()));
				if (!boxInside(i, at - Eigen::Vector3i::Constant(reach), at + Eigen::Vector3i::Constant(reach)))
					m_beyond[i] += node;
			}
		}
	}
	return m_beyond[i];
}

bool WarpTruth::beyondSurface(std::size_t i, const Eigen::Vector3d& x) const
{
	const std::int64_t r = nearestVoxel(m_rest, m_restFromWorld, x);
	return !m_surfaceInside.empty() && r >= 0 && holdsContentOf(i, m_rest.values[static_cast<std::size_t>(r)]) && !surelyInside(i, x);
}

bool WarpTruth::surelyInside(std::size_t i, const Eigen::Vector3d& rest) const
{
	const Lattice& lattice = m_surfaces;
	const Eigen::Vector3d q = (m_surfacesFromWorld * rest.homogeneous()).head<3>();
	// The margin in the lattice's nodes, on each side.
	const double margin = m_margins.empty() ? 0.0 : m_margins[i] / lattice.spacing();
	return boxInside(i, (q.array() - margin).floor().cast<int>(), (q.array() + margin).floor().cast<int>() + 1);
}

bool WarpTruth::mayLieInside(std::size_t i, const Eigen::Vector3d& rest) const
{
	const Lattice& lattice = m_surfaces;
	const Eigen::Vector3d q = (m_surfacesFromWorld * rest.homogeneous()).head<3>();
	const double margin = m_margins.empty() ? 0.0 : m_margins[i] / lattice.spacing();
	const Eigen::Vector3i low = (q.array() - margin).floor().cast<int>().max(0);
	const Eigen::Vector3i top = ((q.array() + margin).floor().cast<int>() + 1).min(lattice.size.array() - 1);
	return insideCount(i, low, top) > 0;
}

void WarpTruth::readAcrossOpenLabels(const Eigen::Vector3d& p, std::vector<double>& out) const
{
	if (m_surfaceInside.empty() || std::none_of(m_margins.begin(), m_margins.end(), [](double m) { return m > 0.0; }))
		return;
	for (std::size_t j = 0; j < m_inverses.size(); ++j)
	{
		const Eigen::Vector3d from = (m_inverses[j] * p.homogeneous()).head<3>();
		if (!mayLieInside(j, from))
			continue;
		// A structure inside it that surely holds p takes p before it.
		bool taken = false;
		for (std::size_t i = 0; i < m_inverses.size() && !taken; ++i)
			taken = i != j && m_volumes[i] < m_volumes[j] && surelyInside(i, (m_inverses[i] * p.homogeneous()).head<3>());
		if (taken)
			continue;
		// The voxels the read takes: the nearest (a label map), or those it blends.
		const Eigen::Vector3d q = (m_restFromWorld * from.homogeneous()).head<3>();
		const Eigen::Vector3d low = m_labels ? Eigen::Vector3d(q.array().round()) : Eigen::Vector3d(q.array().floor());
		for (int corner = 0; corner < (m_labels ? 1 : 8); ++corner)
		{
			const Eigen::Vector3d c = low + Eigen::Vector3d(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
			const double v = (c.array() < 0).any() || c.x() >= m_rest.size.x() || c.y() >= m_rest.size.y() || c.z() >= m_rest.size.z()
				? 0.0
				: m_rest.values[static_cast<std::size_t>((c.z() * m_rest.size.y() + c.y()) * m_rest.size.x() + c.x())];
			const Eigen::Vector3d at = (m_rest.pixelToWorld * c.homogeneous()).head<3>();
			bool open = !surelyInside(j, at);
			for (std::size_t k = 0; k < m_values.size() && !open; ++k)
				if (k != j && holdsContentOf(k, v))
					open = !surelyInside(k, at);
			if (open || holdsContentOf(j, v))
				out.push_back(v);
		}
	}
}

void WarpTruth::readAcrossNestedLabels(const Eigen::Vector3d& p, std::vector<double>& out) const
{
	const std::size_t n = m_motions.size();
	if (m_surfaceInside.empty() || m_margins.empty() || m_liesIn.size() != n * n)
		return;
	for (const int a : arriving(p))
	{
		const std::size_t i = static_cast<std::size_t>(a);
		if (!(m_margins[i] > 0.0) || holdsSurely(i, p))
			continue;
		const Eigen::Vector3d from = (m_inverses[i] * p.homogeneous()).head<3>();
		bool open = false;
		for (std::size_t k = 0; k < n && !open; ++k)
			open = m_liesIn[k * n + i] && m_margins[k] > 0.0 && !m_motions[k].isApprox(m_motions[i], 1e-9) && mayLieInside(k, from);
		if (!open)
			continue;
		// What lies about i: the innermost structure it lies in, else the background.
		int about = -1;
		for (std::size_t j = 0; j < n; ++j)
			if (m_liesIn[i * n + j] && (about < 0 || m_volumes[j] < m_volumes[static_cast<std::size_t>(about)]))
				about = static_cast<int>(j);
		out.push_back(about >= 0 && m_values[static_cast<std::size_t>(about)] >= 0.0 ? m_values[static_cast<std::size_t>(about)] : 0.0);
	}
}

void WarpTruth::setPaintTies(std::vector<std::vector<std::uint8_t>> tied)
{
	if (!tied.empty() && tied.size() != m_motions.size())
		throw std::invalid_argument("the structures' paint ties and motions differ in number");
	for (const std::vector<std::uint8_t>& t : tied)
		if (!t.empty() && static_cast<std::int64_t>(t.size()) != m_rest.count())
			throw std::invalid_argument("a structure's paint ties are not one value per voxel of the image");
	m_paintTies = std::move(tied);
}

void WarpTruth::readAcrossPaintTies(const Eigen::Vector3d& p, std::vector<double>& out) const
{
	if (!m_labels)
		return;
	for (std::size_t j = 0; j < m_paintTies.size(); ++j)
	{
		if (m_paintTies[j].empty())
			continue;
		const std::int64_t k = nearestVoxel(m_rest, m_restFromWorld, (m_inverses[j] * p.homogeneous()).head<3>());
		if (k >= 0 && m_paintTies[j][static_cast<std::size_t>(k)])
			out.push_back(m_rest.values[static_cast<std::size_t>(k)]);
	}
}

std::vector<double> insidesImage(const std::vector<std::vector<std::uint8_t>>& inside, const std::vector<double>& values, std::size_t count)
{
	// Painted from the largest inside to the smallest, and of equal ones from the last listed to
	// the first, so that what is painted last is what holds the point.
	std::vector<std::size_t> order(inside.size()), volumes(inside.size(), 0);
	for (std::size_t i = 0; i < inside.size(); ++i)
		order[i] = i, volumes[i] = static_cast<std::size_t>(std::count(inside[i].begin(), inside[i].end(), 1));
	std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return volumes[a] != volumes[b] ? volumes[a] > volumes[b] : a > b; });
	std::vector<double> image(count, 0.0);
	for (std::size_t i : order)
		for (std::size_t k = 0; k < inside[i].size() && k < count; ++k)
			if (inside[i][k])
				image[k] = values[i];
	return image;
}

bool WarpTruth::holdsContentOf(std::size_t i, double value) const
{
	return m_values[i] >= 0.0 && std::abs(value - m_values[i]) < (m_labels ? 0.5 : 1e-6 * std::max(1.0, m_values[i]));
}

bool WarpTruth::boxInside(std::size_t i, const Eigen::Vector3i& low, const Eigen::Vector3i& high) const
{
	const Lattice& lattice = m_surfaces;
	if ((low.array() < 0).any() || (high.array() >= lattice.size.array()).any())
		return false;
	const Eigen::Vector3i n = high - low + Eigen::Vector3i::Ones();
	return (n.array() <= 0).any() || insideCount(i, low, high) == static_cast<std::int64_t>(n.x()) * n.y() * n.z();
}

int WarpTruth::innermostAtRest(const Eigen::Vector3d& p) const
{
	int best = -1;
	const std::int64_t k = nearestVoxel(m_masks, m_masksFromWorld, p);
	if (k < 0)
		return best;
	for (std::size_t i = 0; i < m_inside.size(); ++i)
		if (m_inside[i][static_cast<std::size_t>(k)] && (best < 0 || m_volumes[i] < m_volumes[static_cast<std::size_t>(best)]))
			best = static_cast<int>(i);
	return best;
}

int WarpTruth::innermostMoved(const Eigen::Vector3d& p) const
{
	int best = -1;
	for (std::size_t i = 0; i < m_inverses.size(); ++i)
		if (holdsMoved(i, p) && (best < 0 || m_volumes[i] < m_volumes[static_cast<std::size_t>(best)]))
			best = static_cast<int>(i);
	return best;
}

bool WarpTruth::holdsAtRest(std::size_t i, const Eigen::Vector3d& p) const
{
	const std::int64_t k = nearestVoxel(m_masks, m_masksFromWorld, p);
	return k >= 0 && m_inside[i][static_cast<std::size_t>(k)];
}

bool WarpTruth::holdsMoved(std::size_t i, const Eigen::Vector3d& p) const
{
	return within(p, m_insideLow[i], m_insideHigh[i]) && holdsAtRest(i, (m_inverses[i] * p.homogeneous()).head<3>());
}

bool WarpTruth::crossesAt(const Eigen::Vector3d& p, const std::vector<int>& arriving) const
{
	const int inner = innermostOf(arriving);
	if (inner < 0 || arriving.size() < 2)
		return false;
	const Eigen::Vector3d from = (m_inverses[static_cast<std::size_t>(inner)] * p.homogeneous()).head<3>();
	return std::any_of(arriving.begin(), arriving.end(), [&](int a) { return a != inner && !holdsAtRest(static_cast<std::size_t>(a), from); });
}

void WarpTruth::allowed(const Eigen::Vector3d& p, std::vector<double>& out) const
{
	const std::vector<int> a = arriving(p);
	for (int i : a)
		out.push_back(m_values[static_cast<std::size_t>(i)]);
	if (a.empty())
	{
		out.push_back(0.0);
		const int k = innermostMoved(p);
		if (k >= 0 && m_values[static_cast<std::size_t>(k)] >= 0.0)
			out.push_back(m_values[static_cast<std::size_t>(k)]);
	}
}

namespace {

// Calls f(weight, value) for each voxel of `rest` that a trilinear read at q (in its voxel
// coordinates) weighs in.
template <typename F>
void forEachVoxelRead(const Voxels& rest, const Eigen::Vector3d& q, F&& f)
{
	// The writer reads the image up to its box's faces, half a voxel beyond the centres of its
	// outermost voxels, which hold their values out to there.
	const Eigen::Array3d last = (rest.size.array() - 1).cast<double>();
	const bool inBox = (q.array() >= -0.5).all() && (q.array() <= last + 0.5).all();
	const Eigen::Vector3d at = inBox ? Eigen::Vector3d(q.array().max(0.0).min(last)) : q;
	const Eigen::Vector3d low = at.array().floor();
	for (int corner = 0; corner < 8; ++corner)
	{
		const Eigen::Vector3d c = low + Eigen::Vector3d(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
		if ((c.array() < 0).any() || c.x() >= rest.size.x() || c.y() >= rest.size.y() || c.z() >= rest.size.z())
			continue;
		const std::size_t k = static_cast<std::size_t>((c.z() * rest.size.y() + c.y()) * rest.size.x() + c.x());
		f((Eigen::Vector3d::Ones() - (at - c).cwiseAbs()).cwiseMax(0.0).prod(), rest.values[k]);
	}
}

}

void WarpTruth::readAtSources(const Eigen::Vector3d& p, std::vector<double>& out, double slack) const
{
	// The slack along each of the image's axes, in its voxels.
	const Eigen::Vector3d step = slack * m_restFromWorld.topLeftCorner<3, 3>().rowwise().norm();
	double around[8];
	for (std::size_t i = 0; i < m_inverses.size(); ++i)
	{
		if (m_values[i] < 0.0 || !within(p, m_contentLow[i], m_contentHigh[i]))
			continue;
		const Eigen::Vector3d q = (m_restFromWorld * m_inverses[i] * p.homogeneous()).head<3>();
		const Eigen::Vector3d low = q.array().floor();
		bool own = false;
		for (int corner = 0; corner < 8; ++corner)
		{
			const Eigen::Vector3d c = low + Eigen::Vector3d(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
			around[corner] = 0.0;
			if ((c.array() < 0).any() || c.x() >= m_rest.size.x() || c.y() >= m_rest.size.y() || c.z() >= m_rest.size.z())
				continue;
			around[corner] = m_rest.values[static_cast<std::size_t>((c.z() * m_rest.size.y() + c.y()) * m_rest.size.x() + c.x())];
			own |= std::abs(around[corner] - m_values[i]) < 1e-6 * std::max(1.0, m_values[i]);
		}
		if (own)
			out.insert(out.end(), around, around + 8);
		for (int k = 0; k < 27 && own && slack > 0.0; ++k)
			if (k != 13)
			{
				const Eigen::Vector3d at = q + step.cwiseProduct(Eigen::Vector3d(k % 3 - 1, (k / 3) % 3 - 1, k / 9 - 1));
				double read = 0.0;
				forEachVoxelRead(m_rest, at, [&](double weight, double value) { read += weight * value; });
				out.push_back(read);
			}
	}
}

bool WarpTruth::accepts(const std::vector<double>& allowedValues, double v) const
{
	if (m_labels)
		return std::any_of(allowedValues.begin(), allowedValues.end(), [v](double a) { return std::abs(v - a) < 0.5; });
	// The writer interpolates between neighbouring values.
	const auto [lo, hi] = std::minmax_element(allowedValues.begin(), allowedValues.end());
	return v >= *lo - 0.5 && v <= *hi + 0.5;
}

namespace {

// How far x lies from the points between `corners` (their convex hull), by Frank and Wolfe's
// steps from their mean: the distance to a point of the hull, never less than the distance to it,
// so that a point near the limit of a reach may be taken for one beyond it, never the reverse.
double distanceToHull(const std::vector<Eigen::Vector3d>& corners, const Eigen::Vector3d& x)
{
	if (corners.empty())
		return std::numeric_limits<double>::infinity();
	Eigen::Vector3d y = Eigen::Vector3d::Zero();
	for (const Eigen::Vector3d& c : corners)
		y += c / static_cast<double>(corners.size());
	for (int step = 0; step < 400; ++step)
	{
		const Eigen::Vector3d off = y - x;
		const auto best = std::min_element(corners.begin(), corners.end(), [&](const Eigen::Vector3d& a, const Eigen::Vector3d& b) { return off.dot(a) < off.dot(b); });
		const Eigen::Vector3d towards = *best - y;
		const double squared = towards.squaredNorm();
		if (!(squared > 0.0) || off.dot(towards) >= 0.0)
			break;
		y += std::min(1.0, -off.dot(towards) / squared) * towards;
	}
	return (y - x).norm();
}

}

void WarpTruth::setGapSources(std::vector<std::vector<std::uint8_t>> held, std::function<Eigen::Vector3d(const Eigen::Vector3d&)> source, double reach)
{
	if (held.size() != m_motions.size())
		throw std::invalid_argument("the structures' held regions and motions differ in number");
	for (const std::vector<std::uint8_t>& h : held)
		if (static_cast<std::int64_t>(h.size()) != m_masks.count())
			throw std::invalid_argument("a structure's held region is not one value per voxel of the masks' lattice");
	m_held = std::move(held);
	m_gapSource = std::move(source);
	m_gapReach = reach;
}

bool WarpTruth::showsGapContent(const Eigen::Vector3d& p, double v, int wall) const
{
	if (m_labels || !m_gapSource || m_held.empty())
		return false;
	const Eigen::Vector3d x = m_gapSource(p);
	const std::int64_t k = nearestVoxel(m_masks, m_masksFromWorld, x);
	if (!x.allFinite() || k < 0)
		return false;
	const std::size_t n = m_held.size();
	const auto heldBy = [&](std::size_t j, const Eigen::Vector3d& at) {
		const std::int64_t m = nearestVoxel(m_masks, m_masksFromWorld, at);
		return m >= 0 && m_held[j][static_cast<std::size_t>(m)];
	};
	if (wall < 0)
	{
		for (const std::vector<std::uint8_t>& h : m_held)
			if (h[static_cast<std::size_t>(k)])
				return false;
	}
	else
	{
		const std::size_t w = static_cast<std::size_t>(wall);
		if (w >= n || m_liesIn.size() != n * n || !m_held[w][static_cast<std::size_t>(k)])
			return false;
		for (std::size_t j = 0; j < n; ++j)
			if (j != w && m_liesIn[j * n + w] && m_held[j][static_cast<std::size_t>(k)])
				return false;
		const Eigen::Vector3d q = (m_restFromWorld * x.homogeneous()).head<3>();
		const Eigen::Vector3d low = q.array().floor();
		for (int corner = 0; corner < 8; ++corner)
		{
			const Eigen::Vector3d c = low + Eigen::Vector3d(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
			if ((c.array() < 0).any() || c.x() >= m_rest.size.x() || c.y() >= m_rest.size.y() || c.z() >= m_rest.size.z() || ((q - c).cwiseAbs().array() >= 1.0).any())
				continue;
			const double value = m_rest.values[static_cast<std::size_t>((c.z() * m_rest.size.y() + c.y()) * m_rest.size.x() + c.x())];
			const Eigen::Vector3d at = (m_rest.pixelToWorld * c.homogeneous()).head<3>();
			for (std::size_t j = 0; j < n; ++j)
				if (j != w && m_values[j] >= 0.0 && std::abs(value - m_values[j]) < 0.5 && heldBy(j, at))
					return false;
		}
	}
	std::vector<Eigen::Vector3d> sources;
	for (const Eigen::Matrix4d& back : m_inverses)
		sources.push_back((back * p.homogeneous()).head<3>());
	if (distanceToHull(sources, x) > m_gapReach)
	{
		// Along the paths: where it ends after following one structure's path up to any eighth of
		// the way and another's from there.
		constexpr int kEighths = 8;
		const std::size_t n = m_inverses.size();
		for (std::size_t i = 0; i < n; ++i)
			for (std::size_t j = 0; j < n; ++j)
				for (int k = 1; k < kEighths && i != j; ++k)
					sources.push_back(switchedPathEnd(i, j, static_cast<double>(k) / kEighths, p));
		if (distanceToHull(sources, x) > m_gapReach)
			return false;
	}
	double read = 0.0;
	forEachVoxelRead(m_rest, (m_restFromWorld * x.homogeneous()).head<3>(), [&](double weight, double value) { read += weight * value; });
	return std::abs(v - read) <= 0.5;
}

Eigen::Matrix4d WarpTruth::mapUpTo(std::size_t i, double t) const
{
	const Eigen::Matrix4d& m = m_inverses[i];
	if (t >= 1.0)
		return m;
	const MapPath& path = m_paths[i];
	const Eigen::Matrix3d linear = path.proper ? Eigen::Matrix3d(Eigen::AngleAxisd(t * path.angle, path.axis).toRotationMatrix() *
														 ((1.0 - t) * Eigen::Matrix3d::Identity() + t * path.stretch))
											   : Eigen::Matrix3d((1.0 - t) * Eigen::Matrix3d::Identity() + t * m.topLeftCorner<3, 3>());
	const Eigen::Vector3d moved = (m * path.centre.homogeneous()).head<3>();
	Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
	out.topLeftCorner<3, 3>() = linear;
	out.topRightCorner<3, 1>() = path.centre + t * (moved - path.centre) - linear * path.centre;
	return out;
}

Eigen::Vector3d WarpTruth::switchedPathEnd(std::size_t i, std::size_t j, double t, const Eigen::Vector3d& p) const
{
	return (m_inverses[j] * mapUpTo(j, t).inverse() * mapUpTo(i, t) * p.homogeneous()).head<3>();
}

double WarpTruth::share(std::size_t i, const Eigen::Vector3d& p) const
{
	double sum = 0.0;
	forEachVoxelRead(m_rest, (m_restFromWorld * m_inverses[i] * p.homogeneous()).head<3>(), [&](double weight, double value) {
		if (std::abs(value - m_values[i]) < 1e-6 * std::max(1.0, m_values[i]))
			sum += weight;
	});
	return sum;
}

double WarpTruth::readThrough(std::size_t i, const Eigen::Vector3d& p) const
{
	double sum = 0.0;
	forEachVoxelRead(m_rest, (m_restFromWorld * m_inverses[i] * p.homogeneous()).head<3>(), [&](double weight, double value) { sum += weight * value; });
	return sum;
}

double WarpTruth::largestShareWithin(std::size_t i, const Eigen::Vector3d& p, double reach) const
{
	if (m_values[i] < 0.0 || !within(p, m_contentLow[i] - Eigen::Vector3d::Constant(reach), m_contentHigh[i] + Eigen::Vector3d::Constant(reach)))
		return 0.0;
	// An eighth of a voxel at rest as the motion scales it, but no more than 12 steps each way.
	const double smallest = m_rest.pixelToWorld.topLeftCorner<3, 3>().colwise().norm().minCoeff();
	const int steps = std::clamp(static_cast<int>(std::ceil(reach / (scaleOf(m_motions[i]) * smallest / 8.0))), 1, 12);
	const double step = reach / steps;
	double largest = 0.0;
	for (int z = -steps; z <= steps && largest < 1.0; ++z)
		for (int y = -steps; y <= steps; ++y)
			for (int x = -steps; x <= steps; ++x)
			{
				const Eigen::Vector3d offset = step * Eigen::Vector3d(x, y, z);
				if (offset.norm() <= reach)
					largest = std::max(largest, share(i, p + offset));
			}
	return std::min(largest, 1.0);
}

double WarpTruth::shareShown(std::size_t i, const Eigen::Vector3d& p, double v) const
{
	const double value = m_values[i], own = share(i, p);
	// What the read blends in besides i's content: only the gap's nothing tells the share.
	if (own < 1.0 - 1e-9 && std::abs(readThrough(i, p) - own * value) > 1e-9 * std::max(1.0, value))
		return -1.0;
	return value > 0.0 ? std::clamp(v / value, 0.0, 1.0) : own;
}

int WarpTruth::innermostOf(const std::vector<int>& structures) const
{
	int best = -1;
	for (int i : structures)
		if (best < 0 || m_volumes[static_cast<std::size_t>(i)] < m_volumes[static_cast<std::size_t>(best)])
			best = i;
	return best;
}

int WarpTruth::structureOf(double v) const
{
	int best = -1;
	double nearest = m_labels ? 0.5 : 1e300;
	for (std::size_t i = 0; i < m_values.size(); ++i)
		if (m_values[i] >= 0.0 && std::abs(v - m_values[i]) < nearest)
			nearest = std::abs(v - m_values[i]), best = static_cast<int>(i);
	return best;
}

Eigen::Matrix3Xd deepInsidePoints(const WarpTruth& truth, std::size_t i, int count, const std::function<bool(const Eigen::Vector3d&)>& shown)
{
	// The lattice's neighbours within two voxels, along its own axes.
	const Eigen::Matrix3d axes = truth.masks().pixelToWorld.topLeftCorner<3, 3>();
	std::vector<Eigen::Vector3d> ball;
	for (int z = -2; z <= 2; ++z)
		for (int y = -2; y <= 2; ++y)
			for (int x = -2; x <= 2; ++x)
				if (x * x + y * y + z * z <= 4)
					ball.push_back(axes * Eigen::Vector3d(x, y, z));
	const Eigen::Matrix4d& motion = truth.motions()[i];
	const int own = static_cast<int>(i);
	std::vector<std::int64_t> candidates;
	for (std::size_t k = 0; k < truth.inside(i).size(); ++k)
		if (truth.inside(i)[k])
			candidates.push_back(static_cast<std::int64_t>(k));
	std::vector<Eigen::Vector3d> kept;
	const std::size_t step = std::max<std::size_t>(1, candidates.size() / static_cast<std::size_t>(8 * std::max(count, 1)));
	for (std::size_t k = 0; k < candidates.size() && kept.size() < static_cast<std::size_t>(count); k += step)
	{
		const Eigen::Vector3d x = truth.masks().world(candidates[k]);
		const bool deep = std::all_of(ball.begin(), ball.end(), [&](const Eigen::Vector3d& offset) {
			const Eigen::Vector3d q = x + offset;
			const Eigen::Vector3d moved = (motion * q.homogeneous()).head<3>();
			if (truth.innermostAtRest(q) != own || truth.innermostMoved(moved) != own || !shown(moved))
				return false;
			for (std::size_t j = 0; j < truth.motions().size(); ++j)
				if (j != i && truth.holdsMoved(j, moved) && !truth.holdsAtRest(j, q))
					return false;
			return true;
		});
		if (deep)
			kept.push_back(x);
	}
	Eigen::Matrix3Xd out(3, static_cast<Eigen::Index>(kept.size()));
	for (std::size_t k = 0; k < kept.size(); ++k)
		out.col(static_cast<Eigen::Index>(k)) = kept[k];
	return out;
}

Eigen::Matrix3Xd deepInsidePoints(const WarpTruth& truth, std::size_t i, int count, const std::function<bool(const Eigen::Vector3d&)>& shown,
	const std::vector<std::vector<std::uint8_t>>& labelled, const std::vector<std::vector<std::uint8_t>>& widened)
{
	if (std::all_of(labelled.begin(), labelled.end(), [](const std::vector<std::uint8_t>& l) { return l.empty(); }))
		return deepInsidePoints(truth, i, count, shown);
	std::vector<std::vector<std::uint8_t>> regions;
	for (std::size_t j = 0; j < truth.motions().size(); ++j)
		regions.push_back(j < labelled.size() && !labelled[j].empty() ? (j == i ? labelled[j] : widened.at(j)) : truth.inside(j));
	WarpTruth held(truth.rest(), truth.values(), truth.masks(), std::move(regions), truth.motions(), truth.labels());
	// Which one of them lies in the other is told by their insides: a nested structure's label
	// widened may well hold more voxels than the labelled ones of a thin structure it lies in.
	held.nestAs(truth);
	return deepInsidePoints(held, i, count, shown);
}

std::optional<Eigen::Matrix4d> motionFollowed(const Eigen::Matrix3Xd& rest, const std::function<Eigen::Vector3d(const Eigen::Vector3d&)>& shownAt, const Eigen::Matrix4d& motion)
{
	if (rest.cols() < 4)
		return std::nullopt;
	Eigen::Matrix3Xd from(3, rest.cols()), to(3, rest.cols());
	for (Eigen::Index k = 0; k < rest.cols(); ++k)
	{
		from.col(k) = shownAt(rest.col(k));
		to.col(k) = (motion * rest.col(k).homogeneous()).head<3>();
	}
	const Eigen::Matrix3Xd centred = from.colwise() - from.rowwise().mean();
	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> spread(centred * centred.transpose());
	if (!from.allFinite() || !(spread.eigenvalues()(0) > 1e-9 * std::max(1.0, spread.eigenvalues()(2))))
		return std::nullopt;
	return Eigen::Matrix4d(Eigen::umeyama(from, to, true));
}

std::optional<Eigen::Matrix4d> motionFollowed(const Eigen::Matrix3Xd& deep, const Eigen::Matrix3Xd& content, const std::function<Eigen::Vector3d(const Eigen::Vector3d&)>& shownAt,
	const Eigen::Matrix4d& motion)
{
	if (const std::optional<Eigen::Matrix4d> followed = motionFollowed(deep, shownAt, motion))
		return followed;
	return motionFollowed(content, shownAt, motion);
}

std::vector<std::uint8_t> labelledInside(const Voxels& label, const Lattice& lattice, bool widened)
{
	const Eigen::Matrix4d fromWorld = label.pixelToWorld.inverse();
	const auto labelledAt = [&](const Eigen::Vector3i& v) {
		return (v.array() >= 0).all() && (v.array() < label.size.array()).all() &&
			label.values[(static_cast<std::size_t>(v.z()) * static_cast<std::size_t>(label.size.y()) + static_cast<std::size_t>(v.y())) * static_cast<std::size_t>(label.size.x()) + static_cast<std::size_t>(v.x())] != 0.0;
	};
	std::vector<std::uint8_t> inside(static_cast<std::size_t>(lattice.count()), 0);
	for (std::int64_t k = 0; k < lattice.count(); ++k)
	{
		const Eigen::Vector3d q = (fromWorld * lattice.world(k).homogeneous()).head<3>();
		bool in = false;
		if (!widened)
			in = labelledAt(q.array().round().cast<int>());
		else
		{
			// The voxels whose box, widened by half a voxel, holds q: those within one voxel of it
			// along every axis.
			const Eigen::Vector3i low = q.array().floor().cast<int>();
			for (int corner = 0; corner < 8 && !in; ++corner)
				in = labelledAt(low + Eigen::Vector3i(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1));
		}
		inside[static_cast<std::size_t>(k)] = in;
	}
	return inside;
}

WrittenCheck checkWritten(const WarpTruth& truth, const Voxels& written, double band, double slack)
{
	const std::size_t n = truth.motions().size();
	WrittenCheck out{std::vector<int>(n, 0), std::vector<double>(n, 0.0)};
	std::vector<Eigen::Vector3d> expectedSum(n, Eigen::Vector3d::Zero()), writtenSum(n, Eigen::Vector3d::Zero());
	std::vector<double> expectedCount(n, 0.0), writtenCount(n, 0.0), arrivingCount(n, 0.0);
	std::vector<char> fringe(n);
	// Content written where it does not arrive, per structure, kept apart (see below).
	std::vector<Eigen::Vector3d> straySum(n, Eigen::Vector3d::Zero());
	std::vector<double> strayCount(n, 0.0);
	const std::vector<double>& values = truth.values();
	const auto probe = [band](const Eigen::Vector3d& p, int k) { return Eigen::Vector3d(p + band * Eigen::Vector3d(k % 3 - 1, (k / 3) % 3 - 1, k / 9 - 1)); };
	std::vector<double> allowed, shares(n);
	// A writer that interpolates: the share of each structure's content the voxel shows, where it
	// counts for its written place by that share (else -1).
	std::vector<double> showing(n);
	std::vector<int> near;
	// Which structures' expected places took a share of p.
	std::vector<char> expectedHere(n);
	// The motions off by the slack, or not, along each of the image's axes.
	std::vector<Eigen::Vector3d> offsets;
	for (int k = 0; k < 27; ++k)
		offsets.push_back(slack * Eigen::Vector3d(k % 3 - 1, (k / 3) % 3 - 1, k / 9 - 1));
	std::vector<int> outcomes;
	for (std::size_t index = 0; index < written.values.size(); ++index)
	{
		const Eigen::Vector3d p = written.world(static_cast<std::int64_t>(index));
		const double v = written.values[index];
		const std::vector<int> arriving = truth.arriving(p);
		// Where the content of several structures arrives, the innermost one shows. A writer that
		// interpolates shows a part of a structure's value at its edge, as much as its content
		// covers about the point.
		int shown = truth.innermostOf(arriving), heldAtTie = -1;
		bool nothingArrives = arriving.empty();
		// Where a structure's content arrives but its inside, as moved, does not surely hold the
		// point, the warp may show that content or what holds the point: either counts alike.
		std::fill(fringe.begin(), fringe.end(), 0);
		std::fill(showing.begin(), showing.end(), -1.0);
		std::fill(expectedHere.begin(), expectedHere.end(), 0);
		bool atFringe = false;
		// The innermost structure whose inside, as moved, holds p.
		const int holder = truth.innermostMoved(p);
		if (truth.labels())
		{
			// Content that the motions off by the slack would show elsewhere lies at a rounding tie,
			// which the writer may resolve either way: there, what it wrote is what shows, where
			// one of those motions shows it.
			bool settled = true;
			for (int k = 0; k < 6 && settled && slack > 0.0; ++k)
				settled = truth.arriving(p, (k % 2 ? slack : -slack) * Eigen::Vector3d::Unit(k / 2)) == arriving;
			if (!settled)
			{
				outcomes.clear();
				for (const Eigen::Vector3d& offset : offsets)
					outcomes.push_back(truth.innermostOf(truth.arriving(p, offset)));
				const auto held = std::find_if(outcomes.begin(), outcomes.end(), [&](int i) { return i >= 0 && std::abs(v - values[static_cast<std::size_t>(i)]) < 0.5; });
				if (held != outcomes.end())
					shown = heldAtTie = *held, nothingArrives = false;
				else if (std::find(outcomes.begin(), outcomes.end(), -1) != outcomes.end())
					shown = -1, nothingArrives = true;
			}
			if (shown >= 0)
			{
				const std::size_t i = static_cast<std::size_t>(shown);
				arrivingCount[i] += 1.0;
				// Where structures side by side cross, either one's content may show: the voxel
				// counts for the place of the one written, written and expected alike.
				atFringe = !truth.holdsSurely(i, p) || truth.crossesAt(p, arriving);
				fringe[i] = atFringe;
				if (!atFringe)
					expectedSum[i] += p, expectedCount[i] += 1.0;
			}
		}
		else
		{
			std::vector<int> whole;
			for (std::size_t i = 0; i < n; ++i)
				if (values[i] >= 0.0 && (shares[i] = truth.share(i, p)) >= 0.5)
					whole.push_back(static_cast<int>(i));
			const int inner = truth.innermostOf(whole);
			for (std::size_t i = 0; i < n; ++i)
				if (values[i] >= 0.0 && (inner < 0 || static_cast<int>(i) == inner) && shares[i] > 0.0)
				{
					arrivingCount[i] += shares[i];
					fringe[i] = !truth.holdsSurely(i, p) || truth.crossesAt(p, whole);
					if (fringe[i])
						atFringe = true;
					else
					{
						expectedSum[i] += shares[i] * p, expectedCount[i] += shares[i], expectedHere[i] = 1;
						// Counted by the share the value shows where no other structure holds
						// p, no other content arrives, and i's motion reads only its content and
						// the gap's nothing about p.
						if ((holder < 0 || holder == static_cast<int>(i)) && std::all_of(arriving.begin(), arriving.end(), [i](int a) { return a == static_cast<int>(i); }))
							showing[i] = truth.shareShown(i, p, v);
					}
				}
		}
		if (v == 0.0 && arriving.empty())
			continue;
		// Which structure's content it holds, and how much of it; what lies where a structure moved
		// away from counts for no one's place.
		int w = -1;
		for (int i : arriving)
			if (std::abs(v - values[static_cast<std::size_t>(i)]) <= 0.5)
				w = i;
		if (w < 0)
			w = heldAtTie;
		// So far, content that arrives here by its own motion (or at a tie).
		const bool arrives = w >= 0;
		double weight = 1.0;
		// A writer that interpolates shows a part of a structure's content, read through its
		// motion, where the nearest voxel it reads there holds none of it: the faint edge of a part
		// a voxel thin, on both its sides, or a structure of a voxel or two blended with what lies
		// about it. A value that is just the image read through a structure's motion at p, where
		// that read takes some of its content, is that share of its content in its place,
		// whichever structure's value it lies nearest: written, and expected where its share
		// there did not count already.
		bool shownFaintly = false;
		if (w < 0 && v != 0.0 && !truth.labels())
		{
			double largest = 0.0;
			for (std::size_t i = 0; i < n; ++i)
			{
				if (values[i] <= 0.0)
					continue;
				const double share = truth.share(i, p);
				if (share > largest && std::abs(v - truth.readThrough(i, p)) <= 0.5)
					largest = share, w = static_cast<int>(i), weight = share, shownFaintly = true;
			}
		}
		if (w < 0 && v != 0.0)
		{
			near = arriving;
			for (int k = 0; k < 27; ++k)
				for (int i : truth.arriving(probe(p, k)))
					near.push_back(i);
			double nearest = truth.labels() ? 0.5 : 1e300;
			for (int i : near)
				if (std::abs(v - values[static_cast<std::size_t>(i)]) < nearest)
					nearest = std::abs(v - values[static_cast<std::size_t>(i)]), w = i;
			if (w < 0)
				w = truth.structureOf(v);
			if (w >= 0 && !truth.labels())
				weight = std::clamp(v / values[static_cast<std::size_t>(w)], 0.0, 1.0);
		}
		const bool vacated = nothingArrives && holder >= 0;
		// In the open gap, what the gap's flow carries of content that no structure's labels hold:
		// no structure's, counting for no one's place; in the place a structure left inside
		// another, what the flow there carries of the content the labels give the one about it.
		const bool gapContent = v != 0.0 && arriving.empty() && truth.showsGapContent(p, v, holder);
		// Whether what holds p (the gap's flow where nothing does, else the innermost structure
		// whose inside, as moved, holds it) may carry structure i's content from beyond its surface.
		const auto carriedBeyondSurface = [&](std::size_t i) {
			if (holder < 0)
				return true;
			return static_cast<std::size_t>(holder) != i && truth.beyondSurface(i, (truth.motions()[static_cast<std::size_t>(holder)].inverse() * p.homogeneous()).head<3>());
		};
		// Where a structure's inside surely holds p and nothing else holds it, the warp reads the
		// image about p by its motion: where that read blends its content with the gap's nothing
		// alone, the value shows its share, however near the value lies to another structure's.
		// Its written place counts the share the value shows, as its expected place counts the
		// share that arrives.
		for (std::size_t i = 0; i < n; ++i)
			if (showing[i] >= 0.0)
				writtenSum[i] += showing[i] * p, writtenCount[i] += showing[i];
		if (w >= 0 && !vacated && !gapContent && showing[static_cast<std::size_t>(w)] < 0.0)
		{
			const std::size_t i = static_cast<std::size_t>(w);
			if (shownFaintly)
			{
				writtenSum[i] += weight * p, writtenCount[i] += weight;
				if (!expectedHere[i])
					expectedSum[i] += weight * p, expectedCount[i] += weight;
			}
			else if (atFringe && (arrives || fringe[i]))
				expectedSum[i] += weight * p, expectedCount[i] += weight, writtenSum[i] += weight * p, writtenCount[i] += weight;
			else if (!arrives && carriedBeyondSurface(i))
				straySum[i] += weight * p, strayCount[i] += weight;
			else
				writtenSum[i] += weight * p, writtenCount[i] += weight;
		}
		if (gapContent)
			continue;
		allowed.clear();
		truth.allowed(p, allowed);
		truth.readAcrossOpenLabels(p, allowed);
		truth.readAcrossPaintTies(p, allowed);
		truth.readAcrossNestedLabels(p, allowed);
		// A writer that interpolates reads about the point it pulls p from: where that lies at the
		// edge of a structure's content, it blends in what stood beside it there.
		if (!truth.labels())
			truth.readAtSources(p, allowed, slack);
		if (truth.accepts(allowed, v))
			continue;
		for (int k = 0; k < 27; ++k)
			truth.allowed(probe(p, k), allowed);
		if (truth.accepts(allowed, v))
			continue;
		// Where nothing arrives, a writer that interpolates shows the faint edge of a structure's
		// content as far out as the trilinear read of it reaches, which a motion that scales the
		// image widens with it, and the field may stand off that by the band: a value is allowed
		// as much of a structure's own value as its motion shows anywhere within the band of p,
		// blended with the gap's nothing, and no more.
		if (!truth.labels() && arriving.empty() && v >= -0.5)
		{
			bool faint = false;
			for (std::size_t i = 0; i < n && !faint; ++i)
				faint = values[i] > 0.0 && v <= values[i] * truth.largestShareWithin(i, p, band) + 0.5;
			if (faint)
				continue;
		}
		const int blame = w >= 0 ? w : arriving.empty() ? truth.innermostMoved(p) : arriving.front();
		if (blame >= 0)
			++out.misplaced[static_cast<std::size_t>(blame)];
	}
	// A structure's content drawn beyond its surface is carried by whatever holds it there, or by
	// the gap's flow, and may show where the structure's own motion brings none: as much of it as
	// lay there, stretched by the motions at most, counts for no one's place. More is the
	// structure's own, misplaced.
	const auto volume = [](const Lattice& l) { return std::abs(l.pixelToWorld.topLeftCorner<3, 3>().determinant()); };
	double stretch = 1.0;
	for (const Eigen::Matrix4d& m : truth.motions())
		stretch = std::max(stretch, std::pow(scaleOf(m), 3));
	for (std::size_t i = 0; i < n; ++i)
		if (strayCount[i] > truth.contentBeyondSurface(i) * stretch / volume(written))
			writtenSum[i] += straySum[i], writtenCount[i] += strayCount[i];
	for (std::size_t i = 0; i < n; ++i)
		if (writtenCount[i] == 0 && arrivingCount[i] > 0)
			out.shift[i] = 1e9;
		else if (expectedCount[i] > 0 || writtenCount[i] > 0)
			out.shift[i] = expectedCount[i] > 0 && writtenCount[i] > 0 ? (writtenSum[i] / writtenCount[i] - expectedSum[i] / expectedCount[i]).norm() : 1e9;
	return out;
}

std::vector<int> checkWrittenValues(const WarpTruth& truth, const Voxels& written, double band, double slack)
{
	const std::size_t n = truth.motions().size();
	std::vector<int> out(n, 0);
	const Voxels& rest = truth.rest();
	if (rest.values.empty())
		return out;
	const Eigen::Matrix4d restFromWorld = rest.pixelToWorld.inverse();
	const auto read = [&](const Eigen::Vector3d& x) {
		double sum = 0.0;
		forEachVoxelRead(rest, (restFromWorld * x.homogeneous()).head<3>(), [&](double weight, double value) { sum += weight * value; });
		return sum;
	};
	const auto [least, most] = std::minmax_element(rest.values.begin(), rest.values.end());
	const bool whole = std::all_of(rest.values.begin(), rest.values.end(), [](double v) { return v == std::round(v); });
	const double quantum = whole ? 0.5 + 1e-9 : 1e-3 * std::max(*most - *least, 1e-12);
	std::vector<Eigen::Vector3d> offsets(27);
	for (int k = 0; k < 27; ++k)
		offsets[static_cast<std::size_t>(k)] = Eigen::Vector3d(k % 3 - 1, (k / 3) % 3 - 1, k / 9 - 1);
	// The blends of the motions the gap's field may follow: weights on a lattice of quarters.
	std::vector<std::vector<double>> blends;
	{
		const int steps = n > 3 ? 2 : 4;
		std::vector<int> at(n, 0);
		while (n > 0)
		{
			int sum = 0;
			for (int a : at)
				sum += a;
			if (sum == steps)
			{
				std::vector<double> w;
				for (int a : at)
					w.push_back(static_cast<double>(a) / steps);
				blends.push_back(std::move(w));
			}
			std::size_t k = 0;
			while (k < n && ++at[k] > steps)
				at[k++] = 0;
			if (k == n)
				break;
		}
	}
	int owner = 0;
	for (std::size_t i = 0; i < n; ++i)
		if (truth.values()[i] >= 0.0)
		{
			owner = static_cast<int>(i);
			break;
		}
	for (std::size_t index = 0; index < written.values.size(); ++index)
	{
		const Eigen::Vector3d p = written.world(static_cast<std::int64_t>(index));
		const double v = written.values[index];
		const int holder = truth.innermostMoved(p);
		const bool decided = holder >= 0 && std::all_of(offsets.begin(), offsets.end(), [&](const Eigen::Vector3d& o) { return truth.innermostMoved(p + band * o) == holder; });
		double lo = 1e300, hi = -1e300;
		const auto take = [&](double r) { lo = std::min(lo, r), hi = std::max(hi, r); };
		if (decided)
		{
			const Eigen::Matrix4d back = truth.motions()[static_cast<std::size_t>(holder)].inverse();
			for (const Eigen::Vector3d& o : offsets)
				take(read((back * (p + slack * o).homogeneous()).head<3>()));
		}
		else
		{
			std::vector<Eigen::Vector3d> sources(n);
			for (const Eigen::Vector3d& o : offsets)
			{
				for (std::size_t i = 0; i < n; ++i)
					sources[i] = (truth.motions()[i].inverse() * (p + band * o).homogeneous()).head<3>();
				for (const std::vector<double>& w : blends)
				{
					Eigen::Vector3d x = Eigen::Vector3d::Zero();
					for (std::size_t i = 0; i < n; ++i)
						x += w[i] * sources[i];
					take(read(x));
				}
			}
		}
		if (v >= lo - quantum && v <= hi + quantum)
			continue;
		++out[static_cast<std::size_t>(decided ? holder : owner)];
	}
	return out;
}

const char* verdictText(Verdict verdict)
{
	switch (verdict)
	{
	case Verdict::CameBack: return "came back";
	case Verdict::Named: return "named";
	case Verdict::Refused: return "refused";
	case Verdict::NeedlessWarning: return "needless warning";
	case Verdict::RefusedWrongly: return "refused wrongly";
	case Verdict::WrongInSilence: return "wrong in silence";
	}
	return "";
}

bool isFault(Verdict verdict)
{
	return verdict == Verdict::WrongInSilence || verdict == Verdict::NeedlessWarning || verdict == Verdict::RefusedWrongly;
}

bool names(const std::string& message, const std::string& id)
{
	if (id.empty())
		return false;
	for (std::size_t at = message.find(id); at != std::string::npos; at = message.find(id, at + 1))
	{
		const bool before = at == 0 || !std::isalnum(static_cast<unsigned char>(message[at - 1]));
		const std::size_t end = at + id.size();
		const bool after = end >= message.size() || !std::isalnum(static_cast<unsigned char>(message[end]));
		if (before && after)
			return true;
	}
	return false;
}

Symmetry symmetryAsClaimed(const Symmetry& label, const Symmetry& shape, const std::string& identifier, const std::vector<std::string>& warnings)
{
	if (label.kind == shape.kind && label.turns.size() == shape.turns.size() && label.flips == shape.flips)
		return label;
	for (const std::string& w : warnings)
		if (names(w, identifier))
		{
			// Only a warning that says its turn is left open: one that the content fits as well
			// after another turn speaks of turns the shape has too, and one that says another
			// structure's turn is open says nothing of this one's.
			if (claimsOpenTurn(w, identifier))
				return label;
		}
	return shape;
}

std::size_t nearestAllowed(const RunFacts& run, const std::vector<std::vector<StructureFacts>>& allowed)
{
	// Per result: the sums of its structures' distances from the poses their content matches and
	// from the exact poses, and a tenth of their tolerances, within which the first sums tie (a
	// turn its content leaves open takes up a little more of what the run is off by than the exact
	// pose can).
	// Content on a line (a label of two voxels) leaves its points where they are whatever turn
	// about the line its frame took: results that tie so are told apart by the structures the run
	// stands wrong against, the fewest first.
	struct Sums
	{
		double nearest = 0.0, exact = 0.0, tied = 0.0;
		int wrong = 0;
	};
	std::vector<Sums> sums;
	double least = std::numeric_limits<double>::infinity();
	for (const std::vector<StructureFacts>& facts : allowed)
	{
		Sums s;
		for (const StructureVerdict& v : judge(run, facts).structures)
			s.nearest += v.meanError, s.exact += v.trueError, s.tied += 0.1 * v.tolerance, s.wrong += v.verdict == Verdict::WrongInSilence ? 1 : 0;
		sums.push_back(s);
		least = std::min(least, s.nearest);
	}
	std::size_t best = 0;
	double bestExact = std::numeric_limits<double>::infinity();
	int fewestWrong = std::numeric_limits<int>::max();
	for (std::size_t a = 0; a < sums.size(); ++a)
		if (sums[a].nearest <= least + sums[a].tied && (sums[a].wrong < fewestWrong || (sums[a].wrong == fewestWrong && sums[a].exact < bestExact)))
			best = a, bestExact = sums[a].exact, fewestWrong = sums[a].wrong;
	return best;
}

Judgement judge(const RunFacts& run, const std::vector<StructureFacts>& structures)
{
	Judgement j;
	if (run.status != 0)
	{
		// A refusal is right only where the inputs leave the answer to the run, and says for which
		// structure.
		// A structure stands for a fair refusal only where nothing can register it: one that holds
		// what its registration needs (a label image registers a structure that holds nothing
		// else, for a warp as for a registration) determines its answer.
		std::vector<std::string> refusable;
		for (const std::string& id : run.refusableFor)
			if (std::none_of(structures.begin(), structures.end(), [&](const StructureFacts& f) { return f.identifier == id && f.registered; }))
				refusable.push_back(id);
		bool saysWhy = false;
		for (const std::string& w : run.warnings)
			for (const std::string& id : refusable)
				saysWhy |= names(w, id);
		j.verdict = saysWhy ? Verdict::Refused : Verdict::RefusedWrongly;
		j.why = refusable.empty() ? "its inputs determine the answer" : saysWhy ? "" : "no message names a structure it cannot register or carry";
		for (const StructureFacts& f : structures)
		{
			StructureVerdict v;
			v.identifier = f.identifier;
			v.verdict = j.verdict;
			v.tolerance = f.tolerance.mm;
			v.meanError = v.maxError = v.trueError = 1e9;
			j.structures.push_back(v);
		}
		return j;
	}
	bool anyOpen = false, anyNamed = false;
	for (const StructureFacts& f : structures)
	{
		StructureVerdict v = judgeStructure(run, f);
		anyOpen |= v.open;
		anyNamed |= v.named;
		if (rank(v.verdict) > rank(j.verdict))
			j.verdict = v.verdict, j.why = v.why;
		j.structures.push_back(std::move(v));
	}
	// The scale the run drops is the one its registrations found, which stand within their scale's
	// tolerance of the one the rules give.
	double registeredScale = 0.0;
	for (const StructureFacts& f : structures)
		if (f.registered)
			registeredScale = std::max(registeredScale, f.tolerance.scale);
	if (run.droppedScale && std::abs(*run.droppedScale - 1.0) > 0.002 && !saysDroppedScale(run.warnings, *run.droppedScale, registeredScale))
	{
		j.verdict = Verdict::WrongInSilence;
		j.why = format("the common part's scale %.4f is dropped without a word", *run.droppedScale);
		return j;
	}
	if (j.verdict == Verdict::CameBack && !anyOpen && !anyNamed)
		for (const std::string& w : run.warnings)
			if (!(run.droppedScale && isScaleWarning(w)))
			{
				j.verdict = Verdict::NeedlessWarning;
				j.why = "a warning on a run whose every structure came back and is determined";
				break;
			}
	return j;
}

}
