// The explorer's shapes built from parts, and the turns it derives for them from how they are
// built: against shapes whose turns are counted by hand, against a check that turns the shape's
// surface itself (which a derivation that ignores a feature, or drops a turn, fails), over shapes
// drawn from seeds; and the turns a label image of them shows, on lattices turned and fine or
// coarse against the shape.
#include "tests/support/RegistrationExplorer.h"

#include "host/processing/TriangleDistance.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Explore;

const double kPi = 3.14159265358979323846;

Eigen::Matrix3d turn(const Eigen::Vector3d& axis, double degrees)
{
	return Eigen::AngleAxisd(degrees * kPi / 180.0, axis.normalized()).toRotationMatrix();
}

Feature feature(Feature::Kind kind, const Eigen::Vector3d& direction, double height, double width, double width2 = 0.0, const Eigen::Vector3d& across = Eigen::Vector3d::UnitX())
{
	Feature f;
	f.kind = kind;
	f.direction = direction.normalized();
	f.height = height;
	f.width = width;
	f.width2 = width2 > 0.0 ? width2 : width;
	const Eigen::Vector3d a = across - f.direction * f.direction.dot(across);
	f.across = a.norm() > 1e-9 ? Eigen::Vector3d(a.normalized()) : Eigen::Vector3d(f.direction.unitOrthogonal());
	return f;
}

Build base(Base kind, const Eigen::Vector3d& size, int sides = 4)
{
	Build b;
	b.base = kind;
	b.size = size;
	b.sides = sides;
	return b;
}

// Points of the shape's surface: along rays from its centre, where each crosses it last.
std::vector<Eigen::Vector3d> surfacePoints(const Build& b, int count, unsigned seed)
{
	std::mt19937 engine(seed);
	std::normal_distribution<double> n(0.0, 1.0);
	std::vector<Eigen::Vector3d> out;
	const double far = b.reach() + 1.0;
	// Rays spread over every direction, and as many over each feature, in a cone about its place a
	// little wider than it.
	std::vector<std::pair<Eigen::Vector3d, double>> cones{{Eigen::Vector3d::UnitZ(), 2.0}};
	for (const Feature& f : b.features)
		cones.emplace_back(f.direction.normalized(), 1.5 * std::max(f.width, f.width2) / b.surfacePoint(f.direction).norm());
	std::size_t ray = 0;
	while (static_cast<int>(out.size()) < count)
	{
		const auto& [middle, spread] = cones[ray++ % cones.size()];
		Eigen::Vector3d u = Eigen::Vector3d(n(engine), n(engine), n(engine)).normalized();
		if (spread < 2.0)
			u = (middle + spread * std::abs(n(engine)) * (u - middle * middle.dot(u)).normalized()).normalized();
		// From outside inwards to the first point inside, then halved down to the surface.
		double in = far;
		const double step = far / 300.0;
		while (in > 0.0 && b.distance(in * u) > 0.0)
			in -= step;
		if (in <= 0.0)
			continue;
		double outside = in + step;
		for (int k = 0; k < 60; ++k)
		{
			const double t = 0.5 * (in + outside);
			(b.distance(t * u) <= 0.0 ? in : outside) = t;
		}
		out.push_back(0.5 * (in + outside) * u);
	}
	return out;
}

// The turns a group is checked with: a finite group's own, turns about an axis (and across it),
// or turns about several axes.
std::vector<Eigen::Matrix3d> turnsOf(const Symmetry& s)
{
	std::vector<Eigen::Matrix3d> out;
	if (s.kind == Symmetry::Finite)
		out = s.turns;
	if (s.kind == Symmetry::Axis)
	{
		for (const double degrees : {17.0, 90.0, 133.0, 180.0})
			out.push_back(turn(s.axis, degrees));
		if (s.flips)
			for (const double degrees : {0.0, 50.0, 90.0})
				out.push_back(turn(s.axis, degrees) * turn(s.axis.unitOrthogonal(), 180.0));
	}
	if (s.kind == Symmetry::Full)
		for (const Eigen::Vector3d& axis : {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(-2, 1, 0.5)})
			out.push_back(turn(axis, 71.0));
	return out;
}

// How far the shape turned by q stands from itself: the largest distance of a turned surface
// point from the surface.
double offItself(const Build& b, const std::vector<Eigen::Vector3d>& points, const Eigen::Matrix3d& q)
{
	double worst = 0.0;
	for (const Eigen::Vector3d& p : points)
		worst = std::max(worst, std::abs(b.distance(q * p)));
	return worst;
}

// Whether a claimed symmetry is the shape's: each of its turns carries the surface onto itself,
// and each turn of the base it leaves out moves the surface (a derivation may neither add a turn
// nor drop one). The shape stands about the origin.
::testing::AssertionResult turnsAreTheShapes(const Build& b, const Symmetry& claimed)
{
	const std::vector<Eigen::Vector3d> points = surfacePoints(b, 600, 7);
	for (const Eigen::Matrix3d& q : turnsOf(claimed))
		if (offItself(b, points, q) > 1e-6 * b.reach())
			return ::testing::AssertionFailure() << "a turn of " << Eigen::AngleAxisd(q).angle() * 180 / kPi << " degrees claimed moves the shape "
												 << offItself(b, points, q) << " mm off itself";
	const Symmetry all = baseSymmetry(b, Eigen::Vector3d::Zero());
	const auto claimedHas = [&](const Eigen::Matrix3d& q) {
		switch (claimed.kind)
		{
		case Symmetry::None: return (q - Eigen::Matrix3d::Identity()).norm() < 1e-6;
		case Symmetry::Finite:
			for (const Eigen::Matrix3d& t : claimed.turns)
				if ((t - q).norm() < 1e-6)
					return true;
			return false;
		case Symmetry::Axis:
		{
			const Eigen::Vector3d moved = q * claimed.axis;
			return (moved - claimed.axis).norm() < 1e-6 || (claimed.flips && (moved + claimed.axis).norm() < 1e-6);
		}
		case Symmetry::Full: return true;
		}
		return false;
	};
	for (const Eigen::Matrix3d& q : turnsOf(all))
		if (!claimedHas(q) && offItself(b, points, q) < 1e-6 * b.reach())
			return ::testing::AssertionFailure() << "a turn of " << Eigen::AngleAxisd(q).angle() * 180 / kPi << " degrees about ("
												 << Eigen::AngleAxisd(q).axis().transpose() << ") keeps the shape, and is not claimed";
	return ::testing::AssertionSuccess();
}

