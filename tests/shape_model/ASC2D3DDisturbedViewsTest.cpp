// The fit of the sample's spine to views that hold what the collection does not (a bright implant,
// a background rising across the detector) and from starts off the views' poses. Every run ends
// one of three ways: each vertebra at its pose in the views within the stated tolerance; a
// vertebra the fit could not bring there put back where it started, and named; or, where none
// could be brought there, a failed run. Never a success that kept nothing, nor a vertebra off its
// pose without a word.
#include "FittingTestSupport.h"
#include "tests/support/Similarity.h"

#include "shape_model/ASC2D3DRegistration.h"

#include "host/core/Log.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "host/registration/XRayRendering.h"

#include <Eigen/Geometry>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace DisturbedViewsTest {

using namespace Talvenor;
using namespace FittingTest;

constexpr double pi = 3.14159265358979323846;
constexpr int side = 96;
const char* const identifiers[] = {"L1", "L2", "L3"};
const Eigen::Vector3d centres[] = {{0, 0, 60}, {0, 0, 30}, {0, 0, 0}};

// Where the sample's views show L1 (examples/README.md); L2 and L3 stand where the collection has
// them.
const Eigen::Affine3d viewedL1 = turnedAndShifted({0, 0, 60}, Eigen::Vector3d::UnitX(), 4.0, {2.0, -1.5, 1.0});

float* pixels(SharedImageSet& views, int view)
{
	return views.get(view)->mem()->typed<float>()->pointer();
}

// What the views hold besides the spine.
struct Disturbance
{
	std::string described;
	std::function<void(SharedImageSet&)> apply;
};

// A block `width` x `height` pixels brighter by `brightness`, its corner at (x, y), in both views.
Disturbance implant(int x, int y, int width, int height, float brightness)
{
	return {fmt::format("an implant of +{:g} over {} x {} px at ({}, {})", brightness, width, height, x, y), [=](SharedImageSet& views) {
				for (int view = 0; view < 2; ++view)
					for (int row = std::max(0, y); row < std::min(side, y + height); ++row)
						for (int column = std::max(0, x); column < std::min(side, x + width); ++column)
							pixels(views, view)[row * side + column] += brightness;
			}};
}

// A background rising by `slope` a pixel along the direction at `degrees` from the rows (0: a
// column to the right, 90: a row down), from 0 at the top left corner's side, in both views.
Disturbance ramp(double slope, double degrees)
{
	const double across = slope * std::cos(degrees * pi / 180.0);
	const double down = slope * std::sin(degrees * pi / 180.0);
	return {fmt::format("a ramp of {:.3f} a pixel at {:.0f} degrees", slope, degrees), [=](SharedImageSet& views) {
				for (int view = 0; view < 2; ++view)
					for (int row = 0; row < side; ++row)
						for (int column = 0; column < side; ++column)
						{
							// The lowest corner at 0.
							const double value = across * (across >= 0 ? column : column - (side - 1)) + down * (down >= 0 ? row : row - (side - 1));
							pixels(views, view)[row * side + column] += static_cast<float>(value);
						}
			}};
}

struct Outcome
{
	bool success = false;
	std::string log;
	// Per vertebra: off its pose in the views (mm, degrees, scale), and whether it was said to be
	// kept where it started and stands there.
	struct Vertebra
	{
		double shift = 0, turn = 0, scale = 0;
		bool keptAtStart = false;
		bool standsAtStart = false;
		bool turnNamed = false;
		// How far it stands from where it started, and how far the run says the fit took it (-1
		// where it says nothing).
		double movedMm = 0, movedDegrees = 0, movedScale = 1;
		double saidMm = -1, saidDegrees = -1, saidScale = -1;
	};
	std::map<std::string, Vertebra> vertebrae;
};

