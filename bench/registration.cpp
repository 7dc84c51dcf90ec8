// The collection registration against the work it cannot avoid, measured in the same run:
// - a "Points + Planes" run making a registered copy of 24 structures with 100k-vertex meshes,
//   against two deep copies of the moving collection plus one application of the same
//   deformation to a copy (the working copy, the output, the deformation);
// - a deformable-mesh registration of one 20k-vertex pair, against the bare demons registration
//   of the same two distance volumes;
// - that bare demons registration (the host's own), against ITK's filters running the same
//   algorithm on the same volumes;
// - the default registration of three ellipsoids of 2,562 vertices, each turned by 10 degrees,
//   back onto the unturned ones (similarity alignment, distance volumes, demons, fits), against the
//   distance volumes and bare demons registrations of the three aligned pairs; and its time alone;
// - the alignment before the demons (initialize()) of two ellipsoids of 327,680 faces, against the
//   search trees over their triangles that it needs: its samples are capped whatever the
//   tessellation, so the trees' making is most of its time (the same alignment of two ellipsoids
//   of 5,120 faces is timed as well);
// - the alignment of the sample's vertebral body turned by 15 and by -60 degrees (its time alone);
// - the alignment of shapes that match themselves after turns, where it tries many starts: a cube
//   of 10 x 10 squares a face turned by 25 and by 35 degrees and a plate of 50 x 36 x 5 mm turned
//   by 70 degrees, against the search trees of the two fine ellipsoids above (goal: within 1.1
//   times what the alignment took before it tried those starts);
// - the deformable-mesh registration of a sphere of radius 6 onto one of radius 10 (another
//   tessellation), against that of two spheres of radius 10;
// - the linear image registration (affine, as the image-based structure registration runs it) of
//   a label image of 128^3 voxels turned by 15 degrees, against the same at 64^3, per voxel; and
//   of a smooth slab of 160x160x31 voxels, against the same at 160x160x32 (a size on each side of
//   where a pyramid level used to be dropped);
// - that linear image registration of a label image and of a smooth image at 32^3, 64^3 and 128^3,
//   each turned by 15 degrees and shifted, against ITK's standard rigid pipeline on the same pair
//   and as many threads (moments initialiser, versor rigid transform, regular-step gradient
//   descent, mean squares, three levels), the error of both measured alike: the farthest any
//   corner of the fixed image lands from where the true motion takes it. Goal: ours at most the
//   peer's time at 32^3, 64^3 and 128^3 on label maps and smooth images, with an error no larger
//   than the peer's; and a 64^3 label pair within 1 s on one core.
// --quick: only the image pairs, at 32^3 and 64^3, and the one-core run.
#include "registration_itk.h"
#include "support/Goals.h"
#include "support/RatioReporter.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "deformation/ApplyDeformation.h"
#include "plugin/RegistrationMethods.h"
#include "registration/ASCRegistration.h"
#include "registration/DeformableMesh.h"
#include "tests/support/AlignmentShapes.h"
#include "tests/support/Icosphere.h"
#include "tests/support/TestMeshes.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/processing/DistanceVolumeAlgorithm.h"
#include "host/processing/TriangleDistance.h"
#include "host/registration/CorrelationRegistration.h"
#include "host/registration/DemonsField.h"
#include "host/registration/ItkRegistration.h"
#include "host/registration/VolumeBasedMeshRegistrationAlgorithm.h"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include <sched.h>

using namespace Talvenor;

