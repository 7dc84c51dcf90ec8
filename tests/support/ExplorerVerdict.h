// The registration explorer's judgement of one case, and what the collection registration must
// give by its own rules, both pure functions of their arguments so that the judgement is tested on
// outcomes made up for it.
//
// A structure whose content matches itself after a turn (a box, a surface of revolution, a
// sphere) cannot tell those poses apart: its result is composed with the turn of its content's
// symmetry nearest it, and then the centre, the scale and every part of the pose the content fixes
// must lie within the path's tolerances. Where it so differs from the pose it came from, a warning
// must name it; where that warning says the turn kept is the smallest, or the one nearest the
// structure's own pose, it must be: the turn from its moving pose to its result where its own
// registration says so, the turn of its own part (its result after the common part's inverse)
// where the collection's registration says so of the structure's own turn. A failed run is a refusal, which is a fault unless the inputs
// leave the answer to the run (nothing registers any structure, or the warp cannot carry one) and
// the run names the structure it fails for.
//
// Placements are 4 x 4 similarity matrices in world coordinates; point sets are 3 x N.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Explore {

// The turns that carry a structure's content onto itself, about a point that each of them keeps,
// in world axes.
struct Symmetry
{
	enum Kind
	{
		None,    // no turn but the identity
		Finite,  // the turns listed, the identity among them
		Axis,    // every turn about `axis` (and, with `flips`, the half turns across it)
		Full     // every turn
	};
	Kind kind = None;
	std::vector<Eigen::Matrix3d> turns;
	Eigen::Vector3d axis = Eigen::Vector3d::UnitX();
	// A surface of revolution with a mirror plane across its axis (an ellipsoid, a torus) also
	// matches itself after a half turn about any line at right angles to the axis; a hemisphere or
	// a cone does not.
	bool flips = false;
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();

	bool open() const { return kind != None; }
	std::string text() const;
};

// The turns among the signed permutations of the axes that keep an axis-aligned box of these half
// sizes about `centre` (24 for a cube, 4 when the sides differ).
Symmetry boxSymmetry(const Eigen::Vector3d& halfSizes, const Eigen::Vector3d& centre);

// The turn of the symmetry group that maximises trace(Q * b): with b = sum of x * y^T over point
// pairs taken about the symmetry's centre, the turn that carries the points x nearest onto y.
Eigen::Matrix3d bestTurn(const Symmetry& symmetry, const Eigen::Matrix3d& b);

// The rotation of a similarity and its scale.
Eigen::Matrix3d rotationOf(const Eigen::Matrix4d& similarity);
double scaleOf(const Eigen::Matrix4d& similarity);
double degreesOf(const Eigen::Matrix3d& rotation);
// The similarity that turns by `rotation` about `centre`.
Eigen::Matrix4d turnAbout(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& centre);

// The pose its own registration keeps for a structure moved by `motion` (rest -> moving copy):
// among the poses its content matches, the one turned least from the moving copy's. The result
// maps the moving copy onto the rest state.
Eigen::Matrix4d nearestOwnRegistration(const Symmetry& symmetry, const Eigen::Matrix4d& motion);
// The other registrations of a content with finitely many turns onto itself that turn it as little
// as the nearest one (within a twentieth of a degree): a registration may keep any of them.
std::vector<Eigen::Matrix4d> tiedOwnRegistrations(const Symmetry& symmetry, const Eigen::Matrix4d& motion);

// The motion by which a warp may rightly carry a structure's content: its registration finds the
// structure only up to the turns its content matches itself after, so the warp may carry it by the
// true motion (rest -> moved) after any of them. `rest` are points of the structure at rest, and
// `shown` the points whose content the warp shows where the true motion takes them: the turn of the
// symmetry that carries `rest` nearest onto `shown` is the one the warp followed. Content that is
// not symmetric about the symmetry's centre (a label drawn on a lattice, an image inside a box)
// lands where that turn takes it, not where the true motion alone does.
Eigen::Matrix4d rightfulMotion(const Symmetry& symmetry, const Eigen::Matrix4d& motion, const Eigen::Matrix3Xd& rest, const Eigen::Matrix3Xd& shown);

