/*
 * Simulates radiographs by adding up, per pixel, the signed distances at which its ray crosses the
 * surface of a mesh. Both renderers bring the projection to a common scale, derive a Camera from
 * it and return an empty image if that fails. renderPathLength() walks the triangles and fills the
 * pixels each one covers, while renderPathLengthByRayCasting() walks the pixels and tests the
 * triangles. makeXRayViews() converts the mesh to world coordinates once, then rasterises one
 * image per projection.
 */
#include "host/registration/XRayRendering.h"

#include "host/core/DataComponentList.h"
#include "host/geometry/Mesh.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace Talvenor::CT {

namespace {

// The source position and the pixel-to-ray mapping, recovered from the 3x4 matrix. When the left
// 3x3 part is singular or a coefficient is not finite, valid stays false and the other members are
// left unset, so callers test it first.
struct Camera
{
	Eigen::Vector3d source;
	Eigen::Matrix3d inverse;  // pixel (u, v, 1) to an unnormalised ray direction
	bool valid = false;

	Camera(const ProjectionMatrix& p)
	{
		const Eigen::Matrix3d m = p.leftCols<3>();
		Eigen::FullPivLU<Eigen::Matrix3d> lu(m);
		if (!lu.isInvertible() || !p.allFinite())
			return;
		inverse = lu.inverse();
		// The source is the point the matrix maps to zero: m * source + p.col(3) = 0.
		source = -inverse * p.col(3);
		// Directions in front of the source have a positive third homogeneous coordinate.
		if (m.row(2).dot(inverse.col(2)) < 0.0)
			inverse = -inverse;
		valid = true;
	}

	Eigen::Vector3d ray(double u, double v) const { return (inverse * Eigen::Vector3d(u, v, 1.0)).normalized(); }
};

}

std::vector<Eigen::Vector3d> worldVertices(const Mesh& mesh)
{
	const Eigen::Matrix4d m = mesh.matrixToWorld();
	std::vector<Eigen::Vector3d> out;
	out.reserve(mesh.vertices().size());
	for (const Eigen::Vector3d& v : mesh.vertices())
		out.push_back(m.topLeftCorner<3, 3>() * v + m.topRightCorner<3, 1>());
	return out;
}

std::vector<float> renderPathLength(const std::vector<Eigen::Vector3d>& vertices, const std::vector<Eigen::Vector3i>& faces,
	const ProjectionMatrix& given, int width, int height)
{
	const ProjectionMatrix projection = scaleNormalized(given);
	if (width <= 0 || height <= 0)
		return {};
	const Camera camera(projection);
	if (!camera.valid)
		return {};
	std::vector<float> image(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0f);

	// Unit ray directions per pixel, reused by every triangle.
	std::vector<Eigen::Vector3d> rays(image.size());
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			rays[static_cast<std::size_t>(y) * width + x] = camera.ray(x, y);

	std::vector<Eigen::Vector2d> pixel(vertices.size());
	std::vector<char> inFront(vertices.size());
	for (std::size_t i = 0; i < vertices.size(); ++i)
	{
		const Eigen::Vector3d h = projection * vertices[i].homogeneous();
		inFront[i] = h.z() > 0.0;
		// Meaningful only where inFront holds; a triangle with any other corner is dropped before
		// its pixel positions are read.
		pixel[i] = h.head<2>() / h.z();
	}

	for (const Eigen::Vector3i& f : faces)
	{
		if (!inFront[f[0]] || !inFront[f[1]] || !inFront[f[2]])
			continue;
		const Eigen::Vector3d& a3 = vertices[f[0]];
		const Eigen::Vector3d normal = (vertices[f[1]] - a3).cross(vertices[f[2]] - a3);
		// The normal keeps its unnormalised length, since that factor cancels when this offset is
		// divided by nd below.
		const double planeOffset = normal.dot(a3 - camera.source);
		if (normal.squaredNorm() == 0.0)
			continue;

		Eigen::Vector2d p[3] = {pixel[f[0]], pixel[f[1]], pixel[f[2]]};
		const double area = (p[1] - p[0]).x() * (p[2] - p[0]).y() - (p[1] - p[0]).y() * (p[2] - p[0]).x();
		if (area == 0.0)
			continue;
		// Gives the outline a positive area, so that the edge functions are positive inside. Only
		// the pixel copies are swapped; the normal keeps the mesh's winding, which decides the
		// sign of the crossing.
		if (area < 0.0)
			std::swap(p[1], p[2]);

		// Only integer pixel centres count: corners from x = 2.3 to 5.7 give columns 3 to 5, while
		// 2.3 to 2.8 gives 3 to 2, an empty range that is skipped.
		const int x0 = std::max(0, static_cast<int>(std::ceil(std::min({p[0].x(), p[1].x(), p[2].x()}))));
		const int x1 = std::min(width - 1, static_cast<int>(std::floor(std::max({p[0].x(), p[1].x(), p[2].x()}))));
		const int y0 = std::max(0, static_cast<int>(std::ceil(std::min({p[0].y(), p[1].y(), p[2].y()}))));
		const int y1 = std::min(height - 1, static_cast<int>(std::floor(std::max({p[0].y(), p[1].y(), p[2].y()}))));
		if (x0 > x1 || y0 > y1)
			continue;

		// Edge functions, positive inside; on an edge a pixel belongs to the triangle whose edge
		// runs with increasing y, or along decreasing x when horizontal, so that of two triangles
		// on the same side of a shared edge exactly one takes it.
		double ex[3], ey[3], ec[3];
		bool inclusive[3];
		for (int k = 0; k < 3; ++k)
		{
			const Eigen::Vector2d& s = p[k];
			const Eigen::Vector2d& e = p[(k + 1) % 3];
			ex[k] = -(e.y() - s.y());
			ey[k] = e.x() - s.x();
			ec[k] = -(ex[k] * s.x() + ey[k] * s.y());
			const double dy = e.y() - s.y();
			// An edge walked toward smaller y, or toward larger x when level, takes the pixels on
			// it. For corners (0,0), (4,0), (0,4), pixel (0,0) is taken and (2,2), on the slanted
			// edge, is not.
			inclusive[k] = dy < 0.0 || (dy == 0.0 && e.x() > s.x());
		}
		for (int y = y0; y <= y1; ++y)
			for (int x = x0; x <= x1; ++x)
			{
				bool inside = true;
				for (int k = 0; k < 3 && inside; ++k)
				{
					const double w = ex[k] * x + ey[k] * y + ec[k];
					inside = w > 0.0 || (w == 0.0 && inclusive[k]);
				}
				if (!inside)
					continue;
				const std::size_t index = static_cast<std::size_t>(y) * width + x;
				const double nd = normal.dot(rays[index]);
				if (nd == 0.0)
					continue;
				// Distance along the ray to the triangle's plane, signed by the crossing direction.
				const double distance = planeOffset / nd;
				// Leaving crossings add and entering ones subtract: a ray that enters at 300 mm
				// and leaves at 340 mm sums to 40.
				image[index] += static_cast<float>(nd > 0.0 ? distance : -distance);
			}
	}
	return image;
}