namespace {

struct Spine
{
	GenericASC fixed, moving;
	Spine()
	{
		for (int i = 0; i < 24; ++i)
		{
			const std::string id = "V" + std::to_string(i);
			const Eigen::Vector3d base(0, 0, 30.0 * i);
			const Eigen::Matrix3d r = Eigen::AngleAxisd(0.05 * (i % 5), Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
			const Eigen::Vector3d t(2.0 + 0.1 * i, -1.0, 0.5);
			auto f = std::make_unique<GenericAnatomicalStructure>(id);
			auto m = std::make_unique<GenericAnatomicalStructure>(id);
			for (const auto& [key, offset] : {std::pair{"a", Eigen::Vector3d(-10, 0, 0)}, std::pair{"b", Eigen::Vector3d(10, 0, 0)}, std::pair{"c", Eigen::Vector3d(0, 12, 3)}})
			{
				f->keypoints()[key] = base + offset;
				m->keypoints()[key] = r * offset + base + t;
			}
			f->planes()["top"] = Eigen::Vector4d(0, 0, 1, -(base.z() + 8));
			f->planes()["side"] = Eigen::Vector4d(1, 0, 0, -3);
			const Eigen::Vector3d nTop = r * Eigen::Vector3d::UnitZ();
			const Eigen::Vector3d nSide = r * Eigen::Vector3d::UnitX();
			m->planes()["top"] = Eigen::Vector4d(nTop.x(), nTop.y(), nTop.z(), -nTop.dot(r * Eigen::Vector3d(0, 0, 8) + base + t));
			m->planes()["side"] = Eigen::Vector4d(nSide.x(), nSide.y(), nSide.z(), -nSide.dot(r * Eigen::Vector3d(3, 0, 0) + base + t));
			m->meshes()["surface"] = TestSupport::sphere(base + t, 12.0, 250, 400);
			f->meshes()["surface"] = TestSupport::sphere(base, 12.0, 250, 400);
			fixed.addAnatomicalStructure(std::move(f));
			moving.addAnatomicalStructure(std::move(m));
		}
	}
};

Spine& spine()
{
	static Spine s;
	return s;
}

void pointsAndPlanesCopy(benchmark::State& state)
{
	Spine& s = spine();
	ASCRegistration r(s.fixed, s.moving);
	r.p_registrationMethod = ASCRegistration::PointsPlanes;
	r.p_registrationMode = ASCRegistration::CreateCopy;
	for (auto _ : state)
	{
		r.compute();
		if (r.status() != 0)
			state.SkipWithError("registration failed");
		auto out = r.takeOutput();
		benchmark::DoNotOptimize(out);
	}
}

void referenceCopiesAndApplication(benchmark::State& state)
{
	Spine& s = spine();
	ASCRegistration r(s.fixed, s.moving);
	r.p_registrationMethod = ASCRegistration::PointsPlanes;
	r.compute();
	const ASCDeformation deformation = *r.deformation;
	for (auto _ : state)
	{
		auto working = cloneCollection(s.moving);
		auto output = cloneCollection(s.moving);
		applyDeformation(s.moving, deformation, *output, true, false);
		benchmark::DoNotOptimize(working);
		benchmark::DoNotOptimize(output);
	}
}

std::unique_ptr<Mesh> ellipsoid(const Eigen::Vector3d& radii, const Eigen::Vector3d& centre)
{
	auto mesh = TestSupport::sphere(Eigen::Vector3d::Zero(), 1.0, 100, 200);
	mesh->beginUpdate();
	for (int i = 0; i < mesh->numberOfVertices(); ++i)
		mesh->setVertex(i, centre + radii.cwiseProduct(mesh->vertex(i)));
	mesh->endUpdate();
	return mesh;
}

struct MeshPair
{
	GenericASC fixedC, movingC;
	AnatomicalStructure* fixed;
	AnatomicalStructure* moving;
	MeshPair()
	{
		auto f = std::make_unique<GenericAnatomicalStructure>("A");
		auto m = std::make_unique<GenericAnatomicalStructure>("A");
		f->meshes()["surface"] = ellipsoid({24, 20, 16}, Eigen::Vector3d::Zero());
		m->meshes()["surface"] = ellipsoid({20, 20, 20}, Eigen::Vector3d(1, 0, 0));
		fixed = f.get();
		moving = m.get();
		fixedC.addAnatomicalStructure(std::move(f));
		movingC.addAnatomicalStructure(std::move(m));
	}
};

MeshPair& meshPair()
{
	static MeshPair p;
	return p;
}

void deformableMesh(benchmark::State& state)
{
	MeshPair& p = meshPair();
	const AnatomicalStructureRegistrations::DeformableMesh method;
	for (auto _ : state)
	{
		auto d = method.computeRegistration(*p.fixed, *p.moving, false, nullptr);
		if (!d)
			state.SkipWithError("registration failed");
		benchmark::DoNotOptimize(d);
	}
}

// The same grid, distances and cut-off the method uses for a pair of meshes, made once.
struct DemonsVolumes
{
	ItkRegistration::Grid grid;
	std::vector<std::vector<float>> volumes;

	DemonsVolumes()
		: DemonsVolumes(*meshPair().fixed->meshes()["surface"].value(), *meshPair().moving->meshes()["surface"].value())
	{
	}

