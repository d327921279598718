/*
 * Tests the split-radix FFT: exact outputs for listed small inputs, the memory layout of Complex,
 * the twiddle tables bit for bit, error against a double-precision naive DFT within a rounding
 * bound, bitwise agreement of every vector kernel set with the scalar transform, freedom from heap
 * allocation, and one-time table filling under concurrent first calls. The forward transform
 * leaves bins in a scrambled order that scrambledBin maps to natural bins, and the inverse reads
 * that order and returns natural order unscaled, so a round trip yields n times the input. The
 * fixture fills the tables once before its tests transform anything, while the race test runs in a
 * fresh process where the tables start unfilled.
 */
#include "AllocCounter.h"
#include "KernelSets.h"
#include "SplitRadixFft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using namespace qor::engine;

namespace
{

using CVec = std::vector<Complex>;
using DVec = std::vector<std::complex<double>>;

// Largest transform size exercised; allSizes stops here and the heap test sizes its one buffer by
// it.
constexpr int kMaxSize = 32768;
constexpr float kR = 0.70710677f; // cos(pi/4) rounded to float

// Powers of two from 2 up to kMaxSize inclusive: 2, 4, ..., 32768, fifteen sizes in ascending
// order.
std::vector<int> allSizes()
{
    std::vector<int> sizes;
    for (int n = 2; n <= kMaxSize; n *= 2)
        sizes.push_back (n);
    return sizes;
}

// Smallest bits with 2^bits >= n, so exact log2 for powers of two; 1 or less gives 0 and 5 gives
// 3.
int log2Of (int n)
{
    int bits = 0;
    while ((1 << bits) < n)
        ++bits;
    return bits;
}

// Bin held at position p of a forward output of size n (the split-radix order).
int scrambledBin (int p, int n)
{
    // Sizes 1 and 2 keep natural order, which ends the recursion.
    if (n <= 2)
        return p;
    // The first half holds the half-size transform of the even bins, so its bin numbers double.
    if (p < n / 2)
        return 2 * scrambledBin (p, n / 2);
    // The third quarter holds bins 4j + 1 in the quarter-size order.
    if (p < 3 * n / 4)
        return 4 * scrambledBin (p - n / 2, n / 4) + 1;
    // The last quarter holds bins 4j - 1 wrapped mod n; for n = 8, p = 7: scrambledBin(1, 2) = 1,
    // (4 - 1 + 8) % 8 = 3, and p = 6 gives (0 - 1 + 8) % 8 = 7.
    return (4 * scrambledBin (p - 3 * n / 4, n / 4) - 1 + n) % n;
}

// Same seed gives the same signal; each element draws re then im (braced lists evaluate left to
// right) uniformly in [-1, 1).
CVec randomSignal (int n, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    CVec x (static_cast<size_t> (n));
    for (Complex& c : x)
        c = { dist (rng), dist (rng) };
    return x;
}

// Widening float to double is exact, so references start from exactly the values the FFT saw.
DVec toDouble (const CVec& x)
{
    DVec d (x.size());
    for (size_t i = 0; i < x.size(); ++i)
        d[i] = { x[i].re, x[i].im };
    return d;
}

// Naive DFT in double: X[m] = sum x[k] e^(sign 2 pi i k m / n).
DVec naiveDft (const DVec& x, int sign)
{
    const int n = static_cast<int> (x.size());
    // Powers of the root of unity e^(sign 2 pi i k / n), computed once and indexed below.
    DVec w (x.size());
    for (int k = 0; k < n; ++k)
    {
        const double t = sign * 2.0 * M_PI * k / n;
        w[static_cast<size_t> (k)] = { std::cos (t), std::sin (t) };
    }
    DVec out (x.size());
    for (int m = 0; m < n; ++m)
    {
        double re = 0.0, im = 0.0;
        int index = 0;
        for (int k = 0; k < n; ++k)
        {
            const auto& a = x[static_cast<size_t> (k)];
            const auto& b = w[static_cast<size_t> (index)];
            re += a.real() * b.real() - a.imag() * b.imag();
            im += a.real() * b.imag() + a.imag() * b.real();
            // Tracks k * m mod n without multiplying; the mask equals mod only because n is a
            // power of two, e.g. n = 8, m = 3 steps 0, 3, 6, 1, 4.
            index = (index + m) & (n - 1);
        }
        out[static_cast<size_t> (m)] = { re, im };
    }
    return out;
}

// Euclidean norm of the whole vector, the norm the error bounds are stated in.
double norm2 (const DVec& x)
{
    double s = 0.0;
    for (const auto& c : x)
        s += std::norm (c);
    return std::sqrt (s);
}

// Largest element magnitude, used for the product error in the convolution test.
double normInf (const DVec& x)
{
    double m = 0.0;
    for (const auto& c : x)
        m = std::max (m, std::abs (c));
    return m;
}

// Relative rounding error bound of one float FFT of size n in the 2-norm:
// ||fl(FFT x) - FFT x|| <= eta * log2(n) * ||FFT x|| with
// eta = mu + gamma4 * (sqrt(2) + mu) (Higham, Accuracy and Stability of
// Numerical Algorithms, Thm 24.2), u = 2^-24, mu ~ sqrt(2) u for twiddles
// rounded from double: eta ~ 7.1 u < 4 FLT_EPSILON. The (r, r) products round
// once more before the multiply, still inside gamma4.
double fftErrorBound (int n)
{
    // The max keeps the bound positive for n below 2; for n = 1024 it is 40 FLT_EPSILON, about
    // 4.8e-6.
    return 4.0 * FLT_EPSILON * std::max (1, log2Of (n));
}

// Compares raw bytes, so a 0.0 against -0.0 or differing NaN payloads count as mismatches, unlike
// float ==; the ASSERT returns from this helper only.
void expectSameBits (const CVec& a, const CVec& b, const char* what, int n)
{
    ASSERT_EQ (a.size(), b.size());
    EXPECT_EQ (0, std::memcmp (a.data(), b.data(), a.size() * sizeof (Complex))) << what << " size " << n;
}

// Tables are filled once before the first test of this suite and of KernelSetFft, which derives
// from it.
class SplitRadixFftTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { SplitRadixFft::initialiseTables(); }
};

