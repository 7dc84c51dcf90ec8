/*
 * Instantiates the table model for the editor's content types, so that other code needs only the
 * header. A further content type needs its own line here, or users of the header alone fail to
 * link.
 */
#include "collection_editor/KeyValueStoreTableModel.tpp"

#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/image/SharedImageSet.h"

namespace Talvenor::internal {

template class KeyValueStoreTableModel<std::unique_ptr<Mesh>>;
template class KeyValueStoreTableModel<std::unique_ptr<PointCloud>>;
template class KeyValueStoreTableModel<Eigen::Vector3d>;
template class KeyValueStoreTableModel<std::unique_ptr<Spline>>;
template class KeyValueStoreTableModel<std::unique_ptr<SharedImageSet>>;
template class KeyValueStoreTableModel<Eigen::Vector4d>;
template class KeyValueStoreTableModel<std::unique_ptr<Graph>>;

}
