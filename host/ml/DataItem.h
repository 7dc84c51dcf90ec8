// Data handed to and returned by machine-learning models: named elements of a few kinds.
#pragma once

#include <Eigen/Core>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Talvenor {

class SharedImageSet;

namespace ML {

class DataElement
{
public:
	virtual ~DataElement() = default;
};

// An element backed by an image set (shared with the caller).
class SISBasedElement : public DataElement
{
public:
	explicit SISBasedElement(std::shared_ptr<SharedImageSet> images)
		: m_images(std::move(images))
	{
	}
	const std::shared_ptr<SharedImageSet>& sis() const { return m_images; }

private:
	std::shared_ptr<SharedImageSet> m_images;
};

class ImageElement : public SISBasedElement
{
public:
	using SISBasedElement::SISBasedElement;
};

// Keypoints per batch entry, per list: batch × lists × points.
class KeypointSet : public DataElement
{
public:
	using Points = std::vector<Eigen::Vector3d>;
	explicit KeypointSet(std::vector<std::vector<Points>> keypoints)
		: m_keypoints(std::move(keypoints))
	{
	}
	const std::vector<std::vector<Points>>& keypoints() const { return m_keypoints; }

private:
	std::vector<std::vector<Points>> m_keypoints;
};

// Named elements; setting a name again replaces its element.
class DataItem
{
public:
	void set(const std::string& name, std::shared_ptr<DataElement> element) { m_elements[name] = std::move(element); }
	// The element of that name, or null.
	DataElement* get(const std::string& name) const
	{
		auto it = m_elements.find(name);
		return it == m_elements.end() ? nullptr : it->second.get();
	}
	bool has(const std::string& name) const { return m_elements.count(name) != 0; }
	const std::map<std::string, std::shared_ptr<DataElement>>& elements() const { return m_elements; }

private:
	std::map<std::string, std::shared_ptr<DataElement>> m_elements;
};

}
}
