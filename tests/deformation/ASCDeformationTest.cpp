// Collection deformations: pairing by identifier, construction from two collections and the
// simplifying operations.
#include "deformation/ASCDeformation.h"
#include "model/SimilarityFitting.h"
#include "tests/deformation/DeformationTestSupport.h"
#include "tests/support/LinearAlgebra.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

using namespace DeformationTest;
using Pairs = std::vector<std::tuple<int, int, bool>>;

namespace {

std::unique_ptr<GenericASC> collectionOf(const std::vector<std::string>& identifiers)
{
	auto c = std::make_unique<GenericASC>();
	for (const auto& id : identifiers)
		c->addAnatomicalStructure(std::make_unique<GenericAnatomicalStructure>(id));
	return c;
}

Pairs pairsOf(const std::vector<ASCDeformation::ASCorrespondence>& correspondences)
{
	Pairs out;
	for (const auto& c : correspondences)
		out.emplace_back(c.sourceIndex, c.targetIndex, c.unique);
	return out;
}

// A structure deformation that is not linear but whose own factoring changes nothing.
AnatomicalStructureDeformation nonLinear(const ScaledIso3& linearPart)
{
	AnatomicalStructureDeformation d(linearPart);
	d.meshDeformations.insert_or_assign("m", Pointwise(ScaledIso3(std::nullopt), std::vector<Eigen::Vector3d>{{0.1, 0, 0}}));
	return d;
}

// linearPart * entry, as a mapping of the probes.
std::vector<Eigen::Vector3d> mapping(const ASCDeformation& d, const std::string& id)
{
	std::vector<Eigen::Vector3d> out;
	const ScaledIso3 g = d.linearPart * d.structureDeformations.at(id).linearPart;
	for (const auto& p : probes)
		out.push_back(g * p);
	return out;
}

}

TEST(ASCCorrespondence, PairingByIdentifier)
{
	struct Case
	{
		std::vector<std::string> source;
		std::vector<std::string> target;
		bool includeMissing;
		Pairs expected;
	};
	const Case cases[] = {
		{{"A", "A"}, {"A"}, false, {{0, 0, true}, {1, 0, true}}},
		{{"B", "X", "B"}, {"X", "B", "B"}, false, {{0, 1, false}, {2, 2, false}, {1, 0, true}}},
		{{"C"}, {"C", "C"}, false, {}},
		{{"C"}, {"C", "C"}, true, {}},
		{{"D"}, {"E"}, false, {}},
		{{"D"}, {"E"}, true, {{0, -1, true}}},
		{{"D", "E", "D"}, {"E"}, true, {{0, -1, true}, {2, -1, true}, {1, 0, true}}},
		{{}, {"A"}, true, {}},
		{{"A"}, {}, false, {}},
	};
	for (const Case& c : cases)
	{
		auto source = collectionOf(c.source);
		auto target = collectionOf(c.target);
		EXPECT_EQ(pairsOf(ASCDeformation::getCorrespondingStructures(*source, *target, c.includeMissing)), c.expected) << ::testing::PrintToString(c.source) << " / " << ::testing::PrintToString(c.target);
	}
}

TEST(ASCDeformationConstruction, ContributingOnlyReadsTheSecondCollection)
{
	std::mt19937 rng(5);
	const Content keypointsOnly{false, false, false, false, true};
	GenericASC first, second;
	for (const char* id : {"A", "B"})
	{
		auto s = makeStructure(id, {0, 0, 0}, rng, keypointsOnly);
		auto moved = s->cloneImpl();
		deformStructure(*moved, translation({1, 2, 3}), sineField(0.5));
		second.addAnatomicalStructure(std::move(s));
		first.addAnatomicalStructure(std::move(moved));
	}
	first.anatomicalStructure(0)->attributes().setParam("_contributesToRegistration", false);
	second.anatomicalStructure(1)->attributes().setParam("_contributesToRegistration", false);

	const ASCDeformation all(first, second, false, false);
	EXPECT_EQ(all.structureDeformations.size(), 2u);
	const ASCDeformation contributing(first, second, false, true);
	ASSERT_EQ(contributing.structureDeformations.size(), 1u);
	EXPECT_TRUE(contributing.structureDeformations.count("A"));
}

