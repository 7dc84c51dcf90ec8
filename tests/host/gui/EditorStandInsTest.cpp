// The host stand-ins that the collection editor relies on: the matrix editor's signal rules,
// icons and collapsible boxes, the annotation model and the multi-view display's centring; and
// those of the registration panels: expanding boxes and custom editors in the property editor;
// the optimisation dialog and the mesh registration panel of the fitting panel.
#include "host/core/AnnotationModel.h"
#include "host/core/Configurable.h"
#include "host/core/Optimizer.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/gl/GlPoint.h"
#include "host/gl/Interactive.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ExpandableGroupBox.h"
#include "host/gui/Mesh2D3DRegistrationController.h"
#include "host/gui/OptimizationDialog.h"
#include "host/gui/PropertiesWidget.h"
#include "host/gui/QtHelpers.h"
#include "host/gui/TransformationMatrixWidget.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/Gl2D3DRegistration.h"
#include "host/registration/Mesh2D3DRegistrationAlgorithm.h"
#include "host/registration/XRay2D3DRegistrationAlgorithm.h"
#include "host/registration/XRayRendering.h"

#include "tests/support/QtApplication.h"
#include "tests/support/TestMeshes.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QToolButton>

#include <thread>

using namespace Talvenor;

namespace {

using TestSupport::application;

std::unique_ptr<InteractiveObject> point(const std::string& name)
{
	auto annotation = std::make_unique<Interactive<GlPoint>>(new GlPoint(), nullptr, true);
	annotation->setName(name);
	return annotation;
}

}

TEST(TransformationMatrixWidget, ShowingIsSilentAndEditingAnnouncesTheWholeMatrix)
{
	application();
	Eigen::Matrix4d start = Eigen::Matrix4d::Identity();
	start(0, 3) = 0.1;
	TransformationMatrixWidget widget(start, nullptr);
	std::vector<Eigen::Matrix4d> changes;
	QObject::connect(&widget, &TransformationMatrixWidget::matrixChanged, [&](const Eigen::Matrix4d& m) { changes.push_back(m); });
	EXPECT_EQ(widget.matrix(), start);

	Eigen::Matrix4d shown = Eigen::Matrix4d::Identity();
	shown(1, 3) = 1.0 / 3.0;
	widget.setMatrix(shown);
	EXPECT_TRUE(changes.empty());
	EXPECT_EQ(widget.matrix(), shown);

	// A field edited by hand: the whole matrix once; the text reads back to the same double.
	widget.field(2, 3)->setText("-7.25");
	emit widget.field(2, 3)->editingFinished();
	ASSERT_EQ(changes.size(), 1u);
	Eigen::Matrix4d expected = shown;
	expected(2, 3) = -7.25;
	EXPECT_EQ(changes.front(), expected);
	// Not a number: the field shows the last value again and nothing is announced.
	widget.field(0, 0)->setText("x");
	emit widget.field(0, 0)->editingFinished();
	EXPECT_EQ(changes.size(), 1u);
	EXPECT_EQ(widget.field(0, 0)->text(), "1");

	widget.setResetMatrix(start);
	widget.reset();
	EXPECT_EQ(changes.size(), 2u);
	EXPECT_EQ(widget.matrix(), start);
}

TEST(QtHelpers, IconsAndCollapsibleBoxes)
{
	application();
	const QStringList names{"IconDataVisible.png", "IconDataHidden2.png", "IconClose.png"};
	for (int i = 0; i < names.size(); ++i)
	{
		const QImage image = QtHelpers::generateMultiSizeIcon(names[i]).pixmap(24, 24).toImage();
		EXPECT_EQ(QColor(image.pixel(12, 12)), QtHelpers::iconColor(names[i]));
		for (int j = 0; j < i; ++j)
			EXPECT_NE(QtHelpers::iconColor(names[i]), QtHelpers::iconColor(names[j]));
	}
	EXPECT_GT(QtHelpers::customUiScaling(), 0.0);
	EXPECT_GT(QtHelpers::devicePixelRatio(), 0.0);

	QGroupBox box("box");
	auto* inside = new QLabel("inside", &box);
	QtHelpers::makeExpandable(&box);
	box.show();
	EXPECT_TRUE(box.isCheckable());
	box.setChecked(false);
	EXPECT_FALSE(inside->isVisible());
	box.setChecked(true);
	EXPECT_TRUE(inside->isVisible());
	QtHelpers::makeExpandable(nullptr);
}

