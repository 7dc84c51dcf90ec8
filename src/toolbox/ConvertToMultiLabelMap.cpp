/*
 * Turns the meshes of anatomical structures into 8-bit label images, one for each reference image.
 * compute() first settles which value each label name gets, from a given table or by numbering the
 * structure identifiers, then rasterises mesh after mesh and paints each with the value its name
 * maps to. Painting takes a direct loop over CPU memory when the rasterised mask lines up with the
 * label grid, and a resampling image formula otherwise. The result stays local until the last mesh
 * is painted, so a failed run leaves nothing for takeOutput().
 */
#include "toolbox/ConvertToMultiLabelMap.h"

#include "collections/ASCSet.h"
#include "collections/AnatomicalStructureCollection.h"
#include "image_math/ImageMath.h"
#include "model/AnatomicalStructure.h"
#include "toolbox/FormulaTrees.h"

#include "host/core/DataComponentList.h"
#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/String.h"
#include "host/geometry/Mesh.h"
#include "host/gl/Context.h"
#include "host/gl/GlImage.h"
#include "host/image/LabelDataComponent.h"
#include "host/image/SharedImageSet.h"
#include "host/processing/MeshToLabelMapAlgorithm.h"

#include <fmt/format.h>

namespace Talvenor::AnatomicalStructureProcessing {

namespace {

// Values an unsigned 8-bit label image can hold besides Background.
constexpr int maxLabel = 255;

std::vector<std::string> splitLabelName(const std::string& name)
{
	return String::split(name, "/", false);
}

void logEmpty(int level, const std::string& message)
{
	Log::log(level, "", message);
}

// paintAlignedMask() works on stored bytes: they equal the pixel values only with shift 0 and
// scale 1, and its index arithmetic counts one byte per voxel, hence one channel.
bool isPlainByteImage(const ImageDescriptor& d)
{
	return d.pixelType == PixelUByte && d.channels == 1 && d.shift == 0.0 && d.scale == 1.0;
}

// label = select(resample(mask) > 0.5, value, label) where the mask's voxels are the label
// image's own, shifted by whole voxels, as the rasteriser crops them: the resampling is then an
// index shift, and the label image changes only inside the mask's box. Beyond the box the
// resampling reads the box's outer voxels (clamped to the edge), so this holds only when those
// are 0 wherever the box does not end at the label grid's own edge. False, with the label image
// untouched, when the images are not such a pair.
bool paintAlignedMask(SharedImage& label, const SharedImage& mask, std::uint8_t value)
{
	const ImageDescriptorWorld l = label.descriptorWorld(), m = mask.descriptorWorld();
	if (!isPlainByteImage(l) || !isPlainByteImage(m))
		return false;
	// Maps mask voxel indices to label voxel indices. For a crop that starts at label voxel (10,
	// 4, 0) this is the identity with (10, 4, 0) as its last column.
	const Eigen::Matrix4d toLabel = l.worldToPixelMatrix() * m.pixelToWorldMatrix();
	const Eigen::Vector3d shift = toLabel.topRightCorner<3, 1>();
	const Eigen::Vector3d whole = shift.array().round();
	// The tolerances absorb the rounding of the matrix product only. A rotation, another spacing
	// or a shift such as 10.5 needs real resampling and is left to the caller's general route.
	if ((toLabel.topLeftCorner<3, 3>() - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() > 1e-9 || (shift - whole).cwiseAbs().maxCoeff() > 1e-6)
		return false;
	const Eigen::Vector3i first = whole.cast<int>(), size = m.dimensions(), labelSize = l.dimensions();
	// The copy loop below has no bounds checks of its own, so the whole box must lie inside the
	// label grid.
	if ((first.array() < 0).any() || ((first + size).array() > labelSize.array()).any())
		return false;
	const auto maskMem = mask.sharedMem();
	if (!maskMem)
		return false;
	const auto* inside = static_cast<const std::uint8_t*>(maskMem->data());
	// x runs fastest, then y, then z. Widening z to 64 bits first keeps the offset of a large
	// volume from overflowing int.
	const auto at = [&](int x, int y, int z) { return inside[(static_cast<std::int64_t>(z) * size.y() + y) * size.x() + x]; };
	for (int a = 0; a < 3; ++a)
	{
		// A face needs checking only where label voxels lie beyond it. With 100 label voxels along
		// an axis, a box of 20 starting at 10 ends at 30, so both faces count; a box of 100
		// starting at 0 has none to check.
		const bool lowFace = first[a] > 0, highFace = first[a] + size[a] < labelSize[a];
		if (!lowFace && !highFace)
			continue;
		const int b = (a + 1) % 3, c = (a + 2) % 3;
		for (int j = 0; j < size[b]; ++j)
			for (int k = 0; k < size[c]; ++k)
			{
				Eigen::Vector3i p;
				p[b] = j, p[c] = k;
				p[a] = 0;
				if (lowFace && at(p.x(), p.y(), p.z()))
					return false;
				p[a] = size[a] - 1;
				if (highFace && at(p.x(), p.y(), p.z()))
					return false;
			}
	}
	// Fetched after all geometric checks, since nothing may be written before the pair is known to
	// qualify.
	const auto labelMem = label.sharedMem();
	if (!labelMem)
		return false;
	auto* labels = static_cast<std::uint8_t*>(labelMem->data());
	for (int z = 0; z < size.z(); ++z)
		for (int y = 0; y < size.y(); ++y)
		{
			const std::uint8_t* from = inside + (static_cast<std::int64_t>(z) * size.y() + y) * size.x();
			std::uint8_t* to = labels + (static_cast<std::int64_t>(first.z() + z) * labelSize.y() + first.y() + y) * labelSize.x() + first.x();
			// Mask bytes are whole numbers, so nonzero is the same test as above 0.5. Where the
			// mask is 0, the label painted by an earlier mesh stays.
			for (int x = 0; x < size.x(); ++x)
				to[x] = from[x] ? value : to[x];
		}
	label.setDirtyMem();
	return true;
}

}

ConvertToMultiLabelMap::ConvertToMultiLabelMap(const SharedImageSet& reference, const AnatomicalStructureCollection& collection,
											   const LabelDataComponent* labels)
	: m_collection(&collection)
	, m_reference(&reference)
	, m_labels(labels ? labels : collection.components().get<LabelDataComponent>())
{
	// The table may be a component of the collection and die with it, so both pointers are dropped
	// together. A table passed in by the caller is not watched here and has to outlive compute().
	collection.signalDataDeleted.connect(&m_inputGuard, [this](const Data*) {
		m_collection = nullptr;
		m_labels = nullptr;
	});
	reference.signalDataDeleted.connect(&m_inputGuard, [this](const Data*) { m_reference = nullptr; });
}

ConvertToMultiLabelMap::ConvertToMultiLabelMap(const SharedImageSet& reference, const ASCSet& set, const LabelDataComponent* labels)
	: m_set(&set)
	, m_reference(&reference)
	, m_labels(labels)
{
	// The first collection's table then serves every frame, so one name has the same value in all
	// label images.
	if (!m_labels && set.size() > 0 && set.get(0))
		m_labels = set.get(0)->components().get<LabelDataComponent>();
	set.signalDataDeleted.connect(&m_inputGuard, [this](const Data*) {
		m_set = nullptr;
		m_labels = nullptr;
	});
	reference.signalDataDeleted.connect(&m_inputGuard, [this](const Data*) { m_reference = nullptr; });
}

ConvertToMultiLabelMap::~ConvertToMultiLabelMap() = default;

bool ConvertToMultiLabelMap::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() != 2)
		return false;
	auto* reference = dynamic_cast<SharedImageSet*>(data.getImage(0, 0));
	const AnatomicalStructureCollection* collection = nullptr;
	const ASCSet* set = nullptr;
	for (Data* item : data)
	{
		if (!collection)
			collection = dynamic_cast<const AnatomicalStructureCollection*>(item);
		if (!set)
			set = dynamic_cast<const ASCSet*>(item);
	}
	if (!reference || (!set && !collection))
		return false;
	// With a null out the call only answers whether the data fit.
	if (out)
	{
		if (collection)
			*out = new ConvertToMultiLabelMap(*reference, *collection);
		else
			*out = new ConvertToMultiLabelMap(*reference, *set);
	}
	return true;
}

