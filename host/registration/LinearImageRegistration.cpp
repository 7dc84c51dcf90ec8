/*
 * Places one image set on another by registering only their first images. Both are copied into
 * plain float volumes, the correlation registration finds the map between them, and its inverse is
 * applied to every image of the moving set. The checks that can fail come before the first change
 * to that set.
 */
#include "host/registration/LinearImageRegistration.h"

#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/CorrelationRegistration.h"

#include <Eigen/Core>
#include <Eigen/LU>

#include <new>
#include <optional>

namespace Talvenor {

namespace {

// The first channel of the image as a float volume placed in the world: its matrix to world, scaled
// or not, is taken as the volume's direction. A slab of one voxel is a volume too: whether its
// content determines a placement is the registration's to judge.
bool toVolume(const SharedImage& image, CorrelationRegistration::Volume& volume)
{
	const ImageDescriptor& d = image.descriptor();
	const MemImage* mem = image.mem();
	if (!mem || d.width < 1 || d.height < 1 || d.slices < 1)
		return false;
	const Eigen::Matrix4d m = image.matrixToWorld();
	if (!m.allFinite())
		return false;
	volume.size = {d.width, d.height, d.slices};
	Eigen::Vector3d first;
	for (int a = 0; a < 3; ++a)
	{
		volume.spacing[static_cast<std::size_t>(a)] = d.spacing[a];
		// The image's own frame has its origin at the middle of the image, while the volume's
		// origin is the centre of its first voxel. With 4 voxels of spacing 2 that is (-2 + 0.5) *
		// 2 = -3, the centres lying at -3, -1, 1 and 3.
		first[a] = (-0.5 * volume.size[static_cast<std::size_t>(a)] + 0.5) * d.spacing[a];
	}
	const Eigen::Vector3d origin = m.topLeftCorner<3, 3>() * first + m.topRightCorner<3, 1>();
	for (int a = 0; a < 3; ++a)
	{
		volume.origin[static_cast<std::size_t>(a)] = origin[a];
		for (int b = 0; b < 3; ++b)
			volume.direction[static_cast<std::size_t>(3 * a + b)] = m(a, b);
	}
	const std::int64_t n = static_cast<std::int64_t>(d.width) * d.height * d.slices;
	volume.values.resize(static_cast<std::size_t>(n));
	// Channels are interleaved: with 3 channels, voxel 2 reads element 6.
	for (std::int64_t i = 0; i < n; ++i)
		volume.values[static_cast<std::size_t>(i)] = static_cast<float>(mem->element(i * d.channels));
	return true;
}

}

LinearImageRegistration::LinearImageRegistration(SharedImageSet* fixed, SharedImageSet* moving)
	: m_fixed(fixed)
	, m_moving(moving)
{
}

int LinearImageRegistration::fail(const std::string& message)
{
	m_error = message;
	return 1;
}

int LinearImageRegistration::compute()
{
	m_error.clear();
	// Cleared before any early return, so a failed run offers no placements from an earlier one.
	m_alsoFitting.clear();
	if (!m_fixed || !m_moving || m_fixed->empty() || m_moving->empty())
		return fail("Linear image registration needs two non-empty image sets");
	CorrelationRegistration::Volume fixed, moving;
	try
	{
		if (!toVolume(*m_fixed->get(0), fixed) || !toVolume(*m_moving->get(0), moving))
			return fail("Linear image registration needs 3-D images in memory with a finite placement");
	}
	catch (const std::bad_alloc&)
	{
		return fail("Not enough memory for the linear image registration");
	}
	std::array<double, 16> t{};
	std::vector<std::array<double, 16>> others;
	std::string error;
	if (!CorrelationRegistration::linearRegistration(fixed, moving, m_affine, t, error, &others))
		return fail("Linear image registration failed: " + error);
	// T takes fixed world points to moving world points: the moving images move by its inverse.
	const auto movedBy = [](const std::array<double, 16>& t) -> std::optional<Eigen::Matrix4d> {
		const Eigen::Matrix4d transform = Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(t.data());
		// A determinant near zero is refused before inverting: a uniform scale of 0.00001 gives
		// 1e-15 and fails, 0.001 gives 1e-9 and passes.
		if (!transform.allFinite() || !(std::abs(transform.topLeftCorner<3, 3>().determinant()) > 1e-12))
			return std::nullopt;
		return transform.inverse();
	};
	const std::optional<Eigen::Matrix4d> moved = movedBy(t);
	if (!moved)
		return fail("Linear image registration gave a singular transform");
	const Eigen::Matrix4d inverse = *moved;
	// An alternative that cannot be inverted is skipped without failing the run; the others keep
	// their order.
	for (const std::array<double, 16>& other : others)
		if (const std::optional<Eigen::Matrix4d> alternative = movedBy(other))
			m_alsoFitting.push_back(*alternative);
	// Multiplied from the left, the map acts in world space after each image's own placement, so
	// the images keep their places relative to each other. The signal follows once, after the last
	// image has moved.
	for (int i = 0; i < m_moving->size(); ++i)
		m_moving->get(i)->setMatrixToWorld(inverse * m_moving->get(i)->matrixToWorld());
	m_moving->signalMatrixToWorldChanged.emitSignal(m_moving);
	return 0;
}

}
