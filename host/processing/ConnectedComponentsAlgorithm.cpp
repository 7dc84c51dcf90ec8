/*
 * Thresholds channel 0 of a single image, has ITK label the connected groups of foreground voxels,
 * renumbers them by size and writes the largest ones into a byte mask. compute() first drops the
 * earlier result and sets Error, so each early return leaves a failed status and no output;
 * Success comes only once m_output is filled. takeOutput() moves that result out, so a second call
 * returns an empty list until compute() has succeeded again.
 */
#include "host/processing/ConnectedComponentsAlgorithm.h"

#include "host/core/Log.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"

#include <itkConnectedComponentImageFilter.h>
#include <itkImage.h>
#include <itkRelabelComponentImageFilter.h>

#include <new>

namespace Talvenor {

namespace {

const char* const kConnectedComponentsAlgorithmCategory = "Processing.ConnectedComponents";

}

ConnectedComponentsAlgorithm::ConnectedComponentsAlgorithm(const SharedImageSet* images)
	: m_images(images)
{
}

ConnectedComponentsAlgorithm::~ConnectedComponentsAlgorithm() = default;

void ConnectedComponentsAlgorithm::compute()
{
	m_output.reset();
	setStatus(Error);
	if (!m_images || m_images->size() != 1)
	{
		Log::error(kConnectedComponentsAlgorithmCategory, "Connected components need exactly one image");
		return;
	}
	if (numberOfComponents < 1)
	{
		Log::error(kConnectedComponentsAlgorithmCategory, "At least one component must be kept");
		return;
	}
	const SharedImage& image = *m_images->get(0);
	const auto mem = image.sharedMem();
	if (!mem)
	{
		Log::error(kConnectedComponentsAlgorithmCategory, "The image has no memory");
		return;
	}
	const ImageDescriptor& d = mem->descriptor();
	try
	{
		using Foreground = itk::Image<std::uint8_t, 3>;
		using Labels = itk::Image<std::uint32_t, 3>;
		auto foreground = Foreground::New();
		Foreground::SizeType size;
		size[0] = static_cast<itk::SizeValueType>(d.width);
		size[1] = static_cast<itk::SizeValueType>(d.height);
		// A slice count below 1 counts as one slice, because a zero size along any axis would give
		// the ITK image no voxels.
		size[2] = static_cast<itk::SizeValueType>(std::max(d.slices, 1));
		Foreground::RegionType region;
		region.SetSize(size);
		foreground->SetRegions(region);
		foreground->Allocate();
		std::uint8_t* inside = foreground->GetBufferPointer();
		const std::int64_t n = d.numberOfPixels();
		// i counts pixels while element() counts stored values, hence the factor: with 3 channels,
		// pixel 2 reads element 6. A value equal to the threshold, or NaN, becomes background.
		for (std::int64_t i = 0; i < n; ++i)
			inside[i] = d.storedToValue(mem->element(i * d.channels)) > static_cast<double>(threshold) ? 1 : 0;

		auto components = itk::ConnectedComponentImageFilter<Foreground, Labels>::New();
		components->SetInput(foreground);
		components->SetFullyConnected(fullyConnected);
		components->SetBackgroundValue(0);
		auto relabel = itk::RelabelComponentImageFilter<Labels, Labels>::New();
		relabel->SetInput(components->GetOutput());
		// Updating the last filter also runs the labelling filter it takes its input from.
		relabel->Update();

		ImageDescriptor descriptor(PixelUByte, d.width, d.height, d.slices, 1);
		descriptor.setSpacing(d.spacing, d.isMetric);
		std::shared_ptr<MemImage> mask = MemImage::create(descriptor);
		if (!mask)
		{
			Log::error(kConnectedComponentsAlgorithmCategory, "The component mask could not be allocated");
			return;
		}
		std::uint8_t* out = static_cast<TypedImage<std::uint8_t>*>(mask.get())->pointer();
		const std::uint32_t* labels = relabel->GetOutput()->GetBufferPointer();
		// The earlier check for at least 1 matters here: a negative count would turn into a huge
		// unsigned one and keep everything.
		const auto kept = static_cast<std::uint32_t>(numberOfComponents);
		// Label 0 is background and 1 is the largest component. With kept = 2, labels 1 and 2 give
		// 1 while 0 and 3 give 0; a count above the number of components keeps them all.
		for (std::int64_t i = 0; i < n; ++i)
			out[i] = labels[i] != 0 && labels[i] <= kept ? 1 : 0;
		auto result = std::make_shared<SharedImage>(std::move(mask));
		result->setMatrixToWorld(image.matrixToWorld());
		auto output = std::make_unique<SharedImageSet>(std::move(result));
		output->setName(m_images->name());
		m_output = std::move(output);
	}
	catch (const std::bad_alloc&)
	{
		Log::error(kConnectedComponentsAlgorithmCategory, "Not enough memory for the connected components");
		return;
	}
	catch (const itk::ExceptionObject& e)
	{
		Log::error(kConnectedComponentsAlgorithmCategory, std::string("The connected components failed: ") + e.GetDescription());
		return;
	}
	setStatus(Success);
}

OwningDataList ConnectedComponentsAlgorithm::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}
