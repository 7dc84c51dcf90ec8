#include "host/image/DeformedSampling.h"

#include "host/image/Deformation.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace Talvenor {

std::optional<double> sampleImage(const SharedImage& image, const Eigen::Vector3d& world, int channel)
{
	const auto mem = image.sharedMem();
	if (!mem)
		return std::nullopt;
	const ImageDescriptor& d = mem->descriptor();
	if (channel < 0 || channel >= d.channels)
		return std::nullopt;
	const Eigen::Vector3d pixel = image.descriptorWorld().worldToPixel(world);
	const int size[3] = {d.width, d.height, std::max(d.slices, 1)};
	int lower[3], upper[3];
	double fraction[3];
	for (int a = 0; a < 3; ++a)
	{
		const double x = pixel[a];
		// A flat axis (one pixel) accepts only its own plane, within rounding.
		if (!(x >= -1e-9 && x <= size[a] - 1 + 1e-9))
			return std::nullopt;
		lower[a] = std::min(static_cast<int>(std::floor(std::max(x, 0.0))), size[a] - 1);
		upper[a] = std::min(lower[a] + 1, size[a] - 1);
		fraction[a] = std::clamp(x - lower[a], 0.0, 1.0);
	}
	double value = 0.0;
	for (int corner = 0; corner < 8; ++corner)
	{
		double weight = 1.0;
		int index[3];
		for (int a = 0; a < 3; ++a)
		{
			const bool high = (corner >> a) & 1;
			index[a] = high ? upper[a] : lower[a];
			weight *= high ? fraction[a] : 1.0 - fraction[a];
		}
		if (weight != 0.0)
			value += weight * mem->element(d.index(index[0], index[1], index[2], channel));
	}
	return d.storedToValue(value);
}

std::optional<double> sampleDeformed(const SharedImageSet& set, const Eigen::Vector3d& world, int image, int channel)
{
	const SharedImage* target = set.get(image);
	if (!target)
		return std::nullopt;
	const auto deformation = set.deformation();
	const Eigen::Vector3d displaced = deformation ? Eigen::Vector3d(world + deformation->displacement(world)) : world;
	return sampleImage(*target, displaced, channel);
}

namespace {

// Displacements smaller than this, in voxels of the image, move nothing.
constexpr double kUnmoved = 1e-6;

// The set's deformation made ready for many points: a dense field is read once and placed once,
// instead of once per point.
class Displacer
{
public:
	// Nothing when the deformation is a dense field whose values cannot be had or are not three
	// float channels.
	static std::optional<Displacer> of(const SharedImageSet& set)
	{
		Displacer displacer;
		displacer.m_deformation = set.deformation();
		displacer.m_dense = dynamic_cast<const GlDenseDeformation*>(displacer.m_deformation.get());
		if (!displacer.m_dense)
			return displacer;
		const SharedImage& values = displacer.m_dense->displacementField();
		displacer.m_field = values.sharedMem();
		if (!displacer.m_field && values.hasGl())
			return std::nullopt;
		if (displacer.m_field && (displacer.m_field->descriptor().pixelType != PixelFloat || displacer.m_field->descriptor().channels != 3))
			return std::nullopt;
		if (displacer.m_field)
			displacer.m_worldToField = ImageDescriptorWorld(displacer.m_field->descriptor(), values.matrixToWorld()).worldToPixelMatrix();
		return displacer;
	}

	Eigen::Vector3d operator()(const Eigen::Vector3d& p) const
	{
		if (!m_deformation)
			return Eigen::Vector3d::Zero();
		if (!m_dense)
			return m_deformation->displacement(p);
		if (!m_field)
			return Eigen::Vector3d::Zero();
		return GlDenseDeformation::displacementAtPixel(*m_field, (m_worldToField * p.homogeneous()).head<3>());
	}

	const std::shared_ptr<Deformation>& deformation() const { return m_deformation; }
	// The field's values when the deformation is a dense field with memory; null otherwise.
	const MemImage* fieldValues() const { return m_field.get(); }
	bool isDense() const { return m_dense != nullptr; }

private:
	std::shared_ptr<Deformation> m_deformation;
	const GlDenseDeformation* m_dense = nullptr;
	std::shared_ptr<MemImage> m_field;
	Eigen::Matrix4d m_worldToField = Eigen::Matrix4d::Identity();
};

bool withinVoxels(const Eigen::Vector3d& q, const int size[3])
{
	for (int a = 0; a < 3; ++a)
		if (!(q[a] >= -0.5 && q[a] <= size[a] - 0.5))
			return false;
	return true;
}

}

