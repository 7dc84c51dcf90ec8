// The explorer's judgement, on outcomes made up for it: each fault it claims to catch is shown
// caught, and each result it must let pass is shown passing. What the registration's rules give
// is checked against what the rules say for cases worked by hand; the symmetry fit against a brute
// search; the check of a warp's written image against images written right and written wrongly.
#include "tests/support/ExplorerVerdict.h"
#include "tests/support/LinearAlgebra.h"
#include "tests/support/RegistrationExplorer.h"

#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Explore;

const double kDegree = 3.14159265358979323846 / 180.0;

Eigen::Matrix4d similarity(const Eigen::Vector3d& axis, double degrees, const Eigen::Vector3d& centre, const Eigen::Vector3d& shift = Eigen::Vector3d::Zero(), double scale = 1.0)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = scale * Eigen::AngleAxisd(degrees * kDegree, axis.normalized()).toRotationMatrix();
	m.topRightCorner<3, 1>() = centre + shift - m.topLeftCorner<3, 3>() * centre;
	return m;
}

Eigen::Matrix3Xd applied(const Eigen::Matrix4d& m, const Eigen::Matrix3Xd& p)
{
	return (m.topLeftCorner<3, 3>() * p).colwise() + Eigen::Vector3d(m.topRightCorner<3, 1>());
}

// What a warp that carries content by `carried` (rest -> moved) shows where `motion` takes the
// points: the content of carried^-1 * motion * x.
Eigen::Matrix3Xd shownBy(const Eigen::Matrix4d& carried, const Eigen::Matrix4d& motion, const Eigen::Matrix3Xd& rest)
{
	return applied(Eigen::Matrix4d(carried.inverse() * motion), rest);
}

// Points on an ellipsoid of these half axes about the centre (a ring of points at each of several
// heights), enough to show any turn it does not match itself after.
Eigen::Matrix3Xd ellipsoidPoints(const Eigen::Vector3d& axes, const Eigen::Vector3d& centre)
{
	std::vector<Eigen::Vector3d> points;
	for (int i = 1; i < 8; ++i)
		for (int j = 0; j < 12; ++j)
		{
			const double theta = 3.14159265358979323846 * i / 8, phi = 2 * 3.14159265358979323846 * j / 12;
			points.push_back(centre + axes.cwiseProduct(Eigen::Vector3d(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta))));
		}
	Eigen::Matrix3Xd out(3, static_cast<Eigen::Index>(points.size()));
	for (std::size_t k = 0; k < points.size(); ++k)
		out.col(static_cast<Eigen::Index>(k)) = points[k];
	return out;
}

Symmetry axisSymmetry(const Eigen::Vector3d& axis, bool flips, const Eigen::Vector3d& centre)
{
	Symmetry s;
	s.kind = Symmetry::Axis;
	s.axis = axis;
	s.flips = flips;
	s.centre = centre;
	return s;
}

Symmetry fullSymmetry(const Eigen::Vector3d& centre)
{
	Symmetry s;
	s.kind = Symmetry::Full;
	s.centre = centre;
	return s;
}

// A registered structure at rest, moved by `motion`, that the result placed by `placed` (rest ->
// result); the rules want it back at rest.
StructureFacts structure(const std::string& id, const Symmetry& symmetry, const Eigen::Matrix3Xd& rest, const Eigen::Matrix4d& motion, const Eigen::Matrix4d& placed)
{
	StructureFacts f;
	f.identifier = id;
	f.symmetry = symmetry;
	f.rest = rest;
	f.restFrame = similarity(Eigen::Vector3d::UnitX(), 0, Eigen::Vector3d::Zero(), symmetry.centre);
	f.motion = motion;
	f.ownTurnKept = true;
	f.got = applied(placed, rest);
	f.gotFrame = Eigen::Matrix4d(placed * f.restFrame);
	return f;
}

struct JudgedCase
{
	const char* what;
	std::function<void(RunFacts&, std::vector<StructureFacts>&)> make;
	Verdict expected;
};

TEST(ExplorerVerdict, CatchesEachFaultAndLetsRightResultsPass)
{
	const Eigen::Vector3d o = Eigen::Vector3d::Zero(), x = Eigen::Vector3d::UnitX(), z = Eigen::Vector3d::UnitZ();
	const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
	const Eigen::Matrix3Xd lopsided = [] {
		Eigen::Matrix3Xd p = ellipsoidPoints({20, 15, 12}, Eigen::Vector3d::Zero());
		for (Eigen::Index k = 0; k < p.cols(); ++k)
			if (p(0, k) > 0 && p(1, k) > 0)
				p.col(k).head<2>() *= 1.3;
		return p;
	}();
	const Eigen::Matrix3Xd hemisphere = [] {
		Eigen::Matrix3Xd p = ellipsoidPoints({12, 12, 12}, Eigen::Vector3d::Zero());
		for (Eigen::Index k = 0; k < p.cols(); ++k)
			p(2, k) = std::max(0.0, p(2, k));
		return p;
	}();
	const Eigen::Matrix3Xd ball = ellipsoidPoints({10, 10, 10}, o);
	const Eigen::Matrix3Xd nearRound = ellipsoidPoints({10, 9.6, 6}, o);
	const Eigen::Matrix3Xd box = ellipsoidPoints({20, 15, 12}, o);
	const Eigen::Matrix3Xd disc = ellipsoidPoints({14, 14, 5}, o);
	const auto warned = [](RunFacts& run, const std::string& text) { run.warnings.push_back("warning: " + text); };
	// What the run says of a structure that matches itself turned end over end, where the other end
	// lies nearer than the one its registration chose.
	const auto endKept = [](const std::string& id) {
		return "The registration leaves the turn of " + id + " about its own axis open: its content looks the same turned about the axis (0.00, 0.00, 1.00), so the turn "
			"it ends with there, from where it was, is the smallest about that axis on the end its registration chose, not a measurement; its content looks the same "
			"turned end over end too, and a smaller turn reaches the other end.";
	};
	const std::vector<JudgedCase> cases = {
		{"a determined structure back in place, nothing said", [&](RunFacts&, auto& s) { s.push_back(structure("L1", {}, lopsided, similarity(x, 40, o), identity)); },
			Verdict::CameBack},
		{"a determined structure back in place, yet named", [&](RunFacts& r, auto& s) {
			 s.push_back(structure("L1", {}, lopsided, similarity(x, 40, o), identity));
			 warned(r, "Deformable registration of L1 with mesh body: its surfaces are still 3 mm apart");
		 },
			Verdict::NeedlessWarning},
		{"a determined structure 0.2 mm off", [&](RunFacts&, auto& s) { s.push_back(structure("L1", {}, lopsided, identity, similarity(x, 0, o, {0.2, 0, 0}))); },
			Verdict::WrongInSilence},
		{"three bodies about one centre still scaled 1.3, with a turn warning", [&](RunFacts& r, auto& s) {
			 const Eigen::Matrix4d scaled = similarity(x, 0, o, o, 1.3);
			 s.push_back(structure("L1", boxSymmetry({20, 15, 12}, o), box, scaled, scaled));
			 s.push_back(structure("L2", boxSymmetry({10, 7.5, 6}, o), 0.5 * box, scaled, scaled));
			 s.push_back(structure("L3", fullSymmetry(o), 0.8 * ball, scaled, scaled));
			 warned(r, "The registration leaves the own turn of L3 open: its content looks the same turned about any axis, so the turn it keeps there is the smallest, not a measurement.");
		 },
			Verdict::WrongInSilence},
		{"a hemisphere flipped about its axis, said to keep the smallest turn", [&](RunFacts& r, auto& s) {
			 s.push_back(structure("L1", axisSymmetry(z, false, o), hemisphere, similarity(x, 10, o), similarity(z, 180, o)));
			 warned(r, "The registration leaves the own turn of L1 open: its content looks the same turned about the axis (0, 0, 1), so the turn it keeps there is the smallest, not a measurement.");
		 },
			Verdict::WrongInSilence},
		{"a hemisphere flipped about its axis, named without a claim", [&](RunFacts& r, auto& s) {
			 s.push_back(structure("L1", axisSymmetry(z, false, o), hemisphere, similarity(x, 10, o), similarity(z, 180, o)));
			 warned(r, "L1 is a surface of revolution");
		 },
			Verdict::Named},
		{"a hemisphere flipped about its axis without a word", [&](RunFacts&, auto& s) {
			 s.push_back(structure("L1", axisSymmetry(z, false, o), hemisphere, similarity(x, 10, o), similarity(z, 180, o)));
		 },
			Verdict::WrongInSilence},
		{"a hemisphere flipped across its axis, which it does not match", [&](RunFacts& r, auto& s) {
			 s.push_back(structure("L1", axisSymmetry(z, false, o), hemisphere, similarity(x, 10, o), similarity(x, 180, o)));
			 warned(r, "L1 is a surface of revolution");
		 },
			Verdict::WrongInSilence},
		{"a hemisphere turned back but for the smallest turn about its axis, so said", [&](RunFacts& r, auto& s) {
			 // Moved by 30 degrees about (1, 0, 1): its own registration turns back the part across
			 // its axis; what it leaves about the axis is the least it can.
			 const Eigen::Matrix4d motion = similarity(Eigen::Vector3d(1, 0, 1), 30, o);
			 const Eigen::Matrix3d q = bestTurn(axisSymmetry(z, false, o), rotationOf(motion).transpose());
			 s.push_back(structure("L1", axisSymmetry(z, false, o), hemisphere, motion, turnAbout(q, o)));
			 warned(r, "The registration leaves the own turn of L1 open: its content looks the same turned about the axis (0, 0, 1), so the turn it keeps there is the smallest, not a measurement.");
		 },
			Verdict::Named},
		// A flat body round about z that matches itself end over end, moved 120 degrees about x: the
		// other end lies 60 degrees from its moving pose.
		{"a flat round body back on the far end, said to end turned least", [&](RunFacts& r, auto& s) {
			 s.push_back(structure("L1", axisSymmetry(z, true, o), disc, similarity(x, 120, o), identity));
			 warned(r, "The registration leaves the turn of L1 about its own axis open: its content looks the same turned about the axis (0.00, 0.00, 1.00), so the turn it ends "
					   "with there, from where it was, is the smallest, not a measurement.");
		 },
			Verdict::WrongInSilence},
		{"a flat round body back on the far end, said to end turned least on that end, the other one nearer", [&](RunFacts& r, auto& s) {
			 s.push_back(structure("L1", axisSymmetry(z, true, o), disc, similarity(x, 120, o), identity));
			 warned(r, endKept("L1"));
		 },
			Verdict::Named},
		{"a flat round body back on the far end but turned 90 degrees more about its axis, said to end turned least on that end", [&](RunFacts& r, auto& s) {
			 s.push_back(structure("L1", axisSymmetry(z, true, o), disc, similarity(x, 120, o), similarity(z, 90, o)));
			 warned(r, endKept("L1"));
		 },
			Verdict::WrongInSilence},
		{"a flat round body on the near end but turned 90 degrees more about its axis, said to end turned least on the end kept", [&](RunFacts& r, auto& s) {
			 s.push_back(structure("L1", axisSymmetry(z, true, o), disc, similarity(x, 120, o), similarity(x, 180, o) * similarity(z, 90, o)));
			 warned(r, endKept("L1"));
		 },
			Verdict::WrongInSilence},
		{"a hemisphere flipped about its axis, said to end turned least on the end kept", [&](RunFacts& r, auto& s) {
			 // It has one end only: the claim holds on its one circle of turns.
			 s.push_back(structure("L1", axisSymmetry(z, false, o), hemisphere, similarity(x, 10, o), similarity(z, 180, o)));
			 warned(r, endKept("L1"));
		 },
			Verdict::WrongInSilence},
		{"a ball turned by anything about its centre, named", [&](RunFacts& r, auto& s) {
			 s.push_back(structure("L1", fullSymmetry(o), ball, identity, similarity({1, 2, 3}, 37, o)));
			 warned(r, "L1: its content looks the same turned about any axis");
		 },
			Verdict::Named},
		{"a ball turned by anything about its centre, without a word", [&](RunFacts&, auto& s) {
			 s.push_back(structure("L1", fullSymmetry(o), ball, identity, similarity({1, 2, 3}, 37, o)));
		 },
			Verdict::WrongInSilence},
		{"a ball turned about its centre but shifted 0.3 mm, named", [&](RunFacts& r, auto& s) {
			 s.push_back(structure("L1", fullSymmetry(o), ball, identity, similarity({1, 2, 3}, 37, o, {0.3, 0, 0})));
			 warned(r, "L1: its content looks the same turned about any axis");
		 },
			Verdict::WrongInSilence},
		// A label whose voxels look alike after every turn, judged open about y alone by the run,
		// which measured the turn across y: the claim speaks of the circle of turns about y.
		{"a ball-like label turned back across the axis judged open, said to end turned least about it", [&](RunFacts& r, auto& s) {
			 s.push_back(structure("L1", fullSymmetry(o), ball, similarity(x, 6, o), identity));
			 warned(r, "The registration leaves the turn of L1 about its own axis open: its content looks the same turned about the axis (0.00, 1.00, 0.00), so the turn it "
					   "ends with there, from where it was, is the smallest, not a measurement.");
		 },
			Verdict::Named},
		{"a ball-like label turned back across the axis judged open but 40 degrees about it, said to end turned least about it", [&](RunFacts& r, auto& s) {
			 s.push_back(structure("L1", fullSymmetry(o), ball, similarity(x, 6, o), similarity(Eigen::Vector3d::UnitY(), 40, o)));
			 warned(r, "The registration leaves the turn of L1 about its own axis open: its content looks the same turned about the axis (0.00, 1.00, 0.00), so the turn it "
					   "ends with there, from where it was, is the smallest, not a measurement.");
		 },
			Verdict::WrongInSilence},
		{"an ellipsoid 10 x 9.6 x 6 left 60 degrees off about its short axis, named", [&](RunFacts& r, auto& s) {
			 s.push_back(structure("L1", boxSymmetry({10, 9.6, 6}, o), nearRound, similarity(z, 60, o), similarity(z, 60, o)));
			 warned(r, "Deformable registration of L1 with mesh body: its surface fits the fixed one as well after a turn of 120 degrees as after the turn of 0 degrees kept, the one nearest its own pose");
		 },
			Verdict::WrongInSilence},
		{"a box turned 10 degrees, left half a turn off, said to be the nearest pose", [&](RunFacts& r, auto& s) {
			 s.push_back(structure("L1", boxSymmetry({20, 15, 12}, o), box, similarity(x, 10, o), similarity(x, 180, o)));
			 warned(r, "Deformable registration of L1 with mesh body: its surface fits the fixed one as well after a turn of 10 degrees as after the turn of 170 degrees kept, the one nearest its own pose");
		 },
			Verdict::WrongInSilence},
		{"a box turned 170 degrees, kept half a turn off, which is the nearest pose, so said", [&](RunFacts& r, auto& s) {
			 s.push_back(structure("L1", boxSymmetry({20, 15, 12}, o), box, similarity(x, 170, o), similarity(x, 180, o)));
			 warned(r, "Deformable registration of L1 with mesh body: its surface fits the fixed one as well after a turn of 170 degrees as after the turn of 10 degrees kept, the one nearest its own pose");
		 },
			Verdict::Named},
		{"a box turned 10 degrees, left half a turn off, its image registration saying it kept the turn least", [&](RunFacts& r, auto& s) {
			 s.push_back(structure("L1", boxSymmetry({20, 15, 12}, o), box, similarity(x, 10, o), similarity(x, 180, o)));
			 warned(r, "Image registration of \"L1\" with the image \"label\": its content fits the fixed one as well after a turn of 10.0 degrees as after the turn of "
					   "170.0 degrees kept, the one turned least from its own pose");
		 },
			Verdict::WrongInSilence},
		{"a ball moved as all others were, following the common part, said to keep the smallest own turn", [&](RunFacts& r, auto& s) {
			 // Its own part is nothing: the whole turn back is the common part's.
			 r.common = similarity(z, -90, o);
			 s.push_back(structure("L3", fullSymmetry(o), ball, similarity(z, 90, o), identity));
			 warned(r, "The registration leaves the own turn of L3 open: its content looks the same turned about any axis, so the turn it keeps there is the smallest, not a measurement.");
		 },
			Verdict::Named},
		{"a ball whose own part turns 40 degrees after the common part, said to keep the smallest own turn", [&](RunFacts& r, auto& s) {
			 r.common = similarity(z, -90, o);
			 s.push_back(structure("L3", fullSymmetry(o), ball, similarity(z, 90, o), similarity(x, 40, o)));
			 warned(r, "The registration leaves the own turn of L3 open: its content looks the same turned about any axis, so the turn it keeps there is the smallest, not a measurement.");
		 },
			Verdict::WrongInSilence},
		{"a hemisphere nothing moved, left turned about its axis as the common part turns, said to end turned least", [&](RunFacts& r, auto& s) {
			 // Its own part is the smallest after the common part; the whole turn it ends with is not.
			 r.common = similarity(Eigen::Vector3d(1, 0, 1), 4, o);
			 s.push_back(structure("L1", axisSymmetry(z, false, o), hemisphere, identity, similarity(z, 3, o)));
			 warned(r, "The registration leaves the turn of L1 about its own axis open: its content looks the same turned about the axis (0.00, 0.00, 1.00), so the turn it ends "
					   "with there, from where it was, is the smallest, not a measurement.");
		 },
			Verdict::WrongInSilence},
		{"a hemisphere nothing moved, left where it was whatever the common part turns, said to end turned least", [&](RunFacts& r, auto& s) {
			 r.common = similarity(Eigen::Vector3d(1, 0, 1), 4, o);
			 s.push_back(structure("L1", axisSymmetry(z, false, o), hemisphere, identity, identity));
			 warned(r, "The registration leaves the turn of L1 about its own axis open: its content looks the same turned about the axis (0.00, 0.00, 1.00), so the turn it ends "
					   "with there, from where it was, is the smallest, not a measurement.");
		 },
			Verdict::Named},
		{"a ball whose own part turns 40 degrees, named only as the reason the common part's turn is the smallest", [&](RunFacts& r, auto& s) {
			 r.common = similarity(z, -90, o);
			 s.push_back(structure("L3", fullSymmetry(o), ball, similarity(z, 90, o), similarity(x, 40, o)));
			 warned(r, "The common linear part takes the smallest turn the structures allow: their centres leave part of the turn open, and the registration leaves the own "
					   "turn of L1, L2, L3 open.");
		 },
			Verdict::Named},
		{"a run that fails though its inputs determine the answer", [&](RunFacts& r, auto& s) {
			 r.status = 1;
			 warned(r, "Registration method Per-Anatomy Deformable Mesh failed, aborting.");
			 s.push_back(structure("L1", {}, lopsided, similarity(x, 40, o), identity));
		 },
			Verdict::RefusedWrongly},
		{"a run that fails where nothing registers, naming the structure", [&](RunFacts& r, auto& s) {
			 r.status = 1;
			 r.refusableFor = {"L1"};
			 warned(r, "Registering L1 with method Per-Anatomy Rigid Images failed: it holds no image.");
			 s.push_back(structure("L1", {}, lopsided, similarity(x, 40, o), identity));
			 s.back().registered = false;
		 },
			Verdict::Refused},
		{"a run that fails where nothing registers, without saying why", [&](RunFacts& r, auto& s) {
			 r.status = 1;
			 r.refusableFor = {"L1"};
			 s.push_back(structure("L1", {}, lopsided, similarity(x, 40, o), identity));
			 s.back().registered = false;
		 },
			Verdict::RefusedWrongly},
		{"a structure the result lacks", [&](RunFacts&, auto& s) {
			 s.push_back(structure("L1", {}, lopsided, identity, identity));
			 s.back().present = false;
		 },
			Verdict::WrongInSilence},
		{"a scale the rules drop, not said", [&](RunFacts& r, auto& s) {
			 r.droppedScale = 0.8;
			 s.push_back(structure("L1", {}, lopsided, identity, identity));
		 },
			Verdict::WrongInSilence},
		{"a scale the rules drop, said with its figure", [&](RunFacts& r, auto& s) {
			 r.droppedScale = 0.8;
			 warned(r, "The collection's scale 0.800 is dropped; globalUnitScaling=false keeps it");
			 s.push_back(structure("L1", {}, lopsided, identity, identity));
		 },
			Verdict::CameBack},
		{"a scale the rules drop, said with another figure", [&](RunFacts& r, auto& s) {
			 r.droppedScale = 0.8;
			 warned(r, "The collection's scale 0.900 is dropped; globalUnitScaling=false keeps it");
			 s.push_back(structure("L1", {}, lopsided, identity, identity));
		 },
			Verdict::WrongInSilence},
		{"a warp of content that matches itself after a turn, carried by another of those turns", [&](RunFacts&, auto& s) {
			 s.push_back(structure("L1", fullSymmetry(o), ball, identity, similarity(x, 50, o)));
			 s.back().poseVisible = false;
			 s.back().gotFrame.reset();
		 },
			Verdict::CameBack},
		{"a warp that writes voxels where they do not belong", [&](RunFacts&, auto& s) {
			 s.push_back(structure("L1", {}, lopsided, identity, identity));
			 s.back().poseVisible = false;
			 s.back().misplacedVoxels = 204;
		 },
			Verdict::WrongInSilence},
		{"a warp that writes a structure 0.8 mm off", [&](RunFacts&, auto& s) {
			 s.push_back(structure("L1", {}, lopsided, identity, identity));
			 s.back().writtenShift = 0.8;
			 s.back().writtenTolerance = 0.25;
		 },
			Verdict::WrongInSilence},
	};
	for (const JudgedCase& c : cases)
	{
		RunFacts run;
		std::vector<StructureFacts> structures;
		c.make(run, structures);
		const Judgement j = judge(run, structures);
		EXPECT_EQ(j.verdict, c.expected) << c.what << ": " << verdictText(j.verdict) << " (" << j.why << ")";
	}
}

// A surface's registration is held to the mesh path's 0.02 degrees where the turns left to it move
// the surface off itself well, and more loosely where they hardly move it: an ellipsoid of
// revolution 21.1 x 19.7 x 19.7, whose axis only the difference of its radii shows, came back with
// its axis 0.0203 degrees off, every vertex within 0.009 mm. The looser tolerance still catches a
// frame tilted beyond it, and shapes whose turns their surfaces fix keep the path's. Seeded
// ellipsoids of revolution, from far to near round, about seeded axes.
TEST(ExplorerVerdict, ASurfacesTurnIsHeldAsTightlyAsItsShapeFixesIt)
{
	const double path = 0.02;
	const Eigen::Vector3d o = Eigen::Vector3d::Zero();
	const auto meshOf = [](const Eigen::Vector3d& size) {
		Build b;
		b.base = Base::Ellipsoid;
		b.size = size;
		const SurfaceOfBuild surface = surfaceOf(b);
		Eigen::Matrix3Xd v(3, static_cast<Eigen::Index>(surface.vertices.size()));
		for (std::size_t k = 0; k < surface.vertices.size(); ++k)
			v.col(static_cast<Eigen::Index>(k)) = surface.vertices[k];
		return std::make_pair(v, surface.faces);
	};
	std::mt19937 random(20261217);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	for (int trial = 0; trial < 12; ++trial)
	{
		// Half far from round (the side axes 0.5 to 0.8 of the long one), half near (0.93 to 0.97).
		const bool near = trial % 2 == 1;
		const double ratio = near ? 0.93 + 0.04 * unit(random) : 0.5 + 0.3 * unit(random);
		const auto [local, faces] = meshOf(Eigen::Vector3d(20.0, 20.0 * ratio, 20.0 * ratio));
		const Eigen::Matrix3d turn = Eigen::AngleAxisd(2.0 * kDegree * 180.0 * unit(random), TestSupport::randomDirection(random)).toRotationMatrix();
		const Eigen::Matrix3Xd vertices = turn * local;
		const double degrees = surfaceTurnDegrees(vertices, faces, axisSymmetry(turn * Eigen::Vector3d::UnitX(), true, o), path);
		SCOPED_TRACE("trial " + std::to_string(trial) + ", side axes " + std::to_string(ratio) + " of the long one");
		if (near)
		{
			EXPECT_GT(degrees, path);
			EXPECT_LE(degrees, 10.0 * path + 1e-12);
		}
		else
			EXPECT_EQ(degrees, path);
		// Its symmetry taken for none leaves its turn about the axis to the registration, which its
		// surface hardly fixes: looser, however far from round.
		EXPECT_GT(surfaceTurnDegrees(vertices, faces, Symmetry{}, path), path);
		// A round surface leaves every turn open, and the tolerance of none is changed.
		EXPECT_EQ(surfaceTurnDegrees(vertices, faces, fullSymmetry(o), path), path);
	}

	// The measured ellipsoid, tilted across its axis: by what its tessellations left, it passes;
	// tilted by one and a half times the looser tolerance, its frame and its points with it, it is
	// wrong; the same tilt of an ellipsoid of 20 x 12 x 12 is wrong already at 0.03 degrees.
	const Symmetry aboutX = axisSymmetry(Eigen::Vector3d::UnitX(), true, o);
	const auto [nearRound, nearRoundFaces] = meshOf(Eigen::Vector3d(21.1, 19.7, 19.7));
	const auto [oblong, oblongFaces] = meshOf(Eigen::Vector3d(20, 12, 12));
	const double loose = surfaceTurnDegrees(nearRound, nearRoundFaces, aboutX, path);
	EXPECT_GE(loose, 0.0203);
	EXPECT_EQ(surfaceTurnDegrees(oblong, oblongFaces, aboutX, path), path);
	const struct
	{
		const char* what;
		const Eigen::Matrix3Xd* rest;
		double tolerance;
		double tilt;
		Verdict expected;
	} rows[] = {
		{"near round, tilted as measured", &nearRound, loose, 0.0203, Verdict::CameBack},
		{"near round, tilted beyond its tolerance", &nearRound, loose, 1.5 * loose, Verdict::WrongInSilence},
		{"oblong, tilted beyond the path's tolerance", &oblong, path, 0.03, Verdict::WrongInSilence},
	};
	for (const auto& row : rows)
	{
		RunFacts run;
		std::vector<StructureFacts> structures{structure("L1", aboutX, *row.rest, Eigen::Matrix4d::Identity(), similarity(Eigen::Vector3d::UnitZ(), row.tilt, o))};
		structures.back().tolerance = {0.02, row.tolerance, 2e-3};
		const Judgement j = judge(run, structures);
		EXPECT_EQ(j.verdict, row.expected) << row.what << ": " << verdictText(j.verdict) << " (" << j.why << ")";
	}
}

// A structure registered by its image alone is judged by the turns its label image shows: a long
// bone whose knob is smaller than a voxel of its label (3 mm at size 1) is drawn as the bone
// without it, a surface of revolution, so a registration that keeps the smallest turn about its
// axis and says so is right; a knob its voxels show fixes the turn, and the same result is wrong.
TEST(ExplorerVerdict, ImageOnlyStructuresAreJudgedByTheTurnsTheirLabelsShow)
{
	const Eigen::Vector3d o(5, -3, 2), x = Eigen::Vector3d::UnitX();
	struct Row
	{
		double knob;  // mm
		Symmetry::Kind shown;
		Verdict verdict;
	};
	const Row rows[] = {{0.3, Symmetry::Axis, Verdict::Named}, {5.0, Symmetry::None, Verdict::WrongInSilence}, {8.0, Symmetry::None, Verdict::WrongInSilence}};
	for (const Row& row : rows)
	{
		SCOPED_TRACE("knob of " + std::to_string(row.knob) + " mm");
		const Symmetry shown = labelSymmetry(Shape::LongBone, 1.0, row.knob, o);
		ASSERT_EQ(shown.kind, row.shown);
		if (shown.kind == Symmetry::Axis)
		{
			EXPECT_LT(shown.axis.cross(x).norm(), 1e-6);
			// The content's centre of mass: within a twentieth of its 3 mm voxels of the bone's.
			EXPECT_LT((shown.centre - o).norm(), 0.15);
		}
		// Moved by 30 degrees about (1, 1, 0): its registration turns back all but the smallest
		// turn about the bone's axis, through its content's centre of mass.
		const Eigen::Vector3d centre = shown.kind == Symmetry::Axis ? shown.centre : o;
		const Eigen::Matrix4d motion = similarity(Eigen::Vector3d(1, 1, 0), 30, centre);
		const Eigen::Matrix3d q = bestTurn(axisSymmetry(x, true, centre), rotationOf(motion).transpose());
		ASSERT_GT(degreesOf(q), 1.0);
		RunFacts run;
		std::vector<StructureFacts> structures{structure("L1", shown, ellipsoidPoints({60, 8, 8}, o), motion, turnAbout(q, centre))};
		run.warnings.push_back("warning: The registration leaves the own turn of L1 open: its content looks the same turned about the axis (1, 0, 0), so the turn it keeps there is the smallest, not a measurement.");
		const Judgement j = judge(run, structures);
		EXPECT_EQ(j.verdict, row.verdict) << verdictText(j.verdict) << " (" << j.why << ")";
	}
	// The bump on an ellipsoid's tip alike: a bump of a hundredth of a millimetre leaves the plain
	// ellipsoid's half turns, one of 3 mm the bump's own.
	EXPECT_EQ(labelSymmetry(Shape::Bumped, 1.0, 0.01, o).turns.size(), 4u);
	EXPECT_EQ(labelSymmetry(Shape::Bumped, 1.0, 3.0, o).turns.size(), 2u);
	// A near-round ellipsoid whose sides across its short axis differ by less than half a voxel
	// shows the turns about that axis; drawn large enough, its own four.
	for (const double size : {0.3, 0.5})
	{
		const Symmetry small = labelSymmetry(Shape::NearRound, size, 0.0, o);
		ASSERT_EQ(small.kind, Symmetry::Axis) << "size " << size;
		EXPECT_LT(small.axis.cross(Eigen::Vector3d::UnitZ()).norm(), 1e-3);
		EXPECT_LT((small.centre - o).norm(), 0.1);
	}
	for (const double size : {1.5, 2.0})
	{
		const Symmetry large = labelSymmetry(Shape::NearRound, size, 0.0, o);
		EXPECT_EQ(large.kind, Symmetry::Finite) << "size " << size;
		EXPECT_EQ(large.turns.size(), 4u) << "size " << size;
	}
}

// A label whose knob flips only voxels within their resolution: a registration may tell the turn
// about the bone's axis from those voxels, or leave it open and say so. Judged by what the run
// says, a result that kept the smallest turn passes only where a warning names that structure's
// turn as open, and one that kept the true turn passes silently; over seeded motions.
TEST(ExplorerVerdict, ALabelThatHidesAKnobIsJudgedByWhatTheRunSaysOfItsTurn)
{
	const Eigen::Vector3d o(5, -3, 2), x = Eigen::Vector3d::UnitX();
	const Symmetry label = labelSymmetry(Shape::LongBone, 1.0, 0.3, o);
	ASSERT_EQ(label.kind, Symmetry::Axis);
	Symmetry shape;
	shape.centre = o;
	const std::string openL1 = "warning: The registration leaves the own turn of L1 open: its content looks the same turned about the axis (1, 0, 0), so the turn it keeps there is the smallest, not a measurement.";
	const std::string openL2 = "warning: The registration leaves the own turn of L2 open: its content looks the same turned about the axis (1, 0, 0), so the turn it keeps there is the smallest, not a measurement.";
	// Where the label and the shape agree, no warning changes the turns.
	EXPECT_EQ(symmetryAsClaimed(shape, shape, "L1", {openL1}).kind, Symmetry::None);
	EXPECT_EQ(symmetryAsClaimed(label, label, "L1", {}).kind, Symmetry::Axis);
	EXPECT_EQ(symmetryAsClaimed(label, shape, "L1", {openL2}).kind, Symmetry::None);
	EXPECT_EQ(symmetryAsClaimed(label, shape, "L1", {openL1}).kind, Symmetry::Axis);

	std::mt19937 engine(20271);
	std::uniform_real_distribution<double> unit(-1.0, 1.0), angle(20.0, 150.0);
	int judged = 0;
	for (int trial = 0; trial < 20; ++trial)
	{
		SCOPED_TRACE("trial " + std::to_string(trial));
		const Eigen::Vector3d axis = Eigen::Vector3d(unit(engine), unit(engine), unit(engine)).normalized() + 0.3 * x;
		const Eigen::Matrix4d motion = similarity(axis, angle(engine), label.centre, Eigen::Vector3d(unit(engine), unit(engine), unit(engine)));
		// The smallest registration the label's open turn allows, and the true one.
		const Eigen::Matrix3d q = bestTurn(axisSymmetry(x, true, label.centre), rotationOf(motion).transpose());
		if (degreesOf(q) < 1.0)
			continue;
		++judged;
		struct Row
		{
			const char* what;
			std::vector<std::string> warnings;
			bool keptSmallest;
			bool fault;
		};
		const Row rows[] = {
			{"smallest, said open", {openL1}, true, false},
			{"smallest, nothing said", {}, true, true},
			{"smallest, another said open", {openL2}, true, true},
			{"true turn, nothing said", {}, false, false},
		};
		for (const Row& row : rows)
		{
			SCOPED_TRACE(row.what);
			RunFacts run;
			run.warnings = row.warnings;
			const Symmetry judgedBy = symmetryAsClaimed(label, shape, "L1", run.warnings);
			std::vector<StructureFacts> structures{structure("L1", judgedBy, ellipsoidPoints({60, 8, 8}, o), motion, row.keptSmallest ? turnAbout(q, label.centre) : Eigen::Matrix4d::Identity())};
			const Judgement j = judge(run, structures);
			EXPECT_EQ(isFault(j.verdict), row.fault) << verdictText(j.verdict) << " (" << j.why << ")";
		}
	}
	EXPECT_GE(judged, 15);

	// In a collection about one centre (the bone, a half-size copy, a ball), the structures' own
	// turns make the common part, which the types without it divide out of each: a bone whose
	// label fixes its turn votes for that turn, one left open only for the circle about its axis.
	// A run that says nothing of the bone's turn and places it as the open votes would is wrong.
	const Eigen::Matrix4d moved = similarity(Eigen::Vector3d(-0.22, -0.72, -0.66), 121, o, Eigen::Vector3d(-0.8, -0.7, -5.0));
	const std::vector<Eigen::Matrix4d> motions{moved, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()};
	const auto rulesFor = [&](const Symmetry& bone) {
		std::vector<RuledStructure> ruled(3);
		const Symmetry symmetries[] = {bone, bone, fullSymmetry(o)};
		const double sizes[] = {60.0, 30.0, 10.0};
		for (std::size_t k = 0; k < 3; ++k)
		{
			ruled[k].own = nearestOwnRegistration(symmetries[k], motions[k]);
			ruled[k].samples = {(motions[k] * o.homogeneous()).head<3>()};
			ruled[k].size = sizes[k];
			ruled[k].open = symmetries[k].kind;
			ruled[k].openAxis = rotationOf(motions[k]) * symmetries[k].axis;
		}
		return ruledResult(6, ruled);
	};
	const RuledResult fixedRules = rulesFor(shape), openRules = rulesFor(label);
	for (const bool saidOpen : {false, true})
	{
		SCOPED_TRACE(saidOpen ? "in a collection, said open" : "in a collection, nothing said");
		RunFacts run;
		if (saidOpen)
			run.warnings = {openL1};
		const Symmetry judgedBy = symmetryAsClaimed(label, shape, "L1", run.warnings);
		StructureFacts f = structure("L1", judgedBy, ellipsoidPoints({60, 8, 8}, o), moved, openRules.placement[0] * moved);
		// The rules as the turns it is judged by make them.
		f.expected = (judgedBy.kind == Symmetry::Axis ? openRules : fixedRules).placement[0] * moved;
		const Judgement j = judge(run, {f});
		EXPECT_EQ(isFault(j.verdict), !saidOpen) << verdictText(j.verdict) << " (" << j.why << ")";
	}
}

namespace {

// A result placed as `placed` under the warnings given, and whether the verdict must call it wrong.
struct PlacedRow
{
	const char* what;
	std::vector<std::string> warnings;
	Eigen::Matrix4d placed;
	bool fault;
};

} // namespace

// A knob on a plate thinner than half a voxel: no voxel centre falls in the plate, and the label
// draws the knob alone, a ball of voxels off the shape's centre. Its every turn about their middle
// draws them again: the label is judged by those turns where the run says it leaves every turn
// open. On a plate the voxels draw, or a ball with a knob they draw, the label shows no such turn.
// Judged by the knob's turns, a result turned any way about the knob's middle passes, and one
// turned about the shape's centre (the knob carried off its place) or shifted is still caught, as
// is the smallest turn where the run says nothing.
TEST(ExplorerVerdict, ALabelThatDrawsARoundPartAloneIsJudgedAsABallAboutIt)
{
	const Eigen::Vector3d o(5, -3, 2);
	const auto knobbed = [](Base base, const Eigen::Vector3d& size, const Eigen::Vector3d& direction, double height) {
		Build b;
		b.base = base;
		b.size = size;
		Feature knob;
		knob.kind = Feature::Knob;
		knob.direction = direction.normalized();
		knob.height = knob.width = knob.width2 = height;
		knob.across = knob.direction.unitOrthogonal();
		b.features = {knob};
		return b;
	};
	const Eigen::Vector3d side(-0.77, 0.42, -0.48);
	const Symmetry knobAlone = labelSymmetry(knobbed(Base::Box, {6.7, 0.3, 5.6}, side, 3.1), LabelGrid{}, o);
	ASSERT_EQ(knobAlone.kind, Symmetry::Full) << knobAlone.text();
	// About the knob, on the plate's face towards it, not about the shape's centre.
	EXPECT_GT((knobAlone.centre - o).norm(), 0.5);
	EXPECT_GT((knobAlone.centre - o).dot(side), 0.0);
	EXPECT_NE(labelSymmetry(knobbed(Base::Box, {6.7, 1.5, 5.6}, side, 3.1), LabelGrid{}, o).kind, Symmetry::Full);
	EXPECT_NE(labelSymmetry(knobbed(Base::Sphere, {6.0, 6.0, 6.0}, side, 1.5), LabelGrid{}, o).kind, Symmetry::Full);

	Symmetry shape;
	shape.centre = o;
	const std::string open = "warning: The registration leaves every turn of L1 open: its content looks the same turned about any axis, so the turn it ends with there, from where it was, is the smallest, not a measurement.";
	const Eigen::Matrix3Xd rest = ellipsoidPoints({3.1, 3.1, 3.1}, knobAlone.centre);
	std::mt19937 engine(3181);
	std::uniform_real_distribution<double> unit(-1.0, 1.0), angle(20.0, 160.0);
	for (int trial = 0; trial < 8; ++trial)
	{
		SCOPED_TRACE("trial " + std::to_string(trial));
		const Eigen::Vector3d axis = Eigen::Vector3d(unit(engine), unit(engine), unit(engine)) + Eigen::Vector3d(0.1, 0.1, 0.1);
		const Eigen::Matrix4d motion = similarity(axis, angle(engine), o, 5.0 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine)));
		// The turn the registration ended on, beyond undoing the motion.
		const Eigen::Vector3d endedAxis = Eigen::Vector3d(unit(engine), unit(engine), unit(engine)) + Eigen::Vector3d(0.1, -0.1, 0.1);
		const double ended = angle(engine);
		const PlacedRow rows[] = {
			{"turned about the knob, said open", {open}, similarity(endedAxis, ended, knobAlone.centre), false},
			{"turned about the knob, nothing said", {}, similarity(endedAxis, ended, knobAlone.centre), true},
			{"turned about the shape's centre, said open", {open}, similarity(endedAxis, ended, o), true},
			{"shifted, said open", {open}, similarity(endedAxis, ended, knobAlone.centre, Eigen::Vector3d(0.3, 0.0, 0.0)), true},
			{"back where it came from, nothing said", {}, Eigen::Matrix4d::Identity(), false},
		};
		for (const PlacedRow& row : rows)
		{
			SCOPED_TRACE(row.what);
			RunFacts run;
			run.warnings = row.warnings;
			const Symmetry judgedBy = symmetryAsClaimed(knobAlone, shape, "L1", run.warnings);
			StructureFacts f = structure("L1", judgedBy, rest, motion, row.placed);
			f.ownTurnKept = false;
			const Judgement j = judge(run, {f});
			EXPECT_EQ(isFault(j.verdict), row.fault) << verdictText(j.verdict) << " (" << j.why << ")";
		}
	}
}

