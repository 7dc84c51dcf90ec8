// Each structure's content moves with that structure: seeded layouts (structures on a line,
// neighbouring long bones, structures about one centre) with seeded motions of one, two or all of
// them. Inside each structure (the innermost holding a point) the field is that structure's
// motion; a warped label map holds each label once, where its structure's motion takes it, with
// its volume; the GPU and CPU fields agree. The checkers are shown to catch the faults they are
// for.
#include "tests/support/GlTestContext.h"
#include "tests/support/Icosphere.h"
#include "tests/warping/WarpTestSupport.h"
#include "deformation/WarpFlow.h"

#include "host/image/DeformedSampling.h"
#include "host/image/MemImage.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <sstream>
#include <utility>

using namespace WarpTest;
using namespace DeformationTest;

namespace {

// Every voxel of the field evaluated on the GPU against the CPU's, within 1e-4 relative (GLSL may
// fuse multiply-adds).
void expectEqualFields(const GlDenseDeformation& cpu, const GlDenseDeformation& gpu)
{
	std::vector<Eigen::Vector3f> gpuValues;
	forEachVoxel(gpu, [&](const Eigen::Vector3d&, const Eigen::Vector3f& u) { gpuValues.push_back(u); });
	std::size_t i = 0;
	int mismatches = 0;
	forEachVoxel(cpu, [&](const Eigen::Vector3d& p, const Eigen::Vector3f& u) {
		if (i < gpuValues.size() && (gpuValues[i] - u).norm() > 1e-4f * std::max(1.0f, static_cast<float>((p + u.cast<double>()).norm())) && ++mismatches <= 5)
			ADD_FAILURE() << "voxel " << i << " at " << p.transpose() << ": cpu " << u.transpose() << ", gpu " << gpuValues[i].transpose();
		++i;
	});
	EXPECT_EQ(gpuValues.size(), i);
	EXPECT_EQ(mismatches, 0);
}

// An ellipsoid of the given semi-axes placedAt by its pose.
struct Solid
{
	Eigen::Vector3d semiAxes;
	Eigen::Matrix4d pose;

	// How far inside (positive) a point lies, approximately in millimetres. Written out: the tests
	// are built without optimisation and ask this for every voxel.
	double depth(const Eigen::Vector3d& p) const
	{
		const double* m = pose.data();
		const double d[3] = {p.x() - m[12], p.y() - m[13], p.z() - m[14]};
		double sum = 0.0;
		for (int a = 0; a < 3; ++a)
		{
			const double local = (m[4 * a] * d[0] + m[4 * a + 1] * d[1] + m[4 * a + 2] * d[2]) / semiAxes[a];
			sum += local * local;
		}
		return std::min({semiAxes.x(), semiAxes.y(), semiAxes.z()}) * (1.0 - std::sqrt(sum));
	}
	// Half the extent of its axis-aligned box.
	Eigen::Vector3d halfExtent() const { return pose.topLeftCorner<3, 3>().cwiseAbs() * semiAxes; }
	double volume() const { return 4.0 / 3.0 * M_PI * semiAxes.prod(); }
};

enum class SolidLayout
{
	Line,
	Bones,
	Nested
};

const char* layoutName(SolidLayout layout)
{
	switch (layout)
	{
	case SolidLayout::Line: return "on a line";
	case SolidLayout::Bones: return "neighbouring bones";
	case SolidLayout::Nested: return "about one centre";
	}
	return "";
}

Eigen::Matrix4d placedAt(const Eigen::Vector3d& centre)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topRightCorner<3, 1>() = centre;
	return m;
}

// A turn of `degrees` about `axis` through `centre`, then a shift of `shift`.
Eigen::Matrix4d turnAbout(const Eigen::Vector3d& centre, const Eigen::Vector3d& axis, double degrees, const Eigen::Vector3d& shift)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = rotationAbout(axis, degrees * M_PI / 180.0);
	m.topRightCorner<3, 1>() = centre + shift - m.topLeftCorner<3, 3>() * centre;
	return m;
}

// A case: the structures where the image shows them (`rest`), and each one's motion, which
// takes it to where the collection holds it.
struct MotionCase
{
	SolidLayout layout;
	std::vector<Solid> rest;
	std::vector<Eigen::Matrix4d> motions;
	std::string description;
	// Per structure, how far (mm, on each semi-axis) its mesh stands out beyond the shape its
	// labels fill; none where empty.
	std::vector<double> meshOutset;

	Solid moved(std::size_t s) const { return {rest[s].semiAxes, motions[s] * rest[s].pose}; }
	Eigen::Vector3d meshAxes(std::size_t s) const { return rest[s].semiAxes + Eigen::Vector3d::Constant(s < meshOutset.size() ? meshOutset[s] : 0.0); }

	// The innermost (smallest) of the shapes that holds p; -1 for none, and for a point within
	// `margin` of any shape's surface.
	template <class ShapeOf>
	static int innermost(std::size_t count, ShapeOf shapeOf, const Eigen::Vector3d& p, double margin)
	{
		int found = -1;
		for (std::size_t s = 0; s < count; ++s)
		{
			const double depth = shapeOf(s).depth(p);
			if (std::abs(depth) < margin)
				return -1;
			if (depth > 0.0 && (found < 0 || shapeOf(s).volume() < shapeOf(static_cast<std::size_t>(found)).volume()))
				found = static_cast<int>(s);
		}
		return found;
	}
};

// The smallest gap between two shapes' surfaces (negative where they overlap), from their meshes'
// vertices.
double gapBetween(const Solid& a, const Solid& b)
{
	double gap = 1e9;
	for (const auto& [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}})
	{
		const auto mesh = TestSupport::ellipsoid(x->semiAxes, x->pose, 3);
		for (int i = 0; i < mesh->numberOfVertices(); ++i)
			gap = std::min(gap, -y->depth(mesh->vertex(i)));
	}
	return gap;
}

// Seeded cases: a layout, which structures move (one, two or all) and how (turns of up to
// `degrees` about any axis through the structure's centre, shifts of up to `shift` mm). Draws that
// bring two structures of a line or of bones within 2 mm of each other, where they rest or where
// they moved, are drawn again.
MotionCase drawCase(std::mt19937& rng, SolidLayout layout, double degrees, double shift)
{
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	std::uniform_real_distribution<double> zeroOne(0.0, 1.0);
	for (;;)
	{
		MotionCase c;
		c.layout = layout;
		switch (layout)
		{
		case SolidLayout::Line:
		{
			double z = 0.0;
			for (int s = 0; s < 3; ++s)
			{
				const Eigen::Vector3d axes(14.0 + 4.0 * zeroOne(rng), 9.0 + 3.0 * zeroOne(rng), 7.0 + 2.0 * zeroOne(rng));
				if (s > 0)
					z += axes.z() + 4.0 + 6.0 * zeroOne(rng);
				c.rest.push_back({axes, placedAt({0, 0, z})});
				z += axes.z();
			}
			break;
		}
		case SolidLayout::Bones:
		{
			const double apart = 12.0 + 4.0 * zeroOne(rng);
			for (int s = 0; s < 2; ++s)
				c.rest.push_back({Eigen::Vector3d(4.5, 4.5, 30.0), placedAt({apart * s, 0, 0})});
			break;
		}
		case SolidLayout::Nested:
		{
			const Eigen::Vector3d axes(18.0 + 4.0 * zeroOne(rng), 15.0 + 3.0 * zeroOne(rng), 12.0 + 2.0 * zeroOne(rng));
			for (double size : {1.0, 0.5, 0.8})
				c.rest.push_back({size * axes, Eigen::Matrix4d::Identity()});
			break;
		}
		}
		const std::size_t n = c.rest.size();
		const int kind = static_cast<int>(3.0 * zeroOne(rng));
		const std::size_t first = static_cast<std::size_t>(std::min(static_cast<double>(n) - 1.0, std::floor(static_cast<double>(n) * zeroOne(rng))));
		std::ostringstream text;
		text << layoutName(layout) << ":";
		for (std::size_t s = 0; s < n; ++s)
		{
			const bool moves = kind == 2 || s == first || (kind == 1 && s == (first + 1) % n);
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			if (moves)
			{
				const Eigen::Vector3d axis(unit(rng), unit(rng), unit(rng));
				const double angle = degrees * unit(rng);
				const Eigen::Vector3d t = shift * Eigen::Vector3d(unit(rng), unit(rng), unit(rng));
				const Eigen::Vector3d centre = c.rest[s].pose.topRightCorner<3, 1>();
				m.topLeftCorner<3, 3>() = rotationAbout(axis, angle * M_PI / 180.0);
				m.topRightCorner<3, 1>() = centre + t - m.topLeftCorner<3, 3>() * centre;
				text << " " << s << " turned " << angle << " deg about (" << axis.normalized().transpose() << "), shifted (" << t.transpose() << ");";
			}
			c.motions.push_back(m);
		}
		c.description = text.str();
		bool apart = true;
		if (layout != SolidLayout::Nested)
			for (std::size_t a = 0; a < n && apart; ++a)
				for (std::size_t b = a + 1; b < n && apart; ++b)
					apart = gapBetween(c.rest[a], c.rest[b]) > 2.0 && gapBetween(c.moved(a), c.moved(b)) > 2.0;
		if (apart)
			return c;
	}
}

// How a case's structures are held. By their meshes, an entry of control points moving each one
// that moves (the collection where the structures moved, and the deformation that takes each
// moved structure back to where it rests, as a registration of the moved collection onto the
// resting one gives it): an image of the resting anatomy pulled back along it shows each
// structure's content where the structure moved. Or each only by a label image (the ellipsoid
// where the structure stands, on voxels of 1.25 mm), its entry linear, as no control point can
// carry it: each moved structure's motion, back from where the collection holds it (pulled) or
// on from where it rests (pushed).
enum class Held
{
	Meshes,
	LabelsPulled,
	LabelsPushed
};

struct MotionScene
{
	GenericASC collection;
	ASCDeformation deformation{ScaledIso3()};

	explicit MotionScene(const MotionCase& c, Held held = Held::Meshes)
	{
		const bool pulled = held != Held::LabelsPushed;
		for (std::size_t s = 0; s < c.rest.size(); ++s)
		{
			const std::string id = "s" + std::to_string(s);
			auto structure = std::make_unique<GenericAnatomicalStructure>(id);
			if (held == Held::Meshes)
				structure->meshes().set("mesh", TestSupport::ellipsoid(c.meshAxes(s), c.moved(s).pose, 3));
			else
			{
				const Solid where = pulled ? c.moved(s) : c.rest[s];
				const Eigen::Vector3d half = where.halfExtent() + Eigen::Vector3d::Constant(3.0);
				auto image = volume((2.0 * half / 1.25).array().ceil().cast<int>(), 1.25, placedAt(where.pose.topRightCorner<3, 1>()),
					[&](const Eigen::Vector3d& p) { return where.depth(p) >= 0.0 ? 1.0 : 0.0; });
				image->setModality(Data::LabelMap);
				structure->images().set("label", std::move(image));
			}
			collection.addAnatomicalStructure(std::move(structure));
			if (c.motions[s].isIdentity(1e-12))
				continue;
			const Eigen::Matrix4d m = pulled ? c.motions[s].inverse() : c.motions[s];
			const ScaledIso3 motion(Eigen::Vector3d::Zero(), m.topLeftCorner<3, 3>(), m.topRightCorner<3, 1>(), 1.0);
			if (held != Held::Meshes)
			{
				deformation.structureDeformations.emplace(id, AnatomicalStructureDeformation(motion));
				continue;
			}
			AnatomicalStructureDeformation entry;
			entry.meshDeformations.emplace("mesh", AnatomicalStructurePointwiseDeformation(motion, std::nullopt));
			deformation.structureDeformations.emplace(id, entry);
		}
	}
};

// A label map of the resting anatomy on voxels of `spacing` mm, `margin` mm beyond the shapes: at
// each voxel the label (s + 1) of the innermost shape holding it.
std::unique_ptr<SharedImageSet> restingLabels(const MotionCase& c, double spacing, double margin = 4.0)
{
	Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e9), hi = -lo;
	for (const Solid& s : c.rest)
	{
		lo = lo.cwiseMin(s.pose.topRightCorner<3, 1>() - s.halfExtent() - Eigen::Vector3d::Constant(margin));
		hi = hi.cwiseMax(s.pose.topRightCorner<3, 1>() + s.halfExtent() + Eigen::Vector3d::Constant(margin));
	}
	const Eigen::Vector3i dims = ((hi - lo) / spacing).array().ceil().cast<int>();
	auto set = volume(dims, spacing, placedAt(0.5 * (lo + hi)), [&](const Eigen::Vector3d& p) {
		return MotionCase::innermost(c.rest.size(), [&](std::size_t s) { return c.rest[s]; }, p, 0.0) + 1.0;
	});
	set->setModality(Data::LabelMap);
	return set;
}

// The value of structure s in an intensity image of the resting anatomy: 60 in the outermost
// one, 60 more in each one nested in it, so that a trace of a nested structure's content raises
// what is written.
double nestedValue(const MotionCase& c, std::size_t s)
{
	double value = 60.0;
	for (const Solid& other : c.rest)
		value += other.volume() > c.rest[s].volume() ? 60.0 : 0.0;
	return value;
}

// Calls f(weight, value) for each of the eight voxels about q (in voxel coordinates) of image, with
// the weight a trilinear read gives it; voxels beyond the image read 0.
template <class F>
void forEachVoxelAbout(const SharedImage& image, const Eigen::Vector3d& q, F&& f)
{
	const ImageDescriptor& d = image.descriptor();
	for (int corner = 0; corner < 8; ++corner)
	{
		const Eigen::Vector3i v = q.array().floor().cast<int>().matrix() + Eigen::Vector3i(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
		const double weight = (Eigen::Vector3d::Ones() - (q - v.cast<double>()).cwiseAbs()).cwiseMax(0.0).prod();
		f(weight, d.contains(v.x(), v.y(), v.z()) ? image.mem()->element(d.index(v.x(), v.y(), v.z())) : 0.0);
	}
}

// The value of the voxel of image (whose lattice in the world is `world`) nearest world point p;
// nothing beyond its lattice.
std::optional<double> nearestVoxelValue(const SharedImage& image, const ImageDescriptorWorld& world, const Eigen::Vector3d& p)
{
	const Eigen::Vector3i v = world.worldToPixel(p).array().round().cast<int>();
	const ImageDescriptor& d = image.descriptor();
	if (!d.contains(v.x(), v.y(), v.z()))
		return std::nullopt;
	return image.mem()->element(d.index(v.x(), v.y(), v.z()));
}

std::unique_ptr<SharedImageSet> restingIntensities(const MotionCase& c, double spacing)
{
	auto set = restingLabels(c, spacing);
	SharedImage& image = *set->get(0);
	const ImageDescriptorWorld world = image.descriptorWorld();
	const ImageDescriptor& d = image.descriptor();
	auto* values = static_cast<float*>(image.mem()->data());
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				const int s = MotionCase::innermost(c.rest.size(), [&](std::size_t k) { return c.rest[k]; }, world.pixelToWorld(Eigen::Vector3d(x, y, z)), 0.0);
				values[d.index(x, y, z)] = s < 0 ? 0.0f : static_cast<float>(nestedValue(c, static_cast<std::size_t>(s)));
			}
	image.setDirtyMem();
	set->setModality(Data::MRI);
	return set;
}

// Field checker: the largest distance, over the field's voxels at least `margin` mm inside a
// moved structure, between the field and a holding structure's motion back: the innermost
// holder's, unless that takes the voxel into a structure nested in it at rest (one that moved
// away from there), then the next holder's outwards; also how many voxels it saw. Voxels that no
// holder's motion takes into its own part at rest lie in a gap and are not checked here.
struct MotionFieldVerdict
{
	double worst = 0.0;
	int checked = 0;
};

MotionFieldVerdict checkField(const GlDenseDeformation& field, const MotionCase& c, double margin)
{
	MotionFieldVerdict verdict;
	std::vector<Eigen::Matrix4d> back;
	for (const Eigen::Matrix4d& m : c.motions)
		back.push_back(m.inverse());
	const std::size_t n = c.rest.size();
	forEachVoxel(field, [&](const Eigen::Vector3d& p, const Eigen::Vector3f& u) {
		std::vector<std::size_t> holders;
		for (std::size_t s = 0; s < n; ++s)
		{
			const double depth = c.moved(s).depth(p);
			if (std::abs(depth) < margin)
				return;
			if (depth > 0.0)
				holders.push_back(s);
		}
		std::sort(holders.begin(), holders.end(), [&](std::size_t a, std::size_t b) { return c.rest[a].volume() < c.rest[b].volume(); });
		for (const std::size_t s : holders)
		{
			const Eigen::Vector3d q = (back[s] * p.homogeneous()).head<3>();
			bool nested = false;
			for (std::size_t r = 0; r < n; ++r)
			{
				if (r == s || !(c.rest[r].volume() < c.rest[s].volume()))
					continue;
				const double depth = c.rest[r].depth(q);
				if (std::abs(depth) < margin)
					return;
				nested = nested || depth > 0.0;
			}
			if (nested)
				continue;
			++verdict.checked;
			verdict.worst = std::max(verdict.worst, (u.cast<double>() - (q - p)).norm());
			return;
		}
	});
	return verdict;
}

// Label checker: per label, the written voxels that lie far from where their structure's motion
// takes the label (no voxel of that label in the resting image within `reach` voxels of where the
// motion back sends it), and the written volume against the resting one.
struct MotionLabelVerdict
{
	std::vector<int> far;
	std::vector<int> written;
	std::vector<int> resting;
};

MotionLabelVerdict checkLabels(const SharedImage& written, const SharedImage& resting, const MotionCase& c, double reach)
{
	const std::size_t n = c.rest.size();
	MotionLabelVerdict verdict{std::vector<int>(n, 0), std::vector<int>(n, 0), std::vector<int>(n, 0)};
	const ImageDescriptorWorld outWorld = written.descriptorWorld(), inWorld = resting.descriptorWorld();
	const ImageDescriptor &od = written.descriptor(), &id = resting.descriptor();
	const auto labelAt = [&](const Eigen::Vector3i& v) {
		return id.contains(v.x(), v.y(), v.z()) ? static_cast<int>(resting.mem()->element(id.index(v.x(), v.y(), v.z()))) : 0;
	};
	for (int z = 0; z < id.slices; ++z)
		for (int y = 0; y < id.height; ++y)
			for (int x = 0; x < id.width; ++x)
				if (const int label = labelAt({x, y, z}); label > 0)
					++verdict.resting[static_cast<std::size_t>(label - 1)];
	for (int z = 0; z < od.slices; ++z)
		for (int y = 0; y < od.height; ++y)
			for (int x = 0; x < od.width; ++x)
			{
				const int label = static_cast<int>(written.mem()->element(od.index(x, y, z)));
				if (label <= 0 || label > static_cast<int>(n))
					continue;
				const std::size_t s = static_cast<std::size_t>(label - 1);
				++verdict.written[s];
				const Eigen::Vector3d p = outWorld.pixelToWorld(Eigen::Vector3d(x, y, z));
				const Eigen::Vector3d q = inWorld.worldToPixel((c.motions[s].inverse() * p.homogeneous()).head<3>());
				bool near = false;
				const Eigen::Vector3i lo = (q.array() - reach).ceil().cast<int>(), hi = (q.array() + reach).floor().cast<int>();
				for (int k = lo.z(); k <= hi.z() && !near; ++k)
					for (int j = lo.y(); j <= hi.y() && !near; ++j)
						for (int i = lo.x(); i <= hi.x() && !near; ++i)
							near = labelAt({i, j, k}) == label;
				verdict.far[s] += !near;
			}
	return verdict;
}

