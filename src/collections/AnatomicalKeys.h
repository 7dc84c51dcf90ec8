// The anatomical keys: 155 constants whose texts name anatomical content. The constant for a text
// "Talvenor.A.B" is Talvenor::Keys::A::B::key, of type const Key<N> with N the length of the text;
// every dot-prefix of a key beyond "Talvenor" is itself a key.
//
// The constants have internal linkage, so every source file that includes this header has its own
// copy; each such file also appends the 155 texts, in definition order, to
// KeyRegistry::getRegistry() during its static initialisation. The plug-in's main source file
// includes this header ahead of its loader guard, so the registry is filled before the host first
// calls into the library.
#pragma once

#include "collections/Key.h"
#include "collections/KeyRegistry.h"

#include <string>
#include <vector>

// Working keys
namespace Talvenor::Keys::Position { constexpr Key key{"Talvenor.Position"}; }
namespace Talvenor::Keys::Prediction { constexpr Key key{"Talvenor.Prediction"}; }
namespace Talvenor::Keys::Segmentation { constexpr Key key{"Talvenor.Segmentation"}; }
namespace Talvenor::Keys::Crop { constexpr Key key{"Talvenor.Crop"}; }
namespace Talvenor::Keys::DISADescriptor { constexpr Key key{"Talvenor.DISADescriptor"}; }
namespace Talvenor::Keys::WeightImage { constexpr Key key{"Talvenor.WeightImage"}; }
namespace Talvenor::Keys::Skeleton { constexpr Key key{"Talvenor.Skeleton"}; }
namespace Talvenor::Keys::Lesion { constexpr Key key{"Talvenor.Lesion"}; }

// Bounding box
namespace Talvenor::Keys::BoundingBox { constexpr Key key{"Talvenor.BoundingBox"}; }
namespace Talvenor::Keys::BoundingBox::UpperLeft { constexpr Key key{"Talvenor.BoundingBox.UpperLeft"}; }
namespace Talvenor::Keys::BoundingBox::UpperRight { constexpr Key key{"Talvenor.BoundingBox.UpperRight"}; }
namespace Talvenor::Keys::BoundingBox::LowerLeft { constexpr Key key{"Talvenor.BoundingBox.LowerLeft"}; }
namespace Talvenor::Keys::BoundingBox::LowerRight { constexpr Key key{"Talvenor.BoundingBox.LowerRight"}; }
namespace Talvenor::Keys::BoundingBox::UpperLeftFront { constexpr Key key{"Talvenor.BoundingBox.UpperLeftFront"}; }
namespace Talvenor::Keys::BoundingBox::UpperRightFront { constexpr Key key{"Talvenor.BoundingBox.UpperRightFront"}; }
namespace Talvenor::Keys::BoundingBox::LowerLeftFront { constexpr Key key{"Talvenor.BoundingBox.LowerLeftFront"}; }
namespace Talvenor::Keys::BoundingBox::LowerRightFront { constexpr Key key{"Talvenor.BoundingBox.LowerRightFront"}; }
namespace Talvenor::Keys::BoundingBox::UpperLeftBack { constexpr Key key{"Talvenor.BoundingBox.UpperLeftBack"}; }
namespace Talvenor::Keys::BoundingBox::UpperRightBack { constexpr Key key{"Talvenor.BoundingBox.UpperRightBack"}; }
namespace Talvenor::Keys::BoundingBox::LowerLeftBack { constexpr Key key{"Talvenor.BoundingBox.LowerLeftBack"}; }
namespace Talvenor::Keys::BoundingBox::LowerRightBack { constexpr Key key{"Talvenor.BoundingBox.LowerRightBack"}; }