// A mesh of an ellipsoid round about an axis within less than its triangles cut into it cannot
// show its turn about that axis: a run that says it leaves the turn open is judged by the turns
// about the axis. Without that word, or off across the axis, the result is still caught.
TEST(ExplorerVerdict, ANearRoundMeshIsJudgedByTheTurnTheRunSaysItLeavesOpen)
{
	const Eigen::Vector3d o(4, 1, -6), z = Eigen::Vector3d::UnitZ();
	Build near;
	near.base = Base::Ellipsoid;
	near.size = Eigen::Vector3d(20.857811, 20.827760, 24.703269);
	const Symmetry round = meshRoundSymmetry(near, o), shape = meshSymmetry(near, o);
	ASSERT_EQ(round.kind, Symmetry::Axis);
	ASSERT_EQ(shape.kind, Symmetry::Finite);
	const std::string openL1 = "warning: The registration leaves the own turn of L1 open: its content looks the same turned about the axis (0, 0, 1), so the turn it keeps there is the smallest, not a measurement.";
	const std::string openL2 = "warning: The registration leaves the own turn of L2 open: its content looks the same turned about the axis (0, 0, 1), so the turn it keeps there is the smallest, not a measurement.";
	const std::string fitsAsWell = "warning: Deformable registration of L1 with mesh body: its surface fits the fixed one as well after a turn of 172.9 degrees about (-0.26, 0.97, 0.00) as after the turn of 7.1 degrees about (0.26, -0.97, 0.00) kept, the one nearest its own pose; its shape matches itself after a turn and cannot tell them apart, so the turn kept may be the wrong one";
	std::mt19937 engine(6607);
	std::uniform_real_distribution<double> unit(-1.0, 1.0), angle(15.0, 150.0);
	int judged = 0;
	for (int trial = 0; trial < 12; ++trial)
	{
		SCOPED_TRACE("trial " + std::to_string(trial));
		const Eigen::Vector3d axis = (Eigen::Vector3d(unit(engine), unit(engine), unit(engine)) + 0.5 * z).normalized();
		const Eigen::Matrix4d motion = similarity(axis, angle(engine), o, Eigen::Vector3d(unit(engine), unit(engine), unit(engine)));
		// The smallest registration the open turn allows, and the true one.
		const Eigen::Matrix3d q = bestTurn(axisSymmetry(z, true, o), rotationOf(motion).transpose());
		if (degreesOf(q) < 2.0 || degreesOf(q) > 178.0)
			continue;
		++judged;
		const Eigen::Matrix4d smallest = turnAbout(q, o);
		const Eigen::Matrix4d tilted = Eigen::Matrix4d(similarity(Eigen::Vector3d::UnitX(), 1.0, o)) * smallest;
		const PlacedRow rows[] = {
			{"smallest, said open", {openL1}, smallest, false},
			{"smallest, nothing said", {}, smallest, true},
			{"smallest, said to fit as well after another turn", {fitsAsWell}, smallest, true},
			{"smallest, the turn of others said open", {openL2}, smallest, true},
			{"a degree off across the axis, said open", {openL1}, tilted, true},
			{"true turn, nothing said", {}, Eigen::Matrix4d::Identity(), false},
			{"true turn, said to keep the smallest", {openL1}, Eigen::Matrix4d::Identity(), true},
		};
		for (const PlacedRow& row : rows)
		{
			SCOPED_TRACE(row.what);
			RunFacts run;
			run.warnings = row.warnings;
			const Symmetry judgedBy = symmetryAsClaimed(round, shape, "L1", run.warnings);
			const Judgement j = judge(run, {structure("L1", judgedBy, ellipsoidPoints(near.size, o), motion, row.placed)});
			EXPECT_EQ(isFault(j.verdict), row.fault) << verdictText(j.verdict) << " (" << j.why << ")";
		}
	}
	EXPECT_GE(judged, 8);
}

// A dent drawn out on a ball whose mesh stands on it with vertices that lie on a surface of
// revolution about its axis is a round dent's mesh as well: a run that says it leaves the turn about
// that axis open, and keeps none of the 29 degrees the ball was turned about it, is named. Drawn
// wider, the vertices show which way the dent is drawn out, and the same result is still caught.
TEST(ExplorerVerdict, ADentItsMeshDrawsRoundIsJudgedByTheTurnTheRunSaysItLeavesOpen)
{
	const Eigen::Vector3d o(-3, 2, 5), x = Eigen::Vector3d::UnitX();
	const std::string openL1 = "warning: The registration leaves the turn of L1 about its own axis open: its content looks the same turned about the axis (1.00, 0.00, 0.00), so the turn it ends with there, from where it was, is the smallest, not a measurement.";
	const Eigen::Matrix4d motion = similarity(x, 29.0, o);
	for (const double wide : {1.0, 2.0})
	{
		Build ball;
		ball.base = Base::Sphere;
		ball.size = Eigen::Vector3d::Constant(15.6);
		Feature dent;
		dent.kind = Feature::Dent;
		dent.direction = x;
		dent.across = Eigen::Vector3d::UnitZ();
		dent.height = 0.812;
		dent.width = 2.157 * wide;
		dent.width2 = 1.557 * wide;
		ball.features = {dent};
		SCOPED_TRACE(ball.text());
		const Symmetry round = meshRoundSymmetry(ball, o), shape = meshSymmetry(ball, o);
		ASSERT_EQ(shape.kind, Symmetry::Finite);
		const SurfaceOfBuild mesh = surfaceOf(ball);
		Eigen::Matrix3Xd rest(3, static_cast<Eigen::Index>(mesh.vertices.size()));
		for (std::size_t k = 0; k < mesh.vertices.size(); ++k)
			rest.col(static_cast<Eigen::Index>(k)) = o + mesh.vertices[k];
		const bool drawnRound = wide == 1.0;
		const PlacedRow rows[] = {
			{"the turn about the axis kept least, said open", {openL1}, motion, !drawnRound},
			{"the turn about the axis kept least, nothing said", {}, motion, true},
			{"back where it came from, nothing said", {}, Eigen::Matrix4d::Identity(), false},
		};
		for (const PlacedRow& row : rows)
		{
			SCOPED_TRACE(row.what);
			RunFacts run;
			run.warnings = row.warnings;
			const Symmetry judgedBy = symmetryAsClaimed(round, shape, "L1", run.warnings);
			const Judgement j = judge(run, {structure("L1", judgedBy, rest, motion, row.placed)});
			EXPECT_EQ(isFault(j.verdict), row.fault) << verdictText(j.verdict) << " (" << j.why << ")";
		}
	}
}

// The turn of a symmetry group that carries points nearest onto others is what a search over the
// group finds, for axes with and without the half turns across them and for every turn.
TEST(ExplorerVerdict, BestTurnOfASymmetryIsWhatASearchFinds)
{
	std::mt19937_64 engine(20260511);
	std::normal_distribution<double> normal(0.0, 1.0);
	const auto direction = [&] { return Eigen::Vector3d(normal(engine), normal(engine), normal(engine)).normalized(); };
	for (int trial = 0; trial < 20; ++trial)
	{
		const Eigen::Matrix3d b = Eigen::Matrix3d::NullaryExpr([&](Eigen::Index, Eigen::Index) { return normal(engine); });
		const Eigen::Vector3d a = direction();
		for (bool flips : {false, true})
		{
			const Symmetry s = axisSymmetry(a, flips, Eigen::Vector3d::Zero());
			const Eigen::Matrix3d q = bestTurn(s, b);
			EXPECT_NEAR((q * a - a).norm() * (flips ? (q * a + a).norm() : 1.0), 0.0, 1e-9) << "the turn leaves the axis where it is";
			double best = -1e300;
			const Eigen::Vector3d p = a.unitOrthogonal();
			for (int k = 0; k < 1440; ++k)
			{
				const Eigen::Matrix3d t = Eigen::AngleAxisd(k * 0.25 * kDegree, a).toRotationMatrix();
				best = std::max(best, (t * b).trace());
				if (flips)
					best = std::max(best, (t * Eigen::AngleAxisd(180 * kDegree, p).toRotationMatrix() * b).trace());
			}
			EXPECT_GE((q * b).trace(), best - 1e-4) << "trial " << trial << (flips ? " with flips" : "");
		}
		Symmetry full;
		full.kind = Symmetry::Full;
		const Eigen::Matrix3d r = Eigen::AngleAxisd(normal(engine), direction()).toRotationMatrix();
		EXPECT_TRUE(bestTurn(full, r.transpose()).isApprox(r, 1e-9)) << "every turn: the one that undoes a rotation";
	}
}

// What the registration's rules make of structures moved in ways worked out by hand.
TEST(ExplorerVerdict, RuledResultFollowsTheKindFilterAndTheCommonPart)
{
	const Eigen::Vector3d o = Eigen::Vector3d::Zero(), x = Eigen::Vector3d::UnitX(), z = Eigen::Vector3d::UnitZ();
	const auto moved = [](const Eigen::Matrix4d& motion, const Eigen::Vector3d& centre, const Symmetry& s = Symmetry{}) {
		RuledStructure r;
		r.own = nearestOwnRegistration(s, motion);
		r.samples = {(motion * centre.homogeneous()).head<3>()};
		r.open = s.kind == Symmetry::Full ? Symmetry::Full : s.kind == Symmetry::Axis ? Symmetry::Axis : Symmetry::None;
		r.openAxis = rotationOf(motion) * s.axis;
		return r;
	};
	const auto expectPlacement = [](const RuledResult& result, std::size_t i, const Eigen::Matrix4d& expected, const char* what) {
		EXPECT_TRUE(result.placement[i].isApprox(expected, 1e-9)) << what << "\n" << result.placement[i] << "\nexpected\n" << expected;
	};

	// One structure: under the types without the global kind it stays where it was moved, whatever
	// its own registration found; with it, it comes back.
	const Eigen::Matrix4d motion = similarity({1, 2, 0}, 30, o, {3, -2, 1}, 1.2);
	for (int type = 1; type <= 7; ++type)
	{
		const RuledResult r = ruledResult(type, {moved(motion, o)});
		if (!(type & 1))
			expectPlacement(r, 0, Eigen::Matrix4d::Identity(), "one structure, no global kind");
		else if (type == 1)
		{
			// Its scale dropped: turned and shifted back, still 1.2 times its size.
			EXPECT_NEAR(scaleOf(r.placement[0]), 1.0, 1e-12);
			const Eigen::Matrix4d centreBack = r.placement[0] * motion;
			EXPECT_LT(centreBack.col(3).head(3).norm(), 1e-9);
			ASSERT_TRUE(r.droppedScale);
			EXPECT_NEAR(*r.droppedScale, 1.0 / 1.2, 1e-12);
		}
		else
			expectPlacement(r, 0, motion.inverse(), "one structure, global kind");
	}

	// Three bodies about one centre scaled 1.3 alike: the centres leave the scale open, and the
	// structures' own parts give it.
	const Eigen::Matrix4d scaled = similarity(x, 0, o, {3, -2, 4}, 1.3);
	const RuledResult shared = ruledResult(5, {moved(scaled, o, boxSymmetry({20, 15, 12}, o)), moved(scaled, o, boxSymmetry({10, 7.5, 6}, o)), moved(scaled, o, fullSymmetry(o))});
	for (std::size_t i = 0; i < 3; ++i)
		expectPlacement(shared, i, scaled.inverse(), "shared centre, type 5");
	EXPECT_FALSE(shared.droppedScale);

	// Scaled alike on a line, the last one not registered: a type with parts of the structures'
	// own gives it the collection's scale too; type 1 drops the scale for every structure, and says
	// so.
	const Eigen::Matrix4d lineScaled = similarity(z, 20, o, {1, 2, -3}, 1.4);
	for (int type : {1, 3, 5, 7})
	{
		RuledStructure unregistered = moved(lineScaled, {0, 0, 100});
		unregistered.registered = false;
		const RuledResult r = ruledResult(type, {moved(lineScaled, o), moved(lineScaled, {0, 0, 50}), unregistered});
		if (type == 1)
		{
			EXPECT_NEAR(scaleOf(r.placement[2]), 1.0, 1e-12);
			EXPECT_TRUE(r.droppedScale);
		}
		else
		{
			expectPlacement(r, 2, lineScaled.inverse(), "not registered, parts of their own kept");
			EXPECT_FALSE(r.droppedScale);
		}
	}

	// Three on a line turned alike about it: the line leaves that turn to the structures' own parts.
	const std::vector<Eigen::Vector3d> line = {{0, 0, 100}, {0, 0, 50}, o};
	const Eigen::Matrix4d aboutLine = similarity(z, 70, {0, 0, 50}, {1, 2, 3});
	std::vector<RuledStructure> alike;
	for (const Eigen::Vector3d& c : line)
		alike.push_back(moved(aboutLine, c));
	const RuledResult back = ruledResult(1, alike);
	for (std::size_t i = 0; i < 3; ++i)
		expectPlacement(back, i, aboutLine.inverse(), "a line turned about itself, type 1");
	// Balls say nothing of it: the smallest turn is kept, and the centres come back.
	std::vector<RuledStructure> balls;
	for (const Eigen::Vector3d& c : line)
		balls.push_back(moved(aboutLine, c, fullSymmetry(c)));
	const RuledResult smallest = ruledResult(1, balls);
	EXPECT_NEAR(degreesOf(rotationOf(smallest.common)), 0.0, 1e-9);
	for (std::size_t i = 0; i < 3; ++i)
		EXPECT_LT(((smallest.placement[i] * aboutLine * line[i].homogeneous()).head<3>() - line[i]).norm(), 1e-9);

	// Only the middle one moved, type 2: every structure is carried by the inverse of the common
	// part, the unmoved ones included.
	std::vector<RuledStructure> one;
	for (std::size_t i = 0; i < 3; ++i)
		one.push_back(moved(i == 1 ? similarity(x, 20, line[1], {0, 6, 0}) : Eigen::Matrix4d::Identity(), line[i]));
	const RuledResult local = ruledResult(2, one);
	EXPECT_FALSE(local.common.isApprox(Eigen::Matrix4d::Identity(), 1e-6)) << "the moved structure moves the common part";
	for (std::size_t i = 0; i < 3; ++i)
		expectPlacement(local, i, local.common.inverse() * one[i].own, "type 2");
	// A structure nothing registers follows the common part without its scale, under the types
	// with the global kind, and stays under the others.
	one[0].registered = false;
	const Eigen::Matrix4d follower = ruledResult(7, one).placement[0];
	EXPECT_TRUE(follower.isApprox(ruledResult(1, one).placement[0], 1e-12));
	expectPlacement(ruledResult(6, one), 0, Eigen::Matrix4d::Identity(), "a follower without the global kind");
}

// Structures about one centre whose registrations place their centres a few micrometres apart, as
// measured: the rules take the common part's turn and scale from the structures' own parts, not
// from points so close together, and the verdict still catches a result whose common part followed
// the points' noise.
TEST(ExplorerVerdict, CentresCloserThanTheirSizeTellNoTurn)
{
	const Eigen::Vector3d o = Eigen::Vector3d::Zero();
	std::mt19937 engine(2027);
	std::normal_distribution<double> noise(0.0, 2e-3);
	const Eigen::Vector3d offsets[3] = {{0.03, 0, 0}, {0.015, 0, 0}, o};
	for (int trial = 0; trial < 8; ++trial)
	{
		const Eigen::Matrix4d motion = similarity(Eigen::Vector3d(1, 0.3 * trial, -0.5), 10.0 + 20.0 * trial, o, {3, -2, 1}, trial % 2 ? 1.2 : 1.0);
		std::vector<RuledStructure> structures, unsized;
		for (const Eigen::Vector3d& offset : offsets)
		{
			RuledStructure r;
			// Its registration finds the motion's inverse, its centre a few micrometres off.
			r.own = similarity(Eigen::Vector3d::UnitX(), 0, o, Eigen::Vector3d(noise(engine), noise(engine), noise(engine))) * motion.inverse();
			r.samples = {(motion * offset.homogeneous()).head<3>()};
			unsized.push_back(r);
			r.size = 20.0 * scaleOf(motion);
			structures.push_back(r);
		}
		const RuledResult ruled = ruledResult(1, structures);
		EXPECT_LT(degreesOf(rotationOf(ruled.common * motion)), 0.05) << "trial " << trial << ": the common turn is the structures' own";
		EXPECT_NEAR(scaleOf(ruled.common * motion), 1.0, 1e-3) << "trial " << trial << ": the common scale is the structures' own";
		// From the points alone the turn across their line follows the noise.
		const RuledResult followed = ruledResult(1, unsized);
		EXPECT_GT(degreesOf(rotationOf(followed.common * motion)), 0.05) << "trial " << trial << ": the points alone tell no turn";

		// A lopsided body at the first centre, placed by the common part that followed the noise,
		// against where the rules want it.
		const Eigen::Matrix3Xd rest = ellipsoidPoints({20, 15, 12}, o);
		StructureFacts f = structure("L1", Symmetry{}, rest, motion, followed.placement[0] * motion);
		f.expected = ruled.placement[0] * motion;
		f.ownTurnKept = false;
		f.tolerance.mm = 0.02, f.tolerance.degrees = 0.02, f.tolerance.scale = 2e-3;
		RunFacts run;
		run.droppedScale = ruled.droppedScale;
		EXPECT_EQ(judge(run, {f}).verdict, Verdict::WrongInSilence) << "trial " << trial;
		f.got = applied(ruled.placement[0] * motion, rest);
		f.gotFrame = Eigen::Matrix4d(ruled.placement[0] * motion * f.restFrame);
		if (ruled.droppedScale)
			run.warnings.push_back("globalUnitScaling drops its scale of " + std::to_string(*ruled.droppedScale));
		EXPECT_FALSE(isFault(judge(run, {f}).verdict)) << "trial " << trial;

		// Each moved its own way, apart in the moving copy, and brought back by its registration to
		// centres that close together: the points they land on tell no turn either.
		std::vector<RuledStructure> apart, apartUnsized;
		for (int k = 0; k < 3; ++k)
		{
			const Eigen::Matrix4d own = similarity(Eigen::Vector3d(0.2 * k, 1, 0.5), 15.0 * (k + 1) + trial, o, Eigen::Vector3d(4.0 * k - 4.0, 3.0 * k, -2.0 * k));
			RuledStructure r;
			r.own = similarity(Eigen::Vector3d::UnitX(), 0, o, Eigen::Vector3d(noise(engine), noise(engine), noise(engine))) * own.inverse();
			r.samples = {(own * offsets[k].homogeneous()).head<3>()};
			apartUnsized.push_back(r);
			r.size = 20.0;
			apart.push_back(r);
		}
		const RuledResult landed = ruledResult(1, apart);
		const RuledResult landedUnsized = ruledResult(1, apartUnsized);
		// The turn the structures' own parts favour, measured from those parts.
		const auto turnApart = [](const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) { return degreesOf(rotationOf(a) * rotationOf(b).transpose()); };
		double nearest = 1e9, nearestUnsized = 1e9;
		for (const RuledStructure& r : apart)
			nearest = std::min(nearest, turnApart(landed.common, r.own)), nearestUnsized = std::min(nearestUnsized, turnApart(landedUnsized.common, r.own));
		EXPECT_LT(nearest, 20.0) << "trial " << trial << ": the common turn lies among the structures' own";
		EXPECT_GT(std::abs(turnApart(landed.common, landedUnsized.common)), 0.05) << "trial " << trial << ": the points they land on alone give another turn";
	}
}

// Content matches itself after a turn only about its own centre of mass: the explorer gives a
// label the centre of its voxels, half a voxel from the shape's where the lattice holds a layer
// more on one side. The verdict accepts the half turn about that centre and still catches the same
// half turn about the shape's centre, which moves the content off itself.
TEST(ExplorerVerdict, ASymmetricPoseTurnsAboutTheContentsOwnCentre)
{
	const Eigen::Vector3d labelCentre(0.3, -0.2, 0.4), shapeCentre = Eigen::Vector3d::Zero();
	const Eigen::Matrix3Xd rest = ellipsoidPoints({14, 10, 7}, labelCentre);
	const Symmetry symmetry = boxSymmetry({14, 10, 7}, labelCentre);
	const Eigen::Matrix3d halfTurn = Eigen::Vector3d(1, -1, -1).asDiagonal();
	RunFacts run;
	run.warnings = {"warning: Image registration of \"L1\" with the image \"label\": its content fits the fixed one as well after a turn of 180 degrees"};
	const Eigen::Matrix4d motion = similarity(Eigen::Vector3d::UnitX(), 170, labelCentre, {2, -1, 3});
	// Its registration kept the half turn nearest: the content turned about its own centre.
	StructureFacts about = structure("L1", symmetry, rest, motion, turnAbout(halfTurn, labelCentre));
	about.ownTurnKept = false;
	about.tolerance.mm = 1e-3, about.tolerance.degrees = 5e-3, about.tolerance.scale = 1e-4;
	EXPECT_EQ(judge(run, {about}).verdict, Verdict::Named);
	StructureFacts shape = structure("L1", symmetry, rest, motion, turnAbout(halfTurn, shapeCentre));
	shape.ownTurnKept = false;
	shape.tolerance = about.tolerance;
	EXPECT_EQ(judge(run, {shape}).verdict, Verdict::WrongInSilence) << "the half turn about another point moves the content off itself";

	// The warp of an image that only a label holds follows the same registration: its field, read
	// at the label's inside, may carry the content by the motion after the half turn about the
	// content's centre, not about the shape's.
	const auto field = [&](const Eigen::Vector3d& about) {
		StructureFacts f;
		f.identifier = "L1";
		f.symmetry = symmetry;
		f.rest = rest;
		f.motion = motion;
		f.poseVisible = false;
		f.tolerance.mm = 0.05;
		f.got = shownBy(motion * turnAbout(halfTurn, about), motion, rest);
		return judge(run, {f}).verdict;
	};
	EXPECT_EQ(field(labelCentre), Verdict::Named);
	EXPECT_EQ(field(shapeCentre), Verdict::WrongInSilence) << "the field's half turn about the shape's centre, half a voxel from the content's";
}

// Structures registered by their label images, nested about one mesh centre: two labels round
// about an axis whose centres of mass the lattice puts a tenth of a millimetre or two off the
// mesh's, and a ball. Where each registration ends along the turn its label leaves open is no
// measurement. The rules sample such a structure at its label's centre, which every such turn
// keeps, so that a result made from registrations that ended anywhere along those turns is right;
// the verdict catches one whose common part was fitted to samples at the mesh's centre, which
// those turns carry off, and one whose structure was turned about the mesh's centre.
TEST(ExplorerVerdict, AnOpenLabelIsSampledAndTurnedAboutItsOwnCentre)
{
	const Eigen::Vector3d meshCentre(1.0, -2.0, 0.5), z = Eigen::Vector3d::UnitZ();
	std::mt19937 engine(1547);
	std::uniform_real_distribution<double> unit(-1.0, 1.0), turn(20.0, 60.0);
	const auto direction = [&] {
		Eigen::Vector3d a;
		do
			a = Eigen::Vector3d(unit(engine), unit(engine), unit(engine));
		while (a.norm() < 0.2 || a.norm() > 1.0);
		return Eigen::Vector3d(a.normalized());
	};
	const auto turnAboutZ = [&] { return Eigen::Matrix3d(Eigen::AngleAxisd((unit(engine) < 0 ? -1.0 : 1.0) * turn(engine) * kDegree, z)); };
	const std::vector<std::string> warnings = {
		"The registration leaves the own turn of L1 open: its content looks the same turned about the axis (0.00, 0.00, 1.00), so the turn it keeps there is the smallest, not a measurement.",
		"The registration leaves the own turn of L2 open: its content looks the same turned about the axis (0.00, 0.00, 1.00), so the turn it keeps there is the smallest, not a measurement.",
		"The registration leaves the own turn of L3 open: its content looks the same turned about any axis, so the turn it keeps there is the smallest, not a measurement."};
	for (int trial = 0; trial < 12; ++trial)
	{
		const Eigen::Vector3d labelCentres[3] = {meshCentre + 0.17 * direction().cross(z).normalized(), meshCentre + 0.09 * direction().cross(z).normalized(), meshCentre};
		const Symmetry symmetries[3] = {axisSymmetry(z, false, labelCentres[0]), axisSymmetry(z, false, labelCentres[1]), fullSymmetry(labelCentres[2])};
		const Eigen::Matrix3Xd rests[3] = {ellipsoidPoints({6, 6, 20}, labelCentres[0]), ellipsoidPoints({4, 4, 14}, labelCentres[1]), ellipsoidPoints({3, 3, 3}, labelCentres[2])};
		// Moved alike in the even trials, each its own way in the odd ones.
		std::vector<Eigen::Matrix4d> motions(3, similarity(direction(), 10.0 + 2.0 * turn(engine), meshCentre, 10.0 * direction()));
		if (trial % 2)
			for (Eigen::Matrix4d& motion : motions)
				motion = similarity(direction(), 10.0 + 2.0 * turn(engine), meshCentre, 10.0 * direction());
		// Where each registration ended: turned about its label's axis, the ball any way at all.
		const Eigen::Matrix3d ended[3] = {turnAboutZ(), turnAboutZ(), Eigen::Matrix3d(Eigen::AngleAxisd(turn(engine) * kDegree, direction()))};
		std::vector<RuledStructure> rules, found, foundAtMesh;
		for (std::size_t k = 0; k < 3; ++k)
		{
			RuledStructure r;
			r.own = nearestOwnRegistration(symmetries[k], motions[k]);
			r.samples = {(motions[k] * labelCentres[k].homogeneous()).head<3>()};
			r.open = symmetries[k].kind;
			r.openAxis = rotationOf(motions[k]) * z;
			r.size = 20.0;
			rules.push_back(r);
			r.own = turnAbout(ended[k], labelCentres[k]) * r.own;
			found.push_back(r);
			r.samples = {(motions[k] * meshCentre.homogeneous()).head<3>()};
			foundAtMesh.push_back(r);
		}
		const RuledResult wanted = ruledResult(2, rules), right = ruledResult(2, found), sampledAtMesh = ruledResult(2, foundAtMesh);

		// The run's result for each structure, placed by `placement` (moving copy -> result) after its
		// motion, and a turn `after` at rest.
		const auto facts = [&](const std::vector<Eigen::Matrix4d>& placements, std::size_t turned, const Eigen::Matrix4d& after) {
			std::vector<StructureFacts> all;
			for (std::size_t k = 0; k < 3; ++k)
			{
				StructureFacts f = structure("L" + std::to_string(k + 1), symmetries[k], rests[k], motions[k], placements[k] * motions[k] * (k == turned ? after : Eigen::Matrix4d::Identity()));
				f.expected = wanted.placement[k] * motions[k];
				f.ownTurnKept = false;
				f.tolerance.mm = k < 2 ? 0.015 : 2e-3, f.tolerance.degrees = 0.01, f.tolerance.scale = 1e-4;
				all.push_back(f);
			}
			return all;
		};
		RunFacts run;
		run.warnings = warnings;
		const Eigen::Matrix4d none = Eigen::Matrix4d::Identity();
		const struct
		{
			const char* what;
			std::vector<Eigen::Matrix4d> placements;
			std::size_t turned;
			Eigen::Matrix4d after;
			bool fault;
		} cases[] = {
			{"the rules' own result", wanted.placement, 3, none, false},
			{"registrations that ended elsewhere along the turns their labels leave open", right.placement, 3, none, false},
			{"the first turned further about its label's axis", right.placement, 0, turnAbout(turnAboutZ(), labelCentres[0]), false},
			{"a common part fitted to samples at the mesh's centre", sampledAtMesh.placement, 3, none, true},
			{"the first turned about the mesh's centre", right.placement, 0, turnAbout(turnAboutZ(), meshCentre), true},
			{"the second turned about the mesh's centre", right.placement, 1, turnAbout(turnAboutZ(), meshCentre), true},
		};
		for (const auto& c : cases)
		{
			const Judgement j = judge(run, facts(c.placements, c.turned, c.after));
			if (c.fault)
				EXPECT_EQ(j.verdict, Verdict::WrongInSilence) << "trial " << trial << ": " << c.what;
			else
				EXPECT_FALSE(isFault(j.verdict)) << "trial " << trial << ": " << c.what << ": " << j.why;
		}
	}
}

// A lattice of 1 mm voxels, 32 along each side, centred on the origin.
const int kSide = 32;

Voxels lattice()
{
	Voxels v;
	v.size = Eigen::Vector3i::Constant(kSide);
	v.pixelToWorld = Eigen::Matrix4d::Identity();
	v.pixelToWorld.topRightCorner<3, 1>() = Eigen::Vector3d::Constant(-0.5 * (kSide - 1));
	v.values.assign(static_cast<std::size_t>(kSide * kSide * kSide), 0.0);
	return v;
}

// The lattice of half its voxels, on which the verdict tells where a surface passes.
Lattice halfLattice()
{
	Lattice fine;
	fine.size = Eigen::Vector3i::Constant(2 * kSide);
	fine.pixelToWorld = 0.5 * Eigen::Matrix4d::Identity();
	fine.pixelToWorld(3, 3) = 1.0;
	fine.pixelToWorld.topRightCorner<3, 1>() = Eigen::Vector3d::Constant(-0.25 * (2 * kSide - 1));
	return fine;
}

// Two structures at rest on lattice() and on `fine`, each holding its value where `inFirst` and
// `inSecond` hold a point (the second drawn over the first), and how many voxels the second holds.
struct TwoDrawn
{
	Voxels rest = lattice();
	std::vector<std::vector<std::uint8_t>> inside, fineInside;
	int secondVoxels = 0;

	// What a right warp writes of them, each moved by its motion, their surfaces told on `fine`.
	WarpTruth truth(const Lattice& fine, const std::vector<double>& values, const std::vector<Eigen::Matrix4d>& motions, bool labels) const
	{
		WarpTruth t(rest, values, inside, motions, labels);
		t.setSurfaces(fine, fineInside);
		return t;
	}
};

template <class First, class Second>
TwoDrawn drawTwo(const Lattice& fine, const std::vector<double>& values, const First& inFirst, const Second& inSecond)
{
	TwoDrawn d;
	d.inside.assign(2, std::vector<std::uint8_t>(static_cast<std::size_t>(d.rest.count()), 0));
	d.fineInside.assign(2, std::vector<std::uint8_t>(static_cast<std::size_t>(fine.count()), 0));
	for (std::int64_t k = 0; k < d.rest.count(); ++k)
		for (std::size_t i = 0; i < 2; ++i)
			if (i == 0 ? inFirst(d.rest.world(k)) : inSecond(d.rest.world(k)))
				d.inside[i][static_cast<std::size_t>(k)] = 1, d.rest.values[static_cast<std::size_t>(k)] = values[i];
	for (std::int64_t k = 0; k < fine.count(); ++k)
		d.fineInside[0][static_cast<std::size_t>(k)] = inFirst(fine.world(k)), d.fineInside[1][static_cast<std::size_t>(k)] = inSecond(fine.world(k));
	d.secondVoxels = static_cast<int>(std::count(d.inside[1].begin(), d.inside[1].end(), 1));
	return d;
}

