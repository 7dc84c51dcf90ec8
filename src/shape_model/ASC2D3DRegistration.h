// Fits the structures of a collection to X-ray views. On construction a shape model (a
// collection with "pca_" modes, or a copy of the input without modes) is aligned to the input by
// a linear collection registration, and the aligned copy becomes the output. compute() then fits
// one output structure after the other: the pose (a similarity) and the shape coefficients of the
// structure focused in the input are optimised so that the radiographs rendered from its first
// mesh match the views, first on the coarse level of the similarity pyramid, then on the fine.
// The views show every structure, so the radiographs show the others too: the first mesh of each
// other output structure that the input holds stands still in them, where the fit has it when
// the structure is prepared (fitted already, or at its initial pose). As a structure off its
// place in the views skews the fit of the others, compute() goes over them in sweeps until
// they settle.
//
// The structure being fitted is always the input's focused one; focusing another structure
// prepares it and restores its initial pose. Messages go to the empty category. Nothing here
// throws: what cannot be done is refused with a message and an error status.
#pragma once

#include "deformation/ASCDeformation.h"

#include "host/core/Algorithm.h"
#include "host/core/Signal.h"

#include <Eigen/Core>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Talvenor {

class AnatomicalStructureCollection;
class DataList;
class EvaluateLinearShapeModel;
class Mesh;
class Optimizer;
class ParameterOptimization;
class SharedImageSet;

namespace CT {
class Mesh2D3DRegistrationAlgorithm;
}

