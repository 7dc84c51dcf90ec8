// Image-math expression trees. A node says what it computes: its operands (held by value, so a
// tree is one value on the caller's stack), its functor and its descriptor rules. How a tree is
// computed is the evaluators' business: the CPU kernels (Assign.h, Reduction.h) call each node's
// value<ByPosition>() inline per voxel; the GPU twins (host/gl) turn it into GLSL.
//
// Every node but the reduction has three bases: ExprBaseTpl (the builders), a CPU side derived
// from ExprInterface and a GPU twin derived from GlExprInterface. Leaves refer to images they do
// not own; the images must outlive the tree.
//
// Per voxel a node yields a double for output channel c. value<false>(v) may use the flat index
// v.k of the element being written (leaves of the target's layout); value<true>(v) reads by
// position (x, y, z, c) only, which channel views use to read other channels of their operand.
// For single-precision targets the kernels ask for that double rounded once to float
// (singleValue), which nodes compute in single precision where that gives the same number.
#pragma once

#include "host/gl/ExprGl.h"
#include "host/image/ImageMathCore.h"
#include "image_math/ImgOps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// A node's per-voxel read is forced inline, so that a kernel's loop holds the whole tree as one
// expression: a call per node and voxel would pass every voxel through memory and keep the row
// loops from vectorising.
#define TALVENOR_IMAGEMATH_INLINE [[gnu::always_inline]] inline

