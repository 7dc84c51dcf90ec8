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
// - the deformable-mesh registration of a sphere of radius 6 onto one of radius 10 (another
//   tessellation), against that of two spheres of radius 10;
// - the linear image registration (affine, as the image-based structure registration runs it) of
//   a label image of 128^3 voxels turned by 15 degrees, against the same at 64^3, per voxel; and
//   of a smooth slab of 160x160x31 voxels, against the same at 160x160x32 (a size on each side of
//   where a pyramid level used to be dropped).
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
#include "host/registration/DemonsField.h"
#include "host/registration/ItkRegistration.h"
#include "host/registration/VolumeBasedMeshRegistrationAlgorithm.h"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <algorithm>
#include <cmath>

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
		VolumeBasedMeshRegistrationAlgorithm registration;
		registration.p_spacing = 0.2;
		registration.p_distCutoff = 2.0;
		registration.p_initMode = VolumeBasedMeshRegistrationAlgorithm::CentroidAlignment;
		registration.setFixed(*fixed);
		registration.setMoving(*moving);
		state.ResumeTiming();
		if (registration.initialize() != 0)
			state.SkipWithError("alignment failed");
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
			VolumeBasedMeshRegistrationAlgorithm registration;
			registration.p_spacing = 0.4;
			registration.p_distCutoff = 4.0;
			registration.p_initMode = VolumeBasedMeshRegistrationAlgorithm::CentroidAlignment;
			registration.setFixed(*fixed);
			registration.setMoving(*moving);
			state.ResumeTiming();
			if (registration.initialize() != 0)
				state.SkipWithError("alignment failed");
		}
}

// The search trees over the triangles of both fine ellipsoids.
void referenceFineSearchTrees(benchmark::State& state)
{
	const auto fixed = TestSupport::ellipsoid({20, 15, 12}, Eigen::Matrix4d::Identity(), 7);
	for (auto _ : state)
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
ItkRegistration::Volume placedVolume(const std::array<int, 3>& size, const Eigen::Matrix4d& pose, Value value)
{
	ItkRegistration::Volume v;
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
void timeLinear(benchmark::State& state, const ItkRegistration::Volume& fixed, const ItkRegistration::Volume& moving)
{
	for (auto _ : state)
	{
		std::array<double, 16> transform{};
		std::string error;
		if (!ItkRegistration::linearRegistration(fixed, moving, true, transform, error))
			state.SkipWithError(error.c_str());
		benchmark::DoNotOptimize(transform);
	}
	state.counters["voxels"] = static_cast<double>(fixed.values.size());
}

// The label image of n^3 voxels: an ellipsoid of semi-axes 0.35n, 0.25n and 0.2n and a ball of
// radius 0.12n off its centre; the moving one turned by 15 degrees about (1, 1, 0) and shifted.
void labelLinear(benchmark::State& state)
{
	const int n = static_cast<int>(state.range(0));
	const auto label = [n](const Eigen::Vector3d& p) {
		return p.cwiseQuotient(0.01 * n * Eigen::Vector3d(35, 25, 20)).squaredNorm() <= 1.0 || (p - 0.01 * n * Eigen::Vector3d(20, 15, 10)).norm() <= 0.12 * n ? 1.0 : 0.0;
	};
	const auto fixed = placedVolume({n, n, n}, Eigen::Matrix4d::Identity(), label);
	const auto moving = placedVolume({n, n, n}, turnedAboutOrigin({1, 1, 0}, 15.0, {1.5, -1, 0.5}), label);
	timeLinear(state, fixed, moving);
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
BENCHMARK(referenceSpheresOfOneSize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(spheresOfAnotherSize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(labelLinear)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(slabLinear)->Arg(32)->Arg(31)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
	Talvenor::Log::setStderrLevel(4);
	Talvenor::AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	BenchSupport::RatioReporter reporter;
	if (!BenchSupport::runBenchmarks(argc, argv, reporter))
		return 1;
	printRatio(reporter, "pointsAndPlanesCopy", "referenceCopiesAndApplication", 1.5);
	printRatio(reporter, "deformableMesh", "referenceBareDemons", 1.3);
	printRatio(reporter, "referenceBareDemons", "referenceItkDemons", 0.25);
	printRatio(reporter, "fineCollection", "referenceFineDemons", 1.3);
	printRatio(reporter, "alignmentOfFineMeshes", "referenceFineSearchTrees", 2.0);
	printRatio(reporter, "spheresOfAnotherSize", "referenceSpheresOfOneSize", 1.5);
	// Time per voxel of the larger label image against the smaller one's.
	const double perVoxel = reporter.time("labelLinear/128") / reporter.time("labelLinear/64") / 8.0;
	if (perVoxel > 0.0)
	{
		fmt::print("labelLinear/128 vs labelLinear/64, per voxel: {:.2f}x the reference time (goal <= 1.50x): {}\n", perVoxel, perVoxel <= 1.5 ? "met" : "NOT met");
		BenchSupport::reportGoal("labelLinear/128, time per voxel ratio", "labelLinear/64", perVoxel, BenchSupport::AtLeast::No, 1.5);
	}
	printRatio(reporter, "slabLinear/31", "slabLinear/32", 1.5);
	const double fine = reporter.time("fineCollection");
	BenchSupport::reportGoal("fineCollection, time", "none (time)", fine > 0.0 ? fine : NAN, BenchSupport::AtLeast::No, 10000.0, " ms");
	return 0;
}
