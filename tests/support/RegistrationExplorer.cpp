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
#include "registration_interfaces/ASCRegistrationMethod.h"

#include "host/core/AlgorithmFactory.h"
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

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <unistd.h>
#include <sstream>

namespace Explore {

using namespace Talvenor;

namespace {

const char* const kBody = "body";
const char* const kSampleKey = "Talvenor.Spine.Vertebra.Body";
const double kPi = 3.14159265358979323846;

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

// The symmetry of a structure's surface about its centre, in world axes (the rest frames are not
// turned): none, a finite group of turns, turns about one axis (with the half-turns that flip
// it), or every turn.
struct Symmetry
{
	enum Kind { None, Finite, Axis, Full } kind = None;
	std::vector<Eigen::Matrix3d> turns;  // Finite: the group, identity included
	Eigen::Vector3d axis = Eigen::Vector3d::UnitX();
	std::string text() const
	{
		switch (kind)
		{
		case None: return "none";
		case Finite: return std::to_string(turns.size()) + " turns";
		case Axis: return "about an axis";
		case Full: return "every turn";
		}
		return "";
	}
};

// The turns among signed permutations that keep an axis-aligned body of half sizes h.
Symmetry boxSymmetry(const Eigen::Vector3d& h)
{
	Symmetry s;
	s.kind = Symmetry::Finite;
	const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
	for (const auto& p : perms)
		for (int signs = 0; signs < 8; ++signs)
		{
			Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
			for (int r = 0; r < 3; ++r)
				m(r, p[r]) = (signs >> r) & 1 ? -1.0 : 1.0;
			if (m.determinant() < 0)
				continue;
			if ((m.cwiseAbs() * h - h).norm() > 1e-9 * h.norm())
				continue;
			s.turns.push_back(m);
		}
	return s;
}

double angleOf(const Eigen::Matrix3d& r)
{
	const double c = std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0);
	return std::acos(c) * 180.0 / kPi;
}

// Whether the shape determines its turn. A symmetry leaves poses apart that fit as well, whatever
// the motion was: a continuum of them for a sphere and a surface of revolution, a few for a shape
// that matches itself after a turn (the registration keeps the one nearest the structure's own).
// No registration can tell which one the structure came from, so a warning naming it is never
// needless there.
bool determined(const Symmetry& symmetry)
{
	return symmetry.kind == Symmetry::None;
}

// One structure's surface about the origin, and its symmetry.
struct Body
{
	std::unique_ptr<Mesh> mesh;
	Symmetry symmetry;
};

Body makeBody(Shape shape, double size, double detail, const Eigen::Vector3d& centre)
{
	Body b;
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
		b.symmetry.kind = Symmetry::Axis;
		b.symmetry.axis = Eigen::Vector3d::UnitX();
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
		break;
	case Shape::Ellipsoid:
		b.mesh = shapedSphere(3, centre, [size](const Eigen::Vector3d& v) { return Eigen::Vector3d(size * Eigen::Vector3d(20, 15, 12).cwiseProduct(v)); });
		b.symmetry = boxSymmetry({20, 15, 12});
		break;
	case Shape::Plate:
		b.mesh = box(size * Eigen::Vector3d(25, 18, 2.5), centre, 10);
		b.symmetry = boxSymmetry({25, 18, 2.5});
		break;
	case Shape::BoxCoarse:
	case Shape::BoxFine:
	{
		// detail 0: a cube of half-size 10; otherwise a box of half sizes 14, 10, 7.
		const Eigen::Vector3d h = detail == 0.0 ? Eigen::Vector3d(10, 10, 10) : Eigen::Vector3d(14, 10, 7);
		b.mesh = box(size * h, centre, shape == Shape::BoxCoarse ? 1 : 10);
		b.symmetry = boxSymmetry(h);
		break;
	}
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

// An axis-aligned image of unsigned bytes over the box [lo, hi] with cubic voxels of `spacing`,
// placed by a translation to the box's centre, holding value[i] inside surface i (the last one
// that holds a voxel wins) and 0 elsewhere.
std::unique_ptr<SharedImageSet> voxelise(const std::vector<const Mesh*>& surfaces, const std::vector<int>& values, Eigen::Vector3d lo, Eigen::Vector3d hi, double spacing)
{
	const Eigen::Vector3d extent = hi - lo;
	const int w = std::max(2, static_cast<int>(std::ceil(extent.x() / spacing)));
	const int h = std::max(2, static_cast<int>(std::ceil(extent.y() / spacing)));
	const int d = std::max(2, static_cast<int>(std::ceil(extent.z() / spacing)));
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, w, h, d), true);
	image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
	image->setMatrixToWorld(translation(0.5 * (lo + hi)));
	const ImageDescriptorWorld world = image->descriptorWorld();
	for (std::size_t s = 0; s < surfaces.size(); ++s)
	{
		const std::vector<Triangle> triangles = trianglesOf(*surfaces[s]);
		for (int z = 0; z < d; ++z)
			for (int y = 0; y < h; ++y)
			{
				const Eigen::Vector3d start = world.pixelToWorld(Eigen::Vector3d(0, y, z));
				// Off the lattice by a little, so that no row runs through an edge or a vertex.
				const std::vector<double> xs = crossings(triangles, start.y() + 1.234567e-6, start.z() + 2.345678e-6);
				for (int x = 0; x < w; ++x)
				{
					const double px = world.pixelToWorld(Eigen::Vector3d(x, y, z)).x();
					const auto before = std::lower_bound(xs.begin(), xs.end(), px) - xs.begin();
					if (before % 2 == 1)
						image->mem()->setElement((static_cast<std::int64_t>(z) * h + y) * w + x, values[s]);
				}
			}
	}
	return std::make_unique<SharedImageSet>(image);
}

