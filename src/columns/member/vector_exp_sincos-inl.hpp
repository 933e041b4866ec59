// The member loop's vector math: the project's own vector exp and sine-cosine, for where
// libmvec is absent, and the adapter to libmvec's entry points. No include guard:
// column_member_isa.hpp includes it once per instruction set, between KV_ISA_BEGIN and
// KV_ISA_END (see column_member_loop-inl.hpp).
//
// exp(x): x = n*ln2 + r with n = round(x/ln2), r reduced by ln2 in two parts (the first
// step exact with a fused multiply-add), exp(r) by its Taylor series to r^13/13!
// (|r| <= ln2/2, truncation below 2^-60), then scaled by 2^n as two powers of two so
// that overflow, subnormal results and underflow to zero come out of the last product
// alone. x is clamped to [-800, 710] first (beyond, the result is 0 or inf anyway);
// NaN stays NaN.
//
// sin(q), cos(q): q = n*pi/2 + r with n = round(2q/pi), r reduced by pi/2 in three
// parts (about 160 bits, the first step exact); sin r to r^17/17! and cos r to
// r^16/16! (|r| <= pi/4, truncation below 2^-60), then swapped and signed by n mod 4.
// The reduction keeps r to about one rounding for |q| <= KV_OWN_TRIG_MAX; lanes beyond
// it (and infinities) take the C library's sin and cos instead.
//
// Measured against glibc's scalar exp, sin and cos on 10^7 arguments per range of the
// member loop's arguments: at most 1 ulp apart (src/columns/member/README.md); bound 4 ulp.

#include <cmath>
#include <cstddef>
#include <cstdint>

#if !defined(KV_ISA_BEGIN) || !defined(KV_ISA_END)
#error "vector_exp_sincos-inl.hpp is included by column_member_isa.hpp, once per instruction set"
#endif

KV_ISA_BEGIN

/// The own math for this instruction set's vectors.
struct OwnMath {
    using V = Traits::V;
    using I = Traits::I;                                                     // comparison results
    using U = std::uint64_t __attribute__((vector_size(sizeof(V))));         // bit patterns

    /// Largest |q| whose reduction by pi/2 stays within one rounding of exact (2^28).
    static constexpr double KV_OWN_TRIG_MAX = 268435456.0;
    /// Taylor coefficients, highest order first: exp r to r^13/13!; (sin r - r)/r^3 and
    /// (cos r - 1)/r^2 as polynomials in r^2, to r^17/17! and r^16/16!.
    static constexpr double KV_EXP_TAYLOR[] = {
        1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0,
        1.0 / 40320.0,      1.0 / 5040.0,      1.0 / 720.0,      1.0 / 120.0,     1.0 / 24.0,
        1.0 / 6.0,          1.0 / 2.0,         1.0,              1.0};
    static constexpr double KV_SIN_TAYLOR[] = {1.0 / 355687428096000.0, -1.0 / 1307674368000.0,
                                               1.0 / 6227020800.0,      -1.0 / 39916800.0,
                                               1.0 / 362880.0,          -1.0 / 5040.0,
                                               1.0 / 120.0,             -1.0 / 6.0};
    static constexpr double KV_COS_TAYLOR[] = {1.0 / 20922789888000.0, -1.0 / 87178291200.0, 1.0 / 479001600.0,
                                               -1.0 / 3628800.0,       1.0 / 40320.0,         -1.0 / 720.0,
                                               1.0 / 24.0,             -1.0 / 2.0};

    /// c[0] x^(N-1) + ... + c[N-1] by Horner's rule, one fused multiply-add per step.
    template <std::size_t N>
    static V horner(V x, const double (&c)[N]) {
        V p = Traits::set1(c[0]);
        for (std::size_t k = 1; k < N; ++k) p = Traits::fma(p, x, Traits::set1(c[k]));
        return p;
    }

    V exp(V x) const {
        constexpr double lo = -800.0, hi = 710.0;
        constexpr double inv_ln2 = 0x1.71547652b82fep+0;
        constexpr double ln2_hi = 0x1.62e42fefa39efp-1;
        constexpr double ln2_lo = 0x1.abc9e3b39803fp-56;
        constexpr double shift = 0x1.8p52;  // adding it rounds to an integer held in the low bits
        const V vshift = Traits::set1(shift);
        x = x < Traits::set1(lo) ? Traits::set1(lo) : x;  // a NaN lane fails both tests
        x = x > Traits::set1(hi) ? Traits::set1(hi) : x;
        const V kd = Traits::fma(x, Traits::set1(inv_ln2), vshift);
        const V nd = kd - vshift;
        V r = Traits::fma(-nd, Traits::set1(ln2_hi), x);  // exact
        r = Traits::fma(-nd, Traits::set1(ln2_lo), r);
        const V p = horner(r, KV_EXP_TAYLOR);
        // 2^n = 2^n1 * 2^n2, n1 = round(n/2): both factors normal for |n| <= 1154. The
        // exponent field of shift + k is k + 1023 once shifted by 52 (shift's own bits
        // leave through the top).
        const V k1 = Traits::fma(nd, Traits::set1(0.5), vshift);
        const V k2 = (nd - (k1 - vshift)) + vshift;
        const V s1 = reinterpret_cast<V>((reinterpret_cast<U>(k1) + 1023u) << 52);
        const V s2 = reinterpret_cast<V>((reinterpret_cast<U>(k2) + 1023u) << 52);
        return (p * s1) * s2;
    }

