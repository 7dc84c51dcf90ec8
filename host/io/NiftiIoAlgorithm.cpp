/*
 * Turns a NIfTI-1 file into a set of images sharing one descriptor and pose, and writes such a set
 * back. compute() hands a path to read() or write(), depending on the mode fixed at construction.
 * Reading checks the stored header itself, lets nifticlib interpret it, proves that the file holds
 * enough data, and only then allocates memory and fills one image per frame. Writing settles the
 * pixels first, resampled if the set is deformed, then builds the header and streams both into a
 * temporary that replaces the target. Both directions use the same plane order: channel slowest,
 * then frame.
 */
#include "host/io/NiftiIoAlgorithm.h"

#include "host/core/Data.h"
#include "host/core/DataComponentList.h"
#include "host/core/Log.h"
#include "host/core/ReplaceFile.h"
#include "host/core/String.h"
#include "host/image/LabelDataComponent.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include <nifti1_io.h>
#include <zlib.h>

#include <Eigen/LU>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace Talvenor {

namespace {

// A NIfTI file keeps no label names: every value present gets the default name and colour, so
// that the label map can be converted and shown like one made here.
void nameLabels(SharedImageSet& set)
{
	// Only the first image is tested, which is enough because read() gives all images of a set one
	// descriptor. The unsigned byte type also keeps every voxel value a valid index into the 256
	// flags below.
	if (set.empty() || set.get(0)->descriptor().pixelType != PixelUByte || set.get(0)->descriptor().channels != 1)
		return;
	bool present[256] = {};
	for (const auto& image : set.images())
	{
		const auto memory = image->sharedMem();
		const auto* voxels = static_cast<const unsigned char*>(memory->data());
		for (std::int64_t i = 0; i < memory->descriptor().numberOfPixels(); ++i)
			present[voxels[i]] = true;
	}
	auto& table = set.components().getOrCreate<LabelDataComponent>();
	// Value 0 gets an entry even when no voxel has it. Voxels with the values 2 and 5 alone give a
	// table of 0, 2 and 5.
	for (int v = 0; v < 256; ++v)
		if (present[v] || v == 0)
			table.setLabelConfig(v, LabelDataComponent::defaultLabelConfig(v));
}

// Also serves as the byte order test in checkStoredHeader(): a header whose first field is not 348
// is swapped and tested once more.
constexpr int kHeaderSize = 348;
constexpr int kVoxelOffset = 352;  // header plus the four bytes saying "no extensions"
// The header keeps its sizes in 16-bit signed fields, so 32767 is the largest that write() can
// cast without loss.
constexpr int kMaxDim = std::numeric_limits<short>::max();

struct TypeMapping
{
	PixelType pixelType;
	int datatype;
};

// Looked up in both directions, so each pixel type and each data type may appear only once; a
// duplicate would make the first entry win. Types that fit no single row are handled in the two
// functions below.
constexpr TypeMapping kTypes[] = {
	{PixelByte, NIFTI_TYPE_INT8},
	{PixelUByte, NIFTI_TYPE_UINT8},
	{PixelShort, NIFTI_TYPE_INT16},
	{PixelUShort, NIFTI_TYPE_UINT16},
	{PixelInt, NIFTI_TYPE_INT32},
	{PixelUInt, NIFTI_TYPE_UINT32},
	{PixelFloat, NIFTI_TYPE_FLOAT32},
	{PixelDouble, NIFTI_TYPE_FLOAT64},
};

std::optional<int> datatypeOf(PixelType type)
{
	// Half float has no row of its own, and the reverse lookup of FLOAT32 gives PixelFloat, so the
	// half-float type does not survive a round trip.
	if (type == PixelHalfFloat)
		return NIFTI_TYPE_FLOAT32;
	for (const TypeMapping& mapping : kTypes)
		if (mapping.pixelType == type)
			return mapping.datatype;
	return std::nullopt;
}

// Pixel type and channels per voxel of a NIfTI data type.
std::optional<std::pair<PixelType, int>> pixelTypeOf(int datatype)
{
	// The packed colour types are one element to NIfTI but several channels here. read()
	// multiplies this count by the fifth dimension, so RGB24 with a fifth dimension of 2 becomes 6
	// channels.
	if (datatype == NIFTI_TYPE_RGB24)
		return std::make_pair(PixelUByte, 3);
	if (datatype == NIFTI_TYPE_RGBA32)
		return std::make_pair(PixelUByte, 4);
	for (const TypeMapping& mapping : kTypes)
		if (mapping.datatype == datatype)
			return std::make_pair(mapping.pixelType, 1);
	return std::nullopt;
}

bool hasNiftiName(const std::string& name)
{
	const std::string lower = String::toLowerCopy(name);
	// The strict size comparison refuses a string that is nothing but the suffix, and keeps the
	// subtraction from wrapping around for shorter ones.
	const auto endsWith = [&lower](std::string_view suffix) {
		return lower.size() > suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
	};
	return endsWith(".nii") || endsWith(".nii.gz");
}

// Called after hasNiftiName() has accepted the path, so ".gz" here can only be the end of
// ".nii.gz".
bool isCompressedName(const std::string& name)
{
	const std::string lower = String::toLowerCopy(name);
	return lower.size() > 3 && lower.compare(lower.size() - 3, 3, ".gz") == 0;
}

// The file name without ".nii" or ".nii.gz".
std::string baseName(const Filesystem::Path& path)
{
	std::string name = path.filename();
	// The lower-case copy is only for comparing; the result is cut from the name as it is spelled,
	// so "Scan.NII.GZ" gives "Scan" (11 characters less 7).
	const std::string lower = String::toLowerCopy(name);
	for (std::string_view suffix : {".nii.gz", ".nii"})
		if (lower.size() > suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)
			return name.substr(0, name.size() - suffix.size());
	return path.fullBaseName();
}

Eigen::Matrix4d toEigen(const mat44& m)
{
	Eigen::Matrix4d out;
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
			out(r, c) = m.m[r][c];
	return out;
}

// Narrows to float. The caller must have checked that the entries are finite and within float
// range, as write() does before it calls this.
mat44 toMat44(const Eigen::Matrix4d& m)
{
	mat44 out;
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
			out.m[r][c] = static_cast<float>(m(r, c));
	return out;
}

// nifti_image_free releases the struct together with what it owns, so every early return in read()
// frees the header through the smart pointer.
struct NiftiImageDeleter
{
	void operator()(nifti_image* image) const { nifti_image_free(image); }
};
using NiftiImagePtr = std::unique_ptr<nifti_image, NiftiImageDeleter>;

// nifticlib reports through stderr at its debug level; the messages here go to the host log.
void quietLibrary()
{
	// These are settings of the whole library, not of one image, so read() and write() set them
	// each time before they rely on it. The second lets nifticlib accept upper-case extensions, in
	// line with hasNiftiName().
	nifti_set_debug_level(0);
	nifti_set_allow_upper_fext(1);
}

// Reads plain and gzip files through one interface. Offsets and sizes count uncompressed bytes in
// both cases, so callers can use the header's numbers directly. Check isOpen() before calling the
// other methods.
class ZnzReader
{
public:
	ZnzReader(const std::string& path, bool compressed) : m_file(znzopen(path.c_str(), "rb", compressed ? 1 : 0)) {}
	~ZnzReader()
	{
		if (!znz_isnull(m_file))
			Xznzclose(&m_file);
	}
	// A copy would close the same file a second time.
	ZnzReader(const ZnzReader&) = delete;
	ZnzReader& operator=(const ZnzReader&) = delete;

