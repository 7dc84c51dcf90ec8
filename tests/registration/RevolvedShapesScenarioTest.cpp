// Structures whose surfaces match themselves after a turn (surfaces of revolution with and without
// a centre of symmetry, a sphere) and ellipsoids a few percent from such a surface, moved and
// registered back through the collection registration under the automatic choice and the
// deformable-mesh method, keeping every kind, the linear kinds only, or the collection's linear
// part and the displacements: each lands on its fixed surface at its size, up to the turns the
// shape matches itself after, and keeps the least of the turns that place it alike; what the run
// says of those turns is true, and a shape that fixes its pose apart from a half turn is not said
// to leave its turn open.
#include "registration/ASCRegistration.h"

#include "RegistrationTestSupport.h"
#include "plugin/RegistrationMethods.h"
#include "tests/support/AlignmentShapes.h"
#include "tests/support/Icosphere.h"
#include "tests/support/Similarity.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/processing/TriangleDistance.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace RegistrationTest;

// Named, not anonymous: the folder's files are compiled together, and their helpers must not meet.
namespace RevolvedShapes {

using Surface = std::function<std::unique_ptr<Mesh>(const Eigen::Matrix4d& frame)>;

// A surface about its frame's origin and the turns it matches itself after: any about the frame's
// z axis where `revolution`; a half turn across that axis where `halfTurnAcross`; with
// `halfTurnsAbout`, the half turns about the frame's three axes (an ellipsoid of three axes).
struct Shape
{
	const char* what;
	Surface surface;
	bool revolution = true;
	bool halfTurnAcross = false;
	bool sphere = false;
	bool halfTurnsAbout = false;
};

double degreesOf(const Eigen::Matrix3d& rotation)
{
	return Eigen::AngleAxisd(Eigen::Quaterniond(rotation).normalized()).angle() * 180.0 / M_PI;
}

Eigen::Matrix3d halfTurn(const Eigen::Vector3d& axis)
{
	return 2.0 * axis.normalized() * axis.normalized().transpose() - Eigen::Matrix3d::Identity();
}

// The rotations, composed before `rotation`, that place the surface of `frame` alike: a
// representative of each family, the turns about the axis of revolution taken care of apart.
std::vector<Eigen::Matrix3d> discreteTurns(const Shape& shape, const Eigen::Matrix3d& frame)
{
	std::vector<Eigen::Matrix3d> turns{Eigen::Matrix3d::Identity()};
	if (shape.halfTurnAcross)
		turns.push_back(halfTurn(frame.col(0)));
	if (shape.halfTurnsAbout)
		for (int a = 0; a < 3; ++a)
			turns.push_back(halfTurn(frame.col(a)));
	return turns;
}

// Of the turns that place the surface of `frame` as `rotation` places it, how little one turns, in
// degrees: `rotation` composed with the shape's own turns (before it, about `frame`'s axes).
double leastAlike(const Eigen::Matrix3d& rotation, const Shape& shape, const Eigen::Matrix3d& frame)
{
	if (shape.sphere)
		return 0.0;
	double least = 180.0;
	for (const Eigen::Matrix3d& own : discreteTurns(shape, frame))
	{
		const Eigen::Quaterniond q(rotation * own);
		const double w = shape.revolution ? std::hypot(q.w(), q.vec().dot(frame.col(2))) : std::abs(q.w());
		least = std::min(least, 2.0 * std::acos(std::min(1.0, w)) * 180.0 / M_PI);
	}
	return least;
}

// How far, in mm, the similarity `residual` moves the vertices of the surface of `frame` from where
// the nearest of the turns the shape matches itself after (about the frame's origin) puts them.
double offItsOwnTurns(const Mesh& surface, const Eigen::Matrix4d& frame, const Eigen::Matrix4d& residual, const Shape& shape)
{
	const Eigen::Matrix3d linear = residual.topLeftCorner<3, 3>();
	const Eigen::Matrix3d rotation = linear / std::cbrt(linear.determinant());
	const Eigen::Matrix3d axes = frame.topLeftCorner<3, 3>();
	Eigen::Matrix3d nearest = Eigen::Matrix3d::Identity();
	if (shape.sphere)
		nearest = rotation;
	else
	{
		double best = std::numeric_limits<double>::infinity();
		for (const Eigen::Matrix3d& own : discreteTurns(shape, axes))
		{
			// The turn about the axis of revolution that brings `own` nearest to `rotation`.
			Eigen::Matrix3d candidate = own;
			if (shape.revolution)
			{
				const Eigen::Quaterniond q(rotation * own.transpose());
				const double along = q.vec().dot(axes.col(2));
				Eigen::Quaterniond twist(q.w(), along * axes(0, 2), along * axes(1, 2), along * axes(2, 2));
				candidate = (twist.norm() > 1e-12 ? twist.normalized() : Eigen::Quaterniond::Identity()).toRotationMatrix() * own;
			}
			if (degreesOf(rotation * candidate.transpose()) < best)
			{
				best = degreesOf(rotation * candidate.transpose());
				nearest = candidate;
			}
		}
	}
	Eigen::Matrix4d symmetry = Eigen::Matrix4d::Identity();
	symmetry.topLeftCorner<3, 3>() = nearest;
	symmetry.topRightCorner<3, 1>() = frame.topRightCorner<3, 1>() - nearest * frame.topRightCorner<3, 1>();
	double most = 0.0;
	for (int i = 0; i < surface.numberOfVertices(); ++i)
	{
		const Eigen::Vector3d v = surface.vertex(i);
		most = std::max(most, ((residual - symmetry).topLeftCorner<3, 3>() * v + (residual - symmetry).topRightCorner<3, 1>()).norm());
	}
	return most;
}

// The turns a warning names as fitting alike, in degrees: the other and the one kept.
std::optional<std::pair<double, double>> namedTurns(const std::string& message)
{
	static const std::regex pattern(R"(fits the fixed one as well after a turn of ([0-9.e+-]+) degrees about \([^)]*\) as after the turn of ([0-9.e+-]+) degrees about \([^)]*\) kept)");
	std::smatch m;
	if (!std::regex_search(message, m, pattern))
		return std::nullopt;
	return std::make_pair(std::stod(m[1]), std::stod(m[2]));
}

}