std::vector<float> renderPathLengthByRayCasting(const std::vector<Eigen::Vector3d>& vertices, const std::vector<Eigen::Vector3i>& faces,
	const ProjectionMatrix& given, int width, int height)
{
	const ProjectionMatrix projection = scaleNormalized(given);
	if (width <= 0 || height <= 0)
		return {};
	const Camera camera(projection);
	if (!camera.valid)
		return {};
	std::vector<float> image(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0f);
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
		{
			const Eigen::Vector3d d = camera.ray(x, y);
			double sum = 0.0;
			for (const Eigen::Vector3i& f : faces)
			{
				const Eigen::Vector3d& v0 = vertices[f[0]];
				const Eigen::Vector3d e1 = vertices[f[1]] - v0;
				const Eigen::Vector3d e2 = vertices[f[2]] - v0;
				const Eigen::Vector3d pv = d.cross(e2);
				const double det = e1.dot(pv);
				if (det == 0.0)
					continue;
				const double inv = 1.0 / det;
				const Eigen::Vector3d tv = camera.source - v0;
				const double u = tv.dot(pv) * inv;
				if (u < 0.0 || u > 1.0)
					continue;
				const Eigen::Vector3d qv = tv.cross(e1);
				const double v = d.dot(qv) * inv;
				if (v < 0.0 || u + v > 1.0)
					continue;
				const double t = e2.dot(qv) * inv;
				// With d of unit length, t is the distance itself. Hits are judged one by one
				// here, so a triangle that reaches behind the source still counts where t is
				// positive, unlike in renderPathLength().
				if (t <= 0.0)
					continue;
				sum += e1.cross(e2).dot(d) > 0.0 ? t : -t;
			}
			image[static_cast<std::size_t>(y) * width + x] = static_cast<float>(sum);
		}
	return image;
}

std::unique_ptr<SharedImageSet> makeXRayViews(const Mesh& mesh, const std::vector<ProjectionMatrix>& projections, int width, int height)
{
	auto views = std::make_unique<SharedImageSet>();
	views->setModality(Data::Xray);
	const std::vector<Eigen::Vector3d> vertices = worldVertices(mesh);
	for (const ProjectionMatrix& p : projections)
	{
		auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, width, height));
		std::vector<float> pixels = renderPathLength(vertices, mesh.faces(), p, width, height);
		// A projection that gives no valid Camera yields no pixels; the padding turns that into an
		// all-zero image, so that image i still belongs to projection i.
		pixels.resize(static_cast<std::size_t>(width) * height, 0.0f);
		std::copy(pixels.begin(), pixels.end(), image->mem()->typed<float>()->pointer());
		views->add(image);
	}
	auto component = std::make_unique<XRayProjectionComponent>();
	component->projections = projections;
	views->components().add(std::move(component));
	return views;
}

}
