// The fitting panel offscreen: the "Manual optimization" box and its dialog, the manual run on the
// focused structure and its refusals, the embedded panel of the mesh registration. Saves a
// picture of the panel into the build folder.
#include "tests/support/Pictures.h"
#include "FittingTestSupport.h"
#include "../support/QtApplication.h"

#include "shape_model/ASC2D3DRegistration.h"
#include "shape_model/EvaluateLinearShapeModel.h"
#include "shape_model/ui/ASC2D3DRegistrationController.h"

#include "host/core/AlgorithmControllerFactory.h"
#include "host/core/ApplicationController.h"
#include "host/core/Log.h"
#include "host/core/Optimizer.h"
#include "host/core/ParameterOptimization.h"
#include "host/core/Progress.h"
#include "host/gui/ControllerDecorator.h"
#include "host/gui/FactoryRegistry.h"
#include "host/gui/Mesh2D3DRegistrationController.h"
#include "host/gui/OptimizationDialog.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/Gl2D3DRegistration.h"
#include "host/registration/Mesh2D3DRegistrationAlgorithm.h"
#include "host/registration/XRay2D3DRegistrationAlgorithm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

using namespace Talvenor;
using namespace ShapeModelTest;
using TestSupport::application;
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

// Stands in the host's registry before the host's own factory while it lives: hands out the
// host's mesh registration panel in a decorated frame, or a standard panel of another kind.
class SubstituteFactory : public AlgorithmControllerFactory
{
public:
	explicit SubstituteFactory(bool expectedKind)
		: AlgorithmControllerFactory("Substitute", false)
		, m_expectedKind(expectedKind)
	{
		FactoryRegistry::get().addControllerFactory(this);
	}
	~SubstituteFactory() override { FactoryRegistry::get().removeControllerFactory(this); }

	AlgorithmController* create(Algorithm* algorithm) const override
	{
		auto* registration = dynamic_cast<CT::Mesh2D3DRegistrationAlgorithm*>(algorithm);
		if (!registration)
			return nullptr;
		++made;
		if (!m_expectedKind)
			return new Counted(registration, destroyed);
		auto* panel = new CT::Mesh2D3DRegistrationController(registration);
		panel->setDecorator(&decorator);
		return panel;
	}

	struct Counted : DefaultAlgorithmController
	{
		Counted(Algorithm* algorithm, int& destroyed)
			: DefaultAlgorithmController(algorithm)
			, destroyed(destroyed)
		{
		}
		~Counted() override { ++destroyed; }
		int& destroyed;
	};

	mutable int made = 0;
	mutable int destroyed = 0;
	mutable DefaultControllerDecorator decorator;

private:
	bool m_expectedKind;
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

TEST(ASC2D3DRegistrationController, ManualRunAndComputeExcludeEachOtherAndNeedAPreparedStructure)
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

