// A deformation given as a dense displacement field: an image of three float channels (x, y, z
// displacement in world units) on a regular grid placed in the world by the image's matrix. The
// field may be written on the GPU: its texture is attached to the displacement image as the GPU
// copy, and the CPU side downloads it when the GPU side is newer. Between grid points the
// displacement is trilinear; outside the grid it is that of the nearest grid point.
#pragma once

#include "host/image/Deformation.h"
#include "host/image/SharedImage.h"

#include <cstdint>
#include <limits>
#include <memory>

namespace Talvenor {

class GlDenseDeformation : public Deformation
{
public:
	// A zero field on the descriptor's grid; pixel type, channels, shift and scale are set to
	// float, 3, 0 and 1. The memory stays absent when the descriptor cannot be allocated
	// (hasField() false).
	explicit GlDenseDeformation(const ImageDescriptor& grid);
	// Takes a displacement image of three float channels (a stored field read back) as it is.
	explicit GlDenseDeformation(std::unique_ptr<SharedImage> field);

	bool hasField() const { return m_field->hasMem(); }
	SharedImage& displacementField() { return *m_field; }
	const SharedImage& displacementField() const { return *m_field; }

	// Zero when the field has no memory.
	Eigen::Vector3d displacement(const Eigen::Vector3d& world) const override;
	// Whether displacement() may answer a point better than the field's trilinear values (a field
	// that knows the map it was evaluated from, where that map jumps): whoever samples many points
	// then asks it point by point rather than reading the memory.
	virtual bool refinesItsValues() const { return false; }
	// How far beyond its outermost nodes, in cells, the field moves points at all; farther out a
	// point stays where it is. Infinite for a field whose values reach on as its nearest node's.
	virtual double reachBeyondNodes() const { return std::numeric_limits<double>::infinity(); }
	// The same for a point given in the field's pixel coordinates, from field memory of three
	// float channels: whoever samples many points places them once and reads the memory once.
	static Eigen::Vector3d displacementAtPixel(const MemImage& field, const Eigen::Vector3d& pixel);

	// Host setting: the largest grid (in voxels) that algorithms may make a field of (default
	// 2^27). Thread-safe.
	static std::int64_t maxVoxels();
	static void setMaxVoxels(std::int64_t voxels);

private:
	std::unique_ptr<SharedImage> m_field;
};

}