// Two structures, boxes of the given half sizes about the given centres, each holding its value.
// The image at rest read trilinearly at a point of the world (no voxel beyond its lattice counts).
double readAtRest(const Voxels& rest, const Eigen::Vector3d& world)
{
	const Eigen::Vector3d q = (rest.pixelToWorld.inverse() * world.homogeneous()).head<3>();
	const Eigen::Vector3d low = q.array().floor();
	double sum = 0.0;
	for (int corner = 0; corner < 8; ++corner)
	{
		const Eigen::Vector3d c = low + Eigen::Vector3d(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
		if ((c.array() < 0).any() || (c.array() > kSide - 1).any())
			continue;
		sum += (Eigen::Vector3d::Ones() - (q - c).cwiseAbs()).cwiseMax(0.0).prod() * rest.values[static_cast<std::size_t>((c.z() * kSide + c.y()) * kSide + c.x())];
	}
	return sum;
}

struct TwoBoxes
{
	Voxels rest = lattice();
	std::vector<std::vector<std::uint8_t>> inside;
	std::vector<double> values;
	std::vector<Eigen::Matrix4d> motions;
	bool labels = true;

	TwoBoxes(const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& boxes, std::vector<double> v, std::vector<Eigen::Matrix4d> m)
		: values(std::move(v))
		, motions(std::move(m))
	{
		for (std::size_t i = 0; i < boxes.size(); ++i)
		{
			inside.emplace_back(rest.values.size(), 0);
			for (std::size_t k = 0; k < rest.values.size(); ++k)
				if (((rest.world(static_cast<std::int64_t>(k)) - boxes[i].first).cwiseAbs().array() <= boxes[i].second.array()).all())
					inside[i][k] = 1, rest.values[k] = values[i];
		}
	}

	WarpTruth truth() const { return WarpTruth(rest, values, inside, motions, labels); }

	// The image a right warp writes: each structure's content carried by its own motion, read
	// with the nearest voxel (a label map) or trilinearly (an image), on the same lattice; where
	// no structure's content arrives, what `empty` says.
	Voxels written(const std::function<double(const Eigen::Vector3d&)>& empty = [](const Eigen::Vector3d&) { return 0.0; }) const
	{
		Voxels out = lattice();
		std::vector<Eigen::Matrix4d> back;
		for (const Eigen::Matrix4d& m : motions)
			back.push_back(rest.pixelToWorld.inverse() * m.inverse());
		for (std::size_t k = 0; k < out.values.size(); ++k)
		{
			const Eigen::Vector3d p = out.world(static_cast<std::int64_t>(k));
			double value = 0.0;
			bool reached = false;
			for (std::size_t i = 0; i < motions.size(); ++i)
			{
				const Eigen::Vector3d q = (back[i] * p.homogeneous()).head<3>();
				const double own = labels ? ownAt(i, q.array().round().matrix()) : trilinear(i, q);
				reached |= own > 0.0;
				value = std::max(value, own);
			}
			out.values[k] = reached ? value : empty(p);
		}
		return out;
	}

	double ownAt(std::size_t i, const Eigen::Vector3d& q) const
	{
		if ((q.array() < 0).any() || (q.array() > kSide - 1).any())
			return 0.0;
		const std::size_t k = static_cast<std::size_t>((q.z() * kSide + q.y()) * kSide + q.x());
		return rest.values[k] == values[i] ? values[i] : 0.0;
	}

	double trilinear(std::size_t i, const Eigen::Vector3d& q) const
	{
		const Eigen::Vector3d low = q.array().floor();
		double sum = 0.0;
		for (int corner = 0; corner < 8; ++corner)
		{
			const Eigen::Vector3d c = low + Eigen::Vector3d(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
			const Eigen::Vector3d w = (Eigen::Vector3d::Ones() - (q - c).cwiseAbs()).cwiseMax(0.0);
			sum += w.prod() * ownAt(i, c);
		}
		return sum;
	}
};

// Where two structures' insides overlap (a box through a plate listed before it, a larger
// structure listed after a smaller one), the image drawn for a warp shows the structure the truth
// takes to hold the point: else a right warp, which shows the same, is called wrong there, and
// content that stayed in place is called misplaced.
TEST(ExplorerVerdict, TheDrawnImageShowsTheStructureTheTruthTakesToHoldAnOverlap)
{
	std::mt19937 random(4611);
	std::uniform_real_distribution<double> centre(-6.0, 6.0), half(1.0, 7.0);
	const Voxels rest = lattice();
	int overlaps = 0;
	for (int draw = 0; draw < 12; ++draw)
	{
		const std::size_t n = 2 + static_cast<std::size_t>(draw % 2);
		std::vector<std::vector<std::uint8_t>> inside(n, std::vector<std::uint8_t>(rest.values.size(), 0));
		std::vector<double> values;
		for (std::size_t i = 0; i < n; ++i)
		{
			const Eigen::Vector3d c(centre(random), centre(random), centre(random));
			// Every other draw, boxes of the same size: the first listed holds.
			const Eigen::Vector3d h = draw % 4 == 3 ? Eigen::Vector3d::Constant(4.0) : Eigen::Vector3d(half(random), half(random), 0.5 * half(random));
			for (std::size_t k = 0; k < rest.values.size(); ++k)
				inside[i][k] = ((rest.world(static_cast<std::int64_t>(k)) - (draw % 4 == 3 ? Eigen::Vector3d::Zero() : c)).cwiseAbs().array() <= h.array()).all();
			values.push_back(60.0 * static_cast<double>(i + 1));
		}
		Voxels drawn = rest;
		drawn.values = insidesImage(inside, values, rest.values.size());
		int wrong = 0;
		const WarpTruth truth(drawn, values, inside, std::vector<Eigen::Matrix4d>(n, Eigen::Matrix4d::Identity()), false);
		for (std::size_t k = 0; k < rest.values.size(); ++k)
		{
			const int holder = truth.innermostAtRest(rest.world(static_cast<std::int64_t>(k)));
			int holding = 0;
			for (std::size_t i = 0; i < n; ++i)
				holding += inside[i][k];
			overlaps += holding > 1;
			wrong += drawn.values[k] != (holder < 0 ? 0.0 : values[static_cast<std::size_t>(holder)]);
		}
		EXPECT_EQ(wrong, 0) << "draw " << draw << ": voxels that show another structure than the one holding them";
	}
	// The draws overlap: the test would tell nothing else.
	EXPECT_GT(overlaps, 100);
}

TEST(ExplorerVerdict, WrittenWarpIsCheckedVoxelByVoxel)
{
	const Eigen::Vector3d a(-7, 0, 0), b(7, 0, 0);
	const Eigen::Vector3d half(4, 6, 4);
	const Eigen::Matrix4d turned = similarity({0, 1, 1}, 20, a, {0.5, -1.0, 0.7});
	const Eigen::Matrix4d still = Eigen::Matrix4d::Identity();
	const double band = 1.5;

	TwoBoxes apart({{a, half}, {b, half}}, {1, 2}, {turned, still});
	{
		const WrittenCheck right = checkWritten(apart.truth(), apart.written(), band);
		for (std::size_t i = 0; i < 2; ++i)
		{
			EXPECT_EQ(right.misplaced[i], 0) << "a right warp, structure " << i;
			EXPECT_LT(right.shift[i], 0.05) << "a right warp, structure " << i;
		}
	}
	{
		// A piece of the turned structure's label copied 8 mm beside it.
		Voxels piece = apart.written();
		for (std::size_t k = 0; k < piece.values.size(); ++k)
		{
			const Eigen::Vector3d p = piece.world(static_cast<std::int64_t>(k));
			if ((p - Eigen::Vector3d(-7, 0, 12)).cwiseAbs().maxCoeff() <= 2)
				piece.values[k] = 1;
		}
		EXPECT_EQ(checkWritten(apart.truth(), piece, band).misplaced[0], 64) << "every voxel of a piece of 4 x 4 x 4 voxels";
	}
	{
		// The unmoved one written by a part of its neighbour's motion, as a blending field does: by
		// less than the band, which only where its content stands shows.
		TwoBoxes blended({{a, half}, {b, half}}, {1, 2}, {turned, similarity({0, 1, 1}, 4, a, {0.1, -0.2, 0.14})});
		const WrittenCheck check = checkWritten(apart.truth(), blended.written(), band);
		EXPECT_EQ(check.misplaced[1], 0);
		EXPECT_GT(check.shift[1], 0.25);
	}

	// Nested: the inner box moved inside the outer one. What lay under it where it was may be left
	// empty or take the outer one's label, but not keep a copy of the inner one.
	TwoBoxes nested({{Eigen::Vector3d::Zero(), {12, 12, 12}}, {Eigen::Vector3d::Zero(), {4, 4, 4}}}, {1, 2}, {still, similarity({1, 0, 0}, 0, Eigen::Vector3d::Zero(), {5, 0, 0})});
	const Eigen::Matrix4d nestedMotion = nested.motions[1];
	const auto insideMoved = [&](const Eigen::Vector3d& p) { return ((nestedMotion.inverse() * p.homogeneous()).head<3>().cwiseAbs().array() <= 4).all(); };
	for (double fill : {0.0, 1.0})
	{
		const WrittenCheck check = checkWritten(nested.truth(), nested.written([&](const Eigen::Vector3d& p) { return p.cwiseAbs().maxCoeff() <= 12 ? fill : 0.0; }), band);
		EXPECT_EQ(check.misplaced[0] + check.misplaced[1], 0) << "filled with " << fill;
		EXPECT_LT(check.shift[0], 0.05);
		EXPECT_LT(check.shift[1], 0.05);
	}
	{
		Voxels copied = nested.written([](const Eigen::Vector3d& p) { return p.cwiseAbs().maxCoeff() <= 12 ? 1.0 : 0.0; });
		for (std::size_t k = 0; k < copied.values.size(); ++k)
		{
			const Eigen::Vector3d p = copied.world(static_cast<std::int64_t>(k));
			if (p.cwiseAbs().maxCoeff() <= 4 && !insideMoved(p))
				copied.values[k] = 2;
		}
		EXPECT_GT(checkWritten(nested.truth(), copied, band).misplaced[1], 50) << "the inner label left where it was";
	}

	// An image that is not a label map, interpolated by the writer: a thin slab turned, unbiased.
	TwoBoxes slab({{a, {4, 6, 2.2}}, {b, {4, 6, 2.2}}}, {60, 120}, {similarity({1, 0, 0}, 11, a, {-1.2, 1.1, 1.1}), still});
	slab.labels = false;
	const WrittenCheck smooth = checkWritten(slab.truth(), slab.written(), band);
	for (std::size_t i = 0; i < 2; ++i)
	{
		EXPECT_EQ(smooth.misplaced[i], 0) << "interpolated slab " << i;
		EXPECT_LT(smooth.shift[i], 0.1) << "interpolated slab " << i;
	}
}

// A motion that puts the written voxels half a voxel from the image's along an axis leaves every
// voxel of the content's faces across it at a rounding tie: a field right to a hundredth of a
// millimetre writes each such layer to one side or the other, which moves a small structure's
// centroid by a good part of a voxel. Where the motions within the field's tolerance show different
// content, what the writer chose is what shows; the rim of the content left behind on a side off
// any tie, the content a voxel off, or a value no such motion shows, still shows. Over seeded
// shifts, some of whose components lie at a tie: an inner box moved in a still outer one.
TEST(ExplorerVerdict, WrittenWarpTakesEitherSideOfARoundingTie)
{
	const Eigen::Matrix4d still = Eigen::Matrix4d::Identity();
	const Eigen::Vector3d outer(12, 12, 12), inner(4, 4, 3);
	const double band = 1.5, slack = 0.05;
	const auto moved = [&](const Eigen::Vector3d& shift, double scale = 1.0) {
		return TwoBoxes({{Eigen::Vector3d::Zero(), outer}, {Eigen::Vector3d::Zero(), inner}}, {1, 2},
			{still, similarity({1, 0, 0}, 0, Eigen::Vector3d::Zero(), shift, scale)});
	};
	const auto fill = [&](const Eigen::Vector3d& p) { return (p.cwiseAbs().array() <= outer.array()).all() ? 1.0 : 0.0; };
	const auto right = [](const WrittenCheck& c) { return c.misplaced[0] + c.misplaced[1] == 0 && c.shift[0] <= 0.25 && c.shift[1] <= 0.25; };
	const auto text = [](const WrittenCheck& c) { return "misplaced " + std::to_string(c.misplaced[1]) + ", off " + std::to_string(c.shift[1]); };

	{
		// Half a voxel along x and y: the field a hundredth of a millimetre short of it, or scaled
		// by a thousandth, which takes the layers at the ties on both sides outwards.
		const Eigen::Vector3d shift(1.5, -0.5, 0.3);
		const WarpTruth truth = moved(shift).truth();
		for (const Voxels& written : {moved(shift - Eigen::Vector3d(0.01, -0.01, 0)).written(fill), moved(shift, 1.001).written(fill)})
		{
			EXPECT_TRUE(right(checkWritten(truth, written, band, slack))) << text(checkWritten(truth, written, band, slack));
			EXPECT_FALSE(right(checkWritten(truth, written, band))) << "judged by the motion alone, the layers at the ties move the centroid";
		}
	}

	std::mt19937_64 engine(20261215);
	std::uniform_real_distribution<double> uniform(-1.0, 1.0);
	std::uniform_int_distribution<int> pick(0, 5);
	for (int round = 0; round < 12; ++round)
	{
		Eigen::Vector3d shift(2.5 * uniform(engine), 2.5 * uniform(engine), 2.5 * uniform(engine));
		// Each component at a tie half the time.
		for (int a = 0; a < 3; ++a)
			if (uniform(engine) > 0.0)
				shift[a] = std::floor(shift[a]) + 0.5;
		// How far each component stands from a tie. One axis at least lies well off any, for the
		// content a voxel off.
		const auto fromTie = [&](int a) { return std::abs(shift[a] - std::floor(shift[a]) - 0.5); };
		if (fromTie(2) < 0.15)
			shift[2] = std::floor(shift[2]) + 0.5 + (uniform(engine) > 0.0 ? 1.0 : -1.0) * (0.3 + 0.15 * uniform(engine));
		const Eigen::Vector3d error = Eigen::Vector3d(uniform(engine), uniform(engine), uniform(engine)).normalized() * (0.005 + 0.02 * (uniform(engine) + 1.0));
		const TwoBoxes truth = moved(shift);
		const TwoBoxes warp = moved(shift + error);
		const Voxels written = warp.written(fill);
		const std::string what = "shift " + std::to_string(shift.x()) + " " + std::to_string(shift.y()) + " " + std::to_string(shift.z());
		const WrittenCheck check = checkWritten(truth.truth(), written, band, slack);
		EXPECT_TRUE(right(check)) << what << ": " << text(check);

		// Along an axis well off a tie (near one, a layer one way or the other is either side of it):
		for (int a = 0; a < 3; ++a)
		{
			if (fromTie(a) < 0.15)
				continue;
			// the inner content's outermost layer on one side written with the outer label, as a
			// field that blends the outer structure's motion into it there;
			const Eigen::Vector3d towards = (pick(engine) % 2 ? 1.0 : -1.0) * Eigen::Vector3d::Unit(a);
			Voxels rim = written;
			for (std::size_t k = 0; k < rim.values.size(); ++k)
				if (written.values[k] == 2)
				{
					const std::int64_t next = written.indexOf(written.world(static_cast<std::int64_t>(k)) + towards);
					if (next >= 0 && written.values[static_cast<std::size_t>(next)] != 2)
						rim.values[k] = 1;
				}
			const WrittenCheck lost = checkWritten(truth.truth(), rim, band, slack);
			EXPECT_FALSE(right(lost)) << what << ", the layer towards " << towards.transpose() << " lost: " << text(lost);
			// the inner content a voxel off.
			const WrittenCheck off = checkWritten(truth.truth(), moved(shift + error + towards).written(fill), band, slack);
			EXPECT_FALSE(right(off)) << what << ", a voxel towards " << towards.transpose() << ": " << text(off);
		}
		// A layer at a tie written with a label no motion shows there.
		Voxels foreign = written;
		for (std::size_t k = 0; k < foreign.values.size(); ++k)
			if (written.values[k] == 2 && std::abs(foreign.world(static_cast<std::int64_t>(k)).z() - (shift.z() + inner.z() - 0.5)) < 0.6)
				foreign.values[k] = 3;
		EXPECT_FALSE(right(checkWritten(truth.truth(), foreign, band, slack))) << what << ", a layer of a label of no structure's";
	}
}

// An image that is not a label map, written through one field: each point is pulled from where
// the motion of the structure that holds it takes it from, and the whole image is read there
// trilinearly, as a resampler does. Nested boxes, the inner one moved clear of where it was, both
// by seeded motions: where the outer one's content is pulled from beside the inner one's old
// place, the read blends in the inner one's edge, which a right warp cannot avoid. The inner
// content left where it was, or its edge carried by the outer one's motion, is still caught.
TEST(ExplorerVerdict, AnInterpolatedImageBlendsWhatStoodBesideWhereItIsReadFrom)
{
	const double band = 1.5;
	const double inner = 4.0;  // half side of the inner box; its voxels' cells reach this far
	std::mt19937 engine(20261215);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const auto randomAxis = [&] { return TestSupport::randomDirection(engine); };
	for (int trial = 0; trial < 4; ++trial)
	{
		// The outer box a part of a voxel and a few degrees; the inner one 4 to 6 mm and up to 20
		// degrees, so that its content lands beyond the band from where it was.
		const Eigen::Matrix4d outerMotion = similarity(randomAxis(), 3.0 * unit(engine), Eigen::Vector3d::Zero(), 0.4 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine)));
		const Eigen::Matrix4d innerMotion = similarity(randomAxis(), 20.0 * unit(engine), Eigen::Vector3d::Zero(), (5.0 + unit(engine)) * randomAxis());
		TwoBoxes nested({{Eigen::Vector3d::Zero(), {12, 12, 12}}, {Eigen::Vector3d::Zero(), {inner, inner, inner}}}, {60, 120}, {outerMotion, innerMotion});
		nested.labels = false;
		const auto read = [&](const Eigen::Vector3d& source) { return readAtRest(nested.rest, source); };
		const auto from = [](const Eigen::Matrix4d& m, const Eigen::Vector3d& p) { return Eigen::Vector3d((m.inverse() * p.homogeneous()).head<3>()); };
		// The inner box holds p (its cells, `edge` mm less on every side, moved); where the outer
		// one's motion pulls p from the inner one's old place (`hole`), the writer fills `fill`.
		const auto write = [&](double edge, double hole, double fill) {
			Voxels out = lattice();
			for (std::size_t k = 0; k < out.values.size(); ++k)
			{
				const Eigen::Vector3d p = out.world(static_cast<std::int64_t>(k));
				const Eigen::Vector3d fromInner = from(innerMotion, p), fromOuter = from(outerMotion, p);
				if (fromInner.cwiseAbs().maxCoeff() <= inner - edge)
					out.values[k] = read(fromInner);
				else if (fromOuter.cwiseAbs().maxCoeff() <= hole)
					out.values[k] = fill;
				else
					out.values[k] = read(fromOuter);
			}
			return out;
		};
		for (double fill : {0.0, 60.0})
		{
			const WrittenCheck right = checkWritten(nested.truth(), write(0.0, inner, fill), band);
			EXPECT_EQ(right.misplaced[0] + right.misplaced[1], 0) << "trial " << trial << ", the old place filled with " << fill;
		}
		EXPECT_GT(checkWritten(nested.truth(), write(0.0, 0.0, 0.0), band).misplaced[1], 0) << "trial " << trial << ": the inner content left where it was";
		EXPECT_GT(checkWritten(nested.truth(), write(2.0, inner - 2.0, 0.0), band).misplaced[1], 0) << "trial " << trial << ": the inner box's edge, two voxels deep, carried by the outer one's motion";
	}
}

// Structures' insides drawn on a lattice of their own, finer than the image's (as the sample's own
// image of one vertebra, 5 mm voxels, against the insides of every vertebra on a 1 mm lattice):
// nested boxes, the outer one still, the inner one moved two image voxels. The image has 4 mm
// voxels, 8 along each side; the insides are on the 1 mm lattice of 32 along each side.
TEST(ExplorerVerdict, WrittenWarpReadsInsidesOnTheirOwnLattice)
{
	Voxels rest;
	rest.size = Eigen::Vector3i::Constant(8);
	rest.pixelToWorld = 4.0 * Eigen::Matrix4d::Identity();
	rest.pixelToWorld(3, 3) = 1.0;
	rest.pixelToWorld.topRightCorner<3, 1>() = Eigen::Vector3d::Constant(-14);
	rest.values.assign(static_cast<std::size_t>(rest.count()), 0.0);
	const Lattice masks = lattice();
	const std::vector<double> halves = {12, 6}, values = {1, 2};
	const Eigen::Matrix4d still = Eigen::Matrix4d::Identity(), moved = similarity({1, 0, 0}, 0, Eigen::Vector3d::Zero(), {8, 0, 0});
	std::vector<std::vector<std::uint8_t>> inside(2, std::vector<std::uint8_t>(static_cast<std::size_t>(masks.count()), 0));
	for (std::size_t i = 0; i < 2; ++i)
	{
		for (std::int64_t k = 0; k < masks.count(); ++k)
			inside[i][static_cast<std::size_t>(k)] = masks.world(k).cwiseAbs().maxCoeff() <= halves[i];
		for (std::int64_t k = 0; k < rest.count(); ++k)
			if (rest.world(k).cwiseAbs().maxCoeff() <= halves[i])
				rest.values[static_cast<std::size_t>(k)] = values[i];
	}
	const auto truthBy = [&](const Eigen::Matrix4d& inner) { return WarpTruth(rest, values, masks, inside, {still, inner}, true); };
	const WarpTruth truth = truthBy(moved);

	// The insides as drawn, read at points between the image's voxels.
	const struct
	{
		Eigen::Vector3d p;
		int atRest, asMoved;
	} points[] = {
		{{0, 0, 0}, 1, 0},      // the inner one's centre, which it left
		{{-5.2, 1, 0}, 1, 0},   // inside the inner one where it was, outside where it went
		{{6.6, 0, 0}, 0, 1},    // outside the inner one at rest (a millimetre lattice tells)
		{{13.2, 0, 0}, -1, 1},  // the inner one moved beyond the outer one
		{{0, 12.8, 0}, -1, -1},
	};
	for (const auto& q : points)
	{
		EXPECT_EQ(truth.innermostAtRest(q.p), q.atRest) << q.p.transpose();
		EXPECT_EQ(truth.innermostMoved(q.p), q.asMoved) << q.p.transpose();
	}

	// The image a warp writes on the image's lattice: each structure's content carried by `inner`
	// (the outer one still), nearest voxel; where nothing arrives, what `empty` says.
	const auto written = [&](const Eigen::Matrix4d& inner, const std::function<double(const Eigen::Vector3d&)>& empty) {
		Voxels out = rest;
		const Eigen::Matrix4d carried[] = {still, inner};
		for (std::int64_t k = 0; k < out.count(); ++k)
		{
			const Eigen::Vector3d p = out.world(k);
			double value = 0.0;
			for (std::size_t i = 0; i < 2; ++i)
			{
				const std::int64_t from = rest.indexOf((carried[i].inverse() * p.homogeneous()).head<3>());
				if (from >= 0 && rest.values[static_cast<std::size_t>(from)] == values[i])
					value = std::max(value, values[i]);
			}
			out.values[static_cast<std::size_t>(k)] = value > 0.0 ? value : empty(p);
		}
		return out;
	};
	const auto inOuter = [](const Eigen::Vector3d& p) { return p.cwiseAbs().maxCoeff() <= 12 ? 1.0 : 0.0; };
	const double band = 2.0;
	for (const bool filled : {false, true})
	{
		const WrittenCheck right = checkWritten(truth, written(moved, [&](const Eigen::Vector3d& p) { return filled ? inOuter(p) : 0.0; }), band);
		EXPECT_EQ(right.misplaced[0] + right.misplaced[1], 0) << "what the inner one left " << (filled ? "takes the outer label" : "is left empty");
		EXPECT_LT(std::max(right.shift[0], right.shift[1]), 0.05);
	}
	{
		// A copy of the inner label left where it was.
		Voxels copied = written(moved, inOuter);
		for (std::int64_t k = 0; k < copied.count(); ++k)
			if (copied.values[static_cast<std::size_t>(k)] == 1.0 && copied.world(k).cwiseAbs().maxCoeff() <= 6)
				copied.values[static_cast<std::size_t>(k)] = 2.0;
		EXPECT_GT(checkWritten(truth, copied, band).misplaced[1], 0) << "the inner label left where it was";
	}
	{
		// The inner one written a voxel off where it moved.
		const WrittenCheck off = checkWritten(truth, written(similarity({1, 0, 0}, 0, Eigen::Vector3d::Zero(), {8, 4, 0}), inOuter), band);
		EXPECT_GT(off.misplaced[1], 0) << "written 4 mm off";
		EXPECT_GT(off.shift[1], 2.0);
	}

	// Insides that are not one value per voxel of the lattice named for them are refused: read on
	// the image's lattice, the millimetre masks would say where nothing lies.
	EXPECT_THROW(WarpTruth(rest, values, inside, {still, moved}, true), std::invalid_argument);
	EXPECT_THROW(WarpTruth(rest, values, masks, {inside[0]}, {still, moved}, true), std::invalid_argument);
}

// A structure's label drawn on the image's lattice holds the voxels whose centres its surface
// holds, and so reaches up to half a voxel beyond the surface; the warp moves the structure's
// inside, and what lies beyond it moves with what holds it there. Nested boxes, the outer one still,
// the inner one's surface of seeded half sizes moved by a seeded motion: a warp that carries the
// inner content only where the inner surface, as moved, holds the point loses a part of the
// content's outermost layer on some sides, which moves a small structure's centroid by a good part
// of a voxel. Judged with the insides drawn on a lattice of half a voxel, that is right; the inner
// content carried by a motion 0.6 voxel off, a piece of it lost, a copy of a piece out in the gap,
// or the whole of a structure too small to hold any voxel surely, is still caught. A label map read
// at the nearest voxel, and an image read trilinearly.
TEST(ExplorerVerdict, WrittenWarpMovesAStructuresInsideNotItsVoxels)
{
	const double band = 1.5, tolerance = 0.25, outer = 12.0;
	const Eigen::Matrix4d still = Eigen::Matrix4d::Identity();
	const Lattice fine = halfLattice();

	// The scene for an inner surface of half sizes `half` about `centre`, moved by `motion`.
	struct Scene
	{
		bool labels = true;
		std::vector<double> values;
		Voxels rest = lattice();
		std::vector<std::vector<std::uint8_t>> inside, fineInside;
		std::function<bool(const Eigen::Vector3d&)> inInner;
		Eigen::Matrix4d motion;
	};
	const auto sceneOf = [&](bool labels, const Eigen::Vector3d& centre, const Eigen::Vector3d& half, const Eigen::Matrix4d& motion) {
		Scene s;
		s.labels = labels;
		s.values = labels ? std::vector<double>{1, 2} : std::vector<double>{60, 120};
		s.motion = motion;
		s.inInner = [centre, half](const Eigen::Vector3d& x) { return ((x - centre).cwiseAbs().array() < half.array()).all(); };
		const std::function<bool(const Eigen::Vector3d&)> holds[] = {[outer](const Eigen::Vector3d& x) { return x.cwiseAbs().maxCoeff() < outer; }, s.inInner};
		for (std::size_t i = 0; i < 2; ++i)
		{
			s.inside.emplace_back(static_cast<std::size_t>(s.rest.count()), 0);
			s.fineInside.emplace_back(static_cast<std::size_t>(fine.count()), 0);
			for (std::int64_t k = 0; k < s.rest.count(); ++k)
				if (holds[i](s.rest.world(k)))
					s.inside[i][static_cast<std::size_t>(k)] = 1, s.rest.values[static_cast<std::size_t>(k)] = s.values[i];
			for (std::int64_t k = 0; k < fine.count(); ++k)
				s.fineInside[i][static_cast<std::size_t>(k)] = holds[i](fine.world(k));
		}
		return s;
	};
	const auto truthOf = [&](const Scene& s, bool surfaces) {
		WarpTruth truth(s.rest, s.values, s.inside, {still, s.motion}, s.labels);
		if (surfaces)
			truth.setSurfaces(fine, s.fineInside);
		return truth;
	};
	// What the warp writes when it carries the inner content by `carried`: where the inner
	// surface, so moved, holds the point, what the image shows at its source; in the inner one's
	// old place, the outer one's value; elsewhere what the image shows there (the outer one still).
	const auto warp = [](const Scene& s, const Eigen::Matrix4d& carried) {
		Voxels out = lattice();
		const Eigen::Matrix4d back = carried.inverse(), restFromWorld = s.rest.pixelToWorld.inverse();
		const auto read = [&](const Eigen::Vector3d& x) {
			const Eigen::Vector3d q = (restFromWorld * x.homogeneous()).head<3>();
			if (s.labels)
			{
				const std::int64_t k = s.rest.indexOf(x);
				return k >= 0 ? s.rest.values[static_cast<std::size_t>(k)] : 0.0;
			}
			const Eigen::Vector3d low = q.array().floor();
			double sum = 0.0;
			for (int corner = 0; corner < 8; ++corner)
			{
				const Eigen::Vector3d c = low + Eigen::Vector3d(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
				if ((c.array() >= 0).all() && (c.array() <= kSide - 1).all())
					sum += (Eigen::Vector3d::Ones() - (q - c).cwiseAbs()).cwiseMax(0.0).prod() * s.rest.values[static_cast<std::size_t>((c.z() * kSide + c.y()) * kSide + c.x())];
			}
			return sum;
		};
		for (std::int64_t k = 0; k < out.count(); ++k)
		{
			const Eigen::Vector3d p = out.world(k), from = (back * p.homogeneous()).head<3>();
			out.values[static_cast<std::size_t>(k)] = s.inInner(from) ? read(from) : s.inInner(p) ? s.values[0] : read(p);
		}
		return out;
	};
	const auto right = [&](const WrittenCheck& c) { return c.misplaced[0] + c.misplaced[1] == 0 && c.shift[0] <= tolerance && c.shift[1] <= tolerance; };
	const auto text = [](const WrittenCheck& c) { return "misplaced " + std::to_string(c.misplaced[0] + c.misplaced[1]) + ", off " + std::to_string(c.shift[0]) + " and " + std::to_string(c.shift[1]); };

	std::mt19937 engine(20261216);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	int wrongByVoxels = 0;
	for (int trial = 0; trial < 12; ++trial)
	{
		const bool labels = trial % 3 != 2;
		const Eigen::Vector3d centre = 0.5 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine));
		const Eigen::Vector3d half = Eigen::Vector3d(3.3, 3.3, 3.3) + 1.1 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine));
		const Eigen::Matrix4d motion = similarity(TestSupport::randomDirection(engine), 20.0 * unit(engine), centre, (3.0 + unit(engine)) * TestSupport::randomDirection(engine));
		const Scene s = sceneOf(labels, centre, half, motion);
		const std::string what = "trial " + std::to_string(trial) + (labels ? ", label map" : ", image");
		const double inner = s.values[1], other = s.values[0];
		const Voxels written = warp(s, motion);
		const WarpTruth truth = truthOf(s, true);
		const WrittenCheck check = checkWritten(truth, written, band);
		EXPECT_TRUE(right(check)) << what << ": " << text(check);
		wrongByVoxels += !right(checkWritten(truthOf(s, false), written, band));

		// Carried by a motion 0.6 voxel off along one of the image's axes.
		const Eigen::Vector3d off = (trial % 2 ? 0.6 : -0.6) * Eigen::Vector3d::Unit(trial % 3);
		const WrittenCheck shifted = checkWritten(truth, warp(s, similarity({1, 0, 0}, 0, Eigen::Vector3d::Zero(), off) * motion), band);
		EXPECT_FALSE(right(shifted)) << what << ", carried 0.6 mm off: " << text(shifted);
		// A quarter of the inner content, along an edge, written with the outer label.
		Voxels lost = written;
		for (std::int64_t k = 0; k < lost.count(); ++k)
		{
			const Eigen::Vector3d from = (motion.inverse() * lost.world(k).homogeneous()).head<3>() - centre;
			if (lost.values[static_cast<std::size_t>(k)] > other && from[trial % 3] > 0.0 && from[(trial + 1) % 3] > 0.0)
				lost.values[static_cast<std::size_t>(k)] = other;
		}
		const WrittenCheck piece = checkWritten(truth, lost, band);
		EXPECT_FALSE(right(piece)) << what << ", a quarter lost: " << text(piece);
		// A copy of a piece of 3 x 3 x 3 voxels of the inner label out beyond the outer box.
		Voxels copied = written;
		for (std::int64_t k = 0; k < copied.count(); ++k)
			if ((copied.world(k) - Eigen::Vector3d(0.5, 0.5, 14.5)).cwiseAbs().maxCoeff() < 1.2)
				copied.values[static_cast<std::size_t>(k)] = inner;
		const WrittenCheck stray = checkWritten(truth, copied, band);
		EXPECT_FALSE(right(stray)) << what << ", a piece copied into the gap: " << text(stray);
	}
	EXPECT_GT(wrongByVoxels, 0) << "judged by the voxels alone, some of the layers lost beyond the surfaces move the centroid";

	// An inner box thinner than a voxel and a half holds no voxel surely: all its content lies at
	// its surface. Written right it is right; written nowhere it is wholly missing.
	const Eigen::Matrix4d moved = similarity({0, 0, 1}, 10, Eigen::Vector3d::Zero(), {2.3, -1.2, 0.4});
	const Scene small = sceneOf(true, Eigen::Vector3d::Zero(), Eigen::Vector3d::Constant(0.7), moved);
	EXPECT_TRUE(right(checkWritten(truthOf(small, true), warp(small, moved), band))) << text(checkWritten(truthOf(small, true), warp(small, moved), band));
	Voxels none = warp(small, moved);
	for (double& v : none.values)
		v = v == 2.0 ? 1.0 : v;
	EXPECT_GT(checkWritten(truthOf(small, true), none, band).shift[1], 1e6);
}

// A structure held by a label image of its own is known to the warp by its labels' voxels, which
// reach up to half a label voxel's diagonal beyond its surface and may end as far within it: the
// region the warp moves with it may carry a layer of what lies about it, or leave a layer of its
// own content to what holds it there. Nested boxes, the outer one still, the inner one moved by
// seeded motions out through the outer one's side, its region grown or shrunk by up to its
// margin: written right. Grown or shrunk by twice the margin, or its content left in its old
// place, the warp is still caught.
TEST(ExplorerVerdict, AStructureHeldByItsLabelsMayCarryTheLayerItsLabelsLeaveOpen)
{
	const double band = 1.5, tolerance = 0.25, outer = 12.0;
	const Lattice fine = halfLattice();
	const auto right = [&](const WrittenCheck& c) { return c.misplaced[0] + c.misplaced[1] == 0 && c.shift[0] <= tolerance && c.shift[1] <= tolerance; };
	const auto text = [](const WrittenCheck& c) { return "misplaced " + std::to_string(c.misplaced[0]) + " and " + std::to_string(c.misplaced[1]) + ", off " + std::to_string(c.shift[0]) + " and " + std::to_string(c.shift[1]); };

	std::mt19937 engine(20261216);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	for (int trial = 0; trial < 10; ++trial)
	{
		const Eigen::Vector3d centre = Eigen::Vector3d(0, 0, 5) + 0.5 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine));
		const Eigen::Vector3d half = Eigen::Vector3d(3.3, 3.3, 3.3) + 0.4 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine));
		// Out through the outer box's top, by 1.5 to 3 mm.
		const Eigen::Matrix4d motion = similarity(TestSupport::randomDirection(engine), 10.0 * unit(engine), centre, Eigen::Vector3d(unit(engine), unit(engine), 5.5 + 0.5 * unit(engine)));
		// Half the diagonal of label voxels of 0.8 to 1.6 mm.
		const double margin = 0.5 * std::sqrt(3.0) * (1.2 + 0.4 * unit(engine));
		const std::vector<double> values{1, 2};
		const auto inBox = [&](const Eigen::Vector3d& x, double grown) { return ((x - centre).cwiseAbs().array() < (half.array() + grown)).all(); };
		Voxels rest = lattice();
		std::vector<std::vector<std::uint8_t>> inside(2), fineInside(2);
		const std::function<bool(const Eigen::Vector3d&)> holds[] = {[&](const Eigen::Vector3d& x) { return x.cwiseAbs().maxCoeff() < outer; },
			[&](const Eigen::Vector3d& x) { return inBox(x, 0.0); }};
		for (std::size_t i = 0; i < 2; ++i)
		{
			inside[i].assign(static_cast<std::size_t>(rest.count()), 0);
			fineInside[i].assign(static_cast<std::size_t>(fine.count()), 0);
			for (std::int64_t k = 0; k < rest.count(); ++k)
				if (holds[i](rest.world(k)))
					inside[i][static_cast<std::size_t>(k)] = 1, rest.values[static_cast<std::size_t>(k)] = values[i];
			for (std::int64_t k = 0; k < fine.count(); ++k)
				fineInside[i][static_cast<std::size_t>(k)] = holds[i](fine.world(k));
		}
		const auto truthOf = [&](double innerMargin) {
			WarpTruth truth(rest, values, inside, {Eigen::Matrix4d::Identity(), motion}, true);
			truth.setSurfaces(fine, fineInside, {0.0, innerMargin});
			return truth;
		};
		// The warp that moves the inner box grown by `grown` (shrunk where negative) with its
		// motion; in its old place, from `stale` within its surface inwards, the outer one's
		// value, and elsewhere what the image shows (what lies beyond the region stays).
		const auto warp = [&](double grown, double stale) {
			Voxels out = lattice();
			const Eigen::Matrix4d back = motion.inverse();
			const auto read = [&](const Eigen::Vector3d& x) {
				const std::int64_t k = rest.indexOf(x);
				return k >= 0 ? rest.values[static_cast<std::size_t>(k)] : 0.0;
			};
			for (std::int64_t k = 0; k < out.count(); ++k)
			{
				const Eigen::Vector3d p = out.world(k), from = (back * p.homogeneous()).head<3>();
				out.values[static_cast<std::size_t>(k)] = inBox(from, grown) ? read(from) : inBox(p, -stale) ? values[0] : read(p);
			}
			return out;
		};
		const std::string what = "trial " + std::to_string(trial) + ", margin " + std::to_string(margin);
		const WarpTruth truth = truthOf(margin);
		for (const double grown : {0.9 * margin, -0.9 * margin})
		{
			// What the region leaves of the inner content in its old place stays with the outer one.
			const Voxels written = warp(grown, std::max(0.0, -grown));
			const WrittenCheck check = checkWritten(truth, written, band);
			EXPECT_TRUE(right(check)) << what << ", grown by " << grown << ": " << text(check);
			if (grown > 0.0)
			{
				EXPECT_FALSE(right(checkWritten(truthOf(0.0), written, band))) << what << ": held by its surface, the layer of the outer content it carries is misplaced";
			}
		}
		for (const double grown : {2.5 * margin + 0.5, -2.5 * margin - 0.5})
		{
			const WrittenCheck check = checkWritten(truth, warp(grown, std::max(0.0, -grown)), band);
			EXPECT_FALSE(right(check)) << what << ", grown by " << grown << ": " << text(check);
		}
		// Its content left whole in its old place.
		const WrittenCheck left = checkWritten(truth, warp(0.0, 1e9), band);
		EXPECT_FALSE(right(left)) << what << ", its content left in its old place: " << text(left);
	}
}

// Two structures held by label images of their own, a box nested in another near its bottom
// face, moved up off it: the warp knows both only to within their margins, so near the outer
// box's face, where the voxel its motion reads may by the labels hold the inner box's content
// (moved away), it can tell neither whether that voxel is the outer one's nor whether p lies in
// the outer content at all. There it may write what lies about the outer box. The same background
// deeper in the outer box, or near its face but clear of the inner one's margin, or where the
// inner box did not move, is still misplaced. Seeded boxes, gaps, margins and motions, for a label
// map and for an image written by interpolation (which may blend what lies about the outer box
// with its content there) alike.
TEST(ExplorerVerdict, NearANestedStructureThatMovedAwayLabelsLeaveWhatLiesAboutTheOuterOneOpen)
{
	const double band = 1.0;
	const Lattice fine = halfLattice();
	const auto misplaced = [](const WrittenCheck& c) { return c.misplaced[0] + c.misplaced[1]; };
	std::mt19937 engine(20261217);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	for (int trial = 0; trial < 8; ++trial)
	{
		const bool labels = trial % 2 == 0;
		const Eigen::Vector3d outerHalf = Eigen::Vector3d(10.0, 10.0, 10.0) + 0.6 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine));
		const Eigen::Vector3d innerHalf = Eigen::Vector3d(3.5, 3.5, 3.0) + 0.4 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine));
		// The inner box's bottom 0.6 to 1.2 mm above the outer one's.
		const double gap = 0.9 + 0.3 * unit(engine);
		const Eigen::Vector3d innerCentre(unit(engine), unit(engine), -outerHalf.z() + gap + innerHalf.z());
		// Half the diagonal of label voxels of 3.0 to 3.4 mm: the layer between the band and the
		// margin is a voxel thick or more.
		const double margin = 0.5 * std::sqrt(3.0) * (3.2 + 0.2 * unit(engine));
		const std::vector<double> values{1, 2};
		const auto inOuter = [&](const Eigen::Vector3d& x) { return (x.cwiseAbs().array() < outerHalf.array()).all(); };
		const auto inInner = [&](const Eigen::Vector3d& x) { return ((x - innerCentre).cwiseAbs().array() < innerHalf.array()).all(); };
		// How far x lies outside the inner box at rest (0 within), and within the outer one from its faces.
		const auto offInner = [&](const Eigen::Vector3d& x) { return ((x - innerCentre).cwiseAbs() - innerHalf).cwiseMax(0.0).norm(); };
		const auto depthInOuter = [&](const Eigen::Vector3d& x) { return (outerHalf - x.cwiseAbs()).minCoeff(); };
		const TwoDrawn drawn = drawTwo(fine, values, inOuter, inInner);
		// Up by 2.5 to 3.5 mm, a few degrees about the inner box's centre.
		const Eigen::Matrix4d up = similarity(TestSupport::randomDirection(engine), 4.0 * unit(engine), innerCentre, Eigen::Vector3d(0.3 * unit(engine), 0.3 * unit(engine), 3.0 + 0.5 * unit(engine)));
		const auto truthOf = [&](const Eigen::Matrix4d& inner) {
			WarpTruth truth(drawn.rest, values, drawn.inside, {Eigen::Matrix4d::Identity(), inner}, labels);
			truth.setSurfaces(fine, drawn.fineInside, {margin, margin});
			return truth;
		};
		// The warp that carries the inner box by `inner` and leaves the outer one still, the place
		// the inner one left filled with the outer content; the background written where `blank`
		// holds a voxel of the outer content.
		const auto warp = [&](const Eigen::Matrix4d& inner, const std::function<bool(const Eigen::Vector3d&)>& blank, int& blanked) {
			Voxels out = lattice();
			blanked = 0;
			const Eigen::Matrix4d back = inner.inverse();
			for (std::int64_t k = 0; k < out.count(); ++k)
			{
				const Eigen::Vector3d p = out.world(k);
				double v = inInner((back * p.homogeneous()).head<3>()) ? values[1] : inOuter(p) ? values[0] : 0.0;
				if (v == values[0] && !inInner(p) && blank(p))
					v = 0.0, ++blanked;
				out.values[static_cast<std::size_t>(k)] = v;
			}
			return out;
		};
		const std::string what = "trial " + std::to_string(trial) + (labels ? ", label map" : ", interpolated") + ", margin " + std::to_string(margin) + ", gap " + std::to_string(gap);
		int blanked = 0;
		const WarpTruth truth = truthOf(up);
		const WrittenCheck exact = checkWritten(truth, warp(up, [](const Eigen::Vector3d&) { return false; }, blanked), band);
		EXPECT_EQ(misplaced(exact), 0) << what << ": the warp that follows the motions";
		// Beside the outer box's bottom face, deeper than the band, within both margins.
		const auto open = [&](const Eigen::Vector3d& x) {
			return x.z() < -outerHalf.z() + margin - 0.3 && depthInOuter(x) > band + 0.2 && offInner(x) < margin - 0.3;
		};
		const WrittenCheck atOpen = checkWritten(truth, warp(up, open, blanked), band);
		EXPECT_GT(blanked, 0) << what;
		EXPECT_EQ(misplaced(atOpen), 0) << what << ": the background where the labels leave it open, " << blanked << " voxels";
		// Deeper in the outer box beside the place the inner one left.
		const auto deep = [&](const Eigen::Vector3d& x) { return depthInOuter(x) > margin + 0.5 && offInner(x) < margin - 0.3; };
		EXPECT_GT(misplaced(checkWritten(truth, warp(up, deep, blanked), band)), 0) << what << ": the background deep in the outer box, " << blanked << " voxels";
		EXPECT_GT(blanked, 0) << what;
		// Near the outer box's bottom face, clear of the inner box's margin.
		const auto clear = [&](const Eigen::Vector3d& x) {
			return x.z() < -outerHalf.z() + margin - 0.3 && depthInOuter(x) > band + 0.2 && offInner(x) > margin + 1.0;
		};
		EXPECT_GT(misplaced(checkWritten(truth, warp(up, clear, blanked), band)), 0) << what << ": the background clear of the inner box, " << blanked << " voxels";
		EXPECT_GT(blanked, 0) << what;
		// The inner box kept still: its content shows where it lay, and the outer content about it.
		const Eigen::Matrix4d still = Eigen::Matrix4d::Identity();
		EXPECT_EQ(misplaced(checkWritten(truthOf(still), warp(still, [](const Eigen::Vector3d&) { return false; }, blanked), band)), 0) << what;
		EXPECT_GT(misplaced(checkWritten(truthOf(still), warp(still, open, blanked), band)), 0) << what << ": the background beside an inner box that did not move";
		EXPECT_GT(blanked, 0) << what;
	}
}