// Spine
namespace Talvenor::Keys::Spine { constexpr Key key{"Talvenor.Spine"}; }
namespace Talvenor::Keys::Spine::Vertebra { constexpr Key key{"Talvenor.Spine.Vertebra"}; }
namespace Talvenor::Keys::Spine::Vertebra::LeftPedicle { constexpr Key key{"Talvenor.Spine.Vertebra.LeftPedicle"}; }
namespace Talvenor::Keys::Spine::Vertebra::LeftPedicle::Center { constexpr Key key{"Talvenor.Spine.Vertebra.LeftPedicle.Center"}; }
namespace Talvenor::Keys::Spine::Vertebra::LeftPedicle::CrossSection { constexpr Key key{"Talvenor.Spine.Vertebra.LeftPedicle.CrossSection"}; }
namespace Talvenor::Keys::Spine::Vertebra::RightPedicle { constexpr Key key{"Talvenor.Spine.Vertebra.RightPedicle"}; }
namespace Talvenor::Keys::Spine::Vertebra::RightPedicle::Center { constexpr Key key{"Talvenor.Spine.Vertebra.RightPedicle.Center"}; }
namespace Talvenor::Keys::Spine::Vertebra::RightPedicle::CrossSection { constexpr Key key{"Talvenor.Spine.Vertebra.RightPedicle.CrossSection"}; }
namespace Talvenor::Keys::Spine::Vertebra::Body { constexpr Key key{"Talvenor.Spine.Vertebra.Body"}; }
namespace Talvenor::Keys::Spine::Vertebra::Body::Center { constexpr Key key{"Talvenor.Spine.Vertebra.Body.Center"}; }
namespace Talvenor::Keys::Spine::Vertebra::PosteriorCenter { constexpr Key key{"Talvenor.Spine.Vertebra.PosteriorCenter"}; }
namespace Talvenor::Keys::Spine::Vertebra::NerveChannel { constexpr Key key{"Talvenor.Spine.Vertebra.NerveChannel"}; }
namespace Talvenor::Keys::Spine::Vertebra::NerveChannel::Center { constexpr Key key{"Talvenor.Spine.Vertebra.NerveChannel.Center"}; }
namespace Talvenor::Keys::Spine::Vertebra::LeftSuperiorArticularProcess { constexpr Key key{"Talvenor.Spine.Vertebra.LeftSuperiorArticularProcess"}; }
namespace Talvenor::Keys::Spine::Vertebra::RightSuperiorArticularProcess { constexpr Key key{"Talvenor.Spine.Vertebra.RightSuperiorArticularProcess"}; }
namespace Talvenor::Keys::Spine::Vertebra::LeftInferiorArticularProcess { constexpr Key key{"Talvenor.Spine.Vertebra.LeftInferiorArticularProcess"}; }
namespace Talvenor::Keys::Spine::Vertebra::RightInferiorArticularProcess { constexpr Key key{"Talvenor.Spine.Vertebra.RightInferiorArticularProcess"}; }
namespace Talvenor::Keys::Spine::Vertebra::LeftTransverseProcess { constexpr Key key{"Talvenor.Spine.Vertebra.LeftTransverseProcess"}; }
namespace Talvenor::Keys::Spine::Vertebra::RightTransverseProcess { constexpr Key key{"Talvenor.Spine.Vertebra.RightTransverseProcess"}; }
namespace Talvenor::Keys::Spine::Vertebra::SpinousProcess { constexpr Key key{"Talvenor.Spine.Vertebra.SpinousProcess"}; }
namespace Talvenor::Keys::Spine::Vertebra::LeftSuperiorArticularFacet { constexpr Key key{"Talvenor.Spine.Vertebra.LeftSuperiorArticularFacet"}; }
namespace Talvenor::Keys::Spine::Vertebra::RightSuperiorArticularFacet { constexpr Key key{"Talvenor.Spine.Vertebra.RightSuperiorArticularFacet"}; }
namespace Talvenor::Keys::Spine::Vertebra::LeftInferiorArticularFacet { constexpr Key key{"Talvenor.Spine.Vertebra.LeftInferiorArticularFacet"}; }
namespace Talvenor::Keys::Spine::Vertebra::RightInferiorArticularFacet { constexpr Key key{"Talvenor.Spine.Vertebra.RightInferiorArticularFacet"}; }
namespace Talvenor::Keys::Spine::Vertebra::SuperiorDisc { constexpr Key key{"Talvenor.Spine.Vertebra.SuperiorDisc"}; }
namespace Talvenor::Keys::Spine::Vertebra::InferiorDisc { constexpr Key key{"Talvenor.Spine.Vertebra.InferiorDisc"}; }
namespace Talvenor::Keys::Spine::Vertebra::SuperiorEndPlate { constexpr Key key{"Talvenor.Spine.Vertebra.SuperiorEndPlate"}; }
namespace Talvenor::Keys::Spine::Vertebra::InferiorEndPlate { constexpr Key key{"Talvenor.Spine.Vertebra.InferiorEndPlate"}; }
namespace Talvenor::Keys::Spine::Sacrum { constexpr Key key{"Talvenor.Spine.Sacrum"}; }
namespace Talvenor::Keys::Spine::Sacrum::Foramen { constexpr Key key{"Talvenor.Spine.Sacrum.Foramen"}; }
namespace Talvenor::Keys::Spine::Sacrum::LeftForamen1 { constexpr Key key{"Talvenor.Spine.Sacrum.LeftForamen1"}; }
namespace Talvenor::Keys::Spine::Sacrum::LeftForamen2 { constexpr Key key{"Talvenor.Spine.Sacrum.LeftForamen2"}; }
namespace Talvenor::Keys::Spine::Sacrum::LeftForamen3 { constexpr Key key{"Talvenor.Spine.Sacrum.LeftForamen3"}; }
namespace Talvenor::Keys::Spine::Sacrum::LeftForamen4 { constexpr Key key{"Talvenor.Spine.Sacrum.LeftForamen4"}; }
namespace Talvenor::Keys::Spine::Sacrum::RightForamen1 { constexpr Key key{"Talvenor.Spine.Sacrum.RightForamen1"}; }
namespace Talvenor::Keys::Spine::Sacrum::RightForamen2 { constexpr Key key{"Talvenor.Spine.Sacrum.RightForamen2"}; }
namespace Talvenor::Keys::Spine::Sacrum::RightForamen3 { constexpr Key key{"Talvenor.Spine.Sacrum.RightForamen3"}; }
namespace Talvenor::Keys::Spine::Sacrum::RightForamen4 { constexpr Key key{"Talvenor.Spine.Sacrum.RightForamen4"}; }
namespace Talvenor::Keys::Spine::Sacrum::EndPlate { constexpr Key key{"Talvenor.Spine.Sacrum.EndPlate"}; }
namespace Talvenor::Keys::Spine::Sacrum::EndPlate::Center { constexpr Key key{"Talvenor.Spine.Sacrum.EndPlate.Center"}; }
namespace Talvenor::Keys::Spine::Sacrum::EndPlate::Left { constexpr Key key{"Talvenor.Spine.Sacrum.EndPlate.Left"}; }
namespace Talvenor::Keys::Spine::Sacrum::EndPlate::Right { constexpr Key key{"Talvenor.Spine.Sacrum.EndPlate.Right"}; }
namespace Talvenor::Keys::Spine::Coccyx { constexpr Key key{"Talvenor.Spine.Coccyx"}; }
namespace Talvenor::Keys::Spine::LumbarVertebrae { constexpr Key key{"Talvenor.Spine.LumbarVertebrae"}; }
namespace Talvenor::Keys::Spine::ThoracicVertebrae { constexpr Key key{"Talvenor.Spine.ThoracicVertebrae"}; }
namespace Talvenor::Keys::Spine::CervicalVertrebrae { constexpr Key key{"Talvenor.Spine.CervicalVertrebrae"}; }
namespace Talvenor::Keys::Spine::IntervertebralDisc { constexpr Key key{"Talvenor.Spine.IntervertebralDisc"}; }
namespace Talvenor::Keys::Spine::IntervertebralDisc::Center { constexpr Key key{"Talvenor.Spine.IntervertebralDisc.Center"}; }

