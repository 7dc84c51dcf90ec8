// The simulated X-ray views: projection geometry and its persistence, the path-length renderer
// against a plain ray caster, the pyramid of similarities and the refusal of unusable views.
#include "host/core/DataComponentList.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/geometry/Mesh.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "host/registration/Gl2D3DRegistration.h"
#include "host/registration/Mesh2D3DRegistrationAlgorithm.h"
#include "host/registration/PixelOutliers.h"
#include "host/registration/SyntheticCTFromMeshAlgorithm.h"
#include "host/registration/XRay2D3DRegistrationAlgorithm.h"
#include "host/registration/XRayRendering.h"

#include "tests/support/TestMeshes.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

using namespace Talvenor;
using namespace Talvenor::CT;

namespace {

std::vector<ProjectionMatrix> twoViews(int size)
{
	const double focal = 4.0 * size;  // narrow cone: 1000 mm source distance, ~32 mm field of view at 128
	return {lookAtProjection({0, 0, -1000}, {0, 0, 0}, {0, 1, 0}, focal, size, size),
		lookAtProjection({-1000, 0, 0}, {0, 0, 0}, {0, 1, 0}, focal, size, size)};
}

// An ellipsoid about the origin, so that rotations show in the views too.
auto ellipsoidMesh()
{
	auto made = TestSupport::sphere({0, 0, 0}, 8.0, 16, 24);
	std::vector<Eigen::Vector3d> v = made->vertices();
	for (auto& p : v)
		p = Eigen::Vector3d(1.4 * p.x(), p.y(), 0.7 * p.z());
	made->setGeometry(v, made->faces());
	return made;
}

float* pixels(SharedImageSet& views, int view)
{
	return views.get(view)->mem()->typed<float>()->pointer();
}

// Gives the mesh the vertices of `from`, each moved by `shift`.
void placeShifted(Mesh& mesh, const Mesh& from, const Eigen::Vector3d& shift)
{
	std::vector<Eigen::Vector3d> moved = from.vertices();
	for (auto& p : moved)
		p += shift;
	mesh.setGeometry(moved, mesh.faces());
}

// At both levels the registration's cost is the reference's; with `referenceSees`, the
// reference's cost is above 0.01, so that the two agree on something seen.
void expectTheReferenceCosts(Mesh2D3DRegistrationAlgorithm& registration, Mesh2D3DRegistrationAlgorithm& reference, bool referenceSees)
{
	for (int level : {0, 1})
	{
		registration.xrayRegistration().nestedIndex.setValue(level);
		reference.xrayRegistration().nestedIndex.setValue(level);
		registration.compute();
		reference.compute();
		if (referenceSees)
		{
			EXPECT_GT(reference.xrayRegistration().lastCost(), 0.01) << level;
		}
		EXPECT_NEAR(registration.xrayRegistration().lastCost(), reference.xrayRegistration().lastCost(), 1e-12) << level;
	}
}

}

TEST(XRayStandIn, RasterisedPathLengthsMatchRayCasting)
{
	// An odd size puts a pixel centre near the line through the sphere's centre; the small offset
	// keeps rays off vertices and edges, which the plain caster would count twice.
	auto mesh = TestSupport::sphere({0.013, -0.021, 0.007}, 10.0, 12, 20);
	for (const ProjectionMatrix& p : twoViews(33))
	{
		const auto raster = renderPathLength(worldVertices(*mesh), mesh->faces(), p, 33, 33);
		const auto cast = renderPathLengthByRayCasting(worldVertices(*mesh), mesh->faces(), p, 33, 33);
		ASSERT_EQ(raster.size(), cast.size());
		float peak = 0.0f;
		for (std::size_t i = 0; i < raster.size(); ++i)
		{
			EXPECT_NEAR(raster[i], cast[i], 1e-3) << i;
			EXPECT_GE(raster[i], -1e-3f);
			peak = std::max(peak, raster[i]);
		}
		// Through the centre: about the diameter of the (faceted) sphere.
		EXPECT_NEAR(peak, 20.0, 0.6);
	}
	// A singular projection renders nothing.
	EXPECT_TRUE(renderPathLength(worldVertices(*mesh), mesh->faces(), ProjectionMatrix::Zero(), 8, 8).empty());
}

