// Base of data-file plug-ins: each stores the data objects of its types in a TalvenorFile and
// makes them again when the file is read. Plug-ins are registered with TalvenorFile::addPlugin,
// which takes ownership.
//
// Saving one object: the file asks the plug-ins, newest registration first, for saveType(); the
// first that answers a type id other than 0 stores the object with save() into a stream of its
// own (positions count from 0 at the object's first byte). Loading: the first plug-in, in the
// same order, whose loadInstance() makes an object for the stored type id fills it with load()
// from a seekable stream over exactly the bytes that save() wrote. A plug-in may read fewer bytes than it wrote: the file finds the next
// object by its own record length.
#pragma once

#include <iosfwd>
#include <vector>

namespace Talvenor {

class Data;
class Progress;
class Properties;

class TalvenorFilePlugin
{
public:
	virtual ~TalvenorFilePlugin();

	// A new, empty object for a type id this plug-in reads, owned by the caller; null for any
	// other id. `formatVersion` is the version of the file being read (TalvenorFile::formatVersion).
	virtual Data* loadInstance(unsigned int typeId, unsigned int formatVersion) = 0;
	// The type id under which this plug-in stores the object; 0 when it does not store it.
	virtual unsigned int saveType(const Data* data) = 0;
	// Fills `data` (made by loadInstance for `typeId`) from the stream; false when it cannot.
	virtual bool load(unsigned int typeId, Data* data, std::istream& stream, Progress* progress) = 0;
	// Writes `data` into the stream; false when it cannot.
	virtual bool save(Data* data, std::ostream& stream, Progress* progress) = 0;
	// Extra settings stored beside the object and handed back to loadCustomProperties(); the
	// default adds nothing.
	virtual void customPropertiesToSave(const Data* data, Properties* properties);
	// Called after the object was loaded and its data components were restored, with the block
	// customPropertiesToSave() filled; the default does nothing and returns true.
	virtual bool loadCustomProperties(Data* data, Properties* properties);
	// Called right after load(), before the data components are restored; the default does
	// nothing.
	virtual void applyFlipToEnsureConsistency(Data* data);
	// Bracket save() and load() of each object, after setBlockType() named its type id; the
	// defaults do nothing and return true (false fails the object).
	virtual bool beginBlockWrite(std::ostream& stream);
	virtual bool endBlockWrite(std::ostream& stream);
	virtual bool beginBlockRead(std::istream& stream);
	virtual bool endBlockRead(std::istream& stream);
	virtual void setBlockType(unsigned int typeId);
	// The type ids this plug-in reads, for listings (TalvenorFile::pluginTypeIds); none by
	// default.
	virtual std::vector<unsigned int> typeIds() const;
};

}
