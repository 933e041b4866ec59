// Standalone test of the member loop's own vector math and of every member-loop
// variant usable on this machine against the scalar loop. No Python, no xsf: it builds
// with any C++17 compiler for any target, e.g. under qemu for aarch64
// (tools/cross_aarch64.sh).
//
//   test_member_loop [ARGS_PER_RANGE]     (default 200000; 10^7 for the full sweep)
//
// 1. The own exp, sin and cos against the C library's, ulp distance per range of
//    arguments the member loop meets (exp: real exponents down to the skip line and
//    beyond; sin/cos: phases up to the largest a rule produces, near multiples of pi/2,
//    and beyond the exact reduction, where the C library's values must come back).
// 2. Each variant's member rows against the scalar loop on random rules, the block
//    skip on hand-placed exponents, and each member of a group the same bits as alone.
// Prints a table; exits 1 if any bound is broken.
#include <cinttypes>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "columns/member/column_member.hpp"

namespace {

using kv899::MemberVariant;
using kv899::Scratch;
using cplx = std::complex<double>;

int g_failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        ++g_failures;
        std::printf("FAIL: %s\n", what);
    }
}

// Distance in units in the last place between two doubles (0 for equal or both NaN).
double ulp_distance(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0.0 : INFINITY;
    if (a == b) return 0.0;
    auto ordered = [](double x) {
        std::int64_t i;
        std::memcpy(&i, &x, sizeof i);
        return i < 0 ? std::numeric_limits<std::int64_t>::min() - i : i;
    };
    const std::int64_t ia = ordered(a), ib = ordered(b);
    const std::uint64_t d = ia > ib ? static_cast<std::uint64_t>(ia) - static_cast<std::uint64_t>(ib)
                                    : static_cast<std::uint64_t>(ib) - static_cast<std::uint64_t>(ia);
    return static_cast<double>(d);
}

// ---------------------------------------------------------------- own math, lane by lane

// The own math variants usable here.
std::vector<const MemberVariant*> own_variants() {
    std::vector<const MemberVariant*> v;
    for (const MemberVariant& mv : kv899::KV_MEMBER_VARIANTS)
        if (mv.own_math != nullptr && mv.available(kv899::cpu_features())) v.push_back(&mv);
    return v;
}

struct Range {
    const char* name;
    bool is_exp;
    double lo, hi;   // uniform arguments
    bool near_pio2;  // instead: k*pi/2 + tiny offsets, k up to hi
};

// Worst ulp distances of exp (or sin and cos) from the C library over n arguments.
void sweep(const MemberVariant& ev, const Range& r, std::size_t n, double bound) {
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> u(r.lo, r.hi);
    std::vector<double> x(n), e(n), s(n), c(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (r.near_pio2) {
            const double k = std::floor(std::uniform_real_distribution<double>(0.0, r.hi)(rng));
            x[i] = std::nextafter(k * 1.5707963267948966, (i & 1) ? INFINITY : -INFINITY);
            for (std::size_t step = i % 5; step > 0; --step) x[i] = std::nextafter(x[i], INFINITY);
        } else {
            x[i] = u(rng);
        }
    }
    ev.own_math(x.data(), n, e.data(), s.data(), c.data());
    double worst_a = 0.0, worst_b = 0.0, at_a = 0.0, at_b = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double da = r.is_exp ? ulp_distance(e[i], std::exp(x[i])) : ulp_distance(s[i], std::sin(x[i]));
        const double db = r.is_exp ? 0.0 : ulp_distance(c[i], std::cos(x[i]));
        if (da > worst_a) worst_a = da, at_a = x[i];
        if (db > worst_b) worst_b = db, at_b = x[i];
    }
    if (r.is_exp)
        std::printf("| %-10s | exp %-34s | %9zu | %4.0f ulp (at %.17g) |\n", ev.name, r.name, n, worst_a, at_a);
    else
        std::printf("| %-10s | sin, cos %-29s | %9zu | %4.0f, %.0f ulp (at %.17g, %.17g) |\n", ev.name, r.name, n,
                    worst_a, worst_b, at_a, at_b);
    char what[160];
    std::snprintf(what, sizeof what, "%s %s %s within %.0f ulp", ev.name, r.is_exp ? "exp" : "sin/cos", r.name,
                  bound);
    check(worst_a <= bound && worst_b <= bound, what);
}

void special_values(const MemberVariant& ev) {
    const double inf = INFINITY, nan = NAN;
    const double x[] = {0.0, -0.0, -745.2, -745.1, -708.5, 709.7, 709.8, 710.5, 1e308, -1e308, inf, -inf, nan,
                        3e8, -3e8, 1e300, 1e-310, 0.5};
    const std::size_t n = sizeof x / sizeof x[0];
    double e[n], s[n], c[n];
    ev.own_math(x, n, e, s, c);
    for (std::size_t i = 0; i < n; ++i) {
        const bool ok = ulp_distance(e[i], std::exp(x[i])) <= 4 && ulp_distance(s[i], std::sin(x[i])) <= 4 &&
                        ulp_distance(c[i], std::cos(x[i])) <= 4;
        char what[120];
        std::snprintf(what, sizeof what, "%s special value %.17g", ev.name, x[i]);
        check(ok, what);
    }
}

// ---------------------------------------------------------------- member loop

Scratch random_scratch(std::size_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> re(0.0, 40.0), im(-40.0, 40.0), f(-1.0, 1.0);
    Scratch s;
    for (std::size_t i = 0; i < n; ++i) {
        s.gp_re.push_back(re(rng));
        s.gp_im.push_back(im(rng));
        s.gm_re.push_back(re(rng));
        s.gm_im.push_back(im(rng));
    }
    for (std::size_t i = 0; i < 6 * n; ++i) {
        s.fac_re.push_back(f(rng));
        s.fac_im.push_back(f(rng));
    }
    return s;
}

