#version 450
// Dense displacement field of a control-point map. Each control point i (Input0: position, its
// group index in w) carries a displacement (Input1) and the affine matrix of its group; a texel at
// world position p receives F(p) - p.
//
// Without structures (u_structureCount 0) F is the inverse-distance-weighted mean of the group
// maps applied to p + d_i. With them, each structure has a region (a signed distance on a grid of
// its own, Input5), its control points (a range of Input0), an affine map and a volume (Input2,
// Input3). A texel that a region holds takes the map of the innermost structure holding it: the
// mean of that structure's own group maps. A texel in a gap flows in u_flowSteps steps; at each,
// every structure's region has moved along its own path (Input4: per step and structure, the map
// to the region's grid, the structure's motion over the step, a ball about its grid and the
// factor of its millimetres) and the texel moves by the structures' step motions blended by how
// near it lies to each. What each structure's own map adds to its affine map is blended in by the
// weights at the start. A texel whose holder's map would take it where a structure nested in the
// holder (or sharing a part of its inside) came from (for a label map, whose map reads a voxel whose centre lies there), or, for a
// label map, whose holder is nested in another and reads a voxel whose centre lies beyond its
// surface, takes the next holder's map outwards; where no holder's map lands in its own
// part of the source, it lies in a gap inside the innermost holder and flows, with that holder's
// wall and the structures nested directly in it counting alone; in the gap outside every
// structure, the structures nested in none count alone (one nested deeper moves inside its
// parent, hidden from the gap). A texel of a gap that only structures taking
// the same steps can reach, at any step, follows those steps without weighing. The weight tables,
// the tests and the order of the sums are those of the CPU evaluation, so that both agree to
// rounding.
#ifndef NUM_STRUCTURES
#define NUM_STRUCTURES 1
#endif

layout(std430) readonly buffer Input0 { vec4 controlPoints[]; };
layout(std430) readonly buffer Input1 { vec4 displacements[]; };
// Per structure: grid size and offset of its distances, then its control points from, to, the
// structure it is nested in (-1 for none) and its path class, then its sharer (-1 for none).
layout(std430) readonly buffer Input2 { ivec4 structureInts[]; };
// Per structure: the rows of its affine map, then its grid spacing, volume, sweep growth and slack,
// then the rows of the map from where its affine map ends to its region's grid, then how far from
// its zero level the edge of its content may stand.
layout(std430) readonly buffer Input3 { vec4 structureFloats[]; };
// Per step and structure: the rows of the map to the region's grid, the rows of the step's
// motion, the ball (centre, radius), the factor of the region's millimetres.
layout(std430) readonly buffer Input4 { vec4 flowSteps[]; };
layout(std430) readonly buffer Input5 { float regionDistances[]; };

uniform int u_bufferSize;
uniform int u_structureCount;
uniform int u_flowSteps;
uniform mat4 u_textureToWorldMatrix;
uniform mat4 u_matrices[NUM_STRUCTURES];
// Whether the image to warp is read by its nearest voxel (a label map), and from a point where
// the maps end to its voxel coordinates and back.
uniform int u_readsNearestVoxel;
// Whether the image is read by interpolating between voxels.
uniform int u_readsInterpolated;
uniform mat4 u_endToVoxel;
uniform mat4 u_voxelToEnd;

in vec3 v_texCoord;
layout(location = 0) out vec4 outDisplacement;

const float kStructureReach = 2.5;
const float kStructureSlack = 0.05;
const float kInfinity = 3.0e38;
const float kRegionOutwardNodes = 0.5;
const int kStepVectors = 8;
const int kStructureIntVectors = 3;
const int kStructureFloatVectors = 8;

// The structures' distances and weights at the current step (the weights hold the balls' bounds
// until the weights are made).
float distances[NUM_STRUCTURES];
float weights[NUM_STRUCTURES];
bool measured[NUM_STRUCTURES];
float nearestDistance;

float controlPointWeight(float distance)
{
	if (distance < 1e-4)
		return 10000001346306048.0;
	if (distance > 1000.0)
		return 1e-12;
	return 1.0 / (((distance * distance) * distance) * distance);
}

