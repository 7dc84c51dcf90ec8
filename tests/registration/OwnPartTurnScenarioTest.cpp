// Three structures whose surfaces leave their own turn open (balls, hemispheres, cones, tori), on a line
// or about one centre, moved alike, one of them alone, or each its own way, registered back by the
// automatic choice and by the deformable mesh under the types that keep the structures' own parts
// with or without displacements: every written vertex stays on its fixed surface, and where the
// run says a structure keeps the smallest turn, it turns no more than its content allows: as it
// ends, from where it was, where the result keeps the common part (types 3 and 7: a structure that
// nothing turned does not follow the common part's turn about its own axis); else its own part
// (the result with the common part divided out).
#include "registration/ASCRegistration.h"

#include "RegistrationTestSupport.h"
#include "plugin/RegistrationMethods.h"
#include "tests/support/AlignmentShapes.h"
#include "tests/support/Icosphere.h"
#include "tests/support/LabelImages.h"
#include "tests/support/Similarity.h"
#include "toolbox/ImageFormulas.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
	// The curve the surface is turned from, as (distance from the axis, height) in the frame, drawn
	// finely enough to stand for the smooth surface the coarse triangles approximate.
	std::vector<Eigen::Vector2d> smoothProfile;
};

// How far `p` lies from the surface turned about the frame's z axis from `profile` (a polyline in
// the frame's units), in world units: the nearest point of a surface of revolution lies in the
// plane through the axis and `p`, so the distance is the one to the profile in that plane.
double offTheSmoothSurface(const Eigen::Vector3d& p, const Eigen::Matrix4d& frame, const std::vector<Eigen::Vector2d>& profile)
{
	const double scale = std::cbrt(frame.topLeftCorner<3, 3>().determinant());
	const Eigen::Vector3d local = frame.topLeftCorner<3, 3>().inverse() * (p - frame.topRightCorner<3, 1>());
	const double qx = local.head<2>().norm(), qy = local.z();
	// In plain arithmetic: the profiles are long, and the tests are built without optimisation.
	double nearest = std::numeric_limits<double>::infinity();
	for (std::size_t i = 0; i + 1 < profile.size(); ++i)
	{
		const double ax = profile[i].x(), ay = profile[i].y();
		const double abx = profile[i + 1].x() - ax, aby = profile[i + 1].y() - ay;
		const double length = abx * abx + aby * aby;
		const double t = length > 0.0 ? std::clamp(((qx - ax) * abx + (qy - ay) * aby) / length, 0.0, 1.0) : 0.0;
		const double dx = ax + t * abx - qx, dy = ay + t * aby - qy;
		nearest = std::min(nearest, dx * dx + dy * dy);
	}
	return std::sqrt(nearest) * scale;
}

std::vector<Eigen::Vector2d> closed(std::vector<Eigen::Vector2d> profile)
{
	profile.push_back(profile.front());
	return profile;
}

std::vector<Eigen::Vector2d> halfCircle(double radius, int steps)
{
	std::vector<Eigen::Vector2d> profile;
	for (int i = 0; i <= steps; ++i)
		profile.emplace_back(radius * std::sin(M_PI * i / steps), radius * std::cos(M_PI * i / steps));
	return profile;
}

// Structure `id` in both collections, holding `label` at `frame` in the fixed one and moved by
// `motion` in the moving one, the two images sharing their voxels: the two structures, to add
// more to.
std::pair<AnatomicalStructure&, AnatomicalStructure&> addLabel(GenericASC& fixed, GenericASC& moving, const std::string& id, const std::shared_ptr<SharedImage>& label,
	const Eigen::Matrix4d& frame, const Eigen::Matrix4d& motion)
{
	label->setMatrixToWorld(frame);
	auto movedLabel = std::make_shared<SharedImage>(label->sharedMem());
	movedLabel->setMatrixToWorld(motion * frame);
	AnatomicalStructure& f = addStructure(fixed, id);
	f.images()["label"] = std::make_unique<SharedImageSet>(label);
	AnatomicalStructure& m = addStructure(moving, id);
	m.images()["label"] = std::make_unique<SharedImageSet>(movedLabel);
	return {f, m};
}

