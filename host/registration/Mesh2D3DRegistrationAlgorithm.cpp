#include "host/registration/Mesh2D3DRegistrationAlgorithm.h"

#include "host/core/DataComponentList.h"
#include "host/core/Log.h"
#include "host/image/MemImage.h"
#include "host/image/TypedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/PixelOutliers.h"
#include "host/registration/SyntheticCTFromMeshAlgorithm.h"
#include "host/registration/XRay2D3DRegistrationAlgorithm.h"
#include "host/registration/XRayProjectionComponent.h"
#include "host/registration/XRayRendering.h"
#include "host/geometry/Mesh.h"

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <cmath>
#include <limits>

namespace Talvenor::CT {

namespace {

// Empty when the renderer can project through the matrix, else why not. A matrix of rank 3 whose
// left 3x3 block is singular is a camera at infinity, which a path-length projector has no
// source point for.
std::string projectionProblem(const ProjectionMatrix& p)
{
	// Every coefficient not-a-number stands for a projection that was missing or could not be read.
	if (p.array().isNaN().all())
		return "could not be read";
	if (!p.allFinite())
		return "is not finite";
	if (p.isZero(0.0))
		return "is all zeros";
	const Eigen::Index rank = Eigen::FullPivLU<ProjectionMatrix>(p).rank();
	if (rank < 3)
		return "has rank " + std::to_string(rank) + ", below 3";
	if (!Eigen::FullPivLU<Eigen::Matrix3d>(p.leftCols<3>()).isInvertible())
		return "puts its source at infinity (its left 3x3 block is singular)";
	return {};
}

// The source of a projection that projectionProblem() accepts: the point that it maps to zero.
Eigen::Vector3d sourceOf(const ProjectionMatrix& p)
{
	return -Eigen::FullPivLU<Eigen::Matrix3d>(p.leftCols<3>()).solve(p.col(3));
}

bool sameUpToScale(const ProjectionMatrix& a, const ProjectionMatrix& b)
{
	const ProjectionMatrix sa = scaleNormalized(a);
	const ProjectionMatrix sb = scaleNormalized(b);
	const ProjectionMatrix na = sa / sa.norm();
	const ProjectionMatrix nb = sb / sb.norm();
	return (na - nb).norm() <= 1e-12 || (na + nb).norm() <= 1e-12;
}

// Empty when two views from these projections see depth, else why not: views from one source
// point see along the same rays, so that nothing moving along a ray changes either of them.
std::string sameSourceProblem(const ProjectionMatrix& earlier, std::size_t earlierIndex, const ProjectionMatrix& p)
{
	const Eigen::Vector3d a = sourceOf(scaleNormalized(earlier));
	const Eigen::Vector3d b = sourceOf(scaleNormalized(p));
	if ((a - b).norm() > 1e-9 * std::max({1.0, a.norm(), b.norm()}))
		return {};
	const std::string other = "view " + std::to_string(earlierIndex) + "'s";
	return (sameUpToScale(earlier, p) ? "is the same as " + other : "puts its source where " + other + " is") +
		   ": there is no depth between the two views";
}

const float* pixelsOf(const SharedImage& image)
{
	const MemImage* mem = image.mem();
	const TypedImage<float>* typed = mem ? mem->typed<float>() : nullptr;
	return typed ? typed->pointer() : nullptr;
}

std::size_t pixelCount(const SharedImage& image)
{
	return static_cast<std::size_t>(image.descriptor().width) * static_cast<std::size_t>(image.descriptor().height);
}

// The pixels of view `view`; empty where the set has no such view or its image holds no floats.
std::span<const float> viewPixels(const SharedImageSet& views, int view)
{
	if (view < 0 || view >= views.size() || !views.get(view))
		return {};
	const SharedImage& image = *views.get(view);
	const float* pixels = pixelsOf(image);
	return pixels ? std::span<const float>(pixels, pixelCount(image)) : std::span<const float>();
}

// The pixels the radiograph covers: where the view shows the anatomy, if it stands there.
std::vector<char> coveredBy(const std::vector<float>& radiograph)
{
	std::vector<char> covered(radiograph.size(), 0);
	for (std::size_t i = 0; i < radiograph.size(); ++i)
		covered[i] = radiograph[i] > 0.0f;
	return covered;
}

// The radiograph of the anatomy in the view, where the anatomy stands; empty without one, or
// for a view without a usable projection.
std::vector<float> anatomyRadiograph(const SharedImageSet& views, int view, const Mesh* anatomy)
{
	const auto* component = views.components().get<XRayProjectionComponent>();
	if (!anatomy || anatomy->numberOfFaces() == 0 || !component || view < 0 || view >= views.size() || !views.get(view) ||
		view >= static_cast<int>(component->projections.size()))
		return {};
	const ProjectionMatrix& projection = component->projections[static_cast<std::size_t>(view)];
	if (!projectionProblem(projection).empty())
		return {};
	const ImageDescriptor& descriptor = views.get(view)->descriptor();
	return renderPathLength(worldVertices(*anatomy), anatomy->faces(), projection, descriptor.width, descriptor.height);
}

struct ViewMatch
{
	bool judged = false;
	double best = 0.0;   // the highest correlation over the shifts tried
	double worst = 0.0;  // the lowest
	int reach = 0;       // the largest shift tried, in pixels of the view
};

// The normalised cross-correlation of a view with the radiograph of the anatomy where it stands,
// the radiograph shifted across the detector by up to an eighth of its width each way, so that a
// start a few millimetres off its place in the views is judged by what the view shows, not by
// how well it is placed. Both are averaged down to at most 64 pixels across first; pixels far
// outside the others are left out, as the similarity does, and so are a plane (a background ramp)
// and blocks far brighter than the anatomy (an implant).
ViewMatch matchView(std::span<const float> shown, int width, int height, const ProjectionMatrix& projection, const Mesh& anatomy)
{
	ViewMatch match;
	std::vector<float> xray(shown.begin(), shown.end());
	std::vector<float> rendered = renderPathLength(worldVertices(anatomy), anatomy.faces(), projection, width, height);
	// An anatomy that shows nothing (its faces enclose nothing) is no measure of a view.
	if (rendered.size() != xray.size() || std::all_of(rendered.begin(), rendered.end(), [&](float v) { return v == rendered.front(); }))
		return match;
	std::vector<char> kept(xray.size(), 1);
	if (const PixelOutliers outliers = findPixelOutliers(xray.data(), xray.size(), coveredBy(rendered)); outliers.count() > 0)
		for (std::size_t i = 0; i < xray.size(); ++i)
			kept[i] = !outliers.isOutlier(xray[i]);
	// A block of factor x factor pixels, cut off at the image's edges: a side shorter than the
	// factor is one block across.
	int factor = 1;
	while (std::max(width, height) / (2 * factor) >= 1 && (std::max(width, height) + factor - 1) / factor > 64)
		factor *= 2;
	const int w = std::max(1, width / factor);
	const int h = std::max(1, height / factor);
	std::vector<double> a(static_cast<std::size_t>(w) * h, 0.0), b(a.size(), 0.0);
	std::vector<char> aKept(a.size(), 0);
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
		{
			double sa = 0.0, sb = 0.0;
			int na = 0, nb = 0;
			for (int dy = 0; dy < factor && y * factor + dy < height; ++dy)
				for (int dx = 0; dx < factor && x * factor + dx < width; ++dx)
				{
					const std::size_t i = static_cast<std::size_t>(y * factor + dy) * width + (x * factor + dx);
					sb += rendered[i];
					++nb;
					if (kept[i])
					{
						sa += xray[i];
						++na;
					}
				}
			const std::size_t o = static_cast<std::size_t>(y) * w + x;
			a[o] = na > 0 ? sa / na : 0.0;
			aKept[o] = na > 0;
			b[o] = sb / nb;
		}
	// A bright object the anatomy does not hold (an implant) is no part of what the view shows of
	// it: blocks brighter, above the background's plane (fitted where the anatomy as it stands
	// shows nothing), than 1.5 times the 90th percentile of the blocks the anatomy covers are left
	// out, as the similarity's robust fit leaves them out.
	{
		Eigen::Matrix3d gram = Eigen::Matrix3d::Zero();
		Eigen::Vector3d right = Eigen::Vector3d::Zero();
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				const std::size_t o = static_cast<std::size_t>(y) * w + x;
				if (!aKept[o] || b[o] > 0.0)
					continue;
				const Eigen::Vector3d basis(1.0, x, y);
				gram += basis * basis.transpose();
				right += a[o] * basis;
			}
		const Eigen::LDLT<Eigen::Matrix3d> background(gram);
		const Eigen::Vector3d plane = background.solve(right);
		std::vector<double> covered;
		if (gram(0, 0) >= 3 && background.info() == Eigen::Success && plane.allFinite())
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
				{
					const std::size_t o = static_cast<std::size_t>(y) * w + x;
					if (aKept[o] && b[o] > 0.0)
						covered.push_back(a[o] - plane.dot(Eigen::Vector3d(1.0, x, y)));
				}
		if (covered.size() >= 8)
		{
			const auto at = covered.begin() + static_cast<std::ptrdiff_t>(0.9 * (covered.size() - 1));
			std::nth_element(covered.begin(), at, covered.end());
			const double brightest = 1.5 * *at;
			if (brightest > 0.0)
				for (int y = 0; y < h; ++y)
					for (int x = 0; x < w; ++x)
					{
						const std::size_t o = static_cast<std::size_t>(y) * w + x;
						if (a[o] - plane.dot(Eigen::Vector3d(1.0, x, y)) > brightest)
							aKept[o] = 0;
					}
		}
	}
	// Along a side of one block there is nowhere to shift to.
	const int reach = std::max(1, std::max(w, h) / 8);
	const int reachX = std::min(reach, w - 1);
	const int reachY = std::min(reach, h - 1);
	// A background that rises across the detector is no part of the anatomy: a plane (level and
	// slopes, in block coordinates) is taken out of both images before they are correlated.
	const auto u = [&](int x) { return (x - 0.5 * (w - 1)) / std::max(w, h); };
	const auto v = [&](int y) { return (y - 0.5 * (h - 1)) / std::max(w, h); };
	Eigen::Matrix3d gram = Eigen::Matrix3d::Zero();
	Eigen::Vector3d byPlaneA = Eigen::Vector3d::Zero();
	double saa = 0.0;
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
		{
			const std::size_t o = static_cast<std::size_t>(y) * w + x;
			if (!aKept[o])
				continue;
			const Eigen::Vector3d basis(1.0, u(x), v(y));
			gram += basis * basis.transpose();
			byPlaneA += a[o] * basis;
			saa += a[o] * a[o];
		}
	const Eigen::LDLT<Eigen::Matrix3d> plane(gram);
	bool first = true;
	for (int sy = -reachY; sy <= reachY; ++sy)
		for (int sx = -reachX; sx <= reachX; ++sx)
		{
			// The view's pixel (x, y) against the radiograph's (x - sx, y - sy), zero off it.
			double n = 0, sbb = 0, sab = 0;
			Eigen::Vector3d byPlaneB = Eigen::Vector3d::Zero();
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
				{
					const std::size_t o = static_cast<std::size_t>(y) * w + x;
					if (!aKept[o])
						continue;
					const int rx = x - sx;
					const int ry = y - sy;
					const double vb = rx >= 0 && rx < w && ry >= 0 && ry < h ? b[static_cast<std::size_t>(ry) * w + rx] : 0.0;
					n += 1;
					sbb += vb * vb;
					sab += a[o] * vb;
					byPlaneB += vb * Eigen::Vector3d(1.0, u(x), v(y));
				}
			if (n < 4 || plane.info() != Eigen::Success)
				continue;
			// What is left of each with its best plane taken out, and of their product.
			const Eigen::Vector3d planeB = plane.solve(byPlaneB);
			const double caa = saa - byPlaneA.dot(plane.solve(byPlaneA));
			const double cbb = sbb - byPlaneB.dot(planeB);
			const double cab = sab - byPlaneA.dot(planeB);
			const double c = caa > 1e-12 * std::max(saa, 1e-300) && cbb > 1e-12 * std::max(sbb, 1e-300) ? cab / std::sqrt(caa * cbb) : 0.0;
			if (!std::isfinite(c))
				continue;
			match.best = first ? c : std::max(match.best, c);
			match.worst = first ? c : std::min(match.worst, c);
			first = false;
		}
	match.judged = !first;
	match.reach = reach * factor;
	return match;
}

}