namespace Talvenor::ImageMath {

template <class E>
class ExprBaseTpl;
template <class T>
class Scalar;
template <class I, class T, bool B>
class Array;
template <class I>
class Coordinates;

namespace internal {

template <class Op, class L, class R>
class BinaryOpTpl;
template <class Op, class E>
class UnaryOpTpl;
template <class C, class L, class R>
class SelectTpl;
template <class E, class T>
class CastWrapperTpl;
template <class E>
class DeviceStrategyWrapperTpl;
template <class E>
class ChannelSwizzleViewTpl;
template <class E, class S>
class CombineChannelsTpl;

// Where a CPU kernel is: flat element index in the target and position with channel.
struct Voxel
{
	std::int64_t k;
	int x, y, z, c;
};

// A node read along one row (y, z) of a kernel's grid: value<ByPosition>(k, x, c) is the node's
// value<ByPosition>(Voxel{k, x, y, z, c}), to the bit. A node whose value repeats work for every
// voxel of a row (coordinates, reads by position) offers row(y, z), which does that work once per
// row; the nodes above pass the row on; any other node is read voxel by voxel.
template <class N>
class VoxelRow
{
public:
	VoxelRow(const N& node, int y, int z)
		: m_node(&node)
		, m_y(y)
		, m_z(z)
	{
	}
	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE double value(std::int64_t k, int x, int c) const
	{
		return m_node->template value<ByPosition>(Voxel{k, x, m_y, m_z, c});
	}

private:
	const N* m_node;
	int m_y, m_z;
};

template <class N>
TALVENOR_IMAGEMATH_INLINE auto rowOf(const N& node, int y, int z)
{
	if constexpr (requires { node.row(y, z); })
		return node.row(y, z);
	else
		return VoxelRow<N>(node, y, z);
}

template <class N>
using RowOf = decltype(rowOf(std::declval<const N&>(), 0, 0));

template <class Op, class L, class R>
struct BinaryRow
{
	const Op* op;
	RowOf<L> lhs;
	RowOf<R> rhs;
	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE double value(std::int64_t k, int x, int c) const
	{
		return (*op)(lhs.template value<ByPosition>(k, x, c), rhs.template value<ByPosition>(k, x, c));
	}
};

template <class Op, class E>
struct UnaryRow
{
	const Op* op;
	RowOf<E> operand;
	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE double value(std::int64_t k, int x, int c) const
	{
		return (*op)(operand.template value<ByPosition>(k, x, c));
	}
};

template <class C, class L, class R>
struct SelectRow
{
	RowOf<C> condition;
	RowOf<L> lhs;
	RowOf<R> rhs;
	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE double value(std::int64_t k, int x, int c) const
	{
		return condition.template value<ByPosition>(k, x, c) != 0.0 ? lhs.template value<ByPosition>(k, x, c)
																	: rhs.template value<ByPosition>(k, x, c);
	}
};

template <class E, class T>
struct CastRow
{
	RowOf<E> operand;
	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE double value(std::int64_t k, int x, int c) const
	{
		return static_cast<double>(static_cast<T>(operand.template value<ByPosition>(k, x, c)));
	}
};

// A channel view's row reads its operand by position, at the channel it shows.
template <class E>
struct ChannelRow
{
	RowOf<E> operand;
	const std::uint64_t* map;
	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE double value(std::int64_t k, int x, int c) const
	{
		return operand.template value<true>(k, x, static_cast<int>(map[c]));
	}
};

// What the leaf checks before a CPU kernel runs compare against.
struct CheckContext
{
	ImageDescriptor target;  // size and element type of the voxels evaluated
	int channels = 0;        // channels a node is asked for (0 .. channels-1)
	bool byPosition = false; // under a channel view: leaves are read by position
	bool elementType = true; // leaves must hold the target's element type
};

// Level of a node's leaves: 0 constants only, 1 runtime-typed images, 2 typed CPU images.
template <class E>
constexpr int leafLevel = std::remove_cv_t<E>::kLeafLevel;
template <class... E>
constexpr int maxLeafLevel = std::max({0, leafLevel<E>...});

// Whether a node's value is always a single-precision number (kExactInFloat), so that the node
// may be read in single precision without changing what the nodes above compute from it.
template <class N>
constexpr bool singleExact()
{
	if constexpr (requires { std::remove_cv_t<N>::kExactInFloat; })
		return std::remove_cv_t<N>::kExactInFloat;
	else
		return false;
}

// A node's value rounded once to single precision: by the node's own rule where it has one,
// else its double rounded.
template <bool ByPosition, class N>
TALVENOR_IMAGEMATH_INLINE float singleValue(const N& node, const Voxel& v)
{
	if constexpr (requires { node.template singleValue<ByPosition>(v); })
		return node.template singleValue<ByPosition>(v);
	else
		return static_cast<float>(node.template value<ByPosition>(v));
}

// The single-precision value of a functor node over operands: in single precision where the
// functor's rule allows it (ImgOps::Single), else the double result rounded.
template <class Op, bool OperandsExact>
constexpr bool computesInSingle = Op::kSingle == ImgOps::Single::Commutes || (Op::kSingle != ImgOps::Single::Double && OperandsExact);
template <class Op, bool OperandsExact>
constexpr bool resultExactInSingle = Op::kSingle == ImgOps::Single::Exact || (Op::kSingle == ImgOps::Single::Commutes && OperandsExact);

// Strategy of a node from its parts: the minimum.
inline DeviceStrategy minStrategy(std::initializer_list<DeviceStrategy> parts)
{
	return std::min(parts);
}

// Logs why an assignment or sum cannot run (level 4, empty category) and returns false.
bool refuse(const std::string& message);
std::string describe(const ImageDescriptor& d);

// CPU sides.
class BinaryOpBase : public ExprInterface
{
public:
	explicit BinaryOpBase(PixelType resultType)
		: m_resultType(resultType)
	{
	}
	ImageDescriptor imgDesc() const override;
	virtual GlExprInterface& lhs() = 0;
	virtual const GlExprInterface& lhs() const = 0;
	virtual GlExprInterface& rhs() = 0;
	virtual const GlExprInterface& rhs() const = 0;
	virtual const ImgOps::BinaryImgOpGl& op() const = 0;
	PixelType resultType() const { return m_resultType; }

private:
	PixelType m_resultType;
};

class UnaryOpBase : public ExprInterface
{
public:
	explicit UnaryOpBase(PixelType resultType)
		: m_resultType(resultType)
	{
	}
	ImageDescriptor imgDesc() const override;
	virtual const GlExprInterface& operand() const = 0;
	virtual GlExprInterface& operand() = 0;
	virtual const ImgOps::UnaryImgOpGl& op() const = 0;
	PixelType resultType() const { return m_resultType; }

private:
	PixelType m_resultType;
};

class SelectBase : public ExprInterface
{
public:
	ImageDescriptor imgDesc() const override;
	virtual GlExprInterface& lhs() = 0;
	virtual const GlExprInterface& lhs() const = 0;
	virtual GlExprInterface& rhs() = 0;
	virtual const GlExprInterface& rhs() const = 0;
	virtual GlExprInterface& condition() = 0;
	virtual const GlExprInterface& condition() const = 0;
};

class UnaryWrapperBase : public ExprInterface
{
public:
	ImageDescriptor imgDesc() const override { return operand().exprInterface().imgDesc(); }
	virtual const GlExprInterface& operand() const = 0;
	virtual GlExprInterface& operand() = 0;
};

class ChannelSwizzleViewBase : public ExprInterface
{
public:
	explicit ChannelSwizzleViewBase(std::vector<std::uint64_t> map)
		: m_map(std::move(map))
	{
	}
	ImageDescriptor imgDesc() const override;
	virtual GlExprInterface& operand() = 0;
	virtual const GlExprInterface& operand() const = 0;
	const std::vector<std::uint64_t>& channelMap() const { return m_map; }

protected:
	std::vector<std::uint64_t> m_map;
};

class CombineChannelsBase : public ExprInterface
{
public:
	virtual std::vector<const GlExprInterface*> operands() const = 0;
	virtual std::vector<GlExprInterface*> operands() = 0;
};

// Library twins: the unary node and the strategy wrapper name, declare and bind through their
// operand; the unary text is the functor's text of the operand's.
class UnaryOpGl : public GlExprInterface
{
public:
	std::string evalString(bool tag) const override;
	void tagAndAssignNames(TaggedNames& tagged, NameCounters& counters, const std::string& prefix) const override;
	void getUniformDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const override;
	void getVariableDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const override;
	bool setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override;
	std::vector<GlExprInterface*> children() override;
	std::vector<const GlExprInterface*> children() const override;

private:
	const UnaryOpBase& node() const;
};

class DeviceStrategyWrapperGl : public GlExprInterface
{
public:
	std::string evalString(bool tag) const override;
	void tagAndAssignNames(TaggedNames& tagged, NameCounters& counters, const std::string& prefix) const override;
	void getUniformDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const override;
	void getVariableDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const override;
	bool setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override;
	std::vector<GlExprInterface*> children() override;
	std::vector<const GlExprInterface*> children() const override;

private:
	const UnaryWrapperBase& node() const;
};

// Naming state of a scalar leaf: a uniform of its own, or the name of an earlier visit.
template <class S>
class ScalarGl : public GlExprInterface
{
public:
	std::string evalString(bool tag) const override;
	void tagAndAssignNames(TaggedNames& tagged, NameCounters& counters, const std::string& prefix) const override;
	void getUniformDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const override;
	void getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}
	bool setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override;
	std::vector<GlExprInterface*> children() override { return {}; }
	std::vector<const GlExprInterface*> children() const override { return {}; }

