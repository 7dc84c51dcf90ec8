// The host stand-ins that the collection editor relies on: the matrix editor's signal rules,
// icons and collapsible boxes, the annotation model and the multi-view display's centring.
#include "host/core/AnnotationModel.h"
#include "host/gl/GlPoint.h"
#include "host/gl/Interactive.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/QtHelpers.h"
#include "host/gui/TransformationMatrixWidget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

using namespace Talvenor;

namespace {

QApplication& application()
{
	static int argc = 1;
	static char name[] = "test";
	static char* argv[] = {name, nullptr};
	static QApplication app(argc, argv);
	return app;
}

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