	DemonsVolumes(const Mesh& fixed, const Mesh& moving)
	{
		const AnatomicalStructureRegistrations::DeformableMesh method;
		const double spacing = method.spacingFor(fixed, moving);
		const double cutoff = method.cutoffFor(spacing);
		const Geometry::AlignedBox box = fixed.bounds();
		const double pad = cutoff + 3.0 * spacing + 1.0;
		grid.spacing = spacing;
		Eigen::Vector3i size;
		for (int a = 0; a < 3; ++a)
		{
			size[a] = static_cast<int>(std::ceil((box.max()[a] - box.min()[a] + 2.0 * pad) / spacing)) + 1;
			grid.size[static_cast<std::size_t>(a)] = size[a];
			grid.origin[static_cast<std::size_t>(a)] = box.min()[a] - pad;
		}
		ImageDescriptor descriptor(PixelFloat, size);
		descriptor.setSpacing(Eigen::Vector3d::Constant(spacing), true);
		Eigen::Matrix4d gridToWorld = Eigen::Matrix4d::Identity();
		for (int a = 0; a < 3; ++a)
			gridToWorld(a, 3) = grid.origin[static_cast<std::size_t>(a)] + 0.5 * (size[a] - 1) * spacing;
		const DistanceVolumeAlgorithm distances(nullptr);
		for (const Mesh* mesh : {&moving, &fixed})
		{
			SharedImage image(descriptor, true);
			image.setMatrixToWorld(gridToWorld);
			distances.computeDistance(*mesh, image);
			const float* data = static_cast<const float*>(image.mem()->data());
			std::vector<float> v(data, data + descriptor.numberOfPixels());
			for (float& x : v)
				x = std::clamp(x, static_cast<float>(-cutoff), static_cast<float>(cutoff));
			volumes.push_back(std::move(v));
		}
	}
};

DemonsVolumes& demonsVolumes()
{
	static DemonsVolumes v;
	return v;
}

// One demons registration of the volumes per iteration, by `run`.
template <class Run>
void timeDemons(benchmark::State& state, Run run)
{
	DemonsVolumes& v = demonsVolumes();
	for (auto _ : state)
	{
		std::vector<float> field;
		std::string error;
		if (!run(v, field, error))
			state.SkipWithError(error.c_str());
		benchmark::DoNotOptimize(field);
	}
}

// The demons the method runs, alone.
void referenceBareDemons(benchmark::State& state)
{
	timeDemons(state, [](const DemonsVolumes& v, std::vector<float>& field, std::string& error) {
		return DemonsField::compute(v.grid, v.volumes[0], v.volumes[1], true, field, error);
	});
}

// ITK's multi-resolution diffeomorphic demons on the same volumes.
void referenceItkDemons(benchmark::State& state)
{
	timeDemons(state, [](const DemonsVolumes& v, std::vector<float>& field, std::string& error) {
		return ItkRegistration::demonsField(v.grid, v.volumes[0], v.volumes[1], true, field, error);
	});
}

// Three ellipsoids standing along z like the lumbar vertebrae of the sample; the moving ones each
// turned by 10 degrees about z through the middle one's centre.
struct FineSpine
{
	GenericASC fixed, moving;
	std::vector<std::unique_ptr<Mesh>> fixedMeshes;

