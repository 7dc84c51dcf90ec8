// Writing deformed content: one structure into a target structure, a whole collection into a
// target collection, and similarity moves of image sets and image descriptors.
//
// Structure level, with T = outer * deformation.linearPart: the source's stores are visited in the
// order keypoints, planes, splines, graphs, point clouds, meshes, images, deformations, each in key
// order. Every valid source entry is deformed into the target entry of the same key (keys only the
// target holds are left alone; a key the target lacks is created with createMissingObjects and
// skipped without). Keypoints go to T(p + e) with the deformation's displacement e for the key,
// planes by the inverse transpose of T, splines, graphs, point clouds and meshes by T after the
// key's pointwise deformation, image sets by T, and stored deformations are re-expressed in the
// moved frame. When target and source differ, every entry but the stored deformations takes over
// the source entry's attributes. The target's frame becomes T times the source's frame last,
// keeping the content's world pose. Source and target may be the same structure.
//
// Messages go to the category "AnatomyPlugin.ASCDeformation". Nothing here throws.
#pragma once

#include "model/AnatomicalStructureDeformation.h"
#include "model/ScaledIso3.h"

#include <Eigen/Core>

namespace Talvenor {

class AnatomicalStructure;
class AnatomicalStructureCollection;
class ASCDeformation;
class ImageDescriptorWorld;
class SharedImageSet;

// True when every spline, graph, point-cloud and mesh application succeeded; an object whose
// point count differs from its source (or from the key's displacements) is left as it was and
// makes the result false. A T that is not finite or has no inverse is refused (level 4, false)
// and the target is left unchanged.
bool applyDeformation(const AnatomicalStructure& source, const ScaledIso3& outer, const AnatomicalStructureDeformation& deformation, AnatomicalStructure& target, bool createMissingObjects);
// The same with the identity (no centre) as outer transform.
bool applyDeformation(const AnatomicalStructure& source, const AnatomicalStructureDeformation& deformation, AnatomicalStructure& target, bool createMissingObjects);

// Deforms the structures of the source collection into their namesakes in the target (which may
// be the source itself): a structure whose identifier occurs once on both sides and has an entry
// moves by the entry followed by linearPart, every other paired structure by linearPart alone.
// Source structures whose attribute "_frozen" is true are skipped; structures the target lacks
// are added as copies when createMissingAnatomicalStructures is set (a refusal is logged at level
// 4). The collections' own content moves by linearPart last. The target's signalChanged is held
// back during the call and emitted once at its end. False when an addition was refused or a
// structure-level application failed; a linearPart that is not finite or has no inverse is
// refused (level 4, false) before anything changes and without a signal.
bool applyDeformation(const AnatomicalStructureCollection& source, const ASCDeformation& deformation, AnatomicalStructureCollection& target, bool createMissingObjects, bool createMissingAnatomicalStructures);

// Moves the output set's images (the output may be the input): image n gets T * A * M_n, M_n being
// the input's image n, A = baseMatrix * inverse(first input image) when a base matrix is given and
// the identity otherwise; the set then announces its matrix change once. False, with nothing moved,
// for sets of different image counts (logged at level 3), for empty sets, and for a transform or
// base matrix that is not finite or leaves an image without an invertible matrix (level 4).
bool applyScaledIso3(const SharedImageSet& input, const ScaledIso3& transform, SharedImageSet& output, const Eigen::Matrix4d* baseMatrix);

// Writes the output descriptor's matrix (and, with scaleIntoSpacing, its spacing) from the input's
// moved by T. With scaleIntoSpacing the matrix takes T's rotation and the mapped translation only,
// and T's scale multiplies the output's spacing; without it the matrix becomes toMatrix(T) * M.
// A transform that is not finite is refused (level 4, false) and the output is left unchanged.
bool applyScaledIso3(const ImageDescriptorWorld& input, const ScaledIso3& transform, ImageDescriptorWorld& output, bool scaleIntoSpacing);

}
