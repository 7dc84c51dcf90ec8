// One move of the registration panel's blending slider (blend of the derived deformation with the
// identity, its application to the moving collection, a redraw request) on 24 structures with
// 20k-vertex meshes, against one collection-level application of the same blended deformation to
// the same collection, measured in the same run. Both alternate between two slider positions, so
// that every application really moves the meshes. The slider must feel immediate.
#include "support/Goals.h"
#include "support/RatioReporter.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "deformation/ApplyDeformation.h"
#include "deformation/AverageDeformations.h"
#include "plugin/RegistrationMethods.h"
#include "registration/ASCRegistration.h"
#include "registration/ui/ASCRegistrationController.h"
#include "tests/support/TestMeshes.h"

#include "host/core/ApplicationController.h"
#include "host/core/Log.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <QApplication>
#include <QPushButton>
#include <QSlider>

using namespace Talvenor;

namespace {

// A spine of 24 structures in the data model, the moving one a little turned and shifted, with a
// moving image set so that the slider blends in place; the panel open on its registration after
// one computation.
struct Scene
{
	std::unique_ptr<ASCRegistration> registration;
	DisplayWidgetMulti display;
	ApplicationController app;
	GenericASC* fixed = nullptr;
	GenericASC* moving = nullptr;
	ASCRegistrationController* panel = nullptr;

	Scene()
	{
		auto f = std::make_unique<GenericASC>();
		auto m = std::make_unique<GenericASC>();
		for (int i = 0; i < 24; ++i)
		{
			const std::string id = "V" + std::to_string(i);
			const Eigen::Vector3d base(0, 0, 30.0 * i);
			const Eigen::Matrix3d r = Eigen::AngleAxisd(0.05 * (i % 5), Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
			const Eigen::Vector3d t(2.0 + 0.1 * i, -1.0, 0.5);
			auto fs = std::make_unique<GenericAnatomicalStructure>(id);
			auto ms = std::make_unique<GenericAnatomicalStructure>(id);
			for (const auto& [key, offset] : {std::pair{"a", Eigen::Vector3d(-10, 0, 0)}, std::pair{"b", Eigen::Vector3d(10, 0, 0)}, std::pair{"c", Eigen::Vector3d(0, 12, 3)}})
			{
				fs->keypoints()[key] = base + offset;
				ms->keypoints()[key] = r * offset + base + t;
			}
			fs->meshes()["surface"] = TestSupport::sphere(base, 12.0, 100, 200);
			ms->meshes()["surface"] = TestSupport::sphere(base + t, 12.0, 100, 200);
			f->addAnatomicalStructure(std::move(fs));
			m->addAnatomicalStructure(std::move(ms));
		}
		fixed = static_cast<GenericASC*>(app.dataModel().add(std::move(f), "fixed"));
		moving = static_cast<GenericASC*>(app.dataModel().add(std::move(m), "moving"));
		auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 4, 4, 4), true);
		auto* images = static_cast<SharedImageSet*>(app.dataModel().add(std::make_unique<SharedImageSet>(image), "image"));
		registration = std::make_unique<ASCRegistration>(*fixed, *moving, nullptr, images);
		registration->p_registrationMethod = ASCRegistration::PointsPlanes;
		registration->p_registrationMode = ASCRegistration::MoveMoving;
		auto made = std::make_unique<ASCRegistrationController>(registration.get());
		made->setDisplay(&display);
		panel = static_cast<ASCRegistrationController*>(app.showController(std::move(made)));
		panel->findChild<QPushButton*>("compute")->click();
		// One move before measuring: the first blend after a computation touches fresh memory,
		// which neither path should be charged for.
		panel->findChild<QSlider*>("interpolationSlider")->setValue(97);
	}
};

// Made on first use, after the application object, and gone before it.
std::unique_ptr<Scene> theScene;

Scene& scene()
{
	if (!theScene)
		theScene = std::make_unique<Scene>();
	return *theScene;
}

void sliderMove(benchmark::State& state)
{
	Scene& s = scene();
	if (s.registration->status() != 0 || !s.registration->deformation)
		state.SkipWithError("registration failed");
	QSlider* slider = s.panel->findChild<QSlider*>("interpolationSlider");
	int value = 98;
	for (auto _ : state)
	{
		slider->setValue(value);
		value = value == 98 ? 97 : 98;
	}
}

void referenceApplication(benchmark::State& state)
{
	Scene& s = scene();
	if (!s.registration->deformation)
		state.SkipWithError("registration failed");
	// The deformations of the two slider positions the main path alternates between, blended
	// beforehand: each application then moves every vertex, as each slider move does.
	const AnatomicalStructureCollection& source = *s.registration->movingReference();
	const ASCDeformation identity{ScaledIso3()};
	std::vector<ASCDeformation> blends;
	for (const int value : {98, 97})
		blends.push_back(averageDeformations(std::vector<const ASCDeformation*>{&identity, &*s.registration->deformation}, std::vector<double>{1.0 - value / 99.0, value / 99.0}, &source));
	std::size_t next = 0;
	for (auto _ : state)
	{
		applyDeformation(source, blends[next], *s.moving, true, false);
		next = 1 - next;
	}
}

}

BENCHMARK(sliderMove)->Unit(benchmark::kMillisecond);
BENCHMARK(referenceApplication)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
	qputenv("QT_QPA_PLATFORM", "offscreen");
	QApplication application(argc, argv);
	Log::setStderrLevel(4);
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	BenchSupport::RatioReporter reporter;
	const bool ran = BenchSupport::runBenchmarks(argc, argv, reporter);
	theScene.reset();
	if (!ran)
		return 1;
	const double slider = reporter.time("sliderMove");
	const double reference = reporter.time("referenceApplication");
	fmt::print("slider move: {:.2f} ms, one application of the deformation: {:.2f} ms, ratio {:.2f} (goal <= 1.2)\n", slider, reference, slider / reference);
	BenchSupport::reportGoal("panel slider move, time ratio", "one application of the deformation", slider / reference, BenchSupport::AtLeast::No, 1.2);
	return 0;
}