TEST(ASCDeformationConstruction, RepeatedIdentifiersGiveNoEntriesAndOneWarningPerProcess)
{
	std::mt19937 rng(6);
	GenericASC first, second;
	for (int i = 0; i < 2; ++i)
	{
		second.addAnatomicalStructure(makeStructure("R", {0, 0, 0}, rng, {false, false, false, false, true}));
		first.addAnatomicalStructure(makeStructure("R", {1, 0, 0}, rng, {false, false, false, false, true}));
	}
	Log::CaptureSink capture;
	const ASCDeformation once(first, second, false, false);
	const int firstTime = int(capture.entries().size());
	const ASCDeformation again(first, second, false, false);
	EXPECT_TRUE(once.structureDeformations.empty());
	EXPECT_TRUE(again.structureDeformations.empty());
	EXPECT_EQ(once.linearPart.toMatrix(), Eigen::Matrix4d::Identity());
	// Only the first construction of the process warns (this test is the only one that meets
	// repeated identifiers in a construction).
	EXPECT_LE(firstTime, 1);
	EXPECT_EQ(capture.entries().size(), std::size_t(firstTime));
	if (firstTime == 1)
	{
		EXPECT_TRUE(capture.contains(Log::Warning, "AnatomyPlugin.ASCDeformation", "Skipping registration with multiple correspondences"));
	}
}

TEST(ASCDeformationSimplifying, CleanDropsLinearEntriesWithinTwiceTheTolerance)
{
	const double tol = 0.25;
	ASCDeformation d(scenarioSimilarity());
	d.structureDeformations.insert_or_assign("at", AnatomicalStructureDeformation(centreless({0, 2 * tol, 0})));
	d.structureDeformations.insert_or_assign("beyond", AnatomicalStructureDeformation(centreless({0, 0, 2 * tol + 1e-9})));
	d.structureDeformations.insert_or_assign("nonLinear", nonLinear(ScaledIso3()));
	// Cleaning the entry first removes its near-identity keypoint pair, then the entry itself.
	AnatomicalStructureDeformation small{ScaledIso3(std::nullopt)};
	small.keypointDeformations.insert_or_assign("k", std::make_pair(Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(0.1, 0, 0)));
	d.structureDeformations.insert_or_assign("small", small);
	d.clean(tol);
	std::set<std::string> left;
	for (const auto& item : d.structureDeformations)
		left.insert(item.first);
	EXPECT_EQ(left, (std::set<std::string>{"beyond", "nonLinear"}));
	EXPECT_EQ(d.linearPart.toMatrix(), scenarioSimilarity().toMatrix());
}

TEST(ASCDeformationSimplifying, IdentityTestAndScaleMove)
{
	ASCDeformation far(scenarioSimilarity());
	EXPECT_TRUE(far.isEqualToLinearPart(1e-6));
	far.structureDeformations.insert_or_assign("exact", AnatomicalStructureDeformation(centreless({0.5, 0, 0})));
	EXPECT_FALSE(far.isEqualToLinearPart(0.5));
	EXPECT_TRUE(far.isEqualToLinearPart(0.5000001));
	far.structureDeformations.insert_or_assign("nonLinear", nonLinear(ScaledIso3()));
	EXPECT_FALSE(far.isEqualToLinearPart(1e9));

	ASCDeformation empty(scenarioSimilarity());
	empty.moveScaleToChildren();
	EXPECT_EQ(empty.linearPart.scale, 1.0);

	ASCDeformation d(scenarioSimilarity());
	d.structureDeformations.insert_or_assign("A", nonLinear(ScaledIso3(Eigen::Vector3d(1, 1, 1), rotationAbout({1, 0, 0}, 0.2), Eigen::Vector3d(0, 1, 0), 0.7)));
	d.structureDeformations.insert_or_assign("B", AnatomicalStructureDeformation(centreless({1, 2, 3})));
	const auto a = mapping(d, "A");
	const auto b = mapping(d, "B");
	d.moveScaleToChildren();
	EXPECT_EQ(d.linearPart.scale, 1.0);
	EXPECT_LT(largestDistance(mapping(d, "A"), a), 1e-12);
	EXPECT_LT(largestDistance(mapping(d, "B"), b), 1e-12);
}

