/*
 * Keeps a list of algorithm descriptors, finds the ones that suit given data, a path or an id, and
 * creates algorithms through the descriptor's creator. Data is judged in two independent ways: the
 * descriptor's test decides what is listed as compatible, while the accepted combinations are
 * compared with placeholder objects made by their example() to match, place and name inputs. A
 * descriptor has to be registered before its inputs can be described. Lookups return pointers into
 * the list, which hold only until the next registration.
 */
#include "host/core/AlgorithmFactory.h"

#include "host/core/Log.h"
#include "host/core/String.h"

#include <algorithm>
#include <map>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace Talvenor {

bool AlgorithmFactory::Descriptor::isIo() const
{
	// The GUI name counts as well as the flag: "IO" and "IO;Mesh" are file algorithms, "IOMesh" is
	// not.
	return flags.testFlag(Io) || guiName == "IO" || String::startsWith(guiName, "IO;");
}

const AlgorithmFactory::AcceptedInput& AlgorithmFactory::AcceptedInputs::at(std::size_t position) const
{
	// With two inputs of which the last repeats, position 5 answers input 1. The list must not be
	// empty, and without repetition the position must lie within it.
	return inputs[lastRepeats ? std::min(position, inputs.size() - 1) : position];
}

std::string AlgorithmFactory::AcceptedInputs::text() const
{
	if (inputs.empty())
		return "nothing";
	std::string text;
	// Kind "mesh" with role "model" followed by a plain "image set" gives "mesh (model), image
	// set".
	for (const AcceptedInput& input : inputs)
		text += (text.empty() ? "" : ", ") + input.kind + (input.role.empty() ? "" : " (" + input.role + ")");
	return lastRepeats ? text + ", ..." : text;
}

namespace {

bool sameKind(const Data& given, const Data& placeholder)
{
	// The exact dynamic types are compared, so an object of a derived class does not fit a
	// placeholder of its base. A placeholder without modality takes any modality.
	return typeid(given) == typeid(placeholder) && (placeholder.modality() == Data::NoModality || placeholder.modality() == given.modality());
}

// Whether the given data can take the place of that placeholder, the input it stands for (may be
// null) agreeing where it has its own test.
bool fitsPlace(const Data& given, const Data& placeholder, const AlgorithmFactory::AcceptedInput* input)
{
	// The input's own test runs last, so it is asked only about data of the placeholder's type.
	return sameKind(given, placeholder) && (!input || !input->takes || input->takes(given));
}

// A place of an accepted combination: the placeholder and the input it stands for (may be null).
using Place = std::pair<const Data*, const AlgorithmFactory::AcceptedInput*>;

// Whether the combination takes that many inputs.
bool takesCount(const AlgorithmFactory::AcceptedInputs& accepted, int count)
{
	// Two listed inputs with the last repeating take 2, 3 or more, but not 1. An empty list takes
	// only a count of 0.
	const int listed = static_cast<int>(accepted.inputs.size());
	return count == listed || (accepted.lastRepeats && listed > 0 && count > listed);
}

// Whether each of the data can be given a placeholder of its kind of its own. Data of different
// types may come in any order, but an algorithm tells data of one type apart by their order (the
// first collection is the one fitted, the second the model), so those take their places in the
// order given. Only data of one type compete for a place, and each type's earliest free place that
// fits leaves the most room for the rest.
bool assignsEach(const DataList& data, const std::vector<Place>& slots)
{
	// Each type has its own cursor over the places. For places mesh, image, mesh and data mesh,
	// mesh, image, the meshes take places 0 and 2 and the image takes 1. Cursors of different
	// types cannot claim the same place, since a place fits one exact type.
	std::map<std::type_index, std::size_t> nextOfType;
	for (int i = 0; i < data.size(); ++i)
	{
		if (!data[i])
			return false;
		const Data& item = *data[i];
		std::size_t& next = nextOfType[std::type_index(typeid(item))];
		while (next < slots.size() && !fitsPlace(item, *slots[next].first, slots[next].second))
			++next;
		if (next == slots.size())
			return false;
		++next;
	}
	return true;
}

}