std::string Mesh2D3DRegistrationAlgorithm::projectionViewProblem(const SharedImageSet& views, int view)
{
	const auto* component = views.components().get<XRayProjectionComponent>();
	if (!component || view < 0 || view >= views.size() || view >= static_cast<int>(component->projections.size()))
		return {};
	const std::string problem = projectionProblem(component->projections[static_cast<std::size_t>(view)]);
	return problem.empty() ? problem : fmt::format("X-ray view {}: its projection matrix {}", view, problem);
}

PixelOutliers Mesh2D3DRegistrationAlgorithm::viewOutliers(const SharedImageSet& views, int view, const Mesh* anatomy)
{
	const std::span<const float> shown = viewPixels(views, view);
	if (shown.empty())
		return {};
	const std::vector<float> radiograph = anatomyRadiograph(views, view, anatomy);
	return findPixelOutliers(shown.data(), shown.size(), radiograph.size() == shown.size() ? coveredBy(radiograph) : std::vector<char>());
}

std::string Mesh2D3DRegistrationAlgorithm::outlierViewProblem(const SharedImageSet& views, int view, const Mesh* anatomy)
{
	const std::span<const float> shown = viewPixels(views, view);
	if (shown.empty())
		return {};
	const std::size_t count = shown.size();
	const PixelOutliers outliers = viewOutliers(views, view, anatomy);
	if (outliers.count() == 0)
		return {};
	std::string extremes;
	if (outliers.below > 0)
		extremes = fmt::format("{:g}", outliers.lowest);
	if (outliers.above > 0)
		extremes += (extremes.empty() ? "" : " and ") + fmt::format("{:g}", outliers.highest);
	const bool one = outliers.count() == 1;
	return fmt::format("X-ray view {}: {} of its {} pixels {} far outside the values of the others (as far as {}), which range from {:g} to {:g}: {} left out of the similarity",
		view, outliers.count(), count, one ? "lies" : "lie", extremes, outliers.low, outliers.high, one ? "it is" : "they are");
}