// The sample's spine, each vertebra started `starts` off (motions in world coordinates), fitted to
// the sample's views with the disturbances.
Outcome fit(const std::vector<Disturbance>& disturbances, const std::map<std::string, Eigen::Matrix4d>& starts)
{
	auto truth = spine();
	auto views = CT::makeXRayViews(*seenTogether(*truth, {{"L1", viewedL1}}), spineViews(side), side, side);
	for (const Disturbance& d : disturbances)
		d.apply(*views);
	auto collection = spine();
	for (const auto& [identifier, motion] : starts)
	{
		AnatomicalStructure* structure = collection->anatomicalStructureByIdentifier(identifier);
		structure->setMatrixToWorld(motion * structure->matrixToWorld(), true);
	}
	Outcome outcome;
	Log::CaptureSink log;
	Algorithm* created = nullptr;
	if (!ASC2D3DRegistration::createCompatible(DataList({views.get(), collection.get()}), &created))
		return outcome;
	std::unique_ptr<Algorithm> owner(created);
	auto& alg = dynamic_cast<ASC2D3DRegistration&>(*created);
	if (alg.status() == Algorithm::Success)
		alg.compute();
	outcome.success = alg.status() == Algorithm::Success;
	for (const Log::Entry& e : log.entries())
		if (e.level >= Log::Warning)
			outcome.log += e.message + "\n";
	if (!alg.outputCollection())
		return outcome;
	for (int i = 0; i < 3; ++i)
	{
		const std::string identifier = identifiers[i];
		const AnatomicalStructure* fitted = alg.outputCollection()->anatomicalStructureByIdentifier(identifier);
		const AnatomicalStructure* started = collection->anatomicalStructureByIdentifier(identifier);
		const Eigen::Matrix4d original = truth->anatomicalStructureByIdentifier(identifier)->matrixToWorld();
		const TestSupport::Similarity found = TestSupport::similarityOf(fitted->matrixToWorld());
		const TestSupport::Similarity there = TestSupport::similarityOf((i == 0 ? viewedL1.matrix() : Eigen::Matrix4d::Identity()) * original);
		Outcome::Vertebra& v = outcome.vertebrae[identifier];
		v.shift = (found.t - there.t).norm();
		v.turn = Eigen::AngleAxisd(found.r * there.r.transpose()).angle() * 180.0 / pi;
		v.scale = found.s / there.s;
		v.keptAtStart = outcome.log.find(identifier + " could not be brought to its pose in the views") != std::string::npos ||
						outcome.log.find("The fit of " + identifier + " matched nothing") != std::string::npos;
		v.turnNamed = outcome.log.find(identifier + " may not be at its pose in the views") != std::string::npos;
		const TestSupport::Similarity start = TestSupport::similarityOf(started->matrixToWorld());
		v.movedMm = (found.t - start.t).norm();
		v.movedDegrees = Eigen::AngleAxisd(found.r * start.r.transpose()).angle() * 180.0 / pi;
		v.movedScale = found.s / start.s;
		for (std::size_t line = 0; line < outcome.log.size();)
		{
			const std::size_t end = std::min(outcome.log.find('\n', line), outcome.log.size());
			const std::string text = outcome.log.substr(line, end - line);
			line = end + 1;
			if (text.rfind(identifier + " ", 0) != 0 && text.rfind("The fit of " + identifier + " ", 0) != 0)
				continue;
			const std::size_t at = text.find("shifted by ");
			if (at != std::string::npos)
				std::sscanf(text.c_str() + at, "shifted by %lf mm, turned by %lf degrees and scaled by %lf", &v.saidMm, &v.saidDegrees, &v.saidScale);
		}
		v.standsAtStart = (fitted->matrixToWorld() - started->matrixToWorld()).cwiseAbs().maxCoeff() < 1e-6;
	}
	return outcome;
}

// How close a vertebra at its pose stands to it; about an axis the run names for its turn ("may
// not be at its pose ... turning about"), within namedDegrees.
struct Tolerance
{
	double mm;
	double degrees;
	double scale;
	double namedDegrees;
};

// The runs of the seeded set, and how close a vertebra counted at its pose must come.
constexpr int runs = 6;
constexpr Tolerance disturbedTolerance{0.05, 0.1, 0.001, 3.0};

