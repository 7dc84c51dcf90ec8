// Reads and writes triangle meshes as STL files (extension "stl").
//
// Reading (default constructor): binary and ASCII STL. A file is binary when its size is exactly
// 84 bytes plus 50 bytes per triangle of the count it records, whatever its first bytes say
// (binary headers often begin with "solid" too); otherwise it must be ASCII STL starting with
// "solid". Corners at the same position become one vertex, so faces share vertices; triangles
// with two corners at one position are skipped (logged at level 3). The mesh is named after the
// file (its name without the final extension) and has the identity matrix: STL has no pose.
//
// Writing (constructor on a data list holding exactly one Mesh): binary STL of the mesh's faces
// in world coordinates, i.e. every vertex mapped by the mesh's matrixToWorld(). STL cannot carry
// a pose, so this is what keeps a mesh where it was: reading the file back gives a mesh with the
// identity matrix whose vertices are the world positions of the original (to 32-bit float
// precision). Vertices used by no face are not written. The file is written beside the target
// and renamed, so a failed write leaves no partial file.
//
// compute() ends with status 0 (Success) or 1 (Error, with a level-4 message in
// "Core.IoAlgorithm", running out of memory included); a failed read hands out nothing.
#pragma once

#include "host/core/ByteBuffer.h"
#include "host/core/DataList.h"
#include "host/core/IoAlgorithm.h"
#include "host/core/OwningDataList.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace Talvenor {

class MeshIoAlgorithm : public IoAlgorithm
{
public:
	MeshIoAlgorithm();
	explicit MeshIoAlgorithm(const DataList& data);
	~MeshIoAlgorithm() override;

	void compute() override;
	// Reading: the file's bytes as they are in memory, read in place of the file at the location,
	// which then only names the mesh and the messages. The bytes must outlive compute().
	void setBytes(ByteBufferView bytes);

	// The mesh of the last successful read, once.
	OwningDataList takeOutput() override;

	std::vector<std::string> supportedFileExtensions() const override;
	// Writing: the mesh's name with ".stl", made portable; reading: empty.
	std::string suggestedSaveFileName() const override;

private:
	void read(const Filesystem::Path& path);
	// The file's bytes from `in` (the file, or the bytes set) of `size` bytes.
	void readFrom(const Filesystem::Path& path, std::istream& in, std::uint64_t size);
	void write(const Filesystem::Path& path);

	DataList m_input;
	ByteBufferView m_bytes;
	bool m_fromBytes = false;
	OwningDataList m_output;
};

}
