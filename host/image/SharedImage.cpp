#include "host/image/SharedImage.h"

#include "host/core/Log.h"
#include "host/core/MatrixUtils.h"


#include <optional>

namespace Talvenor {

namespace {

constexpr const char* kCategory = "Core.SharedImage";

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
	m_descriptor.setSpacing(spacing, isMetric);
	if (m_mem)
		m_mem->setSpacing(spacing, isMetric);
}

bool SharedImage::setMatrixToWorld(const Eigen::Matrix4d& matrix)
{
	if (!MatrixUtils::inversePose(matrix))
	{
		Log::error(kCategory, "Refusing an image matrix that is not finite or not invertible");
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
		Log::error(kCategory, "Refusing an image matrix that is not finite or not invertible");
		return false;
	}
	m_matrixToWorld = *inverse;
	return true;
}

void SharedImage::setMem(std::shared_ptr<MemImage> mem)
{
	if (m_mem)
		m_descriptor = m_mem->descriptor();
	m_mem = std::move(mem);
	if (m_mem)
		m_descriptor = m_mem->descriptor();
	setDirtyMem();
}

std::unique_ptr<SharedImage> SharedImage::clone() const
{
	auto copy = std::make_unique<SharedImage>(descriptor(), false);
	if (m_mem)
		copy->setMem(m_mem->clone());
	copy->m_matrixToWorld = m_matrixToWorld;
	return copy;
}

void SharedImage::assign(const SharedImage& other)
{
	if (&other == this)
		return;
	const ImageDescriptor descriptor = other.descriptor();
	setMem(other.m_mem ? std::shared_ptr<MemImage>(other.m_mem->clone()) : nullptr);
	m_descriptor = descriptor;
}

}
