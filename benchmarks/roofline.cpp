// Roofline of the columns member loop: the production loop against the bare loop
// of the same arithmetic, built with the same flags and the same vector math.
//
//   nia_roofline DATA [REPS]
//
// DATA (written by benchmarks/run.py) holds one column's g_p, g_m and factors and a
// list of members: int64 N, int64 M, then N doubles each of Re g_p, Im g_p, Re g_m,
// Im g_m, 6N each of Re F and Im F (component-major), M of z and M of zp.
//
// Per usable instruction set it prints one JSON line of nanoseconds per member-node
// (median over REPS passes over all members):
//   member  the production loop (kv899::MemberVariant: blocks of 64, exact skip test,
//           masked block tails, a reduction per block), one member at a time
//   group   the same loop on groups of KV_MEMBER_GROUP members, as the columns driver
//           runs it (the factor loads shared)
//   bare    the same exp, sin, cos and six complex multiply-adds per node with none of
//           that: one stream over the nodes, accumulators kept across the whole member
//           (the faster of a fused and a two-pass form)
//   trans   exp, sin and cos alone;  madd  the six complex multiply-adds alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "columns/member/column_member.hpp"

// GCC 12 reports _mm512_undefined_pd inside its own AVX-512 intrinsics (GCC PR 105593).
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)  // a GCC-only warning group
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

using kv899::Scratch;

// Two parallel arrays: z[m] and zp[m] belong to one member. main reads both with the same M, and
// the timing loops take their member count from z, so the two must keep equal lengths.
struct Members {
    std::vector<double> z, zp;
};

// Sums that the timed loops leave behind, so that nothing is optimised away.
double g_sink = 0.0;

// ---------------------------------------------------------------- scalar bare loops

void bare_scalar(const Scratch& s, std::size_t n, double z, double zp, double* acc) {
    // The sums of the whole member stay in a local array, real parts at t[2c] and imaginary parts
    // at t[2c + 1] of component c. Adding straight into acc would make the compiler allow for acc
    // overlapping the factor arrays, which are doubles too.
    double t[12] = {};
    for (std::size_t i = 0; i < n; ++i) {
        // The exponent g_m * zp - g_p * z, split into its real part r and its phase q. With g_m =
        // -1, zp = 2, g_p = 3 and z = 1 the real part is -2 - 3 = -5. The g_p product is rounded
        // first and the g_m product is fused into the subtraction.
        const double r = std::fma(s.gm_re[i], zp, -(s.gp_re[i] * z));
        const double q = std::fma(s.gm_im[i], zp, -(s.gp_im[i] * z));
        const double e = std::exp(r);
        const double xr = e * std::cos(q);
        const double xi = e * std::sin(q);
        for (std::size_t c = 0; c < 6; ++c) {
            // The factors are component-major, so component c starts at c * n: with n = 100, node
            // 5 of component 2 is element 205.
            const double fr = s.fac_re[c * n + i], fi = s.fac_im[c * n + i];
            // Complex product F * X: the real part is fr * xr - fi * xi, the imaginary part on the
            // next line fr * xi + fi * xr.
            t[2 * c] += std::fma(fr, xr, -(fi * xi));
            t[2 * c + 1] += std::fma(fr, xi, fi * xr);
        }
    }
    for (int k = 0; k < 12; ++k) acc[k] += t[k];
}

// Forms the same exponent as bare_scalar but reads no factors. The cosine and sine products go
// into one sum, so both function values are needed and neither call can be dropped.
void trans_scalar(const Scratch& s, std::size_t n, double z, double zp, double* acc) {
    double t = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = std::fma(s.gm_re[i], zp, -(s.gp_re[i] * z));
        const double q = std::fma(s.gm_im[i], zp, -(s.gp_im[i] * z));
        const double e = std::exp(r);
        t += e * std::cos(q) + e * std::sin(q);
    }
    acc[0] += t;
}

