// Structure content as plain lists of world points, for point-based algorithms: every vertex,
// point, node or keypoint of a stored object, and a random sample of the foreground of images.
#pragma once

#include "model/ContentType.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Talvenor {

class AnatomicalStructure;

namespace AnatomyPluginUtils {

// Appends the world points of the object under `key` of the kind's store and returns how many
// were appended: mesh vertices, point-cloud points and graph nodes mapped by their object's
// matrix, the keypoint, the spline's points, a reproducible sample of an image's foreground
// (about one point per cubic centimetre). Planes, deformations, other kinds and absent keys
// append nothing.
int appendObject(const AnatomicalStructure& structure, const std::string& key, AnatomyPlugin::ContentType kind,
				 std::vector<Eigen::Vector3d>& points);
std::vector<Eigen::Vector3d> getObjectAsVector(const AnatomicalStructure& structure, const std::string& key, AnatomyPlugin::ContentType kind);

// Writes world points back into the object: one point per mesh vertex, point-cloud point or graph
// node in the order getObjectAsVector() gives them (another count is refused, logged at level 4,
// and changes nothing), exactly one point for a keypoint (other counts change nothing), and any
// list for a spline, which is replaced. Images, planes and deformations are left alone.
void setObjectFromVector(AnatomicalStructure& structure, const std::string& key, AnatomyPlugin::ContentType kind,
						 const std::vector<Eigen::Vector3d>& points);

}
}
