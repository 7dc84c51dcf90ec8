/*
 * Turns two volumes into ITK images, aligns them with a rigid transform and hands the result back
 * as a 4x4 matrix. Each call of rigidRegistration builds its own pipeline: imageOf copies the
 * voxels, the initialiser sets a starting transform, the registration refines it level by level,
 * and the matrix is read out last. Exceptions derived from std::exception end as a false return
 * with their text. The default thread count is a global ITK setting, kept apart from the count
 * passed to each registration.
 */
#include "bench/registration_itk.h"

#include <itkCenteredTransformInitializer.h>
#include <itkImage.h>
#include <itkImageRegistrationMethodv4.h>
#include <itkMeanSquaresImageToImageMetricv4.h>
#include <itkMultiThreaderBase.h>
#include <itkRegistrationParameterScalesFromPhysicalShift.h>
#include <itkRegularStepGradientDescentOptimizerv4.h>
#include <itkVersorRigid3DTransform.h>

#include <algorithm>
#include <exception>

namespace BenchItk {

namespace {

using Image = itk::Image<float, 3>;

Image::Pointer imageOf(const Talvenor::CorrelationRegistration::Volume& volume)
{
	auto image = Image::New();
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
			direction(a, b) = volume.direction[3 * a + b];
	}
	image->SetRegions(Image::RegionType(size));
	image->SetSpacing(spacing);
	image->SetOrigin(origin);
	image->SetDirection(direction);
	image->Allocate();
	// Allocate sized the buffer from the region, so values must hold no more than size[0] *
	// size[1] * size[2] voxels, the first index running fastest as ITK stores them.
	std::copy(volume.values.begin(), volume.values.end(), image->GetBufferPointer());
	return image;
}

}

void setDefaultThreads(int threads)
{
	// Clamped before the cast: ThreadIdType is unsigned, so -1 would turn into a huge count.
	itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(static_cast<itk::ThreadIdType>(std::max(threads, 1)));
}

int defaultThreads()
{
	return static_cast<int>(itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
}

bool rigidRegistration(const Talvenor::CorrelationRegistration::Volume& fixedVolume, const Talvenor::CorrelationRegistration::Volume& movingVolume, int threads,
					   std::array<double, 16>& transform, std::string& error)
{
	using Transform = itk::VersorRigid3DTransform<double>;
	using Metric = itk::MeanSquaresImageToImageMetricv4<Image, Image>;
	using Optimizer = itk::RegularStepGradientDescentOptimizerv4<double>;
	using Registration = itk::ImageRegistrationMethodv4<Image, Image, Transform>;
	try
	{
		const Image::Pointer fixed = imageOf(fixedVolume), moving = imageOf(movingVolume);
		auto initial = Transform::New();
		auto initializer = itk::CenteredTransformInitializer<Transform, Image, Image>::New();
		initializer->SetTransform(initial);
		initializer->SetFixedImage(fixed);
		initializer->SetMovingImage(moving);
		// The fixed image's centre of mass becomes the centre of rotation, and the shift to the
		// moving image's centre of mass the first translation.
		initializer->MomentsOn();
		initializer->InitializeTransform();

		auto metric = Metric::New();
		auto scales = itk::RegistrationParameterScalesFromPhysicalShift<Metric>::New();
		scales->SetMetric(metric);
		auto optimizer = Optimizer::New();
		optimizer->SetScalesEstimator(scales);
		// Steps of up to a voxel, halved at each turn of the gradient, down to a ten-thousandth of
		// one: the accuracy the host's registration reaches.
		optimizer->SetLearningRate(1.0);
		// Halving from 1.0 falls below this at the 14th turn (0.5^13 is about 0.00012, 0.5^14
		// about 0.00006), which ends the descent.
		optimizer->SetMinimumStepLength(1e-4);
		optimizer->SetRelaxationFactor(0.5);
		optimizer->SetGradientMagnitudeTolerance(1e-8);
		optimizer->SetNumberOfIterations(200);
		// The optimiser hands back where it stopped, not its best point: that would be compared
		// over all levels, whose values come from different images, and the coarsest, smoothest
		// level's would win.

		auto registration = Registration::New();
		registration->SetFixedImage(fixed);
		registration->SetMovingImage(moving);
		registration->SetMetric(metric);
		registration->SetOptimizer(optimizer);
		registration->SetInitialTransform(initial);
		registration->InPlaceOn();
		// Registration, metric and optimiser each keep a count of their own, so all three are set.
		const auto units = static_cast<itk::ThreadIdType>(std::max(threads, 1));
		registration->SetNumberOfWorkUnits(units);
		metric->SetMaximumNumberOfWorkUnits(units);
		optimizer->SetNumberOfWorkUnits(units);
		registration->SetNumberOfLevels(3);
		Registration::ShrinkFactorsArrayType shrink(3);
		Registration::SmoothingSigmasArrayType sigmas(3);
		for (unsigned level = 0; level < 3; ++level)
		{
			shrink[level] = 4u >> level;
			sigmas[level] = 2.0 - level;
		}
		registration->SetShrinkFactorsPerLevel(shrink);
		registration->SetSmoothingSigmasPerLevel(sigmas);
		registration->SetSmoothingSigmasAreSpecifiedInPhysicalUnits(false);
		registration->Update();

		const Transform* found = registration->GetTransform();
		// Written only once Update has returned, so a failed run leaves the caller's matrix as it
		// was.
		transform.fill(0.0);
		transform[15] = 1.0;
		for (unsigned r = 0; r < 3; ++r)
		{
			// The offset, not the translation, belongs in the last column, because the rotation
			// turns about a centre c: offset = translation + c - R * c. With c = (10, 0, 0), no
			// translation and a quarter turn about z, it is (10, -10, 0).
			transform[4 * r + 3] = found->GetOffset()[r];
			for (unsigned c = 0; c < 3; ++c)
				transform[4 * r + c] = found->GetMatrix()(r, c);
		}
		return true;
	}
	catch (const std::exception& e)
	{
		error = e.what();
		return false;
	}
}

}