// A label map painted from the structures' surfaces, a nested box whose faces pass a twentieth of a
// voxel or less beyond a plane of voxel centres: those voxels hold the outer one's label, but a
// field within its tolerance of the motions may take their centres to lie inside the box, and a
// warp that holds the box by its surface carries them with it. Moved out through the outer one's
// top, the box carries that layer out into the open: a rounding tie of the paint, not content
// misplaced. A layer a voxel deeper is misplaced still, and so is content left in its old place.
TEST(ExplorerVerdict, AVoxelPaintedAtATieOfANestedSurfaceMayMoveWithIt)
{
	const double band = 1.5, tolerance = 0.25, outer = 12.0, fieldTolerance = 0.05;
	const Lattice fine = halfLattice();
	const auto right = [&](const WrittenCheck& c) { return c.misplaced[0] + c.misplaced[1] == 0 && c.shift[0] <= tolerance && c.shift[1] <= tolerance; };
	const auto text = [](const WrittenCheck& c) { return "misplaced " + std::to_string(c.misplaced[0]) + " and " + std::to_string(c.misplaced[1]) + ", off " + std::to_string(c.shift[0]) + " and " + std::to_string(c.shift[1]); };

	std::mt19937 engine(20271219);
	std::uniform_real_distribution<double> unit(-1.0, 1.0), gap(0.01, 0.04);
	for (int trial = 0; trial < 2; ++trial)
	{
		// Faces a gap within the planes of centres at -3.5 and 3.5 (x, y) and 1.5 and 8.5 (z).
		Eigen::Vector3d low(-3.5, -3.5, 1.5), high(3.5, 3.5, 8.5);
		for (int a = 0; a < 3; ++a)
			low[a] += gap(engine), high[a] -= gap(engine);
		const Eigen::Vector3d centre = 0.5 * (low + high);
		// Out through the outer box's top, by 1.5 to 3 mm.
		const Eigen::Matrix4d motion = similarity(TestSupport::randomDirection(engine), 10.0 * unit(engine), centre, Eigen::Vector3d(unit(engine), unit(engine), 5.5 + 0.5 * unit(engine)));
		const std::vector<double> values{1, 2};
		const auto inBox = [&](const Eigen::Vector3d& x, double grown) { return (x.array() > low.array() - grown).all() && (x.array() < high.array() + grown).all(); };
		Voxels rest = lattice();
		std::vector<std::vector<std::uint8_t>> inside(2), fineInside(2), ties(2);
		const std::function<bool(const Eigen::Vector3d&)> holds[] = {[&](const Eigen::Vector3d& x) { return x.cwiseAbs().maxCoeff() < outer; },
			[&](const Eigen::Vector3d& x) { return inBox(x, 0.0); }};
		for (std::size_t i = 0; i < 2; ++i)
		{
			inside[i].assign(static_cast<std::size_t>(rest.count()), 0);
			ties[i].assign(static_cast<std::size_t>(rest.count()), 0);
			fineInside[i].assign(static_cast<std::size_t>(fine.count()), 0);
			for (std::int64_t k = 0; k < rest.count(); ++k)
			{
				const Eigen::Vector3d x = rest.world(k);
				if (holds[i](x))
					inside[i][static_cast<std::size_t>(k)] = 1, rest.values[static_cast<std::size_t>(k)] = values[i];
				// The surface moved by the field's tolerance along an axis puts the centre on the other side.
				for (int shift = 0; shift < 6; ++shift)
					ties[i][static_cast<std::size_t>(k)] |= holds[i](x + (shift % 2 ? fieldTolerance : -fieldTolerance) * Eigen::Vector3d::Unit(shift / 2)) != holds[i](x);
			}
			for (std::int64_t k = 0; k < fine.count(); ++k)
				fineInside[i][static_cast<std::size_t>(k)] = holds[i](fine.world(k));
		}
		const auto truthOf = [&](bool tied) {
			WarpTruth truth(rest, values, inside, {Eigen::Matrix4d::Identity(), motion}, true);
			truth.setSurfaces(fine, fineInside, {0.0, 0.0});
			if (tied)
				truth.setPaintTies(ties);
			return truth;
		};
		// The warp that moves the box with its motion, reading the nearest voxel: where that voxel
		// is one `carried` takes for the box's, what it holds; in the box's old place the outer
		// one's value; elsewhere what the image shows.
		const Eigen::Matrix4d back = motion.inverse();
		const auto warp = [&](const std::function<bool(std::int64_t)>& carried) {
			Voxels out = lattice();
			for (std::int64_t k = 0; k < out.count(); ++k)
			{
				const Eigen::Vector3d p = out.world(k);
				const std::int64_t from = rest.indexOf((back * p.homogeneous()).head<3>()), here = rest.indexOf(p);
				out.values[static_cast<std::size_t>(k)] = from >= 0 && carried(from) ? rest.values[static_cast<std::size_t>(from)]
					: inBox(p, 0.0)                                                   ? values[0]
					: here >= 0                                                       ? rest.values[static_cast<std::size_t>(here)]
																					  : 0.0;
			}
			return out;
		};
		const auto own = [&](std::int64_t k) { return inside[1][static_cast<std::size_t>(k)] != 0; };
		const std::string what = "trial " + std::to_string(trial);
		const WarpTruth tied = truthOf(true);
		// The box's own voxels and those at the ties of its paint.
		const Voxels atTies = warp([&](std::int64_t k) { return own(k) || ties[1][static_cast<std::size_t>(k)]; });
		EXPECT_TRUE(right(checkWritten(tied, atTies, band))) << what << ": " << text(checkWritten(tied, atTies, band));
		EXPECT_FALSE(right(checkWritten(truthOf(false), atTies, band))) << what << ": judged by the paint alone, the tied layer carried out is misplaced";
		EXPECT_TRUE(right(checkWritten(tied, warp(own), band))) << what << ": the box alone";
		// A layer past the ties carried out, and the image left as it was.
		EXPECT_FALSE(right(checkWritten(tied, warp([&](std::int64_t k) { return inBox(rest.world(k), 1.2); }), band))) << what << ": a layer past the ties carried out";
		EXPECT_FALSE(right(checkWritten(tied, rest, band))) << what << ": the box left in its old place";
	}
}

// A warp follows the registration, which finds a structure only up to the turns its content
// matches itself after: the motion it may rightly carry content by is the true one after the turn
// of that symmetry the field followed, and no other. Random motions and turns, for a box, an axis
// with and without its half turns, and every turn.
TEST(ExplorerVerdict, RightfulMotionIsTheTrueOneAfterTheTurnTheWarpFollowed)
{
	std::mt19937_64 engine(20260512);
	std::normal_distribution<double> normal(0.0, 1.0);
	std::uniform_real_distribution<double> degrees(5.0, 175.0);
	const auto direction = [&] { return Eigen::Vector3d(normal(engine), normal(engine), normal(engine)).normalized(); };
	const Eigen::Vector3d centre(3, -2, 5);
	const Eigen::Matrix3Xd rest = ellipsoidPoints({7, 5, 3}, centre);
	for (int trial = 0; trial < 30; ++trial)
	{
		const Eigen::Matrix4d motion = similarity(direction(), degrees(engine), centre + direction(), 4.0 * direction(), 1.0 + 0.1 * normal(engine));
		const Eigen::Vector3d a = direction();
		const Symmetry box = boxSymmetry({7, 5, 3}, centre);
		const Symmetry symmetries[] = {box, axisSymmetry(a, false, centre), axisSymmetry(a, true, centre), fullSymmetry(centre)};
		for (const Symmetry& s : symmetries)
		{
			// A turn of the group: one of the box's, one about the axis (after a half turn across it,
			// where the group has those), or any.
			Eigen::Matrix3d open = Eigen::Matrix3d::Identity();
			if (s.kind == Symmetry::Finite)
				open = s.turns[static_cast<std::size_t>(trial) % s.turns.size()];
			else if (s.kind == Symmetry::Axis)
				open = Eigen::AngleAxisd(degrees(engine) * kDegree, a).toRotationMatrix() *
					(s.flips ? Eigen::AngleAxisd(180 * kDegree, a.unitOrthogonal()).toRotationMatrix() : Eigen::Matrix3d::Identity());
			else
				open = Eigen::AngleAxisd(degrees(engine) * kDegree, direction()).toRotationMatrix();
			const Eigen::Matrix4d followed = motion * turnAbout(open, centre);
			EXPECT_TRUE(rightfulMotion(s, motion, rest, shownBy(followed, motion, rest)).isApprox(followed, 1e-9)) << "trial " << trial << ", " << s.text();
			EXPECT_TRUE(rightfulMotion(s, motion, rest, rest).isApprox(motion, 1e-9)) << "the true motion itself, trial " << trial << ", " << s.text();
			// A turn the group does not hold, or a shift: the nearest of the group is not it.
			const Eigen::Matrix4d turnedOff = followed * turnAbout(Eigen::AngleAxisd(20 * kDegree, a.unitOrthogonal()).toRotationMatrix(), centre);
			const Eigen::Matrix4d shifted = followed * similarity(Eigen::Vector3d::UnitX(), 0, centre, direction());
			if (s.kind != Symmetry::Full)
			{
				EXPECT_FALSE(rightfulMotion(s, motion, rest, shownBy(turnedOff, motion, rest)).isApprox(turnedOff, 1e-3)) << "trial " << trial << ", " << s.text();
			}
			EXPECT_FALSE(rightfulMotion(s, motion, rest, shownBy(shifted, motion, rest)).isApprox(shifted, 1e-3)) << "trial " << trial << ", " << s.text();
		}
		EXPECT_TRUE(rightfulMotion(Symmetry{}, motion, rest, shownBy(motion * turnAbout(box.turns.back(), centre), motion, rest)).isApprox(motion, 1e-12))
			<< "no turn but the identity: the true motion alone";
	}
}

// The written image of a structure whose content is not symmetric about the centre of the turns
// its shape matches itself after (a label drawn a layer fuller on one side than the mesh, content
// inside a box), carried by the motion after one of those turns: right by the motion the
// registration may return, wrong by the true motion alone; a warp that writes it a millimetre off,
// or turned by a turn the shape does not leave open, is wrong either way.
TEST(ExplorerVerdict, WrittenWarpIsJudgedByTheTurnItsShapeLeavesOpen)
{
	const Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	// The shape: a box of half sizes 9 x 6 x 4 about the centre; its content a millimetre to one side.
	const Symmetry symmetry = boxSymmetry({9, 6, 4}, centre);
	const std::pair<Eigen::Vector3d, Eigen::Vector3d> content{{1, 0, 0}, {8, 6, 4}};
	const Eigen::Matrix4d motion = similarity({0.3, 1, 0.2}, 14, centre, {1.5, -0.5, 2.0});
	const Eigen::Matrix3d halfTurn = Eigen::Vector3d(-1, -1, 1).asDiagonal();
	const double band = 1.5;
	const TwoBoxes truth({content}, {1}, {motion});
	Eigen::Matrix3Xd rest(3, 0);
	{
		// The field's sample points: the content's voxels.
		std::vector<Eigen::Vector3d> points;
		for (std::size_t k = 0; k < truth.rest.values.size(); ++k)
			if (truth.inside[0][k])
				points.push_back(truth.rest.world(static_cast<std::int64_t>(k)));
		rest.resize(3, static_cast<Eigen::Index>(points.size()));
		for (std::size_t k = 0; k < points.size(); ++k)
			rest.col(static_cast<Eigen::Index>(k)) = points[k];
	}
	const auto judged = [&](const Eigen::Matrix4d& carried) {
		const TwoBoxes warp({content}, {1}, {carried});
		const Eigen::Matrix4d rightful = rightfulMotion(symmetry, motion, rest, shownBy(carried, motion, rest));
		const TwoBoxes rightfully({content}, {1}, {rightful});
		return std::make_pair(checkWritten(truth.truth(), warp.written(), band), checkWritten(rightfully.truth(), warp.written(), band));
	};
	const auto right = [](const WrittenCheck& c) { return c.misplaced[0] == 0 && c.shift[0] <= 0.25; };

	const auto [byTrue, byOpen] = judged(motion * turnAbout(halfTurn, centre));
	EXPECT_TRUE(right(byOpen)) << "the half turn the box leaves open: misplaced " << byOpen.misplaced[0] << ", off " << byOpen.shift[0];
	EXPECT_FALSE(right(byTrue)) << "the true motion alone puts the content 2 mm to the other side";
	const auto [exactByTrue, exact] = judged(motion);
	EXPECT_TRUE(right(exact) && right(exactByTrue)) << "the true motion itself";

	const struct
	{
		const char* what;
		Eigen::Matrix4d carried;
	} faults[] = {
		{"shifted 1 mm", similarity({1, 0, 0}, 0, centre, {0, 1, 0}) * motion},
		{"half turned and shifted 1 mm", similarity({1, 0, 0}, 0, centre, {0, 0, 1}) * motion * turnAbout(halfTurn, centre)},
		{"turned 30 degrees about its short side", motion * turnAbout(Eigen::AngleAxisd(30 * kDegree, Eigen::Vector3d::UnitZ()).toRotationMatrix(), centre)},
		{"a quarter turn (a cube's, not this box's)", motion * turnAbout(Eigen::AngleAxisd(90 * kDegree, Eigen::Vector3d::UnitZ()).toRotationMatrix(), centre)},
	};
	for (const auto& f : faults)
	{
		const auto [wrongByTrue, wrongByOpen] = judged(f.carried);
		EXPECT_FALSE(right(wrongByOpen)) << f.what << ": misplaced " << wrongByOpen.misplaced[0] << ", off " << wrongByOpen.shift[0];
		EXPECT_FALSE(right(wrongByTrue)) << f.what;
	}
}

// A structure too small to hold a point deep inside it (a ball of one or two voxels) shows the turn
// the field followed only in its own content's voxels. Pulled back through the field, they fix
// the turn up to one about the line they lie on; of those, the smallest is kept. A warp that
// follows a turn the structure leaves open is right by it and, where the turn tips a voxel across
// a rounding tie, wrong by the drawn motion alone; written a voxel off, turned about another
// centre, or turned where the structure's turns are not open, it stays wrong.
TEST(ExplorerVerdict, ATinyStructureIsJudgedByTheTurnItsContentShows)
{
	const double band = 1.5, slack = 0.05, tolerance = 0.25;
	const auto right = [&](const WrittenCheck& c) { return c.misplaced[0] == 0 && c.shift[0] <= tolerance; };
	const auto text = [](const WrittenCheck& c) { return "misplaced " + std::to_string(c.misplaced[0]) + ", off " + std::to_string(c.shift[0]); };
	// The content's voxel centres at rest.
	const auto contentOf = [](const TwoBoxes& scene) {
		std::vector<Eigen::Vector3d> points;
		for (std::int64_t k = 0; k < scene.rest.count(); ++k)
			if (scene.inside[0][static_cast<std::size_t>(k)])
				points.push_back(scene.rest.world(k));
		Eigen::Matrix3Xd out(3, static_cast<Eigen::Index>(points.size()));
		for (std::size_t k = 0; k < points.size(); ++k)
			out.col(static_cast<Eigen::Index>(k)) = points[k];
		return out;
	};
	// Where a warp that carries content by `carried` shows the content of x, as judgeWarp reads the
	// field: where the drawn motion takes x.
	const auto shownThrough = [](const Eigen::Matrix4d& carried, const Eigen::Matrix4d& motion) {
		const Eigen::Matrix4d pulled = carried.inverse() * motion;
		return [pulled](const Eigen::Vector3d& x) { return Eigen::Vector3d((pulled * x.homogeneous()).head<3>()); };
	};
	// The written image of content carried by `carried`, judged by the motion fitted to its content
	// and by the drawn motion alone.
	const auto judged = [&](const std::pair<Eigen::Vector3d, Eigen::Vector3d>& box, const Symmetry& symmetry, const Eigen::Matrix4d& motion, const Eigen::Matrix4d& carried) {
		const TwoBoxes drawn({box}, {1}, {motion});
		const Eigen::Matrix3Xd content = contentOf(drawn);
		const std::optional<Eigen::Matrix4d> fitted = rightfulMotionOfContent(symmetry, motion, content, shownThrough(carried, motion));
		const Voxels written = TwoBoxes({box}, {1}, {carried}).written();
		const TwoBoxes byFit({box}, {1}, {fitted ? *fitted : motion});
		return std::make_pair(checkWritten(byFit.truth(), written, band, slack), checkWritten(drawn.truth(), written, band, slack));
	};

	// Two voxels stacked along z about c, turned 20 degrees about x and moved so that the turn tips
	// the upper one across the tie between two rows of voxels; the warp carries them unturned.
	const Eigen::Vector3d c(0.5, 0.5, 1.0);
	const std::pair<Eigen::Vector3d, Eigen::Vector3d> pair{c, {0.2, 0.2, 0.6}};
	const Eigen::Matrix4d motion = similarity({1, 0, 0}, 20, c, {3, -1.6, 1});
	const Eigen::Matrix4d unturned = motion * turnAbout(rotationOf(motion).transpose(), c);
	{
		const auto [byFit, byDrawn] = judged(pair, fullSymmetry(c), motion, unturned);
		EXPECT_TRUE(right(byFit)) << "the turn left open: " << text(byFit);
		EXPECT_FALSE(right(byDrawn)) << "by the drawn motion, the upper voxel is due a row over: " << text(byDrawn);
	}
	const struct
	{
		const char* what;
		Symmetry symmetry;
		Eigen::Matrix4d carried;
	} wrong[] = {
		{"written a voxel off", fullSymmetry(c), similarity({1, 0, 0}, 0, c, {0, 0, 1}) * unturned},
		{"turned about a point 2 mm off its centre", fullSymmetry(c), motion * turnAbout(rotationOf(motion).transpose(), c + Eigen::Vector3d(0, 2, 1))},
		{"a rod whose turns about its own axis alone are open", axisSymmetry({0, 0, 1}, false, c), unturned},
		{"no turn open", Symmetry{}, unturned},
	};
	for (const auto& w : wrong)
	{
		const WrittenCheck byFit = judged(pair, w.symmetry, motion, w.carried).first;
		EXPECT_FALSE(right(byFit)) << w.what << ": " << text(byFit);
	}

	// Content that shows no turn: nothing, or one voxel at the centre of the turns.
	const Eigen::Matrix3Xd none(3, 0), atCentre = Eigen::Vector3d(0.5, 0.5, 0.5);
	for (const Symmetry& s : {fullSymmetry({0.5, 0.5, 0.5}), axisSymmetry({0, 1, 0}, true, {0.5, 0.5, 0.5})})
	{
		EXPECT_FALSE(rightfulMotionOfContent(s, motion, none, shownThrough(unturned, motion))) << s.text();
		EXPECT_FALSE(rightfulMotionOfContent(s, motion, atCentre, shownThrough(unturned, motion))) << s.text();
	}

	// A voxel whose content the warp does not show where the drawn motion takes it (it shows what
	// lay about the structure there) tells nothing of the turn: left out, the other one fixes it.
	// Fitted to it as well, the turn lands no voxel where the field carried it.
	{
		const Eigen::Matrix3Xd content = contentOf(TwoBoxes({pair}, {1}, {motion}));
		ASSERT_EQ(content.cols(), 2);
		const Eigen::Matrix4d carried = motion * turnAbout(Eigen::AngleAxisd(70 * kDegree, Eigen::Vector3d(1, 2, 0).normalized()).toRotationMatrix(), c);
		const auto field = shownThrough(carried, motion);
		const Eigen::Vector3d unshown = content.col(1);
		const auto shown = [&](const Eigen::Vector3d& x) { return (x - unshown).norm() < 1e-9 ? Eigen::Vector3d(x + Eigen::Vector3d(4, 0, 0)) : field(x); };
		const auto ofContent = [&](const Eigen::Vector3d& x) { return (x - c).norm() < 1.0; };
		const Eigen::Matrix3Xd kept = content.leftCols(1);
		const std::optional<Eigen::Matrix4d> fitted = rightfulMotionOfContent(fullSymmetry(c), motion, content, shown, ofContent);
		ASSERT_TRUE(fitted);
		EXPECT_LT((applied(*fitted, kept) - applied(carried, kept)).norm(), 1e-9) << "the voxel shown lands where the field carried it";
		const std::optional<Eigen::Matrix4d> misled = rightfulMotionOfContent(fullSymmetry(c), motion, content, shown);
		ASSERT_TRUE(misled);
		EXPECT_GT((applied(*misled, kept) - applied(carried, kept)).norm(), 0.1) << "fitted to what lay about it as well";
	}

	// Seeded: a pair along one of the lattice's axes, or one voxel a little off the centre of the
	// turns, moved and carried after any turn left open: the motion fitted lands the content where
	// the field carried it.
	std::mt19937_64 engine(20261217);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	std::normal_distribution<double> normal(0.0, 1.0);
	const auto direction = [&] { return Eigen::Vector3d(normal(engine), normal(engine), normal(engine)).normalized(); };
	for (int trial = 0; trial < 40; ++trial)
	{
		const bool two = trial % 2 == 0;
		const int along = static_cast<int>(3 * unit(engine)) % 3;
		const Eigen::Vector3d voxel(0.5 + std::floor(6 * unit(engine)) - 3, 0.5 + std::floor(6 * unit(engine)) - 3, 0.5 + std::floor(6 * unit(engine)) - 3);
		const Eigen::Vector3d centre = two ? Eigen::Vector3d(voxel + 0.5 * Eigen::Vector3d::Unit(along)) : Eigen::Vector3d(voxel + 0.4 * direction());
		const std::pair<Eigen::Vector3d, Eigen::Vector3d> box{two ? centre : voxel, Eigen::Vector3d::Constant(0.2) + (two ? 0.4 : 0.0) * Eigen::Vector3d::Unit(along)};
		const Eigen::Matrix4d moved = similarity(direction(), 5 + 25 * unit(engine), centre, 5 * unit(engine) * direction());
		const Eigen::Matrix3d open = Eigen::AngleAxisd((10 + 160 * unit(engine)) * kDegree, direction()).toRotationMatrix();
		const Eigen::Matrix4d carried = moved * turnAbout(open, centre);
		const std::string what = "trial " + std::to_string(trial) + (two ? ", two voxels" : ", one voxel");

		const TwoBoxes drawn({box}, {1}, {moved});
		const Eigen::Matrix3Xd content = contentOf(drawn);
		ASSERT_EQ(content.cols(), two ? 2 : 1) << what;
		const std::optional<Eigen::Matrix4d> fitted = rightfulMotionOfContent(fullSymmetry(centre), moved, content, shownThrough(carried, moved));
		ASSERT_TRUE(fitted) << what;
		EXPECT_LT((applied(*fitted, content) - applied(carried, content)).norm(), 1e-9) << what << ": the content lands where the field carried it";
		const WrittenCheck byFit = judged(box, fullSymmetry(centre), moved, carried).first;
		EXPECT_TRUE(right(byFit)) << what << ": " << text(byFit);
		// Written off: a voxel for the pair, whose centroid no turn about its centre moves; two for
		// the one voxel, which the turns left open may carry 0.8 mm about the centre. A voxel turned
		// onto no voxel centre of the lattice is written nowhere, however far off.
		const Eigen::Matrix4d off = similarity({1, 0, 0}, 0, centre, (two ? 1.0 : 2.0) * (trial % 4 < 2 ? 1.0 : -1.0) * Eigen::Vector3d::Unit(trial % 3));
		const auto writes = [&](const Eigen::Matrix4d& m) {
			const Voxels written = TwoBoxes({box}, {1}, {m}).written();
			return std::count(written.values.begin(), written.values.end(), 1.0) > 0;
		};
		if (!writes(carried) || !writes(off * carried))
			continue;
		const WrittenCheck shifted = judged(box, fullSymmetry(centre), moved, off * carried).first;
		EXPECT_FALSE(right(shifted)) << what << ", written off: " << text(shifted);
	}
}

// A small structure (a nested ball of a few voxels) may hold one point deep inside it, at or
// near its centre, or a few on a line through it: every turn about that line carries them onto
// themselves, and the turn fitted to them alone is any of those, which lands the rest of its
// content where the field did not carry it. Its content's voxels tell the turn instead: a warp
// that carries it by its motion, after any turn left open, is right; one that writes it a voxel
// off or turns it about another point stays wrong.
TEST(ExplorerVerdict, PointsOnALineThroughTheCentreLeaveTheTurnToTheContent)
{
	const double band = 1.5, slack = 0.05, tolerance = 0.25;
	const auto right = [&](const WrittenCheck& c) { return c.misplaced[0] == 0 && c.shift[0] <= tolerance; };
	const auto text = [](const WrittenCheck& c) { return "misplaced " + std::to_string(c.misplaced[0]) + ", off " + std::to_string(c.shift[0]); };
	const auto pointsOf = [](const std::vector<Eigen::Vector3d>& points) {
		Eigen::Matrix3Xd out(3, static_cast<Eigen::Index>(points.size()));
		for (std::size_t k = 0; k < points.size(); ++k)
			out.col(static_cast<Eigen::Index>(k)) = points[k];
		return out;
	};
	std::mt19937_64 engine(20261218);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	std::normal_distribution<double> normal(0.0, 1.0);
	const auto direction = [&] { return Eigen::Vector3d(normal(engine), normal(engine), normal(engine)).normalized(); };
	int misledByOne = 0;
	for (int trial = 0; trial < 20; ++trial)
	{
		const std::string what = "trial " + std::to_string(trial);
		// A block of 3 x 3 x 2 voxels about a centre between two layers, turned open every way.
		const Eigen::Vector3d centre(std::floor(4 * unit(engine)) - 1.5, std::floor(4 * unit(engine)) - 1.5, std::floor(4 * unit(engine)) - 2);
		const std::pair<Eigen::Vector3d, Eigen::Vector3d> block{centre, {1.2, 1.2, 0.7}};
		const Symmetry open = fullSymmetry(centre);
		const Eigen::Vector3d along = direction();

		// What the points tell: none where they lie at the centre or on one line through it.
		EXPECT_FALSE(pointsFixTheTurn(open, pointsOf({})));
		EXPECT_FALSE(pointsFixTheTurn(open, pointsOf({centre}))) << what;
		EXPECT_FALSE(pointsFixTheTurn(open, pointsOf({centre + 0.3 * along}))) << what;
		EXPECT_FALSE(pointsFixTheTurn(open, pointsOf({centre + 0.3 * along, centre - 1.2 * along, centre + 2.0 * along}))) << what;
		EXPECT_FALSE(pointsFixTheTurn(axisSymmetry(along, false, centre), pointsOf({centre + along, centre - 2.0 * along}))) << what;
		EXPECT_TRUE(pointsFixTheTurn(open, pointsOf({centre + along, centre + along.unitOrthogonal()}))) << what;
		EXPECT_TRUE(pointsFixTheTurn(Symmetry{}, pointsOf({}))) << "no turn open to tell";

		// The block moved, and the warp carrying it by the motion after a turn left open (none, or
		// any): judged by its content's voxels, right.
		const Eigen::Matrix4d motion = similarity(direction(), 5 + 40 * unit(engine), centre, 4 * unit(engine) * direction());
		TwoBoxes drawn({block}, {60}, {motion});
		drawn.labels = false;
		std::vector<Eigen::Vector3d> content;
		for (std::int64_t k = 0; k < drawn.rest.count(); ++k)
			if (drawn.inside[0][static_cast<std::size_t>(k)])
				content.push_back(drawn.rest.world(k));
		ASSERT_EQ(content.size(), 18u) << what;
		const auto fittedTo = [&](const Eigen::Matrix4d& carried) {
			const Eigen::Matrix4d pulled = carried.inverse() * motion;
			const auto shownAt = [&](const Eigen::Vector3d& x) { return Eigen::Vector3d((pulled * x.homogeneous()).head<3>()); };
			return rightfulMotionOfContent(open, motion, pointsOf(content), shownAt);
		};
		const auto judged = [&](const Eigen::Matrix4d& carried) {
			const std::optional<Eigen::Matrix4d> fitted = fittedTo(carried);
			TwoBoxes written({block}, {60}, {carried}), byFit({block}, {60}, {fitted ? *fitted : motion});
			written.labels = byFit.labels = false;
			return checkWritten(byFit.truth(), written.written(), band, slack);
		};
		const Eigen::Matrix3d turn = trial % 2 ? Eigen::Matrix3d(Eigen::AngleAxisd((20 + 140 * unit(engine)) * kDegree, direction()).toRotationMatrix()) : Eigen::Matrix3d::Identity();
		const Eigen::Matrix4d carried = motion * turnAbout(turn, centre);
		const Eigen::Matrix4d shifted = similarity({1, 0, 0}, 0, centre, (trial % 4 < 2 ? 1.0 : -1.0) * Eigen::Vector3d::Unit(trial % 3)) * carried;
		const Eigen::Matrix4d elsewhere = motion * turnAbout(turn * Eigen::AngleAxisd(90 * kDegree, along).toRotationMatrix(), centre + 2.0 * along.unitOrthogonal());
		const Eigen::Matrix3Xd at = pointsOf(content);
		const std::optional<Eigen::Matrix4d> fitted = fittedTo(carried);
		ASSERT_TRUE(fitted) << what;
		EXPECT_LT((applied(*fitted, at) - applied(carried, at)).norm(), 1e-9) << what << ": the content lands where the field carried it";
		// Fitted to one point beside the centre alone, any turn about their line fits.
		const Eigen::Matrix3Xd one = pointsOf({centre + 0.3 * along});
		const Eigen::Matrix4d byOne = rightfulMotion(open, motion, one, applied(carried.inverse() * motion, one));
		misledByOne += (applied(byOne, at) - applied(carried, at)).colwise().norm().maxCoeff() > 0.5;
		// No turn left open lands the content where a faulty warp wrote it.
		for (const Eigen::Matrix4d& wrong : {shifted, elsewhere})
		{
			const std::optional<Eigen::Matrix4d> misled = fittedTo(wrong);
			ASSERT_TRUE(misled) << what;
			EXPECT_GT((applied(*misled, at) - applied(wrong, at)).colwise().norm().maxCoeff(), 0.9) << what;
		}
		// The image written, on one turned trial: right where carried so, wrong a voxel off.
		if (trial == 1)
		{
			const WrittenCheck exact = judged(carried);
			EXPECT_TRUE(right(exact)) << what << ", carried by its motion: " << text(exact);
			const WrittenCheck off = judged(shifted);
			EXPECT_FALSE(right(off)) << what << ", written a voxel off: " << text(off);
		}
	}
	EXPECT_GT(misledByOne, 0) << "the one point's turn should not have told the content's place every time";
}

// The field is judged at points whose every voxel within two lies in the structure, as the
// innermost one, at rest and as moved: not diagonally beside a nested structure's corner, nor
// beside one small enough to pass between the lattice's axes (there the field's nodes may move
// with the nested structure or the gap about it). Seeded nested boxes, of every size down to one
// voxel, each moved its own way: no point kept lies within two voxels of a structure nested in
// its own, or of its own surface.
TEST(ExplorerVerdict, FieldIsJudgedWhereEveryVoxelWithinTwoIsTheStructuresOwn)
{
	std::mt19937_64 engine(20261215);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	std::normal_distribution<double> normal(0.0, 1.0);
	const auto direction = [&] { return Eigen::Vector3d(normal(engine), normal(engine), normal(engine)).normalized(); };
	// The voxel centre nearest p (the lattice's centres lie half a voxel off the integers).
	const auto onLattice = [](const Eigen::Vector3d& p) { return Eigen::Vector3d((p.array() - 0.5).round() + 0.5); };
	const auto everywhere = [](const Eigen::Vector3d&) { return true; };
	for (int trial = 0; trial < 40; ++trial)
	{
		// An outer box, a box nested in it, and a small one (one voxel up to three across) nested
		// in either.
		const Eigen::Vector3d outerHalf(11 + std::floor(3 * unit(engine)), 11 + std::floor(3 * unit(engine)), 11 + std::floor(3 * unit(engine)));
		const Eigen::Vector3d innerHalf(1 + std::floor(4 * unit(engine)), 1 + std::floor(4 * unit(engine)), 1 + std::floor(4 * unit(engine)));
		const Eigen::Vector3d innerCentre = onLattice(Eigen::Vector3d(unit(engine) - 0.5, unit(engine) - 0.5, unit(engine) - 0.5).cwiseProduct(outerHalf - innerHalf - Eigen::Vector3d::Constant(3)));
		const Eigen::Vector3d smallHalf = Eigen::Vector3d::Constant(unit(engine) < 0.5 ? 0.5 : 1.0);
		const Eigen::Vector3d smallCentre = onLattice(unit(engine) < 0.5 ? innerCentre : Eigen::Vector3d(-innerCentre.x(), innerCentre.y(), -innerCentre.z()));
		const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> boxes = {
			{Eigen::Vector3d::Constant(0.5), outerHalf}, {innerCentre, innerHalf}, {smallCentre, smallHalf}};
		const Eigen::Matrix4d still = Eigen::Matrix4d::Identity();
		const Eigen::Matrix4d outerMotion = unit(engine) < 0.5 ? still : similarity(direction(), 10 * unit(engine), Eigen::Vector3d::Constant(0.5), direction());
		const Eigen::Matrix4d innerMotion = similarity(direction(), 25 * unit(engine), innerCentre, (2 + 3 * unit(engine)) * direction());
		const Eigen::Matrix4d smallMotion = unit(engine) < 0.5 ? still : innerMotion;
		const TwoBoxes scene(boxes, {1, 2, 3}, {outerMotion, innerMotion, smallMotion});
		const WarpTruth truth = scene.truth();
		// Each box as the voxel centres it holds.
		std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> held;
		for (std::size_t j = 0; j < boxes.size(); ++j)
		{
			Eigen::Vector3d low = Eigen::Vector3d::Constant(1e300), high = -low;
			for (std::int64_t k = 0; k < scene.rest.count(); ++k)
				if (scene.inside[j][static_cast<std::size_t>(k)])
					low = low.cwiseMin(scene.rest.world(k)), high = high.cwiseMax(scene.rest.world(k));
			held.emplace_back(low, high);
		}
		const auto distanceTo = [&](std::size_t j, const Eigen::Vector3d& x) { return (held[j].first - x).cwiseMax(x - held[j].second).cwiseMax(0.0).norm(); };
		std::vector<std::ptrdiff_t> volume;
		for (const std::vector<std::uint8_t>& inside : scene.inside)
			volume.push_back(std::count(inside.begin(), inside.end(), 1));
		for (std::size_t i = 0; i < boxes.size(); ++i)
		{
			const Eigen::Matrix3Xd points = deepInsidePoints(truth, i, 80, everywhere);
			for (Eigen::Index k = 0; k < points.cols(); ++k)
			{
				const Eigen::Vector3d x = points.col(k);
				EXPECT_TRUE(((x - held[i].first).array() >= 2.0).all() && ((held[i].second - x).array() >= 2.0).all())
					<< "trial " << trial << ": structure " << i << " at (" << x.transpose() << ") lies within two voxels of its own surface";
				for (std::size_t j = 0; j < boxes.size(); ++j)
					if (j != i && volume[j] < volume[i])
					{
						EXPECT_GT(distanceTo(j, x), 2.0) << "trial " << trial << ": structure " << i << " at (" << x.transpose() << ") lies " << distanceTo(j, x)
														 << " from structure " << j << " nested in it";
					}
			}
		}
	}
}

// A field that carries a structure's content by the motion of the one nested in it, just beyond
// the two voxels about that one's old place that the judgement leaves to the field's nodes, is
// caught there; carried by its own motion, it passes.
TEST(ExplorerVerdict, FieldThatFollowsANestedStructureJustBeyondItsReachIsCaught)
{
	const Eigen::Matrix4d still = Eigen::Matrix4d::Identity();
	// The inner box moves 6 mm along +x, away from the outer one's voxels on its -x side.
	const Eigen::Vector3d innerCentre(0.5, 0.5, 0.5), innerHalf(3, 3, 3);
	const Eigen::Matrix4d innerMotion = similarity(Eigen::Vector3d::UnitZ(), 10, innerCentre, {6, 0, 0});
	const TwoBoxes scene({{Eigen::Vector3d::Constant(0.5), Eigen::Vector3d::Constant(13)}, {innerCentre, innerHalf}}, {1, 2}, {still, innerMotion});
	const WarpTruth truth = scene.truth();
	const Eigen::Matrix3Xd all = deepInsidePoints(truth, 0, static_cast<int>(scene.rest.count()), [](const Eigen::Vector3d&) { return true; });
	// The outer one's points on the inner one's -x side, a little beyond two voxels from it.
	std::vector<Eigen::Vector3d> band;
	for (Eigen::Index k = 0; k < all.cols(); ++k)
	{
		const Eigen::Vector3d d = ((all.col(k) - innerCentre).cwiseAbs() - innerHalf).cwiseMax(0.0);
		if (all(0, k) < innerCentre.x() - innerHalf.x() && d.norm() > 2.0 && d.norm() <= 3.0)
			band.push_back(all.col(k));
	}
	ASSERT_FALSE(band.empty()) << "no point kept just beyond two voxels of the nested box";
	Eigen::Matrix3Xd rest(3, static_cast<Eigen::Index>(band.size()));
	for (std::size_t k = 0; k < band.size(); ++k)
		rest.col(static_cast<Eigen::Index>(k)) = band[k];
	const auto verdictOf = [&](const Eigen::Matrix4d& carried) {
		StructureFacts f;
		f.identifier = "L1";
		f.rest = rest;
		f.got = shownBy(carried, still, rest);
		f.poseVisible = false;
		f.tolerance.mm = 0.05;
		return judge(RunFacts{}, {f}).verdict;
	};
	EXPECT_EQ(verdictOf(innerMotion), Verdict::WrongInSilence) << band.size() << " points carried by the nested box's motion";
	EXPECT_EQ(verdictOf(still), Verdict::CameBack);
}