// Projection i belongs to image i: a list that cannot be read keeps its place, not finite, so
// that it spoils its own view and no other, and the count read is the count stored.
TEST(XRayStandIn, ProjectionsPersistAndBadListsKeepTheirPlace)
{
	XRayProjectionComponent component;
	component.projections = twoViews(16);
	Properties stored;
	component.configuration(&stored);
	XRayProjectionComponent read;
	read.configure(&stored);
	EXPECT_EQ(read, component);

	const struct
	{
		const char* name;
		std::function<void(Properties&)> spoil;
		std::string message;
	} cases[] = {
		{"too short", [](Properties& p) { p.setParam("projection0", std::vector<double>{1, 2, 3}); }, "X-ray projection 0 holds 3 numbers, not 12: its view cannot be used"},
		// Said once by the views' check, which pairs projections with images.
		{"missing", [](Properties& p) { p.removeParam("projection0"); }, ""},
		{"not finite",
			[](Properties& p) {
				std::vector<double> values(12, 1.0);
				values[7] = std::nan("");
				p.setParam("projection0", values);
			},
			"X-ray projection 0 is not finite: its view cannot be used"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Three projections, the second and third being the two good ones.
		XRayProjectionComponent three;
		three.projections = {lookAtProjection({0, -1000, 0}, {0, 0, 0}, {0, 0, 1}, 64.0, 16, 16), twoViews(16)[0], twoViews(16)[1]};
		Properties properties;
		three.configuration(&properties);
		c.spoil(properties);
		Log::CaptureSink log;
		read.configure(&properties);
		ASSERT_EQ(read.projections.size(), 3u);
		EXPECT_FALSE(read.projections[0].allFinite());
		EXPECT_EQ(read.projections[1], three.projections[1]);
		EXPECT_EQ(read.projections[2], three.projections[2]);
		EXPECT_EQ(log.count(Log::Error), c.message.empty() ? 0 : 1);
		if (!c.message.empty())
		{
			EXPECT_TRUE(log.contains(Log::Error, "CT.XRayProjections", c.message));
		}
		// What was read is written back as it stands, and reads back the same.
		Properties again;
		read.configuration(&again);
		XRayProjectionComponent reread;
		reread.configure(&again);
		EXPECT_EQ(reread, read);
	}

	Log::CaptureSink log;
	stored.setParam("count", -1);
	read.configure(&stored);
	EXPECT_TRUE(read.projections.empty());
	EXPECT_EQ(log.count(Log::Error), 1);
}

TEST(XRayStandIn, UnusableViewsAreRefused)
{
	auto mesh = TestSupport::sphere({0, 0, 0}, 40.0, 8, 12);
	const std::vector<std::pair<const char*, std::function<void(SharedImageSet&)>>> cases = {
		{"a projection missing", [](SharedImageSet& v) { v.components().get<XRayProjectionComponent>()->projections.resize(1); }},
		{"no projections", [](SharedImageSet& v) { v.components().remove<XRayProjectionComponent>(); }},
		{"not X-ray", [](SharedImageSet& v) { v.setModality(Data::CT); }},
		{"a camera at infinity", [](SharedImageSet& v) { v.components().get<XRayProjectionComponent>()->projections[0].col(2).setZero(); }},
		{"not finite", [](SharedImageSet& v) { v.components().get<XRayProjectionComponent>()->projections[1](2, 3) = std::nan(""); }},
		{"a pixel not finite", [](SharedImageSet& v) { pixels(v, 1)[37] = std::nanf(""); }},
		{"a view blank", [](SharedImageSet& v) { std::fill_n(pixels(v, 0), 16 * 16, 0.0f); }},
		{"one projection twice", [](SharedImageSet& v) { auto& p = v.components().get<XRayProjectionComponent>()->projections; p[1] = p[0]; }},
	};
	for (const auto& [name, spoil] : cases)
	{
		auto views = makeXRayViews(*mesh, twoViews(16), 16, 16);
		ASSERT_TRUE(Mesh2D3DRegistrationAlgorithm::checkViews(*views).empty());
		spoil(*views);
		Log::CaptureSink log;
		Mesh2D3DRegistrationAlgorithm registration(*views, *mesh);
		EXPECT_EQ(registration.status(), Algorithm::InvalidInput) << name;
		EXPECT_EQ(log.count(Log::Error), 1) << name;
		registration.compute();
		EXPECT_EQ(registration.xrayRegistration().lastCost(), 2.0) << name;
	}
	// The view that cannot be used is named, with the reason.
	auto views = makeXRayViews(*mesh, twoViews(16), 16, 16);
	views->components().get<XRayProjectionComponent>()->projections[0].col(2).setZero();
	EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::checkViews(*views),
		"Only 1 of the 2 X-ray views can be used, at least two are needed: X-ray view 0: its projection matrix puts its source at infinity (its left 3x3 "
		"block is singular)");
	views->components().get<XRayProjectionComponent>()->projections.resize(1);
	EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::checkViews(*views), "The X-ray views carry 1 projection matrix for 2 images");

	// Non-finite pixels, views that show nothing, views from one source.
	const auto spoilt = [&](const std::function<void(SharedImageSet&)>& spoil) {
		auto views = makeXRayViews(*mesh, twoViews(16), 16, 16);
		spoil(*views);
		return Mesh2D3DRegistrationAlgorithm::checkViews(*views);
	};
	EXPECT_EQ(spoilt([](SharedImageSet& v) { pixels(v, 1)[3] = std::nanf(""); }), "X-ray view 1: its image is not finite (1 of its 256 pixels is NaN or infinite)");
	EXPECT_EQ(spoilt([](SharedImageSet& v) { std::fill_n(pixels(v, 0), 256, INFINITY); }), "X-ray view 0: its image is not finite (256 of its 256 pixels are NaN or infinite)");
	EXPECT_EQ(spoilt([](SharedImageSet& v) { std::fill_n(pixels(v, 1), 256, 2.5f); }),
		"Only 1 of the 2 X-ray views can be used, at least two are needed: X-ray view 1: its image is constant (every pixel is 2.5): it shows nothing");
	EXPECT_EQ(spoilt([](SharedImageSet& v) { std::fill_n(pixels(v, 0), 256, 0.0f); std::fill_n(pixels(v, 1), 256, 0.0f); }),
		"Only 0 of the 2 X-ray views can be used, at least two are needed: X-ray view 0: its image is constant (every pixel is 0): it shows "
		"nothing; X-ray view 1: its image is constant (every pixel is 0): it shows nothing");
	const std::string same = "X-ray view 1: its projection matrix is the same as view 0's: there is no depth between the two views";
	EXPECT_EQ(spoilt([](SharedImageSet& v) { auto& p = v.components().get<XRayProjectionComponent>()->projections; p[1] = p[0]; }), same);
	EXPECT_EQ(spoilt([](SharedImageSet& v) { auto& p = v.components().get<XRayProjectionComponent>()->projections; p[1] = -2.0 * p[0]; }), same);
	// From view 0's source, looking elsewhere: the same rays, no depth either.
	EXPECT_EQ(spoilt([](SharedImageSet& v) {
		v.components().get<XRayProjectionComponent>()->projections[1] = lookAtProjection({0, 0, -1000}, {50, 0, 0}, {0, 1, 0}, 64.0, 16, 16);
	}),
		"X-ray view 1: its projection matrix puts its source where view 0's is: there is no depth between the two views");

	SharedImageSet single(makeXRayViews(*mesh, twoViews(16), 16, 16)->getShared(0));
	single.setModality(Data::Xray);
	EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::checkViews(single), "At least two X-ray views are needed");
}

