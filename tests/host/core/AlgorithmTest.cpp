/*
 * Tests the base classes for algorithms, file algorithms and progress reporting through small
 * subclasses that compute trivial results or record calls. The algorithm cases follow a
 * computation from compute through status and signal to takeOutput; the progress cases follow a
 * task's steps and cancel requests through its Progress to hooks or text. Text displays write to
 * string streams and are compared with the expected characters. Log settings and the global reader
 * settings are shared by the whole process, so the cases that change them put them back.
 */
#include "host/core/Algorithm.h"
#include "host/core/IoAlgorithm.h"
#include "host/core/Log.h"
#include "host/core/Progress.h"
#include "host/core/Properties.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

using namespace Talvenor;

namespace {

class NamedItem : public Data
{
public:
	explicit NamedItem(std::string name) { setName(std::move(name)); }
	int kind() const override { return Data::KindUnknown; }
};

// Produces `count` items per computation; the outputs are handed out once.
class Producer : public Algorithm
{
public:
	void compute() override
	{
		++computed;
		// Drops outputs nobody took, so a second compute does not add to the first.
		m_output = OwningDataList();
		for (int i = 0; i < count; ++i)
			m_output.add(std::make_unique<NamedItem>("item" + std::to_string(i)));
		setStatus(count > 0 ? Success : IncompleteInput);
		// Emitted last, so that a connected slot finds status and outputs already set.
		signalOutputChanged.emitSignal();
	}
	OwningDataList takeOutput() override { return std::move(m_output); }

	int count = 2;
	int computed = 0;

private:
	OwningDataList m_output;
};

class FileReader : public IoAlgorithm
{
public:
	explicit FileReader(IoMode mode = Read) : IoAlgorithm(mode) {}
	void compute() override {}
	// The mixed-case "Zip" checks that the listed extension is compared without case too, not only
	// the path's: "c.zip" must match.
	std::vector<std::string> supportedFileExtensions() const override { return {"tvf", "Zip"}; }

	// Passing this registers the parameter with the algorithm; it comes after the base's location,
	// which is why the configuration block read below has two names.
	Parameter<int> compression{"compression", 0, this};
};

// Records the hooks it receives.
class RecordingProgress : public Progress
{
public:
	// Has to run in this destructor: afterwards events and the overridden hooks are gone, while a
	// task that outlives the progress, as in TaskMayOutliveItsProgress, can still be updated.
	~RecordingProgress() override { stopNotifications(); }
	std::vector<std::string> events;

protected:
	void onTaskAdded(const TaskInfo& t) override { events.push_back("added " + t.title); }
	void onTaskChanged(const TaskInfo& t) override
	{
		events.push_back("changed " + t.title + " " + std::to_string(t.currentStep) + "/" + std::to_string(t.steps));
	}
	void onTaskRemoved(const TaskInfo& t) override { events.push_back("removed " + t.title); }
};

}

TEST(AlgorithmTest, StatusStartsAtSuccessAndOutputsAreHandedOutOnce)
{
	Producer producer;
	EXPECT_EQ(producer.status(), Algorithm::Success);
	int outputChanged = 0;
	producer.signalOutputChanged.connect([&] { ++outputChanged; });

	producer.compute();
	EXPECT_EQ(outputChanged, 1);
	OwningDataList first = producer.takeOutput();
	EXPECT_EQ(first.size(), 2);
	EXPECT_TRUE(producer.takeOutput().empty()) << "nothing is handed out twice";

	producer.count = 0;
	producer.compute();
	EXPECT_EQ(producer.status(), Algorithm::IncompleteInput);
}