	bool isOpen() const { return !znz_isnull(m_file); }
	// znzseek answers differently for plain and compressed files; the position tells.
	bool seek(std::uint64_t offset)
	{
		znzseek(m_file, static_cast<znz_off_t>(offset), SEEK_SET);
		return znztell(m_file) == static_cast<znz_off_t>(offset);
	}
	// Exactly size bytes, or false.
	bool read(void* data, std::size_t size) { return size == 0 || znzread(data, 1, size, m_file) == size; }
	// Reads past size bytes through a small buffer; false when the file ends first.
	bool skip(std::uint64_t size)
	{
		// The buffer is at most 1 MiB: skipping 2.5 MiB takes reads of 1, 1 and 0.5 MiB. For size
		// 0 it is empty, but then the loop does not run. The bytes are really read, so a
		// compressed stream that is cut short or damaged shows up here.
		std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, std::uint64_t(1) << 20)));
		for (std::uint64_t left = size; left > 0;)
		{
			const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
			if (!read(buffer.data(), n))
				return false;
			left -= n;
		}
		return true;
	}

private:
	znzFile m_file;
};

// Writes the image into the temporary of a ReplaceFile: plain through its stream, or through
// zlib for a ".gz" name. A failure keeps the system's reason.
class ImageFileWriter
{
public:
	// After a successful construction exactly one of m_plain and m_compressed is set, and that
	// choice steers write() and close(). The plain stream still belongs to the ReplaceFile and is
	// not closed here.
	ImageFileWriter(ReplaceFile& file, bool compress)
	{
		if (!compress)
		{
			m_plain = file.stream();
			if (!m_plain)
				m_error = file.error();
			return;
		}
		// zlib closes the descriptor it was given; the temporary's own stays with the ReplaceFile.
		const int copy = ::dup(file.descriptor());
		// gzdopen leaves the descriptor open when it fails, so it has to be closed below. The
		// reason is taken from errno first, since closing could change it.
		m_compressed = copy >= 0 ? gzdopen(copy, "wb") : nullptr;
		if (!m_compressed)
		{
			m_error = std::strerror(errno);
			if (copy >= 0)
				::close(copy);
		}
	}
	~ImageFileWriter()
	{
		// Reached only when close() was not called, as after a failed write; the result is dropped
		// because the failure has already been reported.
		if (m_compressed)
			gzclose(m_compressed);
	}
	ImageFileWriter(const ImageFileWriter&) = delete;
	ImageFileWriter& operator=(const ImageFileWriter&) = delete;

