#include "host/registration/VolumeBasedMeshRegistrationAlgorithm.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/processing/DistanceVolumeAlgorithm.h"
#include "host/processing/TriangleDistance.h"
#include "host/registration/DemonsField.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/QR>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

namespace Talvenor {

namespace {

const char* const kVolumeBasedMeshRegistrationAlgorithmCategory = "Registration.VolumeBasedMesh";
// Beyond this the grid is refused whatever the memory limit.
constexpr double kMaxVoxels = 134217728.0;

// Trilinear interpolation of a 3-component field on the grid; zero outside.
Eigen::Vector3d sampleField(const ItkRegistration::Grid& grid, const std::vector<float>& field, const Eigen::Vector3d& world)
{
	Eigen::Vector3d index;
	for (int a = 0; a < 3; ++a)
		index[a] = (world[a] - grid.origin[static_cast<std::size_t>(a)]) / grid.spacing;
	Eigen::Vector3i base;
	Eigen::Vector3d frac;
	for (int a = 0; a < 3; ++a)
	{
		const int n = grid.size[static_cast<std::size_t>(a)];
		if (!(index[a] >= 0.0) || !(index[a] <= n - 1))
			return Eigen::Vector3d::Zero();
		base[a] = std::min(static_cast<int>(std::floor(index[a])), std::max(0, n - 2));
		frac[a] = index[a] - base[a];
	}
	Eigen::Vector3d u = Eigen::Vector3d::Zero();
	for (int corner = 0; corner < 8; ++corner)
	{
		double w = 1.0;
		std::size_t offset = 0;
		std::size_t stride = 1;
		for (int a = 0; a < 3; ++a)
		{
			const int bit = (corner >> a) & 1;
			const int n = grid.size[static_cast<std::size_t>(a)];
			const int i = std::min(base[a] + bit, n - 1);
			w *= bit ? frac[a] : 1.0 - frac[a];
			offset += static_cast<std::size_t>(i) * stride;
			stride *= static_cast<std::size_t>(n);
		}
		if (w == 0.0)
			continue;
		u += w * Eigen::Vector3d(field[3 * offset], field[3 * offset + 1], field[3 * offset + 2]);
	}
	return u;
}

std::vector<Eigen::Vector3d> worldVertices(const Mesh& mesh)
{
	const Eigen::Matrix4d m = mesh.matrixToWorld();
	std::vector<Eigen::Vector3d> out(static_cast<std::size_t>(mesh.numberOfVertices()));
	for (int i = 0; i < mesh.numberOfVertices(); ++i)
		out[static_cast<std::size_t>(i)] = m.topLeftCorner<3, 3>() * mesh.vertex(i) + m.topRightCorner<3, 1>();
	return out;
}

Eigen::Vector3d centroid(const std::vector<Eigen::Vector3d>& points)
{
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	for (const auto& p : points)
		sum += p;
	return sum / static_cast<double>(std::max<std::size_t>(1, points.size()));
}

Eigen::Vector3d apply(const Eigen::Matrix4d& m, const Eigen::Vector3d& p)
{
	return m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>();
}

// Points spread over a surface, each standing for its share of the area. A triangle of at least
// one share is cut into k x k equal triangles, k from its area, and gives their centres; smaller
// triangles are taken in turn, one in about every share of their accumulated area, by its centre,
// so that a fine mesh gives about as many points as a coarse one. The vertices alone would not do:
// a coarse mesh (an octahedron) has too few of them to hold its faces in place.
struct SurfaceSamples
{
	std::vector<Eigen::Vector3d> points;
	// How far the flat triangle each point was taken from may lie off the smooth surface it stands
	// for: the depth of an arc across it that bends as the surface bends there, its height over an
	// edge times the angle between it and the triangle beyond that edge (the chord between their
	// unit normals, as near the angle as matters here), over 8, at most. A bend of kCrease or more
	// is an edge of the shape itself (a box's, an octahedron's), which the flat triangles hold
	// exactly. The meshing's own resolution there.
	std::vector<double> deviations;
	std::vector<double> weights;
	double totalWeight = 0.0;
	// Over the whole area, summed triangle by triangle (by a rule that treats a triangle's corners
	// alike, so that a mesh that turns onto itself gives values that do too, which the samples,
	// taken in runs, do not quite): its centroid, the mean squared distance from it, and the mean
	// of m m^T, m = (p - centroid) x n (how far a small turn about each axis moves the surface
	// along its smooth normal n).
	Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
	double spread = 0.0;
	Eigen::Matrix3d turnMotion = Eigen::Matrix3d::Zero();
};

constexpr double kWantedSamples = 5000.0;
// As the chord between unit normals: 2 sin(15 degrees), a bend of 30 degrees.
constexpr double kCrease = 0.5176;

SurfaceSamples sampleSurface(const std::vector<Eigen::Vector3d>& vertices, const std::vector<Eigen::Vector3i>& faces)
{
	const int n = static_cast<int>(vertices.size());
	const auto valid = [n](const Eigen::Vector3i& f) { return (f.array() >= 0).all() && (f.array() < n).all(); };
	const auto at = [&vertices](int index) -> const Eigen::Vector3d& { return vertices[static_cast<std::size_t>(index)]; };
	// Each face's area (none for a face that names no vertex) and each vertex's smooth normal: the
	// unit sum of its faces' normals, each weighed by its area.
	std::vector<double> areas(faces.size(), 0.0);
	std::vector<Eigen::Vector3d> vertexNormals(vertices.size(), Eigen::Vector3d::Zero());
	double total = 0.0;
	for (std::size_t i = 0; i < faces.size(); ++i)
	{
		const Eigen::Vector3i& f = faces[i];
		if (!valid(f))
			continue;
		const Eigen::Vector3d areaNormal = (at(f[1]) - at(f[0])).cross(at(f[2]) - at(f[0]));
		areas[i] = 0.5 * areaNormal.norm();
		total += areas[i];
		if (areaNormal.allFinite())
			for (int c = 0; c < 3; ++c)
				vertexNormals[static_cast<std::size_t>(f[c])] += areaNormal;
	}
	SurfaceSamples out;
	if (!(total > 0.0) || !std::isfinite(total))
		return out;
	for (Eigen::Vector3d& normal : vertexNormals)
	{
		const double length = normal.norm();
		normal = length > 0.0 ? Eigen::Vector3d(normal / length) : Eigen::Vector3d::Zero();
	}
	// The faces about each vertex, for the neighbours across an edge.
	std::vector<int> firstAbout(vertices.size() + 1, 0), about;
	for (const Eigen::Vector3i& f : faces)
		if (valid(f))
			for (int c = 0; c < 3; ++c)
				++firstAbout[static_cast<std::size_t>(f[c]) + 1];
	for (std::size_t v = 0; v < vertices.size(); ++v)
		firstAbout[v + 1] += firstAbout[v];
	about.resize(static_cast<std::size_t>(firstAbout.back()));
	{
		std::vector<int> next(firstAbout.begin(), firstAbout.end() - 1);
		for (std::size_t i = 0; i < faces.size(); ++i)
			if (valid(faces[i]))
				for (int c = 0; c < 3; ++c)
					about[static_cast<std::size_t>(next[static_cast<std::size_t>(faces[i][c])]++)] = static_cast<int>(i);
	}
	const auto unitNormal = [&](const Eigen::Vector3i& f) { return Eigen::Vector3d((at(f[1]) - at(f[0])).cross(at(f[2]) - at(f[0])).normalized()); };
	const auto deviation = [&](std::size_t index) {
		const Eigen::Vector3i& f = faces[index];
		const Eigen::Vector3d normal = unitNormal(f);
		double most = 0.0;
		for (int c = 0; c < 3; ++c)
		{
			const int a = f[c], b = f[(c + 1) % 3];
			const double edge = (at(b) - at(a)).norm();
			for (int k = firstAbout[static_cast<std::size_t>(a)]; k < firstAbout[static_cast<std::size_t>(a) + 1]; ++k)
			{
				const std::size_t other = static_cast<std::size_t>(about[static_cast<std::size_t>(k)]);
				if (other == index || (faces[other].array() != b).all())
					continue;
				const double bend = (unitNormal(faces[other]) - normal).norm();
				if (bend < kCrease && edge > 0.0)
					most = std::max(most, bend * 2.0 * areas[index] / edge / 8.0);
			}
		}
		return std::isfinite(most) ? most : 0.0;
	};
	// The area of one small triangle, so that the whole surface gives about `wanted` of them.
	const double share = total / kWantedSamples;
	// Room for as many samples as the rules below can give, at most 2.25 a share (a triangle of x
	// shares gives k^2 <= (sqrt(x) + 1/2)^2 <= 2.25 x of them), so that the samples are written
	// once rather than copied on as they grow; the room beyond them is never touched.
	const std::size_t most = static_cast<std::size_t>(2.25 * kWantedSamples) + 1;
	out.points.reserve(most);
	out.deviations.reserve(most);
	out.weights.reserve(most);
	// The area of the small triangles passed over since the last one taken; starting at half a
	// share centres the picks in their runs.
	double pending = 0.5 * share;
	for (std::size_t index = 0; index < faces.size(); ++index)
	{
		const Eigen::Vector3i& f = faces[index];
		const double a = areas[index];
		if (!(a > 0.0))
			continue;
		const Eigen::Vector3d& corner = at(f[0]);
		if (a < share)
		{
			pending += a;
			if (pending >= share)
			{
				pending -= share;
				out.points.push_back((corner + at(f[1]) + at(f[2])) / 3.0);
				out.deviations.push_back(deviation(index));
				out.weights.push_back(share);
			}
			continue;
		}
		const int k = std::clamp(static_cast<int>(std::lround(std::sqrt(a / share))), 1, 32);
		const Eigen::Vector3d u = (at(f[1]) - corner) / k;
		const Eigen::Vector3d v = (at(f[2]) - corner) / k;
		const double weight = a / (k * k);
		const double off = deviation(index);
		for (int i = 0; i < k; ++i)
			for (int j = 0; i + j < k; ++j)
			{
				out.points.push_back(corner + (i + 1.0 / 3.0) * u + (j + 1.0 / 3.0) * v);
				out.deviations.push_back(off);
				out.weights.push_back(weight);
				if (i + j + 2 <= k)
				{
					out.points.push_back(corner + (i + 2.0 / 3.0) * u + (j + 2.0 / 3.0) * v);
					out.deviations.push_back(off);
					out.weights.push_back(weight);
				}
			}
	}
	for (double w : out.weights)
		out.totalWeight += w;
	for (std::size_t i = 0; i < faces.size(); ++i)
		if (areas[i] > 0.0)
			out.centroid += areas[i] / 3.0 * (at(faces[i][0]) + at(faces[i][1]) + at(faces[i][2]));
	out.centroid /= total;
	// Each triangle by its centre and the mean of its corners' normals.
	for (std::size_t i = 0; i < faces.size(); ++i)
	{
		if (!(areas[i] > 0.0))
			continue;
		const Eigen::Vector3i& f = faces[i];
		const Eigen::Vector3d arm = (at(f[0]) + at(f[1]) + at(f[2])) / 3.0 - out.centroid;
		const Eigen::Vector3d m = arm.cross(vertexNormals[static_cast<std::size_t>(f[0])] + vertexNormals[static_cast<std::size_t>(f[1])] + vertexNormals[static_cast<std::size_t>(f[2])]) / 3.0;
		out.spread += areas[i] * arm.squaredNorm();
		out.turnMotion += areas[i] * m * m.transpose();
	}
	out.spread /= total;
	out.turnMotion /= total;
	return out;
}

// Every `step`-th sample, each standing for the area of `step`.
SurfaceSamples thinned(const SurfaceSamples& samples, std::size_t step)
{
	SurfaceSamples out;
	const std::size_t count = (samples.points.size() + step - 1) / step;
	out.points.reserve(count);
	out.deviations.reserve(count);
	out.weights.reserve(count);
	for (std::size_t i = 0; i < samples.points.size(); i += step)
	{
		out.points.push_back(samples.points[i]);
		out.deviations.push_back(samples.deviations[i]);
		out.weights.push_back(samples.weights[i]);
		out.totalWeight += samples.weights[i];
	}
	out.centroid = samples.centroid;
	out.spread = samples.spread;
	out.turnMotion = samples.turnMotion;
	return out;
}

// How far the smooth surface a mesh stands for lies out from its flat triangles, added to the
// signed distances near it: a curved surface's vertices lie on it and its triangles cut inside it,
// by up to an eighth of an edge squared over the radius. Two meshes of one shape tessellated
// differently (a ball and its turned copy) then differ by that cut, and the demons pull each
// moving vertex, which lies on the smooth surface, towards the fixed triangles: a ball came back
// drawn in by about a thousandth of its radius. The surface over a triangle is taken as the blend
// of its corners' tangent planes (halfway, which follows a sphere or any quadric to second order),
// each corner's normal from the faces about it reached across edges that bend by less than kCrease,
// so that a box's or a hemisphere's edges stay as sharp as their triangles hold them. Voxels
// within two voxels of the mesh take the whole offset, fading to none at four. `nearestFace` holds,
// by voxel, the mesh's face nearest it where the distance volume measured it exactly, else -1.
void addSmoothSurfaceOffset(const Mesh& mesh, const std::vector<int>& nearestFace, const Eigen::Vector3d& origin, const Eigen::Vector3i& size, double spacing,
							std::vector<float>& volume)
{
	const std::vector<Eigen::Vector3d> vertices = worldVertices(mesh);
	const int n = static_cast<int>(vertices.size());
	// The faces the distance search keeps, in its order.
	std::vector<Eigen::Vector3i> faces;
	// Each of the mesh's faces' place among those kept, -1 for one left out.
	std::vector<int> keptOf(mesh.faces().size(), -1);
	for (std::size_t i = 0; i < mesh.faces().size(); ++i)
	{
		const Eigen::Vector3i& f = mesh.faces()[i];
		if ((f.array() >= 0).all() && (f.array() < n).all() && vertices[std::size_t(f[0])].allFinite() && vertices[std::size_t(f[1])].allFinite() &&
			vertices[std::size_t(f[2])].allFinite())
		{
			keptOf[i] = static_cast<int>(faces.size());
			faces.push_back(f);
		}
	}
	if (faces.empty())
		return;
	const auto at = [&](int i) -> const Eigen::Vector3d& { return vertices[static_cast<std::size_t>(i)]; };
	std::vector<Eigen::Vector3d> areaNormals(faces.size()), unitNormals(faces.size());
	double volumeSum = 0.0;
	std::vector<std::vector<int>> about(vertices.size());
	for (std::size_t i = 0; i < faces.size(); ++i)
	{
		const Eigen::Vector3i& f = faces[i];
		areaNormals[i] = (at(f[1]) - at(f[0])).cross(at(f[2]) - at(f[0]));
		const double length = areaNormals[i].norm();
		unitNormals[i] = length > 0.0 ? Eigen::Vector3d(areaNormals[i] / length) : Eigen::Vector3d::Zero();
		volumeSum += at(f[0]).dot(at(f[1]).cross(at(f[2])));
		for (int c = 0; c < 3; ++c)
			about[static_cast<std::size_t>(f[c])].push_back(static_cast<int>(i));
	}
	// Signed distances are negative inside: the offset along the triangles' normals counts outwards
	// where they point out.
	const double outwards = volumeSum < 0.0 ? -1.0 : 1.0;
	// Each face's corner normals: at each vertex, the faces about it fall into groups joined across
	// the edges they share that bend by less than kCrease, and every face of a group takes the
	// group's normal there, so that the surface meets itself across each smooth edge.
	std::vector<std::array<Eigen::Vector3d, 3>> corners(faces.size());
	for (std::size_t v = 0; v < vertices.size(); ++v)
	{
		const std::vector<int>& fan = about[v];
		std::vector<int> group(fan.size());
		for (std::size_t a = 0; a < fan.size(); ++a)
			group[a] = static_cast<int>(a);
		const auto root = [&](int a) {
			while (group[static_cast<std::size_t>(a)] != a)
				a = group[static_cast<std::size_t>(a)];
			return a;
		};
		for (std::size_t a = 0; a < fan.size(); ++a)
			for (std::size_t b = a + 1; b < fan.size(); ++b)
			{
				const Eigen::Vector3i& fa = faces[static_cast<std::size_t>(fan[a])];
				const Eigen::Vector3i& fb = faces[static_cast<std::size_t>(fan[b])];
				int shared = 0;
				for (int c = 0; c < 3; ++c)
					for (int d = 0; d < 3; ++d)
						shared += fa[c] == fb[d] ? 1 : 0;
				if (shared == 2 && (unitNormals[static_cast<std::size_t>(fan[a])] - unitNormals[static_cast<std::size_t>(fan[b])]).norm() < kCrease)
					group[static_cast<std::size_t>(root(static_cast<int>(a)))] = root(static_cast<int>(b));
			}
		for (std::size_t a = 0; a < fan.size(); ++a)
		{
			Eigen::Vector3d sum = Eigen::Vector3d::Zero();
			for (std::size_t b = 0; b < fan.size(); ++b)
				if (root(static_cast<int>(b)) == root(static_cast<int>(a)))
					sum += areaNormals[static_cast<std::size_t>(fan[b])];
			const std::size_t face = static_cast<std::size_t>(fan[a]);
			const double length = sum.norm();
			for (int c = 0; c < 3; ++c)
				if (faces[face][c] == static_cast<int>(v))
					corners[face][static_cast<std::size_t>(c)] = length > 0.0 ? Eigen::Vector3d(sum / length) : unitNormals[face];
		}
	}
	// How deep each triangle's middle lies under the smooth surface: where no triangle lies a
	// hundredth of a voxel deep, the offset would change the distances by less than the demons
	// resolve, and is left out.
	double deepest = 0.0;
	for (std::size_t i = 0; i < faces.size(); ++i)
	{
		const Eigen::Vector3d middle = (at(faces[i][0]) + at(faces[i][1]) + at(faces[i][2])) / 3.0;
		double height = 0.0;
		for (int c = 0; c < 3; ++c)
		{
			const Eigen::Vector3d& m = corners[i][static_cast<std::size_t>(c)];
			height -= (middle - at(faces[i][c])).dot(m) * m.dot(unitNormals[i]) / 6.0;
		}
		deepest = std::max(deepest, std::abs(height));
	}
	if (!(deepest >= 0.01 * spacing))
		return;
	const Processing::TriangleDistance triangles(vertices, faces);
	if (triangles.size() != static_cast<int>(faces.size()))
		return;
	// The search keeps its triangles in an order of its own: each face is found by its centre,
	// which lies on it alone unless faces overlap, when the offset is left out. A face without area
	// has none to offset, and is not looked for.
	// Each centre is searched on its own (on all threads), the faces then matched in their order.
	std::vector<int> foundAt(faces.size(), -1);
	const std::int64_t faceCount = static_cast<std::int64_t>(faces.size());
#pragma omp parallel for schedule(static)
	for (std::int64_t k = 0; k < faceCount; ++k)
	{
		const std::size_t i = static_cast<std::size_t>(k);
		if (areaNormals[i].norm() > 0.0)
			triangles.squaredDistance((at(faces[i][0]) + at(faces[i][1]) + at(faces[i][2])) / 3.0, foundAt[i]);
	}
	std::vector<int> faceOf(faces.size(), -1);
	for (std::size_t i = 0; i < faces.size(); ++i)
	{
		if (!(areaNormals[i].norm() > 0.0))
			continue;
		const int found = foundAt[i];
		if (found < 0 || faceOf[static_cast<std::size_t>(found)] >= 0)
			return;
		faceOf[static_cast<std::size_t>(found)] = static_cast<int>(i);
	}
	constexpr double full = 2.0, none = 4.0;
	// The distance volume names the nearest face of each voxel it measured exactly, which takes in
	// every voxel within the offset's reach but those whose distance it left to the transforms.
	// Those few are searched, each search starting from the triangle found for the one before: they
	// go in turn after the named ones, which go on all threads. Each voxel's offset depends on its
	// own distance and face alone.
	const auto offsetAt = [&](std::size_t index, int x, int y, int z, int* last) {
		const double d = volume[index];
		const double reach = std::abs(d) / spacing;
		if (!(reach < none))
			return;
		const int known = index < nearestFace.size() ? nearestFace[index] : -1;
		const int named = known >= 0 && static_cast<std::size_t>(known) < keptOf.size() ? keptOf[static_cast<std::size_t>(known)] : -1;
		if ((named >= 0) != (last == nullptr))
			return;
		const Eigen::Vector3d p = origin + spacing * Eigen::Vector3d(x, y, z);
		std::size_t face;
		Eigen::Vector3d q;
		if (named >= 0)
		{
			face = static_cast<std::size_t>(named);
			q = Processing::TriangleDistance::closestPointOnTriangle(p, at(faces[face][0]), at(faces[face][1]), at(faces[face][2]));
		}
		else
		{
			const Processing::TriangleDistance::Nearest nearest = triangles.nearest(p, *last);
			if (*last < 0 || faceOf[static_cast<std::size_t>(*last)] < 0 || !std::isfinite(nearest.squaredDistance))
				return;
			face = static_cast<std::size_t>(faceOf[static_cast<std::size_t>(*last)]);
			q = nearest.point;
		}
		const Eigen::Vector3i& f = faces[face];
		const Eigen::Vector3d& normal = unitNormals[face];
		const double twiceArea = areaNormals[face].norm();
		if (!(twiceArea > 0.0))
			return;
		// The nearest point's barycentric weights in its triangle.
		double w[3];
		for (int c = 0; c < 3; ++c)
			w[c] = std::max(0.0, (at(f[(c + 1) % 3]) - q).cross(at(f[(c + 2) % 3]) - q).dot(normal) / twiceArea);
		const double weightSum = w[0] + w[1] + w[2];
		if (!(weightSum > 0.0))
			return;
		double height = 0.0;
		for (int c = 0; c < 3; ++c)
		{
			const Eigen::Vector3d& m = corners[face][static_cast<std::size_t>(c)];
			height -= 0.5 * w[c] / weightSum * (q - at(f[c])).dot(m) * m.dot(normal);
		}
		const double fade = std::clamp((none - reach) / (none - full), 0.0, 1.0);
		volume[index] = static_cast<float>(d - outwards * fade * height);
	};
#pragma omp parallel for schedule(static)
	for (int z = 0; z < size.z(); ++z)
		for (int y = 0; y < size.y(); ++y)
		{
			std::size_t index = (static_cast<std::size_t>(z) * static_cast<std::size_t>(size.y()) + static_cast<std::size_t>(y)) * static_cast<std::size_t>(size.x());
			for (int x = 0; x < size.x(); ++x, ++index)
				offsetAt(index, x, y, z, nullptr);
		}
	int last = -1;
	std::size_t index = 0;
	for (int z = 0; z < size.z(); ++z)
		for (int y = 0; y < size.y(); ++y)
			for (int x = 0; x < size.x(); ++x, ++index)
				offsetAt(index, x, y, z, &last);
}

// At each vertex, the directions its surface holds it along: the distances the demons compare
// change only where a point crosses the surface, so that the field they leave along a face (on a
// flat side, over an ellipsoid's flank) is no measurement. It is what their smoothing carries
// along the surface from elsewhere: from where it bends, and from the distances beyond the exact
// band, which two meshes of one surface, rasterised a voxel centre apart, leave up to a voxel
// apart. It slid the vertices of a prism turned onto itself 0.04 mm along its sides, and those of
// an ellipsoid 0.05 mm towards its middle, where the alignment had laid them in place. The
// normals of the faces about the vertex, each weighed by its area, span them: of their second
// moment, each direction that holds at least as much of it, against the greatest, as the sides of
// an edge that bends by kCrease (tan^2 of half that bend) hold across it. A smooth vertex keeps its normal alone; one on an edge of the shape, the plane across the
// edge; a corner, and a vertex of a coarse mesh whose faces bend beyond kCrease, every direction.
// A vertex on no face keeps every direction too.
std::vector<Eigen::Matrix3d> heldDirections(const std::vector<Eigen::Vector3d>& vertices, const std::vector<Eigen::Vector3i>& faces)
{
	const double halfBend = std::asin(0.5 * kCrease);
	const double held = std::tan(halfBend) * std::tan(halfBend);
	std::vector<Eigen::Matrix3d> moments(vertices.size(), Eigen::Matrix3d::Zero());
	const int n = static_cast<int>(vertices.size());
	for (const Eigen::Vector3i& f : faces)
	{
		if (!((f.array() >= 0).all() && (f.array() < n).all()))
			continue;
		const Eigen::Vector3d areaNormal = (vertices[std::size_t(f[1])] - vertices[std::size_t(f[0])]).cross(vertices[std::size_t(f[2])] - vertices[std::size_t(f[0])]);
		const double length = areaNormal.norm();
		if (!(length > 0.0) || !std::isfinite(length))
			continue;
		const Eigen::Matrix3d m = areaNormal * areaNormal.transpose() / length;
		for (int c = 0; c < 3; ++c)
			moments[static_cast<std::size_t>(f[c])] += m;
	}
	std::vector<Eigen::Matrix3d> out(vertices.size(), Eigen::Matrix3d::Identity());
	for (std::size_t v = 0; v < vertices.size(); ++v)
	{
		const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(moments[v]);
		const double greatest = eigen.eigenvalues()[2];
		if (eigen.info() != Eigen::Success || !(greatest > 0.0))
			continue;
		Eigen::Matrix3d projection = Eigen::Matrix3d::Zero();
		for (int k = 0; k < 3; ++k)
			if (eigen.eigenvalues()[k] >= held * greatest)
				projection += eigen.eigenvectors().col(k) * eigen.eigenvectors().col(k).transpose();
		out[v] = projection;
	}
	return out;
}

// How far off a sphere, or a feature's profile, a vertex may lie and count as on it (a share of the
// sphere's radius): rounding, and the bisection that places vertices on a drawn surface.
constexpr double kOnTheSurface = 1e-7;
// A surface as the alignment uses it: its triangles for distances, and its samples.
struct AlignedSurface
{
	const Processing::TriangleDistance& triangles;
	const SurfaceSamples& samples;
};

// The area-weighted centroid of the samples, and their second moments about it.
std::pair<Eigen::Vector3d, Eigen::Matrix3d> moments(const SurfaceSamples& samples)
{
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	for (std::size_t i = 0; i < samples.points.size(); ++i)
		centre += samples.weights[i] * samples.points[i];
	centre /= samples.totalWeight;
	Eigen::Matrix3d second = Eigen::Matrix3d::Zero();
	for (std::size_t i = 0; i < samples.points.size(); ++i)
	{
		const Eigen::Vector3d d = samples.points[i] - centre;
		second += samples.weights[i] * d * d.transpose();
	}
	return {centre, second / samples.totalWeight};
}

struct Alignment
{
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	// The mean of the squared distances from each surface's samples to the other surface, the two
	// directions weighing alike.
	double energy = std::numeric_limits<double>::infinity();
	// How far the farthest of the moving surface's samples lies from the fixed surface. A pose that
	// fits as well by the mean may still leave a small feature where the other surface has none:
	// the farthest sample shows it, the mean hardly does.
	double farthest = std::numeric_limits<double>::infinity();
};

// The turns that carry a surface onto itself, as unit axes through its centroid: none, one (a
// surface of revolution about that axis) or three (a sphere: every turn).
struct OpenTurns
{
	std::vector<Eigen::Vector3d> fixed;
	// In the moving surface's own place, before the alignment moves it.
	std::vector<Eigen::Vector3d> moving;
	Eigen::Vector3d fixedCentre = Eigen::Vector3d::Zero();
	Eigen::Vector3d movingCentre = Eigen::Vector3d::Zero();