TEST(AlgorithmTest, ComputeActionAndRegisteredActions)
{
	Producer producer;
	// A new algorithm already has the action "compute"; the one registered below is appended, so
	// "reset" is at index 1.
	ASSERT_EQ(producer.actions().size(), 1u);
	EXPECT_EQ(producer.actions()[0].id, "compute");
	EXPECT_EQ(producer.actions()[0].label, "Compute");

	producer.count = 0;
	EXPECT_EQ(producer.runAction("compute"), Algorithm::IncompleteInput) << "the action answers the status";
	EXPECT_EQ(producer.computed, 1);

	int resets = 0;
	EXPECT_TRUE(producer.registerAction("reset", "Reset", [&] {
		++resets;
		return int(Algorithm::Error);
	}));
	// Set between the two registrations, so that the second has a flag to keep.
	producer.actions()[1].primary = true;
	EXPECT_TRUE(producer.registerAction("reset", "Reset all", [&] {
		// Adding ten instead of one tells the callbacks apart: the final 10 proves that the
		// replaced one did not run, as both together would give 11.
		resets += 10;
		return int(Algorithm::Success);
	}));
	ASSERT_EQ(producer.actions().size(), 2u) << "an id is registered once";
	EXPECT_EQ(producer.actions()[1].label, "Reset all");
	EXPECT_TRUE(producer.actions()[1].primary) << "re-registering keeps the flag";
	EXPECT_EQ(producer.runAction("reset"), Algorithm::Success);
	EXPECT_EQ(resets, 10);

	Log::CaptureSink sink;
	EXPECT_EQ(producer.runAction("missing"), Algorithm::Error);
	EXPECT_TRUE(sink.contains(Log::Error, "Core.Algorithm", "Unknown action 'missing'"));
	EXPECT_FALSE(producer.registerAction("", "Nothing", [] { return 0; }));
	EXPECT_FALSE(producer.registerAction("empty", "Nothing", nullptr));
	EXPECT_EQ(producer.actions().size(), 2u);
	EXPECT_TRUE(producer.removeAction("reset"));
	EXPECT_EQ(producer.action("reset"), nullptr);
}

TEST(AlgorithmTest, FactoryInfoAndProgressAreKept)
{
	Producer producer;
	NamedItem a("a");
	producer.setFactoryInfo(Algorithm::FactoryInfo("Factory.Producer", "Producer", DataList{&a}));
	EXPECT_EQ(producer.factoryInfo().id, "Factory.Producer");
	EXPECT_EQ(producer.factoryInfo().name, "Producer");
	EXPECT_EQ(producer.factoryInfo().data[0], &a);

	Progress progress;
	EXPECT_EQ(producer.progress(), nullptr);
	producer.setProgress(&progress);
	EXPECT_EQ(producer.progress(), &progress);
}

TEST(ProgressTest, TaskWithoutProgressCountsAndClamps)
{
	Progress::Task task(nullptr, 4, "Counting");
	// The rows share one task, so each starts from the previous result: 3 + 5 is held at the 4
	// steps, -3 at 0, 2 - 9 again at 0, and 99 at 4, which makes the fraction 1.0 afterwards.
	struct Step
	{
		enum { Set, Increment } op;
		int value;
		int expected;
	} steps[] = {
		{Step::Increment, 1, 1}, {Step::Increment, 2, 3}, {Step::Increment, 5, 4}, {Step::Set, -3, 0},
		{Step::Set, 2, 2},       {Step::Increment, -9, 0}, {Step::Set, 99, 4},
	};
	for (const Step& s : steps)
	{
		if (s.op == Step::Set)
			task.setCurrentStep(s.value);
		else
			task.incrementStep(s.value);
		EXPECT_EQ(task.currentStep(), s.expected);
	}
	EXPECT_DOUBLE_EQ(task.fraction(), 1.0);
	EXPECT_FALSE(task.wasCanceled());
	task.cancel();
	EXPECT_TRUE(task.wasCanceled());

	Progress::Task unknown(nullptr, 0, "Open-ended");
	unknown.incrementStep(1000);
	EXPECT_EQ(unknown.currentStep(), 1000) << "without a step count nothing clamps from above";
	EXPECT_DOUBLE_EQ(unknown.fraction(), 0.0);
}

