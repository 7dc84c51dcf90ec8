// Shared helpers of the collection, set and structure-type tests.
#pragma once

#include "collections/GenericAnatomicalStructure.h"
#include "model/AnatomicalStructure.h"

#include "host/core/Signal.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include "../support/TestMeshes.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <memory>
#include <string>
#include <vector>

namespace CollectionTestSupport {

using Strings = std::vector<std::string>;

inline Eigen::Matrix4d translation(double x, double y, double z)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
	return m;
}

// A rotation about z by `angle` followed by a translation.
inline Eigen::Matrix4d rigid(double angle, double x, double y, double z)
{
	Eigen::Matrix4d m = translation(x, y, z);
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	return m;
}

inline std::unique_ptr<Talvenor::GenericAnatomicalStructure> structure(const std::string& identifier, const Eigen::Matrix4d& frame = Eigen::Matrix4d::Identity())
{
	auto s = std::make_unique<Talvenor::GenericAnatomicalStructure>(identifier);
	s->setMatrixToWorld(frame, true);
	return s;
}

using TestSupport::triangle;

// A 3-D image of 4x4x4 unit voxels centred on the origin: its box is [-2, 2] on every axis.
inline std::unique_ptr<Talvenor::SharedImageSet> imageSet()
{
	auto image = std::make_shared<Talvenor::SharedImage>(Talvenor::ImageDescriptor(Talvenor::PixelFloat, 4, 4, 4), true);
	return std::make_unique<Talvenor::SharedImageSet>(image);
}

// A structure type other than the generic one, with a parameter the generic type lacks.
class OtherStructure : public Talvenor::AnatomicalStructure
{
public:
	explicit OtherStructure(std::string identifier = "Other", bool is2D = false)
		: AnatomicalStructure(is2D)
		, m_identifier(std::move(identifier))
	{
	}

	std::string identifier() const override { return m_identifier; }
	std::string serializationID() const override { return "test.OtherStructure"; }
	std::unique_ptr<Talvenor::AnatomicalStructure> construct() const override { return std::make_unique<OtherStructure>(); }

private:
	std::string m_identifier;
};

// Counts how often a structure or data object announces its destruction.
struct DeletionCounter : Talvenor::SignalReceiver
{
	explicit DeletionCounter(Talvenor::AnatomicalStructure& structure)
	{
		structure.signalAboutToBeDeleted.connect(this, [this] { ++count; });
	}
	explicit DeletionCounter(Talvenor::Data& data)
	{
		data.signalDataDeleted.connect(this, [this](const Talvenor::Data*) { ++count; });
	}
	int count = 0;
};

inline bool near(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double tolerance = 1e-12)
{
	return (a - b).cwiseAbs().maxCoeff() <= tolerance;
}

}
