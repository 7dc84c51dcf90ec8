// A plug-in with small algorithms for the host application's run tests:
// "Test.MakePoints" (no input; parameters "count", "axis", an enumeration, and "warnEvery", which
// logs a warning every so many points while its progress task runs; at the end it says, at level
// 2, how many points it made) and "Test.ScalePoints" (one
// point cloud; parameter "factor", 0 to 10). A negative count makes the run fail. The two
// describe their inputs. "Test.ExhaustMemory" runs out of memory and describes nothing.
// "Test.CountBytes" (no input; parameter "source", a file chosen as one to open) makes a point
// for each byte of its file.
#include "host/core/AlgorithmControllerFactory.h"
#include "host/core/AlgorithmFactory.h"
#include "host/core/DataAnnotationFactory.h"
#include "host/core/Log.h"
#include "host/core/OwningDataList.h"
#include "host/core/Parameter.h"
#include "host/core/Plugin.h"
#include "host/core/Progress.h"
#include "host/geometry/PointCloud.h"

#include <fstream>
#include <new>

namespace {

using namespace Talvenor;

// The enumerators are 0, 1 and 2, and MakePoints::compute() uses that number as the index of the
// unit vector, so their order matters.
enum class Axis : int
{
	X,
	Y,
	Z
};

class MakePoints : public Algorithm
{
public:
	// The names in "values" stand in the order of the enumerators of Axis and have to change
	// together with them.
	MakePoints() : count("count", 3, this), axis("axis", Axis::X, this), warnEvery("warnEvery", 0, this) { axis.setAttribute("values", "x, y, z"); }
	// A null out asks only whether the data fits. Otherwise out receives a new object that the
	// caller has to delete; on refusal it is left untouched.
	static bool createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 0)
			return false;
		if (out)
			*out = new MakePoints;
		return true;
	}
	void compute() override
	{
		// Emptied before the count is checked, so a run that fails on a negative count does not
		// leave the points of an earlier run behind.
		m_output = OwningDataList();
		if (count.value() < 0)
		{
			setStatus(Error);
			return;
		}
		// Without a progress object the task stays null, and the loop then skips its step reports.
		auto task = progress() ? progress()->addTask(count.value(), "Making points") : nullptr;
		auto cloud = std::make_unique<PointCloud>();
		cloud->setName("points");
		for (int i = 0; i < count.value(); ++i)
		{
			// Point i lies i units along the axis: count 3 with Axis::Y gives (0,0,0), (0,1,0) and
			// (0,2,0).
			cloud->addPoint(Eigen::Vector3d::Unit(static_cast<int>(axis.value())) * i);
			if (task)
				task->incrementStep();
			// The first test keeps a warnEvery of 0 from reaching the modulo, where it would
			// divide by zero. With warnEvery 2 and count 5 the warnings come after points 2 and 4.
			if (warnEvery.value() > 0 && (i + 1) % warnEvery.value() == 0)
				Log::warning("Test", "made " + std::to_string(i + 1) + " points");
		}
		m_output.add(std::move(cloud));
		Log::info("Test", "made " + std::to_string(count.value()) + " points");
		setStatus(Success);
	}
	OwningDataList takeOutput() override { return std::move(m_output); }
	Parameter<int> count;
	Parameter<Axis> axis;
	Parameter<int> warnEvery;

private:
	OwningDataList m_output;
};

class ScalePoints : public Algorithm
{
public:
	explicit ScalePoints(PointCloud* input) : factor("factor", 2.0, this), m_input(input)
	{
		// The range is stated only as attributes; compute() multiplies by whatever value the
		// parameter holds.
		factor.setAttribute("min", "0");
		factor.setAttribute("max", "10");
	}
	static bool createCompatible(const DataList& data, Algorithm** out)
	{
		// Both sizes are needed: the first refuses a cloud accompanied by other data, the second a
		// single item that is not a cloud. After them front() has an element to return.
		auto clouds = data.getAll<PointCloud>();
		if (data.size() != 1 || clouds.size() != 1)
			return false;
		if (out)
			*out = new ScalePoints(clouds.front());
		return true;
	}
	void compute() override
	{
		auto scaled = std::make_unique<PointCloud>();
		scaled->setName("scaled");
		// The input is only read; the scaled points go into a new cloud. With factor 2 the point
		// (1,0,3) becomes (2,0,6).
		for (const auto& p : m_input->points())
			scaled->addPoint(p * factor.value());
		m_output = OwningDataList();
		m_output.add(std::move(scaled));
		setStatus(Success);
	}
	OwningDataList takeOutput() override { return std::move(m_output); }
	Parameter<double> factor;

private:
	// Borrowed from the data list and not deleted here, so the cloud has to outlive the run.
	PointCloud* m_input;
	OwningDataList m_output;
};