TEST(AnnotationModel, ListsAnnotationsPerDataItemInOrder)
{
	AnnotationModel model;
	const Data* parent = reinterpret_cast<const Data*>(&model);
	InteractiveObject* a = model.add(point("a"), parent);
	InteractiveObject* b = model.add(point("b"), parent, -1);
	InteractiveObject* first = model.add(point("first"), parent, 0);
	InteractiveObject* loose = model.add(point("loose"), nullptr);
	EXPECT_EQ(model.add(nullptr, parent), nullptr);
	EXPECT_EQ(model.getAnnotations(parent, true), (std::vector<InteractiveObject*>{first, a, b}));
	EXPECT_EQ(model.getAnnotations(nullptr, true), std::vector<InteractiveObject*>{loose});

	int removed = 0;
	model.signalAnnotationRemoved.connect([&](InteractiveObject*) { ++removed; });
	EXPECT_TRUE(model.remove(a));
	EXPECT_FALSE(model.remove(a));
	EXPECT_EQ(removed, 1);
	EXPECT_EQ(model.size(), 3);
}

TEST(DisplayWidgetMulti, CentresOnTheObjectsBoxAndRedraws)
{
	application();
	DisplayWidgetMulti display;
	display.centerOnObject(nullptr, nullptr);
	EXPECT_FALSE(display.centre().has_value());
	GlPoint gl;
	gl.setPoints({Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(2, 4, 6)});
	display.centerOnObject(&gl, nullptr);
	ASSERT_TRUE(display.centre().has_value());
	EXPECT_EQ(*display.centre(), Eigen::Vector3d(1, 2, 3));
	EXPECT_EQ(display.updateCount(), 1);
}

namespace {

// A custom editor of a sub-block with one whole number.
class CountEditor
	: public QWidget
	, public Configurable
{
public:
	Parameter<int> count{"count", 0, this};
};

}

TEST(ExpandableGroupBox, CollapsingHidesTheWidgetAndAnnouncesOnlyChanges)
{
	application();
	ExpandableGroupBox box("Steps", nullptr);
	box.setWidget(new QLabel("inside"));
	box.show();
	QSignalSpy spy(&box, &ExpandableGroupBox::expansionChanged);
	EXPECT_TRUE(box.isExpanded());
	EXPECT_TRUE(box.widget()->isVisible());

	box.setExpanded(false);
	box.setExpanded(false);
	EXPECT_FALSE(box.widget()->isVisible());
	ASSERT_EQ(spy.count(), 1);
	EXPECT_FALSE(spy.at(0).at(0).toBool());

	// A widget set while collapsed stays hidden; the arrow expands the box again.
	box.setWidget(new QLabel("later"));
	EXPECT_FALSE(box.widget()->isVisible());
	box.findChild<QToolButton*>("expand")->click();
	EXPECT_TRUE(box.isExpanded());
	EXPECT_TRUE(box.widget()->isVisible());
	EXPECT_EQ(spy.count(), 2);
	EXPECT_EQ(box.findChild<QLabel*>("title")->property("ExpandableGroupBoxButton").toBool(), true);
}