// ---------------------------------------------------------------------------
// Exact outputs and layout

TEST_F (SplitRadixFftTest, ComplexIsTwoPackedFloats)
{
    // Checked at compile time because expectSameBits compares raw bytes and the alignment test
    // reinterprets float storage as Complex.
    static_assert (sizeof (Complex) == 2 * sizeof (float), "Complex must be two floats");
    static_assert (offsetof (Complex, re) == 0 && offsetof (Complex, im) == sizeof (float), "re then im");
    static_assert (alignof (Complex) == alignof (float), "no alignment beyond a float");
}

TEST_F (SplitRadixFftTest, ScrambledOrderOfSmallSizes)
{
    // Positions for sizes 4, 8 and 16 written out, checking scrambledBin itself before the
    // accuracy tests rely on it.
    const std::vector<std::vector<int>> expected = {
        { 0, 2, 1, 3 },
        { 0, 4, 2, 6, 1, 5, 7, 3 },
        { 0, 8, 4, 12, 2, 10, 14, 6, 1, 9, 5, 13, 15, 7, 3, 11 },
    };
    for (const auto& order : expected)
    {
        const int n = static_cast<int> (order.size());
        for (int p = 0; p < n; ++p)
            EXPECT_EQ (order[static_cast<size_t> (p)], scrambledBin (p, n)) << "size " << n << " position " << p;
    }
}

// One exact case: input transformed in place at size in the given direction, every output compared
// with ==.
struct ExactCase
{
    const char* name;
    int size;
    bool inverse;
    CVec input;
    CVec expected;
};