    void sincos(V q, V& s, V& c) const {
        constexpr double two_over_pi = 0x1.45f306dc9c883p-1;
        constexpr double pio2_1 = 0x1.921fb54442d18p+0;
        constexpr double pio2_2 = 0x1.1a62633145c07p-54;
        constexpr double pio2_3 = -0x1.f1976b7ed8fbcp-110;
        constexpr double shift = 0x1.8p52;
        const V vshift = Traits::set1(shift);
        const V kd = Traits::fma(q, Traits::set1(two_over_pi), vshift);
        const V nd = kd - vshift;
        V r = Traits::fma(-nd, Traits::set1(pio2_1), q);  // exact
        r = Traits::fma(-nd, Traits::set1(pio2_2), r);
        r = Traits::fma(-nd, Traits::set1(pio2_3), r);
        const V z = r * r;
        // sin r = r + r^3 * P(r^2), cos r = 1 + r^2 * Q(r^2): Taylor series to r^17, r^16.
        const V ps = horner(z, KV_SIN_TAYLOR);
        const V sr = Traits::fma(r * z, ps, r);
        const V pc = horner(z, KV_COS_TAYLOR);
        const V cr = Traits::fma(z, pc, Traits::set1(1.0));
        // Quadrant n mod 4 (the low bits of shift + n): odd swaps sin and cos; sin is
        // negated in quadrants 2 and 3, cos in 1 and 2.
        const U j = reinterpret_cast<U>(kd);
        const I odd = reinterpret_cast<I>(j & 1u) != 0;
        const V sv = odd ? cr : sr;
        const V cv = odd ? sr : cr;
        s = reinterpret_cast<V>(reinterpret_cast<U>(sv) ^ ((j & 2u) << 62));
        c = reinterpret_cast<V>(reinterpret_cast<U>(cv) ^ (((j + 1u) & 2u) << 62));
        // Beyond the exact reduction, the C library lane by lane.
        const V big = Traits::set1(KV_OWN_TRIG_MAX);
        const I far = (q > big) | (q < -big);
        if (Traits::any(far)) {
            alignas(64) double qa[Traits::W], sa[Traits::W], ca[Traits::W];
            Traits::store(qa, q);
            Traits::store(sa, s);
            Traits::store(ca, c);
            for (std::size_t k = 0; k < Traits::W; ++k) {
                if (std::fabs(qa[k]) > KV_OWN_TRIG_MAX) {
                    sa[k] = std::sin(qa[k]);
                    ca[k] = std::cos(qa[k]);
                }
            }
            s = Traits::load(sa);
            c = Traits::load(ca);
        }
    }
};

/// libmvec's exp, sin and cos through its entry points for this set's vectors.
struct MvecMath {
    using Fun = Traits::V (*)(Traits::V);
    Fun vexp, vsin, vcos;
    Traits::V exp(Traits::V x) const { return vexp(x); }
    void sincos(Traits::V q, Traits::V& s, Traits::V& c) const {
        c = vcos(q);
        s = vsin(q);
    }
};

/// exp, sin and cos of x[0..n) into e, s and c with OwnMath (accuracy checks).
inline void own_math_arrays(const double* x, std::size_t n, double* e, double* s, double* c) {
    constexpr std::size_t W = Traits::W;
    alignas(64) double in[W], be[W], bs[W], bc[W];
    for (std::size_t i = 0; i < n; i += W) {
        for (std::size_t k = 0; k < W; ++k) in[k] = i + k < n ? x[i + k] : 0.0;
        const Traits::V v = Traits::load(in);
        Traits::V vs, vc;
        OwnMath{}.sincos(v, vs, vc);
        Traits::store(be, OwnMath{}.exp(v));
        Traits::store(bs, vs);
        Traits::store(bc, vc);
        for (std::size_t k = 0; k < W && i + k < n; ++k) {
            e[i + k] = be[k];
            s[i + k] = bs[k];
            c[i + k] = bc[k];
        }
    }
}

/// X = e^r (cos q, sin q) of r[0..n) and q[0..n) into xr and xi with OwnMath: the
/// exponential factors of the product path.
inline void own_phasor_arrays(const double* r, const double* q, std::size_t n, double* xr, double* xi) {
    constexpr std::size_t W = Traits::W;
    alignas(64) double br[W], bq[W], bx[W], by[W];
    for (std::size_t i = 0; i < n; i += W) {
        const bool whole = i + W <= n;
        for (std::size_t k = 0; k < W && !whole; ++k) {
            br[k] = i + k < n ? r[i + k] : 0.0;
            bq[k] = i + k < n ? q[i + k] : 0.0;
        }
        const Traits::V vr = whole ? Traits::load(r + i) : Traits::load(br);
        const Traits::V vq = whole ? Traits::load(q + i) : Traits::load(bq);
        Traits::V vs, vc;
        OwnMath{}.sincos(vq, vs, vc);
        const Traits::V e = OwnMath{}.exp(vr);
        Traits::store(bx, e * vc);
        Traits::store(by, e * vs);
        for (std::size_t k = 0; k < W && i + k < n; ++k) {
            xr[i + k] = bx[k];
            xi[i + k] = by[k];
        }
    }
}

KV_ISA_END
