/*
 * Checks how keypoints and planes of a structure become point, plane and arrow objects, by value
 * and in pictures. A test adds style rules, creates the objects through ASV and then updates them
 * with a position or a plane equation; visibility, placement and labels are the result of that
 * update. A plane equation (a, b, c, d) stands for ax + by + cz + d = 0, and the plane and its
 * normal arrow are placed at an anchor derived from the structure's keypoints. Most plane tests
 * therefore store a keypoint first, since a structure without one triggers a fallback message that
 * is logged only once per function in the whole process. Hidden or unusable entries must leave the
 * previous placement untouched.
 */
#include "VisualisationTestSupport.h"

#include "visualisation/AnatomicalStructureVisualiser.h"

#include "host/core/Log.h"
#include "host/gl/GlArrow.h"
#include "host/gl/GlPlane.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlVolumeView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

using namespace Talvenor;
using namespace Talvenor::VisualisationTest;

namespace {

// One keypoint case: a style edit and the entry's own attributes go in, the label and marker
// settings come out.
struct KeypointRow
{
	std::string name;
	std::function<void(Properties&)> edit;
	// Properties of the single keypoint, passed to the update as its last argument and kept apart
	// from the style declarations.
	Properties attributes;
	bool showLabel;
	std::string labelText;
	bool crosses;
	float pointSize;
};

Properties labelled(const std::string& label)
{
	Properties p;
	p.setParam("label", label);
	return p;
}

TEST(KeypointStyle, DeclarationsInValuesOut)
{
	const std::vector<KeypointRow> rows = {
		{"no rule", nullptr, {}, false, "", false, 5.0f},
		{"label shown without attribute is empty",
			[](Properties& d) {
				d.setParam("show_label_text", true);
				// A label in the style is ignored: the text is read from the entry's attributes,
				// which are empty in this row, so the expected text is empty too.
				d.setParam("label", "from the style");
			},
			{}, true, "", false, 5.0f},
		{"label from the entry", [](Properties& d) { d.setParam("show_label_text", true); }, labelled("tip"), true, "tip", false,
			5.0f},
		{"parent description", [](Properties& d) { d.setParam("show_label_text", true); }, labelled("$$parent.describe$$"), true,
			"Femur", false, 5.0f},
		{"debug label", [](Properties& d) { d.setParam("show_label_text_debug", true); }, labelled("tip"), true, "Femur/k", false,
			5.0f},
		{"crosses and size",
			[](Properties& d) {
				d.setParam("as_crosshair", true);
				d.setParam("point_size", 11.0);
			},
			{}, false, "", true, 11.0f},
	};
	for (const KeypointRow& row : rows)
	{
		SCOPED_TRACE(row.name);
		StyledStructure styled;
		if (row.edit)
			styled.rule("Keypoints", row.edit);
		const Eigen::Vector3d point(1, 2, 3);
		auto object = ASV::createGlPoint(point);
		EXPECT_FALSE(object->visible());
		// The name "k" appears in the result only with the debug label, which joins the structure
		// and the entry to "Femur/k" and takes precedence over the attribute "tip".
		ASV::updateGlPoint("k", point, *object, styled.components, unfocusedClasses, styled.structure, row.attributes);
		EXPECT_TRUE(object->visible());
		EXPECT_EQ(object->point(), point);
		EXPECT_EQ(object->showLabel(), row.showLabel);
		EXPECT_EQ(object->labelText(), row.labelText);
		EXPECT_EQ(object->showPointsAsCrosses(), row.crosses);
		EXPECT_FLOAT_EQ(object->pointSize(), row.pointSize);
		// The offset is the same in each row, whether or not a label is shown.
		EXPECT_EQ(object->labelPixelOffset(), Eigen::Vector2d(6.0, 0.0));
	}
}

TEST(KeypointStyle, HiddenKeypointKeepsItsPosition)
{
	StyledStructure styled;
	auto object = ASV::createGlPoint(Eigen::Vector3d(1, 1, 1));
	ASV::updateGlPoint("k", Eigen::Vector3d(1, 1, 1), *object, styled.components, unfocusedClasses, styled.structure, {});
	styled.rule("Keypoints", [](Properties& d) { d.setParam("visibility", false); });
	// Hides the point and moves it in the same call. The old position must survive, so the update
	// has to check the visibility before it copies the point.
	ASV::updateGlPoint("k", Eigen::Vector3d(5, 5, 5), *object, styled.components, unfocusedClasses, styled.structure, {});
	EXPECT_FALSE(object->visible());
	EXPECT_EQ(object->point(), Eigen::Vector3d(1, 1, 1));
}

// Plane and arrow of one stored plane, updated together.
struct PlaneObjects
{
	explicit PlaneObjects(const Eigen::Vector4d& value)
		: plane(ASV::createGlPlane(value))
		, arrow(ASV::createGlArrow(value))
	{
	}
	// Passes one equation to both updates, which keeps the arrow starting on the plane it belongs
	// to.
	void update(StyledStructure& styled, const Eigen::Vector4d& value)
	{
		ASV::updateGlPlane("p", value, *plane, styled.components, unfocusedClasses, styled.structure, {});
		ASV::updateGlArrow("p", value, *arrow, styled.components, unfocusedClasses, styled.structure, {});
	}
	// Reads the translation from the last column of the 4 x 4 matrix, which is the anchor point in
	// the plane.
	Eigen::Vector3d centre() const { return plane->matrix().block<3, 1>(0, 3); }

