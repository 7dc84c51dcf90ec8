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

#include <algorithm>
#include <cmath>
#include <exception>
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

// Points spread over a surface, each standing for its share of the area: every triangle is cut
// into k x k equal triangles, k from the triangle's area, and gives their centres. The vertices
// alone would not do: a coarse mesh (an octahedron) has too few of them to hold its faces in place.
struct SurfaceSamples
{
	std::vector<Eigen::Vector3d> points;
	std::vector<double> weights;
};

SurfaceSamples sampleSurface(const std::vector<Eigen::Vector3d>& vertices, const std::vector<Eigen::Vector3i>& faces)
{
	constexpr double wanted = 5000.0;
	const int n = static_cast<int>(vertices.size());
	const auto valid = [n](const Eigen::Vector3i& f) { return (f.array() >= 0).all() && (f.array() < n).all(); };
	const auto area = [&vertices](const Eigen::Vector3i& f) {
		const Eigen::Vector3d& a = vertices[static_cast<std::size_t>(f[0])];
		return 0.5 * (vertices[static_cast<std::size_t>(f[1])] - a).cross(vertices[static_cast<std::size_t>(f[2])] - a).norm();
	};
	double total = 0.0;
	for (const Eigen::Vector3i& f : faces)
		if (valid(f))
			total += area(f);
	SurfaceSamples out;
	if (!(total > 0.0) || !std::isfinite(total))
		return out;
	// The area of one small triangle, so that the whole surface gives about `wanted` of them.
	const double share = total / wanted;
	for (const Eigen::Vector3i& f : faces)
	{
		if (!valid(f))
			continue;
		const double a = area(f);
		if (!(a > 0.0))
			continue;
		const int k = std::clamp(static_cast<int>(std::lround(std::sqrt(a / share))), 1, 32);
		const Eigen::Vector3d& corner = vertices[static_cast<std::size_t>(f[0])];
		const Eigen::Vector3d u = (vertices[static_cast<std::size_t>(f[1])] - corner) / k;
		const Eigen::Vector3d v = (vertices[static_cast<std::size_t>(f[2])] - corner) / k;
		const double weight = a / (k * k);
		for (int i = 0; i < k; ++i)
			for (int j = 0; i + j < k; ++j)
			{
				out.points.push_back(corner + (i + 1.0 / 3.0) * u + (j + 1.0 / 3.0) * v);
				out.weights.push_back(weight);
				if (i + j + 2 <= k)
				{
					out.points.push_back(corner + (i + 2.0 / 3.0) * u + (j + 2.0 / 3.0) * v);
					out.weights.push_back(weight);
				}
			}
	}
	return out;
}

