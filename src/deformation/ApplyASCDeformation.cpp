/*
 * Warps an image set by a deformation of anatomical structures. The deformation becomes control
 * points with displacements, one matrix per group of points and one region per structure; from
 * these a dense displacement field is evaluated and set on the images. The entry points first move
 * the images by the linear part, then build the data, and warpWithData() turns the data to the
 * wanted direction, sizes the grid, evaluates on the GPU or else the CPU, and attaches the field.
 * Control points and displacements run in parallel, and a control point's w is its group, the
 * index into the group matrices. The image matrices and the field pointer are saved before the
 * move, so that a later failure can put them back.
 */
#include "deformation/ApplyASCDeformation.h"

#include "collections/AnatomicalStructureCollection.h"
#include "collections/GenericAnatomicalStructure.h"
#include "deformation/ApplyDeformation.h"
#include "deformation/WarpFlow.h"
#include "model/AnatomicalStructure.h"
#include "toolbox/BoundingGrids.h"
#include "toolbox/RandomSampling.h"

#include "host/core/AffineFit.h"
#include "host/core/AlignedBox.h"
#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Random.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/gl/Context.h"
#include "host/gl/ExprGl.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/ShaderStorageBuffer.h"
#include "host/gl/Texture.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace Talvenor {

namespace {

constexpr const char* kApplyASCDeformationCategory = "AnatomyPlugin.ApplyASCDeformation";
constexpr const char* kShaderResource = "TalvenorAnatomyPluginShadersRepository/ApplyASCDeformation.frag";

// The group number travels as a float in w, next to the position, so that the shader gets both in
// one vector. Rounding makes it an index again; callers still check it against the number of
// matrices before they use it.
int groupOf(const Eigen::Vector4f& controlPoint)
{
	return static_cast<int>(std::lround(controlPoint.w()));
}

bool isFiniteInvertible(const Eigen::Matrix4d& m)
{
	// The determinant below sees only the 3x3 block, so a NaN or infinity in the translation is
	// caught only here.
	if (!m.allFinite())
		return false;
	const double det = m.topLeftCorner<3, 3>().determinant();
	// The bound grows with the largest entry of the block but is never below 1e-12. A uniform
	// scale of 1e-3 has determinant 1e-9 and passes; a scale of 1e-5 has 1e-15 and counts as
	// singular.
	return std::isfinite(det) && std::abs(det) > 1e-12 * std::max(1.0, m.topLeftCorner<3, 3>().cwiseAbs().maxCoeff());
}

// Works on the last `count` control points and the last group matrix M. Targets are M(c + d);
// from four points on the least-squares affine map A replaces M (when it is finite and can be
// inverted), and the displacements keep what A does not explain.
void fitAffineMatrix(ApplyASCDeformation::DeformationData& data, int count, Eigen::Matrix4d* out)
{
	if (data.matrices.empty())
		return;
	// A negative count becomes 0 and one beyond the list becomes the whole list, so `first` cannot
	// wrap below zero.
	const std::size_t m = std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), data.controlPoints.size());
	const std::size_t first = data.controlPoints.size() - m;
	// This refers into the vector: the targets and the starting value of `a` must be read from it
	// before the last matrix is overwritten at the end.
	const Eigen::Matrix4f& last = data.matrices.back();
	std::vector<Eigen::Vector3d> sources(m), targets(m);
	for (std::size_t i = 0; i < m; ++i)
	{
		const Eigen::Vector3f c = data.controlPoints[first + i].head<3>();
		const Eigen::Vector3f shifted = c + data.displacements[first + i].head<3>();
		sources[i] = c.cast<double>();
		targets[i] = (last.topLeftCorner<3, 3>() * shifted + last.col(3).head<3>()).cast<double>();
	}
	Eigen::Matrix4d a = last.cast<double>();
	// Three points lie in one plane and cannot determine an affine map of space. With so few, or
	// with a fit that the test refuses, `a` stays M and the displacements come out as they went
	// in, up to rounding.
	if (m > 3)
	{
		const Eigen::Matrix4d fitted = Math::fitAffineTransform(sources, targets, nullptr, nullptr);
		if (isFiniteInvertible(fitted))
			a = fitted;
	}
	// With `out` the caller gets only the matrix and the data stay untouched. The keypoint code
	// needs this: its points are spread over one group each, and rewriting the last group alone
	// would not reach them.
	if (out)
	{
		*out = a;
		return;
	}
	const Eigen::Matrix4d inverse = a.inverse();
	for (std::size_t i = 0; i < m; ++i)
	{
		// Solves A(c + d') = target for d', so that each point keeps its target under the new
		// matrix. With A a scaling by 2, c = 1 and target 2.5, the inverse gives 1.25 and d' is
		// 0.25.
		const Eigen::Vector4d h = inverse * targets[i].homogeneous();
		const Eigen::Vector3d d = h.head<3>() / h.w() - sources[i];
		data.displacements[first + i] = Eigen::Vector4f(static_cast<float>(d.x()), static_cast<float>(d.y()), static_cast<float>(d.z()), 1.0f);
	}
	// The matrix and its inverse are replaced together, since the other methods read them as a
	// pair. The inverse is taken in double and only then rounded to float.
	data.matrices.back() = a.cast<float>();
	data.inverseMatrices.back() = inverse.cast<float>();
}

// A structure's affine map: the least-squares affine map from its control points (from `first`
// on) to their targets M_g(c + d), where there are more than three and the fit is a finite map
// that keeps orientation; else its linear part.
Eigen::Matrix4d structureAffine(const ApplyASCDeformation::DeformationData& data, std::size_t first, const Eigen::Matrix4d& linear)
{
	// Adding to `first` rather than subtracting it from the size keeps the unsigned arithmetic
	// from wrapping when `first` lies past the end.
	if (data.controlPoints.size() < first + 4)
		return linear;
	std::vector<Eigen::Vector3d> sources, targets;
	for (std::size_t i = first; i < data.controlPoints.size(); ++i)
	{
		const Eigen::Vector4f& c = data.controlPoints[i];
		const int g = groupOf(c);
		if (g < 0 || g >= static_cast<int>(data.matrices.size()))
			continue;
		const Eigen::Matrix4f& m = data.matrices[static_cast<std::size_t>(g)];
		const Eigen::Vector3f shifted = c.head<3>() + data.displacements[i].head<3>();
		sources.push_back(c.head<3>().cast<double>());
		targets.push_back((m.topLeftCorner<3, 3>() * shifted + m.col(3).head<3>()).cast<double>());
	}
	// Counted again, because points with a group out of range were left out above and fewer than
	// four may remain.
	if (sources.size() < 4)
		return linear;
	const Eigen::Matrix4d fitted = Math::fitAffineTransform(sources, targets, nullptr, nullptr);
	return isFiniteInvertible(fitted) && fitted.topLeftCorner<3, 3>().determinant() > 0.0 ? fitted : linear;
}