	std::unique_ptr<GlPlane> plane;
	std::unique_ptr<GlArrow> arrow;
};

TEST(PlaneStyle, AnchoredAtTheKeypointsMeanOrTheBodyCentre)
{
	StyledStructure styled;
	styled.structure.keypoints()["a"] = Eigen::Vector3d(0, 0, 0);
	styled.structure.keypoints()["b"] = Eigen::Vector3d(4, 2, 8);
	// Opened before the first update, so a fallback message would be caught and make the final
	// count fail.
	Log::CaptureSink sink;
	const Eigen::Vector4d value(0, 0, 2, -4);  // z = 2
	PlaneObjects objects(value);
	EXPECT_FALSE(objects.plane->visible());
	EXPECT_FALSE(objects.arrow->visible());
	EXPECT_FLOAT_EQ(objects.arrow->lineWidth(), 3.0f);
	EXPECT_FLOAT_EQ(objects.arrow->pointSize(), 0.0f);
	EXPECT_TRUE(objects.plane->plane().normal().isApprox(Eigen::Vector3d::UnitZ()));
	// The keypoints' mean is (2, 1, 4). Moved along the normal onto z = 2 it becomes (2, 1, 2),
	// the centre. The arrow starts there and, with the default length of 10, ends at (2, 1, 12);
	// the stored normal has length 2, so it must be normalised first.
	objects.update(styled, value);
	EXPECT_TRUE(objects.plane->visible());
	EXPECT_TRUE(objects.centre().isApprox(Eigen::Vector3d(2, 1, 2)));
	EXPECT_TRUE((objects.plane->matrix().topLeftCorner<3, 3>().isIdentity()));
	ASSERT_EQ(objects.arrow->points().size(), 2u);
	EXPECT_TRUE(objects.arrow->points()[0].isApprox(Eigen::Vector3d(2, 1, 2)));
	EXPECT_TRUE(objects.arrow->points()[1].isApprox(Eigen::Vector3d(2, 1, 12)));

	// This name takes precedence over the mean, which with three keypoints would be about (3.67,
	// 3, 5). The centre moves to (7, 7, 7) dropped onto z = 2.
	styled.structure.keypoints()["Talvenor.Spine.Vertebra.Body.Center"] = Eigen::Vector3d(7, 7, 7);
	objects.update(styled, value);
	EXPECT_TRUE(objects.centre().isApprox(Eigen::Vector3d(7, 7, 2)));
	EXPECT_EQ(sink.count(), 0);
}

TEST(PlaneStyle, DownwardNormalFlipsThePlaneFrameNotTheArrow)
{
	StyledStructure styled;
	styled.structure.keypoints()["a"] = Eigen::Vector3d(0, 0, 0);
	styled.rule("Planes", [](Properties& d) { d.setParam("plane_normal_length", 3.0); });
	const Eigen::Vector4d value(0, 0, -1, 1);  // z = 1, normal down
	PlaneObjects objects(value);
	objects.update(styled, value);
	// The plane's frame is turned so that its z axis points up, which gives the identity here,
	// while the arrow keeps the stored direction: from (0, 0, 1) three units down to (0, 0, -2).
	EXPECT_TRUE((objects.plane->matrix().topLeftCorner<3, 3>().isIdentity(1e-12)));
	EXPECT_TRUE(objects.centre().isApprox(Eigen::Vector3d(0, 0, 1)));
	EXPECT_TRUE(objects.arrow->points()[1].isApprox(Eigen::Vector3d(0, 0, -2)));

	// A tilted plane: the frame's z axis is the unit normal.
	const Eigen::Vector4d tilted(1, 0, 1, 0);
	// Reuses the objects made from another equation, so the frame must come from the value given
	// to the update, not from creation.
	objects.update(styled, tilted);
	const Eigen::Vector3d zAxis = objects.plane->matrix().col(2).head<3>();
	EXPECT_TRUE(zAxis.isApprox(Eigen::Vector3d(1, 0, 1).normalized()));
}

TEST(PlaneStyle, NormalsOnlyHidesThePlane)
{
	StyledStructure styled;
	styled.structure.keypoints()["a"] = Eigen::Vector3d(0, 0, 0);
	styled.rule("Planes", [](Properties& d) { d.setParam("show_only_plane_normals", true); });
	const Eigen::Vector4d value(0, 0, 1, 0);
	PlaneObjects objects(value);
	objects.update(styled, value);
	EXPECT_FALSE(objects.plane->visible());
	EXPECT_TRUE(objects.arrow->visible());
}

TEST(PlaneStyle, PlaneWithoutUsableNormalIsHiddenAndKeepsItsMatrix)
{
	StyledStructure styled;
	styled.structure.keypoints()["a"] = Eigen::Vector3d(0, 0, 0);
	const Eigen::Vector4d good(0, 0, 1, -3);
	PlaneObjects objects(good);
	objects.update(styled, good);
	// Matrix and points are stored as copies, so later updates of the objects cannot change what
	// they are compared with.
	const Eigen::Matrix4d placed = objects.plane->matrix();
	const auto points = objects.arrow->points();
	const double nan = std::numeric_limits<double>::quiet_NaN();
	// Covers a zero normal, NaN in the normal, NaN in the offset and an infinite normal. None of
	// them can be normalised and placed, so both objects must hide.
	for (const Eigen::Vector4d& bad : {Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector4d(nan, 0, 1, 0), Eigen::Vector4d(0, 0, 1, nan),
			 Eigen::Vector4d(std::numeric_limits<double>::infinity(), 0, 0, 0)})
	{
		SCOPED_TRACE(bad.transpose());
		objects.update(styled, bad);
		EXPECT_FALSE(objects.plane->visible());
		EXPECT_FALSE(objects.arrow->visible());
		// Exact equality is intended: the matrix must be left alone, not recomputed to nearly the
		// same value.
		EXPECT_EQ(objects.plane->matrix(), placed);
		EXPECT_EQ(objects.arrow->points(), points);
		EXPECT_TRUE(objects.plane->matrix().allFinite());
	}
	// Created from a bad plane: nothing non-finite either.
	PlaneObjects fresh(Eigen::Vector4d(0, 0, 0, 0));
	fresh.update(styled, Eigen::Vector4d(0, 0, 0, 0));
	EXPECT_FALSE(fresh.plane->visible());
	EXPECT_TRUE(fresh.plane->matrix().allFinite());
}

// The only test in which a structure has no keypoints: the fallback message is logged once per
// function in the whole process, here from two threads at once.
TEST(PlaneStyle, FrameOriginFallbackAnnouncedOncePerFunction)
{
	// Has to exist before the threads start, and it also receives entries logged on those threads.
	Log::CaptureSink sink;
	// Each thread builds its own structure and objects, so the only thing the two runs share is
	// the once-only logging.
	auto run = [] {
		StyledStructure styled;
		Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
		frame.block<3, 1>(0, 3) = Eigen::Vector3d(1, 2, 5);
		styled.structure.setMatrixToWorld(frame, false);
		const Eigen::Vector4d value(0, 0, 1, 0);
		PlaneObjects objects(value);
		for (int i = 0; i < 20; ++i)
			objects.update(styled, value);
		// With no keypoints the anchor is the origin of the structure's frame, (1, 2, 5), which
		// lands on the plane z = 0 at (1, 2, 0).
		EXPECT_TRUE(objects.centre().isApprox(Eigen::Vector3d(1, 2, 0)));
	};
	std::thread first(run), second(run);
	first.join();
	second.join();
	int messages = 0;
	for (const auto& e : sink.entries())
		messages += e.level == 4 && e.category.empty()
			&& e.message
				== "Could not find keypoint where to draw GlPlane, drawing it at the origin of the anatomical structure's "
				   "coordinate system.";
	// Two threads with 20 rounds each make 80 updates, but only two messages: one from the plane
	// function and one from the arrow function, both with the same text. Another test that updates
	// a plane without keypoints earlier in the process would use them up.
	EXPECT_EQ(messages, 2);
}

class PointPictures : public ::testing::Test
{
protected:
	void SetUp() override { glContext(); }
};

TEST_F(PointPictures, KeypointsAsPointsAndCrosses)
{
	for (bool crosses : {false, true})
	{
		StyledStructure styled;
		styled.rule("Keypoints", [crosses](Properties& d) {
			d.setParam("color", "#ffff00");
			d.setParam("point_size", 15.0);
			d.setParam("as_crosshair", crosses);
		});
		// The points are held by unique_ptr, so they keep their address when the vector grows and
		// the raw pointers in the view stay valid.
		std::vector<std::unique_ptr<GlPoint>> points;
		GlVolumeView view;
		for (const Eigen::Vector3d& p : {Eigen::Vector3d(-1, -1, -1), Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1)})
		{
			points.push_back(ASV::createGlPoint(p));
			ASV::updateGlPoint("k", p, *points.back(), styled.components, unfocusedClasses, styled.structure, {});
			view.addObject(points.back().get());
		}
		const GlPicture picture = view.render(120, 120);
		savePicture(picture, crosses ? "keypoints-crosses" : "keypoints-points");
		EXPECT_EQ(picture.pixel(60, 60), rgbaOf(1, 1, 0));
		EXPECT_EQ(picture.pixel(2, 2), rgbaOf(0, 0, 0));
		// A cross leaves its diagonal neighbourhood empty; a square point fills it.
		EXPECT_EQ(picture.pixel(64, 64) == rgbaOf(1, 1, 0), !crosses);
	}
}

