// The evaluation panel offscreen: which structures it offers, the sliders of the focused one and
// what moving a slider does. Saves a picture of the panel into the build folder.
#include "tests/support/Pictures.h"
#include "../support/QtApplication.h"
#include "ShapeModelTestSupport.h"

#include "shape_model/EvaluateLinearShapeModel.h"
#include "shape_model/EvaluateLinearShapeModelController.h"

#include "host/core/ApplicationController.h"
#include "host/core/Log.h"
#include "host/gui/DisplayWidget.h"

#include <QComboBox>
#include <QPixmap>
#include <QLabel>
#include <QLayout>
#include <QSlider>

using namespace Talvenor;
using namespace ShapeModelTest;
using TestSupport::application;

namespace {

// A (two modes), B (none), C (three modes).
std::unique_ptr<GenericASC> threeStructures()
{
	auto model = makeCollection(specs({"A", "B", "C"}), "model");
	// Pairs of structure index and mode count. Index 1 (B) is left out on purpose, so that the
	// panel meets a structure it has to skip.
	const std::pair<int, int> modes[] = {{0, 2}, {2, 3}};
	for (auto [structure, count] : modes)
		for (int i = 0; i < count; ++i)
		{
			AnatomicalStructureDeformation mode{ScaledIso3(std::nullopt)};
			// Mode i shifts all four vertices by one unit along axis i, so a coefficient can be
			// read straight off the moved mesh. Unit(i) has only the axes 0 to 2, so a count above
			// 3 would be out of range here.
			mode.meshDeformations.insert_or_assign("mesh", AnatomicalStructurePointwiseDeformation(ScaledIso3(std::nullopt),
																							   std::vector<Eigen::Vector3d>(4, Eigen::Vector3d::Unit(i))));
			model->anatomicalStructure(structure)->deformations()["pca_" + std::to_string(i)] = mode;
		}
	return model;
}

QStringList items(const QComboBox& box)
{
	QStringList out;
	for (int i = 0; i < box.count(); ++i)
		out << box.itemText(i);
	return out;
}

}

