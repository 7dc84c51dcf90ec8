/*
 * Converts meshes, point clouds, graphs and image sets to and from their stored forms. HostPlugin
 * does what they share: save() asks unstorable() first, then writes a version number and calls
 * writeObject(); load() checks the version and calls readObject(). The fields carry no tags, so
 * each readObject() must take them in the exact order in which its writeObject() put them. Counts
 * pass readCount() or fits() before arrays are sized by them. Failures are recorded in the
 * StreamReader, from which load() takes the message it logs.
 */
#include "host/io/HostFilePlugins.h"

#include "host/core/Log.h"
#include "host/core/MatrixUtils.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/image/ExplicitIntensityMask.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "host/io/StreamReader.h"
#include "host/io/StreamWriter.h"
#include "host/io/TalvenorFile.h"
#include "host/io/TalvenorFilePlugin.h"

#include <Eigen/Core>

#include <fmt/format.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Talvenor {

namespace {

constexpr const char* kHostFilePluginsCategory = "Core.TalvenorFile";
// The first stored form, and the lowest version load() accepts.
constexpr std::uint32_t kPayloadVersion = 1;
// Sixteen doubles of 8 bytes, so 128 bytes for a matrix.
constexpr std::uint64_t kMatrixBytes = 16 * 8;

// writeVectors() and readVectors() pass a whole array as one run of scalars, starting at the first
// element's data(). Padding inside a vector would shift all values after it.
static_assert(sizeof(Eigen::Vector3d) == 3 * sizeof(double) && sizeof(Eigen::Vector4f) == 4 * sizeof(float) &&
				  sizeof(Eigen::Vector3i) == 3 * sizeof(int) && sizeof(int) == 4,
			  "Eigen fixed-size vectors are stored as packed arrays");

// Matrices are stored row by row.
void writeMatrix(StreamWriter& writer, const Eigen::Matrix4d& matrix)
{
	// Eigen keeps a Matrix4d column by column. Assigning it to a row-major matrix keeps the values
	// and reorders the memory, so data() then runs along the rows.
	const Eigen::Matrix<double, 4, 4, Eigen::RowMajor> rows = matrix;
	writer.writeArray(rows.data(), 16);
}

bool readMatrix(StreamReader& reader, Eigen::Matrix4d& matrix)
{
	Eigen::Matrix<double, 4, 4, Eigen::RowMajor> rows;
	if (!reader.readArray(rows.data(), 16))
		return false;
	// The output is assigned only after this check, so a refused matrix leaves the caller's
	// unchanged.
	if (!MatrixUtils::inversePose(rows))
		return reader.fail("a matrix is not finite, not affine or not invertible");
	matrix = rows;
	return true;
}

// A count of elements addressed by int indices.
bool readIndexCount(StreamReader& reader, std::uint64_t& count, std::uint64_t bytesPerElement, const char* what)
{
	// bytesPerElement is the smallest space one element takes in the stream, which can be less
	// than what a given element really uses.
	if (!reader.readCount(count, bytesPerElement, what))
		return false;
	// Indices are int, so 2147483647 is the largest count accepted.
	if (count > static_cast<std::uint64_t>(INT_MAX))
		return reader.fail(fmt::format("{} {} are more than an object can hold", count, what));
	return true;
}

template <class V>
bool readVectors(StreamReader& reader, std::vector<V>& values, std::uint64_t count)
{
	// Checked before resize(), so that a damaged count ends in an error and not in a huge
	// allocation.
	if (!reader.fits(count, sizeof(V)))
		return reader.fail("unexpected end of data");
	values.resize(static_cast<std::size_t>(count));
	// The length is given in scalars: 10 Vector3d values are read as 30 doubles. An empty vector
	// has no front(), hence the null pointer with a length of 0.
	return reader.readArray(values.empty() ? nullptr : values.front().data(), values.size() * V::SizeAtCompileTime);
}

template <class V>
void writeVectors(StreamWriter& writer, const std::vector<V>& values)
{
	writer.writeArray(values.empty() ? nullptr : values.front().data(), values.size() * V::SizeAtCompileTime);
}

bool readFlags(StreamReader& reader, std::uint8_t& flags, std::uint8_t known)
{
	if (!reader.read(flags))
		return false;
	// With known flags 7, a byte of 9 is refused for its bit 8. An unknown bit would announce data
	// of unknown length, and nothing after it could be found.
	if (flags & ~known)
		return reader.fail(fmt::format("unknown attribute flags {:#x}", flags));
	return true;
}

bool allFinite(const std::vector<Eigen::Vector3d>& points)
{
	for (const auto& p : points)
		if (!p.allFinite())
			return false;
	return true;
}

// Type checks, object creation, the stored-form version and the type-id listing, shared by the
// plug-ins below. The object must be empty when it is loaded (as loadInstance makes it).
template <class T>
class HostPlugin : public TalvenorFilePlugin
{
public:
	HostPlugin(unsigned int typeId, const char* typeName)
		: m_typeId(typeId)
		, m_typeName(typeName)
	{
	}