	const std::string& glName() const { return m_name; }
	const std::string& tagPrefix() const { return m_tagPrefix; }
	bool ownsUniform() const { return m_ownUniform; }

private:
	mutable std::string m_name = "uninitialized";
	mutable std::string m_tagPrefix;
	mutable bool m_ownUniform = false;
};

bool bindScalar(GL::Program& program, const std::string& name, double value);
bool bindScalar(GL::Program& program, const std::string& name, float value);
bool bindScalar(GL::Program& program, const std::string& name, int value);

// Name a scalar uniform is bound under: its name with the leading tag prefix replaced by prefix
// (an empty tag prefix: prefix in front). Only the leading prefix: a name is never rewritten
// inside, where a replacement would bind a uniform that was never declared.
std::string boundScalarName(const std::string& name, const std::string& tagPrefix, const std::string& prefix);
// GLSL name parts of a scalar type: "d"/"f"/"i" and "float"/"int".
template <class T>
constexpr const char* scalarCode()
{
	return std::is_same_v<T, double> ? "d" : (std::is_same_v<T, float> ? "f" : "i");
}
template <class T>
constexpr const char* scalarGlslType()
{
	return std::is_same_v<T, int> ? "int" : "float";
}

}

// The builders of every node kind. Empty.
template <class E>
class ExprBaseTpl
{
public:
	const E& derived() const { return static_cast<const E&>(*this); }

	// cond.select(a, b): a where this node is non-zero, b elsewhere.
	template <class A, class B>
	auto select(const A& a, const B& b) const;

	// Every one of n output channels repeats channel 0. A negative n is no size: std::length_error.
	internal::ChannelSwizzleViewTpl<E> streamChannels(int n) const;
	// Output channel i shows channel map[i].
	internal::ChannelSwizzleViewTpl<E> channels(std::vector<std::uint64_t> map) const;

	template <class T>
	internal::CastWrapperTpl<E, T> cast() const;

	// Caps the device strategy (1: image-set evaluation at once on the calling thread).
	internal::DeviceStrategyWrapperTpl<E> withDeviceStrategy(DeviceStrategy cap) const;

	// The same tree over typed leaves of element type P (Rebind.h).
	template <class P>
	auto convertToMemImgExpr() const;
};

template <class T>
class Scalar
	: public ExprBaseTpl<Scalar<T>>
	, public ExprInterface
	, public internal::ScalarGl<Scalar<T>>
{
	static_assert(std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, int>);

public:
	static constexpr int kLeafLevel = 0;
	static constexpr bool kExactInFloat = std::is_same_v<T, float>;
	using value_type = T;

	explicit Scalar(T value)
		: m_value(value)
	{
	}

	ImageDescriptor imgDesc() const override
	{
		ImageDescriptor d(Utils::imageTypeId<T>(), 1, 1, 1, 1);
		return d;
	}
	int numImgs() const override { return 0; }
	DeviceStrategy deviceStrategy() const override { return 2; }

	T value() const { return m_value; }
	const T* valueAddress() const { return &m_value; }

	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE double value(const internal::Voxel&) const
	{
		return static_cast<double>(m_value);
	}
	bool check(const internal::CheckContext&) const { return true; }
	template <class F>
	Scalar rebind(const F&) const
	{
		return *this;
	}

private:
	T m_value;
};

