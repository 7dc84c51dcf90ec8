/*
 * Runs a rigid ITK registration on copies of raw voxel buffers. The constructor turns the two
 * crops and the mask into ITK images once; each run then wires a new metric, optimiser and
 * transform to them, so runs do not influence each other. Results leave as plain arrays, which
 * keeps ITK types inside this translation unit.
 */
#include "bench/refine_itk.h"

#include <itkCorrelationImageToImageMetricv4.h>
#include <itkEuler3DTransform.h>
#include <itkImage.h>
#include <itkImageMaskSpatialObject.h>
#include <itkImageRegistrationMethodv4.h>
#include <itkRegistrationParameterScalesFromPhysicalShift.h>
#include <itkRegularStepGradientDescentOptimizerv4.h>

#include <algorithm>

using Image = itk::Image<float, 3>;
using Mask = itk::Image<unsigned char, 3>;

struct ItkCorrelationRegistration::Impl
{
	Image::Pointer fixed, moving;
	itk::ImageMaskSpatialObject<3>::Pointer mask;
};

namespace {

// Spacing and direction keep ITK's defaults of 1 and identity, as the interface promises. The
// buffer must hold side^3 elements, because the copy length is taken from the allocated image.
template <class I, class P>
typename I::Pointer copyOf(const P* elements, int side, const double* origin)
{
	auto image = I::New();
	typename I::SizeType size;
	size.Fill(static_cast<itk::SizeValueType>(side));
	image->SetRegions(typename I::RegionType(size));
	image->Allocate();
	std::copy(elements, elements + image->GetPixelContainer()->Size(), image->GetBufferPointer());
	typename I::PointType o;
	for (unsigned a = 0; a < 3; ++a)
		o[a] = origin[a];
	image->SetOrigin(o);
	return image;
}

}

ItkCorrelationRegistration::ItkCorrelationRegistration(const float* fixed, const float* moving, const unsigned char* mask, int side, const double* origin)
	: m_impl(std::make_unique<Impl>())
{
	m_impl->fixed = copyOf<Image>(fixed, side, origin);
	m_impl->moving = copyOf<Image>(moving, side, origin);
	m_impl->mask = itk::ImageMaskSpatialObject<3>::New();
	m_impl->mask->SetImage(copyOf<Mask>(mask, side, origin));
	// Lets the spatial object work out its bounds from the image just set.
	m_impl->mask->Update();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
ItkCorrelationRegistration::~ItkCorrelationRegistration() = default;

int ItkCorrelationRegistration::run(int threads, double (&rotation)[9], double (&translation)[3])
{
	using Transform = itk::Euler3DTransform<double>;
	using Metric = itk::CorrelationImageToImageMetricv4<Image, Image>;
	using Optimizer = itk::RegularStepGradientDescentOptimizerv4<double>;
	using Registration = itk::ImageRegistrationMethodv4<Image, Image, Transform>;
	auto metric = Metric::New();
	metric->SetFixedImageMask(m_impl->mask);
	// Balances radians against millimetres by the physical shift each parameter causes.
	auto scales = itk::RegistrationParameterScalesFromPhysicalShift<Metric>::New();
	scales->SetMetric(metric);
	auto optimizer = Optimizer::New();
	optimizer->SetScalesEstimator(scales);
	// Tuned to reach the accuracy of the refinement's registration on these crops: long first
	// steps, slow relaxation, and a minimum step well below a micrometre.
	optimizer->SetLearningRate(2.0);
	optimizer->SetMinimumStepLength(1e-6);
	// Each relaxation multiplies the step by 0.7, so shrinking it a thousandfold takes about 20 of
	// them.
	optimizer->SetRelaxationFactor(0.7);
	optimizer->SetGradientMagnitudeTolerance(1e-12);
	optimizer->SetNumberOfIterations(500);
	// Hands back the best parameters visited, which need not be the last ones.
	optimizer->SetReturnBestParametersAndValue(true);
	auto initial = Transform::New();
	Transform::InputPointType centre;
	centre.Fill(0.0);
	initial->SetCenter(centre);
	auto registration = Registration::New();
	registration->SetFixedImage(m_impl->fixed);
	registration->SetMovingImage(m_impl->moving);
	registration->SetMetric(metric);
	registration->SetOptimizer(optimizer);
	registration->SetInitialTransform(initial);
	// The optimiser works directly on the initial transform, which is why each run creates its
	// own.
	registration->InPlaceOn();
	if (threads > 0)
	{
		registration->SetNumberOfWorkUnits(static_cast<itk::ThreadIdType>(threads));
		metric->SetMaximumNumberOfWorkUnits(static_cast<itk::ThreadIdType>(threads));
		optimizer->SetNumberOfWorkUnits(static_cast<itk::ThreadIdType>(threads));
	}
	// One level, unshrunk and unsmoothed, so the metric sees the full-resolution crops throughout.
	registration->SetNumberOfLevels(1);
	Registration::ShrinkFactorsArrayType shrink(1);
	shrink[0] = 1;
	registration->SetShrinkFactorsPerLevel(shrink);
	Registration::SmoothingSigmasArrayType sigmas(1);
	sigmas[0] = 0.0;
	registration->SetSmoothingSigmasPerLevel(sigmas);
	registration->Update();
	const Transform* found = registration->GetTransform();
	for (unsigned r = 0; r < 3; ++r)
	{
		// The offset already includes the effect of the rotation centre, so matrix and offset
		// alone describe the map.
		translation[r] = found->GetOffset()[r];
		for (unsigned c = 0; c < 3; ++c)
			rotation[3 * r + c] = found->GetMatrix()(r, c);
	}
	return static_cast<int>(optimizer->GetCurrentIteration());
}
