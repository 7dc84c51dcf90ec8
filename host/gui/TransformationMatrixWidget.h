// Editor of a 4x4 transformation: sixteen fields, row by row. A user's edit emits matrixChanged
// with the whole matrix; showing a matrix (setMatrix) emits nothing, so a panel that shows the
// matrix of an object after the object moved does not move it again. Reset shows the reset matrix
// and announces it as an edit.
#pragma once

#include <Eigen/Core>

#include <QWidget>

#include <array>

class QLineEdit;

namespace Talvenor {

class TransformationMatrixWidget : public QWidget
{
	Q_OBJECT

public:
	// The labels name the frames the matrix maps between; convention, types and options select
	// what the host's editor offers and change nothing in the stand-in.
	TransformationMatrixWidget(const Eigen::Matrix4d& matrix, QWidget* parent, int convention = 1, const QString& from = "World",
							   const QString& to = "Data", int types = 7, int options = 255);
	~TransformationMatrixWidget() override;

	// Shows the matrix; emits nothing.
	void setMatrix(const Eigen::Matrix4d& matrix);
	// The matrix shown.
	Eigen::Matrix4d matrix() const;

	void setResetMatrix(const Eigen::Matrix4d& matrix) { m_reset = matrix; }
	const Eigen::Matrix4d& resetMatrix() const { return m_reset; }

	// What a user's entry of a whole matrix does: shows it and emits matrixChanged once.
	void enterMatrix(const Eigen::Matrix4d& matrix);
	// Shows the reset matrix and emits matrixChanged.
	void reset();

	QLineEdit* field(int row, int column) const { return m_fields[static_cast<std::size_t>(row * 4 + column)]; }

signals:
	void matrixChanged(Eigen::Matrix4d matrix);

private:
	void onFieldEdited();

	std::array<QLineEdit*, 16> m_fields{};
	Eigen::Matrix4d m_reset = Eigen::Matrix4d::Identity();
	Eigen::Matrix4d m_shown = Eigen::Matrix4d::Identity();
};

}