TEST(ASCDeformationSimplifying, FactoringFitsOnThreeReferencePointsAndAveragesBelow)
{
	const ScaledIso3 la(Eigen::Vector3d(1, 0, 0), rotationAbout({0, 0, 1}, 0.3), Eigen::Vector3d(2, 0, 0), 1.2);
	const ScaledIso3 lb(Eigen::Vector3d(0, 3, 0), rotationAbout({0, 1, 0}, -0.4), Eigen::Vector3d(0, -1, 1), 0.9);

	// Without entries nothing changes, also when the linear part is not to be kept.
	ASCDeformation none(la);
	none.factorOutCommonLinearPart(false, false, nullptr);
	EXPECT_EQ(none.linearPart.toMatrix(), la.toMatrix());

	GenericASC three, two;
	auto a3 = std::make_unique<GenericAnatomicalStructure>("A");
	a3->keypoints()["k0"] = Eigen::Vector3d(0, 0, 0);
	a3->keypoints()["k1"] = Eigen::Vector3d(4, 0, 1);
	auto a2 = a3->cloneImpl();
	auto b3 = std::make_unique<GenericAnatomicalStructure>("B");
	b3->keypoints()["k0"] = Eigen::Vector3d(0, 5, -2);
	three.addAnatomicalStructure(std::move(a3));
	three.addAnatomicalStructure(std::move(b3));
	two.addAnatomicalStructure(std::move(a2));

	const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> samples = {
		{{0, 0, 0}, la * Eigen::Vector3d(0, 0, 0)}, {{4, 0, 1}, la * Eigen::Vector3d(4, 0, 1)}, {{0, 5, -2}, lb * Eigen::Vector3d(0, 5, -2)}};
	const struct
	{
		const GenericASC* reference;
		ScaledIso3 expected;
	} cases[] = {
		{&three, AnatomyPluginUtils::fitScaledIso3(samples, true, true)},
		{&two, averageScaledIso3({la, lb}, std::nullopt)},
	};
	for (const auto& c : cases)
	{
		ASCDeformation d{ScaledIso3(std::nullopt)};
		d.structureDeformations.insert_or_assign("A", nonLinear(la));
		d.structureDeformations.insert_or_assign("B", nonLinear(lb));
		const auto a = mapping(d, "A");
		const auto b = mapping(d, "B");
		d.factorOutCommonLinearPart(true, false, c.reference);
		EXPECT_LT((d.linearPart.toMatrix() - c.expected.toMatrix()).norm(), 1e-12);
		EXPECT_LT(largestDistance(mapping(d, "A"), a), 1e-12);
		EXPECT_LT(largestDistance(mapping(d, "B"), b), 1e-12);
	}
}

// Centres on one line leave the turn of the common part about that line open: the entries' own
// turns about it decide, so that a collection moved as a whole has all of its motion in the common
// part. Where the centres determine the turn, or the entries' turns about the line cancel, the
// plain fit stands. Centres that coincide leave the whole rotation and the scale open: the entries'
// mean turn and their scale.
TEST(ASCDeformationSimplifying, FactoringTakesWhatTheCentresLeaveOpenFromTheEntries)
{
	using V = Eigen::Vector3d;
	using M3 = Eigen::Matrix3d;
	GenericASC reference;
	for (const char* id : {"A", "B", "C"})
		reference.addAnatomicalStructure(std::make_unique<GenericAnatomicalStructure>(id));
	const M3 whole = rotationAbout({1, -2, 0.5}, 0.4);
	const V middle(0, 0, 30), shift(3, -4, 5);
	const auto z = [](double angle) { return rotationAbout({0, 0, 1}, angle); };
	const std::vector<V> line = {{0, 0, 0}, {0, 0, 30}, {0, 0, 60}};
	const std::vector<V> bent = {{0, 0, 0}, {10, 0, 30}, {0, 0, 60}};
	const std::vector<V> one = {middle, middle, middle};
	const double third = 2.0 * M_PI / 3.0;
	struct Case
	{
		const char* name;
		std::vector<V> centres;
		double scale;
		// Each entry's turn after the whole one.
		std::vector<M3> own;
		// The turn the common part takes after the whole one; none: the plain fit.
		std::optional<M3> expected;
	};
	const Case cases[] = {
		{"moved as a whole, centres on a line", line, 1.1, {M3::Identity(), M3::Identity(), M3::Identity()}, M3::Identity()},
		// Twists of 0.1, 0.3 and 0.2 about the line, each after the same swing across it, which is
		// no turn about it.
		{"own turns about the line", line, 1.1, {z(0.1) * rotationAbout({1, 0, 0}, 0.3), z(0.3) * rotationAbout({1, 0, 0}, 0.3), z(0.2) * rotationAbout({1, 0, 0}, 0.3)}, z(0.2)},
		{"centres that determine the turn", bent, 1.1, {z(0.1), z(0.3), z(0.2)}, M3::Identity()},
		{"turns about the line that cancel", line, 1.1, {z(0.0), z(third), z(-third)}, std::nullopt},
		{"moved as a whole, one centre", one, 1.3, {M3::Identity(), M3::Identity(), M3::Identity()}, M3::Identity()},
		{"one centre, own turns", one, 0.6, {z(0.1), z(0.3), z(0.2)}, z(0.2)},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// The motion about the middle, then the shift.
		const ScaledIso3 motion(middle, whole, shift, c.scale);
		ASCDeformation d{ScaledIso3(std::nullopt)};
		std::vector<std::pair<V, V>> samples;
		const char* ids[] = {"A", "B", "C"};
		for (int i = 0; i < 3; ++i)
		{
			const V& centre = c.centres[i];
			d.structureDeformations.insert_or_assign(ids[i], nonLinear(ScaledIso3(centre, whole * c.own[i], motion * centre - centre, c.scale)));
			samples.emplace_back(centre, motion * centre);
		}
		std::vector<std::vector<V>> before;
		for (const char* id : ids)
			before.push_back(mapping(d, id));
		d.factorOutCommonLinearPart(true, false, &reference);

		ScaledIso3 expected = AnatomyPluginUtils::fitScaledIso3(samples, true, true);
		if (c.expected)
		{
			expected = motion;
			expected.rotation = whole * *c.expected;
		}
		std::vector<V> got, want;
		for (const V& p : probes)
		{
			got.push_back(d.linearPart * p);
			want.push_back(expected * p);
		}
		EXPECT_LT(largestDistance(got, want), 1e-9);
		// Every entry is moved as it was.
		for (int i = 0; i < 3; ++i)
			EXPECT_LT(largestDistance(mapping(d, ids[i]), before[std::size_t(i)]), 1e-9) << ids[i];
	}
}

