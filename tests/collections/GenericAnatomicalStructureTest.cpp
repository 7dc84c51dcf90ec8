/*
 * Checks that a GenericAnatomicalStructure keeps its identifier as a parameter that survives
 * saving and loading, and that cloning copies its state while construct starts from nothing.
 */
#include "collections/GenericAnatomicalStructure.h"

#include "CollectionTestSupport.h"

#include "host/core/Properties.h"
#include "host/core/Signal.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Talvenor;
using namespace CollectionTestSupport;

namespace {

TEST(GenericAnatomicalStructureTest, IdentifierIsAPersistedParameter)
{
	GenericAnatomicalStructure s("Talvenor.LeftKidney");
	EXPECT_EQ(s.identifier(), "Talvenor.LeftKidney");
	// The description drops the prefix and splits the words, so "LeftKidney" reads "Left kidney".
	EXPECT_EQ(s.describe(), "Left kidney");
	EXPECT_EQ(s.serializationID(), "talvenor.GenericAnatomicalStructure");
	EXPECT_FALSE(s.is2D());

	int changes = 0;
	SignalReceiver receiver;
	s.signalParametersChanged.connect(&receiver, [&] { ++changes; });
	// Setting the value it already has is no change and stays silent.
	s.setIdentifier("Talvenor.LeftKidney");
	EXPECT_EQ(changes, 0);
	s.setIdentifier("Talvenor.Liver");
	EXPECT_EQ(changes, 1);

	Properties block;
	s.configuration(&block);
	// The new structure starts with an empty identifier, so the value found after configure can
	// only have come from the block.
	GenericAnatomicalStructure restored;
	EXPECT_EQ(restored.identifier(), "");
	restored.configure(&block);
	EXPECT_EQ(restored.identifier(), "Talvenor.Liver");
}

TEST(GenericAnatomicalStructureTest, CloneCopiesIdentifierFrameAndContent)
{
	GenericAnatomicalStructure s("A");
	s.setMatrixToWorld(rigid(0.7, 1, 2, 3), true);
	s.keypoints()["k"] = Eigen::Vector3d(4, 5, 6);
	s.attributes().setParam("hidden", true);

	std::unique_ptr<AnatomicalStructure> copy = s.cloneImpl();
	ASSERT_NE(dynamic_cast<GenericAnatomicalStructure*>(copy.get()), nullptr);
	EXPECT_EQ(copy->identifier(), "A");
	// Compared exactly, without a tolerance, because the frame is copied and not computed anew.
	EXPECT_EQ(copy->matrixToWorld(), s.matrixToWorld());
	EXPECT_EQ(copy->keypoints()["k"].value(), Eigen::Vector3d(4, 5, 6));
	bool hidden = false;
	EXPECT_TRUE(copy->attributes().param("hidden", hidden));

	std::unique_ptr<AnatomicalStructure> empty = s.construct();
	// Neither the identifier nor any content is taken from the source.
	EXPECT_EQ(empty->identifier(), "");
	EXPECT_TRUE(empty->empty());
}

}
