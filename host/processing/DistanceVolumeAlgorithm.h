// The signed distance to a closed mesh, in millimetres, on an axis-aligned grid of cubic voxels
// of edge "resolution" around the mesh's world box (with a margin of a few voxels, so that the
// zero level is closed). The distance is negative inside the mesh and positive outside; with
// "signed" false it is the unsigned distance.
//
// Voxels within 3 voxels of the surface hold their exact distance to the mesh's triangles, its
// sign from rasterising the mesh at voxel centres. Farther voxels are measured from the same
// rasterisation: an outside voxel to the nearest inside voxel centre and an inside voxel to the
// nearest outside one with an exact Euclidean distance transform on the image spacing, less
// 0.3 voxel, which puts the zero level between the two (within about 0.7 voxel of the distance
// to a smooth surface). The output is one single-channel float image set.
//
// A missing mesh or one without faces, or a resolution that is not finite and positive, or a
// grid too large to allocate, end with status Error, a level-4 message in
// "Processing.DistanceVolume" and no output.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Parameter.h"

#include <memory>
#include <vector>

namespace Talvenor {

class Mesh;
class SharedImage;
class SharedImageSet;

class DistanceVolumeAlgorithm : public Algorithm
{
public:
	// The mesh must outlive the algorithm; null gives an algorithm whose compute() refuses but
	// whose computeDistance() serves any mesh.
	explicit DistanceVolumeAlgorithm(const Mesh* mesh);
	~DistanceVolumeAlgorithm() override;

	void compute() override;
	// The distance volume of the last computation, once.
	OwningDataList takeOutput() override;

	// Writes the signed (or, with "signed" false, unsigned) distance to the mesh into every voxel
	// of `distance`, a single-channel float image, on its own grid and pose. False (and the
	// image unchanged) for a mesh without faces or another kind of image.
	bool computeDistance(const Mesh& mesh, SharedImage& distance) const;
	// The same, and in `nearestFace` (resized to the image's voxels) the index in the mesh's faces
	// of the triangle nearest each voxel that holds its exact distance, -1 at the others.
	bool computeDistance(const Mesh& mesh, SharedImage& distance, std::vector<int>& nearestFace) const;

	// The routine the toolbox calls on the thread that holds the GL context: writes the distance
	// to the mesh, in millimetres, into every voxel of `distance` (one float channel, its own grid
	// and pose) and, when the image has a GPU copy, into that copy, which is current afterwards.
	// `work` is scratch of the same size for a GPU implementation; this one runs on the CPU and
	// leaves it alone. With isSigned false the distance is unsigned; with inMillimetres false it
	// is measured in voxels of the smallest spacing. Voxels within `exactBand` voxels of the
	// surface, and at least within 3, hold the exact distance. Returns 0 on success; 1 for a mesh without
	// faces, an image of another kind or a work image of another size (the image unchanged), and
	// for memory that cannot be had or a transform that fails (the image's values then undefined).
	int computeDistanceVolumeGPU(const Mesh& mesh, SharedImage& work, SharedImage& distance, bool isSigned, bool inMillimetres,
								 float exactBand = 2.0f) const;

	Parameter<float> p_resolution{"resolution", 1.0f, this};
	Parameter<bool> p_signed{"signed", true, this};

	// Margin of the grid around the mesh, in voxels.
	static constexpr int margin = 3;

private:
	bool computeDistance(const Mesh& mesh, SharedImage& distance, std::vector<int>& nearestFace, bool withFaces) const;

	const Mesh* m_mesh;
	std::unique_ptr<SharedImageSet> m_output;
};

}
