// Base of every object the host's data model holds: a name, a pose matrix, data components.
//
// The stored matrix() is read according to matrixConvention(): with DataToWorld (the default) it
// maps data coordinates to world coordinates. Every setter of the pose ends in setMatrix(), which
// emits signalMatrixToWorldChanged with this object; a subclass that overrides setMatrix() may
// call Data::setMatrix() qualified to store the matrix. Matrices with non-finite entries or
// without an inverse are refused (logged, level 4, category "Core.Data").
//
// Data is not a Configurable: classes that are both a Configurable and a Data (collections)
// would otherwise hold two parameter lists. Its configure()/configuration() have the same
// signatures as Configurable's, so one override in such a class serves both bases.
#pragma once

#include "host/core/AlignedBox.h"
#include "host/core/Signal.h"

#include <Eigen/Core>
#include <memory>
#include <string>

namespace Talvenor {

class DataComponentList;
class Properties;

class Data
{
public:
	// Prefixed, so that the names do not hide the classes Mesh, PointCloud or Graph inside
	// classes derived from Data.
	enum Kind : int
	{
		KindUnknown = 0,  // also "any kind" in filters
		KindImage = 1,    // image set of 2-D images
		KindVolume = 2,   // image set of 3-D images
		KindMesh = 8,
		KindPointCloud = 9,
		KindGraph = 10,
		KindTree = 11,
		KindGroup = 12
	};

	enum Modality : int
	{
		NoModality = 0,  // also "any modality" in filters
		Xray = 1,
		Ultrasound = 2,
		CT = 3,
		MRI = 4,
		LabelMap = 8
	};

	enum MatrixConvention : int
	{
		WorldToData = 0,  // matrix() maps world to data coordinates
		DataToWorld = 1   // matrix() maps data to world coordinates
	};

	Data();
	// Copies name, modality, matrix and (deeply) the components; signals start unconnected.
	Data(const Data& other);
	Data& operator=(const Data& other);
	virtual ~Data();

	const std::string& name() const { return m_name; }
	void setName(std::string name) { m_name = std::move(name); }

	virtual int kind() const = 0;
	virtual int modality() const { return m_modality; }
	// The modality in words, for messages: "X-ray", "label map"; "none" for 0, the number for
	// one without a name.
	static std::string modalityName(int modality);
	void setModality(int modality) { m_modality = modality; }
	// Whether the kind is one of the image-set kinds.
	static bool isImageKind(int kind) { return kind == KindImage || kind == KindVolume; }

	virtual int matrixConvention() const { return DataToWorld; }

	virtual Eigen::Matrix4d matrix() const;
	virtual void setMatrix(const Eigen::Matrix4d& matrix);

	// The pose as a data-to-world matrix, whatever the convention. Not virtual, so that a class
	// deriving from Data and another base with its own matrixToWorld() may define either freely.
	Eigen::Matrix4d matrixToWorld() const;
	void setMatrixToWorld(const Eigen::Matrix4d& matrix);
	Eigen::Matrix4d matrixFromWorld() const;
	void setMatrixFromWorld(const Eigen::Matrix4d& matrix);

	virtual bool isAnnotationType() const { return false; }

	// Bounding box in world coordinates; empty by default.
	virtual Geometry::AlignedBox bounds() const { return {}; }

	virtual std::string describe() const { return {}; }

	// Object-level settings; the defaults write and read nothing.
	virtual void configure(const Properties* properties);
	virtual void configuration(Properties* properties) const;

	DataComponentList& components() { return *m_components; }
	const DataComponentList& components() const { return *m_components; }

	// Emitted by setMatrix() (and so by every pose setter) with this object.
	Signal<const Data*> signalMatrixToWorldChanged;
	// Emitted at the start of the destructor; the derived parts are already gone.
	Signal<const Data*> signalDataDeleted;

private:
	std::string m_name;
	int m_modality = NoModality;
	Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
	std::unique_ptr<DataComponentList> m_components;
};

}