	// Asked for during compute (from a cost evaluation): refused; compute makes its own runs.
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
		// The coarse and the fine run, then the last one on the fine level.
		EXPECT_EQ(optimiserRuns(log), 3);
		EXPECT_EQ(fitting.status(), Algorithm::Success);
		EXPECT_FALSE(fitting.isRunning());
	}

	// A compute asked for during a manual run is refused the same way. (compute left the focus on
	// its last structure, the one without meshes.)
	scene.fixed->setFocus(0);
	bool computed = false;
	fitting.signalOutputChanged.connect([&] {
		if (!computed && fitting.isRunning())
		{
			computed = true;
			fitting.compute();
		}
	});
	{
		Log::CaptureSink log;
		dialog->runButton()->click();
		EXPECT_TRUE(computed);
		EXPECT_TRUE(log.contains(Log::Warning, "", "The fitting is already running"));
		EXPECT_EQ(optimiserRuns(log), 1);
		EXPECT_EQ(fitting.status(), Algorithm::Error);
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

// A panel made after the fitting has its mesh registration embeds the host's panel of it during
// init: placed above the box, shown through the application, its frame collapsed and fixed.
TEST(ASC2D3DRegistrationController, EmbedsTheMeshRegistrationPanelDuringInit)
{
	application();
	Scene scene(0);
	ASC2D3DRegistration fitting(*scene.views, *scene.fixed, nullptr);
	ASSERT_TRUE(fitting.meshRegistration);
	ApplicationController app;
	{
		SubstituteFactory factory(true);
		factory.decorator.setResizable(true);
		auto* panel = static_cast<ASC2D3DRegistrationController*>(app.showController(std::make_unique<ASC2D3DRegistrationController>(fitting)));
		EXPECT_EQ(factory.made, 1);
		CT::Mesh2D3DRegistrationController* embedded = panel->embeddedController();
		ASSERT_NE(embedded, nullptr);
		EXPECT_EQ(app.embeddedController(), embedded);
		EXPECT_EQ(embedded->application(), &app);
		EXPECT_TRUE(embedded->isInitialized());
		EXPECT_FALSE(factory.decorator.isExpanded());
		EXPECT_FALSE(factory.decorator.isResizable());
		EXPECT_EQ(panel->layout()->indexOf(embedded) + 1, panel->layout()->indexOf(panel->manualOptimizationBox()));
		EXPECT_EQ(embedded->levelBox()->count(), 2);

		// The fitting announcing its registration again replaces the embedded panel.
		fitting.signalMeshRegistrationCreated.emitSignal();
		EXPECT_EQ(factory.made, 2);
		EXPECT_NE(panel->embeddedController(), nullptr);
		EXPECT_EQ(app.embeddedController(), panel->embeddedController());
		EXPECT_EQ(panel->layout()->indexOf(panel->embeddedController()) + 1, panel->layout()->indexOf(panel->manualOptimizationBox()));

		// The picture: parameters, Compute, the level and cost of the mesh registration, the box.
		panel->manualOptimizationBox()->setChecked(true);
		panel->resize(360, 200);
		const QImage picture = panel->grab().toImage();
		EXPECT_TRUE(TestSupport::savePicture(picture, "fitting_panel.png"));
		const QCheckBox* box = panel->manualOptimizationBox();
		const QColor background = picture.pixelColor(picture.width() - 2, picture.height() - 2);
		const auto drawnIn = [&](const QRect& area) {
			for (int y = std::max(0, area.top()); y <= std::min(picture.height() - 1, area.bottom()); ++y)
				for (int x = std::max(0, area.left()); x <= std::min(picture.width() - 1, area.right()); ++x)
					if (picture.pixelColor(x, y) != background)
						return true;
			return false;
		};
		// The tick of the checked box, and the embedded panel's cost, drawn where they lie.
		EXPECT_TRUE(drawnIn(QRect(box->mapTo(panel, QPoint(0, 0)), QSize(box->height(), box->height()))));
		const QLabel* cost = panel->embeddedController()->costLabel();
		EXPECT_TRUE(drawnIn(QRect(cost->mapTo(panel, QPoint(0, 0)), cost->size())));
		EXPECT_FALSE(drawnIn(QRect(0, picture.height() - 4, picture.width(), 4))) << "nothing drawn in the bottom margin";

		app.closeController(panel);
		EXPECT_EQ(app.embeddedController(), nullptr) << "the closed panel's embedded panel is no longer shown";
	}
}

// A controller of another kind from the registry is deleted; nothing is embedded or shown.
TEST(ASC2D3DRegistrationController, DeletesAControllerOfAnotherKind)
{
	application();
	Scene scene(0);
	ASC2D3DRegistration fitting(*scene.views, *scene.fixed, nullptr);
	ApplicationController app;
	SubstituteFactory factory(false);
	auto* panel = static_cast<ASC2D3DRegistrationController*>(app.showController(std::make_unique<ASC2D3DRegistrationController>(fitting)));
	EXPECT_EQ(factory.made, 1);
	EXPECT_EQ(factory.destroyed, 1);
	EXPECT_EQ(panel->embeddedController(), nullptr);
	EXPECT_EQ(app.embeddedController(), nullptr);
	app.closeController(panel);
}

// Without a factory of its own the host's registry makes the host's panel, and a panel made
// before the fitting has a mesh registration embeds it once the fitting makes it.
TEST(ASC2D3DRegistrationController, EmbedsWhenTheFittingMakesItsRegistration)
{
	application();
	Scene scene(1);
	ASC2D3DRegistration fitting(*scene.views, *scene.fixed, nullptr);
	ASSERT_FALSE(fitting.meshRegistration);
	ASC2D3DRegistrationController panel(fitting);
	panel.init();
	EXPECT_EQ(panel.embeddedController(), nullptr);
	scene.fixed->setFocus(0);
	ASSERT_TRUE(fitting.meshRegistration);
	ASSERT_NE(panel.embeddedController(), nullptr);
	EXPECT_TRUE(panel.embeddedController()->isInitialized());
}
