/*
 * Stores a triangle mesh in parallel arrays and guards the ways of changing them. Edits check
 * their input, write the arrays, then call geometryChanged() when positions or faces changed, or
 * changed() when only colours or labels did; the former also marks both normal caches stale.
 * Attribute arrays are either empty or sized to match their vertices, faces or halfedges, which
 * lets the getters index them after checking only the vertex or face index. The const normal
 * getters fill the caches on first read. Bulk loading takes vertices first, since readVertices()
 * drops the faces and readFaces() checks against the vertices already stored.
 */
#include "host/geometry/Mesh.h"

#include "host/core/Log.h"

#include <Eigen/Geometry>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

namespace Talvenor {

namespace {

constexpr const char* kMeshCategory = "Core.Mesh";

// Packs a directed edge into one sortable number with `from` in the upper 32 bits: (1, 2) becomes
// 4294967298 and (2, 1) becomes 8589934593. Going through 32-bit unsigned keeps the sign bits of a
// negative index out of the other half.
std::uint64_t edgeKey(int from, int to)
{
	return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(from)) << 32) | static_cast<std::uint32_t>(to);
}


}

Mesh::Mesh() = default;

// The update depth is not copied: a copy taken between beginUpdate() and endUpdate() starts at
// depth 0 and emits on its first edit.
Mesh::Mesh(const Mesh& other)
	: Data(other)
	, m_vertices(other.m_vertices)
	, m_faces(other.m_faces)
	, m_vertexColors(other.m_vertexColors)
	, m_faceLabels(other.m_faceLabels)
	, m_halfedgeColors(other.m_halfedgeColors)
	// Stale normals would only be recomputed before use: not worth copying.
	, m_faceNormals(other.m_faceNormalsValid ? other.m_faceNormals : std::vector<Eigen::Vector3d>())
	, m_vertexNormals(other.m_vertexNormalsValid ? other.m_vertexNormals : std::vector<Eigen::Vector3d>())
	, m_faceNormalsValid(other.m_faceNormalsValid)
	, m_vertexNormalsValid(other.m_vertexNormalsValid)
	, m_weighting(other.m_weighting)
{
}

Mesh::~Mesh() = default;

Geometry::AlignedBox Mesh::bounds() const
{
	const Eigen::Matrix4d m = matrixToWorld();
	const Eigen::Matrix3d linear = m.topLeftCorner<3, 3>();
	const Eigen::Vector3d translation = m.topRightCorner<3, 1>();
	Geometry::AlignedBox box;
	// The matrix is applied to each vertex, because mapping the corners of boundsLocal() could
	// give a larger box under rotation.
	for (const Eigen::Vector3d& v : m_vertices)
		box.addPoint(linear * v + translation);
	return box;
}

Geometry::AlignedBox Mesh::boundsLocal() const
{
	Geometry::AlignedBox box;
	for (const Eigen::Vector3d& v : m_vertices)
		box.addPoint(v);
	return box;
}

bool Mesh::checkVertexIndex(int i) const
{
	if (i >= 0 && i < numberOfVertices())
		return true;
	Log::error(kMeshCategory, fmt::format("Vertex index {} out of range (mesh has {} vertices)", i, numberOfVertices()));
	return false;
}

bool Mesh::checkFaceIndex(int f) const
{
	if (f >= 0 && f < numberOfFaces())
		return true;
	Log::error(kMeshCategory, fmt::format("Face index {} out of range (mesh has {} faces)", f, numberOfFaces()));
	return false;
}

Eigen::Vector3d Mesh::vertex(int i) const
{
	if (!checkVertexIndex(i))
		return Eigen::Vector3d::Zero();
	return m_vertices[static_cast<std::size_t>(i)];
}

bool Mesh::setVertex(int i, const Eigen::Vector3d& position)
{
	if (!checkVertexIndex(i))
		return false;
	if (!position.allFinite())
	{
		Log::error(kMeshCategory, fmt::format("Refusing a non-finite position for vertex {}", i));
		return false;
	}
	Eigen::Vector3d& vertex = m_vertices[static_cast<std::size_t>(i)];
	// Writing a vertex where it already is keeps the normals: moving a structure by a frame change
	// rewrites every vertex in place, and recomputing the normals then would only repeat them.
	const bool moved = vertex != position;
	vertex = position;
	// The signal goes out even when the vertex did not move; only the normals are spared.
	if (moved)
		geometryChanged();
	else
		changed();
	return true;
}

