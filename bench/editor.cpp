// The editor's table models answering a view: data() over every cell of a 100-structure table and
// of a 1,000-entry keypoint store, and over one screenful (40 rows) in the middle of that store,
// where each request walks furthest: a repaint's worth. The reference iterates the same store
// directly.
#include "support/Goals.h"
#include "support/RatioReporter.h"

#include "collection_editor/ASCTableModel.h"
#include "collection_editor/IsNoneOf.h"
#include "collection_editor/KeyValueStoreTableModel.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "model/KeyValueStore.h"

#include <QApplication>

#include <cstdio>
#include <memory>
#include <string>

using namespace Talvenor;

namespace {

constexpr int storeRows = 1000;
constexpr int screenRows = 40;
// Each visited cell is asked for these three roles, so one cell costs three data() calls.
const int roles[] = {Qt::DisplayRole, Qt::ToolTipRole, internal::VisibilityRole};

// Both models are built on the collection and the store, so they are declared after them and
// destroyed before them.
struct Fixture
{
	Fixture()
	{
		for (int i = 0; i < 100; ++i)
		{
			auto structure = std::make_unique<GenericAnatomicalStructure>();
			structure->keypoints()["k"] = Eigen::Vector3d(i, 0, 0);
			collection.addAnatomicalStructure("s" + std::to_string(i), std::move(structure));
		}
		// Counting from 100000 gives the keys one length, Keypoint100000 to Keypoint100999, so
		// their text order is also their number order.
		for (int i = 0; i < storeRows; ++i)
			store["Talvenor.Keypoint" + std::to_string(100000 + i)] = Eigen::Vector3d(i, 0.5 * i, -i);
		structures = std::make_unique<internal::ASCTableModel>(collection, nullptr);
		keypoints = std::make_unique<internal::KeyValueStoreTableModel<Eigen::Vector3d>>(nullptr, &store, nullptr, nullptr);
		// The first read of each Visibility cell adds the attribute; measure the reads after it.
		for (int row = 0; row < storeRows; ++row)
			keypoints->data(keypoints->index(row, 2), internal::VisibilityRole);
		// The structure table is warmed in the same way, in its own Visibility column, 10.
		for (int row = 0; row < 100; ++row)
			structures->data(structures->index(row, 10), internal::VisibilityRole);
	}

	GenericASC collection;
	KeyValueStore<Eigen::Vector3d> store;
	std::unique_ptr<internal::ASCTableModel> structures;
	std::unique_ptr<internal::KeyValueStoreTableModel<Eigen::Vector3d>> keypoints;
};

Fixture& fixture()
{
	// Built on the first call, which comes from a benchmark body ahead of its timed loop, so the
	// set-up is not measured. By then main() has created the QApplication.
	static Fixture instance;
	return instance;
}

// Covers the rows from firstRow up to but not including endRow. The calls to columnCount() and
// index() sit inside the timed loop and count towards the result.
void allCells(benchmark::State& state, QAbstractItemModel& model, int firstRow, int endRow)
{
	for (auto _ : state)
		for (int row = firstRow; row < endRow; ++row)
			for (int column = 0; column < model.columnCount(); ++column)
				for (int role : roles)
					benchmark::DoNotOptimize(model.data(model.index(row, column), role));
}

void structureTable(benchmark::State& state)
{
	allCells(state, *fixture().structures, 0, 100);
}

void storeTable(benchmark::State& state)
{
	allCells(state, *fixture().keypoints, 0, storeRows);
}

void storeTableMiddleScreen(benchmark::State& state)
{
	// With 1,000 rows and 40 on screen this is (1000 - 40) / 2 = 480 up to (1000 + 40) / 2 = 520,
	// so rows 480 to 519.
	allCells(state, *fixture().keypoints, (storeRows - screenRows) / 2, (storeRows + screenRows) / 2);
}

// The same texts made from the store in one pass.
void referenceStoreWalk(benchmark::State& state)
{
	Fixture& f = fixture();
	for (auto _ : state)
		for (auto& [key, entry] : f.store)
		{
			benchmark::DoNotOptimize(QString::fromStdString(key));
			benchmark::DoNotOptimize(QString::fromStdString(key));
			benchmark::DoNotOptimize(QString::number(entry.value().x()));
			benchmark::DoNotOptimize(entry.attributes().param<bool>("hidden"));
		}
}

}

BENCHMARK(referenceStoreWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(storeTable)->Unit(benchmark::kMillisecond);
BENCHMARK(storeTableMiddleScreen)->Unit(benchmark::kMillisecond);
BENCHMARK(structureTable)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
	// A platform set in the environment is kept; otherwise offscreen lets the program run without
	// a display.
	qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
	// Qt is shown only the program name, which leaves the benchmark options in argc and argv for
	// runBenchmarks(). QApplication keeps a reference to this count, so it must outlive the
	// application.
	int qtArgc = 1;
	QApplication application(qtArgc, argv);
	BenchSupport::RatioReporter reporter;
	if (!BenchSupport::runBenchmarks(argc, argv, reporter))
		return 1;
	const double reference = reporter.time("referenceStoreWalk");
	const double store = reporter.time("storeTable");
	const double screen = reporter.time("storeTableMiddleScreen");
	// Guards the division below, and is false for NaN as well as for zero. The goal after it is
	// reported either way, since it needs only the screenful's time.
	if (reference > 0)
		std::printf("data() over all cells of %d keypoints / one walk of the store: %.1f (%.3f ms)\n"
					"data() over a repaint (%d rows in the middle of %d): %.3f ms (goal < 2 ms)\n",
					storeRows, store / reference, store, screenRows, storeRows, screen);
	BenchSupport::reportGoal("editor data() over a repaint", "none (time)", screen, BenchSupport::AtLeast::No, 2.0, " ms");
	return 0;
}
