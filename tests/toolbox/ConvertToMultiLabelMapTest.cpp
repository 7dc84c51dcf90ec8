/*
 * Checks how the structures of a collection, or of a set of collections, are painted into an 8-bit
 * label map on the grid of a reference image set. The tests share one path: build meshes at known
 * world positions, run the converter, then read the label table and probe single voxels by world
 * position. They cover where label values come from (generated by identifier, a table handed over,
 * or the collection's own table), which colour a label gets, and which inputs are refused with
 * which message. One test compares the painting voxel by voxel with the host's own rasteriser and
 * with the volume known from geometry.
 */
#include "ToolboxTestSupport.h"

#include "collections/ASCSet.h"
#include "toolbox/ConvertToMultiLabelMap.h"

#include "host/core/DataComponentList.h"
#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/image/LabelDataComponent.h"
#include "host/processing/MeshToLabelMapAlgorithm.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <numbers>

namespace Talvenor {
namespace {

using AnatomicalStructureProcessing::ConvertToMultiLabelMap;
using namespace ToolboxTestSupport;

// Boxes well apart on a 40³ grid about the origin, and one overlapping A.
const Eigen::Vector3d A(-10, 0, 0), B(0, 10, 0), C(10, 0, 0), D(0, -10, 0), AB(-7, 3, 0);

// With the default half edge of 3, the cube at A spans -13 to -7 in x and -3 to 3 in y and z. The
// centres A, B, C and D lie far enough apart that these cubes never touch, so a probe at a centre
// can meet one structure only.
std::unique_ptr<Mesh> cubeAt(const Eigen::Vector3d& centre, double half = 3.0)
{
	return box(centre.array() - half, centre.array() + half);
}

// Computes once, checks the status and hands the label map to the caller. The status check does
// not stop the test, so callers expecting success assert the pointer before using it, and callers
// expecting an error check that it is null.
std::unique_ptr<SharedImageSet> run(ConvertToMultiLabelMap& converter, int expectedStatus = Algorithm::Success)
{
	converter.compute();
	EXPECT_EQ(converter.status(), expectedStatus);
	return converter.takeOutput().extractFirst<SharedImageSet>();
}

// An absent table gives an empty map, which differs from a table holding just Background. The map
// is ordered by value, so it compares directly with a literal.
std::map<int, std::string> names(const SharedImageSet& labels)
{
	std::map<int, std::string> result;
	if (const auto* table = labels.components().get<LabelDataComponent>())
		for (const auto& [value, config] : *table)
			result[value] = config.name;
	return result;
}

// Labels count identifiers, not structures or meshes: three structures with four meshes need two
// labels, and both meshes of Spleen, at B and C, carry the value 2.
TEST(ConvertToMultiLabelMap, GeneratedLabelsFollowFirstAppearance)
{
	GenericASC collection;
	addStructure(collection, "Liver").meshes().set("surface", cubeAt(A));
	auto& spleen = addStructure(collection, "Spleen");
	spleen.meshes().set("a", cubeAt(B));
	spleen.meshes().set("b", cubeAt(C));
	// A second structure with the identifier of the first shares its label.
	addStructure(collection, "Liver").meshes().set("surface", cubeAt(D));
	auto reference = volume(40);
	ConvertToMultiLabelMap converter(*reference, collection);
	auto labels = run(converter);
	ASSERT_TRUE(labels);
	EXPECT_EQ(labels->modality(), Data::LabelMap);
	EXPECT_EQ(names(*labels), (std::map<int, std::string>{{0, "Background"}, {1, "Liver"}, {2, "Spleen"}}));
	const SharedImage& image = *labels->get(0);
	EXPECT_EQ(image.descriptor().pixelType, PixelUByte);
	EXPECT_EQ(labelAt(image, A), 1);
	EXPECT_EQ(labelAt(image, B), 2);
	EXPECT_EQ(labelAt(image, C), 2);
	EXPECT_EQ(labelAt(image, D), 1);
	// Outside the four cubes, which reach at most 13 from the origin along an axis.
	EXPECT_EQ(labelAt(image, Eigen::Vector3d(15, 15, 15)), 0);
	EXPECT_EQ(labels->components().get<LabelDataComponent>()->labelConfig(0)->color, Eigen::Vector4d::Zero());
}

TEST(ConvertToMultiLabelMap, OverlapGoesToTheLaterStructure)
{
	GenericASC collection;
	addStructure(collection, "Liver").meshes().set("surface", cubeAt(A));
	addStructure(collection, "Spleen").meshes().set("surface", cubeAt(AB));
	auto reference = volume(40);
	ConvertToMultiLabelMap converter(*reference, collection);
	auto labels = run(converter);
	ASSERT_TRUE(labels);
	// A covers x -13..-7, y -3..3 and AB covers x -10..-4, y 0..6, so they share x -10..-7, y
	// 0..3. This point is the middle of that overlap; the next one, at (-12, -2, 0), lies in A
	// alone.
	EXPECT_EQ(labelAt(*labels->get(0), Eigen::Vector3d(-8.5, 1.5, 0)), 2);
	EXPECT_EQ(labelAt(*labels->get(0), Eigen::Vector3d(-12, -2, 0)), 1);
}

TEST(ConvertToMultiLabelMap, SetOfCollectionsPaintsOneCollectionPerImage)
{
	ASCSet set(false);
	auto first = std::make_unique<GenericASC>();
	addStructure(*first, "Liver").meshes().set("surface", cubeAt(A));
	auto second = std::make_unique<GenericASC>();
	addStructure(*second, "Spleen").meshes().set("surface", cubeAt(B));
	addStructure(*second, "Liver").meshes().set("surface", cubeAt(C));
	set.add(std::move(first));
	set.add(std::move(second));
	auto reference = volume(40);
	// A second image on the same grid, so that a difference between the two label images can come
	// only from the collection painted into each.
	reference->add(reference->get(0)->clone());
	ConvertToMultiLabelMap converter(*reference, set);
	auto labels = run(converter);
	ASSERT_TRUE(labels);
	ASSERT_EQ(labels->size(), 2);
	// One table serves the whole set, numbered by first appearance across the collections. Liver
	// takes 1 in the first collection and keeps it in the second, where Spleen comes before it but
	// gets 2.
	EXPECT_EQ(names(*labels), (std::map<int, std::string>{{0, "Background"}, {1, "Liver"}, {2, "Spleen"}}));
	EXPECT_EQ(labelAt(*labels->get(0), A), 1);
	EXPECT_EQ(labelAt(*labels->get(0), B), 0);
	EXPECT_EQ(labelAt(*labels->get(0), C), 0);
	EXPECT_EQ(labelAt(*labels->get(1), A), 0);
	EXPECT_EQ(labelAt(*labels->get(1), B), 2);
	EXPECT_EQ(labelAt(*labels->get(1), C), 1);
}

// An entry named with a structure and a mesh key joined by a slash labels that one mesh.
// Liver/outer and Liver/inner therefore get different values within one structure, and
// Liver/other, which has no entry, stays unpainted with a note in the log.
TEST(ConvertToMultiLabelMap, GivenTableWithMeshKeys)
{
	GenericASC collection;
	auto& liver = addStructure(collection, "Liver");
	liver.meshes().set("outer", cubeAt(A));
	liver.meshes().set("inner", cubeAt(B));
	liver.meshes().set("other", cubeAt(C));
	LabelDataComponent table;
	table.setLabelConfig(0, {"Background", Eigen::Vector4d::Zero()});
	table.setLabelConfig(4, {"Liver/outer", Eigen::Vector4d(1, 0, 0, 1)});
	table.setLabelConfig(9, {"Liver/inner", Eigen::Vector4d(0, 1, 0, 1)});
	auto reference = volume(40);
	Log::CaptureSink sink;
	ConvertToMultiLabelMap converter(*reference, collection, &table);
	auto labels = run(converter);
	ASSERT_TRUE(labels);
	// The given table goes into the output unchanged, with its gaps between 0, 4 and 9 and no
	// entry added for the skipped mesh.
	EXPECT_EQ(*labels->components().get<LabelDataComponent>(), table);
	EXPECT_EQ(labelAt(*labels->get(0), A), 4);
	EXPECT_EQ(labelAt(*labels->get(0), B), 9);
	EXPECT_EQ(labelAt(*labels->get(0), C), 0);
	EXPECT_TRUE(sink.contains(Log::Note, "", "Skipping mesh Liver/other as it is not in the label data component."));

	// The collection's own table is used when none is handed over.
	collection.components().getOrCreate<LabelDataComponent>() = table;
	ConvertToMultiLabelMap fromCollection(*reference, collection);
	auto again = run(fromCollection);
	ASSERT_TRUE(again);
	EXPECT_EQ(labelAt(*again->get(0), B), 9);
}

TEST(ConvertToMultiLabelMap, InconsistentTablesAreRefused)
{
	GenericASC collection;
	addStructure(collection, "Liver").meshes().set("outer", cubeAt(A));
	struct Case
	{
		const char* what;
		std::vector<std::pair<int, std::string>> entries;
		std::string message;
	};
	// The collection holds Liver alone, so the third case shows that an entry's value is checked
	// even when no structure uses its name. The first case is refused because Liver would already
	// cover the mesh that Liver/outer names.
	const Case cases[] = {
		{"name and name with key", {{1, "Liver"}, {2, "Liver/outer"}},
		 "Inconsistent LabelDataComponent: label name 'Liver/outer' conflicts with existing label 'Liver'."},
		{"duplicate name", {{1, "Liver"}, {2, "Liver"}}, "Inconsistent LabelDataComponent: duplicate label name 'Liver'."},
		{"value beyond 8 bits", {{1, "Liver"}, {300, "Spleen"}}, "Label value 300 of 'Spleen' does not fit an 8-bit label map"},
	};
	auto reference = volume(40);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		LabelDataComponent table;
		for (const auto& [value, name] : c.entries)
			table.setLabelConfig(value, {name, Eigen::Vector4d::Ones()});
		Log::CaptureSink sink;
		ConvertToMultiLabelMap converter(*reference, collection, &table);
		// A refused table must leave no label map behind, not even a partly painted one.
		EXPECT_FALSE(run(converter, Algorithm::Error));
		EXPECT_TRUE(sink.contains(Log::Error, "", c.message));
	}
}

// The slash also separates a structure from its mesh key in label names. A structure whose own
// identifier contains one still gets its generated entry, but its mesh is then reported as not
// being in the table and is left out.
TEST(ConvertToMultiLabelMap, IdentifierWithSlashGetsALabelButNoVoxels)
{
	GenericASC collection;
	addStructure(collection, "A/B").meshes().set("surface", cubeAt(A));
	auto reference = volume(40);
	Log::CaptureSink sink;
	ConvertToMultiLabelMap converter(*reference, collection);
	auto labels = run(converter);
	ASSERT_TRUE(labels);
	// Indexing adds an empty string if the value 1 is missing, so the expectation fails instead of
	// throwing.
	EXPECT_EQ(names(*labels)[1], "A/B");
	EXPECT_EQ(labelAt(*labels->get(0), A), 0);
	EXPECT_TRUE(sink.contains(Log::Note, "", "Skipping mesh A/B/surface as it is not in the label data component."));
}

// The colour of a generated label is settled in steps. Liver's vertex colour has zero alpha and is
// passed over, so label 1 takes the colour the reference table holds for the value 1, though the
// name there is Kidney. Spleen's opaque vertex colour wins over both the reference and the
// default. With neither source, as in the last part, the default colour of the value is used.
TEST(ConvertToMultiLabelMap, VertexColourOfTheFirstMeshColoursTheLabel)
{
	GenericASC collection;
	auto transparent = cubeAt(A);
	transparent->setVertexColor(0, Eigen::Vector4f::Zero());
	addStructure(collection, "Liver").meshes().set("surface", std::move(transparent));
	auto coloured = cubeAt(B);
	coloured->setVertexColor(0, Eigen::Vector4f(0.2f, 0.4f, 0.6f, 1.0f));
	addStructure(collection, "Spleen").meshes().set("surface", std::move(coloured));
	auto reference = volume(40);
	// The reference's own table gives label 1 its colour and knows Spleen under another value.
	auto& referenceTable = reference->components().getOrCreate<LabelDataComponent>();
	referenceTable.setLabelConfig(1, {"Kidney", Eigen::Vector4d(0.5, 0.5, 0.0, 1.0)});
	referenceTable.setLabelConfig(7, {"Spleen", Eigen::Vector4d(0.1, 0.1, 0.1, 1.0)});
	Log::CaptureSink sink;
	ConvertToMultiLabelMap converter(*reference, collection);
	auto labels = run(converter);
	ASSERT_TRUE(labels);
	const auto* table = labels->components().get<LabelDataComponent>();
	EXPECT_EQ(table->labelConfig(1)->name, "Liver");
	EXPECT_EQ(table->labelConfig(1)->color, Eigen::Vector4d(0.5, 0.5, 0.0, 1.0));
	// Compared with a tolerance because the vertex colour is stored as float: 0.2f widened to
	// double is not equal to 0.2.
	EXPECT_TRUE(table->labelConfig(2)->color.isApprox(Eigen::Vector4d(0.2, 0.4, 0.6, 1.0), 1e-6));
	// Spleen keeps the generated value 2; the 7 in the reference table is reported but not
	// adopted.
	EXPECT_TRUE(sink.contains(Log::Warning, "ConvertToMultiLabelMap",
							  "Auto-generated label value 2 for Spleen conflicts with value from reference image LabelDataComponent (7)"));
	// A structure that was not named by the reference gets the default colour of its value.
	GenericASC plain;
	addStructure(plain, "Liver").meshes().set("surface", cubeAt(A));
	auto bare = volume(40);
	ConvertToMultiLabelMap plainConverter(*bare, plain);
	auto plainLabels = run(plainConverter);
	ASSERT_TRUE(plainLabels);
	EXPECT_EQ(plainLabels->components().get<LabelDataComponent>()->labelConfig(1)->color, LabelDataComponent::defaultLabelConfig(1).color);
}

// The images differ in size, spacing and pose, so a grid taken from the wrong image shows up in
// the checks. The cube stays at the world origin, which lies inside all three grids. For i = 2 the
// grid is 22 x 24 x 20 with spacing (1, 0.9, 1.4), turned by 0.8 rad and shifted by (2, -2, 1).
TEST(ConvertToMultiLabelMap, ThreeReferenceImagesWithTheirOwnPoses)
{
	GenericASC collection;
	addStructure(collection, "Liver").meshes().set("surface", cubeAt(Eigen::Vector3d::Zero(), 4.0));
	SharedImageSet reference;
	std::vector<Eigen::Matrix4d> poses;
	for (int i = 0; i < 3; ++i)
	{
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.4 * i, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		pose.block<3, 1>(0, 3) = Eigen::Vector3d(i, -i, 0.5 * i);
		ImageDescriptor descriptor(PixelShort, 20 + i, 24, 16 + 2 * i);
		descriptor.setSpacing(Eigen::Vector3d(1.0, 0.9, 1.2 + 0.1 * i), true);
		auto image = std::make_shared<SharedImage>(descriptor);
		image->setMatrixToWorld(pose);
		reference.add(image);
		poses.push_back(pose);
	}
	ConvertToMultiLabelMap converter(reference, collection);
	auto labels = run(converter);
	ASSERT_TRUE(labels);
	ASSERT_EQ(labels->size(), 3);
	for (int i = 0; i < 3; ++i)
	{
		SCOPED_TRACE(i);
		const SharedImage& image = *labels->get(i);
		EXPECT_EQ(image.descriptor().dimensions(), reference.get(i)->descriptor().dimensions());
		EXPECT_EQ(image.descriptor().spacing, reference.get(i)->descriptor().spacing);
		EXPECT_EQ(image.descriptor().channels, 1);
		EXPECT_TRUE(image.matrixToWorld().isApprox(poses[i]));
		// Probed in world space: the voxel that holds the origin has a different index in each
		// image.
		EXPECT_EQ(labelAt(image, Eigen::Vector3d::Zero()), 1);
	}
}

// The painted voxels are exactly those the host rasterises on the same rotated, anisotropic grid.
TEST(ConvertToMultiLabelMap, PaintsExactlyTheRasterisedVoxels)
{
	// Half axes of an ellipsoid that fits the grid: 90 voxels of 0.8 give 36 to each side, more
	// than a = 30 at whatever turn about z, and 20 slices of 1.5 give 15, more than c = 12.
	const double a = 30, b = 20, c = 12;
	std::vector<Eigen::Vector3d> vertices;
	std::vector<Eigen::Vector3i> faces;
	const int rings = 48, segments = 96;
	vertices.emplace_back(0, 0, c);
	for (int r = 1; r < rings; ++r)
		for (int s = 0; s < segments; ++s)
		{
			const double theta = std::numbers::pi * r / rings, phi = 2 * std::numbers::pi * s / segments;
			vertices.emplace_back(a * std::sin(theta) * std::cos(phi), b * std::sin(theta) * std::sin(phi), c * std::cos(theta));
		}
	vertices.emplace_back(0, 0, -c);
	// Index of a ring vertex; index 0 is the north pole and the last one the south pole. The
	// modulo closes each ring: at(1, 96) is 1 again, the same vertex as at(1, 0), so the surface
	// has no seam.
	auto at = [&](int r, int s) { return 1 + (r - 1) * segments + s % segments; };
	for (int s = 0; s < segments; ++s)
	{
		faces.emplace_back(0, at(1, s), at(1, s + 1));
		for (int r = 1; r < rings - 1; ++r)
		{
			faces.emplace_back(at(r, s), at(r + 1, s), at(r + 1, s + 1));
			faces.emplace_back(at(r, s), at(r + 1, s + 1), at(r, s + 1));
		}
		faces.emplace_back(static_cast<int>(vertices.size()) - 1, at(rings - 1, s + 1), at(rings - 1, s));
	}
	auto ellipsoid = std::make_unique<Mesh>();
	ASSERT_TRUE(ellipsoid->setGeometry(vertices, faces));
	// Taken before the ellipsoid is moved into the collection, since the direct rasterisation
	// below needs a mesh of its own.
	Mesh copy(*ellipsoid);
	GenericASC collection;
	addStructure(collection, "Ellipsoid").meshes().set("surface", std::move(ellipsoid));
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.block<3, 3>(0, 0) = Eigen::AngleAxisd(std::numbers::pi / 6, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	ImageDescriptor descriptor(PixelFloat, 90, 90, 20);
	descriptor.setSpacing(Eigen::Vector3d(0.8, 0.8, 1.5), true);
	auto image = std::make_shared<SharedImage>(descriptor);
	image->setMatrixToWorld(pose);
	SharedImageSet reference(image);
	ConvertToMultiLabelMap converter(reference, collection);
	auto labels = run(converter);
	ASSERT_TRUE(labels);
	MeshToLabelMapAlgorithm rasteriser(&copy, &reference);
	rasteriser.compute();
	auto direct = rasteriser.takeOutput().extractFirst<SharedImageSet>();
	ASSERT_TRUE(direct);
	// The casts are unchecked and take both results to be 8-bit images on the reference grid, so
	// that the same index means the same voxel in both buffers.
	const auto* painted = static_cast<const TypedImage<unsigned char>*>(labels->get(0)->mem())->pointer();
	const auto* inside = static_cast<const TypedImage<unsigned char>*>(direct->get(0)->mem())->pointer();
	std::int64_t differences = 0, count = 0;
	for (std::int64_t i = 0; i < descriptor.numberOfPixels(); ++i)
	{
		differences += painted[i] != inside[i];
		// Summing values counts voxels here because the only structure has label 1.
		count += painted[i];
	}
	EXPECT_EQ(differences, 0);
	// Guards against both results being wrong in the same way. The volume is about 30159, or some
	// 31416 voxels of 0.96 each, and the count may be off by 1%.
	const double expected = 4.0 / 3.0 * std::numbers::pi * a * b * c;
	EXPECT_NEAR(count * descriptor.spacing.prod(), expected, 0.01 * expected);
}

// Nothing to paint is no failure: the label map of the reference grid holds only Background.
TEST(ConvertToMultiLabelMap, WithoutStructuresGivesABackgroundOnlyLabelMap)
{
	GenericASC empty;
	auto oneImage = volume(8);
	ASCSet set(false);
	set.add(std::make_unique<GenericASC>());
	set.add(std::make_unique<GenericASC>());
	auto twoImages = volume(8);
	twoImages->add(twoImages->get(0)->clone());
	// Construction is deferred through a function so that it happens after the log sink is opened,
	// which catches messages from the constructor as well. The functions capture by reference, so
	// the inputs must outlive the cases.
	struct Case
	{
		const char* what;
		std::function<std::unique_ptr<ConvertToMultiLabelMap>()> make;
		int images;
	};
	const Case cases[] = {
		{"collection", [&] { return std::make_unique<ConvertToMultiLabelMap>(*oneImage, empty); }, 1},
		{"set of empty collections", [&] { return std::make_unique<ConvertToMultiLabelMap>(*twoImages, set); }, 2},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		Log::CaptureSink sink;
		auto converter = c.make();
		auto labels = run(*converter);
		ASSERT_TRUE(labels);
		EXPECT_EQ(sink.count(Log::Warning), 0);
		EXPECT_EQ(labels->modality(), Data::LabelMap);
		EXPECT_EQ(names(*labels), (std::map<int, std::string>{{0, "Background"}}));
		ASSERT_EQ(labels->size(), c.images);
		for (int i = 0; i < c.images; ++i)
		{
			const SharedImage& image = *labels->get(i);
			EXPECT_EQ(image.descriptor().pixelType, PixelUByte);
			// The single image can stand for both cases, as the two-image reference is built from
			// the same volume(8).
			EXPECT_EQ(image.descriptor().dimensions(), oneImage->get(0)->descriptor().dimensions());
			EXPECT_EQ(image.matrixToWorld(), oneImage->get(0)->matrixToWorld());
			std::int64_t painted = 0;
			for (std::int64_t v = 0; v < image.descriptor().numberOfPixels(); ++v)
				painted += image.mem()->element(v) != 0.0;
			EXPECT_EQ(painted, 0);
		}
	}
}

TEST(ConvertToMultiLabelMap, RefusesWhatALabelMapCannotHold)
{
	auto reference = volume(8);
	// 256 distinct identifiers need labels up to 256.
	GenericASC many;
	// Generated labels start at 1 because 0 is Background, so 255 identifiers would still fit in 8
	// bits and the 256th does not. The structures have no meshes: the limit applies to the
	// identifiers alone.
	for (int i = 0; i < 256; ++i)
		addStructure(many, "S" + std::to_string(i));
	// A set with one collection for two reference images.
	ASCSet set(false);
	auto only = std::make_unique<GenericASC>();
	addStructure(*only, "Liver").meshes().set("surface", cubeAt(Eigen::Vector3d::Zero(), 2.0));
	set.add(std::move(only));
	auto twoImages = volume(8);
	twoImages->add(twoImages->get(0)->clone());
	SharedImageSet noImages;

	struct Case
	{
		const char* what;
		std::function<std::unique_ptr<ConvertToMultiLabelMap>()> make;
		std::string message;
	};
	// The last case pairs the empty reference with `many`, which would exceed the label limit too,
	// yet the message expected is the one about the missing images.
	const Case cases[] = {
		{"256 labels", [&] { return std::make_unique<ConvertToMultiLabelMap>(*reference, many); },
		 "The collections need 256 labels, but an 8-bit label map holds at most 255"},
		{"too few collections", [&] { return std::make_unique<ConvertToMultiLabelMap>(*twoImages, set); },
		 "The set holds 1 collections for 2 reference images"},
		{"no reference images", [&] { return std::make_unique<ConvertToMultiLabelMap>(noImages, many); }, "The reference image set holds no images"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		Log::CaptureSink sink;
		auto converter = c.make();
		EXPECT_FALSE(run(*converter, Algorithm::Error));
		EXPECT_TRUE(sink.contains(Log::Error, "", c.message));
	}
}

TEST(ConvertToMultiLabelMap, DeletedInputsAreNotRead)
{
	auto reference = volume(8);
	auto collection = std::make_unique<GenericASC>();
	addStructure(*collection, "Liver").meshes().set("surface", cubeAt(Eigen::Vector3d::Zero(), 2.0));
	ConvertToMultiLabelMap converter(*reference, *collection);
	// Deleted between construction and compute, so the converter must notice on its own that its
	// input is gone, and say so in exactly one error.
	collection.reset();
	Log::CaptureSink sink;
	EXPECT_FALSE(run(converter, Algorithm::Error));
	EXPECT_EQ(sink.count(Log::Error), 1);
}

// Needs one reference image set and one source, either a collection or a set of them, in either
// order. Two sources at once are refused, as are two image sets. The created algorithm belongs to
// the caller, and a null pointer just asks whether the data fit.
TEST(ConvertToMultiLabelMap, CreateCompatible)
{
	GenericASC collection;
	ASCSet set(false);
	auto reference = volume(4);
	Algorithm* out = nullptr;
	EXPECT_TRUE(ConvertToMultiLabelMap::createCompatible(DataList{reference.get(), &collection}, &out));
	ASSERT_TRUE(out);
	delete out;
	EXPECT_TRUE(ConvertToMultiLabelMap::createCompatible(DataList{&set, reference.get()}, nullptr));
	EXPECT_FALSE(ConvertToMultiLabelMap::createCompatible(DataList{&collection}, nullptr));
	EXPECT_FALSE(ConvertToMultiLabelMap::createCompatible(DataList{reference.get(), reference.get()}, nullptr));
	EXPECT_FALSE(ConvertToMultiLabelMap::createCompatible(DataList{&collection, &set, reference.get()}, nullptr));
	EXPECT_FALSE(ConvertToMultiLabelMap::createCompatible(DataList{&collection, &set}, nullptr));
}

}
}
