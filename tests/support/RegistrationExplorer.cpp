#include "tests/support/RegistrationExplorer.h"

#include "tests/registration/RegistrationTestSupport.h"

#include "tests/support/Icosphere.h"
#include "tests/support/MeshCrossings.h"
#include "tests/support/PersistenceRegistration.h"

#include "collections/AnatomicalStructureCollection.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "model/AnatomicalStructure.h"
#include "plugin/AnatomyPluginFactory.h"
#include "plugin/RegistrationMethods.h"
#include "registration/ASCRegistration.h"
#include "registration_interfaces/ASCRegistrationMethod.h"

#include "host/core/AlgorithmFactory.h"
#include "host/core/AlignedBox.h"
#include "host/core/IoAlgorithm.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/geometry/Mesh.h"
#include "host/image/Deformation.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/ImageDescriptorWorld.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/NiftiIoAlgorithm.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace Explore {

using namespace Talvenor;

namespace {

const char* const kBody = "body";
const char* const kLabel = "label";
const char* const kSampleKey = "Talvenor.Spine.Vertebra.Body";
const double kPi = 3.14159265358979323846;

std::string format(const char* f, double v)
{
	char buffer[64];
	std::snprintf(buffer, sizeof buffer, f, v);
	return buffer;
}

// ---------------------------------------------------------------------------------------------
// Seeds

std::uint64_t splitmix(std::uint64_t x)
{
	x += 0x9e3779b97f4a7c15ull;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
	return x ^ (x >> 31);
}

struct Draw
{
	std::mt19937_64 engine;
	explicit Draw(std::uint64_t seed) : engine(seed) {}
	double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(engine); }
	int integer(int a, int b) { return std::uniform_int_distribution<int>(a, b)(engine); }
	bool chance(double p) { return uniform(0.0, 1.0) < p; }
	Eigen::Vector3d direction()
	{
		std::normal_distribution<double> n(0.0, 1.0);
		Eigen::Vector3d v(n(engine), n(engine), n(engine));
		return v.norm() > 1e-9 ? Eigen::Vector3d(v.normalized()) : Eigen::Vector3d(Eigen::Vector3d::UnitX());
	}
};

Motion drawMotion(Draw& draw)
{
	Motion m;
	const int axis = draw.integer(0, 5);
	m.axis = axis < 3 ? Eigen::Vector3d::Unit(axis) : draw.direction();
	const double band = draw.uniform(0.0, 1.0);
	m.degrees = band < 0.4 ? draw.uniform(0.0, 30.0) : band < 0.7 ? draw.uniform(30.0, 90.0) : band < 0.9 ? draw.uniform(90.0, 180.0) : 90.0 * draw.integer(0, 2);
	m.shift = draw.direction() * draw.uniform(0.0, 20.0);
	if (draw.chance(0.3))
		m.scale = std::exp(draw.uniform(std::log(0.5), std::log(2.0)));
	return m;
}

// The motions of structures packed close together, whose warp shows how the field holds them
// apart: turns of up to 20 degrees, shifts of up to 6 mm, scales within a tenth.
Motion drawSmallMotion(Draw& draw)
{
	Motion m;
	const int axis = draw.integer(0, 5);
	m.axis = axis < 3 ? Eigen::Vector3d::Unit(axis) : draw.direction();
	m.degrees = draw.uniform(0.0, 20.0);
	m.shift = draw.direction() * draw.uniform(0.0, 6.0);
	if (draw.chance(0.3))
		m.scale = draw.uniform(0.9, 1.1);
	return m;
}

// ---------------------------------------------------------------------------------------------
// Shapes

// How far a warp's field may stand from each structure's motion and still be right (see judgeWarp()).
constexpr double kWarpFieldTolerance = 0.05;

Eigen::Matrix4d translation(const Eigen::Vector3d& t)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topRightCorner<3, 1>() = t;
	return m;
}

Eigen::Matrix4d motionMatrix(const Motion& motion, const Eigen::Vector3d& centre)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = motion.scale * Eigen::AngleAxisd(motion.degrees * kPi / 180.0, motion.axis.normalized()).toRotationMatrix();
	m.topRightCorner<3, 1>() = centre + motion.shift - m.topLeftCorner<3, 3>() * centre;
	return m;
}

Eigen::Matrix3Xd applied(const Eigen::Matrix4d& m, const Eigen::Matrix3Xd& points)
{
	return (m.topLeftCorner<3, 3>() * points).colwise() + Eigen::Vector3d(m.topRightCorner<3, 1>());
}

using RegistrationTest::worldVertices;

// An icosphere mesh whose unit vertices v are placed at f(v) + centre.
template <class F>
std::unique_ptr<Mesh> shapedSphere(int subdivisions, const Eigen::Vector3d& centre, F f)
{
	auto mesh = TestSupport::icosphere(subdivisions);
	mesh->beginUpdate();
	for (int i = 0; i < mesh->numberOfVertices(); ++i)
		mesh->setVertex(i, centre + f(Eigen::Vector3d(mesh->vertex(i))));
	mesh->endUpdate();
	return mesh;
}

// A closed box of half sizes h about the centre, each face cut into n x n squares (n = 1: the 8
// corners only), faces wound outwards.
std::unique_ptr<Mesh> box(const Eigen::Vector3d& h, const Eigen::Vector3d& centre, int n)
{
	std::map<std::array<int, 3>, int> index;
	std::vector<Eigen::Vector3d> vertices;
	std::vector<Eigen::Vector3i> faces;
	const auto vertexAt = [&](const std::array<int, 3>& lattice) {
		const auto found = index.find(lattice);
		if (found != index.end())
			return found->second;
		Eigen::Vector3d p;
		for (int a = 0; a < 3; ++a)
			p[a] = centre[a] + h[a] * (2.0 * lattice[static_cast<std::size_t>(a)] / n - 1.0);
		vertices.push_back(p);
		const int i = static_cast<int>(vertices.size()) - 1;
		index.emplace(lattice, i);
		return i;
	};
	for (int axis = 0; axis < 3; ++axis)
		for (int side = 0; side < 2; ++side)
		{
			const int u = (axis + 1) % 3, v = (axis + 2) % 3;
			for (int i = 0; i < n; ++i)
				for (int j = 0; j < n; ++j)
				{
					std::array<int, 3> c00{}, c10{}, c11{}, c01{};
					for (auto* c : {&c00, &c10, &c11, &c01})
						(*c)[static_cast<std::size_t>(axis)] = side * n;
					c00[static_cast<std::size_t>(u)] = i, c00[static_cast<std::size_t>(v)] = j;
					c10[static_cast<std::size_t>(u)] = i + 1, c10[static_cast<std::size_t>(v)] = j;
					c11[static_cast<std::size_t>(u)] = i + 1, c11[static_cast<std::size_t>(v)] = j + 1;
					c01[static_cast<std::size_t>(u)] = i, c01[static_cast<std::size_t>(v)] = j + 1;
					const int a = vertexAt(c00), b = vertexAt(c10), c = vertexAt(c11), d = vertexAt(c01);
					// (u, v, axis) is right-handed: u x v points along +axis.
					if (side == 1)
					{
						faces.emplace_back(a, b, c);
						faces.emplace_back(a, c, d);
					}
					else
					{
						faces.emplace_back(a, c, b);
						faces.emplace_back(a, d, c);
					}
				}
		}
	auto mesh = std::make_unique<Mesh>();
	mesh->setGeometry(vertices, faces);
	return mesh;
}

// A closed surface of revolution about the z axis through the centre: the profile's points
// (radius, height) run from the top pole to the bottom pole, both of radius 0, and each point
// between them is turned about the axis in `segments` steps. Faces are wound outwards.
std::unique_ptr<Mesh> revolution(const std::vector<Eigen::Vector2d>& profile, int segments, const Eigen::Vector3d& centre)
{
	std::vector<Eigen::Vector3d> vertices{centre + Eigen::Vector3d(0, 0, profile.front().y())};
	const int rings = static_cast<int>(profile.size()) - 2;
	for (int k = 1; k <= rings; ++k)
		for (int j = 0; j < segments; ++j)
		{
			const double a = 2.0 * kPi * j / segments;
			const Eigen::Vector2d& p = profile[static_cast<std::size_t>(k)];
			vertices.push_back(centre + Eigen::Vector3d(p.x() * std::cos(a), p.x() * std::sin(a), p.y()));
		}
	vertices.push_back(centre + Eigen::Vector3d(0, 0, profile.back().y()));
	const int bottom = static_cast<int>(vertices.size()) - 1;
	const auto at = [segments](int ring, int j) { return 1 + (ring - 1) * segments + (j % segments); };
	std::vector<Eigen::Vector3i> faces;
	for (int j = 0; j < segments; ++j)
	{
		faces.emplace_back(0, at(1, j), at(1, j + 1));
		for (int k = 1; k < rings; ++k)
		{
			faces.emplace_back(at(k, j), at(k + 1, j), at(k + 1, j + 1));
			faces.emplace_back(at(k, j), at(k + 1, j + 1), at(k, j + 1));
		}
		faces.emplace_back(bottom, at(rings, j + 1), at(rings, j));
	}
	auto mesh = std::make_unique<Mesh>();
	mesh->setGeometry(vertices, faces);
	return mesh;
}

// The mesh with each triangle cut into four, `levels` times, its surface unchanged.
std::unique_ptr<Mesh> subdivided(const Mesh& mesh, int levels)
{
	std::vector<Eigen::Vector3d> vertices(mesh.vertices());
	std::vector<Eigen::Vector3i> faces;
	for (int f = 0; f < mesh.numberOfFaces(); ++f)
		faces.push_back(mesh.faceVertices(f));
	for (int level = 0; level < levels; ++level)
	{
		std::map<std::pair<int, int>, int> middles;
		const auto middle = [&](int a, int b) {
			const auto key = std::minmax(a, b);
			const auto found = middles.find(key);
			if (found != middles.end())
				return found->second;
			vertices.push_back(0.5 * (vertices[static_cast<std::size_t>(a)] + vertices[static_cast<std::size_t>(b)]));
			const int i = static_cast<int>(vertices.size()) - 1;
			middles.emplace(key, i);
			return i;
		};
		std::vector<Eigen::Vector3i> finer;
		for (const Eigen::Vector3i& t : faces)
		{
			const int ab = middle(t[0], t[1]), bc = middle(t[1], t[2]), ca = middle(t[2], t[0]);
			finer.emplace_back(t[0], ab, ca);
			finer.emplace_back(ab, t[1], bc);
			finer.emplace_back(ca, bc, t[2]);
			finer.emplace_back(ab, bc, ca);
		}
		faces.swap(finer);
	}
	auto out = std::make_unique<Mesh>();
	out->setGeometry(vertices, faces);
	out->setMatrixToWorld(mesh.matrixToWorld());
	return out;
}

// ---------------------------------------------------------------------------------------------
// Images

using TestSupport::Triangle;
using TestSupport::crossings;
using TestSupport::trianglesOf;

// An axis-aligned lattice over the box [lo, hi] with cubic voxels of `spacing`, placed by a
// translation to the box's centre.
ImageDescriptorWorld lattice(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, double spacing)
{
	const Eigen::Vector3d extent = hi - lo;
	ImageDescriptor d(PixelUByte, std::max(2, static_cast<int>(std::ceil(extent.x() / spacing))), std::max(2, static_cast<int>(std::ceil(extent.y() / spacing))),
		std::max(2, static_cast<int>(std::ceil(extent.z() / spacing))));
	d.spacing = Eigen::Vector3d::Constant(spacing);
	d.isMetric = true;
	return ImageDescriptorWorld(d, translation(0.5 * (lo + hi)));
}

// Which voxels of the lattice lie inside the closed surface (1) or not (0).
std::vector<std::uint8_t> insideMask(const Mesh& surface, const ImageDescriptorWorld& world)
{
	const ImageDescriptor& d = world.descriptor();
	std::vector<std::uint8_t> mask(static_cast<std::size_t>(d.width) * d.height * d.slices, 0);
	const std::vector<Triangle> triangles = trianglesOf(surface);
	// Each row of the lattice meets only the triangles whose box spans it: they are dealt out to
	// the rows first (the lattice is upright).
	const Eigen::Vector3d origin = world.pixelToWorld(Eigen::Vector3d::Zero());
	const Eigen::Vector3d step = world.pixelToWorld(Eigen::Vector3d::Ones()) - origin;
	std::vector<std::vector<Triangle>> rows(static_cast<std::size_t>(d.height) * d.slices);
	for (const Triangle& t : triangles)
	{
		const auto span = [&](int axis, int count) {
			const double lo = std::min({t.a[axis], t.b[axis], t.c[axis]}), hi = std::max({t.a[axis], t.b[axis], t.c[axis]});
			return std::make_pair(std::max(0, static_cast<int>(std::floor((lo - origin[axis]) / step[axis])) - 1),
				std::min(count - 1, static_cast<int>(std::ceil((hi - origin[axis]) / step[axis])) + 1));
		};
		const auto [y0, y1] = span(1, d.height);
		const auto [z0, z1] = span(2, d.slices);
		for (int z = z0; z <= z1; ++z)
			for (int y = y0; y <= y1; ++y)
				rows[static_cast<std::size_t>(z) * d.height + y].push_back(t);
	}
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
		{
			const Eigen::Vector3d start = world.pixelToWorld(Eigen::Vector3d(0, y, z));
			// Off the lattice by a little, so that no row runs through an edge or a vertex.
			const std::vector<double> xs = crossings(rows[static_cast<std::size_t>(z) * d.height + y], start.y() + 1.234567e-6, start.z() + 2.345678e-6);
			if (xs.empty())
				continue;
			for (int x = 0; x < d.width; ++x)
			{
				const double px = world.pixelToWorld(Eigen::Vector3d(x, y, z)).x();
				if ((std::lower_bound(xs.begin(), xs.end(), px) - xs.begin()) % 2 == 1)
					mask[static_cast<std::size_t>((static_cast<std::int64_t>(z) * d.height + y) * d.width + x)] = 1;
			}
		}
	return mask;
}

// An image of unsigned bytes on the lattice holding values[i] inside masks[i] (where masks overlap,
// see insidesImage()) and 0 elsewhere.
std::unique_ptr<SharedImageSet> imageOf(const ImageDescriptorWorld& world, const std::vector<std::vector<std::uint8_t>>& masks, const std::vector<double>& values)
{
	auto image = std::make_shared<SharedImage>(world.descriptor(), true);
	image->setSpacing(world.descriptor().spacing, true);
	image->setMatrixToWorld(world.matrixToWorld());
	// Where two structures' insides overlap (a plate through a box), the one the truth takes to
	// hold the point shows.
	const std::vector<double> painted = insidesImage(masks, values, static_cast<std::size_t>(world.descriptor().numberOfPixels()));
	for (std::size_t i = 0; i < painted.size(); ++i)
		if (painted[i] != 0.0)
			image->mem()->setElement(static_cast<std::int64_t>(i), painted[i]);
	return std::make_unique<SharedImageSet>(image);
}

// The indices of the voxels holding content, every step-th of them so that about `count` remain.
std::vector<Eigen::Vector3d> contentVoxels(const SharedImage& image, int count)
{
	const ImageDescriptor& d = image.descriptor();
	const MemImage* mem = image.mem();
	// A large label holds millions of such voxels: they are listed by their place in the lattice
	// first, which takes an eighth of the memory of their indices.
	std::vector<std::int64_t> all;
	std::int64_t at = 0;
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x, ++at)
				if (mem->element(d.index(x, y, z)) != 0.0)
					all.push_back(at);
	std::vector<Eigen::Vector3d> out;
	const std::size_t step = std::max<std::size_t>(1, all.size() / static_cast<std::size_t>(count));
	out.reserve((all.size() + step - 1) / step);
	const std::int64_t width = d.width, slice = std::int64_t(d.width) * d.height;
	for (std::size_t i = 0; i < all.size(); i += step)
		out.emplace_back(double(all[i] % width), double(all[i] % slice / width), double(all[i] / slice));
	return out;
}

Eigen::Matrix3Xd worldOf(const std::vector<Eigen::Vector3d>& pixels, const SharedImage& image)
{
	const ImageDescriptorWorld world(image.descriptor(), image.matrixToWorld());
	Eigen::Matrix3Xd out(3, static_cast<Eigen::Index>(pixels.size()));
	for (std::size_t i = 0; i < pixels.size(); ++i)
		out.col(static_cast<Eigen::Index>(i)) = world.pixelToWorld(pixels[i]);
	return out;
}

// The warp's field resolution for an image set: 1 mm, or a hundredth of the image's longest side
// when that is longer than 100 mm, in tenths of a millimetre.
double warpResolution(const SharedImageSet& set)
{
	const ImageDescriptor& d = set.get(0)->descriptor();
	const double longest = (Eigen::Vector3d(d.width, d.height, d.slices).cwiseProduct(d.spacing)).maxCoeff();
	return longest > 100.0 ? std::ceil(longest) / 100.0 : 1.0;
}

// ---------------------------------------------------------------------------------------------
// Shapes built from parts

// A right-handed frame whose first column is `a` and whose second lies in the plane of a and b.
Eigen::Matrix3d frameOf(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
	Eigen::Matrix3d f;
	f.col(0) = a.normalized();
	f.col(2) = f.col(0).cross(b).normalized();
	f.col(1) = f.col(2).cross(f.col(0));
	return f;
}

// Any unit vector at right angles to a.
Eigen::Vector3d perpendicular(const Eigen::Vector3d& a)
{
	const Eigen::Vector3d other = std::abs(a.x()) < 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
	return a.cross(other).normalized();
}

Eigen::Matrix3d turnOf(const Eigen::Vector3d& axis, double radians)
{
	return Eigen::AngleAxisd(radians, axis.normalized()).toRotationMatrix();
}

// An approximate signed distance from an ellipsoid of half axes a about the origin: exact on its
// surface and to first order near it.
double ellipsoidDistance(const Eigen::Vector3d& p, const Eigen::Vector3d& a)
{
	const double k0 = p.cwiseQuotient(a).norm(), k1 = p.cwiseQuotient(a.cwiseProduct(a)).norm();
	if (k1 <= 0.0)
		return -a.minCoeff();
	return k0 * (k0 - 1.0) / k1;
}

// The signed distance from a closed polygon in the plane (negative inside).
double polygonDistance(const std::vector<Eigen::Vector2d>& v, const Eigen::Vector2d& p)
{
	double d = (p - v[0]).squaredNorm();
	double s = 1.0;
	const std::size_t n = v.size();
	for (std::size_t i = 0, j = n - 1; i < n; j = i, ++i)
	{
		const Eigen::Vector2d e = v[j] - v[i], w = p - v[i];
		const double t = e.squaredNorm() > 0.0 ? std::clamp(w.dot(e) / e.squaredNorm(), 0.0, 1.0) : 0.0;
		d = std::min(d, (w - e * t).squaredNorm());
		const bool c1 = p.y() >= v[i].y(), c2 = p.y() < v[j].y(), c3 = e.x() * w.y() > e.y() * w.x();
		if ((c1 && c2 && c3) || (!c1 && !c2 && !c3))
			s = -s;
	}
	return s * std::sqrt(d);
}

// The corners of the regular polygon of a prism or a pyramid (a corner on +x).
std::vector<Eigen::Vector2d> polygonCorners(int sides, double radius)
{
	std::vector<Eigen::Vector2d> out;
	for (int k = 0; k < sides; ++k)
		out.emplace_back(radius * std::cos(2 * kPi * k / sides), radius * std::sin(2 * kPi * k / sides));
	return out;
}