void expectLabelsWhereTheyBelong(const MotionLabelVerdict& v)
{
	for (std::size_t s = 0; s < v.far.size(); ++s)
	{
		SCOPED_TRACE(::testing::Message() << "label " << s + 1);
		ASSERT_GT(v.resting[s], 0);
		EXPECT_EQ(v.far[s], 0) << "of " << v.written[s] << " written voxels";
		EXPECT_NEAR(static_cast<double>(v.written[s]) / v.resting[s], 1.0, 0.03) << v.written[s] << " voxels written for " << v.resting[s];
	}
}

// The grid of the written labels: the resting image's spacing over where the moved structures lie.
ImageDescriptorWorld writtenGrid(const MotionCase& c, const SharedImage& resting)
{
	Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e9), hi = -lo;
	for (std::size_t s = 0; s < c.rest.size(); ++s)
	{
		const Solid m = c.moved(s);
		lo = lo.cwiseMin(m.pose.topRightCorner<3, 1>() - m.halfExtent() - Eigen::Vector3d::Constant(4.0));
		hi = hi.cwiseMax(m.pose.topRightCorner<3, 1>() + m.halfExtent() + Eigen::Vector3d::Constant(4.0));
	}
	const double spacing = resting.descriptor().spacing.x();
	ImageDescriptor d(resting.descriptor().pixelType, ((hi - lo) / spacing).array().ceil().cast<int>().matrix());
	d.setSpacing(Eigen::Vector3d::Constant(spacing), true);
	return ImageDescriptorWorld(d, placedAt(0.5 * (lo + hi)));
}

// What the image of the resting anatomy shows: at each voxel the label of the innermost structure
// holding it (a label map), the same numbers as an intensity image, or intensities rising inwards
// (restingIntensities()).
enum class ImageContent
{
	Labels,
	LabelsAsIntensities,
	Intensities
};

// A warp of a case's resting image (on voxels of `spacing` mm, `margin` mm beyond the shapes) along
// its deformation, the field evaluated on the CPU on voxels of the image's spacing, and what it
// writes on the grid over where the structures moved. A warp whose status is not 0 fails the test
// and writes nothing.
class MotionWarp
{
public:
	MotionWarp(const MotionCase& c, double spacing, Held held = Held::Meshes, ImageContent shows = ImageContent::Labels, double margin = 4.0)
		: content(shows), m_case(c), m_scene(c, held), m_spacing(spacing), m_margin(margin), m_inverse(held != Held::LabelsPushed)
	{
		m_algorithm.resolution = spacing;
		set = restingImage();
		GpuEvaluation evaluation(false);
		status = m_algorithm.applyDeformation(*set, m_scene.collection, m_scene.deformation, nullptr, m_inverse, nullptr);
		EXPECT_EQ(status, 0);
		grid = writtenGrid(c, resting());
	}

	// A fresh image of the resting anatomy, as this one was before the warp.
	std::unique_ptr<SharedImageSet> restingImage() const
	{
		if (content == ImageContent::Intensities)
			return restingIntensities(m_case, m_spacing);
		auto image = restingLabels(m_case, m_spacing, m_margin);
		if (content == ImageContent::LabelsAsIntensities)
			image->setModality(Data::MRI);
		return image;
	}

	const SharedImage& resting() const { return *set->get(0); }
	std::shared_ptr<GlDenseDeformation> field() const { return status == 0 ? fieldOf(*set) : nullptr; }

	// What the warp writes on `grid` by `resampling`, placed there.
	std::unique_ptr<SharedImage> written(Resampling resampling = Resampling::Nearest) const
	{
		if (status != 0)
			return nullptr;
		const auto memory = resampleDeformed(*set, -1, resampling, grid);
		if (!memory)
			return nullptr;
		auto image = std::make_unique<SharedImage>(memory);
		image->setMatrixToWorld(grid.matrixToWorld());
		return image;
	}

	// The same warp of a fresh resting image, the field evaluated on the GPU where there is a
	// context; null, failing the test, where its status is not 0.
	std::unique_ptr<SharedImageSet> againOnGpu()
	{
		auto again = restingImage();
		const int againStatus = m_algorithm.applyDeformation(*again, m_scene.collection, m_scene.deformation, nullptr, m_inverse, nullptr);
		EXPECT_EQ(againStatus, 0);
		return againStatus == 0 ? std::move(again) : nullptr;
	}

	const ImageContent content;
	std::unique_ptr<SharedImageSet> set;  // the resting image, its field attached
	int status = -1;
	ImageDescriptorWorld grid;  // writtenGrid()

private:
	const MotionCase m_case;
	MotionScene m_scene;
	ApplyASCDeformation m_algorithm;
	const double m_spacing;
	const double m_margin;
	const bool m_inverse;
};

// The warp made again with the field evaluated on the GPU: the field alike to rounding, and,
// with `writtenToo`, what it writes alike on the same grid but for a few voxels: a label map's
// voxel centre on a surface may fall either way, an intensity image's read may round a tie
// another way.
void expectAlikeOnGpu(MotionWarp& w, bool writtenToo = true)
{
	const auto again = w.againOnGpu();
	ASSERT_TRUE(again);
	const auto cpuField = w.field(), gpuField = fieldOf(*again);
	ASSERT_TRUE(cpuField && gpuField);
	expectEqualFields(*cpuField, *gpuField);
	if (!writtenToo)
		return;
	const Resampling resampling = w.content == ImageContent::Labels ? Resampling::Nearest : Resampling::Trilinear;
	const auto onCpu = w.written(resampling);
	const auto onGpu = resampleDeformed(*again, -1, resampling, w.grid);
	ASSERT_TRUE(onCpu && onGpu);
	int differ = 0;
	for (std::int64_t k = 0; k < onGpu->descriptor().numberOfElements(); ++k)
		differ += resampling == Resampling::Nearest ? onGpu->element(k) != onCpu->mem()->element(k) : std::abs(onGpu->element(k) - onCpu->mem()->element(k)) > 0.5;
	EXPECT_LE(differ, 3) << "of " << onGpu->descriptor().numberOfElements() << " voxels";
}

// The field of the case's deformation (its structures held by their meshes) on a grid of `dims`
// voxels of `spacing` mm placed by `toWorld`, evaluated on the CPU, after the one evaluated on the
// GPU is found alike, voxel for voxel; null, failing the test, where the data is not built with a
// structure for each of the case's or either field is not evaluated.
std::shared_ptr<GlDenseDeformation> fieldOnGridAlikeOnGpu(const MotionCase& c, const Eigen::Vector3i& dims, double spacing, const Eigen::Matrix4d& toWorld)
{
	MotionScene scene(c);
	ApplyASCDeformation algorithm;
	const auto data = algorithm.buildDeformationData(scene.collection, scene.deformation, nullptr);
	EXPECT_TRUE(data);
	if (!data)
		return nullptr;
	EXPECT_EQ(data->structures.size(), c.rest.size());
	if (data->structures.size() != c.rest.size())
		return nullptr;
	auto gpu = grid(dims, spacing, toWorld);
	auto cpu = grid(dims, spacing, toWorld);
	const bool onGpu = ApplyASCDeformation::runASCDeformationShader(*data, algorithm.programCache(), *gpu);
	const bool onCpu = ApplyASCDeformation::evaluateFieldOnCpu(*data, *cpu);
	EXPECT_TRUE(onGpu);
	EXPECT_TRUE(onCpu);
	if (!onGpu || !onCpu)
		return nullptr;
	expectEqualFields(*cpu, *gpu);
	return cpu;
}

}

// Structures on a line and neighbouring long bones, moved one, two or all their own ways by up to
// 45 degrees and 8 mm: inside each moved structure the field is its motion back, and each label of
// the warped label map lies where its structure's motion takes it, with its volume.
TEST(StructureMotions, EachLabelOnceWhereItsStructureMoved)
{
	std::mt19937 rng(20261215u);
	const struct
	{
		SolidLayout layout;
		double spacing;
	} draws[] = {{SolidLayout::Line, 1.0}, {SolidLayout::Bones, 1.0}, {SolidLayout::Line, 2.0}, {SolidLayout::Bones, 1.5}, {SolidLayout::Line, 2.5}, {SolidLayout::Line, 2.0}};
	for (const auto& draw : draws)
	{
		const MotionCase c = drawCase(rng, draw.layout, 45.0, 8.0);
		SCOPED_TRACE(::testing::Message() << c.description << " voxels of " << draw.spacing << " mm");
		const MotionWarp w(c, draw.spacing);
		const auto field = w.field();
		ASSERT_TRUE(field);
		const MotionFieldVerdict f = checkField(*field, c, 0.5);
		EXPECT_GT(f.checked, 500);
		EXPECT_LT(f.worst, 0.01 * draw.spacing);
		const auto written = w.written();
		ASSERT_TRUE(written);
		expectLabelsWhereTheyBelong(checkLabels(*written, w.resting(), c, 1.0));
	}
}

// Structures on a line turned together by a large turn, each by that turn after a half turn of its
// own about one of its axes (as a registration that cannot tell such a shape's half turns apart
// returns them): the structures' own motions then slide them past one another, and the flow in the
// gaps bends sharply within the field's cells. No label is written out in a gap from there; each
// lies where its structure's motion takes it, with its volume.
TEST(StructureMotions, StructuresTurnedTogetherEachAfterAHalfTurnOfItsOwn)
{
	std::mt19937 rng(1215u);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	for (const double spacing : {1.0, 1.5, 1.0, 2.0})
	{
		MotionCase c = drawCase(rng, SolidLayout::Line, 0.0, 0.0);
		// Mostly across the line (along z), which the turn reverses.
		const Eigen::Vector3d axis = Eigen::Vector3d(unit(rng), unit(rng), 0.3 * unit(rng)).normalized();
		const double degrees = 150.0 + 30.0 * std::abs(unit(rng));
		const Eigen::Vector3d middle = 0.5 * (c.rest.front().pose.topRightCorner<3, 1>() + c.rest.back().pose.topRightCorner<3, 1>());
		Eigen::Matrix4d together = Eigen::Matrix4d::Identity();
		together.topLeftCorner<3, 3>() = rotationAbout(axis, degrees * M_PI / 180.0);
		together.topRightCorner<3, 1>() = middle + 6.0 * Eigen::Vector3d(unit(rng), unit(rng), unit(rng)) - together.topLeftCorner<3, 3>() * middle;
		std::ostringstream text;
		text << "on a line, turned together " << degrees << " deg about (" << axis.transpose() << "), each after a half turn about its axis";
		for (std::size_t k = 0; k < c.rest.size(); ++k)
		{
			const int own = static_cast<int>(3.0 * (0.5 + 0.5 * unit(rng))) % 3;
			const Eigen::Matrix4d& pose = c.rest[k].pose;
			Eigen::Matrix4d half = Eigen::Matrix4d::Identity();
			half.topLeftCorner<3, 3>() = rotationAbout(pose.topLeftCorner<3, 3>().col(own), M_PI);
			half.topRightCorner<3, 1>() = pose.topRightCorner<3, 1>() - half.topLeftCorner<3, 3>() * pose.topRightCorner<3, 1>();
			c.motions[k] = together * half;
			text << " " << own;
		}
		c.description = text.str();
		SCOPED_TRACE(::testing::Message() << c.description << "; voxels of " << spacing << " mm");
		const MotionWarp w(c, spacing);
		const auto written = w.written();
		ASSERT_TRUE(written);
		expectLabelsWhereTheyBelong(checkLabels(*written, w.resting(), c, 1.0));
	}
}

// Structures about one centre, one, two or all moved: inside each the field is the motion of the
// innermost structure holding the point, pulled back and pushed forward.
TEST(StructureMotions, TheInnermostStructureMovesWhatItHolds)
{
	std::mt19937 rng(7u);
	for (int round = 0; round < 3; ++round)
	{
		const MotionCase c = drawCase(rng, SolidLayout::Nested, 12.0, 6.0);
		SCOPED_TRACE(c.description);
		MotionScene scene(c);
		ApplyASCDeformation algorithm;
		ImageDescriptor grid(PixelFloat, {28, 24, 20}, 3);
		grid.setSpacing(Eigen::Vector3d::Constant(1.5), true);
		algorithm.fieldDescriptor = ImageDescriptorWorld(grid, Eigen::Matrix4d::Identity());
		GpuEvaluation evaluation(false);
		auto set = emptyVolume();
		ASSERT_EQ(algorithm.applyDeformation(*set, scene.collection, scene.deformation, nullptr, true, nullptr), 0);
		const MotionFieldVerdict f = checkField(*fieldOf(*set), c, 0.5);
		EXPECT_GT(f.checked, 2000);
		EXPECT_LT(f.worst, 1e-3);
	}
}

// The GPU and the CPU evaluate the same field from the same structures, voxel for voxel, whether
// a point lies inside a structure or flows between them.
TEST(StructureMotions, GpuAndCpuFieldsAgree)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(99u);
	for (const SolidLayout layout : {SolidLayout::Line, SolidLayout::Nested, SolidLayout::Bones})
	{
		const MotionCase c = drawCase(rng, layout, 40.0, 6.0);
		SCOPED_TRACE(c.description);
		const auto cpu = fieldOnGridAlikeOnGpu(c, {24, 24, 32}, 2.5, placedAt(c.rest[c.rest.size() / 2].pose.topRightCorner<3, 1>()));
		ASSERT_TRUE(cpu);
		int moved = 0;
		forEachVoxel(*cpu, [&](const Eigen::Vector3d&, const Eigen::Vector3f& u) { moved += u.norm() > 0.5f; });
		EXPECT_GT(moved, 100);
	}
}

// The checkers catch what they are for: a field that averages two structures' motions inside one
// of them, and a label written twice (a piece folded over 8 mm beside the right place).
TEST(StructureMotions, TheCheckersCatchAveragedMotionsAndFoldedLabels)
{
	std::mt19937 rng(20261215u);
	const MotionCase c = drawCase(rng, SolidLayout::Line, 30.0, 6.0);
	SCOPED_TRACE(c.description);
	const MotionWarp w(c, 2.0);
	const auto right = w.written();
	ASSERT_TRUE(right);

	// Averaged: every voxel of the field takes the mean of the first two motions back.
	const std::shared_ptr<GlDenseDeformation> source = w.field();
	ASSERT_TRUE(source);
	auto averaged = std::make_shared<GlDenseDeformation>(source->displacementField().descriptor());
	averaged->displacementField().setMatrixToWorld(source->displacementField().matrixToWorld());
	{
		auto* values = static_cast<float*>(averaged->displacementField().mem()->data());
		std::int64_t i = 0;
		const Eigen::Matrix4d a = c.motions[0].inverse(), b = c.motions[1].inverse();
		forEachVoxel(*source, [&](const Eigen::Vector3d& p, const Eigen::Vector3f&) {
			const Eigen::Vector3d u = 0.5 * ((a * p.homogeneous()).head<3>() + (b * p.homogeneous()).head<3>()) - p;
			for (int k = 0; k < 3; ++k)
				values[3 * i + k] = static_cast<float>(u[k]);
			++i;
		});
	}
	EXPECT_LT(checkField(*source, c, 0.5).worst, 0.02);
	EXPECT_GT(checkField(*averaged, c, 0.5).worst, 0.5);

	// Folded: the voxels of label 1 copied again 8 mm further along x.
	const SharedImage& resting = w.resting();
	const MotionLabelVerdict good = checkLabels(*right, resting, c, 1.0);
	std::shared_ptr<MemImage> folded(right->mem()->clone());
	ASSERT_TRUE(folded);
	const ImageDescriptor& d = folded->descriptor();
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = d.width - 1; x >= 4; --x)
				if (right->mem()->element(d.index(x - 4, y, z)) == 1.0 && right->mem()->element(d.index(x, y, z)) == 0.0)
					folded->setElement(d.index(x, y, z), 1.0);
	SharedImage wrong(folded);
	wrong.setMatrixToWorld(right->matrixToWorld());
	const MotionLabelVerdict bad = checkLabels(wrong, resting, c, 1.0);
	EXPECT_EQ(good.far[0], 0);
	EXPECT_GT(bad.far[0], 20);
	EXPECT_GT(static_cast<double>(bad.written[0]) / bad.resting[0], 1.03);
}

// Structures that hold only an image, their deformation entries linear (no control point can
// carry them): each is carried by its entry over its image's content, pulled back and pushed
// forward, and a warped label map shows each label once where its structure's motion takes it.
TEST(StructureMotions, StructuresThatHoldOnlyImagesAreCarried)
{
	std::mt19937 rng(67u);
	for (const bool pulled : {true, false})
		for (int round = 0; round < 2; ++round)
		{
			const MotionCase c = drawCase(rng, SolidLayout::Line, 30.0, 6.0);
			SCOPED_TRACE(::testing::Message() << c.description << (pulled ? " pulled back" : " pushed forward"));
			const MotionWarp w(c, 1.25, pulled ? Held::LabelsPulled : Held::LabelsPushed);
			const auto field = w.field();
			ASSERT_TRUE(field);
			EXPECT_LT(checkField(*field, c, 1.5).worst, 0.02);
			const auto written = w.written();
			ASSERT_TRUE(written);
			expectLabelsWhereTheyBelong(checkLabels(*written, *w.restingImage()->get(0), c, 1.0));
		}
}

