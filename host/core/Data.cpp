#include "host/core/Data.h"

#include "host/core/DataComponentList.h"
#include "host/core/Log.h"

#include <Eigen/LU>
#include <optional>

namespace Talvenor {

namespace {

const char* const category = "Core.Data";

// The inverse of a pose matrix, or nothing when it has non-finite entries or no finite inverse.
std::optional<Eigen::Matrix4d> poseInverse(const Eigen::Matrix4d& matrix)
{
	if (!matrix.allFinite())
		return std::nullopt;
	Eigen::Matrix4d inverse;
	bool invertible = false;
	matrix.computeInverseWithCheck(inverse, invertible, 0.0);
	if (!invertible || !inverse.allFinite())
		return std::nullopt;
	return inverse;
}

}

Data::Data()
	: m_components(std::make_unique<DataComponentList>())
{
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
	if (!poseInverse(matrix))
	{
		Log::error(category, "Refusing a data matrix that is not finite or not invertible for '" + m_name + "'");
		return;
	}
	m_matrix = matrix;
	signalMatrixToWorldChanged.emitSignal(this);
}

Eigen::Matrix4d Data::matrixToWorld() const
{
	const Eigen::Matrix4d stored = matrix();
	if (matrixConvention() == DataToWorld)
		return stored;
	return poseInverse(stored).value_or(Eigen::Matrix4d::Identity());
}

void Data::setMatrixToWorld(const Eigen::Matrix4d& matrix)
{
	if (matrixConvention() == DataToWorld)
	{
		setMatrix(matrix);
		return;
	}
	const auto inverse = poseInverse(matrix);
	if (!inverse)
	{
		Log::error(category, "Refusing a data matrix that is not finite or not invertible for '" + m_name + "'");
		return;
	}
	setMatrix(*inverse);
}

Eigen::Matrix4d Data::matrixFromWorld() const
{
	return poseInverse(matrixToWorld()).value_or(Eigen::Matrix4d::Identity());
}

void Data::setMatrixFromWorld(const Eigen::Matrix4d& matrix)
{
	const auto inverse = poseInverse(matrix);
	if (!inverse)
	{
		Log::error(category, "Refusing a data matrix that is not finite or not invertible for '" + m_name + "'");
		return;
	}
	setMatrixToWorld(*inverse);
}

void Data::configure(const Properties*) {}

void Data::configuration(Properties*) const {}

}