// The field's grid: the image's orientation, centred on the box of the image's corners and of
// where mapBackward sends them, spacing r. Nothing (logged) when the grid is not finite or
// exceeds the voxel limit.
std::optional<ImageDescriptorWorld> createBoundingDesc(const SharedImage& image, double r, const ApplyASCDeformation::DeformationData& data)
{
	ImageDescriptorWorld desc(image.descriptor(), Eigen::Matrix4d::Identity());
	// Takes world coordinates into the image's own frame, the inverse direction of
	// matrixToWorld(). The box is gathered in that frame, which is how the grid keeps the image's
	// orientation.
	const Eigen::Matrix4d toImage = image.matrix();
	const Eigen::Matrix4d toWorld = image.matrixToWorld();
	const Eigen::Vector3d extent = image.descriptor().extent();
	Geometry::AlignedBox box;
	for (int a : {-1, 1})
		for (int b : {-1, 1})
			for (int c : {-1, 1})
			{
				// The image's frame has its origin at the image's centre, so the corners lie at
				// plus and minus half the extent: an extent of (200, 100, 50) has corners at
				// (±100, ±50, ±25).
				const Eigen::Vector3d k = 0.5 * extent.cwiseProduct(Eigen::Vector3d(a, b, c));
				const Eigen::Vector3d world = (toWorld * k.homogeneous()).head<3>();
				const Eigen::Vector3d back = ApplyASCDeformation::mapBackward(world, data);
				box.addPoint((toImage * back.homogeneous()).head<3>());
				box.addPoint(k);
			}
	// Structures moved each their own way carry their content beyond where the blended map sends
	// the image's corners: the grid holds, too, each structure's region whose own map reads the
	// image there.
	for (const ApplyASCDeformation::StructureRegion& region : data.structures)
	{
		if ((region.size.array() <= 0).any())
			continue;
		const Eigen::Matrix4d regionToWorld = region.worldToRegion.cast<double>().inverse();
		// Where the structure's own map reads the image, expressed in the image's frame. It is
		// compared with the image's box below, while the region's own corners are what may enlarge
		// the grid.
		const Eigen::Matrix4d toEnd = toImage * region.matrix.cast<double>();
		Geometry::AlignedBox read;
		std::vector<Eigen::Vector3d> corners;
		for (int k = 0; k < 8; ++k)
		{
			// The three bits of k pick the corner: k = 5 takes the last node in x, the first in y
			// and the last in z. Nodes count from 0, so a size of 40 ends at 39.
			const Eigen::Vector3d node((k & 1) ? region.size.x() - 1 : 0, (k & 2) ? region.size.y() - 1 : 0, (k & 4) ? region.size.z() - 1 : 0);
			const Eigen::Vector3d world = (regionToWorld * node.homogeneous()).head<3>();
			corners.push_back((toImage * world.homogeneous()).head<3>());
			read.addPoint((toEnd * world.homogeneous()).head<3>());
		}
		// A region whose reading box lies wholly beyond one side of the image gets nothing from it
		// and must not enlarge the grid. With an extent of 200 along x, a box from 120 to 160
		// starts beyond 100 and is skipped.
		if (!read.min().allFinite() || !read.max().allFinite() || ((read.min().array() > 0.5 * extent.array()).any() || (read.max().array() < -0.5 * extent.array()).any()))
			continue;
		for (const Eigen::Vector3d& corner : corners)
			box.addPoint(corner);
	}
	// One voxel more than the whole steps that fit: an extent of 10 with r = 3 gives 3 + 1 = 4.
	// The counts stay in double, so that a huge grid is measured against the limit before anything
	// is cast to int.
	const Eigen::Vector3d counts = (box.extent() / r).array().floor() + 1.0;
	const double voxels = counts.prod();
	// Must come before the comparison with the limit: a NaN count is not greater than anything and
	// would pass there.
	if (!box.min().allFinite() || !box.max().allFinite() || !counts.allFinite())
	{
		Log::error(kApplyASCDeformationCategory, "The deformation field's grid is not finite");
		return std::nullopt;
	}
	if (voxels > static_cast<double>(GlDenseDeformation::maxVoxels()))
	{
		Log::error(kApplyASCDeformationCategory, fmt::format("The deformation field's grid of {:.0f} voxels exceeds the limit of {} voxels", voxels, GlDenseDeformation::maxVoxels()));
		return std::nullopt;
	}
	desc.setSpacing(Eigen::Vector3d::Constant(r), desc.isMetric);
	desc.setDimensions(counts.cast<int>(), 0);
	Eigen::Matrix4d moved = toImage;
	// Shifts the image's frame so that the box's centre becomes the origin of the grid's own
	// frame, with the axes unchanged. For a box from -100 to 140 along x, the image's x = 20
	// becomes the grid's x = 0.
	moved.col(3).head<3>() -= box.center();
	desc.setMatrixToWorld(moved.inverse());
	return desc;
}

// The warp's field: the dense field on its grid, which writers sample, and the map it was
// evaluated from, which answers its points (see WarpFlow::Field).
class StructuredField : public GlDenseDeformation
{
public:
	explicit StructuredField(const ImageDescriptor& grid)
		: GlDenseDeformation(grid)
	{
	}

	// The map of the field's values, with the rules its evaluation noted per node (or none); the
	// field's values and placement must be final.
	void setMap(std::unique_ptr<WarpFlow::Field> map, std::vector<int> holders)
	{
		// The map settles against the values and the placement that the field has now, which is
		// why both must be final. When settle() returns true the memory copy is marked as the
		// changed one.
		SharedImage& image = displacementField();
		if (map->settle(image.sharedMem(), ImageDescriptorWorld(image.descriptor(), image.matrixToWorld()), std::move(holders)))
			image.setDirtyMem();
		m_map = std::move(map);
	}

	bool refinesItsValues() const override { return true; }
	// See displacement(): half a cell beyond its nodes the map answers, farther out nothing moves.
	double reachBeyondNodes() const override { return m_map ? 0.5 : std::numeric_limits<double>::infinity(); }

	// Until setMap() has run, the base class answers from the field alone; afterwards the map
	// answers directly, at points between the nodes too.
	Eigen::Vector3d displacement(const Eigen::Vector3d& world) const override
	{
		return m_map ? m_map->displacement(world) : GlDenseDeformation::displacement(world);
	}

private:
	// Owned by the field, and with it the deformation data that the map was built from, so both
	// live as long as the field does.
	std::unique_ptr<const WarpFlow::Field> m_map;
};

// The warp's field on the set when its pixel layout fits the grid (it takes the grid's spacing),
// else a new one; either way placed on the grid. Null when no field of that size can be had.
std::shared_ptr<StructuredField> getOrReplaceDeformation(std::shared_ptr<StructuredField> field, const ImageDescriptorWorld& grid)
{
	if (field && field->hasField() && field->displacementField().descriptor().isPixelBufferCompatible(grid))
		field->displacementField().setSpacing(grid.spacing, grid.isMetric);
	else
		field.reset();
	if (!field)
	{
		field = std::make_shared<StructuredField>(grid.descriptor());
		if (!field->hasField())
			return nullptr;
	}
	// Done for a kept field as well as for a new one: the new one was made from the plain
	// descriptor, which has no placement in the world, and the kept one may still sit on the
	// previous warp's grid.
	field->displacementField().setMatrix(grid.matrixFromWorld());
	return field;
}