std::string Mesh2D3DRegistrationAlgorithm::tooFewPixelsLeftProblem(const SharedImageSet& views, int view, const Mesh* anatomy)
{
	const std::span<const float> shown = viewPixels(views, view);
	if (shown.empty())
		return {};
	const PixelOutliers outliers = viewOutliers(views, view, anatomy);
	const std::size_t left = shown.size() - outliers.count();
	if (outliers.count() == 0 || left * 4 >= shown.size())
		return {};
	return fmt::format("X-ray view {}: {} of its {} pixels lie far outside the values of the others, which leaves {}, fewer than a quarter of the view: too few to "
					   "compare",
		view, outliers.count(), shown.size(), left);
}

std::string Mesh2D3DRegistrationAlgorithm::matchViewProblem(const SharedImageSet& views, int view, const Mesh* anatomy)
{
	const auto* component = views.components().get<XRayProjectionComponent>();
	const std::span<const float> shown = viewPixels(views, view);
	if (!anatomy || anatomy->numberOfFaces() == 0 || shown.empty() || !component || view >= static_cast<int>(component->projections.size()))
		return {};
	const ProjectionMatrix& projection = component->projections[static_cast<std::size_t>(view)];
	if (!projectionProblem(projection).empty())
		return {};
	const ViewMatch match = matchView(shown, views.get(view)->descriptor().width, views.get(view)->descriptor().height, projection, *anatomy);
	if (!match.judged)
		return {};
	if (match.best >= matchedViewCorrelation)
		return {};
	if (-match.worst >= matchedViewCorrelation && -match.worst > match.best)
		return fmt::format("X-ray view {}: it shows the anatomy with its contrast inverted (the radiograph of the anatomy as it stands correlates with it by {:.2f} at best, "
						   "and by {:.2f} where it matches inverted, within {} pixels of where the anatomy stands)",
			view, match.best, match.worst, match.reach);
	return fmt::format("X-ray view {}: it matches nothing of the anatomy (the radiograph of the anatomy as it stands correlates with it by {:.2f} at best, within {} pixels "
					   "of where the anatomy stands, below the {} of a match)",
		view, match.best, match.reach, matchedViewCorrelation);
}

