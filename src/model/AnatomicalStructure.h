// Abstract base of every anatomical structure (a vertebra, an organ, a bounding box, and also a
// whole collection): a frame placing it in world space, eight typed stores of named content bound
// to that frame, free attributes, parameters declared by the concrete type, and a 2-D flag.
//
// Stores keep each value in world coordinates and its pose in the frame. Setting the frame either
// carries the content along (world = frame * local) or keeps its world pose (local recomputed);
// entries whose attribute "synchronization" is false are left alone either way. Content changes
// are announced by the stores; the structure announces only its frame (signalMatrixChanged) and
// its end (signalAboutToBeDeleted, before any store goes). Stores are visited in declaration
// order: keypoints, planes, splines, images, meshes, pointClouds, graphs, deformations.
//
// Concrete types supply identifier(), serializationID() and construct(); callers deep-copy through
// cloneImpl(). The copy and move constructors copy the content only (not frame, attributes or
// parameters). Not thread-safe.
#pragma once

#include "model/AnatomicalStructureDeformation.h"
#include "model/ContentType.h"
#include "model/KeyValueStore.h"

#include "host/core/AlignedBox.h"
#include "host/core/Configurable.h"
#include "host/core/Properties.h"
#include "host/core/Signal.h"
#include "host/core/Utils.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Talvenor {

class Graph;
class Mesh;
class PointCloud;
class SharedImageSet;
class Spline;

class AnatomicalStructure
	: public Utils::NotCopyable
	, public Configurable
{
public:
	explicit AnatomicalStructure(bool is2D);
	// Both copy the source's content (values copied, image sets sharing their images) into a
	// structure with the identity frame, empty attributes and default parameters; the 2-D flag is
	// taken over. The source is not modified.
	AnatomicalStructure(AnatomicalStructure& other);
	AnatomicalStructure(AnatomicalStructure&& other);
	// Emits signalAboutToBeDeleted first; stores are then destroyed without entry signals.
	~AnatomicalStructure() override;

	// Reads the sub-blocks "attributes" (copied into the attributes, their groups included: a group
	// of the block replaces the attributes' groups of that name) and "parameters" (configures the
	// parameters) when present; nothing else. A null block changes nothing.
	void configure(const Properties* properties) override;
	// Writes the sub-blocks "attributes" (values and groups at every depth) and "parameters",
	// also when empty.
	void configuration(Properties* properties) const override;

	virtual std::string describe() const;
	virtual std::string identifier() const = 0;
	virtual std::string serializationID() const = 0;

	// Sets the frame, then moves the content with it (moveContents) or keeps the content's world
	// pose, and emits signalMatrixChanged; setting the current frame again runs every step. A
	// frame with non-finite entries or without an inverse is refused (level 4,
	// "AnatomyPlugin.AnatomicalStructure") and changes nothing.
	virtual void setMatrixToWorld(const Eigen::Matrix4d& matrix, bool moveContents);

	// Box of the listed content in the coordinates that inverse(frame) maps world points to:
	// mesh vertices, point-cloud points, keypoints, spline points, the eight corners of each image
	// (z = 0 for 2-D images) and graph nodes. Planes, deformations and Final add nothing.
	virtual Geometry::AlignedBox bounds(const Eigen::Matrix4d& frame, const std::vector<AnatomyPlugin::ContentType>& types) const;

	// True when no store holds an entry (an empty entry counts as one).
	virtual bool empty() const;
	// Clears every store (one signalEntryRemoved per entry), resets the parameters and empties the
	// attributes; frame and 2-D flag stay.
	virtual void clear();

	// A new, empty instance of the concrete type.
	virtual std::unique_ptr<AnatomicalStructure> construct() const = 0;
	// Deep copy: the concrete type's empty instance with this frame and 2-D flag, copies of every
	// value (image sets with their own images) and the attributes. Parameters are left to the
	// concrete type. A copy of 2-D data stays 2-D: taken for 3-D, content lying in its plane would
	// be cut by slices through it, and no view would show it.
	virtual std::unique_ptr<AnatomicalStructure> cloneImpl() const;

	const Eigen::Matrix4d& matrixToWorld() const { return m_matrixToWorld; }

	KeyValueStore<Eigen::Vector3d>& keypoints() { return m_keypoints; }
	const KeyValueStore<Eigen::Vector3d>& keypoints() const { return m_keypoints; }
	KeyValueStore<Eigen::Vector4d>& planes() { return m_planes; }
	const KeyValueStore<Eigen::Vector4d>& planes() const { return m_planes; }
	KeyValueStore<std::unique_ptr<Spline>>& splines() { return m_splines; }
	const KeyValueStore<std::unique_ptr<Spline>>& splines() const { return m_splines; }
	KeyValueStore<std::unique_ptr<SharedImageSet>>& images() { return m_images; }
	const KeyValueStore<std::unique_ptr<SharedImageSet>>& images() const { return m_images; }
	KeyValueStore<std::unique_ptr<Mesh>>& meshes() { return m_meshes; }
	const KeyValueStore<std::unique_ptr<Mesh>>& meshes() const { return m_meshes; }
	KeyValueStore<std::unique_ptr<PointCloud>>& pointClouds() { return m_pointClouds; }
	const KeyValueStore<std::unique_ptr<PointCloud>>& pointClouds() const { return m_pointClouds; }
	KeyValueStore<std::unique_ptr<Graph>>& graphs() { return m_graphs; }
	const KeyValueStore<std::unique_ptr<Graph>>& graphs() const { return m_graphs; }
	KeyValueStore<AnatomicalStructureDeformation>& deformations() { return m_deformations; }
	const KeyValueStore<AnatomicalStructureDeformation>& deformations() const { return m_deformations; }

	Properties& attributes() { return m_attributes; }
	const Properties& attributes() const { return m_attributes; }

	bool is2D() const { return m_is2D; }
	// For readers, which construct the structure before they read its stored flag.
	void setIs2D(bool is2D) { m_is2D = is2D; }

	// Emitted at the end of every setMatrixToWorld.
	Signal<> signalMatrixChanged;
	// Emitted first in the destructor; derived parts are gone, content is still there.
	Signal<> signalAboutToBeDeleted;

private:
	Eigen::Matrix4d m_matrixToWorld = Eigen::Matrix4d::Identity();
	KeyValueStore<Eigen::Vector3d> m_keypoints{&m_matrixToWorld};
	KeyValueStore<Eigen::Vector4d> m_planes{&m_matrixToWorld};
	KeyValueStore<std::unique_ptr<Spline>> m_splines{&m_matrixToWorld};
	KeyValueStore<std::unique_ptr<SharedImageSet>> m_images{&m_matrixToWorld};
	KeyValueStore<std::unique_ptr<Mesh>> m_meshes{&m_matrixToWorld};
	KeyValueStore<std::unique_ptr<PointCloud>> m_pointClouds{&m_matrixToWorld};
	KeyValueStore<std::unique_ptr<Graph>> m_graphs{&m_matrixToWorld};
	KeyValueStore<AnatomicalStructureDeformation> m_deformations{&m_matrixToWorld};
	Properties m_attributes;
	bool m_is2D = false;
};

}