// Answers the index of the first combination that the data fits position by position, or -1.
// Unlike placesEveryInput, the order counts across types too, and the number of data must be
// right.
int AlgorithmFactory::matchAcceptedInputs(const Descriptor& descriptor, const DataList& data)
{
	for (std::size_t i = 0; i < descriptor.accepted.size(); ++i)
	{
		const AcceptedInputs& accepted = descriptor.accepted[i];
		if (!accepted.example || !takesCount(accepted, data.size()))
			continue;
		// The example has to stay alive as long as the list of placeholders, which points to its
		// objects.
		const OwningDataList example = accepted.example();
		const DataList placeholders = example.dataList();
		// An example that disagrees with the listed inputs in number cannot match, which also
		// keeps the index into the inputs within range below.
		bool match = placeholders.size() == static_cast<int>(accepted.inputs.size());
		for (int j = 0; match && j < data.size(); ++j)
		{
			// Data beyond the last place is held against that place again: four data on two places
			// use 0, 1, 1, 1.
			const int place = std::min(j, placeholders.size() - 1);
			match = data[j] && fitsPlace(*data[j], *placeholders[place], &accepted.inputs[static_cast<std::size_t>(place)]);
		}
		if (match)
			return static_cast<int>(i);
	}
	return -1;
}

// Fewer data than places is enough here, so a selection that is still incomplete passes. Without
// any example there is nothing to judge by and the answer is true.
bool AlgorithmFactory::placesEveryInput(const Descriptor& descriptor, const DataList& data)
{
	bool described = false;
	for (const AcceptedInputs& accepted : descriptor.accepted)
	{
		if (!accepted.example)
			continue;
		described = true;
		const OwningDataList example = accepted.example();
		const DataList placeholders = example.dataList();
		std::vector<Place> slots;
		for (int j = 0; j < placeholders.size(); ++j)
			slots.emplace_back(placeholders[j], j < static_cast<int>(accepted.inputs.size()) ? &accepted.inputs[static_cast<std::size_t>(j)] : nullptr);
		// The last place is copied until there are as many places as data, so each repeated input
		// gets one of its own.
		if (accepted.lastRepeats && !slots.empty())
			while (static_cast<int>(slots.size()) < data.size())
				slots.push_back(slots.back());
		if (static_cast<int>(slots.size()) >= data.size() && assignsEach(data, slots))
			return true;
	}
	return !described;
}

std::string AlgorithmFactory::inputKind(const Descriptor& descriptor, const Data& data)
{
	// Holds the first general match while the search goes on, because a closer one in a later
	// combination still wins over it.
	std::string word;
	for (const AcceptedInputs& accepted : descriptor.accepted)
	{
		if (!accepted.example)
			continue;
		const OwningDataList example = accepted.example();
		const DataList placeholders = example.dataList();
		for (int j = 0; j < placeholders.size() && j < static_cast<int>(accepted.inputs.size()); ++j)
			if (fitsPlace(data, *placeholders[j], &accepted.inputs[static_cast<std::size_t>(j)]))
			{
				// A placeholder that asks more than the type (a modality, the input's own test)
				// names the data more closely than one any data of that type fits.
				if (placeholders[j]->modality() != Data::NoModality || accepted.inputs[static_cast<std::size_t>(j)].takes)
					return accepted.inputs[static_cast<std::size_t>(j)].kind;
				if (word.empty())
					word = accepted.inputs[static_cast<std::size_t>(j)].kind;
			}
	}
	if (!word.empty())
		return word;
	// No described input fits the data, so its own kind and modality give the word.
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
	// The first registration of an id stays in force, and a second one is dropped with a warning.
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
	// The id may be given with or without the factory's name: in a factory "Mesh", both
	// "Mesh.Smooth" and "Smooth" find "Mesh.Smooth". An earlier description is replaced as a
	// whole.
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
	// Ownership is released only once the cast has succeeded. Otherwise the algorithm is destroyed
	// on return and the caller gets null.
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
	// A descriptor without a test is never listed as compatible, though it can still be created by
	// id.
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
		// Mode and loadable paths are known only to an instance, so a temporary one is made for
		// each file algorithm. Their creators must therefore cope with an empty data list.
		std::unique_ptr<Algorithm> algorithm = descriptor.create(DataList());
		const auto* io = dynamic_cast<const IoAlgorithm*>(algorithm.get());
		if (io && io->ioMode() == IoAlgorithm::Read && io->canLoad(path))
			result.push_back(&descriptor);
	}
	return result;
}

// Each rule goes through the whole list before the next is tried: the id as given, then the id
// behind the factory's name, then the GUI name if asked for. An exact id thus wins wherever it
// stands.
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

// An unknown type gives an empty string, so callers have to test for that before using the id.
std::string AlgorithmFactory::idForType(std::type_index type) const
{
	auto it = m_typeMap.find(type);
	return it == m_typeMap.end() ? std::string() : it->second;
}

}