TEST(EvaluateLinearShapeModelController, OffersModelledStructuresAndDrivesTheEvaluation)
{
	// Qt needs its application object before the first widget is built, so this call comes ahead
	// of the display and the panel.
	application();
	// Has to be listening before the controller is built and shown, or the warning about B would
	// be missed.
	Log::CaptureSink log;
	auto model = threeStructures();
	EvaluateLinearShapeModel evaluation(*model, nullptr);
	AnatomicalStructureCollection* output = evaluation.output();
	int computed = 0;
	evaluation.signalComputed.connect([&] { ++computed; });
	DisplayWidget display;

	// Declared after the evaluation and the display and therefore destroyed before them; the panel
	// works with plain pointers to both.
	ApplicationController app;
	auto owned = std::make_unique<EvaluateLinearShapeModelController>(&evaluation);
	// Kept because showController() takes the unique_ptr, while the checks below still need the
	// panel.
	auto* panel = owned.get();
	panel->setDisplay(&display);
	app.showController(std::move(owned));

	EXPECT_EQ(panel->application(), &app);
	EXPECT_TRUE(app.dataModel().contains(output)) << "the evaluation's own output joins the data model";
	auto* box = panel->findChild<QComboBox*>();
	ASSERT_NE(box, nullptr);
	EXPECT_EQ(items(*box), (QStringList{"A", "C"}));
	int warnings = 0;
	for (const auto& e : log.entries())
		warnings += e.level == 3 && e.category.empty() && e.message == "No shape model for structure B, skipping";
	EXPECT_EQ(warnings, 1);
	EXPECT_TRUE(panel->findChildren<QSlider*>().isEmpty()) << "nothing focused yet";

	// Box positions are not structure indices: with B left out, item 1 is structure 2.
	box->setCurrentIndex(1);
	EXPECT_EQ(model->focus(), 2) << "C is the model's third structure";
	EXPECT_EQ(output->focus(), 2);
	// The checks below take sliders[i] for mode i, so the order in which the panel creates its
	// sliders matters.
	const QList<QSlider*> sliders = panel->findChildren<QSlider*>();
	ASSERT_EQ(sliders.size(), 3);
	for (QSlider* s : sliders)
	{
		EXPECT_EQ(s->orientation(), Qt::Horizontal);
		// Slider steps are hundredths of a coefficient: 150 gives 1.5, and the ends at -200 and
		// 200 give -2.0 and 2.0.
		EXPECT_EQ(s->minimum(), -200);
		EXPECT_EQ(s->maximum(), 200);
		EXPECT_EQ(s->value(), 0);
	}
	// Each slider carries the name of its mode, beside it in its row.
	for (int i = 0; i < 3; ++i)
	{
		const auto* name = panel->findChild<QLabel*>(QString("mode %1").arg(i));
		ASSERT_NE(name, nullptr) << i;
		EXPECT_EQ(name->text(), QString("pca_%1").arg(i));
		EXPECT_EQ(name->parentWidget(), sliders[i]->parentWidget());
		const QLayout* row = name->parentWidget()->layout();
		ASSERT_NE(row, nullptr);
		EXPECT_LT(row->indexOf(const_cast<QLabel*>(name)), row->indexOf(sliders[i]));
	}

	// Focusing may already have redrawn the display, so only the difference from here on is
	// checked.
	const int redraws = display.updateCount();
	sliders[2]->setValue(150);
	EXPECT_EQ(evaluation.coefficients.value(), (std::vector<double>{0.0, 0.0, 1.5}));
	EXPECT_EQ(computed, 1);
	EXPECT_EQ(display.updateCount(), redraws + 1);
	// Mode 2 of C is one unit along z, so the coefficient 1.5 has to move the output by (0, 0,
	// 1.5) while the model's own mesh stays put.
	const auto moved = worldVertices(*output->anatomicalStructure(2)->meshes()["mesh"].value());
	const auto still = worldVertices(*model->anatomicalStructure(2)->meshes()["mesh"].value());
	EXPECT_LT((moved[0] - still[0] - Eigen::Vector3d(0, 0, 1.5)).norm(), 1e-12);

	panel->resize(320, 160);
	EXPECT_TRUE(TestSupport::savePicture(panel->grab().toImage(), "shape_model_panel.png"));

	// Focusing A elsewhere selects its item and rebuilds two sliders at 0.
	model->setFocus(0);
	EXPECT_EQ(box->currentIndex(), 0);
	// No event loop runs between the focus change and this count, so the three old sliders must
	// have left the panel at once; children merely waiting for deleteLater() would still be found.
	EXPECT_EQ(panel->findChildren<QSlider*>().size(), 2);
	EXPECT_TRUE(evaluation.coefficients.value().empty());

	// No focus: no sliders, and a slider-free panel never evaluates.
	model->setFocus(-1);
	EXPECT_EQ(box->currentIndex(), -1);
	EXPECT_TRUE(panel->findChildren<QSlider*>().isEmpty());
}

TEST(EvaluateLinearShapeModelController, WithoutAnApplicationTheOutputStaysWithTheEvaluation)
{
	application();
	auto model = threeStructures();
	// Focused before the panel exists: init() has to build the sliders for a focus that is already
	// set, without any change to react to.
	model->setFocus(0);
	EvaluateLinearShapeModel evaluation(*model, nullptr);
	{
		EvaluateLinearShapeModelController panel(&evaluation);
		panel.init();
		EXPECT_EQ(panel.findChildren<QSlider*>().size(), 2);
		// Only the second slider moves, yet the list gets two entries: 0.0 for the untouched first
		// mode, then -200 / 100 = -2.0.
		panel.findChildren<QSlider*>()[1]->setValue(-200);
		EXPECT_EQ(evaluation.coefficients.value(), (std::vector<double>{0.0, -2.0}));
	}
	// The panel is gone by now. The output must have outlived it and still be there to hand out,
	// as no data model took it over.
	EXPECT_NE(evaluation.output(), nullptr);
	EXPECT_EQ(evaluation.takeOutput().size(), 1);
}
