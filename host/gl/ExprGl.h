// The host's GPU twins of image-math nodes: each turns its node into GLSL text, names and
// declares the leaves below it and binds their values to a compiled program. Every expression
// text is a vector of four components ("vec4" in assignments, "dvec4" in sums, see GlslScope);
// a leaf's text reads it at the invocation's voxel `p` (an ivec3 in scope).
//
// The twins promote scalar and boolean operand texts to vectors before handing them to a functor,
// so that functor texts such as lessThanEqual((a), (b)) compile whatever their operands are and a
// comparison used in arithmetic yields 1.0 or 0.0 per channel, as on the CPU.
#pragma once

#include "host/image/ImageMathCore.h"

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace Talvenor::ImageMath::internal {

// The vector type of the texts built on this thread: "vec4", or "dvec4" inside a GlslScope
// with doubles (sums keep double precision on the GPU).
//
// Inside a scope with image leaves, array leaves are read-only images read with imageLoad and
// bound to image units from 1 on; otherwise they are textures read with texelFetch. Both read the
// same elements; image loads are much faster on software renderers, and the evaluator asks for
// them whenever the program has image units enough for its leaves.
const std::string& glslVec();
class GlslScope
{
public:
	explicit GlslScope(bool doubles, bool imageLeaves = false);
	~GlslScope();
	GlslScope(const GlslScope&) = delete;
	GlslScope& operator=(const GlslScope&) = delete;

private:
	bool m_previous;
	bool m_previousImageLeaves;
};
bool glslDoubles();
bool glslImageLeaves();

// Passes naming, declarations and binding to the children in order.
class ForwardingGl : public GlExprInterface
{
public:
	void tagAndAssignNames(TaggedNames& tagged, NameCounters& counters, const std::string& prefix) const override;
	void getUniformDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const override;
	void getVariableDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const override;
	bool setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override;

protected:
	// The text of child i promoted to the pass's vector type.
	std::string childText(std::size_t i) const;
};

// Array leaf: a texture read at the voxel through the leaf's value mapping. Only leaves over a
// host image (voidArrayImage()) run on the GPU; the evaluator uploads their images first.
class ArrayGlBase : public GlExprInterface
{
public:
	ArrayGlBase() = default;
	// A copy is a new leaf: it must be named again.
	ArrayGlBase(const ArrayGlBase&) {}
	ArrayGlBase& operator=(const ArrayGlBase&) { return *this; }

	std::string evalString(bool tag) const override;
	void tagAndAssignNames(TaggedNames& tagged, NameCounters& counters, const std::string& prefix) const override;
	void getUniformDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const override;
	void getVariableDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const override;
	bool setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override;

	const std::string& glName() const { return m_glName; }
	bool glNamed() const { return m_glNamed; }

	// Evaluates tree on the GPU into this leaf's image. False (nothing written) when it declines:
	// GPU evaluation switched off, no GL context current on this thread, strategy 0 on either
	// side, a target the GPU cannot hold, or a program that does not compile (logged once per
	// program text, level 3).
	bool assignGl(const GlExprInterface& tree) const;

	// The leaf's settings, provided by the node.
	virtual bool glRawValues() const = 0;
	virtual MagFilter glMagFilter() const = 0;
	virtual DeviceStrategy glDeviceStrategy() const = 0;

	// Number of GPU assignments offered on any thread since start (for diagnostics and tests).
	static std::int64_t assignGlAttempts();

private:
	mutable std::string m_glName = "uninitialized";
	mutable bool m_glNamed = false;  // this leaf declares and binds its texture in the current pass
};

// Scalar operands are promoted by the parents; no state.
class BinaryOpGl : public ForwardingGl
{
public:
	// Children: lhs, rhs.
	std::string evalString(bool tag) const override;
	virtual const ImgOps::BinaryImgOpGl& op() const = 0;
};

class SelectGl : public ForwardingGl
{
public:
	// Children: condition, lhs (where the condition is non-zero), rhs.
	std::string evalString(bool tag) const override;
};

class CastWrapperGl : public ForwardingGl
{
public:
	enum CastType : std::int32_t
	{
		CastFloat = 0,
		CastDouble = 1,
		CastInt = 2
	};
	template <class T>
	static constexpr CastType castType()
	{
		if constexpr (std::is_same_v<T, float>)
			return CastFloat;
		else if constexpr (std::is_same_v<T, double>)
			return CastDouble;
		else
			return CastInt;
	}

	explicit CastWrapperGl(CastType type = CastFloat)
		: m_castType(type)
	{
	}
	CastType castTypeOf() const { return m_castType; }
	// Children: operand.
	std::string evalString(bool tag) const override;

private:
	CastType m_castType;
};

// Reads its operand (an array leaf) at the voxel that the index matrix maps to: nearest with
// indices rounded half away from zero, or trilinear, always clamped into the operand.
class ResampleGl : public ForwardingGl
{
public:
	ResampleGl() = default;
	ResampleGl(const ResampleGl&) {}
	ResampleGl& operator=(const ResampleGl&) { return *this; }

	// Prepares the twin once the node is complete.
	void init() {}

	std::string evalString(bool tag) const override;
	void tagAndAssignNames(TaggedNames& tagged, NameCounters& counters, const std::string& prefix) const override;
	void getUniformDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const override;
	void getVariableDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const override;
	bool setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override;

	// Provided by the node: result voxel to operand voxel, the operand's size and filter.
	virtual const Eigen::Matrix4d& glIndexMatrix() const = 0;
	virtual Eigen::Vector3i glOperandSize() const = 0;
	virtual MagFilter glFilter() const = 0;

private:
	mutable std::string m_glName = "uninitialized";
};

// Coordinates of the voxel (the node derives from CoordinatesImpl as well).
class CoordinatesGl : public GlExprInterface
{
public:
	CoordinatesGl() = default;
	std::string evalString(bool tag) const override;
	void tagAndAssignNames(TaggedNames& tagged, NameCounters& counters, const std::string& prefix) const override;
	void getUniformDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const override;
	void getVariableDefinitionList(std::string& text, const std::vector<int>& indices, const std::string& prefix) const override;
	bool setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override;
	std::vector<GlExprInterface*> children() override { return {}; }
	std::vector<const GlExprInterface*> children() const override { return {}; }

	const std::string& glName() const { return m_glName; }
	bool glNamed() const { return m_glNamed; }

protected:
	// Rebinding gives fresh naming state.
	void resetGlName()
	{
		m_glName = "uninitialized";
		m_glNamed = false;
	}

private:
	mutable std::string m_glName = "uninitialized";
	mutable bool m_glNamed = false;
};

class ChannelSwizzleViewGl : public ForwardingGl
{
public:
	// Children: operand.
	std::string evalString(bool tag) const override;
	virtual const std::vector<std::uint64_t>& glChannelMap() const = 0;
};

class CombineChannelsGl : public ForwardingGl
{
public:
	// Children: the parts in order.
	std::string evalString(bool tag) const override;
	virtual const std::vector<int>& glPartIndices() const = 0;
	virtual const std::vector<int>& glPartChannels() const = 0;
};

// Sums a tree per channel on the GPU, in double.
class ReductionWrapperGlBase
{
public:
	virtual ~ReductionWrapperGlBase() = default;
	// True with one sum per channel of the tree in result; false (result emptied) when it
	// declines, for the same reasons as ArrayGlBase::assignGl. positions is not used.
	bool reduceGl(Eigen::VectorXd& result, const std::vector<Eigen::Vector4i>* positions) const;
	virtual const GlExprInterface& glOperand() const = 0;
};

// Host setting: whether the GPU evaluator may run at all (default on).
bool gpuEvaluationEnabled();
void setGpuEvaluationEnabled(bool enabled);

}