// Whether points of a structure at rest tell which of the turns its symmetry leaves open the
// field followed: not where they all lie at the centre or on one line through it (a nested ball
// with one point deep inside it), which every turn about that line carries onto itself.
bool pointsFixTheTurn(const Symmetry& symmetry, const Eigen::Matrix3Xd& rest);
// The same for a structure too small to hold points deep inside it, fitted to its content's own
// voxels (`rest`, their centres at rest): `shownAt(x)` is the point whose content the warp shows
// where the true motion takes x. Content on one line through the symmetry's centre (a ball of one
// or two voxels) shows the field's turn only on that line: where every turn is open, the field is
// read again where the smallest turn that carries the line onto the one shown would put it, and
// the two lines together fix the turn (one line alone where they coincide). Nothing where the
// content shows no turn at all (no voxels, or all at the centre). Where `ofContent` is given
// (whether a point at rest lies in the structure's content), a voxel whose content the warp does
// not show where the true motion takes it (it shows there what lay about it, or another's) tells
// nothing of the turn the field followed and is left out.
std::optional<Eigen::Matrix4d> rightfulMotionOfContent(const Symmetry& symmetry, const Eigen::Matrix4d& motion, const Eigen::Matrix3Xd& rest,
	const std::function<Eigen::Vector3d(const Eigen::Vector3d&)>& shownAt, const std::function<bool(const Eigen::Vector3d&)>& ofContent = {});

// ---------------------------------------------------------------------------------------------
// What the registration's rules give

// One structure as the collection registration's rules see it.
struct RuledStructure
{
	// A step registers it; otherwise it follows the common linear part of the others.
	bool registered = true;
	// What its registration finds: moving copy -> rest (nearestOwnRegistration).
	Eigen::Matrix4d own = Eigen::Matrix4d::Identity();
	// Its sample points in the moving copy: its keypoints, else the centre of its content.
	std::vector<Eigen::Vector3d> samples;
	// What its registration leaves open of its own turn, in the moving copy's axes: Full (it has no
	// say on the common turn), Axis (none on the turn about `openAxis`), else None.
	Symmetry::Kind open = Symmetry::None;
	Eigen::Vector3d openAxis = Eigen::Vector3d::UnitX();
	// Other registrations as near as `own` (tiedOwnRegistrations).
	std::vector<Eigen::Matrix4d> tiedOwn;
	// With Axis: whether it also matches itself turned end over end (a half turn across the axis),
	// so that its registration may as well have ended on that turn.
	bool flips = false;
	// Its size in the moving copy (half the diagonal of its content's box in its own frame), for
	// telling sample points that stand too close together to fix a turn; 0: not known.
	double size = 0.0;
	// The turns its registration judged its content to match itself after, where it judged them
	// otherwise than the structure is judged by (ruledAs): its pose is judged by these too.
	std::optional<Symmetry> judgedAs;
};

struct RuledResult
{
	// Per structure: moving copy -> result.
	std::vector<Eigen::Matrix4d> placement;
	// Per structure: whether the result shows its own registration's turn as it is (the types that
	// keep both the common and the local part; without the common part, the turn the common part
	// leaves open about a structure's own axis hides in it).
	std::vector<bool> ownTurnKept;
	// The common linear part, before its scale goes into the structures.
	Eigen::Matrix4d common = Eigen::Matrix4d::Identity();
	// The scale lost by a structure that the common part alone moves, when it is not 1.
	std::optional<double> droppedScale;
	// Per structure: RuledStructure::judgedAs.
	std::vector<std::optional<Symmetry>> judgedAs;
	// Per structure: what its registration finds, as the result was ruled from it (RuledStructure::own).
	std::vector<Eigen::Matrix4d> own;
};

// The result of a registration of type `type` (bits: 1 global linear, 2 local linear, 4
// deformable), with "globalUnitScaling" on, from what each structure's registration finds. The
// common part is the least-squares similarity of the sample points; what they leave open (points
// on a line: the turn about it; points on one spot: the whole turn, and the scale; points that
// spread less than a tenth of the structures' mean size about a spot count as on it) comes from the
// structures' own parts, the turn as their least-squares mean among the turns left open, the
// scale as their geometric mean; where no structure has a say, the turn is the smallest. With
// fewer than three sample points it is the mean of the structures' own parts. A structure that
// keeps a part of its own is moved by it (types with the local kind) or by the common part (the
// deformable kind alone); one without is moved by the common part stripped of its scale.
RuledResult ruledResult(int type, const std::vector<RuledStructure>& structures);
// Every result the rules give where they leave a choice: a structure whose registrations tie as
// nearest (tiedOwn), or turns of the common part the structures favour alike and that turn as
// little as each other. The first is ruledResult's.
std::vector<RuledResult> ruledResults(int type, const std::vector<RuledStructure>& structures);

