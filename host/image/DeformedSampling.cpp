#include "host/image/DeformedSampling.h"

#include "host/image/Deformation.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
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

// Runs work(begin, end) over the chunks of [0, count), on as many threads as the cores this
// process may run on (at most 8), each chunk on one of them. The work must not throw.
template <typename Work>
void inParallel(std::int64_t count, std::int64_t chunk, const Work& work)
{
	cpu_set_t cores;
	CPU_ZERO(&cores);
	const int available = sched_getaffinity(0, sizeof(cores), &cores) == 0 ? CPU_COUNT(&cores) : static_cast<int>(std::thread::hardware_concurrency());
	const std::int64_t chunks = (count + chunk - 1) / chunk;
	const int threads = static_cast<int>(std::clamp<std::int64_t>(std::min<std::int64_t>(available, chunks), 1, 8));
	std::atomic<std::int64_t> next{0};
	const auto run = [&] {
		for (std::int64_t begin = next.fetch_add(chunk); begin < count; begin = next.fetch_add(chunk))
			work(begin, std::min(begin + chunk, count));
	};
	std::vector<std::thread> pool;
	for (int t = 1; t < threads; ++t)
		pool.emplace_back(run);
	run();
	for (std::thread& thread : pool)
		thread.join();
}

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
		displacer.m_refined = displacer.m_dense->refinesItsValues();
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
		if (m_refined)
			return m_dense->displacement(p);
		return GlDenseDeformation::displacementAtPixel(*m_field, (m_worldToField * p.homogeneous()).head<3>());
	}

	const std::shared_ptr<Deformation>& deformation() const { return m_deformation; }
	// The field's values when the deformation is a dense field with memory; null otherwise.
	const MemImage* fieldValues() const { return m_field.get(); }
	double reachBeyondNodes() const { return m_dense ? m_dense->reachBeyondNodes() : std::numeric_limits<double>::infinity(); }
	bool isDense() const { return m_dense != nullptr; }

