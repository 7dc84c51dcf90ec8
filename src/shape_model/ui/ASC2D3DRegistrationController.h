// The panel of the 2-D/3-D fitting: the standard panel of the algorithm, the host's panel of its
// mesh registration (embedded as soon as the fitting has made it: placed in this panel and shown
// through the application, its frame collapsed) and a "Manual optimization" check box. Ticking the box shows an optimisation dialog, unticking hides it; each run the
// dialog asks for installs a fresh optimiser with the dialog's settings in the fitting and runs it
// once on the focused structure as it stands: its current pose, coefficients and level, without
// preparing or resetting it.
//
// A manual run is refused (level 3, nothing run) while the fitting computes or another run is in
// progress, and when the focused structure could not be prepared. A controller of another kind
// than expected from the host's registry is deleted, and nothing is embedded.
#pragma once

#include "host/gui/DefaultAlgorithmController.h"

#include <memory>

class QCheckBox;

namespace Talvenor {

class ASC2D3DRegistration;
class OptimizationDialog;

namespace CT {
class Mesh2D3DRegistrationController;
}

class ASC2D3DRegistrationController : public DefaultAlgorithmController
{
	Q_OBJECT

public:
	explicit ASC2D3DRegistrationController(ASC2D3DRegistration& algorithm);
	~ASC2D3DRegistrationController() override;

	void init() override;

	ASC2D3DRegistration* fittingAlgorithm() const { return m_fitting; }
	CT::Mesh2D3DRegistrationController* embeddedController() const { return m_embedded.get(); }
	OptimizationDialog* optimizationDialog() const { return m_dialog.get(); }
	QCheckBox* manualOptimizationBox() const { return m_manual; }

private:
	void embedMeshRegistrationPanel();
	void onManualOptimizationToggled(bool ticked);
	void runManually();

	ASC2D3DRegistration* m_fitting;
	// Declared before the dialog, so that the dialog goes first.
	std::unique_ptr<CT::Mesh2D3DRegistrationController> m_embedded;
	std::unique_ptr<OptimizationDialog> m_dialog;
	QCheckBox* m_manual = nullptr;
};

}
