// The label table of a label map: a name and an RGBA colour per label value. Label maps are
// image sets of modality LabelMap whose images hold one unsigned 8-bit channel; a value without
// an entry has no name. Iteration is in ascending value order.
#pragma once

#include "host/core/DataComponent.h"

#include <Eigen/Core>

#include <map>
#include <string>

namespace Talvenor {

class LabelDataComponent : public DataComponent<LabelDataComponent>
{
public:
	struct LabelConfig
	{
		std::string name;
		Eigen::Vector4d color = Eigen::Vector4d(1.0, 1.0, 1.0, 1.0);  // RGBA in [0, 1]

		bool operator==(const LabelConfig& other) const { return name == other.name && color == other.color; }
	};

	using Map = std::map<int, LabelConfig>;

	std::string id() const override { return "LabelDataComponent"; }

	// Adds or replaces the entry of value v.
	void setLabelConfig(int v, const LabelConfig& config);
	bool removeLabelConfig(int v);
	// The entry of value v, or null.
	const LabelConfig* labelConfig(int v) const;
	bool hasLabel(int v) const { return m_labels.count(v) != 0; }
	const Map& labelConfigs() const { return m_labels; }
	int size() const { return static_cast<int>(m_labels.size()); }
	bool empty() const { return m_labels.empty(); }
	void clear() { m_labels.clear(); }

	Map::const_iterator begin() const { return m_labels.begin(); }
	Map::const_iterator end() const { return m_labels.end(); }

	// The entry a label value of 0..255 gets when nobody named it: "Background" with a
	// transparent black for 0, otherwise "Label <v>" with a colour that differs from its
	// neighbours'. Values outside 0..255 are taken modulo 256.
	static LabelConfig defaultLabelConfig(int v);

	// One sub-block "Label" per entry with "value", "name" and "color". Reading replaces the
	// table; blocks without a value are skipped.
	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	bool operator==(const LabelDataComponent& other) const { return m_labels == other.m_labels; }

private:
	Map m_labels;
};

}