// A collection moved as a whole, whose structures' own registrations leave their turns open in
// various ways (open entirely: a sphere; about an axis: a surface of revolution): the common part
// is the motion as soon as one structure fixes what the centres leave open, the open ones having
// no say; otherwise the open ones are named. An axis along the line of the centres fixes nothing
// about it, one across it does, and two different axes fix the whole turn between them. Seeded
// placements of the centres (coinciding, on a line, two of them, spread), turns, shifts and scales.
// The scale is the centres' where they fix it, whatever the structures' own parts say, and the
// parts' where the centres coincide.
TEST(ASCDeformationSimplifying, EntriesWhoseOwnTurnIsOpenHaveNoSayOnTheCommonTurn)
{
	using V = Eigen::Vector3d;
	using Open = AnatomyPluginUtils::OpenRotation;
	std::mt19937 random(20261214);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const auto direction = [&] { return TestSupport::randomDirection(random); };
	enum Placement { Coinciding, OnALine, Two, Spread };
	enum Kind { Determined, OpenEntirely, OpenAboutAnAxis, OpenAboutTheLine };
	const char* placementNames[] = {"coinciding", "on a line", "two", "spread"};
	// The trials in which the structures fix the turn, and those in which they do not.
	int decidedTrials = 0, undecidedTrials = 0;
	for (int trial = 0; trial < 400; ++trial)
	{
		const Placement placement = Placement(trial % 4);
		const int count = placement == Two ? 2 : 3 + int(random() % 3);
		const V middle(30 * unit(random), 30 * unit(random), 30 * unit(random));
		const V line = direction();
		const double scale = std::exp(0.4 * unit(random));
		// What the structures' own parts say of it, where three or more centres outweigh them.
		const double ownScale = placement == OnALine || placement == Spread ? scale * std::exp(0.1 * unit(random)) : scale;
		const ScaledIso3 motion(middle, rotationAbout(direction(), 2.5 * unit(random)), V(20 * unit(random), 20 * unit(random), 20 * unit(random)), scale);
		const Eigen::Matrix3d& whole = motion.rotation;

		GenericASC reference;
		ASCDeformation d(ScaledIso3(std::nullopt));
		ASCDeformation::OpenTurns openTurns;
		std::set<std::string> open;
		std::vector<V> openAxes;
		bool determined = false;
		std::ostringstream kinds;
		V centroid = V::Zero();
		for (int i = 0; i < count; ++i)
		{
			const std::string id = "S" + std::to_string(i);
			reference.addAnatomicalStructure(std::make_unique<GenericAnatomicalStructure>(id));
			V centre = middle;
			if (placement == OnALine)
				centre += 15.0 * (i - 1) * line;
			else if (placement == Two || placement == Spread)
				centre += V(25 * unit(random), 25 * unit(random), 25 * unit(random));
			centroid += centre / count;
			Kind kind = Kind(random() % (placement == OnALine ? 4 : 3));
			// Every trial of a placement that leaves a turn open has some open structure.
			if (i == 0 && placement != Spread)
				kind = placement == OnALine && trial % 8 == 1 ? OpenAboutTheLine : OpenEntirely;
			kinds << " " << id << ":" << int(kind);
			// What the structure's own registration made of its turn: the motion where it fixes it,
			// anything where it does not.
			Eigen::Matrix3d own = whole;
			Open listed;
			if (kind == OpenEntirely)
			{
				own = rotationAbout(direction(), 3.0 * unit(random));
				listed.kind = Open::Kind::Whole;
			}
			else if (kind == OpenAboutAnAxis || kind == OpenAboutTheLine)
			{
				const V axis = kind == OpenAboutTheLine ? line : direction();
				own = whole * rotationAbout(axis, 3.0 * unit(random));
				listed.kind = Open::Kind::AboutAxis;
				listed.axis = whole * axis;
				openAxes.push_back(axis);
			}
			else
				determined = true;
			if (kind != Determined)
			{
				openTurns[id] = listed;
				open.insert(id);
			}
			d.structureDeformations.insert_or_assign(id, nonLinear(ScaledIso3(centre, own, motion * centre - centre, ownScale)));
		}
		// What fixes the turn the centres leave open.
		bool decided = determined || placement == Spread;
		for (const V& a : openAxes)
		{
			if (placement == OnALine && a.cross(line).norm() > 1e-3)
				decided = true;
			for (const V& b : openAxes)
				if (placement != OnALine && a.cross(b).norm() > 1e-3)
					decided = true;
		}
		SCOPED_TRACE(std::string("trial ") + std::to_string(trial) + ", centres " + placementNames[placement] + ", kinds" + kinds.str());

		std::vector<std::vector<V>> before;
		for (const auto& [id, entry] : d.structureDeformations)
			before.push_back(mapping(d, id));
		std::vector<std::string> undecidedBy;
		d.factorOutCommonLinearPart(true, false, &reference, &openTurns, &undecidedBy);

		std::size_t k = 0;
		for (const auto& [id, entry] : d.structureDeformations)
			EXPECT_LT(largestDistance(mapping(d, id), before[k++]), 1e-9) << id;
		EXPECT_LT((d.linearPart * centroid - motion * centroid).norm(), 1e-9);
		if (decided)
		{
			std::vector<V> got, want;
			for (const V& p : probes)
			{
				got.push_back(d.linearPart * p);
				want.push_back(motion * p);
			}
			EXPECT_LT(largestDistance(got, want), 1e-7);
			EXPECT_TRUE(undecidedBy.empty());
			++decidedTrials;
		}
		else
		{
			EXPECT_EQ(std::set<std::string>(undecidedBy.begin(), undecidedBy.end()), open);
			++undecidedTrials;
		}
	}
	// The generator reaches both outcomes in every placement that can leave the turn open.
	EXPECT_GT(decidedTrials, 100);
	EXPECT_GT(undecidedTrials, 30);
}