namespace {

// Structures about one centre (outer, inner, middle) of which one, `mover`, turns by up to
// `degrees` about an axis through the centre and shifts by up to `shift` mm.
MotionCase nestedCase(std::mt19937& rng, std::size_t mover, double degrees, double shift)
{
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	MotionCase c;
	c.layout = SolidLayout::Nested;
	const Eigen::Vector3d axes(18.0 + 2.0 * unit(rng), 15.0 + 1.5 * unit(rng), 12.0 + unit(rng));
	for (double size : {1.0, 0.5, 0.8})
		c.rest.push_back({size * axes, Eigen::Matrix4d::Identity()});
	c.motions.assign(c.rest.size(), Eigen::Matrix4d::Identity());
	const Eigen::Vector3d axis(unit(rng), unit(rng), unit(rng));
	const double angle = degrees * unit(rng);
	const Eigen::Vector3d t = shift * Eigen::Vector3d(unit(rng), unit(rng), unit(rng));
	c.motions[mover].topLeftCorner<3, 3>() = rotationAbout(axis, angle * M_PI / 180.0);
	c.motions[mover].topRightCorner<3, 1>() = t;
	std::ostringstream text;
	text << "about one centre: " << mover << " turned " << angle << " deg about (" << axis.normalized().transpose() << "), shifted (" << t.transpose() << ")";
	c.description = text.str();
	return c;
}

// Written voxels that do not hold what their structure's own motion brings there: at each voxel of
// `written` held by a moved structure whose motion back lands in its own part at rest (outside the
// structures nested in it), the resting image there, as `resampling` takes it, against what was
// written. Voxels within `margin` mm of a surface, moved or at rest, are not judged (the label
// there is the resting image's rounding), nor voxels in a place a nested structure left. A label
// map's nearest voxel there may lie across a surface of the resting image from that point: where it
// holds another structure's label, it is that structure's content, not the holder's, and is not
// judged here (see checkLabels() for where each label lands), nor one whose centre lies within a
// fifth of a millimetre of a surface.
int wrongAtTheirPlace(const SharedImage& written, const SharedImage& resting, const MotionCase& c, Resampling resampling, double margin)
{
	const std::size_t n = c.rest.size();
	std::vector<Eigen::Matrix4d> back;
	for (const Eigen::Matrix4d& m : c.motions)
		back.push_back(m.inverse());
	const ImageDescriptorWorld outWorld = written.descriptorWorld(), inWorld = resting.descriptorWorld();
	const ImageDescriptor &od = written.descriptor(), &id = resting.descriptor();
	const auto nearestVoxel = [&](const Eigen::Vector3d& world) -> Eigen::Vector3i { return (inWorld.worldToPixel(world).array() + 0.5).floor().cast<int>(); };
	const auto nearestLabel = [&](const Eigen::Vector3d& world) {
		const Eigen::Vector3i i = nearestVoxel(world);
		return id.contains(i.x(), i.y(), i.z()) ? resting.mem()->element(id.index(i.x(), i.y(), i.z())) : 0.0;
	};
	int wrong = 0;
	for (int z = 0; z < od.slices; ++z)
		for (int y = 0; y < od.height; ++y)
			for (int x = 0; x < od.width; ++x)
			{
				const Eigen::Vector3d p = outWorld.pixelToWorld(Eigen::Vector3d(x, y, z));
				std::vector<std::size_t> holders;
				bool nearSurface = false;
				for (std::size_t s = 0; s < n; ++s)
				{
					const double depth = c.moved(s).depth(p);
					nearSurface = nearSurface || std::abs(depth) < margin;
					if (depth > 0.0)
						holders.push_back(s);
				}
				if (nearSurface)
					continue;
				std::sort(holders.begin(), holders.end(), [&](std::size_t a, std::size_t b) { return c.rest[a].volume() < c.rest[b].volume(); });
				for (const std::size_t s : holders)
				{
					const Eigen::Vector3d q = (back[s] * p.homogeneous()).head<3>();
					bool nested = false;
					for (std::size_t r = 0; r < n; ++r)
					{
						const double depth = c.rest[r].depth(q);
						nearSurface = nearSurface || std::abs(depth) < margin;
						nested = nested || (r != s && c.rest[r].volume() < c.rest[s].volume() && depth > 0.0);
					}
					if (nearSurface)
						break;
					if (nested)
						continue;
					const double value = written.mem()->element(od.index(x, y, z));
					if (resampling != Resampling::Nearest)
					{
						wrong += std::abs(value - sampleImage(resting, q).value_or(0.0)) > 0.05;
						break;
					}
					const double expected = nearestLabel(q);
					if (expected != 0.0 && expected != static_cast<double>(s + 1))
						break;
					// The voxel read lies within a fifth of a millimetre of a surface: whose content
					// it is, the polyhedron of the mesh, inside the ellipsoid, decides, not the field.
					const Eigen::Vector3d centre = inWorld.pixelToWorld(nearestVoxel(q).cast<double>());
					if (std::any_of(c.rest.begin(), c.rest.end(), [&](const Solid& solid) { return std::abs(solid.depth(centre)) < 0.2; }))
						break;
					wrong += std::abs(value - expected) > 0.5;
					break;
				}
			}
	return wrong;
}

}

// Structures about one centre, the inner, the middle or the outer one turned and shifted: every
// voxel of a written label map or intensity image that a structure holds shows what that
// structure's motion brings there, up to the edges where it slides along the others; the field
// evaluated on the GPU writes the same. Writing from the field's trilinear values alone, which mix
// two structures' motions in the cells across such an edge, does not.
TEST(StructureMotions, ContentIsWrittenByItsOwnStructureUpToTheEdges)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(20261216u);
	int mixedWrong = 0;
	for (std::size_t mover : {1, 2, 0})
	{
		const MotionCase c = nestedCase(rng, mover, 15.0, 3.0);
		SCOPED_TRACE(c.description);
		MotionWarp w(c, 1.25);
		for (const Resampling resampling : {Resampling::Nearest, Resampling::Trilinear})
		{
			SCOPED_TRACE(resampling == Resampling::Nearest ? "label map" : "intensity image");
			const auto written = w.written(resampling);
			ASSERT_TRUE(written);
			EXPECT_EQ(wrongAtTheirPlace(*written, w.resting(), c, resampling, resampling == Resampling::Nearest ? 0.5 : 1.0), 0);
		}

		// The same warp with the field evaluated on the GPU.
		if (mover == 2)
			expectAlikeOnGpu(w);

		// The field's values alone, written trilinearly.
		const std::shared_ptr<GlDenseDeformation> field = w.field();
		ASSERT_TRUE(field);
		auto values = std::make_unique<SharedImage>(std::shared_ptr<MemImage>(field->displacementField().mem()->clone()));
		values->setMatrixToWorld(field->displacementField().matrixToWorld());
		w.set->setDeformation(std::make_shared<GlDenseDeformation>(std::move(values)));
		const auto mixed = w.written();
		ASSERT_TRUE(mixed);
		mixedWrong += wrongAtTheirPlace(*mixed, w.resting(), c, Resampling::Nearest, 0.5);
	}
	// The checker sees that fault: some voxels of the trilinear writing are wrong.
	EXPECT_GT(mixedWrong, 0);
}

// An inner structure moved so far that it reaches through the outer one's surface into the open
// space about them, over seeded sizes, turns and shifts: its outermost voxels there, however
// close to its moved surface, show what its own motion brings there. In a cell of the field whose
// corners lie partly in a structure and partly in the open space, the trilinear mix of its motion
// and of the flow outside pulls its rim off by a part of the difference, and a label map loses
// that layer.
TEST(StructureMotions, ARimReachingIntoOpenSpaceMovesWithItsStructure)
{
	std::mt19937 rng(20261217u);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	std::uniform_real_distribution<double> zeroOne(0.0, 1.0);
	for (const double spacing : {1.0, 1.25, 1.0, 1.5, 1.0, 1.25})
	{
		MotionCase c;
		c.layout = SolidLayout::Nested;
		const Eigen::Vector3d axes(16.0 + 4.0 * zeroOne(rng), 12.0 + 3.0 * zeroOne(rng), 8.0 + 2.0 * zeroOne(rng));
		const double inner = 0.7 + 0.1 * zeroOne(rng);
		c.rest = {{axes, Eigen::Matrix4d::Identity()}, {inner * axes, Eigen::Matrix4d::Identity()}};
		c.motions.assign(2, Eigen::Matrix4d::Identity());
		const Eigen::Vector3d axis(unit(rng), unit(rng), unit(rng));
		const double angle = 15.0 * unit(rng);
		// Out through the outer one's surface by a millimetre or more.
		const Eigen::Vector3d towards = Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized();
		const Eigen::Vector3d t = ((1.0 - inner) * axes.z() + 1.0 + 2.0 * zeroOne(rng)) * towards;
		c.motions[1].topLeftCorner<3, 3>() = rotationAbout(axis, angle * M_PI / 180.0);
		c.motions[1].topRightCorner<3, 1>() = t;
		std::ostringstream text;
		text << "inner of " << inner << " turned " << angle << " deg about (" << axis.normalized().transpose() << "), shifted (" << t.transpose() << ")";
		SCOPED_TRACE(::testing::Message() << text.str() << ", voxels of " << spacing << " mm");
		const MotionWarp w(c, spacing);
		const auto written = w.written();
		ASSERT_TRUE(written);
		// Within a fifth of a millimetre of a surface the polyhedron of the mesh, inside the
		// ellipsoid, and the region's edge outside it decide, not the field.
		EXPECT_EQ(wrongAtTheirPlace(*written, w.resting(), c, Resampling::Nearest, 0.2), 0);
	}
}

// A flat structure with a smaller copy nested in it at rest, the copy turned and shifted across
// the flat side so that where it moved it sticks out of the outer one: nesting is a matter of
// where the content lies, so the outer one's motion does not carry the copy's content a second
// time to where the copy was, and the field is not mixed across the copy's surface where it sticks
// out. Its label is written where its own motion takes it, once.
namespace {

// A flat structure with a half copy nested in it at rest, the copy turned and shifted across the
// flat side so that its centre lies outside the outer one where it moved.
MotionCase flatCopyCase(std::mt19937& rng)
{
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	MotionCase c;
	c.layout = SolidLayout::Nested;
	const Eigen::Vector3d axes(16.0 + 2.0 * unit(rng), 13.0 + 2.0 * unit(rng), 4.0 + 0.5 * unit(rng));
	c.rest = {{axes, Eigen::Matrix4d::Identity()}, {0.5 * axes, Eigen::Matrix4d::Identity()}};
	Eigen::Matrix4d inner = Eigen::Matrix4d::Identity();
	const Eigen::Vector3d axis(unit(rng), unit(rng), unit(rng));
	const double angle = 20.0 + 10.0 * unit(rng);
	const double side = unit(rng) < 0.0 ? -1.0 : 1.0;
	const Eigen::Vector3d t(1.5 * unit(rng), 1.5 * unit(rng), side * (1.4 + 0.2 * unit(rng)) * axes.z());
	inner.topLeftCorner<3, 3>() = rotationAbout(axis, angle * M_PI / 180.0);
	inner.topRightCorner<3, 1>() = t;
	c.motions = {Eigen::Matrix4d::Identity(), inner};
	std::ostringstream text;
	text << "flat " << axes.transpose() << ", its half copy turned " << angle << " deg about (" << axis.normalized().transpose() << "), shifted (" << t.transpose() << ")";
	c.description = text.str();
	return c;
}

}

TEST(StructureMotions, ANestedStructureThatMovesOutOfItsHolderIsWrittenOnce)
{
	std::mt19937 rng(20261217u);
	for (int round = 0; round < 3; ++round)
	{
		const MotionCase c = flatCopyCase(rng);
		SCOPED_TRACE(c.description);
		// Where it moved, the copy's centre lies outside the outer structure.
		ASSERT_LT(c.moved(0).depth(c.moved(1).pose.topRightCorner<3, 1>()), 0.0);
		// The image reaches beyond where the copy moved: the field moves nothing beyond its box.
		const MotionWarp w(c, 1.0, Held::Meshes, ImageContent::Labels, 12.0);
		const auto written = w.written();
		ASSERT_TRUE(written);
		const MotionLabelVerdict v = checkLabels(*written, w.resting(), c, 1.0);
		ASSERT_GT(v.resting[1], 0);
		EXPECT_EQ(v.far[1], 0) << "of " << v.written[1] << " written voxels of the copy";
		// Written once, and all of it but for the rounding at its surface where it sticks out of
		// the outer one: a shell of half a voxel there is a large part of a copy 4 mm thin. A field
		// mixed trilinearly across that surface, where the flow outside follows the outer one
		// alone, loses a shell of a voxel or more.
		EXPECT_LE(static_cast<double>(v.written[1]) / v.resting[1], 1.03) << v.written[1] << " voxels written for " << v.resting[1];
		EXPECT_GE(static_cast<double>(v.written[1]) / v.resting[1], 0.9) << v.written[1] << " voxels written for " << v.resting[1];
	}
}

// Structures about one centre, each turned and shifted its own way, their label map on voxels
// coarser than their regions' nodes. A structure's region reaches a little beyond its surface, so
// a point that a holder's motion takes just outside a structure nested in it may read a voxel
// whose centre lies inside that one, and a point that a nested structure's region holds may read a
// voxel beyond its surface, which holds its parent's label (where the nested one sticks out of its
// parent, out in the open space). A writer that reads the nearest voxel shows that label where its
// own structure's motion does not take it, unless whose content a map shows is told by the voxel
// read. The innermost label is written only where its own motion takes it, with its volume up to
// the rounding at its surface, and no label more than a voxel beyond its own structure's moved
// surface (the others also fill the places that the structures nested in them left, inside
// themselves). The field evaluated on the GPU is the same, and so is what it writes.
TEST(StructureMotions, NestedLabelsAreReadWhereTheirVoxelsLie)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(20271516u);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	bool first = true;
	for (const double spacing : {1.25, 1.0, 1.5, 1.25, 1.0, 1.5})
	{
		MotionCase c;
		c.layout = SolidLayout::Nested;
		const Eigen::Vector3d axes(18.0 + 2.0 * unit(rng), 15.0 + 1.5 * unit(rng), 12.0 + unit(rng));
		for (double size : {1.0, 0.5, 0.8})
			c.rest.push_back({size * axes, Eigen::Matrix4d::Identity()});
		std::ostringstream text;
		text << "about one centre:";
		for (std::size_t s = 0; s < c.rest.size(); ++s)
		{
			const Eigen::Vector3d axis(unit(rng), unit(rng), unit(rng));
			const double angle = 10.0 * unit(rng);
			const Eigen::Vector3d t = 3.0 * Eigen::Vector3d(unit(rng), unit(rng), unit(rng));
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.topLeftCorner<3, 3>() = rotationAbout(axis, angle * M_PI / 180.0);
			m.topRightCorner<3, 1>() = t;
			c.motions.push_back(m);
			text << " " << s << " turned " << angle << " deg about (" << axis.normalized().transpose() << "), shifted (" << t.transpose() << ");";
		}
		c.description = text.str();
		SCOPED_TRACE(::testing::Message() << c.description << " voxels of " << spacing << " mm");
		MotionWarp w(c, spacing);
		const auto written = w.written();
		ASSERT_TRUE(written);
		const MotionLabelVerdict v = checkLabels(*written, w.resting(), c, 1.0);
		ASSERT_GT(v.resting[1], 0);
		EXPECT_EQ(v.far[1], 0) << "of " << v.written[1] << " written voxels of the innermost";
		// The others also fill the places that the structures nested in them left, inside
		// themselves as moved: none is written more than a voxel beyond its own moved surface.
		const ImageDescriptor& d = written->descriptor();
		std::vector<int> beyond(c.rest.size(), 0);
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const int label = static_cast<int>(written->mem()->element(d.index(x, y, z)));
					if (label >= 1 && label <= static_cast<int>(c.rest.size()) &&
						c.moved(static_cast<std::size_t>(label - 1)).depth(w.grid.pixelToWorld(Eigen::Vector3d(x, y, z))) < -spacing)
						++beyond[static_cast<std::size_t>(label - 1)];
				}
		for (std::size_t s = 0; s < c.rest.size(); ++s)
			EXPECT_EQ(beyond[s], 0) << "voxels of label " << s + 1 << " beyond its moved surface";
		EXPECT_NEAR(static_cast<double>(v.written[1]) / v.resting[1], 1.0, 0.07) << v.written[1] << " voxels written for " << v.resting[1];

		if (!first)
			continue;
		first = false;
		expectAlikeOnGpu(w);
	}
}

namespace {

// A larger structure and a smaller one whose centre lies outside it, a part of the smaller one's
// inside within the larger one's (a fifth to under a half of its length along x), both turned by
// up to `degrees` and shifted by up to `shift` mm; the smaller one's deepest point lies outside
// the larger one.
MotionCase sharingCase(std::mt19937& rng, double degrees, double shift)
{
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	std::uniform_real_distribution<double> zeroOne(0.0, 1.0);
	MotionCase c;
	c.layout = SolidLayout::Nested;
	const Eigen::Vector3d axes(16.0 + 3.0 * unit(rng), 12.0 + 2.0 * unit(rng), 8.0 + unit(rng));
	const Eigen::Vector3d small(0.45 * axes.x(), (0.5 + 0.1 * unit(rng)) * axes.y(), (0.5 + 0.1 * unit(rng)) * axes.z());
	// The smaller one reaches into the larger one by this part of its length along x.
	const double within = 0.2 + 0.25 * zeroOne(rng);
	const double side = unit(rng) < 0.0 ? -1.0 : 1.0;
	c.rest = {{axes, Eigen::Matrix4d::Identity()}, {small, placedAt({side * (axes.x() + small.x() * (1.0 - 2.0 * within)), 0.0, 0.0})}};
	std::ostringstream text;
	text << "sharing: " << axes.transpose() << " and " << small.transpose() << " reaching " << within << " of its length into it;";
	for (std::size_t s = 0; s < c.rest.size(); ++s)
	{
		const Eigen::Vector3d axis(unit(rng), unit(rng), unit(rng));
		const double angle = degrees * unit(rng);
		const Eigen::Vector3d t = shift * Eigen::Vector3d(unit(rng), unit(rng), unit(rng));
		const Eigen::Vector3d centre = c.rest[s].pose.topRightCorner<3, 1>();
		c.motions.push_back(turnAbout(centre, axis, angle, t));
		text << " " << s << " turned " << angle << " deg about (" << axis.normalized().transpose() << "), shifted (" << t.transpose() << ");";
	}
	c.description = text.str();
	return c;
}

}