	// The object comes from new and no reference to it is kept here, so it belongs to the caller.
	// Null answers the type id of another plug-in.
	Data* loadInstance(unsigned int typeId, unsigned int) override { return typeId == m_typeId ? new T() : nullptr; }
	// Zero means that this plug-in does not save the object. The cast gives null for a null
	// pointer too, and it accepts classes derived from T.
	unsigned int saveType(const Data* data) override { return dynamic_cast<const T*>(data) ? m_typeId : 0; }
	std::vector<unsigned int> typeIds() const override { return {m_typeId}; }

	bool save(Data* data, std::ostream& stream, Progress*) override
	{
		const T* object = dynamic_cast<const T*>(data);
		if (!object)
			return false;
		// Asked before the first byte is written, so a refused object leaves the stream as it was.
		if (const std::string problem = unstorable(*object); !problem.empty())
		{
			Log::error(kHostFilePluginsCategory, fmt::format("Cannot store {} {}: {}", std::string_view(m_typeName).starts_with("image") ? "an" : "a", m_typeName, problem));
			return false;
		}
		StreamWriter writer(stream);
		// writeObject() may call writtenVersion() again and count on the same answer, so the
		// version must depend on the object alone.
		writer.write(writtenVersion(*object));
		writeObject(*object, writer);
		// The single writes are not checked as they happen; the writer is asked once at the end.
		return writer.ok();
	}

	bool load(unsigned int, Data* data, std::istream& stream, Progress*) override
	{
		T* object = dynamic_cast<T*>(data);
		if (!object)
			return false;
		StreamReader reader(stream);
		std::uint32_t version = 0;
		// A version that could not be read has already failed the reader, so the range is tested
		// only for one that was.
		if (reader.read(version) && (version < kPayloadVersion || version > newestVersion()))
			reader.fail(fmt::format("stored form version {} is not supported", version));
		// Must be set before readObject(), which decides by readVersion() which parts to expect.
		m_readVersion = version;
		if (reader.failed() || !readObject(*object, reader))
		{
			// readObject() may return false without failing the reader; the general text covers
			// that case.
			Log::error(kHostFilePluginsCategory, fmt::format("Cannot read {} {}: {}", std::string_view(m_typeName).starts_with("image") ? "an" : "a", m_typeName,
									  reader.failed() ? reader.error() : "invalid data"));
			return false;
		}
		return true;
	}

protected:
	virtual void writeObject(const T& object, StreamWriter& writer) = 0;
	virtual bool readObject(T& object, StreamReader& reader) = 0;
	// A plug-in that grew a later stored form writes the oldest one that holds the object, so
	// that files without the new parts stay what they were.
	virtual std::uint32_t writtenVersion(const T&) const { return kPayloadVersion; }
	// load() lets every version from 1 up to this one through, so readObject() must handle them
	// all.
	virtual std::uint32_t newestVersion() const { return kPayloadVersion; }
	// Why the object cannot be stored whole; empty when it can. Storing part of it would lose the
	// rest without a word.
	virtual std::string unstorable(const T&) const { return {}; }
	// The stored-form version of the object being read.
	std::uint32_t readVersion() const { return m_readVersion; }

private:
	std::uint32_t m_readVersion = kPayloadVersion;
	unsigned int m_typeId;
	const char* m_typeName;
};

// Matrix, vertices, faces, then the optional vertex colours, face labels and halfedge colours.
class MeshFilePlugin : public HostPlugin<Mesh>
{
public:
	MeshFilePlugin()
		: HostPlugin(HostFileTypeIds::Mesh, "mesh")
	{
	}

protected:
	// The bits are part of the stored form, so their values must stay. A mesh with vertex and
	// halfedge colours stores 1 | 4 = 5.
	enum Flags : std::uint8_t
	{
		VertexColors = 1,
		FaceLabels = 2,
		HalfedgeColors = 4
	};

