// Registers a moving collection onto a fixed one: runs an editable sequence of steps on a working
// copy of the moving collection, derives from it the collection deformation relative to the
// moving collection, keeps the deformation kinds "registrationType" allows, and by
// "registrationMode" moves the moving collection in place (and warps its image set along the
// deformation), outputs a deformed copy, or outputs the working copy as the steps left it.
//
// Status 0 after a successful run; 1 after a failed or cancelled run, which hands out nothing,
// leaves the deformation empty and the moving collection and image set unchanged. A result that
// cannot be applied (a transform that is not finite or has no inverse) fails the run too; an
// in-place run that fails part way through its application is undone where copies exist (a
// moving image set was given) and otherwise left as far as it got. A collection or
// image set deleted while the registration lives is let go of: runs then refuse. Messages of
// the driver go to "AnatomyPlugin.ASCRegistration". Nothing here throws.
#pragma once

#include "deformation/ASCDeformation.h"
#include "registration/ASCRegistrationInterface.h"
#include "registration_interfaces/ASCRegistrationMethod.h"
#include "registration_interfaces/AnatomicalStructureRegistration.h"

#include "host/core/Parameter.h"
#include "host/core/Signal.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Talvenor {

class ApplyASCDeformation;
class SharedImageSet;

class ASCRegistration : public ASCRegistrationInterface, public SignalReceiver
{
public:
	enum RegistrationMethod : int
	{
		Automatic = 0,
		PointsPlanes = 1,
		DeformableMeshes = 2,
		RigidImages = 3,
		PointsRigidScaling = 4,
		NoMethod = 5,
		Sequence = 6
	};

	enum RegistrationMode : int
	{
		MoveMoving = 0,
		CreateCopy = 1,
		RawResult = 2,
		// Derives and filters the deformation; applies nothing and outputs nothing.
		DeformationOnly = 3
	};

	// The image sets may be null; none is owned. With a moving image set the registration keeps
	// copies of the moving collection and image set as they are now, from which MoveMoving starts
	// and reset() restores.
	ASCRegistration(AnatomicalStructureCollection& fixed, AnatomicalStructureCollection& moving, SharedImageSet* fixedImage = nullptr, SharedImageSet* movingImage = nullptr);
	~ASCRegistration() override;

	// Accepts only collections and image sets: at least two collections (first fixed, second
	// moving, further ones ignored) and at most two image sets (first fixed, second moving).
	static bool createCompatible(const DataList& data, Algorithm** out);

	// reset(), then refine().
	void compute() override;
	// One run on the current state.
	void refine();
	// The working copy of a CreateCopy or RawResult run, once.
	OwningDataList takeOutput() override;
	// MoveMoving moves the moving collection (and image set) in place and DeformationOnly keeps its
	// result in the registration: both hand out nothing. The other modes hand out one collection;
	// an unknown mode is not forecast.
	std::optional<OutputForecast> outputForecast() const override;
	// A deformationFieldResolution too fine for the moving image set, where a run moves it by a
	// field (MoveMoving, with local or deformable kinds): the field over its box alone would take
	// more voxels than a field holds.
	std::string parameterRefusal() const override;

	DataList fixedData() const override;
	DataList movingData() const override;
	// Null once the collection was deleted.
	AnatomicalStructureCollection* movingASC() const override { return m_moving; }
	AnatomicalStructureCollection* fixedASC() const override { return m_fixed; }

	// Insertion before index (index equal to the length appends). A null step becomes a step that
	// fails with "nullptr passed as registration method" and the result is false; an index outside
	// 0..length inserts nothing and returns false.
	bool insertIntoRegistrationSequence(int index, std::unique_ptr<ASCRegistrationMethod> step, bool emit);
	bool insertIntoRegistrationSequence(int index, const std::string& identifier, bool emit);
	// An index outside the sequence changes nothing (logged at level 4).
	void removeFromRegistrationSequence(int index, bool emit);
	void replaceRegistrationSequence(std::vector<std::unique_ptr<ASCRegistrationMethod>> steps, bool emit);
	void replaceRegistrationSequence(const std::vector<std::string>& identifiers, bool emit);