// A smaller structure that shares a part of a larger one's inside without lying in it (its
// centre outside the larger one), both moved their own ways, over seeded shapes, overlaps and
// motions: where both hold a point at rest the smaller one's content lies, so the larger one's
// motion does not carry that part a second time to where the larger one moved, nor does the flow
// in the place it left. Each label lies where its structure's motion takes it, once; the GPU
// evaluates the same field as the CPU.
TEST(StructureMotions, AStructureSharingAPartOfAnotherIsWrittenOnce)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(20271215u);
	for (const double spacing : {1.0, 1.25, 1.0, 1.5})
	{
		const MotionCase c = sharingCase(rng, 15.0, 3.0);
		SCOPED_TRACE(::testing::Message() << c.description << " voxels of " << spacing << " mm");
		ASSERT_LT(c.rest[0].depth(c.rest[1].pose.topRightCorner<3, 1>()), 0.0);
		const MotionWarp w(c, spacing);
		const auto written = w.written();
		ASSERT_TRUE(written);
		// A part written a second time shows as more of the smaller one's label than rests.
		const MotionLabelVerdict v = checkLabels(*written, w.resting(), c, 1.0);
		for (std::size_t s = 0; s < c.rest.size(); ++s)
		{
			SCOPED_TRACE(::testing::Message() << "label " << s + 1);
			ASSERT_GT(v.resting[s], 0);
			EXPECT_NEAR(static_cast<double>(v.written[s]) / v.resting[s], 1.0, 0.03) << v.written[s] << " voxels written for " << v.resting[s];
		}

		ASSERT_TRUE(fieldOnGridAlikeOnGpu(c, {28, 20, 16}, 2.0, placedAt(c.rest[1].pose.topRightCorner<3, 1>())));
	}
}

// A smaller structure sharing a part of a larger one's inside, the two moved against each other by
// 2 to 4 mm (some draws push the smaller one further in) and turned by up to 8 degrees, over seeded shapes, overlaps and motions, as a label map: just
// beyond its surface, where it lay inside the larger one, the smaller one's region still holds
// points, and the voxels its map reads there hold the larger one's label. That label is not
// carried along with the smaller one: no voxel of either label is written where its own motion
// brings none of it. The GPU evaluates the same field and writes the same labels.
TEST(StructureMotions, AStructureSharingAPartOfAnotherCarriesNoneOfItAway)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(20271218u);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const struct
	{
		double spacing;
		bool deeper;  // the smaller one pushed further into the larger one, else any way
	} draws[] = {{1.0, false}, {1.0, false}, {1.25, false}, {1.0, false}, {1.5, false}, {1.0, false}, {1.0, true}, {1.25, true}, {1.0, true}, {1.0, true}};
	for (const auto& [spacing, deeper] : draws)
	{
		MotionCase c = sharingCase(rng, 8.0, 0.0);
		const Eigen::Vector3d towards = (c.rest[0].pose.topRightCorner<3, 1>() - c.rest[1].pose.topRightCorner<3, 1>()).normalized();
		const Eigen::Vector3d random = Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized();
		const Eigen::Vector3d direction = deeper ? -(2.0 * towards + random).normalized() : random;
		const double apart = 3.0 + unit(rng);
		for (std::size_t s = 0; s < 2; ++s)
			c.motions[s].topRightCorner<3, 1>() += (s == 0 ? 0.5 : -0.5) * apart * direction;
		SCOPED_TRACE(::testing::Message() << c.description << " moved " << apart << " mm against each other, the larger one along (" << direction.transpose() << "), voxels of " << spacing << " mm");
		ASSERT_LT(c.rest[0].depth(c.rest[1].pose.topRightCorner<3, 1>()), 0.0);
		MotionWarp w(c, spacing);
		const auto written = w.written();
		ASSERT_TRUE(written);
		const ImageDescriptorWorld& grid = w.grid;
		// The smaller one's label lies where its motion takes it.
		const MotionLabelVerdict v = checkLabels(*written, w.resting(), c, 1.0);
		ASSERT_GT(v.resting[1], 0);
		EXPECT_EQ(v.far[1], 0) << "of " << v.written[1] << " written voxels of the smaller one";
		// The larger one's label fills the place the smaller one left inside it, which its motion
		// brings none of, but nothing outside it: none lies a voxel or more beyond its moved surface.
		const ImageDescriptor& d = written->descriptor();
		int outside = 0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					if (static_cast<int>(written->mem()->element(d.index(x, y, z))) != 1)
						continue;
					const Eigen::Vector3d p = grid.pixelToWorld(Eigen::Vector3d(x, y, z));
					if (c.moved(0).depth(p) < -spacing && ++outside <= 3)
						ADD_FAILURE() << "the larger one's label written at " << p.transpose() << ", " << -c.moved(0).depth(p) << " mm outside it";
				}
		EXPECT_EQ(outside, 0) << "of " << v.written[0] << " written voxels of the larger one";
		// Nor is the open space beside the smaller one carried into the larger one: a voxel inside
		// the moved larger one, whose motion brings its content there from away from where the
		// smaller one lay, holds either label, never the background.
		const Eigen::Matrix4d back = c.motions[0].inverse();
		int open = 0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const Eigen::Vector3d p = grid.pixelToWorld(Eigen::Vector3d(x, y, z));
					const Eigen::Vector3d from = (back * p.homogeneous()).head<3>();
					if (written->mem()->element(d.index(x, y, z)) <= 0.0 && c.moved(0).depth(p) > spacing && c.rest[0].depth(from) > spacing && c.rest[1].depth(from) < -spacing &&
						++open <= 3)
						ADD_FAILURE() << "nothing written at " << p.transpose() << ", " << c.moved(0).depth(p) << " mm inside the larger one";
				}
		EXPECT_EQ(open, 0) << "of " << v.written[0] << " written voxels of the larger one";
		expectAlikeOnGpu(w);
	}
}

namespace {

// Two structures of about one size that share a band of their insides at rest (neither centre in
// the other), moved against each other by several millimetres and turned a little.
MotionCase sharedBandCase(std::mt19937& rng)
{
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	std::uniform_real_distribution<double> zeroOne(0.0, 1.0);
	MotionCase c;
	c.layout = SolidLayout::Nested;
	const Eigen::Vector3d a(12.0 + 2.0 * unit(rng), 9.0 + 1.5 * unit(rng), 7.0 + unit(rng));
	const Eigen::Vector3d b(a.x() * (0.9 + 0.1 * unit(rng)), a.y() * (0.9 + 0.1 * unit(rng)), a.z() * (0.9 + 0.1 * unit(rng)));
	// The band they share is this part of the first one's length along x.
	const double band = 0.25 + 0.15 * zeroOne(rng);
	c.rest = {{a, Eigen::Matrix4d::Identity()}, {b, placedAt({a.x() + b.x() - 2.0 * band * a.x(), 0.0, 0.0})}};
	const Eigen::Vector3d direction = Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized();
	const double apart = 3.0 + 2.0 * zeroOne(rng);
	std::ostringstream text;
	text << "band: " << a.transpose() << " and " << b.transpose() << " sharing " << band << " of the first's length;";
	for (std::size_t s = 0; s < 2; ++s)
	{
		const Eigen::Vector3d axis(unit(rng), unit(rng), unit(rng));
		const double angle = 8.0 * unit(rng);
		const Eigen::Vector3d t = (s == 0 ? apart : -apart) * direction;
		const Eigen::Vector3d centre = c.rest[s].pose.topRightCorner<3, 1>();
		c.motions.push_back(turnAbout(centre, axis, angle, t));
		text << " " << s << " turned " << angle << " deg, shifted (" << t.transpose() << ");";
	}
	c.description = text.str();
	return c;
}

}

// Two structures of about one size that share a band of their insides at rest, moved against each
// other, over seeded shapes, bands and motions: every map takes a point of the open gap between
// them back into the band they shared, and yet the gap shows no content: no label is written a
// voxel or more outside every moved structure.
TEST(StructureMotions, StructuresMovedApartFromASharedBandLeaveTheGapOpen)
{
	std::mt19937 rng(20271217u);
	for (int round = 0; round < 6; ++round)
	{
		const MotionCase c = sharedBandCase(rng);
		SCOPED_TRACE(c.description);
		ASSERT_LT(c.rest[0].depth(c.rest[1].pose.topRightCorner<3, 1>()), 0.0);
		const MotionWarp w(c, 1.0);
		const auto image = w.written();
		ASSERT_TRUE(image);
		const ImageDescriptor& d = w.grid.descriptor();
		int inTheGap = 0, written = 0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const double label = image->mem()->element(d.index(x, y, z));
					if (label <= 0.0)
						continue;
					++written;
					const Eigen::Vector3d p = w.grid.pixelToWorld(Eigen::Vector3d(x, y, z));
					if (c.moved(0).depth(p) < -1.0 && c.moved(1).depth(p) < -1.0 && ++inTheGap <= 3)
						ADD_FAILURE() << "label " << label << " written at " << p.transpose() << " outside both moved structures";
				}
		EXPECT_GT(written, 0);
		EXPECT_EQ(inTheGap, 0) << "of " << written << " written voxels";
	}
}

// Structures about one centre that hold only a label image each (on voxels of 1.25 mm), the
// inner one turned and shifted, the image warped on voxels of 1 mm, over seeded motions: the
// labelled voxels give each region's edge only to within half a voxel, and the edge of the inner
// structure's content in the warped image may stand that far outside its region where it rested,
// which the structure holding it must not take a second time. The inner label lies where its
// structure's motion takes it, once.
TEST(StructureMotions, ANestedStructureHeldByALabelIsWrittenOnce)
{
	std::mt19937 rng(20271216u);
	for (int round = 0; round < 4; ++round)
	{
		const MotionCase c = nestedCase(rng, 1, 15.0, 3.0);
		SCOPED_TRACE(c.description);
		const MotionWarp w(c, 1.0, Held::LabelsPulled);
		const auto written = w.written();
		ASSERT_TRUE(written);
		const MotionLabelVerdict v = checkLabels(*written, w.resting(), c, 1.0);
		ASSERT_GT(v.resting[1], 0);
		EXPECT_EQ(v.far[1], 0) << "of " << v.written[1] << " written voxels";
		EXPECT_NEAR(static_cast<double>(v.written[1]) / v.resting[1], 1.0, 0.03) << v.written[1] << " voxels written for " << v.resting[1];
	}
}

// The flat structure and its half copy that moves out of it, each held only by a label image (on
// voxels of 1.25 mm), the image warped on voxels of 1 mm, over seeded shapes and motions: where
// the copy sticks out of the outer one, the copy's map reads voxels next to the copy's labels that
// hold the outer one's content, and does not write it there, out in the open space, while the
// copy's own label is written once where its motion takes it. The field evaluated on the GPU is
// the same, and so is what it writes.
TEST(StructureMotions, ALabelHeldStructureThatMovesOutOfItsHolderCarriesNoneOfIt)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(20271217u);
	for (int round = 0; round < 3; ++round)
	{
		const MotionCase c = flatCopyCase(rng);
		SCOPED_TRACE(c.description);
		MotionWarp w(c, 1.0, Held::LabelsPulled, ImageContent::Labels, 12.0);
		const auto written = w.written();
		ASSERT_TRUE(written);
		const MotionLabelVerdict v = checkLabels(*written, w.resting(), c, 1.0);
		ASSERT_GT(v.resting[1], 0);
		EXPECT_EQ(v.far[1], 0) << "of " << v.written[1] << " written voxels of the copy";
		// Written once, and all of it but a shell where it sticks out: there a voxel next to its
		// labels may hold its content or the open space's, which its labels do not tell, and the
		// open space's flow takes it (a fifth of a copy 4 mm thin).
		EXPECT_LE(static_cast<double>(v.written[1]) / v.resting[1], 1.03) << v.written[1] << " voxels written for " << v.resting[1];
		EXPECT_GE(static_cast<double>(v.written[1]) / v.resting[1], 0.8) << v.written[1] << " voxels written for " << v.resting[1];
		// The outer one's label (which also fills the place the copy left) lies within a voxel of
		// where the outer one stands, but in the shell about the copy's surface that its labels
		// leave open (half a label voxel): none is carried out into the open space.
		const ImageDescriptor& d = written->descriptor();
		int beyond = 0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const Eigen::Vector3d p = w.grid.pixelToWorld(Eigen::Vector3d(x, y, z));
					beyond += written->mem()->element(d.index(x, y, z)) == 1.0 && c.moved(0).depth(p) < -1.0 && c.moved(1).depth(p) < -0.625;
				}
		EXPECT_EQ(beyond, 0) << "voxels of the outer one's label out in the open space";

		expectAlikeOnGpu(w);
	}
}

// Structures about one centre that hold only a label image each (on voxels of 1.25 mm), the inner
// one turned and shifted, warping an intensity image (written by interpolation), over seeded
// motions: the labels leave the edge of the inner one's content open by half a label voxel, but
// an interpolating writer shows that edge in part from either side, so where a structure holds a
// point whose motion back lands outside the inner one at rest, the field is that structure's
// motion (the flow of the place the inner one left would read about neither). The field
// evaluated on the GPU is the same.
TEST(StructureMotions, AnIntensityImageAboutALabelHeldNestedStructureIsReadByItsHolder)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(20271218u);
	for (int round = 0; round < 4; ++round)
	{
		const MotionCase c = nestedCase(rng, 1, 15.0, 3.0);
		SCOPED_TRACE(c.description);
		MotionWarp w(c, 1.25, Held::LabelsPulled, ImageContent::LabelsAsIntensities);
		const auto cpuField = w.field();
		ASSERT_TRUE(cpuField);
		// A millimetre from the surfaces: the labels and the region's grid place the inner one's
		// zero level up to about 0.8 mm from its surface, and half a label voxel (0.625 mm) past
		// that the map counted as landing in it.
		const MotionFieldVerdict f = checkField(*cpuField, c, 1.0);
		EXPECT_GT(f.checked, 0);
		EXPECT_LT(f.worst, 0.02) << "over " << f.checked << " nodes";

		expectAlikeOnGpu(w, false);
	}
}

namespace {

// The voxels of a written intensity image that carry more than half a unit of content no
// structure brings there: what is written may hold the value of any structure whose motion brings
// its content within `reach` mm, and any value about the point each structure holding it (or
// within half a voxel of its surface, where the field may still take the point by its motion)
// reads by its motion back where its own content stands among them (an interpolating writer
// blends what stood beside its own content there);
// more is a trace of a structure's content where its motion brings none.
int tracesOfContent(const SharedImage& written, const SharedImage& resting, const MotionCase& c, double reach)
{
	std::vector<Eigen::Matrix4d> back;
	for (const Eigen::Matrix4d& m : c.motions)
		back.push_back(m.inverse());
	const ImageDescriptorWorld outWorld = written.descriptorWorld(), inWorld = resting.descriptorWorld();
	const ImageDescriptor &od = written.descriptor(), &id = resting.descriptor();
	int traces = 0;
	for (int z = 0; z < od.slices; ++z)
		for (int y = 0; y < od.height; ++y)
			for (int x = 0; x < od.width; ++x)
			{
				const Eigen::Vector3d p = outWorld.pixelToWorld(Eigen::Vector3d(x, y, z));
				double allowed = 0.0;
				for (std::size_t s = 0; s < c.rest.size(); ++s)
				{
					const double depth = c.moved(s).depth(p);
					if (depth > -reach)
						allowed = std::max(allowed, nestedValue(c, s));
					if (depth <= -0.5 * id.spacing.maxCoeff())
						continue;
					const Eigen::Vector3d q = inWorld.worldToPixel((back[s] * p.homogeneous()).head<3>());
					double about = 0.0;
					bool own = false;
					forEachVoxelAbout(resting, q, [&](double, double value) {
						about = std::max(about, value);
						own = own || value == nestedValue(c, s);
					});
					if (own)
						allowed = std::max(allowed, about);
				}
				traces += written.mem()->element(od.index(x, y, z)) > allowed + 0.5;
			}
	return traces;
}

}

namespace {

// A structure nested in another that reaches to its holder's surface where they rest: the inner
// one lies off the outer one's centre along one of its axes, its surface up to half a millimetre
// short of the outer one's surface there or as far through it. The inner one moves inwards by 4
// to 7 mm (turned by up to 15 degrees, shifted sideways by up to 1.5 mm), the outer one turns by
// up to 4 degrees about its centre. About the place where the two surfaces meet the outer one's
// content is thinner than a voxel, or none.
MotionCase touchingNestedCase(std::mt19937& rng)
{
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	std::uniform_real_distribution<double> zeroOne(0.0, 1.0);
	MotionCase c;
	c.layout = SolidLayout::Nested;
	const Eigen::Vector3d outer(18.0 + 2.0 * unit(rng), 15.0 + 1.5 * unit(rng), 12.0 + unit(rng));
	const Eigen::Vector3d inner = (0.4 + 0.1 * zeroOne(rng)) * outer;
	const int along = static_cast<int>(3.0 * zeroOne(rng)) % 3;
	const double sense = zeroOne(rng) < 0.5 ? -1.0 : 1.0;
	const double through = 0.5 * unit(rng);
	const Eigen::Vector3d at = sense * (outer[along] - inner[along] + through) * Eigen::Vector3d::Unit(along);
	c.rest = {{outer, Eigen::Matrix4d::Identity()}, {inner, placedAt(at)}};
	const Eigen::Vector3d outerAxis(unit(rng), unit(rng), unit(rng)), innerAxis(unit(rng), unit(rng), unit(rng));
	const double outerAngle = 4.0 * unit(rng), innerAngle = 15.0 * unit(rng);
	Eigen::Vector3d shift = 1.5 * Eigen::Vector3d(unit(rng), unit(rng), unit(rng));
	shift[along] = -sense * (4.0 + 3.0 * zeroOne(rng));
	c.motions = {turnAbout(Eigen::Vector3d::Zero(), outerAxis, outerAngle, Eigen::Vector3d::Zero()), turnAbout(at, innerAxis, innerAngle, shift)};
	std::ostringstream text;
	text << "touching: " << outer.transpose() << " holding " << inner.transpose() << " at (" << at.transpose() << "), " << through << " mm through its surface; outer turned "
		 << outerAngle << " deg about (" << outerAxis.normalized().transpose() << "), inner turned " << innerAngle << " deg about (" << innerAxis.normalized().transpose()
		 << "), shifted (" << shift.transpose() << ")";
	c.description = text.str();
	return c;
}

// A plate about as thin as a voxel of 1 mm (an ellipsoid flat along z, 0.9 to 1.1 mm out from its
// middle) holding a thinner one (0.3 to 0.4 mm) off its centre, whose middle lies half way between
// two planes of voxels: it holds no voxel centre, no content of its own. The inner one moves out
// of the outer one's plane by 3 to 4 mm (turned by up to 10 degrees, shifted in the plane by up
// to 1 mm); the outer one stays.
MotionCase thinNestedCase(std::mt19937& rng)
{
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	std::uniform_real_distribution<double> zeroOne(0.0, 1.0);
	MotionCase c;
	c.layout = SolidLayout::Nested;
	const Eigen::Vector3d outer(7.0 + unit(rng), 5.0 + unit(rng), 0.9 + 0.2 * zeroOne(rng));
	const Eigen::Vector3d inner(0.4 * outer.x(), 0.4 * outer.y(), 0.3 + 0.1 * zeroOne(rng));
	Eigen::Vector3d at(0.3 * outer.x() * unit(rng), 0.3 * outer.y() * unit(rng), 0.0);
	c.rest = {{outer, Eigen::Matrix4d::Identity()}, {inner, placedAt(at)}};
	c.motions.assign(2, Eigen::Matrix4d::Identity());
	// The outer one alone sets the lattice of the image.
	const ImageDescriptorWorld world = restingLabels(c, 1.0)->get(0)->descriptorWorld();
	at.z() = world.pixelToWorld(Eigen::Vector3d(0.0, 0.0, std::floor(world.worldToPixel(Eigen::Vector3d::Zero()).z()) + 0.5)).z();
	c.rest[1].pose = placedAt(at);
	const Eigen::Vector3d axis(unit(rng), unit(rng), unit(rng));
	const double angle = 10.0 * unit(rng);
	const Eigen::Vector3d shift(unit(rng), unit(rng), (zeroOne(rng) < 0.5 ? -1.0 : 1.0) * (3.0 + zeroOne(rng)));
	c.motions[1] = turnAbout(at, axis, angle, shift);
	std::ostringstream text;
	text << "thin: " << outer.transpose() << " holding " << inner.transpose() << " at (" << at.transpose() << "), turned " << angle << " deg about ("
		 << axis.normalized().transpose() << "), shifted (" << shift.transpose() << ")";
	c.description = text.str();
	return c;
}

// Warps of an intensity image (written by interpolation) whose values rise inwards, over seeded
// shapes and motions of a kind, on voxels of 1 mm: where a structure's motion brings none of a
// structure's content, a read whose end lies within a voxel of that content blends a part of its
// value in, a trace of it. No written voxel more than `reach` voxels from where a structure's motion
// brings its content carries its value, beyond what the structures holding the voxel read about
// their own content; the field evaluated on the GPU is the same, and so is what it writes.
struct TraceDraws
{
	const char* name;
	std::uint32_t seed;
	int rounds;
	MotionCase (*draw)(std::mt19937& rng, int round);
	double reach;
	// Also show that the checker finds the traces that a fiftieth of the image as it rested leaves.
	bool showTheChecker = false;
};

void PrintTo(const TraceDraws& draws, std::ostream* os)
{
	*os << draws.name;
}

class NoTraceInAnIntensityImage : public ::testing::TestWithParam<TraceDraws>
{
};

const TraceDraws traceDraws[] = {
	// Structures about one centre, the inner or the middle one turned and shifted. In the place a
	// nested structure left, the flow ends in its holder's content, but an end within a voxel of
	// the nested structure's content at rest blends a part of its value in.
	{"ThePlaceANestedStructureLeft", 20271427u, 8, [](std::mt19937& rng, int round) { return nestedCase(rng, round % 2 == 0 ? 1 : 2, 8.0, 6.0); }, 2.0, true},
	// Two structures of about one size that share a band of their insides at rest, moved against
	// each other (sharedBandCase()). Every map takes a point of the open gap between them into the
	// band they shared, and the flow's end is pushed out of both contents; in the narrow wedge
	// beside the band an end there still lies within a voxel of one or both, and a read blends a
	// part of it in, in the open gap.
	{"TheOpenGapBesideASharedBand", 20271134u, 16, [](std::mt19937& rng, int) { return sharedBandCase(rng); }, 1.5},
	// A structure nested in another that reaches to its holder's surface where they rest, moved
	// inwards (touchingNestedCase()). About the place where the surfaces met, the outer one's
	// region holds points whose motion back lands beside the inner one's content with none of the
	// outer one's own about it: a read there blends the inner one's value with the nothing
	// outside, so those points flow as the place the inner one left.
	{"ANestedStructureThatReachedItsHoldersSurface", 20271297u, 8, [](std::mt19937& rng, int) { return touchingNestedCase(rng); }, 2.0},
};

}