	FineSpine()
	{
		Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
		turn.topLeftCorner<3, 3>() = Eigen::AngleAxisd(10.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		for (int i = 0; i < 3; ++i)
		{
			const std::string id = "L" + std::to_string(i + 1);
			Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
			frame(2, 3) = 60.0 - 30.0 * i;
			auto f = std::make_unique<GenericAnatomicalStructure>(id);
			auto m = std::make_unique<GenericAnatomicalStructure>(id);
			f->setMatrixToWorld(frame, false);
			m->setMatrixToWorld(turn * frame, false);
			f->meshes()["body"] = TestSupport::ellipsoid({20, 15, 12}, frame);
			m->meshes()["body"] = TestSupport::ellipsoid({20, 15, 12}, turn * frame);
			fixedMeshes.push_back(TestSupport::ellipsoid({20, 15, 12}, frame));
			fixed.addAnatomicalStructure(std::move(f));
			moving.addAnatomicalStructure(std::move(m));
		}
	}
};

FineSpine& fineSpine()
{
	static FineSpine s;
	return s;
}

void fineCollection(benchmark::State& state)
{
	FineSpine& s = fineSpine();
	for (auto _ : state)
	{
		ASCRegistration r(s.fixed, s.moving);
		r.compute();
		if (r.status() != 0)
			state.SkipWithError("registration failed");
		auto out = r.takeOutput();
		benchmark::DoNotOptimize(out);
	}
}

// The distance volumes and the demons of the three pairs once they are aligned (each moving body
// then lies on its fixed one): the work the registration cannot avoid.
void referenceFineDemons(benchmark::State& state)
{
	for (auto _ : state)
		for (const auto& mesh : fineSpine().fixedMeshes)
		{
			const DemonsVolumes v(*mesh, *mesh);
			std::vector<float> field;
			std::string error;
			if (!DemonsField::compute(v.grid, v.volumes[0], v.volumes[1], true, field, error))
				state.SkipWithError(error.c_str());
			benchmark::DoNotOptimize(field);
		}
}

// Aligns `moving` onto `fixed` from their centroids, timing only the alignment (the caller pauses
// the timing while it makes the moving mesh afresh, since an alignment may change it). A spacing
// of 0 keeps the registration's own sampling.
void timeAlignment(benchmark::State& state, const Mesh& fixed, Mesh& moving, double spacing = 0.0, double cutoff = 0.0)
{
	VolumeBasedMeshRegistrationAlgorithm registration;
	if (spacing > 0.0)
	{
		registration.p_spacing = spacing;
		registration.p_distCutoff = cutoff;
	}
	registration.p_initMode = VolumeBasedMeshRegistrationAlgorithm::CentroidAlignment;
	registration.setFixed(fixed);
	registration.setMoving(moving);
	state.ResumeTiming();
	if (registration.initialize() != 0)
		state.SkipWithError("alignment failed");
}

// The alignment of an ellipsoid turned by 10 degrees onto the unturned one, in icosphere
// subdivisions.
void alignEllipsoids(benchmark::State& state, int subdivisions)
{
	const Eigen::Matrix4d place = Eigen::Matrix4d::Identity();
	Eigen::Matrix4d turned = Eigen::Matrix4d::Identity();
	turned.topLeftCorner<3, 3>() = 1.05 * Eigen::AngleAxisd(10.0 * M_PI / 180.0, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
	const auto fixed = TestSupport::ellipsoid({20, 15, 12}, place, subdivisions);
	for (auto _ : state)
	{
		state.PauseTiming();
		auto moving = TestSupport::ellipsoid({20, 15, 12}, turned, subdivisions);
		timeAlignment(state, *fixed, *moving, 0.2, 2.0);
	}
}

void alignmentOfFineMeshes(benchmark::State& state)
{
	alignEllipsoids(state, 7);
}

void alignmentOfCoarseMeshes(benchmark::State& state)
{
	alignEllipsoids(state, 4);
}

// The alignment of the sample's vertebral body (an octahedron of 20, 15 and 12 mm, L2 at 30 mm)
// turned by 15 degrees about y and shifted, and by -60 degrees about x, onto the unturned one, as
// the deformable-mesh registration sets it up (a hundredth of the extent as spacing).
void alignmentOfSampleBodies(benchmark::State& state)
{
	const Eigen::Vector3d centre(0, 0, 30);
	Eigen::Matrix4d place = Eigen::Matrix4d::Identity();
	place.topRightCorner<3, 1>() = centre;
	const auto fixed = TestSupport::octahedron({20, 15, 12}, place);
	const auto turned = [&](const Eigen::Vector3d& axis, double degrees, const Eigen::Vector3d& shift) {
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis).toRotationMatrix();
		m.topRightCorner<3, 1>() = centre + shift - m.topLeftCorner<3, 3>() * centre;
		return Eigen::Matrix4d(m * place);
	};
	const Eigen::Matrix4d motions[] = {turned(Eigen::Vector3d::UnitY(), 15.0, {4, -3, 2}), turned(Eigen::Vector3d::UnitX(), -60.0, {1, -1, 1})};
	for (auto _ : state)
		for (const Eigen::Matrix4d& motion : motions)
		{
			state.PauseTiming();
			auto moving = TestSupport::octahedron({20, 15, 12}, motion);
			timeAlignment(state, *fixed, *moving, 0.4, 4.0);
		}
}

// A fine cube turned by 25 and by 35 degrees and a plate turned by 70 degrees about one oblique
// axis, and shifted, aligned onto the unturned ones.
void alignmentOfSymmetricShapes(benchmark::State& state)
{
	const Eigen::Vector3d centre(2, -1, 20), axis = Eigen::Vector3d(0.3, -0.5, 0.8).normalized();
	Eigen::Matrix4d place = Eigen::Matrix4d::Identity();
	place.topRightCorner<3, 1>() = centre;
	const auto turned = [&](double degrees) {
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis).toRotationMatrix();
		m.topRightCorner<3, 1>() = centre + Eigen::Vector3d(1.5, -2, 1) - m.topLeftCorner<3, 3>() * centre;
		return Eigen::Matrix4d(m * place);
	};
	const Eigen::Vector3d cube(10, 10, 10), plate(25, 18, 2.5);
	const std::pair<Eigen::Vector3d, double> cases[] = {{cube, 25.0}, {cube, 35.0}, {plate, 70.0}};
	for (auto _ : state)
		for (const auto& [halfSides, degrees] : cases)
		{
			state.PauseTiming();
			const auto fixed = TestSupport::box(halfSides, place, 10);
			auto moving = TestSupport::box(halfSides, turned(degrees), 10);
			timeAlignment(state, *fixed, *moving);
		}
}

// The search trees over the triangles of both fine ellipsoids, built side by side on the threads
// there are, as the alignment builds its two.
void referenceFineSearchTrees(benchmark::State& state)
{
	const auto fixed = TestSupport::ellipsoid({20, 15, 12}, Eigen::Matrix4d::Identity(), 7);
	for (auto _ : state)
#pragma omp parallel for schedule(static, 1)
		for (int copy = 0; copy < 2; ++copy)
		{
			const Processing::TriangleDistance tree(fixed->vertices(), fixed->faces());
			benchmark::DoNotOptimize(tree.size());
		}
}

// One structure holding a sphere about its origin, of `radius` in rings and segments.
std::unique_ptr<GenericAnatomicalStructure> sphereStructure(double radius, int rings, int segments)
{
	auto structure = std::make_unique<GenericAnatomicalStructure>("S");
	structure->meshes()["surface"] = TestSupport::sphere(Eigen::Vector3d::Zero(), radius, rings, segments);
	return structure;
}

void registerSpheres(benchmark::State& state, double movingRadius)
{
	const auto fixed = sphereStructure(10.0, 24, 48);
	auto moving = sphereStructure(movingRadius, 17, 31);
	const AnatomicalStructureRegistrations::DeformableMesh method;
	for (auto _ : state)
	{
		auto d = method.computeRegistration(*fixed, *moving, false, nullptr);
		if (!d)
			state.SkipWithError("registration failed");
		benchmark::DoNotOptimize(d);
	}
}

void spheresOfAnotherSize(benchmark::State& state)
{
	registerSpheres(state, 6.0);
}

void referenceSpheresOfOneSize(benchmark::State& state)
{
	registerSpheres(state, 10.0);
}

// A volume of 1 mm voxels of `size`, centred on the origin and then placed by `pose`, valued by
// `value` of the voxel's position relative to the volume's centre.
template <class Value>
CorrelationRegistration::Volume placedVolume(const std::array<int, 3>& size, const Eigen::Matrix4d& pose, Value value)
{
	CorrelationRegistration::Volume v;
	v.size = size;
	v.spacing = {1.0, 1.0, 1.0};
	const Eigen::Vector3d first = -0.5 * Eigen::Vector3d(size[0] - 1, size[1] - 1, size[2] - 1);
	const Eigen::Vector3d origin = pose.topLeftCorner<3, 3>() * first + pose.topRightCorner<3, 1>();
	for (int a = 0; a < 3; ++a)
	{
		v.origin[static_cast<std::size_t>(a)] = origin[a];
		for (int b = 0; b < 3; ++b)
			v.direction[static_cast<std::size_t>(3 * a + b)] = pose(a, b);
	}
	v.values.reserve(static_cast<std::size_t>(size[0]) * static_cast<std::size_t>(size[1]) * static_cast<std::size_t>(size[2]));
	for (int z = 0; z < size[2]; ++z)
		for (int y = 0; y < size[1]; ++y)
			for (int x = 0; x < size[0]; ++x)
				v.values.push_back(static_cast<float>(value(first + Eigen::Vector3d(x, y, z))));
	return v;
}

Eigen::Matrix4d turnedAboutOrigin(const Eigen::Vector3d& axis, double degrees, const Eigen::Vector3d& shift)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
	m.topRightCorner<3, 1>() = shift;
	return m;
}

// One affine linear registration of the moving volume onto the fixed one per iteration; the
// counter "voxels" carries the fixed volume's voxel count.
void timeLinear(benchmark::State& state, const CorrelationRegistration::Volume& fixed, const CorrelationRegistration::Volume& moving)
{
	for (auto _ : state)
	{
		std::array<double, 16> transform{};
		std::string error;
		if (!CorrelationRegistration::linearRegistration(fixed, moving, true, transform, error))
			state.SkipWithError(error.c_str());
		benchmark::DoNotOptimize(transform);
	}
	state.counters["voxels"] = static_cast<double>(fixed.values.size());
}

// A fixed volume, a moving one, and the true map from fixed to moving world points.
struct VolumePair
{
	CorrelationRegistration::Volume fixed, moving;
	Eigen::Matrix4d truth;
};

enum class Content
{
	Label,
	Smooth
};

// Of n^3 voxels, the moving one turned by 15 degrees about (1, 1, 0) and shifted. The label image:
// an ellipsoid of semi-axes 0.35n, 0.25n and 0.2n and a ball of radius 0.12n off its centre. The
// smooth image: three Gaussian blobs of different sizes and heights, none centred, that fade out
// before the border.
VolumePair volumePair(Content content, int n)
{
	const Eigen::Matrix4d pose = turnedAboutOrigin({1, 1, 0}, 15.0, {1.5, -1, 0.5});
	const auto label = [n](const Eigen::Vector3d& p) {
		return p.cwiseQuotient(0.01 * n * Eigen::Vector3d(35, 25, 20)).squaredNorm() <= 1.0 || (p - 0.01 * n * Eigen::Vector3d(20, 15, 10)).norm() <= 0.12 * n ? 1.0 : 0.0;
	};
	const auto smooth = [n](const Eigen::Vector3d& p) {
		const Eigen::Vector3d q = p / n;
		return std::exp(-(q - Eigen::Vector3d(0.05, -0.03, 0.02)).cwiseQuotient(Eigen::Vector3d(0.2, 0.14, 0.11)).squaredNorm()) +
			   0.6 * std::exp(-(q - Eigen::Vector3d(0.2, 0.15, 0.1)).squaredNorm() / 0.01) + 0.4 * std::exp(-(q - Eigen::Vector3d(-0.18, 0.1, -0.12)).squaredNorm() / 0.0064);
	};
	VolumePair pair;
	pair.truth = pose;
	if (content == Content::Label)
	{
		pair.fixed = placedVolume({n, n, n}, Eigen::Matrix4d::Identity(), label);
		pair.moving = placedVolume({n, n, n}, pose, label);
	}
	else
	{
		pair.fixed = placedVolume({n, n, n}, Eigen::Matrix4d::Identity(), smooth);
		pair.moving = placedVolume({n, n, n}, pose, smooth);
	}
	return pair;
}

// The farthest any corner of the fixed volume lands, by the found map, from where the true map
// takes it, in mm.
double cornerError(const VolumePair& pair, const std::array<double, 16>& found)
{
	Eigen::Matrix4d map;
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
			map(r, c) = found[static_cast<std::size_t>(4 * r + c)];
	const auto& v = pair.fixed;
	double worst = 0.0;
	for (int k = 0; k < 8; ++k)
	{
		Eigen::Vector3d index, origin;
		Eigen::Matrix3d direction;
		for (int a = 0; a < 3; ++a)
		{
			index[a] = k >> a & 1 ? (v.size[static_cast<std::size_t>(a)] - 1) * v.spacing[static_cast<std::size_t>(a)] : 0.0;
			origin[a] = v.origin[static_cast<std::size_t>(a)];
			for (int b = 0; b < 3; ++b)
				direction(a, b) = v.direction[static_cast<std::size_t>(3 * a + b)];
		}
		const Eigen::Vector3d corner = origin + direction * index;
		worst = std::max(worst, (map * corner.homogeneous() - pair.truth * corner.homogeneous()).norm());
	}
	return worst;
}

// The errors of the last run of each image-pair benchmark, by its name ("labelLinear/64").
std::map<std::string, double> pairErrors;

// The number of processors this process may run on: ITK's default is the machine's, which a
// pinned run (taskset) does not have.
int usableProcessors()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(CPU_COUNT(&set), 1) : 1;
}