// A single collection serves every reference image, while a set supplies one per index. compute()
// has checked the set's size and entries before this result is dereferenced.
const AnatomicalStructureCollection* ConvertToMultiLabelMap::collectionFor(int image) const
{
	return m_set ? m_set->get(image) : m_collection;
}

bool ConvertToMultiLabelMap::buildNamesFromTable(LabelDataComponent& output, std::map<std::string, int>& names) const
{
	for (const auto& [value, config] : *m_labels)
	{
		// Painting casts the value to 8 bits, so 256 would silently become 0, the background.
		if (value < 0 || value > maxLabel)
		{
			logEmpty(Log::Error, fmt::format("Label value {} of '{}' does not fit an 8-bit label map", value, config.name));
			return false;
		}
		output.setLabelConfig(value, config);
		if (names.count(config.name))
		{
			logEmpty(Log::Error, "Inconsistent LabelDataComponent: duplicate label name '" + config.name + "'.");
			return false;
		}
		names[config.name] = value;
	}
	// A second pass is needed because names must be complete: "Liver/left" may come before "Liver"
	// in the table. Having both is refused, as the mesh "left" of "Liver" would match two labels.
	for (const auto& [value, config] : *m_labels)
	{
		const auto parts = splitLabelName(config.name);
		if (parts.size() > 1 && names.count(parts.front()))
		{
			logEmpty(Log::Error, "Inconsistent LabelDataComponent: label name '" + config.name + "' conflicts with existing label '" + parts.front() + "'.");
			return false;
		}
	}
	return true;
}