TEST_P(NoTraceInAnIntensityImage, WhereNoMotionBringsContent)
{
	const TraceDraws& draws = GetParam();
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(draws.seed);
	const double spacing = 1.0;
	for (int round = 0; round < draws.rounds; ++round)
	{
		const MotionCase c = draws.draw(rng, round);
		SCOPED_TRACE(c.description);
		MotionWarp w(c, spacing, Held::Meshes, ImageContent::Intensities);
		const auto written = w.written(Resampling::Trilinear);
		ASSERT_TRUE(written);
		EXPECT_EQ(tracesOfContent(*written, w.resting(), c, draws.reach * spacing), 0);

		// The checker sees the fault: a fiftieth of the image as it rested blended into what was
		// written, as a read about the moved structure's place as it was blends its content in.
		if (draws.showTheChecker && round == 0)
		{
			auto unmoved = restingIntensities(c, spacing);
			const auto rested = resampleDeformed(*unmoved, -1, Resampling::Trilinear, w.grid);
			ASSERT_TRUE(rested);
			SharedImage blended(std::shared_ptr<MemImage>(written->mem()->clone()));
			blended.setMatrixToWorld(w.grid.matrixToWorld());
			auto* values = static_cast<float*>(blended.mem()->data());
			for (std::int64_t k = 0; k < rested->descriptor().numberOfElements(); ++k)
				values[k] += 0.02f * (static_cast<float>(rested->element(k)) - values[k]);
			EXPECT_GT(tracesOfContent(blended, w.resting(), c, draws.reach * spacing), 0);
		}

		expectAlikeOnGpu(w);
	}
}

INSTANTIATE_TEST_SUITE_P(StructureMotions, NoTraceInAnIntensityImage, ::testing::ValuesIn(traceDraws), [](const auto& info) { return std::string(info.param.name); });

// A plate about as thin as a voxel holding a thinner one that holds no voxel centre, moved out of
// its plane (thinNestedCase()), over seeded sizes, places and motions, in an intensity image of
// voxels of 1 mm. Where the inner one moved, its map reads what lay about it at rest, the outer
// one's content, which does not move with it: nothing is written in its moved place well beyond
// the outer one. The field evaluated on the GPU is the same, and so is what it writes.
TEST(StructureMotions, AThinStructureWithoutContentCarriesNoneOfItsHolders)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(20271602u);
	for (int round = 0; round < 3; ++round)
	{
		const MotionCase c = thinNestedCase(rng);
		SCOPED_TRACE(c.description);
		MotionWarp w(c, 1.0, Held::Meshes, ImageContent::Intensities);
		const auto written = w.written(Resampling::Trilinear);
		ASSERT_TRUE(written);
		const ImageDescriptorWorld world = written->descriptorWorld();
		const ImageDescriptor& d = written->descriptor();
		int carried = 0, inside = 0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const Eigen::Vector3d p = world.pixelToWorld(Eigen::Vector3d(x, y, z));
					if (c.moved(1).depth(p) < -0.5 || c.moved(0).depth(p) > -1.5)
						continue;
					++inside;
					carried += written->mem()->element(d.index(x, y, z)) > 0.5;
				}
		EXPECT_EQ(carried, 0) << "of " << inside;
		if (round == 0)
			expectAlikeOnGpu(w);
	}
}

namespace {

// Three structures nested in one another, the outer one staying: the middle one, near the outer
// one's surface along x, moves out through it (by its inner one's half width and 1 to 2 mm more,
// turned by up to 8 degrees), and the inner one, near the middle one's outer side, moves back
// inwards by 9 to 10 mm. The place the inner one left, inside the middle one as moved, then lies
// across the outer one's surface, where the outer one's region reaches half a node beyond its
// content.
MotionCase outOfItsHolderCase(std::mt19937& rng)
{
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	std::uniform_real_distribution<double> zeroOne(0.0, 1.0);
	MotionCase c;
	c.layout = SolidLayout::Nested;
	const Eigen::Vector3d outer(9.0 + unit(rng), 8.0 + unit(rng), 7.0 + unit(rng));
	const Eigen::Vector3d middle(3.5 + 0.5 * unit(rng), 4.0 + 0.5 * unit(rng), 3.5 + 0.5 * unit(rng));
	const Eigen::Vector3d inner(1.4 + 0.2 * unit(rng), 2.6 + 0.3 * unit(rng), 2.2 + 0.3 * unit(rng));
	const Eigen::Vector3d middleAt(outer.x() - middle.x() - 0.5, 0.5 * unit(rng), 0.5 * unit(rng));
	const double outwards = inner.x() + 1.0 + zeroOne(rng);
	// The inner one's centre lands on the outer one's surface.
	const Eigen::Vector3d innerAt(outer.x() - outwards, middleAt.y() + 0.2 * unit(rng), middleAt.z() + 0.2 * unit(rng));
	c.rest = {{outer, Eigen::Matrix4d::Identity()}, {middle, placedAt(middleAt)}, {inner, placedAt(innerAt)}};
	const Eigen::Vector3d axis(unit(rng), unit(rng), unit(rng));
	const double angle = 8.0 * unit(rng);
	const Eigen::Vector3d out(outwards, 0.3 * unit(rng), 0.3 * unit(rng));
	const Eigen::Vector3d in(-9.0 - zeroOne(rng), 0.5 * unit(rng), 0.5 * unit(rng));
	c.motions = {Eigen::Matrix4d::Identity(), turnAbout(middleAt, axis, angle, out), turnAbout(innerAt, axis, -angle, in)};
	std::ostringstream text;
	text << "out of its holder: " << outer.transpose() << " holding " << middle.transpose() << " at (" << middleAt.transpose() << ") holding " << inner.transpose() << " at ("
		 << innerAt.transpose() << "); middle turned " << angle << " deg about (" << axis.normalized().transpose() << ") and shifted (" << out.transpose() << "), inner shifted ("
		 << in.transpose() << ")";
	c.description = text.str();
	return c;
}

}

// A structure that moves out through the surface of the one it is nested in, out of whose place a
// structure nested in it moved (outOfItsHolderCase()), over seeded sizes, places and motions, for
// an intensity image of voxels of 1 mm, at the centres of its voxels (the outer one stays, so the
// reads through its motion fall on voxel centres). In the place the inner one left, the middle
// one's own content flows in: the map takes no point there to the nothing that lies about the
// outer one, not even one whose centre lies in the half node the outer one's region reaches beyond
// its content, where the outer one's map reads none of its own. The field evaluated on the GPU at
// those centres is the same.
TEST(StructureMotions, ThePlaceANestedStructureLeftWhereItsHolderMovedOutShowsItsHolder)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(20271712u);
	int judged = 0;
	for (int round = 0; round < 12; ++round)
	{
		const MotionCase c = outOfItsHolderCase(rng);
		SCOPED_TRACE(c.description);
		const MotionScene scene(c);
		ApplyASCDeformation algorithm;
		auto data = algorithm.buildDeformationData(scene.collection, scene.deformation, nullptr);
		ASSERT_TRUE(data);
		// Read by interpolation on the resting image's lattice, as a warp of it reads.
		const auto resting = restingIntensities(c, 1.0);
		const SharedImage& image = *resting->get(0);
		const ImageDescriptorWorld lattice = image.descriptorWorld();
		const ImageDescriptor& d = image.descriptor();
		data->readsNearestVoxel = false;
		data->readsInterpolated = true;
		data->endToVoxel = lattice.worldToPixelMatrix().cast<float>();
		data->voxelToEnd = lattice.pixelToWorldMatrix().cast<float>();
		const WarpFlow::Context context(*data);
		ASSERT_EQ(context.structures, 3);
		const auto read = [&](const Eigen::Vector3d& at) {
			double sum = 0.0;
			forEachVoxelAbout(image, lattice.worldToPixel(at), [&](double weight, double value) { sum += weight * value; });
			return sum;
		};
		const Eigen::Matrix4d middleBack = c.motions[1].inverse();
		WarpFlow::Scratch scratch;
		int empty = 0, inGap = 0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const Eigen::Vector3d p = lattice.pixelToWorld(Eigen::Vector3d(x, y, z));
					// Well inside the middle one as moved, its motion back well inside the inner one
					// at rest, and near the outer one's surface.
					if (c.moved(1).depth(p) < 1.0 || c.rest[2].depth((middleBack * p.homogeneous()).head<3>()) < 0.5 || std::abs(c.rest[0].depth(p)) > 1.0)
						continue;
					++inGap;
					const Eigen::Vector3d end = WarpFlow::fieldMap(p, *data, context, scratch, 1.0f);
					if (read(end) < 0.5 * nestedValue(c, 0) && ++empty <= 3)
						ADD_FAILURE() << "at " << p.transpose() << ", " << c.rest[0].depth(p) << " mm inside the outer one, the map reads " << read(end) << " at " << end.transpose();
				}
		EXPECT_EQ(empty, 0) << "of " << inGap << " centres in the place the inner one left near the outer one's surface";
		judged += inGap;
		if (round == 0)
		{
			auto gpu = grid({d.width, d.height, d.slices}, 1.0, image.matrixToWorld()), cpu = grid({d.width, d.height, d.slices}, 1.0, image.matrixToWorld());
			ASSERT_TRUE(ApplyASCDeformation::runASCDeformationShader(*data, algorithm.programCache(), *gpu));
			ASSERT_TRUE(ApplyASCDeformation::evaluateFieldOnCpu(*data, *cpu));
			expectEqualFields(*cpu, *gpu);
		}
	}
	EXPECT_GT(judged, 20);
}

namespace {

// A structure far smaller than a voxel of 1 mm (semi-axes of 0.1 to 0.25 mm) nested in another
// (which stays), about the centre of a voxel of the image: its content is that voxel, reaching up
// to half a voxel beyond its surface. It turns about that centre by up to 30 degrees and shifts
// by 1 to 2 voxels along each axis and 0.15 to 0.2 of a voxel more, so that a voxel of the
// written lattice lies that far from where the centre lands, beyond its surface, and the read
// there falls on its content by more than half.
// Where its motion takes its voxel's centre: `within` (0 to 1) of a voxel of the written lattice
// one or two voxels away along each axis, plus up to `spread` more, the turn up to `turn` degrees.
MotionCase smallNestedCase(std::mt19937& rng, double spacing, double within = 0.15, double spread = 0.05, double turn = 30.0)
{
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	std::uniform_real_distribution<double> zeroOne(0.0, 1.0);
	MotionCase c;
	c.layout = SolidLayout::Nested;
	const Eigen::Vector3d outer(6.0 + unit(rng), 5.0 + unit(rng), 4.0 + unit(rng));
	const Eigen::Vector3d inner(0.1 + 0.15 * zeroOne(rng), 0.1 + 0.15 * zeroOne(rng), 0.1 + 0.15 * zeroOne(rng));
	c.rest = {{outer, Eigen::Matrix4d::Identity()}, {inner, Eigen::Matrix4d::Identity()}};
	c.motions.assign(2, Eigen::Matrix4d::Identity());
	// The outer one alone sets the lattices of the image and of what is written.
	const auto resting = restingLabels(c, spacing);
	const ImageDescriptorWorld world = resting->get(0)->descriptorWorld();
	const Eigen::Vector3d voxel = world.pixelToWorld(world.worldToPixel(0.4 * outer.cwiseProduct(Eigen::Vector3d(unit(rng), unit(rng), unit(rng)))).array().round().matrix());
	const Eigen::Vector3d at = voxel + 0.3 * inner.cwiseProduct(Eigen::Vector3d(unit(rng), unit(rng), unit(rng)));
	c.rest[1].pose = placedAt(at);
	const ImageDescriptorWorld out = writtenGrid(c, *resting->get(0));
	Eigen::Vector3d target = out.pixelToWorld(out.worldToPixel(voxel).array().round().matrix());
	for (int a = 0; a < 3; ++a)
		target[a] += (zeroOne(rng) < 0.5 ? -1.0 : 1.0) * spacing * (1.0 + std::floor(2.0 * zeroOne(rng)) + within + spread * zeroOne(rng));
	const Eigen::Vector3d axis(unit(rng), unit(rng), unit(rng));
	const double angle = turn * unit(rng);
	c.motions[1] = turnAbout(voxel, axis, angle, target - voxel);
	std::ostringstream text;
	text << "small: " << outer.transpose() << " holding " << inner.transpose() << " at (" << at.transpose() << "), its voxel at (" << voxel.transpose() << ") turned " << angle
		 << " deg about (" << axis.normalized().transpose() << ") and moved to (" << target.transpose() << ")";
	c.description = text.str();
	return c;
}

// The written voxels where most of the read through structure s's motion back falls on voxels of
// its own content (those holding its value, outside the structures nested in it), or with
// `nearest` where the voxel nearest that read is one of them, and of those, how many do not hold
// that read: there s's content, moved, shows as an interpolating writer reads it.
std::pair<int, int> ownReadsShown(const SharedImage& written, const SharedImage& resting, const MotionCase& c, std::size_t s, bool nearest = false)
{
	const Eigen::Matrix4d back = c.motions[s].inverse();
	const ImageDescriptorWorld outWorld = written.descriptorWorld(), inWorld = resting.descriptorWorld();
	const ImageDescriptor &od = written.descriptor(), &id = resting.descriptor();
	const double own = nestedValue(c, s);
	int reads = 0, wrong = 0;
	for (int z = 0; z < od.slices; ++z)
		for (int y = 0; y < od.height; ++y)
			for (int x = 0; x < od.width; ++x)
			{
				const Eigen::Vector3d q = inWorld.worldToPixel((back * outWorld.pixelToWorld(Eigen::Vector3d(x, y, z)).homogeneous()).head<3>());
				double share = 0.0, read = 0.0;
				forEachVoxelAbout(resting, q, [&](double weight, double value) {
					read += weight * value;
					share += value == own ? weight : 0.0;
				});
				const Eigen::Vector3i n = q.array().round().cast<int>();
				if (nearest ? !(id.contains(n.x(), n.y(), n.z()) && resting.mem()->element(id.index(n.x(), n.y(), n.z())) == own) : share < 0.5)
					continue;
				++reads;
				wrong += std::abs(written.mem()->element(od.index(x, y, z)) - read) > 0.5;
			}
	return {reads, wrong};
}

}

// A structure far smaller than a voxel nested in another (smallNestedCase()), over seeded sizes,
// places and motions, in an intensity image of voxels of 1 mm: its region, its surface, is smaller
// than a voxel, and the lattice the warp writes on passes between the points it holds, yet its
// content, a voxel, reaches half a voxel out. Wherever most of the read through its motion falls on its own
// content, what is written is that read: its content shows where its motion takes it (the
// structure about it would show there its own content, or the nested one's where it came from).
// The field evaluated on the GPU is the same, and so is what it writes.
TEST(StructureMotions, ANestedStructureSmallerThanAVoxelShowsItsContentWhereItsMotionTakesIt)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(20271605u);
	const double spacing = 1.0;
	for (int round = 0; round < 3; ++round)
	{
		const MotionCase c = smallNestedCase(rng, spacing);
		SCOPED_TRACE(c.description);
		MotionWarp w(c, spacing, Held::Meshes, ImageContent::Intensities);
		const auto written = w.written(Resampling::Trilinear);
		ASSERT_TRUE(written);
		const auto [shown, wrong] = ownReadsShown(*written, w.resting(), c, 1);
		EXPECT_GE(shown, 1);
		EXPECT_EQ(wrong, 0) << "of " << shown;
		if (round == 0)
			expectAlikeOnGpu(w);
	}
}