// Takes X = xr + i xi ready made, so that no exp, sin or cos is timed. Components are the outer
// loop here: every factor row is read front to back, and X is read again for each of the six.
void madd_scalar(const Scratch& s, std::size_t n, const double* xr, const double* xi, double* acc) {
    double t[12] = {};
    for (std::size_t c = 0; c < 6; ++c) {
        const double* fr = s.fac_re.data() + c * n;
        const double* fi = s.fac_im.data() + c * n;
        for (std::size_t i = 0; i < n; ++i) {
            t[2 * c] += std::fma(fr[i], xr[i], -(fi[i] * xi[i]));
            t[2 * c + 1] += std::fma(fr[i], xi[i], fi[i] * xr[i]);
        }
    }
    for (int k = 0; k < 12; ++k) acc[k] += t[k];
}

#if KV_MEMBER_HAVE_X86
// ---------------------------------------------------------------- AVX2 bare loops
namespace avx2 = kv899::isa_avx2;
namespace avx512 = kv899::isa_avx512;

// Runs four nodes per step from exponent to accumulators without storing X in between. The
// arithmetic is that of bare_scalar; vm supplies the vector exp and sincos, so one body serves
// both math back ends.
template <class Math>
__attribute__((target("avx2,fma"))) void bare_avx2_fused(const Scratch& s, std::size_t n, double z, double zp,
                                                   const Math& vm, double* acc) {
    // -0.0 has just the sign bit set, so an xor with sg negates a product. The fmadd below then
    // yields g_m * zp - g_p * z, as the scalar loop does.
    const __m256d vz = _mm256_set1_pd(z), vzp = _mm256_set1_pd(zp), sg = _mm256_set1_pd(-0.0);
    __m256d a[12];
    for (auto& x : a) x = _mm256_setzero_pd();
    // Whole vectors only: n = 103 gives nn = 100, and the last three nodes are left out. The
    // caller passes the same rounded count to median_ns as divisor, while n itself is still needed
    // as the stride between components.
    const std::size_t nn = n / 4 * 4;
    for (std::size_t i = 0; i < nn; i += 4) {
        const __m256d r = _mm256_fmadd_pd(_mm256_loadu_pd(&s.gm_re[i]), vzp,
                                          _mm256_xor_pd(_mm256_mul_pd(_mm256_loadu_pd(&s.gp_re[i]), vz), sg));
        const __m256d q = _mm256_fmadd_pd(_mm256_loadu_pd(&s.gm_im[i]), vzp,
                                          _mm256_xor_pd(_mm256_mul_pd(_mm256_loadu_pd(&s.gp_im[i]), vz), sg));
        const __m256d e = vm.exp(r);
        __m256d sn, c;
        // The sine comes back in the second argument and the cosine in the third; swapping them
        // would exchange the real and imaginary parts of X.
        vm.sincos(q, sn, c);
        const __m256d xr = _mm256_mul_pd(e, c), xi = _mm256_mul_pd(e, sn);
        for (std::size_t k = 0; k < 6; ++k) {
            const __m256d fr = _mm256_loadu_pd(&s.fac_re[k * n + i]), fi = _mm256_loadu_pd(&s.fac_im[k * n + i]);
            a[2 * k] = _mm256_add_pd(a[2 * k], _mm256_fmsub_pd(fr, xr, _mm256_mul_pd(fi, xi)));
            a[2 * k + 1] = _mm256_add_pd(a[2 * k + 1], _mm256_fmadd_pd(fr, xi, _mm256_mul_pd(fi, xr)));
        }
    }
    // The lanes are reduced once per member, after the whole node stream, so the cost of the
    // reductions is spread over all nodes instead of being paid per block.
    for (int k = 0; k < 12; ++k) acc[k] += avx2::Traits::hsum(a[k]);
}