std::size_t turnCount(const Symmetry& s)
{
	return s.kind == Symmetry::Finite ? s.turns.size() : s.kind == Symmetry::None ? 1u : 0u;
}

}  // namespace

// Shapes whose turns are counted by hand: the base's alone, and those features leave.
TEST(ExplorerShapes, DerivedTurnsAreThoseCountedByHand)
{
	const Eigen::Vector3d x = Eigen::Vector3d::UnitX(), y = Eigen::Vector3d::UnitY(), z = Eigen::Vector3d::UnitZ();
	struct Row
	{
		const char* what;
		Build build;
		Symmetry::Kind kind;
		std::size_t turns;     // for a finite group (None: 1)
		Eigen::Vector3d axis;  // for an axis
		bool flips;
	};
	std::vector<Row> rows;
	const auto finite = [&](const char* what, const Build& b, std::size_t turns) { rows.push_back({what, b, turns > 1 ? Symmetry::Finite : Symmetry::None, turns, z, false}); };
	const auto axis = [&](const char* what, const Build& b, const Eigen::Vector3d& a, bool flips) { rows.push_back({what, b, Symmetry::Axis, 0, a, flips}); };
	finite("a box of three sides", base(Base::Box, {14, 10, 7}), 4);
	finite("a square box", base(Base::Box, {10, 10, 7}), 8);
	finite("a cube", base(Base::Box, {10, 10, 10}), 24);
	finite("an ellipsoid", base(Base::Ellipsoid, {20, 15, 12}), 4);
	for (int n = 3; n <= 8; ++n)
	{
		finite("a pyramid", base(Base::Pyramid, {10, 10, 12}, n), static_cast<std::size_t>(n));
		finite("a prism", base(Base::Prism, {10, 10, 4}, n), static_cast<std::size_t>(2 * n));
	}
	axis("an ellipsoid of revolution", base(Base::Ellipsoid, {20, 12, 12}), x, true);
	rows.push_back({"a sphere", base(Base::Sphere, {10, 10, 10}), Symmetry::Full, 0, z, false});
	rows.push_back({"a ball drawn as an ellipsoid", base(Base::Ellipsoid, {9, 9, 9}), Symmetry::Full, 0, z, false});
	axis("a cone", namedShape(Shape::Cone, 1.0, 0.0), z, false);
	axis("a torus", namedShape(Shape::Torus, 1.0, 0.0), z, true);
	Build disc = base(Base::Revolution, {0, 0, 0});
	disc.profile = {{0.0, 0.25}, {10.0, 0.25}, {10.0, -0.25}, {0.0, -0.25}};
	axis("a disc of 40 : 1", disc, z, true);

	// A bump on top of a surface of revolution: the identity and the half turn about the bump's
	// axis, round or not.
	Build bumped = base(Base::Ellipsoid, {20, 12, 12});
	bumped.features = {feature(Feature::Bump, z, 1.5, 4.0)};
	finite("a round bump on the side of a revolution", bumped, 2);
	bumped.features = {feature(Feature::Bump, z, 1.5, 4.0, 2.0, Eigen::Vector3d(1, 1, 0))};
	finite("a bump turned aslant on the side of a revolution", bumped, 2);
	// On the axis, a round feature keeps the turns about it and drops those across it; one that is
	// not round keeps the half turn about it only; one at each end keeps the half turns across.
	bumped.features = {feature(Feature::Knob, x, 2.0, 2.0)};
	axis("a round knob at a revolution's tip", bumped, x, false);
	bumped.features = {feature(Feature::Knob, x, 2.0, 3.0, 1.5, y)};
	finite("a knob not round at a revolution's tip", bumped, 2);
	bumped.features = {feature(Feature::Knob, x, 2.0, 2.0), feature(Feature::Knob, -x, 2.0, 2.0)};
	axis("round knobs at both tips", bumped, x, true);
	bumped.features = {feature(Feature::Knob, x, 2.0, 2.0), feature(Feature::Dent, -x, 2.0, 2.0)};
	axis("a knob and a dent at the tips", bumped, x, false);
	// Three equal knobs a third of a turn apart about the axis: the turns by a third, and, with the
	// half turns across the axis, the three through each knob.
	Build three = base(Base::Ellipsoid, {20, 12, 12});
	for (int k = 0; k < 3; ++k)
		three.features.push_back(feature(Feature::Knob, turn(x, 120.0 * k) * z, 1.0, 2.0));
	finite("three knobs about a revolution", three, 6);
	// A sphere keeps the turns about the line its features lie on.
	Build ball = base(Base::Sphere, {10, 10, 10});
	ball.features = {feature(Feature::Knob, Eigen::Vector3d(1, 2, 2), 2.0, 2.0)};
	axis("a knob on a sphere", ball, Eigen::Vector3d(1, 2, 2).normalized(), false);
	ball.features.push_back(feature(Feature::Knob, -Eigen::Vector3d(1, 2, 2), 2.0, 2.0));
	axis("two opposite knobs on a sphere", ball, Eigen::Vector3d(1, 2, 2).normalized(), true);
	// Boxes: a round bump in a face's middle keeps the turns about it; one drawn out, the half turn.
	Build square = base(Base::Box, {10, 10, 7});
	square.features = {feature(Feature::Bump, z, 1.0, 3.0)};
	finite("a round bump on a square box's top", square, 4);
	square.features = {feature(Feature::Bump, z, 1.0, 3.0, 2.0, x)};
	finite("a drawn-out bump on a square box's top", square, 2);
	Build cube = base(Base::Box, {10, 10, 10});
	cube.features = {feature(Feature::Knob, x, 2.0, 2.0), feature(Feature::Knob, -x, 2.0, 2.0)};
	finite("knobs on two opposite faces of a cube", cube, 8);
	Build pyramid = base(Base::Pyramid, {10, 10, 10}, 4);
	pyramid.features = {feature(Feature::Knob, z, 1.0, 1.5)};
	finite("a knob on a pyramid's apex", pyramid, 4);
	// Anything off the axes breaks every turn.
	pyramid.features = {feature(Feature::Dent, Eigen::Vector3d(1, 0.3, 0.2), 1.0, 2.0)};
	finite("a dent on a pyramid's side", pyramid, 1);
	Build box = base(Base::Box, {14, 10, 7});
	box.features = {feature(Feature::Bump, Eigen::Vector3d(1, 0.4, 0.3), 2.0, 4.0)};
	finite("a bump off a box's axes", box, 1);
	finite("the lopsided body", namedShape(Shape::Lopsided, 1.0, 0.0), 1);

	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.what);
		const Symmetry s = derivedSymmetry(row.build, Eigen::Vector3d::Zero());
		ASSERT_EQ(s.kind, row.kind) << s.text();
		if (row.kind == Symmetry::Finite || row.kind == Symmetry::None)
		{
			EXPECT_EQ(turnCount(s), row.turns) << s.text();
		}
		if (row.kind == Symmetry::Axis)
		{
			EXPECT_LT(s.axis.cross(row.axis.normalized()).norm(), 1e-9) << s.text();
			EXPECT_EQ(s.flips, row.flips) << s.text();
		}
		EXPECT_TRUE(turnsAreTheShapes(row.build, s));
	}
}