int Mesh::addVertex(const Eigen::Vector3d& position)
{
	if (!position.allFinite())
	{
		Log::error(kMeshCategory, "Refusing a vertex with a non-finite position");
		return -1;
	}
	m_vertices.push_back(position);
	// Once colours exist there must be one per vertex, or vertexColor() would read past the end
	// for the new index.
	if (hasVertexColors())
		m_vertexColors.push_back(Eigen::Vector4f::Zero());
	geometryChanged();
	return numberOfVertices() - 1;
}

Eigen::Vector3i Mesh::faceVertices(int f) const
{
	if (!checkFaceIndex(f))
		return Eigen::Vector3i::Constant(-1);
	return m_faces[static_cast<std::size_t>(f)];
}

int Mesh::addFace(const Eigen::Vector3i& vertices)
{
	const int n = numberOfVertices();
	// Indices are checked against the current vertices, so the corners of a face must be added
	// before the face itself.
	const bool inRange = (vertices.array() >= 0).all() && (vertices.array() < n).all();
	if (!inRange || vertices[0] == vertices[1] || vertices[1] == vertices[2] || vertices[0] == vertices[2])
	{
		Log::error(kMeshCategory, fmt::format("Refusing face ({}, {}, {}) on a mesh of {} vertices", vertices[0], vertices[1], vertices[2], n));
		return -1;
	}
	m_faces.push_back(vertices);
	// Label 0 is also what faceLabel() gives on an unlabelled mesh, so the new face reads as
	// unlabelled.
	if (hasFaceLabels())
		m_faceLabels.push_back(0);
	// Appends three blank entries, at 3f to 3f + 2 for the new face f; the existing colours keep
	// their places.
	if (hasHalfedgeColors())
		m_halfedgeColors.resize(m_faces.size() * 3, Eigen::Vector4f::Zero());
	geometryChanged();
	return numberOfFaces() - 1;
}

namespace {

// Elements read and checked at a time: small enough to stay in the processor's cache.
constexpr std::size_t kPiece = 8192;

// Counts and indices are handed out as int, so a longer array could not be addressed. Callers test
// this first: the readers then allocate nothing for a refused count, and checkFaces() can rely on
// the vertex count fitting in an int.
bool tooMany(std::size_t count, const char* what)
{
	if (count <= static_cast<std::size_t>(INT_MAX))
		return false;
	Log::error(kMeshCategory, fmt::format("Refusing {} {}: more than a mesh can address", count, what));
	return true;
}

// Plain loops over all coordinates and indices (the compiler vectorises them); the offender is
// looked for only when there is one.
bool checkPositions(const Eigen::Vector3d* vertices, std::size_t count, std::size_t first)
{
	// Treats the vectors as one run of 3 * count doubles. An empty vector may hand over a null
	// pointer, which must not be dereferenced to reach data().
	const double* coordinates = count > 0 ? vertices->data() : nullptr;
	bool finite = true;
	for (std::size_t i = 0; i < count * 3; ++i)
		finite &= std::isfinite(coordinates[i]);
	if (finite)
		return true;
	const auto offender = std::find_if(vertices, vertices + count, [](const Eigen::Vector3d& v) { return !v.allFinite(); });
	// `first` is where this piece starts in the whole array: an offender at offset 3 of the piece
	// starting at 8192 is reported as vertex 8195.
	Log::error(kMeshCategory, fmt::format("Refusing vertex {}: its position is not finite", first + static_cast<std::size_t>(offender - vertices)));
	return false;
}

bool checkFaces(const Eigen::Vector3i* faces, std::size_t count, std::size_t vertexCount)
{
	// The unsigned comparison covers both ends of the range at once: -1 turns into 4294967295,
	// which is never below a vertex count that fits in an int.
	const auto n = static_cast<unsigned>(vertexCount);
	auto valid = [n](const Eigen::Vector3i& t) {
		return static_cast<unsigned>(t[0]) < n && static_cast<unsigned>(t[1]) < n && static_cast<unsigned>(t[2]) < n && t[0] != t[1] &&
			   t[1] != t[2] && t[0] != t[2];
	};
	bool allValid = true;
	for (std::size_t f = 0; f < count; ++f)
		allValid &= valid(faces[f]);
	if (allValid)
		return true;
	// A match is certain here, since the loop above met an invalid face, so the iterator can be
	// dereferenced.
	const Eigen::Vector3i& t = *std::find_if(faces, faces + count, [&](const Eigen::Vector3i& face) { return !valid(face); });
	Log::error(kMeshCategory, fmt::format("Refusing face ({}, {}, {}) on a mesh of {} vertices", t[0], t[1], t[2], n));
	return false;
}

// Fills `values` with `count` elements from `read`, checking each piece right after it arrived.
template <class T, class Check>
bool readChecked(std::vector<T>& values, std::size_t count, const std::function<bool(T*, std::size_t)>& read, Check check)
{
	values.resize(count);
	for (std::size_t at = 0; at < count; at += kPiece)
	{
		// The last piece may be shorter: 20000 elements arrive as 8192, 8192 and 3616.
		const std::size_t n = std::min(kPiece, count - at);
		// The short circuit keeps the check away from elements that a failed read did not deliver.
		// On failure `values` is left partly filled, so callers pass a local array and move it
		// into the mesh only on success.
		if (!read(values.data() + at, n) || !check(values.data() + at, n, at))
			return false;
	}
	return true;
}

}

