// The structure block of the host data file: how one anatomical structure (or the collection-level
// content of a collection) is written into a configuration block and read back from it, and the
// block of a store of dependent keypoints.
//
// Structure block, in writing order: the sections "keypoints", "planes", "splines", "images",
// "meshes", "pointclouds" and "graphs" (always all seven), "serializationID", the sub-blocks
// "attributes" and "parameters" of the structure's configuration, "Matrix" (local to world) and
// one block "deformation_<key>" per deformation.
// - Value sections ("keypoints", "planes"): "Names", "Values" (world coordinates) and
//   "Attributes_<i>", i counting the names.
// - "splines": "Names", the points of each spline as "_<key>", and "Attributes_<i>".
// - Data sections: "Names", "Indexes" (positions in the data list stored beside the blocks) and
//   "Attributes_<k>", k being the position. The data objects themselves go into that list, which
//   is shared by every block of one file. A mesh without a colour of its own carries the colour
//   its collection's display options give it, marked "color_is_from_deprecation_layer"; the
//   reader removes the pair again.
// - Deformation blocks: the linear part ("scale", "translation", "orthogonal", optional
//   "center"), one "mesh_deformation_<key>" block per mesh deformation (the same items and
//   optional "nonlinear" displacements), likewise "pointcloud_deformation_<key>",
//   "graph_deformation_<key>" and "spline_deformation_<key>", a block "keypoint_deformations"
//   with the parallel lists "Names", "Positions" and "Displacements" (only when the deformation
//   has keypoint pairs), and the entry's "attributes". Readers that know only the mesh blocks
//   skip the others.
//
// The reader maps 49 legacy keys of the store sections onto the current keys, turns halfedge
// colours of loaded meshes into face labels, and never trusts the block: lists of unequal length
// (keypoint deformations included), positions outside the data list and invalid keypoints are
// refused with a level-4 message and skipped, the rest of the block still loads. Messages of the
// reader go to the empty category.
#pragma once

#include "model/KeyValueStore.h"

#include <string>

namespace Talvenor {

class AnatomicalStructure;
class AnatomicalStructureCollection;
class DataList;
class DependentKeypoint;
class OwningDataList;
class Properties;

namespace ASCTalvenorFileUtils {

// Writes the structure into the block and appends its data objects (not copies; they stay owned
// by their stores) to the list. `collection` is the collection the structure belongs to (itself
// for its own content); only its display options are read, for the mesh colours. Entries that
// never received a value or object are left out. A null block is refused (logged) and writes
// nothing.
void saveAnatomicalStructure(DataList& list, const AnatomicalStructure& structure, Properties* block, const AnatomicalStructureCollection& collection);

// Fills the structure (not cleared first) from the block and the objects of the list, taking out
// of the list every object it stores. False (logged) for a null block or structure, for a frame
// that cannot be applied (the structure is left untouched), and when `requireKeypoints` is set
// and the block has no "keypoints" section; true otherwise, also when parts of the block were
// refused. `name` names the structure in messages.
bool loadSingleAnatomicalStructure(OwningDataList& list, AnatomicalStructure* structure, const Properties* block, const std::string& name, bool requireKeypoints);

// Whether the block's frame "Matrix", when it has one, can be applied: it reads as a 4x4 matrix
// and is finite and invertible. False otherwise, with a level-4 message naming the structure
// (`name` and its stored "Identifier"); such a structure must not be loaded
// (loadSingleAnatomicalStructure refuses it too).
bool hasUsableFrame(const Properties& block, const std::string& name);

// Writes "nDepKeypoints" and one sub-block "depKeypoint<i>" per entry, in key order: its key as
// "name" and the keypoint's configuration. Entry attributes are not written.
void saveDependentKeypoints(const KeyValueStore<DependentKeypoint>& store, Properties& block);

// Reads the entries of such a block into the store (not cleared first; keys are not mapped).
// False (logged, level 4) when "nDepKeypoints" is missing or negative or an announced sub-block
// is missing; the entries read before stay.
bool loadDependentKeypoints(KeyValueStore<DependentKeypoint>& store, const Properties& block);

}

}
