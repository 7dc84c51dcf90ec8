// Where a registration run puts each structure, by registration type and mode, for structures
// holding meshes, images or both, alone, on a line, about one centre or nested in one another,
// moved alike or each its own way, turned, shifted and scaled. A step that registers every
// structure exactly (as a per-structure method that found the true motion would, moving frame and
// content together) leaves the run to derive its result from the working copy, keep the kinds the
// type allows and apply it: the structures must end where the motions and the type put them. A few
// cases run the plug-in's own methods on the shapes the exact step stands in for.
#include "registration/ASCRegistration.h"

#include "RegistrationTestSupport.h"
#include "deformation/ApplyDeformation.h"
#include "plugin/RegistrationMethods.h"
#include "tests/support/AlignmentShapes.h"
#include "tests/support/Icosphere.h"
#include "tests/support/LinearAlgebra.h"

#include "host/core/Log.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/processing/TriangleDistance.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace RegistrationTest;

namespace {

const char* const kOutcomeMesh = "surface";
const char* const kOutcomeImage = "label";

Eigen::Matrix4d similarityMatrix(double scale, const Eigen::Matrix3d& rotation, const Eigen::Vector3d& centre, const Eigen::Vector3d& shift)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = scale * rotation;
	m.topRightCorner<3, 1>() = centre + shift - scale * rotation * centre;
	return m;
}

enum class OutcomeLayout
{
	One,
	Line,
	SharedCentre,
	Nested
};

enum class OutcomeContent
{
	Mesh,
	Image,
	MeshAndImage
};

// One structure of a layout: the centre of its content and its size.
struct OutcomePlacement
{
	Eigen::Vector3d centre;
	double size;
};

std::vector<OutcomePlacement> outcomePlacements(OutcomeLayout layout)
{
	const Eigen::Vector3d c(4, -3, 20);
	switch (layout)
	{
	case OutcomeLayout::One: return {{c, 1.0}};
	case OutcomeLayout::Line: return {{Eigen::Vector3d(0, 0, 0), 1.0}, {Eigen::Vector3d(0, 0, 30), 1.0}, {Eigen::Vector3d(0, 0, 60), 1.0}};
	case OutcomeLayout::SharedCentre: return {{c, 1.0}, {c, 0.5}, {c, 0.8}};
	case OutcomeLayout::Nested: return {{c, 1.0}, {c + Eigen::Vector3d(3, 1, 0), 0.5}, {c + Eigen::Vector3d(-1, 2, 1.5), 0.25}};
	}
	return {};
}

// A label image of `n` cubed voxels of `spacing` mm centred on `centre`, 1 inside an ellipsoid of
// semi-axes (0.4, 0.3, 0.25) of its width, pushed out towards +x +y so that no turn maps it onto
// itself.
std::unique_ptr<SharedImageSet> outcomeLabel(int n, double spacing, const Eigen::Vector3d& centre)
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, n, n, n), true);
	const double width = n * spacing;
	std::int64_t index = 0;
	for (int z = 0; z < n; ++z)
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
			{
				const Eigen::Vector3d p = (Eigen::Vector3d(x, y, z) - Eigen::Vector3d::Constant(n / 2.0 - 0.5)) * spacing / width;
				const double bulge = 1.0 + 0.8 * std::max(0.0, p.x()) * std::max(0.0, p.y()) / 0.04;
				const Eigen::Vector3d q(p.x() / (0.4 * bulge), p.y() / 0.3, p.z() / 0.25);
				image->mem()->setElement(index++, q.squaredNorm() <= 1.0 ? 1.0 : 0.0);
			}
	image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
	Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
	placement.topRightCorner<3, 1>() = centre;
	image->setMatrixToWorld(placement);
	return std::make_unique<SharedImageSet>(image);
}

// Structures "S0", "S1", ... of the layout, each framed at its centre and holding the content.
void buildOutcomeLayout(GenericASC& collection, OutcomeLayout layout, const std::vector<OutcomeContent>& contents, int imageSize = 8)
{
	const std::vector<OutcomePlacement> where = outcomePlacements(layout);
	for (std::size_t i = 0; i < where.size(); ++i)
	{
		AnatomicalStructure& s = addStructure(collection, "S" + std::to_string(i));
		Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
		frame.topRightCorner<3, 1>() = where[i].centre;
		s.setMatrixToWorld(frame, false);
		const OutcomeContent content = contents[i % contents.size()];
		if (content != OutcomeContent::Image)
			s.meshes().set(kOutcomeMesh, TestSupport::ellipsoid(where[i].size * Eigen::Vector3d(12, 9, 7), frame, 2));
		if (content != OutcomeContent::Mesh)
			s.images().set(kOutcomeImage, outcomeLabel(imageSize, where[i].size * 24.0 / imageSize, where[i].centre));
	}
}