// Three structures on a line, each with a determined turn: their centres leave the common turn
// about the line to the entries. Where the line is reversed end for end (a half turn across it)
// while every entry's own turn keeps it (a turn about the line, as a structure that matches itself
// half turned keeps when its registration takes the least turn), the entries favour no turn of the
// circle, and every one of those half turns is as far from none: the turn kept is arbitrary, and
// the structures are named in `arbitraryBy`. It is the half turn about the axis at right angles to
// the line nearest the coordinate axis least aligned with it, whichever way the centres' noise
// (a micrometre) turned their fit. Where the entries' turns reverse the line with the centres,
// they decide the turn; where the line is not reversed, the tie takes the turn nearest none,
// which is no arbitrary choice. Seeded lines, half turns, turns about the line, noise and shifts.
TEST(ASCDeformationSimplifying, AReversedLineWhoseEntriesFavourNoTurnIsNamedArbitrary)
{
	using V = Eigen::Vector3d;
	std::mt19937 random(20261218);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const std::vector<std::string> ids{"A", "B", "C"};
	GenericASC reference;
	for (const std::string& id : ids)
		reference.addAnatomicalStructure(std::make_unique<GenericAnatomicalStructure>(id));
	enum Kind { Arbitrary, Decided, NearestNone };
	int counts[3] = {0, 0, 0};
	for (int trial = 0; trial < 150; ++trial)
	{
		const Kind kind = static_cast<Kind>(trial % 3);
		const V line = TestSupport::randomDirection(random);
		const V across = line.cross(TestSupport::randomDirection(random)).normalized();
		const V start(30 * unit(random), 30 * unit(random), 30 * unit(random)), shift(10 * unit(random), 10 * unit(random), 10 * unit(random));
		// The collection's turn: a half turn across the line (reversing it), or a turn about it.
		const Eigen::Matrix3d whole = kind == NearestNone ? rotationAbout(line, 3.0 * unit(random)) : rotationAbout(across, M_PI);
		SCOPED_TRACE("trial " + std::to_string(trial) + (kind == Arbitrary ? ", arbitrary" : kind == Decided ? ", decided" : ", nearest none"));

		ASCDeformation d(ScaledIso3(std::nullopt));
		for (std::size_t i = 0; i < ids.size(); ++i)
		{
			const V centre = start + (25.0 * static_cast<double>(i) + 3.0 * unit(random)) * line;
			// Arbitrary: each its own turn about the line; decided: the collection's turn; nearest
			// none: a half turn across the line (its quaternion at right angles to the circle).
			const Eigen::Matrix3d own = kind == Arbitrary ? rotationAbout(line, 3.0 * unit(random))
				: kind == Decided							 ? whole
															 : Eigen::Matrix3d(rotationAbout(line.cross(TestSupport::randomDirection(random)).normalized(), M_PI));
			const V noise = kind == Arbitrary ? V(1e-3 * unit(random), 1e-3 * unit(random), 1e-3 * unit(random)) : V::Zero();
			d.structureDeformations.insert_or_assign(ids[i], nonLinear(ScaledIso3(centre, own, whole * centre + shift + noise - centre, 1.0)));
		}
		std::map<std::string, std::vector<V>> before;
		for (const std::string& id : ids)
			before[id] = mapping(d, id);
		std::vector<std::string> undecidedBy, openBy, arbitraryBy;
		d.factorOutCommonLinearPart(true, true, &reference, nullptr, &undecidedBy, &openBy, &arbitraryBy);

		for (const std::string& id : ids)
			EXPECT_LT(largestDistance(mapping(d, id), before[id]), 1e-9) << id;
		// No structure's own turn is open, whatever the common part kept.
		EXPECT_TRUE(undecidedBy.empty());
		if (kind == Arbitrary)
		{
			EXPECT_EQ(std::set<std::string>(arbitraryBy.begin(), arbitraryBy.end()), std::set<std::string>(ids.begin(), ids.end()));
			Eigen::Index least = 0;
			line.cwiseAbs().minCoeff(&least);
			const V e = V::Unit(least);
			const Eigen::Matrix3d canonical = rotationAbout((e - e.dot(line) * line).normalized(), M_PI);
			// As near as the noise on the centres lets the line's direction be.
			EXPECT_LT((d.linearPart.rotation - canonical).norm(), 1e-3);
		}
		else
			EXPECT_TRUE(arbitraryBy.empty());
		if (kind == Decided)
		{
			EXPECT_LT((d.linearPart.rotation - whole).norm(), 1e-7);
		}
		++counts[kind];
	}
	for (const int count : counts)
		EXPECT_EQ(count, 50);
}