bool Mesh::setGeometry(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> faces)
{
	// Everything is checked before the first member is assigned, which is what leaves the mesh
	// untouched on refusal. The size tests come first because the face check depends on them.
	if (tooMany(vertices.size(), "vertices") || tooMany(faces.size(), "faces") || !checkPositions(vertices.data(), vertices.size(), 0) ||
		!checkFaces(faces.data(), faces.size(), vertices.size()))
		return false;
	m_vertices = std::move(vertices);
	m_faces = std::move(faces);
	m_vertexColors.clear();
	m_faceLabels.clear();
	m_halfedgeColors.clear();
	geometryChanged();
	return true;
}

bool Mesh::readVertices(std::size_t count, const std::function<bool(Eigen::Vector3d* into, std::size_t n)>& read)
{
	std::vector<Eigen::Vector3d> vertices;
	if (tooMany(count, "vertices") ||
		!readChecked(vertices, count, read, [](const Eigen::Vector3d* v, std::size_t n, std::size_t first) { return checkPositions(v, n, first); }))
		return false;
	m_vertices = std::move(vertices);
	// The old faces hold indices into the replaced vertices, so they and everything attached to
	// them must go too.
	m_faces.clear();
	m_vertexColors.clear();
	m_faceLabels.clear();
	m_halfedgeColors.clear();
	geometryChanged();
	return true;
}

bool Mesh::readFaces(std::size_t count, const std::function<bool(Eigen::Vector3i* into, std::size_t n)>& read)
{
	std::vector<Eigen::Vector3i> faces;
	// Faces are checked against the stored vertices, so on a mesh without vertices any face is
	// refused.
	const std::size_t vertexCount = m_vertices.size();
	if (tooMany(count, "faces") ||
		!readChecked(faces, count, read, [vertexCount](const Eigen::Vector3i* f, std::size_t n, std::size_t) { return checkFaces(f, n, vertexCount); }))
		return false;
	m_faces = std::move(faces);
	m_faceLabels.clear();
	m_halfedgeColors.clear();
	geometryChanged();
	return true;
}

Eigen::Vector3d Mesh::faceNormal(int f) const
{
	if (!checkFaceIndex(f))
		return Eigen::Vector3d::Zero();
	// One stale read recomputes the normals of all faces, so alternating vertex moves with normal
	// reads costs a full pass each time.
	if (!m_faceNormalsValid)
		updateFaceNormals();
	return m_faceNormals[static_cast<std::size_t>(f)];
}