// The registration of `moving` back onto `fixed` by `method` under `type`, run as it is made,
// with what it said and wrote.
struct RegisteredBack
{
	const Log::CaptureSink messages;
	ASCRegistration registration;
	std::unique_ptr<AnatomicalStructureCollection> out;

	RegisteredBack(GenericASC& fixed, GenericASC& moving, int method, int type)
		: registration(fixed, moving)
	{
		registration.p_registrationMethod = static_cast<ASCRegistration::RegistrationMethod>(method);
		registration.p_registrationType = static_cast<AnatomicalStructureRegistration::RegistrationType>(type);
		registration.compute();
		if (registration.status() == 0)
			out = registration.takeOutput().extractFirst<AnatomicalStructureCollection>();
	}

	// Whether one message says both.
	bool said(const std::string& what, const std::string& also) const
	{
		for (const Log::Entry& entry : messages.entries())
			if (entry.message.find(what) != std::string::npos && entry.message.find(also) != std::string::npos)
				return true;
		return false;
	}

	// The label of structure `id` where the run left it; null where the result holds none.
	const SharedImage* landedLabel(const std::string& id) const
	{
		const AnatomicalStructure* result = out ? out->anatomicalStructureByIdentifier(id) : nullptr;
		return result && result->images().has("label") ? result->images()["label"].value()->get(0) : nullptr;
	}
};

// A label of n^3 voxels of 1 mm holding an ellipsoid of the given semi-axes about its middle.
std::shared_ptr<SharedImage> ellipsoidLabel(int n, const Eigen::Vector3d& axes)
{
	auto label = std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, n, n, n), true);
	std::int64_t index = 0;
	for (int z = 0; z < n; ++z)
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
			{
				const Eigen::Vector3d p = Eigen::Vector3d(x, y, z) - Eigen::Vector3d::Constant(0.5 * n - 0.5);
				label->mem()->setElement(index++, p.cwiseQuotient(axes).squaredNorm() <= 1.0 ? 1.0 : 0.0);
			}
	return label;
}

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