// Splits the work per block of 64 nodes: the first pass stores X in two stack buffers, the second
// multiplies it by the factors. The accumulators are thus not in use while exp and sincos run.
// main times this form against the fused one and keeps the smaller figure.
template <class Math>
__attribute__((target("avx2,fma"))) void bare_avx2_twopass(const Scratch& s, std::size_t n, double z, double zp,
                                                   const Math& vm, double* acc) {
    const __m256d vz = _mm256_set1_pd(z), vzp = _mm256_set1_pd(zp), sg = _mm256_set1_pd(-0.0);
    // The aligned loads and stores below need 32-byte addresses; without the alignas they could
    // fault.
    alignas(32) double xr[64], xi[64];
    __m256d a[12];
    for (auto& x : a) x = _mm256_setzero_pd();
    // Whole blocks only: n = 200 gives 192 nodes, so this form may process fewer nodes than the
    // fused one and is timed with its own divisor.
    const std::size_t nn = n / 64 * 64;
    for (std::size_t b = 0; b < nn; b += 64) {
        for (std::size_t v = 0; v < 64; v += 4) {
            const std::size_t i = b + v;
            const __m256d r = _mm256_fmadd_pd(_mm256_loadu_pd(&s.gm_re[i]), vzp,
                                              _mm256_xor_pd(_mm256_mul_pd(_mm256_loadu_pd(&s.gp_re[i]), vz), sg));
            const __m256d q = _mm256_fmadd_pd(_mm256_loadu_pd(&s.gm_im[i]), vzp,
                                              _mm256_xor_pd(_mm256_mul_pd(_mm256_loadu_pd(&s.gp_im[i]), vz), sg));
            const __m256d e = vm.exp(r);
        __m256d sn, c;
        vm.sincos(q, sn, c);
            _mm256_store_pd(xr + v, _mm256_mul_pd(e, c));
            _mm256_store_pd(xi + v, _mm256_mul_pd(e, sn));
        }
        // Three components per sweep keep six accumulators live instead of twelve, which leaves
        // room among AVX2's sixteen vector registers for X, the factors and the products. The
        // price is that the X buffers are read twice.
        for (std::size_t k0 = 0; k0 < 6; k0 += 3) {
            for (std::size_t v = 0; v < 64; v += 4) {
                const __m256d x_r = _mm256_load_pd(xr + v), x_i = _mm256_load_pd(xi + v);
                for (std::size_t k = k0; k < k0 + 3; ++k) {
                    const __m256d fr = _mm256_loadu_pd(&s.fac_re[k * n + b + v]);
                    const __m256d fi = _mm256_loadu_pd(&s.fac_im[k * n + b + v]);
                    a[2 * k] = _mm256_add_pd(a[2 * k], _mm256_fmsub_pd(fr, x_r, _mm256_mul_pd(fi, x_i)));
                    a[2 * k + 1] = _mm256_add_pd(a[2 * k + 1], _mm256_fmadd_pd(fr, x_i, _mm256_mul_pd(fi, x_r)));
                }
            }
        }
    }
    for (int k = 0; k < 12; ++k) acc[k] += avx2::Traits::hsum(a[k]);
}

// The vector form of trans_scalar: the exponent, exp and sincos as in the bare loops, then e * cos
// q + e * sin q added to one running vector.
template <class Math>
__attribute__((target("avx2,fma"))) void trans_avx2(const Scratch& s, std::size_t n, double z, double zp,
                                                   const Math& vm, double* acc) {
    const __m256d vz = _mm256_set1_pd(z), vzp = _mm256_set1_pd(zp), sg = _mm256_set1_pd(-0.0);
    __m256d t = _mm256_setzero_pd();
    // The bound is written i + 4 <= n because n - 4 would wrap to a huge unsigned value for n
    // below 4. It covers the same nodes as n / 4 * 4.
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
        const __m256d r = _mm256_fmadd_pd(_mm256_loadu_pd(&s.gm_re[i]), vzp,
                                          _mm256_xor_pd(_mm256_mul_pd(_mm256_loadu_pd(&s.gp_re[i]), vz), sg));
        const __m256d q = _mm256_fmadd_pd(_mm256_loadu_pd(&s.gm_im[i]), vzp,
                                          _mm256_xor_pd(_mm256_mul_pd(_mm256_loadu_pd(&s.gp_im[i]), vz), sg));
        const __m256d e = vm.exp(r);
        __m256d sn, c;
        vm.sincos(q, sn, c);
        t = _mm256_add_pd(t, _mm256_fmadd_pd(e, c, _mm256_mul_pd(e, sn)));
    }
    acc[0] += avx2::Traits::hsum(t);
}

