// Three structures whose surfaces leave their own turn open (balls, hemispheres, cones), on a line
// or about one centre, moved alike, one of them alone, or each its own way, registered back by the
// automatic choice and by the deformable mesh under the types that keep the structures' own parts
// with or without displacements: every written vertex stays on its fixed surface, and where the
// run says a structure keeps the smallest own turn, its own part (the result with the common part
// divided out) turns no more than its content allows.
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

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <string>

using namespace Talvenor;
using namespace RegistrationTest;

// Named, not anonymous: the folder's files are compiled together, and their helpers must not meet.
namespace OwnPartTurn {

double degreesOf(const Eigen::Matrix3d& rotation)
{
	return Eigen::AngleAxisd(Eigen::Quaterniond(rotation).normalized()).angle() * 180.0 / M_PI;
}

// The least turn, in degrees, among `rotation` composed before it with the turns its content
// matches itself after: any turn of a ball, any turn about `axis` of a surface of revolution.
double leastOwnTurn(const Eigen::Matrix3d& rotation, bool ball, const Eigen::Vector3d& axis)
{
	if (ball)
		return 0.0;
	const Eigen::Quaterniond q = Eigen::Quaterniond(rotation).normalized();
	return 2.0 * std::acos(std::min(1.0, std::hypot(q.w(), q.vec().dot(axis.normalized())))) * 180.0 / M_PI;
}

struct Shape
{
	const char* what;
	bool ball;
	std::function<std::unique_ptr<Mesh>(const Eigen::Matrix4d& frame)> surface;
};

}

// The measure of the least own turn tells a turn about the open axis from one across it.
TEST(OwnPartTurnScenario, TheLeastTurnCheckTellsATurnAboutTheAxisFromOneAcrossIt)
{
	using namespace OwnPartTurn;
	const Eigen::Vector3d axis = Eigen::Vector3d(1, 2, -1).normalized();
	const Eigen::Vector3d across = axis.unitOrthogonal();
	const Eigen::Matrix3d about = Eigen::AngleAxisd(2.1, axis).toRotationMatrix();
	const Eigen::Matrix3d tilt = Eigen::AngleAxisd(0.3, across).toRotationMatrix();
	EXPECT_NEAR(leastOwnTurn(about, false, axis), 0.0, 1e-6);
	EXPECT_NEAR(leastOwnTurn(tilt * about, false, axis), degreesOf(tilt), 1e-6);
	EXPECT_GT(degreesOf(tilt * about), leastOwnTurn(tilt * about, false, axis) + 90.0);
	EXPECT_NEAR(leastOwnTurn(tilt * about, true, axis), 0.0, 1e-12);
}