// The measure of how far a point stands off a smooth surface of revolution agrees with the closed
// forms of a ball's and a torus's distance at seeded points about seeded frames, and tells the
// coarse torus's face middles, which its triangles cut inside, from its vertices.
TEST(OwnPartTurnScenario, TheSmoothSurfaceMeasureFollowsTheClosedForms)
{
	using namespace OwnPartTurn;
	std::mt19937 random(5120);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const std::vector<Eigen::Vector2d> ball = halfCircle(10, 4000), torus = closed(TestSupport::torusProfile(9, 3, 4000));
	for (int draw = 0; draw < 20; ++draw)
	{
		Eigen::Matrix4d frame = TestSupport::turn(randomDirection(random), 360.0 * unit(random), Eigen::Vector3d::Zero(), Eigen::Vector3d(10 * unit(random), -5, 20));
		const double size = 0.6 + unit(random);
		frame.topLeftCorner<3, 3>() *= size;
		const Eigen::Vector3d local = 16.0 * Eigen::Vector3d(unit(random) - 0.5, unit(random) - 0.5, unit(random) - 0.5);
		const Eigen::Vector3d p = TestSupport::placed(frame, local);
		SCOPED_TRACE("draw " + std::to_string(draw));
		EXPECT_NEAR(offTheSmoothSurface(p, frame, ball), size * std::abs(local.norm() - 10.0), 1e-4);
		EXPECT_NEAR(offTheSmoothSurface(p, frame, torus), size * std::abs(std::hypot(local.head<2>().norm() - 9.0, local.z()) - 3.0), 1e-4);
	}
	const Eigen::Matrix4d frame = TestSupport::turn(Eigen::Vector3d(1, 2, 3), 40.0, Eigen::Vector3d::Zero(), Eigen::Vector3d(5, -3, 20));
	const auto coarse = TestSupport::revolved(TestSupport::torusProfile(9, 3, 12), 32, frame);
	double vertexOff = 0.0, middleOff = 0.0;
	for (int i = 0; i < coarse->numberOfVertices(); ++i)
		vertexOff = std::max(vertexOff, offTheSmoothSurface(coarse->vertex(i), frame, torus));
	for (const Eigen::Vector3i& f : coarse->faces())
		middleOff = std::max(middleOff, offTheSmoothSurface((coarse->vertex(f[0]) + coarse->vertex(f[1]) + coarse->vertex(f[2])) / 3.0, frame, torus));
	EXPECT_LT(vertexOff, 1e-5);
	EXPECT_GT(middleOff, 0.05);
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
		{"a ball", true, [](const Eigen::Matrix4d& frame) { return TestSupport::ellipsoid({10, 10, 10}, frame, 3); }, halfCircle(10, 4000)},
		{"a hemisphere", false, [](const Eigen::Matrix4d& frame) { return TestSupport::revolved(TestSupport::hemisphereProfile(10, 6), 32, frame); },
			TestSupport::hemisphereProfile(10, 2000)},
		{"a cone", false, [](const Eigen::Matrix4d& frame) { return TestSupport::revolved(TestSupport::coneProfile(9, 16, 6), 32, frame); },
			TestSupport::coneProfile(9, 16, 1)},
		{"a torus", false, [](const Eigen::Matrix4d& frame) { return TestSupport::revolved(TestSupport::torusProfile(9, 3, 12), 32, frame); },
			closed(TestSupport::torusProfile(9, 3, 4000))},
	};
	const char* layouts[] = {"on a line", "about one centre"};
	const char* motions[] = {"alike", "one alone", "each its own way"};
	const struct
	{
		int layout;
		int motionKind;
		int method;
		int type;
	} cases[] = {{0, 0, 0, 3}, {1, 2, 0, 6}, {0, 1, 0, 7}, {1, 1, 2, 3}, {0, 0, 2, 6}, {1, 2, 2, 7}};
	const Eigen::Vector3d home(5, -3, 20);
	for (int c = 0; c < 6; ++c)
	{
		const auto [layout, motionKind, method, type] = cases[c];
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
			Eigen::Matrix4d frame;
		};
		std::array<Placed, 3> placed;
		for (int s = 0; s < 3; ++s)
		{
			const Shape& shape = shapes[static_cast<std::size_t>(std::uniform_int_distribution<int>(0, 3)(random))];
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
			placed[static_cast<std::size_t>(s)] = {&shape, motion, (motion * frame).topLeftCorner<3, 3>().col(2).normalized(), frame};
			trace << "; " << id << " " << shape.what << " of size " << size;
		}
		SCOPED_TRACE(trace.str());

		const RegisteredBack run(fixed, moving, method, type);
		ASSERT_EQ(run.registration.status(), 0);
		ASSERT_TRUE(run.registration.deformation);
		const ScaledIso3& common = run.registration.deformation->linearPart;
		const Eigen::Matrix3d commonTurn = common.center ? common.rotation : Eigen::Matrix3d::Identity();
		ASSERT_TRUE(run.out);

		for (int s = 0; s < 3; ++s)
		{
			const std::string id = "S" + std::to_string(s + 1);
			SCOPED_TRACE(id);
			const Placed& p = placed[static_cast<std::size_t>(s)];
			const AnatomicalStructure* result = run.out->anatomicalStructureByIdentifier(id);
			ASSERT_TRUE(result);
			const Eigen::Matrix3Xd written = worldVertices(*result->meshes()["body"].value());
			const Eigen::Matrix3Xd before = worldVertices(*moving.anatomicalStructureByIdentifier(id)->meshes()["body"].value());

			// How far the written vertices stand off the smooth surface the fixed mesh's triangles
			// approximate. The distance volumes the deformable path follows stand for that surface, so
			// a vertex that comes back between the fixed mesh's vertices (as a surface of revolution's
			// may, its turn about its axis left open) stands out from the fixed triangles by up to
			// their sagitta, 0.065 mm for the torus's outer rim, and the triangles are not the measure.
			double farthest = 0.0;
			for (Eigen::Index i = 0; i < written.cols(); ++i)
				farthest = std::max(farthest, offTheSmoothSurface(written.col(i), p.frame, p.shape->smoothProfile));
			// Without the global kind the result stays short of the fixed surfaces by the common part.
			// The deformable path brings the vertices within a few thousandths of a millimetre of the
			// smooth surface; pulled onto the fixed triangles they stood up to 0.023 mm off it, and a
			// turn off the content's axis or centre moves millimetres.
			if (type != 6)
			{
				EXPECT_LT(farthest, 0.015);
			}

			// The common part kept, the claim is of the whole turn the structure ends with; else of
			// its own part.
			const bool whole = type & 1;
			const std::string said = whole ? (p.shape->ball ? "leaves every turn of " + id + " open" : "leaves the turn of " + id + " about its own axis open") : "leaves the own turn of " + id + " open";
			// Every structure here leaves its own turn open, and every type here keeps own parts.
			EXPECT_TRUE(run.said(said, "the smallest"));
			Eigen::Matrix3d total = Eigen::umeyama(before, written, true).topLeftCorner<3, 3>();
			total /= std::cbrt(total.determinant());
			const Eigen::Matrix3d kept = whole ? total : Eigen::Matrix3d(commonTurn.transpose() * total);
			EXPECT_LT(degreesOf(kept), leastOwnTurn(kept, p.shape->ball, p.axis) + 0.5) << p.shape->what;
		}
	}
}

