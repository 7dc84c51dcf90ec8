// Create and update functions of keypoints, planes and plane normals.
#include "visualisation/AnatomicalStructureVisualiser.h"

#include "collections/AnatomicalKeys.h"
#include "model/AnatomicalStructure.h"
#include "visualisation/ItemStyle.h"

#include "host/core/Log.h"
#include "host/geometry/Plane.h"
#include "host/gl/GlArrow.h"
#include "host/gl/GlPlane.h"
#include "host/gl/GlPoint.h"

#include <Eigen/Geometry>

#include <atomic>
#include <optional>

namespace Talvenor {

using AnatomyPlugin::combinedItemStyle;
using AnatomyPlugin::ContentType;
using AnatomyPlugin::kWhite;
using AnatomyPlugin::styleValue;

namespace {

// Builds and restyles the GL objects of keypoints, planes and plane normals. The create functions
// return hidden objects; the update functions read the item's combined style, settle visibility,
// return early when hidden, and otherwise set looks and geometry. A plane's square and its arrow
// share two helpers: unitForm rejects vectors without a usable normal and scales the others, and
// anchorOf picks a point of the structure. Both updates project that point onto the plane, so the
// arrow starts at the centre of the square.
const char* const missingAnchor =
	"Could not find keypoint where to draw GlPlane, drawing it at the origin of the anatomical structure's coordinate system.";

// Where plane and arrow are drawn: the vertebral body centre, else the keypoints' mean, else the
// frame origin (announced once per flag and process; the flag is set before the logger is asked).
Eigen::Vector3d anchorOf(const AnatomicalStructure& structure, std::atomic<bool>& warned)
{
	const auto& keypoints = structure.keypoints();
	const std::string centre = Keys::Spine::Vertebra::Body::Center::key;
	// Presence alone is not enough, since an entry can exist without a valid value; then the mean
	// below is tried.
	if (keypoints.has(centre) && keypoints[centre].isValid())
		return keypoints[centre].value();
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	int count = 0;
	for (const auto& [key, entry] : keypoints)
		if (entry.isValid())
		{
			// Invalid entries add neither to the sum nor to the count: valid points (0, 0, 0) and
			// (2, 4, 6) beside an invalid one give (1, 2, 3).
			sum += entry.value();
			++count;
		}
	if (count > 0)
		return sum / count;
	// The exchange returns the former value in one atomic step, so of several threads arriving
	// together only one sees false and logs.
	if (!warned.exchange(true))
		Log::error("", missingAnchor);
	return structure.matrixToWorld().block<3, 1>(0, 3);
}

// The unit normal and offset of a plane, or nothing when it has no finite non-zero normal.
std::optional<std::pair<Eigen::Vector3d, double>> unitForm(const Eigen::Vector4d& plane)
{
	const double m = plane.head<3>().norm();
	// The norm needs its own finiteness test: components near 1e200 are finite, but their squares
	// overflow and make the norm infinite. A zero normal such as (0, 0, 0, 5) fails the test for a
	// positive norm.
	if (!plane.allFinite() || !(m > 0.0) || !std::isfinite(m))
		return std::nullopt;
	// The offset is divided as well, so the result describes the same plane: (0, 0, 2, -10)
	// becomes normal (0, 0, 1) with offset -5, which is the plane z = 5.
	return std::pair{Eigen::Vector3d(plane.head<3>() / m), plane[3] / m};
}

}

std::unique_ptr<GlPoint> AnatomicalStructureVisualiser::createGlPoint(const Eigen::Vector3d& point)
{
	auto object = std::make_unique<GlPoint>();
	object->setPoint(point);
	object->setVisible(false);
	return object;
}

void AnatomicalStructureVisualiser::updateGlPoint(const std::string& key, const Eigen::Vector3d& point, GlPoint& object,
	DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses, const AnatomicalStructure& structure,
	const Properties& itemAttributes)
{
	const auto combined =
		combinedItemStyle(dataComponents, structure, ContentType::Keypoints, key, itemAttributes, pseudoClasses);
	const Properties& style = *combined;
	const bool visible = styleValue(style, "visibility", true);
	object.setVisible(visible);
	if (!visible)
		return;
	const bool debug = styleValue(style, "show_label_text_debug", false);
	// The debug flag alone is enough to show the label, whatever show_label_text says.
	const bool show = styleValue(style, "show_label_text", false) || debug;
	const Eigen::Vector4d colour = styleValue(style, "color", kWhite);
	// Set on each visible update, because a changed keypoint value restyles the existing object
	// instead of creating a new one.
	object.setPoint(point);
	object.setShowPointsAsCrosses(styleValue(style, "as_crosshair", false));
	object.setPointSize(styleValue(style, "point_size", 5.0f));
	object.setLabelPixelOffset(styleValue(style, "label_pixel_offset", Eigen::Vector2d(6.0, 0.0)));
	object.setColor(colour.head<3>());
	object.setOpacity(colour[3]);
	if (show)
	{
		std::string text;
		// Debug text takes precedence over the label. The label is read from the item's own
		// attributes, not from the combined style; the placeholder is replaced only when it is the
		// whole label, and an item without a label gets an empty text.
		if (debug)
			text = structure.describe() + "/" + key;
		else if (auto label = itemAttributes.param<std::string>("label"))
			text = *label == "$$parent.describe$$" ? structure.describe() : *label;
		object.setLabelText(text);
	}
	object.setShowLabel(show);
}

std::unique_ptr<GlPlane> AnatomicalStructureVisualiser::createGlPlane(const Eigen::Vector4d& plane)
{
	auto object = std::make_unique<GlPlane>();
	// An unusable plane keeps the object's default plane; its update hides it.
	if (unitForm(plane))
		object->setPlane(Geometry::Plane::fromComputerVisionNormalForm(plane));
	object->setVisible(false);
	return object;
}

void AnatomicalStructureVisualiser::updateGlPlane(const std::string& key, const Eigen::Vector4d& plane, GlPlane& object,
	DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses, const AnatomicalStructure& structure,
	const Properties& itemAttributes)
{
	// Shared by all planes of the process. The arrow's update has a flag of its own, so the
	// message can appear once for each of the two functions.
	static std::atomic<bool> warned{false};
	const auto combined = combinedItemStyle(dataComponents, structure, ContentType::Planes, key, itemAttributes, pseudoClasses);
	const Properties& style = *combined;
	bool visible = styleValue(style, "visibility", true);
	// This property can hide the square but not show it. The arrow's update does not read it, so
	// the normal stays visible.
	if (auto normalsOnly = style.param<bool>("show_only_plane_normals"))
		visible = visible && !*normalsOnly;
	const auto unit = unitForm(plane);
	// A plane without a unit form is hidden whatever its style says. The early return below also
	// keeps unit from being dereferenced while empty.
	object.setVisible(visible && unit);
	if (!object.visible())
		return;
	const Eigen::Vector4d colour = styleValue(style, "color", kWhite);
	object.setColor(colour.head<3>());
	object.setOpacity(colour[3]);

	const Eigen::Vector3d anchor = anchorOf(structure, warned);
	Eigen::Vector3d n = unit->first;
	// Moves the anchor along the normal by its signed distance. With normal (0, 0, 1), offset -5
	// and anchor (1, 2, 8) the distance is 3 and the centre is (1, 2, 5).
	const Eigen::Vector3d centre = anchor - (n.dot(anchor) + unit->second) * n;
	// The flip must follow the centre's computation, because the offset belongs to the unflipped
	// normal. Afterwards n is at most 90 degrees from the z axis, which avoids opposite vectors,
	// for which the rotation axis is not unique; (0, 0, -1) ends up with no rotation.
	if (n.z() < 0.0)
		n = -n;
	const Eigen::Matrix3d rotation = Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitZ(), n).toRotationMatrix();
	Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
	matrix.block<3, 3>(0, 0) = rotation;
	matrix.block<3, 1>(0, 3) = centre;
	object.setMatrix(matrix);
}