float structureWeight(float distance, float nearest)
{
	float ratio = (distance + kStructureSlack) / (nearest + kStructureSlack);
	float t = clamp((ratio - 1.0) / (kStructureReach - 1.0), 0.0, 1.0);
	return 1.0 - t * t * (3.0 - 2.0 * t);
}

float pointDistance(vec3 a, vec3 b)
{
	vec3 d = a - b;
	return sqrt((d.z * d.z + d.y * d.y) + d.x * d.x);
}

// Three rows of an affine map applied to x.
vec3 applyRows(vec4 r0, vec4 r1, vec4 r2, vec3 x)
{
	vec4 h = vec4(x, 1.0);
	return vec3(dot(r0, h), dot(r1, h), dot(r2, h));
}

vec3 affineMap(int s, vec3 x)
{
	int at = kStructureFloatVectors * s;
	return applyRows(structureFloats[at], structureFloats[at + 1], structureFloats[at + 2], x);
}

int stepAt(int k, int s)
{
	return kStepVectors * (k * u_structureCount + s);
}

bool hasRegion(int s)
{
	ivec3 size = structureInts[kStructureIntVectors * s].xyz;
	return size.x >= 2 && size.y >= 2 && size.z >= 2;
}

// The region's distance at grid coordinates y, in its own millimetres: trilinear between the
// nodes, and beyond the grid the distance at its nearest point plus how far beyond it lies.
float sampleRegion(int s, vec3 y)
{
	ivec4 header = structureInts[kStructureIntVectors * s];
	ivec3 size = header.xyz;
	vec3 last = vec3(size - ivec3(1));
	vec3 c = min(max(y, vec3(0.0)), last);
	vec3 beyond = y - c;
	float outside = sqrt((beyond.z * beyond.z + beyond.y * beyond.y) + beyond.x * beyond.x);
	ivec3 i = min(ivec3(floor(c)), size - ivec3(2));
	vec3 f = c - vec3(i);
	int at = header.w + (i.z * size.y + i.y) * size.x + i.x;
	int dy = size.x, dz = size.x * size.y;
	float x00 = regionDistances[at] + f.x * (regionDistances[at + 1] - regionDistances[at]);
	float x10 = regionDistances[at + dy] + f.x * (regionDistances[at + dy + 1] - regionDistances[at + dy]);
	float x01 = regionDistances[at + dz] + f.x * (regionDistances[at + dz + 1] - regionDistances[at + dz]);
	float x11 = regionDistances[at + dz + dy] + f.x * (regionDistances[at + dz + dy + 1] - regionDistances[at + dz + dy]);
	float y0 = x00 + f.y * (x10 - x00);
	float y1 = x01 + f.y * (x11 - x01);
	return y0 + f.z * (y1 - y0) + outside * structureFloats[kStructureFloatVectors * s + 3].x;
}

// Whether r lies inside s or, it or one it is nested in, shares a part of its inside with s.
bool liesIn(int r, int s)
{
	int a = r;
	for (int link = 0; a >= 0 && link <= u_structureCount; ++link)
	{
		int parent = structureInts[kStructureIntVectors * a + 1].z;
		if (parent == s || structureInts[kStructureIntVectors * a + 2].x == s)
			return true;
		a = parent;
	}
	return false;
}

// Three rows of a matrix applied to x, as the rows of an affine map.
vec3 applyMatrixRows(mat4 m, vec3 x)
{
	return applyRows(vec4(m[0][0], m[1][0], m[2][0], m[3][0]), vec4(m[0][1], m[1][1], m[2][1], m[3][1]), vec4(m[0][2], m[1][2], m[2][2], m[3][2]), x);
}

// The voxel that a writer reading the nearest voxel reads for a point where the maps end.
vec3 voxelRead(vec3 end)
{
	return floor(applyMatrixRows(u_endToVoxel, end) + vec3(0.5));
}

// The point whose content a writer shows for a point where the maps end: the centre of the voxel
// it reads there when it reads the nearest voxel, else the point itself.
vec3 shownPoint(vec3 end)
{
	if (u_readsNearestVoxel == 0)
		return end;
	return applyMatrixRows(u_voxelToEnd, voxelRead(end));
}