TEST(ProgressTest, UserCancelReachesEveryTaskUntilReset)
{
	Progress progress;
	auto first = progress.addTask(10, "First");
	Progress::Task second(&progress, 5, "Second");
	ASSERT_EQ(progress.tasks().size(), 2u);
	EXPECT_EQ(progress.tasks()[1].title, "Second");

	second.cancel();
	EXPECT_TRUE(second.wasCanceled());
	EXPECT_FALSE(first->wasCanceled()) << "cancelling a task cancels only that task";
	EXPECT_FALSE(progress.wasCanceled());

	progress.cancel();
	EXPECT_TRUE(first->wasCanceled());
	Progress::Task later(&progress, 1, "Later");
	EXPECT_TRUE(later.wasCanceled()) << "tasks started after the request see it too";
	EXPECT_TRUE(progress.tasks()[0].canceled);

	// Takes back only the request made on the progress. The task second was also canceled by
	// itself, and that stays.
	progress.resetCanceled();
	EXPECT_FALSE(first->wasCanceled());
	EXPECT_TRUE(second.wasCanceled());
}

TEST(ProgressTest, HooksFollowTheTaskLifetime)
{
	RecordingProgress progress;
	{
		Progress::Task task(&progress, 3, "Load");
		task.incrementStep();
		task.setDescription("file 2");
		EXPECT_EQ(task.description(), "file 2");
	}
	// The second "changed Load 1/3" comes from setDescription, which reports a change without
	// moving the step.
	EXPECT_EQ(progress.events, (std::vector<std::string>{"added Load", "changed Load 1/3", "changed Load 1/3", "removed Load"}));
	EXPECT_TRUE(progress.tasks().empty());
}

TEST(ProgressTest, TaskMayOutliveItsProgress)
{
	std::unique_ptr<Progress::Task> task;
	{
		RecordingProgress progress;
		task = progress.addTask(2, "Orphan");
		progress.cancel();
	}
	// The progress is destroyed by now, so the step has to be counted in the task without a call
	// to a hook.
	task->incrementStep();
	EXPECT_EQ(task->currentStep(), 1);
	EXPECT_TRUE(task->wasCanceled()) << "the request made before the progress went is kept";
}

TEST(ProgressTest, TasksMayBeUpdatedFromSeveralThreads)
{
	RecordingProgress progress;
	std::vector<std::thread> workers;
	// The hooks append to a plain vector without a lock of their own, so the test relies on
	// Progress calling them one at a time. w is captured by value because the loop goes on
	// changing it while the threads run.
	for (int w = 0; w < 4; ++w)
		workers.emplace_back([&progress, w] {
			Progress::Task task(&progress, 200, "Worker " + std::to_string(w));
			for (int i = 0; i < 200 && !task.wasCanceled(); ++i)
				task.incrementStep();
		});
	for (auto& worker : workers)
		worker.join();
	EXPECT_TRUE(progress.tasks().empty());
	EXPECT_EQ(std::count_if(progress.events.begin(), progress.events.end(),
							[](const std::string& e) { return e.rfind("removed", 0) == 0; }),
			  4);
}

TEST(ProgressTest, TextProgressWritesBarAndPercentage)
{
	Progress::TaskInfo info;
	info.title = "Loading";
	info.description = "a.tvf";
	info.steps = 4;
	info.currentStep = 1;
	// One of four steps fills 2 of the 8 cells; the percentage is padded to three places so that
	// the line keeps its width.
	EXPECT_EQ(TextProgress::formatLine(info, 8), "Loading: a.tvf [==      ]  25%");
	info.currentStep = 4;
	info.description.clear();
	EXPECT_EQ(TextProgress::formatLine(info, 4), "Loading [====] 100%");
	info.steps = 0;
	info.canceled = true;
	EXPECT_EQ(TextProgress::formatLine(info, 4), "Loading (canceled)");
	info = {};
	info.description = "Exporting";
	info.steps = 2;
	EXPECT_EQ(TextProgress::formatLine(info, 4), "Exporting [    ]   0%") << "no separator after an empty title";

	std::ostringstream out;
	{
		TextProgress progress(out, 4);
		Progress::Task task(&progress, 2, "Run");
		// Sets the step the task already has, which must not write the 0% line again.
		task.setCurrentStep(0);
		task.incrementStep();
		task.incrementStep();
	}
	EXPECT_EQ(out.str(), "\rRun [    ]   0%\rRun [==  ]  50%\rRun [====] 100%\n") << "a line only when its text changes";
}

