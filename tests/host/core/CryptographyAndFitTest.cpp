// Authenticated resource encryption and the least-squares affine fit.
#include "host/core/AffineFit.h"
#include "host/core/Cryptography.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <string>

using namespace Talvenor;
using Talvenor::Cryptography::MonoCypher;

namespace {

// Encrypts texts of 0, 1 and 5000 bytes, so the empty message and one far longer than the key take
// the same path. Each ciphertext must open with its own key and be refused after a one-bit change
// to either the key or the buffer.
TEST(MonoCypher, RoundTripAndRefusals)
{
	MonoCypher::Key key{}, other{};
	for (std::size_t i = 0; i < key.size(); ++i)
	{
		key[i] = static_cast<unsigned char>(i * 7 + 1);
		other[i] = key[i];
	}
	// Flips one bit of the last byte set up here: 31 * 7 + 1 = 218 becomes 219. The keys otherwise
	// agree, so a refusal shows that even this small difference counts.
	other[31] ^= 1;
	const std::array<unsigned char, MonoCypher::nonceSize> nonce{1, 2, 3};
	for (const std::string& text : {std::string(), std::string("x"), std::string(5000, 'q')})
	{
		const ByteBuffer cipher = MonoCypher::encrypt(ByteBufferView(text.data(), text.size()), key, nonce);
		EXPECT_EQ(cipher.size(), text.size() + MonoCypher::nonceSize + MonoCypher::tagSize);
		const auto plain = MonoCypher::decrypt(cipher.view(), key);
		ASSERT_TRUE(plain);
		EXPECT_EQ(plain->toString(), text);
		EXPECT_FALSE(MonoCypher::decrypt(cipher.view(), other));
		// For the empty text the buffer holds just nonceSize + tagSize bytes, so index nonceSize
		// is still inside it.
		for (std::size_t at : {std::size_t(0), MonoCypher::nonceSize, cipher.size() - 1})
		{
			ByteBuffer altered = cipher;
			altered.data()[at] ^= 0x04;
			EXPECT_FALSE(MonoCypher::decrypt(altered.view(), key)) << at;
		}
	}
	EXPECT_FALSE(MonoCypher::decrypt(ByteBufferView(), key));
}

TEST(AffineFit, RecoversAffineMapsAndRefusesBadLists)
{
	Eigen::Matrix4d a = Eigen::Matrix4d::Identity();
	a.topLeftCorner<3, 3>() << 1.1, 0.2, -0.1, 0.05, 0.9, 0.3, -0.2, 0.1, 1.3;
	a.col(3).head<3>() << 4, -2, 7;
	std::vector<Eigen::Vector3d> src{{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, 3}, {1, 1, 1}, {-2, 5, 1}};
	std::vector<Eigen::Vector3d> dst;
	for (const auto& p : src)
		dst.push_back((a * p.homogeneous()).head<3>());
	// One variable serves the later fits too, so its value at each check depends on the calls
	// before it.
	double residual = -5.0;
	EXPECT_TRUE(Math::fitAffineTransform(src, dst, nullptr, &residual).isApprox(a, 1e-12));
	EXPECT_LT(residual, 1e-12);

	// A weight of zero takes a point out of the fit.
	std::vector<Eigen::Vector3d> noisy = dst;
	// Shifts only the sixth point by 10 along x. With weight 0 the other five still give the exact
	// map; unweighted, the shift bends the fit and raises the residual.
	noisy[5] += Eigen::Vector3d(10, 0, 0);
	const std::vector<double> weights{1, 1, 1, 1, 1, 0};
	EXPECT_TRUE(Math::fitAffineTransform(src, noisy, &weights, nullptr).isApprox(a, 1e-9));
	EXPECT_FALSE(Math::fitAffineTransform(src, noisy, nullptr, &residual).isApprox(a, 1e-3));
	EXPECT_GT(residual, 0.1);

	const std::vector<double> shortWeights{1, 1};
	// The null pass pairs three sources with six targets; the other pairs six points with two
	// weights. Both must give the identity and a residual of -1.
	for (const auto* weightList : {static_cast<const std::vector<double>*>(nullptr), &shortWeights})
	{
		const auto& sources = weightList ? src : std::vector<Eigen::Vector3d>(src.begin(), src.begin() + 3);
		EXPECT_EQ(Math::fitAffineTransform(sources, dst, weightList, &residual), Eigen::Matrix4d::Identity());
		EXPECT_EQ(residual, -1.0);
	}
	EXPECT_EQ(Math::fitAffineTransform({}, {}, nullptr, nullptr), Eigen::Matrix4d::Identity());
}

}