// The places that show where a structure is: its frame's origin and three points along its axes,
// every mesh vertex and the eight corners of every image, in world coordinates.
Eigen::Matrix3Xd outcomePlaces(const AnatomicalStructure& s)
{
	std::vector<Eigen::Vector3d> points;
	for (const Eigen::Vector3d& p : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(10, 0, 0), Eigen::Vector3d(0, 10, 0), Eigen::Vector3d(0, 0, 10)})
		points.push_back((s.matrixToWorld() * p.homogeneous()).head<3>());
	for (const auto& [key, entry] : s.meshes())
		if (entry.value())
		{
			const Eigen::Matrix3Xd v = worldVertices(*entry.value());
			for (Eigen::Index i = 0; i < v.cols(); ++i)
				points.push_back(v.col(i));
		}
	for (const auto& [key, entry] : s.images())
		if (entry.value())
			for (const auto& image : entry.value()->images())
			{
				const Eigen::Vector3d half = image->descriptor().extent() / 2.0;
				for (int corner = 0; corner < 8; ++corner)
				{
					const Eigen::Vector3d local((corner & 1 ? 1 : -1) * half.x(), (corner & 2 ? 1 : -1) * half.y(), (corner & 4 ? 1 : -1) * half.z());
					points.push_back((image->matrixToWorld() * local.homogeneous()).head<3>());
				}
			}
	Eigen::Matrix3Xd m(3, Eigen::Index(points.size()));
	for (std::size_t i = 0; i < points.size(); ++i)
		m.col(Eigen::Index(i)) = points[i];
	return m;
}

// The places of every structure of a collection, in the order of `order`'s identifiers; empty
// when a structure is missing or holds another number of places.
Eigen::Matrix3Xd outcomePlaces(const AnatomicalStructureCollection& c, const AnatomicalStructureCollection& order)
{
	std::vector<Eigen::Matrix3Xd> parts;
	Eigen::Index total = 0;
	for (int i = 0; i < order.numAnatomicalStructures(); ++i)
	{
		const std::string id = order.anatomicalStructure(i)->identifier();
		const AnatomicalStructure* s = c.anatomicalStructureByIdentifier(id);
		if (!s)
			return {};
		parts.push_back(outcomePlaces(*s));
		if (parts.back().cols() != outcomePlaces(*order.anatomicalStructure(i)).cols())
			return {};
		total += parts.back().cols();
	}
	Eigen::Matrix3Xd all(3, total);
	Eigen::Index at = 0;
	for (const Eigen::Matrix3Xd& p : parts)
	{
		all.middleCols(at, p.cols()) = p;
		at += p.cols();
	}
	return all;
}

// The similarityMatrix x -> s R x + t that takes `from` closest onto `to` (least squares), and how far
// the farthest point stays from where it takes it.
struct OutcomeFit
{
	double scale = 1.0;
	Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
	double residual = 0.0;
};

OutcomeFit fitOutcomeSimilarity(const Eigen::Matrix3Xd& from, const Eigen::Matrix3Xd& to)
{
	const Eigen::Vector3d a = from.rowwise().mean(), b = to.rowwise().mean();
	const Eigen::Matrix3Xd p = from.colwise() - a, q = to.colwise() - b;
	const TestSupport::Svd3 svd = TestSupport::svd(q * p.transpose());
	Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
	d(2, 2) = (svd.u * svd.v.transpose()).determinant() < 0 ? -1.0 : 1.0;
	OutcomeFit fit;
	fit.rotation = svd.u * d * svd.v.transpose();
	fit.scale = p.squaredNorm() > 0.0 ? (svd.singularValues.asDiagonal() * d).trace() / p.squaredNorm() : 1.0;
	fit.residual = ((fit.scale * fit.rotation * p) - q).colwise().norm().maxCoeff();
	return fit;
}