// Written to a file or a pipe, progress comes as whole lines: one as the task starts, one per
// tenth of its steps, one when its text changes and none repeated at its end.
TEST(ProgressTest, TextProgressWritesPlainLinesOutsideATerminal)
{
	std::ostringstream out;
	{
		TextProgress progress(out, 4, TextProgress::Mode::Lines);
		Progress::Task task(&progress, 40, "Run");
		for (int i = 0; i < 40; ++i)
			task.incrementStep();
	}
	const std::string lines = out.str();
	EXPECT_EQ(lines.find('\r'), std::string::npos) << lines;
	// Ten tenths of 4 steps each plus the line at the start make 11; the end adds none because
	// 100% is already written.
	EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 11) << lines;
	EXPECT_EQ(lines.substr(0, 16), "Run [    ]   0%\n") << lines;
	// Reached at step 12: 12 of 40 is 30%, and 1.2 of the 4 cells show as one.
	EXPECT_NE(lines.find("\nRun [=   ]  30%\n"), std::string::npos) << lines;
	EXPECT_EQ(lines.substr(lines.size() - 16), "Run [====] 100%\n") << lines;

	out.str("");
	{
		TextProgress progress(out, 4, TextProgress::Mode::Lines);
		Progress::Task task(&progress, 3, "Run");
		task.setDescription("a.tvf");
		// One of three steps is 33% and 1.33 cells, shown as one. The scope then ends with this
		// line already written, so it is not repeated.
		task.incrementStep();
	}
	EXPECT_EQ(out.str(), "Run [    ]   0%\nRun: a.tvf [    ]   0%\nRun: a.tvf [=   ]  33%\n")
		<< "a changed description is a line; an unfinished end is written once";
}

// A task opened without a name and named right after (as the file algorithms do) shows no
// nameless bar first, in either mode; a nameless task still shows its progress once it moves.
TEST(ProgressTest, ATaskWithoutNameShowsNoLineUntilItChanges)
{
	for (const auto mode : {TextProgress::Mode::InPlace, TextProgress::Mode::Lines})
	{
		std::ostringstream out;
		{
			TextProgress progress(out, 4, mode);
			Progress::Task task(&progress, 2, "");
			task.setDescription("Importing ASC...");
			task.incrementStep(2);
		}
		const std::string text = out.str();
		// What stands before the first bar must already hold the description; a nameless bar drawn
		// earlier would leave nothing there, or just the carriage return.
		EXPECT_EQ(text.substr(0, text.find('[')), mode == TextProgress::Mode::InPlace ? "\rImporting ASC... " : "Importing ASC... ") << text;
		EXPECT_NE(text.find("Importing ASC... [====] 100%\n"), std::string::npos) << text;
	}
	std::ostringstream out;
	{
		TextProgress progress(out, 4, TextProgress::Mode::Lines);
		Progress::Task task(&progress, 2, "");
		// The start wrote no 0% line, as there was no text to show; the first step does write,
		// without a separator before the bar.
		task.incrementStep();
	}
	EXPECT_EQ(out.str(), "[==  ]  50%\n");
}

