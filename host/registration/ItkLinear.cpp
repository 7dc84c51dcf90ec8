#include "host/registration/ItkRegistration.h"

#include <itkAffineTransform.h>
#include <itkGradientDescentLineSearchOptimizerv4.h>
#include <itkCorrelationImageToImageMetricv4.h>
#include <itkImage.h>
#include <itkImageRegistrationMethodv4.h>
#include <itkRegistrationParameterScalesFromPhysicalShift.h>
#include <itkSimilarity3DTransform.h>
#include <itkSmoothingRecursiveGaussianImageFilter.h>
#include <itkSymmetricEigenAnalysis.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <set>

namespace Talvenor::ItkRegistration {

namespace {

using Image = itk::Image<float, 3>;
using Metric = itk::CorrelationImageToImageMetricv4<Image, Image>;
using Matrix3 = std::array<std::array<double, 3>, 3>;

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

// A label map holds a few distinct whole numbers (labels over a background).
bool labelMap(const Volume& volume)
{
	constexpr std::size_t kMostLabels = 32;
	std::set<float> seen;
	for (const float v : volume.values)
	{
		if (!std::isfinite(v) || v != std::floor(v))
			return false;
		if (seen.insert(v).second && seen.size() > kMostLabels)
			return false;
	}
	return seen.size() >= 2;
}

// A label map's steps give a correlation metric of flat plateaus: its gradient says little and
// vanishes between voxel steps. Smoothed, the same map gives a metric that descends to the match.
Image::Pointer smoothedLabels(const Image::Pointer& labels)
{
	using Smoothing = itk::SmoothingRecursiveGaussianImageFilter<Image, Image>;
	auto smoothing = Smoothing::New();
	smoothing->SetInput(labels);
	const auto spacing = labels->GetSpacing();
	smoothing->SetSigma(1.0 * std::max({spacing[0], spacing[1], spacing[2]}));
	smoothing->Update();
	Image::Pointer out = smoothing->GetOutput();
	out->DisconnectPipeline();
	return out;
}

// The image's centre of mass and the axes of its second moments (columns, by ascending moment),
// weighting each voxel by its value above the image's least.
struct Moments
{
	std::array<double, 3> centre{};
	Matrix3 axes{};
	std::array<double, 3> spread{};
	bool valid = false;
};

Moments moments(const Image::Pointer& image)
{
	Moments m;
	const auto size = image->GetLargestPossibleRegion().GetSize();
	const float* values = image->GetBufferPointer();
	const std::size_t n = size[0] * size[1] * size[2];
	const float least = *std::min_element(values, values + n);
	double mass = 0.0;
	std::array<double, 3> first{};
	std::array<double, 6> second{};
	std::size_t i = 0;
	Image::IndexType index;
	Image::PointType p;
	for (itk::SizeValueType z = 0; z < size[2]; ++z)
		for (itk::SizeValueType y = 0; y < size[1]; ++y)
			for (itk::SizeValueType x = 0; x < size[0]; ++x, ++i)
			{
				const double w = static_cast<double>(values[i]) - least;
				if (!(w > 0.0))
					continue;
				index[0] = static_cast<itk::IndexValueType>(x);
				index[1] = static_cast<itk::IndexValueType>(y);
				index[2] = static_cast<itk::IndexValueType>(z);
				image->TransformIndexToPhysicalPoint(index, p);
				mass += w;
				for (unsigned a = 0; a < 3; ++a)
					first[a] += w * p[a];
				second[0] += w * p[0] * p[0];
				second[1] += w * p[0] * p[1];
				second[2] += w * p[0] * p[2];
				second[3] += w * p[1] * p[1];
				second[4] += w * p[1] * p[2];
				second[5] += w * p[2] * p[2];
			}
	if (!(mass > 0.0) || !std::isfinite(mass))
		return m;
	for (unsigned a = 0; a < 3; ++a)
		m.centre[a] = first[a] / mass;
	itk::Matrix<double, 3, 3> c;
	c[0][0] = second[0] / mass - m.centre[0] * m.centre[0];
	c[0][1] = c[1][0] = second[1] / mass - m.centre[0] * m.centre[1];
	c[0][2] = c[2][0] = second[2] / mass - m.centre[0] * m.centre[2];
	c[1][1] = second[3] / mass - m.centre[1] * m.centre[1];
	c[1][2] = c[2][1] = second[4] / mass - m.centre[1] * m.centre[2];
	c[2][2] = second[5] / mass - m.centre[2] * m.centre[2];
	itk::SymmetricEigenAnalysis<itk::Matrix<double, 3, 3>, itk::FixedArray<double, 3>, itk::Matrix<double, 3, 3>> eigen(3);
	eigen.SetOrderEigenValues(true);
	itk::FixedArray<double, 3> values3;
	values3.Fill(0.0);
	itk::Matrix<double, 3, 3> vectors;
	eigen.ComputeEigenValuesAndVectors(c, values3, vectors);
	for (unsigned a = 0; a < 3; ++a)
	{
		m.spread[a] = values3[a];
		// Rows of `vectors` are the eigenvectors.
		for (unsigned b = 0; b < 3; ++b)
			m.axes[b][a] = vectors[a][b];
	}
	m.valid = std::isfinite(m.spread[0]) && m.spread[0] > 0.0;
	return m;
}

// The proper turns that carry the fixed image's moment axes onto the moving one's, one for each
// choice of the axes' signs that keeps a turn, nearest no turn first.
std::vector<Matrix3> axesTurns(const Moments& fixed, const Moments& moving)
{
	std::vector<std::pair<double, Matrix3>> turns;
	for (int signs = 0; signs < 8; ++signs)
	{
		const double s[3] = {signs & 1 ? -1.0 : 1.0, signs & 2 ? -1.0 : 1.0, signs & 4 ? -1.0 : 1.0};
		Matrix3 r{};
		for (unsigned a = 0; a < 3; ++a)
			for (unsigned b = 0; b < 3; ++b)
				for (unsigned k = 0; k < 3; ++k)
					r[a][b] += moving.axes[a][k] * s[k] * fixed.axes[b][k];
		const double det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) - r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
			r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
		if (det > 0.0)
			turns.emplace_back(r[0][0] + r[1][1] + r[2][2], r);
	}
	std::stable_sort(turns.begin(), turns.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
	std::vector<Matrix3> out;
	for (const auto& turn : turns)
		out.push_back(turn.second);
	return out;
}

// A finite linear part whose every axis keeps a length between a half and two and whose
// determinant is positive.
bool plausible(const std::array<double, 16>& t)
{
	for (const double v : t)
		if (!std::isfinite(v))
			return false;
	for (unsigned b = 0; b < 3; ++b)
	{
		const double length = std::sqrt(t[b] * t[b] + t[4 + b] * t[4 + b] + t[8 + b] * t[8 + b]);
		if (!(length >= 0.5 && length <= 2.0))
			return false;
	}
	const double det = t[0] * (t[5] * t[10] - t[6] * t[9]) - t[1] * (t[4] * t[10] - t[6] * t[8]) + t[2] * (t[4] * t[9] - t[5] * t[8]);
	return det > 0.0;
}

// The map x -> r (x - from) + to, as a 4x4 row-major array (the form the registration returns).
std::array<double, 16> rigidAbout(const Matrix3& r, const std::array<double, 3>& from, const std::array<double, 3>& to)
{
	std::array<double, 16> out{};
	for (unsigned a = 0; a < 3; ++a)
	{
		double t = to[a];
		for (unsigned b = 0; b < 3; ++b)
		{
			out[4 * a + b] = r[a][b];
			t -= r[a][b] * from[b];
		}
		out[4 * a + 3] = t;
	}
	out[15] = 1.0;
	return out;
}

template <class Transform>
void place(Transform& transform, const std::array<double, 16>& start)
{
	typename Transform::MatrixType matrix;
	typename Transform::OutputVectorType offset;
	for (unsigned a = 0; a < 3; ++a)
	{
		for (unsigned b = 0; b < 3; ++b)
			matrix[a][b] = start[4 * a + b];
		offset[a] = start[4 * a + 3];
	}
	transform.SetMatrix(matrix);
	transform.SetOffset(offset);
}

// A transform acting about `centre`, placed at `placement` (a 4x4 row-major array).
template <class Transform>
typename Transform::Pointer placedAbout(const std::array<double, 3>& centre, const std::array<double, 16>& placement)
{
	auto transform = Transform::New();
	transform->SetIdentity();
	typename Transform::InputPointType c;
	for (unsigned a = 0; a < 3; ++a)
		c[a] = centre[a];
	transform->SetCenter(c);
	place(*transform, placement);
	return transform;
}

template <class Transform>
std::array<double, 16> matrixOf(const Transform& transform)
{
	const auto matrix = transform.GetMatrix();
	const auto offset = transform.GetOffset();
	std::array<double, 16> out{};
	for (unsigned a = 0; a < 3; ++a)
	{
		for (unsigned b = 0; b < 3; ++b)
			out[4 * a + b] = matrix[a][b];
		out[4 * a + 3] = offset[a];
	}
	out[15] = 1.0;
	return out;
}

// The metric at a rigid placement; the largest double where the images do not overlap.
double metricAt(const Image::Pointer& fixed, const Image::Pointer& moving, const std::array<double, 16>& placement, const std::array<double, 3>& centre)
{
	auto transform = placedAbout<itk::Similarity3DTransform<double>>(centre, placement);
	auto metric = Metric::New();
	metric->SetFixedImage(fixed);
	metric->SetMovingImage(moving);
	metric->SetMovingTransform(transform);
	try
	{
		metric->Initialize();
		return metric->GetValue();
	}
	catch (const itk::ExceptionObject&)
	{
		return std::numeric_limits<double>::max();
	}
}

// Gradient descent with a golden-section line search along each gradient, the search bracket
// bounded so that no voxel moves by more than `longest` times the bracket's upper limit in one
// step. Unbounded, the learning rate estimated from a gradient near zero (a start already at the
// match) throws the next step far off.
class BoundedLineSearchDescent : public itk::GradientDescentLineSearchOptimizerv4Template<double>
{
public:
	using Self = BoundedLineSearchDescent;
	using Superclass = itk::GradientDescentLineSearchOptimizerv4Template<double>;
	using Pointer = itk::SmartPointer<Self>;
	itkNewMacro(Self);

