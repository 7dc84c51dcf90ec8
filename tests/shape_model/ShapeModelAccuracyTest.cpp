// Accuracy of a learned model: inputs made of a template plus known orthogonal fields, fed
// through the registration seam, must give back those fields, the singular values of an
// independent decomposition and every training shape.
#include "ShapeModelTestSupport.h"

#include "shape_model/EvaluateLinearShapeModel.h"
#include "shape_model/GenerateLinearShapeModel.h"

#include "host/core/Random.h"
#include "tests/support/LinearAlgebra.h"

using namespace Talvenor;
using namespace ShapeModelTest;

TEST(ShapeModelAccuracy, RecoversKnownModesAndReproducesTheTrainingShapes)
{
	TestSupport::registerPersistence();
	constexpr int V = 2000;
	constexpr int m = 12;
	constexpr int fields = 3;
	const double sigma[fields] = {10.0, 3.0, 1.0};

	std::vector<StructureSpec> structures;
	structures.push_back({"A", {}});
	structures.back().meshes.emplace_back("mesh", pointMesh(V));
	auto mean = makeCollection(std::move(structures), "template");
	const std::vector<Eigen::Vector3d> templateVertices = worldVertices(*mean->anatomicalStructure(0)->meshes()["mesh"].value());

	// Three orthonormal fields B and coefficients of distinct variance.
	Random::Generator random(11);
	Eigen::MatrixXd gaussian(3 * V, fields);
	for (Eigen::Index i = 0; i < gaussian.size(); ++i)
		gaussian.data()[i] = random.normal();
	const Eigen::MatrixXd B = TestSupport::orthonormalColumns(gaussian);
	Eigen::MatrixXd D(3 * V, m);
	for (int j = 0; j < m; ++j)
	{
		D.col(j).setZero();
		for (int i = 0; i < fields; ++i)
			D.col(j) += sigma[i] * random.normal() * B.col(i);
	}

	Filesystem::TemporaryDirectory folder;
	const auto names = writeInputs(folder.path(), m);
	InjectedRegistration registration;
	for (int j = 0; j < m; ++j)
	{
		std::vector<Eigen::Vector3d> d(V);
		for (int k = 0; k < V; ++k)
			d[static_cast<std::size_t>(k)] = D.col(j).segment<3>(3 * k);
		registration.set(names[static_cast<std::size_t>(j)], {{"A", {{"mesh", d}}}});
	}

	GenerateLinearShapeModel generation(mean.get());
	generation.inputDirectory.setValue(folder.path().string());
	generation.numInputs.setValue(m);
	generation.numPCAValues.setValue(m - 1);
	generation.setRegistration(registration.seam());
	generation.compute();
	ASSERT_EQ(generation.status(), 0);
	OwningDataList out = generation.takeOutput();
	auto* model = dynamic_cast<AnatomicalStructureCollection*>(out[0]);
	ASSERT_NE(model, nullptr);
	const AnatomicalStructure& a = *model->anatomicalStructure(0);

	// The stored modes and singular values.
	Eigen::MatrixXd modes(3 * V, m - 1);
	Eigen::VectorXd s(m - 1);
	for (int i = 0; i < m - 1; ++i)
	{
		const auto* mode = modeDisplacements(a, i, "mesh");
		ASSERT_NE(mode, nullptr) << i;
		ASSERT_EQ(mode->size(), static_cast<std::size_t>(V));
		for (int k = 0; k < V; ++k)
			modes.col(i).segment<3>(3 * k) = (*mode)[static_cast<std::size_t>(k)];
		ASSERT_TRUE(a.deformations()["pca_" + std::to_string(i)].attributes().param("singular_value", s[i]));
	}

	// An independent route: one-sided Jacobi on the same centred matrix.
	Eigen::MatrixXd centred = D;
	centred.colwise() -= D.rowwise().mean();
	const TestSupport::ThinSvd reference = TestSupport::thinSvd(centred, false);
	for (int i = 0; i < m - 1; ++i)
	{
		EXPECT_LE(std::abs(s[i] - reference.singularValues[i]), 1e-10 * s[0]) << i;
		if (i > 0)
		{
			EXPECT_LE(s[i], s[i - 1]) << i;
		}
	}

	// Modes divided by their singular values are orthonormal (the non-zero ones).
	const Eigen::MatrixXd u = modes.leftCols(fields) * s.head(fields).cwiseInverse().asDiagonal();
	EXPECT_LT((u.transpose() * u - Eigen::MatrixXd::Identity(fields, fields)).cwiseAbs().maxCoeff(), 1e-10);
	// The first three span the fields: the sines of the principal angles vanish.
	const Eigen::MatrixXd residual = u - B * (B.transpose() * u);
	EXPECT_LT(TestSupport::thinSvd(residual, false).singularValues[0], 1e-8);
	// The rest carry nothing.
	for (int i = fields; i < m - 1; ++i)
		EXPECT_LT(modes.col(i).norm(), 1e-9) << i;

	// Every training shape comes back: c_i = <d_j - mean, mode_i> / s_i^2. The model does not
	// store the mean displacement, so the evaluation yields d_j - mean on top of the template.
	EvaluateLinearShapeModel evaluation(*model, nullptr);
	model->setFocus(0);
	for (int j = 0; j < m; ++j)
	{
		std::vector<double> c(m - 1, 0.0);
		for (int i = 0; i < m - 1; ++i)
			c[static_cast<std::size_t>(i)] = s[i] > 0.0 ? centred.col(j).dot(modes.col(i)) / (s[i] * s[i]) : 0.0;
		evaluation.coefficients.setValue(c);
		evaluation.compute();
		const auto shape = worldVertices(*evaluation.output()->anatomicalStructure(0)->meshes()["mesh"].value());
		double worst = 0.0;
		for (int k = 0; k < V; ++k)
			worst = std::max(worst, (shape[static_cast<std::size_t>(k)] - templateVertices[static_cast<std::size_t>(k)] -
									 centred.col(j).segment<3>(3 * k))
										.cwiseAbs()
										.maxCoeff());
		EXPECT_LT(worst, 1e-9) << "input " << j;
	}
}