// One registration of the pair per iteration, ours (the affine linear registration) or ITK's rigid
// pipeline on ITK's default threads; its error lands in pairErrors.
void timePair(benchmark::State& state, const std::string& name, Content content, bool itk)
{
	const int n = static_cast<int>(state.range(0));
	const VolumePair pair = volumePair(content, n);
	std::array<double, 16> transform{};
	for (auto _ : state)
	{
		std::string error;
		const bool ok = itk ? BenchItk::rigidRegistration(pair.fixed, pair.moving, BenchItk::defaultThreads(), transform, error)
							: CorrelationRegistration::linearRegistration(pair.fixed, pair.moving, true, transform, error);
		if (!ok)
		{
			state.SkipWithError(error.c_str());
			return;
		}
		benchmark::DoNotOptimize(transform);
	}
	const double error = cornerError(pair, transform);
	pairErrors[name + "/" + std::to_string(n)] = error;
	state.counters["error_mm"] = error;
}

// Keeps every thread of the process, and those it starts, on the first of its processors, with
// ITK's default of one thread, while it lives.
class OneCore
{
public:
	OneCore()
	{
		sched_getaffinity(0, sizeof m_all, &m_all);
		CPU_ZERO(&m_one);
		for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
			if (CPU_ISSET(cpu, &m_all))
			{
				CPU_SET(cpu, &m_one);
				break;
			}
		m_threads = BenchItk::defaultThreads();
		BenchItk::setDefaultThreads(1);
		pinAll(m_one);
	}
	~OneCore()
	{
		pinAll(m_all);
		BenchItk::setDefaultThreads(m_threads);
	}
	OneCore(const OneCore&) = delete;
	OneCore& operator=(const OneCore&) = delete;

private:
	static void pinAll(const cpu_set_t& set)
	{
		for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
			sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof set, &set);
	}

	cpu_set_t m_all, m_one;
	int m_threads = 1;
};

