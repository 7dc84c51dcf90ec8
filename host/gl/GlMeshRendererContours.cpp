/*
 * Turns a mesh into pairs of world-space end points and hands them to the painter as lines. The
 * end points come from one of two static builders: planeSegments cuts the triangles with the slice
 * plane, borderSegments looks for edges used by a single triangle. Both read the mesh afresh on
 * each call and keep nothing between calls.
 */
#include "host/gl/GlMeshRendererContours.h"

#include "host/geometry/Mesh.h"
#include "host/gl/GlSlice.h"
#include "host/gl/Painter.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <utility>

namespace Talvenor {

GlMeshRendererContours::DisplayOptions::DisplayOptions() = default;
GlMeshRendererContours::DisplayOptions::~DisplayOptions() = default;

void GlMeshRendererContours::render(const Mesh& mesh, const DisplayOptions& options, const GL::ViewState& state,
	GL::OrderIndependentTransparency*) const
{
	// A zero normal means there is no plane. This also stops flat slices, although borderSegments
	// never reads the plane.
	if (!state.painter || state.slicePlane.head<3>().isZero())
		return;
	const bool flatSlice = state.slice && !state.slice->isSliceOf3dData();
	state.painter->draw(GL::Painter::Primitive::Lines, flatSlice ? borderSegments(mesh) : planeSegments(mesh, state.slicePlane),
		options.lineColor.value(), static_cast<float>(options.lineWidth.value()));
}

std::vector<Eigen::Vector3d> GlMeshRendererContours::borderSegments(const Mesh& mesh)
{
	const auto& vertices = mesh.vertices();
	const auto& faces = mesh.faces();
	// Each edge by its two vertices, smaller first: a border edge belongs to one face only.
	std::vector<std::pair<int, int>> edges;
	edges.reserve(faces.size() * 3);
	for (const Eigen::Vector3i& face : faces)
		for (int e = 0; e < 3; ++e)
			edges.push_back(std::minmax(face[e], face[(e + 1) % 3]));
	// Sorting puts equal edges side by side, so a run of length one is a border edge. Faces
	// (0,1,2) and (0,2,3) give 01 02 02 03 12 23: the run of 02 is dropped and four edges stay.
	std::sort(edges.begin(), edges.end());
	const Eigen::Matrix4d toWorld = mesh.matrixToWorld();
	const auto world = [&](int i) { return Eigen::Vector3d((toWorld * vertices[static_cast<std::size_t>(i)].homogeneous()).head<3>()); };
	std::vector<Eigen::Vector3d> segments;
	for (std::size_t i = 0; i < edges.size();)
	{
		std::size_t j = i + 1;
		while (j < edges.size() && edges[j] == edges[i])
			++j;
		const auto [a, b] = edges[i];
		if (j - i == 1)
		{
			segments.push_back(world(a));
			segments.push_back(world(b));
		}
		i = j;
	}
	return segments;
}

std::vector<Eigen::Vector3d> GlMeshRendererContours::planeSegments(const Mesh& mesh, const Eigen::Vector4d& plane)
{
	std::vector<Eigen::Vector3d> segments;
	const Eigen::Matrix4d toWorld = mesh.matrixToWorld();
	const auto& vertices = mesh.vertices();
	std::vector<Eigen::Vector3d> world(vertices.size());
	std::vector<double> distance(vertices.size());
	for (std::size_t i = 0; i < vertices.size(); ++i)
	{
		world[i] = (toWorld * vertices[i].homogeneous()).head<3>();
		distance[i] = plane.head<3>().dot(world[i]) + plane[3];
	}
	for (const Eigen::Vector3i& face : mesh.faces())
	{
		Eigen::Vector3d ends[2];
		int found = 0;
		// Zero counts as the positive side, so round a triangle the side changes either not at all
		// or twice; a face lying in the plane adds nothing.
		for (int e = 0; e < 3 && found < 2; ++e)
		{
			const int a = face[e], b = face[(e + 1) % 3];
			const double da = distance[a], db = distance[b];
			// Half-open on one side, so that a vertex in the plane counts once per edge pair.
			if ((da < 0.0) != (db < 0.0))
			{
				// The signs differ, so the divisor is not zero: da = -1 and db = 3 give t = 0.25.
				const double t = da / (da - db);
				ends[found++] = world[a] + t * (world[b] - world[a]);
			}
		}
		if (found == 2)
		{
			segments.push_back(ends[0]);
			segments.push_back(ends[1]);
		}
	}
	return segments;
}

}