// Multiply-adds on a ready X. It sweeps the full node range twice, for components 0 to 2 and then
// 3 to 5, for the same register reason as the two-pass loop but without blocks. X lies in ordinary
// vectors here, hence the unaligned loads.
__attribute__((target("avx2,fma"))) void madd_avx2(const Scratch& s, std::size_t n, const double* xr,
                                                   const double* xi, double* acc) {
    __m256d a[12];
    for (auto& x : a) x = _mm256_setzero_pd();
    for (std::size_t k0 = 0; k0 < 6; k0 += 3) {
        for (std::size_t i = 0; i + 4 <= n; i += 4) {
            const __m256d x_r = _mm256_loadu_pd(xr + i), x_i = _mm256_loadu_pd(xi + i);
            for (std::size_t k = k0; k < k0 + 3; ++k) {
                const __m256d fr = _mm256_loadu_pd(&s.fac_re[k * n + i]);
                const __m256d fi = _mm256_loadu_pd(&s.fac_im[k * n + i]);
                a[2 * k] = _mm256_add_pd(a[2 * k], _mm256_fmsub_pd(fr, x_r, _mm256_mul_pd(fi, x_i)));
                a[2 * k + 1] = _mm256_add_pd(a[2 * k + 1], _mm256_fmadd_pd(fr, x_i, _mm256_mul_pd(fi, x_r)));
            }
        }
    }
    for (int k = 0; k < 12; ++k) acc[k] += avx2::Traits::hsum(a[k]);
}

// ---------------------------------------------------------------- AVX-512 bare loops
#define KV_T512 __attribute__((target("avx512f,avx512dq,avx2,fma")))

// The eight-lane counterpart of bare_avx2_fused. AVX-512 has thirty-two vector registers, so
// twelve accumulators leave ample room for X and the factors.
template <class Math>
KV_T512 void bare_avx512_fused(const Scratch& s, std::size_t n, double z, double zp, const Math& vm, double* acc) {
    const __m512d vz = _mm512_set1_pd(z), vzp = _mm512_set1_pd(zp), sg = _mm512_set1_pd(-0.0);
    __m512d a[12];
    for (auto& x : a) x = _mm512_setzero_pd();
    // Rounded down to whole vectors of eight: n = 103 gives 96. main must divide by the same
    // count.
    const std::size_t nn = n / 8 * 8;
    for (std::size_t i = 0; i < nn; i += 8) {
        // The xor on 512-bit doubles is an AVX512DQ instruction, which is why KV_T512 names
        // avx512dq besides avx512f.
        const __m512d r = _mm512_fmadd_pd(_mm512_loadu_pd(&s.gm_re[i]), vzp,
                                          _mm512_xor_pd(_mm512_mul_pd(_mm512_loadu_pd(&s.gp_re[i]), vz), sg));
        const __m512d q = _mm512_fmadd_pd(_mm512_loadu_pd(&s.gm_im[i]), vzp,
                                          _mm512_xor_pd(_mm512_mul_pd(_mm512_loadu_pd(&s.gp_im[i]), vz), sg));
        const __m512d e = vm.exp(r);
        __m512d sn, c;
        vm.sincos(q, sn, c);
        const __m512d xr = _mm512_mul_pd(e, c), xi = _mm512_mul_pd(e, sn);
        for (std::size_t k = 0; k < 6; ++k) {
            const __m512d fr = _mm512_loadu_pd(&s.fac_re[k * n + i]), fi = _mm512_loadu_pd(&s.fac_im[k * n + i]);
            a[2 * k] = _mm512_add_pd(a[2 * k], _mm512_fmsub_pd(fr, xr, _mm512_mul_pd(fi, xi)));
            a[2 * k + 1] = _mm512_add_pd(a[2 * k + 1], _mm512_fmadd_pd(fr, xi, _mm512_mul_pd(fi, xr)));
        }
    }
    for (int k = 0; k < 12; ++k) acc[k] += avx512::Traits::hsum(a[k]);
}