// Thorax bones
namespace Talvenor::Keys::CostalCartilage { constexpr Key key{"Talvenor.CostalCartilage"}; }
namespace Talvenor::Keys::Ribs { constexpr Key key{"Talvenor.Ribs"}; }
namespace Talvenor::Keys::Sternum { constexpr Key key{"Talvenor.Sternum"}; }
namespace Talvenor::Keys::LeftClavicula { constexpr Key key{"Talvenor.LeftClavicula"}; }
namespace Talvenor::Keys::RightClavicula { constexpr Key key{"Talvenor.RightClavicula"}; }
namespace Talvenor::Keys::Ribs::LeftRib1 { constexpr Key key{"Talvenor.Ribs.LeftRib1"}; }
namespace Talvenor::Keys::Ribs::LeftRib2 { constexpr Key key{"Talvenor.Ribs.LeftRib2"}; }
namespace Talvenor::Keys::Ribs::LeftRib3 { constexpr Key key{"Talvenor.Ribs.LeftRib3"}; }
namespace Talvenor::Keys::Ribs::LeftRib4 { constexpr Key key{"Talvenor.Ribs.LeftRib4"}; }
namespace Talvenor::Keys::Ribs::LeftRib5 { constexpr Key key{"Talvenor.Ribs.LeftRib5"}; }
namespace Talvenor::Keys::Ribs::LeftRib6 { constexpr Key key{"Talvenor.Ribs.LeftRib6"}; }
namespace Talvenor::Keys::Ribs::LeftRib7 { constexpr Key key{"Talvenor.Ribs.LeftRib7"}; }
namespace Talvenor::Keys::Ribs::LeftRib8 { constexpr Key key{"Talvenor.Ribs.LeftRib8"}; }
namespace Talvenor::Keys::Ribs::LeftRib9 { constexpr Key key{"Talvenor.Ribs.LeftRib9"}; }
namespace Talvenor::Keys::Ribs::LeftRib10 { constexpr Key key{"Talvenor.Ribs.LeftRib10"}; }
namespace Talvenor::Keys::Ribs::LeftRib11 { constexpr Key key{"Talvenor.Ribs.LeftRib11"}; }
namespace Talvenor::Keys::Ribs::LeftRib12 { constexpr Key key{"Talvenor.Ribs.LeftRib12"}; }
namespace Talvenor::Keys::Ribs::RightRib1 { constexpr Key key{"Talvenor.Ribs.RightRib1"}; }
namespace Talvenor::Keys::Ribs::RightRib2 { constexpr Key key{"Talvenor.Ribs.RightRib2"}; }
namespace Talvenor::Keys::Ribs::RightRib3 { constexpr Key key{"Talvenor.Ribs.RightRib3"}; }
namespace Talvenor::Keys::Ribs::RightRib4 { constexpr Key key{"Talvenor.Ribs.RightRib4"}; }
namespace Talvenor::Keys::Ribs::RightRib5 { constexpr Key key{"Talvenor.Ribs.RightRib5"}; }
namespace Talvenor::Keys::Ribs::RightRib6 { constexpr Key key{"Talvenor.Ribs.RightRib6"}; }
namespace Talvenor::Keys::Ribs::RightRib7 { constexpr Key key{"Talvenor.Ribs.RightRib7"}; }
namespace Talvenor::Keys::Ribs::RightRib8 { constexpr Key key{"Talvenor.Ribs.RightRib8"}; }
namespace Talvenor::Keys::Ribs::RightRib9 { constexpr Key key{"Talvenor.Ribs.RightRib9"}; }
namespace Talvenor::Keys::Ribs::RightRib10 { constexpr Key key{"Talvenor.Ribs.RightRib10"}; }
namespace Talvenor::Keys::Ribs::RightRib11 { constexpr Key key{"Talvenor.Ribs.RightRib11"}; }
namespace Talvenor::Keys::Ribs::RightRib12 { constexpr Key key{"Talvenor.Ribs.RightRib12"}; }

