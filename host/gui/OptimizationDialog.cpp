/*
 * Fills the editors once from the template optimiser and reads them back only when
 * createOptimizer() is asked to apply them. The Run button is wired straight to the run() signal,
 * so the listener decides when the settings are collected.
 */
#include "host/gui/OptimizationDialog.h"

#include "host/core/Optimizer.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QPushButton>
#include <QSpinBox>

namespace Talvenor {

OptimizationDialog::OptimizationDialog(std::shared_ptr<Optimizer> optimizer, QWidget* parent)
	: QDialog(parent)
	, m_template(optimizer ? std::move(optimizer) : std::make_shared<Optimizer>())
	, m_method(new QComboBox)
	, m_evaluations(new QSpinBox)
	, m_tolerance(new QDoubleSpinBox)
	, m_run(new QPushButton(tr("Run")))
{
	setWindowTitle(tr("Optimization"));
	// The order of the items is that of Optimizer::Method.
	m_method->addItem(tr("Nelder-Mead"));
	m_method->addItem(tr("BOBYQA"));
	m_method->setCurrentIndex(m_template->method() == Optimizer::Method::Bobyqa ? 1 : 0);
	// The range comes before the value because QSpinBox clamps to its range, which ends at 99 by
	// default: a cap of 5000 would show as 99.
	m_evaluations->setRange(1, 1000000);
	m_evaluations->setValue(m_template->maxEvaluations);
	// Decimals come first because the spin box rounds its value to them: at the default two, a
	// tolerance of 1e-6 would become 0.
	m_tolerance->setDecimals(10);
	m_tolerance->setRange(0.0, 1.0);
	m_tolerance->setSingleStep(1e-6);
	m_tolerance->setValue(m_template->tolerance);

	auto* layout = new QFormLayout(this);
	layout->addRow(tr("Method"), m_method);
	layout->addRow(tr("Maximum evaluations"), m_evaluations);
	layout->addRow(tr("Relative tolerance"), m_tolerance);
	layout->addRow(m_run);
	connect(m_run, &QPushButton::clicked, this, &OptimizationDialog::run);
}

OptimizationDialog::~OptimizationDialog() = default;

std::shared_ptr<Optimizer> OptimizationDialog::createOptimizer(bool applySettings) const
{
	auto optimizer = std::make_shared<Optimizer>(m_template->method());
	optimizer->maxEvaluations = m_template->maxEvaluations;
	optimizer->tolerance = m_template->tolerance;
	optimizer->setInitialStep(m_template->initialStep());
	optimizer->logResult = m_template->logResult;
	optimizer->showProgress = m_template->showProgress;
	optimizer->progressText = m_template->progressText;
	// The initial step and the log and progress settings have no editor, so they keep the
	// template's values either way.
	if (applySettings)
	{
		optimizer->setMethod(m_method->currentIndex() == 1 ? Optimizer::Method::Bobyqa : Optimizer::Method::NelderMead);
		optimizer->maxEvaluations = m_evaluations->value();
		optimizer->tolerance = m_tolerance->value();
	}
	return optimizer;
}

}