// Same split into blocks of 64 as the AVX2 two-pass loop, eight nodes per vector.
template <class Math>
KV_T512 void bare_avx512_twopass(const Scratch& s, std::size_t n, double z, double zp, const Math& vm, double* acc) {
    const __m512d vz = _mm512_set1_pd(z), vzp = _mm512_set1_pd(zp), sg = _mm512_set1_pd(-0.0);
    // Aligned 512-bit loads and stores need 64-byte addresses, twice the alignment of the AVX2
    // buffers.
    alignas(64) double xr[64], xi[64];
    __m512d a[12];
    for (auto& x : a) x = _mm512_setzero_pd();
    const std::size_t nn = n / 64 * 64;
    for (std::size_t b = 0; b < nn; b += 64) {
        for (std::size_t v = 0; v < 64; v += 8) {
            const std::size_t i = b + v;
            const __m512d r = _mm512_fmadd_pd(_mm512_loadu_pd(&s.gm_re[i]), vzp,
                                              _mm512_xor_pd(_mm512_mul_pd(_mm512_loadu_pd(&s.gp_re[i]), vz), sg));
            const __m512d q = _mm512_fmadd_pd(_mm512_loadu_pd(&s.gm_im[i]), vzp,
                                              _mm512_xor_pd(_mm512_mul_pd(_mm512_loadu_pd(&s.gp_im[i]), vz), sg));
            const __m512d e = vm.exp(r);
        __m512d sn, c;
        vm.sincos(q, sn, c);
            _mm512_store_pd(xr + v, _mm512_mul_pd(e, c));
            _mm512_store_pd(xi + v, _mm512_mul_pd(e, sn));
        }
        // All six components are taken in one sweep, unlike the AVX2 form: with thirty-two
        // registers there is no need to halve the accumulators, and X is loaded once per vector.
        for (std::size_t v = 0; v < 64; v += 8) {
            const __m512d x_r = _mm512_load_pd(xr + v), x_i = _mm512_load_pd(xi + v);
            for (std::size_t k = 0; k < 6; ++k) {
                const __m512d fr = _mm512_loadu_pd(&s.fac_re[k * n + b + v]);
                const __m512d fi = _mm512_loadu_pd(&s.fac_im[k * n + b + v]);
                a[2 * k] = _mm512_add_pd(a[2 * k], _mm512_fmsub_pd(fr, x_r, _mm512_mul_pd(fi, x_i)));
                a[2 * k + 1] = _mm512_add_pd(a[2 * k + 1], _mm512_fmadd_pd(fr, x_i, _mm512_mul_pd(fi, x_r)));
            }
        }
    }
    for (int k = 0; k < 12; ++k) acc[k] += avx512::Traits::hsum(a[k]);
}