	bool every() const { return fixed.size() >= 3 || moving.size() >= 3; }
};

// Turns about an axis are judged by how far they move the surface off itself, not by how little the
// sum curves along them: a knob of a few millimetres on a long bone fixes its turn about the long
// axis, though that turn curves the sum less than a thousandth as much as the steepest direction,
// while a sphere's facets, which a turn moves off themselves by their sagitta only, fix nothing the
// surface is meant to fix. An axis is a candidate when turning about it moves the surface along its
// normals by less than this share of its spread (root mean square)...
constexpr double kCandidateAxis = 0.05;
// ...and it is open when turning by each of these angles (radians; chosen apart from the turns of
// the common discrete symmetries, so that a box or a prism does not pass for round) leaves no
// sample farther from the surface than the meshing can place it: this many times the depth by
// which the flat triangle it was taken from may lie off the smooth surface (a sample at a
// triangle's centre lies 4/3 of it below a sphere; triangles of one band differ by a third or so).
// A turn that moves the surface by more than that is seen, however near round the surface is: an
// ellipsoid of 10 x 9.6 x 6 mm, meshed at 0.7 mm, is not taken for one of revolution about its
// short axis.
constexpr double kTestTurns[] = {0.65, 1.9};
constexpr double kMeshingDepths = 3.0;

Eigen::Matrix4d turnAbout(const Eigen::Vector3d& centre, const Eigen::Matrix3d& rotation)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = rotation;
	m.topRightCorner<3, 1>() = centre - rotation * centre;
	return m;
}

// Whether `turned` puts `tried` of the samples, from the first and `stride` apart, on the surface,
// each within what the meshing can place it (and `rounding`).
bool samplesLandOnSurface(const AlignedSurface& surface, const Eigen::Matrix4d& turned, double rounding, std::size_t tried, std::size_t stride)
{
	const SurfaceSamples& samples = surface.samples;
	const std::size_t count = samples.points.size();
	int hint = -1;
	for (std::size_t k = 0, i = 0; k < tried; ++k, i = (i + stride) % count)
	{
		const double tolerance = kMeshingDepths * samples.deviations[i] + rounding;
		if (!(surface.triangles.squaredDistance(apply(turned, samples.points[i]), hint, tolerance * tolerance) < tolerance * tolerance))
			return false;
	}
	return true;
}

bool turnsOntoItself(const AlignedSurface& surface, const Eigen::Vector3d& centre, const Eigen::Vector3d& axis)
{
	const SurfaceSamples& samples = surface.samples;
	double spread = 0.0;
	for (std::size_t i = 0; i < samples.points.size(); ++i)
	{
		const Eigen::Vector3d d = samples.points[i] - centre;
		spread += samples.weights[i] * (d - d.dot(axis) * axis).squaredNorm();
	}
	// Below the meshing, what rounding leaves of a turn exactly onto itself.
	const double rounding = 1e-9 * std::sqrt(spread / samples.totalWeight);
	if (!(rounding > 0.0))
		return false;
	// The samples are visited in a stride across the surface, so that a surface that does not turn
	// onto itself shows it within a few of them.
	const std::size_t count = samples.points.size();
	std::size_t stride = 7919;
	while (count % stride == 0)
		stride += 2;
	// The second turn only guards against a turn onto itself by the first that a shape of many
	// equal sides might nearly match: every fifth sample tells it.
	for (const double angle : kTestTurns)
		if (!samplesLandOnSurface(surface, turnAbout(centre, Eigen::AngleAxisd(angle, axis).toRotationMatrix()), rounding, angle == kTestTurns[0] ? count : count / 5, stride))
			return false;
	return true;
}

// Whether a half turn about `across` (through `centre`) carries the surface onto itself, by the
// same measure as a turn about an open axis: every sample within what the meshing can place.
bool halfTurnsOntoItself(const AlignedSurface& surface, const Eigen::Vector3d& centre, const Eigen::Vector3d& across)
{
	const SurfaceSamples& samples = surface.samples;
	double spread = 0.0;
	for (std::size_t i = 0; i < samples.points.size(); ++i)
		spread += samples.weights[i] * (samples.points[i] - centre).squaredNorm();
	const double rounding = 1e-9 * std::sqrt(spread / samples.totalWeight);
	if (!(rounding > 0.0))
		return false;
	return samplesLandOnSurface(surface, turnAbout(centre, Eigen::AngleAxisd(M_PI, across.normalized()).toRotationMatrix()), rounding, samples.points.size(), 1);
}

// The axes through the surface's centroid about which it turns onto itself.
std::vector<Eigen::Vector3d> openTurnsOf(const AlignedSurface& surface)
{
	const SurfaceSamples& samples = surface.samples;
	if (!(samples.spread > 0.0) || !std::isfinite(samples.spread) || !samples.turnMotion.allFinite())
		return {};
	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> axes(samples.turnMotion);
	std::vector<Eigen::Vector3d> open;
	for (int k = 0; k < 3 && axes.eigenvalues()[k] < kCandidateAxis * kCandidateAxis * samples.spread; ++k)
		if (turnsOntoItself(surface, samples.centroid, axes.eigenvectors().col(k)))
			open.push_back(axes.eigenvectors().col(k));
	// Two axes of turns onto itself make every turn one.
	if (open.size() >= 2)
		return {axes.eigenvectors().col(0), axes.eigenvectors().col(1), axes.eigenvectors().col(2)};
	return open;
}

Eigen::Matrix3d rotationOf(const Eigen::Matrix4d& pose)
{
	const Eigen::Matrix3d linear = pose.topLeftCorner<3, 3>();
	return linear / std::cbrt(linear.determinant());
}

// How far `rotation` turns, in radians, leaving out what the open turns add: the least angle of the
// rotations it becomes when composed with turns about an open axis (before it, for the fixed
// surface's, after it, for the moving surface's).
double turnAngle(const Eigen::Matrix3d& rotation, const OpenTurns& open)
{
	if (open.every())
		return 0.0;
	const Eigen::Quaterniond q(rotation);
	double w = std::abs(q.w());
	if (!open.fixed.empty())
		w = std::hypot(q.w(), q.vec().dot(open.fixed.front()));
	else if (!open.moving.empty())
		w = std::hypot(q.w(), q.vec().dot(open.moving.front()));
	return 2.0 * std::acos(std::min(1.0, w));
}

// Of the poses that place the moving surface alike but for the open turns, the one turned least. A
// turn about an open axis is not a measurement, and is not kept as the start, or a turn of the
// fixed surface onto itself tried as a start, happened to leave it: about the moving surface's
// own axis, through its centroid, which moves none of it; else about the fixed surface's, which
// neither surface can tell; a sphere is not turned at all.
Eigen::Matrix4d leastOpenTurn(const Eigen::Matrix4d& pose, const OpenTurns& open)
{
	const Eigen::Matrix3d rotation = rotationOf(pose);
	if (open.every())
		return pose * turnAbout(open.movingCentre, rotation.transpose());
	if (open.fixed.empty() && open.moving.empty())
		return pose;
	const bool aboutMoving = !open.moving.empty();
	const Eigen::Vector3d axis = aboutMoving ? open.moving.front() : open.fixed.front();
	// Composed with a turn by phi about the axis, the rotation's quaternion keeps as its real part
	// w cos(phi / 2) - (v . axis) sin(phi / 2), largest (the turn least) at this phi.
	const Eigen::Quaterniond q(rotation);
	const Eigen::Matrix3d about = Eigen::AngleAxisd(2.0 * std::atan2(-q.vec().dot(axis), q.w()), axis).toRotationMatrix();
	return aboutMoving ? Eigen::Matrix4d(pose * turnAbout(open.movingCentre, about)) : Eigen::Matrix4d(turnAbout(open.fixedCentre, about) * pose);
}

// How far two poses are turned apart, leaving out the open turns.
double turnApart(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, const OpenTurns& open)
{
	const Eigen::Matrix3d ra = rotationOf(a), rb = rotationOf(b);
	return open.fixed.empty() && !open.moving.empty() ? turnAngle(rb.transpose() * ra, open) : turnAngle(ra * rb.transpose(), open);
}

// Two poses told apart: turned apart by more than this (radians), open turns left out. Nearer
// ones are one pose, aligned to the end from one start and not quite from another.
constexpr double kSamePose = 10.0 * M_PI / 180.0;
// A start whose steps come this near (radians) a pose already found, which fits at least as well,
// is on its way there. Nearer than kSamePose: where only a small feature fixes the turn, poses a
// few degrees apart may still end in different places.
constexpr double kOnItsWay = 2.0 * M_PI / 180.0;

// The lower half of h gains weight j j^T, column by column, each product taken as Eigen's rank
// update takes it (weight times an entry of j, times the column's entries), in blocks of fixed size.
template <int... Columns>
void addOuterProduct(Eigen::Matrix<double, 7, 7>& h, const Eigen::Matrix<double, 7, 1>& j, double weight, std::integer_sequence<int, Columns...>)
{
	((h.col(Columns).template tail<7 - Columns>() += (weight * j[Columns]) * j.template tail<7 - Columns>()), ...);
}

// The share of a surface's radius (root mean square) by which a sample's kept triangles reach
// beyond its distance: the steps that settle a pose move the samples by up to a few hundredths of
// it, and a margin ten times a step's keeps answering them where a smaller one sends a third of
// the queries back to the tree. The answers are the tree's whatever the margin.
constexpr double kNearShare = 0.05;

// The buffers alignSimilarity measures in, kept by one alignment from each call to the next: the
// calls are many and short, and fresh buffers each time cost more in the memory's first touch than
// some of the calls take to measure.
struct Workspace
{
	std::vector<int> hints;
	std::vector<Eigen::Vector3d> at, directions;
	std::vector<double> distances, weights;
	// Each sample's weighted squared distance, summed in the samples' order.
	std::vector<double> squared;
	// The triangles about each sample's last query, which answer its next ones while the steps
	// move it little.
	std::vector<Processing::TriangleDistance::Near> near;