// Pelvis and legs
namespace Talvenor::Keys::Pelvis { constexpr Key key{"Talvenor.Pelvis"}; }
namespace Talvenor::Keys::Pelvis::LeftHip { constexpr Key key{"Talvenor.Pelvis.LeftHip"}; }
namespace Talvenor::Keys::Pelvis::RightHip { constexpr Key key{"Talvenor.Pelvis.RightHip"}; }
namespace Talvenor::Keys::Ilium { constexpr Key key{"Talvenor.Ilium"}; }
namespace Talvenor::Keys::LeftLeg { constexpr Key key{"Talvenor.LeftLeg"}; }
namespace Talvenor::Keys::RightLeg { constexpr Key key{"Talvenor.RightLeg"}; }
namespace Talvenor::Keys::LeftLeg::Femur { constexpr Key key{"Talvenor.LeftLeg.Femur"}; }
namespace Talvenor::Keys::LeftLeg::Femur::Head { constexpr Key key{"Talvenor.LeftLeg.Femur.Head"}; }
namespace Talvenor::Keys::LeftLeg::Femur::Head::Center { constexpr Key key{"Talvenor.LeftLeg.Femur.Head.Center"}; }
namespace Talvenor::Keys::RightLeg::Femur { constexpr Key key{"Talvenor.RightLeg.Femur"}; }
namespace Talvenor::Keys::RightLeg::Femur::Head { constexpr Key key{"Talvenor.RightLeg.Femur.Head"}; }
namespace Talvenor::Keys::RightLeg::Femur::Head::Center { constexpr Key key{"Talvenor.RightLeg.Femur.Head.Center"}; }

