// Structures projected into one view over an X-ray image set: one manager per entry and kind,
// restyled with the "projective" pseudo-class, following the stores, and the program lookup.
#include "VisualisationTestSupport.h"

#include "collection_editor/ProjectedAnatomicalStructure.h"
#include "visualisation/GlMeshOutline.h"

#include "host/core/Log.h"
#include "host/core/Resource.h"
#include "host/core/Selection.h"
#include "host/geometry/Graph.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/gl/GlGraph.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlObjectFactory.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlPointCloud.h"
#include "host/gl/GlProjectiveObject.h"
#include "host/gl/GlSliceView.h"
#include "host/gl/GlSpline.h"
#include "host/gl/Program.h"

#include <gtest/gtest.h>

#include <map>

using namespace Talvenor;
using namespace Talvenor::VisualisationTest;
using PAS = ProjectedAnatomicalStructure;

namespace {

// A single edge at y = -0.8. C++ leaves open which of the two addNode calls runs first, so nothing
// may depend on the numbering of the nodes.
std::unique_ptr<Graph> segmentGraph()
{
	auto graph = std::make_unique<Graph>();
	graph->addEdge(graph->addNode(Eigen::Vector3d(-1, -0.8, 0)), graph->addNode(Eigen::Vector3d(1, -0.8, 0)));
	return graph;
}

// Every kind of content once, and a plane, which is not projected.
void fill(AnatomicalStructure& s)
{
	// The entries are placed in different areas around the origin. They give six projected
	// objects, because the mesh counts twice, as surface and as outline.
	s.meshes().set("body", boxMesh(Eigen::Vector3d(-0.5, -0.5, -0.5), Eigen::Vector3d(0.5, 0.5, 0.5)));
	s.splines().set("canal", std::make_unique<Spline>(Spline::Points{Eigen::Vector3d(-0.9, 0.8, 0),
		Eigen::Vector3d(0, 0.9, 0), Eigen::Vector3d(0.9, 0.8, 0)}));
	s.pointClouds().set("ring", std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{
		Eigen::Vector3d(-0.8, 0, 0), Eigen::Vector3d(0.8, 0, 0)}));
	s.graphs().set("branch", segmentGraph());
	s.keypoints()["tip"] = Eigen::Vector3d(0.7, 0.7, 0);
	s.planes()["mid"] = Eigen::Vector4d(0, 0, 1, 0);
}

// Scene shared by most tests. The projections are declared after it in the test bodies and so are
// destroyed before it, while the view they remove their objects from still exists.
struct Fixture
{
	Fixture() { xray = imageSet(4, 4, 1, 0.5f); }

	StyledCollection styled;
	std::unique_ptr<SharedImageSet> xray;
	GlSliceView view;
};

// The inner object of a manager of kind G.
template <class G>
G& innerOf(GlObject* object)
{
	// The object must really be a manager of kind G, since the result is dereferenced. EXPECT is
	// used because ASSERT cannot appear in a function that returns a value; a wrong kind is at
	// least reported before that.
	auto* manager = dynamic_cast<PAS::ProjectiveObjectManager<G>*>(object);
	EXPECT_NE(manager, nullptr);
	return manager->inner();
}

}

