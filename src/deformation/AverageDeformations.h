// Weighted means of deformations of the same anatomy: of pointwise deformations of one geometry,
// of structure deformations and of collection deformations.
//
// Weights are one per input, in input order, used as given (not normalised); without weights
// (absent or empty) every input weighs 1/n. Linear parts are averaged by averageScaledIso3 and
// displacements summed with the weights; only keypoint displacements are divided by the weight
// sum. A weight list of another length or with non-finite values is refused with a level-4
// message and the identity as result (no displacements, no entries). Messages go to the category
// "AnatomyPlugin.ASCDeformation"; nothing here throws.
#pragma once

#include "deformation/ASCDeformation.h"
#include "model/AnatomicalStructureDeformation.h"
#include "model/AnatomicalStructurePointwiseDeformation.h"

#include <optional>
#include <variant>
#include <vector>

namespace Talvenor {

class AnatomicalStructure;
class AnatomicalStructureCollection;
class Graph;
class Mesh;
class PointCloud;
class Spline;

using ReferenceGeometry = std::variant<const Mesh*, const PointCloud*, const Graph*, const Spline*, std::monostate>;

// The average linear part A with the weighted sum of the displacements of the inputs that carry
// them (inputs with displacement lists of different lengths: level 4, no displacements). With a
// reference geometry of as many points as displacements, the result is refitted: its linear part
// becomes the similarity fit of the reference's points P onto the points Q where the average takes
// them, and its displacements the residuals of that fit, so that P still lands on Q. A reference
// of another point count is not used (level 3).
AnatomicalStructurePointwiseDeformation averageDeformations(const std::vector<AnatomicalStructurePointwiseDeformation>& deformations, std::optional<std::vector<double>> weights, ReferenceGeometry reference);

// The average linear part A with, per key of any input, the pointwise average of the inputs'
// entries taken relative to A (an input without the key counts as moving by A alone), refitted on
// the reference structure's object of that key when there is one; keypoints get the plain mean of
// the stored positions of the inputs holding them and the displacements weighted by w_i / W, W the
// sum of all weights (a keypoint with W = 0 is left out, level 3).
AnatomicalStructureDeformation averageDeformations(const std::vector<AnatomicalStructureDeformation>& deformations, std::optional<std::vector<double>> weights, const AnatomicalStructure* reference);

// The average linear part with, per identifier of any input, the structure-level average of the
// inputs' entries (an input without the identifier contributes the identity), refitted on the
// reference collection's structure of that identifier. No input gives the identity, with a
// level-3 message.
ASCDeformation averageDeformations(const std::vector<const ASCDeformation*>& deformations, std::optional<std::vector<double>> weights, const AnatomicalStructureCollection* reference);
ASCDeformation averageDeformations(const std::vector<ASCDeformation>& deformations, std::optional<std::vector<double>> weights, const AnatomicalStructureCollection* reference);

}