using RegistrationTest::worldVertices;

// A structure's label image: its surface in voxels of a 40th of its longest side (0.75 mm at
// least), four voxels of margin.
std::unique_ptr<SharedImageSet> labelImage(const Mesh& surface)
{
	const Eigen::Matrix3Xd v = worldVertices(surface);
	const Eigen::Vector3d lo = v.rowwise().minCoeff(), hi = v.rowwise().maxCoeff();
	const double spacing = std::max(0.75, (hi - lo).maxCoeff() / 40.0);
	auto set = voxelise({&surface}, {1}, lo - Eigen::Vector3d::Constant(4 * spacing), hi + Eigen::Vector3d::Constant(4 * spacing), spacing);
	set->setModality(Data::LabelMap);
	return set;
}

// The centroid, in world coordinates, of an image's content about `centre` within `radius`: of
// the voxels holding `label` (label > 0), else of the values weighted by themselves. Nothing
// when no voxel counts.
std::optional<Eigen::Vector3d> contentCentroid(const ImageDescriptor& d, const Eigen::Matrix4d& matrix, const MemImage& mem, const Eigen::Vector3d& centre, double radius, int label)
{
	const ImageDescriptorWorld world(d, matrix);
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	double weights = 0.0;
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				const double v = mem.element((static_cast<std::int64_t>(z) * d.height + y) * d.width + x);
				if (v == 0.0)
					continue;
				const Eigen::Vector3d p = world.pixelToWorld(Eigen::Vector3d(x, y, z));
				if ((p - centre).norm() > radius)
					continue;
				const double w = label > 0 ? (std::lround(v) == label ? 1.0 : 0.0) : v;
				sum += w * p;
				weights += w;
			}
	if (weights <= 0.0)
		return std::nullopt;
	return Eigen::Vector3d(sum / weights);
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
// Fits

struct Sim
{
	Eigen::Matrix3d r = Eigen::Matrix3d::Identity();
	double s = 1.0;
	Eigen::Vector3d t = Eigen::Vector3d::Zero();
	Eigen::Matrix4d matrix() const
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.topLeftCorner<3, 3>() = s * r;
		m.topRightCorner<3, 1>() = t;
		return m;
	}
	Eigen::Matrix3Xd apply(const Eigen::Matrix3Xd& p) const { return ((s * r) * p).colwise() + t; }
};

// The least-squares similarity from a onto b (Umeyama).
Sim fitSimilarity(const Eigen::Matrix3Xd& a, const Eigen::Matrix3Xd& b)
{
	Sim out;
	if (a.cols() == 0)
		return out;
	const Eigen::Vector3d ma = a.rowwise().mean(), mb = b.rowwise().mean();
	const Eigen::Matrix3Xd ca = a.colwise() - ma, cb = b.colwise() - mb;
	const Eigen::Matrix3d cov = cb * ca.transpose() / static_cast<double>(a.cols());
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(cov, Eigen::ComputeFullU | Eigen::ComputeFullV);
	Eigen::Matrix3d sign = Eigen::Matrix3d::Identity();
	if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0)
		sign(2, 2) = -1;
	out.r = svd.matrixU() * sign * svd.matrixV().transpose();
	const double var = ca.squaredNorm() / static_cast<double>(a.cols());
	out.s = var > 0 ? svd.singularValues().dot(sign.diagonal()) / var : 1.0;
	out.t = mb - out.s * out.r * ma;
	return out;
}

Eigen::Matrix3Xd concat(const std::vector<Eigen::Matrix3Xd>& parts)
{
	Eigen::Index n = 0;
	for (const auto& p : parts)
		n += p.cols();
	Eigen::Matrix3Xd out(3, n);
	Eigen::Index at = 0;
	for (const auto& p : parts)
	{
		out.middleCols(at, p.cols()) = p;
		at += p.cols();
	}
	return out;
}

// Of the similarities fitted from `from` onto `to` over each structure alone and over all, the
// one that leaves the least error summed over the structures: one structure gone wrong does not
// spoil the others' reference.
Sim robustCommon(const std::vector<Eigen::Matrix3Xd>& from, const std::vector<Eigen::Matrix3Xd>& to)
{
	std::vector<Sim> candidates{fitSimilarity(concat(from), concat(to))};
	for (std::size_t i = 0; i < from.size(); ++i)
		candidates.push_back(fitSimilarity(from[i], to[i]));
	Sim best;
	double bestCost = 1e300;
	for (const Sim& c : candidates)
	{
		double cost = 0.0;
		for (std::size_t i = 0; i < from.size(); ++i)
			cost += (c.apply(from[i]) - to[i]).colwise().norm().mean();
		if (cost < bestCost)
			bestCost = cost, best = c;
	}
	return best;
}