TEST(XRayStandIn, CostIsZeroAtTheTruePoseAndGrowsAwayFromItAtEveryLevel)
{
	auto truth = ellipsoidMesh();
	auto views = makeXRayViews(*truth, twoViews(64), 64, 64);

	Mesh moving(*truth);
	Mesh2D3DRegistrationAlgorithm registration(*views, moving);
	ASSERT_EQ(registration.status(), Algorithm::Success);
	auto& xray = registration.xrayRegistration();
	ASSERT_EQ(xray.numberOfNestedRegistrations(), 2);
	for (int level : {1, 0})
	{
		xray.nestedIndex.setValue(level);
		registration.compute();
		// The coarse level compares averaged X-ray pixels with point-sampled renderings.
		EXPECT_NEAR(xray.lastCost(), 0.0, level == 0 ? 1e-6 : 0.02) << level;
		double previous = 0.0;
		for (double shift : {1.0, 2.0, 4.0})
		{
			placeShifted(moving, *truth, Eigen::Vector3d(shift, 0.5 * shift, -shift));
			registration.compute();
			EXPECT_GT(xray.lastCost(), previous) << level << " " << shift;
			previous = xray.lastCost();
		}
		moving.setGeometry(truth->vertices(), moving.faces());
	}
	Log::CaptureSink log;
	EXPECT_EQ(xray.nestedRegAlg(2), nullptr);
	EXPECT_EQ(log.count(Log::Error), 1);
	EXPECT_EQ(registration.syntheticCT().width(1), 32);
}

// A view that shows nothing (a constant image) beside two that show the mesh is left out of the
// similarity, with a warning naming it: the cost is what the two others give.
TEST(XRayStandIn, AViewThatShowsNothingIsLeftOut)
{
	auto truth = ellipsoidMesh();
	std::vector<ProjectionMatrix> three = twoViews(32);
	three.push_back(lookAtProjection({0, -1000, 0}, {0, 0, 0}, {0, 0, 1}, 128.0, 32, 32));
	auto views = makeXRayViews(*truth, three, 32, 32);
	auto twoOnly = makeXRayViews(*truth, twoViews(32), 32, 32);
	std::fill_n(pixels(*views, 2), 32 * 32, 1.0f);
	EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::checkViews(*views), "");
	EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::usableViews(*views), (std::vector<int>{0, 1}));

	Mesh moving(*truth);
	placeShifted(moving, *truth, Eigen::Vector3d(1.0, -0.5, 0.5));
	Log::CaptureSink log;
	Mesh2D3DRegistrationAlgorithm registration(*views, moving);
	EXPECT_EQ(registration.status(), Algorithm::Success);
	EXPECT_TRUE(log.contains(Log::Warning, "CT.Mesh2D3DRegistration", "X-ray view 2: its image is constant (every pixel is 1): it shows nothing; it is left out"));
	Mesh2D3DRegistrationAlgorithm reference(*twoOnly, moving);
	expectTheReferenceCosts(registration, reference, true);
}

// Meshes in the background are rendered into every synthetic image with the registered mesh,
// at every level: the image is the sum of both renderings, and the background stays as it was
// taken.
TEST(XRayStandIn, TheBackgroundIsRenderedWithTheMesh)
{
	auto front = TestSupport::sphere({-30, 0, 0}, 20.0, 8, 12);
	auto back = TestSupport::sphere({35, 5, 0}, 15.0, 8, 12);
	const auto original = worldVertices(*back);
	auto views = makeXRayViews(*front, twoViews(32), 32, 32);
	SyntheticCTFromMeshAlgorithm synthetic(*views, front.get());
	const std::vector<float> alone = synthetic.image(0, 1);
	synthetic.setBackground({back.get(), nullptr});
	EXPECT_EQ(synthetic.numberOfBackgroundFaces(), back->numberOfFaces());
	std::vector<Eigen::Vector3d> gone = back->vertices();
	for (auto& p : gone)
		p.x() += 1000.0;
	back->setGeometry(gone, back->faces());  // not followed
	for (int level : {0, 1})
		for (int view : {0, 1})
		{
			const ProjectionMatrix& p = synthetic.projection(level, view);
			const int w = synthetic.width(level), h = synthetic.height(level);
			const std::vector<float> mesh = renderPathLength(worldVertices(*front), front->faces(), p, w, h);
			const std::vector<float> background = renderPathLength(original, back->faces(), p, w, h);
			const std::vector<float>& both = synthetic.image(level, view);
			ASSERT_EQ(both.size(), static_cast<std::size_t>(w * h));
			ASSERT_EQ(mesh.size(), both.size());
			float most = 0.0f;
			for (std::size_t i = 0; i < both.size(); ++i)
			{
				EXPECT_FLOAT_EQ(both[i], mesh[i] + background[i]) << level << " " << view << " " << i;
				most = std::max(most, background[i]);
			}
			EXPECT_GT(most, 1.0f) << level << " " << view;
		}
	synthetic.setBackground({});
	EXPECT_EQ(synthetic.image(0, 1), alone);
}

// A projection is defined up to a positive factor: the same camera handed over 1e300 or 1e-300
// times renders the same radiograph, is accepted by the checks, and is still recognised as the
// same projection as another view's.
TEST(XRayStandIn, AProjectionAtAnotherScaleRendersTheSame)
{
	auto mesh = TestSupport::sphere({0.013, -0.021, 0.007}, 10.0, 12, 20);
	for (const ProjectionMatrix& p : twoViews(24))
	{
		const auto reference = renderPathLength(worldVertices(*mesh), mesh->faces(), p, 24, 24);
		for (double factor : {1e300, 1e-300, 3.0})
		{
			SCOPED_TRACE(factor);
			const ProjectionMatrix scaled = factor * p;
			ASSERT_TRUE(scaled.allFinite());
			for (const auto& image : {renderPathLength(worldVertices(*mesh), mesh->faces(), scaled, 24, 24),
					 renderPathLengthByRayCasting(worldVertices(*mesh), mesh->faces(), scaled, 24, 24)})
			{
				ASSERT_EQ(image.size(), reference.size());
				for (std::size_t i = 0; i < image.size(); ++i)
					EXPECT_NEAR(image[i], reference[i], 1e-3) << i;
			}
		}
	}
	auto big = TestSupport::sphere({0, 0, 0}, 40.0, 8, 12);
	auto views = makeXRayViews(*big, twoViews(16), 16, 16);
	auto& projections = views->components().get<XRayProjectionComponent>()->projections;
	projections[1] *= 1e300;
	EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::checkViews(*views, worldVertices(*big)), "");
	projections[0] = projections[1] * 1e-300;
	EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::checkViews(*views), "X-ray view 1: its projection matrix is the same as view 0's: there is no depth between the two views");
	EXPECT_EQ(scaleNormalized(ProjectionMatrix::Zero()), ProjectionMatrix::Zero());
}