// The turns a label of a few voxels shows, as its registration judges it by their centres
// (`centres`, in the world): one voxel, every turn; centres on a line, every turn about it, and
// the half turns across it where the row is alike end to end (each centre carried to within half
// a `voxel` of one); others, only the turns of their lattice that carry them exactly onto each
// other (`exact`, the identity among them). About the centres' mean. Nothing for more than 27
// voxels, whose content the registration judges by its shape. The shape a label was drawn from
// may allow more or other turns than these (a ball drawn as a block of two by two by two): its
// voxels, moved as the structure was, tell the rest.
std::optional<Symmetry> fewVoxelSymmetry(const Eigen::Matrix3Xd& centres, double voxel, const std::vector<Eigen::Matrix3d>& exact);
// A registered structure as a registration that judges its content to match itself after the
// turns of `shown` rules it, moved by `motion`: the nearest of its registrations, those that tie
// with it, and what it leaves open; its pose is judged by `shown` (judgedAs).
RuledStructure ruledAs(RuledStructure structure, const Symmetry& shown, const Eigen::Matrix4d& motion);
// ruledResults over every choice, for each of the first four structures that have any, of the
// structure as ruled or one of its `alternatives` (ways its registration may as rightly have
// judged it); the structures as ruled first.
std::vector<RuledResult> ruledResultsOverChoices(int type, const std::vector<RuledStructure>& structures, const std::vector<std::vector<RuledStructure>>& alternatives);
// The registration of a structure (moving copy -> rest) that tells its turn from a label whose
// moving copy holds the same voxels: those voxels fit exactly after the turns `exact` (about
// `centre`, in the rest frame, the identity among them) as after none, and of those placements it
// keeps the one turned least. Nothing where that is the motion's own inverse.
std::optional<Eigen::Matrix4d> toldByVoxels(const std::vector<Eigen::Matrix3d>& exact, const Eigen::Vector3d& centre, const Eigen::Matrix4d& motion);
// A registered structure as a registration that told its turn rules it: `registration` (moving copy
// -> rest) kept, nothing left open.
RuledStructure toldAs(RuledStructure structure, const Eigen::Matrix4d& registration);

// ---------------------------------------------------------------------------------------------
// The image a warp writes

// A lattice of voxels: voxel (x, y, z) has the index (z * size.y + y) * size.x + x and stands at
// pixelToWorld * (x, y, z, 1).
struct Lattice
{
	Eigen::Vector3i size = Eigen::Vector3i::Zero();
	Eigen::Matrix4d pixelToWorld = Eigen::Matrix4d::Identity();

	std::int64_t count() const { return static_cast<std::int64_t>(size.x()) * size.y() * size.z(); }
	Eigen::Vector3d world(std::int64_t index) const;
	// The index of the voxel nearest the point, or -1 outside the lattice.
	std::int64_t indexOf(const Eigen::Vector3d& world) const;
	// The longest side of a voxel.
	double spacing() const;
};

// Voxel values on a lattice: voxel k holds values[k].
struct Voxels : Lattice
{
	std::vector<double> values;
};

// The image of the structures' insides on one lattice of `count` voxels: structure i's voxels
// (`inside[i]`) hold `values[i]`; where insides overlap, the value of the structure that WarpTruth
// and the warp take to hold the point there (the smallest inside, of equal ones the first listed).
std::vector<double> insidesImage(const std::vector<std::vector<std::uint8_t>>& inside, const std::vector<double>& values, std::size_t count);

// What the image a warp writes must hold, for structures each moved by its own motion: at a point
// p, the content of structure i where i's motion takes i's own content to p; where no
// structure's content reaches p, nothing, or the content of the innermost structure that holds p
// as moved (what lay under a structure that moved away).
class WarpTruth
{
public:
	// `rest`: the image as drawn, holding `values[i]` inside structure i (< 0: nothing of its
	// own); `inside[i]`: which voxels of `masks` (a lattice of its own, in the same world as the
	// image's, or the image's) lie inside structure i; `motions[i]`: rest -> moved. `labels`: a
	// label map (values are kept whole); otherwise the writer may interpolate. Throws
	// std::invalid_argument where the counts disagree: a mask that is not one of `masks` voxels
	// each would be read at the wrong places.
	WarpTruth(Voxels rest, std::vector<double> values, Lattice masks, std::vector<std::vector<std::uint8_t>> inside, std::vector<Eigen::Matrix4d> motions, bool labels);
	WarpTruth(Voxels rest, std::vector<double> values, std::vector<std::vector<std::uint8_t>> inside, std::vector<Eigen::Matrix4d> motions, bool labels);