	bool isOpen() const { return m_plain || m_compressed; }
	bool write(const void* data, std::size_t size)
	{
		const auto* bytes = static_cast<const unsigned char*>(data);
		// Goes on in pieces of at most 1 GiB, so 2.5 GiB takes three calls. A piece of that size
		// also fits the int that gzwrite returns, which the comparison below depends on.
		while (size > 0)
		{
			// zlib takes at most an unsigned int of bytes at a time.
			const std::size_t n = std::min<std::size_t>(size, std::size_t(1) << 30);
			// Cleared so that failed() cannot report the reason of some earlier, unrelated call.
			errno = 0;
			const bool ok = m_plain ? std::fwrite(bytes, 1, n, m_plain) == n : gzwrite(m_compressed, bytes, static_cast<unsigned>(n)) == static_cast<int>(n);
			if (!ok)
				return failed();
			bytes += n;
			size -= n;
		}
		return true;
	}
	// Ends the compressed stream; the plain stream is flushed by the ReplaceFile.
	bool close()
	{
		if (!m_compressed)
			return isOpen();
		errno = 0;
		// zlib writes its remaining data and the trailer here, so a full disk may show only now.
		// The member is set to null before the call, which keeps the destructor from closing the
		// stream again.
		const int result = gzclose(std::exchange(m_compressed, nullptr));
		// failed() returns false, so the expression is false with the message stored unless
		// gzclose succeeded.
		return result == Z_OK || failed();
	}
	const std::string& error() const { return m_error; }

private:
	bool failed()
	{
		// zlib can fail without a system error; errno is then still 0 and the general text is
		// used.
		m_error = errno != 0 ? std::strerror(errno) : "the file cannot be written";
		return false;
	}

	std::FILE* m_plain = nullptr;
	gzFile m_compressed = nullptr;
	std::string m_error;
};

// Checks the header as stored, before nifticlib reads it: the library quietly replaces some
// invalid values (a size of 0 or less beyond the first dimension becomes 1) and takes the
// file's name over its magic. Empty when the header is acceptable, else what is wrong.
std::string checkStoredHeader(const std::string& path)
{
	ZnzReader in(path, nifti_is_gzfile(path.c_str()) != 0);
	if (!in.isOpen())
		return "the file cannot be opened";
	// Filled with the raw bytes of the file, so its fields mean nothing until the byte order is
	// settled below.
	nifti_1_header header;
	if (!in.read(&header, sizeof(header)))
		return "the file is shorter than a NIfTI-1 header";
	if (header.sizeof_hdr != kHeaderSize)
	{
		// A file of the other byte order shows 348 (0x0000015C) as 0x5C010000. Swapping the whole
		// header must bring 348 back; if it does not, this is no NIfTI-1 header. All later checks
		// use the swapped values.
		swap_nifti_header(&header, 1);
		if (header.sizeof_hdr != kHeaderSize)
			return "not a NIfTI-1 header";
	}
	// Four bytes are compared, so the terminating zero counts too. The magic of a separate header
	// and image pair, "ni1", is refused here.
	if (std::memcmp(header.magic, "n+1", 4) != 0)
		return "not a single-file NIfTI-1 image";
	if (header.dim[0] < 1 || header.dim[0] > 7)
		return "bad number of dimensions " + std::to_string(header.dim[0]);
	// Stops at dim[0], because the sizes beyond it are unused and may be 0 in a valid file.
	for (int i = 1; i <= header.dim[0]; ++i)
		if (header.dim[i] < 1)
			return "dimension " + std::to_string(i) + " has the size " + std::to_string(header.dim[i]);
	// nifticlib would make a spacing that is not a positive number 1 in the qform.
	for (int i = 1; i <= std::min<int>(header.dim[0], 3); ++i)
		if (!std::isfinite(header.pixdim[i]) || header.pixdim[i] <= 0.0f)
			return "bad voxel spacing " + std::to_string(header.pixdim[i]) + " along axis " + std::to_string(i);
	// nifticlib reads a quaternion or offset that is not a number as 0, which would place the
	// image somewhere it never was; only the transform in use is looked at.
	const auto notFinite = [](std::initializer_list<std::pair<const char*, float>> fields) -> std::string {
		for (const auto& [name, value] : fields)
			if (!std::isfinite(value))
				return std::string("its voxel-to-world transform is not invertible: ") + name + " is " + std::to_string(value);
		return {};
	};
	// Follows the same precedence as read(): with the sform code set, the qform fields are not
	// looked at, so rubbish in them does not refuse the file.
	if (header.sform_code > 0)
		return notFinite({{"srow_x[0]", header.srow_x[0]}, {"srow_x[1]", header.srow_x[1]}, {"srow_x[2]", header.srow_x[2]},
			{"srow_x[3]", header.srow_x[3]}, {"srow_y[0]", header.srow_y[0]}, {"srow_y[1]", header.srow_y[1]}, {"srow_y[2]", header.srow_y[2]},
			{"srow_y[3]", header.srow_y[3]}, {"srow_z[0]", header.srow_z[0]}, {"srow_z[1]", header.srow_z[1]}, {"srow_z[2]", header.srow_z[2]},
			{"srow_z[3]", header.srow_z[3]}});
	if (header.qform_code > 0)
		return notFinite({{"quatern_b", header.quatern_b}, {"quatern_c", header.quatern_c}, {"quatern_d", header.quatern_d},
			{"qoffset_x", header.qoffset_x}, {"qoffset_y", header.qoffset_y}, {"qoffset_z", header.qoffset_z}});
	// With neither code set, nifticlib builds the placement from the spacing, which was checked
	// above.
	return {};
}

}