// The field's values on the CPU, F(p) - p at every node, with the map's context; with `holders`,
// the rule that took each node (see WarpFlow::Field::evaluate()).
bool evaluateOnCpu(const ApplyASCDeformation::DeformationData& data, const WarpFlow::Context& context, GlDenseDeformation& field, std::vector<int>* holders = nullptr)
{
	SharedImage& image = field.displacementField();
	const auto mem = image.sharedMem();
	if (!mem)
		return false;
	// Each node's world position comes from the image's own placement, so the field must already
	// stand on its grid.
	WarpFlow::Field::evaluate(data, context, *mem, image.textureToWorldMatrix(), holders);
	image.setDirtyMem();
	return true;
}

// Reads the values as floats, which holds because warpWithData() gives its grid a float pixel
// type. One NaN or infinity is enough to reject the field, and so is memory that cannot be had.
bool fieldIsFinite(const GlDenseDeformation& field)
{
	const auto mem = field.displacementField().sharedMem();
	if (!mem)
		return false;
	const auto* values = static_cast<const float*>(mem->data());
	const std::int64_t n = mem->descriptor().numberOfElements();
	for (std::int64_t i = 0; i < n; ++i)
		if (!std::isfinite(values[i]))
			return false;
	return true;
}

}

// The program sits in a cache because the shader depends on the number of group matrices:
// runASCDeformationShader() asks for a variant with that number defined. The attributes describe
// the accepted ranges; the checks themselves are in parametersAreSafe() and gridRefusal().
ApplyASCDeformation::ApplyASCDeformation()
	: m_programCache(std::make_unique<GL::ProgramCache>(std::make_unique<GL::ImageProgram>(kShaderResource, "", false, 0, 2), 10))
{
	// The ranges that a run takes (see parametersAreSafe()).
	resolution.setAttribute("min", "0");
	resolution.setAttribute("minExclusive", "true");
	resolution.setAttribute("limit", fmt::format("the deformation field over the image set's box at most {} voxels, and at least 2 along its longest side "
												 "(a resolution at most that side's length)",
										 GlDenseDeformation::maxVoxels()));
	approximateVerticesPerMesh.setAttribute("min", "0");
}

ApplyASCDeformation::ApplyASCDeformation(SharedImageSet& imageSet, AnatomicalStructureCollection& first, AnatomicalStructureCollection& second)
	: ApplyASCDeformation()
{
	// The three inputs are held as plain pointers and not owned. The connections below clear each
	// one when its data are deleted.
	m_imageSet = &imageSet;
	m_fixedCollection = &first;
	m_movingCollection = &second;
	// Inputs deleted before compute() end the run as missing input, never as a dangling pointer.
	imageSet.signalDataDeleted.connect(&m_inputGuard, [this](const Data*) { m_imageSet = nullptr; });
	first.signalDataDeleted.connect(&m_inputGuard, [this](const Data*) { m_fixedCollection = nullptr; });
	second.signalDataDeleted.connect(&m_inputGuard, [this](const Data*) { m_movingCollection = nullptr; });
}

ApplyASCDeformation::~ApplyASCDeformation() = default;

// With a null `out` this only answers whether the data fit. Otherwise the caller receives a new
// object and owns it; the first collection in the list becomes the fixed one and the second the
// moving one.
bool ApplyASCDeformation::createCompatible(const DataList& data, Algorithm** out)
{
	const std::vector<Data*> images = data.getImages(Data::KindVolume, 0);
	const auto collections = data.getAll<AnatomicalStructureCollection>();
	// Exactly one volume and two collections are wanted, so a larger selection is turned down
	// rather than having some of it picked.
	if (images.size() != 1 || collections.size() != 2)
		return false;
	auto* set = dynamic_cast<SharedImageSet*>(images.front());
	if (!set)
		return false;
	if (out)
		*out = new ApplyASCDeformation(*set, *collections[0], *collections[1]);
	return true;
}

namespace {

// The voxels of a field's grid of spacing r over a box of that extent, as createBoundingDesc
// counts them.
double fieldVoxels(const Eigen::Vector3d& extent, double r)
{
	// For an extent of (100, 100, 50) and r = 10 this is 11 * 11 * 6 = 726. For a very small r the
	// result can grow to infinity, which still compares as above the limit.
	return ((extent / r).array().floor() + 1.0).prod();
}

}

// Gives the reason why a resolution cannot be used, or an empty string when there is nothing to
// object to. Only the image's own box is known here. The grid of a real run also holds mapped
// corners and structure regions and can be larger, so createBoundingDesc() tests the limit again.
std::string ApplyASCDeformation::gridRefusal(const SharedImage& image, const std::string& parameter) const
{
	const double r = resolution.value();
	const double limit = static_cast<double>(GlDenseDeformation::maxVoxels());
	const Eigen::Vector3d extent = image.descriptor().extent();
	// A given field descriptor takes the place of the computed grid, so the resolution does not
	// decide its size. A resolution that is not finite or not positive is left to
	// parametersAreSafe(), which has its own message.
	if (fieldDescriptor || !std::isfinite(r) || r <= 0.0 || !extent.allFinite())
		return {};
	// A voxel wider than the box's longest side leaves the field one voxel along every axis of the
	// box: a field that cannot vary over the images, whose grid a value far beyond it (1e308) no
	// longer even places in space.
	if (const double longest = extent.maxCoeff(); longest > 0.0 && r > longest)
		return fmt::format("{}={} asks for a deformation field of voxels wider than the image set's box ({:.4g} x {:.4g} x {:.4g} mm), one voxel along "
						   "every axis, which cannot vary over the images; {}={:.4g} or finer is needed",
			parameter, r, extent.x(), extent.y(), extent.z(), parameter, longest);
	if (!(fieldVoxels(extent, r) > limit))
		return {};
	// A voxel as wide as the box leaves 2 voxels an axis.
	const double finest = AnatomyPluginUtils::finestSpacingWithin([&](double spacing) { return fieldVoxels(extent, spacing); }, limit, r, extent.maxCoeff());
	// `finest` was searched between r, known to be too fine, and the longest side, where at most 2
	// * 2 * 2 = 8 voxels remain.
	const double voxels = fieldVoxels(extent, r);
	return fmt::format("{}={} asks for a deformation field of {} over the image set's box ({:.4g} x {:.4g} x {:.4g} mm), more than the {} a field holds; "
					   "{}={:.3g} or coarser is needed",
		parameter, r, (std::isfinite(voxels) ? "at least " : "") + AnatomyPluginUtils::voxelCountText(voxels), extent.x(), extent.y(), extent.z(),
		GlDenseDeformation::maxVoxels(), parameter, finest);
}

std::string ApplyASCDeformation::parameterRefusal() const
{
	// Judges the same image, get(-1), that warpWithData() builds its grid from. Without a set or
	// without images there is nothing to judge, and the empty string means no objection.
	return m_imageSet && !m_imageSet->empty() ? gridRefusal(*m_imageSet->get(-1), resolution.name()) : std::string();
}

// Both entry points call this before they move an image, so a refused parameter leaves the set as
// it was.
bool ApplyASCDeformation::parametersAreSafe() const
{
	const double r = resolution.value();
	// The test for finiteness is needed beside the comparison, because NaN <= 0 is false and
	// infinity is positive.
	if (!std::isfinite(r) || r <= 0.0)
	{
		Log::error(kApplyASCDeformationCategory, fmt::format("Refusing the resolution {}: it must be finite and positive", r));
		return false;
	}
	if (approximateVerticesPerMesh.value() < 0)
	{
		Log::error(kApplyASCDeformationCategory, fmt::format("Refusing approximateVerticesPerMesh {}: it must not be negative", approximateVerticesPerMesh.value()));
		return false;
	}
	return true;
}