TEST(PropertiesWidget, CustomWidgetEditsItsSubBlock)
{
	application();
	Properties block;
	block.setParam("name", std::string("spine"));
	block.addSubProperties("limits")->setParam("count", 3);

	PropertiesWidget widget;
	// Only a Configurable can edit a block.
	widget.setCustomWidget("limits", new QLabel("not an editor"));
	EXPECT_EQ(widget.customWidget("limits"), nullptr);

	auto* editor = new CountEditor;
	widget.setCustomWidget("limits", editor);
	widget.setProperties(block);
	EXPECT_EQ(editor->count.value(), 3);
	EXPECT_TRUE(widget.isAncestorOf(editor));
	// The sub-block's own fields are not shown: the custom editor stands for them.
	EXPECT_EQ(widget.numShownParameters(), 1);

	std::vector<std::string> changed;
	QObject::connect(&widget, &PropertiesWidget::parameterChanged, [&](const std::string& name) { changed.push_back(name); });
	editor->count = 7;
	EXPECT_EQ(changed, std::vector<std::string>{"limits"});
	Properties out;
	widget.writeProperties(out);
	EXPECT_EQ(out.param<std::string>("name"), "spine");
	ASSERT_NE(out.subProperties("limits", false), nullptr);
	EXPECT_EQ(out.subProperties("limits", false)->param<int>("count"), 7);

	// Showing another block keeps the editor.
	widget.setProperties(block);
	QApplication::processEvents();
	EXPECT_EQ(widget.customWidget("limits"), editor);
	EXPECT_EQ(editor->count.value(), 3);
}

// A whole number that picks one of the names of its "values" is edited by those names; a number
// outside them keeps its spin box, so that no stored value is lost.
TEST(PropertiesWidget, ChoicesShowTheNamesOfTheirValues)
{
	application();
	Properties block;
	block.setParam("registrationType", 7);
	block.setParamAttributes("registrationType", {{"values", "None, Global Linear, Local Linear, Global Linear + Local Linear, Deformable, "
																  "Global Linear + Deformable, Local Linear + Deformable, Everything"}});
	block.setParam("showImages", 1);
	block.setParamAttributes("showImages", {{"values", "None,Focus,All,Other"}});
	block.setParam("unknownMode", 9);
	block.setParamAttributes("unknownMode", {{"values", "a, b"}});
	block.setParam("count", 2);

	PropertiesWidget widget;
	widget.setProperties(block);
	auto* type = widget.findChild<QComboBox*>("registrationType");
	auto* images = widget.findChild<QComboBox*>("showImages");
	ASSERT_TRUE(type && images);
	EXPECT_EQ(type->currentText(), "Everything");
	EXPECT_EQ(type->count(), 8);
	EXPECT_EQ(images->currentText(), "Focus");
	EXPECT_EQ(images->itemText(3), "Other") << "names without the blanks around them";
	EXPECT_EQ(widget.findChild<QComboBox*>("unknownMode"), nullptr);
	ASSERT_TRUE(widget.findChild<QSpinBox*>("unknownMode"));
	EXPECT_EQ(widget.findChild<QSpinBox*>("unknownMode")->value(), 9);
	EXPECT_TRUE(widget.findChild<QSpinBox*>("count"));

	std::vector<std::string> changed;
	QObject::connect(&widget, &PropertiesWidget::parameterChanged, [&](const std::string& name) { changed.push_back(name); });
	type->setCurrentIndex(type->findText("Deformable"));
	EXPECT_EQ(changed, std::vector<std::string>{"registrationType"});
	Properties out;
	widget.writeProperties(out);
	EXPECT_EQ(out.param<int>("registrationType"), 4);
	EXPECT_EQ(out.param<int>("showImages"), 1) << "unchanged values go back as loaded";
	EXPECT_EQ(out.param<int>("unknownMode"), 9);
}

