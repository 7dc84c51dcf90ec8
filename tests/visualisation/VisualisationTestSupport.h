// Helpers shared by the visualisation tests: a GL context, a structure with its own style rules,
// an owner of store visualisers, small meshes and pictures saved for a person to look at.
#pragma once

#include "collections/GenericAnatomicalStructure.h"
#include "style/ASCDisplayOptions.h"
#include "style/Selector.h"
#include "style/StyleSheet.h"
#include "visualisation/AnatomicalStructureVisualiser.h"
#include "visualisation/KeyValueStoreVisualiserParent.h"

#include "host/core/DataComponentList.h"
#include "host/geometry/Mesh.h"
#include "host/gl/Context.h"
#include "host/gl/GlView.h"

#include "../support/GlTestContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace Talvenor::VisualisationTest {

using TestSupport::glContext;

// The visualiser the tests drive, and an edit of a style rule's declarations.
using ASV = AnatomicalStructureVisualiser;
using Edit = std::function<void(Properties&)>;

// The pseudo-classes of an item in a 3D view with nothing focused or selected.
inline const std::set<std::string> unfocusedClasses = {"!focus", "!selected", "!any-selected", "!is2d", "!projective"};

// Saves a picture under the build folder (visualisation-pictures/<name>.png).
inline void savePicture(const GlPicture& picture, const std::string& name)
{
	const std::filesystem::path folder = std::filesystem::path(TALVENOR_BINARY_DIR) / "visualisation-pictures";
	std::filesystem::create_directories(folder);
	EXPECT_TRUE(picture.savePng((folder / (name + ".png")).string())) << name;
}

inline std::uint32_t rgbaOf(double r, double g, double b, double a = 1.0)
{
	auto byte = [](double v) { return std::uint32_t(v * 255.0 + 0.5); };
	return (byte(r) << 24) | (byte(g) << 16) | (byte(b) << 8) | byte(a);
}

// Whether the opaque pixel shows the colour as the view's headlight shades a surface of the
// style sheets' uniform material (ambient and diffuse colour both the colour, specular 0.1 grey):
// a * colour + s * white, clamped, with a from 0.2 (ambient light only, at a silhouette) to 1
// (facing the viewer) and s from 0 to 0.1 (the highlight).
inline bool litShadeOf(std::uint32_t pixel, const Eigen::Vector3d& colour)
{
	if ((pixel & 0xffu) != 0xffu)
		return false;
	const double value[3] = {double(pixel >> 24) / 255.0, double((pixel >> 16) & 0xffu) / 255.0, double((pixel >> 8) & 0xffu) / 255.0};
	for (int ia = 0; ia <= 80; ++ia)
		for (int is = 0; is <= 10; ++is)
		{
			const double a = 0.2 + 0.01 * ia, s = 0.01 * is;
			bool fits = true;
			for (int c = 0; c < 3 && fits; ++c)
				fits = std::abs(std::min(1.0, a * colour[c] + s) - value[c]) <= 0.01;
			if (fits)
				return true;
		}
	return false;
}

// A closed tetrahedron-free box: 12 triangles of the axis-aligned box [lo, hi].
inline std::unique_ptr<Mesh> boxMesh(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi)
{
	auto mesh = std::make_unique<Mesh>();
	std::vector<Eigen::Vector3d> v;
	for (int i = 0; i < 8; ++i)
		v.emplace_back(i & 1 ? hi.x() : lo.x(), i & 2 ? hi.y() : lo.y(), i & 4 ? hi.z() : lo.z());
	const std::vector<Eigen::Vector3i> f = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
		{2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
	EXPECT_TRUE(mesh->setGeometry(v, f));
	return mesh;
}

// A structure and the component list of its collection, whose display options hold only the
// rules a test writes (the built-in sheets are disabled).
class StyledStructure
{
public:
	explicit StyledStructure(const std::string& identifier = "Femur")
		: structure(identifier)
		, options(components.getOrCreate<ASCDisplayOptions>())
	{
		for (auto& sheet : options.styleSheets)
			sheet.enabled.setValue(false);
	}

	// Appends a rule (or edits the rule of the same selector) in the test's own sheet.
	void rule(const std::string& selector, const std::function<void(Properties&)>& edit)
	{
		ASSERT_TRUE(options.getOrAppendStyleSheet("test").appendOrModify(AnatomyPlugin::Selector::parse(selector), edit))
			<< selector;
	}

	GenericAnatomicalStructure structure;
	DataComponentList components;
	ASCDisplayOptions& options;
};

// The owner of store visualisers in tests: views, structure, components and pseudo-classes as
// the test sets them.
class TestOwner : public KeyValueStoreVisualiserParent<AnatomicalStructure>
{
public:
	explicit TestOwner(StyledStructure& styled)
		: m_styled(styled)
	{
	}

	const std::set<GlView*>& views() const override { return viewSet; }
	AnatomicalStructure& as() override { return m_styled.structure; }
	DataComponentList& dataComponents() override { return m_styled.components; }
	std::set<std::string> pseudoClasses() const override { return classes; }
	void updateAll() override { ++updateAllCalls; }

	std::set<GlView*> viewSet;
	std::set<std::string> classes = {"!focus", "!selected", "!any-selected", "!is2d", "!projective"};
	int updateAllCalls = 0;

private:
	StyledStructure& m_styled;
};

}

#include "collections/GenericASC.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

namespace Talvenor::VisualisationTest {

// A float image set of one w x h x d image filled with `value`, centred on the origin.
inline std::unique_ptr<SharedImageSet> imageSet(int w, int h, int d, float value)
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, w, h, d));
	MemImage* mem = image->mem();
	for (std::int64_t i = 0; i < image->descriptor().numberOfElements(); ++i)
		mem->setElement(i, value);
	return std::make_unique<SharedImageSet>(image);
}

// A collection whose display options hold only the rules a test writes.
class StyledCollection
{
public:
	explicit StyledCollection(bool is2D = false)
		: collection(is2D)
		, options(collection.components().getOrCreate<ASCDisplayOptions>())
	{
		for (auto& sheet : options.styleSheets)
			sheet.enabled.setValue(false);
	}

	void rule(const std::string& selector, const std::function<void(Properties&)>& edit)
	{
		ASSERT_TRUE(options.getOrAppendStyleSheet("test").appendOrModify(AnatomyPlugin::Selector::parse(selector), edit))
			<< selector;
	}

	// Appends a structure of that identifier and returns it.
	AnatomicalStructure& add(const std::string& identifier)
	{
		auto structure = std::make_unique<GenericAnatomicalStructure>(identifier);
		AnatomicalStructure& added = *structure;
		collection.addAnatomicalStructure(std::move(structure));
		return added;
	}

	GenericASC collection;
	ASCDisplayOptions& options;
};

}
