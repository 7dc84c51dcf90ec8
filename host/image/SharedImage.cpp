/*
 * Holds an image as a CPU buffer, a GPU copy or both, and brings the lagging side up to date on
 * demand. Two stale flags steer this: sharedMem() downloads when the buffer is behind,
 * refreshGlCopy() uploads when the GPU copy is.
 */
#include "host/image/SharedImage.h"

#include "host/core/Log.h"
#include "host/core/MatrixUtils.h"


#include <optional>

namespace Talvenor {

namespace {

constexpr const char* kSharedImageCategory = "Core.SharedImage";

}

SharedImage::SharedImage(std::shared_ptr<MemImage> mem)
{
	setMem(std::move(mem));
}

SharedImage::SharedImage(const ImageDescriptor& descriptor, bool allocate)
	: m_descriptor(descriptor)
{
	if (allocate)
		setMem(MemImage::create(descriptor));
}

const ImageDescriptor& SharedImage::descriptor() const
{
	return m_mem ? m_mem->descriptor() : m_descriptor;
}

void SharedImage::setSpacing(const Eigen::Vector3d& spacing, bool isMetric)
{
	// Kept in step with the buffer's descriptor, because descriptor() falls back on this one when
	// no buffer is held.
	m_descriptor.setSpacing(spacing, isMetric);
	if (m_mem)
		m_mem->setSpacing(spacing, isMetric);
}

bool SharedImage::setMatrixToWorld(const Eigen::Matrix4d& matrix)
{
	// The inverse serves only as a test here; a refused matrix leaves the old one in place.
	if (!MatrixUtils::inversePose(matrix))
	{
		Log::error(kSharedImageCategory, "Refusing an image matrix that is not finite, not affine (last row 0, 0, 0, 1) or not invertible");
		return false;
	}
	m_matrixToWorld = matrix;
	return true;
}

Eigen::Matrix4d SharedImage::matrixFromWorld() const
{
	return MatrixUtils::inversePose(m_matrixToWorld).value_or(Eigen::Matrix4d::Identity());
}

bool SharedImage::setMatrixFromWorld(const Eigen::Matrix4d& matrix)
{
	const auto inverse = MatrixUtils::inversePose(matrix);
	if (!inverse)
	{
		Log::error(kSharedImageCategory, "Refusing an image matrix that is not finite, not affine (last row 0, 0, 0, 1) or not invertible");
		return false;
	}
	// Only the direction to the world is stored, so the two can never disagree.
	m_matrixToWorld = *inverse;
	return true;
}

Eigen::Matrix4d SharedImage::textureToWorldMatrix() const
{
	Eigen::Matrix4d scale = Eigen::Matrix4d::Identity();
	scale.diagonal().head<3>() = descriptor().extent();
	Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
	shift.col(3).head<3>().setConstant(-0.5);
	// Applied right to left: with an x extent of 200, texture 0.75 shifts to 0.25 and scales to 50
	// before the placement in the world.
	return m_matrixToWorld * scale * shift;
}

std::shared_ptr<MemImage> SharedImage::sharedMem() const
{
	if (m_gl && (m_memStale || !m_mem))
	{
		// An existing buffer is refilled in place, so others sharing it see the new elements too.
		std::shared_ptr<MemImage> mem = m_mem ? m_mem : std::shared_ptr<MemImage>(MemImage::create(m_descriptor));
		// On failure the stale flag stays set, so the next call tries again, and this one returns
		// the old buffer or null.
		if (mem && m_gl->download(*mem))
		{
			m_mem = std::move(mem);
			m_memStale = false;
		}
		else
			Log::error(kSharedImageCategory, "Cannot download the GPU copy of an image");
	}
	return m_mem;
}

void SharedImage::setGlCopy(std::shared_ptr<GlImageCopy> copy, bool newerThanMem)
{
	m_gl = std::move(copy);
	m_glStale = false;
	// With a null copy neither flag stays set, and the buffer counts as current.
	m_memStale = m_gl && newerThanMem;
}

bool SharedImage::refreshGlCopy()
{
	if (!m_gl)
		return false;
	if (!m_glStale)
		return true;
	// While the buffer is behind, an upload would overwrite newer GPU elements with older ones.
	if (!m_mem || m_memStale || !m_gl->upload(*m_mem))
		return false;
	m_glStale = false;
	return true;
}

void SharedImage::setMem(std::shared_ptr<MemImage> mem)
{
	// Saves the outgoing buffer's descriptor, which remains the valid one if the new buffer is
	// null.
	if (m_mem)
		m_descriptor = m_mem->descriptor();
	m_mem = std::move(mem);
	if (m_mem)
		m_descriptor = m_mem->descriptor();
	m_memStale = false;
	setDirtyMem();
}

std::unique_ptr<SharedImage> SharedImage::clone() const
{
	auto copy = std::make_unique<SharedImage>(descriptor(), false);
	// Fetches newer GPU elements first; the clone itself starts without a GPU copy.
	if (auto mem = sharedMem())
		copy->setMem(mem->clone());
	copy->m_matrixToWorld = m_matrixToWorld;
	return copy;
}

void SharedImage::assign(const SharedImage& other)
{
	if (&other == this)
		return;
	const ImageDescriptor descriptor = other.descriptor();
	const auto otherMem = other.sharedMem();
	// Elements and descriptor are taken over, but this image keeps its own matrix to the world.
	setMem(otherMem ? std::shared_ptr<MemImage>(otherMem->clone()) : nullptr);
	// Needed when the other image has no buffer, since setMem() would then keep the old
	// descriptor.
	m_descriptor = descriptor;
}

}
