// Base of algorithms that read or write files. The location is the parameter "location" (the
// first parameter registered, so it leads the configuration).
//
// Host-wide IO settings live in one block, globalSettings(): a sub-block named after an
// algorithm's factory id holds the values applied to every algorithm created under that id
// (configureFromGlobalSettings()); the sub-block "ZipArchive" holds the read limits of zip
// archives (host/io/README.md).
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Filesystem.h"
#include "host/core/Parameter.h"

#include <functional>
#include <string>
#include <vector>

namespace Talvenor {

class Properties;

class IoAlgorithm : public Algorithm
{
public:
	enum IoMode : int
	{
		Read = 0,
		Write = 1
	};

	// Kinds of location an algorithm accepts (bits of supportedLocations()).
	enum LocationKind : int
	{
		FileLocation = 1,
		DirectoryLocation = 2
	};

	explicit IoAlgorithm(IoMode mode, int supportedLocations = FileLocation);
	~IoAlgorithm() override;

	virtual IoMode ioMode() const { return m_mode; }
	// Extensions without the dot, as matched by canLoad(); none by default.
	virtual std::vector<std::string> supportedFileExtensions() const;
	virtual std::string suggestedSaveFileName() const;
	// Whether a reading algorithm would attempt the file: by default when its extension is one of
	// supportedFileExtensions(), compared without regard to case.
	virtual bool canLoad(const Filesystem::Path& path) const;
	// Ends a run as failed: status Error and the message logged (level 4, "Core.IoAlgorithm").
	virtual void fail(const std::string& message);
	virtual int supportedLocations() const { return m_supportedLocations; }
	virtual void setLocation(const std::string& location) { m_location.setValue(location); }
	virtual std::string location() const { return m_location.value(); }

	// Configures the algorithm with the sub-block of globalSettings() named after its factory
	// id; nothing when there is none.
	void configureFromGlobalSettings();

	static Properties globalSettings();
	static void setGlobalSettings(const Properties& settings);

protected:
	// Reads or writes by the mode. Running out of memory ends the run as failed, naming the
	// location, after `discardOutput` has dropped what a read had made so far.
	void readOrWrite(const std::function<void(const Filesystem::Path&)>& read, const std::function<void(const Filesystem::Path&)>& write,
		const std::function<void()>& discardOutput);

	Parameter<std::string> m_location;

private:
	IoMode m_mode;
	int m_supportedLocations;
};

}