namespace internal {

template <class N>
using ScalarOf = Scalar<std::conditional_t<std::is_integral_v<N>, int, std::conditional_t<std::is_same_v<N, float>, float, double>>>;

template <class N>
constexpr bool isNumber = std::is_arithmetic_v<N>;

// A node as given, or a number wrapped in a scalar leaf.
template <class X>
auto asNode(const X& x)
{
	if constexpr (std::is_arithmetic_v<X>)
		return ScalarOf<X>(static_cast<typename ScalarOf<X>::value_type>(x));
	else
		return x.derived();
}

template <class Op, class L, class R>
class BinaryOpTpl
	: public ExprBaseTpl<BinaryOpTpl<Op, L, R>>
	, public BinaryOpBase
	, public BinaryOpGl
{
	static constexpr bool kOperandsExact = singleExact<L>() && singleExact<R>();

public:
	static constexpr int kLeafLevel = maxLeafLevel<L, R>;
	static constexpr bool kExactInFloat = resultExactInSingle<Op, kOperandsExact>;

	BinaryOpTpl(const L& lhs, const R& rhs, Op op = Op())
		: BinaryOpBase(Op::resultType(lhs.imgDesc().pixelType, kLeafLevel == 2))
		, m_lhs(lhs)
		, m_rhs(rhs)
		, m_op(op)
	{
	}

	int numImgs() const override { return std::max(m_lhs.numImgs(), m_rhs.numImgs()); }
	DeviceStrategy deviceStrategy() const override { return minStrategy({m_lhs.deviceStrategy(), m_rhs.deviceStrategy()}); }
	GlExprInterface& lhs() override { return m_lhs; }
	const GlExprInterface& lhs() const override { return m_lhs; }
	GlExprInterface& rhs() override { return m_rhs; }
	const GlExprInterface& rhs() const override { return m_rhs; }
	const ImgOps::BinaryImgOpGl& op() const override { return m_op; }
	std::vector<GlExprInterface*> children() override { return {&m_lhs, &m_rhs}; }
	std::vector<const GlExprInterface*> children() const override { return {&m_lhs, &m_rhs}; }

	const L& left() const { return m_lhs; }
	const R& right() const { return m_rhs; }

	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE double value(const Voxel& v) const
	{
		return m_op(m_lhs.template value<ByPosition>(v), m_rhs.template value<ByPosition>(v));
	}
	TALVENOR_IMAGEMATH_INLINE BinaryRow<Op, L, R> row(int y, int z) const { return {&m_op, rowOf(m_lhs, y, z), rowOf(m_rhs, y, z)}; }
	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE float singleValue(const Voxel& v) const
	{
		if constexpr (computesInSingle<Op, kOperandsExact>)
			return m_op(internal::singleValue<ByPosition>(m_lhs, v), internal::singleValue<ByPosition>(m_rhs, v));
		else
			return static_cast<float>(value<ByPosition>(v));
	}
	bool check(const CheckContext& context) const { return m_lhs.check(context) && m_rhs.check(context); }
	template <class F>
	auto rebind(const F& f) const
	{
		auto l = m_lhs.rebind(f);
		auto r = m_rhs.rebind(f);
		return BinaryOpTpl<Op, decltype(l), decltype(r)>(l, r, m_op);
	}

private:
	L m_lhs;
	R m_rhs;
	Op m_op;
};

template <class Op, class E>
class UnaryOpTpl
	: public ExprBaseTpl<UnaryOpTpl<Op, E>>
	, public UnaryOpBase
	, public UnaryOpGl
{
public:
	static constexpr int kLeafLevel = leafLevel<E>;
	static constexpr bool kExactInFloat = resultExactInSingle<Op, singleExact<E>()>;

	explicit UnaryOpTpl(const E& operand, Op op = Op())
		: UnaryOpBase(Op::resultType(operand.imgDesc().pixelType, kLeafLevel == 2))
		, m_operand(operand)
		, m_op(op)
	{
	}

	int numImgs() const override { return m_operand.numImgs(); }
	DeviceStrategy deviceStrategy() const override { return m_operand.deviceStrategy(); }
	const GlExprInterface& operand() const override { return m_operand; }
	GlExprInterface& operand() override { return m_operand; }
	const ImgOps::UnaryImgOpGl& op() const override { return m_op; }

	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE double value(const Voxel& v) const
	{
		return m_op(m_operand.template value<ByPosition>(v));
	}
	TALVENOR_IMAGEMATH_INLINE UnaryRow<Op, E> row(int y, int z) const { return {&m_op, rowOf(m_operand, y, z)}; }
	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE float singleValue(const Voxel& v) const
	{
		if constexpr (computesInSingle<Op, singleExact<E>()>)
			return m_op(internal::singleValue<ByPosition>(m_operand, v));
		else
			return static_cast<float>(value<ByPosition>(v));
	}
	bool check(const CheckContext& context) const { return m_operand.check(context); }
	template <class F>
	auto rebind(const F& f) const
	{
		auto e = m_operand.rebind(f);
		return UnaryOpTpl<Op, decltype(e)>(e, m_op);
	}

private:
	E m_operand;
	Op m_op;
};

template <class C, class L, class R>
class SelectTpl
	: public ExprBaseTpl<SelectTpl<C, L, R>>
	, public SelectBase
	, public SelectGl
{
public:
	static constexpr int kLeafLevel = maxLeafLevel<C, L, R>;
	static constexpr bool kExactInFloat = singleExact<L>() && singleExact<R>();

	SelectTpl(const C& condition, const L& lhs, const R& rhs)
		: m_condition(condition)
		, m_lhs(lhs)
		, m_rhs(rhs)
	{
	}

	int numImgs() const override { return std::max({m_condition.numImgs(), m_lhs.numImgs(), m_rhs.numImgs()}); }
	DeviceStrategy deviceStrategy() const override
	{
		return minStrategy({m_condition.deviceStrategy(), m_lhs.deviceStrategy(), m_rhs.deviceStrategy()});
	}
	GlExprInterface& lhs() override { return m_lhs; }
	const GlExprInterface& lhs() const override { return m_lhs; }
	GlExprInterface& rhs() override { return m_rhs; }
	const GlExprInterface& rhs() const override { return m_rhs; }
	GlExprInterface& condition() override { return m_condition; }
	const GlExprInterface& condition() const override { return m_condition; }
	std::vector<GlExprInterface*> children() override { return {&m_condition, &m_lhs, &m_rhs}; }
	std::vector<const GlExprInterface*> children() const override { return {&m_condition, &m_lhs, &m_rhs}; }

	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE double value(const Voxel& v) const
	{
		return m_condition.template value<ByPosition>(v) != 0.0 ? m_lhs.template value<ByPosition>(v)
																 : m_rhs.template value<ByPosition>(v);
	}
	TALVENOR_IMAGEMATH_INLINE SelectRow<C, L, R> row(int y, int z) const
	{
		return {rowOf(m_condition, y, z), rowOf(m_lhs, y, z), rowOf(m_rhs, y, z)};
	}
	// Rounding commutes with the choice; the condition is tested exactly.
	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE float singleValue(const Voxel& v) const
	{
		bool chooseLeft;
		if constexpr (singleExact<C>())
			chooseLeft = internal::singleValue<ByPosition>(m_condition, v) != 0.0f;
		else
			chooseLeft = m_condition.template value<ByPosition>(v) != 0.0;
		return chooseLeft ? internal::singleValue<ByPosition>(m_lhs, v) : internal::singleValue<ByPosition>(m_rhs, v);
	}
	bool check(const CheckContext& context) const
	{
		return m_condition.check(context) && m_lhs.check(context) && m_rhs.check(context);
	}
	template <class F>
	auto rebind(const F& f) const
	{
		auto c = m_condition.rebind(f);
		auto l = m_lhs.rebind(f);
		auto r = m_rhs.rebind(f);
		return SelectTpl<decltype(c), decltype(l), decltype(r)>(c, l, r);
	}

private:
	C m_condition;
	L m_lhs;
	R m_rhs;
};

template <class E, class T>
class CastWrapperTpl
	: public ExprBaseTpl<CastWrapperTpl<E, T>>
	, public UnaryWrapperBase
	, public CastWrapperGl
{
public:
	static constexpr int kLeafLevel = leafLevel<E>;
	static constexpr bool kExactInFloat = std::is_same_v<T, float> || (std::is_integral_v<T> && sizeof(T) <= 2);

	explicit CastWrapperTpl(const E& operand)
		: CastWrapperGl(CastWrapperGl::castType<T>())
		, m_operand(operand)
	{
	}

	int numImgs() const override { return m_operand.numImgs(); }
	DeviceStrategy deviceStrategy() const override { return m_operand.deviceStrategy(); }
	const GlExprInterface& operand() const override { return m_operand; }
	GlExprInterface& operand() override { return m_operand; }
	std::vector<GlExprInterface*> children() override { return {&m_operand}; }
	std::vector<const GlExprInterface*> children() const override { return {&m_operand}; }

	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE double value(const Voxel& v) const
	{
		return static_cast<double>(static_cast<T>(m_operand.template value<ByPosition>(v)));
	}
	TALVENOR_IMAGEMATH_INLINE CastRow<E, T> row(int y, int z) const { return {rowOf(m_operand, y, z)}; }
	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE float singleValue(const Voxel& v) const
	{
		if constexpr (std::is_same_v<T, float>)
			return internal::singleValue<ByPosition>(m_operand, v);
		else
			return static_cast<float>(value<ByPosition>(v));
	}
	bool check(const CheckContext& context) const { return m_operand.check(context); }
	template <class F>
	auto rebind(const F& f) const
	{
		auto e = m_operand.rebind(f);
		return CastWrapperTpl<decltype(e), T>(e);
	}

private:
	E m_operand;
};

template <class E>
class DeviceStrategyWrapperTpl
	: public ExprBaseTpl<DeviceStrategyWrapperTpl<E>>
	, public UnaryWrapperBase
	, public DeviceStrategyWrapperGl
{
public:
	static constexpr int kLeafLevel = leafLevel<E>;
	static constexpr bool kExactInFloat = singleExact<E>();

	DeviceStrategyWrapperTpl(const E& operand, DeviceStrategy cap)
		: m_operand(operand)
		, m_cap(cap)
	{
	}

	int numImgs() const override { return m_operand.numImgs(); }
	DeviceStrategy deviceStrategy() const override { return std::min(m_cap, m_operand.deviceStrategy()); }
	const GlExprInterface& operand() const override { return m_operand; }
	GlExprInterface& operand() override { return m_operand; }
	DeviceStrategy cap() const { return m_cap; }

	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE double value(const Voxel& v) const
	{
		return m_operand.template value<ByPosition>(v);
	}
	TALVENOR_IMAGEMATH_INLINE RowOf<E> row(int y, int z) const { return rowOf(m_operand, y, z); }
	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE float singleValue(const Voxel& v) const
	{
		return internal::singleValue<ByPosition>(m_operand, v);
	}
	bool check(const CheckContext& context) const { return m_operand.check(context); }
	template <class F>
	auto rebind(const F& f) const
	{
		auto e = m_operand.rebind(f);
		return DeviceStrategyWrapperTpl<decltype(e)>(e, m_cap);
	}

private:
	E m_operand;
	DeviceStrategy m_cap;
};

template <class E>
class ChannelSwizzleViewTpl
	: public ExprBaseTpl<ChannelSwizzleViewTpl<E>>
	, public ChannelSwizzleViewBase
	, public ChannelSwizzleViewGl
{
public:
	static constexpr int kLeafLevel = leafLevel<E>;
	static constexpr bool kExactInFloat = singleExact<E>();

	ChannelSwizzleViewTpl(const E& operand, std::vector<std::uint64_t> map)
		: ChannelSwizzleViewBase(std::move(map))
		, m_operand(operand)
	{
	}

	int numImgs() const override { return m_operand.numImgs(); }
	DeviceStrategy deviceStrategy() const override
	{
		return std::min(m_operand.deviceStrategy(), m_map.size() <= 4 ? DeviceStrategy(2) : DeviceStrategy(0));
	}
	GlExprInterface& operand() override { return m_operand; }
	const GlExprInterface& operand() const override { return m_operand; }
	std::vector<GlExprInterface*> children() override { return {&m_operand}; }
	std::vector<const GlExprInterface*> children() const override { return {&m_operand}; }
	const std::vector<std::uint64_t>& glChannelMap() const override { return m_map; }
	const E& operandNode() const { return m_operand; }

	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE double value(const Voxel& v) const
	{
		return m_operand.template value<true>(shown(v));
	}
	TALVENOR_IMAGEMATH_INLINE ChannelRow<E> row(int y, int z) const { return {rowOf(m_operand, y, z), m_map.data()}; }
	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE float singleValue(const Voxel& v) const
	{
		return internal::singleValue<true>(m_operand, shown(v));
	}
	// The view must cover the channels asked of it, and its operand every channel it shows.
	bool check(const CheckContext& context) const
	{
		if (context.channels > static_cast<int>(m_map.size()))
			return refuse("Image math: a channel view of " + std::to_string(m_map.size()) + " channels is asked for " +
						  std::to_string(context.channels));
		CheckContext inner = context;
		inner.byPosition = true;
		inner.channels = 0;
		for (int c = 0; c < context.channels; ++c)
			inner.channels = std::max(inner.channels, static_cast<int>(std::min<std::uint64_t>(m_map[static_cast<std::size_t>(c)], 1u << 30)) + 1);
		return m_operand.check(inner);
	}
	template <class F>
	auto rebind(const F& f) const
	{
		auto e = m_operand.rebind(f);
		return ChannelSwizzleViewTpl<decltype(e)>(e, m_map);
	}

private:
	// The operand's voxel a voxel of the view shows.
	TALVENOR_IMAGEMATH_INLINE Voxel shown(const Voxel& v) const
	{
		return Voxel{v.k, v.x, v.y, v.z, static_cast<int>(m_map[static_cast<std::size_t>(v.c)])};
	}

	E m_operand;
};

// Channels of the parts one after another: the coordinates' channels, then the constant.
template <class E, class S>
class CombineChannelsTpl
	: public ExprBaseTpl<CombineChannelsTpl<E, S>>
	, public CombineChannelsBase
	, public CombineChannelsGl
{
	using Coords = std::remove_cv_t<E>;
	using Constant = std::remove_cv_t<S>;

public:
	static constexpr int kLeafLevel = maxLeafLevel<E, S>;

	CombineChannelsTpl(const Coords& coordinates, const Constant& constant)
		: m_parts(coordinates, constant)
	{
		m_counts = {coordinates.descriptors().empty() ? 0 : coordinates.descriptors().front().channels, 1};
		m_total = 0;
		for (std::size_t part = 0; part < m_counts.size(); ++part)
			for (int c = 0; c < m_counts[part]; ++c)
			{
				m_partIndex.push_back(static_cast<int>(part));
				m_partChannel.push_back(c);
				++m_total;
			}
	}

	ImageDescriptor imgDesc() const override
	{
		ImageDescriptor d = combineImageDescriptors({std::get<0>(m_parts).imgDesc(), std::get<1>(m_parts).imgDesc()}, true);
		d.channels = m_total;
		return d;
	}
	int numImgs() const override { return std::max(std::get<0>(m_parts).numImgs(), std::get<1>(m_parts).numImgs()); }
	// The GPU texts are four-component vectors: more channels stay on the CPU.
	DeviceStrategy deviceStrategy() const override
	{
		return minStrategy({std::get<0>(m_parts).deviceStrategy(), std::get<1>(m_parts).deviceStrategy(), m_total <= 4 ? 2 : 0});
	}
	std::vector<const GlExprInterface*> operands() const override { return {&std::get<0>(m_parts), &std::get<1>(m_parts)}; }
	std::vector<GlExprInterface*> operands() override { return {&std::get<0>(m_parts), &std::get<1>(m_parts)}; }
	std::vector<GlExprInterface*> children() override { return operands(); }
	std::vector<const GlExprInterface*> children() const override { return operands(); }
	const std::vector<int>& glPartIndices() const override { return m_partIndex; }
	const std::vector<int>& glPartChannels() const override { return m_partChannel; }

	const std::vector<int>& channelCounts() const { return m_counts; }
	int totalChannels() const { return m_total; }
	const std::vector<int>& partIndices() const { return m_partIndex; }
	const std::vector<int>& partChannels() const { return m_partChannel; }
	const Coords& coordinates() const { return std::get<0>(m_parts); }
	const Constant& constant() const { return std::get<1>(m_parts); }

	template <bool ByPosition>
	TALVENOR_IMAGEMATH_INLINE double value(const Voxel& v) const
	{
		const auto c = static_cast<std::size_t>(v.c);
		switch (m_partIndex[c])
		{
		case 0:
			return std::get<0>(m_parts).template value<true>(Voxel{v.k, v.x, v.y, v.z, m_partChannel[c]});
		case 1:
			return std::get<1>(m_parts).template value<true>(v);
		default:
			return 0.0;
		}
	}
	// Up to four channels of a row are linear in x, each a slope times x plus the row's part of
	// the coordinates (the same operations as the coordinates' own value) or the constant (0
	// times x plus it: the constant exactly, unless it is -0); other rows and channels are read
	// voxel by voxel.
	struct Row
	{
		static constexpr int kLinear = 4;
		const CombineChannelsTpl* node;
		int y, z;
		bool linear;
		double slope[kLinear];
		double base[kLinear];
		template <bool ByPosition>
		TALVENOR_IMAGEMATH_INLINE double value(std::int64_t k, int x, int c) const
		{
			if (linear && c < kLinear)
				return slope[c] * x + base[c];
			return node->template value<ByPosition>(Voxel{k, x, y, z, c});
		}
	};
	TALVENOR_IMAGEMATH_INLINE Row row(int y, int z) const
	{
		Row r{this, y, z, false, {}, {}};
		const Coords& coordinates = std::get<0>(m_parts);
		const double constant = std::get<1>(m_parts).template value<true>(Voxel{0, 0, y, z, 0});
		r.linear = !coordinates.isProjected() && !(constant == 0.0 && std::signbit(constant));
		const int channels = std::min(m_total, Row::kLinear);
		for (int c = 0; c < channels && r.linear; ++c)
		{
			const int k = m_partChannel[static_cast<std::size_t>(c)];
			if (m_partIndex[static_cast<std::size_t>(c)] == 1)
				r.base[c] = constant;
			else if (k > 2)
				r.base[c] = 1.0;
			else
			{
				const auto& m = coordinates.voxelToValue();
				r.slope[c] = m(k, 0);
				r.base[c] = m(k, 1) * y + (m(k, 2) * z + m(k, 3));
			}
		}
		return r;
	}
	bool check(const CheckContext& context) const
	{
		if (context.channels > m_total)
			return refuse("Image math: combined channels of " + std::to_string(m_total) + " channels are asked for " +
						  std::to_string(context.channels));
		return true;
	}
	template <class F>
	auto rebind(const F& f) const
	{
		auto e = std::get<0>(m_parts).rebind(f);
		auto s = std::get<1>(m_parts).rebind(f);
		return CombineChannelsTpl<const decltype(e), const decltype(s)>(e, s);
	}

private:
	std::tuple<Coords, Constant> m_parts;
	std::vector<int> m_counts;
	int m_total = 0;
	std::vector<int> m_partIndex;
	std::vector<int> m_partChannel;
};

}