double baseDistance(const Build& b, const Eigen::Vector3d& p)
{
	switch (b.base)
	{
	case Base::Ellipsoid: return ellipsoidDistance(p, b.size);
	case Base::Sphere: return p.norm() - b.size.x();
	case Base::Box:
	{
		const Eigen::Vector3d q = p.cwiseAbs() - b.size;
		return q.cwiseMax(0.0).norm() + std::min(q.maxCoeff(), 0.0);
	}
	case Base::Prism:
	case Base::Pyramid:
	{
		const int n = b.sides;
		const double apothem = b.size.x() * std::cos(kPi / n);
		const double h = b.size.z();
		double across = -1e300;
		double d = -1e300;
		for (int k = 0; k < n; ++k)
		{
			const double a = (2 * k + 1) * kPi / n;
			const double out = p.x() * std::cos(a) + p.y() * std::sin(a) - apothem;
			if (b.base == Base::Prism)
				across = std::max(across, out);
			else
				// The side through this edge of the base (at -h / 2) and the apex (at 3 h / 2).
				d = std::max(d, (out * 2.0 * h + (p.z() + 0.5 * h) * apothem) / std::sqrt(4.0 * h * h + apothem * apothem));
		}
		if (b.base == Base::Pyramid)
			return std::max(d, -p.z() - 0.5 * h);
		const double along = std::abs(p.z()) - h;
		return Eigen::Vector2d(std::max(across, 0.0), std::max(along, 0.0)).norm() + std::min(std::max(across, along), 0.0);
	}
	case Base::Revolution: return polygonDistance(b.profile, Eigen::Vector2d(p.head<2>().norm(), p.z()));
	}
	return 0.0;
}

// A feature's ellipsoid: its centre, frame (direction, across, both) and half axes.
struct FeatureSolid
{
	Eigen::Vector3d centre;
	Eigen::Matrix3d frame;
	Eigen::Vector3d axes;
};

FeatureSolid solidOf(const Eigen::Vector3d& place, const Feature& f)
{
	FeatureSolid s;
	s.centre = place;
	s.frame = frameOf(f.direction, f.across);
	s.axes = Eigen::Vector3d(f.height, f.width, f.width2);
	return s;
}

FeatureSolid solidOf(const Build& b, const Feature& f)
{
	return solidOf(b.surfacePoint(f.direction), f);
}

}  // namespace

const std::vector<Eigen::Vector3d>& Build::places() const
{
	// What the places depend on: the base's kind, sizes and profile, and the features' directions.
	std::vector<double> key{static_cast<double>(base), static_cast<double>(sides), size.x(), size.y(), size.z()};
	for (const Eigen::Vector2d& p : profile)
		key.push_back(p.x()), key.push_back(p.y());
	for (const Feature& f : features)
		key.push_back(f.direction.x()), key.push_back(f.direction.y()), key.push_back(f.direction.z());
	if (key != m_placedFor)
	{
		m_places.clear();
		for (const Feature& f : features)
			m_places.push_back(surfacePoint(f.direction));
		m_placedFor = std::move(key);
	}
	return m_places;
}

Build Build::scaled(double factor) const
{
	Build b = *this;
	b.size *= factor;
	for (Eigen::Vector2d& p : b.profile)
		p *= factor;
	for (Feature& f : b.features)
		f.height *= factor, f.width *= factor, f.width2 *= factor;
	return b;
}

double Build::distance(const Eigen::Vector3d& p) const
{
	double d = baseDistance(*this, p);
	if (features.empty())
		return d;
	const std::vector<Eigen::Vector3d>& at = places();
	for (std::size_t i = 0; i < features.size(); ++i)
	{
		const Feature& f = features[i];
		const Eigen::Matrix3d frame = frameOf(f.direction, f.across);
		const double e = ellipsoidDistance(frame.transpose() * (p - at[i]), Eigen::Vector3d(f.height, f.width, f.width2));
		d = f.kind == Feature::Dent ? std::max(d, -e) : std::min(d, e);
	}
	return d;
}

Eigen::Vector3d Build::surfacePoint(const Eigen::Vector3d& direction) const
{
	const Eigen::Vector3d u = direction.normalized();
	double in = 0.0, out = 2.0 * size.norm() + 1.0;
	for (const Eigen::Vector2d& p : profile)
		out = std::max(out, 2.0 * p.norm() + 1.0);
	for (int i = 0; i < 80; ++i)
	{
		const double t = 0.5 * (in + out);
		(baseDistance(*this, t * u) <= 0.0 ? in : out) = t;
	}
	return 0.5 * (in + out) * u;
}

bool Build::starShaped() const
{
	if (base != Base::Revolution)
		return true;
	if (baseDistance(*this, Eigen::Vector3d::Zero()) >= 0.0)
		return false;
	// Every ray from the centre in the profile's half plane leaves the profile once.
	double far = 0.0;
	for (const Eigen::Vector2d& p : profile)
		far = std::max(far, p.norm());
	for (int a = 0; a <= 180; ++a)
	{
		const double angle = kPi * (a / 180.0 - 0.5);
		const Eigen::Vector2d u(std::cos(angle), std::sin(angle));
		bool inside = true;
		for (int k = 1; k <= 400; ++k)
		{
			const bool now = polygonDistance(profile, (1.05 * far * k / 400) * u) <= 0.0;
			if (now && !inside)
				return false;
			inside = now;
		}
	}
	return true;
}

double Build::reach() const
{
	double r = 0.0;
	switch (base)
	{
	case Base::Ellipsoid: r = size.maxCoeff(); break;
	case Base::Sphere: r = size.x(); break;
	case Base::Box: r = size.norm(); break;
	case Base::Prism: r = Eigen::Vector2d(size.x(), size.z()).norm(); break;
	case Base::Pyramid: r = std::max(Eigen::Vector2d(size.x(), 0.5 * size.z()).norm(), 1.5 * size.z()); break;
	case Base::Revolution:
		for (const Eigen::Vector2d& p : profile)
			r = std::max(r, p.norm());
		break;
	}
	double extra = 0.0;
	for (const Feature& f : features)
		if (f.kind != Feature::Dent)
			extra = std::max(extra, std::max(f.height, std::max(f.width, f.width2)));
	return r + extra;
}

std::string Build::text() const
{
	static const char* const bases[] = {"ellipsoid", "revolution", "box", "prism", "pyramid", "sphere"};
	std::string t = name.empty() ? bases[static_cast<int>(base)] : name;
	if (base == Base::Prism || base == Base::Pyramid)
		t += std::to_string(sides);
	if (base == Base::Revolution)
	{
		double r = 0.0, lo = 1e300, hi = -1e300;
		for (const Eigen::Vector2d& p : profile)
			r = std::max(r, p.x()), lo = std::min(lo, p.y()), hi = std::max(hi, p.y());
		t += format("(r%.1f", r) + format(" h%.1f)", hi - lo);
	}
	else if (base == Base::Sphere)
		t += format("(%.1f)", size.x());
	else
		t += format("(%.1f", size.x()) + format(",%.1f", size.y()) + format(",%.1f)", size.z());
	if ((base == Base::Box || base == Base::Prism || base == Base::Pyramid) && cuts == 1)
		t += "coarse";
	static const char* const kinds[] = {"bump", "knob", "dent"};
	for (const Feature& f : features)
	{
		t += std::string("+") + kinds[f.kind] + format("%.1f", f.height) + format("@(%.2f", f.direction.x()) + format(",%.2f", f.direction.y()) +
			format(",%.2f)", f.direction.z());
		if (f.width2 != f.width)
			t += format("w%.1f", f.width) + format("x%.1f", f.width2);
	}
	return t;
}

namespace {

Symmetry axisGroup(const Eigen::Vector3d& axis, bool flips, const Eigen::Vector3d& centre)
{
	Symmetry s;
	s.kind = Symmetry::Axis;
	s.axis = axis.normalized();
	s.flips = flips;
	s.centre = centre;
	return s;
}

Symmetry fullGroup(const Eigen::Vector3d& centre)
{
	Symmetry s;
	s.kind = Symmetry::Full;
	s.centre = centre;
	return s;
}

Symmetry finiteGroup(std::vector<Eigen::Matrix3d> turns, const Eigen::Vector3d& centre)
{
	Symmetry s;
	s.centre = centre;
	std::vector<Eigen::Matrix3d> unique;
	for (const Eigen::Matrix3d& q : turns)
		if (std::none_of(unique.begin(), unique.end(), [&](const Eigen::Matrix3d& u) { return (u - q).norm() < 1e-6; }))
			unique.push_back(q);
	s.kind = unique.size() > 1 ? Symmetry::Finite : Symmetry::None;
	if (s.kind == Symmetry::Finite)
		s.turns = unique;
	return s;
}

bool nearlyEqual(double a, double b)
{
	return std::abs(a - b) <= 1e-9 * std::max(std::abs(a), std::abs(b));
}

// Whether the turn carries the feature f onto g: the same kind and size, its place onto g's
// (the base keeps the turn, so a direction carried onto g's is a place carried onto g's), and
// its ellipsoid onto g's.
bool carriesOnto(const Eigen::Matrix3d& turn, const Feature& f, const Feature& g)
{
	if (f.kind != g.kind || !nearlyEqual(f.height, g.height))
		return false;
	if ((turn * f.direction.normalized() - g.direction.normalized()).norm() > 1e-6)
		return false;
	const auto shape = [](const Feature& h) {
		const Eigen::Matrix3d frame = frameOf(h.direction, h.across);
		return Eigen::Matrix3d(frame * Eigen::Vector3d(h.height * h.height, h.width * h.width, h.width2 * h.width2).asDiagonal() * frame.transpose());
	};
	const Eigen::Matrix3d a = turn * shape(f) * turn.transpose(), b = shape(g);
	return (a - b).norm() <= 1e-6 * std::max(1.0, b.norm());
}

bool keepsFeatures(const Build& b, const Eigen::Matrix3d& turn)
{
	for (const Feature& f : b.features)
		if (std::none_of(b.features.begin(), b.features.end(), [&](const Feature& g) { return carriesOnto(turn, f, g); }))
			return false;
	return true;
}

// The angle of v about the axis, from the reference at right angles to it.
double angleAbout(const Eigen::Vector3d& axis, const Eigen::Vector3d& reference, const Eigen::Vector3d& v)
{
	const Eigen::Vector3d p = v - axis * axis.dot(v);
	return std::atan2(axis.cross(reference).dot(p), reference.dot(p));
}

}  // namespace

Symmetry baseSymmetry(const Build& b, const Eigen::Vector3d& centre)
{
	switch (b.base)
	{
	case Base::Sphere: return fullGroup(centre);
	case Base::Ellipsoid:
	{
		const Eigen::Vector3d& a = b.size;
		if (nearlyEqual(a.x(), a.y()) && nearlyEqual(a.y(), a.z()))
			return fullGroup(centre);
		for (int k = 0; k < 3; ++k)
			if (nearlyEqual(a[(k + 1) % 3], a[(k + 2) % 3]))
				return axisGroup(Eigen::Vector3d::Unit(k), true, centre);
		return boxSymmetry(a, centre);
	}
	case Base::Box: return boxSymmetry(b.size, centre);
	case Base::Prism:
	case Base::Pyramid:
	{
		std::vector<Eigen::Matrix3d> turns;
		for (int k = 0; k < b.sides; ++k)
		{
			turns.push_back(turnOf(Eigen::Vector3d::UnitZ(), 2 * kPi * k / b.sides));
			// A prism also turns end over end about the lines through its corners and its sides'
			// middles.
			if (b.base == Base::Prism)
				turns.push_back(turnOf(Eigen::Vector3d(std::cos(kPi * k / b.sides), std::sin(kPi * k / b.sides), 0.0), kPi));
		}
		return finiteGroup(turns, centre);
	}
	case Base::Revolution:
	{
		// A half turn across the axis keeps it where its profile is its own mirror image.
		double scale = 0.0;
		for (const Eigen::Vector2d& p : b.profile)
			scale = std::max(scale, p.norm());
		bool mirrored = true;
		for (const Eigen::Vector2d& p : b.profile)
			mirrored = mirrored && std::abs(polygonDistance(b.profile, Eigen::Vector2d(p.x(), -p.y()))) <= 1e-9 * scale;
		return axisGroup(Eigen::Vector3d::UnitZ(), mirrored, centre);
	}
	}
	return Symmetry{};
}

Symmetry derivedSymmetry(const Build& b, const Eigen::Vector3d& centre)
{
	Symmetry base = baseSymmetry(b, centre);
	if (b.features.empty() || base.kind == Symmetry::None)
		return base;
	const std::vector<Feature>& features = b.features;
	const auto same = [](const Feature& f, const Feature& g) { return f.kind == g.kind && nearlyEqual(f.height, g.height); };
	std::vector<Eigen::Matrix3d> candidates{Eigen::Matrix3d::Identity()};
	if (base.kind == Symmetry::Full)
	{
		// Features all on one line through the centre keep at most the turns about that line.
		const Eigen::Vector3d u0 = features[0].direction.normalized();
		std::size_t off = 0;
		for (std::size_t i = 1; i < features.size() && !off; ++i)
			if (features[i].direction.normalized().cross(u0).norm() > 1e-9)
				off = i;
		if (!off)
			base = axisGroup(u0, true, centre);
		else
		{
			// Otherwise a turn is fixed by where it takes two features off one line.
			const Eigen::Matrix3d from = frameOf(u0, features[off].direction);
			const double angle = u0.dot(features[off].direction.normalized());
			for (const Feature& g0 : features)
				for (const Feature& g1 : features)
					if (same(features[0], g0) && same(features[off], g1) && std::abs(g0.direction.normalized().dot(g1.direction.normalized()) - angle) < 1e-9)
						candidates.push_back(frameOf(g0.direction, g1.direction) * from.transpose());
		}
	}
	if (base.kind == Symmetry::Axis)
	{
		const Eigen::Vector3d a = base.axis;
		const Eigen::Vector3d reference = perpendicular(a);
		const auto onAxis = [&](const Feature& f) { return f.direction.normalized().cross(a).norm() < 1e-9; };
		if (std::all_of(features.begin(), features.end(), [&](const Feature& f) { return onAxis(f) && nearlyEqual(f.width, f.width2); }))
		{
			// Round features on the axis keep every turn about it, and the half turns across it where
			// they carry the features onto each other.
			base.flips = base.flips && keepsFeatures(b, turnOf(reference, kPi));
			return base;
		}
		// What places a feature about the axis: its direction, or on the axis, its widths.
		std::vector<double> angles;
		for (const Feature& f : features)
			if (onAxis(f))
			{
				angles.push_back(angleAbout(a, reference, f.across));
				angles.push_back(angleAbout(a, reference, f.across) + kPi);
			}
			else
				angles.push_back(angleAbout(a, reference, f.direction));
		for (const double from : angles)
			for (const double to : angles)
			{
				candidates.push_back(turnOf(a, to - from));
				if (base.flips)
					for (const double extra : {0.0, 0.5 * kPi})
					{
						const double middle = 0.5 * (from + to) + extra;
						candidates.push_back(turnOf(std::cos(middle) * reference + std::sin(middle) * a.cross(reference), kPi));
					}
			}
		candidates.push_back(turnOf(a, kPi));
	}
	if (base.kind == Symmetry::Finite)
		candidates = base.turns;
	std::vector<Eigen::Matrix3d> kept;
	for (const Eigen::Matrix3d& q : candidates)
		if (keepsFeatures(b, q))
			kept.push_back(q);
	return finiteGroup(kept, centre);
}

Build namedShape(Shape shape, double size, double detail)
{
	Build b;
	const auto feature = [](Feature::Kind kind, const Eigen::Vector3d& direction, double height, double width, const Eigen::Vector3d& across) {
		Feature f;
		f.kind = kind;
		f.direction = direction.normalized();
		f.height = height;
		f.width = f.width2 = width;
		f.across = (across - f.direction * f.direction.dot(across)).normalized();
		return f;
	};
	switch (shape)
	{
	case Shape::Lopsided:
		// A bump over one quadrant and a knob on top off the axes: no turn is left.
		b.size = Eigen::Vector3d(20, 15, 12);
		b.features = {feature(Feature::Bump, Eigen::Vector3d(1, 1, 0.2), 4.0, 9.0, Eigen::Vector3d::UnitZ()),
			feature(Feature::Knob, Eigen::Vector3d(-0.3, 0.4, 1), 3.0, 3.0, Eigen::Vector3d::UnitX())};
		b.name = "lopsided";
		break;
	case Shape::Revolution: b.size = Eigen::Vector3d(20, 12, 12); break;
	case Shape::Bumped:
		b.size = Eigen::Vector3d(20, 15, 12);
		if (detail > 0.0)
			b.features = {feature(Feature::Bump, Eigen::Vector3d::UnitX(), detail / size, 5.0, Eigen::Vector3d::UnitY())};
		break;
	case Shape::Sphere: b.base = Base::Sphere, b.size = Eigen::Vector3d::Constant(10); break;
	case Shape::LongBone:
		// A knob as wide as it is high on the +y side, a third of the way along.
		b.size = Eigen::Vector3d(60, 8, 8);
		if (detail > 0.0)
			b.features = {feature(Feature::Knob, Eigen::Vector3d(0.33 * 60, std::sqrt(1 - 0.33 * 0.33) * 8, 0), detail / size, std::max(1.5, detail) / size, Eigen::Vector3d::UnitX())};
		b.name = "long-bone";
		break;
	case Shape::Ellipsoid: b.size = Eigen::Vector3d(20, 15, 12); break;
	case Shape::NearRound: b.size = Eigen::Vector3d(10, 9.6, 6); b.name = "near-round"; break;
	case Shape::Plate: b.base = Base::Box, b.size = Eigen::Vector3d(25, 18, 2.5), b.name = "plate"; break;
	case Shape::BoxCoarse:
	case Shape::BoxFine:
		b.base = Base::Box;
		b.size = detail == 0.0 ? Eigen::Vector3d(10, 10, 10) : Eigen::Vector3d(14, 10, 7);
		b.cuts = shape == Shape::BoxCoarse ? 1 : 10;
		break;
	case Shape::Hemisphere:
		// Radius 12 on its flat side, the centre in the middle of that side.
		b.base = Base::Revolution;
		for (int k = 0; k <= 16; ++k)
			b.profile.emplace_back(12.0 * std::sin(0.5 * kPi * k / 16), 12.0 * std::cos(0.5 * kPi * k / 16));
		b.profile.emplace_back(0.0, 0.0);
		b.name = "hemisphere";
		break;
	case Shape::Cone:
		// Base radius 10, height 24, the centre in the middle of the base.
		b.base = Base::Revolution;
		b.profile = {{0.0, 24.0}, {10.0, 0.0}, {0.0, 0.0}};
		b.name = "cone";
		break;
	case Shape::Torus:
		b.base = Base::Revolution;
		for (int k = 0; k < 24; ++k)
			b.profile.emplace_back(14.0 + 5.0 * std::cos(2 * kPi * k / 24), 5.0 * std::sin(2 * kPi * k / 24));
		b.name = "torus";
		break;
	case Shape::Vertebrae: break;
	}
	return b.scaled(size);
}