TEST_F (SplitRadixFftTest, ExactOutputsOfListedInputs)
{
    // All expected values are exactly representable; forward4 of element 1 gives bins 1, i, -1,
    // -i, placed at positions 0, 2, 1, 3. The butterfly gives (a + b, a - b), e.g. 1.5 + 0.5 = 2
    // and -2.25 - 3 = -5.25, and the inverse butterfly returns twice the original input.
    const std::vector<ExactCase> cases = {
        { "forward4 of element 1", 4, false, { { 0, 0 }, { 1, 0 }, { 0, 0 }, { 0, 0 } }, { { 1, 0 }, { -1, 0 }, { 0, 1 }, { 0, -1 } } },
        { "forward8 of element 1", 8, false, { { 0, 0 }, { 1, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 } }, { { 1, 0 }, { -1, 0 }, { 0, 1 }, { 0, -1 }, { kR, kR }, { -kR, -kR }, { kR, -kR }, { -kR, kR } } },
        { "inverse8 of bin 1", 8, true, { { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, { 1, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 } }, { { 1, 0 }, { kR, -kR }, { 0, -1 }, { -kR, -kR }, { -1, 0 }, { -kR, kR }, { 0, 1 }, { kR, kR } } },
        { "butterfly", 2, false, { { 1.5f, -2.25f }, { 0.5f, 3.0f } }, { { 2.0f, 0.75f }, { 1.0f, -5.25f } } },
        { "butterfly twice", 2, true, { { 2.0f, 0.75f }, { 1.0f, -5.25f } }, { { 3.0f, -4.5f }, { 1.0f, 6.0f } } },
    };
    for (const ExactCase& c : cases)
    {
        CVec data = c.input;
        SplitRadixFft::transform (data.data(), c.size, c.inverse);
        for (size_t i = 0; i < data.size(); ++i)
        {
            EXPECT_EQ (c.expected[i].re, data[i].re) << c.name << " [" << i << "]";
            EXPECT_EQ (c.expected[i].im, data[i].im) << c.name << " [" << i << "]";
        }
    }

    // The named entry points are the same transforms.
    CVec data = cases[1].input;
    // Compared bitwise, so the named entry point must also match in the signs of zeros.
    SplitRadixFft::forward8 (data.data());
    expectSameBits (data, cases[1].expected, "forward8", 8);
    CVec four = cases[0].input;
    SplitRadixFft::forward4 (four.data());
    expectSameBits (four, cases[0].expected, "forward4", 4);
}

// Exact results are required: a constant input gives n at position 0 (bin 0 always sits at
// position 0) and zeros elsewhere, and an impulse gives 1 everywhere; ASSERT stops at the first
// wrong size.
TEST_F (SplitRadixFftTest, ConstantAndImpulseAtEverySize)
{
    for (int n : allSizes())
    {
        const float fn = static_cast<float> (n);
        CVec ones (static_cast<size_t> (n), Complex { 1.0f, 0.0f });
        SplitRadixFft::transform (ones.data(), n, false);
        for (int p = 0; p < n; ++p)
        {
            ASSERT_EQ (p == 0 ? fn : 0.0f, ones[static_cast<size_t> (p)].re) << "size " << n << " position " << p;
            ASSERT_EQ (0.0f, ones[static_cast<size_t> (p)].im) << "size " << n << " position " << p;
        }

        CVec impulse (static_cast<size_t> (n), Complex { 0.0f, 0.0f });
        impulse[0] = { 1.0f, 0.0f };
        SplitRadixFft::transform (impulse.data(), n, false);
        for (int p = 0; p < n; ++p)
        {
            ASSERT_EQ (1.0f, impulse[static_cast<size_t> (p)].re) << "size " << n << " position " << p;
            ASSERT_EQ (0.0f, impulse[static_cast<size_t> (p)].im) << "size " << n << " position " << p;
        }
    }
}

TEST_F (SplitRadixFftTest, UnsupportedSizesLeaveDataUntouched)
{
    // 65540 elements, more than any size tried, so a transform that wrongly ran at 65536 would
    // still stay in bounds and its writes would show up in the comparison.
    const CVec original = randomSignal (65536 + 4, 7);
    // Zero, one, negatives, non-powers of two and 65536, above kMaxSize, must all leave data
    // unchanged in both directions.
    for (int size : { 0, 1, 3, 96, 65536, -4, 32769, 12288 })
    {
        for (bool inverse : { false, true })
        {
            CVec data = original;
            SplitRadixFft::transform (data.data(), size, inverse);
            expectSameBits (data, original, inverse ? "inverse" : "forward", size);
        }
    }
}

// ---------------------------------------------------------------------------
// Tables

struct TableRef
{
    // First entry of the table, read as a plain array of count entries.
    const Complex* table;
    // Transform size the table belongs to; the angle step is 2 pi / size.
    int size;
    // Number of entries checked for this size.
    int count;
};

// Every twiddle table with its size and entry count; the counts must sum to 8304.
std::vector<TableRef> allTables()
{
    return {
        { SplitRadixFft::twiddles16, 16, 3 },
        { SplitRadixFft::twiddles32, 32, 7 },
        { SplitRadixFft::twiddles64, 64, 15 },
        { SplitRadixFft::twiddles128, 128, 31 },
        { SplitRadixFft::twiddles256, 256, 63 },
        { SplitRadixFft::twiddles512, 512, 127 },
        { SplitRadixFft::twiddles1024, 1024, 127 },
        { SplitRadixFft::twiddles2048, 2048, 255 },
        { SplitRadixFft::twiddles4096, 4096, 511 },
        { SplitRadixFft::twiddles8192, 8192, 1023 },
        { SplitRadixFft::twiddles16384, 16384, 2047 },
        { SplitRadixFft::twiddles32768, 32768, 4095 },
    };
}

// Every entry k of the size-n table is (float)cos and (float)sin of the double
// angle (k + 1) * (2 pi / n). Odd entries are copies from the half-size table,
// which holds the same double angle ((k + 1) / 2 * 2 * step is the same real
// number), so the formula covers them bit for bit.
::testing::AssertionResult tablesHoldExactEntries()
{
    int total = 0;
    for (const TableRef& t : allTables())
    {
        const double step = 2.0 * M_PI / t.size; // exact: a power-of-two scaling of M_PI
        for (int k = 0; k < t.count; ++k)
        {
            // Entry 0 is one step, not angle 0, hence k + 1.
            const double angle = (k + 1) * step;
            const float c = static_cast<float> (std::cos (angle));
            const float s = static_cast<float> (std::sin (angle));
            // memcmp demands identical bits, including the sign of a zero.
            if (std::memcmp (&c, &t.table[k].re, sizeof (float)) != 0 || std::memcmp (&s, &t.table[k].im, sizeof (float)) != 0)
                return ::testing::AssertionFailure() << "table " << t.size << " entry " << k;
        }
        total += t.count;
    }
    // Guards against a table missing from allTables or a changed count.
    if (total != 8304)
        return ::testing::AssertionFailure() << "total entries " << total;
    return ::testing::AssertionSuccess();
}

bool sameBits (const Complex& a, const Complex& b)
{
    return std::memcmp (&a, &b, sizeof (Complex)) == 0;
}

TEST_F (SplitRadixFftTest, TablesHoldTheirAnglesBitForBit)
{
    // Set by the fixture's initialiseTables call.
    EXPECT_TRUE (SplitRadixFft::tablesInitialised.load());
    EXPECT_TRUE (tablesHoldExactEntries());

    // Entry 1 of the 32 table is angle 2 * 2 pi / 32 = 2 pi / 16, entry 0 of the 16 table.
    EXPECT_TRUE (sameBits (SplitRadixFft::twiddles32[1], SplitRadixFft::twiddles16[0]));
    // 126 * 2 pi / 1024 = 63 * 2 pi / 512, so entry 125 must equal entry 62 of the half-size
    // table.
    EXPECT_TRUE (sameBits (SplitRadixFft::twiddles1024[125], SplitRadixFft::twiddles512[62]));
    // Entry 1 of the 16 table is angle pi / 4, so both parts equal kR.
    EXPECT_EQ (kR, SplitRadixFft::twiddles16[1].re);
    EXPECT_EQ (kR, SplitRadixFft::twiddles16[1].im);
    // Confirms kR is double cos(pi/4) rounded to float, so the exact cases and the tables agree.
    EXPECT_EQ (static_cast<float> (std::cos (M_PI / 4.0)), kR);

    // A second call writes nothing.
    std::vector<Complex> before;
    // Snapshot of every checked entry before the repeated call.
    for (const TableRef& t : allTables())
        before.insert (before.end(), t.table, t.table + t.count);
    SplitRadixFft::initialiseTables();
    std::vector<Complex> after;
    for (const TableRef& t : allTables())
        after.insert (after.end(), t.table, t.table + t.count);
    // Size 0 is only a label in a failure message.
    expectSameBits (after, before, "tables after a second initialisation", 0);
}

// ---------------------------------------------------------------------------
// Accuracy against double-precision references at every size

TEST_F (SplitRadixFftTest, ForwardMatchesNaiveDftInScrambledOrder)
{
    for (int n : allSizes())
    {
        // Seed varies with size so each size gets its own signal.
        const CVec x = randomSignal (n, 1000u + static_cast<unsigned> (n));
        // Sign +1 matches the forward transform's exponent, as the exact cases show.
        const DVec reference = naiveDft (toDouble (x), +1);
        CVec y = x;
        SplitRadixFft::transform (y.data(), n, false);

        DVec error (static_cast<size_t> (n));
        for (int p = 0; p < n; ++p)
        {
            // Output position p holds bin scrambledBin(p, n), so the error is measured bin against
            // bin.
            const auto& ref = reference[static_cast<size_t> (scrambledBin (p, n))];
            error[static_cast<size_t> (p)] = std::complex<double> (y[static_cast<size_t> (p)].re, y[static_cast<size_t> (p)].im) - ref;
        }
        // Relative 2-norm error must stay within the one-transform bound.
        EXPECT_LE (norm2 (error), fftErrorBound (n) * norm2 (reference)) << "size " << n;
    }
}

TEST_F (SplitRadixFftTest, InverseMatchesNaiveDftFromScrambledOrder)
{
    for (int n : allSizes())
    {
        const CVec spectrum = randomSignal (n, 2000u + static_cast<unsigned> (n));
        DVec natural (static_cast<size_t> (n));
        for (int p = 0; p < n; ++p)
            natural[static_cast<size_t> (scrambledBin (p, n))] = { spectrum[static_cast<size_t> (p)].re, spectrum[static_cast<size_t> (p)].im };
        const DVec reference = naiveDft (natural, -1);
        CVec y = spectrum;
        // Output comes back in natural order and unscaled, so it is compared directly with the
        // sign -1 reference.
        SplitRadixFft::transform (y.data(), n, true);

        DVec error (static_cast<size_t> (n));
        for (int k = 0; k < n; ++k)
            error[static_cast<size_t> (k)] = std::complex<double> (y[static_cast<size_t> (k)].re, y[static_cast<size_t> (k)].im) - reference[static_cast<size_t> (k)];
        EXPECT_LE (norm2 (error), fftErrorBound (n) * norm2 (reference)) << "size " << n;
    }
}

TEST_F (SplitRadixFftTest, RoundTripReturnsNTimesTheInput)
{
    for (int n : allSizes())
    {
        const CVec x = randomSignal (n, 3000u + static_cast<unsigned> (n));
        CVec y = x;
        SplitRadixFft::transform (y.data(), n, false);
        SplitRadixFft::transform (y.data(), n, true);

        // Both transforms err by at most eps ||X|| = eps sqrt(n) ||x||; the
        // inverse carries the forward error over with gain sqrt(n), so
        // ||y - n x|| <= 2 eps n ||x|| (plus eps^2 terms).
        DVec error (static_cast<size_t> (n));
        const DVec xd = toDouble (x);
        for (int k = 0; k < n; ++k)
            error[static_cast<size_t> (k)] = std::complex<double> (y[static_cast<size_t> (k)].re, y[static_cast<size_t> (k)].im) - double (n) * xd[static_cast<size_t> (k)];
        const double eps = fftErrorBound (n);
        // The eps * (1 + eps) factor folds in the second-order term.
        EXPECT_LE (norm2 (error), 2.0 * eps * (1.0 + eps) * n * norm2 (xd)) << "size " << n;
    }
}

TEST_F (SplitRadixFftTest, InverseOfSpectrumProductIsNTimesCircularConvolution)
{
    for (int n : allSizes())
    {
        const CVec x = randomSignal (n, 4000u + static_cast<unsigned> (n));
        const CVec h = randomSignal (n, 5000u + static_cast<unsigned> (n));
        // Both spectra share the same scrambled order, so the pointwise product needs no
        // reordering.
        CVec xf = x, hf = h;
        SplitRadixFft::transform (xf.data(), n, false);
        SplitRadixFft::transform (hf.data(), n, false);
        CVec product (static_cast<size_t> (n));
        for (size_t p = 0; p < product.size(); ++p)
            product[p] = { xf[p].re * hf[p].re - xf[p].im * hf[p].im, xf[p].re * hf[p].im + xf[p].im * hf[p].re };
        CVec y = product;
        // The unscaled inverse of the product equals n times the circular convolution of x and h.
        SplitRadixFft::transform (y.data(), n, true);

        const DVec xd = toDouble (x), hd = toDouble (h);
        DVec error (static_cast<size_t> (n));
        for (int i = 0; i < n; ++i)
        {
            double re = 0.0, im = 0.0;
            for (int k = 0; k < n; ++k)
            {
                const auto& a = xd[static_cast<size_t> (k)];
                // Wraps i - k mod n by masking, e.g. n = 8, i = 1, k = 3 gives -2 & 7 = 6.
                const auto& b = hd[static_cast<size_t> ((i - k) & (n - 1))];
                re += a.real() * b.real() - a.imag() * b.imag();
                im += a.real() * b.imag() + a.imag() * b.real();
            }
            error[static_cast<size_t> (i)] = std::complex<double> (y[static_cast<size_t> (i)].re - n * re, y[static_cast<size_t> (i)].im - n * im);
        }

        // With eps the one-transform bound: ||dX|| <= eps sqrt(n) ||x||, same
        // for H. The float product errs by ||X||inf ||dH|| + ||H||inf ||dX||
        // + 2u ||P|| (the complex product rounds twice per part), and the
        // inverse adds eps ||P|| and scales everything by sqrt(n). The
        // infinity norms are taken from the computed spectra (within 1 + eps
        // of the exact ones).
        const double eps = fftErrorBound (n);
        // Unit roundoff of float, 2^-24.
        const double u = FLT_EPSILON / 2;
        const DVec xfd = toDouble (xf), hfd = toDouble (hf), pd = toDouble (product);
        const double productError = (1.0 + eps) * eps * std::sqrt (double (n)) * (normInf (xfd) * norm2 (hd) + normInf (hfd) * norm2 (xd)) + (2.0 * u + eps) * norm2 (pd);
        // The 1.01 factor leaves a one-percent margin over the derived bound.
        EXPECT_LE (norm2 (error), 1.01 * std::sqrt (double (n)) * productError) << "size " << n;
    }
}

// ---------------------------------------------------------------------------
// Every kernel set the processor runs against the scalar reference, bit for bit

class KernelSetFft : public SplitRadixFftTest
    , public ::testing::WithParamInterface<const char*>
{
};

TEST_P (KernelSetFft, TransformsAreBitIdenticalToScalarCode)
{
    // A null result means the named set cannot run here, and the test is skipped.
    const Kernels* kernels = runnableKernelsNamed (GetParam());
    if (kernels == nullptr)
        GTEST_SKIP() << GetParam() << " is not compiled in or this processor lacks it";
    for (int n : allSizes())
    {
        // Only sizes 4 and up are compared with the kernel tables.
        if (n < 4)
            continue;
        // Kernel arrays are indexed by log2 of the size, e.g. 2048 gives 11.
        int log2n = 0;
        while ((1 << log2n) < n)
            ++log2n;
        // Seed 0 is a plain random signal, 1 a wide dynamic range, 2 ties among seven values, 3
        // signed zeros only.
        for (unsigned seed = 0; seed < 4; ++seed)
        {
            CVec x = randomSignal (n, 6000u + 17u * seed + static_cast<unsigned> (n));
            if (seed == 1) // wide dynamic range, exact zeros of both signs
                for (size_t i = 0; i < x.size(); ++i)
                    x[i] = { std::ldexp (x[i].re, static_cast<int> (i % 41) - 20), (i % 3 == 0) ? (i % 2 ? -0.0f : 0.0f) : x[i].im };
            if (seed >= 2) // exact ties and zeros of both signs, where a - b and -(b - a) differ
            {
                const float values[] = { 0.0f, -0.0f, 0.0f, -0.0f, 1.0f, -1.0f, 2.0f };
                // With two choices only the first two values, 0 and -0, are drawn.
                const unsigned choices = seed == 2 ? 7u : 2u; // seed 3: signed zeros only
                std::mt19937 pick (static_cast<unsigned> (n) + seed);
                for (Complex& c : x)
                    c = { values[pick() % choices], values[pick() % choices] };
            }
            for (bool inverse : { false, true })
            {
                CVec vectorised = x, scalar = x;
                (inverse ? kernels->inverse : kernels->forward)[log2n](vectorised.data());
                // The scalar transform is the reference; every bit, including zero signs, must
                // match.
                splitRadixScalarTransform (scalar.data(), n, inverse);
                expectSameBits (vectorised, scalar, inverse ? "inverse" : "forward", n);
            }
        }
    }
}

TEST_P (KernelSetFft, WorksOnDataWithOnlyFloatAlignment)
{
    const Kernels* kernels = runnableKernelsNamed (GetParam());
    if (kernels == nullptr)
        GTEST_SKIP() << GetParam() << " is not compiled in or this processor lacks it";
    // One float past a 16-byte boundary: no path may assume more.
    std::vector<float> storage (2 * 2048 + 16);
    float* base = storage.data();
    // Data is float-aligned, so at most 15 steps reach an address 4 past a 64-byte boundary, and
    // the 16 spare floats cover them.
    while (reinterpret_cast<std::uintptr_t> (base) % 64 != 4)
        ++base;
    Complex* data = reinterpret_cast<Complex*> (base);
    const CVec x = randomSignal (2048, 77);
    std::copy (x.begin(), x.end(), data);
    // Index 11 is the size 2048 forward kernel.
    kernels->forward[11](data);
    CVec scalar = x;
    splitRadixScalarTransform (scalar.data(), 2048, false);
    expectSameBits (CVec (data, data + 2048), scalar, "unaligned forward", 2048);
}

// Runs both parameterised tests once for each set name in kVectorKernelSets.
INSTANTIATE_TEST_SUITE_P (EverySet, KernelSetFft, ::testing::ValuesIn (kVectorKernelSets));

// The transforms run the widest set the processor has.
TEST_F (SplitRadixFftTest, PublicTransformsRunTheActiveKernelSet)
{
    const Kernels* sets[8];
    // Fills up to 8 runnable sets and returns how many.
    const int count = runnableKernels (sets, 8);
    ASSERT_GE (count, 1);
    // The last runnable set must be the one activeKernels returns.
    EXPECT_EQ (sets[count - 1], &activeKernels());
    const CVec x = randomSignal (4096, 91);
    CVec viaTransform = x, viaSet = x;
    SplitRadixFft::transform (viaTransform.data(), 4096, false);
    // Index 12 is the size 4096 forward kernel, which transform must reach at that size.
    activeKernels().forward[12](viaSet.data());
    expectSameBits (viaTransform, viaSet, "forward", 4096);
}

TEST_F (SplitRadixFftTest, TransformsDoNotTouchTheHeap)
{
    if (! AllocCounter::isSupported())
        GTEST_SKIP() << "heap owned by a sanitizer";
    // One buffer of the largest size is reused, and the size list is built before counting starts,
    // so no allocation happens inside the counted window.
    CVec data = randomSignal (kMaxSize, 8);
    const std::vector<int> sizes = allSizes();
    AllocCounter::start();
    for (int n : sizes)
    {
        SplitRadixFft::transform (data.data(), n, false);
        SplitRadixFft::transform (data.data(), n, true);
        splitRadixScalarTransform (data.data(), n, false);
    }
    // A repeated table initialisation must not allocate either.
    SplitRadixFft::initialiseTables();
    const AllocCounter::Counts counts = AllocCounter::stop();
    EXPECT_EQ (0, counts.total());
}

// ---------------------------------------------------------------------------
// One-time initialisation under a race. Runs in a fresh process (the
// threadsafe death-test style re-executes this test alone), so the tables
// start zero there and several threads really race to fill them.

int raceToInitialise()
{
    // Exit code 2: the tables were already filled, so no race would happen.
    if (SplitRadixFft::tablesInitialised.load())
        return 2;
    constexpr int kThreads = 8;
    constexpr int kSize = 32768;
    const CVec input = randomSignal (kSize, 99);
    // Each thread transforms its own copy of the same input.
    std::vector<CVec> results (kThreads, input);
    std::atomic<int> ready { 0 };
    std::atomic<bool> go { false };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // Threads announce themselves and spin on go, so all eight call initialiseTables as close
        // together as possible.
        threads.emplace_back ([&, t]
                              {
            ready.fetch_add(1);
            while (!go.load())
            {
            }
            SplitRadixFft::initialiseTables();
            // Transforms right after its own initialiseTables returns, so returning before the
            // tables are complete would change this thread's output.
            SplitRadixFft::forward32768(results[static_cast<size_t>(t)].data()); });
    }
    while (ready.load() != kThreads)
    {
    }
    go.store (true);
    for (std::thread& th : threads)
        th.join();

    if (! SplitRadixFft::tablesInitialised.load() || ! tablesHoldExactEntries())
        return 3;
    CVec expected = input;
    // Computed after the race with complete tables; every thread's result must match it bit for
    // bit.
    SplitRadixFft::forward32768 (expected.data());
    for (const CVec& r : results)
        if (std::memcmp (r.data(), expected.data(), expected.size() * sizeof (Complex)) != 0)
            return 4;
    return 0;
}

TEST (SplitRadixFftInitialisation, ConcurrentFirstCallsFillTablesOnce)
{
    // The threadsafe style makes EXPECT_EXIT re-execute the test binary for this test alone.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // Exit codes: 2 tables filled before the race, 3 tables wrong afterwards,
    // 4 a thread transformed with incomplete tables.
    EXPECT_EXIT (std::exit (raceToInitialise()), ::testing::ExitedWithCode (0), "");
}

} // namespace