	// Room for `n` samples at once, so that the buffers never move.
	explicit Workspace(std::size_t n)
	{
		hints.reserve(n);
		at.reserve(n);
		directions.reserve(n);
		distances.reserve(n);
		weights.reserve(n);
		squared.reserve(n);
		near.resize(n);
	}
};

// The similarity (world to world: a turn, a shift and one scale) that brings the moving surface
// onto the fixed one, from `start`: Gauss-Newton on the mean squared distances from the moving
// samples to the fixed triangles and from the fixed samples to the moving triangles. Each step
// linearises every distance along its own gradient (the direction from the nearest point on the
// other surface, the face's normal where they touch), solves for a small turn and scaling about
// the samples' centre and a shift, leaving out the open turns, and is halved until the sum really
// goes down; the steps end where it no longer does, or where they come within kOnItsWay of one of
// `settled` that fits at least as well: they would only end there too.
Alignment alignSimilarity(Workspace& work, const AlignedSurface& fixed, const AlignedSurface& moving, const Eigen::Matrix4d& start, int iterations,
	const OpenTurns& open, const std::vector<Alignment>& settled = {})
{
	using Vector7d = Eigen::Matrix<double, 7, 1>;
	using Matrix7d = Eigen::Matrix<double, 7, 7>;
	const std::size_t nm = moving.samples.points.size();
	const std::size_t nf = fixed.samples.points.size();
	const std::size_t n = nm + nf;
	work.hints.assign(n, -1);
	if (work.near.size() < n)
		work.near.resize(n);
	for (std::size_t i = 0; i < n; ++i)
		work.near[i].radius = -1.0;
	work.at.resize(n);
	work.directions.resize(n);
	work.distances.resize(n);
	work.weights.resize(n);
	std::vector<int>& hints = work.hints;
	// For every distance: the point on the moved surface, the unit direction along which moving
	// that point lengthens the distance, the distance and its weight. The direction is the
	// distance's own gradient: a smooth normal interpolated between the vertices would point along
	// a cube's diagonals and stall the steps short of where its faces meet. Each is written before
	// it is read.
	std::vector<Eigen::Vector3d>& at = work.at;
	std::vector<Eigen::Vector3d>& directions = work.directions;
	std::vector<double>& distances = work.distances;
	std::vector<double>& weights = work.weights;
	for (std::size_t i = 0; i < nm; ++i)
		weights[i] = 0.5 * moving.samples.weights[i] / moving.samples.totalWeight;
	for (std::size_t j = 0; j < nf; ++j)
		weights[nm + j] = 0.5 * fixed.samples.weights[j] / fixed.samples.totalWeight;
	// Away from the surface along `away` (of length `distance`), seen from a nearest point on a face
	// of unit normal `normal`: inside a face that is the normal, off an edge or a corner the
	// direction from it.
	const auto gradient = [](const Eigen::Vector3d& away, double distance, const Eigen::Vector3d& normal) -> Eigen::Vector3d {
		const double along = away.dot(normal);
		if (!(distance > 1e-9) || std::abs(along) >= (1.0 - 1e-9) * distance)
			return along < 0.0 ? Eigen::Vector3d(-normal) : normal;
		return away / distance;
	};
	double farthest = 0.0;
	// A sample without a triangle of its own yet starts its search from its predecessor's: samples
	// follow each other across the surface, so that one is near, and bounds the search at once.
	// Each sample is measured on its own, from its own hint, and the sum is taken afterwards in the
	// samples' order: the same whether the samples are measured in turn or spread over threads.
	// Only while some sample has no hint yet do they go in turn, each then starting from the one
	// before it.
	std::vector<double>& squared = work.squared;
	squared.resize(n);
	// Each sample keeps the triangles within its distance and a share of the surface's size more:
	// steps that move it by less than about half that share are answered from them.
	const double fixedMargin = kNearShare * std::sqrt(std::max(fixed.samples.spread, 0.0));
	const double movingMargin = kNearShare * std::sqrt(std::max(moving.samples.spread, 0.0));
	const auto measureOne = [&](std::size_t i, const Eigen::Matrix4d& pose, const Eigen::Matrix4d& inverse, const Eigen::Matrix3d& turn, bool keep) {
		if (i < nm)
		{
			at[i] = apply(pose, moving.samples.points[i]);
			if (hints[i] < 0 && i > 0)
				hints[i] = hints[i - 1];
			const Processing::TriangleDistance::Nearest nearest =
				keep ? fixed.triangles.nearest(at[i], hints[i], work.near[i], fixedMargin) : fixed.triangles.nearest(at[i], hints[i]);
			distances[i] = std::sqrt(nearest.squaredDistance);
			directions[i] = gradient(at[i] - nearest.point, distances[i], nearest.normal);
			squared[i] = weights[i] * nearest.squaredDistance;
			return;
		}
		const Eigen::Vector3d& q = fixed.samples.points[i - nm];
		if (hints[i] < 0 && i > nm)
			hints[i] = hints[i - 1];
		const Processing::TriangleDistance::Nearest nearest =
			keep ? moving.triangles.nearest(apply(inverse, q), hints[i], work.near[i], movingMargin) : moving.triangles.nearest(apply(inverse, q), hints[i]);
		at[i] = apply(pose, nearest.point);
		const Eigen::Vector3d away = at[i] - q;
		distances[i] = away.norm();
		directions[i] = gradient(away, distances[i], turn * nearest.normal);
		squared[i] = weights[i] * distances[i] * distances[i];
	};
	const auto measure = [&](const Eigen::Matrix4d& pose) {
		const Eigen::Matrix4d inverse = pose.inverse();
		const Eigen::Matrix3d turn = rotationOf(pose);
		if (std::any_of(hints.begin(), hints.end(), [](int h) { return h < 0; }))
			for (std::size_t i = 0; i < n; ++i)
				measureOne(i, pose, inverse, turn, false);
		else
		{
			const std::int64_t count = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static) if (count > 256)
			for (std::int64_t i = 0; i < count; ++i)
				measureOne(static_cast<std::size_t>(i), pose, inverse, turn, true);
		}
		double sum = 0.0;
		farthest = 0.0;
		for (std::size_t i = 0; i < nm; ++i)
			farthest = std::max(farthest, distances[i]);
		for (std::size_t i = 0; i < n; ++i)
			sum += squared[i];
		return sum;
	};

	Alignment result;
	result.pose = start;
	result.energy = measure(start);
	result.farthest = farthest;
	if (!std::isfinite(result.energy))
		return result;
	for (int iteration = 0; iteration < iterations && result.energy > 0.0; ++iteration)
	{
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
		for (std::size_t i = 0; i < n; ++i)
			centre += weights[i] * at[i];
		// The farthest sample's squared distance from the centre, its root taken once: the root of
		// the largest is the largest of the roots.
		double spread = 0.0, farthestSquared = 0.0;
		for (std::size_t i = 0; i < n; ++i)
		{
			const double squared = (at[i] - centre).squaredNorm();
			spread += weights[i] * squared;
			farthestSquared = std::max(farthestSquared, squared);
		}
		const double reach = std::sqrt(farthestSquared);
		// Turns and scalings are solved for in units of the surface's radius, so that all parts of
		// the system weigh alike.
		const double radius = std::sqrt(spread);
		if (!(radius > 0.0))
			break;
		Matrix7d h = Matrix7d::Zero();
		Vector7d g = Vector7d::Zero();
		for (std::size_t i = 0; i < n; ++i)
		{
			const Eigen::Vector3d arm = (at[i] - centre) / radius;
			Vector7d j;
			j << arm.cross(directions[i]), directions[i], arm.dot(directions[i]);
			addOuterProduct(h, j, weights[i], std::make_integer_sequence<int, 7>());
			g += weights[i] * distances[i] * j;
		}
		h = h.selfadjointView<Eigen::Lower>();
		// The directions of the step: the turns about axes other than the open ones (the fixed
		// surface's, and the moving surface's as the pose turns them), the shift and the scaling.
		std::vector<Eigen::Vector3d> closed;
		const auto addOrthogonal = [](std::vector<Eigen::Vector3d>& basis, Eigen::Vector3d v) {
			for (const Eigen::Vector3d& b : basis)
				v -= v.dot(b) * b;
			if (v.norm() > 1e-3)
				basis.push_back(v.normalized());
		};
		if (!open.every())
		{
			for (const Eigen::Vector3d& a : open.fixed)
				addOrthogonal(closed, a);
			for (const Eigen::Vector3d& b : open.moving)
				addOrthogonal(closed, rotationOf(result.pose) * b);
			const std::size_t shut = closed.size();
			for (int axis = 0; axis < 3; ++axis)
				addOrthogonal(closed, Eigen::Vector3d::Unit(axis));
			closed.erase(closed.begin(), closed.begin() + static_cast<std::ptrdiff_t>(shut));
		}
		Eigen::Matrix<double, 7, Eigen::Dynamic> basis = Eigen::Matrix<double, 7, Eigen::Dynamic>::Zero(7, static_cast<Eigen::Index>(closed.size()) + 4);
		for (std::size_t k = 0; k < closed.size(); ++k)
			basis.col(static_cast<Eigen::Index>(k)).head<3>() = closed[k];
		for (int k = 0; k < 4; ++k)
			basis(3 + k, static_cast<Eigen::Index>(closed.size()) + k) = 1.0;
		const Eigen::MatrixXd reduced = basis.transpose() * h * basis;
		const Eigen::VectorXd reducedGradient = basis.transpose() * g;
		const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(reduced);
		const double largest = eigen.eigenvalues().maxCoeff();
		if (!(largest > 0.0))
			break;
		Eigen::VectorXd reducedStep = Eigen::VectorXd::Zero(reduced.rows());
		for (Eigen::Index k = 0; k < reduced.rows(); ++k)
			if (eigen.eigenvalues()[k] > 1e-12 * largest)
				reducedStep -= eigen.eigenvectors().col(k) * (eigen.eigenvectors().col(k).dot(reducedGradient) / eigen.eigenvalues()[k]);
		const Vector7d step = basis * reducedStep;
		const Eigen::Vector3d turn = step.head<3>() / radius;
		const Eigen::Vector3d shift = step.segment<3>(3);
		const double growth = step[6] / radius;
		// Stop once no sample would move by more than a millionth of the surface's radius.
		if (shift.norm() + (turn.norm() + std::abs(growth)) * reach < 1e-6 * radius)
			break;
		bool lower = false;
		double length = 1.0;
		// A step that does not lower the sum within a few halvings on the thinned samples is not
		// worth more of them there; the alignment to the end halves on.
		for (int halving = 0; halving < (iterations > 50 ? 30 : 12); ++halving)
		{
			Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
			const double angle = length * turn.norm();
			Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
			if (angle > 0.0)
				rotation = Eigen::AngleAxisd(angle, turn.normalized()).toRotationMatrix();
			motion.topLeftCorner<3, 3>() = std::exp(length * growth) * rotation;
			motion.topRightCorner<3, 1>() = centre + length * shift - motion.topLeftCorner<3, 3>() * centre;
			const Eigen::Matrix4d trial = motion * result.pose;
			const double trialEnergy = measure(trial);
			// Only a real decrease counts.
			if (trialEnergy < result.energy * (1.0 - 1e-9))
			{
				result.pose = trial;
				result.energy = trialEnergy;
				result.farthest = farthest;
				lower = true;
				break;
			}
			length *= 0.5;
		}
		if (!lower)
		{
			measure(result.pose);
			break;
		}
		// Stop once no sample moves by more than a millionth of the surface's radius.
		if (length * (shift.norm() + (turn.norm() + std::abs(growth)) * reach) < 1e-6 * radius)
			break;
		if (std::any_of(settled.begin(), settled.end(), [&](const Alignment& a) { return a.energy <= result.energy && turnApart(a.pose, result.pose, open) < kOnItsWay; }))
			break;
	}
	return result;
}