// The eight-lane form of trans_avx2, with the same single sum that keeps both sine and cosine in
// use.
template <class Math>
KV_T512 void trans_avx512(const Scratch& s, std::size_t n, double z, double zp, const Math& vm, double* acc) {
    const __m512d vz = _mm512_set1_pd(z), vzp = _mm512_set1_pd(zp), sg = _mm512_set1_pd(-0.0);
    __m512d t = _mm512_setzero_pd();
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const __m512d r = _mm512_fmadd_pd(_mm512_loadu_pd(&s.gm_re[i]), vzp,
                                          _mm512_xor_pd(_mm512_mul_pd(_mm512_loadu_pd(&s.gp_re[i]), vz), sg));
        const __m512d q = _mm512_fmadd_pd(_mm512_loadu_pd(&s.gm_im[i]), vzp,
                                          _mm512_xor_pd(_mm512_mul_pd(_mm512_loadu_pd(&s.gp_im[i]), vz), sg));
        const __m512d e = vm.exp(r);
        __m512d sn, c;
        vm.sincos(q, sn, c);
        t = _mm512_add_pd(t, _mm512_fmadd_pd(e, c, _mm512_mul_pd(e, sn)));
    }
    acc[0] += avx512::Traits::hsum(t);
}

// One sweep over the nodes with all six components per step, where madd_avx2 needs two sweeps. As
// there, X comes from ordinary vectors and nodes past the last whole vector are skipped.
KV_T512 void madd_avx512(const Scratch& s, std::size_t n, const double* xr, const double* xi, double* acc) {
    __m512d a[12];
    for (auto& x : a) x = _mm512_setzero_pd();
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const __m512d x_r = _mm512_loadu_pd(xr + i), x_i = _mm512_loadu_pd(xi + i);
        for (std::size_t k = 0; k < 6; ++k) {
            const __m512d fr = _mm512_loadu_pd(&s.fac_re[k * n + i]);
            const __m512d fi = _mm512_loadu_pd(&s.fac_im[k * n + i]);
            a[2 * k] = _mm512_add_pd(a[2 * k], _mm512_fmsub_pd(fr, x_r, _mm512_mul_pd(fi, x_i)));
            a[2 * k + 1] = _mm512_add_pd(a[2 * k + 1], _mm512_fmadd_pd(fr, x_i, _mm512_mul_pd(fi, x_r)));
        }
    }
    for (int k = 0; k < 12; ++k) acc[k] += avx512::Traits::hsum(a[k]);
}
#endif

// Median of REPS timed passes of body() over all members, in ns per member-node
// (per node actually processed: `nodes` of them per member).
template <class Body>
double median_ns(int reps, const Members& mem, std::size_t nodes, const Body& body) {
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        // A pass calls body once per member inside one pair of clock readings, so the clock's own
        // cost and resolution are spread over the whole list. Body is a template parameter, so the
        // call can be inlined.
        for (std::size_t m = 0; m < mem.z.size(); ++m) body(mem.z[m], mem.zp[m]);
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Seconds to nanoseconds, divided by member-nodes: 2 ms for 100 members of 1000 nodes is
        // 2e6 / 1e5 = 20 ns.
        t.push_back(sec * 1e9 / (static_cast<double>(mem.z.size()) * static_cast<double>(nodes)));
    }
    std::sort(t.begin(), t.end());
    // With 7 passes this is index 3, the middle one; with an even count such as 6 it is also index
    // 3, the upper of the two middle values.
    return t[t.size() / 2];
}