// ---- builders ----------------------------------------------------------------------------------

template <class E>
template <class A, class B>
auto ExprBaseTpl<E>::select(const A& a, const B& b) const
{
	auto l = internal::asNode(a);
	auto r = internal::asNode(b);
	return internal::SelectTpl<E, decltype(l), decltype(r)>(derived(), l, r);
}

template <class E>
internal::ChannelSwizzleViewTpl<E> ExprBaseTpl<E>::streamChannels(int n) const
{
	if (n < 0)
		throw std::length_error("streamChannels: a negative number of channels");
	return internal::ChannelSwizzleViewTpl<E>(derived(), std::vector<std::uint64_t>(static_cast<std::size_t>(n), 0));
}

template <class E>
internal::ChannelSwizzleViewTpl<E> ExprBaseTpl<E>::channels(std::vector<std::uint64_t> map) const
{
	return internal::ChannelSwizzleViewTpl<E>(derived(), std::move(map));
}

template <class E>
template <class T>
internal::CastWrapperTpl<E, T> ExprBaseTpl<E>::cast() const
{
	return internal::CastWrapperTpl<E, T>(derived());
}

template <class E>
internal::DeviceStrategyWrapperTpl<E> ExprBaseTpl<E>::withDeviceStrategy(DeviceStrategy cap) const
{
	return internal::DeviceStrategyWrapperTpl<E>(derived(), cap);
}