// A log line printed while a bar is rewritten in place starts a line of its own: the standard
// error sink asks the display to end its line first, and the next update draws the bar anew below.
TEST(ProgressTest, ALogLineEndsTheLineRewrittenInPlace)
{
	std::ostringstream out;
	std::vector<std::string> atLog;
	{
		TextProgress progress(out, 4, TextProgress::Mode::InPlace);
		const int previousLevel = Log::stderrLevel();
		Log::setStderrLevel(Log::Warning);
		// The callback refers to progress and atLog, so it is removed below before either goes out
		// of scope. It ends the line first and copies the text after, so atLog[0] includes the
		// newline.
		Log::setStderrLineEnd([&] {
			progress.endLine();
			atLog.push_back(out.str());
		});
		{
			Progress::Task task(&progress, 4, "Run");
			task.incrementStep();
			Log::warning("Test", "half way there");
			// Below the Warning level set above, so it is not printed and the callback is not run.
			Log::info("Test", "not shown on standard error, so the line stays");
			task.incrementStep();
			Log::setStderrLineEnd(nullptr);
			Log::setStderrLevel(previousLevel);
			task.incrementStep(2);
		}
		// The task's end and this call together must give the line one newline, not two.
		progress.endLine();
	}
	ASSERT_EQ(atLog.size(), 1u) << "only a message that is printed ends the line";
	EXPECT_EQ(atLog[0], "\rRun [    ]   0%\rRun [=   ]  25%\n");
	EXPECT_EQ(out.str(), "\rRun [    ]   0%\rRun [=   ]  25%\n\rRun [==  ]  50%\rRun [====] 100%\n")
		<< "the bar is drawn anew without blanks for a line it no longer shares, and ended once";

	std::ostringstream lines;
	{
		TextProgress progress(lines, 4, TextProgress::Mode::Lines);
		Progress::Task task(&progress, 1, "Run");
		progress.endLine();
	}
	EXPECT_EQ(lines.str(), "Run [    ]   0%\n") << "whole lines need no ending";
}

TEST(IoAlgorithmTest, LocationIsTheFirstParameter)
{
	FileReader reader;
	EXPECT_EQ(reader.ioMode(), IoAlgorithm::Read);
	EXPECT_EQ(reader.location(), "");
	ASSERT_FALSE(reader.parameters().empty());
	EXPECT_EQ(reader.parameters()[0]->name(), "location");

	reader.setLocation("/data/a.tvf");
	Properties block;
	reader.configuration(&block);
	EXPECT_EQ(block.param<std::string>("location"), "/data/a.tvf");
	ASSERT_EQ(block.paramNames().size(), 2u);
	EXPECT_EQ(block.paramNames()[0], "location");

	Properties other;
	other.setParam("location", std::string("/data/b.zip"));
	reader.configure(&other);
	EXPECT_EQ(reader.location(), "/data/b.zip");
}

TEST(IoAlgorithmTest, CanLoadMatchesExtensionsWithoutCase)
{
	const FileReader reader;
	// The path "tvf" has no dot and so no extension: the whole file name must not be taken for
	// one.
	struct Case
	{
		const char* path;
		bool expected;
	} cases[] = {{"a.tvf", true}, {"dir/b.TVF", true}, {"c.zip", true}, {"d.stl", false}, {"tvf", false}, {"", false}};
	for (const Case& c : cases)
		EXPECT_EQ(reader.canLoad(c.path), c.expected) << c.path;
	EXPECT_FALSE(FileReader(IoAlgorithm::Write).canLoad("a.tvf")) << "a writer loads nothing";
}

TEST(IoAlgorithmTest, GlobalSettingsApplyByFactoryId)
{
	const Properties saved = IoAlgorithm::globalSettings();
	Properties settings = saved;
	// The settings are grouped by factory id: this block reaches a reader only through factory
	// info with the id "Test.Reader".
	settings.subProperties("Test.Reader", true)->setParam("compression", 7);
	IoAlgorithm::setGlobalSettings(settings);

	FileReader anonymous;
	anonymous.configureFromGlobalSettings();
	EXPECT_EQ(anonymous.compression.value(), 0) << "no factory id, no settings";

	FileReader reader;
	reader.setLocation("kept.tvf");
	reader.setFactoryInfo({"Test.Reader", "Reader", {}});
	reader.configureFromGlobalSettings();
	EXPECT_EQ(reader.compression.value(), 7);
	EXPECT_EQ(reader.location(), "kept.tvf") << "parameters the settings do not name stay";

	// Reached even after a failed check, because EXPECT does not leave the test; otherwise
	// compression 7 would stay in the settings for later tests.
	IoAlgorithm::setGlobalSettings(saved);
}

TEST(IoAlgorithmTest, FailSetsErrorAndLogs)
{
	FileReader reader;
	Log::CaptureSink sink;
	reader.fail("Cannot read x");
	EXPECT_EQ(reader.status(), Algorithm::Error);
	EXPECT_TRUE(sink.contains(Log::Error, "Core.IoAlgorithm", "Cannot read x"));
}
