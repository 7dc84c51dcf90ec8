/*
 * Tests the step that writes two boolean attributes, whether a structure contributes to
 * registration and whether it is frozen, on the structures of the moving collection. Each
 * attribute has its own rule, made of a default and two lists of identifiers, which is tested
 * alone, through the step, and through saving and loading. The last test follows the frozen
 * attribute to where it takes effect: the step has to run before the collection is deformed.
 */
#include "registration/ModifyBehavior.h"

#include "RegistrationTestSupport.h"

#include "deformation/ASCDeformation.h"
#include "deformation/ApplyDeformation.h"
#include "host/core/Properties.h"

#include <gtest/gtest.h>

using namespace Talvenor;
using namespace RegistrationTest;
using ASCRegistrationMethods::ModifyBehavior;

TEST(ModifyBehavior, WritesBothAttributesOnEveryMovingStructure)
{
	GenericASC fixed, moving;
	addStructure(fixed, "A");
	addStructure(moving, "A");
	addStructure(moving, "B");
	// A second "B" on purpose: both have to receive the attributes, so the loop below goes by
	// index, as a lookup by identifier cannot tell them apart.
	addStructure(moving, "B");
	ModifyBehavior step;
	EXPECT_EQ(step.identifier(), "ModifyBehavior");
	EXPECT_EQ(step.name(), "Modify behavior (per structure)");
	EXPECT_TRUE(step.computeRegistration(fixed, moving));
	for (int i = 0; i < moving.numAnatomicalStructures(); ++i)
	{
		EXPECT_EQ(boolAttribute(*moving.anatomicalStructure(i), "_contributesToRegistration"), 1);
		EXPECT_EQ(boolAttribute(*moving.anatomicalStructure(i), "_frozen"), 0);
	}
	// Neither 0 nor 1, so nothing was written on the fixed side.
	EXPECT_EQ(boolAttribute(*fixed.anatomicalStructure(0), "_frozen"), -1);

	GenericASC empty;
	EXPECT_TRUE(step.computeRegistration(fixed, empty));
}

TEST(ModifyBehavior, DecidesBySelectedThenNotSelectedThenDefault)
{
	struct Case
	{
		bool defaultValue;
		std::vector<std::string> selected, notSelected;
		std::string identifier;
		bool expected;
	};
	// The selected list is looked at first, then the other, and the default decides only for an
	// identifier in neither. "Z" with "X" selected and "Y" not selected thus gets the default,
	// true.
	const std::vector<Case> cases = {
		{false, {"L1"}, {}, "L1", true},
		{false, {"L1"}, {}, "l1", false},   // case-sensitive
		{false, {"L1"}, {}, "L1 ", false},  // no trimming
		{true, {}, {"L1"}, "L1", false},
		{true, {}, {"L1"}, "L2", true},
		{false, {"L1"}, {"L1"}, "L1", true},  // named in both: true
		{true, {"X"}, {"Y"}, "Z", true},
	};
	for (const Case& c : cases)
	{
		ModifyBehavior::PerStructureBoolean rule(c.defaultValue);
		rule.p_selected = c.selected;
		rule.p_notSelected = c.notSelected;
		EXPECT_EQ(rule.decide(c.identifier), c.expected) << c.identifier;
	}
}

// The step writes false as well as true. If it only set the true values, a structure dropped from
// a list would keep its attribute from the earlier run.
TEST(ModifyBehavior, SecondRunOverwritesEarlierValues)
{
	GenericASC fixed, moving;
	AnatomicalStructure& a = addStructure(moving, "A");
	AnatomicalStructure& b = addStructure(moving, "B");
	ModifyBehavior step;
	step.p_contribute->p_default = false;
	step.p_contribute->p_selected = std::vector<std::string>{"A"};
	step.p_frozen->p_selected = std::vector<std::string>{"B"};
	step.computeRegistration(fixed, moving);
	EXPECT_EQ(boolAttribute(a, "_contributesToRegistration"), 1);
	EXPECT_EQ(boolAttribute(b, "_contributesToRegistration"), 0);
	EXPECT_EQ(boolAttribute(b, "_frozen"), 1);

	// The default of this rule is still false from above, so with the list emptied "A" goes from 1
	// to 0.
	step.p_contribute->p_selected = std::vector<std::string>{};
	step.p_frozen->p_selected = std::vector<std::string>{};
	step.computeRegistration(fixed, moving);
	EXPECT_EQ(boolAttribute(a, "_contributesToRegistration"), 0);
	EXPECT_EQ(boolAttribute(b, "_frozen"), 0);
}

TEST(ModifyBehavior, PersistsTwoSubBlocksAndKeepsWhatABlockLacks)
{
	ModifyBehavior step;
	int changes = 0;
	step.signalParametersChanged.connect([&changes] { ++changes; });
	step.p_frozen->p_notSelected = std::vector<std::string>{"C"};
	EXPECT_EQ(changes, 1);  // a change inside a sub-property is a change of the step

	Properties stored;
	step.configuration(&stored);
	const Properties* contribute = stored.subProperties("contribute");
	const Properties* frozen = stored.subProperties("frozen");
	ASSERT_NE(contribute, nullptr);
	ASSERT_NE(frozen, nullptr);
	// Starts as the opposite of the stored default, so the true checked below can only come from
	// the block.
	bool flag = false;
	EXPECT_TRUE(contribute->param<bool>("default", flag));
	EXPECT_TRUE(flag);
	std::vector<std::string> list;
	EXPECT_TRUE(frozen->param("not_selected", list));
	EXPECT_EQ(list, std::vector<std::string>{"C"});

	ModifyBehavior other;
	other.p_frozen->p_selected = std::vector<std::string>{"keep"};
	// Holds a "contribute" block and no "frozen" one. Configuring from it has to change the first
	// rule and leave the "keep" of the second alone.
	Properties partial;
	Properties* block = partial.subProperties("contribute", true);
	block->setParam<bool>("default", false);
	other.configure(&partial);
	EXPECT_FALSE(other.p_contribute->p_default.value());
	EXPECT_EQ(other.p_frozen->p_selected.value(), std::vector<std::string>{"keep"});

	// The full configuration brings the default back from false to true, which shows that stored
	// values replace the current ones.
	other.configure(&stored);
	EXPECT_TRUE(other.p_contribute->p_default.value());
	EXPECT_EQ(other.p_frozen->p_notSelected.value(), std::vector<std::string>{"C"});
}

TEST(ModifyBehavior, FrozenStructuresStayWhenTheCollectionIsDeformed)
{
	GenericASC fixed, moving;
	addKeypoints(moving, "A", {{"p", Eigen::Vector3d(1, 2, 3)}});
	addKeypoints(moving, "B", {{"p", Eigen::Vector3d(1, 2, 3)}});
	ModifyBehavior step;
	step.p_frozen->p_selected = std::vector<std::string>{"A"};
	step.computeRegistration(fixed, moving);
	ScaledIso3 shift;
	shift.translation = Eigen::Vector3d(5, 0, 0);
	// The collection is source and target at once, so the points are read back from the same
	// structures. "B" moves from x = 1 to 6 under the shift of 5, while the frozen "A" keeps its
	// position.
	applyDeformation(moving, ASCDeformation(shift), moving, false, false);
	EXPECT_EQ(moving.anatomicalStructureByIdentifier("A")->keypoints()["p"].value(), Eigen::Vector3d(1, 2, 3));
	EXPECT_EQ(moving.anatomicalStructureByIdentifier("B")->keypoints()["p"].value(), Eigen::Vector3d(6, 2, 3));
}