Eigen::Vector3d Mesh::vertexNormal(int i) const
{
	if (!checkVertexIndex(i))
		return Eigen::Vector3d::Zero();
	if (!m_vertexNormalsValid)
		updateVertexNormals(m_weighting);
	return m_vertexNormals[static_cast<std::size_t>(i)];
}

// Normals are worked out when first read, not when asked for: a mesh moved several times in a
// row (the steps of a registration, a shape model's slider) pays for them once, and not at all
// when nobody reads them. Face normals need no choice, so there is nothing to record.
void Mesh::computeFaceNormals()
{
}

void Mesh::computeVertexNormals(VertexNormalWeighting weighting)
{
	// Nothing to do even if the normals are stale: the flag already makes vertexNormal() recompute
	// them with this weighting.
	if (m_weighting == weighting)
		return;
	m_weighting = weighting;
	m_vertexNormalsValid = false;
}

void Mesh::updateFaceNormals() const
{
	m_faceNormals.resize(m_faces.size());
	for (std::size_t f = 0; f < m_faces.size(); ++f)
	{
		const Eigen::Vector3i& t = m_faces[f];
		// Corners (0, 0, 0), (1, 0, 0), (0, 1, 0) give (0, 0, 1): the normal points to the side
		// from which the corners run counter-clockwise. Swapping two corners flips it.
		const Eigen::Vector3d n = (m_vertices[t[1]] - m_vertices[t[0]]).cross(m_vertices[t[2]] - m_vertices[t[0]]);
		const double length = n.norm();
		m_faceNormals[f] = length > 0.0 ? Eigen::Vector3d(n / length) : Eigen::Vector3d::Zero();
	}
	m_faceNormalsValid = true;
}

void Mesh::updateVertexNormals(VertexNormalWeighting weighting) const
{
	// Each face's weighted contribution to its three corners is worked out in one pass over the
	// faces (one cross product and norm per face, shared by its three angles); the contributions
	// are then summed into the vertices in face order, as a plain scatter would.
	const std::size_t faceCount = m_faces.size();
	// Slot 3f + k holds what face f adds to its corner k.
	std::vector<Eigen::Vector3d> corners(3 * faceCount);
	const auto contribute = [&](std::size_t f) {
		const Eigen::Vector3i& t = m_faces[f];
		const Eigen::Vector3d& p0 = m_vertices[t[0]];
		const Eigen::Vector3d& p1 = m_vertices[t[1]];
		const Eigen::Vector3d& p2 = m_vertices[t[2]];
		const Eigen::Vector3d e01 = p1 - p0;
		const Eigen::Vector3d e02 = p2 - p0;
		const Eigen::Vector3d e12 = p2 - p1;
		const Eigen::Vector3d cross = e01.cross(e02);
		const double doubleArea = cross.norm();
		Eigen::Vector3d* out = &corners[3 * f];
		// A face without area has no direction. Contributing zero avoids a division by zero, whose
		// NaN would spread into the normals of all three vertices.
		if (doubleArea == 0.0)
		{
			out[0] = out[1] = out[2] = Eigen::Vector3d::Zero();
			return;
		}
		const Eigen::Vector3d unit = cross / doubleArea;
		double weights[3] = {1.0, 1.0, 1.0};
		if (weighting == VertexNormalWeighting::Area)
			weights[0] = weights[1] = weights[2] = 0.5 * doubleArea;
		else if (weighting == VertexNormalWeighting::Angle || weighting == VertexNormalWeighting::AngleAndArea)
		{
			// The cross product of the two edges at any corner has the same length, twice the
			// area, so one norm serves the three angles; atan2 of it and the corner's dot product
			// stays accurate for small and near-straight angles alike.
			weights[0] = std::atan2(doubleArea, e01.dot(e02));
			// Seen from p1 the edges are -e01 and e12, hence the minus; from p2 both are negated
			// and the signs cancel. For corners (0, 0, 0), (1, 0, 0), (0, 1, 0) the double area is
			// 1 and the dot products are 0, 1 and 1, so the angles are 90, 45 and 45 degrees (in
			// radians here).
			weights[1] = std::atan2(doubleArea, -e01.dot(e12));
			weights[2] = std::atan2(doubleArea, e02.dot(e12));
			if (weighting == VertexNormalWeighting::AngleAndArea)
				for (double& w : weights)
					w *= 0.5 * doubleArea;
		}
		for (int k = 0; k < 3; ++k)
			out[k] = weights[k] * unit;
	};
	for (std::size_t f = 0; f < faceCount; ++f)
		contribute(f);

	// A vertex that no face uses keeps its zero sum and ends with a zero normal.
	std::vector<Eigen::Vector3d> sums(m_vertices.size(), Eigen::Vector3d::Zero());
	for (std::size_t f = 0; f < faceCount; ++f)
		for (int k = 0; k < 3; ++k)
			sums[m_faces[f][k]] += corners[3 * f + k];
	for (Eigen::Vector3d& n : sums)
	{
		const double length = n.norm();
		n = length > 0.0 ? Eigen::Vector3d(n / length) : Eigen::Vector3d::Zero();
	}
	m_vertexNormals = std::move(sums);
	m_vertexNormalsValid = true;
}

