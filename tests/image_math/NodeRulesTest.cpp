// The descriptor, image-count and device-strategy rules of the nodes, and their members.
#include "ImageMathTestSupport.h"

#include "host/image/SharedImageSet.h"

#include <limits>
#include <stdexcept>

namespace Talvenor::ImageMathTest {
namespace {

using internal::runsOnCallingThread;

TEST(NodeRules, ArrayStrategyFollowsChannelsAndPixelType)
{
	struct Case
	{
		PixelType type;
		int channels;
		DeviceStrategy expected;
	};
	const Case cases[] = {
		{PixelFloat, 4, 2}, {PixelFloat, 5, 0},     {PixelInt, 1, 0},   {PixelUInt, 1, 0},       {PixelDouble, 1, 0},
		{PixelUByte, 1, 2}, {PixelHalfFloat, 3, 2}, {PixelShort, 2, 2}, {PixelUShort, 4, 2}, {PixelByte, 1, 2},
	};
	for (const Case& c : cases)
	{
		auto image = makeImage(c.type, 2, 2, 2, c.channels);
		const ConstImageArray leaf(*image);
		EXPECT_EQ(leaf.deviceStrategy(), c.expected) << c.type << " " << c.channels;
		// Every node above reports the minimum.
		EXPECT_EQ((leaf - 1.0).deviceStrategy(), c.expected);
		EXPECT_EQ((2.0 * leaf).select(leaf, 0.0).deviceStrategy(), c.expected);
		EXPECT_EQ(abs(leaf).deviceStrategy(), c.expected);
	}
}

TEST(NodeRules, DescriptorsOfInnerNodes)
{
	auto image = makeImage(PixelShort, 3, 4, 5, 1);
	auto rgb = makeImage(PixelFloat, 3, 4, 5, 3);
	const ConstImageArray a(*image);

	// A comparison reports unsigned 8-bit; its float cast keeps reporting what its operand does.
	EXPECT_EQ((a > 0.5).imgDesc().pixelType, PixelUByte);
	EXPECT_EQ((a <= 0.5).cast<float>().imgDesc().pixelType, PixelUByte);
	// Arithmetic keeps the left operand's pixel type over runtime-typed leaves.
	EXPECT_EQ((a - 1.0).imgDesc().pixelType, PixelShort);
	EXPECT_EQ((a - 1.0).imgDesc().width, 3);
	// A scalar never decides the size: the image operand does, also on the right.
	const auto scaled = 2.0 * a;
	EXPECT_EQ(scaled.imgDesc().dimensions(), Eigen::Vector3i(3, 4, 5));
	EXPECT_EQ(scaled.imgDesc().pixelType, PixelDouble);

	// A select of a float scalar and a three-channel image under a one-channel condition.
	const auto chosen = (a > 0.0).select(Scalar<float>(1.0f), ConstImageArray(*rgb));
	EXPECT_EQ(chosen.imgDesc().channels, 3);
	EXPECT_EQ(chosen.imgDesc().dimensions(), Eigen::Vector3i(3, 4, 5));

	// Typed trees compute in double.
	const auto typed = (a - 1.0).convertToMemImgExpr<short>();
	EXPECT_EQ(typed.imgDesc().pixelType, PixelDouble);
	EXPECT_EQ(typed.deviceStrategy(), 0);

	const Scalar<double> s(3.0);
	EXPECT_EQ(s.imgDesc().pixelType, PixelDouble);
	EXPECT_EQ(s.imgDesc().dimensions(), Eigen::Vector3i(1, 1, 1));
	EXPECT_EQ(s.numImgs(), 0);
	EXPECT_EQ(s.deviceStrategy(), 2);
	EXPECT_EQ(Scalar<int>(0).imgDesc().pixelType, PixelInt);
}

TEST(NodeRules, ChannelViewsAndWrappers)
{
	auto gray = makeImage(PixelFloat, 2, 2, 2, 1);
	auto wide = makeImage(PixelFloat, 2, 2, 2, 5);
	const ConstImageArray a(*gray);
	EXPECT_EQ(a.streamChannels(4).imgDesc().channels, 4);
	EXPECT_EQ(a.streamChannels(4).deviceStrategy(), 2);
	EXPECT_EQ(a.streamChannels(5).deviceStrategy(), 0);
	EXPECT_EQ(a.channels({}).imgDesc().channels, 0);
	EXPECT_EQ(a.channels({}).deviceStrategy(), 2);
	EXPECT_EQ(ConstImageArray(*wide).channels({0}).deviceStrategy(), 0);
	// A view of a view: 0 when either map is longer than four.
	EXPECT_EQ(a.streamChannels(5).channels({0}).deviceStrategy(), 0);
	EXPECT_EQ(a.streamChannels(1).streamChannels(4).deviceStrategy(), 2);
	// A count of channels is a size: none gives an empty view, a negative one is no size at all.
	EXPECT_TRUE(a.streamChannels(0).channelMap().empty());
	EXPECT_EQ(a.streamChannels(3).channelMap(), (std::vector<std::uint64_t>{0, 0, 0}));
	EXPECT_THROW(a.streamChannels(-1), std::length_error);
	EXPECT_THROW(a.streamChannels(std::numeric_limits<int>::min()), std::length_error);

	EXPECT_EQ(a.withDeviceStrategy(1).deviceStrategy(), 1);
	EXPECT_EQ(ConstImageArray(*wide).withDeviceStrategy(1).deviceStrategy(), 0);

	// The view's operand is the array's twin; its CPU side keeps the image's channels.
	const auto view = a.streamChannels(3);
	EXPECT_EQ(&view.operand().exprInterface(), static_cast<const ExprInterface*>(&view.operandNode()));
	EXPECT_EQ(view.operand().exprInterface().imgDesc().channels, 1);
	EXPECT_EQ(view.imgDesc().channels, 3);
}

TEST(NodeRules, ImageCounts)
{
	SharedImageSet three;
	for (int i = 0; i < 3; ++i)
		three.add(makeImage(PixelFloat, 2, 2, 1));
	SharedImageSet none;
	EXPECT_EQ((ImageSetArray(three) - 1.0).numImgs(), 3);
	EXPECT_EQ((ImageSetArray(none) - 1.0).numImgs(), 0);
	EXPECT_EQ(ImageSetArray(none).deviceStrategy(), 0);
	auto image = makeImage(PixelFloat, 2, 2, 2);
	EXPECT_EQ(makeCoordinates(*image, WorldCoordinates).numImgs(), 1);
	EXPECT_EQ(Coordinates<const SharedImage>(internal::CoordinatesImpl()).numImgs(), 0);
}

TEST(NodeRules, CopiesOfNamedLeaves)
{
	auto image = makeImage(PixelFloat, 2, 2, 2);
	const ConstImageArray a(*image);
	const auto tree = a - 1.0;
	tree.evalString(true);
	EXPECT_EQ(tree.left().glName(), "array0");
	EXPECT_EQ(tree.right().glName(), "scalard0");
	// A copy of a named array is unnamed again; a scalar keeps its name.
	const auto copy = tree;
	EXPECT_EQ(copy.left().glName(), "uninitialized");
	EXPECT_FALSE(copy.left().glNamed());
	EXPECT_EQ(copy.right().glName(), "scalard0");

	// Coordinates: a copy keeps the name, a rebinding starts unnamed.
	const auto coordinates = makeCoordinates(*image, WorldCoordinates);
	coordinates.evalString(true);
	EXPECT_EQ(Coordinates<const SharedImage>(coordinates).glName(), "coordinates0");
	EXPECT_EQ(coordinates.convertToMemImgExpr<float>().glName(), "uninitialized");
}

TEST(NodeRules, RoutingOfImageSetEvaluations)
{
	struct Case
	{
		DeviceStrategy leaf, tree;
		bool hasGl, callingThread;
	};
	const Case cases[] = {
		{0, 2, true, false}, {2, 1, false, true}, {2, 2, true, true}, {2, 2, false, false},
		{2, 0, true, false}, {1, 2, true, true},  {2, 1, true, true}, {0, 1, true, false},
	};
	for (const Case& c : cases)
		EXPECT_EQ(runsOnCallingThread(c.leaf, c.tree, c.hasGl), c.callingThread) << c.leaf << " " << c.tree << " " << c.hasGl;
}

// ---- coordinates and combined channels ---------------------------------------------------------

TEST(Coordinates, ValuesByKind)
{
	ImageDescriptor d(PixelFloat, 10, 10, 10, 3);
	d.setSpacing(Eigen::Vector3d::Constant(2.0), true);
	Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
	shift.topRightCorner<3, 1>() = Eigen::Vector3d(1.0, 2.0, 3.0);
	// Through the leaf's own evaluation, which ignores the image index.
	auto at = [&](CoordinateType kind, const Eigen::Matrix4d& m, int x, int y, int z, int c) {
		const Coordinates<const SharedImage> leaf(internal::CoordinatesImpl({d}, {m}, {}, Eigen::Vector4d::Zero(), false, kind));
		const internal::Voxel v{0, x, y, z, c};
		EXPECT_EQ(leaf.eval(3, v), leaf.eval(0, v));
		return leaf.eval(0, v);
	};
	const Eigen::Matrix4d id = Eigen::Matrix4d::Identity();
	struct Case
	{
		CoordinateType kind;
		const Eigen::Matrix4d* m;
		int x, y, z, c;
		double expected;
	};
	const Case cases[] = {
		{PixelCoordinates, &id, 4, 5, 6, 0, 4.0}, {PixelCoordinates, &id, 4, 5, 6, 1, 5.0},
		{PixelCoordinates, &id, 4, 5, 6, 2, 6.0}, {ImageCoordinates, &id, 0, 0, 0, 1, -9.0},
		{ImageCoordinates, &id, 5, 5, 5, 2, 1.0}, {WorldCoordinates, &id, 0, 0, 0, 0, -9.0},
		{WorldCoordinates, &shift, 0, 0, 0, 2, -6.0}, {TextureCoordinates, &id, 0, 0, 0, 0, 0.05},
		{PixelCoordinates, &id, 4, 5, 6, 3, 1.0}, {WorldCoordinates, &shift, 4, 5, 6, 7, 1.0},
	};
	for (const Case& c : cases)
		EXPECT_DOUBLE_EQ(at(c.kind, *c.m, c.x, c.y, c.z, c.c), c.expected) << c.kind << " channel " << c.c;

	// With the projection flag every channel yields (x r0 + z r2) + (y r1 + r3).
	const Coordinates<const SharedImage> projected(
		internal::CoordinatesImpl({d}, {id}, {}, Eigen::Vector4d(1.0, 10.0, 100.0, 0.5), true, WorldCoordinates));
	for (int c = 0; c < 4; ++c)
		EXPECT_DOUBLE_EQ(projected.eval(0, internal::Voxel{0, 1, 2, 3, c}), 321.5);
}

TEST(Coordinates, CombinedChannelsAndTheirRebinding)
{
	auto image = makeImage(PixelFloat, 2, 3, 4);
	const auto h = combineChannels(makeCoordinates(*image, WorldCoordinates), 1.0);
	EXPECT_EQ(h.channelCounts(), (std::vector<int>{3, 1}));
	EXPECT_EQ(h.totalChannels(), 4);
	EXPECT_EQ(h.partIndices(), (std::vector<int>{0, 0, 0, 1}));
	EXPECT_EQ(h.partChannels(), (std::vector<int>{0, 1, 2, 0}));
	EXPECT_EQ(h.imgDesc().channels, 4);
	EXPECT_EQ(h.imgDesc().dimensions(), Eigen::Vector3i(2, 3, 4));
	EXPECT_EQ(h.numImgs(), 1);
	EXPECT_EQ(h.deviceStrategy(), 2);
	EXPECT_EQ(h.operands().size(), 2u);

	auto checkTyped = [&](auto typed) {
		EXPECT_EQ(typed.totalChannels(), 4);
		EXPECT_EQ(typed.partIndices(), (std::vector<int>{0, 0, 0, 1}));
		EXPECT_EQ(typed.constant().value(), 1.0);
		EXPECT_EQ(typed.coordinates().descriptors(), h.coordinates().descriptors());
		EXPECT_EQ(typed.coordinates().matrices(), h.coordinates().matrices());
		// Channel 3 is the constant, channels 0-2 the world coordinates.
		EXPECT_EQ(typed.template value<false>(internal::Voxel{0, 1, 2, 3, 3}), 1.0);
		EXPECT_EQ(typed.template value<false>(internal::Voxel{0, 1, 2, 3, 1}), h.coordinates().eval(0, internal::Voxel{0, 1, 2, 3, 1}));
	};
	checkTyped(h.convertToMemImgExpr<char>());
	checkTyped(h.convertToMemImgExpr<unsigned short>());
	checkTyped(h.convertToMemImgExpr<double>());

	// Coordinates whose descriptor has no channels: only the constant.
	ImageDescriptor flat(PixelFloat, 2, 2, 2, 0);
	const Coordinates<const SharedImage> none(internal::CoordinatesImpl({flat}, {Eigen::Matrix4d::Identity()}, {}, Eigen::Vector4d::Zero(),
																		 false, WorldCoordinates));
	const auto h0 = combineChannels(none, 1.0).convertToMemImgExpr<float>();
	EXPECT_EQ(h0.channelCounts(), (std::vector<int>{0, 1}));
	EXPECT_EQ(h0.totalChannels(), 1);
	EXPECT_EQ(h0.partIndices(), (std::vector<int>{1}));
	EXPECT_EQ(h0.partChannels(), (std::vector<int>{0}));
}

TEST(ChannelViews, RebindingKeepsTheMapAndRefusesAnotherElementType)
{
	auto image = makeImage(PixelFloat, 2, 2, 2, 5);
	const ConstImageArray a(*image);
	const auto view = a.channels({4, 0, 2});
	EXPECT_EQ(view.deviceStrategy(), 0);
	const auto copy = view;
	EXPECT_EQ(copy.operandNode().deviceStrategy(), 0);
	EXPECT_EQ(copy.glChannelMap(), (std::vector<std::uint64_t>{4, 0, 2}));

	// Rebound over another element type: the leaf has no image, and evaluation refuses it.
	const auto wrong = view.convertToMemImgExpr<short>();
	EXPECT_EQ(wrong.glChannelMap(), view.glChannelMap());
	EXPECT_EQ(wrong.operandNode().image(), nullptr);
	Log::CaptureSink log;
	const ImageDescriptor d(PixelShort, 2, 2, 2, 3);
	EXPECT_FALSE(wrong.check(internal::CheckContext{d, 3, false}));
	EXPECT_TRUE(log.contains(Log::Error, "", "Image math: an operand image has no memory of the target's element type"));
	const auto right = view.convertToMemImgExpr<float>();
	EXPECT_TRUE(right.check(internal::CheckContext{ImageDescriptor(PixelFloat, 2, 2, 2, 3), 3, false}));
}

// ---- reductions: members and release -----------------------------------------------------------

// A reduction and a view hold copies: destroying them through either interface touches nothing
// they were built from.
TEST(Reductions, HoldCopiesAndReleaseThroughBothInterfaces)
{
	auto image = makeImage(PixelFloat, 2, 2, 2);
	fill(*image, [](std::int64_t) { return 1.0; });
	const auto coordinates = makeCoordinates(*image, WorldCoordinates);
	const auto weights = ConstImageArray(*image).streamChannels(4);
	using Tree = decltype(combineChannels(coordinates, 1.0) * weights);
	using Reduction = internal::ReductionWrapperTpl<ImgOps::add, Tree>;

	internal::ReductionWrapperBase* viaBase = new Reduction(combineChannels(coordinates, 1.0) * weights);
	EXPECT_EQ(&viaBase->operand(), &static_cast<Reduction*>(viaBase)->glOperand());
	EXPECT_EQ(viaBase->operand().exprInterface().imgDesc().channels, 4);
	delete viaBase;
	internal::ReductionWrapperGlBase* viaTwin = new Reduction(combineChannels(coordinates, 1.0) * weights);
	delete viaTwin;

	using View = std::remove_const_t<decltype(weights)>;
	internal::GlExprInterface* viewViaTwin = new View(weights);
	delete viewViaTwin;
	ExprInterface* viewViaBase = new View(weights);
	delete viewViaBase;

	// What the reductions were built from is intact.
	EXPECT_EQ(weights.glChannelMap().size(), 4u);
	EXPECT_EQ(coordinates.descriptors().size(), 1u);
	EXPECT_EQ(elements<float>(*image)[0], 1.0f);
}

}
}
