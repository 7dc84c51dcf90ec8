// The slice of a slice view: which kind of data it shows (the slice flag: true for slices through
// 3-D data, false for 2-D data) and the images drawn under its objects, each with the display
// options it is drawn with, in drawing order. The slice refers to the images, it owns nothing.
#pragma once

#include <utility>
#include <vector>

namespace Talvenor {

class Data;
class DisplayOptions2d;

class GlSlice
{
public:
	using DataList = std::vector<std::pair<Data*, DisplayOptions2d*>>;

	bool isSliceOf3dData() const { return m_sliceOf3dData; }
	void setSliceOf3dData(bool value) { m_sliceOf3dData = value; }

	DataList data() const { return m_data; }
	// Replaces the list; counted, so that callers can see whether it was set.
	void setData(DataList data);
	int dataChanges() const { return m_dataChanges; }

private:
	bool m_sliceOf3dData = true;
	DataList m_data;
	int m_dataChanges = 0;
};

}
