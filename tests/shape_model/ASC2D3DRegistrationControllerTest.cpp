// The fitting panel offscreen: the "Manual optimization" box and its dialog, the manual run on the
// focused structure and its refusals, the embedded panel of the mesh registration. Saves a
// picture of the panel into the build folder.
#include "FittingTestSupport.h"
#include "QtApplication.h"

#include "shape_model/ASC2D3DRegistration.h"
#include "shape_model/EvaluateLinearShapeModel.h"
#include "shape_model/ui/ASC2D3DRegistrationController.h"

#include "host/core/Log.h"
#include "host/core/Optimizer.h"
#include "host/core/ParameterOptimization.h"
#include "host/core/Progress.h"
#include "host/gui/OptimizationDialog.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/Gl2D3DRegistration.h"
#include "host/registration/Mesh2D3DRegistrationAlgorithm.h"
#include "host/registration/XRay2D3DRegistrationAlgorithm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QSpinBox>

using namespace Talvenor;
using namespace ShapeModelTest;
using namespace FittingTest;

namespace {

// Two structures, "bone" with an ellipsoid and "empty" without meshes, and views of the ellipsoid.
struct Scene
{
	std::unique_ptr<SharedImageSet> views = CT::makeXRayViews(*ellipsoid({0, 0, 0}, 8, 12), orthogonalViews(32), 32, 32);
	std::unique_ptr<GenericASC> fixed;

	explicit Scene(int focus)
	{
		fixed = makeCollection({});
		for (const char* id : {"bone", "empty"})
		{
			auto structure = std::make_unique<GenericAnatomicalStructure>(id);
			if (std::string(id) == "bone")
				structure->meshes().set("mesh", ellipsoid({0, 0, 0}, 8, 12));
			addTips(*structure);
			fixed->addAnatomicalStructure(std::move(structure));
		}
		fixed->setFocus(focus);
	}
};

int optimiserRuns(const Log::CaptureSink& log)
{
	int n = 0;
	for (const auto& e : log.entries())
		n += e.category == "Core.Optimizer" && e.level == Log::Info;
	return n;
}

}

TEST(ASC2D3DRegistrationController, TheBoxShowsAndHidesOneDialog)
{
	application();
	Scene scene(0);
	ASC2D3DRegistration fitting(*scene.views, *scene.fixed, nullptr);
	ASSERT_TRUE(fitting.meshRegistration);
	ASC2D3DRegistrationController panel(fitting);
	panel.init();
	QCheckBox* box = panel.manualOptimizationBox();
	ASSERT_NE(box, nullptr);
	EXPECT_EQ(box->text(), "Manual optimization");

	// Unticking before there is a dialog does nothing.
	box->setChecked(true);
	box->click();
	EXPECT_FALSE(box->isChecked());
	EXPECT_EQ(panel.optimizationDialog(), nullptr);

	box->click();
	OptimizationDialog* dialog = panel.optimizationDialog();
	ASSERT_NE(dialog, nullptr);
	EXPECT_TRUE(dialog->isVisible());
	box->click();
	EXPECT_EQ(panel.optimizationDialog(), dialog);
	EXPECT_FALSE(dialog->isVisible());
	box->click();
	EXPECT_EQ(panel.optimizationDialog(), dialog);
	EXPECT_TRUE(dialog->isVisible());
}

TEST(ASC2D3DRegistrationController, NoDialogWithoutAMeshRegistration)
{
	application();
	Scene scene(1);  // the structure without meshes: nothing prepared, no mesh registration
	ASC2D3DRegistration fitting(*scene.views, *scene.fixed, nullptr);
	ASSERT_FALSE(fitting.meshRegistration);
	ASSERT_TRUE(fitting.optimizer);
	ASC2D3DRegistrationController panel(fitting);
	panel.init();
	panel.manualOptimizationBox()->click();
	EXPECT_TRUE(panel.manualOptimizationBox()->isChecked());
	EXPECT_EQ(panel.optimizationDialog(), nullptr);
}

