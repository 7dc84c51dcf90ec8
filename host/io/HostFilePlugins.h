// The data-file plug-ins of the host's own data types, and their type ids in data files:
// image sets 1001, meshes 1002, point clouds 1003, graphs 1004. Their stored forms are in
// host/io/README.md.
#pragma once

#include <memory>
#include <vector>

namespace Talvenor {

class TalvenorFilePlugin;

namespace HostFileTypeIds {

constexpr unsigned int SharedImageSet = 1001;
constexpr unsigned int Mesh = 1002;
constexpr unsigned int PointCloud = 1003;
constexpr unsigned int Graph = 1004;

}

// New instances of the four plug-ins; TalvenorFile's registry holds one of each from its first
// use.
std::vector<std::unique_ptr<TalvenorFilePlugin>> createHostFilePlugins();

// Makes sure the host's plug-ins are registered (once per process; thread-safe).
void registerHostFilePlugins();

}
