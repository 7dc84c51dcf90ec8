#include "host/core/AlgorithmFactory.h"

#include "host/core/Log.h"
#include "host/core/String.h"

#include <typeinfo>

namespace Talvenor {

bool AlgorithmFactory::Descriptor::isIo() const
{
	return flags.testFlag(Io) || guiName == "IO" || String::startsWith(guiName, "IO;");
}

std::string AlgorithmFactory::AcceptedInputs::text() const
{
	if (inputs.empty())
		return "nothing";
	std::string text;
	for (const AcceptedInput& input : inputs)
		text += (text.empty() ? "" : ", ") + input.kind + (input.role.empty() ? "" : " (" + input.role + ")");
	return text;
}

namespace {

bool sameKind(const Data& given, const Data& placeholder)
{
	return typeid(given) == typeid(placeholder) && (placeholder.modality() == Data::NoModality || placeholder.modality() == given.modality());
}

}

int AlgorithmFactory::matchAcceptedInputs(const Descriptor& descriptor, const DataList& data)
{
	for (std::size_t i = 0; i < descriptor.accepted.size(); ++i)
	{
		const AcceptedInputs& accepted = descriptor.accepted[i];
		if (!accepted.example || static_cast<int>(accepted.inputs.size()) != data.size())
			continue;
		const OwningDataList example = accepted.example();
		const DataList placeholders = example.dataList();
		bool match = placeholders.size() == data.size();
		for (int j = 0; match && j < data.size(); ++j)
			match = data[j] && sameKind(*data[j], *placeholders[j]);
		if (match)
			return static_cast<int>(i);
	}
	return -1;
}

std::string AlgorithmFactory::inputKind(const Descriptor& descriptor, const Data& data)
{
	std::string word;
	for (const AcceptedInputs& accepted : descriptor.accepted)
	{
		if (!accepted.example)
			continue;
		const OwningDataList example = accepted.example();
		const DataList placeholders = example.dataList();
		for (int j = 0; j < placeholders.size() && j < static_cast<int>(accepted.inputs.size()); ++j)
			if (sameKind(data, *placeholders[j]))
			{
				if (placeholders[j]->modality() != Data::NoModality)
					return accepted.inputs[static_cast<std::size_t>(j)].kind;
				if (word.empty())
					word = accepted.inputs[static_cast<std::size_t>(j)].kind;
			}
	}
	if (!word.empty())
		return word;
	switch (data.kind())
	{
	case Data::KindImage:
	case Data::KindVolume:
		return data.modality() == Data::LabelMap ? "label map" : data.modality() == Data::Xray ? "X-ray image set" : "image set";
	case Data::KindMesh:
		return "mesh";
	case Data::KindPointCloud:
		return "point cloud";
	case Data::KindGraph:
		return "graph";
	case Data::KindTree:
		return "tree";
	case Data::KindGroup:
		return "group";
	default:
		return "data";
	}
}

AlgorithmFactory::AlgorithmFactory(std::string name, bool preferred)
	: FactoryBase(std::move(name), preferred)
{
}

AlgorithmFactory::~AlgorithmFactory() = default;

bool AlgorithmFactory::registerDescriptor(Descriptor descriptor)
{
	if (descriptor.id.empty() || !descriptor.create)
	{
		Log::error("AlgorithmFactory", "Cannot register an algorithm without id or creator");
		return false;
	}
	for (const Descriptor& existing : m_descriptors)
		if (existing.id == descriptor.id)
		{
			Log::warning("AlgorithmFactory", "Algorithm already registered: " + descriptor.id);
			return false;
		}
	m_descriptors.push_back(std::move(descriptor));
	return true;
}

bool AlgorithmFactory::describeInputs(const std::string& id, std::vector<AcceptedInputs> accepted)
{
	for (Descriptor& descriptor : m_descriptors)
		if (descriptor.id == id || (!name().empty() && descriptor.id == name() + "." + id))
		{
			descriptor.accepted = std::move(accepted);
			return true;
		}
	Log::error("AlgorithmFactory", "Cannot describe the inputs of an unknown algorithm: " + id);
	return false;
}

std::unique_ptr<Algorithm> AlgorithmFactory::instantiateAlgorithm(const std::string& id, const DataList& data) const
{
	const Descriptor* descriptor = algorithmDescriptor(id);
	if (!descriptor || !descriptor->create)
		return nullptr;
	return descriptor->create(data);
}

std::unique_ptr<IoAlgorithm> AlgorithmFactory::instantiateIoAlgorithm(const std::string& id, const DataList& data) const
{
	const Descriptor* descriptor = algorithmDescriptor(id);
	if (!descriptor || !descriptor->isIo() || !descriptor->create)
		return nullptr;
	std::unique_ptr<Algorithm> algorithm = descriptor->create(data);
	if (auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get()))
	{
		algorithm.release();
		return std::unique_ptr<IoAlgorithm>(io);
	}
	return nullptr;
}

std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::compatibleDescriptors(const DataList& data) const
{
	std::vector<const Descriptor*> result;
	for (const Descriptor& descriptor : m_descriptors)
		if (descriptor.test && descriptor.test(data))
			result.push_back(&descriptor);
	return result;
}

std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::compatibleIoDescriptors(const DataList& data) const
{
	std::vector<const Descriptor*> result;
	for (const Descriptor& descriptor : m_descriptors)
		if (descriptor.isIo() && descriptor.test && descriptor.test(data))
			result.push_back(&descriptor);
	return result;
}

std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::compatibleIoDescriptors(const Filesystem::Path& path) const
{
	std::vector<const Descriptor*> result;
	for (const Descriptor& descriptor : m_descriptors)
	{
		if (!descriptor.isIo() || !descriptor.create)
			continue;
		std::unique_ptr<Algorithm> algorithm = descriptor.create(DataList());
		const auto* io = dynamic_cast<const IoAlgorithm*>(algorithm.get());
		if (io && io->ioMode() == IoAlgorithm::Read && io->canLoad(path))
			result.push_back(&descriptor);
	}
	return result;
}

const AlgorithmFactory::Descriptor* AlgorithmFactory::algorithmDescriptor(const std::string& id, bool matchGuiName) const
{
	for (const Descriptor& descriptor : m_descriptors)
		if (descriptor.id == id)
			return &descriptor;
	if (!name().empty())
	{
		const std::string full = name() + "." + id;
		for (const Descriptor& descriptor : m_descriptors)
			if (descriptor.id == full)
				return &descriptor;
	}
	if (matchGuiName)
		for (const Descriptor& descriptor : m_descriptors)
			if (descriptor.guiName == id)
				return &descriptor;
	return nullptr;
}

const std::vector<AlgorithmFactory::Descriptor>& AlgorithmFactory::algorithmDescriptors() const
{
	return m_descriptors;
}

std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::ioAlgorithmDescriptors() const
{
	std::vector<const Descriptor*> result;
	for (const Descriptor& descriptor : m_descriptors)
		if (descriptor.isIo())
			result.push_back(&descriptor);
	return result;
}

bool AlgorithmFactory::addAlgorithmFactoryToFront() const
{
	return preferred();
}

std::string AlgorithmFactory::idForType(std::type_index type) const
{
	auto it = m_typeMap.find(type);
	return it == m_typeMap.end() ? std::string() : it->second;
}

}