// sum_i |F_c,i| |X_i| over all c: the size the rounding of the sums scales with.
double sum_scale(const Scratch& s, std::size_t n, double z, double zp) {
    double t = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = std::exp(std::fma(s.gm_re[i], zp, -(s.gp_re[i] * z)));
        for (std::size_t c = 0; c < 6; ++c) t += std::hypot(s.fac_re[c * n + i], s.fac_im[c * n + i]) * x;
    }
    return t;
}

bool same_bits(const cplx* a, const cplx* b, std::size_t k) { return std::memcmp(a, b, k * sizeof(cplx)) == 0; }

void member_loop(const MemberVariant& loop) {
    const char* const name = loop.name;
    std::mt19937_64 rng(7);
    const double heights[][2] = {{0.0, 0.0}, {0.3, -0.2}, {2.0, -30.0}, {0.0, -0.01}, {1.0, -1.0}};
    double worst = 0.0;
    for (std::size_t n : {0, 1, 2, 7, 63, 64, 65, 130, 300}) {
        const Scratch s = random_scratch(n, rng);
        for (const auto& h : heights) {
            cplx want[6], got[6];
            kv899::column_member(s, n, h[0], h[1], want);
            loop(s, n, h[0], h[1], got);
            const double scale = sum_scale(s, n, h[0], h[1]);
            for (int c = 0; c < 6; ++c) {
                const double d = std::abs(got[c] - want[c]);
                if (scale > 0) worst = std::fmax(worst, d / scale);
                else check(d == 0.0, "zero rows");
            }
        }
        // A group: each member's bits as alone.
        const double z[4] = {0.0, 0.3, 2.0, 0.6}, zp[4] = {-0.05, -0.2, -30.0, -0.05};
        cplx rows[24], alone[6];
        loop.group(s, n, z, zp, 4, rows);
        for (int j = 0; j < 4; ++j) {
            loop(s, n, z[j], zp[j], alone);
            check(same_bits(rows + 6 * j, alone, 6), "group member bits as alone");
        }
    }
    // Skip line: with z = 1, zp = 0 the real exponent is -Re g_p exactly; infinite
    // factors show which blocks were evaluated (inf * 0 = NaN).
    for (std::size_t n : {64, 65, 130}) {
        for (double e0 : {-746.0, std::nextafter(-746.0, -INFINITY), static_cast<double>(NAN)}) {
            Scratch s;
            s.gp_re.assign(n, -e0);
            s.gp_im.assign(n, 0.0);
            s.gm_re.assign(n, 0.5);
            s.gm_im.assign(n, 0.5);
            s.fac_re.assign(6 * n, INFINITY);
            s.fac_im.assign(6 * n, 0.0);
            cplx want[6], got[6];
            kv899::column_member(s, n, 1.0, 0.0, want);
            loop(s, n, 1.0, 0.0, got);
            const bool evaluated = e0 == -746.0;
            check(evaluated ? std::isnan(got[0].real()) : same_bits(got, want, 6), "skip line");
            check(std::isnan(got[0].real()) == std::isnan(want[0].real()), "skip as the scalar loop");
        }
    }
    // Rows differ from the scalar loop by a few ulp of sum |F||X| (exp, sin, cos within
    // 4 ulp, sums in another order).
    std::printf("| %-10s | member rows vs scalar loop %-12s | %9d | %.2e of sum |F||X| |\n", name, "", 9 * 5, worst);
    check(worst <= 1e-14, "member rows within 1e-14 of sum |F||X|");
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::strtod(argv[1], nullptr)) : 200000;
    const double pio2_max = kv899::isa_lanes2::OwnMath::KV_OWN_TRIG_MAX / 1.5707963267948966;
    const Range ranges[] = {
        {"[-746, 710]", true, -746.0, 710.0, false},
        {"[-1, 1]", true, -1.0, 1.0, false},
        {"[-50, 0]", true, -50.0, 0.0, false},
        {"subnormal [-745.2, -708.4]", true, -745.2, -708.4, false},
        {"[-10, 10]", false, -10.0, 10.0, false},
        {"[-1e4, 1e4]", false, -1e4, 1e4, false},
        {"[-1e6, 1e6]", false, -1e6, 1e6, false},
        {"[-2^28, 2^28]", false, -268435456.0, 268435456.0, false},
        {"near k*pi/2, k < 2^28/(pi/2)", false, 0.0, pio2_max, true},
        {"near k*pi/2, k < 100", false, 0.0, 100.0, true},
        {"[2^28, 1e12] (C library)", false, 268435456.0, 1e12, false},
    };
    std::printf("| variant    | function, arguments                          | arguments | worst |\n");
    std::printf("|---|---|---|---|\n");
    for (const MemberVariant* ev : own_variants()) {
        for (const Range& r : ranges) sweep(*ev, r, n, 4.0);
        special_values(*ev);
    }
    for (const MemberVariant& v : kv899::KV_MEMBER_VARIANTS)
        if (std::strcmp(v.name, "scalar") != 0 && v.available(kv899::cpu_features())) member_loop(v);
    const bool vector = std::strcmp(kv899::best_member_variant().name, "scalar") != 0;
    std::printf("loop picked here: %s; %s\n", vector ? "vector" : "scalar", g_failures ? "FAILED" : "all passed");
    return g_failures ? 1 : 0;
}