// Two structures, each with a determined turn (one left in place, its neighbour turned a half turn
// about its own axis): their centres leave the common turn to the entries, whose turns pull alike
// every way along the circle between them. The common part takes the turn of that circle nearest
// no turn, not whichever one the mean happens to land on (a quarter turn from both). Turns further
// apart than a tie still give their mean, halfway. Seeded base turns, axes, centres and shifts.
TEST(ASCDeformationSimplifying, TwoEntriesHalfATurnApartGiveTheLeastTurnOfTheirCircle)
{
	using V = Eigen::Vector3d;
	std::mt19937 random(20261217);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	GenericASC reference;
	for (const char* id : {"A", "B"})
		reference.addAnatomicalStructure(std::make_unique<GenericAnatomicalStructure>(id));
	for (int trial = 0; trial < 200; ++trial)
	{
		// Half the trials a half turn apart (tied), the others 150 degrees (their mean decides).
		const bool tied = trial % 2 == 0;
		const double apart = tied ? M_PI : 150.0 * M_PI / 180.0;
		const V axis = TestSupport::randomDirection(random);
		const Eigen::Matrix3d base = rotationAbout(TestSupport::randomDirection(random), 3.0 * unit(random));
		const V a(30 * unit(random), 30 * unit(random), 30 * unit(random)), b = a + 40.0 * TestSupport::randomDirection(random);
		const V shiftA(10 * unit(random), 10 * unit(random), 10 * unit(random)), shiftB(10 * unit(random), 10 * unit(random), 10 * unit(random));
		SCOPED_TRACE("trial " + std::to_string(trial) + (tied ? ", tied" : ", 150 degrees apart"));

		ASCDeformation d(ScaledIso3(std::nullopt));
		d.structureDeformations.insert_or_assign("A", nonLinear(ScaledIso3(a, base, shiftA, 1.0)));
		d.structureDeformations.insert_or_assign("B", nonLinear(ScaledIso3(b, base * rotationAbout(axis, apart), shiftB, 1.0)));
		const std::vector<V> beforeA = mapping(d, "A"), beforeB = mapping(d, "B");
		std::vector<std::string> undecidedBy;
		d.factorOutCommonLinearPart(true, true, &reference, nullptr, &undecidedBy);

		// On the circle base * (a turn about the axis): tied, the one whose quaternion's real part
		// w cos(phi / 2) - (v . axis) sin(phi / 2) is largest; else halfway.
		const Eigen::Quaterniond q(base);
		const double phi = tied ? 2.0 * std::atan2(-q.vec().dot(axis), q.w()) : 0.5 * apart;
		const Eigen::Matrix3d expected = base * rotationAbout(axis, phi);
		EXPECT_LT((d.linearPart.rotation - expected).norm(), 1e-9);
		// Each entry is still moved as it was, and no structure's own turn is open.
		EXPECT_LT(largestDistance(mapping(d, "A"), beforeA), 1e-9);
		EXPECT_LT(largestDistance(mapping(d, "B"), beforeB), 1e-9);
		EXPECT_TRUE(undecidedBy.empty());
	}
}