Eigen::Vector4f Mesh::vertexColor(int i) const
{
	if (!checkVertexIndex(i))
		return Eigen::Vector4f::Zero();
	if (!hasVertexColors())
		return Eigen::Vector4f::Zero();
	return m_vertexColors[static_cast<std::size_t>(i)];
}

bool Mesh::setVertexColor(int i, const Eigen::Vector4f& color)
{
	if (!checkVertexIndex(i))
		return false;
	// The index check above has ruled out an empty mesh, so the array is non-empty after this and
	// counts as present.
	if (!hasVertexColors())
		m_vertexColors.assign(m_vertices.size(), Eigen::Vector4f::Zero());
	m_vertexColors[static_cast<std::size_t>(i)] = color;
	changed();
	return true;
}

void Mesh::clearVertexColors()
{
	if (!hasVertexColors())
		return;
	m_vertexColors.clear();
	changed();
}

bool Mesh::setVertexColors(std::vector<Eigen::Vector4f> colors)
{
	// An empty array is refused while the mesh has vertices; removing the colours is left to
	// clearVertexColors().
	if (colors.size() != m_vertices.size())
	{
		Log::error(kMeshCategory, fmt::format("Refusing {} vertex colours for {} vertices", colors.size(), m_vertices.size()));
		return false;
	}
	m_vertexColors = std::move(colors);
	changed();
	return true;
}

unsigned Mesh::faceLabel(int f) const
{
	if (!checkFaceIndex(f))
		return 0;
	return hasFaceLabels() ? m_faceLabels[static_cast<std::size_t>(f)] : 0u;
}

bool Mesh::setFaceLabel(int f, unsigned label, bool silent)
{
	if (!checkFaceIndex(f))
		return false;
	if (!hasFaceLabels())
		m_faceLabels.assign(m_faces.size(), 0u);
	m_faceLabels[static_cast<std::size_t>(f)] = label;
	// The label is stored either way; a silent call also leaves no trace for endUpdate(), which
	// emits regardless of what was edited.
	if (!silent)
		changed();
	return true;
}

void Mesh::clearFaceLabels()
{
	if (!hasFaceLabels())
		return;
	m_faceLabels.clear();
	changed();
}

bool Mesh::setFaceLabels(std::vector<unsigned> labels)
{
	if (labels.size() != m_faces.size())
	{
		Log::error(kMeshCategory, fmt::format("Refusing {} face labels for {} faces", labels.size(), m_faces.size()));
		return false;
	}
	m_faceLabels = std::move(labels);
	changed();
	return true;
}

int Mesh::corner(int vertex, int f) const
{
	if (!checkFaceIndex(f))
		return -1;
	const Eigen::Vector3i& t = m_faces[static_cast<std::size_t>(f)];
	// For face (7, 2, 9), vertex 9 is corner 2. Corners of a face are distinct, so the first match
	// is the only one.
	for (int k = 0; k < 3; ++k)
		if (t[k] == vertex)
			return k;
	Log::error(kMeshCategory, fmt::format("Vertex {} is not a corner of face {}", vertex, f));
	return -1;
}