// ---------------------------------------------------------------------------------------------
// Building a case

struct Scene
{
	GenericASC fixed, moving;
	std::vector<std::string> ids;
	std::vector<Symmetry> symmetries;
	std::vector<Eigen::Matrix4d> motions;  // rest -> moved, per structure
	std::unique_ptr<SharedImageSet> warpImage;
	// Structures whose path registers nothing (Rigid Images without an image).
	std::vector<bool> unregistrable;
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
			if (c.layout == Layout::One && s->identifier() != "L2")
				continue;
			auto copy = s->cloneImpl();
			// The sample's own image is L3's; the image path uses it where the case lets it.
			if (!usesImages || !(c.imageMask & 4u))
				copy->images().clear();
			if (usesKeypoints && copy->meshes().has(kSampleKey))
				addKeypoints(*copy, *copy->meshes()[kSampleKey].value());
			scene.ids.push_back(s->identifier());
			scene.symmetries.push_back(boxSymmetry({20, 15, 12}));
			scene.fixed.addAnatomicalStructure(std::move(copy));
		}
	}
	else
	{
		// Rest centres.
		std::vector<Eigen::Vector3d> centres;
		std::vector<Shape> shapes;
		std::vector<double> sizes;
		const Body probe = makeBody(c.shape, c.size, c.detail, Eigen::Vector3d::Zero());
		const Eigen::Matrix3Xd pv = worldVertices(*probe.mesh);
		const double radius = pv.colwise().norm().maxCoeff();
		switch (c.layout)
		{
		case Layout::One:
			centres = {Eigen::Vector3d::Zero()};
			shapes = {c.shape};
			sizes = {c.size};
			break;
		case Layout::Line:
		{
			// Far enough apart that no turn or shift of the space brings two structures near each
			// other: the warp blends the structures' motions by their distance.
			const double gap = 2.0 * radius + 30.0;
			centres = {Eigen::Vector3d(0, 0, 2 * gap), Eigen::Vector3d(0, 0, gap), Eigen::Vector3d::Zero()};
			shapes = {c.shape, c.shape, c.shape};
			sizes = {c.size, c.size, c.size};
			break;
		}
		case Layout::SharedCentre:
			centres = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
			shapes = {c.shape, c.shape, Shape::Sphere};
			sizes = {c.size, 0.5 * c.size, 0.8 * c.size};
			break;
		}
		for (std::size_t i = 0; i < centres.size(); ++i)
		{
			const std::string id = "L" + std::to_string(i + 1);
			Body b = makeBody(shapes[i], sizes[i], c.detail * (sizes[i] / c.size), centres[i]);
			auto s = std::make_unique<GenericAnatomicalStructure>(id);
			s->setMatrixToWorld(translation(centres[i]), false);
			if (usesKeypoints)
				addKeypoints(*s, *b.mesh);
			if (usesImages && (c.imageMask >> i) & 1u)
				s->images().set("label", labelImage(*b.mesh));
			s->meshes().set(kBody, std::move(b.mesh));
			scene.ids.push_back(id);
			scene.symmetries.push_back(b.symmetry);
			scene.fixed.addAnatomicalStructure(std::move(s));
		}
	}

	// The motions.
	const int n = scene.fixed.numAnatomicalStructures();
	Eigen::Vector3d middle = Eigen::Vector3d::Zero();
	for (int i = 0; i < n; ++i)
		middle += scene.fixed.anatomicalStructure(i)->matrixToWorld().topRightCorner<3, 1>() / n;
	for (int i = 0; i < n; ++i)
	{
		const Eigen::Vector3d centre = scene.fixed.anatomicalStructure(i)->matrixToWorld().topRightCorner<3, 1>();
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
		const AnatomicalStructure& f = *scene.fixed.anatomicalStructure(i);
		scene.unregistrable.push_back(c.path == Path::Registration && c.method == 3 && f.images().size() == 0);
	}

	if (c.path != Path::Registration)
	{
		if (c.shape == Shape::Vertebrae && c.path == Path::WarpImage)
		{
			// The sample's own L3 image, as an image that is not a label map.
			const GenericASC* sample = host().sample.get();
			const AnatomicalStructure* l3 = sample->anatomicalStructureByIdentifier("L3");
			if (!l3 || !l3->images().has(kSampleKey))
			{
				error = "the sample has no image of L3";
				return false;
			}
			scene.warpImage = l3->images()[kSampleKey].value()->clone(SharedImageSet::CloneDeep);
			scene.warpImage->setModality(0);
		}
		else
		{
			std::vector<const Mesh*> surfaces;
			std::vector<int> values;
			Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e300), hi = -lo;
			for (int i = 0; i < n; ++i)
			{
				const Mesh* m = scene.fixed.anatomicalStructure(i)->meshes()[scene.meshKey].value().get();
				surfaces.push_back(m);
				values.push_back(c.path == Path::WarpLabels ? i + 1 : 60 * (i + 1));
				const Eigen::Matrix3Xd v = worldVertices(*m);
				lo = lo.cwiseMin(v.rowwise().minCoeff());
				hi = hi.cwiseMax(v.rowwise().maxCoeff());
			}
			lo -= Eigen::Vector3d::Constant(10);
			hi += Eigen::Vector3d::Constant(10);
			const double spacing = std::max(1.0, (hi - lo).maxCoeff() / 160.0);
			scene.warpImage = voxelise(surfaces, values, lo, hi, spacing);
			scene.warpImage->setModality(c.path == Path::WarpLabels ? Data::LabelMap : 0);
		}
	}
	return true;
}