// The check of a derivation against the shape's own surface fails on derivations that are
// wrong: one that ignores the features (the base's turns), one that ignores a feature's own shape
// (a drawn-out bump taken as round), and one that drops a turn the shape has.
TEST(ExplorerShapes, TheCheckOfADerivationFailsOnWrongOnes)
{
	const Eigen::Vector3d z = Eigen::Vector3d::UnitZ();
	Build bumped = base(Base::Ellipsoid, {20, 12, 12});
	bumped.features = {feature(Feature::Bump, z, 1.5, 4.0)};
	EXPECT_TRUE(turnsAreTheShapes(bumped, derivedSymmetry(bumped, Eigen::Vector3d::Zero())));
	EXPECT_FALSE(turnsAreTheShapes(bumped, baseSymmetry(bumped, Eigen::Vector3d::Zero())));

	Build square = base(Base::Box, {10, 10, 7});
	square.features = {feature(Feature::Bump, z, 1.0, 3.0, 2.0, Eigen::Vector3d::UnitX())};
	Build round = square;
	round.features[0].width2 = round.features[0].width;
	EXPECT_TRUE(turnsAreTheShapes(square, derivedSymmetry(square, Eigen::Vector3d::Zero())));
	EXPECT_FALSE(turnsAreTheShapes(square, derivedSymmetry(round, Eigen::Vector3d::Zero())));

	Symmetry fewer = derivedSymmetry(round, Eigen::Vector3d::Zero());
	ASSERT_EQ(fewer.turns.size(), 4u);
	fewer.turns.pop_back();
	EXPECT_FALSE(turnsAreTheShapes(round, fewer));
	Symmetry none;
	EXPECT_FALSE(turnsAreTheShapes(round, none));
}

// Over the shapes the explorer draws, the turns derived are the shape's own.
TEST(ExplorerShapes, DrawnShapesHaveTheTurnsDerived)
{
	int withFeatures = 0, keepingSome = 0;
	for (std::uint64_t index = 0; index < 80; ++index)
	{
		const Case c = makeCase(4711, index);
		if (c.sample || !c.build.starShaped())
			continue;
		SCOPED_TRACE(c.id + " " + c.build.text());
		const Symmetry s = derivedSymmetry(c.build, Eigen::Vector3d::Zero());
		EXPECT_TRUE(turnsAreTheShapes(c.build, s));
		if (!c.build.features.empty())
			++withFeatures, keepingSome += s.kind != Symmetry::None;
	}
	// The draw reaches both kinds: features that break every turn, and ones that leave some.
	EXPECT_GT(withFeatures, 20);
	EXPECT_GT(keepingSome, 3);
}

