// Slice views of 3-D and of 2-D data over a flat mesh lying in the slice plane: a slice of 3-D data
// cuts it, which leaves nothing to draw; a slice of 2-D data draws its surface whole and, as its
// contour, its border. A picture counts what was drawn into it, whatever its colour.
#include "host/geometry/Mesh.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlMeshRendererContours.h"
#include "host/gl/GlObject.h"
#include "host/gl/GlSliceView.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include "tests/host/gl/GlTestSupport.h"
#include "tests/support/GlTestContext.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace Talvenor;

namespace {

constexpr double planeZ = 3.0;

// The square [0, 10]^2 at z = planeZ, as two triangles sharing a diagonal.
std::unique_ptr<Mesh> flatSquare()
{
	auto mesh = std::make_unique<Mesh>();
	mesh->setGeometry({{0, 0, planeZ}, {10, 0, planeZ}, {10, 10, planeZ}, {0, 10, planeZ}}, {{0, 1, 2}, {0, 2, 3}});
	return mesh;
}

// Draws the mesh's contours in its colour, as an outline object of a visualiser does.
class Contours : public GlObject
{
public:
	explicit Contours(const Mesh& mesh)
		: m_mesh(mesh)
	{
		m_options.lineColor.setValue(Eigen::Vector4d(0, 1, 1, 1));
		m_options.lineWidth.setValue(1.0);
	}
	void draw(const GlView& view) override { m_renderer.render(m_mesh, m_options, view.viewState(), nullptr); }
	Geometry::AlignedBox bounds() const override { return m_mesh.bounds(); }
	std::string typeName() const override { return "Contours"; }

private:
	const Mesh& m_mesh;
	GlMeshRendererContours m_renderer;
	GlMeshRendererContours::DisplayOptions m_options;
};

struct Counts
{
	int red = 0;
	int cyan = 0;
	int other = 0;
};

Counts countsOf(const GlPicture& picture)
{
	Counts counts;
	for (int y = 0; y < picture.height; ++y)
		for (int x = 0; x < picture.width; ++x)
		{
			const std::uint32_t p = picture.pixel(x, y) >> 8;
			const int r = p >> 16, g = (p >> 8) & 0xff, b = p & 0xff;
			if (r > 200 && g < 30 && b < 30)
				++counts.red;
			else if (r < 30 && g > 200 && b > 200)
				++counts.cyan;
			else if (p != 0)
				++counts.other;
		}
	return counts;
}

}

TEST(GlSliceViewOfFlatContent, OnlyASliceOfTwoDimensionalDataDrawsAMeshInItsPlane)
{
	TestSupport::glContext();
	auto mesh = flatSquare();
	GlMesh surface(mesh.get());
	surface.setFrontMaterial(Eigen::Vector3f(1, 0, 0), Eigen::Vector3f(1, 0, 0), Eigen::Vector3f::Zero(), 50.0f);
	surface.setBackMaterial(Eigen::Vector3f(1, 0, 0), Eigen::Vector3f(1, 0, 0), Eigen::Vector3f::Zero(), 50.0f);
	Contours contours(*mesh);

	struct Case
	{
		const char* name;
		bool sliceOf3dData;
		bool drawn;
	};
	const Case cases[] = {{"slice-of-3d-data-flat-mesh", true, false}, {"slice-of-2d-data-flat-mesh", false, true}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		for (GlObject* object : std::vector<GlObject*>{&surface, &contours})
		{
			GlSliceView view;
			view.slice().setSliceOf3dData(c.sliceOf3dData);
			ASSERT_TRUE(view.setSlicePlane(Eigen::Vector3d(5, 5, planeZ), Eigen::Vector3d::UnitZ()));
			view.addObject(object);
			const GlPicture picture = view.render(120, 120);
			GlTest::save(picture, std::string(c.name) + "-" + object->typeName());
			ASSERT_FALSE(picture.isEmpty());
			EXPECT_EQ(picture.drawnSamples > 0, c.drawn) << picture.drawnSamples;
			const Counts counts = countsOf(picture);
			EXPECT_EQ(counts.other, 0);
			if (object == &contours)
			{
				// The border runs around the square; inside it, the shared diagonal and the middle stay dark.
				EXPECT_EQ(counts.red, 0);
				EXPECT_EQ(counts.cyan > 200, c.drawn) << counts.cyan;
				EXPECT_EQ(counts.cyan == 0, !c.drawn) << counts.cyan;
				EXPECT_EQ(picture.pixel(60, 60) >> 8, 0u);
				EXPECT_EQ(picture.pixel(40, 40) >> 8, 0u);
			}
			else
			{
				EXPECT_EQ(counts.cyan, 0);
				EXPECT_EQ(counts.red > 5000, c.drawn) << counts.red;
				EXPECT_EQ(counts.red == 0, !c.drawn) << counts.red;
			}
		}
	}
}