std::unique_ptr<GlArrow> AnatomicalStructureVisualiser::createGlArrow(const Eigen::Vector4d&)
{
	auto object = std::make_unique<GlArrow>();
	object->setVisible(false);
	// These settings are made once; the update later changes the label's visibility but neither of
	// the two sizes.
	object->setPointSize(0.0f);
	object->setLineWidth(3.0f);
	object->setShowLabel(false);
	return object;
}

void AnatomicalStructureVisualiser::updateGlArrow(const std::string& key, const Eigen::Vector4d& plane, GlArrow& object,
	DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses, const AnatomicalStructure& structure,
	const Properties& itemAttributes)
{
	static std::atomic<bool> warned{false};
	const auto combined = combinedItemStyle(dataComponents, structure, ContentType::Planes, key, itemAttributes, pseudoClasses);
	const Properties& style = *combined;
	const auto unit = unitForm(plane);
	object.setVisible(styleValue(style, "visibility", true) && unit);
	if (!object.visible())
		return;
	const bool show = styleValue(style, "show_label_text", false);
	const double length = styleValue(style, "plane_normal_length", 10.0);
	const Eigen::Vector4d colour = styleValue(style, "color", kWhite);
	object.setColor(colour.head<3>());
	object.setOpacity(colour[3]);
	object.setShowLabel(show);
	const Eigen::Vector3d anchor = anchorOf(structure, warned);
	const Eigen::Vector3d& n = unit->first;
	const Eigen::Vector3d centre = anchor - (n.dot(anchor) + unit->second) * n;
	// The arrow follows the stored direction of the normal, without the flip used for the square.
	// For the plane (0, 0, -1, 5), an anchor at the origin and length 10 it runs from (0, 0, 5) to
	// (0, 0, -5).
	object.setPoints({centre, centre + length * n});
}

}