namespace {

std::vector<Eigen::Matrix4d> matricesOf(const SharedImageSet& set)
{
	// One matrix per image in the set's order. restore() pairs them by index, so the set must hold
	// the same images in the same order until then.
	std::vector<Eigen::Matrix4d> result;
	for (const auto& image : set.images())
		result.push_back(image->matrixToWorld());
	return result;
}

// Puts the images back where they were and the set's deformation back to what it was.
void restore(SharedImageSet& set, const std::vector<Eigen::Matrix4d>& matrices, const std::shared_ptr<Deformation>& deformation)
{
	for (std::size_t i = 0; i < matrices.size() && i < set.images().size(); ++i)
		set.images()[i]->setMatrixToWorld(matrices[i]);
	// Sent once, after the last image is back, so that listeners on the set do not meet a
	// half-restored state.
	set.signalMatrixToWorldChanged.emitSignal(&set);
	set.setDeformation(deformation);
}

}

// Applies a collection's deformation, or its inverse, to the images. The linear part goes into the
// image matrices and the rest into a displacement field, which exists only when there is something
// beyond the linear part.
int ApplyASCDeformation::applyDeformation(SharedImageSet& set, const AnatomicalStructureCollection& collection, const ASCDeformation& deformation, const AnatomicalStructureCollection* counterpart, bool inverse, const Eigen::Matrix4d* baseMatrix)
{
	if (!parametersAreSafe())
		return Error;
	const ScaledIso3& linear = deformation.linearPart;
	// Taken before the move and handed on to warpWithData(), so that even a failure at the very
	// end can return to this state.
	const std::vector<Eigen::Matrix4d> saved = matricesOf(set);
	const std::shared_ptr<Deformation> savedDeformation = set.deformation();
	if (!applyScaledIso3(set, inverse ? linear.inverse() : linear, set, baseMatrix))
	{
		Log::error(kApplyASCDeformationCategory, "Failed to apply global part of deformation");
		return Error;
	}
	// The image matrices already carry the whole deformation here. A field left on the set from
	// before would displace the images a second time, so it is removed.
	if (deformation.isEqualToLinearPart(1e-6))
	{
		set.setDeformation(nullptr);
		return Success;
	}
	std::optional<DeformationData> data = buildDeformationData(collection, deformation, counterpart);
	if (!data)
	{
		restore(set, saved, savedDeformation);
		return Error;
	}
	return warpWithData(set, std::move(*data), linear, inverse, saved, savedDeformation);
}

// Does the same for one structure: `outer` moves the images, and `deformation` is what the
// structure does on top of it.
int ApplyASCDeformation::applyDeformationSingleAS(SharedImageSet& set, const AnatomicalStructure& structure, const ScaledIso3& outer, const AnatomicalStructureDeformation& deformation, const AnatomicalStructure* counterpart, bool inverse, const Eigen::Matrix4d* baseMatrix)
{
	if (!parametersAreSafe())
		return Error;
	const std::vector<Eigen::Matrix4d> saved = matricesOf(set);
	const std::shared_ptr<Deformation> savedDeformation = set.deformation();
	if (!applyScaledIso3(set, inverse ? outer.inverse() : outer, set, baseMatrix))
	{
		Log::error(kApplyASCDeformationCategory, "Failed to apply global part of deformation");
		return Error;
	}
	// A linear deformation still needs a field unless it is the identity, since the images
	// themselves were moved by `outer` alone. The norm covers all 16 entries, translation
	// included, so a shift of 1e-7 counts as identity and one of 1e-3 does not.
	if (deformation.isLinear() && (deformation.linearPart.toMatrix() - Eigen::Matrix4d::Identity()).norm() < 1e-6)
	{
		set.setDeformation(nullptr);
		return Success;
	}
	// The fixed seed makes the choice of mesh vertices repeatable: equal inputs give equal control
	// points and therefore the same field.
	Random::Generator generator(10);
	DeformationData data;
	// The negation tests whether a group number came back, not its value: a returned 0 is a
	// success that added no group, and warpWithData() then finds nothing to warp.
	if (!addToDeformationData(0, generator, approximateVerticesPerMesh.value(), data, structure, outer, deformation, counterpart))
	{
		Log::error(kApplyASCDeformationCategory, "Failed to build deformation data");
		restore(set, saved, savedDeformation);
		return Error;
	}
	return warpWithData(set, std::move(data), outer, inverse, saved, savedDeformation);
}

int ApplyASCDeformation::warpWithData(SharedImageSet& set, DeformationData data, const ScaledIso3& outer, bool inverse, const std::vector<Eigen::Matrix4d>& savedMatrices, const std::shared_ptr<Deformation>& savedDeformation)
{
	// Something can carry the warp if there is a control point, or a region with at least two
	// nodes along every axis. Otherwise the linear move that has already been made is the whole
	// result.
	if (data.controlPoints.empty() && std::none_of(data.structures.begin(), data.structures.end(), [](const StructureRegion& r) { return r.size.minCoeff() >= 2; }))
	{
		// A field left from an earlier warp would sit on images that have just moved.
		Log::warning(kApplyASCDeformationCategory, "No keypoints for nonlinear part to apply found.");
		set.setDeformation(nullptr);
		return Success;
	}
	// The field sends a point of the result to the place where the already moved images are read.
	// For the inverse warp the data already run that way, from source to target, and need only the
	// images' own move, the inverse of `outer`, put after them.
	if (inverse)
		leftMultiply(outer.inverse(), data);
	else
	{
		// The inversion must come first, so that `outer` ends up after the inverted maps. If a
		// group does nothing but `outer`, say a shift by 10, its inverse shifts by -10, `outer`
		// adds 10 again, and no displacement is left for the field.
		invertDeformationData(data);
		leftMultiply(outer, data);
	}
	// The group matrices and the structures' own matrices go through one test. It stands after the
	// multiplication because the products, rounded to float, are what the evaluation uses.
	std::vector<Eigen::Matrix4f> matrices = data.matrices;
	for (const StructureRegion& r : data.structures)
		matrices.push_back(r.matrix);
	for (const Eigen::Matrix4f& m : matrices)
		if (!isFiniteInvertible(m.cast<double>()))
		{
			Log::error(kApplyASCDeformationCategory, "The deformation's group matrices are not finite or not invertible");
			restore(set, savedMatrices, savedDeformation);
			return Error;
		}

	const SharedImage* image = set.get(-1);
	// A label map is written by its nearest voxels: which structure's content a point shows is
	// told by the voxel read there. Any other image is written by interpolation, which blends the
	// voxels about the point read.
	if (image)
	{
		// Read after the images were moved, so these matrices lead from the point where the map
		// ends to the voxel of the moved image found there, and back.
		const ImageDescriptorWorld placed = image->descriptorWorld();
		data.readsNearestVoxel = set.modality() == Data::LabelMap;
		data.readsInterpolated = !data.readsNearestVoxel;
		data.endToVoxel = placed.worldToPixelMatrix().cast<float>();
		data.voxelToEnd = placed.pixelToWorldMatrix().cast<float>();
	}
	std::optional<ImageDescriptorWorld> grid = image ? createBoundingDesc(*image, resolution.value(), data) : std::nullopt;
	if (grid && fieldDescriptor)
		grid = fieldDescriptor;
	if (!grid)
	{
		restore(set, savedMatrices, savedDeformation);
		return Error;
	}
	// Three floats per voxel hold the displacement, and shift 0 with scale 1 makes the stored
	// numbers the displacement itself. This is set before a field is looked for, because the
	// layout decides whether the old one can be kept.
	grid->pixelType = PixelFloat;
	grid->channels = 3;
	grid->shift = 0.0;
	grid->scale = 1.0;

	// Any other kind of deformation on the set fails the cast and gives null, and a new field is
	// then made.
	std::shared_ptr<StructuredField> field = getOrReplaceDeformation(std::dynamic_pointer_cast<StructuredField>(set.deformation()), *grid);
	if (!field)
	{
		Log::error(kApplyASCDeformationCategory, "Failed to get/create suitable deformation");
		restore(set, savedMatrices, savedDeformation);
		return Error;
	}
	if (!m_programCache)
	{
		Log::error(kApplyASCDeformationCategory, "Error with shader compilation");
		restore(set, savedMatrices, savedDeformation);
		return Error;
	}
	// The field's map, whose context the evaluation on the CPU shares; it notes which rule took
	// each node, which the map then need not find again.
	auto map = std::make_unique<WarpFlow::Field>(std::move(data));
	// Stays empty when the shader writes the field; only the evaluation on the CPU notes the
	// rules.
	std::vector<int> holders;
	bool written = false;
	if (ImageMath::internal::gpuEvaluationEnabled() && GL::Context::current())
	{
		written = runASCDeformationShader(map->data(), *m_programCache, *field);
		if (!written)
			Log::warning(kApplyASCDeformationCategory, "Error with shader compilation");
	}
	// A shader that fails, or a thread without a current GL context, does not end the run: the CPU
	// evaluates the same data into the same field.
	if (!written)
		written = evaluateOnCpu(map->data(), map->context(), *field, &holders);
	if (!written || !fieldIsFinite(*field))
	{
		Log::error(kApplyASCDeformationCategory, "Failed to evaluate the deformation field");
		restore(set, savedMatrices, savedDeformation);
		return Error;
	}
	// Only after the check, since the map settles on values that must be final.
	field->setMap(std::move(map), std::move(holders));
	if (set.deformation() != field)
		set.setDeformation(field);
	return Success;
}