// Label images alone (balls, ellipsoids of revolution, an ellipsoid of three axes that fixes its
// turn), on a line, moved alike or one of them alone by seeded turns, registered back by their
// images under the types that keep the common part and the structures' own parts. A structure
// moved as all others were has no part of its own once the common part is divided out: the
// result keeps the common part's turn, and an open structure still ends turned the least its
// content allows from where it was, as the run says.
TEST(OwnPartTurnScenario, LabelsMovedAsAllOthersEndTurnedLeast)
{
	using namespace OwnPartTurn;
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	std::mt19937 random(9157);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	enum Kind { Ball, Revolution, ThreeAxes };
	const char* kinds[] = {"a ball", "an ellipsoid of revolution", "an ellipsoid of three axes"};
	const Eigen::Vector3d home(-4, 6, 12);
	const struct
	{
		bool alike;
		int type;
	} cases[] = {{true, 3}, {true, 7}, {false, 3}, {true, 7}, {true, 3}, {false, 7}};
	for (int c = 0; c < 6; ++c)
	{
		const auto [alike, type] = cases[c];
		const Eigen::Matrix4d shared = TestSupport::turn(randomDirection(random), 20.0 + 70.0 * unit(random), home, Eigen::Vector3d(6 * unit(random) - 3, 6 * unit(random) - 3, 6 * unit(random) - 3));
		std::ostringstream trace;
		trace << "case " << c << ": moved " << (alike ? "alike" : "one alone") << ", type " << type;

		GenericASC fixed, moving;
		struct Placed
		{
			Kind kind;
			Eigen::Matrix4d moved;
			Eigen::Vector3d axis;
		};
		std::array<Placed, 3> placed;
		for (int s = 0; s < 3; ++s)
		{
			// At least one structure leaves its turn open; the last may fix its own.
			const Kind kind = Kind(std::uniform_int_distribution<int>(0, s == 2 ? 2 : 1)(random));
			const int n = 22 + std::uniform_int_distribution<int>(0, 6)(random);
			const double r = 0.3 * n;
			const Eigen::Vector3d axes = kind == Ball ? Eigen::Vector3d::Constant(r) : kind == Revolution ? Eigen::Vector3d(r, 0.7 * r, 0.7 * r) : Eigen::Vector3d(r, 0.8 * r, 0.62 * r);
			Eigen::Matrix4d frame = TestSupport::turn(randomDirection(random), 360.0 * unit(random), Eigen::Vector3d::Zero(), home + Eigen::Vector3d(40.0 * (s - 1), 0, 0));
			const Eigen::Matrix4d motion = alike || s == 1 ? shared : Eigen::Matrix4d::Identity();
			const std::string id = "S" + std::to_string(s + 1);
			addLabel(fixed, moving, id, ellipsoidLabel(n, axes), frame, motion);
			placed[static_cast<std::size_t>(s)] = {kind, motion * frame, (motion * frame).topLeftCorner<3, 3>().col(0).normalized()};
			trace << "; " << id << " " << kinds[kind] << ", " << n << " voxels a side";
		}
		SCOPED_TRACE(trace.str());

		const RegisteredBack run(fixed, moving, ASCRegistration::RigidImages, type);
		ASSERT_EQ(run.registration.status(), 0);
		ASSERT_TRUE(run.out);
		for (int s = 0; s < 3; ++s)
		{
			const std::string id = "S" + std::to_string(s + 1);
			SCOPED_TRACE(id);
			const Placed& p = placed[static_cast<std::size_t>(s)];
			const SharedImage* landed = run.landedLabel(id);
			ASSERT_TRUE(landed);
			const Eigen::Matrix3d total = landed->matrixToWorld().topLeftCorner<3, 3>() * p.moved.topLeftCorner<3, 3>().inverse();
			if (p.kind == ThreeAxes)
				continue;
			const std::string said = p.kind == Ball ? "leaves every turn of " + id + " open" : "leaves the turn of " + id + " about its own axis open";
			EXPECT_TRUE(run.said(said, "the smallest"));
			EXPECT_LT(degreesOf(total), leastOwnTurn(total, p.kind == Ball, p.axis) + 0.5) << kinds[p.kind];
		}
	}
}

