#include "registration_interfaces/ASCRegistrationMethod.h"

#include "collections/GenericASC.h"
#include "host/core/Log.h"
#include "host/core/Parameter.h"

#include <gtest/gtest.h>

using namespace Talvenor;

namespace {

// A step with one parameter, whose identifier and kind the tests choose.
class NamedStep : public ASCRegistrationMethod
{
public:
	explicit NamedStep(std::string id, int kind = 0)
		: m_id(std::move(id))
		, kind(kind)
	{
	}
	bool computeRegistration(AnatomicalStructureCollection&, AnatomicalStructureCollection&) override { return true; }
	std::string identifier() const override { return m_id; }

	std::string m_id;
	int kind;
	// Passing this ties the parameter to its step, so each created step has a value of its own,
	// starting at 1.
	Parameter<int> value{"value", 1, this};
};

}

TEST(MethodFactory, RegistersReplacesAndListsInByteOrder)
{
	ASCRegistrationMethod::Factory factory;
	int calls = 0;
	factory.registerType([&calls] {
		++calls;
		return std::make_unique<NamedStep>("b", 1);
	});
	EXPECT_EQ(calls, 1);  // once at registration, to learn the identifier
	factory.registerType<NamedStep>(std::string("a"), 0);
	factory.registerType<NamedStep>(std::string("B"), 0);
	// Same identifier as the first creator, which it replaces: the list below holds "b" once, and
	// the created step has kind 2.
	factory.registerType<NamedStep>(std::string("b"), 2);

	// Upper case sorts before lower case in byte order, hence "B" ahead of "a".
	EXPECT_EQ(factory.identifiers(), (std::vector<std::string>{"B", "a", "b"}));
	auto step = factory.create("b");
	ASSERT_NE(step, nullptr);
	EXPECT_EQ(static_cast<NamedStep*>(step.get())->kind, 2);
	// Still 1, so create did not run the replaced creator.
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(step->name(), "b");  // a step that does not name itself shows its identifier
	EXPECT_FALSE(step->rigid);
	EXPECT_EQ(step->progress, nullptr);

	EXPECT_EQ(factory.create(""), nullptr);
	EXPECT_EQ(factory.create("c"), nullptr);
}

TEST(MethodFactory, CreatedStepsAndCopiesAreIndependent)
{
	ASCRegistrationMethod::Factory factory;
	factory.registerType<NamedStep>(std::string("a"));
	auto first = factory.create("a");
	auto second = factory.create("a");
	ASSERT_NE(first.get(), second.get());
	static_cast<NamedStep*>(first.get())->value = 5;
	EXPECT_EQ(static_cast<NamedStep*>(second.get())->value.value(), 1);

	// The copy takes over "a"; what is registered afterwards stays with the factory it was given
	// to.
	ASCRegistrationMethod::Factory copy = factory;
	copy.registerType<NamedStep>(std::string("z"));
	factory.registerType<NamedStep>(std::string("y"));
	EXPECT_EQ(factory.identifiers(), (std::vector<std::string>{"a", "y"}));
	EXPECT_EQ(copy.identifiers(), (std::vector<std::string>{"a", "z"}));
}

// An empty function and a creator that returns null both leave no identifier to register under.
// Each is logged once at level 4, and the existing entry survives.
TEST(MethodFactory, CreatorsWithoutAStepAreIgnored)
{
	ASCRegistrationMethod::Factory factory;
	factory.registerType<NamedStep>(std::string("a"));
	Log::CaptureSink log;
	factory.registerType(ASCRegistrationMethod::Factory::Creator());
	factory.registerType([] { return std::unique_ptr<ASCRegistrationMethod>(); });
	EXPECT_EQ(log.count(4), 2);
	EXPECT_EQ(factory.identifiers(), (std::vector<std::string>{"a"}));
}

TEST(MethodFactory, ProcessWideFactoryIsOneObject)
{
	EXPECT_EQ(&ASCRegistrationMethod::factory(), &ASCRegistrationMethod::factory());
}

TEST(ReturnError, LogsItsMessageAndFails)
{
	GenericASC fixed, moving;
	// The empty message checks that the prefix is logged even with nothing to follow it.
	for (const std::string message : {"", "nullptr passed as registration method"})
	{
		ASCRegistrationMethods::ReturnError step(message);
		EXPECT_EQ(step.identifier(), "ReturnError");
		EXPECT_EQ(step.name(), "Return an error");
		Log::CaptureSink log;
		EXPECT_FALSE(step.computeRegistration(fixed, moving));
		EXPECT_TRUE(log.contains(4, "", "Error: " + message));
		EXPECT_EQ(log.count(), 1);
	}
}