double outcomeAngle(const Eigen::Matrix3d& r)
{
	return std::acos(std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / M_PI;
}

// What a run must leave: every structure where `base` has it, or the structures of `base` moved
// all alike by one similarityMatrix, of the given scale and without a turn where those are given.
struct OutcomeExpected
{
	const GenericASC* base = nullptr;
	bool exactly = true;
	std::optional<double> scale;
	bool unturned = false;
};

// Empty when `result` is what `expected` asks for, within `tolerance` mm; else what is wrong.
std::string judgeOutcome(const AnatomicalStructureCollection& result, const OutcomeExpected& expected, double tolerance)
{
	const Eigen::Matrix3Xd want = outcomePlaces(*expected.base, *expected.base);
	const Eigen::Matrix3Xd got = outcomePlaces(result, *expected.base);
	if (got.cols() == 0 || got.cols() != want.cols())
		return "the result does not hold the structures and their content";
	std::ostringstream wrong;
	if (expected.exactly)
	{
		const double off = (got - want).colwise().norm().maxCoeff();
		if (!(off <= tolerance))
			wrong << "a place is " << off << " mm from where it belongs";
		return wrong.str();
	}
	const OutcomeFit fit = fitOutcomeSimilarity(want, got);
	if (!(fit.residual <= tolerance))
		wrong << "the structures are not moved alike: " << fit.residual << " mm off one similarityMatrix; ";
	if (expected.scale && !(std::abs(fit.scale - *expected.scale) <= 1e-6))
		wrong << "scaled by " << fit.scale << ", not " << *expected.scale << "; ";
	if (expected.unturned && !(outcomeAngle(fit.rotation) <= 1e-5))
		wrong << "turned by " << outcomeAngle(fit.rotation) << " degrees; ";
	return wrong.str();
}

// Registers every structure exactly: moves it, frame and content together, by the motion that
// takes it back where the fixed one stands.
class ExactStep : public ASCRegistrationMethod
{
public:
	// With `registered`, the step says it registered those structures only (with what each one's
	// content leaves open of its turn), and carries the others along by their motions, as a step
	// moves a structure it could not register by the part the others share.
	explicit ExactStep(std::map<std::string, Eigen::Matrix4d> back, std::optional<ASCDeformation::OpenTurns> registered = std::nullopt)
		: m_back(std::move(back))
		, m_registered(std::move(registered))
	{
	}
	bool computeRegistration(AnatomicalStructureCollection&, AnatomicalStructureCollection& moving) override
	{
		if (m_registered)
			registeredStructures = m_registered;
		for (AnatomicalStructure* s : moving.anatomicalStructures())
		{
			const auto found = m_back.find(s->identifier());
			if (found == m_back.end())
				continue;
			const Eigen::Matrix4d& m = found->second;
			const double scale = std::cbrt(m.topLeftCorner<3, 3>().determinant());
			const ScaledIso3 motion(Eigen::Vector3d::Zero(), m.topLeftCorner<3, 3>() / scale, m.topRightCorner<3, 1>(), scale);
			if (!applyDeformation(*s, AnatomicalStructureDeformation(motion), *s, false))
				return false;
		}
		return true;
	}
	std::string identifier() const override { return "Exact"; }

private:
	std::map<std::string, Eigen::Matrix4d> m_back;
	std::optional<ASCDeformation::OpenTurns> m_registered;
};

enum class OutcomeMotions
{
	// The whole collection by one similarityMatrix.
	Alike,
	// One structure only.
	OneMoved,
	// Each structure its own way.
	Each
};

struct OutcomeCase
{
	OutcomeLayout layout = OutcomeLayout::One;
	std::vector<OutcomeContent> contents;
	OutcomeMotions motions = OutcomeMotions::Alike;
	// Per structure: where the moving copy has it, from where the fixed one has it.
	std::vector<Eigen::Matrix4d> motion;
	int type = 7;
	ASCRegistration::RegistrationMode mode = ASCRegistration::CreateCopy;
	bool unitScaling = true;
	// The scale of the motion when moved alike.
	double scale = 1.0;
	std::string text;
};

// What the type leaves of the exact registration: the structures where the fixed ones stand,
// where the moving ones stand, or those of one of them moved alike by the common part (without
// its scale under the global kind alone, unless asked to keep it).
OutcomeExpected outcomeExpected(const OutcomeCase& c, const GenericASC& fixed, const GenericASC& moving)
{
	OutcomeExpected e;
	e.base = &fixed;
	if (c.mode == ASCRegistration::RawResult)
		return e;
	const bool global = c.type & 1, local = c.type & 2;
	if (global && local)
		return e;
	if (!global && !local)
	{
		e.base = &moving;
		return e;
	}
	if (c.motions == OutcomeMotions::Alike)
	{
		// The common part is the motion back; without the global kind it is divided out of the
		// structures, which stay where they are.
		if (!global)
			e.base = &moving;
		else if (c.type == 1 && c.unitScaling && std::abs(c.scale - 1.0) > 1e-9)
		{
			e.exactly = false;
			e.scale = c.scale;
			e.unturned = true;
		}
		return e;
	}
	e.exactly = false;
	if (global)
		e.base = &moving;
	if (c.type == 1 && c.unitScaling)
		e.scale = 1.0;
	return e;
}

OutcomeCase drawOutcomeCase(std::mt19937& random, int index)
{
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	OutcomeCase c;
	c.type = 1 + index % 7;
	c.mode = static_cast<ASCRegistration::RegistrationMode>((index / 7) % 3);
	c.layout = static_cast<OutcomeLayout>(random() % 4);
	const std::size_t count = outcomePlacements(c.layout).size();
	if (random() % 2)
		c.contents = {static_cast<OutcomeContent>(random() % 3)};
	else
		for (std::size_t i = 0; i < count; ++i)
			c.contents.push_back(static_cast<OutcomeContent>(random() % 3));
	c.motions = count == 1 ? OutcomeMotions::Alike : static_cast<OutcomeMotions>(random() % 3);
	c.unitScaling = random() % 4 != 0;
	const auto drawMotion = [&](const Eigen::Vector3d& centre, double scale) {
		const double degrees = 150.0 * std::abs(unit(random));
		return similarityMatrix(scale, Eigen::AngleAxisd(degrees * M_PI / 180.0, randomDirection(random)).toRotationMatrix(), centre, 10.0 * Eigen::Vector3d(unit(random), unit(random), unit(random)));
	};
	const auto drawScale = [&] { return random() % 2 ? std::exp(std::log(2.0) * unit(random)) : 1.0; };
	const std::vector<OutcomePlacement> where = outcomePlacements(c.layout);
	Eigen::Vector3d middle = Eigen::Vector3d::Zero();
	for (const OutcomePlacement& p : where)
		middle += p.centre / double(where.size());
	c.scale = drawScale();
	const Eigen::Matrix4d whole = drawMotion(middle, c.scale);
	const std::size_t moved = random() % count;
	for (std::size_t i = 0; i < count; ++i)
		switch (c.motions)
		{
		case OutcomeMotions::Alike: c.motion.push_back(whole); break;
		case OutcomeMotions::OneMoved: c.motion.push_back(i == moved ? drawMotion(where[i].centre, drawScale()) : Eigen::Matrix4d::Identity()); break;
		case OutcomeMotions::Each: c.motion.push_back(drawMotion(where[i].centre, drawScale())); break;
		}
	static const char* const layouts[] = {"one", "line", "shared centre", "nested"};
	static const char* const contents[] = {"mesh", "image", "mesh+image"};
	static const char* const motions[] = {"alike", "one moved", "each"};
	std::ostringstream text;
	text << "case " << index << ": type " << c.type << ", mode " << int(c.mode) << (c.unitScaling ? "" : ", globalUnitScaling=false") << ", " << layouts[int(c.layout)] << ",";
	for (OutcomeContent content : c.contents)
		text << " " << contents[int(content)];
	text << ", moved " << motions[int(c.motions)] << ", scale " << c.scale;
	c.text = text.str();
	return c;
}

// The fixed layout, and the moving copy with each structure moved (frame and content) by its
// motion.
void buildOutcomeCase(const OutcomeCase& c, GenericASC& fixed, GenericASC& moving)
{
	buildOutcomeLayout(fixed, c.layout, c.contents);
	buildOutcomeLayout(moving, c.layout, c.contents);
	for (int i = 0; i < moving.numAnatomicalStructures(); ++i)
	{
		AnatomicalStructure* s = moving.anatomicalStructure(i);
		s->setMatrixToWorld(c.motion[std::size_t(i)] * s->matrixToWorld(), true);
	}
}

// Runs the case with the exact step; the collection the run leaves (the moving one in place, or
// the output), or null when it failed.
std::unique_ptr<AnatomicalStructureCollection> runOutcomeExactly(const OutcomeCase& c, GenericASC& fixed, GenericASC& moving)
{
	std::map<std::string, Eigen::Matrix4d> back;
	for (int i = 0; i < moving.numAnatomicalStructures(); ++i)
		back["S" + std::to_string(i)] = c.motion[std::size_t(i)].inverse();
	ASCRegistration r(fixed, moving);
	std::vector<std::unique_ptr<ASCRegistrationMethod>> steps;
	steps.push_back(std::make_unique<ExactStep>(back));
	r.replaceRegistrationSequence(std::move(steps), false);
	r.p_registrationType = static_cast<AnatomicalStructureRegistration::RegistrationType>(c.type);
	r.p_registrationMode = c.mode;
	r.p_globalUnitScaling = c.unitScaling;
	r.compute();
	if (r.status() != 0)
		return nullptr;
	if (c.mode == ASCRegistration::MoveMoving)
		return cloneCollection(moving);
	return r.takeOutput().extractFirst<AnatomicalStructureCollection>();
}

std::string droppedScaleWarning(double commonScale)
{
	char figure[32];
	std::snprintf(figure, sizeof figure, "%.4f", commonScale);
	return std::string("The registration type keeps one transform for the whole collection and no part of the structures' own: globalUnitScaling drops its scale of ") + figure +
		"; globalUnitScaling=false keeps it.";
}

}

