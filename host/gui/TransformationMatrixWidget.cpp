/*
 * Keeps sixteen text fields and the matrix m_shown in step. Changes go through setMatrix, which
 * stores the matrix and rewrites the fields; enterMatrix adds the signal, and both reset and an
 * accepted field edit end there. m_shown is the reference that edits are compared with and that
 * unreadable text falls back to.
 */
#include "host/gui/TransformationMatrixWidget.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace Talvenor {

namespace {

QString numberText(double value)
{
	// Seventeen significant digits read back to the same double.
	return QString::number(value, 'g', 17);
}

}

TransformationMatrixWidget::TransformationMatrixWidget(const Eigen::Matrix4d& matrix, QWidget* parent, int, const QString& from,
													   const QString& to, int, int)
	: QWidget(parent)
{
	auto* layout = new QGridLayout(this);
	layout->addWidget(new QLabel(to + " to " + from, this), 0, 0, 1, 4);
	for (int row = 0; row < 4; ++row)
		for (int column = 0; column < 4; ++column)
		{
			auto* edit = new QLineEdit(this);
			edit->setObjectName(QString("m%1%2").arg(row).arg(column));
			layout->addWidget(edit, row + 1, column);
			// Row-major slot, as field() reads it: row 1, column 2 is slot 6, named m12.
			m_fields[static_cast<std::size_t>(row * 4 + column)] = edit;
			connect(edit, &QLineEdit::editingFinished, this, &TransformationMatrixWidget::onFieldEdited);
		}
	auto* resetButton = new QPushButton("Reset", this);
	layout->addWidget(resetButton, 5, 3);
	connect(resetButton, &QPushButton::clicked, this, &TransformationMatrixWidget::reset);
	// Writes to all sixteen fields, so it must follow the loop. The reset matrix is still the
	// identity here, not this matrix.
	setMatrix(matrix);
}

TransformationMatrixWidget::~TransformationMatrixWidget() = default;

void TransformationMatrixWidget::setMatrix(const Eigen::Matrix4d& matrix)
{
	m_shown = matrix;
	for (int row = 0; row < 4; ++row)
		for (int column = 0; column < 4; ++column)
		{
			QLineEdit* edit = field(row, column);
			const QSignalBlocker blocker(edit);
			edit->setText(numberText(matrix(row, column)));
		}
}

Eigen::Matrix4d TransformationMatrixWidget::matrix() const
{
	return m_shown;
}

void TransformationMatrixWidget::enterMatrix(const Eigen::Matrix4d& matrix)
{
	setMatrix(matrix);
	// Emitted last, so a slot that calls matrix() gets the new values.
	emit matrixChanged(m_shown);
}

void TransformationMatrixWidget::reset()
{
	enterMatrix(m_reset);
}

void TransformationMatrixWidget::onFieldEdited()
{
	Eigen::Matrix4d entered = m_shown;
	for (int row = 0; row < 4; ++row)
		for (int column = 0; column < 4; ++column)
		{
			bool ok = false;
			const double value = field(row, column)->text().toDouble(&ok);
			if (!ok)
			{
				// Not a number: the field shows its last value again.
				setMatrix(m_shown);
				return;
			}
			entered(row, column) = value;
		}
	// Pressing Return in an unchanged field also gets here; the texts of finite values read back
	// exactly, so nothing is announced.
	if (entered == m_shown)
		return;
	enterMatrix(entered);
}

}