// Whether structure r's content, where the maps end, holds the point `end` or lies within
// `reach` of it.
bool contentHolds(int r, vec3 end, float reach)
{
	int at = kStructureFloatVectors * r + 4;
	return hasRegion(r) && sampleRegion(r, applyRows(structureFloats[at], structureFloats[at + 1], structureFloats[at + 2], end)) <= reach;
}

vec3 structureMap(int s, vec3 p);

// For a writer that interpolates: how much of the read at `end` falls on voxels that may hold
// structure s's content, and in no content of a structure lying in s (as the CPU's
// ownShareOfRead).
float ownShareOfRead(int s, vec3 end)
{
	int at = kStructureFloatVectors * s + 4;
	float surface = -kRegionOutwardNodes * structureFloats[kStructureFloatVectors * s + 3].x + structureFloats[at + 3].x;
	vec3 v = applyMatrixRows(u_endToVoxel, end);
	vec3 low = floor(v);
	float share = 0.0;
	for (int corner = 0; corner < 8; ++corner)
	{
		vec3 c = low + vec3(float(corner & 1), float((corner >> 1) & 1), float((corner >> 2) & 1));
		// A voxel a whole voxel away along an axis weighs nothing.
		vec3 off = abs(v - c);
		if (off.x >= 1.0 || off.y >= 1.0 || off.z >= 1.0)
			continue;
		vec3 centre = applyMatrixRows(u_voxelToEnd, c);
		if (sampleRegion(s, applyRows(structureFloats[at], structureFloats[at + 1], structureFloats[at + 2], centre)) > surface)
			continue;
		bool nested = false;
		for (int r = 0; r < u_structureCount && !nested; ++r)
			nested = liesIn(r, s) && contentHolds(r, centre, 0.0);
		if (!nested)
			share += ((1.0 - off.x) * (1.0 - off.y)) * (1.0 - off.z);
	}
	return share;
}

// For a writer that interpolates: whether the voxel nearest the read at `end` may hold structure
// s's content (as the CPU's nearestReadOwn).
bool nearestReadOwn(int s, vec3 end)
{
	int at = kStructureFloatVectors * s + 4;
	float surface = -kRegionOutwardNodes * structureFloats[kStructureFloatVectors * s + 3].x + structureFloats[at + 3].x;
	vec3 centre = applyMatrixRows(u_voxelToEnd, voxelRead(end));
	if (sampleRegion(s, applyRows(structureFloats[at], structureFloats[at + 1], structureFloats[at + 2], centre)) > surface)
		return false;
	for (int r = 0; r < u_structureCount; ++r)
		if (liesIn(r, s) && contentHolds(r, centre, 0.0))
			return false;
	return true;
}

// For a writer that interpolates: whether the read about `end` weighs in a voxel whose centre lies
// in the content of a structure lying in s, and none whose centre lies surely within s's own
// surface outside every such structure (as the CPU's readsNestedAlone).
bool readsNestedAlone(int s, vec3 end)
{
	vec3 v = applyMatrixRows(u_endToVoxel, end);
	vec3 low = floor(v);
	int sAt = kStructureFloatVectors * s + 4;
	// Surely within s's surface: past how far from it the edge of its content may stand.
	float surely = -kRegionOutwardNodes * structureFloats[kStructureFloatVectors * s + 3].x - structureFloats[kStructureFloatVectors * s + 7].x;
	bool nested = false;
	for (int corner = 0; corner < 8; ++corner)
	{
		vec3 c = low + vec3(float(corner & 1), float((corner >> 1) & 1), float((corner >> 2) & 1));
		// A voxel a whole voxel away along an axis weighs nothing.
		vec3 off = abs(v - c);
		if (off.x >= 1.0 || off.y >= 1.0 || off.z >= 1.0)
			continue;
		vec3 centre = applyMatrixRows(u_voxelToEnd, c);
		bool inNested = false;
		for (int r = 0; r < u_structureCount && !inNested; ++r)
			inNested = liesIn(r, s) && contentHolds(r, centre, 0.0);
		if (inNested)
			nested = true;
		else if (sampleRegion(s, applyRows(structureFloats[sAt], structureFloats[sAt + 1], structureFloats[sAt + 2], centre)) <= surely)
			return false;
	}
	return nested;
}

