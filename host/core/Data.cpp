/*
 * Holds an object's name, modality, pose and components, and leads pose changes through one check.
 * setMatrixFromWorld() inverts and calls setMatrixToWorld(), which converts to the stored
 * convention and calls setMatrix(). As m_matrix starts as identity and is replaced only by a
 * checked or copied matrix, it stays invertible.
 */
#include "host/core/Data.h"

#include "host/core/DataComponentList.h"
#include "host/core/Log.h"
#include "host/core/MatrixUtils.h"

#include <optional>
#include <string>

namespace Talvenor {

namespace {

const char* const kDataCategory = "Core.Data";

}

Data::Data()
	: m_components(std::make_unique<DataComponentList>())
{
}

std::string Data::modalityName(int modality)
{
	switch (modality)
	{
	case NoModality:
		return "none";
	case Xray:
		return "X-ray";
	case Ultrasound:
		return "ultrasound";
	case CT:
		return "CT";
	case MRI:
		return "MRI";
	case LabelMap:
		return "label map";
	default:
		return std::to_string(modality);
	}
}

Data::Data(const Data& other)
	: m_name(other.m_name)
	, m_modality(other.m_modality)
	, m_matrix(other.m_matrix)
	, m_components(std::make_unique<DataComponentList>(*other.m_components))
{
}

Data& Data::operator=(const Data& other)
{
	if (this != &other)
	{
		m_name = other.m_name;
		m_modality = other.m_modality;
		m_components->assign(*other.m_components);
		// Qualified, so that assignment stores the matrix and emits the signal without running a
		// subclass's override.
		Data::setMatrix(other.m_matrix);
	}
	return *this;
}

Data::~Data()
{
	signalDataDeleted.emitSignal(this);
}

Eigen::Matrix4d Data::matrix() const
{
	return m_matrix;
}

void Data::setMatrix(const Eigen::Matrix4d& matrix)
{
	// The inverse serves only as a test here; a refused matrix leaves the old pose in place and
	// emits nothing.
	if (!MatrixUtils::inversePose(matrix))
	{
		Log::error(kDataCategory, "Refusing a data matrix that is not finite, not affine (last row 0, 0, 0, 1) or not invertible for '" + m_name + "'");
		return;
	}
	m_matrix = matrix;
	signalMatrixToWorldChanged.emitSignal(this);
}

Eigen::Matrix4d Data::matrixToWorld() const
{
	// Read through the virtual getter, so a subclass's own matrix counts; identity stands in below
	// if that one has no inverse.
	const Eigen::Matrix4d stored = matrix();
	if (matrixConvention() == DataToWorld)
		return stored;
	return MatrixUtils::inversePose(stored).value_or(Eigen::Matrix4d::Identity());
}

void Data::setMatrixToWorld(const Eigen::Matrix4d& matrix)
{
	if (matrixConvention() == DataToWorld)
	{
		setMatrix(matrix);
		return;
	}
	// With WorldToData, a pose that moves data by (5, 0, 0) is stored as a move by (-5, 0, 0).
	const auto inverse = MatrixUtils::inversePose(matrix);
	if (!inverse)
	{
		Log::error(kDataCategory, "Refusing a data matrix that is not finite, not affine (last row 0, 0, 0, 1) or not invertible for '" + m_name + "'");
		return;
	}
	setMatrix(*inverse);
}

Eigen::Matrix4d Data::matrixFromWorld() const
{
	return MatrixUtils::inversePose(matrixToWorld()).value_or(Eigen::Matrix4d::Identity());
}

void Data::setMatrixFromWorld(const Eigen::Matrix4d& matrix)
{
	const auto inverse = MatrixUtils::inversePose(matrix);
	if (!inverse)
	{
		Log::error(kDataCategory, "Refusing a data matrix that is not finite, not affine (last row 0, 0, 0, 1) or not invertible for '" + m_name + "'");
		return;
	}
	setMatrixToWorld(*inverse);
}

void Data::configure(const Properties*) {}

void Data::configuration(Properties*) const {}

}