	void writeObject(const Mesh& mesh, StreamWriter& writer) override
	{
		const int nv = mesh.numberOfVertices();
		const int nf = mesh.numberOfFaces();
		writeMatrix(writer, mesh.matrix());
		writer.write(static_cast<std::uint64_t>(nv));
		writeVectors(writer, mesh.vertices());
		writer.write(static_cast<std::uint64_t>(nf));
		writeVectors(writer, mesh.faces());
		// The optional arrays carry no counts of their own: the flags say which ones follow, and
		// nv and nf give their lengths.
		writer.write(static_cast<std::uint8_t>((mesh.hasVertexColors() ? VertexColors : 0) | (mesh.hasFaceLabels() ? FaceLabels : 0) |
											   (mesh.hasHalfedgeColors() ? HalfedgeColors : 0)));
		if (mesh.hasVertexColors())
			writeVectors(writer, mesh.vertexColors());
		if (mesh.hasFaceLabels())
			writer.writeArray(mesh.faceLabels().data(), mesh.faceLabels().size());
		if (mesh.hasHalfedgeColors())
			writeVectors(writer, mesh.halfedgeColors());
	}

	bool readObject(Mesh& mesh, StreamReader& reader) override
	{
		// Stored faces name vertices by their index within this record, which would be wrong in a
		// mesh that already had some.
		if (mesh.numberOfVertices() != 0 || mesh.numberOfFaces() != 0)
			return reader.fail("the mesh to fill is not empty");
		Eigen::Matrix4d matrix;
		std::uint64_t nv = 0, nf = 0;
		std::uint8_t flags = 0;
		if (!readMatrix(reader, matrix) || !readIndexCount(reader, nv, sizeof(Eigen::Vector3d), "vertices"))
			return false;
		// The arrays go straight into the mesh, which checks each piece as it arrives (and logs
		// what it refuses).
		const UpdateBracket bracket(mesh);
		// The callback fills n vertices at a time, three doubles each. A false result has two
		// causes: either the reader failed and already holds a message, or the mesh refused a
		// value.
		if (!mesh.readVertices(static_cast<std::size_t>(nv), [&](Eigen::Vector3d* into, std::size_t n) { return reader.readArray(into->data(), n * 3); }))
			return reader.failed() ? false : reader.fail("a vertex is not finite");
		if (!readIndexCount(reader, nf, sizeof(Eigen::Vector3i), "faces"))
			return false;
		// Faces come after the vertices because their indices are judged against the nv vertices
		// read before.
		if (!mesh.readFaces(static_cast<std::size_t>(nf), [&](Eigen::Vector3i* into, std::size_t n) { return reader.readArray(into->data(), n * 3); }))
			return reader.failed() ? false : reader.fail(fmt::format("a face does not name three distinct vertices of {}", nv));
		if (!readFlags(reader, flags, VertexColors | FaceLabels | HalfedgeColors))
			return false;
		// The attributes wait in local arrays until all of them are read, so data that ends early
		// sets none of them.
		std::vector<Eigen::Vector4f> vertexColors, halfedgeColors;
		std::vector<unsigned> labels;
		if ((flags & VertexColors) && !readVectors(reader, vertexColors, nv))
			return false;
		if (flags & FaceLabels)
		{
			// Labels are stored as 32-bit values, one for each face; the space is checked before
			// the array is sized.
			if (!reader.fits(nf, sizeof(std::uint32_t)))
				return reader.fail("unexpected end of data");
			labels.resize(static_cast<std::size_t>(nf));
			if (!reader.readArray(labels.data(), labels.size()))
				return false;
		}
		// Each face has three halfedges, so 4 faces take 12 colours. nf is at most INT_MAX, so nf
		// * 3 stays within 64 bits.
		if ((flags & HalfedgeColors) && !readVectors(reader, halfedgeColors, nf * 3))
			return false;
		// A setter is called only when its flag is set, and the first refusal skips the remaining
		// ones.
		if (((flags & VertexColors) && !mesh.setVertexColors(std::move(vertexColors))) || ((flags & FaceLabels) && !mesh.setFaceLabels(std::move(labels))) ||
			((flags & HalfedgeColors) && !mesh.setHalfedgeColors(std::move(halfedgeColors))))
			return reader.fail("the mesh refused its attributes");
		mesh.setMatrix(matrix);
		return true;
	}

private:
	// Whatever happens, the mesh emits one change when its reading ends.
	class UpdateBracket
	{
	public:
		explicit UpdateBracket(Mesh& mesh)
			: m_mesh(mesh)
		{
			m_mesh.beginUpdate();
		}
		// Runs on each return from readObject(), the failing ones included, so no beginUpdate() is
		// left unmatched.
		~UpdateBracket() { m_mesh.endUpdate(); }
		// A copy would call endUpdate() a second time for one beginUpdate().
		UpdateBracket(const UpdateBracket&) = delete;
		UpdateBracket& operator=(const UpdateBracket&) = delete;