// Turns of the fixed surface about its centroid (world to world) that may carry it onto itself or
// nearly: the half turns about its principal axes, or, where two of its principal moments are
// alike (within this share) and the axes in their plane say nothing, turns about the third axis
// by twelfths of a turn, each also followed by a half turn across it; where all three are alike,
// the 24 turns that permute the principal axes.
constexpr double kAlikeMoments = 0.1;

struct SymmetryCandidates
{
	std::vector<Eigen::Matrix4d> turns;
	// Turns spread over the ones the moments leave possible rather than turns onto itself: each is
	// a start to align from, however far it leaves the surfaces apart.
	bool spread = false;
	// All three principal moments alike: the axes are any three the moments leave, and the turns
	// mostly carry the surface far from itself.
	bool anyAxes = false;
};

SymmetryCandidates symmetryCandidates(const Eigen::Vector3d& centre, const Eigen::Matrix3d& second, const OpenTurns& open)
{
	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> principal(second);
	const Eigen::Vector3d lambda = principal.eigenvalues();
	const Eigen::Matrix3d axes = principal.eigenvectors();
	const auto alike = [&](int a, int b) { return std::abs(lambda[a] - lambda[b]) <= kAlikeMoments * std::max(lambda[a], lambda[b]); };
	const auto halfTurn = [&](const Eigen::Vector3d& axis) { return Eigen::Matrix3d(2.0 * axis * axis.transpose() - Eigen::Matrix3d::Identity()); };
	const int alikePairs = (alike(0, 1) ? 1 : 0) + (alike(1, 2) ? 1 : 0);
	SymmetryCandidates out;
	out.spread = alikePairs > 0 && open.fixed.empty();
	// Turns about an open axis change nothing; only the half turns across it are left to try.
	if (alikePairs == 0 || !open.fixed.empty())
	{
		for (int k = 0; k < 3; ++k)
			out.turns.push_back(turnAbout(centre, halfTurn(axes.col(k))));
		return out;
	}
	if (alikePairs == 1)
	{
		const int distinct = alike(0, 1) ? 2 : 0;
		const Eigen::Vector3d axis = axes.col(distinct);
		const Eigen::Vector3d across = axes.col((distinct + 1) % 3);
		for (int k = 0; k < 12; ++k)
		{
			const Eigen::Matrix3d about = Eigen::AngleAxisd(k * M_PI / 6.0, axis).toRotationMatrix();
			if (k > 0)
				out.turns.push_back(turnAbout(centre, about));
			out.turns.push_back(turnAbout(centre, about * halfTurn(across)));
		}
		return out;
	}
	out.anyAxes = true;
	for (int first = 0; first < 3; ++first)
		for (int second = 0; second < 3; ++second)
			for (int signs = 0; signs < 4; ++signs)
			{
				if (second == first)
					continue;
				Eigen::Matrix3d permutation = Eigen::Matrix3d::Zero();
				permutation(first, 0) = (signs & 1) ? -1.0 : 1.0;
				permutation(second, 1) = (signs & 2) ? -1.0 : 1.0;
				permutation.col(2) = permutation.col(0).cross(permutation.col(1));
				if (!permutation.isIdentity())
					out.turns.push_back(turnAbout(centre, axes * permutation * axes.transpose()));
			}
	return out;
}

// How many of the poses found besides the fitting ones are aligned to the end where the one kept
// does not fit to what aligning leaves, and by how much (a share of its mean squared distance) one
// of those must fit better to be kept.
constexpr std::size_t kMostRunnersUp = 2;
constexpr double kFarBetterFit = 0.25;

// Poses whose turns from the start differ by less than this (radians) are about as near it.
constexpr double kAsNear = 5.0 * M_PI / 180.0;
// How much further than the start (radians) a pose from a half turn may lie and still come near
// it when aligned from there.
constexpr double kFarther = 20.0 * M_PI / 180.0;

struct SurfaceAlignment
{
	Alignment alignment;
	OpenTurns open;
	// When another pose fits as well, the nearest other; the one kept is the one turned least from
	// the start.
	std::optional<Alignment> equallyFitting;
};

// Poses fit as well when, besides their mean, their farthest samples lie within this share of the
// fixed surface's radius of each other: a bump of 1 mm at the tip of an ellipsoid of 20 x 15 x 12
// stands at 8 % of its radius, while the poses of a shape that matches itself stay within the
// alignment's own rest.
constexpr double kFarthestAlike = 0.01;
// What aligning to the end leaves of a sample's distance where the surfaces match exactly, as a
// share of the fixed surface's radius: the steps stop once none moves a sample by a millionth of it.
constexpr double kAlignedRest = 1e-4;

// The largest mean squared distance at which a pose fits as well as one that leaves `energy`, on a
// fixed surface of root mean square radius `radius`: its root 5 % further, and what the meshing
// and the alignment's rest may add, at most a thousandth of the radius. What they add is measured
// by the rest itself: where the one pose lies on the other surface to what aligning leaves (copies
// of one mesh), a pose that leaves a feature a hundredth of a millimetre out of its place fits
// worse, however small that is next to the surface; where the meshes differ, the rest of the best
// pose is the meshing's, and poses it cannot tell apart fit as well.
double fitsAsWellWithin(double energy, double radius)
{
	const double rest = std::sqrt(std::max(energy, 0.0));
	const double distance = 1.05 * rest + std::min(1e-3 * radius, 3.0 * rest + kAlignedRest * radius);
	return distance * distance;
}

// The turns (world to world) the poses differ by, and what they combine to, at most this many; two
// within kSamePose of each other count once, and none within it of no turn at all.
constexpr std::size_t kMostTurns = 60;

std::vector<Eigen::Matrix4d> turnsBetween(const std::vector<Alignment>& poses, const OpenTurns& open)
{
	std::vector<Eigen::Matrix4d> turns;
	// Each turn's rotation, taken once rather than at every comparison.
	std::vector<Eigen::Matrix3d> rotations;
	// Without open turns, the angle between two rotations is their own: above kSamePose wherever the
	// trace of the one times the other's transpose (1 + 2 cos of the angle) is below 2.9, about 18
	// degrees, which the sum of their entries' products gives at a fraction of the cost.
	const bool ownAngles = open.fixed.empty() && open.moving.empty();
	const auto addTurn = [&](const Eigen::Matrix4d& t) {
		const Eigen::Matrix3d r = rotationOf(t);
		if (turnAngle(r, open) < kSamePose || !t.allFinite())
			return;
		for (const Eigen::Matrix3d& u : rotations)
			if (!(ownAngles && r.cwiseProduct(u).sum() < 2.9) && turnAngle(r * u.transpose(), open) < kSamePose)
				return;
		turns.push_back(t);
		rotations.push_back(r);
	};
	for (std::size_t i = 0; i < poses.size(); ++i)
		for (std::size_t j = 0; j < poses.size(); ++j)
			if (i != j)
				addTurn(poses[i].pose * poses[j].pose.inverse());
	for (std::size_t i = 0; i < turns.size() && turns.size() < kMostTurns; ++i)
		for (std::size_t j = 0; j <= i && turns.size() < kMostTurns; ++j)
		{
			addTurn(turns[i] * turns[j]);
			addTurn(turns[j] * turns[i]);
		}
	return turns;
}

// Whether `turns` are a cube's 23 (besides no turn at all): 23 turns, none by less than a quarter
// turn or so, are no other group's.
bool isCubesTurns(const std::vector<Eigen::Matrix4d>& turns, const OpenTurns& open)
{
	return turns.size() == 23 &&
		std::all_of(turns.begin(), turns.end(), [&](const Eigen::Matrix4d& t) { return turnAngle(rotationOf(t), open) > 80.0 * M_PI / 180.0; });
}

// The similarity that brings the moving surface onto the fixed one. The first start matches the
// centroids and the sizes (the spread of the surfaces about their centroids) without a turn. From
// where it ends, the turns that may carry the fixed surface onto itself (symmetryCandidates) give
// further starts, tried when they leave the surfaces near: a shape alike under a half turn but for
// a small bump is then not left the wrong way round. When the first start does not bring the
// surfaces close, the turns that map the moving surface's principal axes onto the fixed one's,
// each axis either way, are tried as well. Of the poses that fit as well as the best (within
// fitTolerance), the one turned least from the start is kept; the turns between the poses that fit
// equally are themselves turns of the shape onto itself, and combined they give the rest of them,
// so that a pose about as near the start as the one kept is found and named.
SurfaceAlignment searchSurfaces(Workspace& work, const AlignedSurface& fixed, const AlignedSurface& moving)
{
	SurfaceAlignment out;
	out.open.fixed = openTurnsOf(fixed);
	out.open.moving = openTurnsOf(moving);
	out.open.fixedCentre = fixed.samples.centroid;
	out.open.movingCentre = moving.samples.centroid;
	const OpenTurns& open = out.open;
	const auto [fixedCentre, fixedMoments] = moments(fixed.samples);
	const auto [movingCentre, movingMoments] = moments(moving.samples);
	const double fixedSpread = fixedMoments.trace(), movingSpread = movingMoments.trace();
	const double scale = fixedSpread > 0.0 && movingSpread > 0.0 ? std::sqrt(fixedSpread / movingSpread) : 1.0;
	const auto startFrom = [&, fixedCentre = fixedCentre, movingCentre = movingCentre](const Eigen::Matrix3d& rotation) {
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose.topLeftCorner<3, 3>() = scale * rotation;
		pose.topRightCorner<3, 1>() = fixedCentre - scale * rotation * movingCentre;
		return pose;
	};
	// Every start goes a few steps first, on a fifth of the samples; the one kept is then aligned
	// to the end on all of them.
	constexpr int firstSteps = 25, iterations = 100;
	const SurfaceSamples fewFixed = thinned(fixed.samples, 5), fewMoving = thinned(moving.samples, 5);
	const AlignedSurface roughFixed{fixed.triangles, fewFixed}, roughMoving{moving.triangles, fewMoving};
	const Alignment first = alignSimilarity(work, roughFixed, roughMoving, startFrom(Eigen::Matrix3d::Identity()), firstSteps, open);
	if (open.every())
	{
		out.alignment = alignSimilarity(work, fixed, moving, first.pose, iterations, open);
		return out;
	}
	std::vector<Alignment> found{first};
	// Close enough (a root mean square distance of 2 % of the fixed surface's radius): the turn
	// was within reach.
	const bool firstFits = first.energy <= 4e-4 * fixedSpread;
	// As near as a pose the fixed surface's turn onto itself leaves (10 % of its radius).
	const double near = 1e-2 * fixedSpread;
	const auto fitTolerance = [&](double energy) {
		const double distance = 1.05 * std::sqrt(energy) + 1e-3 * std::sqrt(fixedSpread);
		return distance * distance;
	};
	// The starts the turns give: those that fit as they are count at once; of the rest, the nearest
	// few are aligned (a cube turned onto itself in every way is found from a few of its 23).
	std::vector<Alignment> probes;
	const SymmetryCandidates candidates = symmetryCandidates(fixedCentre, fixedMoments, open);
	// Where any axes would do, the turns mostly leave the surfaces far apart: an eighth of the
	// samples ranks them, and only one that comes near the fit there is measured on all of them.
	const SurfaceSamples fewestFixed = thinned(fewFixed, 8), fewestMoving = thinned(fewMoving, 8);
	const AlignedSurface coarseFixed{fixed.triangles, fewestFixed}, coarseMoving{moving.triangles, fewestMoving};
	for (const Eigen::Matrix4d& symmetry : candidates.turns)
	{
		Alignment there = alignSimilarity(work, candidates.anyAxes ? coarseFixed : roughFixed, candidates.anyAxes ? coarseMoving : roughMoving, symmetry * first.pose, 0, open);
		if (candidates.anyAxes && there.energy <= 4.0 * fitTolerance(first.energy))
			there = alignSimilarity(work, roughFixed, roughMoving, there.pose, 0, open);
		if (there.energy <= fitTolerance(first.energy))
			found.push_back(there);
		else if (!firstFits || candidates.spread || there.energy <= near)
			probes.push_back(there);
	}
	// Where the first start fits exactly, a pose from a half turn can at best fit as well, and it
	// counts only if it lies about as near the start; aligning from it moves it little, so one
	// turned much further is left alone.
	if (first.energy <= fitTolerance(0.0) && !candidates.spread)
	{
		const double reach = turnAngle(rotationOf(first.pose), open) + kAsNear + kFarther;
		probes.erase(std::remove_if(probes.begin(), probes.end(), [&](const Alignment& a) { return turnAngle(rotationOf(a.pose), open) > reach; }), probes.end());
	}
	std::sort(probes.begin(), probes.end(), [](const Alignment& a, const Alignment& b) { return a.energy < b.energy; });
	const double farthestAlike = kFarthestAlike * std::sqrt(fixedSpread);
	double best = std::numeric_limits<double>::infinity();
	double bestFarthest = 0.0;
	std::vector<Alignment> fitting;
	const auto addFitting = [&](const Alignment& a) {
		if (!(a.energy <= fitTolerance(best)) || !(a.farthest <= bestFarthest + farthestAlike))
			return false;
		for (const Alignment& f : fitting)
			if (turnApart(a.pose, f.pose, open) < kSamePose)
				return false;
		fitting.push_back(a);
		return true;
	};
	// Of the poses found, the ones that fit as well as the best, best first, one of each.
	const auto collectFitting = [&] {
		std::stable_sort(found.begin(), found.end(), [](const Alignment& a, const Alignment& b) { return a.energy < b.energy; });
		best = found.front().energy;
		bestFarthest = found.front().farthest;
		fitting.clear();
		for (const Alignment& a : found)
			addFitting(a);
	};
	const auto turnOf = [&](const Eigen::Matrix4d& pose) { return turnAngle(rotationOf(pose), open); };
	const auto byTurn = [&](const Alignment& a, const Alignment& b) { return turnOf(a.pose) < turnOf(b.pose); };
	// The nearest few starts are aligned. Where none of the poses found then fits to what aligning
	// leaves, the rest are aligned as well until one does: where any axes would do (a cube, a
	// near-round ellipsoid), a dent or a knob may leave the nearest starts all out of its place.
	constexpr std::size_t kMostProbes = 8;
	const auto oneFitsExactly = [&] { return std::any_of(found.begin(), found.end(), [&](const Alignment& a) { return a.energy <= fitsAsWellWithin(0.0, std::sqrt(fixedSpread)); }); };
	for (std::size_t k = 0; k < probes.size() && (k < kMostProbes || !oneFitsExactly()); ++k)
	{
		// Once the fitting poses differ by all of a cube's turns, no start can find another: no
		// shape that turns onto itself in finitely many ways has those and more.
		if (first.energy <= fitTolerance(0.0))
		{
			collectFitting();
			if (isCubesTurns(turnsBetween(fitting, open), open))
				break;
		}
		// Where any axes would do, the starts are many and mostly far: each goes its steps on the
		// eighth of the samples, and then on the fifth only from where those end.
		const Alignment start = candidates.anyAxes ? alignSimilarity(work, coarseFixed, coarseMoving, probes[k].pose, firstSteps, open) : probes[k];
		found.push_back(alignSimilarity(work, roughFixed, roughMoving, start.pose, firstSteps, open, found));
	}
	if (!firstFits || !oneFitsExactly())
	{
		const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> fixedAxes(fixedMoments);
		const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> movingAxes(movingMoments);
		Eigen::Matrix3d fixedBasis = fixedAxes.eigenvectors();
		if (fixedBasis.determinant() * movingAxes.eigenvectors().determinant() < 0.0)
			fixedBasis.col(0) = -fixedBasis.col(0);
		for (const Eigen::Vector3d& signs : {Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(1, -1, -1), Eigen::Vector3d(-1, 1, -1), Eigen::Vector3d(-1, -1, 1)})
		{
			const Eigen::Matrix3d rotation = fixedBasis * signs.asDiagonal() * movingAxes.eigenvectors().transpose();
			found.push_back(alignSimilarity(work, roughFixed, roughMoving, startFrom(rotation), firstSteps, open, found));
		}
	}

	// Surfaces of revolution show their axes exactly, however alike their moments (a dome about as
	// wide as tall): the turns that carry the one axis onto the other, either way, are starts too.
	if (open.fixed.size() == 1 && open.moving.size() == 1 && !oneFitsExactly())
		for (const double way : {1.0, -1.0})
		{
			const Eigen::Matrix3d rotation = Eigen::Quaterniond::FromTwoVectors(open.moving.front(), way * open.fixed.front()).toRotationMatrix();
			found.push_back(alignSimilarity(work, roughFixed, roughMoving, startFrom(rotation), firstSteps, open, found));
		}

	// Where any axes would do and no pose found fits to what aligning leaves, the starts the
	// principal axes gave were not the shape's turns: a dent of a few millimetres on a cube sets its
	// principal axes anywhere. The poses found, each the cube's faces on the other's with the dent
	// out of place, differ by about its turns: the turns between them, and what they combine to,
	// carry the best onto the others, and the nearest of those are aligned.
	if (candidates.anyAxes && !oneFitsExactly())
	{
		std::stable_sort(found.begin(), found.end(), [](const Alignment& a, const Alignment& b) { return a.energy < b.energy; });
		const Eigen::Matrix4d anchor = found.front().pose;
		std::vector<Alignment> turned;
		for (const Eigen::Matrix4d& t : turnsBetween(found, open))
		{
			const Eigen::Matrix4d pose = t * anchor;
			if (std::none_of(found.begin(), found.end(), [&](const Alignment& f) { return turnApart(pose, f.pose, open) < kSamePose; }))
				turned.push_back(alignSimilarity(work, roughFixed, roughMoving, pose, 0, open));
		}
		std::sort(turned.begin(), turned.end(), [](const Alignment& a, const Alignment& b) { return a.energy < b.energy; });
		for (std::size_t k = 0; k < turned.size() && k < 3 && !oneFitsExactly(); ++k)
			found.push_back(alignSimilarity(work, roughFixed, roughMoving, turned[k].pose, firstSteps, open, found));
	}
	collectFitting();
	// The turns the fitting poses differ by, and what they combine to (a cube has 24), each giving
	// a pose from the best fitting one.
	if (fitting.size() > 1)
	{
		const Eigen::Matrix4d anchor = fitting.front().pose;
		std::vector<Eigen::Matrix4d> untried;
		for (const Eigen::Matrix4d& t : turnsBetween(fitting, open))
		{
			const Eigen::Matrix4d pose = t * anchor;
			if (std::none_of(fitting.begin(), fitting.end(), [&](const Alignment& f) { return turnApart(pose, f.pose, open) < kSamePose; }))
				untried.push_back(pose);
		}
		// Every one is measured as it stands, not only those turned less: where a small feature
		// alone tells the turns of a base apart (a knob on a cube), the starts may all have left it
		// out of place, each pose fitting as well as the others, and the one that puts it right is
		// among those the turns give. The poses that fit as well as the best are then taken anew.
		const std::size_t before = found.size();
		for (const Eigen::Matrix4d& pose : untried)
			found.push_back(alignSimilarity(work, roughFixed, roughMoving, pose, 0, open));
		if (found.size() > before)
			collectFitting();
	}
	std::stable_sort(fitting.begin(), fitting.end(), byTurn);
	if (fitting.size() < 2 || turnAngle(rotationOf(fitting[1].pose), open) - turnAngle(rotationOf(fitting[0].pose), open) >= kAsNear)
	{
		out.alignment = alignSimilarity(work, fixed, moving, fitting.empty() ? first.pose : fitting.front().pose, iterations, open);
		// A few steps on a fifth of the samples may leave the start that puts a small feature in its
		// place (a dent on the rim of a flat ellipsoid of revolution, whose half turn about the dent
		// carries all else onto itself) further from its fit than one that leaves the feature a few
		// tenths of a millimetre off, so that only the latter is taken as fitting. Where the pose
		// kept, aligned to the end, still leaves the surfaces apart by more than aligning a copy
		// does, the next best of the other poses found are aligned to the end as well, and one that
		// fits far better is kept.
		if (!(out.alignment.energy <= fitsAsWellWithin(0.0, std::sqrt(fixedSpread))))
		{
			std::size_t tried = 0;
			for (const Alignment& f : found)
			{
				if (tried == kMostRunnersUp)
					break;
				if (turnApart(f.pose, out.alignment.pose, open) < kSamePose ||
					std::any_of(fitting.begin(), fitting.end(), [&](const Alignment& a) { return turnApart(f.pose, a.pose, open) < kSamePose; }))
					continue;
				++tried;
				const Alignment aligned = alignSimilarity(work, fixed, moving, f.pose, iterations, open);
				if (aligned.pose.allFinite() && aligned.energy < kFarBetterFit * out.alignment.energy && turnApart(aligned.pose, out.alignment.pose, open) >= kSamePose)
				{
					out.alignment = aligned;
					return out;
				}
			}
		}
		// The poses were weighed after a few steps on a fifth of the samples, where the one that
		// puts a small feature in its place (a dent of a few tenths of a millimetre on a long bone)
		// may not yet fit much better than one that leaves it at the far end. The one that fitted
		// best there is aligned to the end as well, and where the one turned least then fits worse,
		// its farthest sample further off than the meshing, the two poses' own rest and what
		// aligning to the end leaves allow (never more than kFarthestAlike), the best is kept, and
		// no other named.
		if (fitting.size() >= 2)
		{
			const Alignment& roughBest = *std::min_element(fitting.begin(), fitting.end(), [](const Alignment& a, const Alignment& b) { return a.energy < b.energy; });
			if (turnApart(roughBest.pose, fitting.front().pose, open) >= kSamePose)
			{
				const Alignment aligned = alignSimilarity(work, fixed, moving, roughBest.pose, iterations, open);
				// How far the meshing alone may leave a sample off the other surface, root mean square over
				// either surface, as samplesLandOnSurface allows it.
				double meshing = 0.0;
				for (const SurfaceSamples* samples : {&fixed.samples, &moving.samples})
				{
					double squared = 0.0;
					for (std::size_t i = 0; i < samples->points.size(); ++i)
						squared += samples->weights[i] * samples->deviations[i] * samples->deviations[i];
					meshing = std::max(meshing, kMeshingDepths * std::sqrt(squared / samples->totalWeight));
				}
				const double rest = std::sqrt(std::max({aligned.energy, out.alignment.energy, 0.0}));
				const double slack = std::min(farthestAlike, meshing + 3.0 * rest + kAlignedRest * std::sqrt(fixedSpread));
				if (aligned.energy < out.alignment.energy && !(out.alignment.energy <= fitTolerance(aligned.energy) && out.alignment.farthest <= aligned.farthest + slack))
				{
					out.alignment = aligned;
					return out;
				}
			}
		}
		// The nearest other pose, aligned to the end: when it fits as well, the shape matches itself
		// after a turn, and which of the two the structure came from its surface cannot say, however
		// far apart they are. Where the shape matches itself exactly, the turn between the two
		// carries the pose kept to it as it is; only where that does not fit is it aligned anew.
		if (fitting.size() >= 2)
		{
			const auto fitsAlike = [&](const Alignment& other) {
				return other.energy <= fitTolerance(out.alignment.energy) && turnApart(other.pose, out.alignment.pose, open) >= kSamePose &&
					other.farthest <= out.alignment.farthest + farthestAlike;
			};
			const Eigen::Matrix4d turn = fitting[1].pose * fitting[0].pose.inverse();
			Alignment other = alignSimilarity(work, fixed, moving, turn * out.alignment.pose, 0, open);
			if (!fitsAlike(other))
				other = alignSimilarity(work, fixed, moving, fitting[1].pose, iterations, open);
			if (fitsAlike(other))
				out.equallyFitting = other;
		}
		return out;
	}
	// Poses about as near the start: each is aligned to the end on all the samples before they are
	// weighed again, since a few steps on a fifth of them may leave the right one short of its
	// place where only a small feature fixes it.
	const double reach = turnAngle(rotationOf(fitting[0].pose), open) + kAsNear;
	std::vector<Alignment> aboutAsNear;
	for (const Alignment& f : fitting)
		if (turnAngle(rotationOf(f.pose), open) < reach)
			aboutAsNear.push_back(alignSimilarity(work, fixed, moving, f.pose, iterations, open));
	best = std::numeric_limits<double>::infinity();
	for (const Alignment& a : aboutAsNear)
		best = std::min(best, a.energy);
	std::sort(aboutAsNear.begin(), aboutAsNear.end(), [](const Alignment& a, const Alignment& b) { return a.energy < b.energy; });
	if (!aboutAsNear.empty())
		bestFarthest = aboutAsNear.front().farthest;
	fitting.clear();
	for (const Alignment& a : aboutAsNear)
		addFitting(a);
	std::stable_sort(fitting.begin(), fitting.end(), byTurn);
	if (fitting.size() > 1)
	{
		if (turnAngle(rotationOf(fitting[1].pose), open) - turnAngle(rotationOf(fitting[0].pose), open) < kAsNear)
			out.equallyFitting = fitting[1];
	}
	out.alignment = fitting.front();
	return out;
}


