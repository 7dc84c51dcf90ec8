#include "host/registration/XRayProjectionComponent.h"

#include "host/core/DataComponentFactory.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Talvenor::CT {

namespace {
constexpr const char* kXRayProjectionComponentCategory = "CT.XRayProjections";
}

void XRayProjectionComponent::configure(const Properties* properties)
{
	if (!properties)
		return;
	int count = 0;
	if (!properties->param("count", count))
		return;
	if (count < 0 || count > 100000)
	{
		Log::error(kXRayProjectionComponentCategory, "Invalid number of X-ray projections: " + std::to_string(count));
		projections.clear();
		return;
	}
	// Projection i belongs to image i: one that cannot be read keeps its place as a matrix that is
	// not finite, which makes its own view unusable, instead of handing the next one's camera to
	// that view and every later one.
	std::vector<ProjectionMatrix> read(static_cast<std::size_t>(count), unreadableProjection());
	for (int i = 0; i < count; ++i)
	{
		const std::string key = "projection" + std::to_string(i);
		// A projection the block does not hold at all is said once, by whoever pairs the
		// projections with the images: a count far beyond the images would otherwise give one
		// line per projection that never was.
		if (!properties->hasParam(key))
			continue;
		std::vector<double> values;
		properties->param(key, values);
		if (values.size() != 12)
		{
			Log::error(kXRayProjectionComponentCategory, "X-ray projection " + std::to_string(i) + " holds " + std::to_string(values.size()) + " numbers, not 12: its view cannot be used");
			continue;
		}
		ProjectionMatrix& p = read[static_cast<std::size_t>(i)];
		for (int k = 0; k < 12; ++k)
			p(k / 4, k % 4) = values[static_cast<std::size_t>(k)];
		if (!p.allFinite())
			Log::error(kXRayProjectionComponentCategory, "X-ray projection " + std::to_string(i) + " is not finite: its view cannot be used");
	}
	projections = std::move(read);
}

bool XRayProjectionComponent::operator==(const XRayProjectionComponent& other) const
{
	// Not-a-number stands for a coefficient that could not be read, equal to itself here.
	const auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
	if (projections.size() != other.projections.size())
		return false;
	for (std::size_t i = 0; i < projections.size(); ++i)
		for (Eigen::Index k = 0; k < projections[i].size(); ++k)
			if (!same(projections[i](k), other.projections[i](k)))
				return false;
	return true;
}

ProjectionMatrix unreadableProjection()
{
	return ProjectionMatrix::Constant(std::numeric_limits<double>::quiet_NaN());
}

void XRayProjectionComponent::configuration(Properties* properties) const
{
	if (!properties)
		return;
	properties->setParam("count", static_cast<int>(projections.size()));
	for (std::size_t i = 0; i < projections.size(); ++i)
	{
		std::vector<double> values(12);
		for (int k = 0; k < 12; ++k)
			values[static_cast<std::size_t>(k)] = projections[i](k / 4, k % 4);
		properties->setParam("projection" + std::to_string(i), values);
	}
}

void XRayProjectionComponent::registerWithFactory()
{
	// Registering again keeps the id's place, so a plug-in loaded anew may call it again.
	DataComponentFactory::get().registerComponent(componentId, [] { return std::make_unique<XRayProjectionComponent>(); });
}

ProjectionMatrix scaleNormalized(const ProjectionMatrix& p)
{
	if (!p.allFinite())
		return p;
	const double largest = p.cwiseAbs().maxCoeff();
	return largest > 0.0 ? ProjectionMatrix(p / largest) : p;
}

ProjectionMatrix lookAtProjection(const Eigen::Vector3d& eye, const Eigen::Vector3d& target, const Eigen::Vector3d& up, double focalPixels, int width, int height)
{
	const Eigen::Vector3d z = (target - eye).normalized();
	const Eigen::Vector3d x = z.cross(up).normalized();
	const Eigen::Vector3d y = z.cross(x);  // rows grow along -up
	Eigen::Matrix3d r;
	r.row(0) = x.transpose();
	r.row(1) = y.transpose();
	r.row(2) = z.transpose();
	Eigen::Matrix3d k = Eigen::Matrix3d::Identity();
	k(0, 0) = k(1, 1) = focalPixels;
	k(0, 2) = 0.5 * (width - 1);
	k(1, 2) = 0.5 * (height - 1);
	ProjectionMatrix p;
	p.leftCols<3>() = k * r;
	p.col(3) = -k * r * eye;
	return p;
}

}