	private:
		Mesh& m_mesh;
	};
};

// Matrix, points, then the optional normals and colours.
class PointCloudFilePlugin : public HostPlugin<PointCloud>
{
public:
	PointCloudFilePlugin()
		: HostPlugin(HostFileTypeIds::PointCloud, "point cloud")
	{
	}

protected:
	enum Flags : std::uint8_t
	{
		Normals = 1,
		Colors = 2
	};

	void writeObject(const PointCloud& cloud, StreamWriter& writer) override
	{
		const int n = cloud.size();
		writeMatrix(writer, cloud.matrix());
		writer.write(static_cast<std::uint64_t>(n));
		writeVectors(writer, cloud.points());
		writer.write(static_cast<std::uint8_t>((cloud.hasNormals() ? Normals : 0) | (cloud.hasColors() ? Colors : 0)));
		if (cloud.hasNormals())
		{
			// The cloud gives out normals by index, so they are gathered into the packed array
			// that writeVectors() takes.
			std::vector<Eigen::Vector3d> normals(static_cast<std::size_t>(n));
			for (int i = 0; i < n; ++i)
				normals[static_cast<std::size_t>(i)] = cloud.normal(i);
			writeVectors(writer, normals);
		}
		if (cloud.hasColors())
		{
			std::vector<Eigen::Vector4f> colors(static_cast<std::size_t>(n));
			for (int i = 0; i < n; ++i)
				colors[static_cast<std::size_t>(i)] = cloud.color(i);
			writeVectors(writer, colors);
		}
	}

	bool readObject(PointCloud& cloud, StreamReader& reader) override
	{
		if (!cloud.empty())
			return reader.fail("the point cloud to fill is not empty");
		Eigen::Matrix4d matrix;
		std::uint64_t n = 0;
		std::vector<Eigen::Vector3d> points, normals;
		std::vector<Eigen::Vector4f> colors;
		std::uint8_t flags = 0;
		// The chain runs from left to right and so follows the stored order: n must be known
		// before the points, and the flags before the optional arrays. An array whose flag is not
		// set stays empty.
		if (!readMatrix(reader, matrix) || !readIndexCount(reader, n, sizeof(Eigen::Vector3d), "points") || !readVectors(reader, points, n) ||
			!readFlags(reader, flags, Normals | Colors) || ((flags & Normals) && !readVectors(reader, normals, n)) ||
			((flags & Colors) && !readVectors(reader, colors, n)))
			return false;
		if (!allFinite(points))
			return reader.fail("a point is not finite");

		// The cloud is changed only from here on, after everything was read and the points were
		// checked, so a failed read leaves it empty.
		cloud.beginUpdate();
		for (const auto& p : points)
			cloud.addPoint(p);
		// normals has either n entries or none, so absent normals need no test. The points must be
		// in the cloud first, since normals are set by point index.
		for (std::size_t i = 0; i < normals.size(); ++i)
			cloud.setNormal(static_cast<int>(i), normals[i]);
		for (std::size_t i = 0; i < colors.size(); ++i)
			cloud.setColor(static_cast<int>(i), colors[i]);
		cloud.setMatrix(matrix);
		cloud.endUpdate();
		return true;
	}
};

// Matrix, nodes (position, feature count, features), edges (pairs of node indices).
class GraphFilePlugin : public HostPlugin<Graph>
{
public:
	GraphFilePlugin()
		: HostPlugin(HostFileTypeIds::Graph, "graph")
	{
	}

protected:
	void writeObject(const Graph& graph, StreamWriter& writer) override
	{
		writeMatrix(writer, graph.matrix());
		writer.write(static_cast<std::uint64_t>(graph.numberOfNodes()));
		for (const Graph::NodeInfo& node : graph.nodes())
		{
			writer.writeArray(node.position.data(), 3);
			// Nodes may differ in their number of features, so each one stores its own count.
			writer.write(static_cast<std::uint64_t>(node.features.size()));
			writer.writeArray(node.features.data(), node.features.size());
		}
		writer.write(static_cast<std::uint64_t>(graph.numberOfEdges()));
		for (const Graph::Edge& edge : graph.edges())
		{
			writer.write(static_cast<std::int32_t>(edge.first));
			writer.write(static_cast<std::int32_t>(edge.second));
		}
	}