// A surface's own turns are told by every sample landing on the surface within what the meshing
// can place it and this share of the surface's radius: far below a feature that tells two poses
// apart (a bump of half a millimetre on a body of 12 mm is 4 % of it), above what aligning the
// surface onto itself leaves of a turn that carries it onto itself exactly.
constexpr double kOwnTurnRounding = 1e-5;
// A candidate turn whose first few samples land this near the surface (a share of its radius) is
// aligned onto the surface, and then judged. A half turn about an axis a few degrees off the
// shape's own lands its points off by about twice that angle (in radians) times their reach: where
// the moments are nearly alike (a cube with a dent) the axes they give lie a few degrees off, and
// the half turn of a cube of 7.5 mm about its dent's axis, taken 2.9 degrees off, landed 0.075 of
// the radius off and was never aligned, so that the twin pose it gives was kept without a word.
// This takes axes some 4 degrees off.
constexpr double kOwnTurnNear = 0.15;
constexpr std::size_t kOwnTurnRefined = 8;

// A stride across the samples that visits every one of them, far apart from one to the next.
std::size_t strideAcross(std::size_t count)
{
	std::size_t stride = 7919;
	while (count > 0 && std::gcd(count, stride) != 1)
		stride += 2;
	return stride;
}

// Whether `rotation` about the surface's centroid carries the surface onto itself.
bool carriesOntoItself(const AlignedSurface& surface, const Eigen::Matrix3d& rotation)
{
	const std::size_t count = surface.samples.points.size();
	if (count == 0 || !rotation.allFinite() || !(surface.samples.spread > 0.0))
		return false;
	const double rounding = kOwnTurnRounding * std::sqrt(surface.samples.spread);
	return samplesLandOnSurface(surface, turnAbout(surface.samples.centroid, rotation), rounding, count, strideAcross(count));
}

// How far the farthest of a few samples, spread across the surface, lands from it after `rotation`
// about the centroid.
double fewLandWithin(const AlignedSurface& surface, const Eigen::Matrix3d& rotation)
{
	const SurfaceSamples& samples = surface.samples;
	const std::size_t count = samples.points.size();
	const std::size_t stride = strideAcross(count);
	const Eigen::Matrix4d turned = turnAbout(samples.centroid, rotation);
	double farthest = 0.0;
	int hint = -1;
	for (std::size_t k = 0, i = 0; k < std::min<std::size_t>(count, 24); ++k, i = (i + stride) % count)
		farthest = std::max(farthest, surface.triangles.squaredDistance(apply(turned, samples.points[i]), hint));
	return std::sqrt(farthest);
}

double rotationAngle(const Eigen::Matrix3d& rotation)
{
	return 2.0 * std::acos(std::min(1.0, std::abs(Eigen::Quaterniond(rotation).w())));
}

// The turns (rotations about its centroid) that carry a surface onto itself, no turn first, each
// judged on every sample. The candidates: the turns by whole n-ths of a turn (n up to 12) about the
// axes of its second moments and of how turns move it, its half turns about them and a cube's turns
// of them, and `hints` (turns the alignment found poses to differ by); those that land near but
// not on the surface are aligned onto it first, since an axis the moments give is exact only where
// the samples hold the symmetry exactly. What the turns found combine to is added.
std::vector<Eigen::Matrix3d> ownTurns(Workspace& work, const AlignedSurface& surface, const AlignedSurface& rough, const std::vector<Eigen::Matrix3d>& hints)
{
	std::vector<Eigen::Matrix3d> turns{Eigen::Matrix3d::Identity()};
	const SurfaceSamples& samples = surface.samples;
	if (samples.points.empty() || !(samples.spread > 0.0) || !samples.turnMotion.allFinite())
		return turns;
	const double radius = std::sqrt(samples.spread);
	const auto known = [&](const Eigen::Matrix3d& r) {
		return std::any_of(turns.begin(), turns.end(), [&](const Eigen::Matrix3d& u) { return rotationAngle(r * u.transpose()) < kSamePose; });
	};
	std::vector<Eigen::Matrix3d> candidates(hints);
	const Eigen::Matrix3d bases[] = {Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(samples.turnMotion).eigenvectors(),
		Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(moments(samples).second).eigenvectors()};
	for (const Eigen::Matrix3d& axes : bases)
	{
		if (!axes.allFinite())
			continue;
		for (int a = 0; a < 3; ++a)
			for (int n = 2; n <= 12; ++n)
				for (int k = 1; k < n; ++k)
					if (std::gcd(k, n) == 1)
						candidates.push_back(Eigen::AngleAxisd(2.0 * M_PI * k / n, axes.col(a).normalized()).toRotationMatrix());
		for (int first = 0; first < 3; ++first)
			for (int second = 0; second < 3; ++second)
				for (int signs = 0; signs < 4 && second != first; ++signs)
				{
					Eigen::Matrix3d permutation = Eigen::Matrix3d::Zero();
					permutation(first, 0) = (signs & 1) ? -1.0 : 1.0;
					permutation(second, 1) = (signs & 2) ? -1.0 : 1.0;
					permutation.col(2) = permutation.col(0).cross(permutation.col(1));
					candidates.push_back(axes * permutation * axes.transpose());
				}
	}
	// Where two principal moments are alike, the axes in their plane are any the sampling leaves
	// (a square plate, a square prism) or lie a few degrees off the shape's own (a plate a hair from
	// square): a half turn about them carries the surface far off itself, and the shape's half
	// turns across the third axis were never tried. Those across it are weighed every degree, by
	// the mean squared distance at which many samples land (a plate's wide faces land on themselves
	// after any of them, and only its rim tells them apart); the four that land nearest, 10 degrees
	// apart at least, are weighed again every twentieth of a degree within a degree of their place,
	// and are candidates too, aligned below where they land near but not on the surface. The turns
	// about the third axis they combine with give the rest.
	{
		const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> principal(moments(samples).second);
		const Eigen::Vector3d lambda = principal.eigenvalues();
		const auto alike = [&](int a, int b) { return std::abs(lambda[a] - lambda[b]) <= kAlikeMoments * std::max(lambda[a], lambda[b]); };
		if (principal.info() == Eigen::Success && alike(0, 1) != alike(1, 2))
		{
			const int distinct = alike(0, 1) ? 2 : 0;
			const Eigen::Vector3d axis = principal.eigenvectors().col(distinct).normalized();
			const Eigen::Vector3d across = principal.eigenvectors().col((distinct + 1) % 3).normalized();
			const std::size_t count = samples.points.size(), stride = strideAcross(count), tried = std::min<std::size_t>(count, 256);
			const auto halfTurnAt = [&](double degrees) { return Eigen::AngleAxisd(M_PI, Eigen::AngleAxisd(degrees * M_PI / 180.0, axis) * across).toRotationMatrix(); };
			const auto landing = [&](double degrees) {
				const Eigen::Matrix4d turned = turnAbout(samples.centroid, halfTurnAt(degrees));
				double squared = 0.0;
				int hint = -1;
				for (std::size_t j = 0, i = 0; j < tried; ++j, i = (i + stride) % count)
					squared += surface.triangles.squaredDistance(apply(turned, samples.points[i]), hint);
				return squared;
			};
			std::vector<std::pair<double, double>> byDegree;
			for (int k = 0; k < 180; ++k)
				byDegree.emplace_back(landing(k), k);
			std::stable_sort(byDegree.begin(), byDegree.end());
			std::vector<double> kept;
			for (const std::pair<double, double>& entry : byDegree)
			{
				const double degrees = entry.second;
				if (kept.size() < 4 && std::none_of(kept.begin(), kept.end(), [&](double e) { return std::abs(std::remainder(degrees - e, 180.0)) < 10.0; }))
					kept.push_back(degrees);
			}
			for (const double degrees : kept)
			{
				std::pair<double, double> best{std::numeric_limits<double>::infinity(), degrees};
				for (int step = -20; step <= 20; ++step)
					best = std::min(best, std::make_pair(landing(degrees + 0.05 * step), degrees + 0.05 * step));
				candidates.push_back(halfTurnAt(best.second));
			}
		}
	}
	std::vector<std::pair<double, Eigen::Matrix3d>> near;
	for (const Eigen::Matrix3d& r : candidates)
	{
		if (!r.allFinite() || known(r))
			continue;
		if (carriesOntoItself(surface, r))
			turns.push_back(r);
		else if (const double within = fewLandWithin(surface, r); within <= kOwnTurnNear * radius)
			near.emplace_back(within, r);
	}
	std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
	const OpenTurns none;
	// How far the meshing may place the samples, root mean square, as samplesLandOnSurface allows.
	double meshing = 0.0;
	for (std::size_t i = 0; i < samples.points.size(); ++i)
		meshing += samples.weights[i] * samples.deviations[i] * samples.deviations[i];
	meshing = kMeshingDepths * std::sqrt(meshing / samples.totalWeight) + kOwnTurnRounding * radius;
	// The candidates repeat (an axis of the moments is often one of how turns move the surface, the
	// half turns across an axis are weighed near each other): one within kSamePose of a candidate
	// aligned already is not aligned again, so that the refinements go to turns apart.
	std::vector<Eigen::Matrix3d> refinedFrom;
	for (const std::pair<double, Eigen::Matrix3d>& entry : near)
	{
		const Eigen::Matrix3d& r = entry.second;
		if (refinedFrom.size() >= kOwnTurnRefined)
			break;
		if (known(r) || std::any_of(refinedFrom.begin(), refinedFrom.end(), [&](const Eigen::Matrix3d& u) { return rotationAngle(r * u.transpose()) < kSamePose; }))
			continue;
		refinedFrom.push_back(r);
		// A turn onto itself fits on a fifth of the samples as on all of them, within the meshing.
		const Alignment aligned = alignSimilarity(work, rough, rough, turnAbout(samples.centroid, r), 25, none);
		const Eigen::Matrix3d turn = rotationOf(aligned.pose);
		if (aligned.energy <= meshing * meshing && !known(turn) && carriesOntoItself(surface, turn))
			turns.push_back(turn);
	}
	for (std::size_t i = 1; i < turns.size() && turns.size() < kMostTurns; ++i)
		for (std::size_t j = 1; j <= i && turns.size() < kMostTurns; ++j)
			for (const Eigen::Matrix3d& r : {Eigen::Matrix3d(turns[i] * turns[j]), Eigen::Matrix3d(turns[j] * turns[i])})
				if (!known(r) && carriesOntoItself(surface, r))
					turns.push_back(r);
	return turns;
}