TEST(Projection, OneManagerPerEntryAndKindWithTheHostTypeAndStartingVisibility)
{
	Fixture f;
	AnatomicalStructure& s = f.styled.add("Femur");
	fill(s);
	// The entries are already stored at this point, so the constructor itself must create all
	// managers.
	PAS projection(s, f.styled.collection, &f.view, *f.xray);

	const std::vector<GlObject*> objects = projection.glObjects();
	ASSERT_EQ(objects.size(), 6u);  // two for the mesh, one for each other kind; no plane
	// Compares the order as well: the view holds the managers in the order in which the projection
	// lists them.
	EXPECT_EQ(f.view.objects(), objects);
	struct Expected
	{
		const char* hostType;
		bool visible;
	};
	// Kind order: mesh, outline, spline, point cloud, graph, keypoint.
	const Expected expected[] = {{"GlProjectiveAnnotation", false}, {"GlProjectiveObject", false},
		{"GlProjectiveAnnotation", false}, {"GlProjectiveAnnotation", false}, {"GlProjectiveObject", true},
		{"GlProjectiveAnnotation", false}};
	for (std::size_t i = 0; i < objects.size(); ++i)
	{
		SCOPED_TRACE(i);
		// All managers report one common type name; what differs by kind is the host object each
		// of them wraps, which is checked separately below.
		EXPECT_EQ(objects[i]->typeName(), "AnatomyPluginProjectiveObject");
		EXPECT_EQ(objects[i]->visible(), expected[i].visible);
	}
	// Gives "-" for a failed cast or a manager without a projective object, so a wrong kind shows
	// up as a readable mismatch of strings instead of a null access.
	auto hostTypeOf = [](auto* manager) {
		return manager && manager->projective() ? manager->projective()->typeName() : std::string("-");
	};
	EXPECT_EQ(hostTypeOf(dynamic_cast<PAS::MeshManager*>(objects[0])), expected[0].hostType);
	EXPECT_EQ(hostTypeOf(dynamic_cast<PAS::MeshOutlineManager*>(objects[1])), expected[1].hostType);
	EXPECT_EQ(hostTypeOf(dynamic_cast<PAS::SplineManager*>(objects[2])), expected[2].hostType);
	EXPECT_EQ(hostTypeOf(dynamic_cast<PAS::PointCloudManager*>(objects[3])), expected[3].hostType);
	EXPECT_EQ(hostTypeOf(dynamic_cast<PAS::GraphManager*>(objects[4])), expected[4].hostType);
	auto* point = dynamic_cast<PAS::PointManager*>(objects[5]);
	// Stops the test on a wrong kind because the pointer is dereferenced in the following lines.
	ASSERT_NE(point, nullptr);
	EXPECT_EQ(hostTypeOf(point), expected[5].hostType);
	// The projective object wraps the manager's own inner object and measures through it.
	auto* projective = dynamic_cast<GlProjectiveObject*>(point->projective());
	ASSERT_NE(projective, nullptr);
	EXPECT_EQ(&projective->child(), &point->inner());
	EXPECT_TRUE(point->inner().point().isApprox(Eigen::Vector3d(0.7, 0.7, 0)));
}

TEST(Projection, ProjectiveRulesStyleTheInnerObjectsAndOrdinaryRulesDoNot)
{
	Fixture f;
	AnatomicalStructure& s = f.styled.add("Femur");
	s.keypoints()["tip"] = Eigen::Vector3d(0.7, 0.7, 0);
	f.styled.rule("Keypoints", [](Properties& d) { d.setParam("visibility", true); });
	PAS projection(s, f.styled.collection, &f.view, *f.xray);
	GlPoint& inner = innerOf<GlPoint>(projection.glObjects().at(0));
	EXPECT_TRUE(inner.visible());

	// A projection carries the class "projective", never its negation, so this rule must not match
	// and the point stays visible after the update.
	f.styled.rule("*:!projective", [](Properties& d) { d.setParam("visibility", false); });
	projection.updateAll();
	EXPECT_TRUE(inner.visible());
	f.styled.rule("*:projective", [](Properties& d) { d.setParam("visibility", false); });
	projection.updateAll();
	EXPECT_FALSE(inner.visible());
	// The manager's own flag stays as created.
	EXPECT_FALSE(projection.glObjects().at(0)->visible());
	// update restyles with the classes it is given.
	std::set<std::string> classes = projection.pseudoClasses();
	classes.erase("projective");
	classes.insert("!projective");
	// Added after the earlier rule with the same selector and therefore overrides its false. With
	// "projective" gone from the classes, the hiding rule no longer matches either, and the point
	// shows again.
	f.styled.rule("*:!projective", [](Properties& d) { d.setParam("visibility", true); });
	projection.update(classes, f.styled.collection);
	EXPECT_TRUE(inner.visible());
}