// The dialog starts from its optimiser's settings, hands out fresh optimisers (the chosen
// settings only when asked) and never changes the one it was made with; "Run" only announces.
TEST(OptimizationDialog, HandsOutFreshOptimisersWithTheChosenSettings)
{
	application();
	auto original = std::make_shared<Optimizer>(Optimizer::Method::Bobyqa);
	original->maxEvaluations = 200;
	original->tolerance = 1e-4;
	original->progressText = "kept";
	OptimizationDialog dialog(original, nullptr);
	EXPECT_EQ(dialog.methodBox()->currentText(), "BOBYQA");
	EXPECT_EQ(dialog.evaluationsBox()->value(), 200);
	EXPECT_DOUBLE_EQ(dialog.toleranceBox()->value(), 1e-4);

	dialog.methodBox()->setCurrentIndex(0);
	dialog.evaluationsBox()->setValue(30);
	dialog.toleranceBox()->setValue(1e-8);
	struct Expected
	{
		bool applySettings;
		Optimizer::Method method;
		int evaluations;
		double tolerance;
	};
	for (const Expected& e : {Expected{false, Optimizer::Method::Bobyqa, 200, 1e-4}, Expected{true, Optimizer::Method::NelderMead, 30, 1e-8}})
	{
		const std::shared_ptr<Optimizer> made = dialog.createOptimizer(e.applySettings);
		ASSERT_TRUE(made);
		EXPECT_NE(made, original);
		EXPECT_EQ(made->method(), e.method);
		EXPECT_EQ(made->maxEvaluations, e.evaluations);
		EXPECT_DOUBLE_EQ(made->tolerance, e.tolerance);
		EXPECT_EQ(made->progressText, "kept");
		EXPECT_FALSE(made->hasCostFunction());
	}
	EXPECT_EQ(original->method(), Optimizer::Method::Bobyqa);
	EXPECT_EQ(original->maxEvaluations, 200);

	QSignalSpy runs(&dialog, &OptimizationDialog::run);
	dialog.runButton()->click();
	EXPECT_EQ(runs.count(), 1);

	// Without an optimiser the dialog starts from the default one.
	OptimizationDialog fresh(nullptr, nullptr);
	EXPECT_EQ(fresh.createOptimizer(false)->method(), Optimizer::Method::NelderMead);
}

// The mesh registration panel lists the levels, follows the level chosen on either side and shows
// the cost last worked out there; what another thread announces reaches the panel only through
// its event loop.
TEST(Mesh2D3DRegistrationController, FollowsTheLevelAndTheLastCost)
{
	application();
	auto mesh = TestSupport::sphere(Eigen::Vector3d::Zero(), 10.0, 8, 12);
	const std::vector<CT::ProjectionMatrix> views = {CT::lookAtProjection({0, 0, -500}, {0, 0, 0}, {0, 1, 0}, 400, 16, 16),
		CT::lookAtProjection({-500, 0, 0}, {0, 0, 0}, {0, 1, 0}, 400, 16, 16)};
	auto images = CT::makeXRayViews(*mesh, views, 16, 16);
	CT::Mesh2D3DRegistrationAlgorithm registration(*images, *mesh);
	CT::XRay2D3DRegistrationAlgorithm& xray = registration.xrayRegistration();
	CT::Mesh2D3DRegistrationController panel(&registration);
	panel.init();
	ASSERT_EQ(panel.levelBox()->count(), 2);
	EXPECT_EQ(panel.levelBox()->itemText(0), "Level 0 (finest)");
	EXPECT_EQ(panel.levelBox()->itemText(1), "Level 1 (coarsest)");
	EXPECT_EQ(panel.costLabel()->text(), "2");  // nothing compared yet

	panel.levelBox()->setCurrentIndex(1);
	EXPECT_EQ(xray.nestedIndex.value(), 1);
	xray.nestedIndex.setValue(0);
	EXPECT_EQ(panel.levelBox()->currentIndex(), 0);

	// The mesh is where the views were rendered from: a perfect match at the finest level.
	xray.nestedRegAlg(0)->evaluate();
	registration.signalChanged.emitSignal();
	EXPECT_NEAR(panel.costLabel()->text().toDouble(), 0.0, 1e-9);

	std::thread worker([&] { xray.nestedIndex.setValue(1); });
	worker.join();
	EXPECT_EQ(panel.levelBox()->currentIndex(), 0);
	QCoreApplication::processEvents();
	EXPECT_EQ(panel.levelBox()->currentIndex(), 1);
	EXPECT_EQ(panel.costLabel()->text(), "2");
}