namespace internal {

template <class X>
constexpr bool isExprOrNumber = std::is_arithmetic_v<X> || std::is_base_of_v<ExprBaseTpl<X>, X>;

template <class Op, class A, class B>
auto makeBinary(const A& a, const B& b)
{
	auto l = asNode(a);
	auto r = asNode(b);
	return BinaryOpTpl<Op, decltype(l), decltype(r)>(l, r);
}

}

#define TALVENOR_IMAGEMATH_BINARY(OPERATOR, OP)                                                                             \
	template <class A, class B>                                                                                          \
		requires(internal::isExprOrNumber<A> && internal::isExprOrNumber<B> && !(std::is_arithmetic_v<A> && std::is_arithmetic_v<B>)) \
	auto OPERATOR(const A& a, const B& b)                                                                                \
	{                                                                                                                    \
		return internal::makeBinary<OP>(a, b);                                                                           \
	}

TALVENOR_IMAGEMATH_BINARY(operator+, ImgOps::add)
TALVENOR_IMAGEMATH_BINARY(operator-, ImgOps::minus)
TALVENOR_IMAGEMATH_BINARY(operator*, ImgOps::mult)
TALVENOR_IMAGEMATH_BINARY(operator/, ImgOps::divide)
TALVENOR_IMAGEMATH_BINARY(operator>, ImgOps::greater)
TALVENOR_IMAGEMATH_BINARY(operator<=, ImgOps::lessEqual)
TALVENOR_IMAGEMATH_BINARY(min, ImgOps::min)
TALVENOR_IMAGEMATH_BINARY(max, ImgOps::max)

