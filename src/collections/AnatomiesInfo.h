// Process-wide table of standard anatomies: for each anatomy identifier (an anatomical key text
// such as "Talvenor.Liver", a lower-case name such as "stomach", or a vertebra name such as "L1")
// a display name and a display colour. The default style sheet of a collection's display options
// colours meshes from it; other plug-ins may read it or add rows.
//
// The shared table is created with the 83 standard rows on the first call of instance(), from any
// thread, and lives until the process ends. Reading it from several threads is safe while nobody
// adds rows.
#pragma once

#include <Eigen/Core>
#include <map>
#include <string>

namespace Talvenor {

class AnatomiesInfo
{
public:
	struct AnatomyEntry
	{
		std::string identifier;   // equal to the row's key in the table
		std::string displayName;  // the name shown to users
		int number = 0;           // 5 in the liver row; read by no component
		Eigen::Vector4f color = Eigen::Vector4f::Zero();  // red, green, blue, alpha in 0..1
		double value = 0.5;
		bool flag = false;
	};

	// The shared table, created on first use and never freed.
	static AnatomiesInfo& instance();

	// A table holding the standard rows.
	AnatomiesInfo();

	// Adds the standard rows; rows with the same identifiers are overwritten, other rows stay.
	void setupStandardAnatomies();

	// Inserts a copy of the entry under its identifier, or assigns all fields of the existing row.
	void addAnatomy(const AnatomyEntry& entry);

	// The rows by identifier, in ascending byte order.
	const std::map<std::string, AnatomyEntry>& anatomies() const { return m_anatomies; }

private:
	std::map<std::string, AnatomyEntry> m_anatomies;
};

}