bool ConvertToMultiLabelMap::generateNames(LabelDataComponent& output, std::map<std::string, int>& names) const
{
	// Copied before the loop overwrites entries of output, so that the warning below compares with
	// the labels output held on entry.
	std::map<std::string, int> referenceLabels;
	for (const auto& [value, config] : output)
		referenceLabels.emplace(config.name, value);
	LabelDataComponent::LabelConfig background;
	background.name = "Background";
	background.color = Eigen::Vector4d::Zero();
	output.setLabelConfig(0, background);

	// A set may hold more collections than there are reference images; the surplus is never
	// painted and gets no labels.
	const int collections = m_set ? m_reference->size() : 1;
	int j = 0;
	for (int c = 0; c < collections; ++c)
	{
		const AnatomicalStructureCollection* collection = collectionFor(c);
		for (const AnatomicalStructure* structure : collection->anatomicalStructures())
		{
			const std::string id = structure->identifier();
			// An identifier seen before, in this or an earlier frame, keeps its first value.
			if (names.count(id))
				continue;
			++j;
			if (j > maxLabel)
				continue;  // counted below, so that the message names the whole number
			names[id] = j;
			LabelDataComponent::LabelConfig config;
			const LabelDataComponent::LabelConfig* existing = output.labelConfig(j);
			config.color = existing ? existing->color : LabelDataComponent::defaultLabelConfig(j % 256).color;
			if (structure->meshes().size() > 0)
			{
				const Mesh* first = structure->meshes().begin()->second.value().get();
				if (first && first->numberOfVertices() > 0)
				{
					const Eigen::Vector4f colour = first->vertexColor(0);
					// Any positive component counts, the fourth included: (0, 0, 0, 1) replaces
					// the colour chosen above, while four zeros leave it.
					if ((colour.array() > 0.0f).any())
						config.color = colour.cast<double>();
				}
			}
			config.name = id;
			output.setLabelConfig(j, config);
			auto known = referenceLabels.find(id);
			// This only warns, and the generated value stands: if the reference calls "Liver" 5
			// but it comes first here, it is painted as 1.
			if (known != referenceLabels.end() && known->second != j)
				Log::log(Log::Warning, "ConvertToMultiLabelMap",
						 fmt::format("Auto-generated label value {} for {} conflicts with value from reference image LabelDataComponent ({})", j, id, known->second));
		}
	}
	if (j > maxLabel)
	{
		logEmpty(Log::Error, fmt::format("The collections need {} labels, but an 8-bit label map holds at most {}", j, maxLabel));
		return false;
	}
	return true;
}