// Abdominal organs
namespace Talvenor::Keys::Liver { constexpr Key key{"Talvenor.Liver"}; }
namespace Talvenor::Keys::Gallbladder { constexpr Key key{"Talvenor.Gallbladder"}; }
namespace Talvenor::Keys::Bowel { constexpr Key key{"Talvenor.Bowel"}; }
namespace Talvenor::Keys::Stomach { constexpr Key key{"Talvenor.Stomach"}; }
namespace Talvenor::Keys::LeftKidney { constexpr Key key{"Talvenor.LeftKidney"}; }
namespace Talvenor::Keys::RightKidney { constexpr Key key{"Talvenor.RightKidney"}; }
namespace Talvenor::Keys::Prostate { constexpr Key key{"Talvenor.Prostate"}; }
namespace Talvenor::Keys::Spleen { constexpr Key key{"Talvenor.Spleen"}; }

// Heart
namespace Talvenor::Keys::Heart { constexpr Key key{"Talvenor.Heart"}; }
namespace Talvenor::Keys::Heart::LeftVentricle { constexpr Key key{"Talvenor.Heart.LeftVentricle"}; }
namespace Talvenor::Keys::Heart::LeftVentricle::Cavity { constexpr Key key{"Talvenor.Heart.LeftVentricle.Cavity"}; }
namespace Talvenor::Keys::Heart::LeftVentricle::Myocardium { constexpr Key key{"Talvenor.Heart.LeftVentricle.Myocardium"}; }
namespace Talvenor::Keys::Heart::RightVentricle { constexpr Key key{"Talvenor.Heart.RightVentricle"}; }
namespace Talvenor::Keys::Heart::RightVentricle::Cavity { constexpr Key key{"Talvenor.Heart.RightVentricle.Cavity"}; }
namespace Talvenor::Keys::Heart::RightVentricle::Myocardium { constexpr Key key{"Talvenor.Heart.RightVentricle.Myocardium"}; }
namespace Talvenor::Keys::Heart::LeftAtrium { constexpr Key key{"Talvenor.Heart.LeftAtrium"}; }
namespace Talvenor::Keys::Heart::LeftAtrium::Cavity { constexpr Key key{"Talvenor.Heart.LeftAtrium.Cavity"}; }
namespace Talvenor::Keys::Heart::LeftAtrium::Myocardium { constexpr Key key{"Talvenor.Heart.LeftAtrium.Myocardium"}; }
namespace Talvenor::Keys::Heart::RightAtrium { constexpr Key key{"Talvenor.Heart.RightAtrium"}; }
namespace Talvenor::Keys::Heart::RightAtrium::Cavity { constexpr Key key{"Talvenor.Heart.RightAtrium.Cavity"}; }
namespace Talvenor::Keys::Heart::RightAtrium::Myocardium { constexpr Key key{"Talvenor.Heart.RightAtrium.Myocardium"}; }
namespace Talvenor::Keys::Heart::MitralValve { constexpr Key key{"Talvenor.Heart.MitralValve"}; }
namespace Talvenor::Keys::Heart::MitralValve::Center { constexpr Key key{"Talvenor.Heart.MitralValve.Center"}; }
namespace Talvenor::Keys::Heart::TricuspidValve { constexpr Key key{"Talvenor.Heart.TricuspidValve"}; }
namespace Talvenor::Keys::Heart::TricuspidValve::Center { constexpr Key key{"Talvenor.Heart.TricuspidValve.Center"}; }
namespace Talvenor::Keys::Heart::AorticValve { constexpr Key key{"Talvenor.Heart.AorticValve"}; }
namespace Talvenor::Keys::Heart::AorticValve::Center { constexpr Key key{"Talvenor.Heart.AorticValve.Center"}; }
namespace Talvenor::Keys::Heart::PulmonaryValve { constexpr Key key{"Talvenor.Heart.PulmonaryValve"}; }
namespace Talvenor::Keys::Heart::PulmonaryValve::Center { constexpr Key key{"Talvenor.Heart.PulmonaryValve.Center"}; }

