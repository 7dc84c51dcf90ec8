// A factory of algorithms: one descriptor per algorithm, in registration order, each with the
// full id (factory name, ".", id), the menu path (";"-separated), attribute flags, a creator that
// makes the algorithm on a selection of data and a test that only answers whether the selection
// fits; and a map from algorithm type to full id.
//
// Descriptors are registered at start-up, before the factory is handed to the host; pointers to
// descriptors stay valid until the next registration.
//
// IO descriptors are those with the Io attribute or whose menu path begins with the component "IO".
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/DataList.h"
#include "host/core/FactoryBase.h"
#include "host/core/Filesystem.h"
#include "host/core/Flags.h"
#include "host/core/IoAlgorithm.h"
#include "host/core/OwningDataList.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/String.h"

#include <concepts>
#include <exception>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace Talvenor {

class AlgorithmFactory : public FactoryBase
{
public:
	// One input of an accepted combination, in words for users: its kind ("collection", "image
	// set") and its role in the algorithm ("fixed"; may be empty). Where the type of data does not
	// say enough (a shape model is a collection with modes), `takes` tells whether given data of
	// the placeholder's kind is one the algorithm takes in that place; null when the kind is enough.
	struct AcceptedInput
	{
		std::string kind;
		std::string role;
		std::function<bool(const Data&)> takes;
		// Where the algorithm works on one structure of this input, the one in focus: the
		// identifiers of the structures it can work on, in index order; null where the input's
		// focus plays no part. `focusTakes` says in words which those are ("holding modes").
		std::function<std::vector<std::string>(const Data&)> focusCandidates;
		std::string focusTakes;
	};

	// One combination of inputs that an algorithm accepts, in the order they are given, with a
	// maker of placeholder data of that combination: the algorithm can be made on it to tell its
	// parameters, and given data is recognised by it (the same type of data object, and the same
	// modality where the placeholder has one) and by the input's `takes`, where it has one.
	struct AcceptedInputs
	{
		std::vector<AcceptedInput> inputs;
		std::function<OwningDataList()> example;
		// Whether the last input may be given again, any number of times, each taken alike (the
		// collections that a merge takes in). The placeholders hold it once.
		bool lastRepeats = false;

		// The input at a position of given data: past the last input, the last one when it repeats.
		// The position must be one the combination has.
		const AcceptedInput& at(std::size_t position) const;
		// "collection (fixed), collection (moving)"; "nothing" for no inputs; a last input that
		// repeats is followed by ", ...".
		std::string text() const;
	};

	struct Descriptor
	{
		enum AlgorithmAttributes : unsigned
		{
			None = 0,
			Hidden = 1,  // not offered in menus
			Io = 2       // reads or writes files
		};

		std::string id;       // full id
		std::string guiName;  // menu path
		Flags<AlgorithmAttributes> flags;
		std::function<std::unique_ptr<Algorithm>(const DataList&)> create;
		std::function<bool(const DataList&)> test;
		// Why a selection that the test refuses does not fit, naming what the algorithm takes and
		// what it was given; empty when the algorithm gives no reason. May be null.
		std::function<std::string(const DataList&)> mismatch;
		// The combinations of inputs the algorithm accepts, for users; empty when not described.
		std::vector<AcceptedInputs> accepted;

		bool isIo() const;
	};

	// The index of the first accepted combination of the descriptor whose placeholders match the
	// data one by one (the last placeholder any number of the data past it, where it repeats); -1
	// when none does.
	static int matchAcceptedInputs(const Descriptor& descriptor, const DataList& data);
	// Whether some accepted combination of the descriptor has a place for every one of the data:
	// each of a kind the combination names, and no more of a kind than it names, unless it is the
	// last, repeating one. Data of different types may come in any order; data of one type take
	// that type's places in the order given, as the algorithms read them. When none has, the
	// algorithm would leave out an input it was given, or take one in another's place. True when
	// the descriptor describes no combination with placeholders.
	static bool placesEveryInput(const Descriptor& descriptor, const DataList& data);
	// The data object's kind in the words of the descriptor's accepted combinations (preferring
	// a placeholder of the same modality, or one whose input's own test takes it), else in general
	// words ("image set", "mesh").
	static std::string inputKind(const Descriptor& descriptor, const Data& data);

	explicit AlgorithmFactory(std::string name, bool preferred = false);
	~AlgorithmFactory() override;

