// A small window for running an optimiser by hand: the method, the evaluation cap and the
// tolerance, and a "Run" button. The dialog runs nothing itself; whoever owns the problem listens
// to run(), asks createOptimizer() for an optimiser with the chosen settings and runs it.
//
// The dialog keeps the optimiser it was made with only as the template of the settings it starts
// from; it never changes that optimiser.
#pragma once

#include <QDialog>

#include <memory>

class QComboBox;
class QDoubleSpinBox;
class QPushButton;
class QSpinBox;

namespace Talvenor {

class Optimizer;

class OptimizationDialog : public QDialog
{
	Q_OBJECT

public:
	// A null optimiser starts from a default one.
	OptimizationDialog(std::shared_ptr<Optimizer> optimizer, QWidget* parent);
	~OptimizationDialog() override;

	// A new optimiser, with no cost function yet: a copy of the settings of the optimiser the
	// dialog was made with, and with `applySettings` the method, evaluation cap and tolerance
	// chosen in the dialog instead.
	std::shared_ptr<Optimizer> createOptimizer(bool applySettings) const;

	QComboBox* methodBox() const { return m_method; }
	QSpinBox* evaluationsBox() const { return m_evaluations; }
	QDoubleSpinBox* toleranceBox() const { return m_tolerance; }
	QPushButton* runButton() const { return m_run; }

signals:
	// The user asked for a run.
	void run();

private:
	std::shared_ptr<Optimizer> m_template;
	QComboBox* m_method;
	QSpinBox* m_evaluations;
	QDoubleSpinBox* m_tolerance;
	QPushButton* m_run;
};

}
