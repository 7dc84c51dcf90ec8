/*
 * Sums a shape model's modes, weighted by coefficients, into one displacement field per mesh of
 * the focused structure, and writes the deformed structure to the output. The constructor ties
 * model and output together; after that, coefficients are set and compute() is called, as often as
 * wanted. The sum lives in currentDeformation, which a selection change discards together with the
 * coefficients, so a structure has to be focused before its coefficients are set. The two
 * collection pointers turn null when their objects are deleted, and compute() tests both before
 * use.
 */
#include "shape_model/EvaluateLinearShapeModel.h"

#include "collections/AnatomicalStructureCollection.h"
#include "deformation/ApplyDeformation.h"

#include "host/core/DataList.h"
#include "host/core/LinkSelection.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/geometry/Mesh.h"

#include <algorithm>

namespace Talvenor {

namespace {

const std::string kEvaluateLinearShapeModelCategory;

// Only the beginning of the key counts, so "pca_mean" is a match as well as "pca_0". A key shorter
// than the prefix compares unequal without throwing. A collection can be passed too, as it is
// itself a structure.
bool hasModeKey(const AnatomicalStructure& structure)
{
	for (const auto& [key, entry] : structure.deformations())
		if (key.compare(0, kShapeModelModePrefix.size(), kShapeModelModePrefix) == 0)
			return true;
	return false;
}

}

bool isShapeModel(const AnatomicalStructureCollection& collection)
{
	if (hasModeKey(collection))
		return true;
	for (const AnatomicalStructure* structure : collection.anatomicalStructures())
		if (hasModeKey(*structure))
			return true;
	return false;
}

// Modes held by the collection itself are not listed, since compute() reads them from a structure.
std::vector<std::string> structuresWithModes(const AnatomicalStructureCollection& collection)
{
	std::vector<std::string> identifiers;
	for (const AnatomicalStructure* structure : collection.anatomicalStructures())
		if (hasModeKey(*structure))
			identifiers.push_back(structure->identifier());
	return identifiers;
}

bool EvaluateLinearShapeModel::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() < 1 || data.size() > 2)
		return false;
	std::vector<AnatomicalStructureCollection*> collections;
	for (int i = 0; i < data.size(); ++i)
	{
		// A null entry fails the cast as well, so the data is refused before anything is created.
		auto* collection = dynamic_cast<AnatomicalStructureCollection*>(data[i]);
		if (!collection)
			return false;
		collections.push_back(collection);
	}
	AnatomicalStructureCollection& model = *collections.front();
	if (!isShapeModel(model))
		return false;
	// With a null out the call only answers whether the data fits. Otherwise the caller takes over
	// the new algorithm.
	if (out)
		*out = new EvaluateLinearShapeModel(model, collections.size() == 2 ? collections[1] : nullptr);
	return true;
}

EvaluateLinearShapeModel::EvaluateLinearShapeModel(AnatomicalStructureCollection& model, AnatomicalStructureCollection* output)
	: currentDeformation(ScaledIso3(std::nullopt))
	, m_model(&model)
	, m_output(output)
{
	coefficients.setRecordDefault(true);
	scalingMode.setRecordDefault(true);
	// The modes there are, for whoever sets the value (configure() refuses the others).
	scalingMode.setAttribute("min", std::to_string(NoScaling));
	scalingMode.setAttribute("max", std::to_string(MaxDisplacement));
	if (!m_output)
	{
		m_ownedOutput = cloneCollection(model);
		m_output = m_ownedOutput.get();
		if (m_output)
		{
			// The modes are read from the model alone, so the structures of the copy need none.
			for (AnatomicalStructure* structure : m_output->anatomicalStructures())
				structure->deformations().clear();
			m_link = std::make_unique<LinkSelection>(std::vector<Selectable*>{m_model, m_output});
		}
	}
	m_model->signalSelectionChanged.connect(this, [this] { reset(); });

	// The collections belong to the host, which may delete them while the algorithm lives.
	m_model->signalAboutToBeDeleted.connect(this, [this, selectable = static_cast<Selectable*>(m_model)] {
		// The Selectable pointer was converted when connecting, so nothing has to be converted
		// while the collection is being deleted. The link must let go of it before the pointer is
		// cleared.
		if (m_link)
			m_link->remove(selectable);
		m_model = nullptr;
	});
	if (m_output)
		m_output->signalAboutToBeDeleted.connect(this, [this, selectable = static_cast<Selectable*>(m_output)] {
			if (m_link)
				m_link->remove(selectable);
			m_output = nullptr;
		});
}

EvaluateLinearShapeModel::~EvaluateLinearShapeModel()
{
	// The link refers to both collections and goes first. The signals are disconnected before the
	// owned copy is destroyed, so that its deletion cannot call the handlers of this
	// half-destroyed object.
	m_link.reset();
	disconnectAllSignals();
	signalComputed.disconnectAll();
	m_ownedOutput.reset();
}

void EvaluateLinearShapeModel::configure(const Properties* properties)
{
	int mode = 0;
	if (properties && properties->param(scalingMode.name(), mode) && mode != NoScaling && mode != MaxDisplacement)
	{
		Log::error(kEvaluateLinearShapeModelCategory, "Unknown scaling mode: " + std::to_string(mode));
		// The base class gets a copy without the bad value, so the other parameters still take
		// effect.
		Properties rest(*properties);
		rest.removeParam(scalingMode.name());
		Algorithm::configure(&rest);
		return;
	}
	Algorithm::configure(properties);
}