	// Blends the derived deformation with the identity (t = 0 identity, t = 1 the whole
	// deformation) and writes the blend, applied to the unmoved source, into the target (by
	// default the moving collection in MoveMoving, else the last output). Nothing without a
	// deformation, in RawResult and mode 3; in MoveMoving without a moving image set there is no
	// unmoved copy to start from, which is logged at level 3.
	void interpolate(double t, bool keepLinearPart, AnatomicalStructureCollection* target = nullptr);
	void perturb(double t, bool keepLinearPart);
	// Undoes the last run where copies exist (MoveMoving with a moving image set: the images get
	// back their matrices and lose their field) and drops the deformation and the result. An
	// in-place run without image set cannot be undone (level 3).
	void reset();
	// Warps the image set along the deformation (forward) or back (backward): its matrices take
	// the linear part and, unless the deformation is linear, a displacement field is attached.
	// 0 after warping; 1 with nothing done (no deformation, or a warp that failed, which leaves
	// the set as it was).
	int mapForward(SharedImageSet& images);
	int mapBackward(SharedImageSet& images);
	// Configures the last step of the sequence; nothing for an empty sequence.
	void configureRegistrationMethodProperties(const Properties& properties);

	Parameter<AnatomicalStructureRegistration::RegistrationType> p_registrationType{"registrationType", AnatomicalStructureRegistration::Everything, this};
	Parameter<RegistrationMethod> p_registrationMethod{"registrationMethod", Automatic, this};
	Parameter<RegistrationMode> p_registrationMode{"registrationMode", CreateCopy, this};
	Parameter<bool> p_createMissingObjects{"createMissingObjects", true, this};
	Parameter<bool> p_createMissingAnatomicalStructures{"createMissingAnatomicalStructures", false, this};
	// Deprecated: setting it puts a behaviour step first that lets only these structures take part.
	Parameter<std::optional<std::vector<std::string>>> p_identifiers{"identifiers", std::nullopt, this};
	Parameter<bool> p_globalUnitScaling{"globalUnitScaling", true, this};
	Parameter<bool> p_rigid{"rigid", false, this};
	// The grid spacing of the field that MoveMoving attaches to the moving image set.
	Parameter<double> p_deformationFieldResolution{"deformationFieldResolution", 4.0, this};

	Signal<> signalRegistrationSequenceChanged;
	std::vector<std::unique_ptr<ASCRegistrationMethod>> registrationSequence;
	// This registration's own copy of the process-wide factory, taken at construction.
	ASCRegistrationMethod::Factory methodFactory;
	std::optional<ASCDeformation> deformation;

	// The working copy of the last run while this registration still owns it.
	const AnatomicalStructureCollection* result() const { return m_result.get(); }
	// The working copy of the last CreateCopy or RawResult run, also after it was handed out.
	AnatomicalStructureCollection* lastResult() const { return m_lastResult; }
	// The copies of the moving collection and image set taken at construction, when a moving image
	// set was given; null otherwise.
	const AnatomicalStructureCollection* movingReference() const { return m_movingReference.get(); }
	const SharedImageSet* movingImageReference() const { return m_movingImageReference.get(); }

private:
	void applyPreset();
	void applyIdentifiers();
	// The deformation kinds "registrationType" does not allow are removed from `deformation`.
	void filterDeformationKinds(int type);
	// False, with a level-4 message, for stored values the run cannot use.
	bool checkParameters() const;
	void releaseResult();
	// Puts the moving collection and image set back where they were at construction, when the
	// copies exist (a moving image set was given); false without them.
	bool restoreMoving();
	int mapImages(SharedImageSet& images, bool inverse);

	// Not owned; each becomes null when its data is deleted, and a run then refuses.
	AnatomicalStructureCollection* m_fixed;
	AnatomicalStructureCollection* m_moving;
	std::unique_ptr<AnatomicalStructureCollection> m_result;
	AnatomicalStructureCollection* m_lastResult = nullptr;
	SharedImageSet* m_movingImage = nullptr;
	SharedImageSet* m_fixedImage = nullptr;
	std::unique_ptr<AnatomicalStructureCollection> m_movingReference;
	std::unique_ptr<SharedImageSet> m_movingImageReference;
	bool m_identifiersBehaviorInserted = false;
	// The warp of the moving image set in MoveMoving, when one was given; it follows
	// "deformationFieldResolution". Declared last: it goes first.
	std::unique_ptr<ApplyASCDeformation> m_imageWarping;
};

}