TEST(RegistrationOutcome, EveryStructureEndsWhereTheMotionsAndTheTypePutIt)
{
	std::mt19937 random(20261214);
	for (int index = 0; index < 168; ++index)
	{
		const OutcomeCase c = drawOutcomeCase(random, index);
		SCOPED_TRACE(c.text);
		// The moving copy as it was, for runs that move it in place.
		GenericASC fixed, moving, spare, unmoved;
		buildOutcomeCase(c, fixed, moving);
		buildOutcomeCase(c, spare, unmoved);
		Log::CaptureSink log;
		const std::unique_ptr<AnatomicalStructureCollection> result = runOutcomeExactly(c, fixed, moving);
		ASSERT_TRUE(result);
		EXPECT_EQ(judgeOutcome(*result, outcomeExpected(c, fixed, unmoved), 1e-6), "");
		// The global kind alone drops a scale it cannot move into the structures, and says so.
		const bool dropped = c.mode != ASCRegistration::RawResult && c.type == 1 && c.unitScaling;
		if (c.motions == OutcomeMotions::Alike)
		{
			EXPECT_EQ(log.contains(Log::Warning, "AnatomyPlugin.ASCRegistration", droppedScaleWarning(1.0 / c.scale)), dropped && std::abs(c.scale - 1.0) >= 1e-3);
		}
	}
}

