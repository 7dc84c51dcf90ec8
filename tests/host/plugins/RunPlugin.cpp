// A plug-in with two small algorithms for the host application's run tests:
// "Test.MakePoints" (no input; parameter "count") and "Test.ScalePoints" (one point cloud;
// parameter "factor"). A negative count makes the run fail. "Test.ExhaustMemory" runs out of
// memory.
#include "host/core/AlgorithmControllerFactory.h"
#include "host/core/AlgorithmFactory.h"
#include "host/core/DataAnnotationFactory.h"
#include "host/core/OwningDataList.h"
#include "host/core/Parameter.h"
#include "host/core/Plugin.h"
#include "host/core/Progress.h"
#include "host/geometry/PointCloud.h"

#include <new>

namespace {

using namespace Talvenor;

class MakePoints : public Algorithm
{
public:
	MakePoints() : count("count", 3, this) {}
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
		m_output = OwningDataList();
		if (count.value() < 0)
		{
			setStatus(Error);
			return;
		}
		auto task = progress() ? progress()->addTask(count.value(), "Making points") : nullptr;
		auto cloud = std::make_unique<PointCloud>();
		cloud->setName("points");
		for (int i = 0; i < count.value(); ++i)
		{
			cloud->addPoint(Eigen::Vector3d(i, 0, 0));
			if (task)
				task->incrementStep();
		}
		m_output.add(std::move(cloud));
		setStatus(Success);
	}
	OwningDataList takeOutput() override { return std::move(m_output); }
	Parameter<int> count;

private:
	OwningDataList m_output;
};

class ScalePoints : public Algorithm
{
public:
	explicit ScalePoints(PointCloud* input) : factor("factor", 2.0, this), m_input(input) {}
	static bool createCompatible(const DataList& data, Algorithm** out)
	{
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
		for (const auto& p : m_input->points())
			scaled->addPoint(p * factor.value());
		m_output = OwningDataList();
		m_output.add(std::move(scaled));
		setStatus(Success);
	}
	OwningDataList takeOutput() override { return std::move(m_output); }
	Parameter<double> factor;

private:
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
	void compute() override { throw std::bad_alloc(); }
};

class TestFactory : public AlgorithmFactory
{
public:
	TestFactory() : AlgorithmFactory("Test")
	{
		registerAlgorithm<MakePoints>("MakePoints", "Testing;Make Points");
		registerAlgorithm<ScalePoints>("ScalePoints", "Testing;Scale Points");
		registerAlgorithm<ExhaustMemory>("ExhaustMemory", "Testing;Exhaust Memory");
	}
};

class RunPlugin : public TalvenorLibPlugin
{
public:
	std::string author() const override { return "tests"; }
	std::string description() const override { return "algorithms for the run tests"; }
	int init() override
	{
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
__attribute__((visibility("default"))) const char* talvenorPluginDescriptor = "__TALVENOR_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|pluginversion=1";
__attribute__((visibility("default"))) const char* talvenorPluginId() { return pluginId(); }
__attribute__((visibility("default"))) Talvenor::PluginBase* talvenorCreatePlugin() { return new RunPlugin; }
}
