// A keypoint defined by other content instead of coordinates: a weighted combination of mesh
// vertices, point-cloud points and keypoints of named structures, plus a constant offset,
// evaluated on demand against a structure or a collection.
//
// The point map runs structure identifier -> (data type, store key) -> point index -> weight,
// each level ordered (the pair by type first, then key). An empty identifier, or the identifier of
// the structure being evaluated, means that structure itself; any other names a structure of the
// evaluated collection.
//
// Evaluation against a structure with frame F (linear block L):
//   p = (L * offset + sum of w_i * x_i) / W,   W = sum of w_i,
// where x_i are world positions (mesh and point-cloud points through their object's matrix,
// keypoints as stored). The offset is divided by W together with the points, and W equal to
// exactly zero (no points, or weights cancelling) skips the division. Stored keypoints rely on
// this rule, so weights summing to 1 are the way to add the offset unchanged.
//
// The configuration block ("nAnatStructs", "anatStruct<i>" with "id", "nData" and "data<j>"
// holding "type", "key", "pointIds", "weights"; then "offset") is a file format. Messages go to
// the log category "AnatomyPlugin.DependentKeypoint" at level 4. Not thread-safe.
#pragma once

#include "host/core/Configurable.h"

#include <Eigen/Core>

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace Talvenor {

class AnatomicalStructure;
class Properties;

class DependentKeypoint : public Configurable
{
public:
	// Which store of the source structure a reference reads. Stored as int.
	enum class DataType : int
	{
		Mesh = 0,        // vertex index of the mesh under the key
		PointCloud = 1,  // index into the point list of the cloud under the key
		Keypoint = 2     // the keypoint under the key; exactly one index, only its weight counts
	};

	using Reference = std::pair<DataType, std::string>;
	using PointWeights = std::map<int, double>;
	using References = std::map<Reference, PointWeights>;
	using PointMap = std::map<std::string, References>;

	DependentKeypoint() = default;
	DependentKeypoint(const DependentKeypoint&) = default;
	DependentKeypoint(DependentKeypoint&&) = default;
	DependentKeypoint& operator=(const DependentKeypoint&) = default;
	DependentKeypoint& operator=(DependentKeypoint&&) = default;
	~DependentKeypoint() override = default;

	// Reads the block written by configuration(), adding to the references already held (weights
	// of equal indices are overwritten) and resetting the offset to the one read. A null or
	// malformed block (missing items, negative counts or counts beyond the blocks present, lists
	// of unequal length, an unknown data type, an unreadable offset) clears the keypoint; all but
	// the null block are logged.
	void configure(const Properties* properties) override;
	// Writes the block; a null block is left alone. Sub-blocks of the written names that the
	// block already held are replaced.
	void configuration(Properties* properties) const override;

	const PointMap& map() const { return m_points; }

	// The weight of the point, if each level is present.
	std::optional<double> pointWeight(const std::string& structureId, DataType type, const std::string& key, int pointId) const;
	// Creates the levels as needed and sets the weight, overwriting an earlier one. No checks.
	void addOrSetPoint(const std::string& structureId, DataType type, const std::string& key, int pointId, double weight);
	// Removes the point, and with it any level left empty. A keypoint reference goes whole,
	// whatever the index. Absent levels are ignored.
	void removePoint(const std::string& structureId, DataType type, const std::string& key, int pointId);

	Eigen::Vector3d offset() const { return m_offset; }
	void setOffset(const Eigen::Vector3d& offset) { m_offset = offset; }

	// Empties the point map and zeroes the offset.
	void clear();

	// The position in world coordinates (see the class comment), or nothing when a referenced
	// structure, object or point is missing, a keypoint reference does not hold exactly one
	// index, or a reference has an unknown type; the first failure in map order is logged, except
	// an unknown type, which only a caller can have set.
	std::optional<Eigen::Vector3d> evaluate(const AnatomicalStructure& structure) const;

private:
	PointMap m_points;
	Eigen::Vector3d m_offset = Eigen::Vector3d::Zero();
};

}