// Structures about one centre, two registered with seeded scales and turns, the third carried
// along by a scale of its own though no step registered it: the global kind alone drops the
// scale the registered ones share (the mean of theirs), and names that figure, not one the
// carried structure pulls aside.
TEST(RegistrationOutcome, ADroppedScaleIsTheOneTheRegisteredStructuresShare)
{
	std::mt19937 random(258);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	for (int trial = 0; trial < 6; ++trial)
	{
		const double scales[] = {0.6 + 0.8 * unit(random), 0.6 + 0.8 * unit(random), 0.6 + 0.8 * unit(random)};
		GenericASC fixed, moving;
		buildOutcomeLayout(fixed, OutcomeLayout::SharedCentre, {OutcomeContent::Mesh});
		buildOutcomeLayout(moving, OutcomeLayout::SharedCentre, {OutcomeContent::Mesh});
		std::map<std::string, Eigen::Matrix4d> back;
		for (int i = 0; i < 3; ++i)
		{
			const Eigen::Matrix3d turn = Eigen::AngleAxisd(unit(random), Eigen::Vector3d(unit(random), unit(random), 1.0).normalized()).toRotationMatrix();
			back["S" + std::to_string(i)] = similarityMatrix(scales[i], turn, Eigen::Vector3d::Zero(), Eigen::Vector3d(unit(random), unit(random), unit(random)));
		}
		ASCRegistration r(fixed, moving);
		std::vector<std::unique_ptr<ASCRegistrationMethod>> steps;
		steps.push_back(std::make_unique<ExactStep>(back, ASCDeformation::OpenTurns{{"S0", {}}, {"S1", {}}}));
		r.replaceRegistrationSequence(std::move(steps), false);
		r.p_registrationType = AnatomicalStructureRegistration::GlobalLinear;
		r.p_registrationMode = ASCRegistration::CreateCopy;
		r.p_globalUnitScaling = true;
		Log::CaptureSink log;
		r.compute();
		ASSERT_EQ(r.status(), 0);
		const double shared = std::sqrt(scales[0] * scales[1]);
		SCOPED_TRACE("scales " + std::to_string(scales[0]) + ", " + std::to_string(scales[1]) + ", carried " + std::to_string(scales[2]));
		EXPECT_EQ(log.contains(Log::Warning, "AnatomyPlugin.ASCRegistration", droppedScaleWarning(shared)), std::abs(shared - 1.0) >= 1e-3);
	}
}

// The verdict of the generated cases fails on the faults it is there to catch: a structure holding
// only an image left where the moving copy had it, a scale kept or lost against the type, and
// structures moved by different transforms where the type keeps one for all.
TEST(RegistrationOutcome, TheVerdictFailsOnTheFaultsItCatches)
{
	const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 0, 0)).toRotationMatrix();
	OutcomeCase c;
	c.layout = OutcomeLayout::Line;
	c.contents = {OutcomeContent::Mesh, OutcomeContent::Image, OutcomeContent::MeshAndImage};
	c.motions = OutcomeMotions::Alike;
	c.scale = 1.3;
	c.motion.assign(3, similarityMatrix(1.3, turn, Eigen::Vector3d(0, 0, 30), Eigen::Vector3d(3, -2, 1.5)));
	GenericASC fixed, moving;
	buildOutcomeCase(c, fixed, moving);

	// The image-only structure left where it was.
	auto partly = cloneCollection(fixed);
	AnatomicalStructure* image = partly->anatomicalStructureByIdentifier("S1");
	image->setMatrixToWorld(c.motion[1] * image->matrixToWorld(), true);
	c.type = 7;
	EXPECT_NE(judgeOutcome(*partly, outcomeExpected(c, fixed, moving), 1e-6), "");
	// The collection's scale kept under the global kind alone, and lost under the others.
	c.type = 1;
	EXPECT_NE(judgeOutcome(fixed, outcomeExpected(c, fixed, moving), 1e-6), "");
	auto unscaled = cloneCollection(fixed);
	for (AnatomicalStructure* s : unscaled->anatomicalStructures())
		s->setMatrixToWorld(similarityMatrix(1.3, Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 30), Eigen::Vector3d::Zero()) * s->matrixToWorld(), true);
	EXPECT_EQ(judgeOutcome(*unscaled, outcomeExpected(c, fixed, moving), 1e-6), "");
	c.type = 3;
	EXPECT_NE(judgeOutcome(*unscaled, outcomeExpected(c, fixed, moving), 1e-6), "");
	// One structure moved its own way where the type moves all alike.
	c.type = 1;
	c.motions = OutcomeMotions::Each;
	EXPECT_EQ(judgeOutcome(moving, outcomeExpected(c, fixed, moving), 1e-6), "");
	EXPECT_NE(judgeOutcome(*partly, outcomeExpected(c, fixed, moving), 1e-6), "");
}