TEST_F(PointPictures, PlaneWithArrow)
{
	StyledStructure styled;
	styled.structure.keypoints()["a"] = Eigen::Vector3d(0, 0, 0);
	styled.rule("Planes", [](Properties& d) {
		d.setParam("color", "#ff8000");
		d.setParam("plane_normal_length", 15.0);
	});
	const Eigen::Vector4d value(0, 0, 1, 0);
	PlaneObjects objects(value);
	objects.update(styled, value);
	GlVolumeView view;
	view.addObject(objects.plane.get());
	view.addObject(objects.arrow.get());
	const GlPicture picture = view.render(160, 160);
	savePicture(picture, "plane-with-arrow");
	int orange = 0;
	for (int y = 0; y < picture.height; ++y)
		for (int x = 0; x < picture.width; ++x)
			orange += picture.pixel(x, y) == rgbaOf(1, 128.0 / 255.0, 0);
	EXPECT_GT(orange, 2000);

	// Opacity 0 leaves only the background.
	styled.rule("Planes", [](Properties& d) { d.setParam("alpha", 0.0); });
	// Updates the same objects that the view already holds, so the view needs no change to show
	// the new opacity.
	objects.update(styled, value);
	const GlPicture clear = view.render(160, 160);
	for (int y = 0; y < clear.height; ++y)
		for (int x = 0; x < clear.width; ++x)
			ASSERT_EQ(clear.pixel(x, y), rgbaOf(0, 0, 0));
}

}