// A spot where a near-round surface stands out of its sphere (a knob, a bump) or sinks into it (a
// dent): the direction of its middle from the sphere's centre, which way it goes, and how much it
// holds (its area times its height).
struct SphereSpot
{
	Eigen::Vector3d direction = Eigen::Vector3d::Zero();
	bool out = true;
	double amount = 0.0;
};

// A surface seen as a sphere with spots on it: the sphere's centre and radius, and its spots,
// largest first. None where the surface is not near round: a sphere fits most of it (kRoundShare of
// its area) only within what the meshing can place it and a share of its radius (kRoundWithin).
struct SphereWithSpots
{
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	double radius = 0.0;
	std::vector<SphereSpot> spots;
};

constexpr double kRoundShare = 0.8;
constexpr double kRoundWithin = 2e-3;
// At most this many spots are kept, the largest.
constexpr std::size_t kMostSpots = 6;

std::optional<SphereWithSpots> sphereWithSpots(const SurfaceSamples& samples)
{
	const std::size_t n = samples.points.size();
	if (n < 16 || !(samples.spread > 0.0))
		return std::nullopt;
	SphereWithSpots out;
	out.centre = samples.centroid;
	out.radius = std::sqrt(samples.spread);
	// How far each sample may lie off the sphere and still be on it: what the meshing can place it
	// and a share of the radius.
	const auto within = [&](std::size_t i) { return kMeshingDepths * samples.deviations[i] + kRoundWithin * out.radius; };
	std::vector<double> off(n);
	const auto measureOff = [&] {
		for (std::size_t i = 0; i < n; ++i)
			off[i] = (samples.points[i] - out.centre).norm() - out.radius;
	};
	measureOff();
	// The sphere through the samples on it, by least squares (|p|^2 = 2 c.p + r^2 - |c|^2, linear in
	// c and the last term), three times: the spots, first taken in, are then left out.
	for (int round = 0; round < 3; ++round)
	{
		Eigen::Matrix4d normal = Eigen::Matrix4d::Zero();
		Eigen::Vector4d right = Eigen::Vector4d::Zero();
		// The first round takes every sample; the later ones those within a tenth of the radius, then
		// those on the sphere.
		for (std::size_t i = 0; i < n; ++i)
		{
			if (round == 1 && !(std::abs(off[i]) <= 0.1 * out.radius))
				continue;
			if (round == 2 && !(std::abs(off[i]) <= within(i) + 0.02 * out.radius))
				continue;
			const Eigen::Vector3d p = samples.points[i] - samples.centroid;
			const Eigen::Vector4d row(2.0 * p.x(), 2.0 * p.y(), 2.0 * p.z(), 1.0);
			normal += samples.weights[i] * row * row.transpose();
			right += samples.weights[i] * row * p.squaredNorm();
		}
		const Eigen::Vector4d x = normal.ldlt().solve(right);
		const Eigen::Vector3d c = x.head<3>();
		const double squared = x[3] + c.squaredNorm();
		if (!x.allFinite() || !(squared > 0.0))
			return std::nullopt;
		out.centre = samples.centroid + c;
		out.radius = std::sqrt(squared);
		measureOff();
	}
	double onSphere = 0.0;
	for (std::size_t i = 0; i < n; ++i)
		if (std::abs(off[i]) <= within(i))
			onSphere += samples.weights[i];
	if (!(onSphere >= kRoundShare * samples.totalWeight))
		return std::nullopt;
	// The samples off the sphere, farthest first, each joined to the spot of the nearest farther one
	// of its side within a few samples' spacing.
	std::vector<std::size_t> offSphere;
	for (std::size_t i = 0; i < n; ++i)
		if (std::abs(off[i]) > 2.0 * within(i))
			offSphere.push_back(i);
	std::sort(offSphere.begin(), offSphere.end(), [&](std::size_t a, std::size_t b) { return std::abs(off[a]) > std::abs(off[b]); });
	const double link = 3.0 * std::sqrt(samples.totalWeight / static_cast<double>(n));
	std::vector<int> spotOf(offSphere.size(), -1);
	std::vector<Eigen::Vector3d> sums;
	std::vector<SphereSpot> spots;
	for (std::size_t k = 0; k < offSphere.size(); ++k)
	{
		const std::size_t i = offSphere[k];
		double nearest = link;
		for (std::size_t j = 0; j < k; ++j)
		{
			const std::size_t other = offSphere[j];
			const double apart = (samples.points[i] - samples.points[other]).norm();
			if ((off[i] > 0.0) == (off[other] > 0.0) && apart < nearest)
			{
				nearest = apart;
				spotOf[k] = spotOf[j];
			}
		}
		if (spotOf[k] < 0)
		{
			spotOf[k] = static_cast<int>(spots.size());
			spots.emplace_back();
			spots.back().out = off[i] > 0.0;
			sums.push_back(Eigen::Vector3d::Zero());
		}
		const std::size_t s = static_cast<std::size_t>(spotOf[k]);
		const double amount = samples.weights[i] * std::abs(off[i]);
		spots[s].amount += amount;
		sums[s] += amount * (samples.points[i] - out.centre).normalized();
	}
	for (std::size_t s = 0; s < spots.size(); ++s)
		spots[s].direction = sums[s].normalized();
	std::sort(spots.begin(), spots.end(), [](const SphereSpot& a, const SphereSpot& b) { return a.amount > b.amount; });
	// A spot of less than a tenth of the largest is the rounding of a larger one's edge, or
	// meshing, not a feature that places the turn.
	while (!spots.empty() && (spots.size() > kMostSpots || spots.back().amount < 0.1 * spots.front().amount || !spots.back().direction.allFinite()))
		spots.pop_back();
	out.spots = std::move(spots);
	return out;
}

// The turns (world to world) that carry the moving surface's spots onto the fixed one's, where both
// are near round: each pair of spots alike (of one side, and holding about as much, the scale
// between the spheres taken out) gives the turn that carries one onto the other; a second such pair
// at the same angle apart fixes the turn about their direction, else it is tried every kSpotSpin:
// finer than the hollows a sphere's facets leave about the spot's axis, which held an oval bump of
// a millimetre on a ball of 15 mm 6 degrees off its place from starts 15 degrees apart.
constexpr double kSpotSpin = 3.0 * M_PI / 180.0;
constexpr double kSpotAngle = 15.0 * M_PI / 180.0;

std::vector<Eigen::Matrix3d> turnsMatchingSpots(const SphereWithSpots& fixed, const SphereWithSpots& moving)
{
	std::vector<Eigen::Matrix3d> turns;
	const double scale = fixed.radius / moving.radius;
	const auto alike = [&](const SphereSpot& f, const SphereSpot& m) {
		const double ratio = f.amount / (m.amount * scale * scale * scale);
		return f.out == m.out && ratio > 1.0 / 3.0 && ratio < 3.0;
	};
	// The frame of two directions: the first, the second's part at right angles to it, their cross.
	const auto frame = [](const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
		Eigen::Matrix3d m;
		m.col(0) = a.normalized();
		m.col(1) = (b - b.dot(m.col(0)) * m.col(0)).normalized();
		m.col(2) = m.col(0).cross(m.col(1));
		return m;
	};
	for (std::size_t a = 0; a < fixed.spots.size(); ++a)
		for (std::size_t b = 0; b < moving.spots.size(); ++b)
		{
			const SphereSpot& f = fixed.spots[a];
			const SphereSpot& m = moving.spots[b];
			if (!alike(f, m))
				continue;
			bool paired = false;
			for (std::size_t a2 = 0; a2 < fixed.spots.size(); ++a2)
				for (std::size_t b2 = 0; b2 < moving.spots.size(); ++b2)
				{
					const SphereSpot& f2 = fixed.spots[a2];
					const SphereSpot& m2 = moving.spots[b2];
					if (a2 == a || b2 == b || !alike(f2, m2))
						continue;
					const double fixedAngle = std::acos(std::clamp(f.direction.dot(f2.direction), -1.0, 1.0));
					const double movingAngle = std::acos(std::clamp(m.direction.dot(m2.direction), -1.0, 1.0));
					// Spots on one line through the centre fix no turn about it.
					if (std::abs(fixedAngle - movingAngle) > kSpotAngle || std::sin(fixedAngle) < std::sin(kSpotAngle))
						continue;
					const Eigen::Matrix3d turn = frame(f.direction, f2.direction) * frame(m.direction, m2.direction).transpose();
					if (turn.allFinite())
					{
						turns.push_back(turn);
						paired = true;
					}
				}
			if (paired)
				continue;
			const Eigen::Matrix3d onto = Eigen::Quaterniond::FromTwoVectors(m.direction, f.direction).toRotationMatrix();
			for (int k = 0; k * kSpotSpin < 2.0 * M_PI - 1e-9; ++k)
				turns.push_back(Eigen::AngleAxisd(k * kSpotSpin, f.direction).toRotationMatrix() * onto);
		}
	return turns;
}

// Where both surfaces are near round and only their spots fix the turn (a knob of a few tenths of a
// millimetre on a ball), the search's starts, a sphere's principal axes being any, leave the spots
// where they fall, and the surfaces then fit as well however far off the turn is but for them: each
// turn that carries the moving surface's spots onto the fixed one's is weighed from the spheres'
// centres, the few best are aligned, and the best of those is kept where it fits better than the
// pose found. Where the turn kept is then about an open axis, a half turn across it that carries the
// surface onto itself gives the pose named with it.
void placeBySpots(Workspace& work, const AlignedSurface& fixed, const AlignedSurface& moving, const AlignedSurface& roughFixed, const AlignedSurface& roughMoving,
	SurfaceAlignment& out)
{
	if (out.open.every())
		return;
	const std::optional<SphereWithSpots> fixedRound = sphereWithSpots(fixed.samples);
	if (!fixedRound || fixedRound->spots.empty())
		return;
	const std::optional<SphereWithSpots> movingRound = sphereWithSpots(moving.samples);
	if (!movingRound || movingRound->spots.empty() || !(movingRound->radius > 0.0))
		return;
	const double scale = fixedRound->radius / movingRound->radius;
	std::vector<Alignment> starts;
	for (const Eigen::Matrix3d& turn : turnsMatchingSpots(*fixedRound, *movingRound))
	{
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose.topLeftCorner<3, 3>() = scale * turn;
		pose.topRightCorner<3, 1>() = fixedRound->centre - scale * turn * movingRound->centre;
		starts.push_back(alignSimilarity(work, roughFixed, roughMoving, pose, 0, out.open));
	}
	std::stable_sort(starts.begin(), starts.end(), [](const Alignment& a, const Alignment& b) { return a.energy < b.energy; });
	constexpr std::size_t kMostSpotStarts = 3;
	std::optional<Alignment> best;
	for (std::size_t k = 0; k < starts.size() && k < kMostSpotStarts; ++k)
	{
		const Alignment roughly = alignSimilarity(work, roughFixed, roughMoving, starts[k].pose, 25, out.open);
		const Alignment aligned = alignSimilarity(work, fixed, moving, roughly.pose, 100, out.open);
		if (aligned.pose.allFinite() && (!best || aligned.energy < best->energy))
			best = aligned;
	}
	if (!best)
		return;
	const double radius = std::sqrt(fixed.samples.spread);
	const auto fitsAsWell = [&](const Alignment& a, const Alignment& b) {
		return a.energy <= fitsAsWellWithin(b.energy, radius) && a.farthest <= b.farthest + kFarthestAlike * radius;
	};
	if (!(best->energy < out.alignment.energy) || fitsAsWell(out.alignment, *best))
		return;
	out.alignment = *best;
	out.equallyFitting.reset();
	if (out.open.fixed.size() != 1)
		return;
	const Eigen::Vector3d centre = fixed.samples.centroid;
	const Eigen::Vector3d across = out.open.fixed.front().unitOrthogonal();
	if (!halfTurnsOntoItself(fixed, centre, across))
		return;
	const Alignment other = alignSimilarity(work, fixed, moving, turnAbout(centre, Eigen::AngleAxisd(M_PI, across).toRotationMatrix()) * out.alignment.pose, 0, out.open);
	if (!fitsAsWell(other, out.alignment))
		return;
	const auto turnOf = [&](const Alignment& a) { return turnAngle(rotationOf(leastOpenTurn(a.pose, out.open)), out.open); };
	if (turnOf(other) < turnOf(out.alignment))
	{
		out.equallyFitting = out.alignment;
		out.alignment = other;
	}
	else
		out.equallyFitting = other;
}

// The turns (degrees) about the axis a surface's turns move it least about from which a pose that
// leaves the surfaces apart is aligned anew, and by how much (a share of its mean squared distance)
// one of those must fit better to be kept.
constexpr double kHops[] = {-12.0, -8.0, -4.0, 4.0, 8.0, 12.0};
constexpr double kFarBetter = 0.25;

// Where both surfaces are spheres with one round feature, their vertices give each its sphere and
// its feature's axis exactly (roundFeatureOnSphere), and the pose that carries the one axis onto the
// other, centre onto centre and radius onto radius, places the moving surface exactly but for a
// turn about the axis, which nothing on the surfaces measures. The pose found, whose turn across
// the axis the feature's few triangles, meshed otherwise after a turn about it, leave off by up to
// a few tenths of a degree, is set onto it where it already carries the one axis within
// kNearFeatureAxis of the other and fits as well there. Whether it was.
constexpr double kNearFeatureAxis = 5.0 * M_PI / 180.0;