class ASC2D3DRegistration
	: public Algorithm
	, public SignalReceiver
{
public:
	// An X-ray image set and at least one collection: the first collection is the input, the
	// second the model when it holds a "pca_" deformation key (itself or in a structure). Creating
	// the algorithm from an input without a focused structure first focuses its first structure
	// with a mesh (level 2), as a collection read from a file has no focus.
	static bool createCompatible(const DataList& data, Algorithm** out);
	// Why the data does not fit, naming what the algorithm takes and what it was given; empty when
	// it fits.
	static std::string inputMismatch(const DataList& data);

	// The input needs a focused structure and views that Mesh2D3DRegistrationAlgorithm::checkViews
	// accepts for the input's meshes (at least two that show something and see the anatomy,
	// projections from distinct sources, finite pixels); otherwise, or when the initial
	// registration fails, the algorithm is left with status 1, no output, no evaluator and no
	// optimiser (level 4, naming the view at fault). A view into which no vertex of the input's
	// meshes projects (they fall off its detector or lie behind its source) is left out of the
	// fit like one that shows nothing, with a warning naming it.
	ASC2D3DRegistration(SharedImageSet& images, AnatomicalStructureCollection& fixedCollection, AnatomicalStructureCollection* model);
	~ASC2D3DRegistration() override;

	// Fits every output structure: in sweeps over the structures (two optimiser runs each, coarse
	// then fine, from where the last sweep left it) until a sweep moves none of them by more than
	// settledMove, then in rounds of one run each on the finest level (BOBYQA) and a search of
	// its turns one world axis at a time (settleTurns()), until a round moves none by more than
	// polishedMove. A structure whose first mesh has no faces, that fewer than two of the views
	// compared see (it is left where it stands), or whose cost came out the same at every pose
	// the optimiser tried (the views show nothing of it), is not fitted (level 3, naming it). At
	// the end a structure whose radiograph correlates with a view where it stands by less than
	// matchedCorrelation matched nothing, by less than posedCorrelation was not brought to its
	// pose, and one whose turn about a world axis the views do not fix to trustedTurn degrees
	// (doubtfulTurns()) has a turn they do not vouch for: each is reported (level 3, naming the
	// structure, with the figure) and kept. Status 0 when at least one was fitted; 1 otherwise
	// ("No structure could be fitted"); cancelled when the progress was.
	void compute() override;
	OwningDataList takeOutput() override;
	// The fitted collection, and no image set.
	std::optional<OutputForecast> outputForecast() const override;

	// Prepares the focused structure: mesh registration on its first mesh, the other structures'
	// first meshes as its background, one zero coefficient per mode "pca_0" .. "pca_99" found.
	// False without such a structure, mesh or model counterpart, and for a first mesh without
	// faces.
	bool setup();
	// Restores the focused structure's initial pose with zero coefficients: 0, or 1 when the
	// structure took no part in the initial registration.
	int resetCurrent();
	void beforeOptimization();
	void afterOptimization();
	void setOptimizer(std::shared_ptr<Optimizer> optimizer);
	// Empty without optimisation, 0 without a cost function, else one evaluation.
	std::optional<double> costFunctionValue();

	// compute() and a manual run exclude each other: whoever gets true from tryBeginRun() calls
	// endRun() when done.
	bool tryBeginRun();
	void endRun();
	bool isRunning() const { return m_running; }
	// Whether the last setup() prepared a structure.
	bool isPrepared() const { return m_prepared; }

	Signal<> signalMeshRegistrationCreated;

	// These point into the collections and each other: the destructor releases them first, in
	// this order.
	std::shared_ptr<Optimizer> optimizer;
	std::unique_ptr<ParameterOptimization> parameterOptimization;
	std::unique_ptr<CT::Mesh2D3DRegistrationAlgorithm> meshRegistration;
	std::unique_ptr<EvaluateLinearShapeModel> evaluator;

	// Null once deleted.
	SharedImageSet* images() const { return m_images; }
	AnatomicalStructureCollection* fixedCollection() const { return m_fixed; }
	AnatomicalStructureCollection* outputCollection() const { return m_output; }
	AnatomicalStructureCollection* modelCollection() const { return m_model; }

	ASCDeformation initialDeformation;
	std::vector<double> shapeCoefficients;

	// The cost of a structure that cannot be fitted.
	static constexpr double unpreparedCost = 1e30;
	// The least normalised cross-correlation, in every view, of view and radiograph where the
	// structure stands at the end of a fit that matched something; below it the fit is reported as
	// having matched nothing (level 3).
	// A correlation of 0.2 explains 4 % of the views' variance. The radiographs of a structure
	// found where the views show it correlate with them at 0.99 and more (the simulated views);
	// what an optimiser squeezes out of views that do not show the anatomy stays far below: about
	// 0.05 on two views of uniform noise (chance correlations over a few thousand pixels are of
	// the order of one over their square root), about 0.1 for a bone too small to cover a pixel.
	static constexpr double matchedCorrelation = 0.2;
	// The least correlation, in every view that sees it, of a structure's radiograph with the
	// view where the structure stands (its silhouette widened by two pixels) at the end of a fit
	// that brought it to its pose in the views. Simulated views of a structure found within
	// 0.1 mm and 0.1 degrees correlate there by 0.99 and more; a millimetre, a degree or two or a
	// few percent of scale off, less. Below it the structure is named (level 3).
	static constexpr double posedCorrelation = 0.99;
	// compute() fits the structures in sweeps, each from where the last left them, until no
	// structure moved by more than settledMove millimetres (its centre, or a point 10 mm from it
	// by turning and scaling), at most maxSweeps times.
	static constexpr int maxSweeps = 4;
	static constexpr double settledMove = 0.05;
	// The first trust region of the polishing runs, in the optimiser's units: a degree, a tenth
	// of a millimetre, 1 % of scale. They go over the structures in rounds until none moved by
	// more than polishedMove millimetres (measured as for settledMove), at most maxPolishRounds
	// times.
	static constexpr double polishStep = 0.1;
	static constexpr double polishedMove = 0.005;
	static constexpr int maxPolishRounds = 12;
	// The reach and the precision, in degrees, of the search of a structure's turn about each
	// world axis.
	static constexpr double settleReach = 3.0;
	static constexpr double settleTolerance = 0.02;
	// A turn of trustedTurn degrees each way about a world axis through a structure's centre at
	// its pose found that raises the cost by less than the views' unexplained rest could sway it
	// (doubtfulTurns()) is one the views do not fix to that precision: the structure is named.
	// About the axis along which both views are seen (z for the sample's front and side views),
	// a turn changes the radiographs only to second order; clean views fix it all the same, views
	// with noise enough may not.
	static constexpr double trustedTurn = 0.5;

private:
	double cost();
	// The identifier of the input's focused structure; empty without focus.
	std::optional<std::string> focusedIdentifier() const;
	void followFocus();
	bool refuse(const std::string& message);
	// The compared views that see a point of the mesh (world coordinates) on their detector.
	std::vector<int> viewsSeeing(const Mesh& mesh) const;
	// The compared view whose image correlates least with the synthetic radiograph (the finest
	// level, as last rendered) where the mesh stands, and that correlation; view -1 when no view
	// shows the mesh.
	std::pair<int, double> poorestViewMatch(const Mesh& mesh);
	// Where the mesh stands in the view (finest level), widened by two pixels; empty where it
	// covers no pixel.
	std::vector<char> regionOf(const Mesh& mesh, int view);
	// What the radiographs as last rendered leave unexplained where the mesh stands: per view,
	// the mean square of the view less the best multiple of its radiograph and a level, over the
	// view's variance per pixel; the mean over the views compared.
	double unexplainedShare(const Mesh& mesh);
	// Turns the focused structure to the best turn about each world axis through its centre
	// within settleReach degrees, by a search along that turn alone (a turn the views show only
	// to second order is one a simplex or a quadratic model in all the pose's numbers leaves
	// unsettled).
	void settleTurns();
	// For the focused structure at its pose found, on the finest level: the world axes about which
	// the views do not fix its turn to trustedTurn degrees, and how far the structure ended turned
	// about each from `start`; empty when the views fix every turn.
	std::pair<std::string, std::string> doubtfulTurns(const ScaledIso3& start);

	SharedImageSet* m_images;
	AnatomicalStructureCollection* m_fixed;
	AnatomicalStructureCollection* m_output = nullptr;
	AnatomicalStructureCollection* m_model = nullptr;
	std::unique_ptr<AnatomicalStructureCollection> m_ownedOutput;
	std::unique_ptr<AnatomicalStructureCollection> m_modelClone;
	std::set<std::string> m_reportedIdentifiers;
	std::atomic<bool> m_running = false;
	bool m_prepared = false;
	// The world vertices of every mesh of the input collection when the algorithm was made: a view
	// into which none of them projects does not see the anatomy and is left out.
	std::vector<Eigen::Vector3d> m_anatomyPoints;
	// The first meshes of the input's structures together, where they stood then: every view is
	// judged on its own by whether it shows them.
	std::unique_ptr<Mesh> m_anatomy;
	// The structures the fit could not bring to their pose in the views, while the others are
	// fitted again: where they stand nothing is, and where the views show them the fit does not
	// know, so they stand in no radiograph.
	std::set<std::string> m_unplaced;
	// Why the last setup() prepared nothing, when the structure is there but cannot be fitted.
	std::string m_unpreparedCause;
	// The number of shape models last logged by setup().
	std::optional<int> m_loggedModes;
	// The first cost evaluated since compute() began a structure's runs, and whether any later one
	// differed from it.
	std::optional<double> m_firstCost;
	bool m_costVaried = false;
};

}