std::shared_ptr<MemImage> resampleDeformed(const SharedImageSet& set, int index, Resampling resampling, const ImageDescriptorWorld& grid, bool* moved)
{
	if (moved)
		*moved = false;
	const SharedImage* image = set.get(index);
	if (!image)
		return nullptr;
	const std::shared_ptr<MemImage> source = image->sharedMem();
	if (!source)
		return nullptr;
	const std::optional<Displacer> displace = Displacer::of(set);
	if (!displace)
		return nullptr;

	const ImageDescriptor& d = source->descriptor();
	ImageDescriptor out = grid.descriptor();
	out.pixelType = d.pixelType;
	out.channels = d.channels;
	out.shift = d.shift;
	out.scale = d.scale;
	if (!out.isValid() || !grid.matrixToWorld().allFinite())
		return nullptr;
	std::shared_ptr<MemImage> result = MemImage::create(out);
	if (!result)
		return nullptr;
	const ImageDescriptorWorld placed = image->descriptorWorld();
	const Eigen::Matrix4d outToWorld = ImageDescriptorWorld(out, grid.matrixToWorld()).pixelToWorldMatrix();
	const Eigen::Matrix4d worldToVoxel = placed.worldToPixelMatrix();
	const Eigen::Matrix3d displacementToVoxels = worldToVoxel.topLeftCorner<3, 3>();
	const int size[3] = {d.width, d.height, std::max(d.slices, 1)};
	const int outSize[3] = {out.width, out.height, std::max(out.slices, 1)};
	const std::size_t voxelBytes = d.elementSize() * static_cast<std::size_t>(d.channels);
	const auto* from = static_cast<const unsigned char*>(source->data());
	auto* to = static_cast<unsigned char*>(result->data());
	bool anyMoved = false;
	for (int z = 0; z < outSize[2]; ++z)
		for (int y = 0; y < outSize[1]; ++y)
			for (int x = 0; x < outSize[0]; ++x)
			{
				const Eigen::Vector3d p = (outToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
				const Eigen::Vector3d u = (*displace)(p);
				const Eigen::Vector3d q = (worldToVoxel * (p + u).homogeneous()).head<3>();
				anyMoved = anyMoved || (displacementToVoxels * u).cwiseAbs().maxCoeff() > kUnmoved;
				if (!withinVoxels(q, size))
					continue;
				const std::int64_t target = out.index(x, y, z);
				if (resampling == Resampling::Nearest)
				{
					int nearest[3];
					for (int a = 0; a < 3; ++a)
						nearest[a] = std::clamp(static_cast<int>(std::floor(q[a] + 0.5)), 0, size[a] - 1);
					std::memcpy(to + static_cast<std::size_t>(target) * d.elementSize(), from + static_cast<std::size_t>(d.index(nearest[0], nearest[1], nearest[2])) * d.elementSize(),
						voxelBytes);
					continue;
				}
				int lower[3], upper[3];
				double fraction[3];
				for (int a = 0; a < 3; ++a)
				{
					const double c = std::clamp(q[a], 0.0, static_cast<double>(size[a] - 1));
					lower[a] = std::min(static_cast<int>(std::floor(c)), size[a] - 1);
					upper[a] = std::min(lower[a] + 1, size[a] - 1);
					fraction[a] = c - lower[a];
				}
				for (int channel = 0; channel < d.channels; ++channel)
				{
					double value = 0.0;
					for (int corner = 0; corner < 8; ++corner)
					{
						double weight = 1.0;
						int at[3];
						for (int a = 0; a < 3; ++a)
						{
							const bool high = (corner >> a) & 1;
							at[a] = high ? upper[a] : lower[a];
							weight *= high ? fraction[a] : 1.0 - fraction[a];
						}
						if (weight != 0.0)
							value += weight * source->element(d.index(at[0], at[1], at[2], channel));
					}
					result->setElement(target + channel, value);
				}
			}
	if (moved)
		*moved = anyMoved;
	return result;
}

std::shared_ptr<MemImage> resampleDeformed(const SharedImageSet& set, int index, Resampling resampling, bool* moved)
{
	if (moved)
		*moved = false;
	const SharedImage* image = set.get(index);
	if (!image)
		return nullptr;
	const std::shared_ptr<MemImage> source = image->sharedMem();
	if (!source)
		return nullptr;
	if (!set.deformation())
		return source->clone();
	return resampleDeformed(set, index, resampling, ImageDescriptorWorld(source->descriptor(), image->matrixToWorld()), moved);
}

std::optional<ImageDescriptorWorld> deformedLatticeGrid(const SharedImageSet& set, int index, std::int64_t maxVoxels)
{
	const SharedImage* image = set.get(index);
	if (!image || !image->sharedMem())
		return std::nullopt;
	const std::optional<Displacer> displace = Displacer::of(set);
	if (!displace)
		return std::nullopt;
	const ImageDescriptorWorld placed = image->descriptorWorld();
	const ImageDescriptor& d = placed.descriptor();
	const MemImage* field = displace->fieldValues();
	if (!field)
		return placed;
	const MemImage& source = *image->sharedMem();
	const int size[3] = {d.width, d.height, std::max(d.slices, 1)};
	const bool flat = size[2] == 1;
	const Eigen::Matrix4d voxelToWorld = placed.pixelToWorldMatrix();
	const Eigen::Matrix4d worldToVoxel = placed.worldToPixelMatrix();

	// The rigid motion A that best carries the image's voxels where the deformed set shows their
	// content (p to p + u(p), over the voxels that show a non-zero element): the lattice carried
	// by its inverse keeps the content on its voxels where the field turns it rigidly, so that a
	// small turn is not lost to the nearest voxel.
	const std::size_t voxelBytes = d.elementSize() * static_cast<std::size_t>(d.channels);
	const auto* bytes = static_cast<const unsigned char*>(source.data());
	const std::vector<unsigned char> zero(voxelBytes, 0);
	// Sums about the image's centre, so that the cross term loses no precision far from the origin.
	const Eigen::Vector3d centre = (voxelToWorld * Eigen::Vector4d((size[0] - 1) / 2.0, (size[1] - 1) / 2.0, (size[2] - 1) / 2.0, 1.0)).head<3>();
	Eigen::Vector3d sumFrom = Eigen::Vector3d::Zero(), sumTo = Eigen::Vector3d::Zero();
	Eigen::Matrix3d sumCross = Eigen::Matrix3d::Zero();
	double pairs = 0.0;
	bool moves = false;
	if (!flat)
		for (int z = 0; z < size[2]; ++z)
			for (int y = 0; y < size[1]; ++y)
				for (int x = 0; x < size[0]; ++x)
				{
					const Eigen::Vector3d p = (voxelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
					const Eigen::Vector3d u = (*displace)(p);
					const Eigen::Vector3d q = (worldToVoxel * (p + u).homogeneous()).head<3>();
					if (!withinVoxels(q, size))
						continue;
					int n[3];
					for (int a = 0; a < 3; ++a)
						n[a] = std::clamp(static_cast<int>(std::floor(q[a] + 0.5)), 0, size[a] - 1);
					if (std::memcmp(bytes + static_cast<std::size_t>(d.index(n[0], n[1], n[2])) * d.elementSize(), zero.data(), voxelBytes) == 0)
						continue;
					moves = moves || (worldToVoxel.topLeftCorner<3, 3>() * u).cwiseAbs().maxCoeff() > kUnmoved;
					const Eigen::Vector3d a = p - centre, b = p + u - centre;
					sumFrom += a;
					sumTo += b;
					sumCross += a * b.transpose();
					++pairs;
				}
	Eigen::Matrix4d carried = Eigen::Matrix4d::Identity();  // A
	if (moves && pairs >= 4)
	{
		const Eigen::Vector3d from = sumFrom / pairs, to = sumTo / pairs;
		const Eigen::Matrix3d cross = sumCross - pairs * from * to.transpose();
		const Eigen::JacobiSVD<Eigen::Matrix3d> svd(cross, Eigen::ComputeFullU | Eigen::ComputeFullV);
		Eigen::Matrix3d correction = Eigen::Matrix3d::Identity();
		correction(2, 2) = (svd.matrixV() * svd.matrixU().transpose()).determinant() < 0 ? -1.0 : 1.0;
		const Eigen::Matrix3d rotation = svd.matrixV() * correction * svd.matrixU().transpose();
		// A motion without a turn keeps the image's own lattice: nearest voxels move the content by
		// whole voxels and keep its shape.
		const double reach = d.extent().norm() / d.spacing.minCoeff();
		if (rotation.allFinite() && Eigen::AngleAxisd(rotation).angle() * reach > kUnmoved)
		{
			carried.topLeftCorner<3, 3>() = rotation;
			carried.topRightCorner<3, 1>() = to + centre - rotation * (from + centre);
		}
	}
	const Eigen::Matrix4d latticeToWorld = carried.inverse() * voxelToWorld;
	const Eigen::Matrix4d toLattice = worldToVoxel * carried;

	// The displacement lies within the box of the field's values (between and beyond its grid
	// points it is a mix of them), which bounds the lattice voxels that can show the image.
	Eigen::Vector3d least = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()), most = -least;
	const auto* values = static_cast<const float*>(field->data());
	const std::int64_t count = field->descriptor().numberOfPixels();
	for (std::int64_t i = 0; i < count; ++i)
	{
		const Eigen::Vector3d w(values[3 * i], values[3 * i + 1], values[3 * i + 2]);
		if (!w.allFinite())
			return std::nullopt;
		least = least.cwiseMin(w);
		most = most.cwiseMax(w);
	}
	if (count == 0)
		least = most = Eigen::Vector3d::Zero();
	// Lattice voxel i shows source point s when A⁻¹·M·i + u = M·s, so M·i = A·(M·s - u).
	Eigen::Vector3d lowest = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()), highest = -lowest;
	for (int corner = 0; corner < 64; ++corner)
	{
		Eigen::Vector3d s, u;
		for (int a = 0; a < 3; ++a)
		{
			s[a] = (corner >> a) & 1 ? size[a] - 0.5 : -0.5;
			u[a] = (corner >> (a + 3)) & 1 ? most[a] : least[a];
		}
		const Eigen::Vector3d i = (toLattice * ((voxelToWorld * s.homogeneous()).head<3>() - u).homogeneous()).head<3>();
		lowest = lowest.cwiseMin(i);
		highest = highest.cwiseMax(i);
	}
	Eigen::Vector3i low, high;
	double candidates = 1.0;
	for (int a = 0; a < 3; ++a)
	{
		// A flat axis stays flat: its one plane is all the lattice has.
		const double from = a == 2 && flat ? 0.0 : std::min(0.0, std::ceil(lowest[a] - 1e-9));
		const double to = a == 2 && flat ? 0.0 : std::max(size[a] - 1.0, std::floor(highest[a] + 1e-9));
		candidates *= to - from + 1.0;
		if (!(candidates <= static_cast<double>(maxVoxels)) || from < std::numeric_limits<int>::min() / 2 || to > std::numeric_limits<int>::max() / 2)
			return std::nullopt;
		low[a] = static_cast<int>(from);
		high[a] = static_cast<int>(to);
	}

	// The candidates that show the image, together with the image's own box carried.
	Eigen::Vector3i first = Eigen::Vector3i::Zero(), last(size[0] - 1, size[1] - 1, size[2] - 1);
	for (int z = low[2]; z <= high[2]; ++z)
		for (int y = low[1]; y <= high[1]; ++y)
			for (int x = low[0]; x <= high[0]; ++x)
			{
				const Eigen::Vector3i at(x, y, z);
				if ((at.array() >= first.array()).all() && (at.array() <= last.array()).all())
					continue;
				const Eigen::Vector3d p = (latticeToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
				const Eigen::Vector3d q = (worldToVoxel * (p + (*displace)(p)).homogeneous()).head<3>();
				if (!withinVoxels(q, size))
					continue;
				first = first.cwiseMin(at);
				last = last.cwiseMax(at);
			}
	const Eigen::Vector3i dimensions = last - first + Eigen::Vector3i::Ones();
	if (dimensions.cast<double>().prod() > static_cast<double>(maxVoxels))
		return std::nullopt;
	ImageDescriptor grown = d;
	grown.setDimensions(dimensions, 0);
	// Voxel (i, j, k) of the grown grid is voxel (i, j, k) + first of the carried lattice.
	Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
	shift.topRightCorner<3, 1>() = first.cast<double>();
	return ImageDescriptorWorld(grown, latticeToWorld * shift * grown.imageToPixelMatrix());
}

}