void labelLinearOneCore(benchmark::State& state)
{
	const OneCore pinned;
	timePair(state, "labelLinearOneCore", Content::Label, false);
}

// A smooth image of 160x160xslices voxels; the moving one turned by 3 degrees about z and shifted.
void slabLinear(benchmark::State& state)
{
	const int slices = static_cast<int>(state.range(0));
	const auto smooth = [](const Eigen::Vector3d& p) {
		return std::exp(-(p - Eigen::Vector3d(10, -5, 2)).squaredNorm() / 800.0) + 0.4 * std::sin(0.11 * p.x() + 0.05 * p.z()) * std::cos(0.09 * p.y());
	};
	const auto fixed = placedVolume({160, 160, slices}, Eigen::Matrix4d::Identity(), smooth);
	const auto moving = placedVolume({160, 160, slices}, turnedAboutOrigin(Eigen::Vector3d::UnitZ(), 3.0, {1.5, -1, 0.5}), smooth);
	timeLinear(state, fixed, moving);
}

void printRatio(const BenchSupport::RatioReporter& reporter, const std::string& what, const std::string& reference, double goal)
{
	const double main = reporter.time(what);
	const double ref = reporter.time(reference);
	if (!(main > 0.0) || !(ref > 0.0))
		return;
	const double ratio = main / ref;
	fmt::print("{} vs {}: {:.2f}x the reference time (goal <= {:.2f}x): {}\n", what, reference, ratio, goal, ratio <= goal ? "met" : "NOT met");
	BenchSupport::reportGoal(what + ", time ratio", reference, ratio, BenchSupport::AtLeast::No, goal);
}

}

