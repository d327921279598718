// The FFT as built with scalar code only: the same results as the scalar
// reference path that the vector build is compared with, bit for bit.

#include "SplitRadixFft.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace qor::engine;

namespace
{

// Draws the real part, then the imaginary part, of each element uniformly in [-1, 1); the same
// seed gives the same vector, so both copies below start identical.
std::vector<Complex> randomSignal (int n, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    std::vector<Complex> x (static_cast<size_t> (n));
    for (Complex& c : x)
        c = { dist (rng), dist (rng) };
    return x;
}

TEST (SplitRadixFftScalarBuild, PublicTransformsAreTheScalarReference)
{
    SplitRadixFft::initialiseTables();
    // Fifteen sizes, every power of two from 2 to 32768, each with its own seed.
    for (int n = 2; n <= 32768; n *= 2)
    {
        const std::vector<Complex> x = randomSignal (n, 100u + static_cast<unsigned> (n));
        for (bool inverse : { false, true })
        {
            // Both transforms work in place, so each gets its own copy of the input.
            std::vector<Complex> built = x, reference = x;
            SplitRadixFft::transform (built.data(), n, inverse);
            splitRadixScalarTransform (reference.data(), n, inverse);
            // A byte comparison: a result equal in value but differing in any bit, such as -0
            // against +0, fails.
            EXPECT_EQ (0, std::memcmp (built.data(), reference.data(), x.size() * sizeof (Complex)))
                << (inverse ? "inverse" : "forward") << " size " << n;
        }
    }
}

TEST (SplitRadixFftScalarBuild, ListedOutputsOfSizeEight)
{
    SplitRadixFft::initialiseTables();
    const float r = 0.70710677f;
    std::vector<Complex> x (8, Complex { 0.0f, 0.0f });
    // A unit impulse at index 1; index 1 of the expected output holds -1, so the outputs are not
    // in natural bin order.
    x[1] = { 1.0f, 0.0f };
    SplitRadixFft::forward8 (x.data());
    const std::vector<Complex> forward = { { 1, 0 }, { -1, 0 }, { 0, 1 }, { 0, -1 }, { r, r }, { -r, -r }, { r, -r }, { -r, r } };
    for (size_t i = 0; i < 8; ++i)
    {
        // Exact equality, with no tolerance.
        EXPECT_EQ (forward[i].re, x[i].re) << i;
        EXPECT_EQ (forward[i].im, x[i].im) << i;
    }

    std::vector<Complex> y (8, Complex { 0.0f, 0.0f });
    // No 1/8 scaling on the inverse: every expected output has magnitude 1.
    y[4] = { 1.0f, 0.0f };
    SplitRadixFft::inverse8 (y.data());
    const std::vector<Complex> inverse = { { 1, 0 }, { r, -r }, { 0, -1 }, { -r, -r }, { -1, 0 }, { -r, r }, { 0, 1 }, { r, r } };
    for (size_t i = 0; i < 8; ++i)
    {
        EXPECT_EQ (inverse[i].re, y[i].re) << i;
        EXPECT_EQ (inverse[i].im, y[i].im) << i;
    }
}

} // namespace