// Whether the message names the structure: its identifier as a word of its own.
bool names(const std::string& message, const std::string& id)
{
	for (std::size_t at = message.find(id); at != std::string::npos; at = message.find(id, at + 1))
	{
		const bool before = at == 0 || !std::isalnum(static_cast<unsigned char>(message[at - 1]));
		const std::size_t end = at + id.size();
		const bool after = end >= message.size() || !std::isalnum(static_cast<unsigned char>(message[end]));
		if (before && after)
			return true;
	}
	return false;
}

std::string format(const char* f, double v)
{
	char buffer[64];
	std::snprintf(buffer, sizeof buffer, f, v);
	return buffer;
}

}

// ---------------------------------------------------------------------------------------------

std::string Case::shapeText() const
{
	static const char* const names[] = {"lopsided", "revolution", "bumped", "sphere", "long-bone", "ellipsoid", "plate", "box-coarse", "box-fine", "vertebrae"};
	static const char* const layouts[] = {"one", "line", "shared-centre"};
	std::string text = names[static_cast<int>(shape)];
	if (shape == Shape::Bumped || shape == Shape::LongBone)
		text += format("(%.1fmm)", detail);
	if ((shape == Shape::BoxCoarse || shape == Shape::BoxFine) && detail == 0.0)
		text += "(cube)";
	if (shape != Shape::Vertebrae)
		text += format(" x%.2f", size);
	return text + " " + layouts[static_cast<int>(layout)];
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
	if ((method == 3 || method == 0) && imageMask != ~0u)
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
	const Shape shapes[] = {Shape::Lopsided, Shape::Revolution, Shape::Bumped, Shape::Sphere, Shape::LongBone, Shape::Ellipsoid, Shape::Plate, Shape::BoxCoarse, Shape::BoxFine, Shape::Vertebrae};
	c.shape = shapes[draw.integer(0, 9)];
	c.size = c.shape == Shape::Vertebrae ? 1.0 : draw.uniform(0.6, 1.6);
	if (c.shape == Shape::LongBone)
		c.size = draw.uniform(0.7, 1.3);
	if (c.shape == Shape::Bumped)
		c.detail = draw.uniform(1.0, 3.0);
	else if (c.shape == Shape::LongBone)
		c.detail = draw.uniform(3.0, 8.0);
	else if (c.shape == Shape::BoxCoarse || c.shape == Shape::BoxFine)
		c.detail = draw.chance(0.5) ? 0.0 : 1.0;

	const double p = draw.uniform(0.0, 1.0);
	c.path = p < 0.8 ? Path::Registration : p < 0.9 ? Path::WarpLabels : Path::WarpImage;
	if (c.shape == Shape::Vertebrae)
		c.layout = draw.chance(0.3) ? Layout::One : Layout::Line;
	else
		c.layout = static_cast<Layout>(draw.integer(0, c.path == Path::Registration ? 2 : 1));
	const int count = c.layout == Layout::One ? 1 : 3;
	c.motionKind = count == 1 ? MotionKind::One : static_cast<MotionKind>(draw.integer(0, 2));
	c.movedIndex = draw.integer(0, count - 1);
	const int motions = c.motionKind == MotionKind::Each ? count : 1;
	for (int i = 0; i < motions; ++i)
		c.motions.push_back(drawMotion(draw));

	c.method = draw.integer(0, 3);
	c.type = draw.integer(1, 7);
	c.mode = draw.integer(0, 1);
	if (c.method == 3 && count > 1 && draw.chance(0.3))
		c.imageMask = static_cast<unsigned>(draw.integer(1, 6));
	else if (c.method == 0 && draw.chance(0.5))
		c.imageMask = 0;
	if (c.shape == Shape::Vertebrae && (c.method == 3 || c.method == 0))
		c.imageMask = 4u;
	if (c.path != Path::Registration)
		c.method = 0, c.type = 7, c.mode = 1, c.imageMask = 0;
	return c;
}

