/*
 * Presents an ordered list of shared images as one data object, with a mask list running parallel
 * to it and one deformation. The pose is read from the first image; a new pose becomes a single
 * move applied to every image, while the base Data keeps a copy that answers for an empty set.
 * Index lookups go through getShared(). clone() starts from the copy constructor and then replaces
 * the shared images and masks with copies.
 */
#include "host/image/SharedImageSet.h"

#include "host/image/Deformation.h"
#include "host/image/ExplicitIntensityMask.h"

#include "host/core/Log.h"
#include "host/core/MatrixUtils.h"

#include <Eigen/LU>

#include <fmt/format.h>

namespace Talvenor {

namespace {

constexpr const char* kSharedImageSetCategory = "Core.SharedImageSet";


}

SharedImageSet::SharedImageSet() = default;

SharedImageSet::SharedImageSet(std::shared_ptr<SharedImage> image)
{
	add(std::move(image));
}

SharedImageSet::SharedImageSet(const SharedImageSet& other)
	: Data(other)
	, Selectable(other)
	, m_images(other.m_images)
	, m_deformation(other.m_deformation)
	, m_masks(other.m_masks)
{
}

SharedImageSet::~SharedImageSet() = default;

int SharedImageSet::kind() const
{
	if (!m_images.empty() && m_images.front()->descriptor().dimension() == 3)
		return KindVolume;
	return KindImage;
}

Geometry::AlignedBox SharedImageSet::bounds() const
{
	Geometry::AlignedBox box;
	for (const auto& image : m_images)
		box.addBox(image->descriptorWorld().worldBounds());
	return box;
}

Eigen::Matrix4d SharedImageSet::matrix() const
{
	if (m_images.empty())
		return Data::matrix();
	return m_images.front()->matrixToWorld();
}

void SharedImageSet::setMatrix(const Eigen::Matrix4d& matrix)
{
	if (!MatrixUtils::isPose(matrix))
	{
		Log::error("Core.Data", "Refusing a data matrix that is not finite, not affine (last row 0, 0, 0, 1) or not invertible for '" + name() + "'");
		return;
	}
	if (!m_images.empty())
	{
		// The move is taken before the loop, because the loop overwrites the first image's matrix.
		// With images at x = 10 and x = 15 and a new matrix at x = 30, the move is +20 and they
		// land at 30 and 35.
		const Eigen::Matrix4d move = matrix * m_images.front()->matrixFromWorld();
		for (const auto& image : m_images)
			image->setMatrixToWorld(move * image->matrixToWorld());
		// The first image gets the matrix exactly, free of the rounding of the product.
		m_images.front()->setMatrixToWorld(matrix);
	}
	// Stored last, so that code reacting to the change reads images that have already moved.
	Data::setMatrix(matrix);
}

bool SharedImageSet::add(std::shared_ptr<SharedImage> image)
{
	if (!image)
	{
		Log::error(kSharedImageSetCategory, "Refusing to add a null image");
		return false;
	}
	const bool first = m_images.empty();
	m_images.push_back(std::move(image));
	// Gives the new image an empty mask slot at its own index.
	m_masks.resize(m_images.size());
	// The base setter is named explicitly: the override would write the pose back into the images.
	// An equal matrix is not stored again.
	if (first && m_images.front()->matrixToWorld() != Data::matrix())
		Data::setMatrix(m_images.front()->matrixToWorld());
	return true;
}

std::shared_ptr<SharedImage> SharedImageSet::getShared(int i) const
{
	if (i == -1)
	{
		if (m_images.empty())
			return nullptr;
		const int f = focus();
		// A focus of -1 or one beyond the list falls back to the first image: focus 7 in a set of
		// 3 gives image 0.
		return m_images[f >= 0 && f < size() ? static_cast<std::size_t>(f) : 0];
	}
	if (i < 0 || i >= size())
	{
		Log::error(kSharedImageSetCategory, fmt::format("Image index {} out of range (set has {} images)", i, size()));
		return nullptr;
	}
	return m_images[static_cast<std::size_t>(i)];
}

MemImage* SharedImageSet::mem(int i) const
{
	const auto image = getShared(i);
	// The raw pointer outlives the local shared pointer because the set still holds the image; it
	// must not be kept past a replacement of the memory.
	return image ? image->mem() : nullptr;
}

std::unique_ptr<SharedImageSet> SharedImageSet::clone(Flags<CloneOptions> options) const
{
	auto copy = std::make_unique<SharedImageSet>(*this);
	// The copy constructor shares the deformation too, and it stays shared with the clone.
	copy->m_images.clear();
	if (options.testFlag(CloneWithoutImages))
	{
		copy->m_masks.clear();
		// Without images the set's pose is its stored matrix: take over the current one.
		copy->Data::setMatrix(matrix());
		copy->setSelection(Selection());
		return copy;
	}
	for (const auto& image : m_images)
		copy->m_images.push_back(image->clone());
	// The copies' masks refer to the copy's own first image and hold copies of the mask images,
	// so that the clone outlives this set safely.
	for (std::size_t i = 0; i < m_masks.size(); ++i)
		if (const auto& mask = m_masks[i]; mask && !copy->m_images.empty())
		{
			auto own = std::make_shared<ExplicitIntensityMask>(*copy->m_images.front(), mask->maskImage() ? mask->maskImage()->clone() : nullptr);
			// The range is carried over separately, since the new mask is built from the two
			// images alone.
			own->setIntensityRange(mask->intensityRange()[0], mask->intensityRange()[1]);
			copy->m_masks[i] = std::move(own);
		}
	return copy;
}

std::shared_ptr<ExplicitIntensityMask> SharedImageSet::mask(int i) const
{
	return i >= 0 && i < static_cast<int>(m_masks.size()) ? m_masks[static_cast<std::size_t>(i)] : nullptr;
}

bool SharedImageSet::setMask(std::shared_ptr<ExplicitIntensityMask> mask, int i)
{
	if (i < 0 || i >= size())
	{
		Log::error(kSharedImageSetCategory, fmt::format("Cannot set the mask of image {}: the set has {} images", i, size()));
		return false;
	}
	m_masks.resize(m_images.size());
	m_masks[static_cast<std::size_t>(i)] = std::move(mask);
	return true;
}

}

namespace Talvenor {

std::shared_ptr<Deformation> SharedImageSet::deformation(int index) const
{
	return index == -1 ? m_deformation : nullptr;
}

bool SharedImageSet::setDeformation(std::shared_ptr<Deformation> deformation, int index)
{
	if (index != -1)
	{
		Log::error(kSharedImageSetCategory, fmt::format("A set holds one deformation, at index -1; refusing index {}", index));
		return false;
	}
	m_deformation = std::move(deformation);
	return true;
}

}