// A collection moved as a whole whose structures each match themselves turned about an axis and
// turned end over end (ellipsoids of revolution, tori): a registration of one may end on either of
// its two circles of turns, the motion's, or the motion's after a half turn across the axis. The
// common part is the motion wherever the structures' axes fix it, whichever circle each one ended
// on; where they leave a choice, each structure's remaining part still only turns it onto itself.
// Seeded motions, axes, turns about them, choices of circle (always one on each), and placements of
// the centres (coinciding, on a line, spread).
TEST(ASCDeformationSimplifying, EntriesThatMatchThemselvesEndOverEndCountWithTheCircleTheOthersAgreeWith)
{
	using V = Eigen::Vector3d;
	using Open = AnatomyPluginUtils::OpenRotation;
	std::mt19937 random(20261215);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const auto direction = [&] { return TestSupport::randomDirection(random); };
	enum Placement { Coinciding, OnALine, Spread };
	const char* placementNames[] = {"coinciding", "on a line", "spread"};
	for (int trial = 0; trial < 300; ++trial)
	{
		const Placement placement = Placement(trial % 3);
		const int count = 3 + int(random() % 2);
		const V middle(30 * unit(random), 30 * unit(random), 30 * unit(random));
		const V line = direction();
		const ScaledIso3 motion(middle, rotationAbout(direction(), 2.5 * unit(random)), V(20 * unit(random), 20 * unit(random), 20 * unit(random)), 1.0);
		const Eigen::Matrix3d& whole = motion.rotation;

		GenericASC reference;
		ASCDeformation d(ScaledIso3(std::nullopt));
		ASCDeformation::OpenTurns openTurns;
		// Axes spread so that no half turn nearly matches them all (one about the cross of two
		// axes at right angles turns both end over end, and a third at right angles to it too).
		std::vector<V> drawn;
		const auto between = [](double c) { return std::abs(c) >= 0.3 && std::abs(c) <= 0.9; };
		bool spread = false;
		while (!spread)
		{
			drawn.clear();
			for (int i = 0; i < count; ++i)
				drawn.push_back(direction());
			spread = true;
			for (int i = 0; i < count; ++i)
				for (int j = i + 1; j < count; ++j)
				{
					spread = spread && between(drawn[i].dot(drawn[j]));
					const V n = drawn[i].cross(drawn[j]).normalized();
					for (int k = 0; k < count; ++k)
						if (k != i && k != j)
							spread = spread && between(drawn[k].dot(n));
				}
		}
		std::map<std::string, V> axes;
		std::map<std::string, Eigen::Matrix3d> owns;
		std::ostringstream flipped;
		for (int i = 0; i < count; ++i)
		{
			const std::string id = "S" + std::to_string(i);
			reference.addAnatomicalStructure(std::make_unique<GenericAnatomicalStructure>(id));
			V centre = middle;
			if (placement == OnALine)
				centre += 15.0 * (i - 1) * line;
			else if (placement == Spread)
				centre += V(25 * unit(random), 25 * unit(random), 25 * unit(random));
			const V axis = drawn[static_cast<std::size_t>(i)];
			// The first ends on the motion's circle, the second on the other one.
			const bool flip = i == 0 ? false : i == 1 ? true : random() % 2 == 1;
			Eigen::Matrix3d own = whole * rotationAbout(axis, 3.0 * unit(random));
			if (flip)
				own = own * rotationAbout(axis.cross(direction()).normalized(), M_PI);
			flipped << (flip ? " " + id : std::string());
			Open listed;
			listed.kind = Open::Kind::AboutAxis;
			listed.axis = whole * axis;
			listed.flips = true;
			openTurns[id] = listed;
			axes[id] = axis;
			owns[id] = own;
			d.structureDeformations.insert_or_assign(id, nonLinear(ScaledIso3(centre, own, motion * centre - centre, 1.0)));
		}
		SCOPED_TRACE(std::string("trial ") + std::to_string(trial) + ", centres " + placementNames[placement] + ", flipped" + flipped.str());
		std::vector<std::vector<V>> before;
		for (const auto& [id, entry] : d.structureDeformations)
			before.push_back(mapping(d, id));
		std::vector<std::string> undecidedBy;
		d.factorOutCommonLinearPart(true, false, &reference, &openTurns, &undecidedBy);

		std::size_t k = 0;
		for (const auto& [id, entry] : d.structureDeformations)
			EXPECT_LT(largestDistance(mapping(d, id), before[k++]), 1e-9) << id;
		ASSERT_TRUE(d.linearPart.center);
		// Three or more axes so spread leave no turn but the motion's that each structure matches
		// itself after.
		std::vector<V> got, want;
		for (const V& p : probes)
		{
			got.push_back(d.linearPart * p);
			want.push_back(motion * p);
		}
		EXPECT_LT(largestDistance(got, want), 1e-6);
		EXPECT_TRUE(undecidedBy.empty());
		// What is left to each structure turns it about its axis, or end over end.
		for (const auto& [id, axis] : axes)
		{
			const V a = d.linearPart.rotation.transpose() * owns[id] * axis;
			EXPECT_LT(std::min((a - axis).norm(), (a + axis).norm()), 1e-6) << id;
		}
	}
}