std::string Mesh2D3DRegistrationAlgorithm::blankViewProblem(const SharedImageSet& views, int view)
{
	const std::span<const float> shown = viewPixels(views, view);
	if (shown.empty())
		return {};
	const float* pixels = shown.data();
	const std::size_t count = shown.size();
	const auto [low, high] = std::minmax_element(pixels, pixels + count);
	if (!std::isfinite(*low) || !std::isfinite(*high) || *low != *high)
		return {};
	return fmt::format("X-ray view {}: its image is constant (every pixel is {}): it shows nothing", view, *low);
}

std::string Mesh2D3DRegistrationAlgorithm::unseenViewProblem(const SharedImageSet& views, int view, const std::vector<Eigen::Vector3d>& subject)
{
	const auto* component = views.components().get<XRayProjectionComponent>();
	if (subject.empty() || !component || view < 0 || view >= views.size() || !views.get(view) ||
		view >= static_cast<int>(component->projections.size()))
		return {};
	const ProjectionMatrix& given = component->projections[static_cast<std::size_t>(view)];
	if (!projectionProblem(given).empty())
		return {};
	const ProjectionMatrix p = scaleNormalized(given);
	const double width = views.get(view)->descriptor().width;
	const double height = views.get(view)->descriptor().height;
	int finite = 0;
	int inFront = 0;
	double nearest = std::numeric_limits<double>::infinity();
	for (const Eigen::Vector3d& point : subject)
	{
		const Eigen::Vector3d h = p * point.homogeneous();
		if (!h.allFinite())
			continue;
		++finite;
		// The renderer's convention: in front of the source the third coordinate is positive.
		if (!(h.z() > 0.0))
			continue;
		++inFront;
		const Eigen::Vector2d pixel = h.head<2>() / h.z();
		if (!pixel.allFinite())
			continue;
		// Pixel centres are the integer indices: the detector spans -0.5 to size - 0.5.
		const double dx = std::max({-0.5 - pixel.x(), pixel.x() - (width - 0.5), 0.0});
		const double dy = std::max({-0.5 - pixel.y(), pixel.y() - (height - 0.5), 0.0});
		if (dx == 0.0 && dy == 0.0)
			return {};
		nearest = std::min(nearest, std::hypot(dx, dy));
	}
	if (finite == 0)
		return fmt::format("X-ray view {}: its projection takes no point of the anatomy to a finite pixel: the view does not see it", view);
	if (inFront == 0)
		return fmt::format("X-ray view {}: the anatomy lies behind its source: the view does not see it", view);
	if (!std::isfinite(nearest))
		return fmt::format("X-ray view {}: the anatomy falls off its detector: the view does not see it", view);
	// Whole pixels, up to a million; beyond, two digits say enough.
	const double pixels = std::max(1.0, std::round(nearest));
	const std::string distance = pixels < 1e6 ? fmt::format("{:.0f}", pixels) : fmt::format("{:.2g}", pixels);
	return fmt::format("X-ray view {}: the anatomy falls off its detector (its nearest point {} pixels beyond the edge): the view does not see it", view, distance);
}