	double longest = 1.0;

protected:
	void AdvanceOneStep() override
	{
		this->ModifyGradientByScales();
		ParametersType direction(this->m_Gradient.Size());
		for (unsigned i = 0; i < this->m_Gradient.Size(); ++i)
			direction[i] = this->m_Gradient[i];
		// The largest voxel shift of a step of learning rate 1.
		const double shift = this->m_ScalesEstimator ? this->m_ScalesEstimator->EstimateStepScale(direction) : 0.0;
		if (!(shift > 0.0) || !std::isfinite(shift))
		{
			this->m_StopCondition = itk::StopConditionObjectToObjectOptimizerEnum::STEP_TOO_SMALL;
			this->m_StopConditionDescription << "The gradient vanished at iteration " << this->m_CurrentIteration << ".";
			this->StopOptimization();
			return;
		}
		const double bound = longest / shift;
		double rate = this->m_CurrentIteration == 0 || !(this->m_LearningRate > 0.0) ? bound : std::min(this->m_LearningRate, bound);
		this->m_LineSearchIterations = 0;
		this->m_LearningRate = this->GoldenSectionSearch(rate * this->m_LowerLimit, rate, rate * this->m_UpperLimit);
		this->ModifyGradientByLearningRate();
		this->m_Metric->UpdateTransformParameters(this->m_Gradient);
		this->InvokeEvent(itk::IterationEvent());
	}
};

// Per level, the shrink factor of each axis: halving per level from the finest (three levels for
// an image of 32 voxels or more along its longest axis), each axis shrunk only while it keeps
// 8 voxels, so that a thin slab is not cut down to nothing and a slice more or less changes little.
std::vector<std::array<unsigned, 3>> pyramid(const Image::SizeType& size)
{
	const itk::SizeValueType longest = std::max({size[0], size[1], size[2]});
	unsigned levels = 1;
	while (levels < 3 && longest >= (itk::SizeValueType{8} << levels))
		++levels;
	std::vector<std::array<unsigned, 3>> out(levels);
	for (unsigned level = 0; level < levels; ++level)
		for (unsigned a = 0; a < 3; ++a)
		{
			unsigned f = 1u << (levels - 1 - level);
			while (f > 1 && size[a] / f < 8)
				f /= 2;
			out[level][a] = f;
		}
	return out;
}

template <class Transform>
double run(const Image::Pointer& fixed, const Image::Pointer& moving, const std::array<double, 3>& centre, const std::array<double, 16>& start,
	bool finestOnly, std::array<double, 16>& out)
{
	using Registration = itk::ImageRegistrationMethodv4<Image, Image, Transform>;
	auto transform = placedAbout<Transform>(centre, start);

	auto metric = Metric::New();
	auto scales = itk::RegistrationParameterScalesFromPhysicalShift<Metric>::New();
	scales->SetMetric(metric);
	auto registration = Registration::New();
	auto optimizer = BoundedLineSearchDescent::New();
	optimizer->SetLearningRate(1.0);
	optimizer->SetNumberOfIterations(100);
	optimizer->SetScalesEstimator(scales);
	optimizer->SetDoEstimateLearningRateOnce(false);
	optimizer->SetDoEstimateLearningRateAtEachIteration(false);
	optimizer->SetConvergenceWindowSize(10);
	optimizer->SetMinimumConvergenceValue(1e-5);
	optimizer->SetLowerLimit(0.0);
	optimizer->SetUpperLimit(2.0);
	optimizer->SetEpsilon(0.01);
	optimizer->SetMaximumLineSearchIterations(10);
	optimizer->longest = std::max({fixed->GetSpacing()[0], fixed->GetSpacing()[1], fixed->GetSpacing()[2]});
	registration->SetOptimizer(optimizer);

	registration->SetFixedImage(fixed);
	registration->SetMovingImage(moving);
	registration->SetMetric(metric);
	registration->SetInitialTransform(transform);
	registration->InPlaceOn();
	auto levels = pyramid(fixed->GetLargestPossibleRegion().GetSize());
	if (finestOnly)
		levels.erase(levels.begin(), levels.end() - 1);
	const unsigned count = static_cast<unsigned>(levels.size());
	typename Registration::ShrinkFactorsArrayType shrink(count);
	typename Registration::SmoothingSigmasArrayType sigmas(count);
	registration->SetNumberOfLevels(count);
	const auto spacing = fixed->GetSpacing();
	for (unsigned level = 0; level < count; ++level)
	{
		typename Registration::ShrinkFactorsPerDimensionContainerType factors;
		double sigma = 0.0;
		for (unsigned a = 0; a < 3; ++a)
		{
			factors[a] = levels[level][a];
			if (levels[level][a] > 1)
				sigma = std::max(sigma, 0.5 * levels[level][a] * spacing[a]);
		}
		registration->SetShrinkFactorsPerDimension(level, factors);
		sigmas[level] = sigma;
	}
	registration->SetSmoothingSigmasPerLevel(sigmas);
	// The metric samples at most kSamples voxels of a level, spread evenly over it: a large image
	// costs no more per step than a mid-sized one. Identical content still matches exactly at
	// the true placement, whichever voxels are sampled.
	const double kSamples = 65536.0;
	typename Registration::MetricSamplingPercentageArrayType percentages(count);
	bool sampled = false;
	for (unsigned level = 0; level < count; ++level)
	{
		double voxels = 1.0;
		for (unsigned a = 0; a < 3; ++a)
			voxels *= std::max<itk::SizeValueType>(1, fixed->GetLargestPossibleRegion().GetSize()[a] / levels[level][a]);
		percentages[level] = std::min(1.0, kSamples / voxels);
		sampled = sampled || percentages[level] < 1.0;
	}
	if (sampled)
	{
		registration->SetMetricSamplingStrategy(Registration::MetricSamplingStrategyEnum::REGULAR);
		registration->SetMetricSamplingPercentagePerLevel(percentages);
		registration->MetricSamplingReinitializeSeed(121213);
	}
	registration->SetSmoothingSigmasAreSpecifiedInPhysicalUnits(true);
	registration->Update();
	out = matrixOf(*transform);
	// The metric at the result, on the finest level; the largest double when no fixed voxel
	// reached the moving image.
	return metric->GetValue();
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
		Image::Pointer f = toImage(fixed);
		Image::Pointer m = toImage(moving);
		if (labelMap(fixed) && labelMap(moving))
		{
			f = smoothedLabels(f);
			m = smoothedLabels(m);
		}
		const auto overlapping = [&error](double value) {
			if (std::isfinite(value) && value < std::numeric_limits<double>::max())
				return true;
			error = "the images do not overlap";
			return false;
		};
		// The search starts from the best placement by the metric of: as placed; with the centres of
		// mass matched; and with the axes of the images' second moments matched as well, for each
		// choice of their signs, which brings any turn, up to a half turn, within the search's reach.
		// Of placements that match alike (a flip of a symmetric shape's axes), the first in that
		// order is taken. Rotation and scale act about the fixed centre of mass (the fixed image's
		// middle without one).
		const auto size = f->GetLargestPossibleRegion().GetSize();
		itk::ContinuousIndex<double, 3> middle;
		for (unsigned a = 0; a < 3; ++a)
			middle[a] = 0.5 * (static_cast<double>(size[a]) - 1.0);
		Image::PointType mid;
		f->TransformContinuousIndexToPhysicalPoint(middle, mid);
		std::array<double, 3> centre{mid[0], mid[1], mid[2]};
		const Matrix3 identity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
		std::array<double, 16> start = rigidAbout(identity, centre, centre);
		const Moments mf = moments(f);
		const Moments mm = moments(m);
		if (mf.valid && mm.valid)
		{
			centre = mf.centre;
			std::vector<std::array<double, 16>> candidates{start, rigidAbout(identity, mf.centre, mm.centre)};
			for (const Matrix3& turn : axesTurns(mf, mm))
				candidates.push_back(rigidAbout(turn, mf.centre, mm.centre));
			std::vector<double> values;
			for (const std::array<double, 16>& candidate : candidates)
				values.push_back(metricAt(f, m, candidate, centre));
			// Correlation runs from -1 (a match) to 1: within a thousandth of the best is alike.
			const double best = *std::min_element(values.begin(), values.end());
			for (std::size_t i = 0; i < candidates.size(); ++i)
				if (values[i] <= best + 1e-3)
				{
					start = candidates[i];
					break;
				}
		}
		const std::array<double, 16> initial = start;
		double value = run<itk::Similarity3DTransform<double>>(f, m, centre, start, false, transform);
		if (!overlapping(value))
			return false;
		// Correlation cannot tell content from content squeezed into a near-constant patch: a
		// result that shrinks or stretches by more than a factor of two is such a collapse, and
		// the start stands instead.
		if (!plausible(transform))
			transform = initial;
		if (!affine)
			return true;
		// The affine search starts from the similarity, which its few well-constrained parameters
		// find reliably, on the finest level, and is kept only where it matches the images better.
		const std::array<double, 16> similarity = transform;
		const double affineValue = run<itk::AffineTransform<double, 3>>(f, m, centre, similarity, true, transform);
		if (!(affineValue < value) || !plausible(transform))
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