// Gathers all structures into one set of data. The group number runs on from one structure to the
// next and equals the number of matrices so far, which is what makes it usable as their index.
std::optional<ApplyASCDeformation::DeformationData> ApplyASCDeformation::buildDeformationData(const AnatomicalStructureCollection& collection, const ASCDeformation& deformation, const AnatomicalStructureCollection* counterpart) const
{
	Random::Generator generator(10);
	DeformationData data;
	int group = 0;
	for (const auto& [identifier, structureDeformation] : deformation.structureDeformations)
	{
		const AnatomicalStructure* structure = collection.anatomicalStructureByIdentifier(identifier);
		const AnatomicalStructure* other = counterpart ? counterpart->anatomicalStructureByIdentifier(identifier) : nullptr;
		std::unique_ptr<GenericAnatomicalStructure> empty;
		if (!structure && !other)
		{
			Log::warning(kApplyASCDeformationCategory, "No AnatomicalStructure " + identifier + " for its deformation; skipped");
			continue;
		}
		if (!structure)
		{
			// Everything then comes from the counterpart.
			empty = std::make_unique<GenericAnatomicalStructure>(identifier);
			// Points to the object that `empty` owns, which lives until the end of this pass of
			// the loop.
			structure = empty.get();
		}
		// Compared with the size after the call: addToDeformationData() appends one structure, or
		// nothing at all when it finds neither points nor a region.
		const std::size_t structuresBefore = data.structures.size();
		std::optional<int> next = addToDeformationData(group, generator, approximateVerticesPerMesh.value(), data, *structure, deformation.linearPart, structureDeformation, other);
		const bool movesNothing = structureDeformation.isLinear() && (structureDeformation.linearPart.toMatrix() - Eigen::Matrix4d::Identity()).norm() < 1e-6;
		// Images without content (a label map with no label) give the structure no place in any
		// image: its motion moves nothing there, and the warp goes on without it.
		const bool carriesNothing = next && data.structures.size() == structuresBefore && !movesNothing;
		// Sets apart two structures that carry nothing. One with images only loses its place in
		// the warp, with a warning; one without any would have its motion dropped silently, so
		// that ends the run.
		const bool holdsImages = structure->images().size() > 0 || (other && other->images().size() > 0);
		if (carriesNothing && holdsImages)
			Log::warning(kApplyASCDeformationCategory, "The AnatomicalStructure " + identifier + " holds only images without content: it has no place in the image to warp and is left out of the warp");
		else if (carriesNothing)
		{
			Log::error(kApplyASCDeformationCategory, "The AnatomicalStructure " + identifier + " holds no mesh, point or image that could carry its deformation");
			next.reset();
		}
		if (!next)
		{
			Log::error(kApplyASCDeformationCategory, "Failed to build deformation data for AnatomicalStructure " + identifier);
			return std::nullopt;
		}
		group = *next;
	}
	// A structure without an entry moves by the linear part alone: its points hold the field to
	// that on and near it, as the entries' points hold it to their deformations.
	std::set<std::string> placed;
	for (const AnatomicalStructure* structure : collection.anatomicalStructures())
	{
		// Structures that had an entry are already in the data. Of several without an entry that
		// share an identifier, only the first is taken, since the insertion fails for the others.
		if (!structure || deformation.structureDeformations.count(structure->identifier()) || !placed.insert(structure->identifier()).second)
			continue;
		// The default deformation is the identity, so these points are carried by the collection's
		// linear part alone.
		const std::optional<int> next = addToDeformationData(group, generator, approximateVerticesPerMesh.value(), data, *structure, deformation.linearPart, AnatomicalStructureDeformation(), nullptr);
		if (!next)
		{
			Log::error(kApplyASCDeformationCategory, "Failed to build deformation data for AnatomicalStructure " + structure->identifier());
			return std::nullopt;
		}
		group = *next;
	}
	return data;
}

