// The panel of a mesh 2-D/3-D registration: the pyramid level being compared and the cost of the
// last comparison there. It follows the registration's level and change announcement, which may
// come from an algorithm running on another thread: what they report is read there and shown on
// the panel's own thread. The panel renders nothing itself.
#pragma once

#include "host/gui/GuiAlgorithmController.h"

#include <QWidget>

#include <functional>

class QComboBox;
class QLabel;

namespace Talvenor::CT {

class Mesh2D3DRegistrationAlgorithm;

class Mesh2D3DRegistrationController
	: public QWidget
	, public GuiAlgorithmController
{
	Q_OBJECT

public:
	explicit Mesh2D3DRegistrationController(Mesh2D3DRegistrationAlgorithm* algorithm);
	~Mesh2D3DRegistrationController() override;

	// Builds the level list and the cost line and follows the registration; once.
	void init() override;

	QComboBox* levelBox() const { return m_levels; }
	QLabel* costLabel() const { return m_cost; }

private:
	// The cost last worked out at the selected level, read on the calling thread.
	double selectedCost() const;
	// Runs `show` now on the panel's thread, or queues it there.
	void onPanelThread(std::function<void()> show);
	void showLevel(int level, double cost);

	Mesh2D3DRegistrationAlgorithm* m_registration;
	QComboBox* m_levels;
	QLabel* m_cost;
};

}