class ExhaustMemory : public Algorithm
{
public:
	static bool createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 0)
			return false;
		if (out)
			*out = new ExhaustMemory;
		return true;
	}
	// The exception leaves before any status is set, so the caller learns of the failure only by
	// catching it.
	void compute() override { throw std::bad_alloc(); }
};

class CountBytes : public Algorithm
{
public:
	CountBytes() : source("source", "", this) { source.setAttribute("type", "OpenFile"); }
	static bool createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 0)
			return false;
		if (out)
			*out = new CountBytes;
		return true;
	}
	void compute() override
	{
		// Binary mode keeps line ends from being translated, which on some platforms would change
		// the number of bytes read.
		std::ifstream in(source.value(), std::ios::binary);
		if (!in)
		{
			setStatus(Error);
			return;
		}
		auto cloud = std::make_unique<PointCloud>();
		cloud->setName("bytes");
		// The loop ends when get() fails at the end of the file, so an empty file gives an empty
		// cloud and still Success. The cast keeps bytes above 127 positive where char is signed:
		// 0xFF lands at x = 255, not at -1.
		for (char byte = 0; in.get(byte);)
			cloud->addPoint(Eigen::Vector3d::UnitX() * static_cast<unsigned char>(byte));
		m_output = OwningDataList();
		m_output.add(std::move(cloud));
		setStatus(Success);
	}
	OwningDataList takeOutput() override { return std::move(m_output); }
	Parameter<std::string> source;

private:
	OwningDataList m_output;
};

// The names given to describeInputs() repeat those given to registerAlgorithm(), so a renamed
// algorithm needs both changed.
class TestFactory : public AlgorithmFactory
{
public:
	TestFactory() : AlgorithmFactory("Test")
	{
		registerAlgorithm<MakePoints>("MakePoints", "Testing;Make Points");
		registerAlgorithm<ScalePoints>("ScalePoints", "Testing;Scale Points");
		registerAlgorithm<ExhaustMemory>("ExhaustMemory", "Testing;Exhaust Memory");
		registerAlgorithm<CountBytes>("CountBytes", "Testing;Count Bytes");
		AcceptedInputs nothing;
		// Each example builds a list that the algorithm's own createCompatible() accepts: an empty
		// one here, a single cloud for ScalePoints.
		nothing.example = [] { return OwningDataList(); };
		describeInputs("MakePoints", {nothing});
		AcceptedInputs cloud;
		cloud.inputs = {{"point cloud", "to scale", {}, {}, {}}};
		cloud.example = [] { return OwningDataList(std::make_unique<PointCloud>()); };
		describeInputs("ScalePoints", {cloud});
	}
};

class RunPlugin : public TalvenorLibPlugin
{
public:
	std::string author() const override { return "tests"; }
	std::string description() const override { return "algorithms for the run tests"; }
	int init() override
	{
		// Only the algorithm factory is supplied, and its ownership passes to the call; the other
		// two arguments stay null.
		registerFactories(std::make_unique<TestFactory>(), nullptr, nullptr);
		return 0;
	}
};

const char* pluginId()
{
	return "Test.Run";
}

}

extern "C" {
// This is a variable, not a function, so its text can be read through the symbol without calling
// into the library.
__attribute__((visibility("default"))) const char* talvenorPluginDescriptor = "__TALVENOR_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|pluginversion=1";
__attribute__((visibility("default"))) const char* talvenorPluginId() { return pluginId(); }
__attribute__((visibility("default"))) Talvenor::PluginBase* talvenorCreatePlugin() { return new RunPlugin; }
}