	// The structures whose own content their motion takes to p.
	std::vector<int> arriving(const Eigen::Vector3d& p) const;
	// The same, were each motion off by `offset` at p: mm along the image's axes, added where the
	// motion takes p from (divided by its scale).
	std::vector<int> arriving(const Eigen::Vector3d& p, const Eigen::Vector3d& offset) const;
	// The structures' insides drawn finer than `masks` (the warp moves a structure's inside, so
	// where its surface passes between the image's voxel centres, content drawn on the lattice
	// reaches beyond it). Without them, every structure's content is taken to lie within its inside. `margins[i]` (mm, none when empty): how far
	// within structure i's surface the region the warp moves with it may end (a structure held by
	// a label image of its own is held by that image's voxels, not its surface).
	void setSurfaces(Lattice fine, std::vector<std::vector<std::uint8_t>> inside, std::vector<double> margins = {});
	// Whether structure i's inside, as its motion moves it, holds p with room to spare: every node
	// of the finest lattice of its inside within its margin (and the cell) about where i's motion
	// takes p from lies inside.
	bool holdsSurely(std::size_t i, const Eigen::Vector3d& p) const;
	// The volume (mm^3) of structure i's content, as the image's voxels hold it, that its inside
	// does not surely hold (drawn beyond its surface): content that whatever holds it there, or the
	// gap's flow, carries.
	double contentBeyondSurface(std::size_t i) const;
	// Whether the image at rest holds structure i's content at x beyond its surface (there, its
	// inside does not surely hold x).
	bool beyondSurface(std::size_t i, const Eigen::Vector3d& x) const;
	// The innermost structure holding p at rest, or as moved; -1 for none.
	int innermostAtRest(const Eigen::Vector3d& p) const;
	int innermostMoved(const Eigen::Vector3d& p) const;
	// Whether structure i's inside holds p at rest, or as its motion moves it.
	bool holdsAtRest(std::size_t i, const Eigen::Vector3d& p) const;
	bool holdsMoved(std::size_t i, const Eigen::Vector3d& p) const;
	// Whether, of the structures whose content arrives at p, one that the innermost of them does
	// not lie in at rest arrives too: structures side by side whose motions cross each other hold
	// p in no order, and the warp may show either one's content there.
	bool crossesAt(const Eigen::Vector3d& p, const std::vector<int>& arriving) const;
	// Of these structures, the innermost; -1 for none.
	int innermostOf(const std::vector<int>& structures) const;
	// How much of structure i's own content its motion takes to p, read trilinearly (0 to 1).
	double share(std::size_t i, const Eigen::Vector3d& p) const;
	// The whole image at rest read trilinearly where structure i's motion takes p from.
	double readThrough(std::size_t i, const Eigen::Vector3d& p) const;
	// The largest share of structure i's own content its motion takes to any point within `reach`
	// of p (read trilinearly, 0 to 1), found on a lattice of points about p fine against the
	// voxels at rest as moved: never more than the largest share there is.
	double largestShareWithin(std::size_t i, const Eigen::Vector3d& p, double reach) const;
	// For a writer that interpolates, how much of structure i's content a voxel that holds v at p
	// shows, where i's motion carries the image read about p: v over i's value, where that read
	// blends i's content with nothing but the gap's nothing; -1 where it blends in other content
	// (which moves its own way, so that v does not tell i's share).
	double shareShown(std::size_t i, const Eigen::Vector3d& p, double v) const;
	// The structure whose value v is (a label map), or is nearest (an image); -1 for none.
	int structureOf(double v) const;
	// The values p may hold.
	void allowed(const Eigen::Vector3d& p, std::vector<double>& out) const;
	// Where structures are held by label images of their own (margins set): the values that a
	// structure's motion reads at p where the labels leave open whose the voxel read is. A
	// structure's labels reach up to its margin beyond its surface and may end as far within it,
	// so the region the warp moves with it may or may not hold a point within its margin of its
	// surface: there its motion may carry the voxel that lies about it (the content of the
	// structure it lies in, or the background), and content of its own there may stay with what
	// holds it about it. A value read by structure j's motion is appended where j's inside, widened
	// by j's margin, holds the point read, no smaller structure surely holds p, and the voxel read
	// is j's own content or lies within the margin of the surface of j or of the structure whose
	// content it holds (content read deep inside both, such as a nested structure's left where it
	// moved away, is never appended).
	void readAcrossOpenLabels(const Eigen::Vector3d& p, std::vector<double>& out) const;
	// Where structures are held by label images of their own (margins set): what lies about a
	// structure i (the value of the innermost structure it lies in, else the background, 0),
	// appended where the labels leave the warp no way to tell what p shows. That is where i's
	// content arrives at p but p lies within i's margin of its surface (the region the warp moves
	// with i may end on either side of p), and the voxel i's motion reads lies within the margin of
	// a structure k lying in i that moved otherwise (the voxel may, by the labels, hold k's
	// content, which k's motion took away): the warp can neither show the voxel, k's content
	// shown a second time, nor end p's flow in i's content surely, and may show what lies about
	// i. Nowhere else: deeper within i, or where the read voxel lies beyond every nested
	// structure's margin, only the arriving content is right. A writer that interpolates reads
	// about the point i's motion takes p from, and may blend what lies about i with i's content.
	void readAcrossNestedLabels(const Eigen::Vector3d& p, std::vector<double>& out) const;
	// Per structure (empty: none), per voxel of the resting image: whether the voxel's centre lies
	// so near the structure's surface that a field within its tolerance of the motions may take it
	// for either side. The label painted there followed the surface exactly; a warp that holds the
	// structure by that surface, read between the nodes of a region, may put the centre on the
	// other side.
	void setPaintTies(std::vector<std::vector<std::uint8_t>> tied);
	// The value of each voxel at a paint tie of a structure (setPaintTies()) that the structure's
	// motion reads at p (a label map: its nearest voxel), appended to out: the warp may carry it
	// with that structure, whatever structure's label it holds.
	void readAcrossPaintTies(const Eigen::Vector3d& p, std::vector<double>& out) const;
	// For a writer that interpolates: the values of the voxels about each point that a structure's
	// motion takes p from, where that structure's own content is among them (appended to out). A
	// writer that reads the image there blends them, whatever the motions do to the neighbours.
	// A field within `slack` of the motion reads about a point that near the source, whose read
	// may weigh in, by as little as that, a voxel beyond those: the reads there, appended too.
	void readAtSources(const Eigen::Vector3d& p, std::vector<double>& out, double slack = 0.0) const;
	bool accepts(const std::vector<double>& allowedValues, double v) const;
	// Where structures are held by label images of their own: `held[i]`, which voxels of `masks`
	// the region the warp moves with structure i holds (its labelled voxels); `source`, where
	// the warp's field takes a point from, at rest; `reach`, how far the gap's flow may end off the
	// points between those each motion takes a point from (the band). Content at rest that no
	// structure's labels hold lies in the gap between the regions, and the gap's flow carries it.
	void setGapSources(std::vector<std::vector<std::uint8_t>> held, std::function<Eigen::Vector3d(const Eigen::Vector3d&)> source, double reach);
	// For a writer that interpolates, with gap sources set: whether a point of the open gap may
	// show v as the gap's content. The field takes p from a point at rest that no structure's
	// labels hold, within the reach of the points between those each motion takes p from, and v is
	// the image at rest read there. The gap's flow takes p along the paths of the motions (each
	// turning steadily about the middle of its structure's inside, as moved), one after another
	// as they weigh in: where they turn far apart, it may end off the points between their ends,
	// within the reach of those between where it ends after following one path part of the way
	// and another the rest.
	// With `wall` (a structure whose inside, as moved, holds p where no content arrives: the place
	// a structure lying in it left), the same for the gap inside it, whose flow ends in the wall's
	// content as its labels hold it: the point read lies in the wall's labels, widened, and in
	// none of a structure lying in it, and no voxel the read weighs in holds the content of
	// another structure where that one's labels, widened, hold it (that would be a trace of it
	// where its motion brings none). Content that a structure's labels do not hold is, to the
	// warp, what holds it there.
	bool showsGapContent(const Eigen::Vector3d& p, double v, int wall = -1) const;
	// Where the flow ends for p that follows structure i's path (from p back to where i's motion
	// takes it from) up to t and structure j's from there: j's whole map after j's map up to t
	// undone, after i's map up to t.
	Eigen::Vector3d switchedPathEnd(std::size_t i, std::size_t j, double t, const Eigen::Vector3d& p) const;