// The pointer alone decides the mode, so m_input is null exactly when reading and write() may use
// it without a test. The set is not owned.
NiftiIoAlgorithm::NiftiIoAlgorithm(const SharedImageSet* images)
	: IoAlgorithm(images ? Write : Read)
	, m_input(images)
{
}

NiftiIoAlgorithm::~NiftiIoAlgorithm() = default;

void NiftiIoAlgorithm::compute()
{
	// Drops the result of an earlier run first. As read() adds its set in its last step, a failed
	// read leaves nothing for takeOutput().
	if (ioMode() == Read)
		m_output = OwningDataList();
	readOrWrite([this](const Filesystem::Path& path) { read(path); }, [this](const Filesystem::Path& path) { write(path); },
		[this] { m_output = OwningDataList(); });
}

// The checks run from cheap to costly: name, stored header, library header, sizes, real length of
// the file. Only after them is memory for the voxels taken, so a header that claims too much
// cannot cause a large allocation.
void NiftiIoAlgorithm::read(const Filesystem::Path& path)
{
	const std::string cannot = "Cannot read the NIfTI file '" + path.string() + "': ";
	if (const std::string problem = path.notAFileReason(); !problem.empty())
		return fail(cannot + problem);
	if (!hasNiftiName(path.string()))
		return fail(cannot + "the name must end in .nii or .nii.gz");
	quietLibrary();
	if (const std::string problem = checkStoredHeader(path.string()); !problem.empty())
		return fail(cannot + problem);
	// The 0 asks for the header only; the voxels are read further down.
	NiftiImagePtr nim(nifti_image_read(path.string().c_str(), 0));
	if (!nim)
		return fail(cannot + "not a readable NIfTI-1 header");
	// Sizes beyond dim[0] mean nothing (writers leave 0 there), yet nifticlib copies them into
	// nt, nu, nv and nw.
	for (int i = nim->dim[0] + 1; i <= 7; ++i)
		nim->dim[i] = 1;
	// Carries the corrected dim[] into nx to nw and nvox. Without this a 3D file with dim[4] = 0
	// would keep nt = 0 and be refused below as having an empty dimension.
	if (nifti_update_dims_from_array(nim.get()) != 0)
		return fail(cannot + "inconsistent header");
	if (nim->nifti_type != NIFTI_FTYPE_NIFTI1_1)
		return fail(cannot + "not a single-file NIfTI-1 image");
	if (nim->nv > 1 || nim->nw > 1)
		return fail(cannot + "more than five dimensions");
	const auto type = pixelTypeOf(nim->datatype);
	if (!type)
		return fail(cannot + "unsupported data type " + std::to_string(nim->datatype));

	// Channels come from two places, the packed colours of a voxel and the fifth dimension. The
	// product cannot overflow an int, as nu is at most 32767 and packed at most 4.
	const int packed = type->second;
	const int frames = nim->nt;
	const int channels = nim->nu * packed;
	if (channels > kMaxDim)
		return fail(cannot + "too many channels");
	const std::uint64_t elementSize = pixelTypeElementSize(type->first);
	std::uint64_t bytes = elementSize;
	for (std::uint64_t factor : {std::uint64_t(nim->nx), std::uint64_t(nim->ny), std::uint64_t(nim->nz), std::uint64_t(frames), std::uint64_t(channels)})
	{
		if (factor == 0)
			return fail(cannot + "a dimension has the size 0");
		// Dividing the limit instead of multiplying first keeps the product from overflowing. For
		// 2048 x 2048 x 2048 voxels, 2-byte data reaches exactly 16 GiB and passes; with 4-byte
		// data the third factor finds 2^24 above 2^34 / 2^11 = 2^23 and is refused.
		if (bytes > maxBytes / factor)
			return fail(cannot + "the image is larger than the limit of " + std::to_string(maxBytes) + " bytes");
		bytes *= factor;
	}
	// The library's own size must agree with the product above. The offset test also ensures that
	// the casts of iname_offset to unsigned below start from a positive number.
	if (static_cast<std::uint64_t>(nim->nvox) * static_cast<std::uint64_t>(nim->nbyper) != bytes || nim->iname_offset < kVoxelOffset)
		return fail(cannot + "inconsistent header");
	if (!nifti_is_gzfile(path.string().c_str()))
	{
		std::error_code ec;
		const std::uint64_t fileSize = fs::file_size(path.native(), ec);
		// The offset is compared before it is subtracted, since the unsigned difference would
		// otherwise wrap around. A 64 x 64 x 32 image of 16-bit voxels at offset 352 needs 262144
		// + 352 = 262496 bytes.
		if (ec || fileSize < static_cast<std::uint64_t>(nim->iname_offset) || fileSize - static_cast<std::uint64_t>(nim->iname_offset) < bytes)
			return fail(cannot + "the file is shorter than its header says");
	}
	else
	{
		// A compressed file tells how much it holds only when it is read: it is read through once
		// before memory of the size its header claims is taken.
		ZnzReader probe(path.string(), true);
		if (!probe.isOpen() || !probe.seek(static_cast<std::uint64_t>(nim->iname_offset)) || !probe.skip(bytes))
			return fail(cannot + "the compressed image data is shorter than its header says or damaged");
	}

	ImageDescriptor descriptor(type->first, nim->nx, nim->ny, nim->nz, channels);
	// Factor from the file's unit to millimetres, applied to the spacing and to the transform
	// alike so that the two stay consistent. A spacing of 500 microns becomes 0.5. With an unknown
	// unit the numbers are kept and marked as non-metric.
	double unit = 1.0;
	bool metric = true;
	switch (XYZT_TO_SPACE(nim->xyz_units))
	{
	case NIFTI_UNITS_METER: unit = 1000.0; break;
	case NIFTI_UNITS_MM: break;
	case NIFTI_UNITS_MICRON: unit = 0.001; break;
	default: metric = false; break;
	}
	Eigen::Vector3d spacing(nim->dx, nim->dy, nim->dz);
	spacing = spacing.cwiseAbs() * unit;
	for (int axis = 0; axis < 3; ++axis)
		if (!std::isfinite(spacing[axis]) || spacing[axis] <= 0.0)
		{
			// An axis with a single voxel has no distance between voxels, so a missing spacing
			// there, as in a 2D file, is replaced by one unit. On a longer axis it is an error.
			if (descriptor.dimensions()[axis] > 1)
				return fail(cannot + "bad voxel spacing");
			spacing[axis] = unit;
		}
	descriptor.setSpacing(spacing, metric);
	// NIfTI has value = stored * slope + inter, the host value = stored / scale - shift. Slope 2
	// and inter -1024 give scale 0.5 and shift 1024, and a stored 100 means -824 either way. With
	// slope 0 the descriptor keeps its defaults.
	if (nim->scl_slope != 0.0f && std::isfinite(nim->scl_slope))
	{
		descriptor.scale = 1.0 / static_cast<double>(nim->scl_slope);
		descriptor.shift = std::isfinite(nim->scl_inter) ? -static_cast<double>(nim->scl_inter) : 0.0;
		if (!std::isfinite(descriptor.scale))
			return fail(cannot + "bad value scaling");
	}

	Eigen::Matrix4d voxelToWorld = toEigen(nim->sform_code > 0 ? nim->sto_xyz : nim->qto_xyz);
	// Only the upper three rows are scaled: they hold the axes and the translation, while the last
	// row must stay 0 0 0 1.
	voxelToWorld.topRows<3>() *= unit;
	// The file places voxel indices, the host centred image coordinates, so the image-to-pixel
	// step is put in front. write() undoes this with pixelToImageMatrix().
	const Eigen::Matrix4d matrixToWorld = voxelToWorld * descriptor.imageToPixelMatrix();
	if (!matrixToWorld.allFinite() || !voxelToWorld.allFinite() || std::abs(matrixToWorld.topLeftCorner<3, 3>().determinant()) == 0.0 ||
		!matrixToWorld.inverse().allFinite())
		return fail(cannot + "its voxel-to-world transform is not invertible");

	// All frames are allocated before any is filled, because the file stores channel by channel
	// and each pass over a channel visits every frame. An early return releases them.
	std::vector<std::unique_ptr<MemImage>> mems;
	for (int frame = 0; frame < frames; ++frame)
	{
		mems.push_back(MemImage::create(descriptor));
		if (!mems.back())
			return fail(cannot + "no memory for the image");
	}
	// The data is read here rather than by nifti_image_load, which accepts a compressed file that
	// ends early. Planes come in file order: channel slowest, then frame.
	ZnzReader in(path.string(), nifti_is_gzfile(path.string().c_str()) != 0);
	if (!in.isOpen() || !in.seek(static_cast<std::uint64_t>(nim->iname_offset)))
		return fail(cannot + "the image data cannot be read");
	// One-byte and packed colour types have a swap size below 2 and need no swapping; excluding
	// them also keeps the division by swapsize below away from zero.
	const bool swap = nim->byteorder != nifti_short_order() && nim->swapsize > 1;
	const std::uint64_t voxels = std::uint64_t(nim->nx) * std::uint64_t(nim->ny) * std::uint64_t(nim->nz);
	const std::uint64_t voxelBytes = elementSize * std::uint64_t(packed);
	// With a single fifth-dimension entry the file's layout is already that of memory, packed
	// colours included, so planes are read straight into the image and no buffer is needed.
	std::vector<unsigned char> plane(nim->nu > 1 ? voxels * voxelBytes : 0);
	for (int u = 0; u < nim->nu; ++u)
		for (int frame = 0; frame < frames; ++frame)
		{
			auto* target = static_cast<unsigned char*>(mems[static_cast<std::size_t>(frame)]->data());
			unsigned char* buffer = nim->nu > 1 ? plane.data() : target;
			if (!in.read(buffer, voxels * voxelBytes))
				return fail(cannot + "the image data is shorter than its header says or damaged");
			if (swap)
				nifti_swap_Nbytes(voxels * voxelBytes / std::uint64_t(nim->swapsize), nim->swapsize, buffer);
			// Interleaves one channel plane into the voxels. With 3 channels of 2 bytes, voxel 5
			// of channel 1 moves from byte 5 * 2 = 10 of the plane to byte (5 * 3 + 1) * 2 = 32 of
			// the image.
			if (nim->nu > 1)
				for (std::uint64_t v = 0; v < voxels; ++v)
					std::memcpy(target + (v * std::uint64_t(channels) + std::uint64_t(u) * std::uint64_t(packed)) * elementSize, buffer + v * voxelBytes, voxelBytes);
		}

	auto set = std::make_unique<SharedImageSet>();
	for (std::unique_ptr<MemImage>& mem : mems)
	{
		auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
		image->setMatrixToWorld(matrixToWorld);
		set->add(std::move(image));
	}
	set->setName(baseName(path));
	// Done after the images have been added, since nameLabels() goes through the voxels of the
	// set.
	if (nim->intent_code == NIFTI_INTENT_LABEL)
	{
		set->setModality(Data::LabelMap);
		nameLabels(*set);
	}
	m_output.add(std::move(set));
}