Eigen::Vector4f Mesh::halfedgeColor(int vertex, int f) const
{
	const int k = corner(vertex, f);
	if (k < 0 || !hasHalfedgeColors())
		return Eigen::Vector4f::Zero();
	// Corner 2 of face 4 is halfedge 3 * 4 + 2 = 14.
	return m_halfedgeColors[static_cast<std::size_t>(3 * f + k)];
}

bool Mesh::setHalfedgeColor(int vertex, int f, const Eigen::Vector4f& color)
{
	const int k = corner(vertex, f);
	// Leaving before the array is created keeps a refused call from giving the mesh blank colours.
	if (k < 0)
		return false;
	if (!hasHalfedgeColors())
		m_halfedgeColors.assign(m_faces.size() * 3, Eigen::Vector4f::Zero());
	m_halfedgeColors[static_cast<std::size_t>(3 * f + k)] = color;
	changed();
	return true;
}

void Mesh::clearHalfedgeColors()
{
	if (!hasHalfedgeColors())
		return;
	m_halfedgeColors.clear();
	changed();
}

bool Mesh::setHalfedgeColors(std::vector<Eigen::Vector4f> colors)
{
	if (colors.size() != m_faces.size() * 3)
	{
		Log::error(kMeshCategory, fmt::format("Refusing {} halfedge colours for {} faces", colors.size(), m_faces.size()));
		return false;
	}
	m_halfedgeColors = std::move(colors);
	changed();
	return true;
}

bool Mesh::isClosed() const
{
	if (m_faces.empty())
		return false;
	std::vector<std::uint64_t> edges;
	edges.reserve(m_faces.size() * 3);
	for (const Eigen::Vector3i& t : m_faces)
		for (int k = 0; k < 3; ++k)
		{
			const int a = t[k];
			const int b = t[(k + 1) % 3];
			// Ordering the ends makes both directions share a key: 5 to 3 and 3 to 5 both count as
			// (3, 5).
			edges.push_back(edgeKey(std::min(a, b), std::max(a, b)));
		}
	std::sort(edges.begin(), edges.end());
	// After sorting, equal edges lie side by side, so each run's length is the number of faces at
	// that edge. A tetrahedron gives 12 entries in six runs of two; a lone triangle gives three
	// runs of one and fails, as does an edge shared by three faces.
	for (std::size_t i = 0; i < edges.size();)
	{
		std::size_t j = i;
		while (j < edges.size() && edges[j] == edges[i])
			++j;
		if (j - i != 2)
			return false;
		i = j;
	}
	return true;
}

bool Mesh::isWatertight(bool consistentOrientation) const
{
	if (!isClosed())
		return false;
	if (!consistentOrientation)
		return true;
	// Here the direction is kept. Each edge is already known to have exactly two faces, and
	// neighbours wound alike cross it in opposite directions, so a repeated directed edge means
	// that two neighbours disagree.
	std::vector<std::uint64_t> edges;
	edges.reserve(m_faces.size() * 3);
	for (const Eigen::Vector3i& t : m_faces)
		for (int k = 0; k < 3; ++k)
			edges.push_back(edgeKey(t[k], t[(k + 1) % 3]));
	std::sort(edges.begin(), edges.end());
	return std::adjacent_find(edges.begin(), edges.end()) == edges.end();
}

void Mesh::beginUpdate()
{
	// Calls nest: after two begins the first endUpdate() only lowers the depth to 1, and the
	// second one emits.
	++m_updateDepth;
}

void Mesh::endUpdate()
{
	if (m_updateDepth == 0)
	{
		Log::error(kMeshCategory, "endUpdate without beginUpdate");
		return;
	}
	// Emits even if nothing was edited since beginUpdate(), as no record of edits is kept.
	if (--m_updateDepth == 0)
		signalMeshChanged.emitSignal();
}

void Mesh::changed()
{
	if (m_updateDepth == 0)
		signalMeshChanged.emitSignal();
}

void Mesh::geometryChanged()
{
	// The flags fall before the signal goes out, so a listener that reads normals gets them for
	// the new geometry.
	m_faceNormalsValid = false;
	m_vertexNormalsValid = false;
	changed();
}

}