// Appends one structure to the data and returns the next free group. `firstGroup` must equal the
// number of matrices already there, because the number written into w is later used as their
// index. When nothing is returned, the data may be partly filled and the caller has to drop them.
std::optional<int> ApplyASCDeformation::addToDeformationData(int firstGroup, Random::Generator& generator, int verticesPerMesh, DeformationData& data, const AnatomicalStructure& structure, const ScaledIso3& outer, AnatomicalStructureDeformation deformation, const AnatomicalStructure* counterpart) const
{
	int group = firstGroup;
	// The groups appended here form a structure of their own, after those already in the data.
	data.groupStructures.resize(data.matrices.size(), 0);
	// One above the largest index in use: {0, 0, 1} gives 2, and empty data give 0.
	const int structureIndex = data.groupStructures.empty() ? 0 : *std::max_element(data.groupStructures.begin(), data.groupStructures.end()) + 1;
	const ScaledIso3 structureLinear = outer * deformation.linearPart;
	const std::size_t firstPoint = data.controlPoints.size();
	const AnatomicalStructurePointwiseDeformation identity(ScaledIso3(std::optional<Eigen::Vector3d>()), std::nullopt);

	// One group of an object's points: own points carry the entry's displacements, points taken
	// from the counterpart are expressed before the group map and carry none.
	auto addGroup = [&](const AnatomicalStructurePointwiseDeformation& entry, const std::vector<Eigen::Vector3d>& points, bool own, const std::set<int>& indices) {
		// Applied from right to left: the object's own map, then the structure's, then the outer
		// one.
		const ScaledIso3 g = structureLinear * entry.linearPart;
		const ScaledIso3 gInverse = g.inverse();
		for (int j : indices)
		{
			const Eigen::Vector3d& x = points[static_cast<std::size_t>(j)];
			// A point of the counterpart already lies at the target, so it is taken back through g
			// to serve as a source. If g shifts by 5, a counterpart point at 12 becomes c = 7 and
			// goes to 12 again with no displacement.
			const Eigen::Vector3d c = own ? x : gInverse * x;
			const Eigen::Vector3d d = own && entry.displacements ? (*entry.displacements)[static_cast<std::size_t>(j)] : Eigen::Vector3d::Zero();
			data.controlPoints.emplace_back(static_cast<float>(c.x()), static_cast<float>(c.y()), static_cast<float>(c.z()), static_cast<float>(group));
			data.displacements.emplace_back(static_cast<float>(d.x()), static_cast<float>(d.y()), static_cast<float>(d.z()), 1.0f);
		}
		data.matrices.push_back(g.toMatrix().cast<float>());
		data.inverseMatrices.push_back(gInverse.toMatrix().cast<float>());
		data.groupStructures.push_back(structureIndex);
		// Must follow the push, because it works on the last matrix. An object without points
		// still gets its matrix, so the group number and the matrix index stay in step.
		fitAffineMatrix(data, static_cast<int>(indices.size()), nullptr);
		++group;
	};
	auto worldPoints = [](const auto* object) {
		std::vector<Eigen::Vector3d> points;
		if (!object)
			return points;
		// Vertices and points are stored in the object's own coordinates, while the deformation
		// works in world coordinates. An absent object has already returned an empty list.
		const Eigen::Matrix4d m = object->matrixToWorld();
		if constexpr (std::is_same_v<std::decay_t<decltype(*object)>, Mesh>)
			for (int i = 0; i < object->numberOfVertices(); ++i)
				points.push_back((m * object->vertex(i).homogeneous()).template head<3>());
		else
			for (const Eigen::Vector3d& p : object->points())
				points.push_back((m * p.homogeneous()).template head<3>());
		return points;
	};
	// The object of a store under the key, null when absent.
	auto objectOf = [](const auto& store, const std::string& key) -> decltype(store.begin()->second.value().get()) {
		return store.has(key) ? store[key].value().get() : nullptr;
	};

	// Meshes and point clouds: the source is the structure's own object when it has points, else
	// the counterpart's, which cannot carry displacements of the structure's own points.
	auto addObjects = [&](const auto& ownStore, const auto* otherStore, const AnatomicalStructureDeformation::PointwiseDeformations& entries, bool sample, bool skipMissingEntries, const char* kind) -> bool {
		// Keys of both stores, each once and in sorted order. The order fixes the group numbers
		// and the sequence of random draws, so it is part of what makes a run repeatable.
		std::set<std::string> keys = ownStore.keys();
		if (otherStore)
			for (const std::string& key : otherStore->keys())
				keys.insert(key);
		for (const std::string& key : keys)
		{
			const auto found = entries.find(key);
			// Decides what a missing entry means: the object is left out, or it enters with the
			// identity and holds the field to the structure's linear part. Meshes always do the
			// latter, point clouds depending on `skipClouds`.
			if (found == entries.end() && skipMissingEntries)
				continue;
			const AnatomicalStructurePointwiseDeformation& entry = found == entries.end() ? identity : found->second;
			std::vector<Eigen::Vector3d> points = worldPoints(objectOf(ownStore, key));
			bool own = true;
			if (points.empty() && otherStore)
			{
				std::vector<Eigen::Vector3d> otherPoints = worldPoints(objectOf(*otherStore, key));
				if (!otherPoints.empty())
				{
					if (entry.displacements)
					{
						Log::error(kApplyASCDeformationCategory, std::string("Nonlinear deformation for non-present ") + kind);
						return false;
					}
					points = std::move(otherPoints);
					own = false;
				}
			}
			// Displacements are looked up by point index in addGroup(), so a shorter list would be
			// read past its end. This also turns down displacements for an object that has no
			// points at all.
			if (own && entry.displacements && entry.displacements->size() != points.size())
			{
				Log::error(kApplyASCDeformationCategory, fmt::format("The deformation of {} '{}' has {} displacements for {} points", kind, key, entry.displacements->size(), points.size()));
				return false;
			}
			const int n = static_cast<int>(points.size());
			// A mesh gives up to `verticesPerMesh` randomly drawn vertices. For a point cloud n of
			// its n points are asked for, so it is not thinned out.
			addGroup(entry, points, own, sample ? AnatomyPluginUtils::getRandomIndices(n, verticesPerMesh, generator) : AnatomyPluginUtils::getRandomIndices(n, n, generator));
		}
		return true;
	};

	if (!addObjects(structure.meshes(), counterpart ? &counterpart->meshes() : nullptr, deformation.meshDeformations, true, false, "Mesh"))
		return std::nullopt;
	// Once any mesh or point cloud has an entry, clouds without one stay out. With no such entry
	// they all take part and tie the field to the structure's linear part.
	const bool skipClouds = !deformation.meshDeformations.empty() || !deformation.pointCloudDeformations.empty();
	if (!addObjects(structure.pointClouds(), counterpart ? &counterpart->pointClouds() : nullptr, deformation.pointCloudDeformations, false, skipClouds, "PointCloud"))
		return std::nullopt;

	if (!deformation.keypointDeformations.empty())
	{
		const Eigen::Matrix4f ms = structureLinear.toMatrix().cast<float>();
		// Inverted from the float matrix, not from the original one, so that it undoes exactly
		// what is stored in the data.
		const Eigen::Matrix4d msInverse = ms.cast<double>().inverse();
		const int firstKeypointGroup = group;
		for (const auto& [key, pair] : deformation.keypointDeformations)
		{
			const auto& [q, t] = pair;
			const ScaledIso3 k(q, Eigen::Matrix3d::Identity(), t, 1.0);
			const Eigen::Vector3d r = (structureLinear * k) * q;
			// Takes the target back through the structure's map, which leaves the keypoint's
			// displacement in front of the matrix. With a scaling by 2, q = (1, 0, 0) and t = (0,
			// 2, 0), r is (2, 4, 0), back it is (1, 2, 0), and d is (0, 2, 0).
			const Eigen::Vector3d d = (msInverse * r.homogeneous()).head<3>() - q;
			data.controlPoints.emplace_back(static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()), static_cast<float>(group));
			data.displacements.emplace_back(static_cast<float>(d.x()), static_cast<float>(d.y()), static_cast<float>(d.z()), 1.0f);
			data.matrices.push_back(ms);
			data.inverseMatrices.push_back(msInverse.cast<float>());
			data.groupStructures.push_back(structureIndex);
			++group;
		}
		Eigen::Matrix4d a;
		fitAffineMatrix(data, static_cast<int>(data.controlPoints.size() - firstPoint), &a);
		const Eigen::Matrix4f af = a.cast<float>();
		const Eigen::Matrix4f aInverse = a.inverse().cast<float>();
		// Moves every keypoint group to the common matrix while its target stays in place. The
		// points are found by counting from the end of the list, so nothing may be appended
		// between the loop above and this one: with `group` = 7, g = 6 is the last point and g = 4
		// the third from the end.
		for (int g = group - 1; g >= firstKeypointGroup; --g)
		{
			// Keypoint groups hold one point each, appended last, in group order.
			const std::size_t i = data.controlPoints.size() - static_cast<std::size_t>(group - g);
			const Eigen::Vector3f c = data.controlPoints[i].head<3>();
			const Eigen::Vector3f shifted = c + data.displacements[i].head<3>();
			// The target has to be computed before the next lines replace the group's matrix; the
			// new displacement is then A⁻¹y - c.
			const Eigen::Vector3f y = data.matrices[static_cast<std::size_t>(g)].topLeftCorner<3, 3>() * shifted + data.matrices[static_cast<std::size_t>(g)].col(3).head<3>();
			data.matrices[static_cast<std::size_t>(g)] = af;
			data.inverseMatrices[static_cast<std::size_t>(g)] = aInverse;
			const Eigen::Vector3f d = aInverse.topLeftCorner<3, 3>() * y + aInverse.col(3).head<3>() - c;
			data.displacements[i] = Eigen::Vector4f(d.x(), d.y(), d.z(), 1.0f);
		}
	}

	std::optional<StructureRegion> region = structureRegion(structure, counterpart, structureLinear, data, firstPoint, kRegionSpacingPerResolution * resolution.value());
	// Neither an object nor a keypoint added a group. With no region either, the number returns
	// unchanged and no structure is appended, which is how buildDeformationData() notices it.
	if (group == firstGroup)
	{
		if (!region)
			return group;
		// Nothing but its region: the structure is carried by its linear part.
		data.matrices.push_back(structureLinear.toMatrix().cast<float>());
		data.inverseMatrices.push_back(structureLinear.inverse().toMatrix().cast<float>());
		data.groupStructures.push_back(structureIndex);
		++group;
	}
	// A structure with points but no region still gets an entry, with a default region, so that
	// `structures` can be indexed by the numbers in `groupStructures`.
	StructureRegion r = region ? std::move(*region) : StructureRegion();
	// The structure's points are the half-open range from `firstPoint` to `endPoint`. Equal ends
	// mean that it has none, the case in which mapBackward() uses the region's centre instead.
	r.firstPoint = static_cast<int>(firstPoint);
	r.endPoint = static_cast<int>(data.controlPoints.size());
	const Eigen::Matrix4d affine = structureAffine(data, firstPoint, structureLinear.toMatrix());
	r.matrix = affine.cast<float>();
	r.inverseMatrix = affine.inverse().cast<float>();
	// Fills any gap so that the entry lands at its own index: with one structure present and index
	// 3, the list grows to 3 and the push puts it at position 3.
	if (data.structures.size() < static_cast<std::size_t>(structureIndex))
		data.structures.resize(static_cast<std::size_t>(structureIndex));
	data.structures.push_back(std::move(r));
	return group;
}