	// The algorithm of that descriptor (see algorithmDescriptor()) made on the data, or null.
	virtual std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& id, const DataList& data) const;
	// As instantiateAlgorithm() for IO descriptors; null when the result is not an IoAlgorithm.
	virtual std::unique_ptr<IoAlgorithm> instantiateIoAlgorithm(const std::string& id, const DataList& data) const;
	// Descriptors whose test accepts the data, in registration order.
	virtual std::vector<const Descriptor*> compatibleDescriptors(const DataList& data) const;
	virtual std::vector<const Descriptor*> compatibleIoDescriptors(const DataList& data) const;
	// IO descriptors whose reading algorithm, made on an empty selection, can load the file.
	virtual std::vector<const Descriptor*> compatibleIoDescriptors(const Filesystem::Path& path) const;
	// The descriptor with that full id, else with the id prefixed by this factory's name and a
	// full stop, else (with matchGuiName) the first one with that menu path; null when none.
	virtual const Descriptor* algorithmDescriptor(const std::string& id, bool matchGuiName = true) const;
	virtual const std::vector<Descriptor>& algorithmDescriptors() const;
	virtual std::vector<const Descriptor*> ioAlgorithmDescriptors() const;
	// Whether the host lists this factory before the others.
	virtual bool addAlgorithmFactoryToFront() const;

	// Registers the algorithm class T under "<factory name>.<id>" (or id alone when the factory has
	// no name) with its menu path. T provides a static createCompatible(data list, Algorithm** out):
	// with out null it only answers whether the list fits; otherwise it also creates the algorithm.
	// T may provide a static inputMismatch(data list) giving the reason a list does not fit, which
	// becomes the descriptor's mismatch.
	// A full id that is already registered is logged (level 3) and changes nothing. Algorithms the
	// creator makes get their factory information, the global IO settings when they are IO
	// algorithms, and then `properties` when given.
	template <class T>
	void registerAlgorithm(std::string id, std::string name, Flags<Descriptor::AlgorithmAttributes> flags = {},
						   std::optional<Properties> properties = std::nullopt);

	// Full id of an algorithm type, empty when the type is unknown.
	std::string idForType(std::type_index type) const;
	template <class T>
	std::string idFor() const
	{
		return idForType(std::type_index(typeid(T)));
	}

protected:
	// Keeps a copy of the descriptor at the end of the list. Refuses a descriptor without id or
	// creator (level 4) and one whose full id is registered (level 3, "Algorithm already
	// registered: " and the id, category "AlgorithmFactory").
	bool registerDescriptor(Descriptor descriptor);
	// Describes the inputs of a registered algorithm (by id, with or without the factory's name);
	// false for an unknown id.
	bool describeInputs(const std::string& id, std::vector<AcceptedInputs> accepted);

	std::vector<Descriptor> m_descriptors;
	std::unordered_map<std::type_index, std::string> m_typeMap;
};

template <class T>
void AlgorithmFactory::registerAlgorithm(std::string id, std::string name, Flags<Descriptor::AlgorithmAttributes> flags,
										 std::optional<Properties> properties)
{
	if (!this->name().empty())
		id = this->name() + "." + id;
	for (const Descriptor& existing : m_descriptors)
		if (existing.id == id)
		{
			Log::write(Log::Warning, "AlgorithmFactory", "Algorithm already registered: " + id);
			return;
		}

	Descriptor descriptor;
	descriptor.id = id;
	descriptor.guiName = name;
	descriptor.flags = flags;
	descriptor.create = [id, name, properties = std::move(properties)](const DataList& list) -> std::unique_ptr<Algorithm> {
		Algorithm* created = nullptr;
		try
		{
			T::createCompatible(list, &created);
		}
		catch (const std::exception& e)
		{
			delete created;
			Log::write(Log::Error, "", "Cannot create algorithm " + name + ": " + e.what());
			return nullptr;
		}
		catch (...)
		{
			delete created;
			throw;
		}
		std::unique_ptr<Algorithm> algorithm(created);
		if (!algorithm)
			return nullptr;
		const auto pieces = String::split(name, ";");
		algorithm->setFactoryInfo(Algorithm::FactoryInfo(id, pieces.empty() ? name : pieces.back(), list));
		if (auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get()))
			io->configureFromGlobalSettings();
		if (properties)
			algorithm->configure(&*properties);
		return algorithm;
	};
	descriptor.test = [](const DataList& list) { return T::createCompatible(list, nullptr); };
	if constexpr (requires(const DataList& list) { { T::inputMismatch(list) } -> std::convertible_to<std::string>; })
		descriptor.mismatch = [](const DataList& list) { return std::string(T::inputMismatch(list)); };
	if (registerDescriptor(std::move(descriptor)))
		m_typeMap[std::type_index(typeid(T))] = id;
}

}