// The rigid motion (world to world) that brings the moving samples onto the fixed triangles, from
// `start`: Gauss-Newton on the area-weighted sum of squared distances from the samples to the
// fixed surface. Each step linearises every sample's distance along the direction from its
// nearest fixed point (the fixed triangle's normal where it lies on the surface), solves for a
// small turn about the samples' centre and a shift, and is halved until the sum goes down, so the
// sum never grows and the steps end where it stops falling. Turns the surfaces do not determine
// (a sphere about its centre, an ellipsoid of revolution about its axis) are left as they are.
Eigen::Matrix4d alignRigidly(const Processing::TriangleDistance& fixed, const SurfaceSamples& samples, const Eigen::Matrix4d& start)
{
	using Vector6d = Eigen::Matrix<double, 6, 1>;
	using Matrix6d = Eigen::Matrix<double, 6, 6>;
	const std::size_t n = samples.points.size();
	std::vector<int> hints(n, -1);
	std::vector<Eigen::Vector3d> at(n), normals(n);
	std::vector<double> distances(n);
	// Places the samples by `pose` and measures them; the weighted sum of squared distances.
	const auto measure = [&](const Eigen::Matrix4d& pose) {
		double sum = 0.0;
		for (std::size_t i = 0; i < n; ++i)
		{
			at[i] = apply(pose, samples.points[i]);
			const Processing::TriangleDistance::Nearest nearest = fixed.nearest(at[i], hints[i]);
			const Eigen::Vector3d away = at[i] - nearest.point;
			distances[i] = std::sqrt(nearest.squaredDistance);
			normals[i] = distances[i] > 1e-12 * (1.0 + at[i].norm()) ? Eigen::Vector3d(away / distances[i]) : nearest.normal;
			sum += samples.weights[i] * nearest.squaredDistance;
		}
		return sum;
	};

	Eigen::Matrix4d pose = start;
	double energy = measure(pose);
	if (!std::isfinite(energy))
		return start;
	for (int iteration = 0; iteration < 100 && energy > 0.0; ++iteration)
	{
		double weightSum = 0.0;
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
		for (std::size_t i = 0; i < n; ++i)
		{
			weightSum += samples.weights[i];
			centre += samples.weights[i] * at[i];
		}
		centre /= weightSum;
		double spread = 0.0, reach = 0.0;
		for (std::size_t i = 0; i < n; ++i)
		{
			spread += samples.weights[i] * (at[i] - centre).squaredNorm();
			reach = std::max(reach, (at[i] - centre).norm());
		}
		// Turns are solved for in units of the surface's radius, so that both halves of the system
		// weigh alike.
		const double radius = std::sqrt(spread / weightSum);
		if (!(radius > 0.0))
			break;
		Matrix6d h = Matrix6d::Zero();
		Vector6d g = Vector6d::Zero();
		for (std::size_t i = 0; i < n; ++i)
		{
			Vector6d j;
			j << (at[i] - centre).cross(normals[i]) / radius, normals[i];
			h.selfadjointView<Eigen::Lower>().rankUpdate(j, samples.weights[i]);
			g += samples.weights[i] * distances[i] * j;
		}
		const Eigen::SelfAdjointEigenSolver<Matrix6d> eigen(h.selfadjointView<Eigen::Lower>());
		const double largest = eigen.eigenvalues().maxCoeff();
		if (!(largest > 0.0))
			break;
		Vector6d step = Vector6d::Zero();
		for (int k = 0; k < 6; ++k)
			if (eigen.eigenvalues()[k] > 1e-9 * largest)
				step -= eigen.eigenvectors().col(k) * (eigen.eigenvectors().col(k).dot(g) / eigen.eigenvalues()[k]);
		const Eigen::Vector3d turn = step.head<3>() / radius;
		const Eigen::Vector3d shift = step.tail<3>();
		bool lower = false;
		double length = 1.0;
		for (int halving = 0; halving < 30; ++halving)
		{
			Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
			const double angle = length * turn.norm();
			if (angle > 0.0)
				motion.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, turn.normalized()).toRotationMatrix();
			motion.topRightCorner<3, 1>() = centre + length * shift - motion.topLeftCorner<3, 3>() * centre;
			const Eigen::Matrix4d trial = motion * pose;
			const double trialEnergy = measure(trial);
			if (trialEnergy <= energy)
			{
				pose = trial;
				energy = trialEnergy;
				lower = true;
				break;
			}
			length *= 0.5;
		}
		if (!lower)
			break;
		// Stop once no sample moves by more than a millionth of the surface's radius.
		if (length * (shift.norm() + turn.norm() * reach) < 1e-6 * radius)
			break;
	}
	return pose;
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
	if (mode == CentroidAlignment)
	{
		m_alignment.topRightCorner<3, 1>() = centroid(fixedPoints) - centroid(movingPoints);
		const Processing::TriangleDistance fixedSurface(fixedPoints, m_fixed->faces());
		const SurfaceSamples samples = sampleSurface(movingPoints, m_moving->faces());
		if (fixedSurface.size() > 0 && !samples.points.empty())
			m_alignment = alignRigidly(fixedSurface, samples, m_alignment);
		if (!m_alignment.allFinite())
			return refuse("The rigid alignment of the meshes failed");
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
	lo.array() -= pad;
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
			if (!image.mem() || !distances.computeDistance(*mesh, image))
			{
				Log::error(kVolumeBasedMeshRegistrationAlgorithmCategory, "The distance volume of a mesh could not be computed");
				return;
			}
			const float* source = static_cast<const float*>(image.mem()->data());
			std::vector<float> volume(n);
			for (std::size_t i = 0; i < n; ++i)
				volume[i] = std::clamp(source[i], static_cast<float>(-cutoff), static_cast<float>(cutoff));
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
	const auto carry = [&](const Eigen::Vector3d& world) -> Eigen::Vector3d {
		const Eigen::Vector3d p = apply(m_alignment, world);
		return p + sampleField(grid, field, p);
	};
	{
		const Eigen::Matrix4d toWorld = m_moving->matrixToWorld();
		const Eigen::Matrix4d fromWorld = toWorld.inverse();
		std::vector<Eigen::Vector3d> moved;
		for (const Eigen::Vector3d& p : worldVertices(*m_moving))
		{
			const Eigen::Vector3d q = carry(p);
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

}