// Whether structure s's map, which takes p to `end`, shows p content of a structure lying in s
// (nested in it or sharing a part of its inside): where that structure came from, or, for a label
// map, a voxel whose centre lies there or as near past its zero level as the edge of its content
// may stand. A writer that interpolates shows that edge in part from either side, and there the
// edge stands at the zero level (as the CPU's landsInNested). A voxel that the other structure's
// own map reads at p as well shows its content where its own motion takes it.
bool landsInNested(int s, vec3 p, vec3 end)
{
	vec3 shown = shownPoint(end);
	float readReach = u_readsInterpolated != 0 ? 2.0 * ((length(u_voxelToEnd[0].xyz) + length(u_voxelToEnd[1].xyz)) + length(u_voxelToEnd[2].xyz)) : -kInfinity;
	bool nearNested = false;
	for (int r = 0; r < u_structureCount; ++r)
	{
		if (!liesIn(r, s) || !hasRegion(r))
			continue;
		int at = kStructureFloatVectors * r + 4;
		float distance = sampleRegion(r, applyRows(structureFloats[at], structureFloats[at + 1], structureFloats[at + 2], shown));
		if (distance <= (u_readsNearestVoxel != 0 ? structureFloats[kStructureFloatVectors * r + 7].x : 0.0) && !(u_readsNearestVoxel != 0 && voxelRead(structureMap(r, p)) == voxelRead(end)))
			return true;
		nearNested = nearNested || distance <= readReach;
	}
	return nearNested && readsNestedAlone(s, end);
}

// What the map of structure s, nested in another, shows p beyond its own content (as the CPU's
// Beyond): for a label map, kOwn where the voxel read lies within s's surface (its region reaches
// kRegionOutwardNodes of a node beyond it), kOpen within the reach its labels leave open beyond
// that surface, kPast farther.
const int kOwn = 0;
const int kOpen = 1;
const int kPast = 2;

int beyondSurface(int s, vec3 end)
{
	int at = kStructureFloatVectors * s + 4;
	float surface = -kRegionOutwardNodes * structureFloats[kStructureFloatVectors * s + 3].x;
	float distance = sampleRegion(s, applyRows(structureFloats[at], structureFloats[at + 1], structureFloats[at + 2], shownPoint(end)));
	if (distance <= surface)
		return kOwn;
	return distance <= surface + structureFloats[at + 3].x ? kOpen : kPast;
}

// Whether the map of s, which takes a point to `end`, reads the voxel s owns in the shell its
// labels leave open (the CPU's readsOpenVoxel()).
bool readsOpenVoxel(int s, vec3 end)
{
	return structureInts[kStructureIntVectors * s + 2].z != 0 && voxelRead(end) == structureFloats[kStructureFloatVectors * s + 7].yzw;
}

// For a structure nested in another, or sharing a part of another's inside (its sharer): beyond
// its surface it passes p on where the voxel read holds the sharer's content, or where the sharer
// holds p and its own map reads a voxel within its own surface, of no structure lying in it (as the
// CPU's showsBeyondItself).
int showsBeyondItself(int s, vec3 p, vec3 end)
{
	int sharer = structureInts[kStructureIntVectors * s + 2].x;
	bool nested = structureInts[kStructureIntVectors * s + 1].z >= 0;
	// An interpolated read that weighs in no voxel within s's surface shows what lies about it.
	if (u_readsInterpolated != 0 && nested)
		return ownShareOfRead(s, end) > 0.0 ? kOwn : kPast;
	if (u_readsNearestVoxel == 0 || (!nested && sharer < 0))
		return kOwn;
	int beyond = beyondSurface(s, end);
	if (nested || beyond == kOwn)
		return beyond;
	if (contentHolds(sharer, shownPoint(end), structureFloats[kStructureFloatVectors * sharer + 7].x))
		return beyond;
	if (!measured[sharer] || distances[sharer] > 0.0)
		return kOwn;
	vec3 own = structureMap(sharer, p);
	return beyondSurface(sharer, own) == kOwn && !landsInNested(sharer, p, own) ? beyond : kOwn;
}

