/*
 * Places named anatomical content in world space through one frame, and copies, measures, saves
 * and empties that content as a whole. The eight stores share the frame by pointer, so a frame
 * change writes the matrix first, then lets each store derive its world or local poses anew, and
 * signals last. Bounds are gathered by taking points from object to world coordinates and from
 * there into the requested frame. Copying has two routes: the constructors copy store content,
 * while cloneImpl() starts from the concrete type's own empty instance and also carries the frame
 * and the attributes.
 */
#include "model/AnatomicalStructure.h"

#include "host/core/Log.h"
#include "host/core/MatrixUtils.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/LU>

namespace Talvenor {

namespace {

const char* const kAnatomicalStructureCategory = "AnatomyPlugin.AnatomicalStructure";

// Uses only the upper 3x4 part and divides by no fourth coordinate, so m must be affine. A scale
// of 2 with translation (1, 0, 0) takes (3, 0, 0) to (7, 0, 0).
Eigen::Vector3d mapPoint(const Eigen::Matrix4d& m, const Eigen::Vector3d& p)
{
	return m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>();
}


}

AnatomicalStructure::AnatomicalStructure(bool is2D)
	: m_is2D(is2D)
{
}

AnatomicalStructure::AnatomicalStructure(AnatomicalStructure& other)
	: NotCopyable()
	, Configurable()
	, m_is2D(other.m_is2D)
{
	m_keypoints = other.m_keypoints.clone();
	m_planes = other.m_planes.clone();
	m_splines = other.m_splines.clone();
	m_images = other.m_images.clone();
	m_meshes = other.m_meshes.clone();
	m_pointClouds = other.m_pointClouds.clone();
	m_graphs = other.m_graphs.clone();
	m_deformations = other.m_deformations.clone();
}

// Delegates to the copying overload, so a move costs as much as a copy.
AnatomicalStructure::AnatomicalStructure(AnatomicalStructure&& other)
	: AnatomicalStructure(static_cast<AnatomicalStructure&>(other))
{
}

AnatomicalStructure::~AnatomicalStructure()
{
	// Handlers run while the members still exist, since these are destroyed after this body.
	// Virtual calls no longer reach the concrete type here, so a handler must not call the pure
	// virtual ones.
	signalAboutToBeDeleted.emitSignal();
}

void AnatomicalStructure::configure(const Properties* properties)
{
	if (!properties)
		return;
	// Attributes may hold groups (sub-blocks) at any depth; they travel with the values.
	if (const Properties* attributes = properties->subProperties("attributes"))
		m_attributes.copyFrom(*attributes, Properties::CopySubProperties);
	if (const Properties* parameters = properties->subProperties("parameters"))
		Configurable::configure(parameters);
}

void AnatomicalStructure::configuration(Properties* properties) const
{
	if (!properties)
		return;
	// Both block names must match those read by configure(), or saved values are not found again.
	properties->addSubProperties("attributes")->copyFrom(m_attributes, Properties::CopySubProperties);
	Configurable::configuration(properties->addSubProperties("parameters"));
}

std::string AnatomicalStructure::describe() const
{
	return "Unnamed Anatomical Structure";
}

void AnatomicalStructure::setMatrixToWorld(const Eigen::Matrix4d& matrix, bool moveContents)
{
	if (!MatrixUtils::isPose(matrix))
	{
		Log::error(kAnatomicalStructureCategory, "Refusing a frame that is not finite, not affine (last row 0, 0, 0, 1) or has no inverse");
		return;
	}
	// The stores see the frame through their pointer to this member, so it must hold the new value
	// before the first of them synchronizes.
	m_matrixToWorld = matrix;
	// Take an entry at local x = 2 and a frame translation going from x = 1 to x = 5. With
	// moveContents its world position goes from 3 to 7; without, it stays at 3 and the local one
	// becomes -2.
	const auto synchronize = [moveContents](auto& store) {
		if (moveContents)
			store.synchronizeWorld();
		else
			store.synchronizeLocal();
	};
	synchronize(m_keypoints);
	synchronize(m_planes);
	synchronize(m_splines);
	synchronize(m_images);
	synchronize(m_meshes);
	synchronize(m_pointClouds);
	synchronize(m_graphs);
	synchronize(m_deformations);
	// Comes last so that handlers find the content already in line with the new frame.
	signalMatrixChanged.emitSignal();
}

Geometry::AlignedBox AnatomicalStructure::bounds(const Eigen::Matrix4d& frame, const std::vector<AnatomyPlugin::ContentType>& types) const
{
	using AnatomyPlugin::ContentType;
	Geometry::AlignedBox box;
	// Takes world points into the frame, which has to be invertible. Objects with a matrix of
	// their own get that matrix applied first.
	const Eigen::Matrix4d inverse = frame.inverse();
	for (const ContentType type : types)
	{
		switch (type)
		{
		case ContentType::Meshes:
			for (const auto& [key, entry] : m_meshes)
				if (const Mesh* mesh = entry.value().get())
				{
					const Eigen::Matrix4d m = inverse * mesh->matrixToWorld();
					for (const Eigen::Vector3d& v : mesh->vertices())
						box.addPoint(mapPoint(m, v));
				}
			break;
		case ContentType::PointClouds:
			for (const auto& [key, entry] : m_pointClouds)
				if (const PointCloud* cloud = entry.value().get())
				{
					const Eigen::Matrix4d m = inverse * cloud->matrixToWorld();
					for (const Eigen::Vector3d& p : cloud->points())
						box.addPoint(mapPoint(m, p));
				}
			break;
		case ContentType::Keypoints:
			for (const auto& [key, entry] : m_keypoints)
				if (entry.isValid() && !entry.value().hasNaN())
					box.addPoint(mapPoint(inverse, entry.value()));
			break;
		case ContentType::Splines:
			for (const auto& [key, entry] : m_splines)
				if (const Spline* spline = entry.value().get())
					for (const Eigen::Vector3d& p : spline->points())
						box.addPoint(mapPoint(inverse, p));
			break;
		case ContentType::Images:
			// The set's own box is in world coordinates and covers exactly these corners; it is
			// not added, so that the box stays in the requested frame.
			for (const auto& [key, entry] : m_images)
				if (const SharedImageSet* set = entry.value().get())
					for (const auto& image : set->images())
					{
						if (!image)
							continue;
						const bool flat = image->descriptor().dimension() == 2;
						// Image coordinates have their origin at the image centre. An extent of
						// (10, 20, 4) gives the corner (5, 10, 2) and its mirror images; a flat
						// image has four distinct corners, each added twice.
						const Eigen::Vector3d half = image->descriptor().extent() / 2.0;
						const Eigen::Matrix4d m = inverse * image->matrixToWorld();
						for (const double a : {-1.0, 1.0})
							for (const double b : {-1.0, 1.0})
								for (const double c : {-1.0, 1.0})
									box.addPoint(mapPoint(m, Eigen::Vector3d(a * half.x(), b * half.y(), flat ? 0.0 : c * half.z())));
					}
			break;
		case ContentType::Graphs:
			for (const auto& [key, entry] : m_graphs)
				if (const Graph* graph = entry.value().get())
				{
					const Eigen::Matrix4d m = inverse * graph->matrixToWorld();
					graph->forEachNode([&](const Graph::NodeInfo& node) { box.addPoint(mapPoint(m, node.position)); });
				}
			break;
		default:
			break;
		}
	}
	return box;
}

bool AnatomicalStructure::empty() const
{
	return m_keypoints.size() == 0 && m_planes.size() == 0 && m_splines.size() == 0 && m_images.size() == 0 && m_meshes.size() == 0 && m_pointClouds.size() == 0 && m_graphs.size() == 0 && m_deformations.size() == 0;
}

void AnatomicalStructure::clear()
{
	// The stores go first, so handlers of their removal signals still see the old parameters and
	// attributes.
	m_keypoints.clear();
	m_planes.clear();
	m_splines.clear();
	m_images.clear();
	m_meshes.clear();
	m_pointClouds.clear();
	m_graphs.clear();
	m_deformations.clear();
	configureDefaults();
	m_attributes = Properties();
}

std::unique_ptr<AnatomicalStructure> AnatomicalStructure::cloneImpl() const
{
	std::unique_ptr<AnatomicalStructure> clone = construct();
	if (!clone)
		return nullptr;
	// The stores are still empty here, so no content moves; the copies assigned below already have
	// their world poses for this frame.
	clone->setMatrixToWorld(m_matrixToWorld, true);
	clone->m_is2D = m_is2D;
	clone->m_keypoints = m_keypoints.clone();
	clone->m_planes = m_planes.clone();
	clone->m_splines = m_splines.clone();
	// The plain clone() would leave both sets sharing their images, so each set is cloned
	// explicitly.
	clone->m_images = m_images.clone([](const SharedImageSet& set) { return set.clone(); });
	clone->m_meshes = m_meshes.clone();
	clone->m_pointClouds = m_pointClouds.clone();
	clone->m_graphs = m_graphs.clone();
	clone->m_deformations = m_deformations.clone();
	clone->m_attributes = m_attributes;
	return clone;
}

}
