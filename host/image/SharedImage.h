// One image of an image set: its descriptor, its CPU memory (shared, possibly absent) and its
// own matrix from image coordinates (centred on the pixel grid, see ImageDescriptor) to world.
// The matrix is the image's whole pose: it does not include any matrix of a set holding the
// image, so that an image shared by several sets has one pose. This stand-in keeps images in
// CPU memory only; hasGl() is false.
#pragma once

#include "host/image/ImageDescriptor.h"
#include "host/image/ImageDescriptorWorld.h"
#include "host/image/MemImage.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>

namespace Talvenor {

class SharedImage
{
public:
	// Takes the memory; a null memory gives an image without memory and a default descriptor.
	explicit SharedImage(std::shared_ptr<MemImage> mem);
	// With allocate, zero-filled memory of the descriptor (none when MemImage::create refuses);
	// without, an image without memory that keeps the descriptor.
	explicit SharedImage(const ImageDescriptor& descriptor, bool allocate = true);
	SharedImage(const SharedImage&) = delete;
	SharedImage& operator=(const SharedImage&) = delete;

	// The memory's descriptor when there is memory, else the descriptor given at construction.
	const ImageDescriptor& descriptor() const;
	ImageDescriptorWorld descriptorWorld() const { return {descriptor(), m_matrixToWorld}; }
	void setSpacing(const Eigen::Vector3d& spacing, bool isMetric);

	// Pose setters refuse matrices that are not finite or not invertible (logged, level 4,
	// "Core.SharedImage") and then return false.
	const Eigen::Matrix4d& matrixToWorld() const { return m_matrixToWorld; }
	bool setMatrixToWorld(const Eigen::Matrix4d& matrix);
	Eigen::Matrix4d matrixFromWorld() const;
	bool setMatrixFromWorld(const Eigen::Matrix4d& matrix);
	// The world-to-image matrix, as the image's own matrix.
	Eigen::Matrix4d matrix() const { return matrixFromWorld(); }
	bool setMatrix(const Eigen::Matrix4d& worldToImage) { return setMatrixFromWorld(worldToImage); }

	// The CPU memory; empty when the image has none.
	std::shared_ptr<MemImage> sharedMem() const { return m_mem; }
	MemImage* mem() const { return m_mem.get(); }
	bool hasMem() const { return m_mem != nullptr; }
	bool hasGl() const { return false; }
	// Replaces the memory (and so the descriptor); null leaves an image without memory that
	// keeps its last descriptor.
	void setMem(std::shared_ptr<MemImage> mem);
	// Records that the CPU memory was written; memVersion() counts these marks.
	void setDirtyMem() { ++m_memVersion; }
	std::uint64_t memVersion() const { return m_memVersion; }

	// Deep copy: descriptor, pose and a copy of the memory.
	std::unique_ptr<SharedImage> clone() const;
	// Takes over the other image's descriptor and a copy of its memory; the pose stays.
	void assign(const SharedImage& other);

private:
	std::shared_ptr<MemImage> m_mem;
	ImageDescriptor m_descriptor;
	Eigen::Matrix4d m_matrixToWorld = Eigen::Matrix4d::Identity();
	std::uint64_t m_memVersion = 0;
};

}
