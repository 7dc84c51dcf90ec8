#include "host/core/AlgorithmFactory.h"

#include "host/core/Log.h"
#include "host/core/String.h"

namespace Talvenor {

bool AlgorithmFactory::Descriptor::isIo() const
{
	return flags.testFlag(Io) || guiName == "IO" || String::startsWith(guiName, "IO;");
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
