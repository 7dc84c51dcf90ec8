// Shader texts: the functors' and the library twins' exact texts, naming and binding, and the
// whole-tree programs, which the driver's compiler judges.
#include "ElementaryFamilies.h"
#include "ImageMathTestSupport.h"

namespace Talvenor::ImageMathTest {
namespace {

using internal::NameCounters;
using internal::TaggedNames;

// Operands always sit inside parentheses, their own or those of a function call, so a compound
// operand keeps its grouping when texts are nested into a tree. The comparisons become function
// calls because GLSL defines > and <= for scalars only; vectors need greaterThan and
// lessThanEqual.
TEST(ShaderText, Functors)
{
	const std::pair<const ImgOps::BinaryImgOpGl*, const char*> binary[] = {
		{new ImgOps::add, "(a)+(b)"},
		{new ImgOps::minus, "(a)-(b)"},
		{new ImgOps::mult, "(a)*(b)"},
		{new ImgOps::divide, "(a)/(b)"},
		{new ImgOps::min, "min((a), (b))"},
		{new ImgOps::max, "max((a), (b))"},
		{new ImgOps::greater, "greaterThan((a), (b))"},
		{new ImgOps::lessEqual, "lessThanEqual((a), (b))"},
	};
	for (const auto& [op, text] : binary)
	{
		EXPECT_EQ(op->evalString("a", "b"), text);
		// The table owns its functors through raw base pointers, so each one is released right
		// after its only use.
		delete op;
	}
	const std::pair<const ImgOps::UnaryImgOpGl*, const char*> unary[] = {
		{new ImgOps::exp, "exp(a)"},
		{new ImgOps::unaryMinus, "-(a)"},
		{new ImgOps::abs, "abs(a)"},
		{new ImgOps::sign, "sign(a)"},
	};
	for (const auto& [op, text] : unary)
	{
		EXPECT_EQ(op->evalString("a"), text);
		delete op;
	}
}

TEST(ShaderText, ScalarNamingAndDeclarations)
{
	const Scalar<double> never(1.0);
	// With false the call assigns no name, so a scalar that has never been named answers with the
	// placeholder.
	EXPECT_EQ(never.evalString(false), "uninitialized");

	const Scalar<double> one(0.5);
	EXPECT_EQ(one.evalString(true), "scalard0");
	std::string text;
	one.getUniformDefinitionList(text, {}, "");
	// The d in the name comes from the C++ type, yet the uniform is declared as a float.
	EXPECT_EQ(text, "uniform float scalard0;\n");

	// Separate counters per leaf type; int scalars declare an int uniform.
	const auto mixed = Scalar<float>(1.0f) + Scalar<double>(2.0) + Scalar<int>(3);
	// Naming has to come before the declarations, which print the names assigned here. The
	// counters start afresh with each such call: this tree gets scalard0 again although the scalar
	// above already bears that name.
	mixed.evalString(true);
	text.clear();
	mixed.getUniformDefinitionList(text, {}, "");
	EXPECT_EQ(text, "uniform float scalarf0;\nuniform float scalard0;\nuniform int scalari0;\n");

	// Two scalars of equal value are two uniforms; the same scalar visited twice is one.
	const auto twice = Scalar<double>(2.0) - Scalar<double>(2.0);
	twice.evalString(true);
	EXPECT_EQ(twice.left().glName(), "scalard0");
	EXPECT_EQ(twice.right().glName(), "scalard1");
	TaggedNames tagged;
	NameCounters counters;
	// Sharing the tagged names and counters makes the second call a repeat visit within one tree.
	// It keeps pscalard0 instead of counting on to pscalard1, and leaves the scalar without
	// ownership of its uniform, so the declaration list below stays empty.
	one.tagAndAssignNames(tagged, counters, "p");
	one.tagAndAssignNames(tagged, counters, "p");
	EXPECT_EQ(one.glName(), "pscalard0");
	EXPECT_FALSE(one.ownsUniform());
	text.clear();
	one.getUniformDefinitionList(text, {}, "");
	EXPECT_EQ(text, "");
}

TEST(ShaderText, BoundNamesReplaceOnlyTheLeadingPrefix)
{
	// The name declared under prefix "a" is "ascalard0"; bound under "b" it is "bscalard0",
	// never "bscblbrd0".
	EXPECT_EQ(internal::boundScalarName("ascalard0", "a", "b"), "bscalard0");
	// With no declared prefix the bound one is simply put in front; with an empty bound prefix the
	// declared one is just dropped.
	EXPECT_EQ(internal::boundScalarName("scalard0", "", "p"), "pscalard0");
	EXPECT_EQ(internal::boundScalarName("scalard0", "", ""), "scalard0");
	EXPECT_EQ(internal::boundScalarName("ascalard0", "a", ""), "scalard0");
}

TEST(ShaderText, LibraryTwinsAndArraySettings)
{
	auto image = makeImage(PixelFloat, 2, 2, 2);
	const ConstImageArray a(*image);
	const auto e = exp(a - 2.0);
	// Read from the inside out: the array read and the scalar are each promoted to vec4, the
	// functor joins them, and exp wraps the result.
	EXPECT_EQ(e.evalString(true), "exp((vec4(array0_at(p)))-(vec4(scalard0)))");
	std::string uniforms;
	e.getUniformDefinitionList(uniforms, {}, "");
	// An array leaf brings three uniforms, the sampler with a scale and a shift. Declarations
	// follow the operands from left to right.
	EXPECT_EQ(uniforms, "uniform sampler3D array0;\nuniform float array0_scale;\nuniform float array0_shift;\nuniform float scalard0;\n");
	EXPECT_EQ(e.children().size(), 1u);

	const auto capped = a.withDeviceStrategy(1);
	// The strategy wrapper adds nothing to the shader text; it still counts its operand as a
	// child.
	EXPECT_EQ(capped.evalString(true), "array0_at(p)");
	EXPECT_EQ(capped.children().size(), 1u);

	// The masking formula: scalars promoted, booleans converted.
	const auto mask = (a <= 0.5).cast<float>();
	// The innermost vec4 around lessThanEqual turns the booleans into 0.0 and 1.0. The two outside
	// it receive a vec4 already and leave it as it is.
	EXPECT_EQ(mask.evalString(true), "vec4(vec4(vec4(lessThanEqual((vec4(array0_at(p))), (vec4(scalard0))))))");

	ConstImageArray b(*image);
	// The setters report whether the setting changed, so false for Nearest and ClampToEdge shows
	// that the array starts with them.
	EXPECT_FALSE(b.setMagFilter(Nearest));
	EXPECT_TRUE(b.setMagFilter(Linear));
	EXPECT_EQ(b.magFilter(), Linear);
	EXPECT_FALSE(b.setWrap(ClampToEdge));
	EXPECT_TRUE(b.children().empty());
}

// Every functor and node kind compiles in the context and runs there: nothing declines.
TEST(ShaderText, EveryNodeKindCompiles)
{
	glContext();
	GpuSwitch gpu(true);
	auto image = makeImage(PixelFloat, 4, 4, 2);
	auto target = makeImage(PixelFloat, 4, 4, 2);
	auto rgba = makeImage(PixelFloat, 4, 4, 2, 4);
	// The values run from 0 to 4, which puts elements on both sides of the thresholds 1.0 and 2.0
	// used below.
	fill(*image, [](std::int64_t i) { return static_cast<double>(i % 5); });
	const ConstImageArray a(*image);
	const ImageArray t(*target);
	const ImageDescriptorWorld g(image->descriptor(), Eigen::Matrix4d::Identity());
	Log::CaptureSink log;
	// An assignment also succeeds when the CPU does the work, so the GL state is checked as well.
	// Marking the memory dirty afterwards keeps one result from satisfying the check for the next
	// node kind.
	auto onGpu = [&](bool assigned, const char* what) {
		EXPECT_TRUE(assigned) << what;
		EXPECT_TRUE(target->glIsCurrent()) << what;
		target->setDirtyMem();
	};
	onGpu(assign(t, a + 1.0), "add");
	onGpu(assign(t, a - 1.0), "minus");
	onGpu(assign(t, 2.0 * a), "mult");
	onGpu(assign(t, a / 2.0), "divide");
	onGpu(assign(t, min(a, 2.0)), "min");
	onGpu(assign(t, max(a, 2.0)), "max");
	onGpu(assign(t, a > 2.0), "greater");
	onGpu(assign(t, a <= 2), "lessEqual");
	onGpu(assign(t, exp(a)), "exp");
	onGpu(assign(t, -a), "unaryMinus");
	onGpu(assign(t, abs(a)), "abs");
	onGpu(assign(t, sign(a)), "sign");
	onGpu(assign(t, (a > 1.0).select(Scalar<float>(3.0f), a)), "select");
	onGpu(assign(t, (a <= 1.0).cast<float>()), "cast");
	onGpu(assign(t, (a * 3.0).withDeviceStrategy(1)), "strategy wrapper");
	onGpu(assign(t, resample(a, {g}, {g})), "resample nearest");
	onGpu(assign(t, resample(ConstImageArray(*image, false, Linear), {g}, {g})), "resample linear");
	// The target has a single channel, so wider sources are narrowed to one channel first.
	onGpu(assign(t, ConstImageArray(*rgba).channels({2})), "channel view");
	onGpu(assign(t, makeCoordinates(*image, WorldCoordinates).channels({1})), "coordinates");
	// Channels 0 to 2 are the coordinates, so channel 3 picks the appended constant.
	onGpu(assign(t, combineChannels(makeCoordinates(*image, PixelCoordinates), 1.0).channels({3})), "combined channels");
	Eigen::VectorXd sums;
	// The one-channel image is repeated four times to weight x, y, z and the constant, which gives
	// four sums.
	EXPECT_TRUE(sum(combineChannels(makeCoordinates(*image, WorldCoordinates), 1.0) * a.streamChannels(4)).reduceGl(sums, nullptr));
	EXPECT_EQ(sums.size(), 4);
	EXPECT_EQ(log.count(Log::Warning), 0);
}

// A unary functor over a comparison is handed a boolean vector, which the shading language
// refuses: the evaluator declines once per program text, and the CPU path gives the result.
TEST(ShaderText, ACompileFailureDeclinesToTheCpu)
{
	glContext();
	GpuSwitch gpu(true);
	auto image = makeImage(PixelFloat, 3, 1, 1);
	auto target = makeImage(PixelFloat, 3, 1, 1);
	fill(*image, [](std::int64_t i) { return static_cast<double>(i); });
	Log::CaptureSink log;
	// The second run meets the same program text. It must fall back again and give the same values
	// without a second warning.
	for (int run = 0; run < 2; ++run)
	{
		ASSERT_TRUE(assign(ImageArray(*target), -(ConstImageArray(*image) <= 1.0)));
		EXPECT_FALSE(target->hasGl());
		// The elements 0, 1, 2 compare to 1, 1, 0, and the minus turns them into -1, -1 and a zero
		// whose sign the comparison ignores.
		EXPECT_EQ(elements<float>(*target)[0], -1.0f);
		EXPECT_EQ(elements<float>(*target)[1], -1.0f);
		EXPECT_EQ(elements<float>(*target)[2], 0.0f);
	}
	int compileMessages = 0;
	// Searching backwards from position 0 is a prefix test, so any text that follows in the
	// message does not matter.
	for (const auto& entry : log.entries())
		if (entry.level == Log::Warning && entry.category == "GL.ImageMath" &&
			entry.message.rfind("Error with shader compilation, evaluating on the CPU", 0) == 0)
			++compileMessages;
	EXPECT_EQ(compileMessages, 1);
}

}
}