	bool readObject(Graph& graph, StreamReader& reader) override
	{
		if (graph.numberOfNodes() != 0)
			return reader.fail("the graph to fill is not empty");
		Eigen::Matrix4d matrix;
		std::uint64_t nodeCount = 0;
		// The smallest node takes 32 bytes: three doubles for the position and an 8-byte feature
		// count of 0.
		if (!readMatrix(reader, matrix) || !readIndexCount(reader, nodeCount, 4 * 8, "nodes"))
			return false;
		std::vector<Graph::NodeInfo> nodes;
		for (std::uint64_t i = 0; i < nodeCount; ++i)
		{
			Graph::NodeInfo node;
			std::uint64_t featureCount = 0;
			if (!reader.readArray(node.position.data(), 3) || !reader.readCount(featureCount, 8, "node features"))
				return false;
			node.features.resize(static_cast<std::size_t>(featureCount));
			if (!reader.readArray(node.features.data(), node.features.size()))
				return false;
			if (!node.position.allFinite())
				return reader.fail(fmt::format("node {} is not finite", i));
			nodes.push_back(std::move(node));
		}
		std::uint64_t edgeCount = 0;
		if (!readIndexCount(reader, edgeCount, 8, "edges"))
			return false;
		// An edge is two 32-bit node indices, 8 bytes in all. Edge k has its ends at 2k and 2k +
		// 1.
		std::vector<std::int32_t> ends(static_cast<std::size_t>(edgeCount) * 2);
		if (!reader.readArray(ends.data(), ends.size()))
			return false;
		// With 3 nodes, the edge (0, 2) passes, while (0, 3), (-1, 1) and (1, 1) are refused.
		for (std::size_t e = 0; e < ends.size(); e += 2)
			if (ends[e] < 0 || ends[e + 1] < 0 || static_cast<std::uint64_t>(ends[e]) >= nodeCount ||
				static_cast<std::uint64_t>(ends[e + 1]) >= nodeCount || ends[e] == ends[e + 1])
				return reader.fail(fmt::format("edge ({}, {}) does not join two nodes of {}", ends[e], ends[e + 1], nodeCount));

		// Nodes go in before the edges and in their stored order, because the edges name them by
		// that order.
		for (const auto& node : nodes)
			graph.addNode(node);
		for (std::size_t e = 0; e < ends.size(); e += 2)
			graph.addEdge(ends[e], ends[e + 1]);
		graph.setMatrix(matrix);
		return true;
	}
};

// The set's matrix (which counts only for a set without images), then each image: descriptor,
// matrix to world, and its memory when it has one; then the images' masks and the set's
// displacement field, each in the stored form that first held it.
class SharedImageSetFilePlugin : public HostPlugin<SharedImageSet>
{
public:
	SharedImageSetFilePlugin()
		: HostPlugin(HostFileTypeIds::SharedImageSet, "image set")
	{
	}

protected:
	// Descriptor (61 bytes), matrix and memory flag.
	static constexpr std::uint64_t kMinImageBytes = 61 + kMatrixBytes + 1;

	void writeObject(const SharedImageSet& set, StreamWriter& writer) override
	{
		writeMatrix(writer, set.matrix());
		writer.write(static_cast<std::uint64_t>(set.size()));
		for (const auto& image : set.images())
			writeImage(writer, *image);
		// The same question that save() asked for the version number, so the parts written agree
		// with it.
		const std::uint32_t version = writtenVersion(set);
		if (version < kMaskVersion)
			return;
		// Each image gets a flag, even when no image has a mask and only a field led to version 3,
		// because the reader expects one flag for each image.
		for (int i = 0; i < set.size(); ++i)
		{
			const auto mask = set.mask(i);
			// A mask object without a mask image is stored as no mask.
			writer.writeBool(mask && mask->maskImage());
			if (!mask || !mask->maskImage())
				continue;
			writer.write(mask->intensityRange()[0]);
			writer.write(mask->intensityRange()[1]);
			writeImage(writer, *mask->maskImage());
		}
		if (version < kFieldVersion)
			return;
		// Version 3 is chosen only when storedField() finds a field, so the flag is true here and
		// the pointer used below is not null.
		writer.writeBool(true);
		writeImage(writer, storedField(set)->displacementField());
	}

	std::uint32_t writtenVersion(const SharedImageSet& set) const override
	{
		// The field is asked for first, since its version also holds the masks. A set with a field
		// gets 3, one with only a mask 2, and a plain one 1.
		if (storedField(set))
			return kFieldVersion;
		for (int i = 0; i < set.size(); ++i)
			if (set.mask(i))
				return kMaskVersion;
		return kPayloadVersion;
	}
	std::uint32_t newestVersion() const override { return kFieldVersion; }