TEST(Projection, PseudoClassesFollowTheSelectionAndTheStructure)
{
	Fixture f;
	AnatomicalStructure& first = f.styled.add("Femur");
	f.styled.add("Tibia");
	PAS projection(first, f.styled.collection, &f.view, *f.xray);
	// Projects the collection's own content by passing the collection as the structure too. It has
	// no index in the selection, so its classes follow rules of their own.
	PAS own(f.styled.collection, f.styled.collection, &f.view, *f.xray);

	struct Case
	{
		std::vector<int> selected;
		// Index of the focused structure, with -1 for none; Femur has index 0 and Tibia index 1.
		int focus;
		std::set<std::string> structure;
		std::set<std::string> collection;
	};
	// The collection has the focus only while no structure has it, and it never counts as
	// selected. "any-selected" depends on the whole selection: selecting Tibia gives it to Femur
	// as well. Focus and selection are independent, as the last case focuses Femur with nothing
	// selected.
	const Case cases[] = {
		{{}, -1, {"!focus", "!selected", "!any-selected", "!is2d", "projective"},
			{"focus", "!selected", "!any-selected", "!is2d", "projective"}},
		{{0}, 0, {"focus", "selected", "any-selected", "!is2d", "projective"},
			{"!focus", "!selected", "any-selected", "!is2d", "projective"}},
		{{1}, 1, {"!focus", "!selected", "any-selected", "!is2d", "projective"},
			{"!focus", "!selected", "any-selected", "!is2d", "projective"}},
		{{}, 0, {"focus", "!selected", "!any-selected", "!is2d", "projective"},
			{"!focus", "!selected", "!any-selected", "!is2d", "projective"}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.focus);
		// No update call follows: the classes are worked out from the current selection each time
		// they are asked for.
		f.styled.collection.setSelection(Selection(c.selected, c.focus));
		EXPECT_EQ(projection.pseudoClasses(), c.structure);
		EXPECT_EQ(own.pseudoClasses(), c.collection);
	}

	// The selection of the last case is still set, so the expected set differs from that case only
	// in "is2d".
	first.setIs2D(true);
	EXPECT_EQ(projection.pseudoClasses(),
		(std::set<std::string>{"focus", "!selected", "!any-selected", "is2d", "projective"}));
}

TEST(Projection, ManagersFollowTheStores)
{
	Fixture f;
	AnatomicalStructure& s = f.styled.add("Femur");
	f.styled.rule("Meshes", [](Properties& d) { d.setParam("visibility_surface", true); });
	// Starts with an empty structure, so everything below is created by reacting to changes of the
	// stores and not by the constructor.
	PAS projection(s, f.styled.collection, &f.view, *f.xray);
	EXPECT_TRUE(projection.glObjects().empty());
	EXPECT_TRUE(f.view.objects().empty());

	// A new mesh: surface and outline, in the view and styled at once.
	s.meshes().set("body", boxMesh(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones()));
	std::vector<GlObject*> objects = projection.glObjects();
	ASSERT_EQ(objects.size(), 2u);
	EXPECT_EQ(f.view.objects().size(), 2u);
	// Already visible without a call to updateAll, which means that a new manager is styled when
	// it is added.
	EXPECT_TRUE(innerOf<GlMesh>(objects[0]).visible());

	// The same mesh changed in place keeps its managers; another mesh object replaces them.
	s.meshes()["body"].modify([] {}, false);
	// Comparing the pointers shows that the managers were kept, not deleted and built again.
	EXPECT_EQ(projection.glObjects(), objects);
	s.meshes().set("body", boxMesh(Eigen::Vector3d::Zero(), Eigen::Vector3d::Constant(2.0)));
	const std::vector<GlObject*> replaced = projection.glObjects();
	ASSERT_EQ(replaced.size(), 2u);
	// The view must hold exactly the new pair; a leftover old manager would be a pointer to a
	// deleted object.
	EXPECT_EQ(f.view.objects(), replaced);
	// The new inner object must refer to the mesh now in the store, because the previous one has
	// been replaced.
	EXPECT_EQ(innerOf<GlMesh>(replaced[0]).mesh(), s.meshes()["body"].value().get());

	// A keypoint changed only restyles its manager with the new position.
	s.keypoints()["tip"] = Eigen::Vector3d(1, 2, 3);
	// Keypoints come last in the order of kinds, so the new manager is at the back, behind the two
	// of the mesh.
	GlObject* point = projection.glObjects().back();
	s.keypoints()["tip"] = Eigen::Vector3d(4, 5, 6);
	EXPECT_EQ(projection.glObjects().back(), point);
	EXPECT_TRUE(innerOf<GlPoint>(point).point().isApprox(Eigen::Vector3d(4, 5, 6)));

	// A removed entry takes its managers out of the view.
	s.meshes().take("body");
	EXPECT_EQ(projection.glObjects(), std::vector<GlObject*>{point});
	EXPECT_EQ(f.view.objects(), std::vector<GlObject*>{point});
}

