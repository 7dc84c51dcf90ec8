// An ordered set of images (a time series, the frames of a sweep, the channels of a study) as
// one data object. The images are held through shared pointers: a copy of the set lists the
// same image objects, clone() copies them.
//
// Pose: every image carries its own image-to-world matrix (SharedImage::matrixToWorld); the set
// adds no matrix of its own on top. The set's Data matrix is the first image's matrix to world
// (the stored Data matrix when the set is empty). Setting the set's matrix moves every image
// rigidly by the same transform, so the images keep their poses relative to the first; it is
// announced by signalMatrixToWorldChanged. Moving single images through SharedImage announces
// nothing: whoever does it emits the set's signal.
#pragma once

#include "host/core/AlignedBox.h"
#include "host/core/Data.h"
#include "host/core/Flags.h"
#include "host/core/Selectable.h"
#include "host/image/SharedImage.h"

#include <memory>
#include <vector>

namespace Talvenor {

class Deformation;
class ExplicitIntensityMask;

class SharedImageSet
	: public Data
	, public Selectable
{
public:
	enum CloneOptions : unsigned
	{
		CloneAll = 0,            // the set with deep copies of its images
		CloneWithoutImages = 1,  // the set's own members (name, modality, pose, components) only
		CloneDeep = 4            // the same as CloneAll
	};

	SharedImageSet();
	explicit SharedImageSet(std::shared_ptr<SharedImage> image);
	// Lists the same image objects (and deformation) as the other set and copies the Data part and
	// the selection; signals start unconnected.
	SharedImageSet(const SharedImageSet& other);
	SharedImageSet& operator=(const SharedImageSet&) = delete;
	~SharedImageSet() override;

	// Volume when the first image has more than one slice, else Image.
	int kind() const override;
	// Box of the corners of every image in world coordinates (z = 0 for 2-D images).
	Geometry::AlignedBox bounds() const override;

	Eigen::Matrix4d matrix() const override;
	// Refuses a matrix that is not finite or not invertible (logged, level 4, "Core.Data").
	void setMatrix(const Eigen::Matrix4d& matrix) override;

	int size() const override { return static_cast<int>(m_images.size()); }
	bool empty() const { return m_images.empty(); }
	const std::vector<std::shared_ptr<SharedImage>>& images() const { return m_images; }

	// Appends an image (a null pointer is refused, logged at level 4 in "Core.SharedImageSet").
	// The image keeps its pose; when it becomes the first image the set's matrix changes and is
	// announced.
	bool add(std::shared_ptr<SharedImage> image);

	// Image i; index -1 is the current image: the focused one when the focus is an image index,
	// else the first. Null for an empty set and (logged) for other indices out of range.
	SharedImage* get(int i = -1) const { return getShared(i).get(); }
	std::shared_ptr<SharedImage> getShared(int i = -1) const;
	// CPU memory of image i (same index rule); null without image or memory.
	MemImage* mem(int i = -1) const;

	std::unique_ptr<SharedImageSet> clone(Flags<CloneOptions> options = {}) const;

	// The deformation shown with the set's images (see DeformedSampling.h), shared with whoever
	// writes it. Index -1 is the whole set, the only slot there is: other indices give null and
	// are refused by the setter (logged, level 4). Null detaches.
	std::shared_ptr<Deformation> deformation(int index = -1) const;
	bool setDeformation(std::shared_ptr<Deformation> deformation, int index = -1);

	// The mask of image i, shared with whoever else holds it; null when the image has none or
	// for an index out of range. Setting replaces the image's mask (null removes it); an index
	// out of range is refused (logged, level 4) and changes nothing. Copies of the set share the
	// masks (and the images they refer to); clones get masks of their own, on their own first
	// image.
	std::shared_ptr<ExplicitIntensityMask> mask(int i) const;
	bool setMask(std::shared_ptr<ExplicitIntensityMask> mask, int i);

private:
	std::vector<std::shared_ptr<SharedImage>> m_images;
	std::shared_ptr<Deformation> m_deformation;
	// One entry per image, null for an image without mask.
	std::vector<std::shared_ptr<ExplicitIntensityMask>> m_masks;
};

}
