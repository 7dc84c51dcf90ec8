// Surfaces under the view's headlight: a sphere is brightest where it faces the viewer and dark
// towards its silhouette, in the colour of its material (or of its vertices); a box shows its
// faces in distinct, even shades; the back side takes the back material.
#include "host/geometry/Mesh.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlVolumeView.h"

#include "tests/host/gl/GlTestSupport.h"
#include "tests/support/GlTestContext.h"
#include "tests/support/TestMeshes.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

using namespace Talvenor;

namespace {

struct Rgb
{
	int r, g, b;
};

Rgb rgbAt(const GlPicture& picture, int x, int y)
{
	const std::uint32_t p = picture.pixel(x, y);
	return {static_cast<int>(p >> 24), static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff)};
}

GlPicture draw(GlMesh& object, const std::string& name)
{
	TestSupport::glContext();
	GlVolumeView view;
	view.addObject(&object);
	GlPicture picture = view.render(200, 200);
	GlTest::save(picture, name);
	return picture;
}

// The first pixel of the middle row, from the left, that is not background, moved `inward` pixels
// further in.
int silhouetteColumn(const GlPicture& picture, int inward)
{
	const int y = picture.height / 2;
	for (int x = 0; x < picture.width; ++x)
		if ((picture.pixel(x, y) & 0xffffff00u) != 0)
			return x + inward;
	return -1;
}

}

TEST(GlMeshLighting, SphereIsBrightestFacingTheViewerInItsMaterialsColour)
{
	struct Case
	{
		const char* name;
		bool vertexColours;
		Eigen::Vector3f colour;
		int channel;  // the channel the colour lies in
	};
	const Case cases[] = {
		{"lit-sphere-red-material", false, {1.0f, 0.0f, 0.0f}, 0},
		{"lit-sphere-green-vertices", true, {0.0f, 1.0f, 0.0f}, 1},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto mesh = TestSupport::sphere(Eigen::Vector3d(5, -3, 2), 10.0, 24, 48);
		GlMesh object(mesh.get());
		if (c.vertexColours)
		{
			mesh->setVertexColors(std::vector<Eigen::Vector4f>(static_cast<std::size_t>(mesh->numberOfVertices()), Eigen::Vector4f(c.colour.x(), c.colour.y(), c.colour.z(), 1.0f)));
			object.setMaterialMode(GlMesh::MaterialMode::Color);
		}
		else
			object.setFrontMaterial(c.colour, c.colour, Eigen::Vector3f::Constant(0.1f), 50.0f);
		const GlPicture picture = draw(object, c.name);
		ASSERT_FALSE(picture.isEmpty());

		// Facing the viewer: the full colour, and the white specular highlight (0.1) on top.
		const Rgb centre = rgbAt(picture, picture.width / 2, picture.height / 2);
		const int centreChannels[3] = {centre.r, centre.g, centre.b};
		for (int k = 0; k < 3; ++k)
		{
			if (k == c.channel)
				EXPECT_GE(centreChannels[k], 250);
			else
				EXPECT_NEAR(centreChannels[k], 26, 4);
		}

		// Near the silhouette the surface turns away: towards the ambient fifth of the colour.
		const int edge = silhouetteColumn(picture, 2);
		ASSERT_GT(edge, 0);
		const Rgb rim = rgbAt(picture, edge, picture.height / 2);
		const int rimChannels[3] = {rim.r, rim.g, rim.b};
		EXPECT_LT(rimChannels[c.channel], 0.6 * centreChannels[c.channel]);
		EXPECT_GE(rimChannels[c.channel], 0.2 * 255 - 2);
		for (int k = 0; k < 3; ++k)
		{
			if (k != c.channel)
			{
				EXPECT_LT(rimChannels[k], 8);
			}
		}

		// Brightness falls steadily from the centre outwards.
		int previous = 256;
		for (int x = picture.width / 2; x >= edge; x -= 8)
		{
			const Rgb p = rgbAt(picture, x, picture.height / 2);
			const int value = c.channel == 0 ? p.r : p.g;
			EXPECT_LE(value, previous + 1) << x;
			previous = value;
		}
	}
}

// A box's corners have normals far from every face's: each face is shaded evenly, and the three
// faces the oblique camera sees each in its own shade, so that the picture shows a solid.
TEST(GlMeshLighting, BoxFacesShowDistinctEvenShades)
{
	auto mesh = std::make_unique<Mesh>();
	std::vector<Eigen::Vector3d> corners;
	for (int i = 0; i < 8; ++i)
		corners.emplace_back(i & 1 ? 4.0 : -4.0, i & 2 ? 3.0 : -3.0, i & 4 ? 2.0 : -2.0);
	const std::vector<Eigen::Vector3i> faces = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
		{2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
	mesh->setGeometry(corners, faces);
	GlMesh object(mesh.get());
	object.setFrontMaterial(Eigen::Vector3f(0.9f, 0.9f, 0.2f), Eigen::Vector3f(0.9f, 0.9f, 0.2f), Eigen::Vector3f::Zero(), 50.0f);
	const GlPicture picture = draw(object, "lit-box");
	ASSERT_FALSE(picture.isEmpty());

	std::map<std::uint32_t, int> shades;
	for (int y = 0; y < picture.height; ++y)
		for (int x = 0; x < picture.width; ++x)
			if ((picture.pixel(x, y) & 0xffffff00u) != 0)
				++shades[picture.pixel(x, y)];
	int faceShades = 0;
	for (const auto& [colour, count] : shades)
		faceShades += count > 500;
	EXPECT_EQ(faceShades, 3);
}

// Seen from inside, a surface shows the side its normals point away from: the back material.
TEST(GlMeshLighting, BackSideTakesTheBackMaterial)
{
	// A single large triangle, wound so that its normal points away from the viewer.
	const Eigen::Vector3d towards = Eigen::Vector3d(0.5, -1.0, 0.6).normalized();
	const Eigen::Vector3d u = towards.cross(Eigen::Vector3d::UnitZ()).normalized();
	const Eigen::Vector3d v = towards.cross(u);
	auto mesh = std::make_unique<Mesh>();
	mesh->setGeometry({-10 * u - 10 * v, 10 * u - 10 * v, 10 * v}, {Eigen::Vector3i(0, 1, 2)});
	const bool normalAway = (mesh->vertex(1) - mesh->vertex(0)).cross(mesh->vertex(2) - mesh->vertex(0)).dot(towards) < 0.0;
	if (!normalAway)
		mesh->setGeometry({-10 * u - 10 * v, 10 * v, 10 * u - 10 * v}, {Eigen::Vector3i(0, 1, 2)});
	GlMesh object(mesh.get());
	object.setFrontMaterial(Eigen::Vector3f(1, 0, 0), Eigen::Vector3f(1, 0, 0), Eigen::Vector3f::Zero(), 50.0f);
	object.setBackMaterial(Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(0, 0, 1), Eigen::Vector3f::Zero(), 50.0f);
	const GlPicture picture = draw(object, "lit-triangle-back");
	ASSERT_FALSE(picture.isEmpty());
	int red = 0, blue = 0;
	for (int y = 0; y < picture.height; ++y)
		for (int x = 0; x < picture.width; ++x)
		{
			const Rgb p = rgbAt(picture, x, y);
			red += p.r > 0;
			blue += p.b >= 250 && p.r == 0 && p.g == 0;
		}
	EXPECT_EQ(red, 0);
	EXPECT_GT(blue, 1000);
}
