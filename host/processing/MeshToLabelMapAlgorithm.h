// Rasterises a closed mesh into a label map: unsigned 8-bit images of one channel holding 1 where
// the voxel centre lies inside the mesh and 0 elsewhere.
//
// With a reference image set the output has one image per reference image, on that image's grid
// (its dimensions, spacing and pose, rotated grids included). Without one, the output has one
// image on an axis-aligned grid of cubic voxels of edge "spacing" over the mesh's world box, one
// voxel wider on every side. The output set has the label-map modality.
//
// With "cropToMesh" on, each image covers only the voxels of its reference grid that may lie
// inside the mesh (the mesh's box on that grid, one voxel wider on every side, clipped to the
// grid; see Processing::voxelsAroundMesh): its voxels coincide with the reference's, each holding
// what it holds on the whole grid, and every voxel of the reference beyond it is outside. Painting
// many meshes into one large grid then touches only the voxels each mesh covers.
//
// A missing mesh or one without faces, an empty reference set, a reference image without a
// valid descriptor, or a spacing that is not finite and positive end with status Error, a
// level-4 message in "Processing.MeshToLabelMap" and no output.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Parameter.h"

#include <memory>

namespace Talvenor {

class Mesh;
class SharedImageSet;

class MeshToLabelMapAlgorithm : public Algorithm
{
public:
	// Both must outlive the algorithm; the reference may be null.
	MeshToLabelMapAlgorithm(const Mesh* mesh, const SharedImageSet* reference);
	~MeshToLabelMapAlgorithm() override;

	void compute() override;
	// The label map of the last computation, once.
	OwningDataList takeOutput() override;

	Parameter<double> p_spacing{"spacing", 1.0, this};
	Parameter<bool> p_cropToMesh{"cropToMesh", false, this};

private:
	const Mesh* m_mesh;
	const SharedImageSet* m_reference;
	std::unique_ptr<SharedImageSet> m_output;
};

}