void measureOne(int k, int s, vec3 x, int wall)
{
	int at = stepAt(k, s);
	float distance = sampleRegion(s, applyRows(flowSteps[at], flowSteps[at + 1], flowSteps[at + 2], x)) * flowSteps[at + 7].x;
	distances[s] = s == wall ? -distance : distance;
	measured[s] = true;
	nearestDistance = min(nearestDistance, max(distances[s], 0.0));
}

// Whether structure s borders a gap inside structure `wall` (-1: the gap outside every
// structure): the wall itself and the structures nested directly in it or sharing a part of its
// inside.
bool bordersGap(int s, int wall)
{
	return s == wall || structureInts[kStructureIntVectors * s + 1].z == wall || (wall >= 0 && structureInts[kStructureIntVectors * s + 2].x == wall);
}

// Whether any structure lies inside another.
bool anyNested()
{
	for (int s = 0; s < u_structureCount; ++s)
		if (structureInts[kStructureIntVectors * s + 1].z >= 0)
			return true;
	return false;
}

// The distances of x from the regions at step k where they can matter (every structure whose
// ball holds x, the one whose ball is nearest, every other that may lie within the reach of the
// nearest distance), then the weights; the others weigh 0. For the flow in a gap (`gap`), only
// the structures that border it count; inside a structure `wall` (not -1) that structure counts
// by how far x lies inside it.
void measure(int k, vec3 x, int wall, bool gap)
{
	float nearestBound = kInfinity;
	int nearestBall = -1;
	for (int s = 0; s < u_structureCount; ++s)
	{
		measured[s] = false;
		if (!hasRegion(s) || (gap && !bordersGap(s, wall)))
		{
			weights[s] = kInfinity;
			continue;
		}
		vec4 ball = flowSteps[stepAt(k, s) + 6];
		float bound = s == wall ? -kInfinity : pointDistance(x, ball.xyz) - ball.w;
		weights[s] = bound;
		if (bound < nearestBound)
		{
			nearestBound = bound;
			nearestBall = s;
		}
	}
	nearestDistance = kInfinity;
	for (int s = 0; s < u_structureCount; ++s)
		if (weights[s] <= 0.0 || s == nearestBall)
			measureOne(k, s, x, wall);
	float reach = kStructureReach * (nearestDistance + kStructureSlack) - kStructureSlack;
	for (int s = 0; s < u_structureCount; ++s)
		if (!measured[s] && weights[s] < reach)
			measureOne(k, s, x, wall);
	for (int s = 0; s < u_structureCount; ++s)
		weights[s] = measured[s] ? structureWeight(max(distances[s], 0.0), nearestDistance) : 0.0;
}

// The weighted mean of the group maps over the control points from `first` to `end`.
vec4 meanOfGroupMaps(vec3 p, int first, int end)
{
	vec3 sum = vec3(0.0);
	float weightSum = 0.0;
	for (int i = first; i < end; ++i)
	{
		vec4 c = controlPoints[i];
		int g = int(round(c.w));
		if (g < 0 || g >= NUM_STRUCTURES)
			continue;
		float w = controlPointWeight(pointDistance(c.xyz, p));
		sum += w * (u_matrices[g] * vec4(p + displacements[i].xyz, 1.0)).xyz;
		weightSum += w;
	}
	return vec4(sum, weightSum);
}

float volumeOf(int s)
{
	return structureFloats[kStructureFloatVectors * s + 3].y;
}

// Whether structure a comes before structure b (none: -1) from the innermost outwards.
bool before(int a, int b)
{
	return b < 0 || volumeOf(a) < volumeOf(b) || (volumeOf(a) == volumeOf(b) && a < b);
}

vec3 structureMap(int s, vec3 p)
{
	ivec4 points = structureInts[kStructureIntVectors * s + 1];
	vec4 mean = meanOfGroupMaps(p, points.x, points.y);
	if (mean.w > 0.0)
		return mean.xyz / mean.w;
	return affineMap(s, p);
}

// The least share of an interpolating read that shows a voxel's content (the CPU's kShownShare).
const float kShownShare = 1e-3;

// Where the moved regions of two structures beside each other (neither lies in the other) both
// hold p and the smaller one's map takes p no deeper than its own surface, the other takes p where its map
// lands within its surface and in no content nested in it (as the CPU's besideShowingOwn()): that
// structure, its map's value in `mapped`, or -1.
const float kOnSurface = 1e-3;