	const Voxels& rest() const { return m_rest; }
	// The lattice `inside` is drawn on.
	const Lattice& masks() const { return m_masks; }
	const std::vector<Eigen::Matrix4d>& motions() const { return m_motions; }
	const std::vector<std::uint8_t>& inside(std::size_t i) const { return m_inside[i]; }
	const std::vector<double>& values() const { return m_values; }
	bool labels() const { return m_labels; }
	// Where several structures hold a point, the innermost is the one `other` takes to be: that of
	// its insides, not of the ones drawn here (labelled voxels, widened or not, whose volumes may
	// rank a nested structure above the one it lies in).
	void nestAs(const WarpTruth& other) { m_volumes = other.m_volumes; }

private:
	Voxels m_rest;
	Eigen::Matrix4d m_restFromWorld;
	std::vector<double> m_values;
	Lattice m_masks;
	Eigen::Matrix4d m_masksFromWorld;
	std::vector<std::vector<std::uint8_t>> m_inside;
	Lattice m_surfaces;
	Eigen::Matrix4d m_surfacesFromWorld;
	std::vector<std::vector<std::uint8_t>> m_surfaceInside;  // empty: none set
	std::vector<double> m_margins;
	std::vector<std::vector<std::uint8_t>> m_paintTies;
	std::vector<std::vector<std::uint8_t>> m_held;  // empty: no gap sources set
	std::function<Eigen::Vector3d(const Eigen::Vector3d&)> m_gapSource;
	double m_gapReach = 0.0;
	mutable std::vector<double> m_beyond;  // see contentBeyondSurface(), made on first use
	// Per structure, the box of the insides' lattice that holds its inside nodes (empty: none) and
	// the running counts of those nodes over it: entry (x, y, z) of a table one node larger than
	// the box along each axis counts the inside nodes from the box's low corner to (x, y, z) less
	// one, so that any box of the lattice is counted in eight reads, however wide the margin.
	std::vector<Eigen::Vector3i> m_countLow, m_countSize;
	std::vector<std::vector<std::uint32_t>> m_counts;
	// The inside nodes of structure i in the box of the insides' lattice from `low` to `high`.
	std::int64_t insideCount(std::size_t i, const Eigen::Vector3i& low, const Eigen::Vector3i& high) const;
	bool surelyInside(std::size_t i, const Eigen::Vector3d& rest) const;
	// Whether some node of the insides' lattice within structure i's margin (and the cell) about
	// `rest` lies inside it: whether the region the warp moves with it may hold `rest`.
	bool mayLieInside(std::size_t i, const Eigen::Vector3d& rest) const;
	// Whether every node of the box of the insides' lattice from `low` to `high` lies inside
	// structure i; a box reaching off the lattice does not.
	bool boxInside(std::size_t i, const Eigen::Vector3i& low, const Eigen::Vector3i& high) const;
	// Whether a voxel value at rest is structure i's content.
	bool holdsContentOf(std::size_t i, double value) const;
	std::vector<Eigen::Matrix4d> m_motions, m_inverses;
	std::vector<double> m_volumes;
	// Per pair (k * count + i): whether structure k's inside lies within structure i's at rest.
	std::vector<char> m_liesIn;
	// Per structure, a box about where its motion takes its own content (values[i] in the image),
	// and one about where it takes its inside (its mask).
	std::vector<Eigen::Vector3d> m_contentLow, m_contentHigh, m_insideLow, m_insideHigh;
	// Per structure, the path of the map the gap's flow follows with it (moved -> rest): its
	// centre, the turn of its linear part and what stretches besides; `proper` false where the
	// map mirrors, blended linearly.
	struct MapPath
	{
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
		Eigen::Vector3d axis = Eigen::Vector3d::UnitX();
		double angle = 0.0;
		Eigen::Matrix3d stretch = Eigen::Matrix3d::Identity();
		bool proper = true;
	};
	std::vector<MapPath> m_paths;
	// Structure i's map up to t along its path.
	Eigen::Matrix4d mapUpTo(std::size_t i, double t) const;
	bool m_labels = true;
};