// Label images alone of bodies that match themselves turned end over end (tori and ellipsoids of
// revolution about their x axis), one alone or three on a line each moved its own way by seeded
// turns of 120 degrees to half a turn, most of them across the body's axis, registered back by their images
// through the automatic choice and Rigid Images under types 3 and 7. An image registration may
// bring such a body back on either end: on the end it kept, each ends turned the least its content
// allows, and where the other end lies nearer, the run says so of that structure rather than that
// the turn it kept is the smallest of all. Drawn along their lattice's axis, as here, they all end
// on the nearer end.
TEST(OwnPartTurnScenario, LabelsThatMatchThemselvesEndOverEndSayWhichEndTheyKept)
{
	using namespace OwnPartTurn;
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	std::mt19937 random(3310);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const Eigen::Vector3d home(7, -2, 15);
	int otherEndNearer = 0;
	const struct
	{
		int count;
		int method;
		int type;
	} cases[] = {{1, ASCRegistration::Automatic, 3}, {1, ASCRegistration::RigidImages, 3}, {3, ASCRegistration::Automatic, 7}, {3, ASCRegistration::RigidImages, 7},
		{1, ASCRegistration::Automatic, 3}, {1, ASCRegistration::RigidImages, 3}, {3, ASCRegistration::Automatic, 7}, {3, ASCRegistration::RigidImages, 7}};
	for (int c = 0; c < 8; ++c)
	{
		const auto [count, method, type] = cases[c];
		std::ostringstream trace;
		trace << "case " << c << ": " << count << " structure(s), method " << method << ", type " << type;

		GenericASC fixed, moving;
		struct Placed
		{
			bool torus;
			Eigen::Matrix4d moved;
			Eigen::Vector3d axis;
		};
		std::vector<Placed> placed;
		for (int s = 0; s < count; ++s)
		{
			const bool torus = unit(random) < 0.5;
			const int n = 24 + std::uniform_int_distribution<int>(0, 6)(random);
			const double r = 0.32 * n;
			auto label = TestSupport::labelCube(n, 1.0, [&](const Eigen::Vector3d& p) {
				return torus ? std::pow(std::hypot(p.y(), p.z()) - 0.65 * r, 2) + std::pow(p.x() * 1.6, 2) <= std::pow(0.3 * r, 2)
							 : p.cwiseQuotient(Eigen::Vector3d(0.55 * r, r, r)).squaredNorm() <= 1.0;
			});
			const Eigen::Matrix4d frame = TestSupport::turn(randomDirection(random), 360.0 * unit(random), Eigen::Vector3d::Zero(), home + Eigen::Vector3d(45.0 * (s - 1), 0, 0));
			const Eigen::Vector3d axis = frame.topLeftCorner<3, 3>().col(0);
			// Mostly across the axis, where the other end lies near a half turn.
			Eigen::Vector3d about = randomDirection(random);
			if (unit(random) < 0.75)
				about = (about - about.dot(axis) * axis).normalized();
			const Eigen::Vector3d centre = frame.topRightCorner<3, 1>();
			// Half of them by a half turn, which the body matches exactly when it is across the axis.
			const double degrees = unit(random) < 0.5 ? 180.0 : 120.0 + 60.0 * unit(random);
			const Eigen::Matrix4d motion = TestSupport::turn(about, degrees, centre, Eigen::Vector3d(6 * unit(random) - 3, 6 * unit(random) - 3, 6 * unit(random) - 3));
			const std::string id = "S" + std::to_string(s + 1);
			addLabel(fixed, moving, id, label, frame, motion);
			placed.push_back({torus, motion * frame, (motion * frame).topLeftCorner<3, 3>().col(0).normalized()});
			trace << "; " << id << (torus ? " a torus, " : " an ellipsoid of revolution, ") << n << " voxels a side";
		}
		SCOPED_TRACE(trace.str());

		const RegisteredBack run(fixed, moving, method, type);
		ASSERT_EQ(run.registration.status(), 0);
		ASSERT_TRUE(run.out);
		for (int s = 0; s < count; ++s)
		{
			const std::string id = "S" + std::to_string(s + 1);
			SCOPED_TRACE(id);
			const Placed& p = placed[static_cast<std::size_t>(s)];
			const SharedImage* landed = run.landedLabel(id);
			ASSERT_TRUE(landed);
			const Eigen::Matrix3d total = landed->matrixToWorld().topLeftCorner<3, 3>() * p.moved.topLeftCorner<3, 3>().inverse();
			const Eigen::Vector3d across = p.axis.unitOrthogonal();
			const Eigen::Matrix3d flip = 2.0 * across * across.transpose() - Eigen::Matrix3d::Identity();
			const double onItsEnd = leastOwnTurn(total, false, p.axis), onTheOther = leastOwnTurn(total * flip, false, p.axis);
			EXPECT_LT(degreesOf(total), onItsEnd + 0.5);
			const std::string named = "leaves the turn of " + id + " about its own axis open";
			const bool endOverEnd = run.said(named, "end over end");
			EXPECT_TRUE(run.said(named, "the smallest"));
			const bool nearer = onTheOther < onItsEnd - 1.0;
			otherEndNearer += nearer;
			EXPECT_EQ(endOverEnd, nearer) << "kept " << degreesOf(total) << " degrees; the other end lies " << onTheOther << " degrees away";
		}
	}
	// Each body lies along its lattice's axis, where a half turn of the lattice across it carries the
	// one end's voxels onto the other's: the registration tries the lattice's turns that fit exactly,
	// and keeps the end nearer its own pose, every time.
	EXPECT_EQ(otherEndNearer, 0);
}

