/*
 * Keeps a table from label value to name and colour and copies it to and from property blocks.
 * Generated default entries are only returned, never stored, and a lookup does not fall back on
 * them.
 */
#include "host/image/LabelDataComponent.h"

#include "host/core/Properties.h"

#include <cmath>

namespace Talvenor {

void LabelDataComponent::setLabelConfig(int v, const LabelConfig& config)
{
	m_labels[v] = config;
}

bool LabelDataComponent::removeLabelConfig(int v)
{
	return m_labels.erase(v) != 0;
}

const LabelDataComponent::LabelConfig* LabelDataComponent::labelConfig(int v) const
{
	auto it = m_labels.find(v);
	// Points into the map: it outlives changes to other labels but not the removal of this one,
	// clear() or configure().
	return it == m_labels.end() ? nullptr : &it->second;
}

LabelDataComponent::LabelConfig LabelDataComponent::defaultLabelConfig(int v)
{
	// The remainder of a negative number is negative in C++, hence the second step: -1 becomes
	// 255, and 256 becomes 0.
	const int value = ((v % 256) + 256) % 256;
	LabelConfig config;
	if (value == 0)
	{
		config.name = "Background";
		config.color = Eigen::Vector4d(0.0, 0.0, 0.0, 0.0);
		return config;
	}
	config.name = "Label " + std::to_string(value);
	// Hues stepped by the golden angle keep neighbouring values apart.
	const double hue = std::fmod(value * 137.50776405, 360.0) / 60.0;
	// Hue counts sixths of the colour circle. Value 1 gives 2.29, so x is 0.29 and the third case
	// yields (0, 1, 0.29), muted below to about (0.15, 1, 0.40).
	const double x = 1.0 - std::abs(std::fmod(hue, 2.0) - 1.0);
	Eigen::Vector3d rgb;
	switch (static_cast<int>(hue))
	{
	case 0: rgb = {1.0, x, 0.0}; break;
	case 1: rgb = {x, 1.0, 0.0}; break;
	case 2: rgb = {0.0, 1.0, x}; break;
	case 3: rgb = {0.0, x, 1.0}; break;
	case 4: rgb = {x, 0.0, 1.0}; break;
	default: rgb = {1.0, 0.0, x}; break;
	}
	// Slightly muted, so that the colours stay readable over grey-value images.
	rgb = 0.15 + 0.85 * rgb.array();
	config.color = Eigen::Vector4d(rgb.x(), rgb.y(), rgb.z(), 1.0);
	return config;
}

void LabelDataComponent::configure(const Properties* properties)
{
	// Null keeps the current table, whereas a block without labels empties it.
	if (!properties)
		return;
	m_labels.clear();
	for (const Properties* block : properties->subPropertiesAll("Label"))
	{
		int value = 0;
		if (!block->param("value", value))
			continue;
		LabelConfig config;
		block->param("name", config.name);
		block->param("color", config.color);
		// If a value occurs twice, the block read last wins.
		m_labels[value] = config;
	}
}

void LabelDataComponent::configuration(Properties* properties) const
{
	if (!properties)
		return;
	for (const auto& [value, config] : m_labels)
	{
		Properties* block = properties->addSubProperties("Label");
		block->setParam("value", value);
		block->setParam("name", config.name);
		block->setParam("color", config.color);
	}
}

}
