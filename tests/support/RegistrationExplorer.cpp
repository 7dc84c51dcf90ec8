#include "tests/support/RegistrationExplorer.h"

#include "tests/registration/RegistrationTestSupport.h"

#include "tests/support/Icosphere.h"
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

// A torus about the z axis through the centre: the tube of radius r about the circle of radius R.
std::unique_ptr<Mesh> torus(double major, double minor, int segments, int tube, const Eigen::Vector3d& centre)
{
	std::vector<Eigen::Vector3d> vertices;
	for (int i = 0; i < segments; ++i)
		for (int j = 0; j < tube; ++j)
		{
			const double u = 2.0 * kPi * i / segments, v = 2.0 * kPi * j / tube;
			const double rho = major + minor * std::cos(v);
			vertices.push_back(centre + Eigen::Vector3d(rho * std::cos(u), rho * std::sin(u), minor * std::sin(v)));
		}
	const auto at = [segments, tube](int i, int j) { return (i % segments) * tube + (j % tube); };
	std::vector<Eigen::Vector3i> faces;
	for (int i = 0; i < segments; ++i)
		for (int j = 0; j < tube; ++j)
		{
			faces.emplace_back(at(i, j), at(i + 1, j), at(i + 1, j + 1));
			faces.emplace_back(at(i, j), at(i + 1, j + 1), at(i, j + 1));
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

// One structure's surface about its centre, and the turns that carry it onto itself, from how it
// is built: its mesh is sampled finely enough that the turns of a surface of revolution or of a
// sphere move it off itself by far less than the registrations' tolerances.
struct Body
{
	std::unique_ptr<Mesh> mesh;
	Symmetry symmetry;
};

Body makeBody(Shape shape, double size, double detail, const Eigen::Vector3d& centre)
{
	Body b;
	b.symmetry.centre = centre;
	const auto revolutionAbout = [&](const Eigen::Vector3d& axis, bool flips) {
		b.symmetry.kind = Symmetry::Axis;
		b.symmetry.axis = axis;
		b.symmetry.flips = flips;
	};
	switch (shape)
	{
	case Shape::Lopsided:
		// The lopsided ellipsoid of the test meshes: one quadrant pushed out, the top raised.
		b.mesh = shapedSphere(3, centre, [size](const Eigen::Vector3d& v) {
			Eigen::Vector3d p = Eigen::Vector3d(20, 15, 12).cwiseProduct(v);
			p.head<2>() *= 1.0 + 0.7 * std::max(0.0, v.x()) * std::max(0.0, v.y());
			p.z() += 4.0 * std::max(0.0, v.z()) * std::max(0.0, v.z());
			return Eigen::Vector3d(size * p);
		});
		break;
	case Shape::Revolution:
		b.mesh = shapedSphere(3, centre, [size](const Eigen::Vector3d& v) { return Eigen::Vector3d(size * Eigen::Vector3d(20, 12, 12).cwiseProduct(v)); });
		revolutionAbout(Eigen::Vector3d::UnitX(), true);
		break;
	case Shape::Bumped:
		// A bump of `detail` mm at the +x tip, falling off over about a fifth of the half-length.
		b.mesh = shapedSphere(3, centre, [size, detail](const Eigen::Vector3d& v) {
			const Eigen::Vector3d p = size * Eigen::Vector3d(20, 15, 12).cwiseProduct(v);
			const double tip = std::exp(-(v - Eigen::Vector3d::UnitX()).squaredNorm() / (2 * 0.2 * 0.2));
			return Eigen::Vector3d(p + detail * tip * Eigen::Vector3d::UnitX());
		});
		// The bump lies on the long axis: a half turn about it carries the shape onto itself.
		b.symmetry.kind = Symmetry::Finite;
		b.symmetry.turns = {Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, -1, -1).asDiagonal()};
		// Without the bump: the plain ellipsoid.
		if (detail == 0.0)
			b.symmetry = boxSymmetry({20, 15, 12}, centre);
		break;
	case Shape::Sphere:
		b.mesh = shapedSphere(3, centre, [size](const Eigen::Vector3d& v) { return Eigen::Vector3d(size * 10.0 * v); });
		b.symmetry.kind = Symmetry::Full;
		break;
	case Shape::LongBone:
		// A knob of `detail` mm, about as wide as it is high, on the +y side a third of the way
		// along.
		b.mesh = shapedSphere(4, centre, [size, detail](const Eigen::Vector3d& v) {
			const Eigen::Vector3d axes = size * Eigen::Vector3d(60, 8, 8);
			const Eigen::Vector3d p = axes.cwiseProduct(v);
			const Eigen::Vector3d at = axes.cwiseProduct(Eigen::Vector3d(0.33, std::sqrt(1 - 0.33 * 0.33), 0.0));
			const double width = 0.6 * detail;
			const double knob = std::exp(-(p - at).squaredNorm() / (2 * width * width));
			Eigen::Vector3d radial(0, v.y(), v.z());
			radial = radial.norm() > 1e-9 ? Eigen::Vector3d(radial.normalized()) : Eigen::Vector3d(Eigen::Vector3d::Zero());
			return Eigen::Vector3d(p + detail * knob * radial);
		});
		if (detail == 0.0)
			revolutionAbout(Eigen::Vector3d::UnitX(), true);
		break;
	case Shape::Ellipsoid:
		b.mesh = shapedSphere(3, centre, [size](const Eigen::Vector3d& v) { return Eigen::Vector3d(size * Eigen::Vector3d(20, 15, 12).cwiseProduct(v)); });
		b.symmetry = boxSymmetry({20, 15, 12}, centre);
		break;
	case Shape::NearRound:
		// Its surfaces, turned by 60 degrees about the short axis, stay 0.15 mm apart (root mean
		// square) at size 1: far more than its sampling blurs, so it fixes its turn.
		b.mesh = shapedSphere(3, centre, [size](const Eigen::Vector3d& v) { return Eigen::Vector3d(size * Eigen::Vector3d(10, 9.6, 6).cwiseProduct(v)); });
		b.symmetry = boxSymmetry({10, 9.6, 6}, centre);
		break;
	case Shape::Plate:
		b.mesh = box(size * Eigen::Vector3d(25, 18, 2.5), centre, 10);
		b.symmetry = boxSymmetry({25, 18, 2.5}, centre);
		break;
	case Shape::BoxCoarse:
	case Shape::BoxFine:
	{
		// detail 0: a cube of half-size 10; otherwise a box of half sizes 14, 10, 7.
		const Eigen::Vector3d h = detail == 0.0 ? Eigen::Vector3d(10, 10, 10) : Eigen::Vector3d(14, 10, 7);
		b.mesh = box(size * h, centre, shape == Shape::BoxCoarse ? 1 : 10);
		b.symmetry = boxSymmetry(h, centre);
		break;
	}
	case Shape::Hemisphere:
	{
		// Radius 12 on its flat side, the centre in the middle of that side.
		std::vector<Eigen::Vector2d> profile;
		for (int k = 0; k <= 16; ++k)
			profile.emplace_back(size * 12.0 * std::sin(0.5 * kPi * k / 16), size * 12.0 * std::cos(0.5 * kPi * k / 16));
		for (int k = 7; k >= 0; --k)
			profile.emplace_back(size * 12.0 * k / 8, 0.0);
		b.mesh = revolution(profile, 64, centre);
		revolutionAbout(Eigen::Vector3d::UnitZ(), false);
		break;
	}
	case Shape::Cone:
	{
		// Base radius 10, height 24, the centre in the middle of the base.
		std::vector<Eigen::Vector2d> profile;
		for (int k = 0; k <= 16; ++k)
			profile.emplace_back(size * 10.0 * k / 16, size * 24.0 * (1.0 - k / 16.0));
		for (int k = 7; k >= 0; --k)
			profile.emplace_back(size * 10.0 * k / 8, 0.0);
		b.mesh = revolution(profile, 64, centre);
		revolutionAbout(Eigen::Vector3d::UnitZ(), false);
		break;
	}
	case Shape::Torus:
		b.mesh = torus(size * 14.0, size * 5.0, 64, 24, centre);
		revolutionAbout(Eigen::Vector3d::UnitZ(), true);
		break;
	case Shape::Vertebrae:
		break;
	}
	return b;
}

// ---------------------------------------------------------------------------------------------
// Images

struct Triangle
{
	Eigen::Vector3d a, b, c;
};

std::vector<Triangle> trianglesOf(const Mesh& mesh)
{
	std::vector<Triangle> out;
	const Eigen::Matrix4d m = mesh.matrixToWorld();
	const auto world = [&](int i) { return Eigen::Vector3d(m.topLeftCorner<3, 3>() * mesh.vertex(i) + m.topRightCorner<3, 1>()); };
	for (int f = 0; f < mesh.numberOfFaces(); ++f)
	{
		const Eigen::Vector3i v = mesh.faceVertices(f);
		out.push_back({world(v[0]), world(v[1]), world(v[2])});
	}
	return out;
}

// The x coordinates where the line {y = y0, z = z0} crosses the surface, sorted.
std::vector<double> crossings(const std::vector<Triangle>& triangles, double y0, double z0)
{
	std::vector<double> xs;
	for (const Triangle& t : triangles)
	{
		if ((y0 < t.a.y() && y0 < t.b.y() && y0 < t.c.y()) || (y0 > t.a.y() && y0 > t.b.y() && y0 > t.c.y()) ||
			(z0 < t.a.z() && z0 < t.b.z() && z0 < t.c.z()) || (z0 > t.a.z() && z0 > t.b.z() && z0 > t.c.z()))
			continue;
		const Eigen::Vector2d a(t.a.y(), t.a.z()), b(t.b.y(), t.b.z()), c(t.c.y(), t.c.z()), p(y0, z0);
		const double d = (b - a).x() * (c - a).y() - (b - a).y() * (c - a).x();
		if (std::abs(d) < 1e-14)
			continue;
		const double u = ((p - a).x() * (c - a).y() - (p - a).y() * (c - a).x()) / d;
		const double v = ((b - a).x() * (p - a).y() - (b - a).y() * (p - a).x()) / d;
		if (u < 0 || v < 0 || u + v > 1)
			continue;
		xs.push_back(t.a.x() + u * (t.b.x() - t.a.x()) + v * (t.c.x() - t.a.x()));
	}
	std::sort(xs.begin(), xs.end());
	return xs;
}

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
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
		{
			const Eigen::Vector3d start = world.pixelToWorld(Eigen::Vector3d(0, y, z));
			// Off the lattice by a little, so that no row runs through an edge or a vertex.
			const std::vector<double> xs = crossings(triangles, start.y() + 1.234567e-6, start.z() + 2.345678e-6);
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

// An image of unsigned bytes on the lattice holding values[i] inside masks[i] (the last one that
// holds a voxel wins) and 0 elsewhere.
std::unique_ptr<SharedImageSet> imageOf(const ImageDescriptorWorld& world, const std::vector<std::vector<std::uint8_t>>& masks, const std::vector<double>& values)
{
	auto image = std::make_shared<SharedImage>(world.descriptor(), true);
	image->setSpacing(world.descriptor().spacing, true);
	image->setMatrixToWorld(world.matrixToWorld());
	for (std::size_t s = 0; s < masks.size(); ++s)
		for (std::size_t i = 0; i < masks[s].size(); ++i)
			if (masks[s][i])
				image->mem()->setElement(static_cast<std::int64_t>(i), values[s]);
	return std::make_unique<SharedImageSet>(image);
}

// The lattice of a structure's label image: voxels of a 40th of its surface's longest side (0.75 mm
// at least), four voxels of margin.
ImageDescriptorWorld labelLattice(const Mesh& surface)
{
	const Eigen::Matrix3Xd v = worldVertices(surface);
	const double spacing = std::max(0.75, (v.rowwise().maxCoeff() - v.rowwise().minCoeff()).maxCoeff() / 40.0);
	const Eigen::Vector3d margin = Eigen::Vector3d::Constant(4 * spacing);
	return lattice(Eigen::Vector3d(v.rowwise().minCoeff()) - margin, Eigen::Vector3d(v.rowwise().maxCoeff()) + margin, spacing);
}

// A structure's label image: its surface in voxels on its label lattice.
std::unique_ptr<SharedImageSet> labelImage(const Mesh& surface)
{
	const ImageDescriptorWorld world = labelLattice(surface);
	auto set = imageOf(world, {insideMask(surface, world)}, {1.0});
	set->setModality(Data::LabelMap);
	return set;
}

// The indices of the voxels holding content, every step-th of them so that about `count` remain.
std::vector<Eigen::Vector3d> contentVoxels(const SharedImage& image, int count)
{
	const ImageDescriptor& d = image.descriptor();
	std::vector<Eigen::Vector3d> all;
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
				if (image.mem()->element(d.index(x, y, z)) != 0.0)
					all.emplace_back(x, y, z);
	std::vector<Eigen::Vector3d> out;
	const std::size_t step = std::max<std::size_t>(1, all.size() / static_cast<std::size_t>(count));
	for (std::size_t i = 0; i < all.size(); i += step)
		out.push_back(all[i]);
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

struct Layouts
{
	std::vector<Eigen::Vector3d> centres;
	std::vector<Shape> shapes;
	std::vector<double> sizes;
};

Layouts layoutOf(const Case& c)
{
	Layouts l;
	const Body probe = makeBody(c.shape, c.size, c.detail, Eigen::Vector3d::Zero());
	const Eigen::Matrix3Xd pv = worldVertices(*probe.mesh);
	switch (c.layout)
	{
	case Layout::One:
		l.centres = {Eigen::Vector3d::Zero()};
		l.shapes = {c.shape};
		l.sizes = {c.size};
		break;
	case Layout::Line:
	{
		// Far enough apart that no turn or shift of the space brings two structures near each
		// other.
		const double gap = 2.0 * pv.colwise().norm().maxCoeff() + 30.0;
		l.centres = {Eigen::Vector3d(0, 0, 2 * gap), Eigen::Vector3d(0, 0, gap), Eigen::Vector3d::Zero()};
		l.shapes = {c.shape, c.shape, c.shape};
		l.sizes = {c.size, c.size, c.size};
		break;
	}
	case Layout::SharedCentre:
		l.centres = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
		l.shapes = {c.shape, c.shape, Shape::Sphere};
		l.sizes = {c.size, 0.5 * c.size, 0.8 * c.size};
		break;
	case Layout::Nested:
	{
		// The copy is placed so that its centroid is the outer one's, which lies inside both; the
		// ball fills a little under half the room from there to the copy's surface.
		const Eigen::Vector3d centroid = pv.rowwise().mean();
		const double inner = 0.45 * 0.6 * (pv.colwise() - centroid).colwise().norm().minCoeff();
		l.centres = {Eigen::Vector3d::Zero(), Eigen::Vector3d(0.4 * centroid), centroid};
		l.shapes = {c.shape, c.shape, Shape::Sphere};
		l.sizes = {c.size, 0.6 * c.size, inner / 10.0};
		break;
	}
	case Layout::Neighbours:
	{
		// Side by side along y, with room between them for what their motions move them by.
		double room = 0.0;
		if (c.motionKind != MotionKind::Alike)
			for (const Motion& m : c.motions)
				room = std::max(room, largestMove(*probe.mesh, m, Eigen::Vector3d::Zero()));
		const double step = (pv.row(1).maxCoeff() - pv.row(1).minCoeff()) + 3.0 + 2.0 * room;
		l.centres = {Eigen::Vector3d(0, -step, 0), Eigen::Vector3d::Zero(), Eigen::Vector3d(0, step, 0)};
		l.shapes = {c.shape, c.shape, c.shape};
		l.sizes = {c.size, c.size, c.size};
		break;
	}
	}
	return l;
}

bool buildScene(const Case& c, Scene& scene, std::string& error)
{
	const bool usesKeypoints = c.path == Path::Registration && c.method == 1;
	const bool usesImages = c.path == Path::Registration && (c.method == 3 || c.method == 0);
	if (c.shape == Shape::Vertebrae)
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
			if (c.detail > 0 && copy->meshes().has(kSampleKey))
				copy->meshes().set(kSampleKey, subdivided(*copy->meshes()[kSampleKey].value(), static_cast<int>(c.detail)));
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
			scene.fixed.addAnatomicalStructure(std::move(copy));
		}
	}
	else
	{
		const Layouts l = layoutOf(c);
		for (std::size_t i = 0; i < l.centres.size(); ++i)
		{
			const std::string id = "L" + std::to_string(i + 1);
			Body b = makeBody(l.shapes[i], l.sizes[i], c.detail * (l.sizes[i] / c.size), l.centres[i]);
			auto s = std::make_unique<GenericAnatomicalStructure>(id);
			s->setMatrixToWorld(translation(l.centres[i]), false);
			if (usesKeypoints)
				addKeypoints(*s, *b.mesh);
			if (c.imageOnly || (usesImages && (c.imageMask >> i) & 1u))
				s->images().set(kLabel, labelImage(*b.mesh));
			scene.surfaces.push_back(std::make_unique<Mesh>(*b.mesh));
			if (!c.imageOnly)
				s->meshes().set(kBody, std::move(b.mesh));
			scene.ids.push_back(id);
			scene.symmetries.push_back(b.symmetry);
			scene.labelSymmetries.push_back(s->images().size() ? labelSymmetry(l.shapes[i], l.sizes[i], c.detail * (l.sizes[i] / c.size), l.centres[i]) : b.symmetry);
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
		if (c.shape == Shape::Vertebrae && c.path == Path::WarpImage)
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
	const bool mesh = s.meshes().size() > 0, image = s.images().size() > 0, keypoints = s.keypoints().size() > 0;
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

Symmetry labelSymmetry(Shape shape, double size, double detail, const Eigen::Vector3d& centre)
{
	Body body = makeBody(shape, size, detail, centre);
	if (shape == Shape::NearRound && body.mesh)
	{
		// Its sides across the short axis differ by a 25th: where the ellipsoid turned a quarter
		// about that axis flips only voxels whose centres lie within half a voxel of its surface,
		// the label cannot tell that turn from voxelising, and shows the turns about the short axis
		// (and the half turns across it), about its content's centre of mass and moments' axis.
		const ImageDescriptorWorld world = labelLattice(*body.mesh);
		const ImageDescriptor& d = world.descriptor();
		const Eigen::Vector3d axes = size * Eigen::Vector3d(10, 9.6, 6);
		const double voxel = d.spacing.maxCoeff();
		const Eigen::Matrix3d quarter = Eigen::AngleAxisd(0.5 * kPi, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		const auto level = [&](const Eigen::Vector3d& q) { return q.cwiseQuotient(axes).squaredNorm() - 1.0; };
		const auto offSurface = [&](const Eigen::Vector3d& q) {
			const double gradient = 2.0 * q.cwiseQuotient(axes).cwiseQuotient(axes).norm();
			return gradient > 0.0 ? std::abs(level(q)) / gradient : std::numeric_limits<double>::infinity();
		};
		Eigen::Vector3d sum = Eigen::Vector3d::Zero();
		Eigen::Matrix3d squares = Eigen::Matrix3d::Zero();
		double count = 0.0;
		const std::vector<std::uint8_t> drawn = insideMask(*body.mesh, world);
		std::size_t i = 0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x, ++i)
				{
					const Eigen::Vector3d p = world.pixelToWorld(Eigen::Vector3d(x, y, z));
					const Eigen::Vector3d q = p - centre;
					if ((level(q) <= 0.0) != (level(quarter.transpose() * q) <= 0.0) && offSurface(q) > 0.5 * voxel)
						return body.symmetry;
					if (drawn[i])
						sum += p, squares += p * p.transpose(), count += 1.0;
				}
		Symmetry shown;
		shown.kind = Symmetry::Axis;
		shown.flips = true;
		shown.axis = Eigen::Vector3d::UnitZ();
		shown.centre = count > 0.0 ? Eigen::Vector3d(sum / count) : centre;
		if (count > 0.0)
		{
			const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(squares / count - shown.centre * shown.centre.transpose());
			int along = 0;
			for (int k = 1; k < 3; ++k)
				if (std::abs(eigen.eigenvectors().col(k).z()) > std::abs(eigen.eigenvectors().col(along).z()))
					along = k;
			const Eigen::Vector3d axis = eigen.eigenvectors().col(along).normalized();
			shown.axis = axis.z() < 0.0 ? Eigen::Vector3d(-axis) : axis;
		}
		return shown;
	}
	// Only a knob or a bump sets a shape off from a plainer one with more turns.
	if ((shape != Shape::LongBone && shape != Shape::Bumped) || detail == 0.0 || !body.mesh)
		return body.symmetry;
	const Body plainer = makeBody(shape, size, 0.0, centre);
	const ImageDescriptorWorld world = labelLattice(*body.mesh);
	const std::vector<std::uint8_t> drawn = insideMask(*body.mesh, world), plain = insideMask(*plainer.mesh, world);
	const ImageDescriptor& d = world.descriptor();
	const Eigen::Vector3i size3(d.width, d.height, d.slices);
	// A bump shows in any voxel it changes: only a label the same as the plain ellipsoid's shows its
	// half turns.
	if (shape == Shape::Bumped && drawn != plain)
		return body.symmetry;
	// Voxels are in or out by where the surface crosses them: a voxel whose centre lies within half
	// a voxel of the plain bone's surface (an ellipsoid of revolution) could have fallen either way
	// had the bone been drawn turned about its axis, so a knob that changes only such voxels is
	// within the voxels' resolution; one that changes a voxel farther out shows.
	const Eigen::Vector3d plainAxes = size * Eigen::Vector3d(60, 8, 8);
	const auto offPlain = [&](const Eigen::Vector3d& p) {
		// The ellipsoid's implicit value over its gradient: the distance to first order.
		const Eigen::Vector3d q = (p - centre).cwiseQuotient(plainAxes);
		const double gradient = 2.0 * q.cwiseQuotient(plainAxes).norm();
		return gradient > 0.0 ? std::abs(q.squaredNorm() - 1.0) / gradient : std::numeric_limits<double>::infinity();
	};
	const double voxel = d.spacing.maxCoeff();
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	Eigen::Matrix3d squares = Eigen::Matrix3d::Zero();
	double count = 0.0;
	for (int z = 0; z < size3.z(); ++z)
		for (int y = 0; y < size3.y(); ++y)
			for (int x = 0; x < size3.x(); ++x)
			{
				const Eigen::Vector3i at(x, y, z);
				const auto index = [&](const Eigen::Vector3i& p) { return static_cast<std::size_t>((static_cast<std::int64_t>(p.z()) * size3.y() + p.y()) * size3.x() + p.x()); };
				const std::size_t i = index(at);
				if (drawn[i])
				{
					const Eigen::Vector3d p = world.pixelToWorld(at.cast<double>());
					sum += p;
					squares += p * p.transpose();
					count += 1.0;
				}
				if (drawn[i] != plain[i] && offPlain(world.pixelToWorld(at.cast<double>())) > 0.5 * voxel)
					return body.symmetry;
			}
	Symmetry shown = plainer.symmetry;
	// Voxels the knob flipped on one side are within the resolution across the axis, but a half
	// turn across the axis carries them along the bone, which its registration tells.
	if (drawn != plain)
		shown.flips = false;
	// Its registration turns what the content leaves open about the content's centre of mass, and
	// about the axis of its moments that lies along the plainer shape's.
	if (count > 0.0)
	{
		shown.centre = sum / count;
		const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(squares / count - shown.centre * shown.centre.transpose());
		if (shown.kind == Symmetry::Axis)
		{
			int along = 0;
			for (int k = 1; k < 3; ++k)
				if (std::abs(eigen.eigenvectors().col(k).dot(shown.axis)) > std::abs(eigen.eigenvectors().col(along).dot(shown.axis)))
					along = k;
			const Eigen::Vector3d axis = eigen.eigenvectors().col(along).normalized();
			shown.axis = axis.dot(shown.axis) < 0.0 ? Eigen::Vector3d(-axis) : axis;
		}
	}
	return shown;
}

std::string Case::shapeText() const
{
	static const char* const names[] = {"lopsided", "revolution", "bumped", "sphere", "long-bone", "ellipsoid", "plate", "box-coarse", "box-fine", "vertebrae",
		"hemisphere", "cone", "torus", "near-round"};
	static const char* const layouts[] = {"one", "line", "shared-centre", "nested", "neighbours"};
	std::string text = names[static_cast<int>(shape)];
	if (shape == Shape::Bumped || shape == Shape::LongBone)
		text += format("(%.1fmm)", detail);
	if ((shape == Shape::BoxCoarse || shape == Shape::BoxFine) && detail == 0.0)
		text += "(cube)";
	if (shape == Shape::Vertebrae && detail > 0)
		text += format("(faces cut %.0f times)", detail);
	if (shape != Shape::Vertebrae)
		text += format(" x%.2f", size);
	return text + " " + layouts[static_cast<int>(layout)] + (imageOnly ? " images only" : "");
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

Case makeCase(std::uint64_t seed, std::uint64_t index)
{
	Draw draw(splitmix(splitmix(seed) ^ (index * 0x632be59bd9b4e019ull)));
	Case c;
	c.id = std::to_string(seed) + ":" + std::to_string(index);
	const Shape shapes[] = {Shape::Lopsided, Shape::Revolution, Shape::Bumped, Shape::Sphere, Shape::LongBone, Shape::Ellipsoid, Shape::Plate, Shape::BoxCoarse,
		Shape::BoxFine, Shape::Vertebrae, Shape::Hemisphere, Shape::Cone, Shape::Torus, Shape::NearRound};
	c.shape = shapes[draw.integer(0, 13)];
	c.size = c.shape == Shape::Vertebrae ? 1.0 : draw.uniform(0.6, 1.6);
	if (c.shape == Shape::LongBone)
		c.size = draw.uniform(0.7, 1.3);
	if (c.shape == Shape::Bumped)
		c.detail = draw.uniform(1.0, 3.0);
	else if (c.shape == Shape::LongBone)
		c.detail = draw.uniform(3.0, 8.0);
	else if (c.shape == Shape::BoxCoarse || c.shape == Shape::BoxFine)
		c.detail = draw.chance(0.5) ? 0.0 : 1.0;
	else if (c.shape == Shape::Vertebrae)
		c.detail = draw.chance(0.25) ? 3.0 : 0.0;

	const double p = draw.uniform(0.0, 1.0);
	c.path = p < 0.75 ? Path::Registration : p < 0.9 ? Path::WarpLabels : Path::WarpImage;
	const bool warp = c.path != Path::Registration;
	if (c.shape == Shape::Vertebrae)
		c.layout = draw.chance(0.3) ? Layout::One : Layout::Line;
	else
	{
		const Layout drawn[] = {Layout::One, Layout::Line, Layout::SharedCentre, Layout::Nested, Layout::Neighbours};
		c.layout = warp ? drawn[std::min(4, draw.integer(0, 3) + (draw.integer(0, 3) >= 2 ? 1 : 0))] : drawn[draw.integer(0, 4)];
		// A torus holds nothing at its centroid and a plate little: their copies share a centre.
		if (c.layout == Layout::Nested && (c.shape == Shape::Torus || c.shape == Shape::Plate))
			c.layout = warp ? Layout::Neighbours : Layout::SharedCentre;
		// The warp writes each point where the innermost structure holding it takes it: copies
		// about one centre that cross each other hold some points in no order.
		if (warp && c.layout == Layout::SharedCentre)
			c.layout = Layout::Nested;
	}
	const int count = c.layout == Layout::One ? 1 : 3;
	c.motionKind = count == 1 ? MotionKind::One : static_cast<MotionKind>(draw.integer(0, 2));
	c.movedIndex = draw.integer(0, count - 1);
	const int motions = c.motionKind == MotionKind::Each ? count : 1;
	const bool close = warp && (c.layout == Layout::Nested || c.layout == Layout::Neighbours);
	for (int i = 0; i < motions; ++i)
		c.motions.push_back(close ? drawSmallMotion(draw) : drawMotion(draw));

	c.method = draw.integer(0, 3);
	c.type = draw.integer(1, 7);
	c.mode = draw.integer(0, 1);
	if (c.method == 3 && count > 1 && draw.chance(0.3))
		c.imageMask = static_cast<unsigned>(draw.integer(1, 6));
	else if (c.method == 0 && draw.chance(0.5))
		c.imageMask = 0;
	if (c.shape == Shape::Vertebrae && (c.method == 3 || c.method == 0))
		c.imageMask = 4u;
	// Structures that hold only an image: registered by it under "Rigid Images" and the automatic
	// choice, with the types that keep their own parts.
	const bool imageOnly = c.shape != Shape::Vertebrae && draw.chance(warp ? 0.15 : 0.25);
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
		"images-on-L1-only", "sample-L3-14-images", "sample-fine-tilted-type3", "hemisphere-10", "hemisphere-10-type3", "revolution-10", "torus-25", "cone-135",
		"shared-centre-scaled", "near-round-60", "warp-nested-middle", "warp-long-bones", "warp-line-middle-20", "warp-sample-L1-12", "type1-scaled",
		"image-only-x12", "image-only-line", "warp-image-only", "warp-sample-L1-45"};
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
		c.shape = Shape::LongBone;
		c.detail = 4.5;
		c.motions = {turn(x, name == "bone-knob-20" ? 20 : 40, none)};
	}
	else if (name == "bump-flip")
	{
		c.shape = Shape::Bumped;
		c.detail = 1.5;
		c.motions = {turn(z, 180, none)};
	}
	else if (name == "sample-L2-60")
	{
		c.shape = Shape::Vertebrae;
		c.layout = Layout::Line;
		c.movedIndex = 1;
		c.imageMask = 4u;
		c.motions = {turn(x, 60, Eigen::Vector3d(1, -1, 1))};
	}
	else if (name == "cube-method2")
	{
		c.shape = Shape::BoxCoarse;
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
		c.shape = Shape::Vertebrae;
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
		c.shape = Shape::Vertebrae;
		c.layout = Layout::Line;
		c.movedIndex = 2;
		c.method = 3;
		c.imageMask = 4u;
		c.motions = {turn(Eigen::Vector3d(1, 1, 1), 14, Eigen::Vector3d(1, -2, 1))};
	}
	else if (name == "sample-fine-tilted-type3")
	{
		c.shape = Shape::Vertebrae;
		c.detail = 3;
		c.layout = Layout::Line;
		c.motionKind = MotionKind::Each;
		c.type = 3;
		c.imageMask = 4u;
		c.motions = {turn(x, 14, none), turn(y, 14, none), turn(x, -14, none)};
	}
	else if (name == "hemisphere-10" || name == "hemisphere-10-type3")
	{
		// Surfaces of revolution, registered by their surfaces alone.
		c.shape = Shape::Hemisphere;
		c.type = name == "hemisphere-10" ? 7 : 3;
		c.imageMask = 0;
		c.motions = {turn(x, 10, none)};
	}
	else if (name == "revolution-10")
	{
		c.shape = Shape::Revolution;
		c.imageMask = 0;
		c.motions = {turn(y, 10, none)};
	}
	else if (name == "torus-25" || name == "cone-135")
	{
		c.shape = name == "torus-25" ? Shape::Torus : Shape::Cone;
		c.imageMask = 0;
		c.motions = {turn(x, name == "torus-25" ? 25 : 135, none)};
	}
	else if (name == "shared-centre-scaled")
	{
		// Three bodies about one centre (sizes 1, 0.5, 0.8), the moving copy scaled 1.3: their
		// centres coincide and leave the common part's scale to the structures.
		c.shape = Shape::Ellipsoid;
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
		c.shape = Shape::NearRound;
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
		c.shape = Shape::LongBone;
		c.detail = 5;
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
		c.shape = Shape::Vertebrae;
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
	else
		return false;
	return true;
}

namespace {

// The turns a structure registered by its label image matches itself after, about the point they
// keep. A turn that carries content onto itself keeps the content's centre of mass: a label drawn
// on a lattice the shape's faces fall on holds a layer more on one side, and matches itself turned
// about its own centre, half a voxel from the shape's.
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
	for (int i = 0; i < n; ++i)
	{
		const auto k = static_cast<std::size_t>(i);
		const AnatomicalStructure& f = *scene.fixed.anatomicalStructure(i);
		by.push_back(registeredBy(c, f));
		// Keypoints fix every pose; an image shows the turns its voxels show, and where it hides a
		// feature within their resolution, the run may tell the turn or leave it open and say so.
		symmetries.push_back(by.back() == By::Keypoints ? Symmetry{} : by.back() == By::Image ? symmetryAsClaimed(scene.labelSymmetries[k], scene.symmetries[k], scene.ids[k], run.warnings) : scene.symmetries[k]);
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
			// The centre of its content; where its image leaves a turn about an axis or every turn open,
			// the label's centre of mass, which those turns keep, however far a mesh it holds too stands
			// off it: a sample off the open axis lands wherever the turn its registration ended on
			// takes it.
			const bool openImage = by.back() == By::Image && (symmetries.back().kind == Symmetry::Axis || symmetries.back().kind == Symmetry::Full);
			const bool byMesh = f.meshes().size() && !openImage;
			const Eigen::Matrix3Xd points = byMesh ? worldVertices(*f.meshes()[scene.meshKey].value()) : worldOf(contentVoxels(*f.images()[kLabel].value()->get(0), 1 << 30), *f.images()[kLabel].value()->get(0));
			r.samples.push_back((scene.motions[k] * Eigen::Vector4d(Eigen::Vector3d(points.rowwise().mean()).homogeneous())).head<3>());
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
			s.symmetry = symmetries[k];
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
			s.tolerance = toleranceOf(by[k]);
			// An image's open turn is kept about its content's centre of mass, which the lattice puts a
			// few micrometres off the shape's own axis: a turn about it moves the content by twice that.
			if (by[k] == By::Image && (s.symmetry.kind == Symmetry::Axis || s.symmetry.kind == Symmetry::Full))
				s.tolerance.mm = 2e-3;
			// A label that hides a knob or a bump within its voxels' resolution still holds the layer of
			// voxels the feature flipped: where the registration stops along the turn its content leaves
			// open, that layer pulls it off by up to a hundredth of a voxel.
			if (by[k] == By::Image && (c.shape == Shape::LongBone || c.shape == Shape::Bumped) &&
				(s.symmetry.kind != scene.symmetries[k].kind || s.symmetry.turns.size() != scene.symmetries[k].turns.size()))
				s.tolerance.mm = std::max(s.tolerance.mm, 0.01 * f.images()[kLabel].value()->get(0)->descriptor().spacing.maxCoeff());
			made.push_back(std::move(s));
		}
		return made;
	};
	const std::vector<RuledResult> results = ruledResults(c.type, ruled);
	std::size_t best = 0;
	double least = std::numeric_limits<double>::infinity();
	for (std::size_t a = 0; a < results.size(); ++a)
	{
		double sum = 0.0;
		for (const StructureVerdict& v : judge(run, factsOf(results[a])).structures)
			sum += v.meanError;
		if (sum < least)
			least = sum, best = a;
	}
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
	const WarpTruth truth(rest, scene.warpValues, scene.warpMaskLattice, scene.warpMasks, scene.motions, labels);
	// The deformed set shows at p what its image, as placed now, shows at p + u(p): the content that
	// stood at before * after^-1 * (p + u(p)).
	const SharedImage& image = *scene.warpImage->get(0);
	const Eigen::Matrix4d back = before * image.matrixToWorld().inverse();
	const std::shared_ptr<Deformation> u = scene.warpImage->deformation();
	const double resolution = warpResolution(*scene.warpImage);
	const double voxel = image.descriptor().spacing.maxCoeff();
	// The field is the warp's over the image alone: its grid holds the image's box as the warp
	// placed it, and beyond that box the field moves nothing. Where a structure's motion takes it
	// off the image (the sample's image holds one vertebra), its field tells nothing of the warp; a
	// cell of the grid in from the box's sides, it is the grid's own.
	const Eigen::Matrix4d imageFromWorld = image.matrixToWorld().inverse();
	const Eigen::Vector3d halfBox = 0.5 * image.descriptor().extent() -
		Eigen::Vector3d::Constant(resolution * std::cbrt(std::abs(imageFromWorld.topLeftCorner<3, 3>().determinant())));
	const auto onImage = [&](const Eigen::Vector3d& y) { return ((imageFromWorld * y.homogeneous()).head<3>().cwiseAbs().array() <= halfBox.array()).all(); };
	// How far the field may stand from each structure's motion and still be right; content within
	// that of a rounding tie between voxels may be written to either side of it.
	constexpr double kFieldTolerance = 0.05;
	std::vector<Eigen::Matrix4d> rightful;
	for (std::size_t i = 0; i < n; ++i)
	{
		StructureFacts s;
		s.identifier = scene.ids[i];
		// Structures that hold only an image are registered by it: the turns its voxels show, about
		// the point they keep.
		s.symmetry = c.imageOnly ? aboutLabelContent(scene.labelSymmetries[i], *scene.fixed.anatomicalStructure(static_cast<int>(i))) : scene.symmetries[i];
		s.poseVisible = false;
		s.motion = scene.motions[i];
		// The field is evaluated trilinearly between grid points a millimetre apart.
		s.tolerance.mm = kFieldTolerance;
		s.rest = deepInsidePoints(truth, i, 80, onImage);
		// The point at rest whose content the field shows where the structure's motion takes x.
		const auto shownAt = [&](const Eigen::Vector3d& x) {
			const Eigen::Vector3d y = (scene.motions[i] * x.homogeneous()).head<3>();
			return Eigen::Vector3d((back * (y + (u ? u->displacement(y) : Eigen::Vector3d::Zero())).homogeneous()).head<3>());
		};
		s.got.resize(3, s.rest.cols());
		for (Eigen::Index k = 0; k < s.rest.cols(); ++k)
			s.got.col(k) = shownAt(s.rest.col(k));
		// The file holds the content resampled on a voxel lattice: a structure's centroid there
		// moves by a small part of a voxel (a tenth at most; 0.25 mm for voxels of 1 mm).
		s.writtenTolerance = std::max(0.25, 0.1 * voxel);
		if (s.rest.cols() > 0 || !s.symmetry.open() || scene.warpValues[i] < 0.0)
			rightful.push_back(rightfulMotion(s.symmetry, scene.motions[i], s.rest, s.got));
		else
		{
			// Too small for points deep inside it, with turns its registration leaves open: the turn
			// the field followed shows in its own content's voxels, pulled back through the field.
			// Where they show none, only where its content lands tells: within half a voxel.
			const double value = scene.warpValues[i];
			std::vector<Eigen::Vector3d> own;
			for (std::int64_t k = 0; k < rest.count(); ++k)
				if (std::abs(rest.values[static_cast<std::size_t>(k)] - value) < 1e-6 * std::max(1.0, value) && onImage((scene.motions[i] * rest.world(k).homogeneous()).head<3>()))
					own.push_back(rest.world(k));
			Eigen::Matrix3Xd ownAt(3, static_cast<Eigen::Index>(own.size()));
			for (std::size_t k = 0; k < own.size(); ++k)
				ownAt.col(static_cast<Eigen::Index>(k)) = own[k];
			const std::optional<Eigen::Matrix4d> fitted = rightfulMotionOfContent(s.symmetry, scene.motions[i], ownAt, shownAt);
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
			margins.push_back(c.imageOnly ? 0.5 * std::sqrt(3.0) * labelLattice(*scene.surfaces[i]).descriptor().spacing.maxCoeff() : 0.0);
		moved.setSurfaces(scene.warpSurfaceLattice, scene.warpSurfaces, margins);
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
	const auto finish = [&] {
		for (const Log::Entry& e : sink.entries())
			if (e.level >= Log::Warning)
				out.warnings.push_back((e.level >= Log::Error ? "error: " : "warning: ") + e.message);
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
		for (const Log::Entry& e : sink.entries())
			if (e.level >= Log::Warning)
				facts.warnings.push_back((e.level >= Log::Error ? "error: " : "warning: ") + e.message);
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
			structures.push_back(s);
			if (c.imageOnly)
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