bool settleOnFeatureAxes(Workspace& work, const AlignedSurface& fixed, const AlignedSurface& moving, const RoundFeatureOnSphere& fixedFeature,
	const RoundFeatureOnSphere& movingFeature, SurfaceAlignment& out)
{
	if (fixedFeature.flips != movingFeature.flips || !(movingFeature.radius > 0.0) || !(fixedFeature.radius > 0.0) || !out.alignment.pose.allFinite())
		return false;
	const Eigen::Matrix3d found = rotationOf(out.alignment.pose);
	const Eigen::Vector3d carried = found * movingFeature.axis;
	// A feature that stands on one side is carried onto the other's side; one alike either side of
	// the middle onto either.
	const Eigen::Vector3d onto = fixedFeature.flips && carried.dot(fixedFeature.axis) < 0.0 ? Eigen::Vector3d(-fixedFeature.axis) : fixedFeature.axis;
	if (!(carried.dot(onto) >= std::cos(kNearFeatureAxis)))
		return false;
	const double scale = fixedFeature.radius / movingFeature.radius;
	const Eigen::Matrix3d rotation = Eigen::Quaterniond::FromTwoVectors(carried, onto).toRotationMatrix() * found;
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.topLeftCorner<3, 3>() = scale * rotation;
	pose.topRightCorner<3, 1>() = fixedFeature.centre - scale * rotation * movingFeature.centre;
	// Where the samples left the turn about the axis open, it is left open about the exact axes;
	// where they did not, the turn the search found about it is kept: where the feature's triangles
	// fixed it, the copy then lies on the fixed mesh triangle for triangle, and the demons, which
	// see a large feature's triangles, have nothing to do.
	OpenTurns open = out.open;
	if (!open.fixed.empty() || !open.moving.empty())
	{
		open.fixed = {fixedFeature.axis};
		open.moving = {movingFeature.axis};
		open.fixedCentre = fixedFeature.centre;
		open.movingCentre = movingFeature.centre;
	}
	const Alignment settled = alignSimilarity(work, fixed, moving, pose, 0, open);
	const double distance = 1.05 * std::sqrt(out.alignment.energy) + 1e-3 * std::sqrt(fixed.samples.spread);
	if (!(settled.energy <= distance * distance))
		return false;
	out.alignment = settled;
	out.open = open;
	out.equallyFitting.reset();
	return true;
}

// The similarity that brings the moving surface onto the fixed one (searchSurfaces), settled on the
// turns that carry either surface onto itself, where they are not turns about an open axis: each
// places the moving surface exactly as the pose found does, so of all the poses they give the one
// turned least from the start is kept, and the nearest other is named. The turns are the surfaces'
// own, each shown to carry every sample onto the surface, whatever the search came upon: a pose it
// missed is still found, and no pose is named that does not fit as well.
SurfaceAlignment alignSurfaces(const AlignedSurface& fixed, const AlignedSurface& moving, const std::optional<RoundFeatureOnSphere>& fixedFeature,
	const std::optional<RoundFeatureOnSphere>& movingFeature)
{
	Workspace work(fixed.samples.points.size() + moving.samples.points.size());
	SurfaceAlignment out = searchSurfaces(work, fixed, moving);
	if (!out.alignment.pose.allFinite())
		return out;
	const SurfaceSamples fewFixed = thinned(fixed.samples, 5), fewMoving = thinned(moving.samples, 5);
	const AlignedSurface roughFixed{fixed.triangles, fewFixed}, roughMoving{moving.triangles, fewMoving};
	placeBySpots(work, fixed, moving, roughFixed, roughMoving, out);
	if (fixedFeature && movingFeature && !out.open.every() && settleOnFeatureAxes(work, fixed, moving, *fixedFeature, *movingFeature, out))
		return out;
	if (!out.open.fixed.empty() || !out.open.moving.empty())
		return out;
	// A shape nearly of revolution whose turn about its axis only a small feature fixes (a bump of
	// half a millimetre on the side of an ellipsoid of revolution) shows the feature only to a
	// start that puts it within its own width of its place: the search's starts, twelfths of a
	// turn apart, may all miss it and leave it anywhere about the axis. From the pose found, the
	// turns about the axis by every 5 degrees, each also half-turned across it, are weighed as they
	// are; the few that leave the surfaces nearest are aligned, and the best pose kept.
	{
		const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> principal(moments(fixed.samples).second);
		const Eigen::Vector3d lambda = principal.eigenvalues();
		const auto alike = [&](int a, int b) { return std::abs(lambda[a] - lambda[b]) <= kAlikeMoments * std::max(lambda[a], lambda[b]); };
		if (alike(0, 1) != alike(1, 2))
		{
			const int distinct = alike(0, 1) ? 2 : 0;
			const Eigen::Vector3d axis = principal.eigenvectors().col(distinct);
			const Eigen::Vector3d across = principal.eigenvectors().col((distinct + 1) % 3);
			const Eigen::Vector3d centre = fixed.samples.centroid;
			const Alignment here = alignSimilarity(work, roughFixed, roughMoving, out.alignment.pose, 0, out.open);
			std::vector<Alignment> better;
			for (int k = 0; k < 72; ++k)
				for (const bool flip : {false, true})
				{
					if (k == 0 && !flip)
						continue;
					Eigen::Matrix3d turn = Eigen::AngleAxisd(k * M_PI / 36.0, axis).toRotationMatrix();
					if (flip)
						turn = turn * Eigen::AngleAxisd(M_PI, across).toRotationMatrix();
					const Alignment there = alignSimilarity(work, roughFixed, roughMoving, turnAbout(centre, turn) * out.alignment.pose, 0, out.open);
					if (there.farthest < here.farthest)
						better.push_back(there);
				}
			// By the farthest sample: the feature stands out of the surface further than the
			// meshing, which a turn about the axis moves off itself over all of it, and which
			// outweighs a small feature in the mean.
			std::sort(better.begin(), better.end(), [](const Alignment& a, const Alignment& b) { return a.farthest < b.farthest; });
			constexpr std::size_t kMostBetter = 3;
			for (std::size_t k = 0; k < better.size() && k < kMostBetter; ++k)
			{
				const Alignment roughly = alignSimilarity(work, roughFixed, roughMoving, better[k].pose, 25, out.open);
				const Alignment aligned = alignSimilarity(work, fixed, moving, roughly.pose, 100, out.open);
				if (aligned.pose.allFinite() && aligned.energy < out.alignment.energy && turnApart(aligned.pose, out.alignment.pose, out.open) >= kSamePose)
				{
					out.alignment = aligned;
					out.equallyFitting.reset();
				}
			}
		}
	}
	// Where only a small or near-round feature fixes a turn (an oval dent on a ball, a knob on a
	// long bone), the fit about that turn's axis may end a few degrees off, where the feature's
	// triangles, meshed otherwise there, leave a shallow hollow of their own. Where the pose found
	// leaves the surfaces apart by more than aligning a copy to the end does, starts turned from it
	// by a few degrees either way about the axis the fixed surface's turns move it least about are
	// aligned, and the best kept where it fits far better.
	{
		const double radius = std::sqrt(fixed.samples.spread);
		const double rest = kAlignedRest * radius;
		const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> turns(fixed.samples.turnMotion);
		if (out.alignment.energy > rest * rest && turns.info() == Eigen::Success)
		{
			const Eigen::Vector3d weakest = turns.eigenvectors().col(0).normalized();
			const Eigen::Vector3d centre = fixed.samples.centroid;
			std::optional<Alignment> best;
			for (const double degrees : kHops)
			{
				const Eigen::Matrix4d start = turnAbout(centre, Eigen::AngleAxisd(degrees * M_PI / 180.0, weakest).toRotationMatrix()) * out.alignment.pose;
				const Alignment roughly = alignSimilarity(work, roughFixed, roughMoving, start, 25, out.open);
				if (roughly.pose.allFinite() && (!best || roughly.energy < best->energy))
					best = roughly;
			}
			if (best)
			{
				const Alignment aligned = alignSimilarity(work, fixed, moving, best->pose, 100, out.open);
				if (aligned.pose.allFinite() && aligned.energy < kFarBetter * out.alignment.energy)
				{
					out.alignment = aligned;
					out.equallyFitting.reset();
				}
			}
		}
	}
	// The other pose the search names may be the turn between its two poses applied as it stands,
	// not aligned: where the shape matches itself exactly it lands there, but where a small feature
	// tells the two apart (a dent on a box turned by a half turn about the axis it lies off), the
	// one that puts it in place may still lie short of its fit and seem to fit no better than the
	// one that leaves it a millimetre out. It is aligned to the end before the two are weighed.
	if (out.equallyFitting)
	{
		const Alignment aligned = alignSimilarity(work, fixed, moving, out.equallyFitting->pose, 100, out.open);
		if (aligned.pose.allFinite() && aligned.energy < out.equallyFitting->energy)
			out.equallyFitting = aligned;
	}
	std::vector<Eigen::Matrix3d> fixedHints, movingHints;
	if (out.equallyFitting)
	{
		fixedHints.push_back(rotationOf(out.equallyFitting->pose * out.alignment.pose.inverse()));
		movingHints.push_back(rotationOf(out.alignment.pose.inverse() * out.equallyFitting->pose));
	}
	const std::vector<Eigen::Matrix3d> fixedTurns = ownTurns(work, fixed, roughFixed, fixedHints);
	const std::vector<Eigen::Matrix3d> movingTurns = ownTurns(work, moving, roughMoving, movingHints);
	// The search names the nearest other pose that fits within its tolerance, which lets a pose that
	// leaves a small feature a few tenths of a millimetre out of place (a dent on a long bone turned
	// end over end, a knob on a prism turned by a side) pass for one that puts it right. Whether the
	// two are alike the surfaces' own turns tell, each shown on every sample; the one of the two that
	// fits better is what the poses they give are weighed against. Where neither surface turns onto
	// itself, that one is kept, and no other is named.
	if (out.equallyFitting && out.equallyFitting->energy < out.alignment.energy)
		std::swap(out.alignment, *out.equallyFitting);
	if (fixedTurns.size() < 2 && movingTurns.size() < 2)
	{
		out.equallyFitting.reset();
		return out;
	}
	std::vector<Eigen::Matrix4d> poses;
	for (const Eigen::Matrix3d& t : fixedTurns)
		for (const Eigen::Matrix3d& u : movingTurns)
		{
			const Eigen::Matrix4d pose = turnAbout(fixed.samples.centroid, t) * out.alignment.pose * turnAbout(moving.samples.centroid, u);
			if (std::none_of(poses.begin(), poses.end(), [&](const Eigen::Matrix4d& p) { return turnApart(p, pose, out.open) < kSamePose; }))
				poses.push_back(pose);
		}
	const auto turnOf = [&](const Eigen::Matrix4d& pose) { return turnAngle(rotationOf(pose), out.open); };
	std::stable_sort(poses.begin(), poses.end(), [&](const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) { return turnOf(a) < turnOf(b); });
	// A turn that carries a mesh onto itself only within its meshing (a bump whose triangles lie
	// otherwise after the turn) gives a pose that fits as well only where the meshing hides the
	// difference: each is aligned to the end and kept by the measure the search keeps poses by.
	// The one turned least is kept, and the nearest other named.
	const double fixedRadius = std::sqrt(moments(fixed.samples).second.trace());
	const Alignment found = out.alignment;
	const auto fitsAlike = [&](const Alignment& a) {
		return a.pose.allFinite() && a.energy <= fitsAsWellWithin(found.energy, fixedRadius) && a.farthest <= found.farthest + kFarthestAlike * fixedRadius;
	};
	std::vector<Alignment> alike;
	for (const Eigen::Matrix4d& pose : poses)
	{
		const Alignment a = turnApart(pose, found.pose, out.open) < kOnItsWay ? found : alignSimilarity(work, fixed, moving, pose, 100, out.open);
		if (fitsAlike(a) && turnApart(a.pose, pose, out.open) < kSamePose)
			alike.push_back(a);
		if (alike.size() == 2)
			break;
	}
	out.equallyFitting.reset();
	if (alike.empty())
		return out;
	out.alignment = alike.front();
	if (alike.size() == 2)
		out.equallyFitting = alike[1];
	return out;
}

}

VolumeBasedMeshRegistrationAlgorithm::VolumeBasedMeshRegistrationAlgorithm()
{
	p_initMode.setType(8);
	p_initMode.setAttribute("values", "None, Centroid alignment");
}

VolumeBasedMeshRegistrationAlgorithm::~VolumeBasedMeshRegistrationAlgorithm() = default;

double VolumeBasedMeshRegistrationAlgorithm::workingBytes(double voxels)
{
	// Two distance volumes, the field, the demons' update buffer and the pyramid's copies.
	return voxels * (2.0 * sizeof(float) + 4.0 * 3.0 * sizeof(float)) * 1.3;
}

int VolumeBasedMeshRegistrationAlgorithm::initialize()
{
	m_initialized = false;
	const auto refuse = [](const std::string& message) {
		Log::error(kVolumeBasedMeshRegistrationAlgorithmCategory, message);
		return 1;
	};
	if (!m_fixed || !m_moving)
		return refuse("Both a fixed and a moving mesh are needed");
	if (m_fixed->numberOfFaces() == 0 || m_moving->numberOfFaces() == 0)
		return refuse("Meshes without faces cannot be registered");
	const double spacing = p_spacing.value();
	const double cutoff = p_distCutoff.value();
	if (!(std::isfinite(spacing) && spacing > 0.0) || !(std::isfinite(cutoff) && cutoff > 0.0))
		return refuse("Spacing and distance cut-off must be finite and positive");
	const int mode = static_cast<int>(p_initMode.value());
	if (mode != NoInitialization && mode != CentroidAlignment)
		return refuse("Unknown initialisation mode " + std::to_string(mode));

	const std::vector<Eigen::Vector3d> fixedPoints = worldVertices(*m_fixed);
	const std::vector<Eigen::Vector3d> movingPoints = worldVertices(*m_moving);
	m_alignment = Eigen::Matrix4d::Identity();
	m_alignedDistance.reset();
	m_fixedRadius.reset();
	m_meshingDepth = 0.0;
	m_thinnest = std::numeric_limits<double>::infinity();
	m_equallyFittingPoses.reset();
	if (mode == CentroidAlignment)
	{
		m_alignment.topRightCorner<3, 1>() = centroid(fixedPoints) - centroid(movingPoints);
		// Each surface's search and samples, the two surfaces side by side; what either throws
		// (out of memory) is thrown on from here, as no exception may leave a thread.
		const std::vector<Eigen::Vector3d>* points[2] = {&fixedPoints, &movingPoints};
		const std::vector<Eigen::Vector3i>* faces[2] = {&m_fixed->faces(), &m_moving->faces()};
		std::optional<Processing::TriangleDistance> searches[2];
		SurfaceSamples samples[2];
		std::exception_ptr failed[2];
#pragma omp parallel for schedule(static, 1)
		for (int k = 0; k < 2; ++k)
			try
			{
				searches[k].emplace(*points[k], *faces[k]);
				samples[k] = sampleSurface(*points[k], *faces[k]);
			}
			catch (...)
			{
				failed[k] = std::current_exception();
			}
		for (const std::exception_ptr& f : failed)
			if (f)
				std::rethrow_exception(f);
		const Processing::TriangleDistance& fixedTriangles = *searches[0];
		const Processing::TriangleDistance& movingTriangles = *searches[1];
		const SurfaceSamples& fixedSamples = samples[0];
		const SurfaceSamples& movingSamples = samples[1];
		if (fixedTriangles.size() > 0 && movingTriangles.size() > 0 && !fixedSamples.points.empty() && !movingSamples.points.empty())
		{
			const SurfaceAlignment aligned =
				alignSurfaces({fixedTriangles, fixedSamples}, {movingTriangles, movingSamples}, roundFeatureOnSphere(fixedPoints), roundFeatureOnSphere(movingPoints));
			m_alignment = leastOpenTurn(aligned.alignment.pose, aligned.open);
			m_alignedDistance = std::sqrt(aligned.alignment.energy);
			if (aligned.equallyFitting)
			{
				const Eigen::AngleAxisd kept(rotationOf(m_alignment));
				const Eigen::AngleAxisd other(rotationOf(leastOpenTurn(aligned.equallyFitting->pose, aligned.open)));
				m_equallyFittingPoses = EquallyFittingPoses{kept.angle() * 180.0 / M_PI, other.angle() * 180.0 / M_PI, kept.axis(), other.axis()};
			}
			m_fixedRadius = std::sqrt(moments(fixedSamples).second.trace());
			for (const SurfaceSamples* samples : {&fixedSamples, &movingSamples})
			{
				double squared = 0.0;
				for (std::size_t i = 0; i < samples->points.size(); ++i)
					squared += samples->weights[i] * samples->deviations[i] * samples->deviations[i];
				m_meshingDepth = std::max(m_meshingDepth, kMeshingDepths * std::sqrt(squared / samples->totalWeight));
				const double least = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(moments(*samples).second).eigenvalues()[0];
				m_thinnest = std::min(m_thinnest, 2.0 * std::sqrt(std::max(least, 0.0)));
			}
		}
		if (!m_alignment.allFinite() || !(m_alignment.topLeftCorner<3, 3>().determinant() > 0.0))
			return refuse("The alignment of the meshes failed");
	}
	Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
	Eigen::Vector3d hi = -lo;
	for (const auto& p : fixedPoints)
	{
		lo = lo.cwiseMin(p);
		hi = hi.cwiseMax(p);
	}
	for (const auto& p : movingPoints)
	{
		lo = lo.cwiseMin(apply(m_alignment, p));
		hi = hi.cwiseMax(apply(m_alignment, p));
	}
	if (!lo.allFinite() || !hi.allFinite())
		return refuse("The meshes have no finite extent");
	const double pad = cutoff + 3.0 * spacing;
	// The grid's voxel centres are kept off round coordinates: a flat face through a row of them
	// would be rasterised inside for one mesh and outside for its exact copy, a rounding apart,
	// and the distances beyond the exact band would then differ by a voxel.
	lo.array() -= pad + 0.381966 * spacing;
	hi.array() += pad;
	const Eigen::Vector3d cells = ((hi - lo) / spacing).array().ceil() + 1.0;
	const double voxels = cells.prod();
	if (!(voxels <= kMaxVoxels))
		return refuse("The registration grid of " + std::to_string(voxels) + " voxels is too large");
	if (p_memoryLimitMB.value() && workingBytes(voxels) > static_cast<double>(*p_memoryLimitMB.value()) * 1024.0 * 1024.0)
		return refuse("The registration would need " + std::to_string(static_cast<long long>(workingBytes(voxels) / 1048576.0)) + " MB, above the limit of " +
					  std::to_string(*p_memoryLimitMB.value()) + " MB");
	m_origin = lo;
	m_size = cells.cast<int>();
	m_initialized = true;
	return 0;
}

