// One step of a collection registration: it receives the fixed and the moving collection and
// changes the moving collection in place, bringing it closer to the fixed one (or only marks its
// structures). Steps are made by identifier through a Factory; one process-wide factory exists,
// which the plug-in start-up fills and other plug-ins may extend, and every registration takes its
// own copy of it when it is constructed.
#pragma once

#include "model/SimilarityFitting.h"

#include "host/core/Configurable.h"
#include "host/core/Utils.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Talvenor {

class AnatomicalStructureCollection;
class Progress;
class SharedImageSet;

class ASCRegistrationMethod : public Configurable, public Utils::NotCopyable
{
public:
	class Factory;

	ASCRegistrationMethod() = default;
	~ASCRegistrationMethod() override = default;

	// Brings the moving collection closer to the fixed one; false ends the registration's run.
	virtual bool computeRegistration(AnatomicalStructureCollection& fixed, AnatomicalStructureCollection& moving) = 0;
	virtual std::string identifier() const = 0;
	// The identifier unless a step names itself.
	virtual std::string name() const { return identifier(); }

	// The registration's "rigid" value, written before each step; kept between runs.
	bool rigid = false;
	// The registration's progress sink during a step, null outside one.
	Progress* progress = nullptr;
	// After a run of a step that registers structures one by one: the structures it registered,
	// by identifier, each with what its own registration left open of its turn (axes in the fixed
	// collection's coordinates); unset for other steps. The registration that runs the step keeps
	// those open turns out of the collection's common part and names the structures that were
	// only moved by that part.
	std::optional<std::map<std::string, AnatomyPluginUtils::OpenRotation>> registeredStructures;

	// The process-wide factory, created empty on the first call.
	static Factory& factory();

	// Makes a step that works on a registration's images: the fixed image set, the registration's
	// copy of the moving image set and its copy of the moving collection as it was when the
	// registration was made. The three outlive the step.
	using ImageStepCreator = std::function<std::unique_ptr<ASCRegistrationMethod>(SharedImageSet& fixedImages, SharedImageSet& movingImages, AnatomicalStructureCollection& initialMoving)>;
	// The process-wide list of those creators, in the order they were added, created empty on the
	// first call. A registration given both image sets offers each of their steps besides the
	// factory's; the library that holds such a step adds its creator when it is loaded.
	static std::vector<ImageStepCreator>& imageStepCreators();
};

// Identifier to creator, a plain value: a copy changes independently of its source.
class ASCRegistrationMethod::Factory
{
public:
	using Creator = std::function<std::unique_ptr<ASCRegistrationMethod>()>;

	// Calls the creator once to learn its step's identifier and stores it under that identifier,
	// replacing an earlier creator. An empty creator, or one that makes no step, is ignored with a
	// level-4 message: there is no identifier to store it under.
	void registerType(Creator creator);

	template <class T, class... Args>
	void registerType(Args... args)
	{
		registerType(Creator([args...]() -> std::unique_ptr<ASCRegistrationMethod> { return std::make_unique<T>(args...); }));
	}

	// A new step of the identifier, or null when it is not registered.
	std::unique_ptr<ASCRegistrationMethod> create(const std::string& identifier) const;
	// Every registered identifier, in ascending byte-wise order.
	std::vector<std::string> identifiers() const;

private:
	std::map<std::string, Creator> m_creators;
};

namespace ASCRegistrationMethods {

// Stands in for a step that could not be made: running it logs "Error: " and its message at
// level 4 and fails, which ends the run.
class ReturnError : public ASCRegistrationMethod, public SignalReceiver
{
public:
	explicit ReturnError(const std::string& message);

	bool computeRegistration(AnatomicalStructureCollection& fixed, AnatomicalStructureCollection& moving) override;
	std::string identifier() const override { return "ReturnError"; }
	std::string name() const override { return "Return an error"; }

	std::string message;
};

}

}