// The turns a label image shows: its shape's, or more where its voxels cannot tell them; a label
// of a few voxels shows the turns of their centres.
TEST(ExplorerShapes, ALabelShowsTheTurnsItsVoxelsCannotTell)
{
	const Eigen::Vector3d o(5, -3, 2), x = Eigen::Vector3d::UnitX(), z = Eigen::Vector3d::UnitZ();
	LabelGrid turned;
	turned.turn = turn(Eigen::Vector3d(1, 1, 1), 25.0);
	turned.offset = Eigen::Vector3d(0.3, -0.2, 0.1);

	// Two voxels along x: the turns about their line and across it.
	Build pair = base(Base::Box, {1.0, 0.5, 0.5});
	LabelGrid two;
	two.voxels = 2;
	const DrawnLabel drawn = drawLabel(pair, two, o);
	long long count = 0;
	for (const std::uint8_t v : drawn.voxels)
		count += v;
	EXPECT_EQ(count, 2);
	EXPECT_LE(drawn.size.maxCoeff(), 8);
	const Symmetry shown = labelSymmetry(pair, two, o);
	ASSERT_EQ(shown.kind, Symmetry::Axis) << shown.text();
	EXPECT_LT(shown.axis.cross(x).norm(), 1e-6);
	EXPECT_TRUE(shown.flips);
	// A label smaller than a voxel holds the voxel of its centre.
	LabelGrid one;
	one.voxels = 1;
	Build ball = base(Base::Sphere, {0.3, 0.3, 0.3});
	const DrawnLabel single = drawLabel(ball, one, o);
	count = 0;
	for (const std::uint8_t v : single.voxels)
		count += v;
	EXPECT_EQ(count, 1);
	EXPECT_EQ(labelSymmetry(ball, one, o).kind, Symmetry::Full);
	// So does any shape a single voxel holds, however the shape lies in it: flat plates, long
	// boxes, ellipsoids of any axes on lattices turned and shifted their own way.
	std::mt19937 draw(808);
	std::uniform_real_distribution<double> unit(-1.0, 1.0), side(0.2, 16.0);
	int singles = 0;
	for (int trial = 0; trial < 40; ++trial)
	{
		Build b = base(trial % 3 == 0 ? Base::Ellipsoid : Base::Box, {side(draw), side(draw), 0.25 + 0.5 * (1.0 + unit(draw))});
		LabelGrid grid;
		grid.voxels = 1;
		grid.turn = turn(Eigen::Vector3d(unit(draw), unit(draw), unit(draw)), 180.0 * unit(draw));
		grid.offset = 0.5 * Eigen::Vector3d(unit(draw), unit(draw), unit(draw));
		const DrawnLabel drawnOne = drawLabel(b, grid, o);
		long long n = 0;
		Eigen::Vector3d at = Eigen::Vector3d::Zero();
		std::size_t i = 0;
		for (int zz = 0; zz < drawnOne.size.z(); ++zz)
			for (int yy = 0; yy < drawnOne.size.y(); ++yy)
				for (int xx = 0; xx < drawnOne.size.x(); ++xx, ++i)
					if (drawnOne.voxels[i])
						++n, at = (drawnOne.pixelToWorld * Eigen::Vector4d(xx, yy, zz, 1.0)).head<3>();
		if (n != 1)
			continue;
		++singles;
		const Symmetry s = labelSymmetry(b, grid, o);
		EXPECT_EQ(s.kind, Symmetry::Full) << b.text() << ": " << s.text();
		EXPECT_LT((s.centre - at).norm(), 1e-9) << b.text();
	}
	EXPECT_GT(singles, 20);

	// Open turns are about the content's centre of mass, which a lattice turned and shifted its own
	// way puts off the shape's centre: a ball's every turn, a cone's about its axis.
	for (const Build& open : {base(Base::Sphere, {5, 5, 5}), namedShape(Shape::Cone, 0.5, 0.0)})
	{
		LabelGrid grid = turned;
		grid.voxels = 9;
		const DrawnLabel voxels = drawLabel(open, grid, o);
		Eigen::Vector3d sum = Eigen::Vector3d::Zero();
		double n = 0.0;
		std::size_t i = 0;
		for (int zz = 0; zz < voxels.size.z(); ++zz)
			for (int yy = 0; yy < voxels.size.y(); ++yy)
				for (int xx = 0; xx < voxels.size.x(); ++xx, ++i)
					if (voxels.voxels[i])
						sum += (voxels.pixelToWorld * Eigen::Vector4d(xx, yy, zz, 1.0)).head<3>(), n += 1.0;
		const Symmetry s = labelSymmetry(open, grid, o);
		ASSERT_NE(s.kind, Symmetry::Finite) << s.text();
		EXPECT_GT((sum / n - o).norm(), 1e-3);
		EXPECT_LT((s.centre - sum / n).norm(), 1e-9) << s.text();
	}

	// The near-round ellipsoid: on a lattice turned its own way, coarse against the difference of
	// its sides it shows the turns about its short axis, fine its own half turns.
	for (const double size : {0.4, 1.6})
	{
		SCOPED_TRACE("near-round at " + std::to_string(size));
		const Build near = namedShape(Shape::NearRound, size, 0.0);
		LabelGrid grid = turned;
		grid.voxels = size < 1.0 ? 8 : 40;
		const Symmetry s = labelSymmetry(near, grid, o);
		if (size < 1.0)
		{
			ASSERT_EQ(s.kind, Symmetry::Axis) << s.text();
			EXPECT_LT(s.axis.cross(z).norm(), 0.05) << s.text();
		}
		else
			EXPECT_EQ(turnCount(s), 4u) << s.text();
	}

	// A bump on a revolution's side: hidden in voxels much larger than it, the label shows the
	// turns about the axis (without the half turns across it, where the bump changed a voxel); in
	// fine voxels, the shape's two.
	Build bumped = base(Base::Ellipsoid, {20, 12, 12});
	bumped.features = {feature(Feature::Bump, z, 0.3, 3.0)};
	LabelGrid coarse = turned;
	coarse.voxels = 8;
	const Symmetry hidden = labelSymmetry(bumped, coarse, o);
	ASSERT_EQ(hidden.kind, Symmetry::Axis) << hidden.text();
	EXPECT_LT(hidden.axis.cross(x).norm(), 0.05);
	bumped.features[0].height = 2.0;
	LabelGrid fine = turned;
	fine.voxels = 120;
	EXPECT_EQ(turnCount(labelSymmetry(bumped, fine, o)), 2u);
}

Eigen::Vector3d middleOf(const DrawnLabel& drawn)
{
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	std::size_t i = 0;
	for (int zz = 0; zz < drawn.size.z(); ++zz)
		for (int yy = 0; yy < drawn.size.y(); ++yy)
			for (int xx = 0; xx < drawn.size.x(); ++xx, ++i)
				if (drawn.voxels[i])
					sum += (drawn.pixelToWorld * Eigen::Vector4d(xx, yy, zz, 1.0)).head<3>();
	return sum / double(drawn.count());
}