// Structures that hold a label image round about an axis and a mesh of the same body whose centre
// stands a few tenths of a millimetre off the label's (as a label drawn on a lattice stands off its
// mesh), about one centre, moved alike by seeded turns, registered back by their images through
// Rigid Images and the automatic choice under type 3. The label leaves its turn about its axis
// open, about its own centre of mass: the smallest turn the run keeps is taken about that centre,
// so each label lands where its registration put it, on the fixed one's centre, and the structure
// stays turned least.
TEST(OwnPartTurnScenario, LabelsWithAMeshOffTheirCentreKeepTheirOwnCentre)
{
	using namespace OwnPartTurn;
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	std::mt19937 random(1547);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const Eigen::Vector3d home(-13, -7, 12);
	const int methods[] = {ASCRegistration::RigidImages, ASCRegistration::Automatic, ASCRegistration::RigidImages, ASCRegistration::Automatic};
	for (int c = 0; c < 4; ++c)
	{
		const int method = methods[c];
		const Eigen::Matrix4d shared = TestSupport::turn(randomDirection(random), 30.0 + 60.0 * unit(random), home, Eigen::Vector3d(6 * unit(random) - 3, 6 * unit(random) - 3, 6 * unit(random) - 3));
		std::ostringstream trace;
		trace << "case " << c << ": method " << method;

		GenericASC fixed, moving;
		std::array<Eigen::Vector3d, 3> fixedCentres;
		for (int s = 0; s < 3; ++s)
		{
			const int n = 26 - 4 * s;
			const double r = 0.3 * n;
			const Eigen::Vector3d semi(r, 0.7 * r, 0.7 * r);
			auto label = ellipsoidLabel(n, semi);
			const Eigen::Matrix4d frame = TestSupport::turn(randomDirection(random), 360.0 * unit(random), Eigen::Vector3d::Zero(), home);
			// The mesh: the same body, its centre off the label's across the axis.
			const double across = 6.0 * unit(random);
			const Eigen::Vector3d off = (0.2 + 0.2 * unit(random)) * Eigen::Vector3d(0, std::cos(across), std::sin(across));
			Eigen::Matrix4d meshFrame = frame;
			meshFrame.topRightCorner<3, 1>() += frame.topLeftCorner<3, 3>() * off;
			const std::string id = "S" + std::to_string(s + 1);
			const auto [f, m] = addLabel(fixed, moving, id, label, frame, shared);
			f.meshes().set("body", TestSupport::ellipsoid(semi, meshFrame, 3));
			m.meshes().set("body", TestSupport::ellipsoid(semi, shared * meshFrame, 3));
			fixedCentres[static_cast<std::size_t>(s)] = AnatomyPluginUtils::centerOfMass(*label).head<3>();
			trace << "; " << id << " " << n << " voxels a side, its mesh " << off.norm() << " mm off";
		}
		SCOPED_TRACE(trace.str());

		const RegisteredBack run(fixed, moving, method, 3);
		ASSERT_EQ(run.registration.status(), 0);
		ASSERT_TRUE(run.out);
		for (int s = 0; s < 3; ++s)
		{
			const std::string id = "S" + std::to_string(s + 1);
			SCOPED_TRACE(id);
			const SharedImage* landed = run.landedLabel(id);
			ASSERT_TRUE(landed);
			EXPECT_LT((AnatomyPluginUtils::centerOfMass(*landed).head<3>() - fixedCentres[static_cast<std::size_t>(s)]).norm(), 0.01) << "the label's centre lands where its registration put it";
			EXPECT_TRUE(run.said(id, "the smallest"));
		}
	}
}