// A view into which the anatomy does not project (it falls off the detector, or lies behind the
// source) does not see it: given the anatomy's points, it is named and, beside two views that
// see it, left out of the similarity like a view that shows nothing; with fewer than two left,
// the views are refused. Without the points nothing is checked.
TEST(XRayStandIn, AViewThatDoesNotSeeTheAnatomyIsLeftOut)
{
	auto truth = ellipsoidMesh();
	const std::vector<Eigen::Vector3d> anatomy = worldVertices(*truth);
	Eigen::Matrix3d farAside = Eigen::Matrix3d::Identity();
	farAside(0, 2) = 10000.0;  // every pixel 10,000 columns to the right
	const struct
	{
		const char* name;
		std::function<ProjectionMatrix(const ProjectionMatrix&)> spoil;
		std::string problem;
	} cases[] = {
		{"off the detector", [&](const ProjectionMatrix& p) { return ProjectionMatrix(farAside * p); },
			"X-ray view 2: the anatomy falls off its detector (its nearest point 99"},
		{"behind the source",
			[](const ProjectionMatrix& p) {
				ProjectionMatrix q = p;
				q.row(2) *= -1.0;
				return q;
			},
			"X-ray view 2: the anatomy lies behind its source: the view does not see it"},
	};
	std::vector<ProjectionMatrix> three = twoViews(32);
	three.push_back(lookAtProjection({0, -1000, 0}, {0, 0, 0}, {0, 0, 1}, 128.0, 32, 32));
	auto twoOnly = makeXRayViews(*truth, twoViews(32), 32, 32);
	Mesh moving(*truth);
	placeShifted(moving, *truth, Eigen::Vector3d(1.0, -0.5, 0.5));
	Mesh2D3DRegistrationAlgorithm reference(*twoOnly, moving);
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		// The third view shows the anatomy as it would be seen from elsewhere, so that its image
		// is not constant: only its projection tells that it cannot be the anatomy.
		auto views = makeXRayViews(*truth, three, 32, 32);
		auto& projections = views->components().get<XRayProjectionComponent>()->projections;
		projections[2] = c.spoil(projections[2]);
		EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::checkViews(*views, anatomy), "");
		EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::usableViews(*views, anatomy), (std::vector<int>{0, 1}));
		EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::usableViews(*views), (std::vector<int>{0, 1, 2}));
		EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::unseenViewProblem(*views, 2, anatomy).rfind(c.problem, 0), 0u)
			<< Mesh2D3DRegistrationAlgorithm::unseenViewProblem(*views, 2, anatomy);
		EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::unseenViewProblem(*views, 0, anatomy), "");

		Log::CaptureSink log;
		Mesh2D3DRegistrationAlgorithm registration(*views, moving, Mesh2D3DRegistrationAlgorithm::defaultLevels, anatomy);
		EXPECT_EQ(registration.status(), Algorithm::Success);
		int warnings = 0;
		for (const Log::Entry& e : log.entries())
			warnings += e.level == Log::Warning && e.category == "CT.Mesh2D3DRegistration" && e.message.rfind(c.problem, 0) == 0 &&
						e.message.ends_with("; it is left out");
		EXPECT_EQ(warnings, 1);
		expectTheReferenceCosts(registration, reference, false);

		// With only view 2 and one other, one view is left: refused, naming the view.
		auto pair = makeXRayViews(*truth, {three[0], three[2]}, 32, 32);
		auto& pairProjections = pair->components().get<XRayProjectionComponent>()->projections;
		pairProjections[1] = c.spoil(pairProjections[1]);
		const std::string refusal = Mesh2D3DRegistrationAlgorithm::checkViews(*pair, anatomy);
		EXPECT_EQ(refusal.rfind("Only 1 of the 2 X-ray views can be used, at least two are needed: X-ray view 1: the anatomy ", 0), 0u) << refusal;
		Log::CaptureSink refused;
		Mesh2D3DRegistrationAlgorithm failed(*pair, moving, Mesh2D3DRegistrationAlgorithm::defaultLevels, anatomy);
		EXPECT_EQ(failed.status(), Algorithm::InvalidInput);
		EXPECT_EQ(refused.count(Log::Error), 1);
	}
}