TEST(GlMeshRendererContoursBorder, EdgesOfOneTriangleOnly)
{
	using Segment = std::pair<Eigen::Vector3d, Eigen::Vector3d>;
	auto segmentsOf = [](const std::vector<Eigen::Vector3d>& ends) {
		std::vector<Segment> segments;
		for (std::size_t i = 0; i + 1 < ends.size(); i += 2)
			segments.emplace_back(ends[i], ends[i + 1]);
		return segments;
	};
	auto has = [](const std::vector<Segment>& segments, const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
		return std::any_of(segments.begin(), segments.end(), [&](const Segment& s) {
			return (s.first.isApprox(a) && s.second.isApprox(b)) || (s.first.isApprox(b) && s.second.isApprox(a));
		});
	};

	// The square's four sides in world coordinates, without the diagonal both triangles share.
	auto square = flatSquare();
	square->setMatrixToWorld(Eigen::Affine3d(Eigen::Translation3d(100, 0, 0)).matrix());
	const std::vector<Eigen::Vector3d> ends = GlMeshRendererContours::borderSegments(*square);
	ASSERT_EQ(ends.size(), 8u);
	const std::vector<Segment> sides = segmentsOf(ends);
	const Eigen::Vector3d c[4] = {{100, 0, planeZ}, {110, 0, planeZ}, {110, 10, planeZ}, {100, 10, planeZ}};
	for (int i = 0; i < 4; ++i)
		EXPECT_TRUE(has(sides, c[i], c[(i + 1) % 4])) << i;
	EXPECT_FALSE(has(sides, c[0], c[2]));

	// A closed surface has no border; an empty mesh neither.
	auto tetrahedron = std::make_unique<Mesh>();
	tetrahedron->setGeometry({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
	EXPECT_TRUE(GlMeshRendererContours::borderSegments(*tetrahedron).empty());
	EXPECT_TRUE(GlMeshRendererContours::borderSegments(Mesh()).empty());
}

// A picture counts what was drawn into it, whatever its colour: a black square in the plane and
// an image of zeros drawn black count, as the background they look like does not; a square and an
// image off the plane, which leave nothing, count nothing.
TEST(GlSliceViewOfFlatContent, DrawnSamplesCountWhatWasDrawnNotItsColour)
{
	TestSupport::glContext();
	auto mesh = flatSquare();
	GlMesh black(mesh.get());
	black.setFrontMaterial(Eigen::Vector3f::Zero(), Eigen::Vector3f::Zero(), Eigen::Vector3f::Zero(), 50.0f);
	black.setBackMaterial(Eigen::Vector3f::Zero(), Eigen::Vector3f::Zero(), Eigen::Vector3f::Zero(), 50.0f);
	ImageDescriptor d(PixelFloat, 10, 10, 1, 1);
	std::shared_ptr<MemImage> zeros = MemImage::create(d);
	std::memset(zeros->data(), 0, static_cast<std::size_t>(zeros->byteSize()));
	auto image = std::make_shared<SharedImage>(zeros);
	Eigen::Matrix4d toPlane = Eigen::Matrix4d::Identity();
	toPlane.topRightCorner<3, 1>() = Eigen::Vector3d(5, 5, planeZ);
	image->setMatrixToWorld(toPlane);
	SharedImageSet set(image);
	DisplayOptions2d options;
	options.setWindow(1.0);
	options.setLevel(0.5);

	struct Case
	{
		const char* name;
		bool mesh, images;
		double sliceZ;
		bool drawn;
	};
	const Case cases[] = {
		{"nothing", false, false, planeZ, false},
		{"black-square", true, false, planeZ, true},
		{"black-image", false, true, planeZ, true},
		{"square-off-the-plane", true, false, planeZ + 4, false},
		{"image-off-the-plane", false, true, planeZ + 4, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		GlSliceView view;
		view.slice().setSliceOf3dData(false);
		ASSERT_TRUE(view.setSlicePlane(Eigen::Vector3d(5, 5, c.sliceZ), Eigen::Vector3d::UnitZ()));
		if (c.mesh)
			view.addObject(&black);
		if (c.images)
			view.slice().setData({{&set, &options}});
		const GlPicture picture = view.render(64, 48);
		ASSERT_FALSE(picture.isEmpty());
		EXPECT_EQ(picture.drawnSamples > 0, c.drawn) << picture.drawnSamples;
		if (c.drawn)
		{
			EXPECT_GT(picture.drawnSamples, 500u);
		}
		const Counts counts = countsOf(picture);
		EXPECT_EQ(counts.red + counts.cyan + counts.other, 0);
	}
}
