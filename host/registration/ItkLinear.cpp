#include "host/registration/ItkRegistration.h"

#include <itkAffineTransform.h>
#include <itkCorrelationImageToImageMetricv4.h>
#include <itkImage.h>
#include <itkImageRegistrationMethodv4.h>
#include <itkRegistrationParameterScalesFromPhysicalShift.h>
#include <itkRegularStepGradientDescentOptimizerv4.h>
#include <itkSimilarity3DTransform.h>

#include <algorithm>
#include <exception>

namespace Talvenor::ItkRegistration {

namespace {

using Image = itk::Image<float, 3>;

Image::Pointer toImage(const Volume& volume)
{
	auto image = Image::New();
	Image::RegionType region;
	Image::SizeType size;
	Image::SpacingType spacing;
	Image::PointType origin;
	Image::DirectionType direction;
	for (unsigned a = 0; a < 3; ++a)
	{
		size[a] = static_cast<itk::SizeValueType>(volume.size[a]);
		spacing[a] = volume.spacing[a];
		origin[a] = volume.origin[a];
		for (unsigned b = 0; b < 3; ++b)
			direction[a][b] = volume.direction[3 * a + b];
	}
	region.SetSize(size);
	image->SetRegions(region);
	image->SetSpacing(spacing);
	image->SetOrigin(origin);
	image->SetDirection(direction);
	image->Allocate();
	std::copy(volume.values.begin(), volume.values.end(), image->GetBufferPointer());
	return image;
}

template <class Transform>
bool run(const Image::Pointer& fixed, const Image::Pointer& moving, std::array<double, 16>& out)
{
	using Registration = itk::ImageRegistrationMethodv4<Image, Image, Transform>;
	using Metric = itk::CorrelationImageToImageMetricv4<Image, Image>;
	using Optimizer = itk::RegularStepGradientDescentOptimizerv4<double>;
	auto transform = Transform::New();
	transform->SetIdentity();
	// Rotation and scale act about the fixed image's centre.
	const auto size = fixed->GetLargestPossibleRegion().GetSize();
	itk::ContinuousIndex<double, 3> middle;
	for (unsigned a = 0; a < 3; ++a)
		middle[a] = 0.5 * (static_cast<double>(size[a]) - 1.0);
	typename Transform::InputPointType centre;
	fixed->TransformContinuousIndexToPhysicalPoint(middle, centre);
	transform->SetCenter(centre);

	auto metric = Metric::New();
	auto optimizer = Optimizer::New();
	optimizer->SetLearningRate(1.0);
	optimizer->SetMinimumStepLength(1e-4);
	optimizer->SetNumberOfIterations(200);
	optimizer->SetRelaxationFactor(0.5);
	auto scales = itk::RegistrationParameterScalesFromPhysicalShift<Metric>::New();
	scales->SetMetric(metric);
	optimizer->SetScalesEstimator(scales);
	optimizer->SetDoEstimateLearningRateOnce(true);

	auto registration = Registration::New();
	registration->SetFixedImage(fixed);
	registration->SetMovingImage(moving);
	registration->SetMetric(metric);
	registration->SetOptimizer(optimizer);
	registration->SetInitialTransform(transform);
	registration->InPlaceOn();
	typename Registration::ShrinkFactorsArrayType shrink(3);
	shrink[0] = 4;
	shrink[1] = 2;
	shrink[2] = 1;
	typename Registration::SmoothingSigmasArrayType sigmas(3);
	sigmas[0] = 2;
	sigmas[1] = 1;
	sigmas[2] = 0;
	registration->SetNumberOfLevels(3);
	registration->SetShrinkFactorsPerLevel(shrink);
	registration->SetSmoothingSigmasPerLevel(sigmas);
	registration->Update();

	const auto matrix = transform->GetMatrix();
	const auto offset = transform->GetOffset();
	out.fill(0.0);
	for (unsigned a = 0; a < 3; ++a)
	{
		for (unsigned b = 0; b < 3; ++b)
			out[4 * a + b] = matrix[a][b];
		out[4 * a + 3] = offset[a];
	}
	out[15] = 1.0;
	return true;
}

}

bool linearRegistration(const Volume& fixed, const Volume& moving, bool affine, std::array<double, 16>& transform, std::string& error)
{
	for (const Volume* v : {&fixed, &moving})
	{
		const std::size_t n = static_cast<std::size_t>(v->size[0]) * static_cast<std::size_t>(v->size[1]) * static_cast<std::size_t>(v->size[2]);
		if (n == 0 || v->values.size() != n)
		{
			error = "volumes do not match their size";
			return false;
		}
	}
	try
	{
		const Image::Pointer f = toImage(fixed);
		const Image::Pointer m = toImage(moving);
		if (affine)
			return run<itk::AffineTransform<double, 3>>(f, m, transform);
		return run<itk::Similarity3DTransform<double>>(f, m, transform);
	}
	catch (const std::exception& e)
	{
		error = e.what();
		return false;
	}
}

}