BENCHMARK(referenceCopiesAndApplication)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(pointsAndPlanesCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(referenceItkDemons)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(referenceBareDemons)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(deformableMesh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(referenceFineDemons)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(fineCollection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(alignmentOfCoarseMeshes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(alignmentOfSampleBodies)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(referenceFineSearchTrees)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(alignmentOfFineMeshes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(alignmentOfSymmetricShapes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(referenceSpheresOfOneSize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(spheresOfAnotherSize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(slabLinear)->Arg(32)->Arg(31)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
	Talvenor::Log::setStderrLevel(4);
	Talvenor::AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	std::vector<char*> args;
	bool quick = false;
	for (int i = 0; i < argc; ++i)
		if (std::strcmp(argv[i], "--quick") == 0)
			quick = true;
		else
			args.push_back(argv[i]);
	std::string filter = "--benchmark_filter=^(label|smooth)Linear";
	if (quick)
		args.push_back(filter.data());
	int count = static_cast<int>(args.size());

	// Ours and ITK's on the same threads: as many as the processors the run may use.
	BenchItk::setDefaultThreads(usableProcessors());
	std::printf("ITK's default threads: %d\n", BenchItk::defaultThreads());
	const std::vector<int> sides = quick ? std::vector<int>{32, 64} : std::vector<int>{32, 64, 128};
	const std::pair<const char*, Content> contents[] = {{"label", Content::Label}, {"smooth", Content::Smooth}};
	for (const auto& [kind, content] : contents)
		for (const bool itk : {true, false})
		{
			const std::string name = std::string(kind) + (itk ? "LinearItkRigid" : "Linear");
			auto* b = benchmark::RegisterBenchmark(name.c_str(), [name, content = content, itk](benchmark::State& state) { timePair(state, name, content, itk); });
			for (int n : sides)
				b->Arg(n);
			b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
		}
	benchmark::RegisterBenchmark("labelLinearOneCore", labelLinearOneCore)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

	BenchSupport::RatioReporter reporter;
	if (!BenchSupport::runBenchmarks(count, args.data(), reporter))
		return 1;
	printRatio(reporter, "pointsAndPlanesCopy", "referenceCopiesAndApplication", 1.5);
	printRatio(reporter, "deformableMesh", "referenceBareDemons", 1.3);
	printRatio(reporter, "referenceBareDemons", "referenceItkDemons", 0.25);
	printRatio(reporter, "fineCollection", "referenceFineDemons", 1.3);
	printRatio(reporter, "alignmentOfFineMeshes", "referenceFineSearchTrees", 2.0);
	// Before the alignment tried the starts a shape that matches itself needs, the three took 0.19
	// of the reference's time; the goal is within 1.1 times that.
	printRatio(reporter, "alignmentOfSymmetricShapes", "referenceFineSearchTrees", 0.21);
	printRatio(reporter, "spheresOfAnotherSize", "referenceSpheresOfOneSize", 1.5);
	// Time per voxel of the larger label image against the smaller one's.
	const double perVoxel = reporter.time("labelLinear/128") / reporter.time("labelLinear/64") / 8.0;
	if (perVoxel > 0.0)
	{
		fmt::print("labelLinear/128 vs labelLinear/64, per voxel: {:.2f}x the reference time (goal <= 1.50x): {}\n", perVoxel, perVoxel <= 1.5 ? "met" : "NOT met");
		BenchSupport::reportGoal("labelLinear/128, time per voxel ratio", "labelLinear/64", perVoxel, BenchSupport::AtLeast::No, 1.5);
	}
	printRatio(reporter, "slabLinear/31", "slabLinear/32", 1.5);
	if (!quick)
	{
		const double fine = reporter.time("fineCollection");
		BenchSupport::reportGoal("fineCollection, time", "none (time)", fine > 0.0 ? fine : NAN, BenchSupport::AtLeast::No, 10000.0, " ms");
	}
	const std::string peer = "ITK rigid pipeline (moments, versor, mean squares, 3 levels)";
	for (const auto& [kind, content] : contents)
		for (int n : sides)
		{
			const std::string ours = std::string(kind) + "Linear/" + std::to_string(n), theirs = std::string(kind) + "LinearItkRigid/" + std::to_string(n);
			const double ratio = reporter.time(ours) / reporter.time(theirs);
			const auto error = [&](const std::string& name) { return pairErrors.count(name) ? pairErrors[name] : NAN; };
			fmt::print("{} vs {}: {:.2f}x the peer's time (goal <= 1.00x); error {:.4f} mm against the peer's {:.4f} mm\n", ours, theirs, ratio, error(ours), error(theirs));
			BenchSupport::reportGoal(ours + ", time ratio", peer, ratio, BenchSupport::AtLeast::No, 1.0);
			BenchSupport::reportGoal(ours + ", error", peer, error(ours), BenchSupport::AtLeast::No, error(theirs), " mm");
		}
	const double oneCore = reporter.time("labelLinearOneCore/64");
	BenchSupport::reportGoal("labelLinear/64 on one core, time", "none (time)", oneCore, BenchSupport::AtLeast::No, 1000.0, " ms");
	return 0;
}