// A view whose projection cannot project is named and, beside two usable views, left out of the
// similarity; the views after it keep their own projections. With one view left, the views are
// refused, naming it.
TEST(XRayStandIn, AViewWhoseProjectionCannotBeUsedIsLeftOut)
{
	auto truth = ellipsoidMesh();
	const std::vector<Eigen::Vector3d> anatomy = worldVertices(*truth);
	std::vector<ProjectionMatrix> three = {lookAtProjection({0, -1000, 0}, {0, 0, 0}, {0, 0, 1}, 128.0, 32, 32)};
	for (const ProjectionMatrix& p : twoViews(32))
		three.push_back(p);
	ProjectionMatrix notFinite = three[0];
	notFinite(2, 3) = INFINITY;
	ProjectionMatrix rank2 = three[0];
	rank2.row(2) = 2.0 * rank2.row(0);
	ProjectionMatrix atInfinity = three[0];
	atInfinity.col(1) = atInfinity.col(0);
	const std::pair<ProjectionMatrix, std::string> cases[] = {
		{notFinite, "X-ray view 0: its projection matrix is not finite"},
		{unreadableProjection(), "X-ray view 0: its projection matrix could not be read"},
		{ProjectionMatrix::Zero(), "X-ray view 0: its projection matrix is all zeros"},
		{rank2, "X-ray view 0: its projection matrix has rank 2, below 3"},
		{atInfinity, "X-ray view 0: its projection matrix puts its source at infinity (its left 3x3 block is singular)"},
	};
	auto twoOnly = makeXRayViews(*truth, twoViews(32), 32, 32);
	Mesh moving(*truth);
	placeShifted(moving, *truth, Eigen::Vector3d(1.0, -0.5, 0.5));
	Mesh2D3DRegistrationAlgorithm reference(*twoOnly, moving);
	for (const auto& [projection, problem] : cases)
	{
		SCOPED_TRACE(problem);
		auto views = makeXRayViews(*truth, three, 32, 32);
		views->components().get<XRayProjectionComponent>()->projections[0] = projection;
		EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::checkViews(*views, anatomy), "");
		EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::usableViews(*views, anatomy), (std::vector<int>{1, 2}));
		EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::projectionViewProblem(*views, 0), problem);
		EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::projectionViewProblem(*views, 1), "");

		Log::CaptureSink log;
		Mesh2D3DRegistrationAlgorithm registration(*views, moving, Mesh2D3DRegistrationAlgorithm::defaultLevels, anatomy);
		EXPECT_EQ(registration.status(), Algorithm::Success);
		EXPECT_TRUE(log.contains(Log::Warning, "CT.Mesh2D3DRegistration", problem + "; it is left out"));
		EXPECT_EQ(log.count(Log::Warning), 1);
		expectTheReferenceCosts(registration, reference, true);

		auto pair = makeXRayViews(*truth, {three[0], three[1]}, 32, 32);
		pair->components().get<XRayProjectionComponent>()->projections[0] = projection;
		EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::checkViews(*pair, anatomy), "Only 1 of the 2 X-ray views can be used, at least two are needed: " + problem);
	}
}

// Pixels far outside the values of the others, on a 16 x 16 image: however many of them, beyond
// ten times the others' range, on either side or both, are found, as long as the others hold the
// median, and the range of the others is the range kept; anything else (a continuous range
// however wide, a small structure beside zeros even far above its own faint edge, noise, a
// constant image, far pixels that are half of the image) is left alone. (Once only up to one in
// a hundred counted, and 1.5 % of a view went into the similarity.)
TEST(XRayStandIn, PixelOutliersAreTheFarOnesWhateverTheirNumber)
{
	constexpr std::size_t n = 256;
	std::vector<float> ramp(n);
	for (std::size_t i = 0; i < n; ++i)
		ramp[i] = 0.1f * static_cast<float>(i);  // 0 to 25.5
	const auto with = [&](std::vector<std::pair<std::size_t, float>> changes, std::vector<float> image) {
		for (const auto& [index, value] : changes)
			image[index] = value;
		return image;
	};
	std::vector<float> blob(n, 0.0f);  // six pixels of anatomy, the rest nothing
	for (std::size_t i = 0; i < 6; ++i)
		blob[100 + i] = 3.0f + 4.0f * static_cast<float>(i);
	std::vector<float> faintEdge(n, 0.0f);  // four pixels, one of them faint
	faintEdge[40] = 0.3f;
	faintEdge[41] = 8.0f;
	faintEdge[42] = 12.0f;
	faintEdge[43] = 16.0f;
	// The first `count` pixels of the ramp far above it.
	const auto farHalf = [&](std::size_t count) {
		std::vector<float> image = ramp;
		for (std::size_t i = 0; i < count; ++i)
			image[i] = 1e6f;
		return image;
	};
	std::vector<float> noise(n);
	unsigned state = 12345;
	for (float& v : noise)
		v = static_cast<float>((state = state * 1103515245u + 12345u) >> 16 & 0x7fff) / 32767.0f * 40.0f;
	const struct
	{
		const char* name;
		std::vector<float> image;
		std::size_t below, above;
		float low, high;
	} cases[] = {
		{"a ramp", ramp, 0, 0, 0.0f, 25.5f},
		{"one pixel at -3e38", with({{10, -3e38f}}, ramp), 1, 0, 0.0f, 25.5f},
		{"one pixel at -1e10", with({{0, -1e10f}}, ramp), 1, 0, 0.1f, 25.5f},
		{"one pixel at 1e5", with({{200, 1e5f}}, ramp), 0, 1, 0.0f, 25.5f},
		{"one pixel 300 above, beyond ten times the range", with({{255, 325.0f}}, ramp), 0, 1, 0.0f, 25.4f},
		{"one pixel 200 above, within ten times the range", with({{255, 225.0f}}, ramp), 0, 0, 0.0f, 225.0f},
		{"both sides, three above over three orders of magnitude", with({{0, -1e10f}, {1, 1e5f}, {2, 2e6f}, {3, 5e8f}}, ramp), 1, 3, 0.4f, 25.5f},
		{"four far pixels of one value", with({{0, 1e6f}, {1, 1e6f}, {2, 1e6f}, {3, 1e6f}}, ramp), 0, 4, 0.4f, 25.5f},
		{"five far pixels", with({{0, 1e6f}, {1, 1e6f}, {2, 1e6f}, {3, 1e6f}, {4, 1e6f}}, ramp), 0, 5, 0.5f, 25.5f},
		{"a far column of 16 below", with({{0, -500.0f}, {16, -500.0f}, {32, -500.0f}, {48, -500.0f}, {64, -500.0f}, {80, -500.0f}, {96, -500.0f}, {112, -500.0f},
								{128, -500.0f}, {144, -500.0f}, {160, -500.0f}, {176, -500.0f}, {192, -500.0f}, {208, -500.0f}, {224, -500.0f}, {240, -500.0f}}, ramp),
			16, 0, 0.1f, 25.5f},
		{"127 far pixels, one fewer than half", farHalf(127), 0, 127, 12.7f, 25.5f},
		{"128 far pixels, half: the rest no longer holds the median", farHalf(128), 0, 0, 12.8f, 1e6f},
		{"a sparse blob beside zeros", blob, 0, 0, 0.0f, 23.0f},
		{"a sparse blob far above its own faint edge", faintEdge, 0, 0, 0.0f, 16.0f},
		{"a sparse blob beside zeros and one pixel at -3e38", with({{0, -3e38f}}, blob), 1, 0, 0.0f, 23.0f},
		{"a constant image", std::vector<float>(n, 2.5f), 0, 0, 2.5f, 2.5f},
		{"a constant image with one far pixel: no range to measure it by", with({{7, 1e30f}}, std::vector<float>(n, 2.5f)), 0, 0, 2.5f, 1e30f},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		const PixelOutliers found = findPixelOutliers(c.image.data(), c.image.size());
		EXPECT_EQ(found.below, c.below);
		EXPECT_EQ(found.above, c.above);
		EXPECT_FLOAT_EQ(found.low, c.low);
		EXPECT_FLOAT_EQ(found.high, c.high);
		// Exactly the pixels counted are outliers, and the others span the range kept.
		std::vector<float> kept;
		std::size_t outliers = 0;
		for (float v : c.image)
			found.isOutlier(v) ? static_cast<void>(++outliers) : kept.push_back(v);
		EXPECT_EQ(outliers, c.below + c.above);
		const auto [low, high] = std::minmax_element(kept.begin(), kept.end());
		EXPECT_FLOAT_EQ(*low, c.low);
		EXPECT_FLOAT_EQ(*high, c.high);
	}
	// Noise: no pixel stands apart, whatever its range.
	EXPECT_EQ(findPixelOutliers(noise.data(), n).count(), 0u);
	const std::vector<float> tiny = {0.0f, 1.0f, 1e30f};
	EXPECT_EQ(findPixelOutliers(tiny.data(), tiny.size()).count(), 0u);
	const std::vector<float> withNaN = with({{3, std::nanf("")}, {4, 1e30f}}, ramp);
	EXPECT_EQ(findPixelOutliers(withNaN.data(), n).count(), 0u);
}