// The same speck carried into its holder's content to land between the voxels of the written
// lattice, a quarter to 0.38 of a voxel off the nearest along each axis and turned by up to 10
// degrees: no written voxel reads it by half, and the holder's motion reads its own content about
// it. Wherever the voxel nearest the read through the speck's motion is its own, what is written
// is that read: a voxel's worth of it shows where its motion takes it, not nothing (a speck that
// yielded to its holder wherever its read fell below half was written nowhere). The field
// evaluated on the GPU is the same, and so is what it writes.
TEST(StructureMotions, ANestedSpeckLandingBetweenTheWrittenVoxelsStillShowsItsContent)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(20271701u);
	const double spacing = 1.0;
	for (int round = 0; round < 3; ++round)
	{
		const MotionCase c = smallNestedCase(rng, spacing, 0.25, 0.13, 10.0);
		SCOPED_TRACE(c.description);
		MotionWarp w(c, spacing, Held::Meshes, ImageContent::Intensities);
		const auto written = w.written(Resampling::Trilinear);
		ASSERT_TRUE(written);
		EXPECT_EQ(ownReadsShown(*written, w.resting(), c, 1).first, 0) << "a written voxel reads the speck by half";
		const auto [shown, wrong] = ownReadsShown(*written, w.resting(), c, 1, true);
		EXPECT_GE(shown, 1);
		EXPECT_EQ(wrong, 0) << "of " << shown;
		if (round == 0)
			expectAlikeOnGpu(w);
	}
}

// A speck (a ball of 0.08 to 0.12 mm) about the centre of a voxel of 1 mm inside another that
// stays, both held by labels of 1.25 mm (the speck's one label voxel about its centre), the speck
// carried 3 to 4 mm out of its holder, off the written lattice. Its labels may hold the voxels about its own one (they give its edge to
// within half a label voxel), which hold its holder's content; the read through its motion falls
// on them below half over a wide shell. Beyond the holder, where the voxel nearest that read is
// two voxels or more from the speck's own, what is written is not the holder's content carried out
// (the speck took every point whose read weighed in such a voxel at all, and wrote there mostly
// its holder's content, out in the open); the speck's own content still shows wherever the voxel
// nearest its read is its own. The field evaluated on the GPU is the same, and so is what it
// writes.
TEST(StructureMotions, ALabelledSpeckCarriedOutOfItsHolderTakesNoneOfItsHoldersContentAlong)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(20271703u);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	std::uniform_real_distribution<double> zeroOne(0.0, 1.0);
	const double spacing = 1.0;
	for (int round = 0; round < 2; ++round)
	{
		MotionCase c;
		c.layout = SolidLayout::Nested;
		const Eigen::Vector3d outer(6.0 + unit(rng), 5.0 + unit(rng), 4.0 + unit(rng));
		const Eigen::Vector3d inner = Eigen::Vector3d::Constant(0.08 + 0.04 * zeroOne(rng));
		c.rest = {{outer, Eigen::Matrix4d::Identity()}, {inner, Eigen::Matrix4d::Identity()}};
		c.motions.assign(2, Eigen::Matrix4d::Identity());
		const ImageDescriptorWorld world = restingLabels(c, spacing)->get(0)->descriptorWorld();
		const Eigen::Vector3d voxel = world.pixelToWorld(world.worldToPixel(0.4 * outer.cwiseProduct(Eigen::Vector3d(unit(rng), unit(rng), unit(rng)))).array().round().matrix());
		c.rest[1].pose = placedAt(voxel + 0.05 * Eigen::Vector3d(unit(rng), unit(rng), unit(rng)));
		const int a = static_cast<int>(3.0 * zeroOne(rng)) % 3;
		Eigen::Vector3d target = voxel + Eigen::Vector3d(unit(rng), unit(rng), unit(rng));
		target[a] = (zeroOne(rng) < 0.5 ? -1.0 : 1.0) * (outer[a] + 3.0 + zeroOne(rng));
		c.motions[1] = placedAt(target - voxel);
		std::ostringstream text;
		text << "speck " << inner.x() << " at (" << voxel.transpose() << ") in " << outer.transpose() << ", moved to (" << target.transpose() << ")";
		c.description = text.str();
		SCOPED_TRACE(c.description);

		MotionWarp w(c, spacing, Held::LabelsPulled, ImageContent::Intensities);
		const auto written = w.written(Resampling::Trilinear);
		ASSERT_TRUE(written);
		const SharedImage& resting = w.resting();
		const double holderValue = nestedValue(c, 0);
		const Eigen::Vector3d own = resting.descriptorWorld().worldToPixel(voxel);
		const Eigen::Matrix4d back = c.motions[1].inverse();
		const ImageDescriptorWorld outWorld = written->descriptorWorld(), inWorld = resting.descriptorWorld();
		const ImageDescriptor& od = written->descriptor();
		int outside = 0, carried = 0;
		for (int z = 0; z < od.slices; ++z)
			for (int y = 0; y < od.height; ++y)
				for (int x = 0; x < od.width; ++x)
				{
					const Eigen::Vector3d p = outWorld.pixelToWorld(Eigen::Vector3d(x, y, z));
					if (c.rest[0].depth(p) > -1.5)
						continue;
					const Eigen::Vector3d q = inWorld.worldToPixel((back * p.homogeneous()).head<3>());
					if ((q.array().round() - own.array()).abs().maxCoeff() < 1.5 || (q - own).cwiseAbs().maxCoeff() > 3.0)
						continue;
					++outside;
					carried += written->mem()->element(od.index(x, y, z)) >= 0.5 * holderValue;
				}
		EXPECT_GT(outside, 0);
		EXPECT_EQ(carried, 0) << "of " << outside << " written voxels about the speck, out in the open";
		const auto [shown, wrong] = ownReadsShown(*written, resting, c, 1, true);
		EXPECT_GE(shown, 1);
		EXPECT_EQ(wrong, 0) << "of " << shown;
		if (round == 0)
			expectAlikeOnGpu(w);
	}
}

namespace {

// A larger structure and a smaller one beside it on a line, a few millimetres apart where they
// rest; the smaller one moves into the larger one's place by `overlap` mm (turned by up to 20
// degrees, shifted sideways by up to 2 mm), the larger one turns by up to 10 degrees. Where they
// moved, a part of the smaller one lies within the larger one.
MotionCase overlappingCase(std::mt19937& rng)
{
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	std::uniform_real_distribution<double> zeroOne(0.0, 1.0);
	MotionCase c;
	c.layout = SolidLayout::Line;
	const Eigen::Vector3d large(14.0 + 2.0 * unit(rng), 10.0 + 1.5 * unit(rng), 8.0 + unit(rng));
	const Eigen::Vector3d small(9.0 + unit(rng), 7.0 + unit(rng), 5.5 + 0.5 * unit(rng));
	const double apart = 3.0 + zeroOne(rng);
	const double overlap = 2.0 + 2.0 * zeroOne(rng);
	c.rest = {{large, Eigen::Matrix4d::Identity()}, {small, placedAt({0.0, 0.0, large.z() + apart + small.z()})}};
	std::ostringstream text;
	text << "beside: " << large.transpose() << " and " << small.transpose() << " " << apart << " mm apart, moved " << overlap << " mm into it;";
	for (std::size_t s = 0; s < 2; ++s)
	{
		const Eigen::Vector3d axis(unit(rng), unit(rng), unit(rng));
		const double angle = (s == 0 ? 10.0 : 20.0) * unit(rng);
		const Eigen::Vector3d t = s == 0 ? Eigen::Vector3d::Zero() : Eigen::Vector3d(2.0 * unit(rng), 2.0 * unit(rng), -(apart + overlap));
		const Eigen::Vector3d centre = c.rest[s].pose.topRightCorner<3, 1>();
		c.motions.push_back(turnAbout(centre, axis, angle, t));
		text << " " << s << " turned " << angle << " deg about (" << axis.normalized().transpose() << "), shifted (" << t.transpose() << ");";
	}
	c.description = text.str();
	return c;
}

// The written voxels that lie more than `depth` mm inside structure s as moved and hold no label:
// there s's motion brings its own content, which nearest-voxel reads show whole.
int emptyInside(const SharedImage& written, const MotionCase& c, std::size_t s, double depth)
{
	const ImageDescriptorWorld world = written.descriptorWorld();
	const ImageDescriptor& d = written.descriptor();
	int empty = 0;
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
				if (written.mem()->element(d.index(x, y, z)) == 0.0 && c.moved(s).depth(world.pixelToWorld(Eigen::Vector3d(x, y, z))) > depth)
					++empty;
	return empty;
}

}

// Two structures beside each other, the smaller one moved partly into the larger one's place,
// over seeded shapes and motions. Where both moved regions hold a point the smaller one holds it
// first, but its region reaches half a node beyond its content: there its motion reads what lay
// about it and would write that over the larger one's content, which the larger one's motion
// brings there. Every voxel well inside the larger one as moved holds a label; the checker finds
// the empty ones of a warp that lets the smaller one keep those points. The field evaluated on
// the GPU is the same, and so is what it writes.
TEST(StructureMotions, ALargerStructureKeepsItsContentWhereASmallerOneBesideItReachesIn)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(20271218u);
	int emptyOfFault = 0;
	for (const double spacing : {1.0, 0.75, 1.0, 1.25})
	{
		const MotionCase c = overlappingCase(rng);
		SCOPED_TRACE(::testing::Message() << c.description << " voxels of " << spacing << " mm");
		MotionWarp w(c, spacing);
		const auto written = w.written();
		ASSERT_TRUE(written);
		EXPECT_EQ(emptyInside(*written, c, 0, spacing), 0);
		const MotionLabelVerdict v = checkLabels(*written, w.resting(), c, 1.0);
		for (std::size_t s = 0; s < 2; ++s)
			EXPECT_EQ(v.far[s], 0) << "of " << v.written[s] << " written voxels of label " << s + 1;

		// The checker on the fault: the written labels with the smaller one's motion also writing
		// the half millimetre beyond its moved surface, what it reads there at rest.
		SharedImage faulty(written->mem()->clone());
		faulty.setMatrixToWorld(w.grid.matrixToWorld());
		const ImageDescriptor& d = faulty.descriptor();
		const SharedImage& resting = w.resting();
		const ImageDescriptorWorld restWorld = resting.descriptorWorld();
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const Eigen::Vector3d p = w.grid.pixelToWorld(Eigen::Vector3d(x, y, z));
					// Within half a millimetre beyond the smaller one's moved surface, its motion
					// reads the resting image, as its region's band would.
					const double depth = c.moved(1).depth(p);
					if (depth > 0.0 || depth < -0.5)
						continue;
					const Eigen::Vector3i q = restWorld.worldToPixel((c.motions[1].inverse() * p.homogeneous()).head<3>()).array().round().cast<int>();
					const double value = resting.descriptor().contains(q.x(), q.y(), q.z()) ? resting.mem()->element(resting.descriptor().index(q.x(), q.y(), q.z())) : 0.0;
					faulty.mem()->setElement(d.index(x, y, z), value);
				}
		emptyOfFault += emptyInside(faulty, c, 0, spacing);

		expectAlikeOnGpu(w);
	}
	EXPECT_GT(emptyOfFault, 0) << "the checker misses background written over the larger one";
}

namespace {

// Three structures about one centre: an outer one, a middle one in it, and an inner one in the
// middle one, set off along one of its axes so that its tip reaches to within `gap` mm of the
// middle one's surface (past it where `gap` is negative: the labels of the inner and the outer one
// then touch there). The inner one alone turns by up to `degrees` about an axis through its centre
// and shifts by up to `shift` mm.
MotionCase tipCase(std::mt19937& rng, double gap, double degrees, double shift)
{
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	std::uniform_real_distribution<double> zeroOne(0.0, 1.0);
	MotionCase c;
	c.layout = SolidLayout::Nested;
	const Eigen::Vector3d axes(18.0 + 2.0 * unit(rng), 15.0 + 1.5 * unit(rng), 12.0 + unit(rng));
	const Eigen::Vector3d middle = (0.7 + 0.1 * zeroOne(rng)) * axes;
	const int along = std::min(2, static_cast<int>(3.0 * zeroOne(rng)));
	const double side = unit(rng) < 0.0 ? -1.0 : 1.0;
	Eigen::Vector3d inner = (0.3 + 0.08 * zeroOne(rng)) * middle;
	inner[along] = (0.35 + 0.1 * zeroOne(rng)) * middle[along];
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	centre[along] = side * (middle[along] - gap - inner[along]);
	c.rest = {{axes, Eigen::Matrix4d::Identity()}, {middle, Eigen::Matrix4d::Identity()}, {inner, placedAt(centre)}};
	c.motions.assign(3, Eigen::Matrix4d::Identity());
	const Eigen::Vector3d axis(unit(rng), unit(rng), unit(rng));
	const double angle = degrees * unit(rng);
	const Eigen::Vector3d t = shift * Eigen::Vector3d(unit(rng), unit(rng), unit(rng));
	c.motions[2].topLeftCorner<3, 3>() = rotationAbout(axis, angle * M_PI / 180.0);
	c.motions[2].topRightCorner<3, 1>() = centre + t - c.motions[2].topLeftCorner<3, 3>() * centre;
	std::ostringstream text;
	text << "outer " << axes.transpose() << ", middle " << middle.transpose() << ", inner " << inner.transpose() << " at " << centre.transpose() << " (tip " << gap
		 << " mm from the middle one's surface), turned " << angle << " deg about (" << axis.normalized().transpose() << "), shifted (" << t.transpose() << ")";
	c.description = text.str();
	return c;
}

// The written voxels of the outer and the middle label (a tipCase()) that lie more than a voxel
// beyond their own structure's moved surface, or more than a voxel inside a moved structure
// nested in theirs.
int outOfPlace(const SharedImage& written, const MotionCase& c, double spacing)
{
	const ImageDescriptorWorld world = written.descriptorWorld();
	const ImageDescriptor& d = written.descriptor();
	int wrong = 0;
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				const int label = static_cast<int>(written.mem()->element(d.index(x, y, z)));
				if (label != 1 && label != 2)
					continue;
				const std::size_t s = static_cast<std::size_t>(label - 1);
				const Eigen::Vector3d p = world.pixelToWorld(Eigen::Vector3d(x, y, z));
				bool out = c.moved(s).depth(p) < -spacing;
				for (std::size_t r = s + 1; r < c.rest.size(); ++r)
					out = out || c.moved(r).depth(p) > spacing;
				if (out && ++wrong <= 3)
					ADD_FAILURE() << "label " << label << " written at " << p.transpose();
			}
	return wrong;
}

}

namespace {

// The middle one's own motion: a turn of up to `degrees`, at least `leastDegrees`, and a shift of
// up to `shift` mm on each axis.
struct OwnMotion
{
	double degrees = 2.0;
	double shift = 0.75;
	double leastDegrees = 0.0;
};

// Three structures nested in one another, each moved its own way: an outer one; a middle one
// (0.6 to 0.7 of its axes, set off by up to a tenth of them) whose mesh stands `outset` mm
// beyond the shape its labels fill, as a coarse or bumped surface stands beyond a label map;
// a small inner one at the middle one's centre, far from the room between the middle one and
// the outer one. The outer one turns by up to 6 degrees and shifts by up to 4 mm; the middle
// one follows it and turns and shifts as `middleOwn` says (by default up to 2 degrees and
// 0.75 mm) of its own; the inner one follows the middle one and turns by 10 to 20 degrees and
// shifts by up to 4 mm of its own, so that its motion, carried out to the room about the middle
// one, differs from the others' by some millimetres.
MotionCase fringeCase(std::mt19937& rng, double outset, const OwnMotion& middleOwn = {})
{
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	std::uniform_real_distribution<double> zeroOne(0.0, 1.0);
	MotionCase c;
	c.layout = SolidLayout::Nested;
	const Eigen::Vector3d axes(18.0 + 2.0 * unit(rng), 15.0 + 1.5 * unit(rng), 12.0 + unit(rng));
	const Eigen::Vector3d middle = (0.6 + 0.1 * zeroOne(rng)) * axes;
	const Eigen::Vector3d off = 0.1 * axes.cwiseProduct(Eigen::Vector3d(unit(rng), unit(rng), unit(rng)));
	const Eigen::Vector3d inner = Eigen::Vector3d::Constant(0.2 * middle.minCoeff());
	c.rest = {{axes, Eigen::Matrix4d::Identity()}, {middle, placedAt(off)}, {inner, placedAt(off)}};
	c.meshOutset = {0.0, outset, 0.0};
	const auto axis = [&] { return Eigen::Vector3d(unit(rng), unit(rng), unit(rng)); };
	const auto shift = [&](double most) -> Eigen::Vector3d { return most * Eigen::Vector3d(unit(rng), unit(rng), unit(rng)); };
	const double outerTurn = 6.0 * unit(rng);
	const double middleDraw = unit(rng);
	const double middleTurn = (middleDraw < 0.0 ? -1.0 : 1.0) * (middleOwn.leastDegrees + (middleOwn.degrees - middleOwn.leastDegrees) * std::abs(middleDraw));
	const double turns[3] = {outerTurn, middleTurn, (unit(rng) < 0.0 ? -1.0 : 1.0) * (10.0 + 10.0 * zeroOne(rng))};
	const Eigen::Vector3d shifts[3] = {shift(4.0), shift(middleOwn.shift), shift(4.0)};
	std::ostringstream text;
	text << "outer " << axes.transpose() << ", middle " << middle.transpose() << " (mesh " << outset << " mm beyond its labels), inner " << inner.x() << " at " << off.transpose() << ";";
	for (std::size_t s = 0; s < 3; ++s)
	{
		const Eigen::Vector3d a = axis();
		const Eigen::Matrix4d own = turnAbout(c.rest[s].pose.topRightCorner<3, 1>(), a, turns[s], shifts[s]);
		c.motions.push_back(s == 0 ? own : c.motions[s - 1] * own);
		text << " " << s << " turned " << turns[s] << " deg about (" << a.normalized().transpose() << "), shifted (" << shifts[s].transpose() << ");";
	}
	c.description = text.str();
	return c;
}

// Three structures nested in one another, moved their own ways, over seeded shapes, motions and
// voxel sizes of a kind: in the place a structure left inside the one holding it, the flow may
// end past a surface, in another structure's content, and write a label that does not belong
// there. The inner label lies where its motion takes it, once, and the others within their own
// structures, outside those nested in them, by no more than a voxel; the field evaluated on the
// GPU is the same, and so is what it writes.
struct NestDraws
{
	const char* name;
	std::uint32_t seed;
	int draws;
	// The case of draw `draw`, and its voxel size.
	std::pair<MotionCase, double> (*draw)(std::mt19937& rng, int draw);
	// Also: no voxel deeper in the outer one as moved than the field's resolution and half a voxel
	// is left empty.
	bool outerFilled;
	// Every draw made again on the GPU, else the first.
	bool everyOnGpu;
};

void PrintTo(const NestDraws& draws, std::ostream* os)
{
	*os << draws.name;
}

class NestsMovedTheirOwnWays : public ::testing::TestWithParam<NestDraws>
{
};

const NestDraws nestDraws[] = {
	// The inner one's tip at or just past the middle one's surface, the inner one turned and
	// shifted: in the place it left inside the middle one, the flow may end past the middle one's
	// surface, in the outer one's content, or back in the inner one's content; either writes a
	// label inside the middle one that does not belong there. The middle one fills the place the
	// inner one left with its own content.
	{"ThePlaceANestedStructureLeftShowsOnlyItsHoldersContent", 20271218u, 6,
		[](std::mt19937& rng, int draw) {
			const double spacings[] = {1.0, 1.25, 1.0, 1.5, 1.0, 1.25};
			const double spacing = spacings[draw];
			std::uniform_real_distribution<double> unit(-1.0, 1.0);
			return std::pair{tipCase(rng, 0.5 * spacing * unit(rng), 12.0, 3.0), spacing};
		},
		false, false},
	// Each moved its own way, the middle one's mesh standing beyond its labels (fringeCase()). Just
	// beyond the middle one's surface, on the side it moved away from, lie points in a gap inside
	// the outer one that start inside the middle one's content (its zero level stands out from its
	// mesh): the flow ends there no deeper in it than they start, and the outer one's content,
	// which flows into the gap, is written; the maps of structures far from there, the inner one
	// turned its own way, may carry such a point out of the outer one into the background.
	{"AGapInsideTheOutermostStructureShowsItsContent", 20271265u, 8,
		[](std::mt19937& rng, int draw) {
			const double spacings[] = {1.0, 1.25, 1.0, 1.5, 1.0, 1.25, 1.0, 1.5};
			std::uniform_real_distribution<double> zeroOne(0.0, 1.0);
			return std::pair{fringeCase(rng, 0.5 + 1.5 * zeroOne(rng)), spacings[draw]};
		},
		true, true},
	// The same nests with the middle one moved farther of its own (a table of turns and shifts),
	// its mesh, as moved, at least 1 mm inside the outer one. In the place the middle one left
	// inside the outer one, between it and the outer one's surface, the flow, or the affine map of
	// a structure tried in its stead, may end a fraction of a millimetre past the outer one's
	// surface, where the read finds the background.
	{"AGapInsideTheOutermostStructureShowsItsContentWhereTheMiddleOneMovedFarther", 20271310u, 24,
		[](std::mt19937& rng, int draw) {
			// The middle one's own motion: turns of 2 to 8 degrees, shifts of up to 1 to 3 mm,
			// six draws each.
			const OwnMotion motions[] = {{4.0, 1.0, 2.0}, {6.0, 2.0, 2.0}, {8.0, 3.0, 2.0}, {8.0, 1.5, 4.0}};
			const double spacings[] = {1.0, 1.25, 1.5};
			std::uniform_real_distribution<double> zeroOne(0.0, 1.0);
			MotionCase c;
			for (double room = 0.0; room < 1.0;)
			{
				c = fringeCase(rng, 0.5 + 1.5 * zeroOne(rng), motions[draw / 6]);
				const auto mesh = TestSupport::ellipsoid(c.meshAxes(1), c.moved(1).pose, 3);
				room = 1e9;
				for (int i = 0; i < mesh->numberOfVertices(); ++i)
					room = std::min(room, c.moved(0).depth(mesh->vertex(i)));
			}
			return std::pair{c, spacings[draw % 3]};
		},
		true, true},
};

}