// The field is judged wherever its grid holds it, a node in from the grid's sides: the grid holds
// where each structure's own map carries the image's content, and a structure scaled or moved far
// its own way lands well beyond the image's box. Seeded boxes scaled up by 1.7 to 2.2 and turned,
// and grids of 1 to 2 mm turned their own way: points are judged where the box lands beyond the
// image's box; there a field that carries it by its motion passes and one that stands a
// millimetre off is caught. The grid's outermost nodes, and what lies beyond them, are not judged.
TEST(ExplorerVerdict, FieldIsJudgedOnItsGridBeyondTheImagesBox)
{
	std::mt19937_64 engine(20261218);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	std::normal_distribution<double> normal(0.0, 1.0);
	const auto direction = [&] { return Eigen::Vector3d(normal(engine), normal(engine), normal(engine)).normalized(); };
	// The image's box: the resting lattice's middle, which holds the box at rest.
	const double imageHalf = 12.0;
	const auto onImage = [&](const Eigen::Vector3d& y) { return (y.cwiseAbs().array() <= imageHalf).all(); };
	for (int trial = 0; trial < 12; ++trial)
	{
		const std::string what = "trial " + std::to_string(trial);
		const Eigen::Vector3d centre(6.5 + std::floor(2 * unit(engine)), 0.5, 0.5);
		const Eigen::Vector3d half(3 + std::floor(2 * unit(engine)), 3 + std::floor(2 * unit(engine)), 3 + std::floor(2 * unit(engine)));
		const Eigen::Matrix4d motion = similarity(direction(), 20 * unit(engine), Eigen::Vector3d::Zero(), direction(), 1.7 + 0.5 * unit(engine));
		const TwoBoxes scene({{centre, half}}, {1}, {motion});
		Lattice grid;
		const double spacing = 1.0 + unit(engine);
		grid.size = Eigen::Vector3i::Constant(static_cast<int>(std::ceil(70.0 / spacing)));
		grid.pixelToWorld.topLeftCorner<3, 3>() = spacing * Eigen::AngleAxisd(180 * unit(engine) * kDegree, direction()).toRotationMatrix();
		grid.pixelToWorld.topRightCorner<3, 1>() = -grid.pixelToWorld.topLeftCorner<3, 3>() * Eigen::Vector3d::Constant(0.5 * (grid.size.x() - 1));
		const auto onGrid = [&](const Eigen::Vector3d& y) { return onFieldGrid(grid, y); };
		const Eigen::Matrix3Xd rest = deepInsidePoints(scene.truth(), 0, 80, onGrid);
		ASSERT_GT(rest.cols(), 3) << what;
		bool beyondImage = false;
		for (Eigen::Index k = 0; k < rest.cols(); ++k)
			beyondImage = beyondImage || !onImage((motion * rest.col(k).homogeneous()).head<3>());
		EXPECT_TRUE(beyondImage) << what << ": no point judged where the box lands beyond the image";
		// The field shows at motion * x the content of x; torn, where that lies beyond the image's
		// box, a millimetre off it.
		const Eigen::Vector3d off = direction();
		const auto verdictOf = [&](bool torn) {
			StructureFacts f;
			f.identifier = "L1";
			f.rest = rest;
			f.got = rest;
			for (Eigen::Index k = 0; k < rest.cols(); ++k)
				if (torn && !onImage((motion * rest.col(k).homogeneous()).head<3>()))
					f.got.col(k) += off;
			f.poseVisible = false;
			f.tolerance.mm = 0.05;
			return judge(RunFacts{}, {f}).verdict;
		};
		EXPECT_EQ(verdictOf(false), Verdict::CameBack) << what;
		EXPECT_EQ(verdictOf(true), Verdict::WrongInSilence) << what << ": torn beyond the image";
		// A node in from its sides the grid is its own; its outermost nodes, and half a node
		// beyond them, are not.
		const auto node = [&](const Eigen::Vector3d& n) { return Eigen::Vector3d((grid.pixelToWorld * n.homogeneous()).head<3>()); };
		const double last = grid.size.x() - 1;
		EXPECT_TRUE(onFieldGrid(grid, node({1.25, 1.25, 1.25}))) << what;
		EXPECT_TRUE(onFieldGrid(grid, node({last - 1.25, 1.25, last - 1.25}))) << what;
		for (const Eigen::Vector3d& n : {Eigen::Vector3d(0, 5, 5), Eigen::Vector3d(5, last, 5), Eigen::Vector3d(5, 5, last + 0.5), Eigen::Vector3d(-0.5, 5, 5)})
			EXPECT_FALSE(onFieldGrid(grid, node(n))) << what << ": node (" << n.transpose() << ")";
	}
}

// Structures side by side whose motions cross each other (the sample's vertebrae on a line, each
// turned its own way) hold the points where both arrive in no order: the warp may write either
// one's content there, and the field is judged only where one alone arrives, whichever is the
// smaller. Seeded pairs of boxes of different sizes moved into each other: no point of either
// is judged where the other's inside arrives; a field that carries the crossing by the other's
// motion passes, one that carries the whole box by it is caught. The written label map shows
// either box's label in the crossing: both stand in their places, neither misplaced; a map that
// leaves one box where it was is caught.
TEST(ExplorerVerdict, FieldIsNotJudgedWhereStructuresSideBySideCrossEachOther)
{
	std::mt19937_64 engine(20261217);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	std::normal_distribution<double> normal(0.0, 1.0);
	const auto direction = [&] { return Eigen::Vector3d(normal(engine), normal(engine), normal(engine)).normalized(); };
	const auto everywhere = [](const Eigen::Vector3d&) { return true; };
	for (int trial = 0; trial < 8; ++trial)
	{
		const Eigen::Vector3d halfA(5 + std::floor(3 * unit(engine)), 5 + std::floor(3 * unit(engine)), 5 + std::floor(3 * unit(engine)));
		const Eigen::Vector3d halfB(halfA.x(), halfA.y() + 1, halfA.z() + (unit(engine) < 0.5 ? -1 : 1));
		const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> boxes = {{{-7.5, 0.5, 0.5}, halfA}, {{8.5, 0.5, 0.5}, halfB}};
		// Each pushed towards the other, across the gap and 2 to 4 mm into it.
		const double push = 0.5 * (16 - halfA.x() - halfB.x()) + 1 + unit(engine);
		const std::vector<Eigen::Matrix4d> motions = {similarity(direction(), 15 * unit(engine), boxes[0].first, {push, normal(engine), normal(engine)}),
			similarity(direction(), 15 * unit(engine), boxes[1].first, {-push, normal(engine), normal(engine)})};
		const TwoBoxes scene(boxes, {1, 2}, motions);
		const WarpTruth truth = scene.truth();
		// Where j's motion takes its box (the voxel centres it holds, to half a voxel).
		const auto arrives = [&](std::size_t j, const Eigen::Vector3d& p) {
			const Eigen::Vector3d from = (motions[j].inverse() * p.homogeneous()).head<3>();
			return ((from - boxes[j].first).cwiseAbs() - boxes[j].second).maxCoeff() <= 0.5;
		};
		int crossed = 0;
		for (std::size_t i = 0; i < 2; ++i)
		{
			const std::size_t j = 1 - i;
			const Eigen::Matrix3Xd points = deepInsidePoints(truth, i, 400, everywhere);
			ASSERT_GT(points.cols(), 8) << "trial " << trial << ": structure " << i;
			// The field a warp that lets j's content win where both arrive shows at i's points.
			Eigen::Matrix3Xd got(3, points.cols());
			for (Eigen::Index k = 0; k < points.cols(); ++k)
			{
				const Eigen::Vector3d moved = (motions[i] * points.col(k).homogeneous()).head<3>();
				EXPECT_FALSE(arrives(j, moved)) << "trial " << trial << ": structure " << i << " judged at (" << points.col(k).transpose()
												<< "), where structure " << j << " arrives too";
				got.col(k) = arrives(j, moved) ? Eigen::Vector3d((motions[j].inverse() * moved.homogeneous()).head<3>()) : Eigen::Vector3d(points.col(k));
				crossed += arrives(j, moved);
			}
			const auto verdictOf = [&](const Eigen::Matrix3Xd& shown) {
				StructureFacts f;
				f.identifier = "L" + std::to_string(i + 1);
				f.rest = points;
				f.got = shown;
				f.poseVisible = false;
				f.tolerance.mm = 0.05;
				return judge(RunFacts{}, {f}).verdict;
			};
			EXPECT_EQ(verdictOf(got), Verdict::CameBack) << "trial " << trial << ": structure " << i;
			EXPECT_EQ(verdictOf(shownBy(motions[j], motions[i], points)), Verdict::WrongInSilence) << "trial " << trial << ": structure " << i;
		}
		EXPECT_EQ(crossed, 0) << "trial " << trial;
		// Either label written where both arrive (the writer keeps the larger value); the check of
		// a whole written map is slow at -O0: the first pair.
		for (const std::vector<double>& values : {std::vector<double>{1, 2}, std::vector<double>{2, 1}})
		{
			if (trial >= 1)
				break;
			const TwoBoxes labelled(boxes, values, motions);
			const WrittenCheck check = checkWritten(labelled.truth(), labelled.written(), 1.5);
			for (std::size_t i = 0; i < 2; ++i)
			{
				EXPECT_EQ(check.misplaced[i], 0) << "trial " << trial << ", label " << values[i] << " wins " << (values[i] > values[1 - i]);
				EXPECT_LT(check.shift[i], 0.25) << "trial " << trial << ", label " << values[i] << " wins " << (values[i] > values[1 - i]);
			}
			if (values[0] > values[1])
				continue;
			// An image read trilinearly, alike.
			TwoBoxes image = labelled;
			image.labels = false;
			const WrittenCheck read = checkWritten(image.truth(), image.written(), 1.5);
			for (std::size_t i = 0; i < 2; ++i)
			{
				EXPECT_EQ(read.misplaced[i], 0) << "trial " << trial << ", an image, structure " << i;
				EXPECT_LT(read.shift[i], 0.25) << "trial " << trial << ", an image, structure " << i;
			}
			TwoBoxes left = labelled;
			left.motions[0] = Eigen::Matrix4d::Identity();
			EXPECT_GT(checkWritten(labelled.truth(), left.written(), 1.5).misplaced[0], 50) << "trial " << trial << ": the first box left where it was";
		}
	}
}


// A structure that nothing registers (a mesh of 4 vertices) follows what the rest of the run
// makes of the collection, and the warp carries its content by that: its content is judged as
// carried by the one similarity the field moves it by, which motionFollowed() finds from the
// field alone. A field that carries it by one similarity passes, whatever the similarity; one that
// tears it, carrying a part of it 1 mm off, is caught; judged by its own motion, as the explorer
// judged it before, the right field reads as wrong. Seeded points, motions and similarities.
TEST(ExplorerVerdict, AStructureNothingRegistersIsJudgedByTheSimilarityItsFieldFollows)
{
	std::mt19937 engine(20261217);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const auto verdictOf = [](const Eigen::Matrix3Xd& rest, const Eigen::Matrix3Xd& got) {
		StructureFacts f;
		f.identifier = "L1";
		f.rest = rest;
		f.got = got;
		f.poseVisible = false;
		f.registered = false;
		f.tolerance.mm = 0.05;
		RunFacts run;
		run.warnings = {"warning: L1 was not registered itself: it follows the common linear part of the other structures"};
		return judge(run, {f}).verdict;
	};
	for (int trial = 0; trial < 20; ++trial)
	{
		const std::string what = "trial " + std::to_string(trial);
		Eigen::Matrix3Xd rest(3, 40);
		for (Eigen::Index k = 0; k < rest.cols(); ++k)
			rest.col(k) = 6.0 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine));
		const Eigen::Vector3d centre = rest.rowwise().mean();
		const Eigen::Matrix4d motion = similarity(TestSupport::randomDirection(engine), 30.0 * unit(engine), centre, 5.0 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine)));
		const Eigen::Matrix4d carried = similarity(TestSupport::randomDirection(engine), 30.0 * unit(engine), centre, 5.0 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine)), 1.0 + 0.05 * unit(engine));
		// The field shows at motion * x the content of carried^-1 * motion * x; torn, a part of the
		// content stands 1 mm off that.
		const Eigen::Vector3d off = TestSupport::randomDirection(engine);
		const auto field = [&](bool torn) {
			return [&, torn](const Eigen::Vector3d& x) {
				const Eigen::Vector3d shown = (carried.inverse() * motion * x.homogeneous()).head<3>();
				return torn && x.x() > centre.x() ? Eigen::Vector3d(shown + off) : shown;
			};
		};
		const std::optional<Eigen::Matrix4d> followed = motionFollowed(rest, field(false), motion);
		ASSERT_TRUE(followed) << what;
		EXPECT_LT((*followed - carried).norm(), 1e-9) << what;
		// The points as judged: where the motion found takes them, what the field shows.
		const auto judged = [&](const Eigen::Matrix4d& by, bool torn) {
			Eigen::Matrix3Xd got(3, rest.cols());
			for (Eigen::Index k = 0; k < rest.cols(); ++k)
				got.col(k) = field(torn)((motion.inverse() * by * rest.col(k).homogeneous()).head<3>());
			return got;
		};
		EXPECT_EQ(verdictOf(rest, judged(*followed, false)), Verdict::Named) << what;
		const std::optional<Eigen::Matrix4d> tornFit = motionFollowed(rest, field(true), motion);
		ASSERT_TRUE(tornFit) << what;
		EXPECT_EQ(verdictOf(rest, judged(*tornFit, true)), Verdict::WrongInSilence) << what << ": torn";
		EXPECT_EQ(verdictOf(rest, judged(motion, false)), Verdict::WrongInSilence) << what << ": judged by its own motion";
	}
	// Points on a plane leave the similarity open.
	Eigen::Matrix3Xd flat(3, 4);
	flat << 0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0;
	EXPECT_FALSE(motionFollowed(flat, [](const Eigen::Vector3d& x) { return x; }, Eigen::Matrix4d::Identity()));
}

// The part of a structure that nothing registers between it and one nested in it may be so thin
// that its points deep inside are a few on one plane, or fewer than four: they leave the similarity
// its field follows open, and the structure was judged by its own motion, a right field reading as
// wrong (88007:356: 905 voxels 'misplaced', 5.3 mm). Its content's voxels span its volume and fix
// the similarity; where the deep points fix it, they alone tell, whatever the content's voxels
// show (those at its edge may read a neighbour's motion). Seeded shells, deep points and motions.
TEST(ExplorerVerdict, AThinStructureNothingRegistersIsJudgedByTheSimilarityItsContentFollows)
{
	std::mt19937 engine(20261218);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	for (int trial = 0; trial < 20; ++trial)
	{
		const std::string what = "trial " + std::to_string(trial);
		// A shell between radii 8 and 10 about a centre, as its content's voxels.
		const Eigen::Vector3d centre = 5.0 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine));
		Eigen::Matrix3Xd content(3, 200);
		for (Eigen::Index k = 0; k < content.cols(); ++k)
			content.col(k) = centre + (9.0 + unit(engine)) * TestSupport::randomDirection(engine);
		// Its deep points: a few on one plane (a patch of the shell), or too few.
		const Eigen::Index count = trial % 2 ? 6 : 3;
		Eigen::Matrix3Xd deep(3, count);
		const Eigen::Vector3d normal = TestSupport::randomDirection(engine), along = normal.unitOrthogonal(), across = normal.cross(along);
		for (Eigen::Index k = 0; k < count; ++k)
			deep.col(k) = centre + 9.0 * normal + 1.5 * unit(engine) * along + 1.5 * unit(engine) * across;
		const Eigen::Matrix4d motion = similarity(TestSupport::randomDirection(engine), 30.0 * unit(engine), centre, 5.0 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine)));
		const Eigen::Matrix4d carried = similarity(TestSupport::randomDirection(engine), 30.0 * unit(engine), centre, 5.0 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine)), 1.0 + 0.05 * unit(engine));
		const auto field = [&](const Eigen::Vector3d& x) { return Eigen::Vector3d((carried.inverse() * motion * x.homogeneous()).head<3>()); };
		ASSERT_FALSE(motionFollowed(deep, field, motion)) << what << ": the deep points alone";
		const std::optional<Eigen::Matrix4d> followed = motionFollowed(deep, content, field, motion);
		ASSERT_TRUE(followed) << what;
		EXPECT_LT((*followed - carried).norm(), 1e-9) << what;
		// Deep points that fix it tell alone: content whose edge reads another motion changes nothing.
		Eigen::Matrix3Xd volume(3, 8);
		for (Eigen::Index k = 0; k < volume.cols(); ++k)
			volume.col(k) = centre + 9.0 * TestSupport::randomDirection(engine);
		const Eigen::Matrix3Xd edge = content.leftCols(20);
		const auto torn = [&](const Eigen::Vector3d& x) {
			const bool atEdge = ((edge.colwise() - x).colwise().norm().array() < 1e-12).any();
			return atEdge ? Eigen::Vector3d(field(x) + Eigen::Vector3d::Constant(2.0)) : field(x);
		};
		const std::optional<Eigen::Matrix4d> fromDeep = motionFollowed(volume, content, torn, motion);
		ASSERT_TRUE(fromDeep) << what;
		EXPECT_LT((*fromDeep - carried).norm(), 1e-9) << what << ": deep points that fix it";
	}
	// Nothing fixes it where neither does.
	Eigen::Matrix3Xd flat(3, 4);
	flat << 0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0;
	EXPECT_FALSE(motionFollowed(flat, flat, [](const Eigen::Vector3d& x) { return x; }, Eigen::Matrix4d::Identity()));
}

// A box's label: voxels of `spacing` on a lattice turned by `turn` and shifted by `offset`,
// labelled where their centre lies in the box.
Voxels boxLabel(const Eigen::Vector3d& centre, const Eigen::Vector3d& half, double spacing, const Eigen::Matrix3d& turn, const Eigen::Vector3d& offset)
{
	Voxels v;
	const int n = static_cast<int>(std::ceil(2.0 * half.norm() / spacing)) + 3;
	v.size = Eigen::Vector3i::Constant(n);
	v.pixelToWorld = Eigen::Matrix4d::Identity();
	v.pixelToWorld.topLeftCorner<3, 3>() = spacing * turn;
	v.pixelToWorld.topRightCorner<3, 1>() = centre + offset - spacing * turn * Eigen::Vector3d::Constant(0.5 * (n - 1));
	v.values.assign(static_cast<std::size_t>(v.count()), 0.0);
	for (std::int64_t k = 0; k < v.count(); ++k)
		v.values[static_cast<std::size_t>(k)] = ((v.world(k) - centre).cwiseAbs().array() <= half.array()).all() ? 1.0 : 0.0;
	return v;
}

// Structures held by coarse label images of their own: the warp moves each one's labelled voxels
// with it, which end up to half a voxel's diagonal within or beyond its surface, and the content
// they stand for may end anywhere within half a voxel of their faces. The field is judged deep in
// a structure's own labelled voxels and clear of the others' by that half voxel: there a field
// that carries what the labels leave open by the nested structure's motion passes, and one that
// carries more of the outer content by it is caught. Judged by the surfaces alone, the same right
// field reads as wrong. Seeded boxes, label lattices (2 to 2.8 mm, turned) and motions.
TEST(ExplorerVerdict, FieldOfStructuresHeldByCoarseLabelsIsJudgedDeepInTheirVoxels)
{
	std::mt19937 engine(20261216);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const auto everywhere = [](const Eigen::Vector3d&) { return true; };
	const auto labelOf = boxLabel;
	// Whether x lies within a voxel of a labelled voxel's centre along each of the label's axes.
	const auto nearLabels = [](const Voxels& label, const Eigen::Vector3d& x) {
		const Eigen::Vector3d q = (label.pixelToWorld.inverse() * x.homogeneous()).head<3>();
		for (std::int64_t k = 0; k < label.count(); ++k)
		{
			const Eigen::Vector3i v(static_cast<int>(k % label.size.x()), static_cast<int>((k / label.size.x()) % label.size.y()), static_cast<int>(k / (static_cast<std::int64_t>(label.size.x()) * label.size.y())));
			if (label.values[static_cast<std::size_t>(k)] != 0.0 && (q - v.cast<double>()).cwiseAbs().maxCoeff() <= 1.0)
				return true;
		}
		return false;
	};
	int wrongByTheSurfaces = 0;
	for (int trial = 0; trial < 5; ++trial)
	{
		const std::string what = "trial " + std::to_string(trial);
		const Eigen::Vector3d outerCentre = Eigen::Vector3d::Constant(0.5), outerHalf = Eigen::Vector3d::Constant(10.0);
		const Eigen::Vector3d innerCentre = Eigen::Vector3d::Constant(0.5) + Eigen::Vector3d(unit(engine) - 0.5, unit(engine) - 0.5, unit(engine) - 0.5);
		const Eigen::Vector3d innerHalf = Eigen::Vector3d(2.5 + unit(engine), 2.5 + unit(engine), 2.5 + unit(engine));
		const double spacing = 2.0 + 0.8 * unit(engine);
		const Eigen::Matrix4d still = Eigen::Matrix4d::Identity();
		const Eigen::Matrix4d innerMotion = similarity(TestSupport::randomDirection(engine), 20.0 * unit(engine), innerCentre, (2.0 + 2.0 * unit(engine)) * TestSupport::randomDirection(engine));
		const TwoBoxes scene({{outerCentre, outerHalf}, {innerCentre, innerHalf}}, {1, 2}, {still, innerMotion});
		const Eigen::Matrix3d turn = similarity(TestSupport::randomDirection(engine), 90.0 * unit(engine), Eigen::Vector3d::Zero()).topLeftCorner<3, 3>();
		const Eigen::Vector3d offset = spacing * Eigen::Vector3d(unit(engine) - 0.5, unit(engine) - 0.5, unit(engine) - 0.5);
		const Voxels labels[] = {labelOf(outerCentre, outerHalf, spacing, turn, offset), labelOf(innerCentre, innerHalf, spacing, turn, offset)};
		const std::vector<std::vector<std::uint8_t>> labelled = {labelledInside(labels[0], scene.rest, false), labelledInside(labels[1], scene.rest, false)};
		const std::vector<std::vector<std::uint8_t>> widened = {labelledInside(labels[0], scene.rest, true), labelledInside(labels[1], scene.rest, true)};
		// A node is labelled where its nearest label voxel is (every fifth node checked).
		for (std::size_t i = 0; i < 2; ++i)
			for (std::int64_t k = 0; k < scene.rest.count(); k += 5)
			{
				const std::int64_t v = labels[i].indexOf(scene.rest.world(k));
				ASSERT_EQ(labelled[i][static_cast<std::size_t>(k)] != 0, v >= 0 && labels[i].values[static_cast<std::size_t>(v)] != 0.0) << what;
				if (labelled[i][static_cast<std::size_t>(k)])
				{
					ASSERT_TRUE(widened[i][static_cast<std::size_t>(k)]) << what << ": the widened labels hold the labelled voxels";
				}
			}
		const WarpTruth truth = scene.truth();
		// Every point that is deep enough, not a sample of them.
		const int all = static_cast<int>(scene.rest.count());
		// The field: what the warp shows at y, a point at rest. The right one carries the inner
		// structure's labelled voxels and what they leave open by its motion; the wrong one carries
		// 3 mm of the outer content beyond that by it as well.
		const Eigen::Matrix4d innerBack = innerMotion.inverse();
		const auto rightField = [&](const Eigen::Vector3d& y) {
			const Eigen::Vector3d x = (innerBack * y.homogeneous()).head<3>();
			return nearLabels(labels[1], x) ? x : y;
		};
		const double reach = std::sqrt(3.0) * spacing + 3.0;
		const auto wrongField = [&](const Eigen::Vector3d& y) {
			const Eigen::Vector3d x = (innerBack * y.homogeneous()).head<3>();
			return ((x - innerCentre).cwiseAbs() - innerHalf).maxCoeff() <= reach ? x : y;
		};
		const auto verdictOf = [&](const Eigen::Matrix3Xd& rest, const std::function<Eigen::Vector3d(const Eigen::Vector3d&)>& field) {
			StructureFacts f;
			f.identifier = "L1";
			f.rest = rest;
			f.got.resize(3, rest.cols());
			for (Eigen::Index k = 0; k < rest.cols(); ++k)
				f.got.col(k) = field(rest.col(k));  // the outer one stays still
			f.poseVisible = false;
			f.tolerance.mm = 0.05;
			return judge(RunFacts{}, {f}).verdict;
		};
		const Eigen::Matrix3Xd outer = deepInsidePoints(truth, 0, 150, everywhere, labelled, widened);
		ASSERT_GT(outer.cols(), 0) << what;
		for (Eigen::Index k = 0; k < outer.cols(); k += 3)
		{
			const Eigen::Vector3d x = outer.col(k);
			EXPECT_TRUE(labels[0].indexOf(x) >= 0 && labels[0].values[static_cast<std::size_t>(labels[0].indexOf(x))] != 0.0) << what << ": (" << x.transpose() << ") is no labelled voxel of its own";
			EXPECT_FALSE(nearLabels(labels[1], x) || nearLabels(labels[1], (innerBack * x.homogeneous()).head<3>())) << what << ": (" << x.transpose() << ") lies in what the nested labels leave open";
		}
		EXPECT_EQ(verdictOf(outer, rightField), Verdict::CameBack) << what;
		EXPECT_EQ(verdictOf(outer, wrongField), Verdict::WrongInSilence) << what << ", " << outer.cols() << " points";
		// The nested one's own points, deep in its labelled voxels, follow its motion.
		const Eigen::Matrix3Xd inner = deepInsidePoints(truth, 1, 40, everywhere, labelled, widened);
		for (Eigen::Index k = 0; k < inner.cols(); ++k)
		{
			const Eigen::Vector3d y = (innerMotion * inner.col(k).homogeneous()).head<3>();
			EXPECT_LT((rightField(y) - inner.col(k)).norm(), 1e-9) << what << ": the nested structure's point (" << inner.col(k).transpose() << ")";
		}
		// Chosen by the surfaces alone, points in what the labels leave open read the right field as
		// wrong (looked at until it is seen once).
		if (wrongByTheSurfaces == 0)
			wrongByTheSurfaces += verdictOf(deepInsidePoints(truth, 0, all, everywhere), rightField) == Verdict::WrongInSilence;
	}
	EXPECT_GT(wrongByTheSurfaces, 0) << "the surfaces alone never misjudged the right field";
}

// A small structure through a thin one (a box across a bar), both held by coarse labels: the
// small one's label widened by a voxel may hold more than the thin one's labelled voxels, but
// where both hold a point the small one still holds it, and its motion carries it. The thin one's
// points are judged clear of it: a right field passes there, and no point of the overlap, where
// the right field follows the small one's motion, is taken for the thin one's. Seeded sizes,
// label lattices (2 to 2.8 mm, turned), turns and shifts of the small one.
TEST(ExplorerVerdict, AStructureThroughAThinOneHoldsTheOverlapWhateverItsWidenedLabelHolds)
{
	std::mt19937 engine(20261217);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const auto everywhere = [](const Eigen::Vector3d&) { return true; };
	int ranksFlipped = 0;
	for (int trial = 0; trial < 4; ++trial)
	{
		const std::string what = "trial " + std::to_string(trial);
		const Eigen::Vector3d barCentre = Eigen::Vector3d::Constant(0.5), barHalf(10.0, 3.0 + 0.4 * unit(engine), 3.0 + 0.4 * unit(engine));
		const Eigen::Vector3d boxCentre = barCentre + Eigen::Vector3d(-4.0 + unit(engine), unit(engine) - 0.5, unit(engine) - 0.5);
		const Eigen::Vector3d boxHalf = Eigen::Vector3d(3.5 + 0.5 * unit(engine), 3.5 + 0.5 * unit(engine), 3.5 + 0.5 * unit(engine));
		const double spacing = 2.0 + 0.8 * unit(engine);
		// The box turns (5 to 40 degrees) and shifts; the bar stays.
		const Eigen::Matrix4d boxMotion = similarity(TestSupport::randomDirection(engine), 5.0 + 35.0 * unit(engine), boxCentre, (1.0 + 2.0 * unit(engine)) * TestSupport::randomDirection(engine));
		const TwoBoxes scene({{barCentre, barHalf}, {boxCentre, boxHalf}}, {1, 2}, {Eigen::Matrix4d::Identity(), boxMotion});
		const Eigen::Matrix3d turn = similarity(TestSupport::randomDirection(engine), 90.0 * unit(engine), Eigen::Vector3d::Zero()).topLeftCorner<3, 3>();
		const Eigen::Vector3d offset = spacing * Eigen::Vector3d(unit(engine) - 0.5, unit(engine) - 0.5, unit(engine) - 0.5);
		const Voxels labels[] = {boxLabel(barCentre, barHalf, spacing, turn, offset), boxLabel(boxCentre, boxHalf, spacing, turn, offset)};
		const std::vector<std::vector<std::uint8_t>> labelled = {labelledInside(labels[0], scene.rest, false), labelledInside(labels[1], scene.rest, false)};
		const std::vector<std::vector<std::uint8_t>> widened = {labelledInside(labels[0], scene.rest, true), labelledInside(labels[1], scene.rest, true)};
		const auto volume = [](const std::vector<std::uint8_t>& inside) { return std::count(inside.begin(), inside.end(), 1); };
		ASSERT_LT(volume(scene.inside[1]), volume(scene.inside[0])) << what << ": the box is the smaller one";
		ranksFlipped += volume(widened[1]) > volume(labelled[0]);
		const WarpTruth truth = scene.truth();
		// The right field: the box's labelled voxels, and what they leave open, carried by its
		// motion; the bar's content elsewhere stays.
		const Eigen::Matrix4d boxBack = boxMotion.inverse();
		const auto rightField = [&](const Eigen::Vector3d& y) {
			const Eigen::Vector3d x = (boxBack * y.homogeneous()).head<3>();
			const std::int64_t node = scene.rest.indexOf(x);
			return node >= 0 && widened[1][static_cast<std::size_t>(node)] ? x : y;
		};
		const Eigen::Matrix3Xd bar = deepInsidePoints(truth, 0, static_cast<int>(scene.rest.count()), everywhere, labelled, widened);
		ASSERT_GT(bar.cols(), 0) << what;
		int inTheBox = 0;
		for (Eigen::Index k = 0; k < bar.cols(); ++k)
		{
			const std::int64_t node = scene.rest.indexOf(bar.col(k));
			inTheBox += truth.innermostAtRest(bar.col(k)) != 0 || (node >= 0 && widened[1][static_cast<std::size_t>(node)]);
		}
		EXPECT_EQ(inTheBox, 0) << what << ": of " << bar.cols() << " points of the bar, some lie where the box holds";
		StructureFacts f;
		f.identifier = "L1";
		f.rest = bar;
		f.got.resize(3, bar.cols());
		for (Eigen::Index k = 0; k < bar.cols(); ++k)
			f.got.col(k) = rightField(bar.col(k));  // the bar stays still
		f.poseVisible = false;
		f.tolerance.mm = 0.05;
		EXPECT_EQ(judge(RunFacts{}, {f}).verdict, Verdict::CameBack) << what;
		// The box's own points follow its motion.
		const Eigen::Matrix3Xd box = deepInsidePoints(truth, 1, 40, everywhere, labelled, widened);
		EXPECT_GT(box.cols(), 0) << what;
		for (Eigen::Index k = 0; k < box.cols(); ++k)
			EXPECT_EQ(truth.innermostAtRest(box.col(k)), 1) << what << ": the box's point (" << box.col(k).transpose() << ")";
	}
	// The widened label of the box outweighs the bar's labels: else the test tells nothing.
	EXPECT_GT(ranksFlipped, 0);
}

}


// Ellipsoids of revolution about one centre, moved as a whole: each one's registration may end on
// the motion's circle of turns about its axis or on the one a half turn across the axis gives. The
// rules bring every structure back up to what its shape leaves open, whichever circle each ended
// on, in every result they offer; a common part that took the circles as they came (a compromise
// between turns that do not agree) is caught. Seeded motions, axes, and choices of circle.
TEST(ExplorerVerdict, RulesCountEachStructureWithTheCircleOfTurnsTheOthersAgreeWith)
{
	std::mt19937 random(20261215);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const auto direction = [&] { return TestSupport::randomDirection(random); };
	const Eigen::Vector3d centre(5, -3, 8);
	int caught = 0;
	for (int trial = 0; trial < 40; ++trial)
	{
		const Eigen::Matrix4d motion = similarity(direction(), 180.0 * unit(random), centre, 10.0 * Eigen::Vector3d(unit(random), unit(random), unit(random)));
		std::vector<RuledStructure> ruled, unaware;
		std::vector<Symmetry> symmetries;
		std::vector<Eigen::Matrix3Xd> points;
		for (int i = 0; i < 3; ++i)
		{
			// Axes apart from each other and from right angles, so that only the motion matches all:
			// a half turn about the cross of two axes turns both end over end, and a third axis
			// nearly at right angles to that cross nearly so.
			const auto between = [](double c) { return std::abs(c) >= 0.3 && std::abs(c) <= 0.9; };
			Eigen::Vector3d axis;
			bool apart = false;
			while (!apart)
			{
				axis = direction();
				apart = true;
				for (const Symmetry& s : symmetries)
					apart = apart && between(axis.dot(s.axis));
				if (symmetries.size() == 2)
					apart = apart && between(axis.dot(symmetries[0].axis.cross(symmetries[1].axis).normalized()));
			}
			symmetries.push_back(axisSymmetry(axis, true, centre));
			const Eigen::Matrix3d toAxis = Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitX(), axis).toRotationMatrix();
			points.push_back((toAxis * ellipsoidPoints({20.0 - 4.0 * i, 9, 9}, Eigen::Vector3d::Zero())).colwise() + centre);
			RuledStructure r;
			r.own = nearestOwnRegistration(symmetries.back(), motion);
			// The second ends on the other circle, the third on either.
			if (i == 1 || (i == 2 && random() % 2))
				r.own = similarity(axis.unitOrthogonal(), 180, centre) * r.own;
			r.samples = {(motion * centre.homogeneous()).head<3>()};
			r.open = Symmetry::Axis;
			r.openAxis = rotationOf(motion) * axis;
			r.flips = true;
			r.size = 20;
			ruled.push_back(r);
			r.flips = false;
			unaware.push_back(r);
		}
		SCOPED_TRACE("trial " + std::to_string(trial));
		const auto verdictOf = [&](const RuledResult& result) {
			std::vector<StructureFacts> facts;
			for (std::size_t i = 0; i < 3; ++i)
				facts.push_back(structure("L" + std::to_string(i + 1), symmetries[i], points[i], motion, result.placement[i] * motion));
			return judge(RunFacts{}, facts).verdict;
		};
		for (const RuledResult& result : ruledResults(1, ruled))
			EXPECT_EQ(verdictOf(result), Verdict::CameBack);
		// The circles taken as they came: the common part is a compromise, which leaves the
		// structures turned by what their shapes fix, unless the circles happen to agree.
		const RuledResult compromise = ruledResult(1, unaware);
		if (!(rotationOf(compromise.common) * rotationOf(motion)).isApprox(Eigen::Matrix3d::Identity(), 1e-6))
		{
			EXPECT_EQ(verdictOf(compromise), Verdict::WrongInSilence);
			++caught;
		}
	}
	EXPECT_GT(caught, 30);
}

// Boxes on a line, each turned a quarter round its own long axis, which lies along the line: its
// registration may keep that quarter turn either way round, both as small. The rules offer a result
// for each choice; a common part turned about the line by what neither choice gives is caught
// against every one of them.
TEST(ExplorerVerdict, RulesOfferAResultForEachChoiceOfRegistrationsThatTie)
{
	const Eigen::Vector3d z = Eigen::Vector3d::UnitZ();
	const std::vector<Eigen::Vector3d> line = {{0, 0, 100}, {0, 0, 50}, {0, 0, 0}};
	const std::vector<double> quarter = {90, 20, -35};
	std::vector<RuledStructure> ruled;
	std::vector<Symmetry> symmetries;
	std::vector<Eigen::Matrix4d> motions;
	std::vector<Eigen::Matrix3Xd> points;
	for (std::size_t i = 0; i < 3; ++i)
	{
		symmetries.push_back(boxSymmetry({6, 10, 24}, line[i]));
		motions.push_back(similarity(z, quarter[i], line[i], {1, -2, 3}));
		points.push_back(ellipsoidPoints({6, 10, 24}, line[i]));
		RuledStructure r;
		r.own = nearestOwnRegistration(symmetries.back(), motions.back());
		r.tiedOwn = tiedOwnRegistrations(symmetries.back(), motions.back());
		r.samples = {(motions.back() * line[i].homogeneous()).head<3>()};
		r.size = 20;
		ruled.push_back(r);
	}
	// Only the quarter turn ties: a half turn about z carries it onto the other quarter turn.
	EXPECT_EQ(ruled[0].tiedOwn.size(), 1u);
	EXPECT_TRUE(ruled[1].tiedOwn.empty());
	EXPECT_TRUE(ruled[2].tiedOwn.empty());
	const std::vector<RuledResult> results = ruledResults(5, ruled);
	ASSERT_GE(results.size(), 2u);
	EXPECT_GT(degreesOf(rotationOf(results[0].common).transpose() * rotationOf(results[1].common)), 1.0);
	const auto verdictOf = [&](const RuledResult& rules, const Eigen::Matrix4d& common) {
		std::vector<StructureFacts> facts;
		for (std::size_t i = 0; i < 3; ++i)
		{
			StructureFacts f = structure("L" + std::to_string(i + 1), symmetries[i], points[i], motions[i], common * motions[i]);
			f.expected = rules.placement[i] * motions[i];
			facts.push_back(f);
		}
		return judge(RunFacts{}, facts).verdict;
	};
	for (const RuledResult& result : results)
	{
		EXPECT_EQ(verdictOf(result, result.common), Verdict::CameBack);
		const Eigen::Matrix4d off = similarity(z, 30, line[1]) * result.common;
		for (const RuledResult& against : results)
			EXPECT_EQ(verdictOf(against, off), Verdict::WrongInSilence);
	}
}

// What a label of a few voxels shows, judged by their centres: one voxel every turn; a pair or a
// row the turns about its line, and end over end where the row is alike end to end; others only
// the turns of their lattice that carry them onto each other; more than 27 voxels nothing (their
// shape is judged).
TEST(ExplorerVerdict, AFewVoxelsShowTheTurnsOfTheirCentres)
{
	const Eigen::Matrix3d lattice = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
	const Eigen::Vector3d c(5, -3, 2);
	const auto centres = [&](const std::vector<Eigen::Vector3d>& steps) {
		Eigen::Matrix3Xd p(3, static_cast<Eigen::Index>(steps.size()));
		for (std::size_t k = 0; k < steps.size(); ++k)
			p.col(static_cast<Eigen::Index>(k)) = c + lattice * (4.0 * steps[k]);
		return p;
	};
	std::vector<Eigen::Matrix3d> cube;
	for (const Eigen::Matrix3d& q : boxSymmetry(Eigen::Vector3d::Ones(), Eigen::Vector3d::Zero()).turns)
		cube.push_back(lattice * q * lattice.transpose());
	const std::optional<Symmetry> one = fewVoxelSymmetry(centres({{0, 0, 0}}), 4.0, {Eigen::Matrix3d::Identity()});
	ASSERT_TRUE(one);
	EXPECT_EQ(one->kind, Symmetry::Full);
	const std::optional<Symmetry> pair = fewVoxelSymmetry(centres({{0, 0, 0}, {1, 0, 0}}), 4.0, cube);
	ASSERT_TRUE(pair);
	EXPECT_EQ(pair->kind, Symmetry::Axis);
	EXPECT_NEAR(std::abs(pair->axis.dot(lattice.col(0))), 1.0, 1e-9);
	EXPECT_TRUE(pair->flips);
	EXPECT_TRUE(pair->centre.isApprox(c + lattice * Eigen::Vector3d(2, 0, 0), 1e-12));
	// A row of three voxels and a gap is not alike end to end.
	const std::optional<Symmetry> gapped = fewVoxelSymmetry(centres({{0, 0, 0}, {1, 0, 0}, {3, 0, 0}}), 4.0, cube);
	ASSERT_TRUE(gapped);
	EXPECT_EQ(gapped->kind, Symmetry::Axis);
	EXPECT_FALSE(gapped->flips);
	const std::optional<Symmetry> block = fewVoxelSymmetry(centres({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}}), 4.0, cube);
	ASSERT_TRUE(block);
	EXPECT_EQ(block->kind, Symmetry::Finite);
	EXPECT_EQ(block->turns.size(), 24u);
	const std::optional<Symmetry> corner = fewVoxelSymmetry(centres({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}), 4.0, {Eigen::Matrix3d::Identity()});
	ASSERT_TRUE(corner);
	EXPECT_EQ(corner->kind, Symmetry::None);
	std::vector<Eigen::Vector3d> many;
	for (int k = 0; k < 28; ++k)
		many.emplace_back(k % 3, (k / 3) % 3, k / 9);
	EXPECT_FALSE(fewVoxelSymmetry(centres(many), 4.0, cube));
}