// Turns the map p -> M(p + d) of each point into its inverse. The new point is the old target M(c
// + d), the new displacement is -Rd with R the 3x3 block of M, and the new matrix is M⁻¹. With M a
// scaling by 2, c = 1 and d = 0.5, the point becomes 3 and the displacement -1, and half of 3 - 1
// is 1 again.
void ApplyASCDeformation::invertDeformationData(DeformationData& data)
{
	std::vector<Eigen::Matrix3f> rotations;
	rotations.reserve(data.matrices.size());
	// These are the full 3x3 blocks, with any scale and shear that the fit brought in, not pure
	// rotations.
	for (const Eigen::Matrix4f& m : data.matrices)
		rotations.push_back(m.topLeftCorner<3, 3>());
	for (std::size_t i = 0; i < data.controlPoints.size(); ++i)
	{
		const int g = groupOf(data.controlPoints[i]);
		if (g < 0 || g >= static_cast<int>(data.matrices.size()))
			continue;
		const Eigen::Matrix4f& m = data.matrices[static_cast<std::size_t>(g)];
		const Eigen::Vector3f d = data.displacements[i].head<3>();
		const Eigen::Vector3f shifted = data.controlPoints[i].head<3>() + d;
		const Eigen::Vector3f c = m.topLeftCorner<3, 3>() * shifted + m.col(3).head<3>();
		const Eigen::Vector3f nd = -(rotations[static_cast<std::size_t>(g)] * d);
		// Only the position is written, so the group in w survives. Both new values were computed
		// beforehand, since each depends on the old ones.
		data.controlPoints[i].head<3>() = c;
		data.displacements[i].head<3>() = nd;
	}
	// Swapped only after the loop, which needs the matrices in their old direction.
	std::swap(data.matrices, data.inverseMatrices);
	for (StructureRegion& r : data.structures)
	{
		// Points now come from the target side and must go back to the source before they can be
		// looked up in the region. This uses the old inverse, so it has to precede the swap.
		r.worldToRegion = (r.worldToRegion * r.inverseMatrix).eval();
		std::swap(r.matrix, r.inverseMatrix);
	}
}

// Puts `transform` after every map. Control points, displacements and the regions' placement
// belong to the input side and stay as they are; the inverses are computed anew so that they still
// match their matrices.
void ApplyASCDeformation::leftMultiply(const ScaledIso3& transform, DeformationData& data) const
{
	const Eigen::Matrix4f t = transform.toMatrix().cast<float>();
	for (std::size_t g = 0; g < data.matrices.size(); ++g)
	{
		data.matrices[g] = (t * data.matrices[g]).eval();
		data.inverseMatrices[g] = data.matrices[g].inverse();
	}
	for (StructureRegion& r : data.structures)
	{
		r.matrix = (t * r.matrix).eval();
		r.inverseMatrix = r.matrix.inverse();
	}
}

// The backward map uses the same falloff as the flow by passing through this one function.
float ApplyASCDeformation::controlPointWeight(float distance)
{
	return WarpFlow::controlPointWeight(distance);
}

Eigen::Vector3d ApplyASCDeformation::mapForward(const Eigen::Vector3d& p, const DeformationData& data)
{
	WarpFlow::Scratch scratch;
	// The context is built anew on each call, which costs time when many points are mapped. The
	// evaluation of a whole field builds one and shares it.
	return WarpFlow::forwardMap(p, data, WarpFlow::Context(data), scratch);
}