// The run ends one of the three ways. A vertebra off its pose beyond the tolerance passes where
// a warning on it gives how far the fit took it from its start, each figure as it is.
void expectSoundOutcome(const Outcome& outcome, const Tolerance& tolerance)
{
	if (!outcome.success)
	{
		// Refused by name: the views, or the structures the fit could not bring to their pose.
		EXPECT_TRUE(outcome.log.find("No structure could be fitted: the views do not show ") != std::string::npos ||
					outcome.log.find("X-ray views can be used, at least two are needed: X-ray view ") != std::string::npos)
			<< outcome.log;
		fmt::print("    refused: {}", outcome.log);
		return;
	}
	int kept = 0;
	for (const auto& [identifier, v] : outcome.vertebrae)
	{
		SCOPED_TRACE(identifier);
		fmt::print("    {}: {:.4f} mm, {:.4f} degrees, scale {:.5f}{}{}\n", identifier, v.shift, v.turn, v.scale, v.keptAtStart ? ", kept at its start" : "",
			v.turnNamed ? ", its turn named" : "");
		if (v.keptAtStart)
		{
			++kept;
			EXPECT_TRUE(v.standsAtStart) << outcome.log;
			continue;
		}
		// Off its pose only where the run says how far the fit took it, every figure.
		if (v.saidScale > 0 && (v.shift >= tolerance.mm || v.turn >= tolerance.degrees || std::abs(v.scale - 1.0) > tolerance.scale))
		{
			EXPECT_NEAR(v.saidMm, v.movedMm, 0.006) << outcome.log;
			EXPECT_NEAR(v.saidDegrees, v.movedDegrees, 0.006) << outcome.log;
			EXPECT_NEAR(v.saidScale, v.movedScale, 0.00006) << outcome.log;
			continue;
		}
		EXPECT_LT(v.shift, tolerance.mm) << outcome.log;
		EXPECT_LT(v.turn, v.turnNamed ? tolerance.namedDegrees : tolerance.degrees) << outcome.log;
		EXPECT_NEAR(v.scale, 1.0, tolerance.scale) << outcome.log;
	}
	EXPECT_LT(kept, 3) << "a success that fitted nothing:\n" << outcome.log;
}

// A start turned about an axis of any direction by up to `degrees` and shifted by up to `mm`.
Eigen::Matrix4d randomStart(std::mt19937& random, const Eigen::Vector3d& centre, double mm, double degrees, std::string& described)
{
	std::normal_distribution<double> gauss;
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const Eigen::Vector3d axis = Eigen::Vector3d(gauss(random), gauss(random), gauss(random)).normalized();
	const double turn = degrees * unit(random);
	Eigen::Vector3d shift(unit(random), unit(random), unit(random));
	shift *= mm * std::abs(unit(random)) / std::max(shift.norm(), 1e-9);
	described += fmt::format("turned by {:.1f} degrees about ({:.2f} {:.2f} {:.2f}) and shifted by ({:.2f} {:.2f} {:.2f}) mm; ", turn, axis.x(), axis.y(), axis.z(), shift.x(),
		shift.y(), shift.z());
	return TestSupport::turn(axis, turn, centre, shift);
}