std::string Mesh2D3DRegistrationAlgorithm::viewProblem(const SharedImageSet& views, int view, const std::vector<Eigen::Vector3d>& subject, const Mesh* anatomy)
{
	std::string problem = projectionViewProblem(views, view);
	if (problem.empty())
		problem = blankViewProblem(views, view);
	if (problem.empty())
		problem = tooFewPixelsLeftProblem(views, view, anatomy);
	if (problem.empty())
		problem = unseenViewProblem(views, view, subject);
	if (problem.empty())
		problem = matchViewProblem(views, view, anatomy);
	return problem;
}

std::vector<int> Mesh2D3DRegistrationAlgorithm::usableViews(const SharedImageSet& views, const std::vector<Eigen::Vector3d>& subject, const Mesh* anatomy)
{
	std::vector<int> usable;
	for (int i = 0; i < views.size(); ++i)
		if (viewProblem(views, i, subject, anatomy).empty())
			usable.push_back(i);
	return usable;
}

std::string Mesh2D3DRegistrationAlgorithm::checkViews(const SharedImageSet& views, const std::vector<Eigen::Vector3d>& subject, const Mesh* anatomy)
{
	if (views.modality() != Data::Xray)
		return "The views are not X-ray images";
	if (views.size() < 2)
		return "At least two X-ray views are needed";
	const auto* component = views.components().get<XRayProjectionComponent>();
	if (!component)
		return "The X-ray views carry no projection matrix per image";
	if (static_cast<int>(component->projections.size()) != views.size())
	{
		const std::size_t count = component->projections.size();
		return "The X-ray views carry " + std::to_string(count) + (count == 1 ? " projection matrix" : " projection matrices") + " for " + std::to_string(views.size()) + " images";
	}
	// A projection that cannot project makes its own view unusable (below); two that can, from
	// one source, leave no depth to any pair of the views.
	const auto& projections = component->projections;
	for (std::size_t i = 0; i < projections.size(); ++i)
	{
		if (!projectionProblem(projections[i]).empty())
			continue;
		for (std::size_t j = 0; j < i; ++j)
			if (projectionProblem(projections[j]).empty())
				if (const std::string problem = sameSourceProblem(projections[j], j, projections[i]); !problem.empty())
					return "X-ray view " + std::to_string(i) + ": its projection matrix " + problem;
	}
	const ImageDescriptor& first = views.get(0)->descriptor();
	for (const auto& image : views.images())
	{
		if (!image || !pixelsOf(*image))
			return "The X-ray views must be float images";
		if (image->descriptor().width != first.width || image->descriptor().height != first.height || image->descriptor().slices != 1)
			return "The X-ray views must be 2-D images of one size";
		if (image->descriptor().channels != 1)
			return "The X-ray views must have one channel";
	}
	for (int i = 0; i < views.size(); ++i)
	{
		const SharedImage& image = *views.get(i);
		const float* pixels = pixelsOf(image);
		const std::size_t count = pixelCount(image);
		const auto bad = std::count_if(pixels, pixels + count, [](float v) { return !std::isfinite(v); });
		if (bad > 0)
			return fmt::format("X-ray view {}: its image is not finite ({} of its {} pixels {} NaN or infinite)", i, bad, count, bad == 1 ? "is" : "are");
	}
	if (const std::vector<int> usable = usableViews(views, subject, anatomy); usable.size() < 2)
	{
		std::string unusable;
		for (int i = 0; i < views.size(); ++i)
			if (const std::string problem = viewProblem(views, i, subject, anatomy); !problem.empty())
				unusable += (unusable.empty() ? "" : "; ") + problem;
		return fmt::format("Only {} of the {} X-ray views can be used, at least two are needed: {}", usable.size(), views.size(), unusable);
	}
	return {};
}