	std::string unstorable(const SharedImageSet& set) const override
	{
		const auto deformation = set.deformation();
		if (!deformation)
			return {};
		const auto* dense = dynamic_cast<const GlDenseDeformation*>(deformation.get());
		if (!dense)
			return "its deformation is not a dense displacement field, the only kind a data file stores";
		const SharedImage& field = dense->displacementField();
		// A field with neither memory nor GPU data is no obstacle: storedField() leaves it out of
		// the file.
		if (!field.hasMem() && !field.hasGl())
			return {};
		// Values that cannot be fetched are reported here, before save() has written a record that
		// would lack them.
		const auto values = field.sharedMem();
		if (!values)
			return "the values of its displacement field cannot be read from the GPU (no context on this thread)";
		// Matches the type test in readField(), which refuses any other field.
		if (values->descriptor().pixelType != PixelFloat || values->descriptor().channels != 3)
			return "its displacement field does not hold three float channels";
		return {};
	}

	bool readObject(SharedImageSet& set, StreamReader& reader) override
	{
		if (!set.empty())
			return reader.fail("the image set to fill is not empty");
		Eigen::Matrix4d setMatrix;
		std::uint64_t count = 0;
		// An image takes at least 190 bytes: 61 for the descriptor, 128 for the matrix and 1 for
		// the memory flag.
		if (!readMatrix(reader, setMatrix) || !readIndexCount(reader, count, kMinImageBytes, "images"))
			return false;
		std::vector<std::shared_ptr<SharedImage>> images;
		for (std::uint64_t i = 0; i < count; ++i)
		{
			auto image = readImage(reader, fmt::format("image {}", i));
			if (!image)
				return false;
			images.push_back(std::move(image));
		}
		// Same length as images and null at first, so version 1 data, which has no mask flags,
		// leaves each image without a mask.
		std::vector<std::shared_ptr<ExplicitIntensityMask>> masks(images.size());
		if (readVersion() >= kMaskVersion)
			for (std::size_t i = 0; i < images.size(); ++i)
			{
				bool hasMask = false;
				if (!reader.readBool(hasMask))
					return false;
				if (!hasMask)
					continue;
				double low = 0.0, high = 0.0;
				if (!reader.read(low) || !reader.read(high))
					return false;
				if (!std::isfinite(low) || !std::isfinite(high))
					return reader.fail("an image mask's intensity range is not finite");
				std::shared_ptr<SharedImage> maskImage = readImage(reader, fmt::format("the mask of image {}", i));
				if (!maskImage)
					return false;
				// A mask refers to the set's first image, as the masking tools make it.
				auto copy = std::make_unique<SharedImage>(maskImage->descriptor(), false);
				// The mask takes its image as a unique_ptr while readImage() returns a shared_ptr,
				// so a second SharedImage is given the same descriptor, memory and matrix.
				copy->setMem(maskImage->sharedMem());
				copy->setMatrixToWorld(maskImage->matrixToWorld());
				// front() exists because this loop runs over images. Moving the shared pointers
				// into the set later leaves the image itself at its address, so the mask still
				// refers to the right one.
				masks[i] = std::make_shared<ExplicitIntensityMask>(*images.front(), std::move(copy));
				masks[i]->setIntensityRange(low, high);
			}
		std::shared_ptr<GlDenseDeformation> deformation;
		if (readVersion() >= kFieldVersion)
		{
			bool hasField = false;
			if (!reader.readBool(hasField))
				return false;
			// readField() runs only when the flag is set. A false flag is valid and leaves the set
			// without a deformation.
			if (hasField && !(deformation = readField(reader)))
				return false;
		}
		// The set is changed only from here on, when all reading has succeeded. Images go in
		// before the masks, which are attached by image index.
		if (images.empty())
			set.setMatrix(setMatrix);
		for (auto& image : images)
			set.add(std::move(image));
		for (std::size_t i = 0; i < masks.size(); ++i)
			if (masks[i])
				set.setMask(masks[i], static_cast<int>(i));
		if (deformation)
			set.setDeformation(std::move(deformation));
		return true;
	}

private:
	// Image masks follow the images.
	static constexpr std::uint32_t kMaskVersion = 2;
	// The set's displacement field follows the masks.
	static constexpr std::uint32_t kFieldVersion = 3;

