// Extracts surface meshes from the first image of an image set.
//
// Label mode ("labelMode" true): one closed mesh per value of "labels" found in the image, which
// must hold one unsigned 8-bit channel; values absent from the image give no mesh. A mesh is
// named by its label's name in the set's LabelDataComponent, or "Label" followed by the value
// when the table has no (or an empty) name for it. The image is padded by background, so labels
// touching the border still give closed meshes.
// Iso mode ("labelMode" false): the surface where the image's values (shift and scale applied,
// first channel) cross "isoValue", smoothed by "smoothing" windowed-sinc passes (0: none; one
// pass is the degree-one filter scaled to keep the surface's size, a single Laplacian step).
//
// The meshes keep their vertices in the image's coordinates and carry the image's matrix, so
// they lie in world space where the image does; faces are wound so that a closed mesh has a
// positive volume (normals point out of the region it encloses). "computeNormals" asks for
// vertex normals.
//
// Progress: one step per label (one in iso mode); a cancelled task ends with status Canceled
// and no output. A missing or empty image, a label-mode image that is not single-channel
// unsigned 8-bit, or a non-finite iso-value end with status Error, a level-4 message in
// "Processing.LabelToMesh" and no output.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Parameter.h"

#include <memory>
#include <vector>

namespace Talvenor {

class Mesh;
class SharedImageSet;

// Label lists persist as whole numbers.
template <>
struct PropertyValueTraits<std::vector<unsigned char>>
{
	static constexpr PropertiesDetail::ValueKind kind = PropertiesDetail::ValueKind::IntList;
	static std::string toText(const std::vector<unsigned char>& value);
	static bool fromText(const std::string& text, std::vector<unsigned char>& out);
};

class LabelToMeshAlgorithm : public Algorithm
{
public:
	// The image set must outlive the algorithm; the second argument (a mask) is not used yet
	// and must be null.
	LabelToMeshAlgorithm(const SharedImageSet* image, const SharedImageSet* mask);
	~LabelToMeshAlgorithm() override;

	void compute() override;
	// The meshes of the last computation, in label order, once.
	OwningDataList takeOutput() override;

	Parameter<bool> p_labelMode{"labelMode", false, this};
	Parameter<std::vector<unsigned char>> p_labels{"labels", {}, this};
	Parameter<float> p_isoValue{"isoValue", 0.5f, this};
	Parameter<int> p_smoothing{"smoothing", 0, this};
	Parameter<bool> p_computeNormals{"computeNormals", false, this};

private:
	bool computeLabels();
	bool computeIso();

	const SharedImageSet* m_image;
	std::vector<std::unique_ptr<Mesh>> m_output;
};

}