#undef TALVENOR_IMAGEMATH_BINARY

template <class E>
internal::UnaryOpTpl<ImgOps::unaryMinus, E> operator-(const ExprBaseTpl<E>& e)
{
	return internal::UnaryOpTpl<ImgOps::unaryMinus, E>(e.derived());
}
template <class E>
internal::UnaryOpTpl<ImgOps::exp, E> exp(const ExprBaseTpl<E>& e)
{
	return internal::UnaryOpTpl<ImgOps::exp, E>(e.derived());
}
template <class E>
internal::UnaryOpTpl<ImgOps::abs, E> abs(const ExprBaseTpl<E>& e)
{
	return internal::UnaryOpTpl<ImgOps::abs, E>(e.derived());
}
template <class E>
internal::UnaryOpTpl<ImgOps::sign, E> sign(const ExprBaseTpl<E>& e)
{
	return internal::UnaryOpTpl<ImgOps::sign, E>(e.derived());
}

// The coordinates with one more channel holding value (1.0: homogeneous coordinates).
template <class I>
internal::CombineChannelsTpl<const Coordinates<I>, const Scalar<double>> combineChannels(const Coordinates<I>& coordinates,
																						 const double& value)
{
	return internal::CombineChannelsTpl<const Coordinates<I>, const Scalar<double>>(coordinates, Scalar<double>(value));
}