// A label whose voxels a ball parts, in from out, is a ball as drawn, and every turn is open,
// though the ball's centre lies off the voxels' middle, where no ball about the middle parts
// them: the labels of two cases of the explorer's seeds, balls whose knobs and dents reach no
// voxel's centre off such a ball. Balls drawn from a seed on coarse lattices turned and shifted
// their own way are parted so; a voxel added beside one, or taken from its border, sets a voxel a
// fifth of a voxel or more off every ball, which the check tells.
TEST(ExplorerShapes, ALabelThatABallPartsShowsEveryTurn)
{
	for (const char* id : {"97301:964", "44497:40"})
	{
		std::uint64_t seed = 0, index = 0;
		ASSERT_TRUE(parseCaseId(id, seed, index));
		const Case c = makeCase(seed, index);
		const Layouts l = layoutOf(c);
		EXPECT_EQ(labelSymmetry(l.builds[0], c.grid, l.centres[0]).kind, Symmetry::Full) << id;
	}
	std::mt19937 draw(9730);
	std::uniform_real_distribution<double> unit(-1.0, 1.0), share(0.0, 1.0);
	const Eigen::Vector3d o(5, -3, 2);
	for (int trial = 0; trial < 12; ++trial)
	{
		const double radius = 8.0 + 8.0 * share(draw);
		const Build b = base(Base::Sphere, Eigen::Vector3d::Constant(radius));
		LabelGrid grid;
		grid.voxels = 5 + static_cast<int>(6.0 * share(draw));
		grid.turn = turn(Eigen::Vector3d(unit(draw), unit(draw), unit(draw)), 180.0 * unit(draw));
		grid.offset = 0.5 * Eigen::Vector3d(unit(draw), unit(draw), unit(draw));
		DrawnLabel drawn = drawLabel(b, grid, o);
		SCOPED_TRACE(b.text() + " on " + std::to_string(grid.voxels) + " voxels, trial " + std::to_string(trial));
		Eigen::Vector3d middle = Eigen::Vector3d::Zero();
		double count = 0.0;
		std::vector<Eigen::Vector3d> at(drawn.voxels.size());
		std::size_t i = 0;
		for (int zz = 0; zz < drawn.size.z(); ++zz)
			for (int yy = 0; yy < drawn.size.y(); ++yy)
				for (int xx = 0; xx < drawn.size.x(); ++xx, ++i)
					{
					at[i] = (drawn.pixelToWorld * Eigen::Vector4d(xx, yy, zz, 1.0)).head<3>();
					if (drawn.voxels[i])
						middle += at[i], count += 1.0;
				}
		middle /= count;
		EXPECT_TRUE(ballPartsVoxels(drawn, middle));
		// A voxel out beside the content, the farthest from the ball's centre, added (a spike), and
		// a voxel in beside the background, the nearest, taken away (a pit): each a voxel in beyond,
		// or out within, what any ball parts.
		const auto beside = [&](std::size_t k, bool value) {
			const int xx = static_cast<int>(k % drawn.size.x()), yy = static_cast<int>((k / drawn.size.x()) % drawn.size.y()), zz = static_cast<int>(k / (drawn.size.x() * drawn.size.y()));
			for (int d = 0; d < 6; ++d)
			{
				Eigen::Vector3i v(xx, yy, zz);
				v[d / 2] += d % 2 ? 1 : -1;
				if ((v.array() >= 0).all() && (v.array() < drawn.size.array()).all() &&
					(drawn.voxels[static_cast<std::size_t>((v.z() * drawn.size.y() + v.y()) * drawn.size.x() + v.x())] != 0) == value)
					return true;
			}
			return false;
		};
		std::size_t spike = 0, pit = 0;
		double farthest = 0.0, nearest = 1e300;
		for (i = 0; i < at.size(); ++i)
		{
			const double r = (at[i] - o).norm();
			if (!drawn.voxels[i] && beside(i, true) && r > farthest)
				farthest = r, spike = i;
			if (drawn.voxels[i] && beside(i, false) && r < nearest)
				nearest = r, pit = i;
		}
		DrawnLabel grown = drawn, shrunk = drawn;
		grown.voxels[spike] = 1;
		shrunk.voxels[pit] = 0;
		EXPECT_FALSE(ballPartsVoxels(grown, middle)) << "a spike " << (farthest - radius) / drawn.spacing << " voxel out";
		EXPECT_FALSE(ballPartsVoxels(shrunk, middle)) << "a pit " << (radius - nearest) / drawn.spacing << " voxel in";
	}
}

// However many voxels across it is drawn, a label keeps within the voxel budget, and a label of
// 200 voxels across a thin shape keeps them.
TEST(ExplorerShapes, ALabelKeepsWithinItsBudget)
{
	Build sphere = base(Base::Sphere, {10, 10, 10});
	LabelGrid grid;
	grid.voxels = 200;
	grid.turn = turn(Eigen::Vector3d(1, 2, 3), 40.0);
	const DrawnLabel big = drawLabel(sphere, grid, Eigen::Vector3d::Zero());
	EXPECT_LE(big.count(), kLabelVoxelBudget);
	EXPECT_GT(big.count(), kLabelVoxelBudget / 2);
	Build plate = base(Base::Box, {20, 14, 0.4});
	grid.turn.setIdentity();
	const DrawnLabel thin = drawLabel(plate, grid, Eigen::Vector3d::Zero());
	EXPECT_NEAR(thin.spacing, 40.0 / 200, 1e-9);
}

namespace {

// Whether the turns claimed for a shape's mesh are the mesh's own: each claimed turn carries every
// vertex onto the mesh (within `slack`, what features the claim leaves out may move it), and each
// turn of the base left out moves some vertex off it by more than `off`. The mesh's vertices are
// measured, not the shape's surface: a feature that falls between them is not there.
::testing::AssertionResult turnsAreTheMeshs(const Build& b, const Symmetry& claimed, double slack, double off)
{
	const SurfaceOfBuild mesh = surfaceOf(b);
	const Talvenor::Processing::TriangleDistance triangles(mesh.vertices, mesh.faces);
	const auto farthest = [&](const Eigen::Matrix3d& q) {
		double worst = 0.0;
		int hint = -1;
		for (const Eigen::Vector3d& v : mesh.vertices)
			worst = std::max(worst, triangles.squaredDistance(q * v, hint));
		return std::sqrt(worst);
	};
	for (const Eigen::Matrix3d& q : turnsOf(claimed))
		if (farthest(q) > slack)
			return ::testing::AssertionFailure() << "a turn of " << Eigen::AngleAxisd(q).angle() * 180 / kPi << " degrees claimed moves the mesh " << farthest(q)
												 << " mm off itself";
	const Symmetry all = baseSymmetry(b, Eigen::Vector3d::Zero());
	for (const Eigen::Matrix3d& q : turnsOf(all))
	{
		const bool claimedHas = claimed.kind == Symmetry::Finite
			? std::any_of(claimed.turns.begin(), claimed.turns.end(), [&](const Eigen::Matrix3d& t) { return (t - q).norm() < 1e-6; })
			: (q - Eigen::Matrix3d::Identity()).norm() < 1e-6;
		if (!claimedHas && farthest(q) <= off)
			return ::testing::AssertionFailure() << "a turn of " << Eigen::AngleAxisd(q).angle() * 180 / kPi << " degrees about ("
												 << Eigen::AngleAxisd(q).axis().transpose() << ") keeps the mesh within " << farthest(q) << " mm, and is not claimed";
	}
	return ::testing::AssertionSuccess();
}

// What a claim for the mesh may leave the mesh off itself by: half the height of the highest
// feature it leaves out (one its vertices hardly show), else rounding.
double slackOf(const Build& b)
{
	const Build shown = shownOnMesh(b);
	double slack = 1e-6 * b.reach();
	for (const Feature& f : b.features)
		if (std::none_of(shown.features.begin(), shown.features.end(), [&](const Feature& g) { return (g.direction - f.direction).norm() < 1e-12 && g.height == f.height; }))
			slack = std::max(slack, 0.5 * f.height);
	return slack;
}

}  // namespace