TEST_P(NestsMovedTheirOwnWays, EachLabelStaysInItsPlace)
{
	const NestDraws& draws = GetParam();
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(draws.seed);
	for (int draw = 0; draw < draws.draws; ++draw)
	{
		const auto [c, spacing] = draws.draw(rng, draw);
		SCOPED_TRACE(::testing::Message() << "draw " << draw << ": " << c.description << ", voxels of " << spacing << " mm");
		MotionWarp w(c, spacing);
		const auto written = w.written();
		ASSERT_TRUE(written);
		if (draws.outerFilled)
		{
			EXPECT_EQ(emptyInside(*written, c, 0, 1.5 * spacing), 0);
		}
		const MotionLabelVerdict v = checkLabels(*written, w.resting(), c, 1.0);
		ASSERT_GT(v.resting[2], 0);
		EXPECT_EQ(v.far[2], 0) << "of " << v.written[2] << " written voxels of the inner one";
		EXPECT_EQ(outOfPlace(*written, c, spacing), 0);
		if (draws.everyOnGpu || draw == 0)
			expectAlikeOnGpu(w);
	}
}

INSTANTIATE_TEST_SUITE_P(StructureMotions, NestsMovedTheirOwnWays, ::testing::ValuesIn(nestDraws), [](const auto& info) { return std::string(info.param.name); });

namespace {

// A shell holding an off-centre core, each turned its own way (the shell a little about one axis,
// the core more about another) and shifted a little. The first is the plain case: a shell of
// 22 x 18 x 16 mm about a ball of 7 mm, the shell turned 8 degrees about z, the core 20 degrees
// about x, each about its own centre; later ones are drawn about it, each second one turning the
// core about the shell's centre, which carries it across the shell's inside.
MotionCase coreInShellCase(std::mt19937& rng, int round)
{
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const double drawn = round > 0 ? 1.0 : 0.0;
	MotionCase c;
	c.layout = SolidLayout::Nested;
	const Eigen::Vector3d axes(22.0 + 2.0 * drawn * unit(rng), 18.0 + 2.0 * drawn * unit(rng), 16.0 + drawn * unit(rng));
	const double radius = 7.0 + drawn * unit(rng);
	const Eigen::Vector3d centre(6.0 + 3.0 * drawn * unit(rng), 2.0 + 3.0 * drawn * unit(rng), 2.0 * drawn * unit(rng));
	c.rest.push_back({axes, Eigen::Matrix4d::Identity()});
	c.rest.push_back({Eigen::Vector3d::Constant(radius), placedAt(centre)});
	const Eigen::Vector3d shellAxis = (Eigen::Vector3d::UnitZ() + 0.3 * drawn * Eigen::Vector3d(unit(rng), unit(rng), 0.0)).normalized();
	const Eigen::Vector3d coreAxis = (Eigen::Vector3d::UnitX() + 0.3 * drawn * Eigen::Vector3d(0.0, unit(rng), unit(rng))).normalized();
	const double shellTurn = 8.0 + 4.0 * drawn * unit(rng), coreTurn = 20.0 + 10.0 * drawn * unit(rng);
	const Eigen::Vector3d coreAbout = round % 2 ? Eigen::Vector3d::Zero() : centre;
	c.motions = {turnAbout(Eigen::Vector3d::Zero(), shellAxis, shellTurn, drawn * Eigen::Vector3d(unit(rng), unit(rng), unit(rng))),
		turnAbout(coreAbout, coreAxis, coreTurn, drawn * Eigen::Vector3d(unit(rng), unit(rng), unit(rng)))};
	std::ostringstream text;
	text << "shell " << axes.transpose() << " turned " << shellTurn << " deg about (" << shellAxis.transpose() << "), core of radius " << radius << " at ("
		 << centre.transpose() << ") turned " << coreTurn << " deg about (" << coreAxis.transpose() << ") through (" << coreAbout.transpose() << ")";
	c.description = text.str();
	return c;
}

// Written voxels that the core's motion fills (their place, taken back, lies deeper than `depth`
// mm in the core at rest) and that do not hold its label.
int coreVoxelsLost(const SharedImage& written, const MotionCase& c, double depth)
{
	int lost = 0;
	const Eigen::Matrix4d back = c.motions[1].inverse();
	const ImageDescriptor& d = written.descriptor();
	const ImageDescriptorWorld world = written.descriptorWorld();
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				const Eigen::Vector3d p = world.pixelToWorld(Eigen::Vector3d(x, y, z));
				if (c.rest[1].depth((back * p.homogeneous()).head<3>()) > depth)
					lost += written.mem()->element(d.index(x, y, z)) != 2.0;
			}
	return lost;
}

}

// A label map of a shell holding an off-centre core, the two moved each their own way, held by
// meshes, by label images of their insides, or the shell's image without the core's voxels: the
// core keeps its voxels where its motion takes them, none written elsewhere, and its volume.
TEST(StructureMotions, ACoreTurnedInsideItsTurnedShellKeepsItsVoxels)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(81u);
	for (int round = 0; round < 4; ++round)
	{
		const MotionCase c = coreInShellCase(rng, round);
		for (const int held : {0, 1, 2})
		{
			const bool images = held > 0, hollow = held == 2;
			SCOPED_TRACE(::testing::Message() << c.description << (hollow ? ", held by label images, the shell's without the core" : images ? ", held by label images" : ", held by meshes"));
			auto set = restingLabels(c, 1.0);
			ApplyASCDeformation algorithm;
			algorithm.resolution = 1.0;
			GpuEvaluation evaluation(false);
			MotionScene scene(c, images ? Held::LabelsPulled : Held::Meshes);
			if (hollow)
			{
				// The shell's image holds its own label only, not the core's.
				const Solid shell = c.moved(0), core = c.moved(1);
				const Eigen::Vector3d half = shell.halfExtent() + Eigen::Vector3d::Constant(3.0);
				auto image = volume((2.0 * half / 1.25).array().ceil().cast<int>(), 1.25, placedAt(shell.pose.topRightCorner<3, 1>()),
					[&](const Eigen::Vector3d& p) { return shell.depth(p) >= 0.0 && core.depth(p) < 0.0 ? 1.0 : 0.0; });
				image->setModality(Data::LabelMap);
				scene.collection.anatomicalStructure(0)->images().set("label", std::move(image));
			}
			ASSERT_EQ(algorithm.applyDeformation(*set, scene.collection, scene.deformation, nullptr, true, nullptr), 0);
			const ImageDescriptorWorld grid = writtenGrid(c, *set->get(0));
			const auto written = resampleDeformed(*set, -1, Resampling::Nearest, grid);
			ASSERT_TRUE(written);
			SharedImage image(written);
			image.setMatrixToWorld(grid.matrixToWorld());
			// Within a voxel and a half of where the core's motion takes its labels: a label map's
			// rim may show a structure's content up to half a voxel past its surface.
			const MotionLabelVerdict v = checkLabels(image, *set->get(0), c, 1.5);
			EXPECT_EQ(v.far[1], 0) << "of " << v.written[1] << " written voxels";
			EXPECT_NEAR(static_cast<double>(v.written[1]) / v.resting[1], 1.0, 0.03) << v.written[1] << " voxels written for " << v.resting[1];
			EXPECT_EQ(coreVoxelsLost(image, c, 1.8), 0) << "of " << v.resting[1];
		}
		if (round == 0)
		{
			// The same on the GPU; and the checker sees a core written 3 mm from its place.
			MotionWarp w(c, 1.0);
			expectAlikeOnGpu(w);
			MotionCase carried = c;
			carried.motions[1] = placedAt(Eigen::Vector3d(3.0, 0.0, 0.0)) * c.motions[1];
			const MotionWarp wrong(carried, 1.0);
			const auto image = wrong.written();
			ASSERT_TRUE(image);
			EXPECT_GT(coreVoxelsLost(*image, c, 1.8), 0);
			EXPECT_GT(checkLabels(*image, wrong.resting(), c, 1.5).far[1], 10);
		}
	}
}

// Structures on a line, each moved its own way by a large turn and shift, in an image that ends
// close about them: where the blend of their maps sends the image's corners does not bound where
// each structure takes its content, and the field reaches wherever a structure's own map reads the
// image; each label lies where its structure's motion takes it, with its volume.
TEST(StructureMotions, ContentMovedFarEachItsOwnWayStaysWithinTheField)
{
	std::mt19937 rng(279u);
	for (const double spacing : {1.0, 1.5, 2.0, 1.0})
	{
		const MotionCase c = drawCase(rng, SolidLayout::Line, 160.0, 16.0);
		SCOPED_TRACE(::testing::Message() << c.description << " voxels of " << spacing << " mm");
		const MotionWarp w(c, spacing, Held::Meshes, ImageContent::Labels, 1.0);
		const auto written = w.written();
		ASSERT_TRUE(written);
		expectLabelsWhereTheyBelong(checkLabels(*written, w.resting(), c, 1.0));
	}
}

// A label map of a structure holding a ball smaller than a voxel (a third to a half of one
// across) that holds one voxel centre, the two moved each their own way: the moved voxel lattice
// passes between the places the ball's region takes, yet the ball's map reads its voxel wherever
// its motion takes that voxel's centre nearest. Its label is written there, near where its motion
// takes it, and the holder's labels stay in place.
TEST(StructureMotions, ANestedStructureSmallerThanAVoxelKeepsItsLabel)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(8199u);
	std::uniform_real_distribution<double> unit(-1.0, 1.0), zeroOne(0.0, 1.0);
	for (int draw = 0; draw < 8; ++draw)
	{
		const double spacing = draw % 2 ? 1.25 : 1.0;
		MotionCase c;
		c.layout = SolidLayout::Nested;
		c.rest.push_back({Eigen::Vector3d(8.0 + 2.0 * unit(rng), 6.0 + unit(rng), 5.0 + unit(rng)), Eigen::Matrix4d::Identity()});
		// The ball about a voxel centre near the holder's centre, on the lattice the resting image
		// is drawn on (the ball lies within the holder's box, which alone sets it).
		MotionCase holder = c;
		const auto lattice = restingLabels(holder, spacing);
		const ImageDescriptorWorld world = lattice->get(0)->descriptorWorld();
		const Eigen::Vector3d near = 2.0 * Eigen::Vector3d(unit(rng), unit(rng), unit(rng));
		const Eigen::Vector3d voxel = world.pixelToWorld(world.worldToPixel(near).array().round().matrix());
		const double radius = spacing * (0.17 + 0.08 * zeroOne(rng));
		const Eigen::Vector3d centre = voxel + 0.4 * radius * Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized();
		c.rest.push_back({Eigen::Vector3d::Constant(radius), placedAt(centre)});
		const Eigen::Vector3d outerAxis = Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized(), innerAxis = Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized();
		const double outerTurn = 3.0 + 12.0 * zeroOne(rng), innerTurn = 20.0 * unit(rng);
		c.motions = {turnAbout(Eigen::Vector3d::Zero(), outerAxis, outerTurn, 1.5 * Eigen::Vector3d(unit(rng), unit(rng), unit(rng))),
			turnAbout(centre, innerAxis, innerTurn, 2.0 * Eigen::Vector3d(unit(rng), unit(rng), unit(rng)))};
		std::ostringstream text;
		text << "holder " << c.rest[0].semiAxes.transpose() << " turned " << outerTurn << " deg, ball of radius " << radius << " at (" << centre.transpose() << ") turned "
			 << innerTurn << " deg and shifted by (" << c.motions[1].topRightCorner<3, 1>().transpose() << ")";
		c.description = text.str();
		SCOPED_TRACE(::testing::Message() << "draw " << draw << ": " << c.description << ", voxels of " << spacing << " mm");
		MotionWarp w(c, spacing);
		const auto written = w.written();
		ASSERT_TRUE(written);
		const MotionLabelVerdict v = checkLabels(*written, w.resting(), c, 1.0);
		ASSERT_EQ(v.resting[1], 1);
		// The written voxels whose place the ball's motion takes back nearest its voxel: turned, the
		// lattice may pass that voxel by.
		int arriving = 0;
		{
			const ImageDescriptorWorld out = written->descriptorWorld(), in = w.resting().descriptorWorld();
			const Eigen::Vector3d own = in.worldToPixel(voxel).array().round();
			const Eigen::Matrix4d back = c.motions[1].inverse();
			for (std::int64_t k = 0; k < written->descriptor().numberOfElements(); ++k)
			{
				const ImageDescriptor& d = written->descriptor();
				const Eigen::Vector3d p = out.pixelToWorld(Eigen::Vector3d(static_cast<double>(k % d.width), static_cast<double>((k / d.width) % d.height), static_cast<double>(k / (static_cast<std::int64_t>(d.width) * d.height))));
				arriving += (Eigen::Vector3d(in.worldToPixel((back * p.homogeneous()).head<3>()).array().round()) - own).isZero();
			}
		}
		if (arriving == 0)
			continue;
		EXPECT_GE(v.written[1], 1) << "the ball's label is lost, though its motion takes " << arriving << " written voxels to its voxel";
		EXPECT_EQ(v.far[1], 0) << "of " << v.written[1] << " written voxels of the ball";
		EXPECT_EQ(v.far[0], 0) << "of " << v.written[0] << " written voxels of its holder";
		if (draw < 2)
			expectAlikeOnGpu(w);
	}
}

