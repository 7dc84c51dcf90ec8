// Create and update functions of meshes, mesh outlines and point clouds.
#include "visualisation/AnatomicalStructureVisualiser.h"

#include "model/AnatomicalStructure.h"
#include "visualisation/GlMeshOutline.h"
#include "visualisation/ItemStyle.h"

#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlPointCloud.h"

namespace Talvenor {

using AnatomyPlugin::combinedItemStyle;
using AnatomyPlugin::ContentType;
using AnatomyPlugin::kWhite;
using AnatomyPlugin::styleValue;

// Builds and restyles the GL objects of meshes, mesh outlines and point clouds. The create
// functions wrap a stored value; those for meshes and outlines also hide the object, so it does
// not show with default looks before its first update. The update functions fetch the item's
// combined style, settle visibility, and copy style values or their fallbacks into the object.
// Mesh and outline ask for the style of the same content type and key, so within a restyle pass
// the second gets the first one's result.
std::unique_ptr<GlMesh> AnatomicalStructureVisualiser::createGlMesh(const Mesh& mesh)
{
	// The object draws the stored mesh itself and never changes it.
	auto object = std::make_unique<GlMesh>(const_cast<Mesh*>(&mesh));
	object->setVisible(false);
	return object;
}

void AnatomicalStructureVisualiser::updateGlMesh(const std::string& key, const Mesh&, GlMesh& object,
	DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses, const AnatomicalStructure& structure,
	const Properties& itemAttributes)
{
	// The shared pointer has to live until the function ends, because style is only a reference
	// into it. Outside a restyle pass nothing else keeps the combined style alive.
	const auto combined = combinedItemStyle(dataComponents, structure, ContentType::Meshes, key, itemAttributes, pseudoClasses);
	const Properties& style = *combined;
	// Each part counts as visible unless the style turns it off, so a mesh whose style names none
	// of the four shows them all, and it is hidden only when all four are off.
	const bool surface = styleValue(style, "visibility_surface", true);
	const bool line = styleValue(style, "visibility_line", true);
	const bool cross = styleValue(style, "visibility_cross_section", true);
	const bool wire = styleValue(style, "visibility_wireframe", true);
	object.setVisible(surface || line || cross || wire);
	// A hidden mesh keeps the modes and colours set earlier; an update that shows it again runs
	// the rest of the function.
	if (!object.visible())
		return;

	Eigen::Vector4d surfaceColour = styleValue(style, "color_surface", kWhite);
	const Eigen::Vector4d lineColour = styleValue(style, "color_line", kWhite);
	if (surface)
		object.setRenderMode(wire ? GlMesh::RenderMode3d::SurfaceAndWireframe : GlMesh::RenderMode3d::Surface);
	else if (wire)
		object.setRenderMode(GlMesh::RenderMode3d::Wireframe);
	else
	{
		// Only lines or the cross-section remain: the surface is drawn fully transparent.
		object.setRenderMode(GlMesh::RenderMode3d::Surface);
		// The zero alpha reaches the object through setOpacity further down: (1, 0, 0, 0.8)
		// becomes (1, 0, 0, 0). The opacity must therefore be set after this branch.
		surfaceColour[3] = 0.0;
	}

	const std::string material = style.param<std::string>("material_mode").value_or("uniform");
	static const std::pair<const char*, GlMesh::MaterialMode> modes[] = {{"uniform", GlMesh::MaterialMode::Uniform},
		{"color", GlMesh::MaterialMode::Color}, {"texture", GlMesh::MaterialMode::Texture},
		{"shader", GlMesh::MaterialMode::Shader}, {"face_label", GlMesh::MaterialMode::FaceLabel},
		{"vertex_label", GlMesh::MaterialMode::VertexLabel}};
	// Names are compared exactly, including case; a name outside the table leaves the mode at
	// Uniform.
	GlMesh::MaterialMode mode = GlMesh::MaterialMode::Uniform;
	for (const auto& [name, value] : modes)
		if (material == name)
			mode = value;
	object.setMaterialMode(mode);
	if (material == "uniform")
	{
		// Only the first three components go into the material. The alpha is handed over by
		// setOpacity below, which runs for the other material modes too.
		const Eigen::Vector3f rgb = surfaceColour.head<3>().cast<float>();
		const Eigen::Vector3f specular = Eigen::Vector3f::Constant(0.1f);
		object.setFrontMaterial(rgb, rgb, specular, 50.0f);
		object.setBackMaterial(rgb, rgb, specular, 50.0f);
	}

	object.setOpacity(surfaceColour[3]);
	object.setLineColor(lineColour.cast<float>());
	// Lines are switched off by a width of zero. The fallback also fixes the type the property is
	// read as: 1.0 asks for a double, which is then narrowed to float.
	object.setLineWidth(line ? static_cast<float>(styleValue(style, "line_width", 1.0)) : 0.0f);
	object.setCrossSectionColor(styleValue(style, "color_cross_section", kWhite).cast<float>());
	object.setDrawCrossSection(cross);
	object.setWireframeColor(styleValue(style, "color_wireframe", kWhite).cast<float>());
}

std::unique_ptr<GlMeshOutline> AnatomicalStructureVisualiser::createGlMeshOutline(const Mesh& mesh)
{
	auto object = std::make_unique<GlMeshOutline>();
	object->setMesh(mesh);
	object->setVisible(false);
	return object;
}

void AnatomicalStructureVisualiser::updateGlMeshOutline(const std::string& key, const Mesh& mesh, GlMeshOutline& object,
	DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses, const AnatomicalStructure& structure,
	const Properties& itemAttributes)
{
	const auto combined = combinedItemStyle(dataComponents, structure, ContentType::Meshes, key, itemAttributes, pseudoClasses);
	const Properties& style = *combined;
	const bool visible = styleValue(style, "visibility_outline", true);
	const double width = styleValue(style, "outline_width", 0.0);
	const Eigen::Vector4d colour = styleValue(style, "color_outline", kWhite);
	// The mesh is handed over even when the outline stays hidden, so a later update that shows it
	// does not start from an older mesh.
	object.setMesh(mesh);
	if (visible)
	{
		// Colour and width are written only while the outline shows. Without outline_width in the
		// style the width is 0, although visibility defaults to on.
		object.setVisible(true);
		object.options().lineColor.setValue(colour);
		object.options().lineWidth.setValue(width);
	}
	else
		object.setVisible(false);
}

std::unique_ptr<GlPointCloud> AnatomicalStructureVisualiser::createGlPointCloud(const PointCloud& cloud)
{
	// The cast meets a constructor that takes a non-const pointer. Unlike the two create functions
	// above, this one does not call setVisible; the update decides visibility.
	return std::make_unique<GlPointCloud>(const_cast<PointCloud*>(&cloud), false);
}

void AnatomicalStructureVisualiser::updateGlPointCloud(const std::string& key, const PointCloud&, GlPointCloud& object,
	DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses, const AnatomicalStructure& structure,
	const Properties& itemAttributes)
{
	const auto combined =
		combinedItemStyle(dataComponents, structure, ContentType::PointClouds, key, itemAttributes, pseudoClasses);
	const Properties& style = *combined;
	object.setVisible(styleValue(style, "visibility", true));
	if (!object.visible())
		return;
	// Read on each update that shows the cloud, so a change of the structure's 2D state reaches
	// the object with the next restyle.
	object.setShowIn2D(structure.is2D());
	const Eigen::Vector4d colour = styleValue(style, "color", kWhite);
	// One style colour feeds two settings: (1, 0.5, 0, 0.25) gives the colour (1, 0.5, 0) and the
	// opacity 0.25.
	object.setColor(colour.head<3>());
	object.setOpacity(colour[3]);
	object.setShowLabel(styleValue(style, "show_label_text", false));
	object.setPointSize(styleValue(style, "point_size", 5.0f));
	const std::string material = style.param<std::string>("material_mode").value_or("uniform");
	// Uniform stays in force for "uniform", for a missing material_mode and for a name not tested
	// below.
	GlPointCloud::MaterialMode mode = GlPointCloud::MaterialMode::Uniform;
	if (material == "texture")
		mode = GlPointCloud::MaterialMode::Texture;
	else if (material == "color")
		mode = GlPointCloud::MaterialMode::Color;
	else if (material == "label")
		mode = GlPointCloud::MaterialMode::Label;
	object.setMaterialMode(mode);
}

}