// Whether the field of a warp, sampled on the nodes of `grid` (its dense grid) and moving nothing
// beyond them, is its own to judge at y: y lies a node in from the grid's sides, where the
// trilinear mix takes only nodes the warp set. The grid holds the image's box and where the
// structures' own maps carry its content, which a structure moved or scaled far its own way
// takes well beyond that box.
bool onFieldGrid(const Lattice& grid, const Eigen::Vector3d& y);

// Points well inside structure i, at which the field must carry the content by i's motion alone:
// voxels of the lattice its inside is drawn on (at most `count`, spread over that inside) whose
// every neighbour within two voxels lies in i, as the innermost structure, both at rest and where
// i's motion takes it, and is taken where `shown` says the field is the warp's. Where i's motion
// takes it, no structure that does not hold it at rest (one i lies in) may arrive with its inside:
// structures side by side whose motions cross each other hold such a point in no order, and the
// warp may carry either one's content there. The field is read
// between nodes a grid cell apart, and a node beside another structure's place moves with that
// one, or with the gap between them: a point that near another structure, across a corner or
// beside one small enough to pass between the axes, shows how the warp decides that node, not
// whether it follows i.
Eigen::Matrix3Xd deepInsidePoints(const WarpTruth& truth, std::size_t i, int count, const std::function<bool(const Eigen::Vector3d&)>& shown);
// The same where structures are held by label images of their own (`labelled[j]` and
// `widened[j]`, see labelledInside(); both empty for a structure held by its inside): the warp
// moves such a structure's labelled voxels with it, and the content they stand for may end
// anywhere within half a voxel of their faces. Structure i's points lie deep in its own labelled
// voxels, and clear of the others' widened by that half voxel.
Eigen::Matrix3Xd deepInsidePoints(const WarpTruth& truth, std::size_t i, int count, const std::function<bool(const Eigen::Vector3d&)>& shown,
	const std::vector<std::vector<std::uint8_t>>& labelled, const std::vector<std::vector<std::uint8_t>>& widened);