// Vessels
namespace Talvenor::Keys::Aorta { constexpr Key key{"Talvenor.Aorta"}; }
namespace Talvenor::Keys::Aorta::Lumen { constexpr Key key{"Talvenor.Aorta.Lumen"}; }
namespace Talvenor::Keys::PulmonaryArtery { constexpr Key key{"Talvenor.PulmonaryArtery"}; }
namespace Talvenor::Keys::PulmonaryArtery::Lumen { constexpr Key key{"Talvenor.PulmonaryArtery.Lumen"}; }
namespace Talvenor::Keys::SuperiorVenaCava { constexpr Key key{"Talvenor.SuperiorVenaCava"}; }
namespace Talvenor::Keys::SuperiorVenaCava::Lumen { constexpr Key key{"Talvenor.SuperiorVenaCava.Lumen"}; }
namespace Talvenor::Keys::InferiorVenaCava { constexpr Key key{"Talvenor.InferiorVenaCava"}; }
namespace Talvenor::Keys::InferiorVenaCava::Lumen { constexpr Key key{"Talvenor.InferiorVenaCava.Lumen"}; }

// Lungs
namespace Talvenor::Keys::Lungs { constexpr Key key{"Talvenor.Lungs"}; }
namespace Talvenor::Keys::Lungs::LeftLung { constexpr Key key{"Talvenor.Lungs.LeftLung"}; }
namespace Talvenor::Keys::Lungs::LeftLung::SuperiorLobe { constexpr Key key{"Talvenor.Lungs.LeftLung.SuperiorLobe"}; }
namespace Talvenor::Keys::Lungs::LeftLung::InferiorLobe { constexpr Key key{"Talvenor.Lungs.LeftLung.InferiorLobe"}; }
namespace Talvenor::Keys::Lungs::RightLung { constexpr Key key{"Talvenor.Lungs.RightLung"}; }
namespace Talvenor::Keys::Lungs::RightLung::SuperiorLobe { constexpr Key key{"Talvenor.Lungs.RightLung.SuperiorLobe"}; }
namespace Talvenor::Keys::Lungs::RightLung::InferiorLobe { constexpr Key key{"Talvenor.Lungs.RightLung.InferiorLobe"}; }
namespace Talvenor::Keys::Lungs::RightLung::MiddleLobe { constexpr Key key{"Talvenor.Lungs.RightLung.MiddleLobe"}; }