void ConvertToMultiLabelMap::compute()
{
	m_output.reset();
	// Set up front so that each early return below reports failure; only the last line of the
	// method turns it into Success.
	setStatus(Error);
	if (!m_reference || (!m_collection && !m_set))
	{
		logEmpty(Log::Error, "The input of the label map conversion was deleted");
		return;
	}
	if (m_reference->empty())
	{
		logEmpty(Log::Error, "The reference image set holds no images");
		return;
	}
	if (m_set)
	{
		if (m_set->size() < m_reference->size())
		{
			logEmpty(Log::Error, fmt::format("The set holds {} collections for {} reference images", m_set->size(), m_reference->size()));
			return;
		}
		for (int c = 0; c < m_reference->size(); ++c)
			if (!m_set->get(c))
			{
				logEmpty(Log::Error, fmt::format("Collection {} of the set is missing", c));
				return;
			}
	}

	auto output = m_reference->clone(SharedImageSet::CloneWithoutImages);
	LabelDataComponent& table = output->components().getOrCreate<LabelDataComponent>();
	std::map<std::string, int> names;
	if (!(m_labels ? buildNamesFromTable(table, names) : generateNames(table, names)))
		return;

	output->setModality(Data::LabelMap);
	for (int i = 0; i < m_reference->size(); ++i)
	{
		const SharedImage* reference = m_reference->get(i);
		if (!reference || !reference->descriptor().isValid())
		{
			logEmpty(Log::Error, fmt::format("Reference image {} has no valid grid", i));
			return;
		}
		ImageDescriptor descriptor(PixelUByte, reference->descriptor().dimensions(), 1);
		descriptor.setSpacing(reference->descriptor().spacing, reference->descriptor().isMetric);
		auto label = std::make_shared<SharedImage>(GlImage(descriptor, 0));
		if (!label->hasMem() && !label->hasGl())
		{
			logEmpty(Log::Error, fmt::format("Label image {} could not be allocated", i));
			return;
		}
		label->setMatrixToWorld(reference->matrixToWorld());
		// The set shares ownership of the image, so the painting that follows shows up in the
		// output.
		output->add(label);

		// The label image itself is the rasterisation grid, so resampling maps grid to grid.
		SharedImageSet grid(label);
		const ImageMath::ImageArray target(*label);
		for (const AnatomicalStructure* structure : collectionFor(i)->anatomicalStructures())
		{
			const std::string id = structure->identifier();
			for (const auto& [key, entry] : structure->meshes())
			{
				const Mesh* mesh = entry.value().get();
				if (!mesh)
					continue;
				// 0 is a valid table value, so -1 marks a mesh without a label. The mesh "left" of
				// "Liver" matches "Liver" or "Liver/left" but not "Liver/right"; without a match
				// it is skipped and the run goes on.
				int value = -1;
				for (const auto& [name, v] : names)
				{
					const auto parts = splitLabelName(name);
					if ((parts.size() == 1 && parts[0] == id) || (parts.size() >= 2 && parts[0] == id && parts[1] == key))
					{
						value = v;
						break;
					}
				}
				if (value < 0)
				{
					logEmpty(Log::Note, "Skipping mesh " + id + "/" + key + " as it is not in the label data component.");
					continue;
				}
				MeshToLabelMapAlgorithm rasteriser(mesh, &grid);
				rasteriser.p_cropToMesh = true;
				rasteriser.compute();
				auto rasterised = rasteriser.takeOutput().extractFirst<SharedImageSet>();
				if (!rasterised || !rasterised->get(-1))
				{
					logEmpty(Log::Error, "Failed to extract mesh");
					return;
				}
				const SharedImage& inside = *rasterised->get(-1);
				// A label image on the GPU is painted there; one in CPU memory only where the mesh is.
				const bool onGpu = label->glIsCurrent() && GL::Context::current() && ImageMath::internal::gpuEvaluationEnabled();
				// A refusal leaves the label image unchanged, so the general route below can paint
				// the same mesh from the start.
				if (!onGpu && paintAlignedMask(*label, inside, static_cast<std::uint8_t>(value)))
					continue;
				const auto node = ImageMath::resample(ImageMath::ConstImageArray(inside), {inside.descriptorWorld()}, {label->descriptorWorld()});
				if (!ImageMath::assign(target, AnatomyPluginUtils::Trees::paintLabel(target, node, static_cast<float>(value))))
				{
					logEmpty(Log::Error, "Failed to paint mesh " + id + "/" + key + " into the label map");
					return;
				}
			}
		}
	}
	m_output = std::move(output);
	setStatus(Success);
}

OwningDataList ConvertToMultiLabelMap::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}

// FormulaTrees.h declares this family extern; the empty first argument here makes this unit the
// one that instantiates its kernels.
TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(, ::Talvenor::AnatomyPluginUtils::Trees::PaintLabel);