TEST(Projection, RemoveKeepsTheObjectsAndDestructionTakesThemOut)
{
	Fixture f;
	AnatomicalStructure& s = f.styled.add("Femur");
	fill(s);
	GlSliceView other;
	{
		PAS projection(s, f.styled.collection, &f.view, *f.xray);
		const std::vector<GlObject*> objects = projection.glObjects();
		// Takes the managers out of the view but does not delete them, so the list of objects
		// stays the same.
		projection.remove();
		EXPECT_TRUE(f.view.objects().empty());
		EXPECT_EQ(projection.glObjects(), objects);
		// Restyling and rendering after the removal must still work; the managers are alive but
		// belong to no view.
		projection.updateAll();
		f.view.render(16, 16);
	}
	{
		PAS projection(s, f.styled.collection, &f.view, *f.xray);
		other.addObject(projection.glObjects().front());  // not one of the projection's views
		EXPECT_EQ(f.view.objects().size(), 6u);
		// The projection clears only its own views when it is destroyed. The object has to leave
		// this other view by hand, or the view would keep a pointer to a deleted manager.
		other.removeObject(projection.glObjects().front());
	}
	EXPECT_TRUE(f.view.objects().empty());

	// Without a view the objects are made and styled and shown nowhere.
	PAS unseen(s, f.styled.collection, nullptr, *f.xray);
	EXPECT_TRUE(unseen.views().empty());
	EXPECT_EQ(unseen.glObjects().size(), 6u);
	s.meshes().take("body");
	// Managers follow the store even without a view: taking the mesh removes its surface and
	// outline, 6 - 2 = 4.
	EXPECT_EQ(unseen.glObjects().size(), 4u);
}

TEST(Projection, FactoryMakesProjectiveObjectsAroundExactlyOneChild)
{
	GlPoint child;
	GlPoint second;
	auto& factory = GlObjectFactory::get();
	for (const char* type : {"GlProjectiveAnnotation", "GlProjectiveObject"})
	{
		SCOPED_TRACE(type);
		auto object = factory.createObject(type, Properties(), nullptr, {&child});
		ASSERT_NE(object, nullptr);
		EXPECT_EQ(object->typeName(), type);
		// Anything but exactly one non-null child gives null: none, two, and a single null pointer
		// are tried in turn.
		EXPECT_EQ(factory.createObject(type, Properties(), nullptr, {}), nullptr);
		EXPECT_EQ(factory.createObject(type, Properties(), nullptr, {&child, &second}), nullptr);
		EXPECT_EQ(factory.createObject(type, Properties(), nullptr, {nullptr}), nullptr);
		// The type is registered already, so the second registration must be refused; accepting it
		// would replace the working creator by one that returns null.
		EXPECT_FALSE(factory.registerCreator(type, [](const Properties&, Data*, const std::vector<GlObject*>&) {
			return std::unique_ptr<GlObject>();
		}));
	}
	EXPECT_EQ(factory.createObject("GlNoSuchObject", Properties(), nullptr, {&child}), nullptr);
	// An empty type name is refused, and so is a null creator below.
	EXPECT_FALSE(factory.registerCreator("", [](const Properties&, Data*, const std::vector<GlObject*>&) {
		return std::unique_ptr<GlObject>();
	}));
	EXPECT_FALSE(factory.registerCreator("GlOther", nullptr));
}

namespace {

// Shader texts of the program tests, under "ProjectionTestShaders/<name>".
class TestShaders : public Resource::Repository
{
public:
	std::string name() const override { return "ProjectionTestShaders"; }
	bool contains(const std::string_view& resource) const override { return texts.count(std::string(resource)) > 0; }
	std::optional<ByteBuffer> query(const std::string_view& resource) const override
	{
		// The map is keyed by std::string and its default ordering cannot look up a string_view,
		// hence the temporary string.
		const auto it = texts.find(std::string(resource));
		if (it == texts.end())
			return std::nullopt;
		return ByteBuffer(it->second.data(), it->second.size());
	}

	// Public and changeable, because the program test adds a text later to make a failed key work.
	// One fragment shader switches its colour on RED, so defines make a difference, and another
	// does not compile on purpose.
	std::map<std::string, std::string> texts = {
		{"flat.vert", "#version 450\nlayout(location = 0) in vec3 a_position;\nuniform mat4 u_matrix;\n"
					  "void main() { gl_Position = u_matrix * vec4(a_position, 1.0); }\n"},
		{"pass.geom", "#version 450\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) out;\n"
					  "void main() { for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position; EmitVertex(); }"
					  " EndPrimitive(); }\n"},
		{"colour.frag", "#version 450\nlayout(location = 0) out vec4 o_colour;\n"
						"void main() {\n#ifdef RED\n o_colour = vec4(1, 0, 0, 1);\n#else\n o_colour = vec4(1);\n#endif\n}\n"},
		{"broken.frag", "#version 450\nvoid main() { this is not glsl; }\n"},
	};
};

}