// Three balls with a bump on a line, each moved its own way and drawn as a few voxels (a block of
// two by two by two, or a pair) on lattices turned every way: their registrations judge them by
// those voxels, which hide the bump,
// and the collection's one transform takes the turn about the line from what the voxels fix. The
// rules over the choices offer that result beside the one of the balls' own shapes, and judge it
// back; the same transform turned a further 0.67 degrees about the line is caught against every
// result they offer (but where another choice of theirs turns the common part so itself). Seeded
// lattices, motions and kinds.
TEST(ExplorerVerdict, RulesOfferTheResultOfLabelsJudgedByTheirFewVoxels)
{
	std::mt19937 random(8853);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const auto direction = [&] {
		Eigen::Vector3d d;
		do
			d = Eigen::Vector3d(unit(random), unit(random), unit(random));
		while (d.norm() < 0.2 || d.norm() > 1.0);
		return Eigen::Vector3d(d.normalized());
	};
	const Eigen::Vector3d y = Eigen::Vector3d::UnitY();
	const std::vector<Eigen::Vector3d> line = {{0, -124, 0}, {0, 0, 0}, {0, 124, 0}};
	const double voxel = 16.0;
	int offered = 0;
	for (int trial = 0; trial < 40; ++trial)
	{
		SCOPED_TRACE("trial " + std::to_string(trial));
		std::vector<RuledStructure> ruled, byVoxels;
		std::vector<std::vector<RuledStructure>> alternatives;
		std::vector<Symmetry> shapes;
		std::vector<Eigen::Matrix4d> motions;
		std::vector<Eigen::Matrix3Xd> points;
		for (std::size_t i = 0; i < 3; ++i)
		{
			const Eigen::Matrix3d lattice = Eigen::AngleAxisd(kDegree * 180.0 * unit(random), direction()).toRotationMatrix();
			const bool pair = random() % 3 == 0;
			std::vector<Eigen::Vector3d> steps = {{-0.5, 0, 0}, {0.5, 0, 0}};
			if (!pair)
			{
				steps.clear();
				for (int k = 0; k < 8; ++k)
					steps.emplace_back((k & 1) - 0.5, ((k >> 1) & 1) - 0.5, ((k >> 2) & 1) - 0.5);
			}
			Eigen::Matrix3Xd centres(3, static_cast<Eigen::Index>(steps.size()));
			for (std::size_t k = 0; k < steps.size(); ++k)
				centres.col(static_cast<Eigen::Index>(k)) = line[i] + lattice * (voxel * steps[k]);
			std::vector<Eigen::Matrix3d> exact;
			for (const Eigen::Matrix3d& q : boxSymmetry(pair ? Eigen::Vector3d(2, 1, 1) : Eigen::Vector3d::Ones(), Eigen::Vector3d::Zero()).turns)
				exact.push_back(lattice * q * lattice.transpose());
			shapes.push_back(axisSymmetry(direction(), false, line[i]));
			motions.push_back(similarity(direction(), 170.0 * unit(random), line[i], {10 * unit(random), 10 * unit(random), 10 * unit(random)}));
			points.push_back(centres);
			RuledStructure r;
			r.own = nearestOwnRegistration(shapes.back(), motions.back());
			r.samples = {(motions.back() * line[i].homogeneous()).head<3>()};
			r.open = Symmetry::Axis;
			r.openAxis = rotationOf(motions.back()) * shapes.back().axis;
			r.size = 16;
			const std::optional<Symmetry> shown = fewVoxelSymmetry(centres, voxel, exact);
			ASSERT_TRUE(shown);
			ruled.push_back(r);
			byVoxels.push_back(ruledAs(r, *shown, motions.back()));
			alternatives.push_back({byVoxels.back()});
		}
		const auto verdictOf = [&](const RuledResult& rules, const Eigen::Matrix4d& common) {
			std::vector<StructureFacts> facts;
			for (std::size_t i = 0; i < 3; ++i)
			{
				const Symmetry& judgedBy = rules.judgedAs[i] ? *rules.judgedAs[i] : shapes[i];
				StructureFacts f = structure("L" + std::to_string(i + 1), judgedBy, points[i], motions[i], common * motions[i]);
				f.expected = rules.placement[i] * motions[i];
				facts.push_back(f);
			}
			return judge(RunFacts{}, facts).verdict;
		};
		// What the collection's one transform is where the registrations judged the voxels.
		const RuledResult run = ruledResult(1, byVoxels);
		const Eigen::Matrix4d common = run.placement[0];
		const std::vector<RuledResult> results = ruledResultsOverChoices(1, ruled, alternatives);
		ASSERT_FALSE(results.empty());
		const bool found = std::any_of(results.begin(), results.end(), [&](const RuledResult& r) { return verdictOf(r, common) == Verdict::CameBack; });
		EXPECT_TRUE(found);
		const std::vector<RuledResult> byShapes = ruledResults(1, ruled);
		offered += found && std::none_of(byShapes.begin(), byShapes.end(), [&](const RuledResult& r) { return verdictOf(r, common) == Verdict::CameBack; });
		const Eigen::Matrix4d off = similarity(y, 0.67, (common * Eigen::Vector3d::Zero().homogeneous()).head<3>()) * common;
		// Caught against every result the rules offer, but one whose own common part another choice
		// happens to turn so.
		for (const RuledResult& against : results)
			if (degreesOf(rotationOf(against.common).transpose() * rotationOf(off)) > 0.1)
				EXPECT_EQ(verdictOf(against, off), Verdict::WrongInSilence);
	}
	// The turns the shapes leave open about their bumps are not those the voxels leave: the
	// rules of the shapes alone seldom give the result of the voxels.
	EXPECT_GT(offered, 30);
}

// Labels round about their own axis whose moving copies hold the same voxels, each turned its own
// way, under the type that keeps the structures' own parts without the common one: the voxels fit
// exactly after the quarter turns about that axis that carry them onto themselves, and a
// registration that tells the turn from them keeps the one turned least, which then counts as a
// measured turn in the common part. That result passes, as the one from the true motions does;
// the common part turned a few degrees further, or a registration that kept another of those
// placements than the least, is still caught. Seeded motions.
TEST(ExplorerVerdict, RulesOfferTheResultOfRegistrationsThatTellTheTurnFromTheirVoxels)
{
	const Eigen::Vector3d z = Eigen::Vector3d::UnitZ();
	const std::vector<Eigen::Vector3d> line = {{0, 0, 100}, {0, 0, 50}, {0, 0, 0}};
	std::vector<Eigen::Matrix3d> quarters;
	for (int k = 0; k < 4; ++k)
		quarters.push_back(Eigen::AngleAxisd(0.5 * k * 3.14159265358979323846, z).toRotationMatrix());
	std::mt19937 draw(4417);
	std::uniform_real_distribution<double> unit(-1.0, 1.0), degrees(30.0, 170.0);
	int tried = 0;
	for (int trial = 0; trial < 8; ++trial)
	{
		SCOPED_TRACE(trial);
		std::vector<RuledStructure> ruled;
		std::vector<Symmetry> symmetries;
		std::vector<Eigen::Matrix4d> motions;
		std::vector<Eigen::Matrix3Xd> points;
		std::vector<std::optional<Eigen::Matrix4d>> byVoxels;
		for (std::size_t i = 0; i < 3; ++i)
		{
			symmetries.push_back(axisSymmetry(z, false, line[i]));
			motions.push_back(similarity(Eigen::Vector3d(unit(draw), unit(draw), unit(draw)), degrees(draw), line[i], 4.0 * Eigen::Vector3d(unit(draw), unit(draw), unit(draw))));
			points.push_back(ellipsoidPoints({8, 8, 20}, line[i]));
			RuledStructure r;
			r.own = nearestOwnRegistration(symmetries.back(), motions.back());
			r.samples = {(motions.back() * line[i].homogeneous()).head<3>()};
			r.open = Symmetry::Axis;
			r.openAxis = rotationOf(motions.back()) * z;
			r.size = 20;
			ruled.push_back(r);
			byVoxels.push_back(toldByVoxels(quarters, line[i], motions.back()));
		}
		if (std::none_of(byVoxels.begin(), byVoxels.end(), [](const auto& t) { return t.has_value(); }))
			continue;
		++tried;
		std::vector<std::vector<RuledStructure>> alternatives(3);
		for (std::size_t i = 0; i < 3; ++i)
		{
			alternatives[i].push_back(toldAs(ruled[i], nearestOwnRegistration(Symmetry{}, motions[i])));
			if (byVoxels[i])
				alternatives[i].push_back(toldAs(ruled[i], *byVoxels[i]));
		}
		const std::vector<RuledResult> results = ruledResultsOverChoices(2, ruled, alternatives);
		// The rules applied to registrations that told by the voxels: `keptTurn` of structure 0's
		// placements (the least where none is given).
		const auto toldWith = [&](std::optional<std::size_t> keptTurn) {
			std::vector<RuledStructure> telling = ruled;
			for (std::size_t i = 0; i < 3; ++i)
			{
				telling[i].own = byVoxels[i] ? *byVoxels[i] : nearestOwnRegistration(Symmetry{}, motions[i]);
				if (i == 0 && keptTurn)
					telling[i].own = similarity(z, 90.0 * static_cast<double>(*keptTurn), line[i]) * motions[i].inverse();
				telling[i].open = Symmetry::None;
			}
			return ruledResults(2, telling).front();
		};
		// The result the run gives with `rules`, turned by `off` after them.
		const auto verdictOf = [&](const RuledResult& against, const RuledResult& rules, const Eigen::Matrix4d& off) {
			std::vector<StructureFacts> facts;
			for (std::size_t i = 0; i < 3; ++i)
			{
				StructureFacts f = structure("L" + std::to_string(i + 1), symmetries[i], points[i], motions[i], off * rules.placement[i] * motions[i]);
				f.expected = against.placement[i] * motions[i];
				facts.push_back(f);
			}
			return judge(RunFacts{}, facts).verdict;
		};
		const auto passesAgainstAny = [&](const RuledResult& rules, const Eigen::Matrix4d& off) {
			return std::any_of(results.begin(), results.end(), [&](const RuledResult& against) { return verdictOf(against, rules, off) == Verdict::CameBack; });
		};
		const Eigen::Matrix4d none = Eigen::Matrix4d::Identity();
		EXPECT_TRUE(passesAgainstAny(toldWith(std::nullopt), none));
		EXPECT_FALSE(passesAgainstAny(toldWith(std::nullopt), similarity(Eigen::Vector3d::UnitX(), 4.0, line[1])));
		// Structure 0 kept another placement its voxels fit exactly in than its true one, turned
		// further than the least.
		const Eigen::Matrix4d least = byVoxels[0] ? *byVoxels[0] : nearestOwnRegistration(Symmetry{}, motions[0]);
		for (std::size_t k = 1; k < 4; ++k)
		{
			const Eigen::Matrix4d kept = similarity(z, 90.0 * static_cast<double>(k), line[0]) * motions[0].inverse();
			if (degreesOf(rotationOf(kept)) > degreesOf(rotationOf(least)) + 1.0)
				EXPECT_FALSE(passesAgainstAny(toldWith(k), none)) << "kept the quarter turn " << k;
		}
	}
	EXPECT_GE(tried, 4);
}

// A structure of a few voxels in the hole of a hollow box, each moved its own way, written by a
// right warp: the small one's content, and the gap about it, carried by its own motion, the rest
// by the hollow box's. Moved by about half a voxel, most of the small one's voxels as written are
// shared with the gap; read trilinearly, they blend its value with the gap's nothing, and many such
// blends lie nearer the hollow box's value than its own. Where its inside surely holds a voxel, the
// share of its content the value shows counts for its place, as the share that arrives counts for
// where it belongs (were they taken for the hollow box's by the nearest value, its centroid as
// written would rest on a few whole voxels, up to half a voxel off). A right warp passes; its
// content carried off (a label map by three quarters of a voxel or more, an image by two and a
// half), or a voxel of its value written in the hole well away from it, is still caught. Seeded
// sizes (two or three voxels along each axis), places, motions and offsets, label maps and images.
TEST(ExplorerVerdict, ATinyStructuresBlendedVoxelsCountForItsPlaceByTheShareTheyShow)
{
	const double band = 1.5, hole = 3.0, outer = 14.0;
	const Lattice fine = halfLattice();
	const auto inHollow = [&](const Eigen::Vector3d& x) { return x.cwiseAbs().maxCoeff() < outer && x.cwiseAbs().maxCoeff() >= hole; };

	std::mt19937 engine(20271643);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const double tolerance = 0.25;
	for (int trial = 0; trial < 12; ++trial)
	{
		const bool labels = trial % 2 == 1;
		const std::vector<double> values = labels ? std::vector<double>{1, 2} : std::vector<double>{120, 180};
		// Two or three voxels along each axis, its surface most of a voxel beyond the outer ones'
		// centres; moved by close to half a voxel along each axis, which leaves most of its voxels
		// shared between two as written.
		Eigen::Vector3d centre, half, shift;
		for (int a = 0; a < 3; ++a)
		{
			centre[a] = (unit(engine) > 0.0 ? 0.5 : 0.0) + 0.05 * unit(engine);
			half[a] = 1.325 + 0.125 * unit(engine);
			shift[a] = (unit(engine) > 0.0 ? 0.5 : -0.5) + 0.15 * unit(engine);
		}
		const Eigen::Matrix4d hollowMotion = similarity(TestSupport::randomDirection(engine), 3.0 * unit(engine), Eigen::Vector3d::Zero(), 0.5 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine)));
		const Eigen::Matrix4d smallMotion = similarity(TestSupport::randomDirection(engine), 6.0 * unit(engine), centre, shift);
		const auto inSmall = [&](const Eigen::Vector3d& x) { return ((x - centre).cwiseAbs().array() < half.array()).all(); };

		const TwoDrawn drawn = drawTwo(fine, values, inHollow, inSmall);
		const Voxels& rest = drawn.rest;
		const int voxels = drawn.secondVoxels;
		const std::string what = "trial " + std::to_string(trial) + (labels ? ", label map" : ", image") + " of " + std::to_string(voxels) + " voxels";
		ASSERT_GT(voxels, 0) << what;
		const WarpTruth truth = drawn.truth(fine, values, {hollowMotion, smallMotion}, labels);

		const Eigen::Matrix4d restFromWorld = rest.pixelToWorld.inverse();
		const auto read = [&](const Eigen::Vector3d& x) {
			const Eigen::Vector3d q = (restFromWorld * x.homogeneous()).head<3>();
			if (labels)
			{
				const std::int64_t k = rest.indexOf(x);
				return k >= 0 ? rest.values[static_cast<std::size_t>(k)] : 0.0;
			}
			const Eigen::Vector3d low = q.array().floor();
			double sum = 0.0;
			for (int corner = 0; corner < 8; ++corner)
			{
				const Eigen::Vector3d c = low + Eigen::Vector3d(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
				if ((c.array() >= 0).all() && (c.array() <= kSide - 1).all())
					sum += (Eigen::Vector3d::Ones() - (q - c).cwiseAbs()).cwiseMax(0.0).prod() * rest.values[static_cast<std::size_t>((c.z() * kSide + c.y()) * kSide + c.x())];
			}
			return sum;
		};
		// The small one's content carried by `carried`, with the gap within two voxels of it; the
		// rest of the image by the hollow box's motion.
		const auto warp = [&](const Eigen::Matrix4d& carried) {
			Voxels out = lattice();
			for (std::int64_t k = 0; k < out.count(); ++k)
			{
				const Eigen::Vector3d p = out.world(k);
				const Eigen::Vector3d fromSmall = (carried.inverse() * p.homogeneous()).head<3>();
				const bool near = ((fromSmall - centre).cwiseAbs().array() < (half.array() + 2.0)).all();
				out.values[static_cast<std::size_t>(k)] = read(near ? fromSmall : Eigen::Vector3d((hollowMotion.inverse() * p.homogeneous()).head<3>()));
			}
			return out;
		};
		const auto right = [&](const WrittenCheck& c) { return c.misplaced[0] + c.misplaced[1] == 0 && c.shift[0] <= tolerance && c.shift[1] <= tolerance; };
		const auto text = [](const WrittenCheck& c) { return "misplaced " + std::to_string(c.misplaced[0] + c.misplaced[1]) + ", off " + std::to_string(c.shift[0]) + " and " + std::to_string(c.shift[1]); };

		const Voxels written = warp(smallMotion);
		const WrittenCheck check = checkWritten(truth, written, band);
		EXPECT_TRUE(right(check)) << what << ": " << text(check);

		// Carried off along a seeded direction: a label map by three quarters of a voxel to a voxel and
		// a half; an image by two voxels to three (the share its blended voxels show beyond its inside
		// counts for its place as written and as expected alike, so that a shift of a voxel in so
		// small a structure's blur hardly shows).
		const Eigen::Vector3d off = (labels ? 0.75 + 0.375 * (unit(engine) + 1.0) : 2.5 + 0.5 * unit(engine)) * TestSupport::randomDirection(engine);
		const WrittenCheck shifted = checkWritten(truth, warp(similarity({1, 0, 0}, 0, Eigen::Vector3d::Zero(), off) * smallMotion), band);
		EXPECT_FALSE(right(shifted)) << what << ", carried " << off.norm() << " mm off: " << text(shifted);

		// One voxel of its value in the hole, four voxels beyond its surface along one of the axes.
		Eigen::Vector3d at = (smallMotion * centre.homogeneous()).head<3>();
		const int axis = trial % 3;
		at[axis] += (trial % 4 < 2 ? 1.0 : -1.0) * (half.maxCoeff() + 4.0);
		Voxels stray = written;
		stray.values[static_cast<std::size_t>(stray.indexOf(at))] = values[1];
		const WrittenCheck strayCheck = checkWritten(truth, stray, band);
		EXPECT_GT(strayCheck.misplaced[0] + strayCheck.misplaced[1], 0) << what << ", a voxel of its value written " << half.maxCoeff() + 4.0 << " mm from its centre: " << text(strayCheck);
	}
}

// An image read trilinearly shows a part of a structure a voxel thin only blended: a single voxel
// of content, moved by part of a voxel, shows as a share of it mixed with what lies about it on
// every voxel it lands between, and a plate one voxel thick shows its faint edge on both its sides,
// where no probe a band away lands in it. Such a value is the image read through the structure's
// motion and counts for its place by its share, whichever structure's value it lies nearest.
// Seeded sizes, tilts and shifts of a single voxel nested in a box's content and of a plate in the
// open beside another box, whose value lies nearer the faint edge than the plate's:
// written right, both pass; carried off by a voxel and a half, or lost (the hole's nothing
// written in its place), they are caught.
TEST(ExplorerVerdict, ContentAVoxelThinShowsByTheShareItsMotionReads)
{
	const double band = 1.5, outer = 14.0, tolerance = 0.25;
	// A single voxel lies in a box's content; a plate in the open, a small box 10 mm below it.
	bool plate = false;
	const Lattice fine = halfLattice();
	const auto inHollow = [&](const Eigen::Vector3d& x) { return plate ? (x - Eigen::Vector3d(0, 0, -10)).cwiseAbs().maxCoeff() < 2.0 : x.cwiseAbs().maxCoeff() < outer; };
	// The other box's value lies nearer the faint edge than the small one's own.
	const std::vector<double> values{60, 180};

	std::mt19937 engine(20261217);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	for (int trial = 0; trial < 8; ++trial)
	{
		plate = trial % 2 == 1;
		// One voxel about the centre, or a plate of 3 to 4 mm a side one voxel thick about z = 0.
		const Eigen::Vector3d centre = Eigen::Vector3d(0.5, 0.5, 0.5) + 0.05 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine));
		const Eigen::Vector3d half = plate ? Eigen::Vector3d(3.5 + 0.5 * unit(engine), 3.5 + 0.5 * unit(engine), 0.35 + 0.05 * unit(engine)) : Eigen::Vector3d::Constant(0.35 + 0.05 * unit(engine));
		const Eigen::Vector3d shift(0.4 * unit(engine), 0.4 * unit(engine), 0.3 + 0.15 * unit(engine));
		const Eigen::Matrix4d hollowMotion = similarity(TestSupport::randomDirection(engine), 2.0 * unit(engine), Eigen::Vector3d::Zero(), 0.3 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine)));
		const Eigen::Matrix4d smallMotion = similarity(TestSupport::randomDirection(engine), 4.0 * unit(engine), centre, shift);
		const auto inSmall = [&](const Eigen::Vector3d& x) { return ((x - centre).cwiseAbs().array() < half.array()).all(); };

		const TwoDrawn drawn = drawTwo(fine, values, inHollow, inSmall);
		const Voxels& rest = drawn.rest;
		const int voxels = drawn.secondVoxels;
		const std::string what = "trial " + std::to_string(trial) + (plate ? ", a plate" : ", a voxel") + " of " + std::to_string(voxels) + " voxels";
		ASSERT_GT(voxels, 0) << what;
		const WarpTruth truth = drawn.truth(fine, values, {hollowMotion, smallMotion}, false);

		// The small one's content carried by `carried` within two voxels of it, the rest of the
		// image by the hollow box's motion; `lost`: the small one's content read as the hole's.
		Voxels without = rest;
		for (std::size_t k = 0; k < without.values.size(); ++k)
			if (drawn.inside[1][k])
				without.values[k] = 0.0;
		const auto warp = [&](const Eigen::Matrix4d& carried, bool lost) {
			Voxels out = lattice();
			for (std::int64_t k = 0; k < out.count(); ++k)
			{
				const Eigen::Vector3d p = out.world(k);
				const Eigen::Vector3d fromSmall = (carried.inverse() * p.homogeneous()).head<3>();
				const bool near = ((fromSmall - centre).cwiseAbs().array() < (half.array() + 2.0)).all();
				out.values[static_cast<std::size_t>(k)] = readAtRest(lost ? without : rest, near ? fromSmall : Eigen::Vector3d((hollowMotion.inverse() * p.homogeneous()).head<3>()));
			}
			return out;
		};
		const auto right = [&](const WrittenCheck& c) { return c.misplaced[0] + c.misplaced[1] == 0 && c.shift[0] <= tolerance && c.shift[1] <= tolerance; };
		const auto text = [](const WrittenCheck& c) { return "misplaced " + std::to_string(c.misplaced[0] + c.misplaced[1]) + ", off " + std::to_string(c.shift[0]) + " and " + std::to_string(c.shift[1]); };

		const WrittenCheck check = checkWritten(truth, warp(smallMotion, false), band);
		EXPECT_TRUE(right(check)) << what << ": " << text(check);
		const Eigen::Vector3d off = 1.5 * TestSupport::randomDirection(engine);
		const WrittenCheck shifted = checkWritten(truth, warp(similarity({1, 0, 0}, 0, Eigen::Vector3d::Zero(), off) * smallMotion, false), band);
		EXPECT_FALSE(right(shifted)) << what << ", carried " << off.norm() << " mm off: " << text(shifted);
		const WrittenCheck lost = checkWritten(truth, warp(smallMotion, true), band);
		EXPECT_FALSE(right(lost)) << what << ", lost: " << text(lost);
	}
}

// The warp's region of a structure held by a label alone is its labelled voxels, to a cell of the
// field's grid, not the half voxel about them: content of a plate that passes out of one coarse
// label voxel lies in the gap there, and the gap's flow may read it (a voxel's read of it within
// half a label voxel beyond the voxel's faces shows as the gap's content). Still caught: the
// gap's flow reading content the label holds, or reading the gap brighter than the image.
TEST(ExplorerVerdict, TheGapsFlowMayReadContentBeyondALabelsVoxels)
{
	const double band = 1.5;
	// A plate a voxel thick about the layer z = 0.5, its label one voxel of 4 mm about its middle,
	// turned about z.
	TwoBoxes scene({{{0.0, 0.0, 0.5}, {6.0, 6.0, 0.45}}}, {60}, {Eigen::Matrix4d::Identity()});
	scene.labels = false;
	std::mt19937_64 engine(20261219);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	for (int trial = 0; trial < 6; ++trial)
	{
		const std::string what = "trial " + std::to_string(trial);
		const Eigen::Vector3d middle(unit(engine) - 0.5, unit(engine) - 0.5, 0.5);
		const Eigen::Matrix3d turn = Eigen::AngleAxisd((10 + 70 * unit(engine)) * kDegree, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		Voxels label;
		label.size = Eigen::Vector3i::Ones();
		label.pixelToWorld = Eigen::Matrix4d::Identity();
		label.pixelToWorld.topLeftCorner<3, 3>() = 4.0 * turn;
		label.pixelToWorld.topRightCorner<3, 1>() = middle;
		label.values = {1.0};
		const std::vector<std::uint8_t> labelled = labelledInside(label, scene.rest, false), widened = labelledInside(label, scene.rest, true);
		// The gap's flow: a small shift, within the band of the plate's motion.
		const Eigen::Vector3d shift = 0.3 * Eigen::Vector3d(unit(engine), unit(engine), 0.0);
		const auto source = [shift](const Eigen::Vector3d& p) { return Eigen::Vector3d(p + shift); };
		WarpTruth truth = scene.truth();
		truth.setGapSources({labelled}, source, band);
		const auto readAt = [&](const Eigen::Vector3d& x) { return scene.rest.values[static_cast<std::size_t>(scene.rest.indexOf(x))]; };
		// Voxels of the plate whose source lies a millimetre or more beyond the label's voxel and
		// within its half voxel; and ones whose source lies inside it.
		int beyond = 0, inside = 0;
		for (std::int64_t k = 0; k < scene.rest.count(); ++k)
		{
			const Eigen::Vector3d p = scene.rest.world(k);
			const Eigen::Vector3d x = source(p);
			const Eigen::Vector3d local = turn.transpose() * (x - middle) / 4.0;
			const double out = local.head<2>().cwiseAbs().maxCoeff();
			if (std::abs(x.z() - 0.5) > 0.05 || readAt(p) != 60.0)
				continue;
			const std::int64_t at = scene.rest.indexOf(x);
			if (out > 0.75 && out < 0.95 && widened[static_cast<std::size_t>(at)] && !labelled[static_cast<std::size_t>(at)])
			{
				++beyond;
				// The flow reads the plate's value in full there, on a layer of whole voxels.
				EXPECT_TRUE(truth.showsGapContent(p, 60.0)) << what << ", read beyond the label at " << x.transpose();
				EXPECT_FALSE(truth.showsGapContent(p, 120.0)) << what << ", the gap written brighter at " << x.transpose();
			}
			else if (out < 0.3)
			{
				++inside;
				EXPECT_FALSE(truth.showsGapContent(p, 60.0)) << what << ", content the label holds read by the gap's flow at " << x.transpose();
			}
		}
		EXPECT_GT(beyond, 0) << what;
		EXPECT_GT(inside, 0) << what;
	}
}

// Structures held by label images of their own leave what their labels do not hold to the gap
// between the regions the warp moves, and the gap's flow carries it. A plate a voxel thick beside
// a box, its labels holding only one half of it, moved 6 mm off its place while the box barely
// moves, over seeded shapes, motions and blends of the gap's flow: the right warp moves the
// labelled half with the plate, and the gap's flow, a blend of the two motions that reads nothing
// of the labelled half, carries the other half with it. That passes, where the plate's motion
// alone counts the other half misplaced. Still caught: the gap's flow reading the labelled half
// where it was (content copied), a flow that stands off every blend of the motions by twice the
// band, and the gap's voxels written brighter than the image it reads.
TEST(ExplorerVerdict, ContentItsLabelsDoNotHoldIsCarriedByTheGapsFlow)
{
	const double band = 1.5, tolerance = 0.25;
	const Lattice fine = halfLattice();
	const std::vector<double> values{60, 180};
	// Half the diagonal of label voxels of 1.2 mm: the whole plate lies within it of its surface.
	const double margin = 0.5 * std::sqrt(3.0) * 1.2;
	std::mt19937 engine(20271702);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const auto random3 = [&] { return Eigen::Vector3d(unit(engine), unit(engine), unit(engine)); };
	for (int trial = 0; trial < 3; ++trial)
	{
		const Eigen::Vector3d boxCentre = Eigen::Vector3d(-8, 0, 0) + 0.3 * random3();
		const Eigen::Vector3d plateCentre = Eigen::Vector3d(2, 0, 0.5) + Eigen::Vector3d(0.3 * unit(engine), 0.3 * unit(engine), 0.05 * unit(engine));
		const Eigen::Vector3d plateHalf(3.0 + 0.5 * unit(engine), 3.0 + 0.5 * unit(engine), 0.45);
		const auto inBox = [&](const Eigen::Vector3d& x, double grown) { return ((x - boxCentre).cwiseAbs().array() < Eigen::Array3d(3, 5, 5) + grown).all(); };
		const auto inPlate = [&](const Eigen::Vector3d& x) { return ((x - plateCentre).cwiseAbs().array() < plateHalf.array()).all(); };
		const Eigen::Matrix4d boxMotion = similarity(TestSupport::randomDirection(engine), 3.0 * unit(engine), boxCentre, 0.5 * random3());
		const Eigen::Matrix4d plateMotion = similarity(TestSupport::randomDirection(engine), 4.0 * unit(engine), plateCentre, Eigen::Vector3d(0.5 * unit(engine), 0.5 * unit(engine), 6.0 + 0.5 * unit(engine)));
		const Eigen::Matrix4d boxBack = boxMotion.inverse(), plateBack = plateMotion.inverse();
		// The plate's weight in the gap's flow on the plate's side of the gap; about the box, the
		// flow follows the box.
		const double blend = 0.2 + 0.05 * unit(engine);
		const TwoDrawn drawn = drawTwo(fine, values, [&](const Eigen::Vector3d& x) { return inBox(x, 0.0); }, inPlate);
		const Voxels& rest = drawn.rest;
		std::vector<std::vector<std::uint8_t>> held{drawn.inside[0], std::vector<std::uint8_t>(rest.values.size(), 0)};
		for (std::int64_t k = 0; k < rest.count(); ++k)
			held[1][static_cast<std::size_t>(k)] = inPlate(rest.world(k)) && rest.world(k).x() > plateCentre.x();
		// The lattice's voxels are the world's millimetres from its first one (kept apart from
		// the general reads: this is asked of every voxel in every trial).
		const Eigen::Vector3d origin = rest.world(0);
		const auto voxelAt = [&](const Eigen::Vector3i& v) -> std::int64_t {
			return (v.array() < 0).any() || (v.array() >= kSide).any() ? -1 : (static_cast<std::int64_t>(v.z()) * kSide + v.y()) * kSide + v.x();
		};
		const auto heldAt = [&](std::size_t i, const Eigen::Vector3d& x) {
			const std::int64_t k = voxelAt((x - origin).array().round().cast<int>());
			return k >= 0 && held[i][static_cast<std::size_t>(k)];
		};
		// The trilinear read at x, and whether it weighs in a voxel the plate's labels hold.
		const auto read = [&](const Eigen::Vector3d& x, bool& weighsHeld) {
			const Eigen::Vector3d q = x - origin;
			const Eigen::Vector3i low = q.array().floor().cast<int>();
			double sum = 0.0;
			weighsHeld = false;
			for (int corner = 0; corner < 8; ++corner)
			{
				const Eigen::Vector3i c = low + Eigen::Vector3i(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
				const std::int64_t k = voxelAt(c);
				if (k < 0)
					continue;
				sum += (Eigen::Vector3d::Ones() - (q - c.cast<double>()).cwiseAbs()).cwiseMax(0.0).prod() * rest.values[static_cast<std::size_t>(k)];
				weighsHeld = weighsHeld || held[1][static_cast<std::size_t>(k)];
			}
			return sum;
		};
		// Where the gap's flow takes p from, off the blend by `off`.
		const auto sourceOf = [&](const Eigen::Vector3d& off) {
			return std::function<Eigen::Vector3d(const Eigen::Vector3d&)>([=](const Eigen::Vector3d& p) {
				const double w = p.x() < -2.0 ? 0.0 : blend;
				return Eigen::Vector3d((1.0 - w) * (boxBack * p.homogeneous()).head<3>() + w * (plateBack * p.homogeneous()).head<3>() + off);
			});
		};
		const auto truthOf = [&](const std::function<Eigen::Vector3d(const Eigen::Vector3d&)>& source) {
			WarpTruth truth(rest, values, drawn.inside, {boxMotion, plateMotion}, false);
			truth.setSurfaces(fine, drawn.fineInside, {0.0, margin});
			if (source)
				truth.setGapSources(held, source, band);
			return truth;
		};
		// The labelled half moved with the plate, the box with its own motion, the gap read where
		// `source` takes it from: nothing where that read weighs in the labelled half, unless it
		// `copies` it; a read that shows any content written as the plate's whole value where
		// `bright`.
		const auto warp = [&](const std::function<Eigen::Vector3d(const Eigen::Vector3d&)>& source, bool copies, bool bright) {
			Voxels out = lattice();
			for (std::int64_t k = 0; k < out.count(); ++k)
			{
				const Eigen::Vector3d p = out.world(k);
				const Eigen::Vector3d fromPlate = (plateBack * p.homogeneous()).head<3>(), fromBox = (boxBack * p.homogeneous()).head<3>();
				double v = 0.0;
				bool weighsHeld = false;
				if (heldAt(1, fromPlate))
					v = read(fromPlate, weighsHeld);
				else if (inBox(fromBox, 1.0))
					v = read(fromBox, weighsHeld);
				else
				{
					v = read(source(p), weighsHeld);
					if (weighsHeld && !copies)
						v = 0.0;
					if (bright && v > 1.0)
						v = values[1];
				}
				out.values[static_cast<std::size_t>(k)] = v;
			}
			return out;
		};
		const auto right = [&](const WrittenCheck& c) { return c.misplaced[0] + c.misplaced[1] == 0 && c.shift[0] <= tolerance && c.shift[1] <= tolerance; };
		const auto text = [](const WrittenCheck& c) { return "misplaced " + std::to_string(c.misplaced[0]) + " and " + std::to_string(c.misplaced[1]) + ", off " + std::to_string(c.shift[0]) + " and " + std::to_string(c.shift[1]); };
		const std::string what = "trial " + std::to_string(trial) + ", the gap's flow " + std::to_string(blend) + " of the plate's motion";

		const auto source = sourceOf(Eigen::Vector3d::Zero());
		const Voxels written = warp(source, false, false);
		const WrittenCheck check = checkWritten(truthOf(source), written, band);
		EXPECT_TRUE(right(check)) << what << ": " << text(check);
		const WrittenCheck byMotion = checkWritten(truthOf(nullptr), written, band);
		EXPECT_GT(byMotion.misplaced[0] + byMotion.misplaced[1], 0) << what << ": judged by the plate's motion alone, the half its labels leave to the gap is misplaced";
		const WrittenCheck copied = checkWritten(truthOf(source), warp(source, true, false), band);
		EXPECT_GT(copied.misplaced[0] + copied.misplaced[1], 0) << what << ", the labelled half copied where it was: " << text(copied);
		const auto off = sourceOf(Eigen::Vector3d(0, 2.0 * band, 0));
		const WrittenCheck offHull = checkWritten(truthOf(off), warp(off, false, false), band);
		EXPECT_GT(offHull.misplaced[0] + offHull.misplaced[1], 0) << what << ", the gap read " << 2.0 * band << " mm off every blend: " << text(offHull);
		const WrittenCheck brighter = checkWritten(truthOf(source), warp(source, false, true), band);
		EXPECT_GT(brighter.misplaced[0] + brighter.misplaced[1], 0) << what << ", the gap written brighter than it reads: " << text(brighter);
	}
}

// A writer that interpolates reads about the point a structure's motion takes p from, and a field
// within its tolerance of that motion reads about a point that near it: just short of the face
// between two structures' contents, the read there may weigh in, by a share as small as the
// tolerance, a voxel beyond all the ones about the source itself. Seeded shifts: such a read is
// allowed where that tolerance is given, and not without it; a read a third of a voxel over,
// beyond the tolerance, is still refused.
TEST(ExplorerVerdict, AnInterpolatedReadMayStandOffItsSourceByTheFieldsTolerance)
{
	const double slack = 0.05;
	const std::vector<double> values{60, 120};
	const Lattice fine = halfLattice();
	// The first holds the voxels whose centres lie below x = 0, the second those above.
	const TwoDrawn drawn = drawTwo(
		fine, values, [](const Eigen::Vector3d& x) { return x.x() < 0.0 && (x.cwiseAbs().array() < 8.0).all(); },
		[](const Eigen::Vector3d& x) { return x.x() > 0.0 && (x.cwiseAbs().array() < 8.0).all(); });
	const auto read = [&](const Eigen::Vector3d& x) { return readAtRest(drawn.rest, x); };
	std::mt19937 engine(52361);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	for (int trial = 0; trial < 16; ++trial)
	{
		const Eigen::Matrix4d motion = similarity(Eigen::Vector3d::UnitX(), 0, Eigen::Vector3d::Zero(), Eigen::Vector3d(unit(engine), 3.0 * unit(engine), 3.0 * unit(engine)));
		const WarpTruth truth(drawn.rest, values, drawn.inside, {motion, motion}, false);
		// The source: just short of the centre of the last voxel of the first's content along x,
		// whose read weighs in none of the second's.
		const Eigen::Vector3d source(-0.5 - 0.04 * std::abs(unit(engine)) - 1e-3, 2.0 * unit(engine), 2.0 * unit(engine));
		const Eigen::Vector3d p = (motion * source.homogeneous()).head<3>();
		SCOPED_TRACE(::testing::Message() << "trial " << trial << ": source (" << source.transpose() << ")");
		const auto allowed = [&](double v, double tolerance) {
			std::vector<double> out;
			truth.allowed(p, out);
			truth.readAtSources(p, out, tolerance);
			return truth.accepts(out, v);
		};
		ASSERT_NEAR(read(source), values[0], 1e-9);
		const double near = read(source + Eigen::Vector3d(slack, 0, 0));
		ASSERT_GT(near, values[0] + 0.5);
		EXPECT_TRUE(allowed(near, slack));
		EXPECT_FALSE(allowed(near, 0.0));
		EXPECT_FALSE(allowed(read(source + Eigen::Vector3d(0.3, 0, 0)), slack));
	}
}

// The gap's flow follows the structures' paths, each map turning steadily about the middle of its
// structure's inside as moved, one path part of the way and another the rest as their weights
// change: where two structures turn far apart, it ends well off the points between the ends of
// their maps. Seeded turns of 100 to 170 degrees about z against small ones: a gap read where the
// flow ends after switching from one path to the other at any point is the gap's content; read
// twice the band off every such end (along z, which no path leaves), it is not.
TEST(ExplorerVerdict, TheGapsFlowMayEndWhereItSwitchesFromOneTurningPathToAnother)
{
	const double band = 1.5;
	const std::vector<double> values{60, 180};
	const Eigen::Vector3d centreA(-8, 0, 0), centreB(6, 0, 0);
	const Lattice fine = halfLattice();
	const TwoDrawn drawn = drawTwo(
		fine, values, [&](const Eigen::Vector3d& x) { return ((x - centreA).cwiseAbs().array() < Eigen::Array3d(3, 5, 5)).all(); },
		[&](const Eigen::Vector3d& x) { return ((x - centreB).cwiseAbs().array() < Eigen::Array3d(3, 4, 4)).all(); });
	const Voxels& rest = drawn.rest;
	const std::vector<std::vector<std::uint8_t>> held(2, std::vector<std::uint8_t>(rest.values.size(), 0));
	const Eigen::Vector3d z = Eigen::Vector3d::UnitZ();
	const auto read = [&](const Eigen::Vector3d& x) { return readAtRest(rest, x); };
	std::mt19937 engine(4471);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	int beyondEnds = 0;
	for (int trial = 0; trial < 12; ++trial)
	{
		const double far = (trial % 2 ? -1.0 : 1.0) * (100.0 + 70.0 * std::abs(unit(engine)));
		const std::vector<Eigen::Matrix4d> motions{similarity(z, 5.0 * unit(engine), centreA, Eigen::Vector3d(unit(engine), unit(engine), 0)),
			similarity(z, far, centreB, Eigen::Vector3d(unit(engine), unit(engine), 0))};
		// Each map (moved -> rest) up to t along its path, about the middle of its inside as moved.
		const auto upTo = [&](std::size_t i, double t) {
			const Eigen::Matrix4d m = motions[i].inverse();
			const Eigen::Vector3d c = (motions[i] * (i == 0 ? centreA : centreB).homogeneous()).head<3>();
			const Eigen::Matrix3d linear = Eigen::AngleAxisd(t * Eigen::AngleAxisd(Eigen::Matrix3d(m.topLeftCorner<3, 3>())).angle(),
				Eigen::AngleAxisd(Eigen::Matrix3d(m.topLeftCorner<3, 3>())).axis()).toRotationMatrix();
			Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
			out.topLeftCorner<3, 3>() = linear;
			out.topRightCorner<3, 1>() = c + t * ((m * c.homogeneous()).head<3>() - c) - linear * c;
			return out;
		};
		const std::size_t first = static_cast<std::size_t>(trial / 2 % 2);
		const double t = 0.2 + 0.6 * std::abs(unit(engine));
		const auto switched = [=](const Eigen::Vector3d& p) {
			return Eigen::Vector3d((motions[1 - first].inverse() * upTo(1 - first, t).inverse() * upTo(first, t) * p.homogeneous()).head<3>());
		};
		SCOPED_TRACE(::testing::Message() << "trial " << trial << ": turned " << far << " degrees, switching paths at " << t);
		for (const double off : {0.0, 2.0 * band})
		{
			WarpTruth truth(rest, values, drawn.inside, motions, false);
			truth.setGapSources(held, [=](const Eigen::Vector3d& p) { return Eigen::Vector3d(switched(p) + off * z); }, band);
			for (int k = 0; k < 20; ++k)
			{
				const Eigen::Vector3d p(-3.0 + 4.0 * unit(engine), 6.0 * unit(engine), 3.0 * unit(engine));
				const Eigen::Vector3d x = switched(p) + off * z;
				const Eigen::Vector3d a = (motions[0].inverse() * p.homogeneous()).head<3>(), b = (motions[1].inverse() * p.homogeneous()).head<3>();
				const double along = std::clamp((x - a).dot(b - a) / (b - a).squaredNorm(), 0.0, 1.0);
				beyondEnds += off == 0.0 && (x - a - along * (b - a)).norm() > band;
				EXPECT_EQ(truth.showsGapContent(p, read(x)), off == 0.0) << "at (" << p.transpose() << ")";
			}
		}
	}
	// Most of them end beyond the band about the points between the maps' ends.
	EXPECT_GT(beyondEnds, 100);
}

// Structures held by label images of their own leave to the warp only what their labels hold: a
// sliver of a nested box's content along one face that its labels, widened, miss is, to the warp,
// the content of the box about it. The nested box moves far off; in the place it left, the flow
// inside the outer one reads, from deep in that place, beside that face, where the sliver lies,
// and blends it in with the outer content: the gap's content as the labels give it. Where the
// nested box's labels hold the sliver, the same reads are a trace of its content where its motion
// brings none, and caught; so is its content left whole in its old place. Seeded boxes, slivers
// and motions.
TEST(ExplorerVerdict, ThePlaceANestedStructureLeftMayShowTheContentItsLabelsMiss)
{
	const double band = 1.0;
	const std::vector<double> values{60, 120};
	const Lattice fine = halfLattice();
	std::mt19937 engine(20261218);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const auto misplaced = [](const WrittenCheck& c) { return c.misplaced[0] + c.misplaced[1]; };
	for (int trial = 0; trial < 6; ++trial)
	{
		const Eigen::Vector3d outerHalf = Eigen::Vector3d::Constant(10.0);
		const Eigen::Vector3d half = Eigen::Vector3d(3.5, 3.5, 3.5) + 0.4 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine));
		const Eigen::Vector3d centre(unit(engine), unit(engine), unit(engine));
		const auto inOuter = [&](const Eigen::Vector3d& x) { return (x.cwiseAbs().array() < outerHalf.array()).all(); };
		const auto inInner = [&](const Eigen::Vector3d& x) { return ((x - centre).cwiseAbs().array() < half.array()).all(); };
		const TwoDrawn drawn = drawTwo(fine, values, inOuter, inInner);
		// The labels: the outer box's over its inside, the inner one's but for its outermost one or
		// two layers of voxels along +x.
		const int sliver = 1 + trial % 2;
		double face = -1e9;
		for (std::int64_t k = 0; k < drawn.rest.count(); ++k)
			if (drawn.inside[1][static_cast<std::size_t>(k)])
				face = std::max(face, drawn.rest.world(k).x());
		std::vector<std::vector<std::uint8_t>> held = drawn.inside, holdingAll = drawn.inside;
		for (std::int64_t k = 0; k < drawn.rest.count(); ++k)
			if (drawn.rest.world(k).x() > face - sliver + 0.5)
				held[1][static_cast<std::size_t>(k)] = 0;
		// The inner box moves 11 to 13 mm along -x. In its old place the flow reads 3.4 mm further
		// along +x, between the point and where the inner one's motion takes it from: from the
		// layer three voxels in from its +x face, four tenths of a voxel past that face.
		const Eigen::Matrix4d away = similarity(Eigen::Vector3d::UnitZ(), 3.0 * unit(engine), centre, Eigen::Vector3d(-12.0 + unit(engine), 0.0, 0.0));
		const std::vector<Eigen::Matrix4d> motions{Eigen::Matrix4d::Identity(), away};
		const auto source = [](const Eigen::Vector3d& p) { return Eigen::Vector3d(p + Eigen::Vector3d(3.4, 0.0, 0.0)); };
		// That layer, away from the box's other faces (deeper than the margin): no motion's read
		// there weighs in the sliver.
		const auto inLayer = [&](const Eigen::Vector3d& p) {
			return std::abs(p.x() - (face - 3.0)) < 1e-6 && ((p - centre).tail<2>().cwiseAbs().array() < half.tail<2>().array() - 1.5).all();
		};
		const auto truthOf = [&](const std::vector<std::vector<std::uint8_t>>& labels) {
			WarpTruth truth(drawn.rest, values, drawn.inside, motions, false);
			truth.setSurfaces(fine, drawn.fineInside, {0.5 * std::sqrt(3.0), 0.5 * std::sqrt(3.0)});
			truth.setGapSources(labels, source, band);
			return truth;
		};
		// What the warp writes: the inner box where it moved, the outer content about it and in the
		// inner one's old place, but for that layer, where it writes the read where the flow ends
		// (or, `leftWhole`, the inner one's content in all its old place).
		int blended = 0;
		const auto warp = [&](bool leftWhole) {
			Voxels out = lattice();
			const Eigen::Matrix4d back = away.inverse();
			for (std::int64_t k = 0; k < out.count(); ++k)
			{
				const Eigen::Vector3d p = out.world(k);
				double v = 0.0;
				if (inInner((back * p.homogeneous()).head<3>()))
					v = values[1];
				else if (inInner(p) && leftWhole)
					v = values[1];
				else if (inInner(p) && inLayer(p))
				{
					v = readAtRest(drawn.rest, source(p));
					blended += v > values[0] + 0.5;
				}
				else if (inOuter(p))
					v = values[0];
				out.values[static_cast<std::size_t>(k)] = v;
			}
			return out;
		};
		const Eigen::Vector3d moved = away.topRightCorner<3, 1>();
		SCOPED_TRACE(::testing::Message() << "trial " << trial << ": a sliver of " << sliver << " voxels, the inner box moved by (" << moved.transpose() << ")");
		const Voxels flowed = warp(false);
		ASSERT_GT(blended, 0);
		const WrittenCheck right = checkWritten(truthOf(held), flowed, band);
		EXPECT_EQ(misplaced(right), 0) << blended << " voxels blend in the sliver";
		EXPECT_GT(misplaced(checkWritten(truthOf(holdingAll), flowed, band)), 0) << "the sliver held by the inner box's labels";
		EXPECT_GT(misplaced(checkWritten(truthOf(held), warp(true), band)), 0) << "the inner box's content left in its old place";
	}
}