// Seeded cases: shapes, sizes, layouts, which structures move, turns of up to 180 degrees about
// seeded axes and shifts, through the automatic choice and the deformable mesh, each under
// registration types 3, 6 and 7 (between them every kind of motion under every type).
TEST(OwnPartTurnScenario, OpenStructuresKeepTheLeastOwnTurnAndStayOnTheirSurfaces)
{
	using namespace OwnPartTurn;
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	std::mt19937 random(6614);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const Shape shapes[] = {
		{"a ball", true, [](const Eigen::Matrix4d& frame) { return TestSupport::ellipsoid({10, 10, 10}, frame, 3); }},
		{"a hemisphere", false, [](const Eigen::Matrix4d& frame) { return TestSupport::revolved(TestSupport::hemisphereProfile(10, 6), 32, frame); }},
		{"a cone", false, [](const Eigen::Matrix4d& frame) { return TestSupport::revolved(TestSupport::coneProfile(9, 16, 6), 32, frame); }},
	};
	const char* layouts[] = {"on a line", "about one centre"};
	const char* motions[] = {"alike", "one alone", "each its own way"};
	const int methods[] = {0, 2};
	const int types[] = {3, 6, 7};
	const Eigen::Vector3d home(5, -3, 20);
	for (int c = 0; c < 6; ++c)
	{
		const int layout = c % 2, motionKind = (c / 3 + 2 * c) % 3;
		const int method = methods[c / 3], type = types[c % 3];
		const auto turning = [&] {
			return TestSupport::turn(randomDirection(random), 180.0 * unit(random), home, Eigen::Vector3d(8 * unit(random) - 4, 8 * unit(random) - 4, 8 * unit(random) - 4));
		};
		const Eigen::Matrix4d shared = turning();
		std::ostringstream trace;
		trace << "case " << c << ": " << layouts[layout] << ", moved " << motions[motionKind] << ", method " << method << ", type " << type;
		SCOPED_TRACE(trace.str());

		GenericASC fixed, moving;
		struct Placed
		{
			const Shape* shape;
			Eigen::Matrix4d motion;
			Eigen::Vector3d axis;
		};
		std::array<Placed, 3> placed;
		for (int s = 0; s < 3; ++s)
		{
			const Shape& shape = shapes[static_cast<std::size_t>(std::uniform_int_distribution<int>(0, 2)(random))];
			const double size = layout ? 1.0 - 0.2 * s : 0.7 + 0.5 * unit(random);
			const Eigen::Vector3d at = home + (layout ? Eigen::Vector3d::Zero() : Eigen::Vector3d(30.0 * (s - 1), 0, 0));
			Eigen::Matrix4d frame = TestSupport::turn(randomDirection(random), 360.0 * unit(random), Eigen::Vector3d::Zero(), at);
			frame.topLeftCorner<3, 3>() *= size;
			const Eigen::Matrix4d motion = motionKind == 0 ? shared : motionKind == 1 ? (s == 1 ? shared : Eigen::Matrix4d::Identity()) : turning();
			const std::string id = "S" + std::to_string(s + 1);
			AnatomicalStructure& f = addStructure(fixed, id);
			f.setMatrixToWorld(frame, false);
			f.meshes().set("body", shape.surface(frame));
			AnatomicalStructure& m = addStructure(moving, id);
			m.setMatrixToWorld(motion * frame, false);
			m.meshes().set("body", shape.surface(motion * frame));
			placed[static_cast<std::size_t>(s)] = {&shape, motion, (motion * frame).topLeftCorner<3, 3>().col(2).normalized()};
			trace << "; " << id << " " << shape.what << " of size " << size;
		}
		SCOPED_TRACE(trace.str());

		const Log::CaptureSink messages;
		ASCRegistration registration(fixed, moving);
		registration.p_registrationMethod = static_cast<ASCRegistration::RegistrationMethod>(method);
		registration.p_registrationType = static_cast<AnatomicalStructureRegistration::RegistrationType>(type);
		registration.compute();
		ASSERT_EQ(registration.status(), 0);
		ASSERT_TRUE(registration.deformation);
		const ScaledIso3& common = registration.deformation->linearPart;
		const Eigen::Matrix3d commonTurn = common.center ? common.rotation : Eigen::Matrix3d::Identity();
		auto out = registration.takeOutput().extractFirst<AnatomicalStructureCollection>();
		ASSERT_TRUE(out);

		for (int s = 0; s < 3; ++s)
		{
			const std::string id = "S" + std::to_string(s + 1);
			SCOPED_TRACE(id);
			const Placed& p = placed[static_cast<std::size_t>(s)];
			const AnatomicalStructure* result = out->anatomicalStructureByIdentifier(id);
			ASSERT_TRUE(result);
			const Eigen::Matrix3Xd written = worldVertices(*result->meshes()["body"].value());
			const Eigen::Matrix3Xd before = worldVertices(*moving.anatomicalStructureByIdentifier(id)->meshes()["body"].value());

			const Mesh& fixedMesh = *fixed.anatomicalStructureByIdentifier(id)->meshes()["body"].value();
			const Processing::TriangleDistance onFixed(fixedMesh.vertices(), fixedMesh.faces());
			double farthest = 0.0;
			int hint = -1;
			for (Eigen::Index i = 0; i < written.cols(); ++i)
				farthest = std::max(farthest, std::sqrt(onFixed.squaredDistance(written.col(i), hint)));
			// Without the global kind the result stays short of the fixed surfaces by the common part.
			// These coarse surfaces leave the deformable path a few hundredths of a millimetre off
			// even where nothing moved; a turn off the content's axis or centre moves millimetres.
			if (type != 6)
			{
				EXPECT_LT(farthest, 0.06);
			}

			bool claimed = false;
			for (const Log::Entry& entry : messages.entries())
				claimed = claimed || (entry.message.find("leaves the own turn of " + id + " open") != std::string::npos && entry.message.find("the smallest") != std::string::npos);
			// Every structure here leaves its own turn open, and every type here keeps own parts.
			EXPECT_TRUE(claimed);
			const Eigen::Matrix3d total = Eigen::umeyama(before, written, true).topLeftCorner<3, 3>();
			const Eigen::Matrix3d own = commonTurn.transpose() * total / std::cbrt(total.determinant());
			EXPECT_LT(degreesOf(own), leastOwnTurn(own, p.shape->ball, p.axis) + 0.5) << p.shape->what;
		}
	}
}