// Sizes v to exactly n doubles and fills it from the current file position. A short read returns
// false, which the caller treats as a bad file.
bool read_all(std::FILE* f, std::vector<double>& v, std::size_t n) {
    v.resize(n);
    return std::fread(v.data(), sizeof(double), n, f) == n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DATA [REPS]\n", argv[0]);
        return 2;
    }
    // Seven passes by default, an odd number, so the median is a time that was really measured as
    // the middle one.
    const int reps = argc > 2 ? std::atoi(argv[2]) : 7;
    std::FILE* f = std::fopen(argv[1], "rb");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    std::int64_t hdr[2];
    Scratch s;
    Members mem;
    // Both counts must be positive before the casts below: a negative int64 would turn into an
    // enormous size_t. The check also guarantees the first member that is read further down.
    bool ok = std::fread(hdr, sizeof hdr, 1, f) == 1 && hdr[0] > 0 && hdr[1] > 0;
    const std::size_t n = ok ? static_cast<std::size_t>(hdr[0]) : 0;
    const std::size_t m = ok ? static_cast<std::size_t>(hdr[1]) : 0;
    // The order of these calls is the file format. The && chain stops at the first short read, and
    // does not read at all after a bad header, when n and m are 0.
    ok = ok && read_all(f, s.gp_re, n) && read_all(f, s.gp_im, n) && read_all(f, s.gm_re, n) &&
         read_all(f, s.gm_im, n) && read_all(f, s.fac_re, 6 * n) && read_all(f, s.fac_im, 6 * n) &&
         read_all(f, mem.z, m) && read_all(f, mem.zp, m);
    // Closed before ok is tested, so the good and the bad path both release the file.
    std::fclose(f);
    if (!ok) {
        std::fprintf(stderr, "%s: bad data file\n", argv[1]);
        return 2;
    }

    // vm serves two purposes: it decides which variants can run here, and it holds the vector math
    // function pointers that the mvec back ends take.
    const kv899::CpuFeatures& vm = kv899::cpu_features();
    // Shared by the bare, trans and madd loops of every instruction set. They add to it and
    // nothing resets it; its total goes into the checksum at the end.
    double acc[12] = {};
    std::complex<double> out[6];
    // X of the first member, for the multiply-add-only loops.
    std::vector<double> xr(n), xi(n);
    // Uses the exponent of bare_scalar with member 0. The madd loops reuse this one X for every
    // member, so their z and zp arguments are ignored.
    for (std::size_t i = 0; i < n; ++i) {
        const double r = std::fma(s.gm_re[i], mem.zp[0], -(s.gp_re[i] * mem.z[0]));
        const double q = std::fma(s.gm_im[i], mem.zp[0], -(s.gp_im[i] * mem.z[0]));
        xr[i] = std::exp(r) * std::cos(q);
        xi[i] = std::exp(r) * std::sin(q);
    }

    for (const kv899::MemberVariant& loop : kv899::KV_MEMBER_VARIANTS) {
        // Running a loop whose instructions the processor lacks would end in an illegal
        // instruction, so such variants are skipped and print no line.
        if (!loop.available(vm)) continue;
        const std::string isa = loop.name;
        const double member = median_ns(reps, mem, n, [&](double z, double zp) {
            // The production loop writes its six values to out; reading one back into the sink
            // after each member makes the result used.
            loop(s, n, z, zp, out);
            g_sink += out[5].real();
        });
        // Groups of KV_MEMBER_GROUP members, as the columns driver runs them.
        double group = 0.0;
        {
            constexpr std::size_t G = kv899::KV_MEMBER_GROUP;
            std::vector<std::complex<double>> rows(6 * G);
            std::vector<double> t;
            // Timed by hand because median_ns passes one member at a time. The divisor m * n is
            // the same as for member, so the two figures compare directly.
            for (int r = 0; r < reps; ++r) {
                const auto t0 = std::chrono::steady_clock::now();
                for (std::size_t j = 0; j < m; j += G) {
                    // The last group may be short: with groups of 4, ten members would run as 4, 4
                    // and 2. rows is sized for a full group and is large enough for a short one.
                    const std::size_t g = std::min(G, m - j);
                    loop.group(s, n, &mem.z[j], &mem.zp[j], g, rows.data());
                    g_sink += rows[5].real();
                }
                const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                t.push_back(sec * 1e9 / (static_cast<double>(m) * static_cast<double>(n)));
            }
            std::sort(t.begin(), t.end());
            group = t[t.size() / 2];
        }
        // A variant whose name matches none of the branches below keeps these zeros, which are
        // printed as they are.
        double bare = 0.0, trans = 0.0, madd = 0.0;
        if (isa == "scalar") {
            bare = median_ns(reps, mem, n, [&](double z, double zp) { bare_scalar(s, n, z, zp, acc); });
            trans = median_ns(reps, mem, n, [&](double z, double zp) { trans_scalar(s, n, z, zp, acc); });
            // The lambda ignores z and zp but still runs once per member, so the division by
            // members times nodes stays right.
            madd = median_ns(reps, mem, n, [&](double, double) { madd_scalar(s, n, xr.data(), xi.data(), acc); });
        }
#if KV_MEMBER_HAVE_X86
        if (isa == "avx2" || isa == "avx2_own") {
            const avx2::MvecMath mvec{vm.exp4, vm.sin4, vm.cos4};
            // A generic lambda, so the same timings are compiled once per math type: the function
            // pointers in mvec for avx2, OwnMath for avx2_own. This way bare uses the vector math
            // that goes with the production variant.
            const auto bare_loops = [&](const auto& math) {
            // Divisors that match what the loops process: n = 103 gives n4 = 100 and n64 = 64. The
            // loops themselves get the full n, since it is also the stride of the factor arrays.
            const std::size_t n4 = n / 4 * 4, n64 = n / 64 * 64;
            const double fused =
                median_ns(reps, mem, n4, [&](double z, double zp) { bare_avx2_fused(s, n, z, zp, math, acc); });
            const double twopass =
                median_ns(reps, mem, n64, [&](double z, double zp) { bare_avx2_twopass(s, n, z, zp, math, acc); });
            // Which form wins depends on the machine and on the math back end, so both are timed
            // and the faster one counts as the bare loop.
            bare = std::min(fused, twopass);
            trans = median_ns(reps, mem, n4, [&](double z, double zp) { trans_avx2(s, n, z, zp, math, acc); });
            madd = median_ns(reps, mem, n4, [&](double, double) { madd_avx2(s, n, xr.data(), xi.data(), acc); });
            };
            if (isa == "avx2") bare_loops(mvec);
            else bare_loops(avx2::OwnMath{});
        }
        // The same procedure with eight lanes: n8 replaces n4 as divisor, and the mvec back end
        // takes the eight-lane functions.
        if (isa == "avx512" || isa == "avx512_own") {
            const avx512::MvecMath mvec{vm.exp8, vm.sin8, vm.cos8};
            const auto bare_loops = [&](const auto& math) {
            const std::size_t n8 = n / 8 * 8, n64 = n / 64 * 64;
            const double fused =
                median_ns(reps, mem, n8, [&](double z, double zp) { bare_avx512_fused(s, n, z, zp, math, acc); });
            const double twopass =
                median_ns(reps, mem, n64, [&](double z, double zp) { bare_avx512_twopass(s, n, z, zp, math, acc); });
            bare = std::min(fused, twopass);
            trans = median_ns(reps, mem, n8, [&](double z, double zp) { trans_avx512(s, n, z, zp, math, acc); });
            madd = median_ns(reps, mem, n8, [&](double, double) { madd_avx512(s, n, xr.data(), xi.data(), acc); });
            };
            if (isa == "avx512") bare_loops(mvec);
            else bare_loops(avx512::OwnMath{});
        }
#endif
        std::printf("{\"isa\": \"%s\", \"member\": %.6g, \"group\": %.6g, \"bare\": %.6g, \"trans\": %.6g, "
                    "\"madd\": %.6g}\n",
                    loop.name, member, group, bare, trans, madd);
    }
    // Folding acc into the sink and printing it makes the sums observable output. The checksum
    // goes to stderr so that stdout carries nothing but the JSON lines.
    for (double a : acc) g_sink += a;
    std::fprintf(stderr, "checksum %g\n", g_sink);
    return 0;
}