// The motion a warp carries content by, where nothing tells what it must be (a structure nothing
// registers follows what the rest of the run makes of it): the similarity that takes each of the
// points `rest` to where `motion` takes it, from the point `shownAt` says the field shows there
// (content at shownAt(x) lands at motion * x). None for fewer than four points, or points on a
// plane.
std::optional<Eigen::Matrix4d> motionFollowed(const Eigen::Matrix3Xd& rest, const std::function<Eigen::Vector3d(const Eigen::Vector3d&)>& shownAt, const Eigen::Matrix4d& motion);
// The same, fitted on a structure's points deep inside (`deep`) where they fix it, else on its
// content's own voxels (`content`): a part as thin as the one between nested structures may hold
// a few deep points only, on one plane or none, while its content spans its volume.
std::optional<Eigen::Matrix4d> motionFollowed(const Eigen::Matrix3Xd& deep, const Eigen::Matrix3Xd& content, const std::function<Eigen::Vector3d(const Eigen::Vector3d&)>& shownAt,
	const Eigen::Matrix4d& motion);
// Which voxels of `lattice` lie in a label image's labelled voxels (non-zero; the image's voxel
// nearest them is labelled) or, `widened`, within half a voxel of one along every axis.
std::vector<std::uint8_t> labelledInside(const Voxels& label, const Lattice& lattice, bool widened);

struct WrittenCheck
{
	// Per structure: voxels that hold its value, or lack it, where nothing within the band allows
	// that; how far its content as written stands from where its motion takes it, mm. Content
	// that arrives where the structure's inside, as moved, does not surely hold the point (drawn
	// on the lattice beyond its surface) may show, or what holds the point there may: such a voxel
	// counts for the structure's place, written and expected alike, only where it shows the
	// structure's content. Content wholly missing is 1e9 off.
	std::vector<int> misplaced;
	std::vector<double> shift;
};

// Every voxel of the written image against what it may hold, with a band of `band` mm about it
// (the field is sampled on a grid, and the content rounded onto voxels). A field right to `slack`
// mm may round a label map's content at a tie between voxels to either side: each structure's
// written centroid is judged against the nearest of those it has with the motions off by up to that
// much along the image's axes.
WrittenCheck checkWritten(const WarpTruth& truth, const Voxels& written, double band, double slack = 0.0);

// An image that is not a label map (whose content is not the structures' insides), voxel by
// voxel: the image its motions make, read trilinearly, against what was written. Where the
// innermost structure whose inside, as moved, holds the voxel holds every point within `band` of
// it (the field's grid cell and the rounding onto voxels), its motion alone decides the voxel:
// it must hold what the image at rest shows where that motion takes it from, read within `slack`
// mm of there. Elsewhere (the gap, a structure's edge) the field blends the structures' motions,
// and the voxel may hold what the image shows anywhere between the points each motion takes it
// from, within `band` of them. An image of whole numbers is written rounded to them: half a unit
// is allowed; otherwise a thousandth of the image's range. Per structure, the voxels written
// otherwise (those of the gap counted for the first structure whose content the image holds).
std::vector<int> checkWrittenValues(const WarpTruth& truth, const Voxels& written, double band, double slack);

// ---------------------------------------------------------------------------------------------
// The judgement

enum class Verdict
{
	CameBack,
	Named,
	Refused,
	NeedlessWarning,  // a warning about a structure that came back and whose pose its inputs determine
	RefusedWrongly,   // a failed run whose inputs determine the answer, or that does not say why
	WrongInSilence
};

const char* verdictText(Verdict verdict);
bool isFault(Verdict verdict);

// What a result may stand off the pose it must reach. The largest distance of a sample point is held
// too: a result within these of the pose, its frame's origin within twice `mm`, puts no point
// farther than 2 mm + r (degrees in radians + scale), r being the distance of the point farthest
// from the points' centre.
struct Tolerance
{
	double mm = 0.05;      // mean distance of the sample points
	double degrees = 0.1;  // the frame's turn
	double scale = 0.002;  // the frame's scale, and the spread of its scales along its axes
};

