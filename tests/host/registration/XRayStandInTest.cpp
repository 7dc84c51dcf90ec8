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
#include "host/registration/SyntheticCTFromMeshAlgorithm.h"
#include "host/registration/XRay2D3DRegistrationAlgorithm.h"
#include "host/registration/XRayRendering.h"

#include "tests/support/TestMeshes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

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
auto ellipsoid()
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

TEST(XRayStandIn, ProjectionsPersistAndBadListsAreSkipped)
{
	XRayProjectionComponent component;
	component.projections = twoViews(16);
	Properties stored;
	component.configuration(&stored);
	XRayProjectionComponent read;
	read.configure(&stored);
	EXPECT_EQ(read, component);

	Log::CaptureSink log;
	stored.setParam("projection1", std::vector<double>{1, 2, 3});
	read.configure(&stored);
	ASSERT_EQ(read.projections.size(), 1u);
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
	EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::checkViews(*views), "X-ray view 0: its projection matrix puts its source at infinity (its left 3x3 block is singular)");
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
	auto truth = ellipsoid();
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
			std::vector<Eigen::Vector3d> moved = truth->vertices();
			for (auto& p : moved)
				p += Eigen::Vector3d(shift, 0.5 * shift, -shift);
			moving.setGeometry(moved, moving.faces());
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
	auto truth = ellipsoid();
	std::vector<ProjectionMatrix> three = twoViews(32);
	three.push_back(lookAtProjection({0, -1000, 0}, {0, 0, 0}, {0, 0, 1}, 128.0, 32, 32));
	auto views = makeXRayViews(*truth, three, 32, 32);
	auto twoOnly = makeXRayViews(*truth, twoViews(32), 32, 32);
	std::fill_n(pixels(*views, 2), 32 * 32, 1.0f);
	EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::checkViews(*views), "");
	EXPECT_EQ(Mesh2D3DRegistrationAlgorithm::usableViews(*views), (std::vector<int>{0, 1}));

	Mesh moving(*truth);
	std::vector<Eigen::Vector3d> moved = truth->vertices();
	for (auto& p : moved)
		p += Eigen::Vector3d(1.0, -0.5, 0.5);
	moving.setGeometry(moved, moving.faces());
	Log::CaptureSink log;
	Mesh2D3DRegistrationAlgorithm registration(*views, moving);
	EXPECT_EQ(registration.status(), Algorithm::Success);
	EXPECT_TRUE(log.contains(Log::Warning, "CT.Mesh2D3DRegistration", "X-ray view 2: its image is constant (every pixel is 1): it shows nothing; it is left out"));
	Mesh2D3DRegistrationAlgorithm reference(*twoOnly, moving);
	for (int level : {0, 1})
	{
		registration.xrayRegistration().nestedIndex.setValue(level);
		reference.xrayRegistration().nestedIndex.setValue(level);
		registration.compute();
		reference.compute();
		EXPECT_GT(reference.xrayRegistration().lastCost(), 0.01) << level;
		EXPECT_NEAR(registration.xrayRegistration().lastCost(), reference.xrayRegistration().lastCost(), 1e-12) << level;
	}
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
	auto truth = ellipsoid();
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
	std::vector<Eigen::Vector3d> moved = truth->vertices();
	for (auto& p : moved)
		p += Eigen::Vector3d(1.0, -0.5, 0.5);
	moving.setGeometry(moved, moving.faces());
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
		for (int level : {0, 1})
		{
			registration.xrayRegistration().nestedIndex.setValue(level);
			reference.xrayRegistration().nestedIndex.setValue(level);
			registration.compute();
			reference.compute();
			EXPECT_NEAR(registration.xrayRegistration().lastCost(), reference.xrayRegistration().lastCost(), 1e-12) << level;
		}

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