namespace {

// A closed polyhedral mesh of a prism or a pyramid: its caps fanned from a corner where cut once,
// otherwise from their middles and every triangle then cut into four until its sides are about a
// tenth of the shape's.
std::unique_ptr<Mesh> polyhedron(const Build& b, const Eigen::Vector3d& centre)
{
	const int n = b.sides;
	const std::vector<Eigen::Vector2d> corners = polygonCorners(n, b.size.x());
	const double h = b.size.z();
	const bool prism = b.base == Base::Prism;
	const double bottom = prism ? -h : -0.5 * h, top = prism ? h : 1.5 * h;
	std::vector<Eigen::Vector3d> v;
	std::vector<Eigen::Vector3i> faces;
	for (const Eigen::Vector2d& c : corners)
		v.push_back(centre + Eigen::Vector3d(c.x(), c.y(), bottom));
	if (prism)
		for (const Eigen::Vector2d& c : corners)
			v.push_back(centre + Eigen::Vector3d(c.x(), c.y(), top));
	else
		v.push_back(centre + Eigen::Vector3d(0, 0, top));
	const int apex = n;
	const bool coarse = b.cuts <= 1;
	int bottomMiddle = -1, topMiddle = -1;
	if (!coarse)
	{
		v.push_back(centre + Eigen::Vector3d(0, 0, bottom));
		bottomMiddle = static_cast<int>(v.size()) - 1;
		if (prism)
		{
			v.push_back(centre + Eigen::Vector3d(0, 0, top));
			topMiddle = static_cast<int>(v.size()) - 1;
		}
	}
	for (int k = 0; k < n; ++k)
	{
		const int a = k, c = (k + 1) % n;
		// The bottom, seen from below: clockwise in the xy plane.
		if (coarse)
		{
			if (k >= 1 && k + 1 < n)
				faces.emplace_back(0, c, a);
		}
		else
			faces.emplace_back(bottomMiddle, c, a);
		if (prism)
		{
			faces.emplace_back(a, c, n + c);
			faces.emplace_back(a, n + c, n + a);
			if (coarse)
			{
				if (k >= 1 && k + 1 < n)
					faces.emplace_back(n, n + a, n + c);
			}
			else
				faces.emplace_back(topMiddle, n + a, n + c);
		}
		else
			faces.emplace_back(a, c, apex);
	}
	auto mesh = std::make_unique<Mesh>();
	mesh->setGeometry(v, faces);
	return coarse ? std::move(mesh) : subdivided(*mesh, 3);
}

// A closed loop of (radius, height), counter-clockwise, turned about the z axis.
std::unique_ptr<Mesh> revolvedLoop(const std::vector<Eigen::Vector2d>& loop, int segments, const Eigen::Vector3d& centre)
{
	const int m = static_cast<int>(loop.size());
	std::vector<Eigen::Vector3d> vertices;
	for (int i = 0; i < segments; ++i)
		for (int j = 0; j < m; ++j)
		{
			const double u = 2.0 * kPi * i / segments;
			const Eigen::Vector2d& p = loop[static_cast<std::size_t>(j)];
			vertices.push_back(centre + Eigen::Vector3d(p.x() * std::cos(u), p.x() * std::sin(u), p.y()));
		}
	const auto at = [segments, m](int i, int j) { return (i % segments) * m + (j % m); };
	std::vector<Eigen::Vector3i> faces;
	for (int i = 0; i < segments; ++i)
		for (int j = 0; j < m; ++j)
		{
			faces.emplace_back(at(i, j), at(i + 1, j), at(i + 1, j + 1));
			faces.emplace_back(at(i, j), at(i + 1, j + 1), at(i, j + 1));
		}
	auto mesh = std::make_unique<Mesh>();
	mesh->setGeometry(vertices, faces);
	return mesh;
}

// The profile with each side cut into pieces of at most `step`.
std::vector<Eigen::Vector2d> densified(const std::vector<Eigen::Vector2d>& profile, double step, bool closed)
{
	std::vector<Eigen::Vector2d> out;
	const std::size_t n = profile.size();
	for (std::size_t i = 0; i + (closed ? 0 : 1) < n; ++i)
	{
		const Eigen::Vector2d a = profile[i], b = profile[(i + 1) % n];
		const int pieces = std::max(1, static_cast<int>(std::ceil((b - a).norm() / step)));
		for (int k = 0; k < pieces; ++k)
			out.push_back(a + (b - a) * (static_cast<double>(k) / pieces));
	}
	if (!closed)
		out.push_back(profile.back());
	return out;
}

double longestEdge(const Mesh& mesh)
{
	double longest = 0.0;
	for (int f = 0; f < mesh.numberOfFaces(); ++f)
	{
		const Eigen::Vector3i t = mesh.faceVertices(f);
		for (int k = 0; k < 3; ++k)
			longest = std::max(longest, (mesh.vertex(t[k]) - mesh.vertex(t[(k + 1) % 3])).norm());
	}
	return longest;
}

// The shape's closed surface about the centre: the base's mesh, fine enough where it carries
// features that each is drawn (sides of about half its width, or cut until it has 1,500
// vertices; an ellipsoid's of 2,562 at most, which the registrations' time grows with), and
// every vertex near a feature moved along its ray from the centre onto the shape's surface.
std::unique_ptr<Mesh> meshOf(const Build& b, const Eigen::Vector3d& centre)
{
	double narrowest = 1e300;
	for (const Feature& f : b.features)
		narrowest = std::min(narrowest, std::min(f.width, f.width2));
	std::unique_ptr<Mesh> mesh;
	switch (b.base)
	{
	case Base::Ellipsoid:
	case Base::Sphere:
	{
		const Eigen::Vector3d axes = b.base == Base::Sphere ? Eigen::Vector3d::Constant(b.size.x()) : b.size;
		int level = 3;
		if (!b.features.empty())
			level = std::clamp(static_cast<int>(std::ceil(std::log2(1.1 * axes.maxCoeff() / (0.5 * narrowest)))), 3, 4);
		mesh = shapedSphere(level, centre, [axes](const Eigen::Vector3d& v) { return Eigen::Vector3d(axes.cwiseProduct(v)); });
		break;
	}
	case Base::Box: mesh = box(b.size, centre, b.cuts); break;
	case Base::Prism:
	case Base::Pyramid: mesh = polyhedron(b, centre); break;
	case Base::Revolution:
	{
		const bool poles = b.profile.front().x() == 0.0 && b.profile.back().x() == 0.0;
		double far = 0.0;
		for (const Eigen::Vector2d& p : b.profile)
			far = std::max(far, p.norm());
		if (poles)
			mesh = revolution(densified(b.profile, far / 24.0, false), 96, centre);
		else
			mesh = revolvedLoop(densified(b.profile, far / 24.0, true), 96, centre);
		break;
	}
	}
	if (b.features.empty())
		return mesh;
	while (longestEdge(*mesh) > 0.5 * narrowest && mesh->numberOfVertices() < 1500)
		mesh = subdivided(*mesh, 1);
	const double far = b.reach() + 1.0;
	std::vector<FeatureSolid> solids;
	for (const Feature& f : b.features)
		solids.push_back(solidOf(b, f));
	const double edge = longestEdge(*mesh);
	mesh->beginUpdate();
	for (int i = 0; i < mesh->numberOfVertices(); ++i)
	{
		const Eigen::Vector3d q = Eigen::Vector3d(mesh->vertex(i)) - centre;
		bool near = false;
		for (const FeatureSolid& s : solids)
			near = near || (q - s.centre).norm() < s.axes.maxCoeff() + 2.0 * edge;
		if (!near || q.norm() <= 0.0)
			continue;
		// The outermost crossing of the surface along the ray.
		const Eigen::Vector3d u = q.normalized();
		double out = far, in = far;
		const double step = 0.05 * narrowest;
		while (in > 0.0 && b.distance(in * u) > 0.0)
			in -= step;
		in = std::max(in, 0.0);
		out = std::min(far, in + step);
		for (int k = 0; k < 50; ++k)
		{
			const double t = 0.5 * (in + out);
			(b.distance(t * u) <= 0.0 ? in : out) = t;
		}
		mesh->setVertex(i, centre + 0.5 * (in + out) * u);
	}
	mesh->endUpdate();
	return mesh;
}

// The build with the features its mesh shows (see shownOnMesh below).
Build shownOnMesh(const Build& b, const Mesh& mesh, const Eigen::Vector3d& centre)
{
	Build shown = b;
	shown.features.clear();
	const double onIt = 1e-6 * b.reach();
	for (const Feature& f : b.features)
	{
		const Eigen::Matrix3d frame = frameOf(f.direction, f.across);
		const Eigen::Vector3d place = b.surfacePoint(f.direction);
		for (int i = 0; i < mesh.numberOfVertices(); ++i)
		{
			const Eigen::Vector3d q = Eigen::Vector3d(mesh.vertex(i)) - centre;
			if (std::abs(ellipsoidDistance(frame.transpose() * (q - place), Eigen::Vector3d(f.height, f.width, f.width2))) <= onIt &&
				std::abs(baseDistance(b, q)) >= 0.5 * f.height)
			{
				shown.features.push_back(f);
				break;
			}
		}
	}
	return shown;
}

}  // namespace

Build shownOnMesh(const Build& b)
{
	return shownOnMesh(b, *meshOf(b, Eigen::Vector3d::Zero()), Eigen::Vector3d::Zero());
}

Symmetry meshSymmetry(const Build& b, const Eigen::Vector3d& centre)
{
	return derivedSymmetry(shownOnMesh(b), centre);
}

namespace {

// Whether the vertices the mesh stands on a drawn-out feature with lie on one surface of revolution
// about the feature's axis (the line from the base's centre along its direction): each at height h
// along it and distance r from it on r^2 = p0 + p1 h + p2 h^2, to a millionth of the shape's reach.
// Then the mesh is as well that of a round feature through those vertices, and cannot show which
// way the feature is drawn out: a dent of 2.2 x 1.6 mm on a ball of 15.6 mm, about a line through a
// vertex where the ball's mesh is its own mirror image both ways across the widths, stands on 7
// vertices at three heights.
bool drawnRoundOnMesh(const Build& b, const Mesh& mesh, const Eigen::Vector3d& centre, const Feature& f)
{
	const Eigen::Matrix3d frame = frameOf(f.direction, f.across);
	const Eigen::Vector3d place = b.surfacePoint(f.direction);
	const Eigen::Vector3d axis = f.direction.normalized();
	const double onIt = 1e-6 * b.reach();
	std::vector<Eigen::Vector2d> profile;
	for (int i = 0; i < mesh.numberOfVertices(); ++i)
	{
		const Eigen::Vector3d q = Eigen::Vector3d(mesh.vertex(i)) - centre;
		if (std::abs(ellipsoidDistance(frame.transpose() * (q - place), Eigen::Vector3d(f.height, f.width, f.width2))) <= onIt && std::abs(baseDistance(b, q)) > onIt)
		{
			const double h = q.dot(axis);
			profile.emplace_back(h, (q - h * axis).norm());
		}
	}
	if (profile.empty())
		return false;
	double middle = 0.0;
	for (const Eigen::Vector2d& p : profile)
		middle += p.x() / static_cast<double>(profile.size());
	double range = 1e-3 * b.reach();
	for (const Eigen::Vector2d& p : profile)
		range = std::max(range, std::abs(p.x() - middle));
	Eigen::MatrixX3d a(static_cast<Eigen::Index>(profile.size()), 3);
	Eigen::VectorXd squared(static_cast<Eigen::Index>(profile.size()));
	for (std::size_t i = 0; i < profile.size(); ++i)
	{
		const double t = (profile[i].x() - middle) / range;
		a.row(static_cast<Eigen::Index>(i)) = Eigen::RowVector3d(1.0, t, t * t);
		squared[static_cast<Eigen::Index>(i)] = profile[i].y() * profile[i].y();
	}
	const Eigen::Vector3d fit = a.colPivHouseholderQr().solve(squared);
	for (std::size_t i = 0; i < profile.size(); ++i)
	{
		const double left = squared[static_cast<Eigen::Index>(i)] - a.row(static_cast<Eigen::Index>(i)).dot(fit);
		if (!(std::abs(left) / (2.0 * std::max(profile[i].y(), 1e-3 * b.reach())) <= onIt))
			return false;
	}
	return true;
}

Symmetry roundOnMesh(const Build& b, const Mesh& mesh, const Eigen::Vector3d& centre, const Symmetry& own)
{
	// A drawn-out feature whose vertices the mesh draws round keeps the turns a round one would.
	Build drawn = shownOnMesh(b, mesh, centre);
	bool rounded = false;
	for (Feature& f : drawn.features)
		if (!nearlyEqual(f.width, f.width2) && drawnRoundOnMesh(b, mesh, centre, f))
		{
			f.width2 = f.width;
			rounded = true;
		}
	if (rounded)
		return derivedSymmetry(drawn, centre);
	if (b.base != Base::Ellipsoid || !drawn.features.empty() || own.kind == Symmetry::Full)
		return own;
	// How deep the flat triangles cut into the smooth surface: the most any triangle's middle lies
	// off it.
	double depth = 0.0;
	for (int f = 0; f < mesh.numberOfFaces(); ++f)
	{
		const Eigen::Vector3i v = mesh.faceVertices(f);
		const Eigen::Vector3d middle = (Eigen::Vector3d(mesh.vertex(v[0])) + Eigen::Vector3d(mesh.vertex(v[1])) + Eigen::Vector3d(mesh.vertex(v[2]))) / 3.0;
		depth = std::max(depth, std::abs(ellipsoidDistance(middle - centre, b.size)));
	}
	// The axes about which a turn moves the surface by no more than that: by at most the difference
	// of the half axes across it.
	std::vector<int> round;
	for (int k = 0; k < 3; ++k)
		if (std::abs(b.size[(k + 1) % 3] - b.size[(k + 2) % 3]) <= depth)
			round.push_back(k);
	if (round.size() >= 2)
		return fullGroup(own.centre);
	if (round.size() == 1 && own.kind != Symmetry::Axis)
		return axisGroup(Eigen::Vector3d::Unit(round.front()), true, own.centre);
	return own;
}

}

Symmetry meshRoundSymmetry(const Build& b, const Eigen::Vector3d& centre)
{
	const auto mesh = meshOf(b, centre);
	return roundOnMesh(b, *mesh, centre, derivedSymmetry(shownOnMesh(b, *mesh, centre), centre));
}

SurfaceOfBuild surfaceOf(const Build& b)
{
	const auto mesh = meshOf(b, Eigen::Vector3d::Zero());
	SurfaceOfBuild out;
	for (int i = 0; i < mesh->numberOfVertices(); ++i)
		out.vertices.emplace_back(mesh->vertex(i));
	for (int f = 0; f < mesh->numberOfFaces(); ++f)
		out.faces.push_back(mesh->faceVertices(f));
	return out;
}

long long DrawnLabel::count() const
{
	return static_cast<long long>(size.x()) * size.y() * size.z();
}

