// Triangle mesh: vertices in the mesh's own coordinates (placed in the world by the Data
// matrix), faces as three vertex indices, and optional per-vertex colours, per-face labels and
// per-halfedge colours. A halfedge is a corner of a face, addressed by (vertex, face); face f
// owns halfedges 3f, 3f+1, 3f+2 in the order of its vertices.
//
// Every edit emits signalMeshChanged, except between beginUpdate() and endUpdate(): the
// outermost endUpdate() emits it once. Normals are derived data, recomputed on demand after
// the geometry changed. Not thread-safe, including the const normal accessors.
#pragma once

#include "host/core/AlignedBox.h"
#include "host/core/Data.h"
#include "host/core/Signal.h"

#include <Eigen/Core>

#include <cstddef>
#include <functional>
#include <vector>

namespace Talvenor {

class Mesh : public Data
{
public:
	// How face normals are weighted into vertex normals.
	enum class VertexNormalWeighting : int
	{
		Uniform = 0,        // plain average
		Area = 1,           // by face area
		Angle = 2,          // by the face's angle at the vertex
		AngleAndArea = 3    // by angle times area
	};

	Mesh();
	// Deep copy of geometry and attributes (and of the Data part); signals start unconnected.
	Mesh(const Mesh& other);
	Mesh& operator=(const Mesh&) = delete;
	~Mesh() override;

	int kind() const override { return Data::KindMesh; }
	// Box of the vertices mapped to world by matrixToWorld(); empty without vertices.
	Geometry::AlignedBox bounds() const override;
	// Box of the vertices in the mesh's own coordinates.
	Geometry::AlignedBox boundsLocal() const;

	int numberOfVertices() const { return static_cast<int>(m_vertices.size()); }
	int numberOfFaces() const { return static_cast<int>(m_faces.size()); }

	// Refusals below are logged at level 4 in "Core.Mesh" and change nothing.
	// Vertex i; the zero vector for an index out of range.
	Eigen::Vector3d vertex(int i) const;
	const std::vector<Eigen::Vector3d>& vertices() const { return m_vertices; }
	// Refuses an index out of range or a non-finite position.
	bool setVertex(int i, const Eigen::Vector3d& position);
	// The new vertex's index, or -1 for a non-finite position.
	int addVertex(const Eigen::Vector3d& position);

	// Vertex indices of face f; (-1, -1, -1) for an index out of range.
	Eigen::Vector3i faceVertices(int f) const;
	const std::vector<Eigen::Vector3i>& faces() const { return m_faces; }
	// The new face's index, or -1 when an index is out of range or repeated.
	int addFace(const Eigen::Vector3i& vertices);

	// Replaces all vertices and faces at once, dropping the colours and labels. Refuses (and
	// changes nothing) a non-finite position or a face whose indices are out of range or repeated.
	bool setGeometry(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> faces);
	// For readers: replaces the vertices by `count` positions that `read` writes into the mesh's
	// own array a piece at a time (each piece is checked while it is still in the processor's
	// cache), dropping the faces and attributes; then the faces likewise, checked against the
	// vertices, dropping the face attributes. Both refuse (and change nothing) when `read` fails
	// or gives what setGeometry() refuses.
	bool readVertices(std::size_t count, const std::function<bool(Eigen::Vector3d* into, std::size_t n)>& read);
	bool readFaces(std::size_t count, const std::function<bool(Eigen::Vector3i* into, std::size_t n)>& read);

	// Unit normal of face f by the right-hand rule (zero for a degenerate face or an index out of
	// range).
	Eigen::Vector3d faceNormal(int f) const;
	// Unit normal of vertex i, weighted as last asked (AngleAndArea by default).
	Eigen::Vector3d vertexNormal(int i) const;
	// Both ask for normals (vertex normals with the given weighting); they are computed when
	// first read and kept while still valid for the current geometry and weighting. Writing a
	// vertex to where it already is does not make them stale.
	void computeFaceNormals();
	void computeVertexNormals(VertexNormalWeighting weighting = VertexNormalWeighting::AngleAndArea);

	// Vertex colours (RGBA). Without colours every vertex reads (0, 0, 0, 0); setting one colour
	// gives every vertex a colour, (0, 0, 0, 0) for the others.
	bool hasVertexColors() const { return !m_vertexColors.empty(); }
	Eigen::Vector4f vertexColor(int i) const;
	bool setVertexColor(int i, const Eigen::Vector4f& color);
	void clearVertexColors();
	// All vertex colours at once (empty without colours); the setter refuses a count other than
	// the number of vertices.
	const std::vector<Eigen::Vector4f>& vertexColors() const { return m_vertexColors; }
	bool setVertexColors(std::vector<Eigen::Vector4f> colors);

	// Face labels; without labels every face reads 0. setFaceLabel with silent true emits nothing
	// (for callers that label many faces and then emit signalMeshChanged themselves).
	bool hasFaceLabels() const { return !m_faceLabels.empty(); }
	unsigned faceLabel(int f) const;
	bool setFaceLabel(int f, unsigned label, bool silent = false);
	void clearFaceLabels();
	// All face labels at once (empty without labels); the setter refuses a count other than the
	// number of faces.
	const std::vector<unsigned>& faceLabels() const { return m_faceLabels; }
	bool setFaceLabels(std::vector<unsigned> labels);

	// Halfedge colours (RGBA), addressed by a vertex of face f; (0, 0, 0, 0) without colours or
	// when the vertex is not a corner of the face.
	bool hasHalfedgeColors() const { return !m_halfedgeColors.empty(); }
	Eigen::Vector4f halfedgeColor(int vertex, int f) const;
	bool setHalfedgeColor(int vertex, int f, const Eigen::Vector4f& color);
	void clearHalfedgeColors();
	// All halfedge colours at once, halfedge 3f + k for corner k of face f (empty without colours);
	// the setter refuses a count other than three per face.
	const std::vector<Eigen::Vector4f>& halfedgeColors() const { return m_halfedgeColors; }
	bool setHalfedgeColors(std::vector<Eigen::Vector4f> colors);

	// Every undirected edge belongs to exactly two faces; false for a mesh without faces.
	bool isClosed() const;
	// Closed, and with consistentOrientation also every directed edge used exactly once (all
	// faces wound the same way).
	bool isWatertight(bool consistentOrientation) const;

	void beginUpdate();
	void endUpdate();
	bool isUpdating() const { return m_updateDepth > 0; }

	// Emitted after edits (see the class comment).
	Signal<> signalMeshChanged;

private:
	void changed();
	void updateFaceNormals() const;
	void updateVertexNormals(VertexNormalWeighting weighting) const;
	void geometryChanged();
	int corner(int vertex, int f) const;
	bool checkVertexIndex(int i) const;
	bool checkFaceIndex(int f) const;

	std::vector<Eigen::Vector3d> m_vertices;
	std::vector<Eigen::Vector3i> m_faces;
	std::vector<Eigen::Vector4f> m_vertexColors;
	std::vector<unsigned> m_faceLabels;
	std::vector<Eigen::Vector4f> m_halfedgeColors;

	mutable std::vector<Eigen::Vector3d> m_faceNormals;
	mutable std::vector<Eigen::Vector3d> m_vertexNormals;
	mutable bool m_faceNormalsValid = false;
	mutable bool m_vertexNormalsValid = false;
	VertexNormalWeighting m_weighting = VertexNormalWeighting::AngleAndArea;

	int m_updateDepth = 0;
};

}