namespace Talvenor::Keys::detail {

// Appends the texts of all keys to the registry, in definition order.
static bool registerAnatomicalKeys()
{
	// The constants differ in type, since Key<N> depends on the length of the text, so they can
	// share an array only through pointers to their common base KeyBase. The table is written by
	// hand: a new key needs both its definition above and an entry here at the matching position,
	// because a constant left out still compiles but never reaches the registry. Each key stands
	// after its own prefixes, though not always directly: Ribs is followed by Sternum and the two
	// clavicles before LeftRib1 appears.
	static const KeyBase* const keys[] = {
		&Position::key,
		&Prediction::key,
		&Segmentation::key,
		&Crop::key,
		&DISADescriptor::key,
		&WeightImage::key,
		&Skeleton::key,
		&Lesion::key,
		&BoundingBox::key,
		&BoundingBox::UpperLeft::key,
		&BoundingBox::UpperRight::key,
		&BoundingBox::LowerLeft::key,
		&BoundingBox::LowerRight::key,
		&BoundingBox::UpperLeftFront::key,
		&BoundingBox::UpperRightFront::key,
		&BoundingBox::LowerLeftFront::key,
		&BoundingBox::LowerRightFront::key,
		&BoundingBox::UpperLeftBack::key,
		&BoundingBox::UpperRightBack::key,
		&BoundingBox::LowerLeftBack::key,
		&BoundingBox::LowerRightBack::key,
		&Spine::key,
		&Spine::Vertebra::key,
		&Spine::Vertebra::LeftPedicle::key,
		&Spine::Vertebra::LeftPedicle::Center::key,
		&Spine::Vertebra::LeftPedicle::CrossSection::key,
		&Spine::Vertebra::RightPedicle::key,
		&Spine::Vertebra::RightPedicle::Center::key,
		&Spine::Vertebra::RightPedicle::CrossSection::key,
		&Spine::Vertebra::Body::key,
		&Spine::Vertebra::Body::Center::key,
		&Spine::Vertebra::PosteriorCenter::key,
		&Spine::Vertebra::NerveChannel::key,
		&Spine::Vertebra::NerveChannel::Center::key,
		&Spine::Vertebra::LeftSuperiorArticularProcess::key,
		&Spine::Vertebra::RightSuperiorArticularProcess::key,
		&Spine::Vertebra::LeftInferiorArticularProcess::key,
		&Spine::Vertebra::RightInferiorArticularProcess::key,
		&Spine::Vertebra::LeftTransverseProcess::key,
		&Spine::Vertebra::RightTransverseProcess::key,
		&Spine::Vertebra::SpinousProcess::key,
		&Spine::Vertebra::LeftSuperiorArticularFacet::key,
		&Spine::Vertebra::RightSuperiorArticularFacet::key,
		&Spine::Vertebra::LeftInferiorArticularFacet::key,
		&Spine::Vertebra::RightInferiorArticularFacet::key,
		&Spine::Vertebra::SuperiorDisc::key,
		&Spine::Vertebra::InferiorDisc::key,
		&Spine::Vertebra::SuperiorEndPlate::key,
		&Spine::Vertebra::InferiorEndPlate::key,
		&Spine::Sacrum::key,
		&Spine::Sacrum::Foramen::key,
		&Spine::Sacrum::LeftForamen1::key,
		&Spine::Sacrum::LeftForamen2::key,
		&Spine::Sacrum::LeftForamen3::key,
		&Spine::Sacrum::LeftForamen4::key,
		&Spine::Sacrum::RightForamen1::key,
		&Spine::Sacrum::RightForamen2::key,
		&Spine::Sacrum::RightForamen3::key,
		&Spine::Sacrum::RightForamen4::key,
		&Spine::Sacrum::EndPlate::key,
		&Spine::Sacrum::EndPlate::Center::key,
		&Spine::Sacrum::EndPlate::Left::key,
		&Spine::Sacrum::EndPlate::Right::key,
		&Spine::Coccyx::key,
		&Spine::LumbarVertebrae::key,
		&Spine::ThoracicVertebrae::key,
		&Spine::CervicalVertrebrae::key,
		&Spine::IntervertebralDisc::key,
		&Spine::IntervertebralDisc::Center::key,
		&CostalCartilage::key,
		&Ribs::key,
		&Sternum::key,
		&LeftClavicula::key,
		&RightClavicula::key,
		&Ribs::LeftRib1::key,
		&Ribs::LeftRib2::key,
		&Ribs::LeftRib3::key,
		&Ribs::LeftRib4::key,
		&Ribs::LeftRib5::key,
		&Ribs::LeftRib6::key,
		&Ribs::LeftRib7::key,
		&Ribs::LeftRib8::key,
		&Ribs::LeftRib9::key,
		&Ribs::LeftRib10::key,
		&Ribs::LeftRib11::key,
		&Ribs::LeftRib12::key,
		&Ribs::RightRib1::key,
		&Ribs::RightRib2::key,
		&Ribs::RightRib3::key,
		&Ribs::RightRib4::key,
		&Ribs::RightRib5::key,
		&Ribs::RightRib6::key,
		&Ribs::RightRib7::key,
		&Ribs::RightRib8::key,
		&Ribs::RightRib9::key,
		&Ribs::RightRib10::key,
		&Ribs::RightRib11::key,
		&Ribs::RightRib12::key,
		&Pelvis::key,
		&Pelvis::LeftHip::key,
		&Pelvis::RightHip::key,
		&Ilium::key,
		&LeftLeg::key,
		&RightLeg::key,
		&LeftLeg::Femur::key,
		&LeftLeg::Femur::Head::key,
		&LeftLeg::Femur::Head::Center::key,
		&RightLeg::Femur::key,
		&RightLeg::Femur::Head::key,
		&RightLeg::Femur::Head::Center::key,
		&Liver::key,
		&Gallbladder::key,
		&Bowel::key,
		&Stomach::key,
		&LeftKidney::key,
		&RightKidney::key,
		&Prostate::key,
		&Spleen::key,
		&Heart::key,
		&Heart::LeftVentricle::key,
		&Heart::LeftVentricle::Cavity::key,
		&Heart::LeftVentricle::Myocardium::key,
		&Heart::RightVentricle::key,
		&Heart::RightVentricle::Cavity::key,
		&Heart::RightVentricle::Myocardium::key,
		&Heart::LeftAtrium::key,
		&Heart::LeftAtrium::Cavity::key,
		&Heart::LeftAtrium::Myocardium::key,
		&Heart::RightAtrium::key,
		&Heart::RightAtrium::Cavity::key,
		&Heart::RightAtrium::Myocardium::key,
		&Heart::MitralValve::key,
		&Heart::MitralValve::Center::key,
		&Heart::TricuspidValve::key,
		&Heart::TricuspidValve::Center::key,
		&Heart::AorticValve::key,
		&Heart::AorticValve::Center::key,
		&Heart::PulmonaryValve::key,
		&Heart::PulmonaryValve::Center::key,
		&Aorta::key,
		&Aorta::Lumen::key,
		&PulmonaryArtery::key,
		&PulmonaryArtery::Lumen::key,
		&SuperiorVenaCava::key,
		&SuperiorVenaCava::Lumen::key,
		&InferiorVenaCava::key,
		&InferiorVenaCava::Lumen::key,
		&Lungs::key,
		&Lungs::LeftLung::key,
		&Lungs::LeftLung::SuperiorLobe::key,
		&Lungs::LeftLung::InferiorLobe::key,
		&Lungs::RightLung::key,
		&Lungs::RightLung::SuperiorLobe::key,
		&Lungs::RightLung::InferiorLobe::key,
		&Lungs::RightLung::MiddleLobe::key,
	};
	// Held by reference, so the entries land in the registry itself and not in a copy. Nothing
	// here clears it or looks for texts already present: with two including source files it
	// receives 310 entries, each text twice, so code that reads the registry has to cope with
	// repeats. The order in which different source files run their static initialisation is not
	// fixed by the language, so only the order inside one block of 155 can be relied on.
	std::vector<std::string>& registry = KeyRegistry::getRegistry();
	// Converts through the base class, which gives the text without knowing N. The registry stores
	// std::string objects of its own, so its entries do not refer back to the constants of the
	// source file that added them.
	for (const KeyBase* key : keys)
		registry.push_back(std::string(*key));
	// The value carries no information; it exists so that the call can initialise a constant, as a
	// bare call statement is not allowed at namespace scope. Failure is not reported through it:
	// an exception thrown while the registry grows would leave static initialisation and end the
	// program.
	return true;
}

// One per including source file: runs during that file's static initialisation.
[[maybe_unused]] static const bool anatomicalKeysRegistered = registerAnatomicalKeys();

}