int besideShowingOwn(int s, vec3 p, vec3 end, out vec3 mapped)
{
	int taker = -1;
	bool beside = false;
	mapped = vec3(0.0);
	for (int t = 0; t < u_structureCount; ++t)
	{
		if (t == s || !measured[t] || distances[t] > 0.0 || liesIn(s, t) || liesIn(t, s))
			continue;
		if (!beside)
		{
			beside = true;
			int at = kStructureFloatVectors * s + 4;
			if (sampleRegion(s, applyRows(structureFloats[at], structureFloats[at + 1], structureFloats[at + 2], shownPoint(end))) < -(kRegionOutwardNodes + kOnSurface) * structureFloats[kStructureFloatVectors * s + 3].x)
				return -1;
		}
		bool earlier = taker < 0 || volumeOf(t) < volumeOf(taker) || (volumeOf(t) == volumeOf(taker) && t < taker);
		if (!earlier)
			continue;
		vec3 own = structureMap(t, p);
		if (beyondSurface(t, own) == kOwn && !landsInNested(t, p, own))
		{
			taker = t;
			mapped = own;
		}
	}
	return taker;
}

// Where the flow takes a point x of a gap, measured at the first step, when one path class
// governs it: x follows its nearest structure's steps, keeping its distance to that class, and no
// structure of another class comes within the reach of that distance at any step. False (x kept)
// when the structures' balls cannot tell.
bool governedFlow(inout vec3 x)
{
	int governing = -1;
	float nearest = kInfinity;
	for (int s = 0; s < u_structureCount; ++s)
		if (measured[s] && weights[s] > 0.0 && distances[s] < nearest)
		{
			nearest = distances[s];
			governing = structureInts[kStructureIntVectors * s + 1].w;
		}
	if (governing < 0)
		return false;
	vec4 sweep = structureFloats[kStructureFloatVectors * governing + 3];
	float bound = max(nearest, 0.0) * sweep.z + sweep.w;
	float reach = kStructureReach * (bound + kStructureSlack) - kStructureSlack;
	vec3 end = x;
	for (int k = 0; k < u_flowSteps; ++k)
	{
		for (int r = 0; r < u_structureCount; ++r)
		{
			if (!hasRegion(r) || structureInts[kStructureIntVectors * r + 1].w == governing || !bordersGap(r, -1))
				continue;
			vec4 ball = flowSteps[stepAt(k, r) + 6];
			if (pointDistance(end, ball.xyz) - ball.w <= reach)
				return false;
		}
		int at = stepAt(k, governing);
		end = applyRows(flowSteps[at + 3], flowSteps[at + 4], flowSteps[at + 5], end);
	}
	x = end;
	return true;
}

// Whether structure s's region holds p, or s is thin and p lies within twice `readReach` of its
// moved region, where its map may read a voxel of its content (as the CPU's holderOf()).
bool nearOwnRead(int s, vec3 p, float readReach)
{
	if (measured[s] && distances[s] <= 0.0)
		return true;
	if (structureInts[kStructureIntVectors * s + 2].y == 0)
		return false;
	vec4 ball = flowSteps[stepAt(0, s) + 6];
	return (measured[s] ? distances[s] : length(p - ball.xyz) - ball.w) <= 2.0 * readReach;
}

