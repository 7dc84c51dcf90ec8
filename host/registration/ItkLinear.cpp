#include "host/registration/ItkRegistration.h"

#include <itkAffineTransform.h>
#include <itkCorrelationImageToImageMetricv4.h>
#include <itkImage.h>
#include <itkImageRegistrationMethodv4.h>
#include <itkRegistrationParameterScalesFromPhysicalShift.h>
#include <itkRegularStepGradientDescentOptimizerv4.h>
#include <itkSimilarity3DTransform.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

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

// Too few voxels along some axis for the three-level pyramid: the metric is blocky there.
bool fewVoxels(const Image::Pointer& image)
{
	const auto size = image->GetLargestPossibleRegion().GetSize();
	return std::min({size[0], size[1], size[2]}) < 32;
}

template <class Transform>
bool run(const Image::Pointer& fixed, const Image::Pointer& moving, std::array<double, 16>& out, double& value, const std::array<double, 16>* start = nullptr)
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
	if (start)
	{
		typename Transform::MatrixType matrix;
		typename Transform::OutputVectorType offset;
		for (unsigned a = 0; a < 3; ++a)
		{
			for (unsigned b = 0; b < 3; ++b)
				matrix[a][b] = (*start)[4 * a + b];
			offset[a] = (*start)[4 * a + 3];
		}
		transform->SetMatrix(matrix);
		transform->SetOffset(offset);
	}

	auto metric = Metric::New();
	auto optimizer = Optimizer::New();
	optimizer->SetLearningRate(1.0);
	optimizer->SetMinimumStepLength(1e-4);
	optimizer->SetNumberOfIterations(200);
	// Near the optimum the blocky metric of a coarse image reverses the gradient at almost every
	// step: a gentle relaxation still gets there before the minimum step, and the gradient's size
	// (small for correlation of few voxels) is no sign of convergence. An image of many voxels has
	// a smooth metric, where the usual halving and the gradient's size end the search far sooner.
	const bool coarse = fewVoxels(fixed);
	optimizer->SetRelaxationFactor(coarse ? 0.8 : 0.5);
	if (coarse)
		optimizer->SetGradientMagnitudeTolerance(1e-12);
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
	// Halve the resolution per level only while every axis keeps at least 8 voxels: a coarser
	// level of a small image holds nothing to register and throws the transform off.
	const itk::SizeValueType smallest = std::min({size[0], size[1], size[2]});
	unsigned levels = 1;
	while (levels < 3 && smallest >= (itk::SizeValueType{8} << levels))
		++levels;
	typename Registration::ShrinkFactorsArrayType shrink(levels);
	typename Registration::SmoothingSigmasArrayType sigmas(levels);
	for (unsigned level = 0; level < levels; ++level)
	{
		shrink[level] = 1u << (levels - 1 - level);
		sigmas[level] = level + 1 == levels ? 0.0 : 0.5 * shrink[level];
	}
	registration->SetNumberOfLevels(levels);
	registration->SetShrinkFactorsPerLevel(shrink);
	registration->SetSmoothingSigmasPerLevel(sigmas);
	registration->SetSmoothingSigmasAreSpecifiedInPhysicalUnits(false);
	registration->Update();
	// The metric at the result, on the finest level; the largest double when no fixed voxel
	// reached the moving image.
	value = metric->GetValue();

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
		const auto overlapping = [&error](double value) {
			if (std::isfinite(value) && value < std::numeric_limits<double>::max())
				return true;
			error = "the images do not overlap";
			return false;
		};
		double value = 0.0;
		if (affine && !fewVoxels(f))
		{
			run<itk::AffineTransform<double, 3>>(f, m, transform, value);
			return overlapping(value);
		}
		// On a coarse image the affine search starts from the similarity, which its few
		// well-constrained parameters find reliably, and is kept only where it matches the images
		// better: from scratch, or on content that a similarity already matches, its twelve
		// parameters wander off over the blocky metric.
		run<itk::Similarity3DTransform<double>>(f, m, transform, value);
		if (!overlapping(value))
			return false;
		if (!affine)
			return true;
		const std::array<double, 16> similarity = transform;
		double affineValue = 0.0;
		run<itk::AffineTransform<double, 3>>(f, m, transform, affineValue, &similarity);
		if (!(affineValue < value))
			transform = similarity;
		return true;
	}
	catch (const std::exception& e)
	{
		error = e.what();
		return false;
	}
}

}