// A structure whose content is its surface mesh keeps the turns of the shape as the mesh draws it:
// a feature narrower than the mesh's triangles that falls between its vertices leaves no mark, and
// breaks no turn (a dent of 0.3 mm between the vertices of a square box's top leaves it its eight
// turns), while the same dent drawn wide breaks them. Over polyhedral bases (whose flat faces turn
// onto themselves exactly), with features narrow and wide drawn from seeds, some carried onto each
// other by a turn of the base.
TEST(ExplorerShapes, AMeshKeepsTheTurnsOfTheFeaturesItDraws)
{
	const Eigen::Vector3d z = Eigen::Vector3d::UnitZ();
	struct Row
	{
		const char* what;
		Build build;
		std::size_t turns;
	};
	Build square = base(Base::Box, {10, 10, 7});
	std::vector<Row> rows;
	// The top's vertices stand 1 mm apart on the whole millimetres: a dent about (0.5, 0.5) of
	// 0.15 mm across holds none.
	square.features = {feature(Feature::Dent, Eigen::Vector3d(0.5, 0.5, 7.0), 0.3, 0.15)};
	rows.push_back({"a dent between the vertices of a square box's top", square, 8});
	square.features = {feature(Feature::Dent, Eigen::Vector3d(0.5, 0.5, 7.0), 0.3, 3.0)};
	rows.push_back({"that dent drawn wide", square, 1});
	square.features = {feature(Feature::Knob, z, 1.0, 2.0), feature(Feature::Dent, Eigen::Vector3d(0.5, 0.5, 7.0), 0.3, 0.15)};
	rows.push_back({"a knob on top beside that narrow dent", square, 4});
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.what);
		const Symmetry s = meshSymmetry(row.build, Eigen::Vector3d::Zero());
		EXPECT_EQ(turnCount(s), row.turns) << s.text();
		EXPECT_TRUE(turnsAreTheMeshs(row.build, s, slackOf(row.build), 0.1));
	}

	std::mt19937 engine(8117);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	std::normal_distribution<double> normal(0.0, 1.0);
	int hidden = 0, shown = 0;
	for (int k = 0; k < 10; ++k)
	{
		Build b = k % 2 == 0 ? base(Base::Box, {6.0 + 6.0 * unit(engine), 6.0 + 6.0 * unit(engine), 4.0 + 6.0 * unit(engine)})
							 : base(Base::Prism, {6.0 + 6.0 * unit(engine), 0.0, 3.0 + 5.0 * unit(engine)}, 3 + k % 4);
		if (k % 4 == 0)
			b.size.y() = b.size.x();
		const auto drawn = [&] {
			const Feature::Kind kind = unit(engine) < 0.5 ? Feature::Dent : Feature::Bump;
			const double width = unit(engine) < 0.5 ? 0.1 + 0.2 * unit(engine) : 2.0 + 2.0 * unit(engine);
			return feature(kind, Eigen::Vector3d(normal(engine), normal(engine), normal(engine)), 0.3 + 0.7 * unit(engine), width);
		};
		b.features = {drawn()};
		if (unit(engine) < 0.5)
		{
			const Symmetry all = baseSymmetry(b, Eigen::Vector3d::Zero());
			const Eigen::Matrix3d& q = all.turns[1 + static_cast<std::size_t>(unit(engine) * (all.turns.size() - 1)) % (all.turns.size() - 1)];
			Feature copy = b.features[0];
			copy.direction = q * copy.direction, copy.across = q * copy.across;
			b.features.push_back(copy);
		}
		else
			b.features.push_back(drawn());
		SCOPED_TRACE(b.text());
		const std::size_t kept = shownOnMesh(b).features.size();
		shown += static_cast<int>(kept), hidden += static_cast<int>(b.features.size() - kept);
		EXPECT_TRUE(turnsAreTheMeshs(b, meshSymmetry(b, Eigen::Vector3d::Zero()), slackOf(b), 0.1));
	}
	// The draw meets both: features the mesh shows, and ones it does not.
	EXPECT_GT(hidden, 2);
	EXPECT_GT(shown, 2);
}