struct StructureFacts
{
	std::string identifier;
	// Of the content the path registers it by, at rest.
	Symmetry symmetry;
	Eigen::Matrix3Xd rest;
	Eigen::Matrix4d restFrame = Eigen::Matrix4d::Identity();
	// rest -> where the result must put it, were its registration to find its true motion.
	Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
	// For the claims about its own turn: rest -> moving copy, and whether the result shows the turn
	// its own registration kept (RuledResult::ownTurnKept).
	Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
	bool ownTurnKept = false;
	bool registered = true;
	// Whether the result shows which of the poses its content matches it is in: the vertices of a
	// registration do, the image a warp writes of content that matches itself does not.
	bool poseVisible = true;
	// Where it is registered by a label image whose moving copy holds the same voxels: the turns,
	// about its symmetry's centre and the identity among them, that carry those voxels exactly onto
	// themselves. The copy fits exactly after these alone: an image registration that says the
	// turn it kept is the least of those its content fits as well after speaks of these. Empty
	// elsewhere.
	std::vector<Eigen::Matrix3d> copiedTurns;
	Tolerance tolerance;
	// Where copiedTurns is given and the structure is registered (the result keeps its own
	// registration, or the common part made of it and the others'): the side of
	// the label's voxels (mm), and the turn (about its symmetry's centre, in the rest frame) that the
	// registration the rules expect applies to the copy beyond undoing its motion (the identity, or a
	// turn of its symmetry). A pose turned from undoing the motion by a turn of its symmetry that
	// carries its voxels onto none of themselves leaves the copy no placement that fits exactly:
	// there its staircases are fitted onto its own turned, which stands off the pose by a share of
	// a voxel, and off its turn and scale by that share over the content's spread. 0 elsewhere.
	double voxel = 0.0;
	Eigen::Matrix3d registeredTurn = Eigen::Matrix3d::Identity();

	// What the run gave.
	bool present = true;
	Eigen::Matrix3Xd got;
	std::optional<Eigen::Matrix4d> gotFrame;
	// The warp, in the image as written: how far the content's centroid stands from where the
	// structure's motion takes it, and how many voxels hold a value that does not belong there.
	double writtenShift = 0.0;
	double writtenTolerance = 0.0;
	int misplacedVoxels = 0;
};

struct RunFacts
{
	int status = 0;
	std::vector<std::string> warnings;
	// The structures for whose sake a failed run may be right: a refusal that names one of them is
	// no fault where nothing registers it (its StructureFacts::registered is false; a structure
	// that holds a label image is registered by it, for a warp as for a registration). Empty: the
	// inputs determine the answer.
	std::vector<std::string> refusableFor;
	// The scale the rules drop (RuledResult::droppedScale): a warning must give it.
	std::optional<double> droppedScale;
	// The collection's common linear part as the run made it, where its result keeps structures'
	// own parts: a warning about a structure's own turn speaks of what remains of its result once
	// that part is divided out.
	std::optional<Eigen::Matrix4d> common;
};

struct StructureVerdict
{
	std::string identifier;
	Verdict verdict = Verdict::CameBack;
	bool open = false;
	bool named = false;
	// Against the pose of its content's symmetry nearest the result.
	double meanError = 0.0;
	double maxError = 0.0;
	double maxTolerance = 0.0;
	double degrees = 0.0;
	double scale = 1.0;
	// How far its frame's linear part is from a similarity (the spread of its axes' scales).
	double shape = 0.0;
	// Against the pose it came from.
	double trueError = 0.0;
	double tolerance = 0.0;
	// The warp's image as written.
	double writtenShift = 0.0;
	int misplacedVoxels = 0;
	std::string why;
};

struct Judgement
{
	Verdict verdict = Verdict::CameBack;
	std::vector<StructureVerdict> structures;
	std::string why;
};

// Whether the message names the structure: its identifier as a word of its own.
bool names(const std::string& message, const std::string& identifier);

// Of the results the rules allow (`allowed`, each as the facts it gives the run's structures), the
// index of the one the run stands nearest: by how far its structures stand from the poses their
// content matches, and, where results tie so, from the exact poses. Content that matches itself
// turned ties the result of registrations that keep its smallest turn with that of registrations
// that told its own motion: a run that put it back where it came from stands nearest the second.
std::size_t nearestAllowed(const RunFacts& run, const std::vector<std::vector<StructureFacts>>& allowed);

// The turns a structure registered by its label is judged by, where the label hides a feature of
// the shape (a knob or a bump that flips only voxels within their resolution): `label` are the
// turns the label would show without the few voxels the feature flipped, `shape` the shape's own.
// A registration may tell the turn from those voxels, or leave it open; where a warning names the
// structure and says its turn is open, it is judged by the label's turns, else by the shape's, whose
// pose it must then reach. Where the two agree, they are the answer.
Symmetry symmetryAsClaimed(const Symmetry& label, const Symmetry& shape, const std::string& identifier, const std::vector<std::string>& warnings);

Judgement judge(const RunFacts& run, const std::vector<StructureFacts>& structures);

}