// The named checks catch what they are for: a result turned a further half turn about its own axis
// is not the least turn, and one turned off its axis is off the shape's own turns.
TEST(RevolvedShapesScenario, TheChecksTellAResultTurnedFurtherOrOffItsAxis)
{
	using namespace RevolvedShapes;
	const Shape cone{"a cone", [](const Eigen::Matrix4d& frame) { return TestSupport::revolved(TestSupport::coneProfile(10, 20, 6), 24, frame); }};
	const Eigen::Matrix4d frame = TestSupport::turn({1, 2, 0}, 40, Eigen::Vector3d::Zero(), {0, 0, 30});
	const Eigen::Matrix3d axes = frame.topLeftCorner<3, 3>();
	// A turn across the cone's axis is the least that places it so; a further half turn about its
	// axis places it alike and turns far more.
	const Eigen::Matrix3d across = Eigen::AngleAxisd(0.3, axes.col(0)).toRotationMatrix();
	EXPECT_NEAR(leastAlike(across, cone, axes), degreesOf(across), 1e-6);
	const Eigen::Matrix3d over = across * Eigen::AngleAxisd(M_PI, axes.col(2)).toRotationMatrix();
	EXPECT_NEAR(leastAlike(over, cone, axes), degreesOf(across), 1e-6);
	EXPECT_GT(degreesOf(over), leastAlike(over, cone, axes) + 90.0);

	const auto surface = cone.surface(frame);
	const Eigen::Matrix4d aboutItsAxis = TestSupport::turn(axes.col(2), 73, frame.topRightCorner<3, 1>());
	EXPECT_LT(offItsOwnTurns(*surface, frame, aboutItsAxis, cone), 1e-9);
	const Eigen::Matrix4d offItsAxis = TestSupport::turn(axes.col(0), 1, frame.topRightCorner<3, 1>());
	EXPECT_GT(offItsOwnTurns(*surface, frame, offItsAxis, cone), 0.2);
	const Eigen::Matrix4d halfTurnAcross = TestSupport::turn(axes.col(0), 180, frame.topRightCorner<3, 1>());
	EXPECT_GT(offItsOwnTurns(*surface, frame, halfTurnAcross, cone), 10.0);
	Shape torus = cone;
	torus.halfTurnAcross = true;
	EXPECT_LT(offItsOwnTurns(*surface, frame, halfTurnAcross, torus), 1e-9);
}

