#include "SplitRadixFft.h"

#include <cmath>
#include <mutex>

#if defined(__SSE2__) && !defined(KVO_SCALAR_ONLY)
#define KVO_FFT_SSE2 1
#include <emmintrin.h>
#else
#define KVO_FFT_SSE2 0
#endif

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
std::atomic<bool> SplitRadixFft::tablesInitialised{false};

namespace
{

// ---------------------------------------------------------------------------
// Table filling

struct TableSpec
{
    Complex* table;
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
static_assert(kStep32 == kStep16 / 2 && kStep64 == kStep32 / 2 && kStep128 == kStep64 / 2
                  && kStep256 == kStep128 / 2 && kStep512 == kStep256 / 2
                  && kStep1024 == kStep512 / 2 && kStep2048 == kStep1024 / 2
                  && kStep4096 == kStep2048 / 2 && kStep8192 == kStep4096 / 2
                  && kStep16384 == kStep8192 / 2 && kStep32768 == kStep16384 / 2,
              "twiddle angle steps must halve exactly");

Complex twiddleAt(int k, double step)
{
    const double t = static_cast<double>(k + 1) * step;
    return {static_cast<float>(std::cos(t)), static_cast<float>(std::sin(t))};
}

void fillTables()
{
    const TableSpec specs[] = {
        {SplitRadixFft::twiddles16, 3, kStep16},
        {SplitRadixFft::twiddles32, 7, kStep32},
        {SplitRadixFft::twiddles64, 15, kStep64},
        {SplitRadixFft::twiddles128, 31, kStep128},
        {SplitRadixFft::twiddles256, 63, kStep256},
        {SplitRadixFft::twiddles512, 127, kStep512},
        {SplitRadixFft::twiddles1024, 127, kStep1024},
        {SplitRadixFft::twiddles2048, 255, kStep2048},
        {SplitRadixFft::twiddles4096, 511, kStep4096},
        {SplitRadixFft::twiddles8192, 1023, kStep8192},
        {SplitRadixFft::twiddles16384, 2047, kStep16384},
        {SplitRadixFft::twiddles32768, 4095, kStep32768},
    };

    for (int k = 0; k < specs[0].count; ++k)
        specs[0].table[k] = twiddleAt(k, specs[0].step);

    // Ascending order: the predecessor is complete before it is copied from.
    for (size_t n = 1; n < sizeof(specs) / sizeof(specs[0]); ++n)
    {
        const TableSpec& spec = specs[n];
        const Complex* half = specs[n - 1].table;
        for (int k = 0; k < spec.count; ++k)
            spec.table[k] = (k % 2 == 0) ? twiddleAt(k, spec.step) : half[(k - 1) / 2];
    }
}

// ---------------------------------------------------------------------------
// Scalar building blocks. Every vector path below performs exactly these
// operations in exactly this order per element, so both give the same bits.

inline Complex add(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
inline Complex sub(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }

// p * w and p * conj(w) for w = (c, s).
inline Complex mulW(Complex p, float c, float s) { return {p.re * c - p.im * s, p.im * c + p.re * s}; }
inline Complex mulConjW(Complex p, float c, float s) { return {p.re * c + p.im * s, p.im * c - p.re * s}; }

// The same for w = (r, r), r = cos(pi/4): one multiplication per part.
inline Complex mulR(Complex p, float r) { return {(p.re - p.im) * r, (p.re + p.im) * r}; }
inline Complex mulConjR(Complex p, float r) { return {(p.re + p.im) * r, (p.im - p.re) * r}; }

// The forward butterfly at j of a block with quarter size q: sums into the
// first half, (u + iv, u - iv) into the last two quarters, before twiddling.
struct ForwardParts
{
    Complex z1;
    Complex z3;
};

inline ForwardParts forwardButterfly(Complex* x, int32_t j, int32_t q)
{
    const Complex a = x[j];
    const Complex b = x[j + q];
    const Complex c = x[j + 2 * q];
    const Complex d = x[j + 3 * q];
    x[j] = add(a, c);
    x[j + q] = add(b, d);
    const Complex u = sub(a, c);
    const Complex v = sub(b, d);
    return {{u.re - v.im, u.im + v.re}, {u.re + v.im, u.im - v.re}};
}

inline void forwardStepPlain(Complex* x, int32_t j, int32_t q)
{
    const ForwardParts z = forwardButterfly(x, j, q);
    x[j + 2 * q] = z.z1;
    x[j + 3 * q] = z.z3;
}

inline void forwardStep(Complex* x, int32_t j, int32_t q, float c, float s)
{
    const ForwardParts z = forwardButterfly(x, j, q);
    x[j + 2 * q] = mulW(z.z1, c, s);
    x[j + 3 * q] = mulConjW(z.z3, c, s);
}

inline void forwardStepR(Complex* x, int32_t j, int32_t q, float r)
{
    const ForwardParts z = forwardButterfly(x, j, q);
    x[j + 2 * q] = mulR(z.z1, r);
    x[j + 3 * q] = mulConjR(z.z3, r);
}

// The inverse butterfly at j, given A = x[j + 2q] * w^-j and B = x[j + 3q] * w^j.
inline void inverseButterfly(Complex* x, int32_t j, int32_t q, Complex A, Complex B)
{
    const Complex a = x[j];
    const Complex b = x[j + q];
    const Complex s = add(A, B);
    const float di = A.im - B.im;
    const float dr = B.re - A.re;
    x[j] = add(a, s);
    x[j + 2 * q] = sub(a, s);
    x[j + q] = {b.re + di, b.im + dr};
    x[j + 3 * q] = {b.re - di, b.im - dr};
}

inline void inverseStepPlain(Complex* x, int32_t j, int32_t q)
{
    inverseButterfly(x, j, q, x[j + 2 * q], x[j + 3 * q]);
}

inline void inverseStep(Complex* x, int32_t j, int32_t q, float c, float s)
{
    inverseButterfly(x, j, q, mulConjW(x[j + 2 * q], c, s), mulW(x[j + 3 * q], c, s));
}

inline void inverseStepR(Complex* x, int32_t j, int32_t q, float r)
{
    inverseButterfly(x, j, q, mulConjR(x[j + 2 * q], r), mulR(x[j + 3 * q], r));
}

// ---------------------------------------------------------------------------
// Scalar combining passes: the reference for the vector ones.

void scalarForwardPass(Complex* x, const Complex* t, int32_t eighth)
{
    const int32_t q = 2 * eighth;
    forwardStepPlain(x, 0, q);
    for (int32_t j = 1; j < q; ++j)
        forwardStep(x, j, q, t[j - 1].re, t[j - 1].im);
}

void scalarInversePass(Complex* x, const Complex* t, int32_t eighth)
{
    const int32_t q = 2 * eighth;
    inverseStepPlain(x, 0, q);
    for (int32_t j = 1; j < q; ++j)
        inverseStep(x, j, q, t[j - 1].re, t[j - 1].im);
}

void scalarForwardPassLarge(Complex* x, const Complex* t, int32_t eighth)
{
    const int32_t q = 2 * eighth;
    const float r = SplitRadixFft::twiddles16[1].re;
    forwardStepPlain(x, 0, q);
    for (int32_t j = 1; j < eighth; ++j)
        forwardStep(x, j, q, t[j - 1].re, t[j - 1].im);
    forwardStepR(x, eighth, q, r);
    for (int32_t j = eighth + 1; j < q; ++j)
        forwardStep(x, j, q, t[q - j - 1].im, t[q - j - 1].re);
}

void scalarInversePassLarge(Complex* x, const Complex* t, int32_t eighth)
{
    const int32_t q = 2 * eighth;
    const float r = SplitRadixFft::twiddles16[1].re;
    inverseStepPlain(x, 0, q);
    for (int32_t j = 1; j < eighth; ++j)
        inverseStep(x, j, q, t[j - 1].re, t[j - 1].im);
    inverseStepR(x, eighth, q, r);
    for (int32_t j = eighth + 1; j < q; ++j)
        inverseStep(x, j, q, t[q - j - 1].im, t[q - j - 1].re);
}


// Sizes 2 to 16: straight-line code with the combining passes written out.

inline void scalarButterfly2(Complex* x)
{
    const Complex a = x[0];
    const Complex b = x[1];
    x[0] = add(a, b);
    x[1] = sub(a, b);
}

inline void scalarForward4(Complex* x)
{
    forwardStepPlain(x, 0, 1);
    scalarButterfly2(x);
}

inline void scalarInverse4(Complex* x)
{
    scalarButterfly2(x);
    inverseStepPlain(x, 0, 1);
}

inline void scalarForward8(Complex* x)
{
    const float r = SplitRadixFft::twiddles16[1].re;
    forwardStepPlain(x, 0, 2);
    forwardStepR(x, 1, 2, r);
    scalarForward4(x);
    scalarButterfly2(x + 4);
    scalarButterfly2(x + 6);
}

inline void scalarInverse8(Complex* x)
{
    const float r = SplitRadixFft::twiddles16[1].re;
    scalarInverse4(x);
    scalarButterfly2(x + 4);
    scalarButterfly2(x + 6);
    inverseStepPlain(x, 0, 2);
    inverseStepR(x, 1, 2, r);
}

void scalarForward16(Complex* x)
{
    const Complex w = SplitRadixFft::twiddles16[0];
    const float r = SplitRadixFft::twiddles16[1].re;
    forwardStepPlain(x, 0, 4);
    forwardStep(x, 1, 4, w.re, w.im);
    forwardStepR(x, 2, 4, r);
    forwardStep(x, 3, 4, w.im, w.re);
    scalarForward8(x);
    scalarForward4(x + 8);
    scalarForward4(x + 12);
}

void scalarInverse16(Complex* x)
{
    const Complex w = SplitRadixFft::twiddles16[0];
    const float r = SplitRadixFft::twiddles16[1].re;
    scalarInverse8(x);
    scalarInverse4(x + 8);
    scalarInverse4(x + 12);
    inverseStepPlain(x, 0, 4);
    inverseStep(x, 1, 4, w.re, w.im);
    inverseStepR(x, 2, 4, r);
    inverseStep(x, 3, 4, w.im, w.re);
}

#if KVO_FFT_SSE2
// ---------------------------------------------------------------------------
// SSE2 paths. Every lane repeats the scalar arithmetic above operation for
// operation (a - b is computed as a - b or as a + (-b), which IEEE defines as
// the same operation; negation is a sign flip), so the results are the same
// bits. Zero signs matter here: no shortcut such as -(a - b) for (b - a).

#define KVO_FFT_INLINE inline __attribute__((always_inline))

// Combining passes of size 32 and up: four consecutive j per step. A quarter's
// four elements arrive as two interleaved registers; the products are formed
// with real and imaginary parts split into separate registers.

// What lane 0 of a four-j step multiplies by: the general twiddle of the
// lane, nothing (j = 0) or (r, r) (j = N/8 of the large passes).
enum class FirstLane
{
    General,
    Plain,
    R
};

// The twiddles of every pass again, for all j of [0, N/4) (the mirrored half
// of the large passes written out, so every step is one aligned load each for
// cosines and sines), in blocks of four j: four cosines, then four sines. The
// lanes of j = 0 and of the (r, r) steps are never used. Size N starts at
// float N/2 - 16; derived from the tables above during the same one-time
// initialisation and read-only afterwards.
alignas(64) float splitTwiddles[32752];

KVO_FFT_INLINE const float* splitTwiddlesFor(int32_t eighth) { return splitTwiddles + 4 * eighth - 16; }

KVO_FFT_INLINE void twiddlesAt(const float* tw, int32_t j, __m128& c, __m128& s)
{
    c = _mm_load_ps(tw + 2 * j);
    s = _mm_load_ps(tw + 2 * j + 4);
}

void fillSplitTwiddles()
{
    const Complex* tables[] = {SplitRadixFft::twiddles32,   SplitRadixFft::twiddles64,   SplitRadixFft::twiddles128,
                               SplitRadixFft::twiddles256,  SplitRadixFft::twiddles512,  SplitRadixFft::twiddles1024,
                               SplitRadixFft::twiddles2048, SplitRadixFft::twiddles4096, SplitRadixFft::twiddles8192,
                               SplitRadixFft::twiddles16384, SplitRadixFft::twiddles32768};
    const float r = SplitRadixFft::twiddles16[1].re;
    int32_t n = 32;
    for (const Complex* t : tables)
    {
        const int32_t q = n / 4;
        const int32_t eighth = n / 8;
        float* out = splitTwiddles + n / 2 - 16;
        for (int32_t j = 0; j < q; ++j)
        {
            float c = 1.0f, s = 0.0f;
            if (j == 0)
                ;
            else if (n <= 512 || j < eighth)
                c = t[j - 1].re, s = t[j - 1].im;
            else if (j == eighth)
                c = r, s = r;
            else
                c = t[q - j - 1].im, s = t[q - j - 1].re;
            out[(j / 4) * 8 + j % 4] = c;
            out[(j / 4) * 8 + 4 + j % 4] = s;
        }
        n *= 2;
    }
}

KVO_FFT_INLINE void load2(const Complex* p, __m128& lo, __m128& hi)
{
    lo = _mm_loadu_ps(&p->re);
    hi = _mm_loadu_ps(&p->re + 4);
}

KVO_FFT_INLINE void store2(Complex* p, __m128 lo, __m128 hi)
{
    _mm_storeu_ps(&p->re, lo);
    _mm_storeu_ps(&p->re + 4, hi);
}

// Four products (re + i im)(c + i s), lane 0 as FirstLane says: (r, r) gives
// ((re - im) r, (re + im) r).
template <FirstLane Lane>
KVO_FFT_INLINE void timesTwiddle(__m128 re, __m128 im, __m128 c, __m128 s, __m128 r, __m128& outRe, __m128& outIm)
{
    outRe = _mm_sub_ps(_mm_mul_ps(re, c), _mm_mul_ps(im, s));
    outIm = _mm_add_ps(_mm_mul_ps(im, c), _mm_mul_ps(re, s));
    if constexpr (Lane == FirstLane::Plain)
    {
        outRe = _mm_move_ss(outRe, re);
        outIm = _mm_move_ss(outIm, im);
    }
    else if constexpr (Lane == FirstLane::R)
    {
        outRe = _mm_move_ss(outRe, _mm_mul_ss(_mm_sub_ss(re, im), r));
        outIm = _mm_move_ss(outIm, _mm_mul_ss(_mm_add_ss(re, im), r));
    }
}

// Four products (re + i im)(c - i s), lane 0 as FirstLane says: (r, r) gives
// ((re + im) r, (im - re) r).
template <FirstLane Lane>
KVO_FFT_INLINE void timesConjugateTwiddle(__m128 re, __m128 im, __m128 c, __m128 s, __m128 r, __m128& outRe,
                                          __m128& outIm)
{
    outRe = _mm_add_ps(_mm_mul_ps(re, c), _mm_mul_ps(im, s));
    outIm = _mm_sub_ps(_mm_mul_ps(im, c), _mm_mul_ps(re, s));
    if constexpr (Lane == FirstLane::Plain)
    {
        outRe = _mm_move_ss(outRe, re);
        outIm = _mm_move_ss(outIm, im);
    }
    else if constexpr (Lane == FirstLane::R)
    {
        outRe = _mm_move_ss(outRe, _mm_mul_ss(_mm_add_ss(re, im), r));
        outIm = _mm_move_ss(outIm, _mm_mul_ss(_mm_sub_ss(im, re), r));
    }
}

// Forward step of four j on registers: (a, b, c, d) of each j in, (a + c,
// b + d, z1 w^j, z3 w^-j) out, every quarter as two interleaved registers.
template <FirstLane Lane>
KVO_FFT_INLINE void forwardCore(__m128& a0, __m128& a1, __m128& b0, __m128& b1, __m128& c0, __m128& c1, __m128& d0,
                                __m128& d1, __m128 c, __m128 s, __m128 r)
{
    const __m128 u0 = _mm_sub_ps(a0, c0), u1 = _mm_sub_ps(a1, c1);
    const __m128 v0 = _mm_sub_ps(b0, d0), v1 = _mm_sub_ps(b1, d1);
    a0 = _mm_add_ps(a0, c0);
    a1 = _mm_add_ps(a1, c1);
    b0 = _mm_add_ps(b0, d0);
    b1 = _mm_add_ps(b1, d1);
    const __m128 ur = _mm_shuffle_ps(u0, u1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 ui = _mm_shuffle_ps(u0, u1, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 vr = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 vi = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 z1r = _mm_sub_ps(ur, vi), z1i = _mm_add_ps(ui, vr);
    const __m128 z3r = _mm_add_ps(ur, vi), z3i = _mm_sub_ps(ui, vr);
    __m128 o1r, o1i, o3r, o3i;
    timesTwiddle<Lane>(z1r, z1i, c, s, r, o1r, o1i);
    timesConjugateTwiddle<Lane>(z3r, z3i, c, s, r, o3r, o3i);
    c0 = _mm_unpacklo_ps(o1r, o1i);
    c1 = _mm_unpackhi_ps(o1r, o1i);
    d0 = _mm_unpacklo_ps(o3r, o3i);
    d1 = _mm_unpackhi_ps(o3r, o3i);
}

// Inverse step of four j on registers: (a, b, c, d) in, with A = c w^-j and
// B = d w^j: (a + (A + B), b - i(A - B), a - (A + B), b + i(A - B)) out.
template <FirstLane Lane>
KVO_FFT_INLINE void inverseCore(__m128& a0, __m128& a1, __m128& b0, __m128& b1, __m128& c0, __m128& c1, __m128& d0,
                                __m128& d1, __m128 c, __m128 s, __m128 r)
{
    const __m128 pr = _mm_shuffle_ps(c0, c1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 pi = _mm_shuffle_ps(c0, c1, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 qr = _mm_shuffle_ps(d0, d1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 qi = _mm_shuffle_ps(d0, d1, _MM_SHUFFLE(3, 1, 3, 1));
    __m128 ar, ai, br, bi;
    timesConjugateTwiddle<Lane>(pr, pi, c, s, r, ar, ai);
    timesTwiddle<Lane>(qr, qi, c, s, r, br, bi);
    const __m128 sr = _mm_add_ps(ar, br), si = _mm_add_ps(ai, bi);
    const __m128 di = _mm_sub_ps(ai, bi), dr = _mm_sub_ps(br, ar);
    const __m128 s0 = _mm_unpacklo_ps(sr, si), s1 = _mm_unpackhi_ps(sr, si);
    const __m128 t0 = _mm_unpacklo_ps(di, dr), t1 = _mm_unpackhi_ps(di, dr);
    c0 = _mm_sub_ps(a0, s0);
    c1 = _mm_sub_ps(a1, s1);
    a0 = _mm_add_ps(a0, s0);
    a1 = _mm_add_ps(a1, s1);
    d0 = _mm_sub_ps(b0, t0);
    d1 = _mm_sub_ps(b1, t1);
    b0 = _mm_add_ps(b0, t0);
    b1 = _mm_add_ps(b1, t1);
}

template <FirstLane Lane>
KVO_FFT_INLINE void forwardStep4(Complex* x, int32_t j, int32_t q, const float* tw, __m128 r)
{
    __m128 a0, a1, b0, b1, c0, c1, d0, d1, c, s;
    load2(x + j, a0, a1);
    load2(x + j + q, b0, b1);
    load2(x + j + 2 * q, c0, c1);
    load2(x + j + 3 * q, d0, d1);
    twiddlesAt(tw, j, c, s);
    forwardCore<Lane>(a0, a1, b0, b1, c0, c1, d0, d1, c, s, r);
    store2(x + j, a0, a1);
    store2(x + j + q, b0, b1);
    store2(x + j + 2 * q, c0, c1);
    store2(x + j + 3 * q, d0, d1);
}

template <FirstLane Lane>
KVO_FFT_INLINE void inverseStep4(Complex* x, int32_t j, int32_t q, const float* tw, __m128 r)
{
    __m128 a0, a1, b0, b1, c0, c1, d0, d1, c, s;
    load2(x + j, a0, a1);
    load2(x + j + q, b0, b1);
    load2(x + j + 2 * q, c0, c1);
    load2(x + j + 3 * q, d0, d1);
    twiddlesAt(tw, j, c, s);
    inverseCore<Lane>(a0, a1, b0, b1, c0, c1, d0, d1, c, s, r);
    store2(x + j, a0, a1);
    store2(x + j + q, b0, b1);
    store2(x + j + 2 * q, c0, c1);
    store2(x + j + 3 * q, d0, d1);
}

// One pass of size N = 8 * eighth (eighth >= 4): j = 0 unmultiplied, the step
// at j = eighth with (r, r) in lane 0 if the pass is a large one. The table of
// the size is read through its split copy.
template <bool Large>
KVO_FFT_INLINE void ssePass(Complex* x, int32_t eighth, bool inverse)
{
    const int32_t q = 2 * eighth;
    const float* tw = splitTwiddlesFor(eighth);
    const __m128 r = _mm_set1_ps(SplitRadixFft::twiddles16[1].re);
    constexpr FirstLane atEighth = Large ? FirstLane::R : FirstLane::General;
    if (inverse)
    {
        inverseStep4<FirstLane::Plain>(x, 0, q, tw, r);
        for (int32_t j = 4; j < eighth; j += 4)
            inverseStep4<FirstLane::General>(x, j, q, tw, r);
        inverseStep4<atEighth>(x, eighth, q, tw, r);
        for (int32_t j = eighth + 4; j < q; j += 4)
            inverseStep4<FirstLane::General>(x, j, q, tw, r);
    }
    else
    {
        forwardStep4<FirstLane::Plain>(x, 0, q, tw, r);
        for (int32_t j = 4; j < eighth; j += 4)
            forwardStep4<FirstLane::General>(x, j, q, tw, r);
        forwardStep4<atEighth>(x, eighth, q, tw, r);
        for (int32_t j = eighth + 4; j < q; j += 4)
            forwardStep4<FirstLane::General>(x, j, q, tw, r);
    }
}

KVO_FFT_INLINE void sseForwardPass(Complex* x, const Complex*, int32_t eighth) { ssePass<false>(x, eighth, false); }
KVO_FFT_INLINE void sseInversePass(Complex* x, const Complex*, int32_t eighth) { ssePass<false>(x, eighth, true); }
KVO_FFT_INLINE void sseForwardPassLarge(Complex* x, const Complex*, int32_t eighth) { ssePass<true>(x, eighth, false); }
KVO_FFT_INLINE void sseInversePassLarge(Complex* x, const Complex*, int32_t eighth) { ssePass<true>(x, eighth, true); }

// The pass of size N fused with the pass of size N/2 on the first half
// (N >= 64): with h = N/8, the steps of size N at j and j + h produce the
// four quarters of the size-N/2 step at j (x[j], x[j + h], x[j + 2h],
// x[j + 3h]), which therefore never leave the registers in between. Every
// element sees the same operations as in the two separate passes.
template <FirstLane LaneJ, FirstLane LaneJH, FirstLane LaneHalf>
KVO_FFT_INLINE void fusedForwardStep(Complex* x, int32_t j, int32_t h, const float* tw, const float* twHalf, __m128 r)
{
    __m128 r0a, r0b, r1a, r1b, r2a, r2b, r3a, r3b, ca, cb, da, db, c, s;
    load2(x + j, r0a, r0b);
    load2(x + j + 2 * h, r2a, r2b);
    load2(x + j + 4 * h, ca, cb);
    load2(x + j + 6 * h, da, db);
    twiddlesAt(tw, j, c, s);
    forwardCore<LaneJ>(r0a, r0b, r2a, r2b, ca, cb, da, db, c, s, r);
    store2(x + j + 4 * h, ca, cb);
    store2(x + j + 6 * h, da, db);
    load2(x + j + h, r1a, r1b);
    load2(x + j + 3 * h, r3a, r3b);
    load2(x + j + 5 * h, ca, cb);
    load2(x + j + 7 * h, da, db);
    twiddlesAt(tw, j + h, c, s);
    forwardCore<LaneJH>(r1a, r1b, r3a, r3b, ca, cb, da, db, c, s, r);
    store2(x + j + 5 * h, ca, cb);
    store2(x + j + 7 * h, da, db);
    twiddlesAt(twHalf, j, c, s);
    forwardCore<LaneHalf>(r0a, r0b, r1a, r1b, r2a, r2b, r3a, r3b, c, s, r);
    store2(x + j, r0a, r0b);
    store2(x + j + h, r1a, r1b);
    store2(x + j + 2 * h, r2a, r2b);
    store2(x + j + 3 * h, r3a, r3b);
}

template <FirstLane LaneJ, FirstLane LaneJH, FirstLane LaneHalf>
KVO_FFT_INLINE void fusedInverseStep(Complex* x, int32_t j, int32_t h, const float* tw, const float* twHalf, __m128 r)
{
    __m128 r0a, r0b, r1a, r1b, r2a, r2b, r3a, r3b, ca, cb, da, db, c, s;
    load2(x + j, r0a, r0b);
    load2(x + j + h, r1a, r1b);
    load2(x + j + 2 * h, r2a, r2b);
    load2(x + j + 3 * h, r3a, r3b);
    twiddlesAt(twHalf, j, c, s);
    inverseCore<LaneHalf>(r0a, r0b, r1a, r1b, r2a, r2b, r3a, r3b, c, s, r);
    load2(x + j + 4 * h, ca, cb);
    load2(x + j + 6 * h, da, db);
    twiddlesAt(tw, j, c, s);
    inverseCore<LaneJ>(r0a, r0b, r2a, r2b, ca, cb, da, db, c, s, r);
    store2(x + j, r0a, r0b);
    store2(x + j + 2 * h, r2a, r2b);
    store2(x + j + 4 * h, ca, cb);
    store2(x + j + 6 * h, da, db);
    load2(x + j + 5 * h, ca, cb);
    load2(x + j + 7 * h, da, db);
    twiddlesAt(tw, j + h, c, s);
    inverseCore<LaneJH>(r1a, r1b, r3a, r3b, ca, cb, da, db, c, s, r);
    store2(x + j + h, r1a, r1b);
    store2(x + j + 3 * h, r3a, r3b);
    store2(x + j + 5 * h, ca, cb);
    store2(x + j + 7 * h, da, db);
}

// Special lanes: the size-N steps at j = 0 (plain) and j = h (the first
// iteration's second step; (r, r) for N >= 1024), the size-N/2 steps at j = 0
// (plain) and j = h/2 ((r, r) for N/2 >= 1024).
template <int N, bool Inverse>
KVO_FFT_INLINE void sseFusedPasses(Complex* x)
{
    static_assert(N >= 64, "the half pass needs a size of 32 or more");
    constexpr int32_t h = N / 8;
    constexpr FirstLane atH = N >= 1024 ? FirstLane::R : FirstLane::General;
    constexpr FirstLane atHalfEighth = N / 2 >= 1024 ? FirstLane::R : FirstLane::General;
    constexpr FirstLane G = FirstLane::General, P = FirstLane::Plain;
    const float* tw = splitTwiddlesFor(h);
    const float* twHalf = splitTwiddlesFor(h / 2);
    const __m128 r = _mm_set1_ps(SplitRadixFft::twiddles16[1].re);
    if constexpr (Inverse)
    {
        fusedInverseStep<P, atH, P>(x, 0, h, tw, twHalf, r);
        for (int32_t j = 4; j < h / 2; j += 4)
            fusedInverseStep<G, G, G>(x, j, h, tw, twHalf, r);
        fusedInverseStep<G, G, atHalfEighth>(x, h / 2, h, tw, twHalf, r);
        for (int32_t j = h / 2 + 4; j < h; j += 4)
            fusedInverseStep<G, G, G>(x, j, h, tw, twHalf, r);
    }
    else
    {
        fusedForwardStep<P, atH, P>(x, 0, h, tw, twHalf, r);
        for (int32_t j = 4; j < h / 2; j += 4)
            fusedForwardStep<G, G, G>(x, j, h, tw, twHalf, r);
        fusedForwardStep<G, G, atHalfEighth>(x, h / 2, h, tw, twHalf, r);
        for (int32_t j = h / 2 + 4; j < h; j += 4)
            fusedForwardStep<G, G, G>(x, j, h, tw, twHalf, r);
    }
}

// Sizes 4 to 16: the whole block in registers, two complex values per
// register (re, im, re, im). Register k holds elements 2k and 2k + 1, so a
// register pair of the combining pass of size 8 or 16 is two consecutive j.

KVO_FFT_INLINE __m128 signMask(float l0, float l1, float l2, float l3) { return _mm_setr_ps(l0, l1, l2, l3); }
KVO_FFT_INLINE __m128 negRe() { return signMask(-0.0f, 0.0f, -0.0f, 0.0f); }
KVO_FFT_INLINE __m128 negIm() { return signMask(0.0f, -0.0f, 0.0f, -0.0f); }
KVO_FFT_INLINE __m128 negHigh() { return signMask(0.0f, 0.0f, -0.0f, -0.0f); }
KVO_FFT_INLINE __m128 swapParts(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)); }
// Low complex from a, high complex from b.
KVO_FFT_INLINE __m128 lowHigh(__m128 a, __m128 b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 1, 0)); }
// p * w and p * conj(w) with w = (c, s) broadcast: (re c - im s, im c + re s)
// and (re c + im s, im c - re s).
KVO_FFT_INLINE __m128 pairMulW(__m128 p, __m128 c, __m128 s)
{
    return _mm_add_ps(_mm_mul_ps(p, c), _mm_xor_ps(_mm_mul_ps(swapParts(p), s), negRe()));
}
KVO_FFT_INLINE __m128 pairMulConjW(__m128 p, __m128 c, __m128 s)
{
    return _mm_add_ps(_mm_mul_ps(p, c), _mm_xor_ps(_mm_mul_ps(swapParts(p), s), negIm()));
}
// ((re - im) r, (re + im) r) and ((re + im) r, (im - re) r).
KVO_FFT_INLINE __m128 pairMulR(__m128 p, __m128 r)
{
    return _mm_mul_ps(_mm_add_ps(p, _mm_xor_ps(swapParts(p), negRe())), r);
}
KVO_FFT_INLINE __m128 pairMulConjR(__m128 p, __m128 r)
{
    return _mm_mul_ps(_mm_add_ps(p, _mm_xor_ps(swapParts(p), negIm())), r);
}

// Sum and difference of the two complex values in a register.
KVO_FFT_INLINE __m128 pairButterfly2(__m128 p)
{
    return _mm_add_ps(_mm_movelh_ps(p, p), _mm_xor_ps(_mm_movehl_ps(p, p), negHigh()));
}

// Forward butterfly of two consecutive j: a, b, c, d in, (a + c, b + d) out in
// place, (u + iv, u - iv) returned untwiddled.
KVO_FFT_INLINE void pairForwardButterfly(__m128& a, __m128& b, __m128 c, __m128 d, __m128& z1, __m128& z3)
{
    const __m128 u = _mm_sub_ps(a, c);
    const __m128 v = _mm_sub_ps(b, d);
    a = _mm_add_ps(a, c);
    b = _mm_add_ps(b, d);
    // m = (-v.im, v.re): z1 = u + m, z3 = u - m = (u.re + v.im, u.im - v.re).
    const __m128 m = _mm_xor_ps(swapParts(v), negRe());
    z1 = _mm_add_ps(u, m);
    z3 = _mm_sub_ps(u, m);
}

// Inverse butterfly of two consecutive j with A, B already twiddled:
// a + (A + B), b + (A.im - B.im, B.re - A.re), a - (A + B), b - (...).
KVO_FFT_INLINE void pairInverseButterfly(__m128& a, __m128& b, __m128& p, __m128& q, __m128 A, __m128 B)
{
    const __m128 sum = _mm_add_ps(A, B);
    // (-A.re) - (-B.re) is B.re - A.re exactly (zero signs included), so one
    // subtraction of sign-flipped values gives (B.re - A.re, A.im - B.im).
    const __m128 diff = swapParts(_mm_sub_ps(_mm_xor_ps(A, negRe()), _mm_xor_ps(B, negRe())));
    p = _mm_sub_ps(a, sum);
    q = _mm_sub_ps(b, diff);
    a = _mm_add_ps(a, sum);
    b = _mm_add_ps(b, diff);
}

KVO_FFT_INLINE void regForward4(__m128& x01, __m128& x23)
{
    const __m128 sums = _mm_add_ps(x01, x23);  // (a + c, b + d)
    const __m128 diffs = _mm_sub_ps(x01, x23); // (u, v)
    const __m128 uu = _mm_movelh_ps(diffs, diffs);
    const __m128 vv = _mm_shuffle_ps(diffs, diffs, _MM_SHUFFLE(2, 3, 2, 3)); // (v.im, v.re, v.im, v.re)
    x23 = _mm_add_ps(uu, _mm_xor_ps(vv, signMask(-0.0f, 0.0f, 0.0f, -0.0f)));
    x01 = pairButterfly2(sums);
}

KVO_FFT_INLINE void regInverse4(__m128& x01, __m128& x23)
{
    const __m128 ab = pairButterfly2(x01);                                             // (a, b)
    const __m128 sum = _mm_add_ps(x23, _mm_movehl_ps(x23, x23));                       // A + B low
    const __m128 imRe = _mm_shuffle_ps(x23, x23, _MM_SHUFFLE(0, 0, 2, 1));             // (A.im, B.re)
    const __m128 reIm2 = _mm_shuffle_ps(x23, x23, _MM_SHUFFLE(0, 0, 0, 3));            // (B.im, A.re)
    const __m128 sd = _mm_movelh_ps(sum, _mm_sub_ps(imRe, reIm2));                     // (A + B, diff)
    x01 = _mm_add_ps(ab, sd);
    x23 = _mm_sub_ps(ab, sd);
}

KVO_FFT_INLINE void regForward8(__m128& x01, __m128& x23, __m128& x45, __m128& x67, __m128 r)
{
    __m128 z1, z3;
    pairForwardButterfly(x01, x23, x45, x67, z1, z3);
    x45 = pairButterfly2(lowHigh(z1, pairMulR(z1, r)));
    x67 = pairButterfly2(lowHigh(z3, pairMulConjR(z3, r)));
    regForward4(x01, x23);
}

KVO_FFT_INLINE void regInverse8(__m128& x01, __m128& x23, __m128& x45, __m128& x67, __m128 r)
{
    regInverse4(x01, x23);
    const __m128 p = pairButterfly2(x45);
    const __m128 q = pairButterfly2(x67);
    pairInverseButterfly(x01, x23, x45, x67, lowHigh(p, pairMulConjR(p, r)), lowHigh(q, pairMulR(q, r)));
}

KVO_FFT_INLINE __m128 loadPair(const Complex* p) { return _mm_loadu_ps(&p->re); }
KVO_FFT_INLINE void storePair(Complex* p, __m128 v) { _mm_storeu_ps(&p->re, v); }

KVO_FFT_INLINE void sseForward4(Complex* x)
{
    __m128 x01 = loadPair(x), x23 = loadPair(x + 2);
    regForward4(x01, x23);
    storePair(x, x01);
    storePair(x + 2, x23);
}

KVO_FFT_INLINE void sseInverse4(Complex* x)
{
    __m128 x01 = loadPair(x), x23 = loadPair(x + 2);
    regInverse4(x01, x23);
    storePair(x, x01);
    storePair(x + 2, x23);
}

KVO_FFT_INLINE void sseForward8(Complex* x)
{
    const __m128 r = _mm_set1_ps(SplitRadixFft::twiddles16[1].re);
    __m128 x01 = loadPair(x), x23 = loadPair(x + 2), x45 = loadPair(x + 4), x67 = loadPair(x + 6);
    regForward8(x01, x23, x45, x67, r);
    storePair(x, x01);
    storePair(x + 2, x23);
    storePair(x + 4, x45);
    storePair(x + 6, x67);
}

KVO_FFT_INLINE void sseInverse8(Complex* x)
{
    const __m128 r = _mm_set1_ps(SplitRadixFft::twiddles16[1].re);
    __m128 x01 = loadPair(x), x23 = loadPair(x + 2), x45 = loadPair(x + 4), x67 = loadPair(x + 6);
    regInverse8(x01, x23, x45, x67, r);
    storePair(x, x01);
    storePair(x + 2, x23);
    storePair(x + 4, x45);
    storePair(x + 6, x67);
}

KVO_FFT_INLINE void regForward16(__m128& x0, __m128& x1, __m128& x2, __m128& x3, __m128& x4, __m128& x5, __m128& x6,
                                 __m128& x7)
{
    const Complex w = SplitRadixFft::twiddles16[0];
    const __m128 c = _mm_set1_ps(w.re), s = _mm_set1_ps(w.im);
    const __m128 r = _mm_set1_ps(SplitRadixFft::twiddles16[1].re);
    __m128 z1, z3;
    // j = 0, 1: no multiplication, then w.
    pairForwardButterfly(x0, x2, x4, x6, z1, z3);
    x4 = lowHigh(z1, pairMulW(z1, c, s));
    x6 = lowHigh(z3, pairMulConjW(z3, c, s));
    // j = 2, 3: (r, r), then w with its parts exchanged.
    pairForwardButterfly(x1, x3, x5, x7, z1, z3);
    x5 = lowHigh(pairMulR(z1, r), pairMulW(z1, s, c));
    x7 = lowHigh(pairMulConjR(z3, r), pairMulConjW(z3, s, c));
    regForward8(x0, x1, x2, x3, r);
    regForward4(x4, x5);
    regForward4(x6, x7);
}

KVO_FFT_INLINE void regInverse16(__m128& x0, __m128& x1, __m128& x2, __m128& x3, __m128& x4, __m128& x5, __m128& x6,
                                 __m128& x7)
{
    const Complex w = SplitRadixFft::twiddles16[0];
    const __m128 c = _mm_set1_ps(w.re), s = _mm_set1_ps(w.im);
    const __m128 r = _mm_set1_ps(SplitRadixFft::twiddles16[1].re);
    regInverse8(x0, x1, x2, x3, r);
    regInverse4(x4, x5);
    regInverse4(x6, x7);
    // j = 0, 1: no multiplication, then w.
    pairInverseButterfly(x0, x2, x4, x6, lowHigh(x4, pairMulConjW(x4, c, s)), lowHigh(x6, pairMulW(x6, c, s)));
    // j = 2, 3: (r, r), then w with its parts exchanged.
    pairInverseButterfly(x1, x3, x5, x7, lowHigh(pairMulConjR(x5, r), pairMulConjW(x5, s, c)),
                         lowHigh(pairMulR(x7, r), pairMulW(x7, s, c)));
}

KVO_FFT_INLINE void sseForward16(Complex* x)
{
    __m128 x0, x1, x2, x3, x4, x5, x6, x7;
    load2(x, x0, x1);
    load2(x + 4, x2, x3);
    load2(x + 8, x4, x5);
    load2(x + 12, x6, x7);
    regForward16(x0, x1, x2, x3, x4, x5, x6, x7);
    store2(x, x0, x1);
    store2(x + 4, x2, x3);
    store2(x + 8, x4, x5);
    store2(x + 12, x6, x7);
}

KVO_FFT_INLINE void sseInverse16(Complex* x)
{
    __m128 x0, x1, x2, x3, x4, x5, x6, x7;
    load2(x, x0, x1);
    load2(x + 4, x2, x3);
    load2(x + 8, x4, x5);
    load2(x + 12, x6, x7);
    regInverse16(x0, x1, x2, x3, x4, x5, x6, x7);
    store2(x, x0, x1);
    store2(x + 4, x2, x3);
    store2(x + 8, x4, x5);
    store2(x + 12, x6, x7);
}

// Size 32: the pass of size 32 (steps at j = 0 and 4) hands the first half
// to the size-16 code in registers: its quarters x[0, 4), x[4, 8), x[8, 12)
// and x[12, 16) are the a and b outputs of the two steps.
KVO_FFT_INLINE void sseForward32(Complex* x)
{
    const float* tw = splitTwiddlesFor(4);
    const __m128 r = _mm_set1_ps(SplitRadixFft::twiddles16[1].re);
    __m128 x0, x1, x2, x3, x4, x5, x6, x7, ca, cb, da, db, c, s;
    load2(x, x0, x1);
    load2(x + 8, x4, x5);
    load2(x + 16, ca, cb);
    load2(x + 24, da, db);
    twiddlesAt(tw, 0, c, s);
    forwardCore<FirstLane::Plain>(x0, x1, x4, x5, ca, cb, da, db, c, s, r);
    store2(x + 16, ca, cb);
    store2(x + 24, da, db);
    load2(x + 4, x2, x3);
    load2(x + 12, x6, x7);
    load2(x + 20, ca, cb);
    load2(x + 28, da, db);
    twiddlesAt(tw, 4, c, s);
    forwardCore<FirstLane::General>(x2, x3, x6, x7, ca, cb, da, db, c, s, r);
    store2(x + 20, ca, cb);
    store2(x + 28, da, db);
    regForward16(x0, x1, x2, x3, x4, x5, x6, x7);
    store2(x, x0, x1);
    store2(x + 4, x2, x3);
    store2(x + 8, x4, x5);
    store2(x + 12, x6, x7);
    sseForward8(x + 16);
    sseForward8(x + 24);
}

KVO_FFT_INLINE void sseInverse32(Complex* x)
{
    const float* tw = splitTwiddlesFor(4);
    const __m128 r = _mm_set1_ps(SplitRadixFft::twiddles16[1].re);
    sseInverse8(x + 16);
    sseInverse8(x + 24);
    __m128 x0, x1, x2, x3, x4, x5, x6, x7, ca, cb, da, db, c, s;
    load2(x, x0, x1);
    load2(x + 4, x2, x3);
    load2(x + 8, x4, x5);
    load2(x + 12, x6, x7);
    regInverse16(x0, x1, x2, x3, x4, x5, x6, x7);
    load2(x + 16, ca, cb);
    load2(x + 24, da, db);
    twiddlesAt(tw, 0, c, s);
    inverseCore<FirstLane::Plain>(x0, x1, x4, x5, ca, cb, da, db, c, s, r);
    store2(x, x0, x1);
    store2(x + 8, x4, x5);
    store2(x + 16, ca, cb);
    store2(x + 24, da, db);
    load2(x + 20, ca, cb);
    load2(x + 28, da, db);
    twiddlesAt(tw, 4, c, s);
    inverseCore<FirstLane::General>(x2, x3, x6, x7, ca, cb, da, db, c, s, r);
    store2(x + 4, x2, x3);
    store2(x + 12, x6, x7);
    store2(x + 20, ca, cb);
    store2(x + 28, da, db);
}

#endif

template <int N>
const Complex* tableFor()
{
    if constexpr (N == 32) return SplitRadixFft::twiddles32;
    else if constexpr (N == 64) return SplitRadixFft::twiddles64;
    else if constexpr (N == 128) return SplitRadixFft::twiddles128;
    else if constexpr (N == 256) return SplitRadixFft::twiddles256;
    else if constexpr (N == 512) return SplitRadixFft::twiddles512;
    else if constexpr (N == 1024) return SplitRadixFft::twiddles1024;
    else if constexpr (N == 2048) return SplitRadixFft::twiddles2048;
    else if constexpr (N == 4096) return SplitRadixFft::twiddles4096;
    else if constexpr (N == 8192) return SplitRadixFft::twiddles8192;
    else if constexpr (N == 16384) return SplitRadixFft::twiddles16384;
    else
    {
        static_assert(N == 32768, "no twiddle table for this size");
        return SplitRadixFft::twiddles32768;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Combining passes and small sizes of this build: SSE2 unless the build asks
// for scalar code only. The passes are private to this file and inlined into
// the recursion, where the block size is a constant.

#if KVO_FFT_SSE2
#define KVO_FFT_PATH(name) sse##name
#define KVO_FFT_PASS inline __attribute__((always_inline))
#else
#define KVO_FFT_PATH(name) scalar##name
#define KVO_FFT_PASS inline
#endif

KVO_FFT_PASS void SplitRadixFft::forwardPass(Complex* x, const Complex* twiddles, int32_t eighth)
{
    KVO_FFT_PATH(ForwardPass)(x, twiddles, eighth);
}

KVO_FFT_PASS void SplitRadixFft::inversePass(Complex* x, const Complex* twiddles, int32_t eighth)
{
    KVO_FFT_PATH(InversePass)(x, twiddles, eighth);
}

KVO_FFT_PASS void SplitRadixFft::forwardPassLarge(Complex* x, const Complex* twiddles, int32_t eighth)
{
    KVO_FFT_PATH(ForwardPassLarge)(x, twiddles, eighth);
}

KVO_FFT_PASS void SplitRadixFft::inversePassLarge(Complex* x, const Complex* twiddles, int32_t eighth)
{
    KVO_FFT_PATH(InversePassLarge)(x, twiddles, eighth);
}

void SplitRadixFft::butterfly2(Complex* x) { scalarButterfly2(x); }
void SplitRadixFft::forward4(Complex* x) { KVO_FFT_PATH(Forward4)(x); }
void SplitRadixFft::inverse4(Complex* x) { KVO_FFT_PATH(Inverse4)(x); }
void SplitRadixFft::forward8(Complex* x) { KVO_FFT_PATH(Forward8)(x); }
void SplitRadixFft::inverse8(Complex* x) { KVO_FFT_PATH(Inverse8)(x); }
void SplitRadixFft::forward16(Complex* x) { KVO_FFT_PATH(Forward16)(x); }
void SplitRadixFft::inverse16(Complex* x) { KVO_FFT_PATH(Inverse16)(x); }


// ---------------------------------------------------------------------------
// The recursion, resolved at compile time into one function per size. The
// Vectorised flag selects this build's passes or the scalar reference ones.

template <bool Vectorised>
struct SplitRadixFft::Recursion
{
    template <int N>
    static void forward(Complex* x)
    {
        if constexpr (N == 4)
            Vectorised ? KVO_FFT_PATH(Forward4)(x) : scalarForward4(x);
        else if constexpr (N == 8)
            Vectorised ? KVO_FFT_PATH(Forward8)(x) : scalarForward8(x);
        else if constexpr (N == 16)
            Vectorised ? KVO_FFT_PATH(Forward16)(x) : scalarForward16(x);
#if KVO_FFT_SSE2
        else if constexpr (Vectorised && N == 32)
            sseForward32(x);
        else if constexpr (Vectorised)
        {
            // Passes N and N/2 together, then the rest of the size-N/2 transform.
            sseFusedPasses<N, false>(x);
            forward<N / 4>(x);
            forward<N / 8>(x + N / 4);
            forward<N / 8>(x + 3 * N / 8);
            forward<N / 4>(x + N / 2);
            forward<N / 4>(x + 3 * N / 4);
        }
#endif
        else
        {
            if constexpr (N <= 512)
                Vectorised ? forwardPass(x, tableFor<N>(), N / 8) : scalarForwardPass(x, tableFor<N>(), N / 8);
            else
                Vectorised ? forwardPassLarge(x, tableFor<N>(), N / 8)
                           : scalarForwardPassLarge(x, tableFor<N>(), N / 8);
            forward<N / 2>(x);
            forward<N / 4>(x + N / 2);
            forward<N / 4>(x + 3 * N / 4);
        }
    }

    template <int N>
    static void inverse(Complex* x)
    {
        if constexpr (N == 4)
            Vectorised ? KVO_FFT_PATH(Inverse4)(x) : scalarInverse4(x);
        else if constexpr (N == 8)
            Vectorised ? KVO_FFT_PATH(Inverse8)(x) : scalarInverse8(x);
        else if constexpr (N == 16)
            Vectorised ? KVO_FFT_PATH(Inverse16)(x) : scalarInverse16(x);
#if KVO_FFT_SSE2
        else if constexpr (Vectorised && N == 32)
            sseInverse32(x);
        else if constexpr (Vectorised)
        {
            // The size-N/2 transform up to its own pass, then passes N/2 and N together.
            inverse<N / 4>(x);
            inverse<N / 8>(x + N / 4);
            inverse<N / 8>(x + 3 * N / 8);
            inverse<N / 4>(x + N / 2);
            inverse<N / 4>(x + 3 * N / 4);
            sseFusedPasses<N, true>(x);
        }
#endif
        else
        {
            inverse<N / 2>(x);
            inverse<N / 4>(x + N / 2);
            inverse<N / 4>(x + 3 * N / 4);
            if constexpr (N <= 512)
                Vectorised ? inversePass(x, tableFor<N>(), N / 8) : scalarInversePass(x, tableFor<N>(), N / 8);
            else
                Vectorised ? inversePassLarge(x, tableFor<N>(), N / 8)
                           : scalarInversePassLarge(x, tableFor<N>(), N / 8);
        }
    }

    static void transform(Complex* data, int32_t size, bool inverseDirection)
    {
        switch (size)
        {
            case 2: butterfly2(data); break;
            case 4: inverseDirection ? Recursion::inverse<4>(data) : forward<4>(data); break;
            case 8: inverseDirection ? Recursion::inverse<8>(data) : forward<8>(data); break;
            case 16: inverseDirection ? Recursion::inverse<16>(data) : forward<16>(data); break;
            case 32: inverseDirection ? Recursion::inverse<32>(data) : forward<32>(data); break;
            case 64: inverseDirection ? Recursion::inverse<64>(data) : forward<64>(data); break;
            case 128: inverseDirection ? Recursion::inverse<128>(data) : forward<128>(data); break;
            case 256: inverseDirection ? Recursion::inverse<256>(data) : forward<256>(data); break;
            case 512: inverseDirection ? Recursion::inverse<512>(data) : forward<512>(data); break;
            case 1024: inverseDirection ? Recursion::inverse<1024>(data) : forward<1024>(data); break;
            case 2048: inverseDirection ? Recursion::inverse<2048>(data) : forward<2048>(data); break;
            case 4096: inverseDirection ? Recursion::inverse<4096>(data) : forward<4096>(data); break;
            case 8192: inverseDirection ? Recursion::inverse<8192>(data) : forward<8192>(data); break;
            case 16384: inverseDirection ? Recursion::inverse<16384>(data) : forward<16384>(data); break;
            case 32768: inverseDirection ? Recursion::inverse<32768>(data) : forward<32768>(data); break;
            default: break; // not a supported size: leave the data alone
        }
    }
};

// ---------------------------------------------------------------------------
// Public entry points.

void SplitRadixFft::initialiseTables()
{
    if (tablesInitialised.load(std::memory_order_acquire))
        return;
    // Late arrivals wait inside call_once until the first caller has written
    // every entry; the release store publishes the tables with the flag.
    static std::once_flag once;
    std::call_once(once, [] {
        fillTables();
#if KVO_FFT_SSE2
        fillSplitTwiddles();
#endif
        tablesInitialised.store(true, std::memory_order_release);
    });
}

void SplitRadixFft::transform(Complex* data, int32_t size, bool inverse)
{
    Recursion<true>::transform(data, size, inverse);
}

void splitRadixScalarTransform(Complex* data, int32_t size, bool inverse)
{
    SplitRadixFft::Recursion<false>::transform(data, size, inverse);
}

// Sizes 32 to 32768: the combining pass of the size, then the smaller sizes.

#define KVO_SPLIT_RADIX_SIZE(n)                                                                    \
    void SplitRadixFft::forward##n(Complex* x) { Recursion<true>::forward<n>(x); }                 \
    void SplitRadixFft::inverse##n(Complex* x) { Recursion<true>::inverse<n>(x); }

KVO_SPLIT_RADIX_SIZE(32)
KVO_SPLIT_RADIX_SIZE(64)
KVO_SPLIT_RADIX_SIZE(128)
KVO_SPLIT_RADIX_SIZE(256)
KVO_SPLIT_RADIX_SIZE(512)
KVO_SPLIT_RADIX_SIZE(1024)
KVO_SPLIT_RADIX_SIZE(2048)
KVO_SPLIT_RADIX_SIZE(4096)
KVO_SPLIT_RADIX_SIZE(8192)
KVO_SPLIT_RADIX_SIZE(16384)
KVO_SPLIT_RADIX_SIZE(32768)

#undef KVO_SPLIT_RADIX_SIZE