// A run from the dialog installs a fresh optimiser with the dialog's settings and runs it once on
// the focused structure as it stands, at the level selected, shown as a progress task.
TEST(ASC2D3DRegistrationController, ManualRunInstallsTheDialogsOptimiserAndRunsOnce)
{
	application();
	Scene scene(0);
	ASC2D3DRegistration fitting(*scene.views, *scene.fixed, nullptr);
	Progress progress;
	fitting.setProgress(&progress);
	ASC2D3DRegistrationController panel(fitting);
	panel.init();
	panel.manualOptimizationBox()->click();
	OptimizationDialog* dialog = panel.optimizationDialog();
	ASSERT_NE(dialog, nullptr);
	dialog->methodBox()->setCurrentIndex(1);
	dialog->evaluationsBox()->setValue(60);

	auto& xray = fitting.meshRegistration->xrayRegistration();
	xray.nestedIndex.setValue(1);
	fitting.evaluator->currentDeformation.linearPart.translation += Eigen::Vector3d(2, -1, 0);
	const double before = *fitting.costFunctionValue();
	const std::shared_ptr<Optimizer> previous = fitting.optimizer;

	std::vector<std::string> tasks;
	std::vector<int> switches;
	fitting.signalOutputChanged.connect([&] {
		if (tasks.empty() && !progress.tasks().empty())
		{
			tasks.push_back(progress.tasks().front().title);
			switches.push_back(xray.nestedRegAlg(0)->optimization.value());
		}
	});
	Log::CaptureSink log;
	dialog->runButton()->click();

	EXPECT_EQ(optimiserRuns(log), 1);
	ASSERT_TRUE(fitting.optimizer);
	EXPECT_NE(fitting.optimizer, previous);
	EXPECT_EQ(fitting.optimizer->method(), Optimizer::Method::Bobyqa);
	EXPECT_EQ(fitting.optimizer->maxEvaluations, 60);
	EXPECT_LE(fitting.optimizer->evaluations(), 60);
	EXPECT_EQ(tasks, std::vector<std::string>{"Optimizing manually"});
	EXPECT_EQ(switches, std::vector<int>{1}) << "inside the run, between before and after";
	EXPECT_EQ(xray.nestedRegAlg(0)->optimization.value(), 0);
	EXPECT_EQ(xray.nestedIndex.value(), 1) << "the level is left as it was";
	EXPECT_LT(*fitting.costFunctionValue(), before);
	EXPECT_FALSE(previous->hasCostFunction()) << "the replaced optimiser lets go of the fitting";
	EXPECT_FALSE(fitting.isRunning());
}

TEST(ASC2D3DRegistrationController, ManualRunRefusedWhileComputingOrUnprepared)
{
	application();
	Scene scene(0);
	ASC2D3DRegistration fitting(*scene.views, *scene.fixed, nullptr);
	fitting.optimizer->maxEvaluations = 20;
	ASC2D3DRegistrationController panel(fitting);
	panel.init();
	panel.manualOptimizationBox()->click();
	OptimizationDialog* dialog = panel.optimizationDialog();
	ASSERT_NE(dialog, nullptr);

	// Asked for during compute (from a cost evaluation): refused; compute makes its own two runs.
	bool asked = false;
	fitting.signalOutputChanged.connect([&] {
		if (!asked && fitting.isRunning())
		{
			asked = true;
			dialog->runButton()->click();
		}
	});
	{
		Log::CaptureSink log;
		fitting.compute();
		EXPECT_TRUE(asked);
		EXPECT_TRUE(log.contains(Log::Warning, "", "The fitting is already running"));
		EXPECT_EQ(optimiserRuns(log), 2);
		EXPECT_EQ(fitting.status(), Algorithm::Success);
		EXPECT_FALSE(fitting.isRunning());
	}

	// The focused structure has no mesh: not prepared, nothing run.
	scene.fixed->setFocus(1);
	ASSERT_FALSE(fitting.isPrepared());
	{
		Log::CaptureSink log;
		dialog->runButton()->click();
		EXPECT_TRUE(log.contains(Log::Warning, "", "Manual optimization needs a prepared structure"));
		EXPECT_EQ(optimiserRuns(log), 0);
		EXPECT_FALSE(fitting.isRunning());
	}
}