TEST(ASCDeformationSimplifying, FactoringDropsRemaindersBelowTheFixedThreshold)
{
	const ScaledIso3 g(Eigen::Vector3d(0, 0, 0), rotationAbout({1, 1, 0}, 0.5), Eigen::Vector3d(3, 3, 3), 1.1);
	GenericASC reference;
	auto r = std::make_unique<GenericAnatomicalStructure>("Ref");
	r->keypoints()["a"] = Eigen::Vector3d(0, 0, 0);
	r->keypoints()["b"] = Eigen::Vector3d(10, 0, 0);
	r->keypoints()["c"] = Eigen::Vector3d(0, 10, 5);
	reference.addAnatomicalStructure(std::move(r));

	ASCDeformation d{ScaledIso3(std::nullopt)};
	d.structureDeformations.insert_or_assign("Ref", nonLinear(g));
	d.structureDeformations.insert_or_assign("near", AnatomicalStructureDeformation(g * translation({5e-5, 0, 0})));
	d.structureDeformations.insert_or_assign("far", AnatomicalStructureDeformation(g * translation({0, 1e-3, 0})));
	d.factorOutCommonLinearPart(true, false, &reference);
	EXPECT_LT((d.linearPart.toMatrix() - g.toMatrix()).norm(), 1e-12);
	EXPECT_FALSE(d.structureDeformations.count("near"));
	ASSERT_TRUE(d.structureDeformations.count("far"));
	EXPECT_TRUE(d.structureDeformations.count("Ref"));
	// A later clean with its own tolerance is what removes the larger remainder.
	d.clean(1e-6);
	EXPECT_TRUE(d.structureDeformations.count("far"));
}