std::vector<std::string> knownCaseNames()
{
	return {"bone-knob-20", "bone-knob-40", "bump-flip", "sample-L2-60", "cube-method2", "shared-centre-type1", "shared-centre-type5", "warp-sample-L3",
		"images-on-L1-only"};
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
	if (name == "bone-knob-20" || name == "bone-knob-40")
	{
		c.shape = Shape::LongBone;
		c.detail = 4.5;
		c.motions = {turn(Eigen::Vector3d::UnitX(), name == "bone-knob-20" ? 20 : 40, Eigen::Vector3d::Zero())};
	}
	else if (name == "bump-flip")
	{
		c.shape = Shape::Bumped;
		c.detail = 1.5;
		c.motions = {turn(Eigen::Vector3d::UnitZ(), 180, Eigen::Vector3d::Zero())};
	}
	else if (name == "sample-L2-60")
	{
		c.shape = Shape::Vertebrae;
		c.layout = Layout::Line;
		c.movedIndex = 1;
		c.imageMask = 4u;
		c.motions = {turn(Eigen::Vector3d::UnitX(), 60, Eigen::Vector3d(1, -1, 1))};
	}
	else if (name == "cube-method2")
	{
		c.shape = Shape::BoxCoarse;
		c.method = 2;
		c.type = 3;
		c.motions = {turn(Eigen::Vector3d::UnitX(), 20, Eigen::Vector3d(3, -2, 1))};
	}
	else if (name == "shared-centre-type1" || name == "shared-centre-type5")
	{
		c.layout = Layout::SharedCentre;
		c.motionKind = MotionKind::Alike;
		c.type = name == "shared-centre-type1" ? 1 : 5;
		c.imageMask = 0;
		c.motions = {turn(Eigen::Vector3d::UnitX(), 20, Eigen::Vector3d(3, -2, 1))};
	}
	else if (name == "warp-sample-L3")
	{
		c.shape = Shape::Vertebrae;
		c.layout = Layout::Line;
		c.movedIndex = 1;
		c.path = Path::WarpImage;
		c.imageMask = 0;
		c.motions = {turn(Eigen::Vector3d::UnitX(), 12, Eigen::Vector3d(2, -3, 1.5))};
	}
	else if (name == "images-on-L1-only")
	{
		c.layout = Layout::Line;
		c.movedIndex = 1;
		c.method = 3;
		c.imageMask = 1u;
		c.motions = {turn(Eigen::Vector3d::UnitZ(), 10, Eigen::Vector3d(3, -2, 1))};
	}
	else
		return false;
	return true;
}

const char* verdictText(Verdict verdict)
{
	switch (verdict)
	{
	case Verdict::CameBack: return "came back";
	case Verdict::Named: return "named";
	case Verdict::WrongInSilence: return "wrong in silence";
	case Verdict::NeedlessWarning: return "needless warning";
	}
	return "";
}

bool isFault(Verdict verdict)
{
	return verdict == Verdict::WrongInSilence || verdict == Verdict::NeedlessWarning;
}

