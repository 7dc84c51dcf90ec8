// One image of an image set: its descriptor, its CPU memory (shared, possibly absent) and its
// own matrix from image coordinates (centred on the pixel grid, see ImageDescriptor) to world.
// The matrix is the image's whole pose: it does not include any matrix of a set holding the
// image, so that an image shared by several sets has one pose.
//
// Besides its CPU memory an image may hold a copy on the GPU (set by the GPU evaluator). Each
// copy knows whether it is stale: setDirtyMem() makes the GPU copy stale, and an image whose
// GPU copy is newer than its CPU memory (or that has no CPU memory) downloads it in sharedMem().
#pragma once

#include "host/image/ImageDescriptor.h"
#include "host/image/ImageDescriptorWorld.h"
#include "host/image/MemImage.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>

namespace Talvenor {

class GlImage;

// The GPU copy of an image, as the host's GL library keeps it.
class GlImageCopy
{
public:
	virtual ~GlImageCopy() = default;
	// Writes the copy's elements into memory of the image's descriptor; false when it cannot
	// (no GL context on the calling thread, another size).
	virtual bool download(MemImage& into) const = 0;
	// Takes the memory's elements into the copy; false when it cannot.
	virtual bool upload(const MemImage& /*from*/) { return false; }
};

class SharedImage
{
public:
	// Takes the memory; a null memory gives an image without memory and a default descriptor.
	explicit SharedImage(std::shared_ptr<MemImage> mem);
	// With allocate, zero-filled memory of the descriptor (none when MemImage::create refuses);
	// without, an image without memory that keeps the descriptor.
	explicit SharedImage(const ImageDescriptor& descriptor, bool allocate = true);
	// Takes the GPU image over: its texture becomes the image's GPU copy, and CPU memory is made
	// from it only when asked for; an image without texture hands over its CPU memory. Defined
	// with GlImage in the host's GL library.
	explicit SharedImage(GlImage&& image);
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

	// From texture coordinates ([0, 1] across the pixel grid, pixel centres at (i + 0.5) / n) to
	// world: matrixToWorld * scale(extent) * translate(-1/2).
	Eigen::Matrix4d textureToWorldMatrix() const;

	// The CPU memory; empty when the image has none. Downloads the GPU copy first when the CPU
	// memory is stale or absent.
	std::shared_ptr<MemImage> sharedMem() const;
	MemImage* mem() const { return sharedMem().get(); }
	bool hasMem() const { return m_mem != nullptr; }

	// The GPU copy, null when there is none; glIsCurrent() when it holds what the CPU memory
	// holds (or newer).
	bool hasGl() const { return m_gl != nullptr; }
	const std::shared_ptr<GlImageCopy>& glCopy() const { return m_gl; }
	bool glIsCurrent() const { return m_gl && !m_glStale; }
	// Attaches a GPU copy; newerThanMem when the copy was written on the GPU after the CPU memory.
	void setGlCopy(std::shared_ptr<GlImageCopy> copy, bool newerThanMem);
	// Writes the CPU memory into a stale GPU copy, which is then current again; true when the
	// copy is current afterwards (false without a copy or when it cannot take the memory).
	bool refreshGlCopy();
	// Replaces the memory (and so the descriptor); null leaves an image without memory that
	// keeps its last descriptor.
	void setMem(std::shared_ptr<MemImage> mem);
	// Records that the CPU memory was written; memVersion() counts these marks.
	void setDirtyMem()
	{
		++m_memVersion;
		m_glStale = true;
	}
	std::uint64_t memVersion() const { return m_memVersion; }
	// Records that the GPU copy was written: the CPU memory downloads it when next asked for.
	void setDirtyGl()
	{
		m_glStale = false;
		m_memStale = m_gl != nullptr;
	}

	// Deep copy: descriptor, pose and a copy of the memory.
	std::unique_ptr<SharedImage> clone() const;
	// Takes over the other image's descriptor and a copy of its memory; the pose stays.
	void assign(const SharedImage& other);

private:
	mutable std::shared_ptr<MemImage> m_mem;
	std::shared_ptr<GlImageCopy> m_gl;
	bool m_glStale = false;
	mutable bool m_memStale = false;
	ImageDescriptor m_descriptor;
	Eigen::Matrix4d m_matrixToWorld = Eigen::Matrix4d::Identity();
	std::uint64_t m_memVersion = 0;
};

}