// Seeded shapes (a hemisphere and a cone, whose turn about their axis is open; a torus and an
// ellipsoid of revolution, alike under a half turn across their axis as well; a sphere; ellipsoids
// 2 to 5 % from one of revolution, alike under the half turns about their axes only), sizes,
// frames (the frame's origin on the axis, not at the surface's centroid), turns of up to 180
// degrees about seeded axes, shifts and scales, through "Automatic" and "Deformable Mesh" with the
// default registration type, 3 and 5.
TEST(RevolvedShapesScenario, EachComesBackUpToItsOwnTurnsKeepingTheLeast)
{
	using namespace RevolvedShapes;
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	std::mt19937 random(2611);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	std::normal_distribution<double> normal;
	const auto randomAxis = [&] { return Eigen::Vector3d(normal(random), normal(random), normal(random)).normalized(); };
	const Shape shapes[] = {
		{"a hemisphere", [](const Eigen::Matrix4d& frame) { return TestSupport::revolved(TestSupport::hemisphereProfile(15, 10), 64, frame); }},
		{"a cone", [](const Eigen::Matrix4d& frame) { return TestSupport::revolved(TestSupport::coneProfile(10, 20, 8), 64, frame); }},
		{"a torus", [](const Eigen::Matrix4d& frame) { return TestSupport::revolved(TestSupport::torusProfile(15, 5, 16), 64, frame); }, true, true},
		{"an ellipsoid of revolution", [](const Eigen::Matrix4d& frame) { return TestSupport::ellipsoid({12, 12, 20}, frame, 4); }, true, true},
		{"a nearly round ellipsoid", nullptr, false, false, false, true},
		{"a sphere", [](const Eigen::Matrix4d& frame) { return TestSupport::ellipsoid({10, 10, 10}, frame, 4); }, true, true, true},
	};
	struct Run
	{
		int method;
		std::optional<int> type;
	};
	const Run runs[] = {{0, std::nullopt}, {0, 3}, {2, 5}, {2, std::nullopt}, {0, 5}, {2, 3}};
	for (int c = 0; c < 6; ++c)
	{
		Shape shape = shapes[c];
		const double size = 0.6 + 0.9 * unit(random);
		const double off = 0.02 + 0.03 * unit(random);
		if (!shape.surface)
			shape.surface = [off](const Eigen::Matrix4d& frame) { return TestSupport::ellipsoid(Eigen::Vector3d(10, 10 * (1.0 - off), 6), frame, 4); };
		const Eigen::Vector3d home(0, 0, 30);
		Eigen::Matrix4d frame = TestSupport::turn(randomAxis(), 360.0 * unit(random), Eigen::Vector3d::Zero(), home);
		frame.topLeftCorner<3, 3>() *= size;
		const Eigen::Vector3d axis = randomAxis();
		const double degrees = 180.0 * unit(random);
		const double scale = 0.8 + 0.45 * unit(random);
		// Scaled and turned about the frame's origin, then shifted.
		const Eigen::Matrix3d turning = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis).toRotationMatrix();
		Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
		motion.topLeftCorner<3, 3>() = scale * turning;
		motion.topRightCorner<3, 1>() = home - scale * turning * home + Eigen::Vector3d(4 * unit(random) - 2, 4 * unit(random) - 2, 4 * unit(random) - 2);
		const Run run = runs[c];
		std::ostringstream trace;
		trace << shape.what << " of size " << size << ", turned " << degrees << " degrees about (" << axis.transpose() << "), scaled " << scale << ", method "
			  << run.method << ", type " << (run.type ? std::to_string(*run.type) : "default");
		SCOPED_TRACE(trace.str());

		GenericASC fixed, moving;
		AnatomicalStructure& f = addStructure(fixed, "S");
		f.setMatrixToWorld(frame, false);
		f.meshes().set("body", shape.surface(frame));
		AnatomicalStructure& m = addStructure(moving, "S");
		m.setMatrixToWorld(motion * frame, false);
		m.meshes().set("body", shape.surface(motion * frame));
		const Log::CaptureSink messages;
		ASCRegistration registration(fixed, moving);
		registration.p_registrationMethod = static_cast<ASCRegistration::RegistrationMethod>(run.method);
		if (run.type)
			registration.p_registrationType = static_cast<AnatomicalStructureRegistration::RegistrationType>(*run.type);
		registration.compute();
		ASSERT_EQ(registration.status(), 0);
		auto out = registration.takeOutput().extractFirst<AnatomicalStructureCollection>();
		ASSERT_TRUE(out && out->anatomicalStructureByIdentifier("S"));
		const AnatomicalStructure& result = *out->anatomicalStructureByIdentifier("S");

		// The frame: at its size, and where the fixed one is up to the shape's own turns.
		const Eigen::Matrix4d residual = result.matrixToWorld() * frame.inverse();
		EXPECT_NEAR(std::cbrt(residual.topLeftCorner<3, 3>().determinant()), 1.0, 0.002);
		Eigen::Matrix4d unitFrame = frame;
		unitFrame.topLeftCorner<3, 3>() /= size;
		EXPECT_LT(offItsOwnTurns(*shape.surface(frame), unitFrame, residual, shape), 0.05);
		// Every vertex on the fixed surface.
		const Mesh& fixedMesh = *f.meshes()["body"].value();
		const Processing::TriangleDistance onFixed(fixedMesh.vertices(), fixedMesh.faces());
		const Eigen::Matrix3Xd vertices = worldVertices(*result.meshes()["body"].value());
		double farthest = 0.0;
		int hint = -1;
		for (Eigen::Index i = 0; i < vertices.cols(); ++i)
			farthest = std::max(farthest, std::sqrt(onFixed.squaredDistance(vertices.col(i), hint)));
		EXPECT_LT(farthest, 0.05);
		// The turn applied is the least of those that place it alike.
		const Eigen::Matrix3d movingAxes = (motion * frame).topLeftCorner<3, 3>() / (scale * size);
		const Eigen::Matrix3d applied = result.matrixToWorld().topLeftCorner<3, 3>() * (motion * frame).topLeftCorner<3, 3>().inverse() * scale;
		const double least = leastAlike(applied, shape, movingAxes);
		EXPECT_LT(degreesOf(applied), least + 0.1);

		// What the run says: a pose that fits as well is named where the shape matches itself after
		// a half turn, with the turn kept; an open turn only where the shape has one.
		bool named = false, open = false, common = false;
		for (const Log::Entry& entry : messages.entries())
		{
			if (entry.level < 3)
				continue;
			if (const auto turns = namedTurns(entry.message))
			{
				// Written to three digits.
				const auto written = [](double degrees) { return 0.5 * std::pow(10.0, std::floor(std::log10(std::max(degrees, 1e-3))) - 2.0); };
				named = true;
				EXPECT_NEAR(turns->second, degreesOf(applied), 0.1 + written(degreesOf(applied))) << entry.message;
				EXPECT_LE(turns->second, turns->first + 0.1) << entry.message;
			}
			else if (entry.message.find("The registration leaves the own turn of S open") != std::string::npos ||
				entry.message.find("The registration leaves the turn of S about its own axis open") != std::string::npos ||
				entry.message.find("The registration leaves every turn of S open") != std::string::npos)
				open = true;
			else if (entry.message.find("The common linear part takes the smallest turn") != std::string::npos)
				common = true;
			else
				ADD_FAILURE() << entry.message;
		}
		// The structure's own open turn is named where the result keeps the structures' own turns
		// (the local linear kind); the common part's, whatever the kinds kept.
		EXPECT_EQ(named, (shape.halfTurnAcross || shape.halfTurnsAbout) && !shape.sphere);
		EXPECT_EQ(open, shape.revolution && (run.type.value_or(7) & 2));
		EXPECT_EQ(common, shape.revolution);
	}
}