// Structures that hold only a label image, registered through it by the plug-in's own methods:
// each is moved by what its image registration found, under every mode and every type that keeps
// its own linear part, alone or three on a line, turned, shifted and scaled.
TEST(RegistrationOutcome, StructuresHoldingOnlyAnImageFollowTheirImageRegistration)
{
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	struct Case
	{
		const char* what;
		OutcomeLayout layout;
		ASCRegistration::RegistrationMethod method;
		int type;
		ASCRegistration::RegistrationMode mode;
		Eigen::Vector3d axis;
		double degrees, scale;
	};
	const Case cases[] = {
		{"12 degrees about x, Automatic", OutcomeLayout::One, ASCRegistration::Automatic, 7, ASCRegistration::CreateCopy, Eigen::Vector3d::UnitX(), 12, 1.0},
		{"12 degrees about x, Rigid Images, in place", OutcomeLayout::One, ASCRegistration::RigidImages, 3, ASCRegistration::MoveMoving, Eigen::Vector3d::UnitX(), 12, 1.0},
		{"150 degrees about z, Rigid Images", OutcomeLayout::One, ASCRegistration::RigidImages, 7, ASCRegistration::CreateCopy, Eigen::Vector3d::UnitZ(), 150, 1.0},
		{"90 degrees about (1, 1, 1), scale 2", OutcomeLayout::One, ASCRegistration::RigidImages, 7, ASCRegistration::CreateCopy, Eigen::Vector3d(1, 1, 1), 90, 2.0},
		{"40 degrees about x, scale 0.5", OutcomeLayout::One, ASCRegistration::Automatic, 3, ASCRegistration::MoveMoving, Eigen::Vector3d::UnitX(), 40, 0.5},
		{"three on a line, 12 degrees about x", OutcomeLayout::Line, ASCRegistration::RigidImages, 7, ASCRegistration::CreateCopy, Eigen::Vector3d::UnitX(), 12, 1.0},
	};
	for (const Case& k : cases)
	{
		SCOPED_TRACE(k.what);
		GenericASC fixed, moving;
		buildOutcomeLayout(fixed, k.layout, {OutcomeContent::Image}, 16);
		buildOutcomeLayout(moving, k.layout, {OutcomeContent::Image}, 16);
		const Eigen::Matrix4d motion = similarityMatrix(k.scale, Eigen::AngleAxisd(k.degrees * M_PI / 180.0, k.axis.normalized()).toRotationMatrix(), outcomePlacements(k.layout)[0].centre, Eigen::Vector3d(3, -2, 1.5));
		for (AnatomicalStructure* s : moving.anatomicalStructures())
			s->setMatrixToWorld(motion * s->matrixToWorld(), true);
		ASCRegistration r(fixed, moving);
		r.p_registrationMethod = k.method;
		r.p_registrationType = static_cast<AnatomicalStructureRegistration::RegistrationType>(k.type);
		r.p_registrationMode = k.mode;
		r.compute();
		ASSERT_EQ(r.status(), 0);
		const std::unique_ptr<AnatomicalStructureCollection> result = k.mode == ASCRegistration::MoveMoving ? cloneCollection(moving) : r.takeOutput().extractFirst<AnatomicalStructureCollection>();
		ASSERT_TRUE(result);
		OutcomeExpected e;
		e.base = &fixed;
		EXPECT_EQ(judgeOutcome(*result, e, 0.01), "");
	}
}

// Bodies about one centre (sizes 1, 0.5 and 0.8), the moving copy scaled by 1.3 and shifted as a
// whole, registered by their deformable meshes under the global and deformable kinds: the centres
// say nothing of the scale, which the structures' own parts bring back.
TEST(RegistrationOutcome, BodiesAboutOneCentreComeBackAtTheirScale)
{
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	GenericASC fixed, moving;
	buildOutcomeLayout(fixed, OutcomeLayout::SharedCentre, {OutcomeContent::Mesh});
	buildOutcomeLayout(moving, OutcomeLayout::SharedCentre, {OutcomeContent::Mesh});
	const Eigen::Matrix4d motion = similarityMatrix(1.3, Eigen::Matrix3d::Identity(), outcomePlacements(OutcomeLayout::SharedCentre)[0].centre, Eigen::Vector3d(3, -2, 4));
	for (AnatomicalStructure* s : moving.anatomicalStructures())
		s->setMatrixToWorld(motion * s->matrixToWorld(), true);
	ASCRegistration r(fixed, moving);
	r.p_registrationMethod = ASCRegistration::DeformableMeshes;
	r.p_registrationType = AnatomicalStructureRegistration::RegistrationType(5);
	r.compute();
	ASSERT_EQ(r.status(), 0);
	const std::unique_ptr<AnatomicalStructureCollection> result = r.takeOutput().extractFirst<AnatomicalStructureCollection>();
	ASSERT_TRUE(result);
	OutcomeExpected e;
	e.base = &fixed;
	EXPECT_EQ(judgeOutcome(*result, e, 0.01), "");
}