TEST(Projection, ProgramsAreLookedUpByFourPartKeysAndShared)
{
	glContext();
	Fixture f;
	PAS projection(f.styled.add("Femur"), f.styled.collection, &f.view, *f.xray);
	TestShaders shaders;
	ASSERT_TRUE(Resource::addRepository(&shaders));

	// A key has four parts separated by colons: vertex shader, geometry shader, fragment shader
	// and defines. The double colon leaves the geometry part empty, and the final colon leaves the
	// defines empty; both colons are still required.
	const std::string vertexFragment = "ProjectionTestShaders/flat.vert::ProjectionTestShaders/colour.frag:";
	const auto program = projection.getOrCreateGlProgram(vertexFragment);
	ASSERT_NE(program, nullptr);
	// Succeeds only if the uniform exists in the linked program. The eval call turns Eigen's
	// identity expression into an actual matrix.
	EXPECT_TRUE(program->setArgument("u_matrix", Eigen::Matrix4d::Identity().eval()));
	EXPECT_EQ(projection.getOrCreateGlProgram(vertexFragment), program);
	const auto withDefines = projection.getOrCreateGlProgram(
		"ProjectionTestShaders/flat.vert:ProjectionTestShaders/pass.geom:ProjectionTestShaders/colour.frag:#define RED");
	ASSERT_NE(withDefines, nullptr);
	// The defines and the geometry shader are part of the key, so this must be a separate program
	// and not the shared one.
	EXPECT_NE(withDefines, program);

	// Keys with a wrong number of parts. The first has two and the second three, while the third
	// has five because the colon in "A:1" splits the defines.
	for (const std::string key : {"ProjectionTestShaders/flat.vert:ProjectionTestShaders/colour.frag",
			 "ProjectionTestShaders/flat.vert::ProjectionTestShaders/colour.frag",
			 "ProjectionTestShaders/flat.vert::ProjectionTestShaders/colour.frag:#define A:1", ""})
	{
		SCOPED_TRACE(key);
		// A new sink for each key, so that exactly one message can be demanded per lookup.
		Log::CaptureSink sink;
		EXPECT_EQ(projection.getOrCreateGlProgram(key), nullptr);
		const auto entries = sink.entries();
		ASSERT_EQ(entries.size(), 1u);
		EXPECT_EQ(entries[0].level, 4);
		EXPECT_EQ(entries[0].category, "");
		EXPECT_EQ(entries[0].message, "Could not find shader for " + key);
	}

	// A failed build is not kept: once the resource is there, the same key builds.
	const std::string later = "ProjectionTestShaders/flat.vert::ProjectionTestShaders/later.frag:";
	{
		Log::CaptureSink sink;
		EXPECT_EQ(projection.getOrCreateGlProgram(later), nullptr);
		EXPECT_EQ(projection.getOrCreateGlProgram("ProjectionTestShaders/flat.vert::ProjectionTestShaders/broken.frag:"),
			nullptr);
		// These keys are well formed and fail only because a resource is missing or does not
		// compile. The "Could not find shader" message is for malformed keys, so no entry may
		// start with it.
		for (const auto& entry : sink.entries())
			EXPECT_NE(entry.message.find("Could not find shader"), 0u) << entry.message;
	}
	shaders.texts["later.frag"] = shaders.texts["colour.frag"];
	EXPECT_NE(projection.getOrCreateGlProgram(later), nullptr);
	// The repository was registered by address and has to be taken out before the local object
	// ends.
	Resource::removeRepository(&shaders);
}

#include "host/image/DisplayOptions2d.h"

namespace {

// The pixel a world point lands on in a picture of that size.
Eigen::Vector2i pixelAt(const GlView& view, const Eigen::Vector3d& point, int width, int height)
{
	// Uses the view's own matrix for this picture size, so the expected positions follow the
	// camera and the aspect ratio.
	const Eigen::Vector4d clip = view.viewProjection(width, height) * Eigen::Vector4d(point.x(), point.y(), point.z(), 1.0);
	const Eigen::Vector3d ndc = clip.head<3>() / clip[3];
	// Maps the range -1 to 1 onto the picture and flips y, because row 0 is at the top. For a size
	// of 240, (0, 0) gives pixel (120, 120), and y = 1 gives row 0.
	return {int((ndc.x() + 1.0) * 0.5 * width), int((1.0 - ndc.y()) * 0.5 * height)};
}

}