private:
	std::shared_ptr<Deformation> m_deformation;
	const GlDenseDeformation* m_dense = nullptr;
	bool m_refined = false;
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
	// The rows of the grid are shared among the cores: each voxel is written by one of them.
	std::atomic<bool> anyMoved{false};
	inParallel(static_cast<std::int64_t>(outSize[1]) * outSize[2], 4, [&](std::int64_t firstRow, std::int64_t endRow) {
		bool movedHere = false;
		for (std::int64_t row = firstRow; row < endRow; ++row)
		{
			const int y = static_cast<int>(row % outSize[1]);
			const int z = static_cast<int>(row / outSize[1]);
			for (int x = 0; x < outSize[0]; ++x)
			{
				const Eigen::Vector3d p = (outToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
				const Eigen::Vector3d u = (*displace)(p);
				const Eigen::Vector3d q = (worldToVoxel * (p + u).homogeneous()).head<3>();
				movedHere = movedHere || (displacementToVoxels * u).cwiseAbs().maxCoeff() > kUnmoved;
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
		}
		if (movedHere)
			anyMoved = true;
	});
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

namespace {

// The rigid motion that best carries the points p to the points q (least squares), or a shift
// alone when the points do not span a plane; the identity without points.
Eigen::Matrix4d rigidFit(const std::vector<Eigen::Vector3d>& from, const std::vector<Eigen::Vector3d>& to, double reach)
{
	Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
	if (from.empty())
		return result;
	Eigen::Vector3d meanFrom = Eigen::Vector3d::Zero(), meanTo = Eigen::Vector3d::Zero();
	for (std::size_t i = 0; i < from.size(); ++i)
	{
		meanFrom += from[i];
		meanTo += to[i];
	}
	meanFrom /= static_cast<double>(from.size());
	meanTo /= static_cast<double>(from.size());
	Eigen::Matrix3d cross = Eigen::Matrix3d::Zero();
	for (std::size_t i = 0; i < from.size(); ++i)
		cross += (from[i] - meanFrom) * (to[i] - meanTo).transpose();
	Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(cross, Eigen::ComputeFullU | Eigen::ComputeFullV);
	const Eigen::Vector3d spread = svd.singularValues();
	if (from.size() >= 3 && spread[1] > 1e-9 * std::max(spread[0], 1e-300))
	{
		Eigen::Matrix3d correction = Eigen::Matrix3d::Identity();
		correction(2, 2) = (svd.matrixV() * svd.matrixU().transpose()).determinant() < 0 ? -1.0 : 1.0;
		const Eigen::Matrix3d turn = svd.matrixV() * correction * svd.matrixU().transpose();
		// A turn too small to move any voxel by a noticeable part of itself is rounding.
		if (turn.allFinite() && Eigen::AngleAxisd(turn).angle() * reach > kUnmoved)
			rotation = turn;
	}
	result.topLeftCorner<3, 3>() = rotation;
	result.topRightCorner<3, 1>() = meanTo - rotation * meanFrom;
	return result.allFinite() ? result : Eigen::Matrix4d::Identity();
}

}

std::optional<ImageDescriptorWorld> deformedLatticeGrid(const SharedImageSet& set, int index, std::int64_t maxVoxels, Resampling resampling)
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
	{
		const auto* values = static_cast<const float*>(field->data());
		for (std::int64_t i = 0; i < 3 * field->descriptor().numberOfPixels(); ++i)
			if (!std::isfinite(values[i]))
				return std::nullopt;
	}

	// What the grid must hold: a label map's labelled voxels (a voxel of zeros shows nothing),
	// any other image's voxels all.
	const bool labels = resampling == Resampling::Nearest;
	const std::size_t voxelBytes = d.elementSize() * static_cast<std::size_t>(d.channels);
	const auto* bytes = static_cast<const unsigned char*>(source.data());
	const std::vector<unsigned char> zero(voxelBytes, 0);
	const auto shows = [&](int x, int y, int z) {
		return !labels || std::memcmp(bytes + static_cast<std::size_t>(d.index(x, y, z)) * d.elementSize(), zero.data(), voxelBytes) != 0;
	};
	Eigen::Vector3i contentLow(size[0], size[1], size[2]), contentHigh(-1, -1, -1);
	std::int64_t contentVoxels = 0;
	for (int z = 0; z < size[2]; ++z)
		for (int y = 0; y < size[1]; ++y)
			for (int x = 0; x < size[0]; ++x)
				if (shows(x, y, z))
				{
					contentLow = contentLow.cwiseMin(Eigen::Vector3i(x, y, z));
					contentHigh = contentHigh.cwiseMax(Eigen::Vector3i(x, y, z));
					++contentVoxels;
				}

	// The rigid motion A that best carries the points at which the set shows the content onto the
	// content itself (p + u(p) = q, p found from q by Newton steps): the lattice
	// carried by A⁻¹ holds the content voxel for voxel where the field moves it rigidly, however
	// far, so that neither a small turn nor a shift is lost to the nearest voxel.
	Eigen::Matrix4d carried = Eigen::Matrix4d::Identity();
	if (!flat && contentVoxels > 0)
	{
		const double stride = std::max(1.0, std::cbrt(static_cast<double>(contentVoxels) / 20000.0));
		const int step = static_cast<int>(std::ceil(stride));
		std::vector<Eigen::Vector3d> from, to;
		const double tolerance = 1e-6 * d.spacing.minCoeff();
		for (int z = contentLow[2]; z <= contentHigh[2]; z += step)
			for (int y = contentLow[1]; y <= contentHigh[1]; y += step)
				for (int x = contentLow[0]; x <= contentHigh[0]; x += step)
				{
					if (!shows(x, y, z))
						continue;
					const Eigen::Vector3d q = (voxelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
					// Newton steps on p + u(p) = q, the slope of u taken across half a voxel.
					Eigen::Vector3d p = q - (*displace)(q);
					bool found = false;
					for (int iteration = 0; iteration < 50 && p.allFinite(); ++iteration)
					{
						const Eigen::Vector3d u = (*displace)(p);
						const Eigen::Vector3d residual = p + u - q;
						if (residual.norm() <= tolerance)
						{
							found = true;
							break;
						}
						// The slope of u along the image's axes E, as D; in world axes it is D E⁻¹.
						Eigen::Matrix3d along, axes;
						for (int a = 0; a < 3; ++a)
						{
							const Eigen::Vector3d e = voxelToWorld.block<3, 1>(0, a).normalized();
							const double h = 0.5 * d.spacing[a];
							along.col(a) = ((*displace)(p + h * e) - (*displace)(p - h * e)) / (2.0 * h);
							axes.col(a) = e;
						}
						const Eigen::Matrix3d jacobian = Eigen::Matrix3d::Identity() + along * axes.inverse();
						const Eigen::FullPivLU<Eigen::Matrix3d> lu(jacobian);
						p -= lu.isInvertible() ? Eigen::Vector3d(lu.solve(residual)) : residual;
					}
					if (found)
					{
						from.push_back(p);
						to.push_back(q);
					}
				}
		const double reach = d.extent().norm() / d.spacing.minCoeff();
		carried = rigidFit(from, to, reach);
		// Where parts of the content move each their own way (structures that moved apart) and one
		// motion carries the greater part of it, that motion decides, not a mean of them all that
		// carries none: the motions fitted to each block of the content (three along each axis of
		// its box) compete with the fit to all of it by how much content each carries to within a
		// twentieth of a voxel.
		{
			const auto carries = [&](const Eigen::Matrix4d& motion) {
				std::size_t count = 0;
				for (std::size_t i = 0; i < from.size(); ++i)
					count += ((motion * from[i].homogeneous()).head<3>() - to[i]).norm() <= 0.05 * d.spacing.minCoeff();
				return count;
			};
			std::vector<std::vector<Eigen::Vector3d>> blockFrom(27), blockTo(27);
			const Eigen::Vector3d span = (contentHigh - contentLow).cast<double>() + Eigen::Vector3d::Ones();
			for (std::size_t i = 0; i < from.size(); ++i)
			{
				const Eigen::Vector3d voxel = (worldToVoxel * to[i].homogeneous()).head<3>() - contentLow.cast<double>();
				int block = 0;
				for (int a = 2; a >= 0; --a)
					block = 3 * block + std::clamp(static_cast<int>(3.0 * voxel[a] / span[a]), 0, 2);
				blockFrom[static_cast<std::size_t>(block)].push_back(from[i]);
				blockTo[static_cast<std::size_t>(block)].push_back(to[i]);
			}
			std::size_t best = std::max(carries(carried), from.size() / 2);
			for (std::size_t b = 0; b < blockFrom.size(); ++b)
			{
				if (blockFrom[b].size() < 4)
					continue;
				const Eigen::Matrix4d candidate = rigidFit(blockFrom[b], blockTo[b], reach);
				if (const std::size_t count = carries(candidate); count > best)
				{
					best = count;
					carried = candidate;
				}
			}
		}
		// Where the field moves part of the content rigidly and bends the rest (content beside a
		// structure that moved), that part decides: it then lands voxel for voxel.
		for (const double within : {0.05, 5e-3, 5e-4, 5e-5})
		{
			std::vector<Eigen::Vector3d> fromKept, toKept;
			for (std::size_t i = 0; i < from.size(); ++i)
				if (((carried * from[i].homogeneous()).head<3>() - to[i]).norm() <= within * d.spacing.minCoeff())
				{
					fromKept.push_back(from[i]);
					toKept.push_back(to[i]);
				}
			if (fromKept.size() * 4 < from.size() || fromKept.size() < 4)
				break;
			if (fromKept.size() == from.size())
				continue;
			carried = rigidFit(fromKept, toKept, reach);
			from = std::move(fromKept);
			to = std::move(toKept);
		}
	}
	const Eigen::Matrix4d latticeToWorld = carried.inverse() * voxelToWorld;
	const Eigen::Matrix4d worldToLattice = worldToVoxel * carried;
	// The image's own voxels carried: where the grid lies when nothing else asks for more.
	const Eigen::Vector3i ownLow = Eigen::Vector3i::Zero(), ownHigh(size[0] - 1, size[1] - 1, size[2] - 1);
	if (contentVoxels == 0)
		return ImageDescriptorWorld(d, latticeToWorld * d.imageToPixelMatrix());

	// The lattice voxels that show the content, searched cell by cell of the field: within a cell
	// the displacement is a mix of its corners' values (beyond the field's grid, of the nearest
	// ones), so a point p of the cell shows the content only if p lies in the content's box minus
	// the box of those values. The search thus follows where the content goes, not how far the
	// field's values reach elsewhere.
	const ImageDescriptor& fd = field->descriptor();
	const auto* values = static_cast<const float*>(field->data());
	const SharedImage& fieldImage = static_cast<const GlDenseDeformation&>(*displace->deformation()).displacementField();
	const ImageDescriptorWorld fieldWorld(fd, fieldImage.matrixToWorld());
	const Eigen::Matrix4d fieldToWorld = fieldWorld.pixelToWorldMatrix();
	const Eigen::Matrix4d worldToField = fieldWorld.worldToPixelMatrix();
	const int fieldSize[3] = {fd.width, fd.height, std::max(fd.slices, 1)};
	Eigen::Vector3d targetLow = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()), targetHigh = -targetLow;
	for (int corner = 0; corner < 8; ++corner)
	{
		Eigen::Vector3d v;
		for (int a = 0; a < 3; ++a)
			v[a] = (corner >> a) & 1 ? contentHigh[a] + 0.5 : contentLow[a] - 0.5;
		const Eigen::Vector3d w = (voxelToWorld * v.homogeneous()).head<3>();
		targetLow = targetLow.cwiseMin(w);
		targetHigh = targetHigh.cwiseMax(w);
	}
	const auto boxOf = [](const Eigen::Matrix4d& m, const Eigen::Vector3d& low, const Eigen::Vector3d& high, Eigen::Vector3d& outLow, Eigen::Vector3d& outHigh) {
		outLow = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
		outHigh = -outLow;
		for (int corner = 0; corner < 8; ++corner)
		{
			Eigen::Vector3d v;
			for (int a = 0; a < 3; ++a)
				v[a] = (corner >> a) & 1 ? high[a] : low[a];
			const Eigen::Vector3d w = (m * v.homogeneous()).head<3>();
			outLow = outLow.cwiseMin(w);
			outHigh = outHigh.cwiseMax(w);
		}
	};
	const double infinity = std::numeric_limits<double>::infinity();
	// How far beyond its outermost nodes, in cells, the field moves points (see search below).
	const double fieldReach = displace->reachBeyondNodes();
	Eigen::Vector3i first(std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
	Eigen::Vector3i last(std::numeric_limits<int>::min(), std::numeric_limits<int>::min(), std::numeric_limits<int>::min());
	double searched = 0.0;
	// The search visits about the voxels of the region that shows the content; a field that spreads
	// the content much further than that is refused rather than searched for minutes.
	const double budget = std::min(8.0 * static_cast<double>(maxVoxels) + 1e6, std::max(1e8, 64.0 * static_cast<double>(d.numberOfPixels())));
	// Only the cells within the content's box minus the range of all the field's values can hold
	// such points: the loop over cells keeps to them (cell -1 reaches below pixel 0, cell n - 1
	// above pixel n - 1).
	int cellFirst[3], cellLast[3];
	{
		Eigen::Vector3d least = Eigen::Vector3d::Constant(infinity), most = -least;
		for (std::int64_t i = 0; i < fd.numberOfPixels(); ++i)
		{
			const Eigen::Vector3d w(values[3 * i], values[3 * i + 1], values[3 * i + 2]);
			least = least.cwiseMin(w);
			most = most.cwiseMax(w);
		}
		Eigen::Vector3d low, high;
		boxOf(worldToField, targetLow - most, targetHigh - least, low, high);
		for (int a = 0; a < 3; ++a)
		{
			const int n = fieldSize[a];
			cellFirst[a] = low[a] <= 0.0 ? -1 : static_cast<int>(std::min<double>(n - 1, std::ceil(low[a]) - 1.0));
			cellLast[a] = high[a] < 0.0 ? -1 : static_cast<int>(std::min<double>(n - 1, std::floor(high[a])));
		}
	}
	// The boxes of lattice voxels to visit are found first, per slab of cells, and counted against
	// the budget; then they are visited. Both are shared among the cores. The last slab holds the
	// box beyond the field's reach.
	using Box = std::pair<Eigen::Vector3i, Eigen::Vector3i>;
	const int cellSlabs = std::max(cellLast[2] - cellFirst[2] + 1, 0);
	std::vector<std::vector<Box>> slabs(static_cast<std::size_t>(cellSlabs) + 1);
	std::vector<double> slabVoxels(slabs.size(), 0.0);
	// Takes the lattice voxels from..to (count of them) to visit beyond the field's reach; false once
	// the search exceeds its budget.
	const auto search = [&](const Eigen::Vector3i& from, const Eigen::Vector3i& to, double count) {
		searched += count;
		if (searched > budget)
			return false;
		slabs.back().emplace_back(from, to);
		return true;
	};
	// Visits the lattice voxels from..to not yet inside the box found and widens that box by those
	// that show the content. Which voxels show it does not depend on the order of the visits, nor
	// does the box that holds them all.
	const auto visit = [&](const Eigen::Vector3i& from, const Eigen::Vector3i& to, Eigen::Vector3i& low, Eigen::Vector3i& high) {
		for (int z = from[2]; z <= to[2]; ++z)
			for (int y = from[1]; y <= to[1]; ++y)
				for (int x = from[0]; x <= to[0]; ++x)
				{
					const Eigen::Vector3i at(x, y, z);
					if ((at.array() >= low.array()).all() && (at.array() <= high.array()).all())
						continue;
					const Eigen::Vector3d p = (latticeToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
					const Eigen::Vector3d q = (worldToVoxel * (p + (*displace)(p)).homogeneous()).head<3>();
					if (!withinVoxels(q, size))
						continue;
					int nearest[3];
					for (int a = 0; a < 3; ++a)
						nearest[a] = std::clamp(static_cast<int>(std::floor(q[a] + 0.5)), 0, size[a] - 1);
					if (!shows(nearest[0], nearest[1], nearest[2]))
						continue;
					low = low.cwiseMin(at);
					high = high.cwiseMax(at);
				}
	};
	// Lattice coordinates too large to count: the field spreads the content without bound.
	std::atomic<bool> unbounded{false};
	inParallel(cellSlabs, 1, [&](std::int64_t firstSlab, std::int64_t endSlab) {
		for (std::int64_t slab = firstSlab; slab < endSlab && !unbounded; ++slab)
		{
			const int cz = cellFirst[2] + static_cast<int>(slab);
			std::vector<Box>& boxes = slabs[static_cast<std::size_t>(slab)];
			for (int cy = cellFirst[1]; cy <= cellLast[1]; ++cy)
				for (int cx = cellFirst[0]; cx <= cellLast[0]; ++cx)
				{
					const int cell[3] = {cx, cy, cz};
					// The cell in the field's pixels, and the pixels whose values mix within it.
					Eigen::Vector3d cellLow, cellHigh;
					int lower[3], upper[3];
					for (int a = 0; a < 3; ++a)
					{
						const int n = fieldSize[a];
						if (cell[a] < 0)
						{
							cellLow[a] = -fieldReach;
							cellHigh[a] = 0.0;
							lower[a] = upper[a] = 0;
						}
						else if (cell[a] >= n - 1)
						{
							cellLow[a] = n - 1.0;
							cellHigh[a] = n - 1.0 + fieldReach;
							lower[a] = upper[a] = n - 1;
						}
						else
						{
							cellLow[a] = cell[a];
							cellHigh[a] = cell[a] + 1.0;
							lower[a] = cell[a];
							upper[a] = cell[a] + 1;
						}
					}
					Eigen::Vector3d least = Eigen::Vector3d::Constant(infinity), most = -least;
					for (int corner = 0; corner < 8; ++corner)
					{
						const int x = (corner & 1) ? upper[0] : lower[0], y = (corner & 2) ? upper[1] : lower[1], z = (corner & 4) ? upper[2] : lower[2];
						const float* v = values + fd.index(x, y, z);
						const Eigen::Vector3d w(v[0], v[1], v[2]);
						least = least.cwiseMin(w);
						most = most.cwiseMax(w);
					}
					// The points of the world that can show the content from this cell, in the field's
					// pixels, within the cell.
					Eigen::Vector3d low, high;
					boxOf(worldToField, targetLow - most, targetHigh - least, low, high);
					low = low.cwiseMax(cellLow);
					high = high.cwiseMin(cellHigh);
					if ((low.array() > high.array()).any())
						continue;
					Eigen::Vector3d latticeLow, latticeHigh;
					boxOf(worldToLattice * fieldToWorld, low, high, latticeLow, latticeHigh);
					Eigen::Vector3i from, to;
					double count = 1.0;
					for (int a = 0; a < 3; ++a)
					{
						const double f = a == 2 && flat ? 0.0 : std::ceil(latticeLow[a] - 1e-9);
						const double t = a == 2 && flat ? 0.0 : std::floor(latticeHigh[a] + 1e-9);
						if (!(f <= t))
						{
							count = 0.0;
							break;
						}
						if (f < std::numeric_limits<int>::min() / 2 || t > std::numeric_limits<int>::max() / 2)
						{
							unbounded = true;
							return;
						}
						from[a] = static_cast<int>(f);
						to[a] = static_cast<int>(t);
						count *= t - f + 1.0;
					}
					if (count != 0.0)
					{
						slabVoxels[static_cast<std::size_t>(slab)] += count;
						boxes.emplace_back(from, to);
					}
				}
		}
	});
	if (unbounded)
		return std::nullopt;
	// The counts are whole numbers: their sum does not depend on its order.
	for (const double voxels : slabVoxels)
	{
		searched += voxels;
		if (searched > budget)
			return std::nullopt;
	}
	// Beyond its reach the field moves nothing: the points there that lie on the content show it.
	if (std::isfinite(fieldReach))
	{
		Eigen::Vector3d latticeLow, latticeHigh;
		boxOf(worldToLattice, targetLow, targetHigh, latticeLow, latticeHigh);
		Eigen::Vector3i from, to;
		double count = 1.0;
		for (int a = 0; a < 3; ++a)
		{
			const double f = a == 2 && flat ? 0.0 : std::ceil(latticeLow[a] - 1e-9);
			const double t = a == 2 && flat ? 0.0 : std::floor(latticeHigh[a] + 1e-9);
			if (f < std::numeric_limits<int>::min() / 2 || t > std::numeric_limits<int>::max() / 2)
				return std::nullopt;
			from[a] = static_cast<int>(f);
			to[a] = static_cast<int>(t);
			count *= std::max(0.0, t - f + 1.0);
		}
		if (count != 0.0 && !search(from, to, count))
			return std::nullopt;
	}
	{
		std::mutex found;
		inParallel(static_cast<std::int64_t>(slabs.size()), 1, [&](std::int64_t begin, std::int64_t end) {
			Eigen::Vector3i low, high;
			{
				const std::lock_guard<std::mutex> lock(found);
				low = first;
				high = last;
			}
			for (std::int64_t slab = begin; slab < end; ++slab)
				for (const Box& box : slabs[static_cast<std::size_t>(slab)])
					visit(box.first, box.second, low, high);
			const std::lock_guard<std::mutex> lock(found);
			first = first.cwiseMin(low);
			last = last.cwiseMax(high);
		});
	}
	if ((first.array() > last.array()).any())
		return ImageDescriptorWorld(d, latticeToWorld * d.imageToPixelMatrix());
	// The image's own box carried stays part of the grid where the content is shown over it, so
	// that an image the field hardly moves keeps its size.
	const bool overlaps = (first.array() <= ownHigh.array()).all() && (last.array() >= ownLow.array()).all();
	if (overlaps)
	{
		first = first.cwiseMin(ownLow);
		last = last.cwiseMax(ownHigh);
	}
	const Eigen::Vector3i dimensions = last - first + Eigen::Vector3i::Ones();
	if (dimensions.cast<double>().prod() > static_cast<double>(maxVoxels))
		return std::nullopt;
	ImageDescriptor grown = d;
	grown.setDimensions(dimensions, 0);
	// Voxel (i, j, k) of the grid is voxel (i, j, k) + first of the carried lattice.
	Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
	shift.topRightCorner<3, 1>() = first.cast<double>();
	return ImageDescriptorWorld(grown, latticeToWorld * shift * grown.imageToPixelMatrix());
}

}