void NiftiIoAlgorithm::write(const Filesystem::Path& path)
{
	// Reset first and set again only after the commit, so a failed write leaves it empty.
	m_deformedWriting.reset();
	const std::string cannot = "Cannot write the NIfTI file '" + path.string() + "': ";
	if (path.empty() || path.isDirectory())
		return fail(cannot + "not a file location");
	if (!hasNiftiName(path.string()))
		return fail(cannot + "the name must end in .nii or .nii.gz");
	if (m_input->empty())
		return fail(cannot + "the image set is empty");
	// An image that only the GPU holds (a result of image math) is read back first.
	for (const auto& image : m_input->images())
		if (!image->sharedMem())
			return fail(cannot + "an image has no memory");
	const SharedImage& first = *m_input->images().front();
	ImageDescriptor descriptor = first.descriptor();
	Eigen::Matrix4d matrixToWorld = first.matrixToWorld();
	for (const auto& image : m_input->images())
	{
		// The comparison is exact, without a tolerance, because a single header has to describe
		// every image.
		if (!(image->descriptor() == descriptor) || image->matrixToWorld() != matrixToWorld)
			return fail(cannot + "the images of the set differ in size, type, spacing, value mapping or pose");
	}
	// What the file holds of each image: its memory, or for a deformed set what the set shows. A
	// label map keeps its lattice, carried with its labels; other images keep their grid.
	std::vector<std::shared_ptr<MemImage>> memories;
	std::optional<DeformedWriting> writing;
	for (const auto& image : m_input->images())
		memories.push_back(image->sharedMem());
	if (const std::optional<Resampling> resampling = resamplingOf(*m_input))
	{
		// Turns the byte limit into a voxel limit for the grid: 2-byte voxels allow 2^33 of them.
		// The lower bound of 1 avoids a division by zero. This limits one image; the whole set is
		// checked against maxBytes further down.
		const std::uint64_t voxelBytes = std::max<std::uint64_t>(1, descriptor.elementSize() * static_cast<std::uint64_t>(std::max(descriptor.channels, 1)));
		const std::optional<ImageDescriptorWorld> grid = deformedLatticeGrid(*m_input, 0, static_cast<std::int64_t>(maxBytes / voxelBytes), *resampling);
		if (!grid)
			return fail(cannot + "the image set's deformation cannot be applied to its images (its field cannot be read or is not finite, or the image it moves would be larger than the limit of " +
						std::to_string(maxBytes) + " bytes)");
		std::vector<std::shared_ptr<MemImage>> warped;
		bool moved = false;
		// The grid was made from image 0 but serves every image, which works because all share one
		// descriptor and pose. One image with moved voxels is enough for all warped versions to be
		// used, so the frames stay on the same grid.
		for (int i = 0; i < m_input->size(); ++i)
		{
			bool movedHere = false;
			warped.push_back(resampleDeformed(*m_input, i, *resampling, *grid, &movedHere));
			if (!warped.back())
				return fail(cannot + "the image set's deformation cannot be applied to its images (its field cannot be read, or memory for the warped images cannot be had)");
			moved = moved || movedHere;
		}
		// A field that moves no voxel leaves the images as they are.
		if (moved)
		{
			// Memory, descriptor and pose must change together, as the header below is built from
			// the last two and has to fit the data.
			memories = std::move(warped);
			descriptor = memories.front()->descriptor();
			matrixToWorld = grid->matrixToWorld();
		}
		writing = DeformedWriting{*resampling, moved};
	}
	const auto datatype = datatypeOf(descriptor.pixelType);
	if (!datatype || !descriptor.isValid())
		return fail(cannot + "unsupported image descriptor");
	const int frames = m_input->size();
	// Tested before the casts to short below, and after the resampling, since the carried grid may
	// be larger than the original one.
	for (int size : {descriptor.width, descriptor.height, descriptor.slices, descriptor.channels, frames})
		if (size > kMaxDim)
			return fail(cannot + "a dimension exceeds the NIfTI-1 limit of " + std::to_string(kMaxDim));
	const std::uint64_t frameBytes = static_cast<std::uint64_t>(descriptor.byteSize());
	// frames is at least 1, as an empty set was refused above, and dividing avoids an overflow of
	// the product.
	if (frameBytes > maxBytes / std::uint64_t(frames))
		return fail(cannot + "the image is larger than the limit of " + std::to_string(maxBytes) + " bytes");

	const Eigen::Matrix4d voxelToWorld = matrixToWorld * descriptor.pixelToImageMatrix();
	if (!voxelToWorld.allFinite() || voxelToWorld.topRows<3>().cwiseAbs().maxCoeff() > std::numeric_limits<float>::max())
		return fail(cannot + "the image's placement cannot be stored");

	nifti_1_header header;
	// Fields not set below stay 0. This matters for qform_code, where 0 means that no qform is
	// given.
	std::memset(&header, 0, sizeof(header));
	header.sizeof_hdr = kHeaderSize;
	// The channels sit in the fifth dimension, so more than one channel forces five dimensions
	// even for a single slice and frame: a 2D image with 3 channels gets the sizes w, h, 1, 1, 3.
	const int ndim = descriptor.channels > 1 ? 5 : frames > 1 ? 4 : descriptor.slices > 1 ? 3 : 2;
	const int sizes[7] = {descriptor.width, descriptor.height, descriptor.slices, frames, descriptor.channels, 1, 1};
	header.dim[0] = static_cast<short>(ndim);
	for (int i = 1; i <= 7; ++i)
	{
		header.dim[i] = static_cast<short>(sizes[i - 1]);
		header.pixdim[i] = 1.0f;
	}
	header.datatype = static_cast<short>(*datatype);
	int bytesPerVoxel = 0, swapSize = 0;
	nifti_datatype_sizes(*datatype, &bytesPerVoxel, &swapSize);
	header.bitpix = static_cast<short>(8 * bytesPerVoxel);
	for (int axis = 0; axis < 3; ++axis)
		header.pixdim[axis + 1] = static_cast<float>(descriptor.spacing[axis]);
	header.vox_offset = static_cast<float>(kVoxelOffset);
	header.scl_slope = static_cast<float>(1.0 / descriptor.scale);
	header.scl_inter = static_cast<float>(-descriptor.shift);
	header.xyzt_units = static_cast<char>(descriptor.isMetric ? NIFTI_UNITS_MM : NIFTI_UNITS_UNKNOWN);
	// The vector intent takes precedence, so only a one-channel label map gets the label intent by
	// which read() recognises it.
	if (descriptor.channels > 1)
		header.intent_code = NIFTI_INTENT_VECTOR;
	else if (m_input->modality() == Data::LabelMap)
		header.intent_code = NIFTI_INTENT_LABEL;

	const mat44 affine = toMat44(voxelToWorld);
	header.sform_code = NIFTI_XFORM_SCANNER_ANAT;
	for (int c = 0; c < 4; ++c)
	{
		header.srow_x[c] = affine.m[0][c];
		header.srow_y[c] = affine.m[1][c];
		header.srow_z[c] = affine.m[2][c];
	}
	float qb, qc, qd, qx, qy, qz, dx, dy, dz, qfac;
	// Splits the matrix into rotation, offset, spacing and handedness (qfac, -1 for a reflection).
	// The spacing it finds is not used; pixdim comes from the descriptor.
	nifti_mat44_to_quatern(affine, &qb, &qc, &qd, &qx, &qy, &qz, &dx, &dy, &dz, &qfac);
	// Whether a qform can express the placement is found by trying: the matrix is rebuilt from the
	// quaternion and the stored spacing, then compared with the wanted one. Shear or extra scaling
	// shows up as a difference.
	const Eigen::Matrix4d qform = toEigen(nifti_quatern_to_mat44(qb, qc, qd, qx, qy, qz, header.pixdim[1], header.pixdim[2], header.pixdim[3], qfac));
	// Grows with the largest entry because float precision is relative: an offset of 250 allows
	// 0.0025, while entries up to 1 allow 0.00001.
	const double tolerance = 1e-5 * std::max(1.0, voxelToWorld.topRows<3>().cwiseAbs().maxCoeff());
	header.pixdim[0] = qfac;
	if ((qform - voxelToWorld).topRows<3>().cwiseAbs().maxCoeff() <= tolerance)
	{
		header.qform_code = NIFTI_XFORM_SCANNER_ANAT;
		header.quatern_b = qb;
		header.quatern_c = qc;
		header.quatern_d = qd;
		header.qoffset_x = qx;
		header.qoffset_y = qy;
		header.qoffset_z = qz;
	}
	std::memcpy(header.magic, "n+1", 4);
	quietLibrary();
	if (!nifti_hdr_looks_good(&header))
		return fail(cannot + "the header cannot be made valid");

	// Nothing has touched the disk until here, so all refusals above leave an existing target as
	// it was.
	ReplaceFile replace(path.string());
	if (!replace.open())
		return fail(cannot + replace.error());
	ImageFileWriter out(replace, isCompressedName(path.string()));
	const char noExtensions[4] = {0, 0, 0, 0};
	// The chain stops at the first failure, whose reason the writer keeps. Header and extension
	// bytes add up to 348 + 4 = 352, the vox_offset stored above.
	bool written = out.isOpen() && out.write(&header, kHeaderSize) && out.write(noExtensions, sizeof(noExtensions));
	const std::uint64_t elementSize = descriptor.elementSize();
	const std::uint64_t voxels = static_cast<std::uint64_t>(descriptor.numberOfPixels());
	const std::uint64_t channels = static_cast<std::uint64_t>(descriptor.channels);
	std::vector<unsigned char> plane;
	// Must keep the same order as the loops in read(), channel outside and frame inside.
	for (std::uint64_t u = 0; written && u < channels; ++u)
		for (int frame = 0; written && frame < frames; ++frame)
		{
			const auto* data = static_cast<const unsigned char*>(memories[static_cast<std::size_t>(frame)]->data());
			if (channels == 1)
			{
				written = out.write(data, frameBytes);
				continue;
			}
			plane.resize(voxels * elementSize);
			// Gathers one channel out of the interleaved voxels, the reverse of the copy in
			// read(): with 3 channels of 2 bytes, voxel 5 of channel 1 goes from byte 32 to byte
			// 10.
			for (std::uint64_t v = 0; v < voxels; ++v)
				std::memcpy(plane.data() + v * elementSize, data + (v * channels + u) * elementSize, elementSize);
			written = out.write(plane.data(), plane.size());
		}
	// The writer has to be closed before the commit, since zlib still holds back compressed data
	// until then and the renamed file would be incomplete.
	if (!written || !out.close())
	{
		replace.fail(out.error());
		return fail(cannot + out.error());
	}
	if (!replace.commit())
		return fail(cannot + replace.error());
	m_deformedWriting = writing;
	if (m_deformedWriting && !m_deformedWriting->moved)
		Log::info("Core.IoAlgorithm", "Wrote '" + path.string() + "' with the images as they are: the image set's deformation field moves none of their voxels");
	else if (m_deformedWriting)
		Log::info("Core.IoAlgorithm", "Wrote '" + path.string() + "' with the images resampled through the image set's deformation field (" +
										  (m_deformedWriting->resampling == Resampling::Nearest ? "nearest voxel, as a label map, on its own lattice carried along with its labels"
																						: "trilinear, on their own lattice carried along with them") +
										  ")");
}