namespace {

// The vertices of the shape's mesh about the origin, for the extent of its lattice.
Eigen::Matrix3Xd shapeVertices(const Build& b)
{
	return worldVertices(*meshOf(b, Eigen::Vector3d::Zero()));
}

DrawnLabel drawOn(const Build& b, const LabelGrid& grid, const Eigen::Vector3d& centre, const Eigen::Matrix3Xd& vertices)
{
	DrawnLabel out;
	// The shape's box in the lattice's axes.
	const Eigen::Matrix3Xd local = grid.turn.transpose() * vertices;
	const Eigen::Vector3d lo = local.rowwise().minCoeff(), hi = local.rowwise().maxCoeff();
	const double longest = (hi - lo).maxCoeff();
	double spacing = grid.voxels > 0 ? longest / grid.voxels : std::max(0.75, longest / 40.0);
	const int margin = grid.margin > 0 ? grid.margin : (grid.voxels > 0 && grid.voxels <= 4 ? 3 : 4);
	Eigen::Vector3i dims;
	for (;;)
	{
		for (int a = 0; a < 3; ++a)
			dims[a] = std::max(1, static_cast<int>(std::ceil((hi[a] - lo[a]) / spacing))) + 2 * margin;
		if (static_cast<long long>(dims.x()) * dims.y() * dims.z() <= kLabelVoxelBudget)
			break;
		spacing *= 1.05;
	}
	ImageDescriptor d(PixelUByte, dims.x(), dims.y(), dims.z());
	d.spacing = Eigen::Vector3d::Constant(spacing);
	d.isMetric = true;
	Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
	toWorld.topLeftCorner<3, 3>() = grid.turn;
	toWorld.topRightCorner<3, 1>() = centre + grid.turn * (0.5 * (lo + hi) + spacing * grid.offset);
	const ImageDescriptorWorld world(d, toWorld);
	out.size = dims;
	out.spacing = spacing;
	out.matrixToWorld = toWorld;
	out.pixelToWorld = world.pixelToWorldMatrix();
	out.voxels.assign(static_cast<std::size_t>(out.count()), 0);
	const double far = b.reach() + spacing;
	bool any = false;
	std::size_t i = 0;
	for (int z = 0; z < dims.z(); ++z)
		for (int y = 0; y < dims.y(); ++y)
			for (int x = 0; x < dims.x(); ++x, ++i)
			{
				const Eigen::Vector3d q = (out.pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>() - centre;
				if (q.norm() <= far && b.inside(q))
					out.voxels[i] = 1, any = true;
			}
	if (!any)
	{
		const Eigen::Vector3d p = (out.pixelToWorld.inverse() * centre.homogeneous()).head<3>();
		const Eigen::Vector3i at = p.array().round().cast<int>().cwiseMax(0).cwiseMin(dims.array() - 1);
		out.voxels[static_cast<std::size_t>((static_cast<std::int64_t>(at.z()) * dims.y() + at.y()) * dims.x() + at.x())] = 1;
	}
	return out;
}

// The label image of what was drawn.
std::unique_ptr<SharedImageSet> labelImageOf(const DrawnLabel& drawn)
{
	ImageDescriptor d(PixelUByte, drawn.size.x(), drawn.size.y(), drawn.size.z());
	d.spacing = Eigen::Vector3d::Constant(drawn.spacing);
	d.isMetric = true;
	auto set = imageOf(ImageDescriptorWorld(d, drawn.matrixToWorld), {drawn.voxels}, {1.0});
	set->setModality(Data::LabelMap);
	return set;
}

// The turns a label is tried with for a group: a finite group's own, turns about an axis and
// across it, or turns about several axes.
std::vector<Eigen::Matrix3d> trialTurns(const Symmetry& s)
{
	std::vector<Eigen::Matrix3d> out;
	switch (s.kind)
	{
	case Symmetry::None: break;
	case Symmetry::Finite:
		for (const Eigen::Matrix3d& q : s.turns)
			if ((q - Eigen::Matrix3d::Identity()).norm() > 1e-9)
				out.push_back(q);
		break;
	case Symmetry::Axis:
	{
		for (const double degrees : {20.0, 45.0, 60.0, 90.0, 120.0, 160.0, 180.0})
			out.push_back(turnOf(s.axis, degrees * kPi / 180.0));
		if (s.flips)
		{
			const Eigen::Vector3d r = perpendicular(s.axis);
			for (int k = 0; k < 6; ++k)
				out.push_back(turnOf(std::cos(k * kPi / 6) * r + std::sin(k * kPi / 6) * s.axis.cross(r), kPi));
		}
		break;
	}
	case Symmetry::Full:
		out = {turnOf(Eigen::Vector3d::UnitX(), 0.5 * kPi), turnOf(Eigen::Vector3d::UnitY(), 0.5 * kPi), turnOf(Eigen::Vector3d::UnitZ(), 0.5 * kPi),
			turnOf(Eigen::Vector3d(1, 1, 1), 2 * kPi / 3), turnOf(Eigen::Vector3d(1, 2, 3), kPi / 4), turnOf(Eigen::Vector3d(-2, 1, 0.5), 160 * kPi / 180)};
		break;
	}
	return out;
}

// Whether every voxel as drawn is what the shape turned by q about the centre holds there, but
// those within half a voxel of both surfaces.
bool labelKeeps(const Build& b, const DrawnLabel& drawn, const Eigen::Vector3d& centre, const Eigen::Matrix3d& q)
{
	const double half = 0.5 * drawn.spacing, far = b.reach() + drawn.spacing;
	std::size_t i = 0;
	for (int z = 0; z < drawn.size.z(); ++z)
		for (int y = 0; y < drawn.size.y(); ++y)
			for (int x = 0; x < drawn.size.x(); ++x, ++i)
			{
				const Eigen::Vector3d p = (drawn.pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>() - centre;
				if (p.norm() > far)
					continue;
				const Eigen::Vector3d back = q.transpose() * p;
				const double turned = b.distance(back);
				if ((drawn.voxels[i] != 0) == (turned <= 0.0))
					continue;
				if (std::abs(turned) > half || std::abs(b.distance(p)) > half)
					return false;
			}
	return true;
}

// Groups a base's sides come close to: the turns about an axis of an ellipsoid whose other two
// axes differ, a box's square or cube, the axis of a prism or a pyramid; nearest first.
std::vector<Symmetry> rounderGroups(const Build& b, const Eigen::Vector3d& centre)
{
	std::vector<std::pair<double, Symmetry>> found;
	const Eigen::Vector3d& a = b.size;
	if (b.base == Base::Ellipsoid || b.base == Base::Box)
		for (int k = 0; k < 3; ++k)
		{
			const double u = a[(k + 1) % 3], v = a[(k + 2) % 3];
			if (nearlyEqual(u, v))
				continue;
			if (b.base == Base::Ellipsoid)
				found.emplace_back(std::max(u, v) / std::min(u, v), axisGroup(Eigen::Vector3d::Unit(k), true, centre));
			else
			{
				Eigen::Vector3d square = a;
				square[(k + 1) % 3] = square[(k + 2) % 3] = 0.5 * (u + v);
				found.emplace_back(std::max(u, v) / std::min(u, v), boxSymmetry(square, centre));
			}
		}
	std::sort(found.begin(), found.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
	std::vector<Symmetry> out;
	for (auto& f : found)
		out.push_back(std::move(f.second));
	if (b.base == Base::Box)
		out.push_back(boxSymmetry(Eigen::Vector3d::Constant(a.mean()), centre));
	if (b.base == Base::Prism || b.base == Base::Pyramid)
		out.push_back(axisGroup(Eigen::Vector3d::UnitZ(), b.base == Base::Prism, centre));
	return out;
}

}  // namespace

// Whether a ball about some centre near `middle` parts the drawn voxels in from those out, to
// within a twentieth of a voxel: the farthest voxel in from its centre lies no farther than that
// beyond the nearest voxel out. Only the voxels on either side of the border count; the centre is
// searched on shrinking lattices of offsets about the best so far (diagonals too), from half a
// voxel down to a ten-thousandth of one.

bool ballPartsVoxels(const DrawnLabel& drawn, const Eigen::Vector3d& middle)
{
	const Eigen::Vector3i& size = drawn.size;
	const auto at = [&](int x, int y, int z) { return static_cast<std::size_t>((std::int64_t(z) * size.y() + y) * size.x() + x); };
	const auto in = [&](int x, int y, int z) { return x >= 0 && y >= 0 && z >= 0 && x < size.x() && y < size.y() && z < size.z() && drawn.voxels[at(x, y, z)] != 0; };
	std::vector<Eigen::Vector3d> borderIn, borderOut;
	for (int z = 0; z < size.z(); ++z)
		for (int y = 0; y < size.y(); ++y)
			for (int x = 0; x < size.x(); ++x)
			{
				const bool here = in(x, y, z);
				if (in(x - 1, y, z) != here || in(x + 1, y, z) != here || in(x, y - 1, z) != here || in(x, y + 1, z) != here || in(x, y, z - 1) != here ||
					in(x, y, z + 1) != here)
					(here ? borderIn : borderOut).push_back((drawn.pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>());
			}
	// Voxels out beyond the lattice's faces lie farther than those on it.
	if (borderIn.empty() || borderOut.empty())
		return true;
	const auto gap = [&](const Eigen::Vector3d& c) {
		double farthest = 0.0, nearest = std::numeric_limits<double>::infinity();
		for (const Eigen::Vector3d& p : borderIn)
			farthest = std::max(farthest, (p - c).squaredNorm());
		for (const Eigen::Vector3d& q : borderOut)
			nearest = std::min(nearest, (q - c).squaredNorm());
		return std::sqrt(farthest) - std::sqrt(nearest);
	};
	const double voxel = drawn.spacing, slack = 0.05 * voxel;
	Eigen::Vector3d centre = middle;
	double best = gap(centre);
	for (double reach = 0.5 * voxel; reach > 1e-4 * voxel && best > slack; reach *= 0.5)
	{
		const Eigen::Vector3d from = centre;
		for (int k = 0; k < 125; ++k)
		{
			const Eigen::Vector3d trial = from + 0.5 * reach * Eigen::Vector3d(k % 5 - 2, (k / 5) % 5 - 2, k / 25 - 2);
			const double g = gap(trial);
			if (g < best)
				best = g, centre = trial;
		}
	}
	return best <= slack;
}

namespace {

Symmetry labelSymmetryOf(const Build& b, const LabelGrid& grid, const Eigen::Vector3d& centre, const DrawnLabel& drawn, const Eigen::Matrix3Xd& vertices)
{
	const Symmetry own = derivedSymmetry(b, centre);
	Build plain = b;
	plain.features.clear();
	struct Candidate
	{
		Symmetry group;
		bool hidesFeatures;
	};
	std::vector<Candidate> candidates{{fullGroup(centre), !b.features.empty()}};
	// A label of a few voxels is seen as their centres: it may show turns about the axes of their
	// moments that its shape has not, and shows a turn only where it carries every centre to
	// within half a voxel of one.
	// Their count first: a large label's centres are only averaged, not kept.
	const std::size_t held = static_cast<std::size_t>(std::count_if(drawn.voxels.begin(), drawn.voxels.end(), [](std::uint8_t v) { return v != 0; }));
	const bool few = held <= 27;
	std::vector<Eigen::Vector3d> points;
	Eigen::Vector3d middle = Eigen::Vector3d::Zero();
	{
		std::size_t i = 0;
		for (int z = 0; z < drawn.size.z(); ++z)
			for (int y = 0; y < drawn.size.y(); ++y)
				for (int x = 0; x < drawn.size.x(); ++x, ++i)
					if (drawn.voxels[i])
					{
						const Eigen::Vector3d p = (drawn.pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
						middle += p / static_cast<double>(held);
						if (few)
							points.push_back(p);
					}
	}
	// One voxel is a point, whatever shape it was drawn for: every turn about it keeps it.
	if (held == 1)
		return fullGroup(middle);
	// Voxels that a ball parts from the others (all inside it nearer its centre than any outside)
	// are a ball as drawn, whatever shape they were drawn for (a knob on a plate thinner than the
	// voxels, which no voxel centre falls in): that ball turned about its centre draws them again,
	// and every such turn is open. The ball's centre lies a few hundredths of a voxel off their
	// middle, so it is searched, and a voxel a twentieth of a voxel beyond the ball (a centre on
	// its surface, which voxelising could flip either way) still counts as parted, as the host
	// counts it. A few are seen as their centres, below.
	if (!few && ballPartsVoxels(drawn, middle))
		return fullGroup(middle);
	if (few)
	{
		Eigen::Matrix3d spread = Eigen::Matrix3d::Zero();
		for (const Eigen::Vector3d& p : points)
			spread += (p - middle) * (p - middle).transpose();
		const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(spread);
		for (int k = 2; k >= 0; --k)
			candidates.push_back({axisGroup(eigen.eigenvectors().col(k), true, centre), !b.features.empty()});
	}
	// The turns of the lattice's axes that carry them onto each other.
	std::vector<Eigen::Matrix3d> latticeTurns;
	if (few)
	{
		const Eigen::Matrix3d axes = drawn.matrixToWorld.topLeftCorner<3, 3>();
		for (const Eigen::Matrix3d& q : boxSymmetry(Eigen::Vector3d::Ones(), Eigen::Vector3d::Zero()).turns)
			latticeTurns.push_back(axes * q * axes.transpose());
	}
	const auto pointsKept = [&](const Eigen::Matrix3d& q) {
		for (const Eigen::Vector3d& p : points)
		{
			const Eigen::Vector3d turned = middle + q * (p - middle);
			if (std::none_of(points.begin(), points.end(), [&](const Eigen::Vector3d& o) { return (o - turned).norm() <= 0.5 * drawn.spacing; }))
				return false;
		}
		return true;
	};
	if (few)
	{
		std::vector<Eigen::Matrix3d> kept;
		for (const Eigen::Matrix3d& q : latticeTurns)
			if (pointsKept(q))
				kept.push_back(q);
		candidates.push_back({finiteGroup(kept, centre), !b.features.empty()});
	}
	for (Symmetry& s : rounderGroups(b, centre))
		candidates.push_back({std::move(s), !b.features.empty()});
	if (!b.features.empty())
		candidates.push_back({baseSymmetry(b, centre), true});
	const auto larger = [&](const Symmetry& s) {
		const int rank[] = {0, 1, 2, 3};
		if (rank[s.kind] != rank[own.kind])
			return rank[s.kind] > rank[own.kind];
		return s.kind == Symmetry::Finite ? s.turns.size() > own.turns.size() : (s.kind == Symmetry::Axis && s.flips && !own.flips);
	};
	// The shape's own, where no larger group shows (open turns about the content's centre).
	candidates.push_back({own, false});
	std::optional<std::vector<std::uint8_t>> plainVoxels;
	for (std::size_t c = 0; c < candidates.size(); ++c)
	{
		Candidate& candidate = candidates[c];
		Symmetry& s = candidate.group;
		const bool last = c + 1 == candidates.size();
		if (last && s.kind != Symmetry::Axis && s.kind != Symmetry::Full)
			return s;
		if (!last && !larger(s))
			continue;
		const std::vector<Eigen::Matrix3d> trials = last ? std::vector<Eigen::Matrix3d>{} : trialTurns(s);
		if (!std::all_of(trials.begin(), trials.end(), [&](const Eigen::Matrix3d& q) { return labelKeeps(b, drawn, centre, q) && (!few || pointsKept(q)); }))
			continue;
		if (candidate.hidesFeatures)
		{
			// A finite group shows only where the features change no voxel; an axis, where they
			// change some, without its half turns across it, which carry those voxels far.
			if (!plainVoxels)
				plainVoxels = drawOn(plain, grid, centre, vertices).voxels;
			const bool changed = *plainVoxels != drawn.voxels;
			if (changed && s.kind == Symmetry::Finite)
				continue;
			if (changed && s.kind == Symmetry::Axis)
				s.flips = false;
		}
		if (s.kind == Symmetry::Finite)
			return s;
		// Open turns are about the content's centre of mass, about its moments' axis nearest the
		// group's.
		Eigen::Vector3d sum = Eigen::Vector3d::Zero();
		Eigen::Matrix3d squares = Eigen::Matrix3d::Zero();
		double count = 0.0;
		std::size_t i = 0;
		for (int z = 0; z < drawn.size.z(); ++z)
			for (int y = 0; y < drawn.size.y(); ++y)
				for (int x = 0; x < drawn.size.x(); ++x, ++i)
					if (drawn.voxels[i])
					{
						const Eigen::Vector3d p = (drawn.pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
						sum += p, squares += p * p.transpose(), count += 1.0;
					}
		s.centre = sum / count;
		if (s.kind == Symmetry::Axis)
		{
			const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(squares / count - s.centre * s.centre.transpose());
			int along = 0;
			for (int k = 1; k < 3; ++k)
				if (std::abs(eigen.eigenvectors().col(k).dot(s.axis)) > std::abs(eigen.eigenvectors().col(along).dot(s.axis)))
					along = k;
			const Eigen::Vector3d axis = eigen.eigenvectors().col(along).normalized();
			s.axis = axis.dot(s.axis) < 0.0 ? Eigen::Vector3d(-axis) : axis;
		}
		return s;
	}
	return own;
}

}  // namespace

DrawnLabel drawLabel(const Build& build, const LabelGrid& grid, const Eigen::Vector3d& centre)
{
	return drawOn(build, grid, centre, shapeVertices(build));
}

Symmetry labelSymmetry(const Build& build, const LabelGrid& grid, const Eigen::Vector3d& centre)
{
	const Eigen::Matrix3Xd vertices = shapeVertices(build);
	return labelSymmetryOf(build, grid, centre, drawOn(build, grid, centre, vertices), vertices);
}

Symmetry labelSymmetry(Shape shape, double size, double detail, const Eigen::Vector3d& centre)
{
	return labelSymmetry(namedShape(shape, size, detail), LabelGrid{}, centre);
}

std::vector<Eigen::Matrix3d> exactTurnsOf(const SharedImage& label)
{
	std::vector<Eigen::Matrix3d> out{Eigen::Matrix3d::Identity()};
	if (!label.hasMem())
		return out;
	const ImageDescriptor& d = label.descriptor();
	const Eigen::Vector3i size(d.width, d.height, d.slices);
	std::vector<Eigen::Vector3i> content;
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	for (int z = 0; z < size.z(); ++z)
		for (int y = 0; y < size.y(); ++y)
			for (int x = 0; x < size.x(); ++x)
				if (label.mem()->element(d.index(x, y, z)) != 0.0)
				{
					content.emplace_back(x, y, z);
					centre += Eigen::Vector3d(x, y, z);
				}
	if (content.empty())
		return out;
	centre /= static_cast<double>(content.size());
	const ImageDescriptorWorld world(d, label.matrixToWorld());
	Eigen::Matrix3d linear;
	for (int a = 0; a < 3; ++a)
		linear.col(a) = world.pixelToWorld(Eigen::Vector3d::Unit(a)) - world.pixelToWorld(Eigen::Vector3d::Zero());
	for (const Eigen::Matrix3d& p : boxSymmetry(Eigen::Vector3d::Ones(), Eigen::Vector3d::Zero()).turns)
	{
		if (p.isIdentity())
			continue;
		// A lattice turn in the world only where the axes it swaps are as long.
		const Eigen::Matrix3d q = linear * p * linear.inverse();
		if (!((q * q.transpose() - Eigen::Matrix3d::Identity()).norm() < 1e-9))
			continue;
		const bool keeps = std::all_of(content.begin(), content.end(), [&](const Eigen::Vector3i& v) {
			const Eigen::Vector3d to = centre + p * (v.cast<double>() - centre);
			const Eigen::Vector3d rounded = to.array().round();
			if ((to - rounded).cwiseAbs().maxCoeff() > 1e-6 || (rounded.array() < 0.0).any() || (rounded.array() > (size.array() - 1).cast<double>()).any())
				return false;
			const Eigen::Vector3i w = rounded.cast<int>();
			return label.mem()->element(d.index(w.x(), w.y(), w.z())) == label.mem()->element(d.index(v.x(), v.y(), v.z()));
		});
		if (keeps)
			out.push_back(q);
	}
	return out;
}

Symmetry warpedLabelSymmetry(const Symmetry& shown, const SharedImage& label)
{
	Symmetry symmetry = withExactTurns(shown, exactTurnsOf(label));
	if (symmetry.kind == Symmetry::Finite)
		symmetry.centre = worldOf(contentVoxels(label, 1 << 30), label).rowwise().mean();
	return symmetry;
}

Symmetry withExactTurns(Symmetry symmetry, const std::vector<Eigen::Matrix3d>& exact)
{
	switch (symmetry.kind)
	{
	case Symmetry::Full: break;
	case Symmetry::Axis:
		for (const Eigen::Matrix3d& q : exact)
		{
			const Eigen::AngleAxisd t(q);
			if (t.angle() > 1e-6 && std::abs(t.angle() - kPi) < 1e-6 && std::abs(t.axis().dot(symmetry.axis.normalized())) < 1e-6)
				symmetry.flips = true;
		}
		break;
	case Symmetry::None:
	case Symmetry::Finite:
	{
		// The group the turns make together: a finite group of turns holds at most 60.
		std::vector<Eigen::Matrix3d> turns = symmetry.kind == Symmetry::Finite ? symmetry.turns : std::vector<Eigen::Matrix3d>{Eigen::Matrix3d::Identity()};
		const auto add = [&](const Eigen::Matrix3d& q) {
			if (std::none_of(turns.begin(), turns.end(), [&](const Eigen::Matrix3d& u) { return (u - q).norm() < 1e-6; }))
				turns.push_back(q);
		};
		for (const Eigen::Matrix3d& q : exact)
			add(q);
		// Where no finite group holds both (turns its voxels show within half a voxel, about axes
		// turned against its lattice's), each of them is still a pose the voxels fit in: the
		// turns of both, not closed.
		const std::vector<Eigen::Matrix3d> both = turns;
		for (std::size_t i = 0; i < turns.size() && turns.size() <= 60; ++i)
			for (std::size_t j = 0; j <= i && turns.size() <= 60; ++j)
			{
				add(Eigen::Matrix3d(turns[i] * turns[j]));
				add(Eigen::Matrix3d(turns[j] * turns[i]));
			}
		if (turns.size() > 60)
			turns = both;
		if (turns.size() > 1)
		{
			symmetry.kind = Symmetry::Finite;
			symmetry.turns = turns;
		}
		break;
	}
	}
	return symmetry;
}

namespace {

// ---------------------------------------------------------------------------------------------
// The plug-in

struct Host
{
	AnatomyPlugin::AnatomyPluginFactory factory;
	std::unique_ptr<GenericASC> sample;
};

Host& host()
{
	static Host* h = [] {
		TestSupport::registerPersistence();
		AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
		auto* made = new Host;
		const AlgorithmFactory::Descriptor* d = made->factory.algorithmDescriptor("IO;Anatomy;ASC File");
		if (d)
			if (auto reader = made->factory.instantiateIoAlgorithm(d->id, DataList()))
			{
				reader->setLocation(std::string(TALVENOR_SOURCE_DIR) + "/examples/spine.zip");
				reader->compute();
				auto read = reader->takeOutput().extractFirst<GenericASC>();
				made->sample = std::move(read);
			}
		return made;
	}();
	return *h;
}

// ---------------------------------------------------------------------------------------------
// Building a case

struct Scene
{
	GenericASC fixed, moving;
	std::vector<std::string> ids;
	// Per structure, at rest: its surface in world coordinates (held also where the structure
	// itself holds only an image), the turns that carry it onto itself, its frame's origin.
	std::vector<std::unique_ptr<Mesh>> surfaces;
	std::vector<Symmetry> symmetries;
	// The turns that each structure's label image shows it matching itself after (labelSymmetry),
	// for a structure registered by its image; those of its surface where it holds none.
	std::vector<Symmetry> labelSymmetries;
	// The turns that each structure's mesh cannot tell from its own (meshRoundSymmetry): where a
	// registration by its surface says it leaves them open, they are.
	std::vector<Symmetry> roundSymmetries;
	// The spacing of each structure's label image (0: none).
	std::vector<double> labelSpacings;
	std::vector<Eigen::Vector3d> centres;
	std::vector<Eigen::Matrix4d> motions;  // rest -> moved, per structure
	std::unique_ptr<SharedImageSet> warpImage;
	// The warp: what its image holds inside each structure (< 0: nothing of its own), and whether
	// the image's content is the structures' insides (so that each voxel can be told where it
	// belongs).
	std::vector<double> warpValues;
	bool warpContentIsInsides = false;
	// Which voxels of warpMaskLattice lie inside each structure at rest. The lattice is the one the
	// generated image is drawn on; the sample's own image has a lattice of its own (coarser, over
	// one vertebra alone), and the masks keep theirs.
	Lattice warpMaskLattice;
	std::vector<std::vector<std::uint8_t>> warpMasks;
	// The same insides on a lattice of half the spacing, to tell where a surface passes between
	// the voxel centres.
	Lattice warpSurfaceLattice;
	std::vector<std::vector<std::uint8_t>> warpSurfaces;
	// Per structure, for a label map painted on the masks' lattice: the voxels whose centres lie
	// within the field's tolerance of its surface (see WarpTruth::setPaintTies()).
	std::vector<std::vector<std::uint8_t>> warpPaintTies;
	std::string meshKey = kBody;
};

void addKeypoints(AnatomicalStructure& s, const Mesh& mesh)
{
	const Eigen::Matrix3Xd v = worldVertices(mesh);
	const Eigen::Vector3d c = v.rowwise().mean();
	const Eigen::Vector3d dirs[5] = {{1, 0.1, 0.2}, {0.15, 1, -0.1}, {-0.2, 0.1, 1}, {-1, -1, 0.5}, {0.5, -1, -1}};
	int k = 0;
	for (const Eigen::Vector3d& d : dirs)
	{
		Eigen::Index best = 0;
		((v.colwise() - c).transpose() * d).maxCoeff(&best);
		s.keypoints()["k" + std::to_string(k++)] = v.col(best);
	}
}

// The largest distance a point of the surface moves under the motion about `centre`.
double largestMove(const Mesh& surface, const Motion& motion, const Eigen::Vector3d& centre)
{
	const Eigen::Matrix3Xd v = worldVertices(surface);
	return (applied(motionMatrix(motion, centre), v) - v).colwise().norm().maxCoeff();
}

Build ball(double radius)
{
	Build b;
	b.base = Base::Sphere;
	b.size = Eigen::Vector3d::Constant(radius);
	return b;
}

}  // namespace

Layouts layoutOf(const Case& c)
{
	Layouts l;
	const Build& shape = c.build;
	const Eigen::Matrix3Xd pv = worldVertices(*meshOf(shape, Eigen::Vector3d::Zero()));
	switch (c.layout)
	{
	case Layout::One:
		l.centres = {Eigen::Vector3d::Zero()};
		l.builds = {shape};
		break;
	case Layout::Line:
	{
		// Far enough apart that no turn or shift of the space brings two structures near each
		// other.
		const double gap = 2.0 * pv.colwise().norm().maxCoeff() + 30.0;
		l.centres = {Eigen::Vector3d(0, 0, 2 * gap), Eigen::Vector3d(0, 0, gap), Eigen::Vector3d::Zero()};
		l.builds = {shape, shape, shape};
		break;
	}
	case Layout::SharedCentre:
		l.centres = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
		l.builds = {shape, shape.scaled(0.5), ball(0.4 * pv.colwise().norm().maxCoeff())};
		break;
	case Layout::Nested:
	{
		// The copy is placed so that its centroid is the outer one's, which lies inside both; the
		// ball fills a little under half the room from there to the copy's surface. A solid of its
		// corners only has no vertex on its faces, which may lie far nearer than any corner (a plate's
		// faces, its thickness away): its flat faces are the shape's own, whose distance tells the room.
		const Eigen::Vector3d centroid = pv.rowwise().mean();
		double room = (pv.colwise() - centroid).colwise().norm().minCoeff();
		if (shape.cuts == 1)
			room = std::min(room, -shape.distance(centroid));
		const double inner = 0.45 * 0.6 * room;
		l.centres = {Eigen::Vector3d::Zero(), Eigen::Vector3d(0.4 * centroid), centroid};
		l.builds = {shape, shape.scaled(0.6), ball(inner)};
		break;
	}
	case Layout::Neighbours:
	{
		// Side by side along y, with room between them for what their motions move them by.
		double room = 0.0;
		const auto probe = meshOf(shape, Eigen::Vector3d::Zero());
		if (c.motionKind != MotionKind::Alike)
			for (const Motion& m : c.motions)
				room = std::max(room, largestMove(*probe, m, Eigen::Vector3d::Zero()));
		const double step = (pv.row(1).maxCoeff() - pv.row(1).minCoeff()) + 3.0 + 2.0 * room;
		l.centres = {Eigen::Vector3d(0, -step, 0), Eigen::Vector3d::Zero(), Eigen::Vector3d(0, step, 0)};
		l.builds = {shape, shape, shape};
		break;
	}
	case Layout::Core:
	{
		// A ball off the centre, within the room the shape leaves about it.
		const Eigen::Vector3d at = c.coreAt.norm() * shape.surfacePoint(c.coreAt);
		const double room = std::max(0.0, -shape.distance(at));
		l.centres = {Eigen::Vector3d::Zero(), at};
		l.builds = {shape, ball(c.coreRadius > 0.0 ? c.coreRadius : 0.8 * room)};
		break;
	}
	}
	return l;
}

namespace {

bool buildScene(const Case& c, Scene& scene, std::string& error)
{
	const bool usesKeypoints = c.path == Path::Registration && c.method == 1;
	const bool usesImages = c.path == Path::Registration && (c.method == 3 || c.method == 0);
	if (c.sample)
	{
		const GenericASC* sample = host().sample.get();
		if (!sample)
		{
			error = "the sample could not be read";
			return false;
		}
		scene.meshKey = kSampleKey;
		for (const AnatomicalStructure* s : sample->anatomicalStructures())
		{
			if (c.layout == Layout::One && s->identifier() != "L3")
				continue;
			auto copy = s->cloneImpl();
			if (c.sampleCuts > 0 && copy->meshes().has(kSampleKey))
				copy->meshes().set(kSampleKey, subdivided(*copy->meshes()[kSampleKey].value(), c.sampleCuts));
			// The sample's own image is L3's; the image path uses it where the case lets it.
			if (!usesImages || !(c.imageMask & 4u))
				copy->images().clear();
			const Mesh& mesh = *copy->meshes()[kSampleKey].value();
			if (usesKeypoints)
				addKeypoints(*copy, mesh);
			scene.ids.push_back(s->identifier());
			scene.surfaces.push_back(std::make_unique<Mesh>(mesh));
			scene.centres.push_back(copy->matrixToWorld().topRightCorner<3, 1>());
			scene.symmetries.push_back(boxSymmetry({20, 15, 12}, scene.centres.back()));
			scene.labelSymmetries.push_back(scene.symmetries.back());
			scene.roundSymmetries.push_back(scene.symmetries.back());
			scene.labelSpacings.push_back(copy->images().has(kSampleKey) ? copy->images()[kSampleKey].value()->get(0)->descriptor().spacing.maxCoeff() : 0.0);
			scene.fixed.addAnatomicalStructure(std::move(copy));
		}
	}
	else
	{
		const Layouts l = layoutOf(c);
		for (std::size_t i = 0; i < l.centres.size(); ++i)
		{
			const std::string id = "L" + std::to_string(i + 1);
			const Build& build = l.builds[i];
			auto mesh = meshOf(build, l.centres[i]);
			// The turns of the shape as its mesh draws it: a feature that falls between the mesh's
			// vertices is not there to tell them.
			const Symmetry symmetry = derivedSymmetry(shownOnMesh(build, *mesh, l.centres[i]), l.centres[i]);
			scene.roundSymmetries.push_back(roundOnMesh(build, *mesh, l.centres[i], symmetry));
			auto s = std::make_unique<GenericAnatomicalStructure>(id);
			s->setMatrixToWorld(translation(l.centres[i]), false);
			if (usesKeypoints)
				addKeypoints(*s, *mesh);
			double spacing = 0.0;
			if (c.imageOnly || (usesImages && (c.imageMask >> i) & 1u))
			{
				const DrawnLabel drawn = drawLabel(build, c.grid, l.centres[i]);
				s->images().set(kLabel, labelImageOf(drawn));
				spacing = drawn.spacing;
			}
			scene.surfaces.push_back(std::make_unique<Mesh>(*mesh));
			if (!c.imageOnly)
				s->meshes().set(kBody, std::move(mesh));
			scene.ids.push_back(id);
			scene.symmetries.push_back(symmetry);
			scene.labelSymmetries.push_back(s->images().size() ? labelSymmetry(build, c.grid, l.centres[i]) : symmetry);
			scene.labelSpacings.push_back(spacing);
			scene.centres.push_back(l.centres[i]);
			scene.fixed.addAnatomicalStructure(std::move(s));
		}
	}

	// The motions.
	const int n = scene.fixed.numAnatomicalStructures();
	Eigen::Vector3d middle = Eigen::Vector3d::Zero();
	for (const Eigen::Vector3d& centre : scene.centres)
		middle += centre / n;
	for (int i = 0; i < n; ++i)
	{
		const Eigen::Vector3d& centre = scene.centres[static_cast<std::size_t>(i)];
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		switch (c.motionKind)
		{
		case MotionKind::One:
			if (i == c.movedIndex % n)
				m = motionMatrix(c.motions.at(0), centre);
			break;
		case MotionKind::Alike: m = motionMatrix(c.motions.at(0), middle); break;
		case MotionKind::Each: m = motionMatrix(c.motions.at(static_cast<std::size_t>(i) % c.motions.size()), centre); break;
		}
		scene.motions.push_back(m);
		auto moved = scene.fixed.anatomicalStructure(i)->cloneImpl();
		moved->setMatrixToWorld(m * moved->matrixToWorld(), true);
		scene.moving.addAnatomicalStructure(std::move(moved));
	}

	if (c.path != Path::Registration)
	{
		Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e300), hi = -lo;
		for (const auto& surface : scene.surfaces)
		{
			const Eigen::Matrix3Xd v = worldVertices(*surface);
			lo = lo.cwiseMin(v.rowwise().minCoeff());
			hi = hi.cwiseMax(v.rowwise().maxCoeff());
		}
		lo -= Eigen::Vector3d::Constant(10);
		hi += Eigen::Vector3d::Constant(10);
		const ImageDescriptorWorld world = lattice(lo, hi, std::max(1.0, (hi - lo).maxCoeff() / 160.0));
		scene.warpMaskLattice.size = Eigen::Vector3i(world.descriptor().width, world.descriptor().height, world.descriptor().slices);
		scene.warpMaskLattice.pixelToWorld = world.pixelToWorldMatrix();
		for (const auto& surface : scene.surfaces)
			scene.warpMasks.push_back(insideMask(*surface, world));
		const ImageDescriptorWorld fine = lattice(lo, hi, 0.5 * world.descriptor().spacing.x());
		scene.warpSurfaceLattice.size = Eigen::Vector3i(fine.descriptor().width, fine.descriptor().height, fine.descriptor().slices);
		scene.warpSurfaceLattice.pixelToWorld = fine.pixelToWorldMatrix();
		for (const auto& surface : scene.surfaces)
			scene.warpSurfaces.push_back(insideMask(*surface, fine));
		if (c.sample && c.path == Path::WarpImage)
		{
			// The sample's own L3 image, as an image that is not a label map.
			const AnatomicalStructure* l3 = host().sample->anatomicalStructureByIdentifier("L3");
			if (!l3 || !l3->images().has(kSampleKey))
			{
				error = "the sample has no image of L3";
				return false;
			}
			scene.warpImage = l3->images()[kSampleKey].value()->clone(SharedImageSet::CloneDeep);
			scene.warpImage->setModality(0);
			for (const std::string& id : scene.ids)
				scene.warpValues.push_back(id == "L3" ? 1.0 : -1.0);
		}
		else
		{
			for (int i = 0; i < n; ++i)
				scene.warpValues.push_back(c.path == Path::WarpLabels ? i + 1 : 60 * (i + 1));
			scene.warpImage = imageOf(world, scene.warpMasks, scene.warpValues);
			scene.warpImage->setModality(c.path == Path::WarpLabels ? Data::LabelMap : 0);
			scene.warpContentIsInsides = true;
			// A voxel whose centre the surface, moved by the field's tolerance along an axis, puts
			// on the other side is painted at a tie.
			if (c.path == Path::WarpLabels)
				for (std::size_t i = 0; i < scene.surfaces.size(); ++i)
				{
					std::vector<std::uint8_t> tied(scene.warpMasks[i].size(), 0);
					for (int k = 0; k < 6; ++k)
					{
						const Eigen::Vector3d offset = (k % 2 ? kWarpFieldTolerance : -kWarpFieldTolerance) * Eigen::Vector3d::Unit(k / 2);
						const std::vector<std::uint8_t> shifted = insideMask(*scene.surfaces[i], ImageDescriptorWorld(world.descriptor(), translation(offset) * world.matrixToWorld()));
						for (std::size_t v = 0; v < tied.size(); ++v)
							tied[v] = tied[v] || shifted[v] != scene.warpMasks[i][v];
					}
					scene.warpPaintTies.push_back(std::move(tied));
				}
		}
	}
	return true;
}

// ---------------------------------------------------------------------------------------------
// What each path registers a structure by, and how closely

enum class By
{
	Nothing,
	Keypoints,
	Mesh,
	Image
};

By registeredBy(const Case& c, const AnatomicalStructure& s)
{
	// A mesh registers a structure only where it is closed and has more than 4 vertices: the
	// surface registration takes no fewer (a tetrahedron, a pyramid of 3 sides cut once, is refused
	// by name).
	bool mesh = false;
	for (const auto& [key, entry] : s.meshes())
		mesh = mesh || (entry.value() && entry.value()->numberOfVertices() > 4 && entry.value()->isWatertight(false));
	const bool image = s.images().size() > 0, keypoints = s.keypoints().size() > 0;
	switch (c.method)
	{
	case 1: return keypoints ? By::Keypoints : By::Nothing;
	case 2: return mesh ? By::Mesh : By::Nothing;
	case 3: return image ? By::Image : By::Nothing;
	default:
		if (c.type & 4)
			return mesh ? By::Mesh : image ? By::Image : keypoints ? By::Keypoints : By::Nothing;
		return image ? By::Image : keypoints ? By::Keypoints : mesh ? By::Mesh : By::Nothing;
	}
}

// The tolerances each path reaches, a little above the worst it was measured at over thousands of
// cases (see the README): keypoints fix a structure to rounding; an image of the same content drawn
// on a moved lattice comes back to a thousandth of a millimetre; a surface's registration to about
// a hundredth of a millimetre and a thousandth of its scale, whether or not the deformable kind is
// kept, since its linear part is fitted to the vertices after the demons, which draw a round
// surface in by a thousandth of its size.
Tolerance toleranceOf(By by)
{
	Tolerance t;
	switch (by)
	{
	case By::Keypoints:
		t.mm = 1e-4, t.degrees = 1e-3, t.scale = 1e-5;
		break;
	case By::Image:
		t.mm = 1e-3, t.degrees = 5e-3, t.scale = 1e-4;
		break;
	case By::Mesh:
	case By::Nothing:
		t.mm = 0.02, t.degrees = 0.02, t.scale = 2e-3;
		break;
	}
	return t;
}

// A surface's registration is held to its path's turn tolerance where the turns left to it move the
// surface off itself well (by a tenth of its reach per radian, root mean square, or more): a turn
// moves a surface off itself only along its normals, and a near-round one (an ellipsoid of 21.1 x
// 19.7 x 19.7, whose axis only the difference of its radii shows) hardly moves however it tilts,
// so that what the two meshes' tessellations leave of the fit (0.018 mm root mean square there)
// holds its tilt only that much more loosely: 0.0203 degrees measured on that ellipsoid.
constexpr double kWellFixedTurnShare = 0.1;
// The most the tolerance grows by: a surface that no turn moves a hundredth of its reach per
// radian is as good as round, whose turn its mesh's symmetry leaves open.
constexpr double kMostLooser = 10.0;

}

double surfaceTurnDegrees(const Eigen::Matrix3Xd& vertices, const std::vector<Eigen::Vector3i>& faces, const Symmetry& symmetry, double degrees)
{
	if (symmetry.kind == Symmetry::Full)
		return degrees;
	// Each face by its middle, its unit normal and its area.
	std::vector<std::tuple<Eigen::Vector3d, Eigen::Vector3d, double>> pieces;
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	double area = 0.0;
	for (const Eigen::Vector3i& face : faces)
	{
		if ((face.array() < 0).any() || (face.array() >= vertices.cols()).any())
			continue;
		const Eigen::Vector3d a = vertices.col(face[0]), b = vertices.col(face[1]), c = vertices.col(face[2]);
		const Eigen::Vector3d normal = (b - a).cross(c - a);
		const double twice = normal.norm();
		if (!(twice > 0.0))
			continue;
		pieces.emplace_back((a + b + c) / 3.0, normal / twice, 0.5 * twice);
		centre += 0.5 * twice * (a + b + c) / 3.0;
		area += 0.5 * twice;
	}
	if (!(area > 0.0))
		return degrees;
	centre /= area;
	// How a turn about the unit axis w moves the surface along its normals: w . (arm x normal).
	Eigen::Matrix3d motion = Eigen::Matrix3d::Zero();
	double reach = 0.0;
	for (const auto& [middle, normal, share] : pieces)
	{
		const Eigen::Vector3d arm = middle - centre;
		const Eigen::Vector3d m = arm.cross(normal);
		motion += share / area * m * m.transpose();
		reach += share / area * arm.squaredNorm();
	}
	reach = std::sqrt(reach);
	// The turns its symmetry leaves to the registration: all, or those across an open axis.
	Eigen::Matrix<double, 3, Eigen::Dynamic> across = Eigen::Matrix3d::Identity();
	if (symmetry.kind == Symmetry::Axis)
	{
		const Eigen::Vector3d u = symmetry.axis.normalized(), v = perpendicular(u);
		across.resize(3, 2);
		across << v, u.cross(v);
	}
	const Eigen::MatrixXd restricted = across.transpose() * motion * across;
	const double least = std::sqrt(std::max(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(restricted, Eigen::EigenvaluesOnly).eigenvalues()[0], 0.0));
	const double wanted = kWellFixedTurnShare * reach;
	if (least >= wanted)
		return degrees;
	return degrees * std::min(kMostLooser, wanted / std::max(least, 1e-300));
}

namespace {

// The size the registration judges a structure's sample points' spread by: half the diagonal of
// its content's box in its own frame, in world units (0 without content).
double sizeOf(const AnatomicalStructure& s)
{
	using AnatomyPlugin::ContentType;
	const Eigen::Matrix4d frame = s.matrixToWorld();
	const Geometry::AlignedBox box =
		s.bounds(frame, {ContentType::Meshes, ContentType::PointClouds, ContentType::Keypoints, ContentType::Splines, ContentType::Images, ContentType::Graphs});
	return box.isValid() ? 0.5 * box.extent().norm() * std::cbrt(std::abs(frame.topLeftCorner<3, 3>().determinant())) : 0.0;
}

// ---------------------------------------------------------------------------------------------
// The warp, checked voxel by voxel

Voxels voxelsOf(const SharedImage& image, const Eigen::Matrix4d& matrixToWorld)
{
	Voxels v;
	const ImageDescriptor& d = image.descriptor();
	v.size = Eigen::Vector3i(d.width, d.height, d.slices);
	v.pixelToWorld = ImageDescriptorWorld(d, matrixToWorld).pixelToWorldMatrix();
	v.values.resize(static_cast<std::size_t>(d.width) * d.height * d.slices);
	for (std::size_t i = 0; i < v.values.size(); ++i)
		v.values[i] = image.mem()->element(static_cast<std::int64_t>(i));
	return v;
}

}

// ---------------------------------------------------------------------------------------------

std::string Case::shapeText() const
{
	static const char* const layouts[] = {"one", "line", "shared-centre", "nested", "neighbours", "core"};
	std::string text = sample ? (sampleCuts > 0 ? "vertebrae(faces cut " + std::to_string(sampleCuts) + " times)" : std::string("vertebrae")) : build.text();
	text += std::string(" ") + layouts[static_cast<int>(layout)] + (imageOnly ? " images only" : "");
	if (!sample && (grid.voxels > 0 || !grid.turn.isIdentity(1e-12)))
	{
		text += " label " + (grid.voxels > 0 ? std::to_string(grid.voxels) + "vox" : std::string("40vox"));
		if (!grid.turn.isIdentity(1e-12))
			text += format(" turned %.0fdeg", degreesOf(grid.turn));
	}
	return text;
}

std::string Case::motionText() const
{
	static const char* const kinds[] = {"one", "alike", "each"};
	std::ostringstream out;
	out << kinds[static_cast<int>(motionKind)];
	if (motionKind == MotionKind::One)
		out << "(L" << movedIndex + 1 << ")";
	for (std::size_t i = 0; i < motions.size(); ++i)
	{
		const Motion& m = motions[i];
		out << (i ? " ; " : " ") << format("%.0fdeg", m.degrees) << format("@(%.2f", m.axis.x()) << format(",%.2f", m.axis.y()) << format(",%.2f)", m.axis.z())
			<< format(" +(%.1f", m.shift.x()) << format(",%.1f", m.shift.y()) << format(",%.1f)", m.shift.z());
		if (m.scale != 1.0)
			out << format(" s%.3f", m.scale);
	}
	return out.str();
}

std::string Case::pathText() const
{
	switch (path)
	{
	case Path::WarpLabels: return "warp label map";
	case Path::WarpImage: return "warp image";
	case Path::Registration: break;
	}
	std::string text = "method=" + std::to_string(method) + " type=" + std::to_string(type) + " mode=" + std::to_string(mode);
	if ((method == 3 || method == 0) && imageMask != ~0u && !imageOnly)
	{
		text += " images=";
		for (int i = 0; i < 3; ++i)
			if ((imageMask >> i) & 1u)
				text += "L" + std::to_string(i + 1);
	}
	return text;
}

bool parseCaseId(const std::string& text, std::uint64_t& seed, std::uint64_t& index)
{
	const std::size_t colon = text.find(':');
	if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size())
		return false;
	try
	{
		std::size_t used = 0;
		seed = std::stoull(text.substr(0, colon), &used);
		if (used != colon)
			return false;
		index = std::stoull(text.substr(colon + 1), &used);
		return used == text.size() - colon - 1;
	}
	catch (...)
	{
		return false;
	}
}

namespace {

// A feature of the drawn kind and height (mm), at a place drawn on the base: on one of its axes
// of symmetry or anywhere; round or not.
Feature drawFeature(Draw& draw, const Build& b)
{
	Feature f;
	f.kind = static_cast<Feature::Kind>(draw.integer(0, 2));
	f.height = std::exp(draw.uniform(std::log(0.3), std::log(5.0)));
	std::vector<Eigen::Vector3d> axes;
	switch (b.base)
	{
	case Base::Revolution: axes = {Eigen::Vector3d::UnitZ(), -Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitX()}; break;
	case Base::Prism:
	case Base::Pyramid:
		axes = {Eigen::Vector3d::UnitZ(), -Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitX(), Eigen::Vector3d(std::cos(kPi / b.sides), std::sin(kPi / b.sides), 0.0)};
		break;
	default:
		for (int k = 0; k < 3; ++k)
			axes.push_back(Eigen::Vector3d::Unit(k)), axes.push_back(-Eigen::Vector3d::Unit(k));
	}
	f.direction = draw.chance(0.4) ? axes[static_cast<std::size_t>(draw.integer(0, static_cast<int>(axes.size()) - 1))] : draw.direction();
	// Bumps and dents low and wide, knobs round; at least 1.5 mm and a tenth of the base's reach
	// across, so that its mesh draws each with a few vertices.
	const double narrowest = std::max(1.5, 0.1 * b.reach());
	f.width = std::max(narrowest, f.kind == Feature::Knob ? f.height : f.height * draw.uniform(2.0, 3.0));
	f.width2 = draw.chance(0.5) ? f.width : std::max(narrowest, f.width * draw.uniform(0.5, 0.8));
	Eigen::Vector3d across = draw.chance(0.5) ? Eigen::Vector3d::Unit(draw.integer(0, 2)) : draw.direction();
	across -= f.direction * f.direction.dot(across);
	f.across = across.norm() > 1e-6 ? Eigen::Vector3d(across.normalized()) : perpendicular(f.direction);
	// A dent takes at most 0.4 of the way to the centre.
	if (f.kind == Feature::Dent)
		f.height = std::min(f.height, 0.4 * b.surfacePoint(f.direction).norm());
	return f;
}

// A base drawn with its sizes (about 20 mm across at `size` 1), then up to three features.
Build drawBuild(Draw& draw, double size)
{
	Build b;
	const int kind = draw.integer(0, 8);
	const auto shuffled = [&](Eigen::Vector3d v) {
		for (int k = 2; k > 0; --k)
			std::swap(v[k], v[draw.integer(0, k)]);
		return v;
	};
	switch (kind)
	{
	case 0:
	case 1:
	{
		b.base = Base::Ellipsoid;
		const double band = draw.uniform(0.0, 1.0);
		const double u = draw.uniform(0.3, 1.0), v = draw.uniform(0.2, 1.0);
		// Any axes; two equal (a surface of revolution); two within a twentieth (near round).
		b.size = 20.0 * shuffled(band < 0.5 ? Eigen::Vector3d(1, u, v) : band < 0.8 ? Eigen::Vector3d(1, u, u) : Eigen::Vector3d(1, draw.uniform(0.95, 1.0), v));
		break;
	}
	case 2:
	{
		b.base = Base::Revolution;
		const int profile = draw.integer(0, 4);
		const double r = 10.0, h = 10.0 * draw.uniform(0.5, 2.5);
		if (profile == 0)
			b.profile = {{0.0, h}, {r, 0.0}, {0.0, 0.0}}, b.name = "cone";
		else if (profile == 1)
		{
			for (int k = 0; k <= 16; ++k)
				b.profile.emplace_back(r * std::sin(0.5 * kPi * k / 16), h * std::cos(0.5 * kPi * k / 16));
			b.profile.emplace_back(0.0, 0.0);
			b.name = "dome";
		}
		else if (profile == 2)
		{
			// A vase: a drawn radius at each of 8 heights between its poles.
			b.profile.emplace_back(0.0, h);
			for (int k = 1; k < 8; ++k)
				b.profile.emplace_back(r * draw.uniform(0.3, 1.0), h * (1.0 - 2.0 * k / 8));
			b.profile.emplace_back(0.0, -h);
			b.name = "vase";
		}
		else if (profile == 3)
		{
			// A disc up to 50 : 1.
			const double half = r / std::exp(draw.uniform(std::log(2.0), std::log(50.0)));
			b.profile = {{0.0, half}, {r, half}, {r, -half}, {0.0, -half}};
			b.name = "disc";
		}
		else
		{
			const double tube = draw.uniform(0.2, 0.6) * r;
			for (int k = 0; k < 24; ++k)
				b.profile.emplace_back(r + tube * std::cos(2 * kPi * k / 24), tube * std::sin(2 * kPi * k / 24));
			b.name = "torus";
		}
		break;
	}
	case 3:
	case 4:
	{
		b.base = Base::Box;
		const double band = draw.uniform(0.0, 1.0);
		const double u = draw.uniform(0.3, 1.0);
		// Any box, a square one, a cube, or a plate up to 50 : 1.
		b.size = 10.0 * shuffled(band < 0.4 ? Eigen::Vector3d(1, u, draw.uniform(0.3, 1.0)) : band < 0.6 ? Eigen::Vector3d(1, u, u) : band < 0.75 ? Eigen::Vector3d(1, 1, 1)
			: Eigen::Vector3d(1, u, 1.0 / std::exp(draw.uniform(std::log(5.0), std::log(50.0)))));
		if (band >= 0.75)
			b.name = "plate";
		b.cuts = draw.chance(0.3) ? 1 : 10;
		break;
	}
	case 5:
	case 6:
		b.base = kind == 5 ? Base::Prism : Base::Pyramid;
		b.sides = draw.integer(3, 8);
		b.size = Eigen::Vector3d(10.0, 10.0, 10.0 * draw.uniform(0.3, 1.5));
		b.cuts = draw.chance(0.3) ? 1 : 10;
		break;
	case 7:
		b.base = Base::Sphere;
		b.size = Eigen::Vector3d::Constant(10.0);
		break;
	default:
		// Long and thin: a bone.
		b.base = Base::Ellipsoid;
		b.size = shuffled(Eigen::Vector3d(60, 8, 8 * draw.uniform(0.8, 1.0)));
		b.name = "long-bone";
		break;
	}
	b = b.scaled(size);
	// Features on the surface of a base that holds its centre; none on a coarse mesh.
	if (b.starShaped() && b.cuts > 1)
	{
		const double band = draw.uniform(0.0, 1.0);
		const int count = band < 0.35 ? 0 : band < 0.7 ? 1 : band < 0.85 ? 2 : 3;
		for (int k = 0; k < count; ++k)
		{
			// Now and then a copy of one already there, carried by a turn of the base.
			const Symmetry base = baseSymmetry(b, Eigen::Vector3d::Zero());
			if (k > 0 && draw.chance(0.4) && base.kind != Symmetry::None)
			{
				Eigen::Matrix3d q = Eigen::Matrix3d::Identity();
				if (base.kind == Symmetry::Finite)
				{
					// Any turn but the identity, which would lay the copy on the original.
					std::vector<Eigen::Matrix3d> others;
					for (const Eigen::Matrix3d& t : base.turns)
						if ((t - Eigen::Matrix3d::Identity()).norm() > 1e-9)
							others.push_back(t);
					q = others[static_cast<std::size_t>(draw.integer(0, static_cast<int>(others.size()) - 1))];
				}
				else if (base.kind == Symmetry::Axis)
					q = draw.chance(0.5) && base.flips ? turnOf(perpendicular(base.axis), kPi) : turnOf(base.axis, 2 * kPi / draw.integer(2, 6));
				else
					q = turnOf(draw.direction(), draw.uniform(0.2 * kPi, kPi));
				Feature f = b.features[static_cast<std::size_t>(draw.integer(0, k - 1))];
				f.direction = q * f.direction, f.across = q * f.across;
				b.features.push_back(f);
			}
			else
				b.features.push_back(drawFeature(draw, b));
		}
	}
	return b;
}

LabelGrid drawGrid(Draw& draw)
{
	LabelGrid g;
	const double band = draw.uniform(0.0, 1.0);
	if (band < 0.15)
		g.voxels = draw.integer(1, 8);
	else if (band < 0.5)
		g.voxels = static_cast<int>(std::round(std::exp(draw.uniform(std::log(8.0), std::log(200.0)))));
	if (draw.chance(0.6))
		g.turn = turnOf(draw.direction(), draw.uniform(0.0, kPi));
	if (draw.chance(0.6))
		g.offset = Eigen::Vector3d(draw.uniform(-0.5, 0.5), draw.uniform(-0.5, 0.5), draw.uniform(-0.5, 0.5));
	return g;
}

}  // namespace

Case makeCase(std::uint64_t seed, std::uint64_t index)
{
	Draw draw(splitmix(splitmix(seed) ^ (index * 0x632be59bd9b4e019ull)));
	Case c;
	c.id = std::to_string(seed) + ":" + std::to_string(index);
	c.sample = draw.chance(1.0 / 14.0);
	if (c.sample)
		c.sampleCuts = draw.chance(0.25) ? 3 : 0;
	else
		c.build = drawBuild(draw, draw.uniform(0.6, 1.6));
	c.grid = drawGrid(draw);

	const double p = draw.uniform(0.0, 1.0);
	c.path = p < 0.75 ? Path::Registration : p < 0.9 ? Path::WarpLabels : Path::WarpImage;
	const bool warp = c.path != Path::Registration;
	if (c.sample)
		c.layout = draw.chance(0.3) ? Layout::One : Layout::Line;
	else
	{
		const Layout drawn[] = {Layout::One, Layout::Line, Layout::SharedCentre, Layout::Nested, Layout::Neighbours};
		c.layout = warp ? drawn[std::min(4, draw.integer(0, 3) + (draw.integer(0, 3) >= 2 ? 1 : 0))] : drawn[draw.integer(0, 4)];
		// A shape that does not hold its centre, or holds little about it, cannot hold another:
		// its copies share a centre.
		const bool roomy = c.build.starShaped() && -c.build.distance(Eigen::Vector3d::Zero()) > 0.15 * c.build.reach();
		if ((c.layout == Layout::Nested || c.layout == Layout::Core) && !roomy)
			c.layout = warp ? Layout::Neighbours : Layout::SharedCentre;
		// Now and then, a ball held off the centre.
		if (c.layout == Layout::Nested && draw.chance(0.3))
		{
			c.layout = Layout::Core;
			c.coreAt = draw.direction() * draw.uniform(0.1, 0.5);
		}
		// The warp writes each point where the innermost structure holding it takes it: copies
		// about one centre that cross each other hold some points in no order.
		if (warp && c.layout == Layout::SharedCentre)
			c.layout = Layout::Nested;
	}
	const int count = c.layout == Layout::One ? 1 : c.layout == Layout::Core ? 2 : 3;
	c.motionKind = count == 1 ? MotionKind::One : static_cast<MotionKind>(draw.integer(0, 2));
	c.movedIndex = draw.integer(0, count - 1);
	const int motions = c.motionKind == MotionKind::Each ? count : 1;
	const bool close = warp && (c.layout == Layout::Nested || c.layout == Layout::Neighbours || c.layout == Layout::Core);
	for (int i = 0; i < motions; ++i)
		c.motions.push_back(close ? drawSmallMotion(draw) : drawMotion(draw));

	c.method = draw.integer(0, 3);
	c.type = draw.integer(1, 7);
	c.mode = draw.integer(0, 1);
	if (c.method == 3 && count > 1 && draw.chance(0.3))
		c.imageMask = static_cast<unsigned>(draw.integer(1, (1 << count) - 2));
	else if (c.method == 0 && draw.chance(0.5))
		c.imageMask = 0;
	if (c.sample && (c.method == 3 || c.method == 0))
		c.imageMask = 4u;
	// Structures that hold only an image: registered by it under "Rigid Images" and the automatic
	// choice, with the types that keep their own parts.
	const bool imageOnly = !c.sample && draw.chance(warp ? 0.15 : 0.25);
	if (imageOnly && !warp && (c.method == 0 || c.method == 3))
	{
		c.imageOnly = true;
		c.imageMask = ~0u;
		c.type = draw.chance(0.5) ? 3 : 7;
	}
	if (warp)
	{
		c.method = 0, c.type = 7, c.mode = 1, c.imageMask = 0;
		c.imageOnly = imageOnly;
	}
	return c;
}

std::vector<std::string> knownCaseNames()
{
	return {"bone-knob-20", "bone-knob-40", "bump-flip", "sample-L2-60", "cube-method2", "shared-centre-type1", "shared-centre-type5", "warp-sample-L3",
		"images-on-L1-only", "sample-L3-14-images", "sample-L3-60-images", "sample-fine-tilted-type3", "hemisphere-10", "hemisphere-10-type3", "revolution-10", "torus-25", "cone-135",
		"shared-centre-scaled", "near-round-60", "warp-nested-middle", "warp-long-bones", "warp-line-middle-20", "warp-sample-L1-12", "type1-scaled",
		"image-only-x12", "image-only-line", "warp-image-only", "warp-sample-L1-45", "bump-on-revolution-60", "pyramid-5-vertices-135", "disc-30",
		"two-voxel-label-30", "near-round-label-30", "near-round-label-135", "shell-core-warp", "tetrahedron-method2"};
}

bool knownCase(const std::string& name, Case& c)
{
	c = Case();
	c.id = name;
	const auto turn = [](const Eigen::Vector3d& axis, double degrees, const Eigen::Vector3d& shift) {
		Motion m;
		m.axis = axis;
		m.degrees = degrees;
		m.shift = shift;
		return m;
	};
	const Eigen::Vector3d x = Eigen::Vector3d::UnitX(), y = Eigen::Vector3d::UnitY(), z = Eigen::Vector3d::UnitZ(), none = Eigen::Vector3d::Zero();
	if (name == "bone-knob-20" || name == "bone-knob-40")
	{
		c.build = namedShape(Shape::LongBone, 1.0, 4.5);
		c.motions = {turn(x, name == "bone-knob-20" ? 20 : 40, none)};
	}
	else if (name == "bump-flip")
	{
		c.build = namedShape(Shape::Bumped, 1.0, 1.5);
		c.motions = {turn(z, 180, none)};
	}
	else if (name == "sample-L2-60")
	{
		c.sample = true;
		c.layout = Layout::Line;
		c.movedIndex = 1;
		c.imageMask = 4u;
		c.motions = {turn(x, 60, Eigen::Vector3d(1, -1, 1))};
	}
	else if (name == "tetrahedron-method2")
	{
		// A pyramid of 3 sides cut once: 4 vertices, which the surface registration does not take.
		c.build = Build();
		c.build.base = Base::Pyramid;
		c.build.sides = 3;
		c.build.size = Eigen::Vector3d(9.2, 9.2, 10.0);
		c.build.cuts = 1;
		c.method = 2;
		c.type = 4;
		c.motions = {turn(x, 30, Eigen::Vector3d(3, -2, 1))};
	}
	else if (name == "cube-method2")
	{
		c.build = namedShape(Shape::BoxCoarse, 1.0, 0.0);
		c.method = 2;
		c.type = 3;
		c.motions = {turn(x, 20, Eigen::Vector3d(3, -2, 1))};
	}
	else if (name == "shared-centre-type1" || name == "shared-centre-type5")
	{
		c.layout = Layout::SharedCentre;
		c.motionKind = MotionKind::Alike;
		c.type = name == "shared-centre-type1" ? 1 : 5;
		c.imageMask = 0;
		c.motions = {turn(x, 20, Eigen::Vector3d(3, -2, 1))};
	}
	else if (name == "warp-sample-L3")
	{
		c.sample = true;
		c.layout = Layout::Line;
		c.movedIndex = 1;
		c.path = Path::WarpImage;
		c.imageMask = 0;
		c.motions = {turn(x, 12, Eigen::Vector3d(2, -3, 1.5))};
	}
	else if (name == "images-on-L1-only")
	{
		c.layout = Layout::Line;
		c.movedIndex = 1;
		c.method = 3;
		c.imageMask = 1u;
		c.motions = {turn(z, 10, Eigen::Vector3d(3, -2, 1))};
	}
	else if (name == "sample-L3-14-images")
	{
		// L3 alone, frame, mesh and label image, turned about (1, 1, 1) through its centre.
		c.sample = true;
		c.layout = Layout::Line;
		c.movedIndex = 2;
		c.method = 3;
		c.imageMask = 4u;
		c.motions = {turn(Eigen::Vector3d(1, 1, 1), 14, Eigen::Vector3d(1, -2, 1))};
	}
	else if (name == "sample-L3-60-images")
	{
		// L3 alone turned about its long axis by 60 degrees: its label's voxels fit as well after a
		// quarter turn about that axis, 30 degrees from its moving pose, than back at rest.
		c.sample = true;
		c.layout = Layout::Line;
		c.movedIndex = 2;
		c.method = 3;
		c.imageMask = 4u;
		c.motions = {turn(x, 60, Eigen::Vector3d(1, -2, 1))};
	}
	else if (name == "sample-fine-tilted-type3")
	{
		c.sample = true;
		c.sampleCuts = 3;
		c.layout = Layout::Line;
		c.motionKind = MotionKind::Each;
		c.type = 3;
		c.imageMask = 4u;
		c.motions = {turn(x, 14, none), turn(y, 14, none), turn(x, -14, none)};
	}
	else if (name == "hemisphere-10" || name == "hemisphere-10-type3")
	{
		// Surfaces of revolution, registered by their surfaces alone.
		c.build = namedShape(Shape::Hemisphere, 1.0, 0.0);
		c.type = name == "hemisphere-10" ? 7 : 3;
		c.imageMask = 0;
		c.motions = {turn(x, 10, none)};
	}
	else if (name == "revolution-10")
	{
		c.build = namedShape(Shape::Revolution, 1.0, 0.0);
		c.imageMask = 0;
		c.motions = {turn(y, 10, none)};
	}
	else if (name == "torus-25" || name == "cone-135")
	{
		c.build = namedShape(name == "torus-25" ? Shape::Torus : Shape::Cone, 1.0, 0.0);
		c.imageMask = 0;
		c.motions = {turn(x, name == "torus-25" ? 25 : 135, none)};
	}
	else if (name == "shared-centre-scaled")
	{
		// Three bodies about one centre (sizes 1, 0.5, 0.8), the moving copy scaled 1.3: their
		// centres coincide and leave the common part's scale to the structures.
		c.build = namedShape(Shape::Ellipsoid, 1.0, 0.0);
		c.layout = Layout::SharedCentre;
		c.motionKind = MotionKind::Alike;
		c.method = 2;
		c.type = 5;
		Motion m = turn(x, 0, Eigen::Vector3d(3, -2, 4));
		m.scale = 1.3;
		c.motions = {m};
	}
	else if (name == "near-round-60")
	{
		c.build = namedShape(Shape::NearRound, 1.0, 0.0);
		c.imageMask = 0;
		c.motions = {turn(z, 60, none)};
	}
	else if (name == "warp-nested-middle")
	{
		c.layout = Layout::Nested;
		c.movedIndex = 1;
		c.path = Path::WarpLabels;
		c.imageMask = 0;
		c.motions = {turn(x, 0, Eigen::Vector3d(6, 0, 0))};
	}
	else if (name == "warp-long-bones")
	{
		c.build = namedShape(Shape::LongBone, 1.0, 5.0);
		c.layout = Layout::Neighbours;
		c.motionKind = MotionKind::Each;
		c.path = Path::WarpLabels;
		c.imageMask = 0;
		c.motions = {turn(z, 6, none), turn(z, -6, none), turn(z, 0, none)};
	}
	else if (name == "warp-line-middle-20")
	{
		c.layout = Layout::Line;
		c.movedIndex = 1;
		c.path = Path::WarpLabels;
		c.imageMask = 0;
		c.motions = {turn(x, 20, none)};
	}
	else if (name == "warp-sample-L1-12" || name == "warp-sample-L1-45")
	{
		// One label map of all three vertebrae, L1 alone moved.
		c.sample = true;
		c.layout = Layout::Line;
		c.movedIndex = 0;
		c.path = Path::WarpLabels;
		c.imageMask = 0;
		c.motions = {name == "warp-sample-L1-12" ? turn(x, 12, none) : turn(x, 45, Eigen::Vector3d(15, 10, -5))};
	}
	else if (name == "type1-scaled")
	{
		// The keypoints fix every structure exactly: what differs is only what the type keeps.
		c.layout = Layout::Line;
		c.motionKind = MotionKind::Alike;
		c.method = 1;
		c.type = 1;
		c.imageMask = 0;
		Motion m = turn(x, 10, Eigen::Vector3d(2, 1, -1));
		m.scale = 1.25;
		c.motions = {m};
	}
	else if (name == "image-only-x12")
	{
		c.imageOnly = true;
		c.motions = {turn(x, 12, Eigen::Vector3d(3, -2, 1.5))};
	}
	else if (name == "image-only-line")
	{
		c.imageOnly = true;
		c.layout = Layout::Line;
		c.motionKind = MotionKind::Each;
		c.method = 3;
		c.motions = {turn(x, 12, none), turn(z, 40, Eigen::Vector3d(1, 2, 0)), turn(Eigen::Vector3d(1, 1, 1), 150, none)};
	}
	else if (name == "warp-image-only")
	{
		c.imageOnly = true;
		c.path = Path::WarpLabels;
		c.imageMask = 0;
		c.motions = {turn(x, 12, Eigen::Vector3d(3, -2, 1.5))};
	}
	else if (name == "bump-on-revolution-60")
	{
		// An ellipsoid of revolution about x with a bump on top: the identity and the half turn about
		// the bump's axis are its only turns.
		c.build = namedShape(Shape::Revolution, 1.0, 0.0);
		Feature bump;
		bump.direction = z;
		bump.height = 1.5;
		bump.width = bump.width2 = 4.0;
		c.build.features = {bump};
		c.imageMask = 0;
		c.motions = {turn(Eigen::Vector3d(1, -1, 0.5), 60, Eigen::Vector3d(30, -10, 5))};
	}
	else if (name == "pyramid-5-vertices-135")
	{
		c.build.base = Base::Pyramid;
		c.build.sides = 4;
		c.build.size = Eigen::Vector3d(10, 10, 10);
		c.build.cuts = 1;
		c.build.features.clear();
		c.build.name.clear();
		c.imageMask = 0;
		c.motions = {turn(Eigen::Vector3d(1, -1, 0.5), 135, none)};
	}
	else if (name == "disc-30")
	{
		// A disc of 20 mm radius and 0.5 mm half thickness.
		c.build.base = Base::Revolution;
		c.build.profile = {{0.0, 0.5}, {20.0, 0.5}, {20.0, -0.5}, {0.0, -0.5}};
		c.build.features.clear();
		c.build.name = "disc";
		c.imageMask = 0;
		c.motions = {turn(Eigen::Vector3d(1, 2, 3), 30, none)};
	}
	else if (name == "two-voxel-label-30")
	{
		// A box of 2 x 1 x 1 mm drawn as two voxels of 1 mm in an image of about 8 a side.
		c.build.base = Base::Box;
		c.build.size = Eigen::Vector3d(1.0, 0.5, 0.5);
		c.build.features.clear();
		c.build.name.clear();
		c.grid.voxels = 2;
		c.imageOnly = true;
		c.method = 3;
		c.motions = {turn(Eigen::Vector3d(1, 2, 3), 30, none)};
	}
	else if (name == "near-round-label-30" || name == "near-round-label-135")
	{
		// The near-round ellipsoid 1.6 times its size, in voxels of 0.8 mm on a lattice of its own,
		// turned about its short axis.
		c.build = namedShape(Shape::NearRound, 1.6, 0.0);
		c.grid.voxels = 40;
		c.grid.turn = Eigen::AngleAxisd(25.0 * kPi / 180.0, Eigen::Vector3d(1, 1, 1).normalized()).toRotationMatrix();
		c.grid.offset = Eigen::Vector3d(0.3, -0.2, 0.1);
		c.imageOnly = true;
		c.method = 3;
		c.motions = {turn(z, name == "near-round-label-30" ? 30 : 135, none)};
	}
	else if (name == "shell-core-warp")
	{
		// A label map of a shell (an ellipsoid of 22 x 18 x 16) holding a ball of radius 7 off its
		// centre, each moved its own way.
		c.build = namedShape(Shape::Ellipsoid, 1.0, 0.0);
		c.build.size = Eigen::Vector3d(22, 18, 16);
		c.layout = Layout::Core;
		c.coreAt = Eigen::Vector3d(0.35, 0.1, 0.0);
		c.coreRadius = 7.0;
		c.motionKind = MotionKind::Each;
		c.path = Path::WarpLabels;
		c.imageMask = 0;
		c.motions = {turn(z, 8, none), turn(x, 20, none)};
	}
	else
		return false;
	return true;
}

namespace {

// The centre of a structure's images: the mean over them of each one's centre of mass, every voxel
// weighing its value.
Eigen::Vector3d imagesCentre(const AnatomicalStructure& s)
{
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	int count = 0;
	for (const auto& [key, entry] : s.images())
	{
		if (!entry.value() || entry.value()->size() == 0)
			continue;
		const SharedImage& image = *entry.value()->get(0);
		const ImageDescriptor& d = image.descriptor();
		const ImageDescriptorWorld world(d, image.matrixToWorld());
		Eigen::Vector3d weighted = Eigen::Vector3d::Zero();
		double mass = 0.0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
					if (const double v = image.mem()->element(d.index(x, y, z)); v != 0.0)
						weighted += v * world.pixelToWorld(Eigen::Vector3d(x, y, z)), mass += v;
		if (mass > 0.0)
			sum += weighted / mass, ++count;
	}
	return count ? Eigen::Vector3d(sum / count) : Eigen::Vector3d::Zero();
}

// The turns a structure registered by its label image matches itself after, about the point they
// keep. A turn that carries content onto itself keeps the content's centre of mass: a label drawn
// on a lattice the shape's faces fall on holds a layer more on one side, and matches itself turned
// about its own centre, half a voxel from the shape's.
// Whether two label images hold the same values on lattices of the same size.
bool sameVoxels(const SharedImage& a, const SharedImage& b)
{
	const ImageDescriptor &da = a.descriptor(), &db = b.descriptor();
	if (!a.hasMem() || !b.hasMem() || da.width != db.width || da.height != db.height || da.slices != db.slices)
		return false;
	const MemImage &ma = *a.mem(), &mb = *b.mem();
	for (int z = 0; z < da.slices; ++z)
		for (int y = 0; y < da.height; ++y)
			for (int x = 0; x < da.width; ++x)
				if (ma.element(da.index(x, y, z)) != mb.element(db.index(x, y, z)))
					return false;
	return true;
}

// The label image a structure is registered by: the scene's own, or the sample's, which the
// sample holds under its body's key.
const SharedImage* heldLabel(const AnatomicalStructure& s)
{
	for (const char* key : {kLabel, kSampleKey})
		if (s.images().has(key) && s.images()[key].value() && s.images()[key].value()->size() > 0)
			return s.images()[key].value()->get(0);
	return nullptr;
}

Symmetry aboutLabelContent(Symmetry symmetry, const AnatomicalStructure& f)
{
	if (f.images().has(kLabel) && symmetry.kind == Symmetry::Finite)
	{
		const SharedImage& label = *f.images()[kLabel].value()->get(0);
		symmetry.centre = worldOf(contentVoxels(label, 1 << 30), label).rowwise().mean();
	}
	return symmetry;
}

// Where each structure must be after a registration, by the rules, and what the run gave.
void judgeRegistration(const Case& c, const Scene& scene, const AnatomicalStructureCollection* result, RunFacts& run, std::vector<StructureFacts>& facts)
{
	const int n = scene.fixed.numAnatomicalStructures();
	std::vector<RuledStructure> ruled;
	std::vector<By> by;
	std::vector<Symmetry> symmetries;
	std::vector<std::vector<Eigen::Matrix3d>> exactTurns;
	for (int i = 0; i < n; ++i)
	{
		const auto k = static_cast<std::size_t>(i);
		const AnatomicalStructure& f = *scene.fixed.anatomicalStructure(i);
		by.push_back(registeredBy(c, f));
		// Keypoints fix every pose; an image shows the turns its voxels show, and where it hides a
		// feature within their resolution, the run may tell the turn or leave it open and say so.
		symmetries.push_back(by.back() == By::Keypoints ? Symmetry{} : by.back() == By::Image ? symmetryAsClaimed(scene.labelSymmetries[k], scene.symmetries[k], scene.ids[k], run.warnings)
			: by.back() == By::Mesh ? symmetryAsClaimed(scene.roundSymmetries[k], scene.symmetries[k], scene.ids[k], run.warnings)
									: scene.symmetries[k]);
		// Whatever its shape, a label matches itself after the turns that carry its voxels exactly
		// onto themselves.
		// The sample's vertebral body is no exception: its 8 x 8 x 4 voxels of 5 mm match themselves
		// after a quarter turn about its long axis too, which its shape's half turns do not give.
		std::vector<Eigen::Matrix3d> exact;
		if (by.back() == By::Image && heldLabel(f))
		{
			exact = exactTurnsOf(*heldLabel(f));
			symmetries.back() = withExactTurns(symmetries.back(), exact);
		}
		exactTurns.push_back(exact);
		// The turns its image shows are about the image content's centre of mass.
		if (by.back() != By::Image)
			symmetries.back().centre = scene.symmetries[k].centre;
		else
			symmetries.back() = aboutLabelContent(symmetries.back(), f);
		RuledStructure r;
		r.registered = by.back() != By::Nothing;
		r.own = nearestOwnRegistration(symmetries.back(), scene.motions[k]);
		r.tiedOwn = tiedOwnRegistrations(symmetries.back(), scene.motions[k]);
		if (by.back() == By::Keypoints)
			for (const auto& [key, point] : f.keypoints())
				r.samples.push_back((scene.motions[k] * point.value().homogeneous()).head<3>());
		else
		{
			// The centre of its content: registered by its images, their centre of mass, about which
			// an image registration's result turns and which the turns they leave open keep, however
			// far a mesh it holds too stands off it, and whether or not the run judged its turn open (a
			// sample off an open axis lands wherever the turn its registration ended on takes it);
			// else its mesh's centre, its images' where it holds no mesh.
			const Eigen::Vector3d centre = by.back() == By::Image || !f.meshes().size() ? imagesCentre(f) : Eigen::Vector3d(worldVertices(*f.meshes()[scene.meshKey].value()).rowwise().mean());
			r.samples.push_back((scene.motions[k] * centre.homogeneous()).head<3>());
		}
		r.size = sizeOf(f) * scaleOf(scene.motions[k]);
		r.open = symmetries.back().kind == Symmetry::Full ? Symmetry::Full : symmetries.back().kind == Symmetry::Axis ? Symmetry::Axis : Symmetry::None;
		r.openAxis = rotationOf(scene.motions[k]) * symmetries.back().axis;
		r.flips = r.open == Symmetry::Axis && symmetries.back().flips;
		ruled.push_back(r);
	}
	if (std::none_of(ruled.begin(), ruled.end(), [](const RuledStructure& r) { return r.registered; }))
		run.refusableFor = scene.ids;

	// Where the rules leave a choice (registrations that tie as nearest, turns of the common part
	// favoured alike), each is as right as the others: the result is judged by the one it is nearest.
	const auto factsOf = [&](const RuledResult& rules) {
		std::vector<StructureFacts> made;
		for (int i = 0; i < n; ++i)
		{
			const auto k = static_cast<std::size_t>(i);
			const AnatomicalStructure& f = *scene.fixed.anatomicalStructure(i);
			StructureFacts s;
			s.identifier = scene.ids[k];
			s.symmetry = k < rules.judgedAs.size() && rules.judgedAs[k] ? *rules.judgedAs[k] : symmetries[k];
			s.restFrame = f.matrixToWorld();
			s.expected = rules.placement[k] * scene.motions[k];
			s.motion = scene.motions[k];
			s.ownTurnKept = rules.ownTurnKept[k];
			s.registered = ruled[k].registered;
			const AnatomicalStructure* r = result ? result->anatomicalStructureByIdentifier(f.identifier()) : nullptr;
			s.present = r != nullptr;
			if (f.meshes().size())
			{
				s.rest = worldVertices(*f.meshes()[scene.meshKey].value());
				if (r && r->meshes().has(scene.meshKey))
					s.got = worldVertices(*r->meshes()[scene.meshKey].value());
			}
			else
			{
				// A structure that holds only an image: its voxels, where the result places the image.
				const SharedImage& image = *f.images()[kLabel].value()->get(0);
				const std::vector<Eigen::Vector3d> voxels = contentVoxels(image, 400);
				s.rest = worldOf(voxels, image);
				if (r && r->images().has(kLabel) && r->images()[kLabel].value()->size() > 0)
					s.got = worldOf(voxels, *r->images()[kLabel].value()->get(0));
			}
			if (r)
				s.gotFrame = r->matrixToWorld();
			// Its moving label holds the same voxels: only the turns that carry them exactly onto
			// themselves fit it as well.
			if (!exactTurns[k].empty())
			{
				const AnatomicalStructure& m = *scene.moving.anatomicalStructure(i);
				if (heldLabel(m) && sameVoxels(*heldLabel(f), *heldLabel(m)))
				{
					s.copiedTurns = exactTurns[k];
					// Where the result keeps the structure's own registration, the turn that
					// registration applies to the copy beyond undoing its motion. Where it keeps
					// only the common part, that part is made of the registrations' parts, each
					// fitted no closer than its staircases allow: the structure's own is judged so.
					if (c.type & 2)
					{
						const Eigen::Matrix4d own = (c.type & 1) ? rules.placement[k] : Eigen::Matrix4d(rules.common * rules.placement[k]);
						s.registeredTurn = rotationOf(own * scene.motions[k]);
						s.voxel = heldLabel(f)->descriptor().spacing.maxCoeff();
					}
					else if (ruled[k].registered && (c.type & 1) && k < rules.own.size())
					{
						s.registeredTurn = rotationOf(rules.own[k] * scene.motions[k]);
						s.voxel = heldLabel(f)->descriptor().spacing.maxCoeff();
					}
				}
			}
			s.tolerance = toleranceOf(by[k]);
			if (by[k] == By::Mesh && f.meshes().has(scene.meshKey))
			{
				const Mesh& mesh = *f.meshes()[scene.meshKey].value();
				s.tolerance.degrees = surfaceTurnDegrees(worldVertices(mesh), mesh.faces(), s.symmetry, s.tolerance.degrees);
			}
			// An image's open turn is kept about its content's centre of mass, which the lattice puts a
			// few micrometres off the shape's own axis: a turn about it moves the content by twice that.
			if (by[k] == By::Image && (s.symmetry.kind == Symmetry::Axis || s.symmetry.kind == Symmetry::Full))
				s.tolerance.mm = 2e-3;
			// A label that hides a knob or a bump within its voxels' resolution still holds the layer of
			// voxels the feature flipped: where the registration stops along the turn its content leaves
			// open, that layer pulls it off by up to a hundredth of a voxel.
			if (by[k] == By::Image && !c.sample && !c.build.features.empty() &&
				(s.symmetry.kind != scene.symmetries[k].kind || s.symmetry.turns.size() != scene.symmetries[k].turns.size()))
				s.tolerance.mm = std::max(s.tolerance.mm, 0.01 * f.images()[kLabel].value()->get(0)->descriptor().spacing.maxCoeff());
			made.push_back(std::move(s));
		}
		return made;
	};
	// Content that matches itself turned leaves the turn to the registration, which may as well
	// tell the true one: the rules applied to registrations that found their structures' own
	// motions give a result as right, whichever of those structures told it and whichever kept
	// the pose nearest (a warning that says the turn kept is the smallest is still held to that).
	// A label of a few voxels is judged by their centres, which show other turns than the shape
	// drawn (a ball as two voxels: the turn about their line alone; as a block of two by two by
	// two, the turns of its lattice): the rules applied to a registration that judged it so give a
	// result as right too.
	std::vector<std::vector<RuledStructure>> alternatives(ruled.size());
	for (std::size_t k = 0; k < ruled.size(); ++k)
	{
		const AnatomicalStructure& f = *scene.fixed.anatomicalStructure(static_cast<int>(k));
		const AnatomicalStructure& m = *scene.moving.anatomicalStructure(static_cast<int>(k));
		if ((ruled[k].registered && (ruled[k].open != Symmetry::None || !ruled[k].tiedOwn.empty())) || symmetries[k].open())
		{
			alternatives[k].push_back(toldAs(ruled[k], nearestOwnRegistration(Symmetry{}, scene.motions[k])));
			// A registration that tells the turn from a label whose moving copy holds the same
			// voxels tells it only up to the turns that carry those voxels exactly onto themselves:
			// of the placements they fit exactly in, it keeps the one turned least, and that is as
			// told as the motion.
			if (heldLabel(f) && heldLabel(m) && sameVoxels(*heldLabel(f), *heldLabel(m)))
				if (const std::optional<Eigen::Matrix4d> byVoxels = toldByVoxels(exactTurns[k], symmetries[k].centre, scene.motions[k]))
					alternatives[k].push_back(toldAs(ruled[k], *byVoxels));
		}
		if (ruled[k].registered && by[k] == By::Image && heldLabel(f))
		{
			const SharedImage& label = *heldLabel(f);
			if (const std::optional<Symmetry> shown = fewVoxelSymmetry(worldOf(contentVoxels(label, 1 << 30), label), label.descriptor().spacing.maxCoeff(), exactTurns[k]))
				alternatives[k].push_back(ruledAs(ruled[k], *shown, scene.motions[k]));
		}
	}
	std::vector<RuledResult> results = ruledResultsOverChoices(c.type, ruled, alternatives);
	std::vector<std::vector<StructureFacts>> allowed;
	for (const RuledResult& r : results)
		allowed.push_back(factsOf(r));
	const std::size_t best = nearestAllowed(run, allowed);
	run.droppedScale = results[best].droppedScale;
	for (StructureFacts& s : factsOf(results[best]))
		facts.push_back(std::move(s));
}

// What a warp wrote, against what each structure's motion makes of the image. A structure whose
// content matches itself after a turn is registered only up to that turn, and the warp follows the
// registration: its content is judged as carried by its motion after the turn of its symmetry the
// field followed, which the field itself must match as closely as any other.
void judgeWarp(const Case& c, const Scene& scene, const Eigen::Matrix4d& before, const SharedImageSet* readBack, RunFacts& run, std::vector<StructureFacts>& facts)
{
	const std::size_t n = scene.motions.size();
	for (std::size_t i = 0; i < n; ++i)
		if (c.imageOnly)
			run.refusableFor.push_back(scene.ids[i]);
	const Voxels rest = voxelsOf(*scene.warpImage->get(0), before);
	const bool labels = c.path == Path::WarpLabels;
	// Where the field must follow each structure's motion: deep inside the region the warp moves
	// with it, and clear of the others'. A structure held by its label image alone is held by that
	// image's voxels, which may end up to half a voxel's diagonal within or beyond its surface, and
	// the content they stand for may end anywhere within half a voxel of their faces: its own
	// points lie deep in its labelled voxels, and the others' clear of them by that half voxel.
	std::vector<std::vector<std::uint8_t>> labelled(n), widened(n);
	if (c.imageOnly)
		for (std::size_t i = 0; i < n; ++i)
			if (const AnatomicalStructure* s = scene.fixed.anatomicalStructure(static_cast<int>(i)); s && s->images().has(kLabel))
			{
				const SharedImage& label = *s->images()[kLabel].value()->get(0);
				const Voxels voxels = voxelsOf(label, label.matrixToWorld());
				labelled[i] = labelledInside(voxels, scene.warpMaskLattice, false);
				widened[i] = labelledInside(voxels, scene.warpMaskLattice, true);
			}
	const WarpTruth truth(rest, scene.warpValues, scene.warpMaskLattice, scene.warpMasks, scene.motions, labels);
	// The deformed set shows at p what its image, as placed now, shows at p + u(p): the content that
	// stood at before * after^-1 * (p + u(p)).
	const SharedImage& image = *scene.warpImage->get(0);
	const Eigen::Matrix4d back = before * image.matrixToWorld().inverse();
	const std::shared_ptr<Deformation> u = scene.warpImage->deformation();
	const double resolution = warpResolution(*scene.warpImage);
	const double voxel = image.descriptor().spacing.maxCoeff();
	// The field is the warp's on its grid, which holds the image's box as the warp placed it and
	// each structure's region where its own map reads the image (one moved or scaled far its own
	// way carries its content out there), and beyond the grid the field moves nothing. Where a
	// structure's motion takes it off the grid (the sample's image holds one vertebra), its field
	// tells nothing of the warp; a cell of the grid in from its sides, it is the grid's own. A
	// field that is not a dense grid is judged over the image's box.
	const Eigen::Matrix4d imageFromWorld = image.matrixToWorld().inverse();
	const Eigen::Vector3d halfBox = 0.5 * image.descriptor().extent() -
		Eigen::Vector3d::Constant(resolution * std::cbrt(std::abs(imageFromWorld.topLeftCorner<3, 3>().determinant())));
	const auto* dense = dynamic_cast<const GlDenseDeformation*>(u.get());
	std::optional<Lattice> grid;
	if (dense && dense->hasField())
	{
		const SharedImage& nodes = dense->displacementField();
		grid = Lattice{Eigen::Vector3i(nodes.descriptor().width, nodes.descriptor().height, nodes.descriptor().slices), nodes.descriptorWorld().pixelToWorldMatrix()};
	}
	const auto onImage = [&](const Eigen::Vector3d& y) {
		return grid ? onFieldGrid(*grid, y) : ((imageFromWorld * y.homogeneous()).head<3>().cwiseAbs().array() <= halfBox.array()).all();
	};
	// The voxels at rest holding the value within the tolerance, of those the motion takes onto the
	// field's grid.
	const auto contentOnField = [&](double value, double tolerance, const Eigen::Matrix4d& movedBy) {
		std::vector<Eigen::Vector3d> own;
		for (std::int64_t k = 0; k < rest.count(); ++k)
			if (std::abs(rest.values[static_cast<std::size_t>(k)] - value) < tolerance && onImage((movedBy * rest.world(k).homogeneous()).head<3>()))
				own.push_back(rest.world(k));
		Eigen::Matrix3Xd at(3, static_cast<Eigen::Index>(own.size()));
		for (std::size_t k = 0; k < own.size(); ++k)
			at.col(static_cast<Eigen::Index>(k)) = own[k];
		return at;
	};
	// How far the field may stand from each structure's motion and still be right; content within
	// that of a rounding tie between voxels may be written to either side of it.
	constexpr double kFieldTolerance = kWarpFieldTolerance;
	std::vector<Eigen::Matrix4d> rightful;
	for (std::size_t i = 0; i < n; ++i)
	{
		StructureFacts s;
		s.identifier = scene.ids[i];
		// Structures that hold only an image are registered by it: the turns its voxels show, about
		// the point they keep, and, as for a registration alone, the turns that carry its label's
		// voxels exactly onto themselves (a label of a few voxels matches itself after a quarter
		// turn its shape does not allow), which the warp follows where the registration kept one.
		if (c.imageOnly)
		{
			const AnatomicalStructure& held = *scene.fixed.anatomicalStructure(static_cast<int>(i));
			s.symmetry = held.images().has(kLabel) ? warpedLabelSymmetry(scene.labelSymmetries[i], *held.images()[kLabel].value()->get(0)) : scene.labelSymmetries[i];
		}
		else
			s.symmetry = symmetryAsClaimed(scene.roundSymmetries[i], scene.symmetries[i], scene.ids[i], run.warnings);
		s.poseVisible = false;
		s.motion = scene.motions[i];
		// The field is evaluated trilinearly between grid points a millimetre apart.
		s.tolerance.mm = kFieldTolerance;
		s.rest = deepInsidePoints(truth, i, 80, onImage, labelled, widened);
		// The point at rest whose content the field shows where `motion` takes x.
		const auto shownBy = [&](const Eigen::Matrix4d& motion, const Eigen::Vector3d& x) {
			const Eigen::Vector3d y = (motion * x.homogeneous()).head<3>();
			return Eigen::Vector3d((back * (y + (u ? u->displacement(y) : Eigen::Vector3d::Zero())).homogeneous()).head<3>());
		};
		// A structure that nothing the warp's registration takes can register (a mesh of 4
		// vertices) follows what the others' registrations make of the collection, which the run
		// says: its content is judged as carried by the one similarity the field moves it by.
		Eigen::Matrix4d motion = scene.motions[i];
		if (const AnatomicalStructure* held = scene.fixed.anatomicalStructure(static_cast<int>(i)); !c.imageOnly && held)
		{
			Case automatic = c;
			automatic.method = 0;
			if (registeredBy(automatic, *held) == By::Nothing)
			{
				// Its points deep inside, or where those do not fix the similarity (a thin part
				// between nested structures), its own content's voxels.
				const std::optional<Eigen::Matrix4d> followed = motionFollowed(s.rest, contentOnField(scene.warpValues[i], 0.5, motion), [&](const Eigen::Vector3d& x) { return shownBy(motion, x); }, motion);
				if (followed)
				{
					motion = *followed;
					std::vector<Eigen::Matrix4d> motions = scene.motions;
					motions[i] = motion;
					s.rest = deepInsidePoints(WarpTruth(rest, scene.warpValues, scene.warpMaskLattice, scene.warpMasks, motions, labels), i, 80, onImage, labelled, widened);
				}
				s.registered = false;
			}
		}
		const auto shownAt = [&](const Eigen::Vector3d& x) { return shownBy(motion, x); };
		s.got.resize(3, s.rest.cols());
		for (Eigen::Index k = 0; k < s.rest.cols(); ++k)
			s.got.col(k) = shownAt(s.rest.col(k));
		// The file holds the content resampled on a voxel lattice: a structure's centroid there
		// moves by a small part of a voxel (a tenth at most; 0.25 mm for voxels of 1 mm).
		s.writtenTolerance = std::max(0.25, 0.1 * voxel);
		if (!s.registered)
			rightful.push_back(motion);
		else if (pointsFixTheTurn(s.symmetry, s.rest) || scene.warpValues[i] < 0.0)
			rightful.push_back(rightfulMotion(s.symmetry, scene.motions[i], s.rest, s.got));
		else
		{
			// Too small for points deep inside it that tell the turn (one at its centre, or a few on a
			// line through it), with turns its registration leaves open: the turn the field followed
			// shows in its own content's voxels, pulled back through the field. Where they show none,
			// only where its content lands tells: within half a voxel.
			const double value = scene.warpValues[i];
			const Eigen::Matrix3Xd ownAt = contentOnField(value, 1e-6 * std::max(1.0, value), scene.motions[i]);
			const auto ofContent = [&](const Eigen::Vector3d& x) {
				const std::int64_t k = rest.indexOf(x);
				return k >= 0 && std::abs(rest.values[static_cast<std::size_t>(k)] - value) < 1e-6 * std::max(1.0, value);
			};
			const std::optional<Eigen::Matrix4d> fitted = rightfulMotionOfContent(s.symmetry, scene.motions[i], ownAt, shownAt, ofContent);
			rightful.push_back(fitted ? *fitted : scene.motions[i]);
			if (!fitted)
				s.writtenTolerance = std::max(s.writtenTolerance, 0.5 * voxel);
		}
		facts.push_back(std::move(s));
	}
	WrittenCheck written;
	std::vector<int> misread(n, 0);
	if (readBack && readBack->size() > 0)
	{
		WarpTruth moved(rest, scene.warpValues, scene.warpMaskLattice, scene.warpMasks, rightful, labels);
		// A structure held by its label image alone is held by that image's voxels: those whose
		// centres its surface holds. A point of the inside deeper than half a voxel's diagonal lies
		// within one of them.
		std::vector<double> margins;
		for (std::size_t i = 0; i < n; ++i)
			margins.push_back(c.imageOnly ? 0.5 * std::sqrt(3.0) * scene.labelSpacings[i] : 0.0);
		moved.setSurfaces(scene.warpSurfaceLattice, scene.warpSurfaces, margins);
		moved.setPaintTies(scene.warpPaintTies);
		// Held by their labels alone, the structures leave what the labels do not hold to the gap.
		// The warp's region of each is its labelled voxels, to a cell of the field's grid: a point
		// beyond them, even within half a voxel of their faces, may be the gap's, whose flow reads
		// there what the image holds (the faint edge of content that passes out of coarse voxels).
		if (c.imageOnly && std::none_of(widened.begin(), widened.end(), [](const std::vector<std::uint8_t>& w) { return w.empty(); }))
			moved.setGapSources(labelled, [&](const Eigen::Vector3d& y) { return Eigen::Vector3d((back * (y + (u ? u->displacement(y) : Eigen::Vector3d::Zero())).homogeneous()).head<3>()); },
				resolution + 0.5 * voxel);
		written = checkWritten(moved, voxelsOf(*readBack->get(0), readBack->get(0)->matrixToWorld()), resolution + 0.5 * voxel, kFieldTolerance);
		// An image whose content is not the structures' insides (the sample's own): every voxel
		// against the image the motions make of it.
		if (!scene.warpContentIsInsides)
			misread = checkWrittenValues(moved, voxelsOf(*readBack->get(0), readBack->get(0)->matrixToWorld()), resolution + 0.5 * voxel, kFieldTolerance);
	}
	for (std::size_t i = 0; i < n; ++i)
	{
		StructureFacts& s = facts[facts.size() - n + i];
		if (!readBack || readBack->size() == 0)
			s.writtenShift = 1e9;
		else
		{
			if (scene.warpValues[i] >= 0.0)
				s.writtenShift = written.shift[i];
			s.misplacedVoxels = !scene.warpContentIsInsides ? misread[i] : scene.warpValues[i] >= 0.0 ? written.misplaced[i] : 0;
		}
	}
}

}

Outcome run(const Case& c)
{
	const auto started = std::chrono::steady_clock::now();
	const std::clock_t startedCpu = std::clock();
	Outcome out;
	out.c = c;
	Host& h = host();
	Scene scene;
	std::string error;
	Log::CaptureSink sink;
	RunFacts facts;
	std::vector<StructureFacts> structures;
	// What the run has said so far, warnings and errors.
	const auto warningsSaid = [&] {
		std::vector<std::string> said;
		for (const Log::Entry& e : sink.entries())
			if (e.level >= Log::Warning)
				said.push_back((e.level >= Log::Error ? "error: " : "warning: ") + e.message);
		return said;
	};
	const auto finish = [&] {
		for (std::string& w : warningsSaid())
			out.warnings.push_back(std::move(w));
		facts.status = out.status;
		facts.warnings = out.warnings;
		out.judgement = judge(facts, structures);
		out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
		out.cpuSeconds = static_cast<double>(std::clock() - startedCpu) / CLOCKS_PER_SEC;
		return out;
	};
	const auto cannot = [&](const std::string& what) {
		out.status = -1;
		out.warnings.push_back("explorer: " + what);
		out.judgement.verdict = Verdict::WrongInSilence;
		out.judgement.why = what;
		return out;
	};
	if (!buildScene(c, scene, error))
		return cannot(error);
	sink.clear();

	if (c.path == Path::Registration)
	{
		const AlgorithmFactory::Descriptor* d = h.factory.algorithmDescriptor("Anatomy;Anatomies Registration");
		std::unique_ptr<Algorithm> algorithm = d ? d->create(DataList{&scene.fixed, &scene.moving}) : nullptr;
		if (!algorithm)
			return cannot("the registration could not be made");
		Properties params;
		for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
				 {"registrationMethod", std::to_string(c.method)}, {"registrationType", std::to_string(c.type)}, {"registrationMode", std::to_string(c.mode)}})
		{
			const ParameterBase* parameter = algorithm->parameter(name);
			if (parameter && parameter->acceptsText(value))
				params.setParam(name, parameter->storedText(value));
		}
		algorithm->configure(&params);
		algorithm->compute();
		out.status = algorithm->status();
		// What the structures' own parts are relative to, for the warnings about their own turns.
		if (const auto* registration = dynamic_cast<const ASCRegistration*>(algorithm.get()); registration && registration->deformation && (c.type & 2))
			facts.common = registration->deformation->linearPart.toMatrix();
		std::unique_ptr<AnatomicalStructureCollection> produced;
		const AnatomicalStructureCollection* result = nullptr;
		if (out.status == 0)
		{
			// In place, the moving collection is the result.
			if (c.mode == 0)
				result = &scene.moving;
			else
			{
				produced = algorithm->takeOutput().extractFirst<AnatomicalStructureCollection>();
				result = produced.get();
			}
		}
		// What the run says of the structures' turns bears on which turns a label that hides a
		// feature is judged by.
		for (std::string& w : warningsSaid())
			facts.warnings.push_back(std::move(w));
		judgeRegistration(c, scene, result, facts, structures);
		return finish();
	}

	const AlgorithmFactory::Descriptor* d = h.factory.algorithmDescriptor("Anatomy;Apply Anatomies Deformation");
	std::unique_ptr<Algorithm> algorithm = d ? d->create(DataList{&scene.fixed, &scene.moving, scene.warpImage.get()}) : nullptr;
	if (!algorithm)
		return cannot("the warp could not be made");
	// The field's grid: 1 mm (the default) up to 100 cells along the image's longest side, coarser
	// beyond, so that a warp of a long collection stays within seconds.
	const double resolution = warpResolution(*scene.warpImage);
	if (resolution != 1.0)
	{
		Properties params;
		const ParameterBase* parameter = algorithm->parameter("resolution");
		const std::string value = format("%.1f", resolution);
		if (parameter && parameter->acceptsText(value))
			params.setParam("resolution", parameter->storedText(value));
		algorithm->configure(&params);
	}
	const Eigen::Matrix4d before = scene.warpImage->get(0)->matrixToWorld();
	algorithm->compute();
	out.status = algorithm->status();
	std::unique_ptr<SharedImageSet> readBack;
	if (out.status == 0)
	{
		// The set as the command line writes it to NIfTI (resampled through its field), read back.
		static int written = 0;
		const std::string file = "/tmp/talvenor-explore-" + std::to_string(::getpid()) + "-" + std::to_string(written++) + ".nii";
		NiftiIoAlgorithm writer(scene.warpImage.get());
		writer.setLocation(file);
		writer.compute();
		if (writer.status() == Algorithm::Success)
		{
			NiftiIoAlgorithm reader;
			reader.setLocation(file);
			reader.compute();
			readBack = reader.takeOutput().extractFirst<SharedImageSet>();
		}
		std::remove(file.c_str());
	}
	if (out.status == 0)
	{
		// What the run says of the structures' turns bears on which turns a near-round surface is
		// judged by; the warnings are taken in full when the case finishes.
		for (std::string& w : warningsSaid())
			facts.warnings.push_back(std::move(w));
		try
		{
			judgeWarp(c, scene, before, readBack.get(), facts, structures);
		}
		catch (const std::invalid_argument& e)
		{
			return cannot(std::string("the warp's truth could not be drawn: ") + e.what());
		}
	}
	else
		for (const std::string& id : scene.ids)
		{
			StructureFacts s;
			s.identifier = id;
			// The warp registers the collections by the automatic method first: a structure that
			// holds nothing it takes (a mesh of 4 vertices alone) stands for a fair refusal too.
			const AnatomicalStructure* held = scene.moving.anatomicalStructureByIdentifier(id);
			Case automatic = c;
			automatic.method = 0;
			if (!c.imageOnly && (!held || registeredBy(automatic, *held) == By::Nothing))
				s.registered = false;
			structures.push_back(s);
			if (c.imageOnly || !s.registered)
				facts.refusableFor.push_back(id);
		}
	return finish();
}

std::string Outcome::row() const
{
	const StructureVerdict* worst = nullptr;
	for (const StructureVerdict& s : judgement.structures)
		if (!worst || static_cast<int>(s.verdict) > static_cast<int>(worst->verdict) ||
			(s.verdict == worst->verdict && s.meanError / std::max(s.tolerance, 1e-12) > worst->meanError / std::max(worst->tolerance, 1e-12)))
			worst = &s;
	std::ostringstream o;
	o << c.id << " | " << c.shapeText() << " | " << c.motionText() << " | " << c.pathText() << " | ";
	if (status != 0)
		o << "status " << status << " ";
	if (worst && status == 0)
		o << worst->identifier << (worst->open ? "(open)" : "") << format(" %.4fmm", worst->meanError) << format(" max %.4f", worst->maxError)
		  << format(" %.3fdeg", worst->degrees) << format(" s%.5f", worst->scale) << format(" tol %.4f", worst->tolerance) << format(" true %.3f", worst->trueError);
	if (status == 0 && c.path != Path::Registration)
	{
		double shift = 0.0;
		int misplaced = 0;
		for (const StructureVerdict& s : judgement.structures)
			shift = std::max(shift, s.writtenShift), misplaced += s.misplacedVoxels;
		o << format(" written %.3fmm", shift) << " misplaced " << misplaced;
	}
	if (!judgement.why.empty())
		o << " [" << judgement.why << "]";
	o << " | " << verdictText(judgement.verdict) << " | ";
	std::string w = warnings.empty() ? "-" : warnings.front();
	if (warnings.size() > 1)
		w += " (+" + std::to_string(warnings.size() - 1) + ")";
	for (char& ch : w)
		if (ch == '\n' || ch == '|')
			ch = ' ';
	if (w.size() > 220)
		w = w.substr(0, 217) + "...";
	o << w << " | " << format("%.1fs", seconds) << format(" cpu %.1fs", cpuSeconds);
	return o.str();
}

}