namespace {

int rank(Verdict v)
{
	switch (v)
	{
	case Verdict::CameBack: return 0;
	case Verdict::Named: return 1;
	case Verdict::NeedlessWarning: return 2;
	case Verdict::WrongInSilence: return 3;
	}
	return 0;
}

struct FrameError
{
	double degrees = 0.0, scale = 1.0, origin = 0.0;
};

FrameError frameError(const Eigen::Matrix4d& got, const Eigen::Matrix4d& expected)
{
	FrameError e;
	const Eigen::Matrix3d relative = got.topLeftCorner<3, 3>() * expected.topLeftCorner<3, 3>().inverse();
	e.scale = std::cbrt(relative.determinant());
	if (std::isfinite(e.scale) && e.scale > 0)
		e.degrees = angleOf(relative / e.scale);
	else
		e.degrees = 180.0;
	e.origin = (got.topRightCorner<3, 1>() - expected.topRightCorner<3, 1>()).norm();
	return e;
}

// The tolerance on the mean vertex error of a path, mm, with the reason where it is not 0.05.
double vertexTolerance(const Case& c, const AnatomicalStructure& fixed, double meshExtent)
{
	// Rigid Images register label images: a placement is found to a fraction of a voxel, which
	// for the voxels of a 48th of the structure's longest side (0.75 mm at least) is about
	// 0.1 mm; the sample's own label image has voxels of 5 mm, found to about 0.5 mm.
	const bool byImage = c.path == Path::Registration && (c.method == 3 || (c.method == 0 && !(c.type & 4))) && fixed.images().size() > 0;
	if (byImage)
		return c.shape == Shape::Vertebrae ? 0.5 : 0.1;
	// The warp evaluates a field on a grid of 1 mm (trilinear between grid points) from control
	// points that blend the structures' motions with weights falling as the fourth power of the
	// distance: a point inside one structure takes a small part of a neighbour's motion.
	if (c.path != Path::Registration)
		return 0.25;
	// Where displacements are kept from the deformable meshes (Automatic or Deformable Mesh
	// choosing the meshes, a type with the deformable kind), the demons have worked on a grid of a
	// hundredth of the larger mesh's extent: a fifth of a cell is within their reach.
	const bool byMesh = c.method == 2 || (c.method == 0 && ((c.type & 4) || fixed.images().size() == 0));
	if (byMesh && (c.type & 4))
		return std::max(0.05, 0.2 * meshExtent / 100.0);
	return 0.05;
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
	if (!buildScene(c, scene, error))
	{
		out.status = -1;
		out.warnings.push_back("explorer: " + error);
		out.verdict = Verdict::WrongInSilence;
		return out;
	}
	sink.clear();
	const int n = scene.fixed.numAnatomicalStructures();

	std::unique_ptr<AnatomicalStructureCollection> produced;
	const AnatomicalStructureCollection* result = nullptr;
	if (c.path == Path::Registration)
	{
		const AlgorithmFactory::Descriptor* d = h.factory.algorithmDescriptor("Anatomy;Anatomies Registration");
		std::unique_ptr<Algorithm> algorithm = d ? d->create(DataList{&scene.fixed, &scene.moving}) : nullptr;
		if (!algorithm)
		{
			out.status = -1;
			out.warnings.push_back("explorer: the registration could not be made");
			out.verdict = Verdict::WrongInSilence;
			return out;
		}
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
		if (out.status == 0)
		{
			if (c.mode == 0)
				result = &scene.moving;
			else
			{
				produced = algorithm->takeOutput().extractFirst<AnatomicalStructureCollection>();
				result = produced.get();
			}
		}
	}
	else
	{
		const AlgorithmFactory::Descriptor* d = h.factory.algorithmDescriptor("Anatomy;Apply Anatomies Deformation");
		std::unique_ptr<Algorithm> algorithm = d ? d->create(DataList{&scene.fixed, &scene.moving, scene.warpImage.get()}) : nullptr;
		if (!algorithm)
		{
			out.status = -1;
			out.warnings.push_back("explorer: the warp could not be made");
			out.verdict = Verdict::WrongInSilence;
			return out;
		}
		// The field's grid: 1 mm (the default) up to 100 cells along the image's longest side,
		// coarser beyond, so that a warp of a long collection stays within seconds.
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
		if (out.status == 0)
		{
			// The deformed set shows at p what its image, as placed now, shows at p + u(p): the
			// content that stood at before * after^-1 * (p + u(p)).
			const Eigen::Matrix4d after = scene.warpImage->get(0)->matrixToWorld();
			const Eigen::Matrix4d back = before * after.inverse();
			const std::shared_ptr<Deformation> u = scene.warpImage->deformation();
			const ImageDescriptorWorld rest(scene.warpImage->get(0)->descriptor(), before);
			const ImageDescriptor& grid = scene.warpImage->get(0)->descriptor();
			// The set as the command line writes it to NIfTI (resampled through its field), read
			// back: where each structure's content stands in the file.
			static int written = 0;
			const std::string file = "/tmp/talvenor-explore-" + std::to_string(::getpid()) + "-" + std::to_string(written++) + ".nii";
			std::unique_ptr<SharedImageSet> readBack;
			{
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
			const auto writtenShift = [&](int i) -> double {
				const Mesh& mesh = *scene.fixed.anatomicalStructure(i)->meshes()[scene.meshKey].value();
				const Eigen::Matrix3Xd v = worldVertices(mesh);
				const Eigen::Vector3d centre = v.rowwise().mean();
				const double radius = (v.colwise() - centre).colwise().norm().maxCoeff() + 2.0 * grid.spacing.maxCoeff();
				const int label = c.path == Path::WarpLabels ? i + 1 : 0;
				const auto original = contentCentroid(grid, before, *scene.warpImage->get(0)->mem(), centre, radius, label);
				if (!original)
					return 0.0;
				const Eigen::Matrix4d& m = scene.motions[static_cast<std::size_t>(i)];
				const Eigen::Vector3d expected = (m * original->homogeneous()).head<3>();
				if (!readBack || readBack->size() == 0)
					return 1e9;
				const SharedImage& w = *readBack->get(0);
				const auto got = contentCentroid(w.descriptor(), w.matrixToWorld(), *w.mem(), expected, radius * m.topLeftCorner<3, 3>().col(0).norm(), label);
				return got ? (*got - expected).norm() : 1e9;
			};
			for (int i = 0; i < n; ++i)
			{
				StructureOutcome s;
				s.identifier = scene.ids[static_cast<std::size_t>(i)];
				const AnatomicalStructure& f = *scene.fixed.anatomicalStructure(i);
				s.tolerance = vertexTolerance(c, f, 0.0);
				const Eigen::Matrix3Xd v = worldVertices(*f.meshes()[scene.meshKey].value());
				const Eigen::Vector3d centre = v.rowwise().mean();
				std::vector<Eigen::Vector3d> points{centre};
				const Eigen::Index step = std::max<Eigen::Index>(1, v.cols() / 80);
				for (Eigen::Index k = 0; k < v.cols(); k += step)
					points.push_back(centre + 0.6 * (v.col(k) - centre));
				double sum = 0.0;
				int counted = 0;
				const Eigen::Matrix4d& m = scene.motions[static_cast<std::size_t>(i)];
				for (const Eigen::Vector3d& x : points)
				{
					const Eigen::Vector3d pixel = rest.worldToPixel(x);
					if ((pixel.array() < 0).any() || pixel.x() > grid.width - 1 || pixel.y() > grid.height - 1 || pixel.z() > grid.slices - 1)
						continue;
					const Eigen::Vector3d y = (m * x.homogeneous()).head<3>();
					const Eigen::Vector3d shown = y + (u ? u->displacement(y) : Eigen::Vector3d::Zero());
					const Eigen::Vector3d source = (back * shown.homogeneous()).head<3>();
					const double e = (source - x).norm();
					sum += e;
					s.maxError = std::max(s.maxError, std::isfinite(e) ? e : 1e9);
					++counted;
				}
				if (counted == 0)
					continue;
				s.meanError = sum / counted;
				s.writtenShift = writtenShift(i);
				s.writtenTolerance = std::max(0.25, 0.1 * grid.spacing.maxCoeff());
				s.open = !determined(scene.symmetries[static_cast<std::size_t>(i)]);
				out.structures.push_back(s);
			}
		}
	}

	for (const Log::Entry& e : sink.entries())
		if (e.level >= Log::Warning)
			out.warnings.push_back((e.level >= Log::Error ? "error: " : "warning: ") + e.message);

	if (c.path == Path::Registration && out.status == 0 && result)
	{
		// Where each structure must be: see the header of the checks in the explorer's README text
		// in the rows: types keeping local and global parts bring each structure back; without the
		// global part they bring the collection back up to one similarity; without the local part
		// the collection keeps its own arrangement, moved by one similarity (which is the true
		// motion when every structure moved alike); the deformable part alone moves nothing that
		// was only moved.
		const bool local = c.type & 2, global = c.type & 1;
		std::vector<Eigen::Matrix3Xd> got, rest, moved;
		std::vector<Eigen::Matrix4d> gotFrames, restFrames, movedFrames;
		for (int i = 0; i < n; ++i)
		{
			const AnatomicalStructure& f = *scene.fixed.anatomicalStructure(i);
			const AnatomicalStructure& m = *scene.moving.anatomicalStructure(i);
			const AnatomicalStructure* r = result->anatomicalStructureByIdentifier(f.identifier());
			rest.push_back(worldVertices(*f.meshes()[scene.meshKey].value()));
			restFrames.push_back(f.matrixToWorld());
			// In place, the moving collection is the result: its rest state is the copy made of it.
			auto movedCopy = f.cloneImpl();
			movedCopy->setMatrixToWorld(scene.motions[static_cast<std::size_t>(i)] * movedCopy->matrixToWorld(), true);
			moved.push_back(worldVertices(*movedCopy->meshes()[scene.meshKey].value()));
			movedFrames.push_back(movedCopy->matrixToWorld());
			(void)m;
			if (r && r->meshes().has(scene.meshKey) && r->meshes()[scene.meshKey].value()->numberOfVertices() == rest.back().cols())
			{
				got.push_back(worldVertices(*r->meshes()[scene.meshKey].value()));
				gotFrames.push_back(r->matrixToWorld());
			}
			else
			{
				got.push_back(Eigen::Matrix3Xd::Constant(3, rest.back().cols(), 1e6));
				gotFrames.push_back(Eigen::Matrix4d::Identity() * 1e6);
			}
		}
		bool alike = c.motionKind == MotionKind::Alike || n == 1;
		std::vector<Eigen::Matrix3Xd> expected;
		std::vector<Eigen::Matrix4d> expectedFrames;
		if (local && global)
			expected = rest, expectedFrames = restFrames;
		else if (local)
		{
			// One similarity G with result = G(rest): fitted from the rest onto the result.
			const Sim g = robustCommon(rest, got);
			for (int i = 0; i < n; ++i)
			{
				expected.push_back(g.apply(rest[static_cast<std::size_t>(i)]));
				expectedFrames.push_back(g.matrix() * restFrames[static_cast<std::size_t>(i)]);
			}
		}
		else if (global)
		{
			if (alike)
				expected = rest, expectedFrames = restFrames;
			else
			{
				const Sim g = robustCommon(moved, got);
				for (int i = 0; i < n; ++i)
				{
					expected.push_back(g.apply(moved[static_cast<std::size_t>(i)]));
					expectedFrames.push_back(g.matrix() * movedFrames[static_cast<std::size_t>(i)]);
				}
			}
		}
		else
			expected = moved, expectedFrames = movedFrames;

		// Which structures leave their answer open.
		std::vector<bool> open(static_cast<std::size_t>(n));
		const bool keypoints = c.method == 1;
		for (int i = 0; i < n; ++i)
			open[static_cast<std::size_t>(i)] = scene.unregistrable[static_cast<std::size_t>(i)] || (!keypoints && !determined(scene.symmetries[static_cast<std::size_t>(i)]));
		if (!local && global && alike)
		{
			// The common part is open only when every structure leaves its turn open.
			const bool all = std::all_of(open.begin(), open.end(), [](bool b) { return b; });
			std::fill(open.begin(), open.end(), all);
		}
		// A structure that nothing registers is open whatever the others do: it is moved by
		// their common part, which a warning may say.
		for (int i = 0; i < n; ++i)
			if (scene.unregistrable[static_cast<std::size_t>(i)])
				open[static_cast<std::size_t>(i)] = true;

		for (int i = 0; i < n; ++i)
		{
			const auto k = static_cast<std::size_t>(i);
			StructureOutcome s;
			s.identifier = scene.ids[k];
			s.open = open[k];
			s.unregistered = scene.unregistrable[k];
			const auto extent = [](const Eigen::Matrix3Xd& v) { return (v.rowwise().maxCoeff() - v.rowwise().minCoeff()).maxCoeff(); };
			s.tolerance = vertexTolerance(c, *scene.fixed.anatomicalStructure(i), std::max(extent(rest[k]), extent(moved[k])));
			const Eigen::VectorXd d = (got[k] - expected[k]).colwise().norm();
			s.meanError = d.mean();
			s.maxError = d.maxCoeff();
			const FrameError fe = frameError(gotFrames[k], expectedFrames[k]);
			s.degrees = fe.degrees;
			s.scale = fe.scale;
			if (!(fe.origin <= 2 * s.tolerance))
				s.meanError = std::max(s.meanError, fe.origin);
			out.structures.push_back(s);
		}
	}
	else if (c.path == Path::Registration)
	{
		for (int i = 0; i < n; ++i)
		{
			StructureOutcome s;
			s.identifier = scene.ids[static_cast<std::size_t>(i)];
			s.meanError = s.maxError = 1e9;
			out.structures.push_back(s);
		}
	}
	else if (out.status != 0)
		for (int i = 0; i < n; ++i)
		{
			StructureOutcome s;
			s.identifier = scene.ids[static_cast<std::size_t>(i)];
			s.meanError = s.maxError = 1e9;
			out.structures.push_back(s);
		}

	// The verdicts.
	bool anyOpen = false, anyNamed = false;
	for (StructureOutcome& s : out.structures)
	{
		// A structure that nothing registers is moved by the others' common part: the run names
		// it for what happened to it, not only for why it was not registered.
		for (const std::string& w : out.warnings)
			if (names(w, s.identifier) && (!s.unregistered || w.find("common part") != std::string::npos || w.find("common linear part") != std::string::npos))
				s.named = true;
		// A failed run says so: nothing wrong is handed out.
		if (out.status != 0 && !out.warnings.empty())
			s.named = true;
		// The frame: 0.1 degrees and 0.002 of scale where a similarity is fitted to the vertices;
		// through label images, the turn and scale that move a point at 20 mm by the vertex
		// tolerance (0.1 mm: 0.3 degrees, 0.005).
		const bool byImage = s.tolerance > 0.05 && !(c.type & 4);
		const bool frameOk = c.path != Path::Registration || (s.degrees <= (byImage ? 0.3 : 0.1) + 1e-9 && std::abs(s.scale - 1.0) <= (byImage ? 0.005 : 0.002));
		// The file holds the content resampled on a voxel lattice: a structure's centroid there
		// moves by a small part of a voxel (a tenth at most; 0.25 mm for voxels of 1 mm).
		const bool writtenOk = c.path == Path::Registration || s.writtenShift <= s.writtenTolerance;
		const bool within = std::isfinite(s.meanError) && s.meanError <= s.tolerance && frameOk && writtenOk;
		if (within)
			s.verdict = s.named ? (s.open ? Verdict::Named : Verdict::NeedlessWarning) : Verdict::CameBack;
		else
			s.verdict = s.named ? Verdict::Named : Verdict::WrongInSilence;
		anyOpen |= s.open;
		anyNamed |= s.named;
		if (rank(s.verdict) > rank(out.verdict))
			out.verdict = s.verdict;
	}
	// The warp checks only the structures its image holds; a warning about another one whose
	// shape leaves its pose open (the registration the warp runs names it) is not needless.
	for (std::size_t k = 0; k < scene.ids.size(); ++k)
		if (!determined(scene.symmetries[k]))
			for (const std::string& w : out.warnings)
				if (names(w, scene.ids[k]))
					anyOpen = anyNamed = true;
	// A warning that names no structure, on a run whose every structure came back and is
	// determined, is needless too.
	if (out.verdict == Verdict::CameBack && !anyOpen && !anyNamed && !out.warnings.empty())
		out.verdict = Verdict::NeedlessWarning;
	out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
	out.cpuSeconds = static_cast<double>(std::clock() - startedCpu) / CLOCKS_PER_SEC;
	return out;
}

std::string Outcome::row() const
{
	const StructureOutcome* worst = nullptr;
	for (const StructureOutcome& s : structures)
		if (!worst || s.meanError / s.tolerance > worst->meanError / worst->tolerance || (s.meanError / s.tolerance == worst->meanError / worst->tolerance && s.degrees > worst->degrees))
			worst = &s;
	std::ostringstream o;
	o << c.id << " | " << c.shapeText() << " | " << c.motionText() << " | " << c.pathText() << " | ";
	if (status != 0)
		o << "status " << status << " ";
	if (worst)
	{
		o << worst->identifier << (worst->open ? "(open)" : "") << format(" %.3fmm", worst->meanError) << format(" max %.3f", worst->maxError)
		  << format(" %.2fdeg", worst->degrees) << format(" s%.4f", worst->scale) << format(" tol %.2f", worst->tolerance);
		if (c.path != Path::Registration)
		{
			double shift = 0.0;
			for (const StructureOutcome& s : structures)
				shift = std::max(shift, s.writtenShift);
			o << format(" written %.3fmm", shift);
		}
	}
	o << " | " << verdictText(verdict) << " | ";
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
