/*
 * Checks the conversion of a label map into a collection of anatomical structures with surface
 * meshes, using small synthetic volumes. labelMap() paints the voxels and fills the label table; a
 * test passes the map to the converter as a raw pointer, runs compute(), then reads the status,
 * the log and the result. Without a target collection the result is taken out with takeOutput();
 * with one, the structures are written into the target and the output stays empty. The last test
 * goes the whole way round, turning known ellipsoids into labels with ConvertToMultiLabelMap
 * first. The tests own the maps and targets and keep them alive past the converter.
 */
#include "ToolboxTestSupport.h"

#include "collections/AnatomicalKeys.h"
#include "toolbox/ConvertToMultiLabelMap.h"
#include "toolbox/GenericASCFromMultiLabelMap.h"
#include "toolbox/LabelText.h"

#include "host/core/DataComponentList.h"
#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/image/LabelDataComponent.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <numbers>

namespace Talvenor {
namespace {

using AnatomicalStructureProcessing::ConvertToMultiLabelMap;
using AnatomicalStructureProcessing::GenericASCFromMultiLabelMap;
using namespace ToolboxTestSupport;

// A 30³ label map of unit voxels about the origin with cubes of labels 1, 2 and 3 and the table.
std::unique_ptr<SharedImageSet> labelMap(const std::map<int, std::string>& names, bool paintThird = true)
{
	ImageDescriptor descriptor(PixelUByte, 30, 30, 30);
	descriptor.setSpacing(Eigen::Vector3d::Ones(), true);
	auto image = std::make_shared<SharedImage>(descriptor);
	auto* voxels = static_cast<TypedImage<unsigned char>*>(image->mem())->pointer();
	// Each block is 6 x 6 voxels in x and y and 10 in z. The ranges 2 to 7, 12 to 17 and 22 to 27
	// leave four voxels between neighbours and at least two to the border, so no label's surface
	// meets another or is cut off at the edge of the volume.
	for (int z = 10; z < 20; ++z)
		for (int y = 0; y < 30; ++y)
			for (int x = 0; x < 30; ++x)
			{
				if (y >= 2 && y < 8 && x >= 2 && x < 8)
					voxels[descriptor.index(x, y, z)] = 1;
				if (y >= 12 && y < 18 && x >= 12 && x < 18)
					voxels[descriptor.index(x, y, z)] = 2;
				// Without the third block, a table entry for 3 names a label that has no voxel in
				// the image.
				if (paintThird && y >= 22 && y < 28 && x >= 22 && x < 28)
					voxels[descriptor.index(x, y, z)] = 3;
			}
	auto set = std::make_unique<SharedImageSet>(image);
	set->setModality(Data::LabelMap);
	// The table is created even when names is empty, so a test that needs a map without one has to
	// remove it again.
	auto& table = set->components().getOrCreate<LabelDataComponent>();
	// Red is a tenth of the label value, so that a colour tells which label it came from: label 2
	// gets (0.2, 0.2, 0.3, 1).
	for (const auto& [value, name] : names)
		table.setLabelConfig(value, {name, Eigen::Vector4d(0.1 * value, 0.2, 0.3, 1.0)});
	return set;
}

Eigen::Vector4d colourOf(const AnatomicalStructure& structure, const std::string& key)
{
	// The start value of -1 matches no label's colour, so a "color" that is never filled in fails
	// the comparison instead of passing by chance.
	Eigen::Vector4d colour = Eigen::Vector4d::Constant(-1);
	structure.meshes()[key].attributes().param("color", colour);
	return colour;
}

TEST(GenericASCFromMultiLabelMap, NewCollectionWithOneMeshPerLabel)
{
	auto labels = labelMap({{0, "Background"}, {1, "Liver"}, {2, "Spleen"}});
	GenericASCFromMultiLabelMap converter(labels.get(), nullptr);
	converter.compute();
	ASSERT_EQ(converter.status(), Algorithm::Success);
	auto collection = converter.takeOutput().extractFirst<GenericASC>();
	ASSERT_TRUE(collection);
	// Structures that got a mesh come first, by label value. Background has the lowest value, 0,
	// but no mesh, and is appended after them.
	EXPECT_EQ(identifiers(*collection), (std::vector<std::string>{"Liver", "Spleen", "Background"}));
	const std::string segmentation = Keys::Segmentation::key;
	for (const char* id : {"Liver", "Spleen"})
	{
		SCOPED_TRACE(id);
		const AnatomicalStructure* structure = collection->anatomicalStructureByIdentifier(id);
		// With no target to supply a key and no '/' in the name, the mesh goes under the
		// segmentation key.
		ASSERT_EQ(structure->meshes().size(), 1u);
		ASSERT_TRUE(structure->meshes().has(segmentation));
		EXPECT_TRUE(structure->meshes()[segmentation].value()->isClosed());
	}
	EXPECT_TRUE(colourOf(*collection->anatomicalStructureByIdentifier("Spleen"), segmentation).isApprox(Eigen::Vector4d(0.2, 0.2, 0.3, 1.0), 1e-6));
	EXPECT_EQ(collection->anatomicalStructureByIdentifier("Background")->meshes().size(), 0u);

	// Computing again makes a new collection; the taken one is never written again.
	converter.compute();
	auto second = converter.takeOutput().extractFirst<GenericASC>();
	ASSERT_TRUE(second);
	EXPECT_NE(second.get(), collection.get());
	EXPECT_EQ(collection->numAnatomicalStructures(), 3);
	// The converter has to run once more with the taken collection already destroyed, so it may
	// not depend on a result it has handed over.
	collection.reset();
	converter.compute();
	EXPECT_EQ(converter.status(), Algorithm::Success);
}

TEST(GenericASCFromMultiLabelMap, KeysFromTheTargetAndFromLabelNames)
{
	// Three ways for a mesh to find its place: "Liver" names an existing structure, "Liver/inner"
	// a structure and a mesh key, and "A/B/c" has one '/' more than that form needs.
	auto labels = labelMap({{0, "Background"}, {1, "Liver"}, {2, "Liver/inner"}, {3, "A/B/c"}});
	GenericASC target;
	auto& liver = addStructure(target, "Liver");
	// The old box lies at 100 to 101, far outside the 30 mm volume about the origin, which reaches
	// to about 15. An upper bound below 50 can therefore come only from the new mesh.
	liver.meshes().set("surface", box(Eigen::Vector3d::Constant(100), Eigen::Vector3d::Constant(101)));
	Log::CaptureSink sink;
	GenericASCFromMultiLabelMap converter(labels.get(), &target);
	converter.p_addMissing.setValue(true);
	converter.compute();
	ASSERT_EQ(converter.status(), Algorithm::Success);
	EXPECT_EQ(converter.takeOutput().count(), 0);
	// "Liver" has no '/', yet no third key appears: its mesh took the key of the one mesh that the
	// target's Liver already had.
	EXPECT_EQ(liver.meshes().keys(), (std::set<std::string>{"inner", "surface"}));
	// The new Liver mesh replaced the old one under its key.
	EXPECT_LT(liver.meshes()["surface"].value()->bounds().max().x(), 50.0);
	// An existing "color" stays; a new entry gets the label's colour.
	EXPECT_TRUE(colourOf(liver, "inner").isApprox(Eigen::Vector4d(0.2, 0.2, 0.3, 1.0), 1e-6));
	// The name is split at its last '/': "A/B/c" becomes the identifier "A/B" and the key "c".
	const AnatomicalStructure* ab = target.anatomicalStructureByIdentifier("A/B");
	ASSERT_TRUE(ab);
	EXPECT_TRUE(ab->meshes().has("c"));
	EXPECT_TRUE(sink.contains(Log::Warning, "", "More than one '/' in label config name, concatenating all except last into identifier"));
	// p_addMissing looks for a structure with the whole label name. "Liver/inner" and "A/B/c" gave
	// their meshes to Liver and A/B, so they are still missing by that test and are appended with
	// Background, in the order of their values 0, 2 and 3.
	EXPECT_EQ(identifiers(target), (std::vector<std::string>{"Liver", "A/B", "Background", "Liver/inner", "A/B/c"}));
}

TEST(GenericASCFromMultiLabelMap, AbsentLabelGivesAnEmptyStructureOnlyWithAddMissing)
{
	auto labels = labelMap({{0, "Background"}, {1, "Liver"}, {3, "Kidney"}}, false);
	for (bool addMissing : {true, false})
	{
		SCOPED_TRACE(addMissing);
		GenericASCFromMultiLabelMap converter(labels.get(), nullptr);
		converter.p_addMissing.setValue(addMissing);
		converter.compute();
		auto collection = converter.takeOutput().extractFirst<GenericASC>();
		ASSERT_TRUE(collection);
		const AnatomicalStructure* kidney = collection->anatomicalStructureByIdentifier("Kidney");
		EXPECT_EQ(kidney != nullptr, addMissing);
		if (kidney)
		{
			EXPECT_EQ(kidney->meshes().size(), 0u);
		}
	}
}

TEST(GenericASCFromMultiLabelMap, FailuresLeaveTheTargetUnchanged)
{
	auto noTable = labelMap({});
	noTable->components().clear();
	// Both labels have voxels, so the run fails on the shared name and not for want of something
	// to mesh.
	auto duplicate = labelMap({{1, "Liver"}, {2, "Liver"}});
	struct Case
	{
		const char* what;
		const SharedImageSet* labels;
		std::string message;
	};
	const Case cases[] = {
		{"no table", noTable.get(), "LabelDataComponent not found"},
		{"duplicate names", duplicate.get(), "Label name is not unique: Liver"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// A fresh target for each case, with an empty Liver that a partial run would fill: one
		// structure without meshes afterwards shows that the failure came before anything was
		// written.
		GenericASC target;
		addStructure(target, "Liver");
		Log::CaptureSink sink;
		GenericASCFromMultiLabelMap converter(c.labels, &target);
		converter.compute();
		EXPECT_EQ(converter.status(), Algorithm::Error);
		EXPECT_TRUE(sink.contains(Log::Error, "", c.message));
		EXPECT_EQ(target.numAnatomicalStructures(), 1);
		EXPECT_EQ(target.anatomicalStructure(0)->meshes().size(), 0u);
	}
}

TEST(GenericASCFromMultiLabelMap, LabelTextsAreReadWithoutExceptions)
{
	using AnatomicalStructureProcessing::leadingInt;
	// Leading blanks and one sign are accepted and text after the digits is ignored, but a blank
	// between sign and digits is not. A number beyond int gives no value instead of a clamped one.
	// The smallest int is written as a difference because 2147483648 does not fit an int literal.
	const std::vector<std::pair<std::string, std::optional<int>>> cases = {
		{"42", 42}, {"  7abc", 7}, {"+3", 3}, {"-12", -12}, {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
		{"", std::nullopt}, {"abc", std::nullopt}, {"-", std::nullopt}, {" + 1", std::nullopt}, {"99999999999", std::nullopt},
	};
	for (const auto& [text, expected] : cases)
	{
		SCOPED_TRACE(text);
		EXPECT_EQ(leadingInt(text), expected);
	}
}

TEST(GenericASCFromMultiLabelMap, CreateCompatible)
{
	auto labels = labelMap({{1, "Liver"}});
	auto notLabels = labelMap({{1, "Liver"}});
	notLabels->setModality(Data::CT);
	GenericASC a, b;
	Algorithm* out = nullptr;
	// With a non-null out the call also creates the algorithm, which the caller must delete; with
	// nullptr it just answers whether the data fit. One label map is needed, and at most one
	// collection may come with it.
	EXPECT_TRUE(GenericASCFromMultiLabelMap::createCompatible(DataList{labels.get(), &a}, &out));
	ASSERT_TRUE(out);
	delete out;
	EXPECT_TRUE(GenericASCFromMultiLabelMap::createCompatible(DataList{labels.get()}, nullptr));
	EXPECT_FALSE(GenericASCFromMultiLabelMap::createCompatible(DataList{notLabels.get()}, nullptr));
	EXPECT_FALSE(GenericASCFromMultiLabelMap::createCompatible(DataList{labels.get(), &a, &b}, nullptr));
	EXPECT_FALSE(GenericASCFromMultiLabelMap::createCompatible(DataList{&a, &b}, nullptr));
	EXPECT_FALSE(GenericASCFromMultiLabelMap::createCompatible(DataList{}, nullptr));
}

// Three ellipsoids into a label map and back: names and colours return, volumes and centroids
// match within what the voxel grid allows.
TEST(GenericASCFromMultiLabelMap, RoundTripThroughALabelMap)
{
	auto ellipsoid = [](const Eigen::Vector3d& centre, const Eigen::Vector3d& axes) {
		std::vector<Eigen::Vector3d> vertices;
		std::vector<Eigen::Vector3i> faces;
		const int rings = 32, segments = 64;
		vertices.push_back(centre + Eigen::Vector3d(0, 0, axes.z()));
		for (int r = 1; r < rings; ++r)
			for (int s = 0; s < segments; ++s)
			{
				const double theta = std::numbers::pi * r / rings, phi = 2 * std::numbers::pi * s / segments;
				vertices.push_back(centre + Eigen::Vector3d(axes.x() * std::sin(theta) * std::cos(phi), axes.y() * std::sin(theta) * std::sin(phi),
															axes.z() * std::cos(theta)));
			}
		vertices.push_back(centre - Eigen::Vector3d(0, 0, axes.z()));
		// Index of segment s on ring r, after the pole at index 0. The modulo closes the ring:
		// with 64 segments at(1, 64) is 1 again, the same vertex as at(1, 0), while at(2, 0) is
		// 65.
		auto at = [&](int r, int s) { return 1 + (r - 1) * segments + s % segments; };
		for (int s = 0; s < segments; ++s)
		{
			faces.emplace_back(0, at(1, s), at(1, s + 1));
			for (int r = 1; r < rings - 1; ++r)
			{
				faces.emplace_back(at(r, s), at(r + 1, s), at(r + 1, s + 1));
				faces.emplace_back(at(r, s), at(r + 1, s + 1), at(r, s + 1));
			}
			// The order is s + 1 before s, the reverse of the upper cap, so that these faces point
			// outwards too. The signed volume below relies on one orientation throughout.
			faces.emplace_back(static_cast<int>(vertices.size()) - 1, at(rings - 1, s + 1), at(rings - 1, s));
		}
		auto mesh = std::make_unique<Mesh>();
		mesh->setGeometry(vertices, faces);
		return mesh;
	};
	struct Organ
	{
		std::string id;
		Eigen::Vector3d centre, axes;
		Eigen::Vector4f colour;
	};
	const std::vector<Organ> organs = {
		{"Liver", {-12, 0, 0}, {8, 6, 5}, {0.8f, 0.2f, 0.2f, 1.0f}},
		{"Spleen", {10, 8, 0}, {5, 7, 4}, {0.2f, 0.8f, 0.2f, 1.0f}},
		{"Kidney", {8, -10, 2}, {4, 4, 6}, {0.2f, 0.2f, 0.8f, 1.0f}},
	};
	GenericASC collection;
	for (const Organ& organ : organs)
	{
		auto mesh = ellipsoid(organ.centre, organ.axes);
		// The colour is set at vertex 0 alone, and the label is expected to carry it through to
		// the converted mesh.
		mesh->setVertexColor(0, organ.colour);
		addStructure(collection, organ.id).meshes().set("surface", std::move(mesh));
	}
	const Eigen::Vector3d spacing(0.7, 0.8, 0.9);
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	// A tilted volume with unequal spacing shows up a conversion that drops the rotation or mixes
	// up the axes, which an upright cubic grid would hide.
	pose.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
	auto reference = volume(64, pose, spacing);
	ConvertToMultiLabelMap toLabels(*reference, collection);
	toLabels.compute();
	auto labels = toLabels.takeOutput().extractFirst<SharedImageSet>();
	ASSERT_TRUE(labels);
	GenericASCFromMultiLabelMap back(labels.get(), nullptr);
	back.p_addMissing.setValue(false);
	back.compute();
	ASSERT_EQ(back.status(), Algorithm::Success);
	auto result = back.takeOutput().extractFirst<GenericASC>();
	ASSERT_TRUE(result);
	ASSERT_EQ(identifiers(*result), (std::vector<std::string>{"Liver", "Spleen", "Kidney"}));
	// Half the diagonal of a voxel, about 0.70 mm here: the farthest that a point can lie from the
	// centre of its voxel.
	const double halfVoxel = 0.5 * spacing.norm();
	for (const Organ& organ : organs)
	{
		SCOPED_TRACE(organ.id);
		const AnatomicalStructure* original = collection.anatomicalStructureByIdentifier(organ.id);
		const AnatomicalStructure* converted = result->anatomicalStructureByIdentifier(organ.id);
		const Mesh& before = *original->meshes()["surface"].value();
		const Mesh& after = *converted->meshes()[std::string(Keys::Segmentation::key)].value();
		EXPECT_TRUE(colourOf(*converted, Keys::Segmentation::key).isApprox(organ.colour.cast<double>(), 1e-6));
		auto stats = [](const Mesh& mesh) {
			// The two meshes may keep their vertices in different frames, so they are compared in
			// world coordinates.
			const Eigen::Matrix4d toWorld = mesh.matrixToWorld();
			double volume = 0.0, area = 0.0;
			Eigen::Vector3d moment = Eigen::Vector3d::Zero();
			for (const auto& f : mesh.faces())
			{
				const Eigen::Vector3d a = (toWorld * mesh.vertices()[f[0]].homogeneous()).head<3>();
				const Eigen::Vector3d b = (toWorld * mesh.vertices()[f[1]].homogeneous()).head<3>();
				const Eigen::Vector3d c = (toWorld * mesh.vertices()[f[2]].homogeneous()).head<3>();
				// Signed volume of the tetrahedron from the origin to the face. Over a closed,
				// outward-facing mesh the parts outside cancel, wherever the origin lies.
				const double v = a.dot(b.cross(c)) / 6.0;
				volume += v;
				// The tetrahedron's centroid is the mean of its four corners, and the origin adds
				// nothing to the sum.
				moment += v * (a + b + c) / 4.0;
				area += 0.5 * (b - a).cross(c - a).norm();
			}
			// The explicit Vector3d evaluates the quotient here; the bare Eigen expression would
			// refer to moment after the lambda has returned.
			return std::make_tuple(volume, Eigen::Vector3d(moment / volume), area);
		};
		const auto [volumeBefore, centroidBefore, areaBefore] = stats(before);
		const auto [volumeAfter, centroidAfter, areaAfter] = stats(after);
		// The volume may differ by a shell half a voxel diagonal thick over the original surface.
		EXPECT_NEAR(volumeAfter, volumeBefore, areaBefore * halfVoxel);
		EXPECT_LT((centroidAfter - centroidBefore).norm(), halfVoxel);
	}
}

}
}