void VolumeBasedMeshRegistrationAlgorithm::compute()
{
	setStatus(Error);
	if (!m_initialized || !m_fixed || !m_moving)
	{
		Log::error(kVolumeBasedMeshRegistrationAlgorithmCategory, "The registration was not initialised");
		return;
	}
	const double spacing = p_spacing.value();
	const double cutoff = p_distCutoff.value();

	// Signed distances on the grid: pixel 0 sits at the origin.
	ImageDescriptor descriptor(PixelFloat, m_size);
	descriptor.setSpacing(Eigen::Vector3d::Constant(spacing), true);
	Eigen::Matrix4d gridToWorld = Eigen::Matrix4d::Identity();
	gridToWorld.topRightCorner<3, 1>() = m_origin + 0.5 * (m_size.cast<double>() - Eigen::Vector3d::Ones()) * spacing;
	Mesh aligned(*m_moving);
	aligned.setMatrixToWorld(m_alignment * m_moving->matrixToWorld());

	ItkRegistration::Grid grid;
	grid.spacing = spacing;
	for (int a = 0; a < 3; ++a)
	{
		grid.size[static_cast<std::size_t>(a)] = m_size[a];
		grid.origin[static_cast<std::size_t>(a)] = m_origin[a];
	}
	const std::size_t n = static_cast<std::size_t>(m_size.cast<std::int64_t>().prod());
	std::vector<std::vector<float>> volumes;
	const DistanceVolumeAlgorithm distances(nullptr);
	try
	{
		for (const Mesh* mesh : {static_cast<const Mesh*>(&aligned), m_fixed})
		{
			SharedImage image(descriptor, true);
			image.setMatrixToWorld(gridToWorld);
			std::vector<int> nearestFace;
			if (!image.mem() || !distances.computeDistance(*mesh, image, nearestFace))
			{
				Log::error(kVolumeBasedMeshRegistrationAlgorithmCategory, "The distance volume of a mesh could not be computed");
				return;
			}
			const float* source = static_cast<const float*>(image.mem()->data());
			std::vector<float> volume(n);
			for (std::size_t i = 0; i < n; ++i)
				volume[i] = source[i];
			addSmoothSurfaceOffset(*mesh, nearestFace, m_origin, m_size, spacing, volume);
			for (float& v : volume)
				v = std::clamp(v, static_cast<float>(-cutoff), static_cast<float>(cutoff));
			volumes.push_back(std::move(volume));
		}
	}
	catch (const std::bad_alloc&)
	{
		Log::error(kVolumeBasedMeshRegistrationAlgorithmCategory, "Not enough memory for the distance volumes");
		return;
	}

	// The moving mesh's volume is the demons' fixed image: the field then takes each point near
	// the moving surface to its counterpart near the fixed surface.
	std::vector<float> field;
	std::string error;
	if (!DemonsField::compute(grid, std::move(volumes[0]), std::move(volumes[1]), p_diffeomorphic.value(), field, error))
	{
		Log::error(kVolumeBasedMeshRegistrationAlgorithmCategory, "The mesh registration failed: " + error);
		return;
	}
	volumes.clear();
	// The demons work on distance volumes, which a shape as thin as a few voxels fills coarsely: on
	// a disc 40 times as wide as thick their field slides its vertices inwards along its faces and
	// draws it in by 3 %, where the alignment had laid it on the fixed surface within what the
	// meshing can tell. Where a surface is that thin (8 voxels) and the alignment leaves the
	// surfaces no further apart than their meshing, the field is not applied. (On thicker shapes it
	// takes up what the meshing leaves: a coarse sphere's scale against a fine one's.) Nor is it
	// where the alignment laid the moving surface on the fixed one to what aligning leaves (a copy
	// of the fixed mesh, moved by a similarity): there is nothing left for it to do, and what it
	// does is the rasterising's, which slid the corners of a coarse prism 0.02 mm and, where the
	// pose is then turned about an open axis, drew the vertices of a ball's small knob 0.1 mm
	// towards where the fixed mesh's triangles lie.
	const bool laidOn = m_alignedDistance && m_fixedRadius && *m_alignedDistance <= kAlignedRest * *m_fixedRadius;
	const bool useField = !laidOn && !(m_alignedDistance && *m_alignedDistance <= m_meshingDepth && m_thinnest <= 8.0 * spacing);
	const auto carry = [&](const Eigen::Vector3d& world) -> Eigen::Vector3d {
		const Eigen::Vector3d p = apply(m_alignment, world);
		return useField ? Eigen::Vector3d(p + sampleField(grid, field, p)) : p;
	};
	{
		const Eigen::Matrix4d toWorld = m_moving->matrixToWorld();
		const Eigen::Matrix4d fromWorld = toWorld.inverse();
		// Each vertex moves by the field only along the directions its surface holds it along; the
		// additional points, which no surface holds, by the whole field.
		const std::vector<Eigen::Vector3d> movingWorld = worldVertices(*m_moving);
		std::vector<Eigen::Vector3d> alignedWorld(movingWorld.size());
		for (std::size_t i = 0; i < movingWorld.size(); ++i)
			alignedWorld[i] = apply(m_alignment, movingWorld[i]);
		const std::vector<Eigen::Matrix3d> held = useField ? heldDirections(alignedWorld, m_moving->faces()) : std::vector<Eigen::Matrix3d>();
		std::vector<Eigen::Vector3d> moved;
		for (std::size_t i = 0; i < movingWorld.size(); ++i)
		{
			const Eigen::Vector3d& p = alignedWorld[i];
			const Eigen::Vector3d q = useField ? Eigen::Vector3d(p + held[i] * sampleField(grid, field, p)) : p;
			moved.push_back(fromWorld.topLeftCorner<3, 3>() * q + fromWorld.topRightCorner<3, 1>());
		}
		std::vector<Eigen::Vector3d> cloud;
		Eigen::Matrix4d cloudToWorld = Eigen::Matrix4d::Identity();
		if (additionalPointCloud)
		{
			cloudToWorld = additionalPointCloud->matrixToWorld();
			const Eigen::Matrix4d cloudFromWorld = cloudToWorld.inverse();
			for (const Eigen::Vector3d& local : additionalPointCloud->points())
			{
				const Eigen::Vector3d q = carry(cloudToWorld.topLeftCorner<3, 3>() * local + cloudToWorld.topRightCorner<3, 1>());
				cloud.push_back(cloudFromWorld.topLeftCorner<3, 3>() * q + cloudFromWorld.topRightCorner<3, 1>());
			}
		}
		for (const auto& p : moved)
			if (!p.allFinite())
			{
				Log::error(kVolumeBasedMeshRegistrationAlgorithmCategory, "The registration produced non-finite positions");
				return;
			}
		m_moving->beginUpdate();
		for (int i = 0; i < static_cast<int>(moved.size()); ++i)
			m_moving->setVertex(i, moved[static_cast<std::size_t>(i)]);
		m_moving->endUpdate();
		if (additionalPointCloud)
		{
			additionalPointCloud->beginUpdate();
			for (int i = 0; i < static_cast<int>(cloud.size()); ++i)
				additionalPointCloud->setPoint(i, cloud[static_cast<std::size_t>(i)]);
			additionalPointCloud->endUpdate();
		}
	}
	setStatus(Success);
}

std::optional<RoundFeatureOnSphere> roundFeatureOnSphere(const std::vector<Eigen::Vector3d>& vertices)
{
	const std::size_t n = vertices.size();
	if (n < 20)
		return std::nullopt;
	// The sphere through the vertices kept: |v - o|^2 = 2 c.(v - o) + k, by least squares, o their
	// mean, for what rounding leaves of it.
	const auto fitSphere = [&](const std::vector<bool>& kept, Eigen::Vector3d& centre, double& radius) {
		Eigen::Vector3d origin = Eigen::Vector3d::Zero();
		std::size_t count = 0;
		for (std::size_t i = 0; i < n; ++i)
			if (kept[i])
			{
				origin += vertices[i];
				++count;
			}
		if (count < 4)
			return false;
		origin /= static_cast<double>(count);
		Eigen::MatrixX4d a(static_cast<Eigen::Index>(count), 4);
		Eigen::VectorXd b(static_cast<Eigen::Index>(count));
		Eigen::Index row = 0;
		for (std::size_t i = 0; i < n; ++i)
			if (kept[i])
			{
				const Eigen::Vector3d v = vertices[i] - origin;
				a.row(row) = Eigen::RowVector4d(2.0 * v.x(), 2.0 * v.y(), 2.0 * v.z(), 1.0);
				b[row++] = v.squaredNorm();
			}
		const Eigen::Vector4d x = a.colPivHouseholderQr().solve(b);
		centre = origin + x.head<3>();
		radius = std::sqrt(x[3] + x.head<3>().squaredNorm());
		return x.allFinite() && radius > 0.0;
	};
	std::vector<bool> kept(n, true);
	Eigen::Vector3d centre;
	double radius = 0.0;
	std::vector<double> off(n);
	for (int round = 0; round < 8; ++round)
	{
		if (!fitSphere(kept, centre, radius))
			return std::nullopt;
		for (std::size_t i = 0; i < n; ++i)
			off[i] = std::abs((vertices[i] - centre).norm() - radius);
		// First the nearer half, a few times over (a large dent draws the first fit off), then
		// those on the sphere to rounding.
		std::vector<double> sorted(off);
		std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n / 2), sorted.end());
		const double bound = round < 6 ? sorted[n / 2] : kOnTheSurface * radius;
		for (std::size_t i = 0; i < n; ++i)
			kept[i] = off[i] <= bound;
	}
	std::vector<Eigen::Vector3d> feature;
	std::size_t onSphere = 0;
	for (std::size_t i = 0; i < n; ++i)
	{
		if (off[i] <= kOnTheSurface * radius)
			++onSphere;
		else
			feature.push_back(vertices[i] - centre);
	}
	// Most of it a sphere, and the feature drawn by more vertices than its axis and profile take
	// (two and three figures): a small one may have no more than a vertex and the ring about it.
	if (2 * onSphere < n || feature.size() < 6)
		return std::nullopt;
	// Each feature vertex at height h along the axis and distance r from it: r^2 = p0 + p1 h + p2 h^2,
	// the profile's coefficients by least squares for each axis tried; the residual, in millimetres
	// (with `mirrored`, that of each vertex taken to -h on the same profile). The heights are taken
	// from their mean, in units of their range, and r^2 from each vertex's part across the axis:
	// a feature of a few vertices spans a thin band of heights far out from the centre, where
	// powers of the heights themselves leave the fit to rounding.
	const auto residuals = [&](const Eigen::Vector3d& axis, bool mirrored = false) {
		const Eigen::Index m = static_cast<Eigen::Index>(feature.size());
		Eigen::VectorXd heights(m), squaredAcross(m);
		for (Eigen::Index i = 0; i < m; ++i)
		{
			const Eigen::Vector3d& v = feature[static_cast<std::size_t>(i)];
			heights[i] = v.dot(axis);
			squaredAcross[i] = (v - heights[i] * axis).squaredNorm();
		}
		const double middle = heights.mean();
		const double range = std::max((heights.array() - middle).abs().maxCoeff(), 1e-3 * radius);
		const auto row = [&](double h) { return Eigen::RowVector3d(1.0, (h - middle) / range, (h - middle) * (h - middle) / (range * range)); };
		Eigen::MatrixX3d a(m, 3);
		for (Eigen::Index i = 0; i < m; ++i)
			a.row(i) = row(heights[i]);
		const Eigen::Vector3d p = a.colPivHouseholderQr().solve(squaredAcross);
		Eigen::VectorXd r(m);
		for (Eigen::Index i = 0; i < m; ++i)
			r[i] = (squaredAcross[i] - row(mirrored ? -heights[i] : heights[i]).dot(p)) / (2.0 * std::max(std::sqrt(squaredAcross[i]), 1e-3 * radius));
		return r;
	};
	// From the feature's mean direction, which a round feature's vertices spread about.
	Eigen::Vector3d mean = Eigen::Vector3d::Zero();
	for (const Eigen::Vector3d& v : feature)
		mean += v.normalized();
	Eigen::Vector3d axis = mean.normalized();
	if (!axis.allFinite())
		return std::nullopt;
	const double step = 1e-7;
	Eigen::VectorXd r = residuals(axis);
	for (int iteration = 0; iteration < 30 && r.allFinite(); ++iteration)
	{
		const Eigen::Vector3d u = axis.unitOrthogonal(), w = axis.cross(u);
		Eigen::MatrixXd j(r.size(), 2);
		j.col(0) = (residuals((axis + step * u).normalized()) - r) / step;
		j.col(1) = (residuals((axis + step * w).normalized()) - r) / step;
		const Eigen::Matrix2d normal = j.transpose() * j;
		const Eigen::Vector2d change = normal.ldlt().solve(-j.transpose() * r);
		if (!change.allFinite())
			return std::nullopt;
		// Steps of at most a tenth of a radian.
		const double length = change.norm();
		const Eigen::Vector2d taken = length > 0.1 ? Eigen::Vector2d(change * 0.1 / length) : change;
		const Eigen::Vector3d next = (axis + taken.x() * u + taken.y() * w).normalized();
		const Eigen::VectorXd rNext = residuals(next);
		if (!(rNext.squaredNorm() < r.squaredNorm()))
			break;
		axis = next;
		r = rNext;
		if (taken.norm() < 1e-12)
			break;
	}
	if (!r.allFinite() || !(r.cwiseAbs().maxCoeff() <= kOnTheSurface * radius))
		return std::nullopt;
	RoundFeatureOnSphere found;
	found.centre = centre;
	found.radius = radius;
	found.axis = axis;
	const Eigen::VectorXd mirrored = residuals(axis, true);
	found.flips = mirrored.allFinite() && mirrored.cwiseAbs().maxCoeff() <= kOnTheSurface * radius;
	return found;
}


TurnsOntoItself turnsOntoItself(const std::vector<Eigen::Vector3d>& vertices, const std::vector<Eigen::Vector3i>& faces)
{
	const SurfaceSamples samples = sampleSurface(vertices, faces);
	TurnsOntoItself out;
	if (samples.points.empty())
		return out;
	const Processing::TriangleDistance triangles(vertices, faces);
	out.centre = samples.centroid;
	const AlignedSurface surface{triangles, samples};
	out.axes = openTurnsOf(surface);
	// A surface of revolution turned about its axis is one of many ways it matches itself; one
	// half turn across the axis stands for all of them (they differ by turns about the axis).
	if (out.axes.size() == 1)
		out.flips = halfTurnsOntoItself(surface, out.centre, out.axes.front().normalized().unitOrthogonal());
	return out;
}

bool turnsOntoItselfAbout(const std::vector<Eigen::Vector3d>& vertices, const std::vector<Eigen::Vector3i>& faces, const Eigen::Vector3d& axis)
{
	if (!axis.allFinite() || !(axis.norm() > 0.0))
		return false;
	const SurfaceSamples samples = sampleSurface(vertices, faces);
	if (samples.points.empty())
		return false;
	const Processing::TriangleDistance triangles(vertices, faces);
	return turnsOntoItself(AlignedSurface{triangles, samples}, samples.centroid, axis.normalized());
}

}