// One pixel of a view far outside the others' values is named in a warning, and the similarity
// leaves it out: at the true pose the finest level matches exactly, as with the clean views,
// and elsewhere the costs are those of the clean views but for one pixel of 1024 (256 at the
// coarse level).
TEST(XRayStandIn, OutlierPixelsAreLeftOutOfTheSimilarity)
{
	auto truth = ellipsoidMesh();
	auto clean = makeXRayViews(*truth, twoViews(32), 32, 32);
	// A corner of the background: the anatomy covers a few pixels of these views only, and one
	// of them left out would change the coarse level's picture of it.
	const std::size_t spoilt = 0;
	ASSERT_EQ(pixels(*clean, 0)[spoilt], 0.0f);
	Mesh moving(*truth);
	Mesh2D3DRegistrationAlgorithm reference(*clean, moving);
	for (const float value : {-3e38f, -1e10f, 1e5f})
	{
		SCOPED_TRACE(value);
		auto views = makeXRayViews(*truth, twoViews(32), 32, 32);
		pixels(*views, 0)[spoilt] = value;
		Log::CaptureSink log;
		Mesh2D3DRegistrationAlgorithm registration(*views, moving);
		EXPECT_EQ(registration.status(), Algorithm::Success);
		const std::string warning = Mesh2D3DRegistrationAlgorithm::outlierViewProblem(*views, 0);
		const float kept = *std::max_element(pixels(*views, 0), pixels(*views, 0) + 32 * 32, [&](float a, float b) { return (a == value ? 0.0f : a) < (b == value ? 0.0f : b); });
		EXPECT_EQ(warning, fmt::format("X-ray view 0: 1 of its 1024 pixels lies far outside the values of the others (as far as {:g}), which range from 0 to {:g}: it "
									   "is left out of the similarity",
							   value, kept));
		EXPECT_TRUE(log.contains(Log::Warning, "CT.Mesh2D3DRegistration", warning));
		EXPECT_EQ(log.count(Log::Warning), 1);
		EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::outlierViewProblem(*views, 1), "");
		for (const double shift : {0.0, 2.0})
		{
			placeShifted(moving, *truth, Eigen::Vector3d(shift, 0.5 * shift, -shift));
			for (int level : {0, 1})
			{
				registration.xrayRegistration().nestedIndex.setValue(level);
				reference.xrayRegistration().nestedIndex.setValue(level);
				registration.compute();
				reference.compute();
				const double cost = registration.xrayRegistration().lastCost();
				const double cleanCost = reference.xrayRegistration().lastCost();
				if (shift == 0.0 && level == 0)
				{
					EXPECT_NEAR(cost, 0.0, 1e-6);
				}
				EXPECT_NEAR(cost, cleanCost, 0.01) << level << " " << shift;
			}
		}
		moving.setGeometry(truth->vertices(), moving.faces());
	}
	// The clean views: no word.
	Log::CaptureSink log;
	Mesh2D3DRegistrationAlgorithm again(*clean, moving);
	EXPECT_EQ(log.count(Log::Warning), 0);

	// The correlation over the pixels marked, and only those.
	const std::vector<float> a = {1, 2, 3, 1e30f, 4};
	const std::vector<float> b = {2, 4, 6, -5, 8};
	EXPECT_NEAR(Gl2D3DRegistration::normalizedCrossCorrelation(a, b, {1, 1, 1, 0, 1}), 1.0, 1e-12);
	EXPECT_LT(Gl2D3DRegistration::normalizedCrossCorrelation(a, b), 0.5);
	EXPECT_EQ(Gl2D3DRegistration::normalizedCrossCorrelation(a, b, {0, 0, 0, 0, 0}), 0.0);
}