Mesh2D3DRegistrationAlgorithm::Mesh2D3DRegistrationAlgorithm(SharedImageSet& views, Mesh& mesh, int levels, const std::vector<Eigen::Vector3d>& subject, const Mesh* anatomy)
{
	const std::string problem = checkViews(views, subject, anatomy);
	if (!problem.empty())
	{
		Log::error("CT.Mesh2D3DRegistration", problem);
		setStatus(InvalidInput);
		SharedImageSet none;
		m_syntheticCT = std::make_unique<SyntheticCTFromMeshAlgorithm>(none, &mesh);
		m_xray = std::make_unique<XRay2D3DRegistrationAlgorithm>(none, *m_syntheticCT, levels);
		return;
	}
	std::vector<int> leftOut;
	std::vector<PixelOutliers> outliers;
	for (int i = 0; i < views.size(); ++i)
		if (const std::string unusable = viewProblem(views, i, subject, anatomy); !unusable.empty())
		{
			Log::warning("CT.Mesh2D3DRegistration", unusable + "; it is left out");
			leftOut.push_back(i);
		}
		// The similarity leaves them out (Gl2D3DRegistration).
		else
		{
			m_compared.push_back(i);
			if (const std::string far = outlierViewProblem(views, i, anatomy); !far.empty())
				Log::warning("CT.Mesh2D3DRegistration", far);
		}
	for (int i = 0; i < views.size(); ++i)
		outliers.push_back(viewOutliers(views, i, anatomy));
	m_syntheticCT = std::make_unique<SyntheticCTFromMeshAlgorithm>(views, &mesh);
	m_xray = std::make_unique<XRay2D3DRegistrationAlgorithm>(views, *m_syntheticCT, levels, leftOut, outliers);
}

Mesh2D3DRegistrationAlgorithm::~Mesh2D3DRegistrationAlgorithm() = default;

void Mesh2D3DRegistrationAlgorithm::compute()
{
	m_syntheticCT->update();
	m_xray->compute();
	setStatus(m_xray->status());
}

}