	// The dense field a set's deformation is stored as; null when it has none, or a field that
	// holds no values (nowhere a displacement, as without one).
	static const GlDenseDeformation* storedField(const SharedImageSet& set)
	{
		// The cast gives null both for no deformation and for one of another kind; unstorable()
		// has refused the second case before anything is written.
		const auto* dense = dynamic_cast<const GlDenseDeformation*>(set.deformation().get());
		return dense && (dense->displacementField().hasMem() || dense->displacementField().hasGl()) ? dense : nullptr;
	}

	// The field's image record: three float channels, with its values, every one finite.
	static std::shared_ptr<GlDenseDeformation> readField(StreamReader& reader)
	{
		const std::shared_ptr<SharedImage> image = readImage(reader, "the displacement field");
		if (!image)
			return nullptr;
		const ImageDescriptor& d = image->descriptor();
		if (d.pixelType != PixelFloat || d.channels != 3)
		{
			reader.fail(fmt::format("the displacement field has {} channels of pixel type {}, not 3 of 32-bit floats", d.channels, static_cast<int>(d.pixelType)));
			return nullptr;
		}
		const auto values = image->sharedMem();
		if (!values)
		{
			reader.fail("the displacement field holds no values");
			return nullptr;
		}
		// Reading the memory as floats relies on the pixel type test above.
		const auto* v = static_cast<const float*>(values->data());
		for (std::int64_t i = 0; i < d.numberOfElements(); ++i)
			if (!std::isfinite(v[i]))
			{
				reader.fail("the displacement field holds a value that is not finite");
				return nullptr;
			}
		// The new image is made from the values alone, so the matrix has to be set on it again.
		auto field = std::make_unique<SharedImage>(values);
		field->setMatrixToWorld(image->matrixToWorld());
		return std::make_shared<GlDenseDeformation>(std::move(field));
	}

	// Descriptor, matrix to world, and the memory when there is some.
	static void writeImage(StreamWriter& writer, const SharedImage& image)
	{
		// Five 4-byte integers (20), three 8-byte spacings (24), the metric flag (1) and the
		// 8-byte shift and scale (16) make the 61 bytes counted in kMinImageBytes. A change to
		// these fields must change that number and readImage() as well.
		const ImageDescriptor& d = image.descriptor();
		writer.write(static_cast<std::int32_t>(d.pixelType));
		writer.write(static_cast<std::int32_t>(d.width));
		writer.write(static_cast<std::int32_t>(d.height));
		writer.write(static_cast<std::int32_t>(d.slices));
		writer.write(static_cast<std::int32_t>(d.channels));
		writer.writeArray(d.spacing.data(), 3);
		writer.writeBool(d.isMetric);
		writer.write(d.shift);
		writer.write(d.scale);
		writeMatrix(writer, image.matrixToWorld());
		// Without memory the record ends after the flag, and the image comes back with its
		// descriptor and matrix only.
		const MemImage* mem = image.mem();
		writer.writeBool(mem != nullptr);
		if (!mem)
			return;
		const auto bytes = static_cast<std::size_t>(mem->byteSize());
		// The descriptor already determines this size; it is stored so that readImage() can
		// compare the two and refuse a damaged record.
		writer.write(static_cast<std::uint64_t>(bytes));
		writeElements(writer, mem->data(), bytes, d.elementSize());
	}

	static void writeElements(StreamWriter& writer, const void* data, std::size_t bytes, std::size_t elementSize)
	{
		// The element size alone picks the integer type, so 32-bit floats go out as 32-bit
		// integers with their bits unchanged. Sizes other than 2, 4 and 8 go out as single bytes.
		switch (elementSize)
		{
		case 2:
			writer.writeArray(static_cast<const std::uint16_t*>(data), bytes / 2);
			break;
		case 4:
			writer.writeArray(static_cast<const std::uint32_t*>(data), bytes / 4);
			break;
		case 8:
			writer.writeArray(static_cast<const std::uint64_t*>(data), bytes / 8);
			break;
		default:
			writer.writeArray(static_cast<const std::uint8_t*>(data), bytes);
			break;
		}
	}

	static bool readElements(StreamReader& reader, void* data, std::size_t bytes, std::size_t elementSize)
	{
		// Must pick the same width as writeElements() for each element size. readImage() has
		// already made sure that bytes is a multiple of it, so the divisions leave no rest.
		switch (elementSize)
		{
		case 2:
			return reader.readArray(static_cast<std::uint16_t*>(data), bytes / 2);
		case 4:
			return reader.readArray(static_cast<std::uint32_t*>(data), bytes / 4);
		case 8:
			return reader.readArray(static_cast<std::uint64_t*>(data), bytes / 8);
		default:
			return reader.readArray(static_cast<std::uint8_t*>(data), bytes);
		}
	}