// Each view is judged on its own against the radiograph of the anatomy where it stands: a view of
// the anatomy 2 mm off (shifted on its detector) matches; one of noise matches nothing, one of
// inverted contrast matches inverted, each named with its figure, and beside one good view they
// leave too few. Beside two good views such a view is left out, with a warning, and the
// similarity is that of the two. An anatomy that renders nothing judges no view. A view whose far
// pixels leave fewer than a quarter of it is not usable either.
TEST(XRayStandIn, EachViewIsJudgedOnItsOwnByTheAnatomy)
{
	auto truth = ellipsoidMesh();
	Mesh off(*truth);
	placeShifted(off, *truth, Eigen::Vector3d(2.0, -1.0, 1.0));
	// Pixels of 1 mm at the anatomy, which covers about 22 x 16 of them.
	const std::vector<ProjectionMatrix> three = {lookAtProjection({0, 0, -1000}, {0, 0, 0}, {0, 1, 0}, 1000.0, 32, 32),
		lookAtProjection({-1000, 0, 0}, {0, 0, 0}, {0, 1, 0}, 1000.0, 32, 32), lookAtProjection({0, -1000, 0}, {0, 0, 0}, {0, 0, 1}, 1000.0, 32, 32)};
	const auto spoilt = [&](const std::vector<ProjectionMatrix>& projections, int view, const std::function<float(float, int)>& pixel) {
		auto views = makeXRayViews(*truth, projections, 32, 32);
		float* p = pixels(*views, view);
		for (int i = 0; i < 32 * 32; ++i)
			p[i] = pixel(p[i], i);
		return views;
	};
	const auto noise = [](float, int i) { return static_cast<float>((static_cast<unsigned>(i) * 2654435761u >> 16) % 1000) / 50.0f; };
	const auto inverted = [](float v, int) { return 30.0f - v; };

	auto clean = makeXRayViews(*truth, three, 32, 32);
	for (int view = 0; view < 3; ++view)
		EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::matchViewProblem(*clean, view, &off), "") << view;
	EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::matchViewProblem(*clean, 0, nullptr), "");

	const std::pair<std::function<float(float, int)>, std::string> cases[] = {
		{noise, "it matches nothing of the anatomy (the radiograph of the anatomy as it stands correlates with it by "},
		{inverted, "it shows the anatomy with its contrast inverted (the radiograph of the anatomy as it stands correlates with it by "},
	};
	for (const auto& [pixel, problem] : cases)
	{
		SCOPED_TRACE(problem);
		auto views = spoilt(three, 2, pixel);
		const std::string named = Mesh2D3DRegistrationAlgorithm::matchViewProblem(*views, 2, &off);
		EXPECT_EQ(named.rfind("X-ray view 2: " + problem, 0), 0u) << named;
		EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::usableViews(*views, {}, &off), (std::vector<int>{0, 1}));
		EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::checkViews(*views, {}, &off), "");
		Mesh moving(*truth);
		Log::CaptureSink log;
		Mesh2D3DRegistrationAlgorithm registration(*views, moving, Mesh2D3DRegistrationAlgorithm::defaultLevels, {}, &off);
		EXPECT_EQ(registration.status(), Algorithm::Success);
		EXPECT_EQ(registration.comparedViews(), (std::vector<int>{0, 1}));
		EXPECT_TRUE(log.contains(Log::Warning, "CT.Mesh2D3DRegistration", named + "; it is left out"));
		registration.compute();
		EXPECT_NEAR(registration.xrayRegistration().lastCost(), 0.0, 1e-6);

		auto pair = spoilt({three[0], three[1]}, 1, pixel);
		const std::string refusal = Mesh2D3DRegistrationAlgorithm::checkViews(*pair, {}, &off);
		EXPECT_EQ(refusal.rfind("Only 1 of the 2 X-ray views can be used, at least two are needed: X-ray view 1: " + problem, 0), 0u) << refusal;
	}

	// Every vertex in one point: its faces enclose nothing and render nothing.
	Mesh collapsed(*truth);
	collapsed.setGeometry(std::vector<Eigen::Vector3d>(truth->vertices().size(), Eigen::Vector3d::Zero()), truth->faces());
	EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::matchViewProblem(*spoilt(three, 2, noise), 2, &collapsed), "");

	// Far pixels in seven of every sixteen below the others and as many above leave view 0 an
	// eighth of its pixels.
	auto mostlyFar = spoilt(three, 0, [](float v, int i) { return i % 16 < 7 ? -1e6f : i % 16 < 14 ? 1e6f : v; });
	EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::tooFewPixelsLeftProblem(*mostlyFar, 0),
		"X-ray view 0: 896 of its 1024 pixels lie far outside the values of the others, which leaves 128, fewer than a quarter of the view: too few to compare");
	EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::tooFewPixelsLeftProblem(*clean, 0), "");
	EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::usableViews(*mostlyFar), (std::vector<int>{1, 2}));
}