TEST(Projection, PictureOfAProjectedCollectionOverTheXRay)
{
	glContext();
	StyledCollection styled;
	styled.rule("Meshes", [](Properties& d) {
		d.setParam("color_cross_section", "#ffff00");
		d.setParam("color_outline", "#00ffff");
		d.setParam("outline_width", 2.0);
	});
	styled.rule("Keypoints", [](Properties& d) {
		d.setParam("color", "#ff0000");
		d.setParam("point_size", 9.0);
	});
	styled.rule("Splines", [](Properties& d) { d.setParam("color", "#00ff00"); });
	AnatomicalStructure& femur = styled.add("Femur");
	femur.meshes().set("body", boxMesh(Eigen::Vector3d(-8, -8, -8), Eigen::Vector3d(8, 8, 8)));
	// Lies outside the box, which ends at 8, so neither the outline nor the cross-section can
	// cover the sampled pixel.
	femur.keypoints()["tip"] = Eigen::Vector3d(12, 12, 0);
	AnatomicalStructure& tibia = styled.add("Tibia");
	tibia.splines().set("canal", std::make_unique<Spline>(Spline::Points{Eigen::Vector3d(-15, -15, 0),
		Eigen::Vector3d(0, -13, 0), Eigen::Vector3d(15, -15, 0)}));
	styled.collection.keypoints()["centre"] = Eigen::Vector3d(-12, 12, 0);

	auto xray = imageSet(48, 48, 1, 0.25f);
	GlSliceView view;
	auto& options = xray->components().getOrCreate<DisplayOptions2d>();
	// Window 1 around level 0.5 maps the values 0 to 1 onto black to white. The image value 0.25
	// therefore appears as grey 0.25, which is checked below.
	options.setWindow(1.0);
	options.setLevel(0.5);
	view.slice().setData({{xray.get(), &options}});
	// Declared after the view and the image, so the projections are destroyed first and can still
	// take their objects out of the view.
	std::vector<std::unique_ptr<PAS>> projections;
	// The cast gives the three pointers one common type, which the braced list needs. The
	// collection is projected like any other structure because it holds a keypoint of its own.
	for (AnatomicalStructure* s : {&femur, &tibia, static_cast<AnatomicalStructure*>(&styled.collection)})
		projections.push_back(std::make_unique<PAS>(*s, styled.collection, &view, *xray));
	EXPECT_EQ(view.objects().size(), 5u);  // two for the mesh, one for each keypoint and the spline

	const int size = 240;
	const GlPicture shown = view.render(size, size);
	savePicture(shown, "projection-view");
	ASSERT_FALSE(shown.isEmpty());
	// A spot over the image away from the box, the keypoints and the spline; its grey is the
	// reference for "nothing drawn here".
	const Eigen::Vector2i bare = pixelAt(view, Eigen::Vector3d(20, 0, 0), size, size);
	const std::uint32_t xrayGrey = shown.pixel(bare.x(), bare.y());
	const Eigen::Vector2i tip = pixelAt(view, Eigen::Vector3d(12, 12, 0), size, size);
	const Eigen::Vector2i centre = pixelAt(view, Eigen::Vector3d(-12, 12, 0), size, size);
	const Eigen::Vector2i canal = pixelAt(view, Eigen::Vector3d(0, -13, 0), size, size);
	EXPECT_EQ(shown.pixel(tip.x(), tip.y()), rgbaOf(1, 0, 0));
	EXPECT_EQ(shown.pixel(centre.x(), centre.y()), rgbaOf(1, 0, 0));
	// Compares only against the bare grey, so the test does not depend on how exactly the curve
	// covers this pixel.
	EXPECT_NE(shown.pixel(canal.x(), canal.y()), xrayGrey);
	EXPECT_EQ(xrayGrey, rgbaOf(0.25, 0.25, 0.25));
	EXPECT_EQ(shown.pixel(2, 2), rgbaOf(0, 0, 0));

	// Hidden by a projective rule: only the X-ray is left.
	styled.rule("*:projective", [](Properties& d) { d.setParam("visibility", false); });
	for (auto& projection : projections)
		projection->updateAll();
	// Same view and size as before, so the pixel positions computed for the first picture are
	// still valid.
	const GlPicture hidden = view.render(size, size);
	savePicture(hidden, "projection-view-hidden");
	for (const Eigen::Vector2i& p : {tip, centre, canal})
		EXPECT_EQ(hidden.pixel(p.x(), p.y()), xrayGrey) << p.transpose();
}