// Cones on a line, each moved its own way, seeded sizes, turns, shifts and scales; the step
// registers the first alone, whose cone leaves its turn about its axis open, and carries the
// others along by its motion. Under the local and deformable kinds without the global one the
// others end where they started, and the registered one where its own part after the inverse of
// the common part puts it: where it started, up to a turn about its axis. The first factoring
// leaves that open turn in the cone's part, turned by the common part the type then drops; judged
// against the axis where the registration put the cone, it seemed a turn the cone decided, went
// into the common part made again and took the others along.
TEST(RegistrationOutcome, WithoutTheGlobalKindTheStructuresNotRegisteredStayWhereTheyAre)
{
	std::mt19937 random(268);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	for (int trial = 0; trial < 8; ++trial)
	{
		GenericASC fixed, moving;
		Eigen::Matrix4d first = Eigen::Matrix4d::Identity();
		AnatomyPluginUtils::OpenRotation open;
		open.kind = AnatomyPluginUtils::OpenRotation::Kind::AboutAxis;
		std::ostringstream trace;
		trace << "trial " << trial;
		for (int i = 0; i < 3; ++i)
		{
			const Eigen::Vector3d at(0, 0, 40.0 * i);
			const Eigen::Matrix4d frame = similarityMatrix(0.6 + 0.6 * unit(random), Eigen::AngleAxisd(2 * M_PI * unit(random), randomDirection(random)).toRotationMatrix(),
				Eigen::Vector3d::Zero(), at);
			const double scale = 0.7 + 0.7 * unit(random), degrees = 60.0 * unit(random);
			const Eigen::Vector3d shift = 16.0 * Eigen::Vector3d(unit(random), unit(random), unit(random)) - Eigen::Vector3d::Constant(8.0);
			const Eigen::Matrix4d motion = similarityMatrix(scale, Eigen::AngleAxisd(degrees * M_PI / 180.0, randomDirection(random)).toRotationMatrix(), at, shift);
			trace << "; S" << i << " " << degrees << " degrees, scale " << scale;
			if (i == 0)
			{
				first = motion;
				open.axis = frame.topLeftCorner<3, 3>().col(2).normalized();
			}
			const std::string id = "S" + std::to_string(i);
			addStructure(fixed, id).meshes().set(kOutcomeMesh, TestSupport::revolved(TestSupport::coneProfile(9, 16, 6), 32, frame));
			addStructure(moving, id).meshes().set(kOutcomeMesh, TestSupport::revolved(TestSupport::coneProfile(9, 16, 6), 32, motion * frame));
		}
		SCOPED_TRACE(trace.str());
		const Eigen::Matrix4d back = first.inverse();
		ASCRegistration r(fixed, moving);
		std::vector<std::unique_ptr<ASCRegistrationMethod>> steps;
		steps.push_back(std::make_unique<ExactStep>(std::map<std::string, Eigen::Matrix4d>{{"S0", back}, {"S1", back}, {"S2", back}}, ASCDeformation::OpenTurns{{"S0", open}}));
		r.replaceRegistrationSequence(std::move(steps), false);
		r.p_registrationType = AnatomicalStructureRegistration::RegistrationType(6);
		r.p_registrationMode = ASCRegistration::CreateCopy;
		r.compute();
		ASSERT_EQ(r.status(), 0);
		const std::unique_ptr<AnatomicalStructureCollection> result = r.takeOutput().extractFirst<AnatomicalStructureCollection>();
		ASSERT_TRUE(result);
		for (int i = 0; i < 3; ++i)
		{
			const std::string id = "S" + std::to_string(i);
			SCOPED_TRACE(id);
			const Mesh& before = *moving.anatomicalStructureByIdentifier(id)->meshes()[kOutcomeMesh].value();
			const Eigen::Matrix3Xd written = worldVertices(*result->anatomicalStructureByIdentifier(id)->meshes()[kOutcomeMesh].value());
			if (i > 0)
			{
				EXPECT_LT((written - worldVertices(before)).colwise().norm().maxCoeff(), 1e-6);
				continue;
			}
			const Processing::TriangleDistance onStart(before.vertices(), before.faces());
			double farthest = 0.0;
			int hint = -1;
			for (Eigen::Index v = 0; v < written.cols(); ++v)
				farthest = std::max(farthest, std::sqrt(onStart.squaredDistance(written.col(v), hint)));
			EXPECT_LT(farthest, 1e-4);
		}
	}
}

