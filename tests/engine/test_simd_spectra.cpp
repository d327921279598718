// The vector paths of the engine against its plain scalar code, bit for bit:
// spectrum products, the rate converter's batched outputs, the silence test
// of input blocks, and fingerprints of whole runs shared with the scalar
// build (engine_scalar_tests).

#include "../engine_scalar/engine_fingerprint.h"
#include "ConvolutionStage.h"
#include "FloatBits.h"
#include "KernelSets.h"
#include "RateConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace qor::engine;

namespace
{
// Values over the whole float range: signs, zeros of both signs, subnormals,
// and magnitudes whose products overflow to infinity or underflow to zero.
std::vector<Complex> wideRangeSpectrum (int count, unsigned seed)
{
    // Each part is drawn on its own: 1 in 16 is +0, 1 in 16 is -0, 1 in 16 a subnormal, and the
    // rest a mantissa in (-1, 1) scaled by 2^-150 to 2^127.
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> mantissa (-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent (-150, 127);
    std::uniform_int_distribution<int> special (0, 15);
    auto draw = [&]() -> float
    {
        switch (special (generator))
        {
            case 0: return 0.0f;
            case 1: return -0.0f;
            // A second draw from `special` gives a multiplier of 1 to 16, so the subnormals run
            // from denorm_min to 16 times it.
            case 2: return std::numeric_limits<float>::denorm_min() * static_cast<float> (special (generator) + 1);
            default: return std::ldexp (mantissa (generator), exponent (generator));
        }
    };
    std::vector<Complex> values (static_cast<std::size_t> (count));
    for (Complex& value : values)
        value = { draw(), draw() };
    return values;
}

// Bit-identical, except that a NaN (only from infinity minus infinity, which
// the engine never produces: its spectra come from flushed, finite data) need
// only be a NaN on both sides.
void expectSameBits (const std::vector<Complex>& expected, const std::vector<Complex>& actual, int count)
{
    // The loop runs over expected.size(), not count, so the two spare elements past count are
    // compared too; this is how untouched destinations are checked.
    for (int k = 0; k < static_cast<int> (expected.size()); ++k)
        for (int part = 0; part < 2; ++part)
        {
            const float e = part == 0 ? expected[static_cast<std::size_t> (k)].re : expected[static_cast<std::size_t> (k)].im;
            const float a = part == 0 ? actual[static_cast<std::size_t> (k)].re : actual[static_cast<std::size_t> (k)].im;
            if (std::isnan (e))
                ASSERT_TRUE (std::isnan (a)) << "count " << count << ", element " << k;
            else
                ASSERT_EQ (bitsOf (e), bitsOf (a)) << "count " << count << ", element " << k << ", part " << part;
        }
}

// Parameterised by a kernel-set name; each instance compares that set with scalarKernels().
class KernelSetSpectra : public ::testing::TestWithParam<const char*>
{
};

TEST_P (KernelSetSpectra, ProductsAndAccumulationMatchTheScalarLoopsBitForBit)
{
    const Kernels* kernels = runnableKernelsNamed (GetParam());
    if (kernels == nullptr)
        GTEST_SKIP() << GetParam() << " is not compiled in or this processor lacks it";
    const Kernels& scalar = scalarKernels();
    // Counts around the vector widths, odd and too small ones (which must
    // leave the destination untouched) and a transform-sized one.
    for (int count : { 0, 1, 2, 3, 4, 6, 8, 10, 12, 14, 16, 18, 34, 1026, 32768 })
    {
        const auto seed = static_cast<unsigned> (count);
        // Two spare elements past count and distinct seeds for a, b and start, so a write past
        // count or a swapped operand changes compared bits.
        const std::vector<Complex> a = wideRangeSpectrum (count + 2, 1000u + seed);
        const std::vector<Complex> b = wideRangeSpectrum (count + 2, 2000u + seed);
        const std::vector<Complex> start = wideRangeSpectrum (count + 2, 3000u + seed);

        // Both sides start from the same contents, so any element a kernel does not write must
        // keep its start bits.
        std::vector<Complex> expected = start;
        std::vector<Complex> actual = start;
        scalar.multiplySpectra (expected.data(), a.data(), b.data(), count);
        kernels->multiplySpectra (actual.data(), a.data(), b.data(), count);
        expectSameBits (expected, actual, count);

        // Several accumulations in a row, as the ring's partitions are summed,
        // single and two at a time.
        expected = start;
        actual = start;
        for (unsigned round = 0; round < 3; ++round)
        {
            const std::vector<Complex> c = wideRangeSpectrum (count + 2, 4000u + 10u * seed + round);
            scalar.multiplyAccumulateSpectra (expected.data(), a.data(), c.data(), count);
            kernels->multiplyAccumulateSpectra (actual.data(), a.data(), c.data(), count);
            // The last argument is true only in round 1, so both of its values run with the
            // running sum carried between rounds.
            scalar.accumulateTwoProducts (expected.data(), c.data(), b.data(), a.data(), c.data(), count, round == 1);
            kernels->accumulateTwoProducts (actual.data(), c.data(), b.data(), a.data(), c.data(), count, round == 1);
        }
        expectSameBits (expected, actual, count);
    }
}

// Each name in kVectorKernelSets becomes its own instance of both TEST_P tests of this suite.
INSTANTIATE_TEST_SUITE_P (EverySet, KernelSetSpectra, ::testing::ValuesIn (kVectorKernelSets));

// The loops of the stages, the convolver and the rate converter, every set
// against the scalar one, at lengths around every register width.
TEST_P (KernelSetSpectra, StageLoopsMatchTheScalarLoopsBitForBit)
{
    const Kernels* kernels = runnableKernelsNamed (GetParam());
    if (kernels == nullptr)
        GTEST_SKIP() << GetParam() << " is not compiled in or this processor lacks it";
    const Kernels& scalar = scalarKernels();
    const auto floatsOf = [] (const std::vector<Complex>& v)
    { return reinterpret_cast<const float*> (v.data()); };
    for (int L : { 1, 3, 4, 5, 8, 12, 16, 20, 31, 32, 36, 48, 64, 100, 256 })
    {
        const auto n = static_cast<std::size_t> (L);
        // Input blocks: wide range with tiny, subnormal, infinite and NaN
        // samples (all flushed), and blocks that are silent up to one sample
        // at the threshold's edge.
        for (int variant = 0; variant < 3; ++variant)
            for (bool withSecond : { false, true })
            {
                // Variant 0 uses wide-range values, variant 1 fills the block with ±1e-13 (under
                // 1e-12), and variant 2 is that quiet block with 1.0000001e-12f as the last sample
                // of one channel.
                std::vector<Complex> wide = wideRangeSpectrum (L, 500u + static_cast<unsigned> (L + variant));
                std::vector<float> first (2 * n), second (n);
                for (std::size_t k = 0; k < n; ++k)
                {
                    first[k] = variant == 0 ? wide[k].re : 1e-13f;
                    second[k] = variant == 0 ? wide[k].im : -1e-13f;
                }
                // The infinity and NaN are planted only when L > 2, so indices 1 and 2 exist.
                if (variant == 0 && L > 2)
                {
                    first[1] = std::numeric_limits<float>::infinity();
                    second[2] = std::nanf ("");
                }
                if (variant == 2)
                    (withSecond ? second : first)[n - 1] = 1.0000001e-12f;
                // `first` holds 2L floats and all of them are compared after the call.
                std::vector<float> expected = first, actual = first;
                // With withSecond false the second channel is passed as null.
                const bool loudExpected = scalar.spreadFlushedBlock (expected.data(), withSecond ? second.data() : nullptr, L);
                const bool loudActual = kernels->spreadFlushedBlock (actual.data(), withSecond ? second.data() : nullptr, L);
                EXPECT_EQ (loudExpected, loudActual) << "L " << L << ", variant " << variant;
                for (std::size_t k = 0; k < 2 * n; ++k)
                    ASSERT_EQ (bitsOf (expected[k]), bitsOf (actual[k])) << "spread, L " << L << ", float " << k;
            }

        // Overlap-add of either part, with and without a spectrum or an output.
        const std::vector<Complex> u = wideRangeSpectrum (2 * L, 600u + static_cast<unsigned> (L));
        const std::vector<Complex> start = wideRangeSpectrum (L, 700u + static_cast<unsigned> (L));
        for (int part = 0; part < 2; ++part)
            for (bool withU : { true, false })
            {
                std::vector<float> overlapExpected (n), overlapActual (n), outExpected (n), outActual (n);
                for (std::size_t k = 0; k < n; ++k)
                    overlapExpected[k] = overlapActual[k] = start[k].re;
                // Each side has its own overlap buffer and output from the same start, so both the
                // output and the updated overlap are compared.
                scalar.overlapAdd (withU ? floatsOf (u) : nullptr, part, overlapExpected.data(), outExpected.data(), L);
                kernels->overlapAdd (withU ? floatsOf (u) : nullptr, part, overlapActual.data(), outActual.data(), L);
                for (std::size_t k = 0; k < n; ++k)
                {
                    ASSERT_EQ (bitsOf (outExpected[k]), bitsOf (outActual[k])) << "overlap-add out, L " << L << ", " << k;
                    ASSERT_EQ (bitsOf (overlapExpected[k]), bitsOf (overlapActual[k])) << "overlap, L " << L << ", " << k;
                }
                // This call continues from the overlap each side has just updated, now with no
                // output pointer.
                kernels->overlapAdd (withU ? floatsOf (u) : nullptr, part, overlapActual.data(), nullptr, L);
                scalar.overlapAdd (withU ? floatsOf (u) : nullptr, part, overlapExpected.data(), nullptr, L);
                for (std::size_t k = 0; k < n; ++k)
                    ASSERT_EQ (bitsOf (overlapExpected[k]), bitsOf (overlapActual[k])) << "overlap only, L " << L;
            }

        // The direct form's pairs, for tap counts with every remainder mod 4.
        for (int t : { 1, 2, 3, 4, 5, 7, 8, 64 })
        {
            const std::vector<Complex> values = wideRangeSpectrum (L + t + 1, 800u + static_cast<unsigned> (L * 100 + t));
            std::vector<float> x (n + static_cast<std::size_t> (t)), taps (static_cast<std::size_t> (t));
            for (std::size_t k = 0; k < x.size(); ++k)
                x[k] = values[k].re * 1e-20f; // products stay finite in double and in float
            for (std::size_t k = 0; k < taps.size(); ++k)
                taps[k] = values[k].im * 1e-20f;
            // Outputs start at -1, so a position one side writes and the other skips shows up as a
            // bit difference.
            std::vector<float> outExpected (n, -1.0f), outActual (n, -1.0f);
            // Both sides get the same base pointer, one element before x, and must return the same
            // pair count.
            const int pairsExpected = scalar.directPairs (x.data() - 1, taps.data(), t, outExpected.data(), L);
            const int pairsActual = kernels->directPairs (x.data() - 1, taps.data(), t, outActual.data(), L);
            ASSERT_EQ (pairsExpected, pairsActual);
            for (std::size_t k = 0; k < n; ++k)
                ASSERT_EQ (bitsOf (outExpected[k]), bitsOf (outActual[k])) << "direct, L " << L << ", t " << t << ", " << k;
        }

        // Summing stage outputs.
        std::vector<float> sumExpected (n), sumActual (n), source (n);
        for (std::size_t k = 0; k < n; ++k)
        {
            sumExpected[k] = sumActual[k] = u[k].re;
            source[k] = u[k].im;
        }
        scalar.addSamples (sumExpected.data(), source.data(), L);
        kernels->addSamples (sumActual.data(), source.data(), L);
        for (std::size_t k = 0; k < n; ++k)
            ASSERT_EQ (bitsOf (sumExpected[k]), bitsOf (sumActual[k])) << "sum, L " << L << ", " << k;
    }

    // A batch of sinc outputs, each from rows and input of its own.
    const std::vector<Complex> values = wideRangeSpectrum (3 * 64 * sincBatchOutputs, 900u);
    // Output j takes three consecutive 64-float blocks of the pool: its input, rowB and rowA.
    std::vector<float> pool (values.size());
    for (std::size_t k = 0; k < pool.size(); ++k)
        pool[k] = values[k].re * 1e-20f;
    const float* in[sincBatchOutputs];
    const float* rowB[sincBatchOutputs];
    const float* rowA[sincBatchOutputs];
    double g[sincBatchOutputs];
    for (int j = 0; j < sincBatchOutputs; ++j)
    {
        in[j] = pool.data() + 64 * (3 * j);
        rowB[j] = pool.data() + 64 * (3 * j + 1);
        rowA[j] = pool.data() + 64 * (3 * j + 2);
        // Distinct weights 0.05, 0.15, 0.25, … so outputs whose lanes were mixed up would differ.
        g[j] = 0.1 * j + 0.05;
    }
    float expected[sincBatchOutputs], actual[sincBatchOutputs];
    scalar.sincBatch (expected, in, rowB, rowA, g, 64);
    kernels->sincBatch (actual, in, rowB, rowA, g, 64);
    for (int j = 0; j < sincBatchOutputs; ++j)
        ASSERT_EQ (bitsOf (expected[j]), bitsOf (actual[j])) << "sinc output " << j;
}

// The stage's spectrum operations are those of the active set.
TEST (SimdSpectra, StageProductsAreTheActiveSetsAndTheScalarOnesTheScalarSets)
{
    const std::vector<Complex> a = wideRangeSpectrum (64, 11u);
    const std::vector<Complex> b = wideRangeSpectrum (64, 12u);
    std::vector<Complex> viaStage (64), viaSet (64);
    ConvolutionStage::multiplySpectra (viaStage.data(), a.data(), b.data(), 64);
    activeKernels().multiplySpectra (viaSet.data(), a.data(), b.data(), 64);
    expectSameBits (viaSet, viaStage, 64);
    ConvolutionStage::multiplySpectraScalar (viaStage.data(), a.data(), b.data(), 64);
    scalarKernels().multiplySpectra (viaSet.data(), a.data(), b.data(), 64);
    expectSameBits (viaSet, viaStage, 64);
}

TEST (SimdSpectra, ScalarProductsFollowTheStatedOrder)
{
    // re = (a.re b.re) - (a.im b.im): with these values a fused or reordered
    // evaluation would give a different float.
    const float x = 1.0f + std::ldexp (1.0f, -12);
    const std::vector<Complex> a = { { x, x }, { 3.0f, -2.0f } };
    const std::vector<Complex> b = { { x, x }, { 0.5f, 0.25f } };
    std::vector<Complex> product (2);
    ConvolutionStage::multiplySpectraScalar (product.data(), a.data(), b.data(), 2);
    // x = 1 + 2^-12 gives x·x = 1 + 2^-11 + 2^-24, which rounds to 1 + 2^-11 in float; plain
    // products give re = 0, while a fused multiply-add keeps the exact product and gives 2^-24.
    EXPECT_EQ (product[0].re, x * x - x * x);
    EXPECT_EQ (product[0].im, x * x + x * x);
    EXPECT_EQ (product[1].re, 3.0f * 0.5f - (-2.0f) * 0.25f);
    EXPECT_EQ (product[1].im, 3.0f * 0.25f + (-2.0f) * 0.5f);
    std::vector<Complex> sum = { { 1.0f, 1.0f }, { -1.0f, 0.0f } };
    ConvolutionStage::multiplyAccumulateSpectraScalar (sum.data(), a.data(), b.data(), 2);
    EXPECT_EQ (sum[0].re, 1.0f + (x * x - x * x));
    EXPECT_EQ (sum[0].im, 1.0f + (x * x + x * x));
    // Second element: -1 + (1.5 + 0.5) = 1, and 0 + (0.75 - 1) = -0.25.
    EXPECT_EQ (sum[1].re, -1.0f + 2.0f);
    EXPECT_EQ (sum[1].im, 0.0f + (-0.25f));
}

TEST (SimdRateConverter, BatchedOutputsEqualSingleOutputs)
{
    // Full band, and the cutoff for a 2:1 ratio with the 1.03 margin.
    for (double cutoff : { 1.0, 1.0 / (2.0 * 1.03) })
    {
        RateConverter converter;
        converter.configureSinc();
        converter.buildSincTable (cutoff);
        ASSERT_EQ (converter.tableTaps, 64);
        const auto* table = reinterpret_cast<const float*> (converter.sincTable.data);

        std::mt19937 generator (77u);
        std::uniform_real_distribution<float> sample (-1.0f, 1.0f);
        std::vector<float> area (4096);
        for (float& value : area)
            value = sample (generator);
        // Signed zeros and a subnormal (1e-40) are planted so both paths must handle them the same
        // way.
        area[100] = 0.0f;
        area[101] = -0.0f;
        area[300] = 1e-40f;

        // Positions with fractions across every phase, the blend's ends included.
        std::uniform_real_distribution<double> start (0.0, 3900.0);
        for (int round = 0; round < 200; ++round)
        {
            double positions[RateConverter::batchOutputs];
            for (int j = 0; j < RateConverter::batchOutputs; ++j)
            {
                const double whole = std::floor (start (generator));
                // Round 0 gives output j the fraction j/32, round 1 puts every fraction just under
                // 1, and later rounds are random.
                const double fraction = round == 0 ? j / 32.0 : (round == 1 ? 1.0 - 1e-12 : start (generator) / 3900.0);
                // The fraction is capped at 1 - 1e-12 so the position stays below the next integer
                // and trunc below recovers `whole`.
                positions[j] = whole + std::min (fraction, 1.0 - 1e-12);
            }
            float batched[RateConverter::batchOutputs];
            converter.interpolateSincMonoBatch (batched, area.data(), positions, table, 64);
            for (int j = 0; j < RateConverter::batchOutputs; ++j)
            {
                // Positions are non-negative, so trunc and floor agree.
                const double whole = std::trunc (positions[j]);
                float single = 0.0f;
                // The batched call takes absolute positions; the single call takes the area offset
                // by the whole part plus the remaining fraction.
                converter.interpolateSincMono (&single, area.data() + static_cast<int> (whole), positions[j] - whole, table,
                                               64);
                ASSERT_EQ (bitsOf (single), bitsOf (batched[j])) << "round " << round << ", output " << j;
            }
        }
    }
}

// The silence test of input blocks (1e-12, compared in double) is exact at
// the boundary in every lane and in both halves of a packed pair.
TEST (SimdSilence, ThresholdIsExactAtTheBoundary)
{
    // Stepping down until the double value is at most 1e-12 makes `below` the largest float not
    // above the threshold, and `above` the next float up.
    float below = static_cast<float> (1e-12);
    while (static_cast<double> (below) > 1e-12)
        below = std::nextafter (below, 0.0f);
    const float above = std::nextafter (below, 1.0f);

    const std::vector<float> unit = { 1.0f };
    for (int numChannels : { 1, 2 })
        for (int index : { 0, 1, 2, 3, 61, 63 })
            for (int channel = 0; channel < numChannels; ++channel)
                for (float value : { below, -below, above, -above })
                {
                    const float* pointers[2] = { unit.data(), nullptr };
                    ImpulseData impulse;
                    // A one-sample unit impulse is enough, since only the count of forward
                    // transforms is observed.
                    impulse.copyFrom (pointers, 1, 1);
                    ConvolutionStage stage;
                    stage.loadPartitions (impulse, 128, 0, 0, false);
                    std::vector<float> input[2] = { std::vector<float> (64, 0.0f), std::vector<float> (64, 0.0f) };
                    // One nonzero sample per block, placed at a chosen index and channel, so the
                    // threshold is probed in each lane position.
                    input[channel][static_cast<std::size_t> (index)] = value;
                    const float* in[2] = { input[0].data(), input[1].data() };
                    stage.pushInput (in, 64, numChannels);
                    stage.renderOutput (64);
                    // A block is loud when some |value| exceeds 1e-12 in double; the stage must
                    // run one forward transform for a loud block and none for a silent one.
                    const bool loud = std::fabs (static_cast<double> (value)) > 1e-12;
                    EXPECT_EQ (stage.forwardTransforms, loud ? 1 : 0)
                        << numChannels << " channels, channel " << channel << ", index " << index << ", value " << value;
                }
}

TEST (SimdEngineFingerprint, ConvolverOutputBitsMatchThePlainCode)
{
    using namespace qor::test::fingerprint;
    // Arguments are impulse channels, then input channels; the expected values are the scalar
    // build's fingerprints of the same runs.
    EXPECT_EQ (stereoImpulseStereoInput, convolverRun (2, 2));
    EXPECT_EQ (stereoImpulseMonoInput, convolverRun (2, 1));
    EXPECT_EQ (monoImpulseStereoInput, convolverRun (1, 2));
}

TEST (SimdEngineFingerprint, RateConverterOutputBitsMatchThePlainCode)
{
    using namespace qor::test::fingerprint;
    // Arguments are input rate, then output rate: 44100 to 48000 converts up, 48000 to 22050
    // converts down.
    EXPECT_EQ (resampleUp, rateConverterRun (44100.0, 48000.0));
    EXPECT_EQ (resampleDown, rateConverterRun (48000.0, 22050.0));
}
} // namespace
