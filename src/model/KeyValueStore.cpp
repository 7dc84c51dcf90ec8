// The stores of a structure's eight content types.
#include "model/KeyValueStore.tpp"

#include "model/AnatomicalStructureDeformation.h"

#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Core>

#include <memory>

// The full host headers are needed because KeyValueStoreEntry.h only forward-declares Mesh,
// PointCloud, Graph and SharedImageSet, while destroying their unique_ptr or copying them with
// make_unique requires complete types. Code that includes only KeyValueStore.h relies on these
// instantiations for the definitions in the .tpp.
TALVENOR_INSTANTIATE_KEY_VALUE_STORE(Eigen::Vector3d)
TALVENOR_INSTANTIATE_KEY_VALUE_STORE(Eigen::Vector4d)
TALVENOR_INSTANTIATE_KEY_VALUE_STORE(std::unique_ptr<Talvenor::Spline>)
TALVENOR_INSTANTIATE_KEY_VALUE_STORE(std::unique_ptr<Talvenor::SharedImageSet>)
TALVENOR_INSTANTIATE_KEY_VALUE_STORE(std::unique_ptr<Talvenor::Mesh>)
TALVENOR_INSTANTIATE_KEY_VALUE_STORE(std::unique_ptr<Talvenor::PointCloud>)
TALVENOR_INSTANTIATE_KEY_VALUE_STORE(std::unique_ptr<Talvenor::Graph>)
TALVENOR_INSTANTIATE_KEY_VALUE_STORE(Talvenor::AnatomicalStructureDeformation)