// A label's exact turns (those of its lattice that carry its voxels onto each other) join the
// turns its voxels show within half a voxel: a line of three voxels on a lattice turned 21 degrees
// about it shows the square turns of the box it was drawn for, and fits exactly after its
// lattice's, which together make no finite group. Each of both is a pose the voxels fit in, and is
// kept; where they close into a group (an upright lattice), that group.
TEST(ExplorerShapes, ExactTurnsJoinTheTurnsALabelShows)
{
	const Eigen::Vector3d z = Eigen::Vector3d::UnitZ();
	const Symmetry box = boxSymmetry(Eigen::Vector3d(2.0, 2.0, 3.0), Eigen::Vector3d::Zero());
	ASSERT_EQ(box.turns.size(), 8u);
	const auto holds = [](const Symmetry& s, const Eigen::Matrix3d& q) {
		return std::any_of(s.turns.begin(), s.turns.end(), [&](const Eigen::Matrix3d& t) { return (t - q).norm() < 1e-6; });
	};
	for (const double degrees : {21.0, 0.0, 22.5})
	{
		SCOPED_TRACE(std::to_string(degrees) + " degrees");
		const Eigen::Matrix3d lattice = turn(z, degrees);
		std::vector<Eigen::Matrix3d> exact;
		for (const Eigen::Matrix3d& q : box.turns)
			exact.push_back(lattice * q * lattice.transpose());
		const Symmetry joined = withExactTurns(box, exact);
		ASSERT_EQ(joined.kind, Symmetry::Finite);
		for (const Eigen::Matrix3d& q : box.turns)
			EXPECT_TRUE(holds(joined, q));
		for (const Eigen::Matrix3d& q : exact)
			EXPECT_TRUE(holds(joined, q));
		// An upright lattice adds nothing; one turned 22.5 degrees closes into the eight-sided group.
		if (degrees == 0.0)
		{
			EXPECT_EQ(joined.turns.size(), 8u);
		}
		if (degrees == 22.5)
		{
			EXPECT_EQ(joined.turns.size(), 16u);
		}
	}
}

// An ellipsoid whose half axes across an axis differ by no more than its flat triangles cut into
// its smooth surface draws no difference its mesh could show: a quarter turn about that axis moves
// its surface less than the triangles lie off it, and the mesh shows the turns about the axis. One
// that differs by more keeps its own four turns.
TEST(ExplorerShapes, AMeshShowsTheTurnsOfTheRounderEllipsoidItsTrianglesCannotTell)
{
	const Eigen::Vector3d o = Eigen::Vector3d::Zero();
	// Off the smooth ellipsoid of half axes a: exact on it, to first order near it.
	const auto off = [](const Eigen::Vector3d& p, const Eigen::Vector3d& a) {
		const double k0 = p.cwiseQuotient(a).norm(), k1 = p.cwiseQuotient(a.cwiseProduct(a)).norm();
		return std::abs(k0 * (k0 - 1.0) / k1);
	};
	struct Row
	{
		const char* what;
		Build build;
		Symmetry::Kind kind;
		int axis;
	};
	Build knobbed = base(Base::Ellipsoid, {20.85, 20.83, 24.7});
	knobbed.features = {feature(Feature::Knob, Eigen::Vector3d(1, 0, 0.2), 1.5, 4.0)};
	const Row rows[] = {
		{"round within a hair about z", base(Base::Ellipsoid, {20.857811, 20.827760, 24.703269}), Symmetry::Axis, 2},
		{"round within a hair about y, flat", base(Base::Ellipsoid, {23.577411, 10.459899, 23.605478}), Symmetry::Axis, 1},
		{"round within a hair about y", base(Base::Ellipsoid, {28.723191, 19.549212, 28.751683}), Symmetry::Axis, 1},
		{"a 25th off round about z", base(Base::Ellipsoid, {10, 9.6, 6}), Symmetry::Finite, -1},
		{"round within a hair, with a knob its mesh draws", knobbed, Symmetry::None, -1},
		{"round about z exactly", base(Base::Ellipsoid, {15.9, 15.9, 16.8}), Symmetry::Axis, 2},
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.what);
		const Symmetry s = meshRoundSymmetry(row.build, o);
		const Symmetry own = meshSymmetry(row.build, o);
		EXPECT_EQ(s.kind, row.kind) << s.text();
		if (row.kind == Symmetry::Axis)
		{
			EXPECT_LT(s.axis.cross(Eigen::Vector3d::Unit(row.axis)).norm(), 1e-9);
			EXPECT_TRUE(s.flips);
		}
		else
			EXPECT_EQ(turnCount(s), turnCount(own)) << s.text();
	}

	// Seeded near-round ellipsoids, a hair to a few hundredths off round about one axis: where a
	// quarter turn about it keeps every vertex within the triangles' own depth of the surface, the
	// mesh shows the turns about it; where it moves one off by half as much again, its own.
	std::mt19937 engine(4451);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	int round = 0, notRound = 0;
	for (int trial = 0; trial < 12; ++trial)
	{
		const double r = 6.0 + 24.0 * unit(engine);
		const double apart = std::exp(std::log(1e-4) + (std::log(3e-2) - std::log(1e-4)) * unit(engine));
		const double third = r * (unit(engine) < 0.5 ? 0.5 + 0.35 * unit(engine) : 1.15 + 0.45 * unit(engine));
		const int axis = trial % 3;
		Eigen::Vector3d size;
		size[axis] = third;
		size[(axis + 1) % 3] = r;
		size[(axis + 2) % 3] = r * (1.0 + apart);
		const Build b = base(Base::Ellipsoid, size);
		SCOPED_TRACE(b.text() + " apart " + std::to_string(apart));
		const SurfaceOfBuild mesh = surfaceOf(b);
		double depth = 0.0;
		for (const Eigen::Vector3i& f : mesh.faces)
			depth = std::max(depth, off((mesh.vertices[f[0]] + mesh.vertices[f[1]] + mesh.vertices[f[2]]) / 3.0, size));
		const Eigen::Matrix3d quarter = Eigen::AngleAxisd(0.5 * kPi, Eigen::Vector3d::Unit(axis)).toRotationMatrix();
		double moved = 0.0;
		for (const Eigen::Vector3d& v : mesh.vertices)
			moved = std::max(moved, off(quarter * v, size));
		const Symmetry s = meshRoundSymmetry(b, o);
		if (moved <= depth)
		{
			++round;
			ASSERT_EQ(s.kind, Symmetry::Axis) << s.text();
			EXPECT_LT(s.axis.cross(Eigen::Vector3d::Unit(axis)).norm(), 1e-9);
		}
		else if (moved > 1.5 * depth)
		{
			++notRound;
			EXPECT_EQ(s.kind, Symmetry::Finite) << s.text();
			EXPECT_EQ(turnCount(s), 4u) << s.text();
		}
	}
	EXPECT_GE(round, 3);
	EXPECT_GE(notRound, 3);
}