namespace {

// The centre of mass of a structure's label images, in world coordinates: the mean over the images
// of each one's voxels, weighed by their values.
Eigen::Vector3d labelCentre(const AnatomicalStructure& s)
{
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	int count = 0;
	for (const auto& [key, entry] : s.images())
		for (const auto& image : entry.value()->images())
		{
			const ImageDescriptor& d = image->descriptor();
			const Eigen::Matrix4d toWorld = ImageDescriptorWorld(d, image->matrixToWorld()).pixelToWorldMatrix();
			Eigen::Vector3d weighted = Eigen::Vector3d::Zero();
			double mass = 0.0;
			for (int z = 0; z < d.slices; ++z)
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
						if (const double v = image->mem()->element(d.index(x, y, z)); v != 0.0)
							weighted += v * (toWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>(), mass += v;
			sum += weighted / mass;
			++count;
		}
	return sum / count;
}

}

// Structures that hold a mesh and a lopsided label image, whose centre of mass stands off the
// mesh's centre, moved alike by a turn, a shift and a scale, registered by their images (the
// automatic method chooses them, Rigid Images is them) under the global kind alone: the result is
// one transform for the whole collection and drops the scale, about the point where the common
// part sampled each structure, its images' centre of mass, as it does for a structure whose images
// leave its turn open. The scale dropped about the meshes' centres instead put the structures a
// share (one less the scale) of that offset away.
TEST(RegistrationOutcome, OneTransformForTheCollectionDropsItsScaleAboutTheImagesCentres)
{
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	std::mt19937 random(8117);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	const OutcomeLayout layouts[] = {OutcomeLayout::One, OutcomeLayout::Line};
	const ASCRegistration::RegistrationMethod methods[] = {ASCRegistration::Automatic, ASCRegistration::RigidImages};
	for (int index = 0; index < 6; ++index)
	{
		const OutcomeLayout layout = layouts[index % 2];
		const ASCRegistration::RegistrationMethod method = methods[(index / 2) % 2];
		const auto mode = unit(random) < 0.5 ? ASCRegistration::MoveMoving : ASCRegistration::CreateCopy;
		const double degrees = 5.0 + 30.0 * unit(random);
		const double scale = unit(random) < 0.5 ? 0.6 + 0.25 * unit(random) : 1.2 + 0.4 * unit(random);
		Eigen::Vector3d axis(unit(random) - 0.5, unit(random) - 0.5, unit(random) - 0.5);
		axis.normalize();
		const Eigen::Vector3d shift(20.0 * unit(random) - 10.0, 20.0 * unit(random) - 10.0, 20.0 * unit(random) - 10.0);
		SCOPED_TRACE("case " + std::to_string(index) + ": " + (layout == OutcomeLayout::One ? "one" : "three on a line") + ", method " + std::to_string(int(method)) +
			", mode " + std::to_string(int(mode)) + ", " + std::to_string(degrees) + " degrees, scale " + std::to_string(scale));
		GenericASC fixed, moving;
		buildOutcomeLayout(fixed, layout, {OutcomeContent::MeshAndImage}, 16);
		buildOutcomeLayout(moving, layout, {OutcomeContent::MeshAndImage}, 16);
		const Eigen::Matrix3d rotation = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis).toRotationMatrix();
		const Eigen::Matrix4d motion = similarityMatrix(scale, rotation, outcomePlacements(layout)[0].centre, shift);
		for (AnatomicalStructure* s : moving.anatomicalStructures())
			s->setMatrixToWorld(motion * s->matrixToWorld(), true);
		// Where the common part samples the structures, in the moving collection and back in the fixed one.
		Eigen::Vector3d sampled = Eigen::Vector3d::Zero();
		for (const AnatomicalStructure* s : moving.anatomicalStructures())
			sampled += labelCentre(*s) / moving.numAnatomicalStructures();
		const Eigen::Vector3d back = (motion.inverse() * sampled.homogeneous()).head<3>();
		std::vector<Eigen::Matrix3Xd> before;
		for (const AnatomicalStructure* s : moving.anatomicalStructures())
			before.push_back(worldVertices(*s->meshes()[kOutcomeMesh].value()));

		ASCRegistration r(fixed, moving);
		r.p_registrationMethod = method;
		r.p_registrationType = AnatomicalStructureRegistration::GlobalLinear;
		r.p_registrationMode = mode;
		r.compute();
		ASSERT_EQ(r.status(), 0);
		const std::unique_ptr<AnatomicalStructureCollection> result = mode == ASCRegistration::MoveMoving ? cloneCollection(moving) : r.takeOutput().extractFirst<AnatomicalStructureCollection>();
		ASSERT_TRUE(result);
		for (int i = 0; i < result->numAnatomicalStructures(); ++i)
		{
			const AnatomicalStructure& s = *result->anatomicalStructure(i);
			const Eigen::Matrix3Xd got = worldVertices(*s.meshes()[kOutcomeMesh].value());
			const Eigen::Matrix3Xd want = (rotation.transpose() * (before[std::size_t(i)].colwise() - sampled)).colwise() + back;
			EXPECT_LT((got - want).colwise().norm().maxCoeff(), 0.01) << s.identifier();
		}
	}
}