// ---- scalar twin -------------------------------------------------------------------------------

namespace internal {

template <class S>
std::string ScalarGl<S>::evalString(bool tag) const
{
	if (tag)
		tagAndAssignNamesHelper(*this, "");
	return m_name;
}

template <class S>
void ScalarGl<S>::tagAndAssignNames(TaggedNames& tagged, NameCounters& counters, const std::string& prefix) const
{
	const auto& self = static_cast<const S&>(*this);
	const TaggingIndex index{self.valueAddress(), std::nullopt};
	m_tagPrefix = prefix;
	if (auto it = tagged.find(index); it != tagged.end())
	{
		m_name = *it->second;
		m_ownUniform = false;
		return;
	}
	m_ownUniform = true;
	int& counter = counters[std::type_index(typeid(S))];
	const int n = counter++;
	m_name = prefix + "scalar" + scalarCode<typename S::value_type>() + std::to_string(n);
	tagged.emplace(index, &m_name);
}

template <class S>
void ScalarGl<S>::getUniformDefinitionList(std::string& text, const std::vector<int>&, const std::string&) const
{
	if (!m_ownUniform)
		return;
	text += "uniform ";
	text += scalarGlslType<typename S::value_type>();
	text += " ";
	text += m_name;
	text += ";\n";
}

template <class S>
bool ScalarGl<S>::setArguments(GL::Program& program, const std::vector<int>&, const std::string& prefix) const
{
	if (!m_ownUniform)
		return false;
	const auto& self = static_cast<const S&>(*this);
	return bindScalar(program, boundScalarName(m_name, m_tagPrefix, prefix), self.value());
}

}

}