void EvaluateLinearShapeModel::reset()
{
	coefficients.setValue({});
	currentDeformation = AnatomicalStructureDeformation(ScaledIso3(std::nullopt));
}

OwningDataList EvaluateLinearShapeModel::takeOutput()
{
	OwningDataList list;
	// The copy is moved out, so a second call returns an empty list. m_output still points to it,
	// and later runs go on writing into it.
	if (m_ownedOutput)
		list.add(std::move(m_ownedOutput));
	return list;
}

void EvaluateLinearShapeModel::compute()
{
	if (!m_model)
	{
		Log::error(kEvaluateLinearShapeModelCategory, "No shape model");
		setStatus(Error);
		return;
	}
	const int focus = m_model->focus();
	if (focus < 0 || focus >= m_model->numAnatomicalStructures())
	{
		// Said with what there is to focus: the structures whose modes there are to sum.
		std::string candidates;
		for (const std::string& identifier : structuresWithModes(*m_model))
			candidates += (candidates.empty() ? "'" : ", '") + identifier + "'";
		Log::error(kEvaluateLinearShapeModelCategory, "No focused anatomical structure; " +
			(candidates.empty() ? std::string("no structure of the model holds modes") : "focus one of the structures that hold modes: " + candidates));
		setStatus(Error);
		return;
	}
	AnatomicalStructure& focused = *m_model->anatomicalStructure(focus);
	// May be null, when the output is gone or has no structure of this identifier; the sum is then
	// still formed and signalled, but nothing is written.
	AnatomicalStructure* target = m_output ? m_output->anatomicalStructureByIdentifier(focused.identifier()) : nullptr;
	const std::vector<double> c = coefficients;
	auto& modes = focused.deformations();

	for (std::size_t i = 0; i < c.size(); ++i)
		if (!modes.has(kShapeModelModePrefix + std::to_string(i)))
		{
			Log::error(kEvaluateLinearShapeModelCategory, "Not enough PCA coefficients");
			break;
		}

	// Zeroing keeps the linear part and the allocated vectors. Without it each run would add to
	// the sum of the last one.
	for (auto& [key, part] : currentDeformation.meshDeformations)
		if (part.displacements)
			std::fill(part.displacements->begin(), part.displacements->end(), Eigen::Vector3d::Zero());

	// Coefficient i belongs to key "pca_" + i, so modes beyond the last coefficient count as zero.
	for (std::size_t i = 0; i < c.size(); ++i)
	{
		const std::string modeKey = kShapeModelModePrefix + std::to_string(i);
		if (!modes.has(modeKey))
		{
			Log::error(kEvaluateLinearShapeModelCategory, "Not enough PCA coefficients");
			break;
		}
		auto& entry = modes[modeKey];
		for (const auto& [meshKey, mode] : entry.value().meshDeformations)
		{
			if (!mode.displacements || !focused.meshes().has(meshKey))
				continue;
			const Mesh* mesh = focused.meshes()[meshKey].value().get();
			if (!mesh)
				continue;
			const std::size_t v = static_cast<std::size_t>(mesh->numberOfVertices());
			const std::vector<Eigen::Vector3d>& displacements = *mode.displacements;
			// A mode of another length would leave vertices without their share of it, or push
			// vectors past the mesh's vertices into the output.
			if (displacements.size() != v)
			{
				Log::warning(kEvaluateLinearShapeModelCategory, "Skipping mode " + std::to_string(i) + " of mesh " + meshKey + ": " + std::to_string(displacements.size()) +
										   " displacements for " + std::to_string(v) + " vertices");
				continue;
			}

			double norm = 1.0;
			if (scalingMode == MaxDisplacement)
			{
				const std::string attribute = kShapeModelNormaliserPrefix + meshKey;
				if (!entry.attributes().param(attribute, norm))
				{
					norm = 1.0;
					// Starting from 1 keeps short modes from being amplified. The result is stored
					// on the entry, and later runs use it without measuring again.
					for (const Eigen::Vector3d& d : displacements)
						norm = std::max(norm, d.norm());
					entry.modify([&](Properties& attributes) { attributes.setParam(attribute, norm); });
				}
			}

			auto& part = currentDeformation.meshDeformations.try_emplace(meshKey, ScaledIso3(std::nullopt), std::nullopt).first->second;
			if (!part.displacements)
				part.displacements.emplace(v, Eigen::Vector3d::Zero());
			else if (part.displacements->size() != v)
			{
				// The mesh has another vertex count than in an earlier run. This can only happen
				// at the mesh's first contribution in a run, so no part of the current sum is
				// lost.
				Log::warning(kEvaluateLinearShapeModelCategory, "Resizing displacements");
				part.displacements->assign(v, Eigen::Vector3d::Zero());
			}

			// With a longest displacement of 4 and a coefficient of 2, f is 0.5 and the farthest
			// vertex moves by 2. With a longest displacement of 0.5 the norm stays 1, f is 2 and
			// it moves by 1.
			const double f = (1.0 / norm) * c[i];
			std::vector<Eigen::Vector3d>& sum = *part.displacements;
			for (std::size_t k = 0; k < v; ++k)
				sum[k] += f * displacements[k];
		}
	}

	setStatus(Success);
	signalComputed.emitSignal();
	if (target)
	{
		// The deformation starts from the model's structure and not from what the output holds, so
		// repeated runs do not pile up.
		applyDeformation(focused, currentDeformation, *target, true);
		m_output->signalChanged.emitSignal();
	}
}

}