// Views of any shape: a single row or column, views a few pixels high or wide, and one narrower
// than the factor by which the view check averages it (1024 x 8, once read past the image).
// Each is checked, judged against the anatomy and compared at every level, or refused by name;
// nothing is read outside an image.
TEST(XRayStandIn, ViewsOfAnyShapeAreHandledOrRefusedByName)
{
	auto truth = ellipsoidMesh();
	Mesh off(*truth);
	placeShifted(off, *truth, Eigen::Vector3d(1.0, -0.5, 0.5));
	const struct
	{
		int width, height;
	} shapes[] = {{1, 1}, {1, 96}, {96, 1}, {4, 96}, {96, 4}, {1024, 8}, {8, 1024}, {2, 2}, {300, 3}};
	for (const auto& shape : shapes)
	{
		SCOPED_TRACE(fmt::format("{} x {}", shape.width, shape.height));
		// The ellipsoid about a 16 mm across the longer side, whatever the shape.
		const double focal = 1000.0 * std::max(shape.width, shape.height) / 40.0;
		const std::vector<ProjectionMatrix> projections = {lookAtProjection({0, 0, -1000}, {0, 0, 0}, {0, 1, 0}, focal, shape.width, shape.height),
			lookAtProjection({-1000, 0, 0}, {0, 0, 0}, {0, 1, 0}, focal, shape.width, shape.height)};
		auto views = makeXRayViews(*truth, projections, shape.width, shape.height);
		const std::string problem = Mesh2D3DRegistrationAlgorithm::checkViews(*views, worldVertices(off), &off);
		for (int view = 0; view < 2; ++view)
		{
			EXPECT_NO_FATAL_FAILURE(Mesh2D3DRegistrationAlgorithm::matchViewProblem(*views, view, &off));
			EXPECT_NO_FATAL_FAILURE(Mesh2D3DRegistrationAlgorithm::outlierViewProblem(*views, view, &off));
		}
		Mesh moving(off);
		Log::CaptureSink log;
		Mesh2D3DRegistrationAlgorithm registration(*views, moving, Mesh2D3DRegistrationAlgorithm::defaultLevels, worldVertices(off), &off);
		if (!problem.empty())
		{
			// A refusal names the views it cannot use.
			EXPECT_EQ(problem.rfind("Only ", 0), 0u) << problem;
			EXPECT_NE(problem.find("at least two are needed: X-ray view "), std::string::npos) << problem;
			EXPECT_EQ(registration.status(), Algorithm::InvalidInput);
			EXPECT_TRUE(log.contains(Log::Error, "CT.Mesh2D3DRegistration", problem));
			continue;
		}
		EXPECT_EQ(registration.status(), Algorithm::Success);
		for (int level : {0, 1})
		{
			registration.xrayRegistration().nestedIndex.setValue(level);
			registration.compute();
			const double cost = registration.xrayRegistration().lastCost();
			EXPECT_TRUE(cost >= 0.0 && cost <= 2.0) << level << " " << cost;
		}
	}
	// A single pixel shows nothing; a view 1024 x 8 shows the anatomy and is compared.
	auto pixel = makeXRayViews(*truth, {lookAtProjection({0, 0, -1000}, {0, 0, 0}, {0, 1, 0}, 25.0, 1, 1), lookAtProjection({-1000, 0, 0}, {0, 0, 0}, {0, 1, 0}, 25.0, 1, 1)}, 1, 1);
	EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::checkViews(*pixel, worldVertices(off), &off).rfind("Only 0 of the 2 X-ray views can be used", 0), 0u);
	const double focal = 1000.0 * 1024 / 40.0;
	auto wide = makeXRayViews(*truth, {lookAtProjection({0, 0, -1000}, {0, 0, 0}, {0, 1, 0}, focal, 1024, 8), lookAtProjection({-1000, 0, 0}, {0, 0, 0}, {0, 1, 0}, focal, 1024, 8)}, 1024, 8);
	EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::checkViews(*wide, worldVertices(off), &off), "");
	EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::matchViewProblem(*wide, 0, &off), "");
}

// Far pixels are judged by the values the view shows where the anatomy stands. The anatomy covers
// less than half of these views: with faint noise on them, the median and range of the whole view
// are those of the background, beside which every pixel of the anatomy is far; measured on the
// anatomy (even 1 mm off), none is, at any level of noise, while a dead column, a hot block and
// a pixel far below still are, wherever they lie.
TEST(XRayStandIn, FarPixelsAreJudgedByTheAnatomyNotByTheBackground)
{
	// Off the pixel centres: a ray through a vertex of the mesh is not what this is about.
	auto truth = ellipsoidMesh();
	placeShifted(*truth, Mesh(*truth), Eigen::Vector3d(0.013, -0.021, 0.007));
	Mesh off(*truth);
	placeShifted(off, *truth, Eigen::Vector3d(1.0, -0.5, 0.5));
	const std::vector<ProjectionMatrix> projections = {lookAtProjection({0, 0, -1000}, {0, 0, 0}, {0, 1, 0}, 1000.0, 48, 48),
		lookAtProjection({-1000, 0, 0}, {0, 0, 0}, {0, 1, 0}, 1000.0, 48, 48)};
	constexpr int n = 48 * 48;
	std::mt19937 random(3);
	for (const double noise : {0.0, 5e-5, 1e-4, 1e-3, 1e-2, 5e-2})
	{
		SCOPED_TRACE(noise);
		auto views = makeXRayViews(*truth, projections, 48, 48);
		float* p = pixels(*views, 0);
		const float range = *std::max_element(p, p + n);
		const auto covered = std::count_if(p, p + n, [](float v) { return v > 0.0f; });
		ASSERT_LT(covered, n / 2);
		std::uniform_real_distribution<float> uniform(-0.5f * static_cast<float>(noise) * range, 0.5f * static_cast<float>(noise) * range);
		for (int i = 0; i < n; ++i)
			p[i] += uniform(random);
		if (noise == 1e-4)
		{
			// The fault: by the whole view, the anatomy is far.
			EXPECT_GE(findPixelOutliers(p, n).count(), static_cast<std::size_t>(covered) / 2);
		}
		EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::viewOutliers(*views, 0, &off).count(), 0u);
		EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::outlierViewProblem(*views, 0, &off), "");
		EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::checkViews(*views, worldVertices(off), &off), "");
		EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::matchViewProblem(*views, 0, &off), "");

		// Far pixels: a dead column at the edge, a hot block in a corner, one pixel far below.
		for (int y = 0; y < 48; ++y)
			p[y * 48 + 2] = -50.0f * range;
		for (int y = 40; y < 44; ++y)
			for (int x = 40; x < 44; ++x)
				p[y * 48 + x] = 1e5f;
		p[24 * 48 + 24] = -1e10f;
		const PixelOutliers far = Mesh2D3DRegistrationAlgorithm::viewOutliers(*views, 0, &off);
		EXPECT_EQ(far.below, 49u);
		EXPECT_EQ(far.above, 16u);
		EXPECT_FALSE(far.isOutlier(0.0f));
		EXPECT_FALSE(far.isOutlier(range));
	}
}
