// Deformation of a whole collection: one similarity shared by every structure, applied after a
// structure deformation per identifier. A structure with an entry D moves by linearPart * D, one
// without an entry by linearPart alone. A plain value; the operations keep no state, except the
// process-wide flag that lets the warning about repeated identifiers appear once.
#pragma once

#include "model/AnatomicalStructureDeformation.h"
#include "model/ScaledIso3.h"
#include "model/SimilarityFitting.h"

#include <map>
#include <string>
#include <vector>

namespace Talvenor {

class AnatomicalStructure;
class AnatomicalStructureCollection;

class ASCDeformation
{
public:
	// One pairing of a source structure with a target structure by identifier.
	struct ASCorrespondence
	{
		int sourceIndex = -1;
		// -1 when the target has no structure of that identifier.
		int targetIndex = -1;
		// False for the pairs of an identifier that several structures of both collections carry.
		bool unique = true;
	};

	explicit ASCDeformation(const ScaledIso3& linearPart);
	// The deformation taking each structure of the second collection onto its namesake in the
	// first: structures paired one-to-one by identifier get AnatomicalStructureDeformation::create,
	// or, where their content has no points to pair (images, planes), the similarity that carries
	// the second's frame onto the first's, as a linear entry about the content's centre;
	// structures of repeated identifiers are left out (with a warning once per process), and with
	// contributingOnly so are second-collection structures whose "_contributesToRegistration" is
	// false. The common linear part is then factored out, sampled on the second collection.
	ASCDeformation(const AnatomicalStructureCollection& first, const AnatomicalStructureCollection& second, bool rigid, bool contributingOnly);

	// Pairs source and target structures by identifier, in source order: an identifier the target
	// carries once pairs every source structure of it with that target structure (unique); one
	// that both carry equally often pairs them k-th with k-th (not unique), at the position of its
	// first source structure; one the target lacks gives (index, -1, unique) pairs when
	// includeMissing is set. Other identifiers give no pair.
	static std::vector<ASCorrespondence> getCorrespondingStructures(const AnatomicalStructureCollection& source, const AnatomicalStructureCollection& target, bool includeMissing);

	void setLinearPartIdentity();
	// Cleans every entry, then drops the linear entries within the tolerance of the identity
	// (||M - I||^2 <= tol^2 * min(4, ||M||^2)). linearPart stays.
	void clean(double tolerance);
	// Moves the scale of linearPart into every entry, so that linearPart * D is unchanged.
	void moveScaleToChildren();
	// Whether every entry is linear and closer than the tolerance to the identity; linearPart is
	// not examined.
	bool isEqualToLinearPart(double tolerance) const;
	// What each structure's own registration left open of its turn, by identifier, with axes in the
	// coordinates the structure is taken to (where linearPart * D puts it). A structure that is
	// not listed determines its turn.
	using OpenTurns = std::map<std::string, AnatomyPluginUtils::OpenRotation>;

	// Moves the linear part common to the entries into linearPart: fitted to points sampled on the
	// reference collection when it yields three or more, else the average of the entries' linear
	// parts. What the sample points leave open of the fit's rotation (the turn about the line they
	// lie on, or all of it when they coincide), and the rotation of the average, come from the
	// entries' own linear parts, and so does the scale where the points coincide (the geometric
	// mean of the entries' scales, as the average takes it). Of the turns left open, the one
	// closest to all the rotations each entry allows is taken (the quaternion mean; about an open
	// axis, the circular mean of their turns about it). An entry whose turn is open (`openTurns`)
	// allows every turn about its open axis and says nothing about a turn about that axis; one
	// open entirely says nothing. Where the entries leave the turn undecided too, the smallest of
	// the best turns is taken and, when entries with open turns could have decided it, their
	// identifiers are added to `undecidedBy`. The identifiers of the entries whose open turn took
	// their say on a turn so left open, decided or not, are added to `openBy`. Where the turn about
	// the line of sample points is left undecided and every turn about it leaves the linear part
	// turned as far (a line reversed end for end, whose structures' own turns favour none), the one
	// kept is arbitrary, and the identifiers of the structures on the line are added to
	// `arbitraryBy`. Entries left linear and within 1e-4 of the identity are dropped. Without
	// entries nothing changes.
	void factorOutCommonLinearPart(bool keepLinearPart, bool rigid, const AnatomicalStructureCollection* reference, const OpenTurns* openTurns = nullptr,
		std::vector<std::string>* undecidedBy = nullptr, std::vector<std::string>* openBy = nullptr, std::vector<std::string>* arbitraryBy = nullptr);

	ScaledIso3 linearPart;
	std::map<std::string, AnatomicalStructureDeformation> structureDeformations;
};

// The structure at a valid index, or null: collections decide themselves what other indexes do.
const AnatomicalStructure* structureAt(const AnatomicalStructureCollection& collection, int index);
AnatomicalStructure* structureAt(AnatomicalStructureCollection& collection, int index);

}