	// Bytes of memory the descriptor needs, when that is at most `limit`.
	static std::optional<std::uint64_t> byteSizeWithin(const ImageDescriptor& d, std::uint64_t limit)
	{
		std::uint64_t bytes = d.elementSize();
		for (int factor : {d.width, d.height, d.slices, d.channels})
		{
			// Dividing the limit avoids a product that overflows. With a limit of 100 and 4-byte
			// elements, a width of 5 gives 20 bytes; a height of 6 is then refused, as 100 / 20 is
			// 5. Zero and negative factors are refused too.
			if (factor <= 0 || static_cast<std::uint64_t>(factor) > limit / bytes)
				return std::nullopt;
			bytes *= static_cast<std::uint64_t>(factor);
		}
		return bytes;
	}

	// An image record; `what` names it in messages ("image 2", "the mask of image 2"). The
	// descriptor is checked whether or not the record holds memory: an image without memory is
	// still sized by it when it is used or written again.
	static std::shared_ptr<SharedImage> readImage(StreamReader& reader, const std::string& what)
	{
		ImageDescriptor d;
		std::int32_t pixelType = 0;
		Eigen::Matrix4d matrix;
		bool hasMem = false;
		if (!reader.read(pixelType) || !reader.read(d.width) || !reader.read(d.height) || !reader.read(d.slices) || !reader.read(d.channels) ||
			!reader.readArray(d.spacing.data(), 3) || !reader.readBool(d.isMetric) || !reader.read(d.shift) || !reader.read(d.scale) ||
			!readMatrix(reader, matrix) || !reader.readBool(hasMem))
			return nullptr;
		d.pixelType = static_cast<PixelType>(pixelType);
		// Comes before anything is sized by the descriptor, since byteSizeWithin() divides by the
		// element size.
		if (const std::string problem = d.problem(); !problem.empty())
		{
			reader.fail(fmt::format("{} has an invalid descriptor: {}", what, problem));
			return nullptr;
		}
		std::shared_ptr<SharedImage> image;
		if (!hasMem)
		{
			// There are no stored bytes to compare the size with, so a fixed limit bounds it.
			if (!byteSizeWithin(d, NiftiIoAlgorithm::maxBytes))
			{
				reader.fail(fmt::format("{} of {}x{}x{} with {} channels is larger than the limit of {} bytes", what, d.width, d.height, d.slices,
					d.channels, NiftiIoAlgorithm::maxBytes));
				return nullptr;
			}
			image = std::make_shared<SharedImage>(d, false);
		}
		else
		{
			std::uint64_t stored = 0;
			if (!reader.read(stored))
				return nullptr;
			// remaining() is asked after the byte count was read, so it covers only what can hold
			// pixels. A 10x10x1 image with one 2-byte channel needs 200 bytes, and the stored
			// count must be exactly 200.
			const auto needed = byteSizeWithin(d, reader.remaining());
			if (!needed || *needed != stored)
			{
				reader.fail(fmt::format("{} of {}x{}x{} with {} channels does not fit its {} stored bytes ({} left)", what, d.width, d.height,
										d.slices, d.channels, stored, reader.remaining()));
				return nullptr;
			}
			// Memory is taken only now, when the stream is known to have that many bytes left.
			std::shared_ptr<MemImage> mem = MemImage::create(d);
			if (!mem)
			{
				reader.fail(fmt::format("no memory for {}", what));
				return nullptr;
			}
			if (!readElements(reader, mem->data(), static_cast<std::size_t>(stored), d.elementSize()))
				return nullptr;
			image = std::make_shared<SharedImage>(std::move(mem));
		}
		image->setMatrixToWorld(matrix);
		return image;
	}
};

}

// Each call makes new plug-ins, which belong to the caller. A further plug-in class has to be
// added to this list to be handed out with the others.
std::vector<std::unique_ptr<TalvenorFilePlugin>> createHostFilePlugins()
{
	std::vector<std::unique_ptr<TalvenorFilePlugin>> plugins;
	plugins.push_back(std::make_unique<SharedImageSetFilePlugin>());
	plugins.push_back(std::make_unique<MeshFilePlugin>());
	plugins.push_back(std::make_unique<PointCloudFilePlugin>());
	plugins.push_back(std::make_unique<GraphFilePlugin>());
	return plugins;
}

void registerHostFilePlugins()
{
	// The registry registers them when it is first used; function-local statics make that
	// happen exactly once, whichever thread gets there first.
	TalvenorFile::plugins();
}

}