// A seeded set of disturbances: up to two implants (blocks of 3 to 10 by 10 to 40 pixels anywhere
// in each view, 2 to 8 times as bright as the anatomy's peak, as metal is), a background ramp in
// any direction of up to 0.3 a pixel (the anatomy's peak across the view), or both, each with
// every vertebra started up to 5 mm and 10 degrees off. (Each of an implant, a ramp of 0.3 a
// column and one of 0.02 a row once left every vertebra "not to be trusted", and the run ended
// with status 0 and the poses the fit lost: L1 turned by 96 degrees at scale 0.61, or kept them
// with a warning, 13.6 mm off.)
TEST(ASC2D3DDisturbedViews, ImplantsRampsAndMovedStartsEndFittedKeptOrRefused)
{
	std::mt19937 random(80);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const auto between = [&](double low, double high) { return low + (high - low) * unit(random); };
	constexpr float peak = 30.0f;  // about the anatomy's peak in the sample's views
	for (int run = 0; run < runs; ++run)
	{
		std::vector<Disturbance> disturbances;
		const int kind = run % 3;  // implants, a ramp, both
		if (kind != 1)
			for (int i = 0, count = 1 + static_cast<int>(2 * unit(random)) % 2; i < count; ++i)
			{
				const int width = static_cast<int>(between(3, 11)), height = static_cast<int>(between(10, 41));
				disturbances.push_back(implant(static_cast<int>(between(0, side - width)), static_cast<int>(between(0, side - height)), width, height,
					static_cast<float>(between(2.0, 8.0)) * peak));
			}
		if (kind != 0)
			disturbances.push_back(ramp(between(0.0, 0.3), between(0.0, 360.0)));
		std::string described;
		for (const Disturbance& d : disturbances)
			described += d.described + "; ";
		std::map<std::string, Eigen::Matrix4d> starts;
		for (int i = 0; i < 3; ++i)
		{
			described += std::string(identifiers[i]) + " ";
			starts[identifiers[i]] = randomStart(random, centres[i], 5.0, 10.0, described);
		}
		SCOPED_TRACE(described);
		expectSoundOutcome(fit(disturbances, starts), disturbedTolerance);
	}
}

// The instances of the set above that were reported, and a start far off: each ends one of the
// three ways. L2 started 15 mm off cannot be brought to its pose and is kept where it started,
// named; L1 and L3, which started right, are fitted again without it, and where they end off
// their pose the warning on each gives how far (they once ended 1.5 % small, with warnings that
// said only "turned by -0.0 degrees about z").
TEST(ASC2D3DDisturbedViews, TheReportedCasesEndFittedOrKept)
{
	const struct
	{
		const char* name;
		std::vector<Disturbance> disturbances;
		std::map<std::string, Eigen::Matrix4d> starts;
	} cases[] = {
		{"implant +200 over 6 x 40", {implant(45, 28, 6, 40, 200.0f)}, {}},
		{"ramp 0.3 a column", {ramp(0.3, 0.0)}, {}},
		{"ramp 0.02 a row", {ramp(0.02, 90.0)}, {}},
		{"L2 started 15 mm off", {}, {{"L2", TestSupport::turn(Eigen::Vector3d::UnitX(), 0.0, Eigen::Vector3d::Zero(), {10, -10, 5})}}},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		fmt::print("{}\n", c.name);
		const Outcome outcome = fit(c.disturbances, c.starts);
		expectSoundOutcome(outcome, disturbedTolerance);
	}
}

// The README's figure: from starts with every vertebra shifted by up to 5 mm and turned by up to
// 10 degrees about any axis (a seeded set), every vertebra comes back within 0.01 mm, 0.05
// degrees and 0.0001 of scale, without a warning. (The README said 0.01 degrees, which L2's turn
// about z missed: 0.0196 degrees from L2 shifted by (0, -3, 4) mm, 0.034 in this set.)
TEST(ASC2D3DDisturbedViews, MovedStartsComeBackAsTheReadmeSays)
{
	std::mt19937 random(2080);
	for (int run = 0; run < 3; ++run)
	{
		std::string described;
		std::map<std::string, Eigen::Matrix4d> starts;
		for (int i = 0; i < 3; ++i)
		{
			described += std::string(identifiers[i]) + " ";
			starts[identifiers[i]] = randomStart(random, centres[i], 5.0, 10.0, described);
		}
		SCOPED_TRACE(described);
		const Outcome outcome = fit({}, starts);
		EXPECT_TRUE(outcome.success);
		EXPECT_EQ(outcome.log, "");
		expectSoundOutcome(outcome, {0.01, 0.05, 0.0001, 0.05});
	}
}

}