// A drawn-out feature whose vertices on the mesh lie on one surface of revolution about its axis is
// drawn as a round one would be: the mesh shows the turns a round feature leaves. A dent of 2.2 x
// 1.6 mm on a ball of 15.6 mm, on a line where the ball's mesh is its own mirror image across both
// widths, stands on 7 vertices at three heights; drawn wider, or off that line, its vertices show
// which way it is drawn out, and the mesh keeps the half turn about its axis alone. Over features
// drawn out on balls from a seed, on the balls' axes or anywhere, the turns shown hold every turn of
// the shape's own, and those drawn out anywhere keep only theirs.
TEST(ExplorerShapes, AMeshShowsAsRoundAFeatureItsVerticesDrawRound)
{
	const Eigen::Vector3d o(2, -1, 3), x = Eigen::Vector3d::UnitX(), z = Eigen::Vector3d::UnitZ();
	struct Row
	{
		const char* what;
		Build build;
		bool round;
	};
	Build ball = base(Base::Sphere, Eigen::Vector3d::Constant(15.6));
	std::vector<Row> rows;
	ball.features = {feature(Feature::Dent, x, 0.812, 2.157, 1.557, z)};
	rows.push_back({"a dent drawn out on the mesh's mirror lines", ball, true});
	ball.features = {feature(Feature::Dent, x, 0.812, 4.4, 2.6, z)};
	rows.push_back({"that dent drawn wider", ball, false});
	ball.features = {feature(Feature::Dent, Eigen::Vector3d(1.0, 0.31, 0.17), 0.812, 2.157, 1.557, z)};
	rows.push_back({"that dent off the mirror lines", ball, false});
	ball.features = {feature(Feature::Dent, x, 0.812, 2.157, 2.157, z)};
	rows.push_back({"a round dent", ball, true});
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.what);
		const Symmetry own = meshSymmetry(row.build, o), shown = meshRoundSymmetry(row.build, o);
		if (row.round)
		{
			ASSERT_EQ(shown.kind, Symmetry::Axis) << shown.text();
			EXPECT_LT(shown.axis.cross(row.build.features[0].direction).norm(), 1e-9);
		}
		else
		{
			EXPECT_EQ(shown.kind, Symmetry::Finite) << shown.text();
			EXPECT_EQ(turnCount(shown), 2u) << shown.text();
		}
	}

	std::mt19937 engine(7741);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	std::normal_distribution<double> normal(0.0, 1.0);
	int drawnOut = 0;
	for (int trial = 0; trial < 16; ++trial)
	{
		Build b = base(Base::Sphere, Eigen::Vector3d::Constant(8.0 + 8.0 * unit(engine)));
		const Eigen::Vector3d direction = trial % 2 == 0 ? Eigen::Vector3d::Unit(trial / 2 % 3) : Eigen::Vector3d(normal(engine), normal(engine), normal(engine));
		const double width = 1.6 + 2.0 * unit(engine);
		const Eigen::Vector3d across = trial % 4 < 2 ? Eigen::Vector3d::Unit((trial / 2 + 1) % 3) : Eigen::Vector3d(normal(engine), normal(engine), normal(engine));
		b.features = {feature(unit(engine) < 0.5 ? Feature::Dent : Feature::Bump, direction, 0.3 + 0.6 * unit(engine), width, width * (0.5 + 0.3 * unit(engine)), across)};
		SCOPED_TRACE(b.text());
		const Symmetry own = meshSymmetry(b, o), shown = meshRoundSymmetry(b, o);
		// Off the axes, drawn out any way, the vertices show it.
		if (trial % 2 == 1)
		{
			EXPECT_NE(shown.kind, Symmetry::Axis) << shown.text();
		}
		drawnOut += shown.kind == Symmetry::Finite;
		for (const Eigen::Matrix3d& q : turnsOf(own))
			EXPECT_TRUE(shown.kind == Symmetry::Axis ? (q * shown.axis - shown.axis).norm() < 1e-9 || (q * shown.axis + shown.axis).norm() < 1e-9
													 : std::any_of(shown.turns.begin(), shown.turns.end(), [&](const Eigen::Matrix3d& t) { return (t - q).norm() < 1e-6; }));
	}
	EXPECT_GE(drawnOut, 8);
}

// The ball of nested structures lies inside the copy that holds it, every point of its surface
// within the copy's. Solids of their corners only (a plate's faces lie far nearer its centre than
// its corners) among them, drawn from seeds, and the coarse plate whose ball stuck out of both faces.
TEST(ExplorerShapes, ANestedBallLiesInsideTheCopyHoldingIt)
{
	std::vector<Case> cases;
	int coarse = 0;
	for (std::uint64_t seed : {28657u, 4711u, 90210u})
		for (std::uint64_t i = 0; i < 3000 && cases.size() < 400; ++i)
		{
			Case c = makeCase(seed, i);
			// A shape that does not hold its centre (a torus) lays the ball in its hole.
			if (c.sample || c.layout != Layout::Nested || !c.build.starShaped())
				continue;
			coarse += c.build.cuts == 1;
			cases.push_back(std::move(c));
		}
	cases.push_back(makeCase(28657, 793));
	ASSERT_GT(coarse, 10);
	std::mt19937 random(793);
	std::normal_distribution<double> normal;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.id + " " + c.shapeText());
		const Layouts l = layoutOf(c);
		ASSERT_EQ(l.builds.size(), 3u);
		double worst = -std::numeric_limits<double>::infinity();
		for (int k = 0; k < 200; ++k)
		{
			const Eigen::Vector3d u = Eigen::Vector3d(normal(random), normal(random), normal(random)).normalized();
			worst = std::max(worst, l.builds[1].distance(l.centres[2] + l.builds[2].surfacePoint(u) - l.centres[1]));
		}
		EXPECT_LT(worst, 0.0) << "the ball reaches " << worst << " mm out of the copy";
	}
}