std::optional<Resampling> NiftiIoAlgorithm::resamplingOf(const SharedImageSet& set)
{
	if (!set.deformation())
		return std::nullopt;
	// Interpolating between the labels 2 and 4 could give 3, a different label, so label maps take
	// the nearest voxel instead.
	return set.modality() == Data::LabelMap ? Resampling::Nearest : Resampling::Trilinear;
}

std::vector<std::string> NiftiIoAlgorithm::notHeld(const SharedImageSet& set)
{
	std::vector<std::string> lost;
	int masked = 0;
	// Counts the images with a mask to choose the wording: a lone image, all of them, or for
	// instance "the masks of 2 of its 5 images".
	for (int i = 0; i < set.size(); ++i)
		masked += set.mask(i) ? 1 : 0;
	const std::string images = std::to_string(set.size());
	if (masked > 0)
		lost.push_back(set.size() == 1 ? std::string("the mask of its image")
					   : masked == set.size() ? "the masks of its " + images + " images"
											  : "the masks of " + std::to_string(masked) + " of its " + images + " images");
	if (set.modality() != Data::NoModality && set.modality() != Data::LabelMap)
		lost.push_back("its modality (" + Data::modalityName(set.modality()) + ")");
	for (const DataComponentBase* component : set.components().all())
	{
		if (const auto* labels = dynamic_cast<const LabelDataComponent*>(component))
		{
			// Reading names every value of a label map by default: a table of those names loses
			// nothing.
			const bool defaults = set.modality() == Data::LabelMap && std::all_of(labels->begin(), labels->end(), [](const auto& entry) {
				return entry.second == LabelDataComponent::defaultLabelConfig(entry.first);
			});
			// An empty table counts as default, since all_of holds for no entries. On a set that
			// is not a label map the table is reported whatever it contains, because reading would
			// not recreate it.
			if (!defaults)
				lost.push_back("the names and colours of its labels");
		}
		else if (component->id() == "DisplayOptions2d")
			lost.push_back("its display options (window and level)");
		else
			lost.push_back("its data component '" + component->id() + "'");
	}
	return lost;
}

OwningDataList NiftiIoAlgorithm::takeOutput()
{
	// Leaves an empty list behind, so a second call gives nothing.
	return std::exchange(m_output, OwningDataList());
}

std::vector<std::string> NiftiIoAlgorithm::supportedFileExtensions() const
{
	return {"nii", "nii.gz"};
}

std::string NiftiIoAlgorithm::suggestedSaveFileName() const
{
	if (ioMode() != Write || !m_input)
		return {};
	return Filesystem::makePortableFilename(m_input->name(), '_') + ".nii";
}

bool NiftiIoAlgorithm::canLoad(const Filesystem::Path& path) const
{
	// Judges by the name alone without opening the file; the content is checked in read().
	return ioMode() == Read && hasNiftiName(path.filename());
}

}