// Averages the points' own inverse maps, weighted by how near p is to each term's centre. It is a
// blend and not an exact inverse of mapForward(); createBoundingDesc() uses it to estimate where
// the image's corners go.
Eigen::Vector3d ApplyASCDeformation::mapBackward(const Eigen::Vector3d& p, const DeformationData& data)
{
	const Eigen::Vector3f pf = p.cast<float>();
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	float weightSum = 0.0f;
	// One term per control point, centred where its group map sends it, mapping back through the
	// group's inverse.
	const auto add = [&](const Eigen::Vector3f& centre, const Eigen::Matrix4f& inverseMatrix, const Eigen::Vector3f& d) {
		const float w = controlPointWeight((centre - pf).norm());
		const Eigen::Matrix4d inverse = inverseMatrix.cast<double>();
		// Solves M(x + d) = p for x, which gives M⁻¹p - d. With M a shift by 10, d = 1 and p = 15,
		// x is 4.
		const Eigen::Vector3d v = inverse.topLeftCorner<3, 3>() * p + inverse.col(3).head<3>() - d.cast<double>();
		sum += static_cast<double>(w) * v;
		weightSum += w;
	};
	for (std::size_t i = 0; i < data.controlPoints.size(); ++i)
	{
		const Eigen::Vector4f& c = data.controlPoints[i];
		const int g = groupOf(c);
		if (g < 0 || g >= static_cast<int>(data.matrices.size()))
			continue;
		const Eigen::Vector3f d = data.displacements[i].head<3>();
		const Eigen::Matrix4d m = data.matrices[static_cast<std::size_t>(g)].cast<double>();
		add((m.topLeftCorner<3, 3>() * c.head<3>().cast<double>() + m.col(3).head<3>()).cast<float>() + d, data.inverseMatrices[static_cast<std::size_t>(g)], d);
	}
	// A structure without control points is carried by its affine map: one term at its region's
	// centre.
	for (const StructureRegion& r : data.structures)
		if (r.endPoint <= r.firstPoint && r.size.minCoeff() >= 2)
		{
			// The middle of the region in node coordinates, taken to the world: nodes run from 0
			// to size - 1, so 41 nodes have their centre at 20.
			const Eigen::Vector4d centre = r.worldToRegion.cast<double>().inverse() * (0.5 * (r.size - Eigen::Vector3i::Ones()).cast<double>()).homogeneous();
			add((r.matrix.cast<double>() * centre).head<3>().cast<float>(), r.inverseMatrix, Eigen::Vector3f::Zero());
		}
	// The weights need not sum to one, hence the division. Without any term it is 0 / 0 and gives
	// NaN; warpWithData() returns before it gets here when there is neither a point nor a region
	// of at least two nodes per axis.
	return sum / static_cast<double>(weightSum);
}

bool ApplyASCDeformation::evaluateFieldOnCpu(const DeformationData& data, GlDenseDeformation& field)
{
	return evaluateOnCpu(data, WarpFlow::Context(data), field);
}

// Evaluates the field on the GPU into the texture kept with it. It returns false when the context,
// the program, the texture or a binding cannot be had, and the caller can then fall back to the
// CPU.
bool ApplyASCDeformation::runASCDeformationShader(const DeformationData& data, GL::ProgramCache& cache, GlDenseDeformation& field)
{
	GL::Context* context = GL::Context::current();
	if (!context)
		return false;
	// Despite its name the constant is the number of group matrices, matching the array passed as
	// `u_matrices`. The number of structures goes separately in `u_structureCount`.
	GL::ImageProgram* program = cache.getProgram({}, "#define NUM_STRUCTURES " + std::to_string(data.matrices.size()));
	if (!program)
		return false;
	SharedImage& image = field.displacementField();
	const ImageDescriptor d = image.descriptor();
	// The field's texture stays with the field, so that the next warp on this grid reuses it.
	std::shared_ptr<GL::Texture> texture;
	// The texture is kept only when its size and its three channels match the field.
	if (auto copy = std::dynamic_pointer_cast<GL::TextureCopy>(image.glCopy()); copy && copy->texture() && copy->texture()->width() == d.width &&
		copy->texture()->height() == d.height && copy->texture()->depth() == d.slices && copy->texture()->channels() == 3)
		texture = copy->texture();
	else
	{
		texture = context->texture(d.width, d.height, d.slices, PixelFloat, 3);
		if (!texture)
			return false;
		image.setGlCopy(std::make_shared<GL::TextureCopy>(texture), false);
	}

	// The structures' part (see WarpFlow.h); never empty buffers, so that every block has storage.
	const WarpFlow::Context flow(data);
	// The context flattens the structures into plain lists of ints and floats, which the shader
	// reads as buffers.
	const std::vector<int> structureInts = flow.structureInts(data);
	const std::vector<float> structureFloats = flow.structureFloats(data), steps = flow.stepTable(), distances = flow.distanceTable(data);

	GL::ShaderStorageBuffer points(35044), displacements(35044), structures(35044), structureValues(35044), stepBuffer(35044), distanceBuffer(35044);
	const auto upload = [](GL::ShaderStorageBuffer& buffer, const void* values, std::size_t bytes) {
		buffer.bind();
		buffer.allocate(bytes);
		// Skips the copy when the list is empty, as its data pointer need not be valid then.
		if (bytes > 0)
			buffer.fill(values, bytes);
	};
	// Four tightly packed floats per point, 16 bytes, with the group in the last one. The
	// displacements below use the same layout and order.
	upload(points, data.controlPoints.data(), data.controlPoints.size() * sizeof(Eigen::Vector4f));
	upload(displacements, data.displacements.data(), data.displacements.size() * sizeof(Eigen::Vector4f));
	upload(structures, structureInts.data(), structureInts.size() * sizeof(int));
	upload(structureValues, structureFloats.data(), structureFloats.size() * sizeof(float));
	upload(stepBuffer, steps.data(), steps.size() * sizeof(float));
	upload(distanceBuffer, distances.data(), distances.size() * sizeof(float));
	program->enable();
	program->setArgument("u_bufferSize", static_cast<int>(data.controlPoints.size()));
	program->setArgument("u_structureCount", flow.structures);
	program->setArgument("u_flowSteps", flow.steps);
	program->setArgument("u_textureToWorldMatrix", image.textureToWorldMatrix());
	program->setArgument("u_matrices", data.matrices);
	program->setArgument("u_readsNearestVoxel", data.readsNearestVoxel ? 1 : 0);
	program->setArgument("u_readsInterpolated", data.readsInterpolated ? 1 : 0);
	program->setArgument("u_endToVoxel", data.endToVoxel);
	program->setArgument("u_voxelToEnd", data.voxelToEnd);
	program->bindBuffer("Input0", points);
	program->bindBuffer("Input1", displacements);
	const bool bound = program->bindBuffer("Input2", structures) && program->bindBuffer("Input3", structureValues) && program->bindBuffer("Input4", stepBuffer) &&
		program->bindBuffer("Input5", distanceBuffer);
	// Nothing is computed when one of the structures' buffers could not be bound, but the clean-up
	// below still runs.
	const bool ok = bound && program->compute(*texture, Geometry::AlignedBox());
	program->disable();
	// Only a finished run marks the texture as the current copy. After a failure the mark is left
	// alone, and the CPU evaluation sets its own.
	if (ok)
		image.setDirtyGl();
	// Reached on success and on failure alike, so the buffers are given back in both cases.
	for (GL::ShaderStorageBuffer* buffer : {&points, &displacements, &structures, &structureValues, &stepBuffer, &distanceBuffer})
	{
		buffer->unbind();
		buffer->release();
	}
	return ok;
}

}