void main()
{
	vec3 p = (u_textureToWorldMatrix * vec4(v_texCoord, 1.0)).xyz;
	if (u_structureCount == 0)
	{
		vec4 mean = meanOfGroupMaps(p, 0, u_bufferSize);
		outDisplacement = vec4(mean.xyz / mean.w - p, 0.0);
		return;
	}
	measure(0, p, -1, false);
	// The holders from the innermost outwards: the first whose map lands in its own part of the
	// source, else a gap inside the innermost.
	// A holder whose map reads a voxel its labels leave open keeps p where a holder further out
	// reads a voxel within its own surface.
	int wall = -1;
	int open = -1;
	vec3 openMapped = vec3(0.0);
	// A label map shows a structure's content wherever its map reads a voxel whose centre lies
	// within its surface, which may lie just beyond its moved region; an interpolated image as
	// much as its map's read falls on such voxels: a thin structure holds p where most of it does,
	// or where some does and no other structure near p shows its own content by most of its read
	// (the CPU's readsOwn).
	bool readsOwn[NUM_STRUCTURES];
	float readReach = length(u_voxelToEnd[0].xyz) + length(u_voxelToEnd[1].xyz) + length(u_voxelToEnd[2].xyz);
	for (int s = 0; s < u_structureCount; ++s)
	{
		readsOwn[s] = false;
		if (structureInts[kStructureIntVectors * s + 2].y == 0 || (measured[s] && distances[s] <= 0.0) || !nearOwnRead(s, p, readReach))
			continue;
		if (u_readsNearestVoxel != 0)
		{
			vec3 own = structureMap(s, p);
			int beyond = beyondSurface(s, own);
			readsOwn[s] = beyond == kOwn || (beyond == kOpen && readsOpenVoxel(s, own));
			continue;
		}
		vec3 own = structureMap(s, p);
		float share = ownShareOfRead(s, own);
		bool held = share >= 0.5;
		if (!held && share > 0.0 && nearestReadOwn(s, own))
		{
			// Below half only where the voxel nearest the read may be its own; there one it lies
			// in yields, one beside it does not.
			bool aside = false;
			for (int t = 0; t < u_structureCount && !aside; ++t)
				aside = t != s && !liesIn(s, t) && nearOwnRead(t, p, readReach) && ownShareOfRead(t, structureMap(t, p)) >= 0.5;
			held = !aside;
		}
		readsOwn[s] = held;
	}
	for (int tried = -1, round = 0; round < u_structureCount; ++round)
	{
		int holder = -1;
		for (int s = 0; s < u_structureCount; ++s)
			if (((measured[s] && distances[s] <= 0.0) || readsOwn[s]) && (tried < 0 || !before(s, tried)) && s != tried && before(s, holder))
				holder = s;
		if (holder < 0)
			break;
		vec3 own = structureMap(holder, p);
		tried = holder;
		if (open >= 0 && beyondSurface(holder, own) == kOwn)
		{
			outDisplacement = vec4(openMapped - p, 0.0);
			return;
		}
		if (landsInNested(holder, p, own))
		{
			if (wall < 0)
				wall = holder;
			continue;
		}
		// One the wall lies in whose map reads none of its own content keeps p in the wall's gap.
		if (wall >= 0 && u_readsInterpolated != 0 && liesIn(wall, holder) && !(ownShareOfRead(holder, own) >= kShownShare))
			continue;
		int beyond = showsBeyondItself(holder, p, own);
		if (beyond == kOwn || (beyond == kOpen && readsOpenVoxel(holder, own)))
		{
			vec3 beside;
			if (besideShowingOwn(holder, p, own, beside) >= 0)
				own = beside;
			outDisplacement = vec4(own - p, 0.0);
			return;
		}
		if (beyond == kOpen)
		{
			open = holder;
			openMapped = own;
		}
	}
	if (wall >= 0 || anyNested())
		measure(0, p, wall, true);
	vec3 rest = vec3(0.0);
	float restWeight = 0.0;
	for (int s = 0; s < u_structureCount; ++s)
	{
		float w = weights[s];
		if (w > 0.0)
		{
			rest += w * (structureMap(s, p) - affineMap(s, p));
			restWeight += w;
		}
	}
	vec3 x = p;
	if (wall < 0 && governedFlow(x))
	{
		outDisplacement = vec4(x + rest / restWeight - p, 0.0);
		return;
	}
	for (int k = 0; k < u_flowSteps; ++k)
	{
		if (k > 0)
			measure(k, x, wall, true);
		vec3 sum = vec3(0.0);
		float weightSum = 0.0;
		for (int s = 0; s < u_structureCount; ++s)
		{
			float w = weights[s];
			if (w > 0.0)
			{
				int at = stepAt(k, s);
				sum += w * applyRows(flowSteps[at + 3], flowSteps[at + 4], flowSteps[at + 5], x);
				weightSum += w;
			}
		}
		x = sum / weightSum;
	}
	outDisplacement = vec4(x + rest / restWeight - p, 0.0);
}