// An image scaled by its motion, read trilinearly: a voxel of content at rest shows, faintly, as
// far as a voxel about it reaches, and the motion stretches that reach by its scale; where the
// field in the gap stands off the motion by less than the band, the faint edge lands up to the
// band further out, beyond the nearest voxels about the points a band away. Seeded boxes, values,
// scales from 0.5 to 2, turns and offsets: the right warp, its gap pulled off by up to 0.9 of the
// band, passes. Still caught: a voxel of the value, whole or faint, written a voxel and a half
// (scaled) beyond the band about the read's reach; a faint voxel written brighter than the motion
// shows anywhere within the band; the content left where it was.
TEST(ExplorerVerdict, AScaledInterpolatedImageShowsItsFaintEdgeAsFarAsItsReadReaches)
{
	const double band = 1.5;
	std::mt19937 engine(2027937);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const std::vector<double> valuesDrawn = {60.0, 120.0, 180.0};
	int beyondNearest = 0, brighter = 0;
	for (int trial = 0; trial < 8; ++trial)
	{
		const double scale = 1.25 + 0.75 * unit(engine);
		const double value = valuesDrawn[static_cast<std::size_t>(engine() % valuesDrawn.size())];
		const Eigen::Vector3d half = Eigen::Vector3d::Constant(1.4) + 0.4 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine));
		const Eigen::Vector3d restCentre = Eigen::Vector3d(-7.0, 0.0, 0.0) + Eigen::Vector3d(unit(engine), unit(engine), unit(engine));
		const Eigen::Vector3d movedCentre = Eigen::Vector3d(6.0, 0.0, 0.0) + Eigen::Vector3d(unit(engine), unit(engine), unit(engine));
		const Eigen::Matrix4d motion = similarity(TestSupport::randomDirection(engine), 90.0 * unit(engine), restCentre, movedCentre - restCentre, scale);
		TwoBoxes box({{restCentre, half}}, {value}, {motion});
		box.labels = false;
		const WarpTruth truth = box.truth();
		const std::string what = "trial " + std::to_string(trial) + ", value " + std::to_string(value) + ", scaled " + std::to_string(scale);
		const Eigen::Matrix4d back = motion.inverse();
		// How far, as moved, p lies from where a trilinear read through the motion shows any of
		// the content: the cells of a voxel on every side of each content voxel at rest.
		std::vector<Eigen::Vector3d> content;
		for (std::int64_t k = 0; k < box.rest.count(); ++k)
			if (box.rest.values[static_cast<std::size_t>(k)] == value)
				content.push_back(box.rest.world(k));
		const auto fromReach = [&](const Eigen::Vector3d& p) {
			const Eigen::Vector3d q = (back * p.homogeneous()).head<3>();
			double nearest = 1e300;
			for (const Eigen::Vector3d& c : content)
				nearest = std::min(nearest, ((q - c).cwiseAbs() - Eigen::Vector3d::Ones()).cwiseMax(0.0).norm());
			return scale * nearest;
		};
		// Outside the box as moved, the field pulls p from a point up to 0.9 of the band off, the
		// offset turning smoothly with p.
		const Eigen::Vector3d wave = TestSupport::randomDirection(engine);
		const auto offset = [&](const Eigen::Vector3d& p) {
			return Eigen::Vector3d(0.9 * band * Eigen::Vector3d(std::sin(0.7 * p.dot(wave)), std::cos(0.5 * p.y() + 0.3 * p.z()), std::sin(0.4 * p.x() - 0.6 * p.z())).normalized());
		};
		const auto insideMoved = [&](const Eigen::Vector3d& p) { return (((back * p.homogeneous()).head<3>() - restCentre).cwiseAbs().array() <= half.array()).all(); };
		const auto write = [&](const Eigen::Matrix4d& carried) {
			Voxels out = lattice();
			const Eigen::Matrix4d pull = box.rest.pixelToWorld.inverse() * carried.inverse();
			for (std::int64_t k = 0; k < out.count(); ++k)
			{
				const Eigen::Vector3d p = out.world(k);
				const Eigen::Vector3d pulled = insideMoved(p) ? p : Eigen::Vector3d(p + offset(p));
				out.values[static_cast<std::size_t>(k)] = box.trilinear(0, (pull * pulled.homogeneous()).head<3>());
			}
			return out;
		};
		const Voxels written = write(motion);
		const WrittenCheck check = checkWritten(truth, written, band);
		EXPECT_EQ(check.misplaced[0], 0) << what << ": " << check.misplaced[0] << " misplaced";
		// The faint voxels that the nearest voxels about where the motion takes p, or the points a
		// band from it along the image's axes, do not explain; and of those, where nothing arrives,
		// one written brighter than the motion shows within the band.
		std::vector<double> allowed;
		for (std::int64_t k = 0; k < written.count(); ++k)
		{
			const double v = written.values[static_cast<std::size_t>(k)];
			if (v <= 0.5)
				continue;
			const Eigen::Vector3d p = written.world(k);
			allowed.clear();
			truth.allowed(p, allowed);
			truth.readAtSources(p, allowed);
			for (int c = 0; c < 27; ++c)
				truth.allowed(p + band * Eigen::Vector3d(c % 3 - 1, (c / 3) % 3 - 1, c / 9 - 1), allowed);
			if (truth.accepts(allowed, v))
				continue;
			++beyondNearest;
			const double shown = value * truth.largestShareWithin(0, p, band);
			if (truth.arriving(p).empty() && shown < value - 10.0 && brighter < 8)
			{
				Voxels bright = written;
				bright.values[static_cast<std::size_t>(k)] = shown + 5.0;
				EXPECT_GT(checkWritten(truth, bright, band).misplaced[0], 0) << what << ", " << v << " at " << p.transpose() << " written " << shown + 5.0;
				++brighter;
			}
		}
		// A voxel a voxel and a half, scaled, beyond the band about the read's reach, along a seeded
		// direction from the box as moved: its whole value, or a tenth of it.
		std::int64_t at = -1;
		for (int attempt = 0; attempt < 40 && at < 0; ++attempt)
		{
			const Eigen::Vector3d u = TestSupport::randomDirection(engine);
			for (double t = 0.0; t < 30.0; t += 0.25)
			{
				const std::int64_t k = written.indexOf(movedCentre + t * u);
				if (k < 0)
					break;
				if (fromReach(written.world(k)) >= band + 1.5 * scale)
				{
					at = k;
					break;
				}
			}
		}
		ASSERT_GE(at, 0) << what;
		for (double part : {1.0, 0.1})
		{
			Voxels stray = written;
			stray.values[static_cast<std::size_t>(at)] = part * value;
			EXPECT_GT(checkWritten(truth, stray, band).misplaced[0], 0) << what << ", " << part * value << " written at " << written.world(at).transpose() << ", "
																		<< fromReach(written.world(at)) << " mm from the read's reach";
		}
		// The content left where it was, read as the image at rest.
		EXPECT_GT(checkWritten(truth, write(Eigen::Matrix4d::Identity()), band).misplaced[0], 0) << what << ", the content left where it was";
	}
	EXPECT_GT(beyondNearest, 0) << "the fixture shows faint voxels beyond the nearest voxels' reach";
	EXPECT_GT(brighter, 0) << "the fixture shows such faint voxels where nothing arrives";
}

// ---------------------------------------------------------------------------------------------
// Results that a verdict holding only the mean, the frame's turn and scale and a written image's
// centroid let pass, made up for it: each is caught, and the result right up to the tolerances
// still passes.

// Points spread over a sphere of this radius about the centre (a spiral of n points).
Eigen::Matrix3Xd spherePoints(int n, double radius, const Eigen::Vector3d& centre)
{
	Eigen::Matrix3Xd p(3, n);
	const double golden = 3.14159265358979323846 * (3.0 - std::sqrt(5.0));
	for (int k = 0; k < n; ++k)
	{
		const double z = 1.0 - 2.0 * (k + 0.5) / n, r = std::sqrt(1.0 - z * z);
		p.col(k) = centre + radius * Eigen::Vector3d(r * std::cos(golden * k), r * std::sin(golden * k), z);
	}
	return p;
}

Tolerance meshTolerance()
{
	Tolerance t;
	t.mm = 0.02, t.degrees = 0.02, t.scale = 2e-3;
	return t;
}

// A few points far off with the mean within its tolerance: six of 642 vertices 1.5 mm off, one of
// 80 probes of a warp's field 3 mm off, and over seeded shapes, motions and outliers. A result that
// stands within every tolerance of the pose (its shift, turn and scale each half used) passes: the
// largest distance tolerated follows from them.
TEST(ExplorerVerdict, ThePointFarthestOffIsHeldNotOnlyTheMean)
{
	const Eigen::Vector3d o = Eigen::Vector3d::Zero();
	const auto judged = [](StructureFacts f) {
		RunFacts run;
		return judge(run, {std::move(f)});
	};
	{
		StructureFacts f = structure("L1", {}, spherePoints(642, 15.0, o), similarity({1, 2, 3}, 40, o), Eigen::Matrix4d::Identity());
		f.tolerance = meshTolerance();
		for (int k = 0; k < 6; ++k)
			f.got.col(100 * k + 7) += 1.5 * Eigen::Vector3d(0, 0, 1);
		const Judgement j = judged(f);
		EXPECT_LT(j.structures[0].meanError, f.tolerance.mm) << "the mean alone lets it pass";
		EXPECT_EQ(j.verdict, Verdict::WrongInSilence) << "six of 642 vertices 1.5 mm off: " << j.why;
		EXPECT_NEAR(j.structures[0].maxError, 1.5, 1e-9);
	}
	{
		// The warp's field at 80 points deep inside: no frame, the content's pose not shown.
		StructureFacts f = structure("L1", {}, spherePoints(80, 8.0, o), Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity());
		f.tolerance.mm = 0.05;
		f.poseVisible = false;
		f.gotFrame.reset();
		f.got.col(33) += Eigen::Vector3d(3, 0, 0);
		const Judgement j = judged(f);
		EXPECT_LT(j.structures[0].meanError, f.tolerance.mm);
		EXPECT_EQ(j.verdict, Verdict::WrongInSilence) << "one probe 3 mm off: " << j.why;
	}
	std::mt19937 engine(8102);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	for (int trial = 0; trial < 40; ++trial)
	{
		const double radius = 3.0 + 40.0 * unit(engine);
		const int n = 200 + static_cast<int>(800 * unit(engine));
		const Eigen::Vector3d centre = 20.0 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine));
		const Eigen::Matrix4d motion = similarity(TestSupport::randomDirection(engine), 180.0 * unit(engine), centre, 10.0 * TestSupport::randomDirection(engine));
		const Tolerance t = trial % 2 ? meshTolerance() : Tolerance{};
		// Within the tolerances: shifted, turned and scaled by half of each at most, and so little
		// that the mean stays within its own.
		const double lever = 0.3 * t.mm / radius;
		const Eigen::Matrix4d near = similarity(TestSupport::randomDirection(engine), std::min(0.5 * t.degrees, lever / kDegree), centre, 0.3 * t.mm * TestSupport::randomDirection(engine),
			1.0 + std::min(0.5 * t.scale, lever));
		StructureFacts right = structure("L1", {}, spherePoints(n, radius, centre), motion, near);
		right.tolerance = t;
		const Judgement fine = judged(right);
		EXPECT_EQ(fine.verdict, Verdict::CameBack) << "trial " << trial << ", within every tolerance: " << fine.why;
		// Outliers beyond the largest distance tolerated, few enough that the mean stays within
		// its tolerance.
		StructureFacts off = structure("L1", {}, spherePoints(n, radius, centre), motion, Eigen::Matrix4d::Identity());
		off.tolerance = t;
		// The largest distance a result within the tolerances gives: twice the mean's (the frame's
		// origin), and what the turn and the scale move the sphere's points, about its centre.
		const double largest = 2.0 * t.mm + radius * (t.degrees * kDegree + t.scale);
		const int count = 1 + static_cast<int>(5 * unit(engine));
		const double far = std::min(largest * (1.5 + 10.0 * unit(engine)), 0.9 * t.mm * n / count);
		ASSERT_GT(far, largest) << "trial " << trial;
		for (int k = 0; k < count; ++k)
			off.got.col(k * (n / count)) += far * TestSupport::randomDirection(engine);
		const Judgement caught = judged(off);
		EXPECT_LE(caught.structures[0].meanError, t.mm) << "trial " << trial;
		EXPECT_EQ(caught.verdict, Verdict::WrongInSilence) << "trial " << trial << ": " << count << " points " << far << " mm off (largest tolerated " << largest << ")";
	}
}

// A frame whose linear part is no similarity: sheared by 0.05, or stretched 3 % along one axis and
// squeezed across it so that its volume stays, reads a turn of 0 degrees and a scale of 1 from
// its determinant and its trace; its scales along its axes tell. Over seeded poses and shears; a
// frame that is a similarity within the tolerances passes.
TEST(ExplorerVerdict, AFrameThatIsNoSimilarityIsCaught)
{
	const Eigen::Vector3d o = Eigen::Vector3d::Zero();
	std::mt19937 engine(2603);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	Eigen::Matrix3d shear = Eigen::Matrix3d::Identity();
	shear(0, 1) = 0.05;
	const double s = 1.03;
	const Eigen::Matrix3d stretch = Eigen::Vector3d(s, 1.0 / std::sqrt(s), 1.0 / std::sqrt(s)).asDiagonal();
	for (int trial = 0; trial < 20; ++trial)
	{
		const Eigen::Vector3d centre = 20.0 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine));
		const Eigen::Matrix4d motion = similarity(TestSupport::randomDirection(engine), 180.0 * unit(engine), centre);
		const Eigen::Matrix3d turn = Eigen::AngleAxisd(3.14159265358979323846 * unit(engine), TestSupport::randomDirection(engine)).toRotationMatrix();
		for (const auto& [what, linear] : {std::pair<const char*, Eigen::Matrix3d>{"sheared by 0.05", turn * shear * turn.transpose()},
				 {"stretched 3 %", turn * stretch * turn.transpose()}})
		{
			StructureFacts f = structure("L1", {}, spherePoints(300, 12.0, centre), motion, Eigen::Matrix4d::Identity());
			f.tolerance = meshTolerance();
			f.gotFrame->topLeftCorner<3, 3>() = linear * f.gotFrame->topLeftCorner<3, 3>();
			RunFacts run;
			const Judgement j = judge(run, {f});
			EXPECT_EQ(j.verdict, Verdict::WrongInSilence) << "trial " << trial << ", " << what << ": " << j.why;
			EXPECT_LT(j.structures[0].degrees, 1.5) << "trial " << trial << ", " << what;
			EXPECT_NEAR(j.structures[0].scale, 1.0, 1e-9) << "trial " << trial << ", " << what << ": its determinant says nothing";
			EXPECT_GT(j.structures[0].shape, 0.01) << "trial " << trial << ", " << what;
		}
		// A similarity within the tolerances: turned and scaled by half of each.
		StructureFacts right = structure("L1", {}, spherePoints(300, 12.0, centre), motion, similarity(TestSupport::randomDirection(engine), 0.01, centre, o, 1.001));
		right.tolerance = meshTolerance();
		RunFacts run;
		const Judgement j = judge(run, {right});
		EXPECT_EQ(j.verdict, Verdict::CameBack) << "trial " << trial << ": " << j.why;
		EXPECT_LT(j.structures[0].shape, 1e-9) << "trial " << trial;
	}
}

// The writer reads an image up to its box's faces, half a voxel beyond the centres of its
// outermost voxels, which hold their values out to there; beyond the faces it reads nothing. Content
// in the image's corner voxel (the sample's vertebra touches its image's sides), carried by seeded
// shifts that pull its sources into that outer half voxel: written so, no voxel is wrong.
// Still caught: a writer that holds the outermost values beyond the faces too, and one that reads
// a voxel aside.
TEST(ExplorerVerdict, AnImageIsReadUpToItsBoxsFaces)
{
	const double band = 1.5, slack = 0.05;
	std::mt19937_64 engine(20261220);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	for (int trial = 0; trial < 4; ++trial)
	{
		const std::string what = "trial " + std::to_string(trial);
		// Pulled outwards along one axis by 0.2 to 0.45 of a voxel (beyond the faces by 0.4 to 0.8
		// where `beyond`).
		const int axis = trial % 3;
		const double pull = 0.2 + 0.25 * unit(engine);
		const auto shifted = [&](double by) { return similarity({1, 0, 0}, 0, Eigen::Vector3d::Zero(), -by * Eigen::Vector3d::Unit(axis)); };
		TwoBoxes boxes({{Eigen::Vector3d::Zero(), {16, 16, 16}}}, {1}, {shifted(pull)});
		boxes.labels = false;
		// Content on the far corner's voxel alone (more about it would blend into every read the
		// band allows there).
		for (std::int64_t k = 0; k < boxes.rest.count(); ++k)
			boxes.rest.values[static_cast<std::size_t>(k)] = (boxes.rest.world(k).array() > 15.0).all() ? 100.0 : 0.0;
		const WarpTruth truth(boxes.rest, {-1.0}, boxes.inside, boxes.motions, false);
		const Eigen::Matrix4d toVoxel = boxes.rest.pixelToWorld.inverse();
		// The written image about the corner (its last 4 voxels along each axis): each voxel read
		// where `motion` takes it from, trilinearly; within the box's faces, or beyond them too
		// where `holdsBeyond`.
		const auto write = [&](const Eigen::Matrix4d& motion, bool holdsBeyond, const Eigen::Vector3d& aside) {
			Voxels out = lattice();
			out.size = Eigen::Vector3i::Constant(4);
			out.pixelToWorld.topRightCorner<3, 1>() += Eigen::Vector3d::Constant(kSide - 4);
			out.values.assign(64, 0.0);
			const Eigen::Array3d last = (boxes.rest.size.array() - 1).cast<double>();
			for (std::int64_t k = 0; k < out.count(); ++k)
			{
				const Eigen::Vector3d q = (toVoxel * motion.inverse() * out.world(k).homogeneous()).head<3>() + aside;
				if (!holdsBeyond && ((q.array() < -0.5).any() || (q.array() > last + 0.5).any()))
					continue;
				out.values[static_cast<std::size_t>(k)] = readAtRest(boxes.rest, (boxes.rest.pixelToWorld * Eigen::Vector3d(q.array().max(0.0).min(last)).homogeneous()).head<3>());
			}
			return out;
		};
		const std::vector<int> right = checkWrittenValues(truth, write(shifted(pull), false, Eigen::Vector3d::Zero()), band, slack);
		EXPECT_EQ(right[0], 0) << what << ", read up to the faces";
		const std::vector<int> beyond = checkWrittenValues(truth, write(shifted(pull + 0.35), true, Eigen::Vector3d::Zero()), band, slack);
		EXPECT_GT(beyond[0], 0) << what << ", the outermost values held beyond the faces";
		const std::vector<int> aside = checkWrittenValues(truth, write(shifted(pull), false, 2.0 * Eigen::Vector3d::Unit((axis + 1) % 3)), band, slack);
		EXPECT_GT(aside[0], 0) << what << ", read two voxels aside";
	}
}

// The sample's image is no label map and its content is not the structures' insides: a warp of it
// is judged voxel by voxel against the image the motions make of it, read trilinearly, not by where
// its content's centroid lands. Content of whole numbers (100 on a lopsided set of voxels: a bar
// with three knobs, 0 elsewhere) inside an inner box, nested in an outer one, the inner box moved
// by seeded motions: written right (each voxel read where the motion of the structure holding it
// takes it from, the gap by a blend of the motions) no voxel is wrong; the content
// written half turned about its centroid, which keeps the centroid where it belongs, and so
// passed, is caught.
TEST(ExplorerVerdict, AnImageWarpIsJudgedVoxelByVoxelNotByItsCentroid)
{
	const double band = 1.5, slack = 0.05;
	// A voxel centre; the content's offsets from it, in voxels, sum to nothing.
	const Eigen::Vector3d centre(0.5, 0.5, 0.5);
	std::vector<Eigen::Vector3i> content;
	const auto block = [&](const Eigen::Vector3i& at, const Eigen::Vector3i& half) {
		for (int z = -half.z(); z <= half.z(); ++z)
			for (int y = -half.y(); y <= half.y(); ++y)
				for (int x = -half.x(); x <= half.x(); ++x)
					content.push_back(at + Eigen::Vector3i(x, y, z));
	};
	block({0, 0, 0}, {2, 1, 1});
	for (const Eigen::Vector3i& knob : {Eigen::Vector3i(0, 3, 0), Eigen::Vector3i(4, -2, 0), Eigen::Vector3i(-4, -1, 0)})
		block(knob, {1, 1, 1});
	std::mt19937 engine(4711);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	// The trials whose content half turned stands, by its centroid, within the 0.25 mm allowed.
	int centroidPassed = 0;
	for (int trial = 0; trial < 4; ++trial)
	{
		const Eigen::Matrix4d outerMotion = similarity(TestSupport::randomDirection(engine), 2.0 * unit(engine), Eigen::Vector3d::Zero(), 0.3 * TestSupport::randomDirection(engine));
		const Eigen::Matrix4d innerMotion = similarity(TestSupport::randomDirection(engine), 25.0 * unit(engine), centre, (2.0 + unit(engine)) * TestSupport::randomDirection(engine));
		TwoBoxes boxes({{Eigen::Vector3d::Zero(), {14, 14, 14}}, {centre, {9, 9, 9}}}, {1, 2}, {outerMotion, innerMotion});
		boxes.labels = false;
		std::fill(boxes.rest.values.begin(), boxes.rest.values.end(), 0.0);
		for (const Eigen::Vector3i& v : content)
			boxes.rest.values[static_cast<std::size_t>(boxes.rest.indexOf(centre + v.cast<double>()))] = 100.0;
		// The content is the inner structure's; the outer one holds none of its own.
		WarpTruth truth(boxes.rest, {-1.0, 100.0}, boxes.inside, boxes.motions, false);
		const auto read = [&](const Eigen::Vector3d& source) { return readAtRest(boxes.rest, source); };
		// The inner box's content read after `inner` (a turn about the content's centre, or the
		// identity); elsewhere by the outer one's motion, and in the gap by half of each.
		const auto write = [&](const Eigen::Matrix4d& inner) {
			Voxels out = lattice();
			for (std::size_t k = 0; k < out.values.size(); ++k)
			{
				const Eigen::Vector3d p = out.world(static_cast<std::int64_t>(k));
				const int holder = truth.innermostMoved(p);
				const Eigen::Vector3d fromInner = (innerMotion.inverse() * p.homogeneous()).head<3>(), fromOuter = (outerMotion.inverse() * p.homogeneous()).head<3>();
				const Eigen::Vector3d source = holder == 1 ? Eigen::Vector3d((inner * fromInner.homogeneous()).head<3>()) : holder == 0 ? fromOuter : Eigen::Vector3d(0.5 * (fromInner + fromOuter));
				out.values[k] = read(source);
			}
			return out;
		};
		const Voxels right = write(Eigen::Matrix4d::Identity());
		const std::vector<int> rightCount = checkWrittenValues(truth, right, band, slack);
		EXPECT_EQ(rightCount[0] + rightCount[1], 0) << "trial " << trial << ": written right";
		EXPECT_LT(checkWritten(truth, right, band, slack).shift[1], 0.25) << "trial " << trial << ": written right";
		const Voxels wrong = write(similarity({0, 0, 1}, 180, centre));
		// The old judgement: where the content stands, within the 0.25 mm the explorer allows.
		const WrittenCheck centroid = checkWritten(truth, wrong, band, slack);
		centroidPassed += centroid.shift[1] < 0.25;
		const std::vector<int> count = checkWrittenValues(truth, wrong, band, slack);
		EXPECT_GT(count[1], 20) << "trial " << trial << ", the content half turned about its centroid";
		StructureFacts f = structure("L2", {}, spherePoints(80, 3.0, centre), innerMotion, Eigen::Matrix4d::Identity());
		f.poseVisible = false;
		f.gotFrame.reset();
		f.writtenTolerance = 0.25;
		f.writtenShift = centroid.shift[1];
		f.misplacedVoxels = count[1];
		RunFacts run;
		EXPECT_EQ(judge(run, {f}).verdict, Verdict::WrongInSilence) << "trial " << trial << ": " << count[1] << " voxels wrong, the centroid " << centroid.shift[1] << " mm off";
		// Written right, it comes back.
		f.writtenShift = checkWritten(truth, right, band, slack).shift[1];
		f.misplacedVoxels = rightCount[1];
		EXPECT_EQ(judge(run, {f}).verdict, Verdict::CameBack) << "trial " << trial << ": written right";
	}
	EXPECT_GE(centroidPassed, 2) << "the fixture shows content misplaced voxel by voxel that its centroid lets pass";
}

// A refusal is fair only where the inputs leave the answer to the run: a warp of structures that
// hold only a label image registers them by it, so that its failure is a fault however it names
// them; a structure that nothing registers may be named as the reason.
TEST(ExplorerVerdict, AFailedWarpOfStructuresHeldByImagesAloneIsNoFairRefusal)
{
	const Eigen::Matrix3Xd points = spherePoints(50, 5.0, Eigen::Vector3d::Zero());
	for (const bool registered : {true, false})
	{
		RunFacts run;
		run.status = 1;
		// What the explorer gives a warp of structures that hold only an image.
		run.refusableFor = {"L1", "L2"};
		run.warnings = {"warning: Registering L1 failed: the warp cannot carry it."};
		StructureFacts l1, l2;
		l1.identifier = "L1", l2.identifier = "L2";
		l1.registered = l2.registered = registered;
		const Judgement j = judge(run, {l1, l2});
		EXPECT_EQ(j.verdict, registered ? Verdict::RefusedWrongly : Verdict::Refused) << (registered ? "registered by their labels" : "nothing registers them") << ": " << j.why;
	}
}

// Whether a warning says that a structure's turn is left open is read from what it claims, not from
// " open" anywhere in a warning that names it.
TEST(ExplorerVerdict, AnOpenTurnIsReadFromTheClaimItself)
{
	Symmetry label;
	label.kind = Symmetry::Axis;
	label.axis = Eigen::Vector3d::UnitX();
	const Symmetry shape;
	struct Said
	{
		const char* warning;
		bool open;
	};
	const Said cases[] = {
		{"The registration leaves the own turn of L1 open: its content looks the same turned about the axis (1.00, 0.00, 0.00), so the turn it keeps there is the smallest, not a measurement.", true},
		{"The registration leaves the turn of L1 about its own axis open: its content looks the same turned about the axis (1.00, 0.00, 0.00), so the turn it ends with there, from where it was, is the smallest, not a measurement.", true},
		{"The registration leaves every turn of L1 open: its content looks the same turned about any axis, so the turn it ends with there, from where it was, is the smallest, not a measurement.", true},
		{"The common linear part takes the smallest turn the structures allow: their centres leave part of the turn open, and the registration leaves the own turn of L2, L1, L3 open.", true},
		// Another structure's turn is open; L1 is named for something else.
		{"The registration leaves the own turn of L2 open: its content looks the same turned about any axis; L1 follows the common part.", false},
		{"The common linear part takes the smallest turn the structures allow: their centres leave part of the turn open, and the registration leaves the own turn of L10, L2 open. L1 is turned least.", false},
		{"Image registration of \"L1\" with the image \"label\" could not be opened", false},
		{"Image registration of \"L1\" with the image \"label\": its content fits the fixed one as well after a turn of 10.0 degrees as after the turn of 170.0 degrees kept, the one turned least from its own pose; the open question is which", false},
	};
	for (const Said& said : cases)
	{
		const Symmetry judged = symmetryAsClaimed(label, shape, "L1", {std::string("warning: ") + said.warning});
		EXPECT_EQ(judged.kind, said.open ? Symmetry::Axis : Symmetry::None) << said.warning;
	}
}

