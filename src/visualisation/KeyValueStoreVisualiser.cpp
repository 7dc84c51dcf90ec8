// The store visualisers of a structure's content.
#include "visualisation/KeyValueStoreVisualiser.tpp"

#include "model/AnatomicalStructure.h"
#include "visualisation/GlMeshOutline.h"

#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/gl/GlArrow.h"
#include "host/gl/GlGraph.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlPlane.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlPolyLine.h"
#include "host/gl/GlSpline.h"
#include "host/gl/GlPointCloud.h"

namespace Talvenor {

// Compiles the visualiser's member definitions from the .tpp for each pairing of stored value and
// GL object listed here, so that other sources need only the header. Meshes, plane vectors and
// splines appear twice with different object types: one entry of such a store can be drawn as two
// objects, each with its own create and update function. A pairing used elsewhere without a line
// here fails at link time.
template class KeyValueStoreVisualiser<std::unique_ptr<Mesh>, GlMesh, AnatomicalStructure>;
template class KeyValueStoreVisualiser<std::unique_ptr<Mesh>, GlMeshOutline, AnatomicalStructure>;
template class KeyValueStoreVisualiser<std::unique_ptr<PointCloud>, GlPointCloud, AnatomicalStructure>;
template class KeyValueStoreVisualiser<Eigen::Vector3d, GlPoint, AnatomicalStructure>;
template class KeyValueStoreVisualiser<Eigen::Vector4d, GlPlane, AnatomicalStructure>;
template class KeyValueStoreVisualiser<Eigen::Vector4d, GlArrow, AnatomicalStructure>;
template class KeyValueStoreVisualiser<std::unique_ptr<Spline>, GlSpline, AnatomicalStructure>;
template class KeyValueStoreVisualiser<std::unique_ptr<Spline>, GlPolyLine, AnatomicalStructure>;
template class KeyValueStoreVisualiser<std::unique_ptr<Graph>, GlGraph, AnatomicalStructure>;

}