namespace {

// Three structures about one centre: a flat shape, a copy of it at 0.6 of its size, and a ball
// at their centre a little wider than the copy is thick (so that it reaches out through the
// copy's flat sides), the outer two turned up to 16 and 12 degrees and shifted up to 2 and 1.5 mm,
// the ball turned and shifted 2 to 3.5 mm its own way.
MotionCase ballThroughACopyCase(std::mt19937& rng)
{
	std::uniform_real_distribution<double> unit(-1.0, 1.0), zeroOne(0.0, 1.0);
	MotionCase c;
	c.layout = SolidLayout::Nested;
	const Eigen::Vector3d axes(14.0 + 3.0 * unit(rng), 11.0 + 2.0 * unit(rng), 4.5 + unit(rng));
	const double radius = (0.9 + 0.3 * zeroOne(rng)) * 0.6 * axes.z();
	c.rest = {{axes, Eigen::Matrix4d::Identity()}, {0.6 * axes, Eigen::Matrix4d::Identity()}, {Eigen::Vector3d::Constant(radius), Eigen::Matrix4d::Identity()}};
	const auto direction = [&] { return Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized(); };
	const Eigen::Vector3d away = direction();
	const double apart = 2.0 + 1.5 * zeroOne(rng);
	c.motions = {turnAbout(Eigen::Vector3d::Zero(), direction(), 16.0 * unit(rng), 2.0 * Eigen::Vector3d(unit(rng), unit(rng), unit(rng))),
		turnAbout(Eigen::Vector3d::Zero(), direction(), 12.0 * unit(rng), 1.5 * Eigen::Vector3d(unit(rng), unit(rng), unit(rng))),
		turnAbout(Eigen::Vector3d::Zero(), direction(), 30.0 * unit(rng), apart * away)};
	std::ostringstream text;
	text << "about one centre: " << axes.transpose() << ", a copy at 0.6 and a ball of radius " << radius << " shifted " << apart << " mm along (" << away.transpose() << ")";
	c.description = text.str();
	return c;
}

// Written voxels of label s + 1 where structure s's motion, taken back, reads no voxel of that
// label at rest (none within `room` voxels along each axis of where it lands), their centres more
// than half a voxel's diagonal beyond its moved surface: nearer, a voxel of its rim may be shown
// either way.
int labelsNotBrought(const SharedImage& written, const SharedImage& resting, const MotionCase& c, std::size_t s, double room)
{
	const double rim = 0.5 * written.descriptor().spacing.norm();
	const int label = static_cast<int>(s) + 1;
	const ImageDescriptorWorld out = written.descriptorWorld(), in = resting.descriptorWorld();
	const ImageDescriptor &od = written.descriptor(), &id = resting.descriptor();
	const Eigen::Matrix4d back = c.motions[s].inverse();
	int count = 0;
	for (int z = 0; z < od.slices; ++z)
		for (int y = 0; y < od.height; ++y)
			for (int x = 0; x < od.width; ++x)
			{
				const Eigen::Vector3d p = out.pixelToWorld(Eigen::Vector3d(x, y, z));
				if (static_cast<int>(written.mem()->element(od.index(x, y, z))) != label || c.moved(s).depth(p) >= -rim)
					continue;
				const Eigen::Vector3d q = in.worldToPixel((back * p.homogeneous()).head<3>());
				bool brought = false;
				for (int k = 0; k < 27 && !brought; ++k)
				{
					const Eigen::Vector3i v = (q + room * Eigen::Vector3d(k % 3 - 1, (k / 3) % 3 - 1, k / 9 - 1)).array().round().cast<int>();
					brought = id.contains(v.x(), v.y(), v.z()) && static_cast<int>(resting.mem()->element(id.index(v.x(), v.y(), v.z()))) == label;
				}
				count += !brought;
			}
	return count;
}

}

// A label map of a ball nested in a flat structure and reaching out through its sides, the ball
// moved a few millimetres its own way and the structures about it theirs: the place the ball left
// is a gap inside its holder, which the holder's content flows into. Where that flow ends beside
// the ball's content at rest, the voxel read there (its nearest) may lie in the ball while the
// point read does not: that voxel would show the ball's label a second time, where the ball's
// motion brings none of it. Over seeded shapes and motions, on voxels of 1 and 1.25 mm, the ball's
// label is written only where its motion takes it (up to a tenth of a voxel) but at its rim, and no label more
// than a voxel beyond its structure's moved surface. The GPU's field is the same.
TEST(StructureMotions, TheGapANestedBallLeftShowsNoneOfItsVoxels)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(5u);
	for (int draw = 0; draw < 3; ++draw)
	{
		const double spacing = draw % 2 ? 1.25 : 1.0;
		const MotionCase c = ballThroughACopyCase(rng);
		SCOPED_TRACE(::testing::Message() << "draw " << draw << ": " << c.description << ", voxels of " << spacing << " mm");
		MotionWarp w(c, spacing);
		const auto written = w.written();
		ASSERT_TRUE(written);
		EXPECT_EQ(labelsNotBrought(*written, w.resting(), c, 2, 0.1), 0) << "voxels of the ball's label";
		const ImageDescriptor& d = written->descriptor();
		std::vector<int> beyond(c.rest.size(), 0);
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const int label = static_cast<int>(written->mem()->element(d.index(x, y, z)));
					if (label >= 1 && label <= static_cast<int>(c.rest.size()) &&
						c.moved(static_cast<std::size_t>(label - 1)).depth(w.grid.pixelToWorld(Eigen::Vector3d(x, y, z))) < -spacing)
						++beyond[static_cast<std::size_t>(label - 1)];
				}
		for (std::size_t s = 0; s < c.rest.size(); ++s)
			EXPECT_EQ(beyond[s], 0) << "voxels of label " << s + 1 << " beyond its moved surface";
		if (draw == 0)
			expectAlikeOnGpu(w);
	}
}

// A label map on voxels of 2 mm of a structure holding a speck about as wide as its voxels of
// labels (1.25 mm), each held only by its label image, the speck turned its own way and carried out
// of its holder into the open. The speck's one label voxel stands at its centre; the image's voxel
// that holds its content lies in the shell its labels leave open beyond that voxel's faces, and no
// voxel of the image has its centre within them. No holder further out reads there: passed on, its
// content would be written nowhere. The voxel nearest its centre is its own: every written voxel
// that the speck's motion takes back nearest that voxel holds its label, no label is written far
// from where its motion takes it (none of the holder's is carried out with the speck), and the
// GPU's field is alike.
TEST(StructureMotions, ASpeckWhoseContentItsLabelsLeaveOpenKeepsItsLabelOutOfItsHolder)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(6421u);
	std::uniform_real_distribution<double> unit(-1.0, 1.0), zeroOne(0.0, 1.0);
	constexpr double kSpacing = 2.0;
	// The label voxel's half side, and how much more or less the turned lattice and the region's
	// nodes may round either way.
	constexpr double kLabelHalf = 0.625, kRounding = 0.05;
	int reached = 0;
	for (int draw = 0; draw < 4; ++draw)
	{
		MotionCase c;
		c.layout = SolidLayout::Nested;
		c.rest.push_back({Eigen::Vector3d(5.0 + unit(rng), 4.0 + unit(rng), 3.5 + 0.5 * unit(rng)), Eigen::Matrix4d::Identity()});
		MotionCase holder = c;
		const ImageDescriptorWorld lattice = restingLabels(holder, kSpacing)->get(0)->descriptorWorld();
		const Eigen::Vector3d voxel = lattice.pixelToWorld(lattice.worldToPixel(Eigen::Vector3d::Zero()).array().round().matrix());
		// Of a radius that leaves one label voxel, at its centre, however it is turned (its label
		// image has seven voxels along each side).
		const double radius = 0.76 + 0.025 * zeroOne(rng);
		const Eigen::Vector3d outerAxis = Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized(), innerAxis = Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized();
		const Eigen::Vector3d away = Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized();
		const double outerTurn = 10.0 * unit(rng), innerTurn = 180.0 * unit(rng);
		const Eigen::Matrix3d turn = rotationAbout(innerAxis, innerTurn * M_PI / 180.0);
		// About a point whose speck holds the centre of a voxel of the image, `own`, where no voxel
		// centre lies within its label voxel as it moved, nor near its surface.
		Eigen::Vector3d centre, own;
		bool drawn = false;
		for (int attempt = 0; attempt < 1000 && !drawn; ++attempt)
		{
			centre = voxel + 0.5 * kSpacing * Eigen::Vector3d(unit(rng), unit(rng), unit(rng));
			int inside = 0;
			bool clear = true;
			for (int k = 0; k < 27 && clear; ++k)
			{
				const Eigen::Vector3d x = voxel + kSpacing * Eigen::Vector3d(k % 3 - 1, (k / 3) % 3 - 1, k / 9 - 1);
				const double d = (x - centre).norm();
				clear = std::abs(d - radius) > kRounding && ((turn * (x - centre)).cwiseAbs().array() > kLabelHalf + kRounding).any();
				if (d < radius)
					++inside, own = x;
			}
			drawn = clear && inside == 1;
		}
		ASSERT_TRUE(drawn);
		c.rest.push_back({Eigen::Vector3d::Constant(radius), placedAt(centre)});
		c.motions = {turnAbout(Eigen::Vector3d::Zero(), outerAxis, outerTurn, Eigen::Vector3d(unit(rng), unit(rng), unit(rng))),
			turnAbout(centre, innerAxis, innerTurn, (9.0 + zeroOne(rng)) * away)};
		std::ostringstream text;
		text << "holder " << c.rest[0].semiAxes.transpose() << " turned " << outerTurn << " deg, speck of radius " << radius << " at (" << centre.transpose() << ") turned " << innerTurn
			 << " deg and carried by (" << c.motions[1].topRightCorner<3, 1>().transpose() << ")";
		c.description = text.str();
		SCOPED_TRACE(::testing::Message() << "draw " << draw << ": " << c.description);
		ASSERT_LT(c.moved(0).depth(c.moved(1).pose.topRightCorner<3, 1>()), -2.0);
		MotionWarp w(c, kSpacing, Held::LabelsPulled);
		const auto written = w.written();
		ASSERT_TRUE(written);
		const MotionLabelVerdict v = checkLabels(*written, w.resting(), c, 1.0);
		ASSERT_EQ(v.resting[1], 1);
		EXPECT_EQ(v.far[1], 0) << "of " << v.written[1] << " written voxels of the speck";
		EXPECT_EQ(v.far[0], 0) << "of " << v.written[0] << " written voxels of its holder";
		// The written voxels whose place the speck's motion takes back nearest its voxel nearest its
		// centre (not at a rounding tie), and those of them that do not hold its label.
		const SharedImage& resting = w.resting();
		const ImageDescriptorWorld out = written->descriptorWorld(), in = resting.descriptorWorld();
		const ImageDescriptor& od = written->descriptor();
		const Eigen::Vector3d ownVoxel = in.worldToPixel(own).array().round();
		const Eigen::Matrix4d back = c.motions[1].inverse();
		int arriving = 0, lost = 0;
		for (int z = 0; z < od.slices; ++z)
			for (int y = 0; y < od.height; ++y)
				for (int x = 0; x < od.width; ++x)
				{
					const Eigen::Vector3d p = out.pixelToWorld(Eigen::Vector3d(x, y, z));
					const Eigen::Vector3d q = in.worldToPixel((back * p.homogeneous()).head<3>());
					if (((q - ownVoxel).cwiseAbs().array() > 0.49).any())
						continue;
					++arriving;
					lost += written->mem()->element(od.index(x, y, z)) != 2.0;
				}
		reached += arriving > 0;
		EXPECT_EQ(lost, 0) << "of " << arriving << " written voxels that the speck's motion takes to its voxel";
		if (draw == 0)
			expectAlikeOnGpu(w);
	}
	// The moved lattice may pass the speck's voxel by, but not in every draw.
	EXPECT_GT(reached, 0);
}

namespace {

// A plate one or two voxels of 1 mm thin (semi-axes of 6 to 9 mm along it, 0.55 to 1.1 mm across)
// turned any way in the lattice, holding a copy of itself at 0.6 of its size about the same centre;
// the copy turns by up to 15 degrees about an axis in the plate and shifts 0.6 to 1.2 mm across
// it, partly out of it, the plate stays.
MotionCase thinPlateNestCase(std::mt19937& rng)
{
	std::uniform_real_distribution<double> unit(-1.0, 1.0), zeroOne(0.0, 1.0);
	MotionCase c;
	c.layout = SolidLayout::Nested;
	const Eigen::Vector3d axes(6.0 + 3.0 * zeroOne(rng), 6.0 + 3.0 * zeroOne(rng), 0.55 + 0.55 * zeroOne(rng));
	const Eigen::Vector3d tilt(unit(rng), unit(rng), unit(rng));
	const double tiltDegrees = 90.0 * unit(rng);
	const Eigen::Matrix4d pose = turnAbout(Eigen::Vector3d::Zero(), tilt, tiltDegrees, Eigen::Vector3d::Zero());
	c.rest = {{axes, pose}, {0.6 * axes, pose}};
	const Eigen::Matrix3d frame = pose.topLeftCorner<3, 3>();
	const double along = M_PI * unit(rng);
	const Eigen::Vector3d axis = frame * Eigen::Vector3d(std::cos(along), std::sin(along), 0.0);
	const double degrees = 15.0 * unit(rng);
	const Eigen::Vector3d shift = frame * Eigen::Vector3d(0.3 * unit(rng), 0.3 * unit(rng), (zeroOne(rng) < 0.5 ? -1.0 : 1.0) * (0.6 + 0.6 * zeroOne(rng)));
	c.motions = {Eigen::Matrix4d::Identity(), turnAbout(Eigen::Vector3d::Zero(), axis, degrees, shift)};
	std::ostringstream text;
	text << "thin plate " << axes.transpose() << " turned " << tiltDegrees << " deg about (" << tilt.normalized().transpose() << "), its copy at 0.6 turned " << degrees
		 << " deg about (" << axis.transpose() << ") and shifted (" << shift.transpose() << ")";
	c.description = text.str();
	return c;
}

}

// A label map of a plate a voxel or two thin holding a copy of itself that moves partly out of it
// (thinPlateNestCase()), over seeded sizes and turns, on voxels of 1 mm: the place the copy left is
// a gap inside the plate, every point of it within a voxel of the plate's surface, which the
// plate's content flows into; the flow there follows the copy back, across the plate and out of
// it. The plate stays: every written voxel whose centre lies within its surface (by more than the
// field's tolerance) and clear of the moved copy (by more than half a voxel's diagonal) holds its
// label, none what lies about it, where the voxel nearest it at rest lies in the plate (a voxel
// of the written lattice may lie within the plate while the one nearest it at rest lies beyond).
// The GPU's field is the same, and so is what it writes.
TEST(StructureMotions, AThinPlateKeepsItsLabelWhereTheCopyItHeldMovedOut)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(272u);
	for (int draw = 0; draw < 4; ++draw)
	{
		const MotionCase c = thinPlateNestCase(rng);
		SCOPED_TRACE(::testing::Message() << "draw " << draw << ": " << c.description);
		MotionWarp w(c, 1.0);
		const auto written = w.written();
		ASSERT_TRUE(written);
		const ImageDescriptor& d = written->descriptor();
		const SharedImage& resting = w.resting();
		const ImageDescriptorWorld restingWorld = resting.descriptorWorld();
		int inside = 0, lost = 0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const Eigen::Vector3d p = w.grid.pixelToWorld(Eigen::Vector3d(x, y, z));
					if (c.moved(0).depth(p) <= 0.1 || c.moved(1).depth(p) >= -0.5 * std::sqrt(3.0))
						continue;
					// The plate stays: the voxel read there at rest, nearest p, holds its label or, where
					// the copy rested, the copy's.
					const std::optional<double> rest = nearestVoxelValue(resting, restingWorld, p);
					if (!rest || *rest < 0.5)
						continue;
					++inside;
					lost += static_cast<int>(written->mem()->element(d.index(x, y, z))) != 1;
				}
		EXPECT_EQ(lost, 0) << "of " << inside << " voxels within the plate and clear of its copy";
		if (draw == 0)
			expectAlikeOnGpu(w);
	}
}

namespace {

// Three structures nested in each other, held by their labels on voxels of 1.25 mm: an ellipsoid
// (semi-axes of 12 to 15, 9 to 11 and 9 to 11 mm), one at 0.6 of its size in it, and a small one
// (semi-axes of 1.5 to 2.5 mm) in that, half to three quarters of the way out to the middle one's
// surface in any direction. The small one turns by up to 20 degrees about its centre and shifts
// 2 to 4 mm any way, the others stay.
MotionCase nestedInnerLeavesCase(std::mt19937& rng)
{
	std::uniform_real_distribution<double> unit(-1.0, 1.0), zeroOne(0.0, 1.0);
	MotionCase c;
	c.layout = SolidLayout::Nested;
	const Eigen::Vector3d axes(12.0 + 3.0 * zeroOne(rng), 9.0 + 2.0 * zeroOne(rng), 9.0 + 2.0 * zeroOne(rng));
	const Eigen::Vector3d small(1.5 + zeroOne(rng), 1.5 + zeroOne(rng), 1.5 + zeroOne(rng));
	const Eigen::Vector3d direction = Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized();
	// Where the direction meets the middle one's surface, and part of the way out to it.
	const double out = 1.0 / (direction.cwiseQuotient(0.6 * axes)).norm();
	const Eigen::Vector3d centre = (0.5 + 0.25 * zeroOne(rng)) * out * direction;
	c.rest = {{axes, Eigen::Matrix4d::Identity()}, {0.6 * axes, Eigen::Matrix4d::Identity()}, {small, placedAt(centre)}};
	const Eigen::Vector3d axis(unit(rng), unit(rng), unit(rng));
	const double degrees = 20.0 * unit(rng);
	const Eigen::Vector3d shift = (2.0 + 2.0 * zeroOne(rng)) * Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized();
	c.motions = {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), turnAbout(centre, axis, degrees, shift)};
	std::ostringstream text;
	text << "nested " << axes.transpose() << ", inner " << small.transpose() << " at (" << centre.transpose() << ") turned " << degrees << " deg and shifted ("
		 << shift.transpose() << ")";
	c.description = text.str();
	return c;
}

}

// A label map of three nested structures whose innermost one moves (nestedInnerLeavesCase()), over
// seeded sizes, places and motions, on voxels of 1 mm: the place the innermost one left is a gap
// inside the middle one, which the middle one's content flows into, and whose ends the labels'
// coarse voxels leave open within half of one of theirs of the middle one's surface. Wherever the
// middle one's inside holds a written voxel (by more than the field's tolerance), clear of the
// moved innermost one (by more than half a voxel's diagonal), and the voxel nearest it at rest
// holds the middle one's label or the innermost one's, the outermost one's label is not written:
// its content lies about the middle one, not in it. The GPU's field is the same, and so is what
// it writes.
TEST(StructureMotions, ThePlaceANestedStructureLeftShowsNoneOfTheContentAboutItsHolder)
{
	TestSupport::glContext();
	ensureShaders();
	std::mt19937 rng(9120u);
	for (int draw = 0; draw < 4; ++draw)
	{
		const MotionCase c = nestedInnerLeavesCase(rng);
		SCOPED_TRACE(::testing::Message() << "draw " << draw << ": " << c.description);
		MotionWarp w(c, 1.0, Held::LabelsPulled);
		const auto written = w.written();
		ASSERT_TRUE(written);
		const ImageDescriptor& d = written->descriptor();
		const SharedImage& resting = w.resting();
		const ImageDescriptorWorld restingWorld = resting.descriptorWorld();
		// How far within the middle one's surface its labels leave its content's edge open: half the
		// diagonal of one of their voxels.
		const double labelsOpen = 0.5 * std::sqrt(3.0) * 1.25;
		int inside = 0, outer = 0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const Eigen::Vector3d p = w.grid.pixelToWorld(Eigen::Vector3d(x, y, z));
					if (c.moved(1).depth(p) <= labelsOpen || c.moved(2).depth(p) >= -0.5 * std::sqrt(3.0))
						continue;
					const std::optional<double> rest = nearestVoxelValue(resting, restingWorld, p);
					if (!rest || *rest < 1.5)
						continue;
					++inside;
					outer += static_cast<int>(written->mem()->element(d.index(x, y, z))) == 1;
				}
		EXPECT_EQ(outer, 0) << "of " << inside << " voxels within the middle structure and clear of the innermost one";
		if (draw == 0)
			expectAlikeOnGpu(w);
	}
}