// A claim of the smallest turn holds to the tie between turns and the result's turn tolerance, not a
// degree; a figure a warning gives for the turn kept, and for a scale dropped, holds as precisely
// as it is written (beside what the registrations may make of the scale).
TEST(ExplorerVerdict, ClaimsHoldAsPreciselyAsTheirFiguresAreWritten)
{
	const Eigen::Vector3d o = Eigen::Vector3d::Zero(), x = Eigen::Vector3d::UnitX(), z = Eigen::Vector3d::UnitZ();
	const Eigen::Matrix3Xd hemisphere = [] {
		Eigen::Matrix3Xd p = ellipsoidPoints({12, 12, 12}, Eigen::Vector3d::Zero());
		for (Eigen::Index k = 0; k < p.cols(); ++k)
			p(2, k) = std::max(0.0, p(2, k));
		return p;
	}();
	const Eigen::Matrix3Xd box = ellipsoidPoints({20, 15, 12}, o);
	const std::string smallest = "The registration leaves the own turn of L1 open: its content looks the same turned about the axis (0, 0, 1), so the turn it keeps there is the smallest, not a measurement.";
	const Eigen::Matrix4d motion = similarity(Eigen::Vector3d(1, 0, 1), 30, o);
	const Eigen::Matrix3d least = bestTurn(axisSymmetry(z, false, o), rotationOf(motion).transpose());
	const auto hemisphereKept = [&](double more, const std::string& warning) {
		RunFacts run;
		run.warnings = {"warning: " + warning};
		StructureFacts f = structure("L1", axisSymmetry(z, false, o), hemisphere, motion, turnAbout(least, o) * similarity(z, more, o));
		f.tolerance.degrees = 0.02;
		return judge(run, {f});
	};
	// The turn from its moving pose to where it ends, turned `more` about its axis past the
	// smallest: its angle grows with the square of `more` near the smallest.
	const auto excess = [&](double more) {
		return degreesOf(Eigen::Matrix3d(least * Eigen::AngleAxisd(more * kDegree, z).toRotationMatrix() * rotationOf(motion).transpose())) -
			degreesOf(Eigen::Matrix3d(least * rotationOf(motion).transpose()));
	};
	// How far about the axis to turn for a turn `by` degrees larger than the smallest, on either side.
	const auto turnedFor = [&](double by, double side) {
		double more = 0.0;
		while (excess(side * more) < by && more < 180.0)
			more += 0.01;
		return side * more;
	};
	EXPECT_EQ(hemisphereKept(0.0, smallest).verdict, Verdict::Named) << "the smallest turn kept";
	EXPECT_EQ(hemisphereKept(turnedFor(0.03, 1.0), smallest).verdict, Verdict::Named) << "within the tie and the turn's tolerance";
	std::mt19937 engine(1234);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	for (int trial = 0; trial < 20; ++trial)
	{
		// A turn 0.1 to 0.95 degrees larger than the smallest, which a degree of slack let pass.
		const double by = 0.1 + 0.85 * unit(engine);
		const double more = turnedFor(by, trial % 2 ? 1.0 : -1.0);
		EXPECT_EQ(hemisphereKept(more, smallest).verdict, Verdict::WrongInSilence) << "trial " << trial << ": " << excess(more) << " degrees more than the smallest (" << more << " about the axis)";
	}

	// A box moved 170 degrees about x: the half turn about x leaves it 10 degrees from its moving
	// pose, which its image registration keeps and says.
	const auto boxKept = [&](const std::string& warning) {
		RunFacts run;
		run.warnings = {"warning: " + warning};
		StructureFacts f = structure("L1", boxSymmetry({20, 15, 12}, o), box, similarity(x, 170, o), similarity(x, 180, o));
		f.tolerance.degrees = 5e-3;
		return judge(run, {f});
	};
	const auto imageSays = [](const char* other, const char* kept) {
		return std::string("Image registration of \"L1\" with the image \"label\": its content fits the fixed one as well after a turn of ") + other + " degrees as after the turn of " + kept +
			" degrees kept, the one turned least from its own pose; its content matches itself after a turn and cannot tell them apart, so the turn kept may be the wrong one";
	};
	EXPECT_EQ(boxKept(imageSays("170.0", "10.0")).verdict, Verdict::Named);
	EXPECT_EQ(boxKept(imageSays("170.0", "10.3")).verdict, Verdict::WrongInSilence) << "10 degrees kept, given as 10.3";
	EXPECT_EQ(boxKept(imageSays("170.0", "9.8")).verdict, Verdict::WrongInSilence) << "10 degrees kept, given as 9.8";
	// The mesh registration writes three digits: 10.0 as "10", 170 as "170".
	const auto meshSays = [](const char* kept) {
		return std::string("Deformable registration of L1 with mesh body: its surface fits the fixed one as well after a turn of 170 degrees about (1.00, 0.00, 0.00) as after the turn of ") +
			kept + " degrees about (1.00, 0.00, 0.00) kept, the one nearest its own pose; its shape matches itself after a turn and cannot tell them apart, so the turn kept may be the wrong one";
	};
	EXPECT_EQ(boxKept(meshSays("10")).verdict, Verdict::Named);
	EXPECT_EQ(boxKept(meshSays("10.3")).verdict, Verdict::WrongInSilence);
	EXPECT_EQ(boxKept(meshSays("11")).verdict, Verdict::WrongInSilence);

	// A scale of 0.8 dropped: written "%.4f", within a ten-thousandth's half beside the registrations'
	// scale tolerance (keypoints: 0.00001; a surface: 0.002).
	const auto dropped = [&](const char* figure, double registeredScale) {
		RunFacts run;
		run.droppedScale = 0.8;
		run.warnings = {std::string("warning: The registration type keeps one transform for the whole collection and no part of the structures' own: globalUnitScaling drops its scale of ") +
			figure + "; globalUnitScaling=false keeps it."};
		StructureFacts f = structure("L1", {}, box, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity());
		f.tolerance.scale = registeredScale;
		return judge(run, {f}).verdict;
	};
	EXPECT_EQ(dropped("0.8000", 1e-5), Verdict::CameBack);
	EXPECT_EQ(dropped("1.2500", 1e-5), Verdict::CameBack) << "its inverse";
	EXPECT_EQ(dropped("0.8030", 1e-5), Verdict::WrongInSilence) << "0.3 % off, by keypoints";
	EXPECT_EQ(dropped("0.7990", 1e-5), Verdict::WrongInSilence);
	EXPECT_EQ(dropped("0.8013", 2e-3), Verdict::CameBack) << "within what a surface's registration makes of the scale";
	EXPECT_EQ(dropped("0.8030", 2e-3), Verdict::WrongInSilence);
}

// Content of one voxel, or of voxels on a line, cannot tell the turns that keep its points: the
// pose nearest the result is the one among them that its frame shows. A frame turned by any turn
// its content allows passes under a warning that names the turn open; one turned otherwise does
// not, nor one turned at all where its content fixes the turn. Over seeded motions and turns.
TEST(ExplorerVerdict, APointOrALineIsJudgedByTheTurnItsFrameShows)
{
	std::mt19937 draw(9090);
	std::uniform_real_distribution<double> unit(-1.0, 1.0), degrees(1.0, 179.0);
	const auto direction = [&] { return Eigen::Vector3d(unit(draw), unit(draw), unit(draw)).normalized(); };
	for (int trial = 0; trial < 12; ++trial)
	{
		SCOPED_TRACE("trial " + std::to_string(trial));
		const Eigen::Vector3d centre(unit(draw) * 20, unit(draw) * 20, unit(draw) * 20);
		const Eigen::Vector3d line = direction();
		Eigen::Matrix3Xd point(3, 1), pair(3, 2);
		point.col(0) = centre;
		pair.col(0) = centre - 4.0 * line, pair.col(1) = centre + 4.0 * line;
		const Eigen::Matrix4d motion = similarity(direction(), degrees(draw), centre, 5.0 * direction());
		// Turned back all but a turn its content allows: any turn of a point, one about the line.
		const Eigen::Matrix4d anyTurn = similarity(direction(), degrees(draw), centre);
		const Eigen::Matrix4d aboutLine = similarity(line, degrees(draw), centre);
		const Eigen::Matrix4d acrossLine = similarity(line.unitOrthogonal(), 20.0, centre);
		const std::string open = "warning: The registration leaves every turn of L1 open: its content looks the same turned about any axis.";
		const std::string openAxis = "warning: The registration leaves the turn of L1 about its own axis open: its content looks the same turned about its axis.";
		Symmetry none;
		none.centre = centre;
		struct Row
		{
			const char* what;
			Symmetry symmetry;
			Eigen::Matrix3Xd rest;
			Eigen::Matrix4d placed;
			std::string warning;
			Verdict verdict;
		};
		const Row rows[] = {
			{"a point turned any way", fullSymmetry(centre), point, anyTurn, open, Verdict::Named},
			{"a line turned about itself", axisSymmetry(line, true, centre), pair, aboutLine, openAxis, Verdict::Named},
			{"a line turned across itself", axisSymmetry(line, false, centre), pair, acrossLine, openAxis, Verdict::WrongInSilence},
			{"a point whose turn is fixed", none, point, anyTurn, "", Verdict::WrongInSilence},
		};
		for (const Row& row : rows)
		{
			SCOPED_TRACE(row.what);
			RunFacts run;
			if (!row.warning.empty())
				run.warnings.push_back(row.warning);
			StructureFacts f = structure("L1", row.symmetry, row.rest, motion, row.placed);
			f.ownTurnKept = false;
			const Judgement j = judge(run, {f});
			EXPECT_EQ(j.verdict, row.verdict) << verdictText(j.verdict) << " (" << j.why << ")";
		}
	}
}

// A label of one voxel, or two, is a point or a line of points: the turns its symmetry allows are
// not told apart by its points, and the result's frame, which turns with the content, tells which
// one it ended on. Seeded motions and turns: a result that lands the voxels and keeps the turn it
// had as moved (the smallest of all, or of those about the pair's line), and says so, is named;
// the same result turned further, under the same claim, is caught, and so is one turned without a
// word. The two voxels turned off their line are caught whatever the frame.
TEST(ExplorerVerdict, TheFrameTellsTheTurnOfContentItsPointsLeaveOpen)
{
	const std::string claim = "The registration leaves every turn of L1 open: its content looks the same turned about any axis, so the turn it ends with there, from "
							  "where it was, is the smallest, not a measurement.";
	const std::string lineClaim = "The registration leaves the turn of L1 about its own axis open: its content looks the same turned about the axis (0.00, 0.00, "
								  "1.00), so the turn it ends with there, from where it was, is the smallest, not a measurement.";
	std::mt19937_64 engine(8118);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	std::normal_distribution<double> normal(0.0, 1.0);
	const auto direction = [&] { return Eigen::Vector3d(normal(engine), normal(engine), normal(engine)).normalized(); };
	for (int trial = 0; trial < 24; ++trial)
	{
		const bool two = trial % 2 == 1;
		const Eigen::Vector3d c(3.0 * normal(engine), 3.0 * normal(engine), 3.0 * normal(engine));
		Eigen::Matrix3Xd points(3, two ? 2 : 1);
		if (two)
			points << c.x(), c.x(), c.y(), c.y(), c.z() - 0.25, c.z() + 0.25;
		else
			points = c;
		const Symmetry symmetry = two ? axisSymmetry(Eigen::Vector3d::UnitZ(), true, c) : fullSymmetry(c);
		const Eigen::Matrix4d motion = similarity(direction(), 10 + 150 * unit(engine), c, 5 * unit(engine) * direction());
		// Registered back but for the turn it was moved by: none of it for the one voxel, that about
		// the line for the pair.
		const Eigen::Matrix4d smallest = turnAbout(bestTurn(symmetry, rotationOf(motion).transpose()), c);
		const Eigen::Matrix4d further = smallest * turnAbout(Eigen::AngleAxisd((20 + 100 * unit(engine)) * kDegree, Eigen::Vector3d::UnitZ()).toRotationMatrix(), c);
		const std::string what = "trial " + std::to_string(trial) + (two ? ", two voxels" : ", one voxel");
		const auto verdictOf = [&](const Eigen::Matrix4d& placed, bool said) {
			RunFacts run;
			if (said)
				run.warnings.push_back("warning: " + (two ? lineClaim : claim));
			std::vector<StructureFacts> s{structure("L1", symmetry, points, motion, placed)};
			return judge(run, s).verdict;
		};
		EXPECT_EQ(verdictOf(smallest, true), Verdict::Named) << what << ": the smallest turn, so said";
		EXPECT_EQ(verdictOf(further, true), Verdict::WrongInSilence) << what << ": turned further, though said to be the smallest";
		EXPECT_EQ(verdictOf(further, false), Verdict::WrongInSilence) << what << ": turned, without a word";
		if (two)
		{
			EXPECT_EQ(verdictOf(turnAbout(Eigen::AngleAxisd(30 * kDegree, Eigen::Vector3d::UnitX()).toRotationMatrix(), c), true), Verdict::WrongInSilence)
				<< what << ": the pair turned off its line";
		}
	}
}

// Where structures are held by label images of their own, the verdict asks of boxes of the
// insides' lattice as wide as a label voxel's diagonal (tens of millimetres for a label of a voxel
// or two) whether any node in them lies inside a structure, and whether every node does. Random
// insides (unions of balls, and none), margins from none to wider than the lattice, and points
// within it and beyond: both answers are those of the nodes counted one by one.
TEST(ExplorerVerdict, WideBoxesOfTheInsidesAreCountedAsNodeByNode)
{
	const Lattice fine = halfLattice();
	const Eigen::Matrix4d fromWorld = fine.pixelToWorld.inverse();
	std::mt19937 engine(20261217);
	std::uniform_real_distribution<double> unit(-1.0, 1.0), share(0.0, 1.0);
	const auto node = [&](const std::vector<std::uint8_t>& mask, int x, int y, int z) {
		return mask[(static_cast<std::size_t>(z) * static_cast<std::size_t>(fine.size.y()) + static_cast<std::size_t>(y)) * static_cast<std::size_t>(fine.size.x()) + static_cast<std::size_t>(x)] != 0;
	};
	for (int trial = 0; trial < 12; ++trial)
	{
		std::vector<Eigen::Vector4d> balls;
		const int count = trial == 0 ? 0 : 1 + trial % 3;
		for (int b = 0; b < count; ++b)
			balls.emplace_back(0.4 * kSide * unit(engine), 0.4 * kSide * unit(engine), 0.4 * kSide * unit(engine), 0.3 + 0.25 * kSide * share(engine));
		std::vector<std::uint8_t> mask(static_cast<std::size_t>(fine.count()), 0);
		for (std::int64_t k = 0; k < fine.count(); ++k)
			for (const Eigen::Vector4d& b : balls)
				if ((fine.world(k) - b.head<3>()).norm() < b.w())
					mask[static_cast<std::size_t>(k)] = 1;
		const double margin = trial % 4 == 0 ? 0.0 : 0.2 + 1.2 * kSide * share(engine) * share(engine);
		Voxels rest = lattice();
		std::fill(rest.values.begin(), rest.values.end(), 1.0);
		WarpTruth truth(rest, {1.0}, {std::vector<std::uint8_t>(static_cast<std::size_t>(rest.count()), 1)}, {Eigen::Matrix4d::Identity()}, true);
		truth.setSurfaces(fine, {mask}, {margin});
		const double m = margin / fine.spacing();
		int agreeing = 0;
		for (int k = 0; k < 120; ++k)
		{
			// Within the image at rest (its reads then hold the structure's value), or anywhere about it.
			const double reach = k % 2 ? 0.49 * (kSide - 1) : 0.8 * kSide;
			const Eigen::Vector3d p = reach * Eigen::Vector3d(unit(engine), unit(engine), unit(engine));
			const Eigen::Vector3d q = (fromWorld * p.homogeneous()).head<3>();
			const Eigen::Vector3i low = (q.array() - m).floor().cast<int>(), high = (q.array() + m).floor().cast<int>() + 1;
			const Eigen::Vector3i a = low.cwiseMax(0), b = high.cwiseMin(fine.size - Eigen::Vector3i::Ones());
			bool any = false, every = (low.array() >= 0).all() && (high.array() < fine.size.array()).all();
			for (int z = a.z(); z <= b.z() && !any; ++z)
				for (int y = a.y(); y <= b.y() && !any; ++y)
					for (int x = a.x(); x <= b.x() && !any; ++x)
						any = node(mask, x, y, z);
			for (int z = low.z(); z <= high.z() && every; ++z)
				for (int y = low.y(); y <= high.y() && every; ++y)
					for (int x = low.x(); x <= high.x() && every; ++x)
						every = node(mask, x, y, z);
			const std::string what = "trial " + std::to_string(trial) + ", margin " + std::to_string(margin) + ", point " + std::to_string(k);
			EXPECT_EQ(truth.holdsSurely(0, p), every) << what;
			if (k % 2 && margin > 0.0)
			{
				// Within the image a read appends the value exactly where the region may hold the point.
				std::vector<double> read;
				truth.readAcrossOpenLabels(p, read);
				EXPECT_EQ(!read.empty(), any) << what;
				agreeing += any;
			}
		}
		if (!balls.empty() && margin > 0.0)
		{
			EXPECT_GT(agreeing, 0) << "trial " << trial << ": no point near enough to tell";
		}
	}
}

// Content that matches itself turned (about an axis, or every way) leaves its turn to the
// registration: the rules' result keeps the turn nearest the moving copy's, and a registration that
// tells the structure's own motion gives a result as right. A run that puts the structure back
// where it came from ties with the first by the poses its content matches, and is judged by the
// second, the one it stands nearest exactly: it came back. A run that kept the nearest turn is
// judged by the first, and one that stands off both still fails. Seeded shapes and motions, and the
// run's result off by noise within its tolerance.
TEST(ExplorerVerdict, ARunThatTellsAnOpenTurnIsJudgedByTheResultItReached)
{
	std::mt19937 engine(81081);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	for (int trial = 0; trial < 8; ++trial)
	{
		SCOPED_TRACE("trial " + std::to_string(trial));
		const Eigen::Vector3d o(10 * unit(engine), 10 * unit(engine), 10 * unit(engine));
		const bool full = trial % 4 == 3;
		const double radius = 6 + 3 * unit(engine);
		const Symmetry symmetry = full ? fullSymmetry(o) : axisSymmetry(Eigen::Vector3d::UnitZ(), trial % 2 == 0, o);
		const Eigen::Matrix3Xd rest = ellipsoidPoints(full ? Eigen::Vector3d::Constant(radius) : Eigen::Vector3d(radius, radius, 2.5 * radius), o);
		// A turn far from the one its content leaves open, and a shift.
		const Eigen::Vector3d axis = Eigen::Vector3d(unit(engine), unit(engine), 1.0 + unit(engine)).normalized();
		const Eigen::Matrix4d motion = similarity(axis, 40 + 100 * (0.5 + 0.5 * unit(engine)), o, {5 * unit(engine), 5 * unit(engine), 5 * unit(engine)});
		const Eigen::Matrix4d nearest = nearestOwnRegistration(symmetry, motion);
		ASSERT_GT(degreesOf(rotationOf(nearest * motion)), 5.0);
		// Where the run placed it, off by a little noise well within the tolerance, part of which a
		// turn its content leaves open takes up.
		Eigen::Matrix3Xd noise(3, rest.cols());
		for (Eigen::Index i = 0; i < noise.size(); ++i)
			noise(i) = 1e-4 * unit(engine);
		const auto factsFor = [&](const Eigen::Matrix4d& placed, const Eigen::Matrix4d& expected) {
			StructureFacts f = structure("L1", symmetry, rest, motion, placed);
			f.got += noise;
			f.expected = expected;
			return std::vector<StructureFacts>{f};
		};
		// Allowed: the rules' (the turn nearest the moving copy), then the one of a registration
		// that told the motion (back at rest).
		const Eigen::Matrix4d byRules = nearest * motion, told = Eigen::Matrix4d::Identity();
		const RunFacts run;
		for (const auto& [placed, chosen] : {std::pair<Eigen::Matrix4d, std::size_t>{told, 1}, {byRules, 0}})
		{
			const std::vector<std::vector<StructureFacts>> allowed = {factsFor(placed, byRules), factsFor(placed, told)};
			const std::size_t best = nearestAllowed(run, allowed);
			EXPECT_EQ(best, chosen);
			const Judgement j = judge(run, allowed[best]);
			EXPECT_EQ(j.verdict, Verdict::CameBack) << j.why;
		}
		// Off both by a turn across the open axis: still wrong.
		const Eigen::Matrix4d off = similarity(Eigen::Vector3d::UnitX(), 20, o);
		if (!full)
		{
			const std::vector<std::vector<StructureFacts>> allowed = {factsFor(off, byRules), factsFor(off, told)};
			EXPECT_EQ(judge(run, allowed[nearestAllowed(run, allowed)]).verdict, Verdict::WrongInSilence);
		}
	}
}

// A pair of voxels stays where it is whatever turn about its line its frame takes: results the rules
// allow that differ only by such a turn tie by the points, and the one the run stands right against
// is taken, wherever it stands among them. A frame turned off both is still caught.
TEST(ExplorerVerdict, ResultsTiedByThePointsAreToldApartByTheStructuresTheRunIsWrongAgainst)
{
	const Eigen::Vector3d o(3, -2, 7), line = Eigen::Vector3d(1, 2, -1).normalized();
	const Eigen::Matrix3Xd pair = (Eigen::Matrix3Xd(3, 2) << o - 4.0 * line, o + 4.0 * line).finished();
	const Symmetry byVoxels = axisSymmetry(line, true, o), byShape = axisSymmetry(line.unitOrthogonal(), false, o);
	const Eigen::Matrix4d motion = similarity(Eigen::Vector3d(0, 1, 0), 13, o, {6, 0, 9});
	const Eigen::Matrix4d turned = similarity(line, 25, o);
	const auto facts = [&](const Symmetry& symmetry, const Eigen::Matrix4d& placed) {
		StructureFacts f = structure("L1", symmetry, pair, motion, placed);
		f.expected = Eigen::Matrix4d::Identity();
		f.ownTurnKept = false;
		return std::vector<StructureFacts>{f};
	};
	RunFacts run;
	run.warnings = {"warning: The registration leaves the own turn of L1 open: its content looks the same turned about its line."};
	for (const bool rightFirst : {true, false})
	{
		// The run's frame turned about the pair's line, and said to be: right by its voxels, not
		// by its shape.
		std::vector<std::vector<StructureFacts>> allowed = {facts(byShape, turned), facts(byVoxels, turned)};
		if (rightFirst)
			std::swap(allowed[0], allowed[1]);
		EXPECT_EQ(judge(run, allowed[0]).verdict == Verdict::WrongInSilence, !rightFirst);
		EXPECT_EQ(judge(run, allowed[nearestAllowed(run, allowed)]).verdict, Verdict::Named);
		// Turned across the line as well: wrong by both.
		const Eigen::Matrix4d off = similarity(line.unitOrthogonal().cross(line), 0.5, o) * turned;
		allowed = {facts(byShape, off), facts(byVoxels, off)};
		EXPECT_EQ(judge(run, allowed[nearestAllowed(run, allowed)]).verdict, Verdict::WrongInSilence);
	}
}

// A label whose moving copy holds the same voxels fits that copy exactly only after the turns that
// carry its voxels exactly onto themselves: a cube drawn with a layer more along one axis than
// along the others does so after the half turns about the lattice's axes, not after the quarter
// turns its shape keeps. Its image registration's claim that the turn it kept is the least of
// those it fits as well after speaks of those half turns: over seeded motions, the least of them
// kept passes under that claim, wherever the rules would have the cube among its 24 poses, and any
// other of them kept, turned more, is caught. Judged by the
// cube's 24 turns instead, as the verdict used to, the least of the half turns is caught wherever
// a quarter turn lies nearer the moving pose.
TEST(ExplorerVerdict, AClaimOfTheLeastTurnOfACopiedLabelIsJudgedByTheTurnsItsVoxelsKeep)
{
	const Eigen::Vector3d o(2, -1, 3);
	// The cube's corners and the middles of its faces.
	Eigen::Matrix3Xd cube(3, 14);
	for (int k = 0; k < 8; ++k)
		cube.col(k) = o + 5.0 * Eigen::Vector3d(k & 1 ? 1 : -1, k & 2 ? 1 : -1, k & 4 ? 1 : -1);
	for (int k = 0; k < 6; ++k)
		cube.col(8 + k) = o + 5.0 * (k % 2 ? 1.0 : -1.0) * Eigen::Vector3d::Unit(k / 2);
	const Symmetry cubeTurns = boxSymmetry({5, 5, 5}, o);
	std::vector<Eigen::Matrix3d> halfTurns{Eigen::Matrix3d::Identity()};
	for (int a = 0; a < 3; ++a)
		halfTurns.push_back(Eigen::AngleAxisd(180.0 * kDegree, Eigen::Vector3d::Unit(a)).toRotationMatrix());
	const auto figure = [](double degrees) {
		char text[32];
		std::snprintf(text, sizeof text, "%.1f", degrees);
		return std::string(text);
	};
	std::mt19937 engine(8102);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	int caughtBefore = 0;
	for (int trial = 0; trial < 24; ++trial)
	{
		const Eigen::Vector3d axis(unit(engine), unit(engine), unit(engine));
		const double degrees = 180.0 * std::abs(unit(engine));
		const Eigen::Matrix4d motion = similarity(axis, degrees, o, Eigen::Vector3d(unit(engine), unit(engine), unit(engine)));
		const Eigen::Matrix3d m = rotationOf(motion);
		SCOPED_TRACE(::testing::Message() << "trial " << trial << ": " << degrees << " degrees about (" << axis.normalized().transpose() << ")");
		// The half turns by the turn each leaves from the moving pose, least first.
		std::vector<Eigen::Matrix3d> byTurn = halfTurns;
		std::sort(byTurn.begin(), byTurn.end(), [&](const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) { return degreesOf(Eigen::Matrix3d(a * m.transpose())) < degreesOf(Eigen::Matrix3d(b * m.transpose())); });
		// The result back at rest after the half turn h, and its image registration's claim.
		const auto judged = [&](const Eigen::Matrix3d& h, const Eigen::Matrix3d& other, bool copied, const Eigen::Matrix3d& expected = Eigen::Matrix3d::Identity()) {
			RunFacts run;
			run.warnings = {"warning: Image registration of \"L1\" with the image \"label\": its content fits the fixed one as well after a turn of " +
				figure(degreesOf(Eigen::Matrix3d(other * m.transpose()))) + " degrees as after the turn of " + figure(degreesOf(Eigen::Matrix3d(h * m.transpose()))) +
				" degrees kept, the one turned least from its own pose; its content matches itself after a turn and cannot tell them apart, so the turn kept may be the wrong one"};
			StructureFacts f = structure("L1", cubeTurns, cube, motion, turnAbout(h, o));
			f.tolerance.degrees = 0.01;
			f.expected = turnAbout(expected, o);
			if (copied)
				f.copiedTurns = halfTurns;
			return judge(run, {f}).verdict;
		};
		EXPECT_EQ(judged(byTurn[0], byTurn[1], true), Verdict::Named);
		// Where the rules would as well have the cube a quarter turn from rest, the copy still fits
		// exactly after the half turns from rest alone.
		EXPECT_EQ(judged(byTurn[0], byTurn[1], true, Eigen::AngleAxisd(90.0 * kDegree, Eigen::Vector3d::UnitZ()).toRotationMatrix()), Verdict::Named);
		if (degreesOf(Eigen::Matrix3d(byTurn[1] * m.transpose())) > degreesOf(Eigen::Matrix3d(byTurn[0] * m.transpose())) + 0.5)
		{
			EXPECT_EQ(judged(byTurn[1], byTurn[0], true), Verdict::WrongInSilence);
		}
		const double leastOfTheCube = degreesOf(Eigen::Matrix3d(bestTurn(cubeTurns, m.transpose()) * m.transpose()));
		if (leastOfTheCube < degreesOf(Eigen::Matrix3d(byTurn[0] * m.transpose())) - 0.5)
		{
			EXPECT_EQ(judged(byTurn[0], byTurn[1], false), Verdict::WrongInSilence);
			++caughtBefore;
		}
	}
	EXPECT_GT(caughtBefore, 5);
}

// The sample's vertebral body label (8 x 8 x 4 voxels of 5 mm, |x| / 20 + |y| / 15 + |z| / 12 <= 1)
// matches itself voxel for voxel after a quarter turn about its long axis (x) as well as after the
// half turns of its body: its turns are read from its voxels, eight in all. Turned by 60 degrees
// about x, its copy fits exactly a quarter turn on, 30 degrees from its moving pose: a run that
// keeps that pose and says it is the least passes; one that keeps its own pose back at rest (60
// degrees) under that claim is caught; judged by the body's half turns alone, as the explorer
// judged the sample, the pose truly turned least is caught instead.
TEST(ExplorerVerdict, TheSampleVertebrasLabelIsJudgedByTheTurnsItsVoxelsKeep)
{
	using namespace Talvenor;
	const Eigen::Vector3d o(0, 0, 6);
	auto label = std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, 8, 8, 4), true);
	std::vector<Eigen::Vector3d> voxels;
	std::int64_t index = 0;
	for (int z = 0; z < 4; ++z)
		for (int y = 0; y < 8; ++y)
			for (int x = 0; x < 8; ++x)
			{
				const Eigen::Vector3d p = 5.0 * Eigen::Vector3d(x - 3.5, y - 3.5, z - 1.5);
				const bool inside = std::abs(p.x()) / 20.0 + std::abs(p.y()) / 15.0 + std::abs(p.z()) / 12.0 <= 1.0;
				label->mem()->setElement(index++, inside ? 1 : 0);
				if (inside)
					voxels.push_back(o + p);
			}
	label->setSpacing({5, 5, 5}, true);
	label->setMatrixToWorld(similarity(Eigen::Vector3d::UnitX(), 0, Eigen::Vector3d::Zero(), o - 5.0 * Eigen::Vector3d(3.5, 3.5, 1.5)));
	ASSERT_EQ(voxels.size(), 40u);
	Eigen::Matrix3Xd rest(3, static_cast<Eigen::Index>(voxels.size()));
	for (std::size_t k = 0; k < voxels.size(); ++k)
		rest.col(static_cast<Eigen::Index>(k)) = voxels[k];
	const std::vector<Eigen::Matrix3d> exact = exactTurnsOf(*label);
	const Eigen::Matrix3d quarter = Eigen::AngleAxisd(90.0 * kDegree, Eigen::Vector3d::UnitX()).toRotationMatrix();
	EXPECT_TRUE(std::any_of(exact.begin(), exact.end(), [&](const Eigen::Matrix3d& q) { return (q - quarter).norm() < 1e-6; }));
	const Symmetry halfTurns = boxSymmetry({20, 15, 12}, o);
	const Symmetry ofItsVoxels = withExactTurns(halfTurns, exact);
	EXPECT_EQ(ofItsVoxels.turns.size(), 8u);
	const Eigen::Matrix4d motion = similarity(Eigen::Vector3d::UnitX(), 60, o, Eigen::Vector3d(1, -2, 1));
	const auto judged = [&](const Symmetry& symmetry, const Eigen::Matrix3d& kept, double keptDegrees, double otherDegrees) {
		RunFacts run;
		char text[400];
		std::snprintf(text, sizeof text,
			"warning: Image registration of \"L3\" with the image \"label\": its content fits the fixed one as well after a turn of %.1f degrees as after the turn of %.1f "
			"degrees kept, the one turned least from its own pose; its content matches itself after a turn and cannot tell them apart, so the turn kept may be the wrong one",
			otherDegrees, keptDegrees);
		run.warnings = {text};
		StructureFacts f = structure("L3", symmetry, rest, motion, turnAbout(kept, o));
		f.tolerance.degrees = 0.01;
		f.copiedTurns = exact;
		return judge(run, {f}).verdict;
	};
	EXPECT_EQ(judged(ofItsVoxels, quarter, 30.0, 60.0), Verdict::Named);
	EXPECT_EQ(judged(ofItsVoxels, Eigen::Matrix3d::Identity(), 60.0, 30.0), Verdict::WrongInSilence);
	EXPECT_EQ(judged(halfTurns, quarter, 30.0, 60.0), Verdict::WrongInSilence);
}

// A label whose moving copy holds the same voxels fits it exactly only after the turns that carry
// those voxels onto themselves. At a pose its shape matches after another turn of its symmetry
// (one its registration may keep, and says so), its staircases are fitted onto its own turned,
// which stands off that pose by a share of a voxel: held to its path's tolerance alone, a fit
// right up to its lattice reads as wrong on voxels of a few tenths of a millimetre. A result that
// stands so off where the copy fits exactly, or further off at such a turn, is still caught.
TEST(ExplorerVerdict, ALabelAtATurnItsVoxelsDoNotKeepIsHeldToWhatItsLatticeAllows)
{
	const Eigen::Vector3d o(1, 2, -1);
	const Eigen::Matrix3Xd rest = ellipsoidPoints({6, 6, 10}, o);
	const Symmetry round = axisSymmetry(Eigen::Vector3d::UnitZ(), true, o);
	const Eigen::Matrix3d halfTurn = Eigen::AngleAxisd(180.0 * kDegree, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	std::mt19937 engine(3181);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const auto direction = [&] { return Eigen::Vector3d(unit(engine), unit(engine), unit(engine)).normalized(); };
	const double spread = std::sqrt((rest.colwise() - Eigen::Vector3d(rest.rowwise().mean())).colwise().squaredNorm().mean());
	for (int trial = 0; trial < 16; ++trial)
	{
		const double voxel = 0.2 + 1.3 * std::abs(unit(engine));
		const Eigen::Matrix4d motion = similarity(direction(), 180.0 * std::abs(unit(engine)), o, 5.0 * direction());
		// A turn about the axis that carries the voxels onto none of themselves (nor is the half
		// turn some trials let them keep), and what fitting the staircases leaves: a shift, a hair
		// of turn across the axis and of scale, a few hundredths of a voxel in all.
		const double twin = (trial % 2 ? -1.0 : 1.0) * (10.0 + 150.0 * std::abs(unit(engine)));
		const Eigen::Vector3d across = Eigen::Vector3d::UnitZ().cross(direction()).normalized();
		const auto fitted = [&](double share) {
			return similarity(across, share * 0.3 * voxel / spread / kDegree, o, share * voxel * direction(), 1.0 + share * 0.2 * voxel / spread);
		};
		const bool keepsHalfTurn = trial % 4 == 3;
		SCOPED_TRACE(::testing::Message() << "trial " << trial << ": voxel " << voxel << ", turned " << twin << " degrees about the axis");
		// `expected`: where the rules want it (rest -> result), after the turn the registration
		// they expect applies beyond undoing the motion.
		const auto judged = [&](const Eigen::Matrix4d& placed, const Eigen::Matrix4d& expected = Eigen::Matrix4d::Identity()) {
			RunFacts run;
			run.warnings = {"warning: The registration leaves the turn of L1 about its own axis open: its content looks the same turned about the axis (0.00, 0.00, 1.00)."};
			StructureFacts f = structure("L1", round, rest, motion, placed);
			f.ownTurnKept = false;
			f.tolerance.mm = 2e-3, f.tolerance.degrees = 5e-3, f.tolerance.scale = 1e-4;
			f.copiedTurns = {Eigen::Matrix3d::Identity()};
			if (keepsHalfTurn)
				f.copiedTurns.push_back(halfTurn);
			f.voxel = voxel;
			f.expected = expected;
			f.registeredTurn = rotationOf(expected);
			return judge(run, {f}).verdict;
		};
		const Eigen::Matrix4d atTwin = similarity(Eigen::Vector3d::UnitZ(), twin, o);
		EXPECT_EQ(judged(Eigen::Matrix4d(atTwin * fitted(0.02))), Verdict::Named);
		// Where the rules want the turn kept (the smallest), the same.
		EXPECT_EQ(judged(Eigen::Matrix4d(atTwin * fitted(0.02)), atTwin), Verdict::Named);
		// Where the copy fits exactly: at rest, and after a turn its voxels keep.
		EXPECT_EQ(judged(fitted(0.02)), Verdict::WrongInSilence);
		if (keepsHalfTurn)
		{
			EXPECT_EQ(judged(Eigen::Matrix4d(turnAbout(halfTurn, o) * fitted(0.02))), Verdict::WrongInSilence);
		}
		// Off by a good share of a voxel at the turn it does not keep.
		EXPECT_EQ(judged(Eigen::Matrix4d(atTwin * fitted(0.15))), Verdict::WrongInSilence);
	}
}

// A structure that holds only a label of a few voxels is registered by them, which cannot tell
// apart the turns that carry them exactly onto themselves: a plus of five voxels keeps its quarter
// turns, whatever the shape it was drawn from keeps. The warp follows the turn its registration
// kept, and is judged by each of those turns about the label's centre; a warp off them (about
// another point, or by a turn the voxels do not keep) is still caught, as it is by the shape's own
// turns alone.
TEST(ExplorerVerdict, AWarpOfAStructureHeldByAFewVoxelsIsJudgedByTheTurnsTheyKeep)
{
	using namespace Talvenor;
	// Its middle voxel stands at o.
	const Eigen::Vector3d o(3, -2, 5);
	auto label = std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, 3, 3, 1), true);
	for (std::int64_t k = 0; k < 9; ++k)
		label->mem()->setElement(k, k % 2 || k == 4 ? 1 : 0);
	label->setSpacing({2, 2, 2}, true);
	label->setMatrixToWorld(similarity(Eigen::Vector3d::UnitX(), 0, Eigen::Vector3d::Zero(), o));
	// The shape it was drawn from keeps only its half turn about z.
	Symmetry shape;
	shape.kind = Symmetry::Finite;
	shape.turns = {Eigen::Matrix3d::Identity(), Eigen::AngleAxisd(180.0 * kDegree, Eigen::Vector3d::UnitZ()).toRotationMatrix()};
	shape.centre = o + Eigen::Vector3d(0.3, -0.2, 0.1);
	const Symmetry kept = warpedLabelSymmetry(shape, *label);
	ASSERT_EQ(kept.kind, Symmetry::Finite);
	EXPECT_EQ(kept.turns.size(), 8u);
	EXPECT_LT((kept.centre - o).norm(), 1e-9);
	// What the image shows of the structure: points of a dented box about the label.
	std::mt19937 engine(2989);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	Eigen::Matrix3Xd rest(3, 60);
	for (Eigen::Index k = 0; k < rest.cols(); ++k)
	{
		Eigen::Vector3d p(4 * unit(engine), 4 * unit(engine), 2 * unit(engine));
		if (p.y() < -2 && std::abs(p.x()) < 1)
			p.y() = -2;
		rest.col(k) = o + p;
	}
	const auto quarter = [](int k) { return Eigen::AngleAxisd(k * 90.0 * kDegree, Eigen::Vector3d::UnitZ()).toRotationMatrix(); };
	for (int trial = 0; trial < 8; ++trial)
	{
		const Eigen::Matrix4d motion = similarity(Eigen::Vector3d(unit(engine), unit(engine), unit(engine)), 120.0 * std::abs(unit(engine)), o, 5.0 * Eigen::Vector3d(unit(engine), unit(engine), unit(engine)));
		const Eigen::Matrix3d q = quarter(1 + trial % 3);
		SCOPED_TRACE(::testing::Message() << "trial " << trial);
		// The warp followed the motion after q about `centre`: the point of rest it shows where the
		// motion takes x is q x. Its registration says the turn kept may be the wrong one.
		const auto judged = [&](const Symmetry& symmetry, const Eigen::Matrix3d& turn, const Eigen::Vector3d& centre) {
			RunFacts run;
			run.warnings = {"warning: Image registration of \"L1\" with the image \"label\": its content matches itself after a turn and cannot tell them apart, so the turn kept may be the wrong one"};
			StructureFacts f = structure("L1", symmetry, rest, motion, turnAbout(turn, centre));
			f.ownTurnKept = false;
			f.tolerance.mm = 0.05, f.tolerance.degrees = 0.1, f.tolerance.scale = 0.002;
			f.writtenTolerance = 0.25;
			const Judgement j = judge(run, {f});
			return j.verdict;
		};
		EXPECT_EQ(judged(kept, q, o), Verdict::Named);
		EXPECT_EQ(judged(shape, q, o), Verdict::WrongInSilence);
		EXPECT_EQ(judged(kept, q, o + Eigen::Vector3d(0.5, 0, 0)), Verdict::WrongInSilence);
		EXPECT_EQ(judged(kept, Eigen::Matrix3d(Eigen::AngleAxisd(45.0 * kDegree, Eigen::Vector3d::UnitZ())), o), Verdict::WrongInSilence);
	}
}
