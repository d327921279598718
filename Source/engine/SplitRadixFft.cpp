/*
 * Fills the static twiddle tables once, states the split-radix transform in scalar code and sends
 * the public transforms to the kernel set that activeKernels() returns. initialiseTables fills the
 * tables under std::call_once and then raises tablesInitialised; transforms of size 8 or more read
 * those tables, so it has to run first. The scalar code is built from butterflies and combining
 * passes. A forward transform of size N runs the pass over the whole block, then size N/2 on the
 * first half and size N/4 on each of the last two quarters; the inverse runs the same steps in
 * reverse order. splitRadixScalarTransform runs that scalar recursion through the nested Recursion
 * struct, so its results can be compared with the vector kernels.
 */
#include "SplitRadixFft.h"

#include "kernels/Kernels.h"

#include <cmath>
#include <mutex>

namespace qor::engine
{
// The tables hold zeros until initialiseTables fills them; transforms that read them before then
// get wrong results but do not fault.
Complex SplitRadixFft::twiddles16[3] = {};
Complex SplitRadixFft::twiddles32[7] = {};
Complex SplitRadixFft::twiddles64[15] = {};
Complex SplitRadixFft::twiddles128[31] = {};
Complex SplitRadixFft::twiddles256[63] = {};
Complex SplitRadixFft::twiddles512[127] = {};
Complex SplitRadixFft::twiddles1024[127] = {};
Complex SplitRadixFft::twiddles2048[255] = {};
Complex SplitRadixFft::twiddles4096[511] = {};
Complex SplitRadixFft::twiddles8192[1023] = {};
Complex SplitRadixFft::twiddles16384[2047] = {};
Complex SplitRadixFft::twiddles32768[4095] = {};
// Raised only as the last step inside call_once, so seeing true means every table is written.
std::atomic<bool> SplitRadixFft::tablesInitialised { false };

namespace
{

// ---------------------------------------------------------------------------
// Table filling

struct TableSpec
{
    // The table to fill: twiddles16 through twiddles32768.
    Complex* table;
    // The number of entries, as declared for that table.
    int count;
    double step; // the double nearest 2 pi / N
};

constexpr double kStep16 = 0.39269908169872414;
constexpr double kStep32 = 0.19634954084936207;
constexpr double kStep64 = 0.09817477042468103;
constexpr double kStep128 = 0.04908738521234052;
constexpr double kStep256 = 0.02454369260617026;
constexpr double kStep512 = 0.01227184630308513;
constexpr double kStep1024 = 0.006135923151542565;
constexpr double kStep2048 = 0.0030679615757712823;
constexpr double kStep4096 = 0.0015339807878856412;
constexpr double kStep8192 = 0.0007669903939428206;
constexpr double kStep16384 = 0.0003834951969714103;
constexpr double kStep32768 = 0.00019174759848570515;

// Each step is exactly half of the previous one, so an odd entry of a table
// holds the same angle as an entry of its predecessor and can be copied.
static_assert (kStep32 == kStep16 / 2 && kStep64 == kStep32 / 2 && kStep128 == kStep64 / 2 && kStep256 == kStep128 / 2 && kStep512 == kStep256 / 2 && kStep1024 == kStep512 / 2 && kStep2048 == kStep1024 / 2 && kStep4096 == kStep2048 / 2 && kStep8192 == kStep4096 / 2 && kStep16384 == kStep8192 / 2 && kStep32768 == kStep16384 / 2,
               "twiddle angle steps must halve exactly");

// Entry k holds the angle (k + 1) steps. Entry 0 is one step, never angle 0, because the passes
// handle j = 0 without a twiddle and read t[j - 1] for j ≥ 1.
Complex twiddleAt (int k, double step)
{
    // The product is taken in double before cos and sin. Because the steps halve exactly, (k + 1)
    // × step of size N equals ((k + 1) / 2) × step of size N/2 bit for bit whenever k + 1 is even.
    const double t = static_cast<double> (k + 1) * step;
    return { static_cast<float> (std::cos (t)), static_cast<float> (std::sin (t)) };
}

void fillTables()
{
    // Listed in ascending size, so each spec's predecessor is the table of half its size.
    const TableSpec specs[] = {
        { SplitRadixFft::twiddles16, 3, kStep16 },
        { SplitRadixFft::twiddles32, 7, kStep32 },
        { SplitRadixFft::twiddles64, 15, kStep64 },
        { SplitRadixFft::twiddles128, 31, kStep128 },
        { SplitRadixFft::twiddles256, 63, kStep256 },
        { SplitRadixFft::twiddles512, 127, kStep512 },
        { SplitRadixFft::twiddles1024, 127, kStep1024 },
        { SplitRadixFft::twiddles2048, 255, kStep2048 },
        { SplitRadixFft::twiddles4096, 511, kStep4096 },
        { SplitRadixFft::twiddles8192, 1023, kStep8192 },
        { SplitRadixFft::twiddles16384, 2047, kStep16384 },
        { SplitRadixFft::twiddles32768, 4095, kStep32768 },
    };

    // twiddles16 is the only table computed entry by entry; every later table copies half its
    // entries from the one before.
    for (int k = 0; k < specs[0].count; ++k)
        specs[0].table[k] = twiddleAt (k, specs[0].step);

    // Ascending order: the predecessor is complete before it is copied from.
    for (size_t n = 1; n < sizeof (specs) / sizeof (specs[0]); ++n)
    {
        const TableSpec& spec = specs[n];
        // Odd k of this table maps to entry (k - 1) / 2 here. For example, twiddles32[1] (two
        // steps of 2π/32) is twiddles16[0] (one step of 2π/16). The indices stay in range: 1024
        // takes odd k up to 125, which reads index 62 of the 127 entries of twiddles512.
        const Complex* half = specs[n - 1].table;
        // Copying rather than recomputing gives the same float bits, because the double angle is
        // identical (see twiddleAt).
        for (int k = 0; k < spec.count; ++k)
            spec.table[k] = (k % 2 == 0) ? twiddleAt (k, spec.step) : half[(k - 1) / 2];
    }
}

// ---------------------------------------------------------------------------
// Scalar building blocks. Every vector kernel (Kernels.h) performs exactly
// these operations in exactly this order per element, so all give the same
// bits.

inline Complex add (Complex a, Complex b) { return { a.re + b.re, a.im + b.im }; }
// Component-wise, with no fused operations, so the vector kernels can reproduce each rounding.
inline Complex sub (Complex a, Complex b) { return { a.re - b.re, a.im - b.im }; }

// p * w and p * conj(w) for w = (c, s).
inline Complex mulW (Complex p, float c, float s) { return { p.re * c - p.im * s, p.im * c + p.re * s }; }
// p × conj(w) = (p.re c + p.im s, p.im c − p.re s).
inline Complex mulConjW (Complex p, float c, float s) { return { p.re * c + p.im * s, p.im * c - p.re * s }; }

// The same for w = (r, r), r = cos(pi/4): one multiplication per part.
inline Complex mulR (Complex p, float r) { return { (p.re - p.im) * r, (p.re + p.im) * r }; }
// p × (r − ir) = ((p.re + p.im) r, (p.im − p.re) r). This rounds differently from mulConjW with c
// = s = r, which is why each kernel must use this same form at j = N/8.
inline Complex mulConjR (Complex p, float r) { return { (p.re + p.im) * r, (p.im - p.re) * r }; }

// The forward butterfly at j of a block with quarter size q: sums into the
// first half, (u + iv, u - iv) into the last two quarters, before twiddling.
struct ForwardParts
{
    // u + iv, stored at x[j + 2q] before or after twiddling.
    Complex z1;
    // u − iv, stored at x[j + 3q].
    Complex z3;
};

// Worked case q = 1 (N = 4): x[0] = x0 + x2, x[1] = x1 + x3, and z1 = (x0 − x2) + i(x1 − x3), with
// z3 the same but minus i.
inline ForwardParts forwardButterfly (Complex* x, int32_t j, int32_t q)
{
    const Complex a = x[j];
    const Complex b = x[j + q];
    const Complex c = x[j + 2 * q];
    const Complex d = x[j + 3 * q];
    x[j] = add (a, c);
    x[j + q] = add (b, d);
    const Complex u = sub (a, c);
    const Complex v = sub (b, d);
    // u + iv expands to (u.re − v.im, u.im + v.re), and u − iv flips both signs on v.
    return { { u.re - v.im, u.im + v.re }, { u.re + v.im, u.im - v.re } };
}

// The j = 0 step, where w = 1: the parts are stored without any multiplication.
inline void forwardStepPlain (Complex* x, int32_t j, int32_t q)
{
    const ForwardParts z = forwardButterfly (x, j, q);
    x[j + 2 * q] = z.z1;
    x[j + 3 * q] = z.z3;
}

// (c, s) are the cosine and sine of j × 2π/N. z1 is multiplied by w and z3 by conj(w).
inline void forwardStep (Complex* x, int32_t j, int32_t q, float c, float s)
{
    const ForwardParts z = forwardButterfly (x, j, q);
    x[j + 2 * q] = mulW (z.z1, c, s);
    x[j + 3 * q] = mulConjW (z.z3, c, s);
}

// The j = N/8 step, whose angle is π/4; it uses the one-multiplication forms with r = cos(π/4).
inline void forwardStepR (Complex* x, int32_t j, int32_t q, float r)
{
    const ForwardParts z = forwardButterfly (x, j, q);
    x[j + 2 * q] = mulR (z.z1, r);
    x[j + 3 * q] = mulConjR (z.z3, r);
}

// The inverse butterfly at j, given A = x[j + 2q] * w^-j and B = x[j + 3q] * w^j.
inline void inverseButterfly (Complex* x, int32_t j, int32_t q, Complex A, Complex B)
{
    const Complex a = x[j];
    const Complex b = x[j + q];
    // s = A + B gives x[j] = a + s and x[j + 2q] = a − s. (di, dr) equals −i(A − B); it is added
    // to b for x[j + q] and subtracted for x[j + 3q].
    const Complex s = add (A, B);
    const float di = A.im - B.im;
    const float dr = B.re - A.re;
    x[j] = add (a, s);
    x[j + 2 * q] = sub (a, s);
    x[j + q] = { b.re + di, b.im + dr };
    x[j + 3 * q] = { b.re - di, b.im - dr };
}

inline void inverseStepPlain (Complex* x, int32_t j, int32_t q)
{
    inverseButterfly (x, j, q, x[j + 2 * q], x[j + 3 * q]);
}

// This undoes forwardStep's twiddles: conj(w) for the x[j + 2q] part and w for the x[j + 3q] part.
inline void inverseStep (Complex* x, int32_t j, int32_t q, float c, float s)
{
    inverseButterfly (x, j, q, mulConjW (x[j + 2 * q], c, s), mulW (x[j + 3 * q], c, s));
}

inline void inverseStepR (Complex* x, int32_t j, int32_t q, float r)
{
    inverseButterfly (x, j, q, mulConjR (x[j + 2 * q], r), mulR (x[j + 3 * q], r));
}

// ---------------------------------------------------------------------------
// Scalar combining passes: the reference for the vector ones.

void scalarForwardPass (Complex* x, const Complex* t, int32_t eighth)
{
    // q = N/4, so j covers a quarter of the block. Entry j − 1 holds angle j × 2π/N, which needs
    // the N/4 − 1 entries of the small tables.
    const int32_t q = 2 * eighth;
    forwardStepPlain (x, 0, q);
    for (int32_t j = 1; j < q; ++j)
        forwardStep (x, j, q, t[j - 1].re, t[j - 1].im);
}

void scalarInversePass (Complex* x, const Complex* t, int32_t eighth)
{
    const int32_t q = 2 * eighth;
    inverseStepPlain (x, 0, q);
    for (int32_t j = 1; j < q; ++j)
        inverseStep (x, j, q, t[j - 1].re, t[j - 1].im);
}

void scalarForwardPassLarge (Complex* x, const Complex* t, int32_t eighth)
{
    const int32_t q = 2 * eighth;
    // twiddles16[1] has angle 2 × 2π/16 = π/4, so its real part is cos(π/4). It is read only after
    // initialiseTables has run.
    const float r = SplitRadixFft::twiddles16[1].re;
    forwardStepPlain (x, 0, q);
    for (int32_t j = 1; j < eighth; ++j)
        forwardStep (x, j, q, t[j - 1].re, t[j - 1].im);
    forwardStepR (x, eighth, q, r);
    // This mirrors about π/4: cos(j × 2π/N) is the sine of angle q − j, so the stored (cos, sin)
    // are swapped. For example, at N = 1024 (q = 256), j = 200 reads t[55], whose angle is 56
    // steps.
    for (int32_t j = eighth + 1; j < q; ++j)
        forwardStep (x, j, q, t[q - j - 1].im, t[q - j - 1].re);
}

void scalarInversePassLarge (Complex* x, const Complex* t, int32_t eighth)
{
    const int32_t q = 2 * eighth;
    const float r = SplitRadixFft::twiddles16[1].re;
    inverseStepPlain (x, 0, q);
    for (int32_t j = 1; j < eighth; ++j)
        inverseStep (x, j, q, t[j - 1].re, t[j - 1].im);
    inverseStepR (x, eighth, q, r);
    for (int32_t j = eighth + 1; j < q; ++j)
        inverseStep (x, j, q, t[q - j - 1].im, t[q - j - 1].re);
}

// Sizes 2 to 16: straight-line code with the combining passes written out.

inline void scalarButterfly2 (Complex* x)
{
    // The size-2 transform, with the same signs in both directions.
    const Complex a = x[0];
    const Complex b = x[1];
    x[0] = add (a, b);
    x[1] = sub (a, b);
}

inline void scalarForward4 (Complex* x)
{
    // Forward order: the pass with q = 1 over all four, then size 2 on the first half. Quarters of
    // size 1 need nothing.
    forwardStepPlain (x, 0, 1);
    scalarButterfly2 (x);
}

inline void scalarInverse4 (Complex* x)
{
    scalarButterfly2 (x);
    inverseStepPlain (x, 0, 1);
}

inline void scalarForward8 (Complex* x)
{
    // The j = 1 step of N = 8 has angle 2π/8 = π/4, so it takes the r form.
    const float r = SplitRadixFft::twiddles16[1].re;
    forwardStepPlain (x, 0, 2);
    forwardStepR (x, 1, 2, r);
    scalarForward4 (x);
    scalarButterfly2 (x + 4);
    scalarButterfly2 (x + 6);
}

inline void scalarInverse8 (Complex* x)
{
    const float r = SplitRadixFft::twiddles16[1].re;
    scalarInverse4 (x);
    scalarButterfly2 (x + 4);
    scalarButterfly2 (x + 6);
    inverseStepPlain (x, 0, 2);
    inverseStepR (x, 1, 2, r);
}

void scalarForward16 (Complex* x)
{
    // The angle at j = 3 is 3 × 2π/16 = π/2 − 2π/16. So it reuses w with its parts swapped, and
    // twiddles16[2] is not read here.
    const Complex w = SplitRadixFft::twiddles16[0];
    const float r = SplitRadixFft::twiddles16[1].re;
    forwardStepPlain (x, 0, 4);
    forwardStep (x, 1, 4, w.re, w.im);
    forwardStepR (x, 2, 4, r);
    forwardStep (x, 3, 4, w.im, w.re);
    scalarForward8 (x);
    scalarForward4 (x + 8);
    scalarForward4 (x + 12);
}

void scalarInverse16 (Complex* x)
{
    const Complex w = SplitRadixFft::twiddles16[0];
    const float r = SplitRadixFft::twiddles16[1].re;
    // Inverse order: the sub-blocks first, then the pass, which is the reverse of scalarForward16.
    scalarInverse8 (x);
    scalarInverse4 (x + 8);
    scalarInverse4 (x + 12);
    inverseStepPlain (x, 0, 4);
    inverseStep (x, 1, 4, w.re, w.im);
    inverseStepR (x, 2, 4, r);
    inverseStep (x, 3, 4, w.im, w.re);
}

// Maps a size from 32 to 32768 to its table. Any other size fails to compile through the
// static_assert.
template <int N>
const Complex* tableFor()
{
    if constexpr (N == 32)
        return SplitRadixFft::twiddles32;
    else if constexpr (N == 64)
        return SplitRadixFft::twiddles64;
    else if constexpr (N == 128)
        return SplitRadixFft::twiddles128;
    else if constexpr (N == 256)
        return SplitRadixFft::twiddles256;
    else if constexpr (N == 512)
        return SplitRadixFft::twiddles512;
    else if constexpr (N == 1024)
        return SplitRadixFft::twiddles1024;
    else if constexpr (N == 2048)
        return SplitRadixFft::twiddles2048;
    else if constexpr (N == 4096)
        return SplitRadixFft::twiddles4096;
    else if constexpr (N == 8192)
        return SplitRadixFft::twiddles8192;
    else if constexpr (N == 16384)
        return SplitRadixFft::twiddles16384;
    else
    {
        static_assert (N == 32768, "no twiddle table for this size");
        return SplitRadixFft::twiddles32768;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// The combining passes: the scalar reference of the vector kernels.

void SplitRadixFft::forwardPass (Complex* x, const Complex* twiddles, int32_t eighth)
{
    // These are private members; the nested Recursion reaches them because it belongs to the
    // class.
    scalarForwardPass (x, twiddles, eighth);
}

void SplitRadixFft::inversePass (Complex* x, const Complex* twiddles, int32_t eighth)
{
    scalarInversePass (x, twiddles, eighth);
}

void SplitRadixFft::forwardPassLarge (Complex* x, const Complex* twiddles, int32_t eighth)
{
    scalarForwardPassLarge (x, twiddles, eighth);
}

void SplitRadixFft::inversePassLarge (Complex* x, const Complex* twiddles, int32_t eighth)
{
    scalarInversePassLarge (x, twiddles, eighth);
}

// ---------------------------------------------------------------------------
// The recursion, resolved at compile time into one function per size: the
// combining pass of the size, then the smaller sizes (forward), or the
// smaller sizes, then the pass (inverse).

struct SplitRadixFft::Recursion
{
    template <int N>
    static void forward (Complex* x)
    {
        if constexpr (N == 4)
            scalarForward4 (x);
        else if constexpr (N == 8)
            scalarForward8 (x);
        else if constexpr (N == 16)
            scalarForward16 (x);
        else
        {
            // Sizes up to 512 have quarter-circle tables (N/4 − 1 entries). Larger sizes have
            // eighth-circle tables and need the mirroring pass.
            if constexpr (N <= 512)
                forwardPass (x, tableFor<N>(), N / 8);
            else
                forwardPassLarge (x, tableFor<N>(), N / 8);
            // The pass must come before the sub-transforms. Because of this order, forward output
            // stays in the recursion's scrambled order.
            forward<N / 2> (x);
            forward<N / 4> (x + N / 2);
            forward<N / 4> (x + 3 * N / 4);
        }
    }

    template <int N>
    static void inverse (Complex* x)
    {
        if constexpr (N == 4)
            scalarInverse4 (x);
        else if constexpr (N == 8)
            scalarInverse8 (x);
        else if constexpr (N == 16)
            scalarInverse16 (x);
        else
        {
            // The inverse runs the sub-blocks before the pass, undoing the forward steps in
            // reverse.
            inverse<N / 2> (x);
            inverse<N / 4> (x + N / 2);
            inverse<N / 4> (x + 3 * N / 4);
            if constexpr (N <= 512)
                inversePass (x, tableFor<N>(), N / 8);
            else
                inversePassLarge (x, tableFor<N>(), N / 8);
        }
    }

    // The scalar counterpart of the public transform. It instantiates the templates directly and
    // never consults activeKernels().
    static void transform (Complex* data, int32_t size, bool inverseDirection)
    {
        switch (size)
        {
            // Size 2 has no pass and reads no table.
            case 2: butterfly2 (data); break;
            case 4: inverseDirection ? inverse<4> (data) : forward<4> (data); break;
            case 8: inverseDirection ? inverse<8> (data) : forward<8> (data); break;
            case 16: inverseDirection ? inverse<16> (data) : forward<16> (data); break;
            case 32: inverseDirection ? inverse<32> (data) : forward<32> (data); break;
            case 64: inverseDirection ? inverse<64> (data) : forward<64> (data); break;
            case 128: inverseDirection ? inverse<128> (data) : forward<128> (data); break;
            case 256: inverseDirection ? inverse<256> (data) : forward<256> (data); break;
            case 512: inverseDirection ? inverse<512> (data) : forward<512> (data); break;
            case 1024: inverseDirection ? inverse<1024> (data) : forward<1024> (data); break;
            case 2048: inverseDirection ? inverse<2048> (data) : forward<2048> (data); break;
            case 4096: inverseDirection ? inverse<4096> (data) : forward<4096> (data); break;
            case 8192: inverseDirection ? inverse<8192> (data) : forward<8192> (data); break;
            case 16384: inverseDirection ? inverse<16384> (data) : forward<16384> (data); break;
            case 32768: inverseDirection ? inverse<32768> (data) : forward<32768> (data); break;
            default: break; // not a supported size: leave the data alone
        }
    }
};

// ---------------------------------------------------------------------------
// Public entry points: the transforms of the kernel set this processor runs.

void SplitRadixFft::initialiseTables()
{
    // This is the fast path once the tables are filled. The acquire load pairs with the release
    // store below, so a true value also makes every table entry visible.
    if (tablesInitialised.load (std::memory_order_acquire))
        return;
    // Late arrivals wait inside call_once until the first caller has written
    // every entry; the release store publishes the tables with the flag.
    static std::once_flag once;
    // A function-local once_flag means concurrent first callers all block until the body returns.
    std::call_once (once, []
                    {
        fillTables();
        fillVectorTwiddles();
        activeKernels();
        // The flag is stored last, after the scalar tables, the vector twiddles and the
        // activeKernels() call.
        tablesInitialised.store(true, std::memory_order_release); });
}

// Each supported size goes through its forwardN or inverseN, which run the processor's kernel set.
void SplitRadixFft::transform (Complex* data, int32_t size, bool inverse)
{
    switch (size)
    {
        case 2: butterfly2 (data); break;
        case 4: inverse ? inverse4 (data) : forward4 (data); break;
        case 8: inverse ? inverse8 (data) : forward8 (data); break;
        case 16: inverse ? inverse16 (data) : forward16 (data); break;
        case 32: inverse ? inverse32 (data) : forward32 (data); break;
        case 64: inverse ? inverse64 (data) : forward64 (data); break;
        case 128: inverse ? inverse128 (data) : forward128 (data); break;
        case 256: inverse ? inverse256 (data) : forward256 (data); break;
        case 512: inverse ? inverse512 (data) : forward512 (data); break;
        case 1024: inverse ? inverse1024 (data) : forward1024 (data); break;
        case 2048: inverse ? inverse2048 (data) : forward2048 (data); break;
        case 4096: inverse ? inverse4096 (data) : forward4096 (data); break;
        case 8192: inverse ? inverse8192 (data) : forward8192 (data); break;
        case 16384: inverse ? inverse16384 (data) : forward16384 (data); break;
        case 32768: inverse ? inverse32768 (data) : forward32768 (data); break;
        default: break; // not a supported size: leave the data alone
    }
}

// A friend of the class, so it can reach the private Recursion.
void splitRadixScalarTransform (Complex* data, int32_t size, bool inverse)
{
    SplitRadixFft::Recursion::transform (data, size, inverse);
}

void SplitRadixFft::butterfly2 (Complex* x) { scalarButterfly2 (x); }

// Defines forwardN and inverseN as calls through activeKernels(), indexed by log2 of the size. For
// example, n = 1024 uses forward[10] and inverse[10].
#define KVO_SPLIT_RADIX_SIZE(n, log2n)                                              \
 void SplitRadixFft::forward##n (Complex* x) { activeKernels().forward[log2n](x); } \
 void SplitRadixFft::inverse##n (Complex* x) { activeKernels().inverse[log2n](x); }

KVO_SPLIT_RADIX_SIZE (4, 2)
KVO_SPLIT_RADIX_SIZE (8, 3)
KVO_SPLIT_RADIX_SIZE (16, 4)
KVO_SPLIT_RADIX_SIZE (32, 5)
KVO_SPLIT_RADIX_SIZE (64, 6)
KVO_SPLIT_RADIX_SIZE (128, 7)
KVO_SPLIT_RADIX_SIZE (256, 8)
KVO_SPLIT_RADIX_SIZE (512, 9)
KVO_SPLIT_RADIX_SIZE (1024, 10)
KVO_SPLIT_RADIX_SIZE (2048, 11)
KVO_SPLIT_RADIX_SIZE (4096, 12)
KVO_SPLIT_RADIX_SIZE (8192, 13)
KVO_SPLIT_RADIX_SIZE (16384, 14)
KVO_SPLIT_RADIX_SIZE (32768, 15)

#undef KVO_SPLIT_RADIX_SIZE
} // namespace qor::engine
