// Contract operations of `Dravik`: products, commutators, normal order, the similarity transform,
// the single-generator rotation, reference values, the gradient and the angle search.
//
// Every operation is written against the array routines of the class: each one is looked up on
// the instance (or the class) at the moment it is used, so a subclass that hands out another
// array module (NumPy on a machine without a device) or replaces a routine is honoured.  The
// operations themselves only sequence those routines and combine their arrays with the array
// module's whole-array operations; scalars (angles, trigonometric weights, energy sums) are host
// doubles.
//
// The rotation by one generator A.  When A is a cubic involution (A A A = -A, checked once per
// call on its Majorana arrays: every single or double excitation tau - tau^dagger is one), its
// eigenvalues are 0 and +-i, and the rotation has an exact closed form in two frequency parts of
// X = [H, A] (frequency_parts below):
//     e^{-tA} H e^{tA} = H + sin t X1 + (1 - cos t) [X1, A] + sin 2t / 2 X2 + sin^2 t / 2 [X2, A],
//     X2 = A X A,  X1 = X - X2,
// formed once for all monomials of H that share a Majorana with A.  The angle search uses the
// same pieces: the reference energy along the rotation is a trigonometric polynomial whose five
// coefficients are reference values of H, X1, X2, [X1, A] and [X2, A].  Any other generator is
// rotated by the host backends' sub-stepped series on the Majorana arrays (with as many pieces as
// its norm needs for every piece's series to converge), and its angle found by the host backends'
// own line search.  With a body cap the rotation is the host backends' capped series over this
// backend's commutator, the cap applied to every nested commutator and to the result, as on the
// CPU backend.  The per-monomial classification and tagged commutator (_alpha_per_monomial,
// _commutator_tagged) remain members for callers that want the classes.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include "backends/dravik_common.hpp"
#include "backends/dravik_parts.hpp"
#include "backends/contract.hpp"
#include "backends/corvath_native.hpp"
#include "backends/host_series.hpp"
#include "pyglue/progress.hpp"
#include "backends/line_search.hpp"
#include "pyglue/pyops.hpp"
#include "support/interrupt.hpp"

namespace dravik {

namespace {

using pyglue::arg;
using pyglue::Args;
using pyglue::kwonly;

constexpr double kQuarticKeep = 1e-14;    // leading quartic coefficients at or below are removed
constexpr double kRealRoot = 1e-10;       // a root with a smaller imaginary part is real
constexpr double kEnergyTie = 1e-7;       // energies this close to the lowest count as equal
constexpr double kPi = std::numbers::pi;  // math.pi
constexpr unsigned long long kEvenBits = 0x5555555555555555ULL;

using pyglue::ops::item;
using pyglue::ops::mul;
using pyglue::ops::neg;
using pyglue::ops::py_int;
using pyglue::ops::set_item;
using velnor::contract::rotation_overflows;

py::object slice(Py_ssize_t start, Py_ssize_t stop) {
    py::object a = start == PY_SSIZE_T_MIN ? py::none() : py_int(start);
    py::object b = stop == PY_SSIZE_T_MAX ? py::none() : py_int(stop);
    return pyglue::steal(PySlice_New(a.ptr(), b.ptr(), nullptr));
}
constexpr Py_ssize_t kOpen = PY_SSIZE_T_MAX;
constexpr Py_ssize_t kOpenStart = PY_SSIZE_T_MIN;

py::object concat(py::handle xp, std::initializer_list<py::handle> parts) {
    py::list l;
    for (auto p : parts) l.append(p);
    return call(xp, "concatenate", l);
}
py::object concat(py::handle xp, const py::list& parts) { return call(xp, "concatenate", parts); }

// complex(sum(vals)) with the host array module's sum.
Py_complex host_sum(py::handle vals) {
    py::object s = call(numpy(), "sum", vals);
    return pyglue::to_complex(s.ptr());
}

// set(occupied)
py::object occupied_set(PyObject* occupied) { return pyglue::steal(PySet_New(occupied)); }

// ---------------------------------------------------------------------------------------------
// Tagged Majorana sums: (tag, lo, hi, coeff) with one tag per monomial of H that an entry descends
// from.

struct Tagged {
    py::object t, lo, hi, c;
    py::tuple tuple() const { return py::make_tuple(t, lo, hi, c); }
};

// The pairwise product of (la, ha, ca) and (lb, hb, cb), left operand outer, with the tags of the
// operand that `tag_from` names ("a": the left one, each tag repeated once per right monomial;
// otherwise the right one, the whole tag array laid down once per left monomial).
Tagged prod_tagged(py::handle cls, py::handle xp, const Maj& a, py::handle ta, const Maj& b, bool tag_from_a) {
    Maj p = Maj::unpack(call(cls, "_maj_product", xp, a.lo, a.hi, a.c, b.lo, b.hi, b.c));
    Py_ssize_t na = length(a.lo), nb = length(b.lo);
    py::object t = tag_from_a ? call(xp, "repeat", ta, nb) : call(xp, "tile", ta, na);
    return Tagged{t, p.lo, p.hi, p.c};
}

// Merge the entries that share tag and mask: sorted by tag, then hi, then lo (as unsigned words),
// each run summed, runs of magnitude at most `tol` dropped.  Empty input comes back as it is.
Tagged seg_merge_tagged(py::handle cls, py::handle xp, const Tagged& in, double tol) {
    Py_ssize_t n = length(in.lo);
    if (n == 0) return in;
    py::object key = call(xp, "stack", py::make_tuple(in.lo, in.hi, call(in.t, "astype", dtype(xp, "uint64"))));
    py::object order = call(xp, "lexsort", key);
    py::object t = item(in.t, order), l = item(in.lo, order), h = item(in.hi, order), c = item(in.c, order);
    py::dict kw;
    kw["dtype"] = dtype(xp, "bool_");
    py::object b = pyglue::attr(xp, "empty")(n, **kw);
    set_item(b, py_int(0), py::bool_(true));
    py::object tail = slice(1, kOpen), head = slice(kOpenStart, -1);
    py::object differs = compare(item(l, tail), item(l, head), Py_NE) | compare(item(h, tail), item(h, head), Py_NE) |
                         compare(item(t, tail), item(t, head), Py_NE);
    set_item(b, tail, differs);
    py::object oc = call(cls, "_seg_sum_vals", xp, c, b);
    py::object keep = compare(call(xp, "abs", oc), py::float_(tol), Py_GT);
    return Tagged{item(item(t, b), keep), item(item(l, b), keep), item(item(h, b), keep), item(oc, keep)};
}

// Sum of |c| per tag, for tags 0 .. ntags - 1 (0 where a tag has no entry).
py::object seg_l1(py::handle xp, py::handle t, py::handle c, Py_ssize_t ntags) {
    py::dict kw;
    kw["dtype"] = dtype(xp, "float64");
    if (length(c) == 0) return pyglue::attr(xp, "zeros")(ntags, **kw);
    py::dict bk;
    bk["weights"] = call(xp, "abs", c);
    bk["minlength"] = ntags;
    py::object counts = pyglue::attr(xp, "bincount")(call(t, "astype", dtype(xp, "int64")), **bk);
    return item(counts, slice(kOpenStart, ntags));
}

// [h, A] per tag: h.A first, then -(A.h), merged per (tag, mask).
Tagged commutator_tagged(py::handle cls, py::handle xp, const Maj& h, py::handle th, const Maj& A) {
    Tagged p1 = prod_tagged(cls, xp, h, th, A, true);
    Tagged p2 = prod_tagged(cls, xp, A, th, h, false);
    Tagged joined{concat(xp, {p1.t, p2.t}), concat(xp, {p1.lo, p2.lo}), concat(xp, {p1.hi, p2.hi}),
                  concat(xp, {p1.c, neg(p2.c)})};
    return seg_merge_tagged(cls, xp, joined, kMergeTol);
}

// The tagged merge handed out by the classification, over the class and array module of that
// call: seg_merge_tagged(t, l, h, c, tol=1e-12).
py::object seg_merge_tagged_function(py::handle cls, py::handle xp) {
    return pyglue::closure(
        kModule, "Dravik._alpha_per_monomial.<locals>.seg_merge_tagged",
        {arg("t"), arg("l"), arg("h"), arg("c"), arg("tol", py::float_(kMergeTol))}, py::make_tuple(cls, xp),
        [](py::handle cells, Args a) {
            py::tuple cl = py::reinterpret_borrow<py::tuple>(cells);
            Tagged in{pyglue::borrow(a[0]), pyglue::borrow(a[1]), pyglue::borrow(a[2]), pyglue::borrow(a[3])};
            double tol = pyglue::float_arg(a[4], "tol");
            return seg_merge_tagged(cl[0], cl[1], in, tol).tuple().cast<py::object>();
        });
}

double module_tol() {
    py::object v = pyglue::module_attr("_TOL");
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) pyglue::throw_current();
    return d;
}

// Classification of every row of H against A: the merged tagged first commutators and one
// frequency (1 or 4) per row.
py::object alpha_per_monomial(py::handle cls, py::handle xp, const Maj& H, const Maj& A) {
    Py_ssize_t k = length(H.lo);
    py::dict ik;
    ik["dtype"] = dtype(xp, "int64");
    py::object tags = pyglue::attr(xp, "arange")(k, **ik);

    Tagged p1 = prod_tagged(cls, xp, H, tags, A, true);
    Tagged p2 = prod_tagged(cls, xp, A, tags, H, false);
    Tagged cm = seg_merge_tagged(cls, xp,
                                 Tagged{concat(xp, {p1.t, p2.t}), concat(xp, {p1.lo, p2.lo}),
                                        concat(xp, {p1.hi, p2.hi}), concat(xp, {p1.c, neg(p2.c)})},
                                 kMergeTol);
    Maj cm_maj{cm.lo, cm.hi, cm.c};
    Tagged sA = seg_merge_tagged(cls, xp, prod_tagged(cls, xp, A, cm.t, cm_maj, false), kMergeTol);
    Tagged S = seg_merge_tagged(cls, xp, prod_tagged(cls, xp, Maj{sA.lo, sA.hi, sA.c}, sA.t, A, true), kMergeTol);
    py::object l1S = seg_l1(xp, S.t, S.c, k);
    Tagged d = seg_merge_tagged(cls, xp,
                                Tagged{concat(xp, {S.t, cm.t}), concat(xp, {S.lo, cm.lo}), concat(xp, {S.hi, cm.hi}),
                                       concat(xp, {S.c, neg(cm.c)})},
                                kMergeTol);
    py::object l1d = seg_l1(xp, d.t, d.c, k);

    py::object tol = py::float_(module_tol());
    py::object one = py_int(1), four = py_int(4);
    py::object where = pyglue::attr(xp, "where");
    py::object alpha =
        where(compare(l1S, tol, Py_LE), one,
              where(compare(l1d, tol, Py_LE), four, where(compare(l1S, l1d, Py_LE), one, four)));
    return py::make_tuple(cm.t, cm.lo, cm.hi, cm.c, alpha, seg_merge_tagged_function(cls, xp));
}

// ---------------------------------------------------------------------------------------------
// Steps on Majorana sums, through the members of the class

// a b, merged.
Maj product(py::handle self, py::handle xp, const Maj& a, const Maj& b) {
    Maj p = Maj::unpack(call(self, "_maj_product", xp, a.lo, a.hi, a.c, b.lo, b.hi, b.c));
    return Maj::unpack(call(self, "_merge", xp, p.lo, p.hi, p.c));
}

// [a, b]
Maj commutator_of(py::handle self, py::handle xp, const Maj& a, const Maj& b) {
    return Maj::unpack(call(self, "_commutator_maj", xp, a.lo, a.hi, a.c, b.lo, b.hi, b.c));
}

// Re of the reference value of a Majorana sum.
double reference_value(py::handle self, py::handle xp, const Maj& m, py::handle occ) {
    return host_sum(call(self, "_hf_value_per_monomial", xp, m.lo, m.hi, m.c, occ)).real;
}

// ---------------------------------------------------------------------------------------------
// Products, commutator, normal order

py::object multiply(PyObject* self_, PyObject* a, PyObject* b) {
    py::handle self(self_);
    py::object xp = call(self, "_xp");
    py::object n_orb = call(self, "_n_orb_of", py::handle(a), py::handle(b));
    Maj A = Maj::unpack(call(self, "_to_maj", xp, py::handle(a)));
    Maj B = Maj::unpack(call(self, "_to_maj", xp, py::handle(b)));
    Maj p = product(self, xp, A, B);
    return call(self, "_from_maj", xp, p.lo, p.hi, p.c, n_orb);
}

py::object commutator(PyObject* self_, PyObject* a, PyObject* b) {
    py::handle self(self_);
    py::object xp = call(self, "_xp");
    py::object n_orb = call(self, "_n_orb_of", py::handle(a), py::handle(b));
    Maj A = Maj::unpack(call(self, "_to_maj", xp, py::handle(a)));
    Maj B = Maj::unpack(call(self, "_to_maj", xp, py::handle(b)));
    Maj p = commutator_of(self, xp, A, B);
    return call(self, "_from_maj", xp, p.lo, p.hi, p.c, n_orb);
}

py::object normal_order(PyObject* self_, PyObject* a) {
    py::handle self(self_);
    py::object xp = call(self, "_xp");
    py::object n_orb = call(self, "_n_orb_of", py::handle(a));
    Maj A = Maj::unpack(call(self, "_to_maj", xp, py::handle(a)));
    return call(self, "_from_maj", xp, A.lo, A.hi, A.c, n_orb);
}

// ---------------------------------------------------------------------------------------------
// Similarity transform

// target[t] = target.get(t, 0.0) + fac * c for every (t, c) of op, in order.
void add_scaled(py::handle target, py::handle op, double fac) {
    if (PyDict_CheckExact(target.ptr())) return velnor::host::add_scaled(target, op, fac);
    py::object w = py::float_(fac), zero = py::float_(0.0);
    for (auto& [t, c] : pyglue::items(op)) {
        py::object prev = call(target, "get", t, zero);
        set_item(target, t, pyglue::steal(PyNumber_Add(prev.ptr(), mul(w, c).ptr())));
    }
}

py::object similarity_transform(PyObject* self_, PyObject* h, PyObject* generator, PyObject* n_comm_arg,
                                PyObject* max_body_arg) {
    py::handle self(self_);
    const long long n_comm = velnor::contract::count_arg(n_comm_arg, "n_comm");
    py::object max_body = velnor::contract::body_cap_arg(max_body_arg);
    py::object xp = call(self, "_xp");
    py::object n_orb = call(self, "_n_orb_of", py::handle(h), py::handle(generator));
    pyglue::SeriesProgress told("similarity transform", velnor::contract::series_orders(n_comm));

    if (max_body.is_none()) {
        Maj G = Maj::unpack(call(self, "_to_maj", xp, py::handle(generator)));
        Maj cur = Maj::unpack(call(self, "_to_maj", xp, py::handle(h)));
        Maj acc = cur;
        for (long long n = 1; n <= velnor::contract::series_orders(n_comm); ++n) {
            cur = commutator_of(self, xp, cur, G);
            told.order(n, length(cur.lo));
            if (length(cur.lo) == 0) break;
            if (!pyglue::truth(call(call(xp, "isfinite", cur.c), "all")))
                velnor::contract::series_overflows("similarity_transform", n, n_comm);
            py::object fac = py::float_(velnor::contract::inverse_factorial(n));
            acc = Maj::unpack(call(self, "_merge", xp, concat(xp, {acc.lo, cur.lo}), concat(xp, {acc.hi, cur.hi}),
                                   concat(xp, {acc.c, mul(fac, cur.c)})));
        }
        return call(self, "_from_maj", xp, acc.lo, acc.hi, acc.c, n_orb);
    }

    // With a cap, body rank is a property of the ladder form: every nested commutator is lowered
    // (through `commutator`) and capped, and h itself is capped before the series starts.
    py::object hbar = call(self, "_truncate_body_fermionic", pyglue::new_dict(h), max_body);
    py::object cur = call(self, "_truncate_body_fermionic", pyglue::new_dict(h), max_body);
    for (long long n = 1; n <= velnor::contract::series_orders(n_comm); ++n) {
        cur = call(self, "_truncate_body_fermionic", call(self, "commutator", cur, py::handle(generator)), max_body);
        const Py_ssize_t len = PyObject_Length(cur.ptr());
        if (len < 0) pyglue::throw_current();
        told.order(n, len);
        if (len == 0) break;
        velnor::contract::check_finite_series(cur, "similarity_transform", n, n_comm);
        add_scaled(hbar, cur, velnor::contract::inverse_factorial(n));
    }
    hbar = velnor::host::cut(hbar, velnor::contract::kCut);
    return call(self, "_truncate_body_fermionic", hbar, max_body);
}

// ---------------------------------------------------------------------------------------------
// Rotation by one generator

// A Majorana sum with its coefficients times a host double.
Maj scaled(const Maj& m, double w) { return Maj{m.lo, m.hi, mul(py::float_(w), m.c)}; }

// The parts joined and merged, sums of magnitude at most `tol` dropped.
Maj merged(py::handle self, py::handle xp, std::initializer_list<Maj> parts, double tol = kMergeTol) {
    py::list l, h, c;
    for (const Maj& p : parts) {
        l.append(p.lo);
        h.append(p.hi);
        c.append(p.c);
    }
    return Maj::unpack(call(self, "_merge", xp, concat(xp, l), concat(xp, h), concat(xp, c), py::float_(tol)));
}

// A A A = -A term for term on the merged arrays (two small products): no residual monomial of
// magnitude above the cubic tolerance.
bool cubic_involution(py::handle self, py::handle xp, const Maj& A) {
    Maj a3 = product(self, xp, product(self, xp, A, A), A);
    return length(merged(self, xp, {a3, A}, velnor::contract::kCubicTol).lo) == 0;
}

// The rows of H that may fail to commute with A, as a row mask of H.  A monomial that shares no
// Majorana with A commutes with every even monomial of A; with an odd one in A every row counts.
py::object touching(py::handle self, py::handle xp, const Maj& H, const Maj& A) {
    py::object weight = call(self, "_popcount64", xp, A.lo) + call(self, "_popcount64", xp, A.hi);
    py::object odd = call(xp, "any", compare(weight & u64(xp, 1ULL), u64(xp, 0ULL), Py_NE));
    py::object ov;
    if (pyglue::truth(odd)) {
        ov = call(xp, "ones", length(H.lo), dtype(xp, "bool_"));
    } else {
        py::object aml = call(self, "_or_reduce", xp, A.lo);
        py::object amh = call(self, "_or_reduce", xp, A.hi);
        py::object zero = u64(xp, 0ULL);
        ov = compare(H.lo & aml, zero, Py_NE) | compare(H.hi & amh, zero, Py_NE);
    }
    return ov;
}

// The rows of m that `mask` selects, or (`inverted`) the others.
Maj rows(const Maj& m, py::handle mask, bool inverted = false) {
    py::object sel = inverted ? pyglue::steal(PyNumber_Invert(mask.ptr())) : pyglue::borrow(mask.ptr());
    return Maj{item(m.lo, sel), item(m.hi, sel), item(m.c, sel)};
}

// The two frequency parts of a rotation by a cubic involution A.  A has the eigenvalues 0 and
// ±i only, so X = [h, A] joins eigenspaces whose eigenvalues differ by ±i (frequency 1) or ±2i
// (frequency 2), and nothing within one eigenspace; A X A keeps exactly the frequency-2 blocks.
// Then e^{-tA} h e^{tA} = h + sin t X1 + (1 - cos t) [X1, A] + sin 2t / 2 X2 + sin² t / 2 [X2, A]
// with X2 = A X A and X1 = X - X2, for every h: no monomial needs a class of its own.
struct FrequencyParts {
    Maj x1, d1, x2, d2;
};

FrequencyParts frequency_parts(py::handle self, py::handle xp, const Maj& h, const Maj& A) {
    Maj x = commutator_of(self, xp, h, A);
    Maj x2 = product(self, xp, product(self, xp, A, x), A);
    Maj x1 = merged(self, xp, {x, Maj{x2.lo, x2.hi, neg(x2.c)}});
    return FrequencyParts{x1, commutator_of(self, xp, x1, A), x2, commutator_of(self, xp, x2, A)};
}

// The 1-norm of a Majorana sum's coefficients.  The sums and products of a rotation are bounded by
// the 1-norms of its operands; a merge drops the not-a-number sum of two opposite infinities
// silently, so the rotations refuse an overflow by these bounds before the work.
double norm1(py::handle xp, const Maj& m) {
    return PyFloat_AsDouble(py::float_(call(xp, "sum", call(xp, "abs", m.c))).ptr());
}

// e^{-theta A} h e^{theta A} for any generator, in the host backends' small rotations: theta split
// into `substeps` equal pieces (as many as contract::rotation_substeps asks for), each a series of
// at most kMaxOrders nested commutators that stops at an empty commutator or after an order adding
// less than kOrderStop in magnitude, the sum merged once per piece with the pieces' cut
// kSubstepKeep.
Maj rotate_series(py::handle self, py::handle xp, const Maj& h, const Maj& A, double theta, long long substeps,
                  const char* fn) {
    using namespace velnor::contract;
    const double eps = theta / static_cast<double>(substeps);
    const double reach = 16.0 * std::fmax(1.0, norm1(xp, A));
    Maj out = h;
    for (long long step = 0; step < substeps; ++step) {
        velnor::interrupt::check();
        // A piece within reach sums to at most e^2 times its operator, through commutators of at
        // most twice its norm times A's: all finite when this bound is.
        if (!std::isfinite(norm1(xp, out) * reach)) rotation_overflows(fn, theta);
        py::list l, hh, c;
        l.append(out.lo);
        hh.append(out.hi);
        c.append(out.c);
        Maj cur = out;
        double fac = 1.0;
        for (int n = 1; n <= kMaxOrders; ++n) {
            cur = commutator_of(self, xp, cur, A);
            if (length(cur.lo) == 0) break;
            fac = fac * (eps / n);
            Maj piece = scaled(cur, fac);
            l.append(piece.lo);
            hh.append(piece.hi);
            c.append(piece.c);
            const double added = PyFloat_AsDouble(py::float_(call(xp, "sum", call(xp, "abs", piece.c))).ptr());
            if (added < kOrderStop) break;
        }
        out = Maj::unpack(
            call(self, "_merge", xp, concat(xp, l), concat(xp, hh), concat(xp, c), py::float_(kSubstepKeep)));
    }
    return out;
}

// The reference energy along the rotation by a generator without a closed form, for the host
// backends' line search (line_search.hpp): `rest` is the part of H that commutes with A.  Each
// grid angle is reached from the one before it, each golden-section angle from the best grid
// angle, in small rotations of at most kSmallAngle; so the search costs a few full rotations.
class SeriesLineEnergy {
public:
    SeriesLineEnergy(py::handle self, py::handle xp, const Maj& h, const Maj& rest, const Maj& A, py::handle occ,
                     double norm)
        : self_(self), xp_(xp), h_(h), A_(A), occ_(occ), e_rest_(reference_value(self, xp, rest, occ)), norm_(norm) {}

    double operator()(double theta) {
        double value;
        if (calls_ < velnor::angle::kGridPoints) {
            prev_ = rotated(calls_ == 0 ? h_ : prev_, calls_ == 0 ? theta : theta - prev_angle_);
            prev_angle_ = theta;
            value = e_rest_ + reference_value(self_, xp_, prev_, occ_);
            if (scan_.see(calls_, value)) {
                best_ = prev_;
                best_angle_ = theta;
            }
        } else {
            value = e_rest_ + reference_value(self_, xp_, rotated(best_, theta - best_angle_), occ_);
        }
        ++calls_;
        return value;
    }

private:
    static constexpr double kSmallAngle = std::numbers::pi / 40;

    Maj rotated(const Maj& m, double angle) const {
        // Pieces of at most kSmallAngle, and small enough for the generator's norm that each
        // piece's series converges.
        const long long small = std::max(1LL, static_cast<long long>(std::ceil(std::fabs(angle) / kSmallAngle)));
        const long long pieces = velnor::contract::rotation_substeps(angle, norm_, small);
        if (pieces == 0)
            pyglue::raise(PyExc_ValueError, "optimal_theta(): the generator's norm bound " + std::to_string(norm_) +
                                                " puts the angle search beyond the rotation's reach");
        return rotate_series(self_, xp_, m, A_, angle, pieces, "optimal_theta");
    }

    py::handle self_, xp_;
    Maj h_, A_;
    py::handle occ_;
    double e_rest_;
    double norm_;
    int calls_ = 0;
    velnor::angle::FirstMin scan_;
    Maj prev_, best_;
    double prev_angle_ = 0.0, best_angle_ = 0.0;
};

py::object rotate_single(PyObject* self_, PyObject* h, PyObject* generator, PyObject* theta_arg,
                         PyObject* max_body_arg) {
    py::handle self(self_);
    const double theta = velnor::contract::theta_arg(theta_arg);
    py::object max_body = velnor::contract::body_cap_arg(max_body_arg);
    velnor::contract::check_theta(theta, "rotate_single");
    if (!max_body.is_none()) {
        // Body rank belongs to the ladder form, and the cap holds for every nested commutator (as
        // in the capped similarity transform): the host backends' capped series over this
        // backend's lowered commutators and fermionic cap, h's own terms above the cap leaving with
        // the final one, exactly as on the CPU backend.
        py::object out = velnor::host::rotate_substepped(self, h, generator, theta, max_body,
                                                         velnor::contract::kDefaultSubsteps, "rotate_single",
                                                         "_truncate_body_fermionic");
        velnor::contract::check_finite_rotation(out, "rotate_single", theta);
        return out;
    }
    py::object xp = call(self, "_xp");
    py::object n_orb = call(self, "_n_orb_of", py::handle(h), py::handle(generator));
    Maj H = Maj::unpack(call(self, "_to_maj", xp, py::handle(h)));
    Maj A = Maj::unpack(call(self, "_to_maj", xp, py::handle(generator)));
    if (length(A.lo) == 0 || length(H.lo) == 0) return call(self, "_from_maj", xp, H.lo, H.hi, H.c, n_orb);

    py::object mask = touching(self, xp, H, A);
    Maj ov = rows(H, mask);
    Maj m = H;
    if (length(ov.lo) > 0) {
        if (cubic_involution(self, xp, A)) {
            // X, A X A and their commutators with A, weighted by at most 2: bounded by this.
            if (!std::isfinite(norm1(xp, ov) * std::pow(2.0 * std::fmax(1.0, norm1(xp, A)), 4) * 8.0))
                rotation_overflows("rotate_single", theta);
            FrequencyParts f = frequency_parts(self, xp, ov, A);
            const double st = std::sin(theta), ct = std::cos(theta), s2 = std::sin(2.0 * theta);
            m = merged(self, xp, {H, scaled(f.x1, st), scaled(f.d1, 1.0 - ct), scaled(f.x2, 0.5 * s2),
                                  scaled(f.d2, 0.5 * st * st)});
        } else {
            const long long pieces = velnor::contract::rotation_substeps("rotate_single", theta, generator,
                                                                         velnor::contract::kDefaultSubsteps);
            Maj turned = rotate_series(self, xp, ov, A, theta, pieces, "rotate_single");
            m = merged(self, xp, {rows(H, mask, /*inverted=*/true), turned});
        }
    }
    py::object lowered = call(self, "_from_maj", xp, m.lo, m.hi, m.c, n_orb);
    py::object out = call(self, "_truncate_body_fermionic", lowered, max_body);
    velnor::contract::check_finite_rotation(out, "rotate_single", theta);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reference-determinant values

// occ_lo / occ_hi: the even bits 2(p - base) of the occupied p with lo_bound <= p < hi_bound
// (lo_bound open below for the first word, so a negative index meets the shift and fails there).
py::object occupation_word(py::handle occ, long long base, bool first) {
    py::object sum = py_int(0), one = py_int(1), two = py_int(2), b = py_int(base);
    py::object lower = py_int(32), upper = py_int(64);
    py::object it = pyglue::steal(PyObject_GetIter(occ.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object p = pyglue::steal(raw);
        bool in;
        if (first) {
            in = pyglue::check(PyObject_RichCompareBool(p.ptr(), lower.ptr(), Py_LT));
        } else {
            in = pyglue::check(PyObject_RichCompareBool(lower.ptr(), p.ptr(), Py_LE)) &&
                 pyglue::check(PyObject_RichCompareBool(p.ptr(), upper.ptr(), Py_LT));
        }
        if (!in) continue;
        py::object shift = mul(two, pyglue::steal(PyNumber_Subtract(p.ptr(), b.ptr())));
        py::object bit = pyglue::steal(PyNumber_Lshift(one.ptr(), shift.ptr()));
        sum = pyglue::steal(PyNumber_Add(sum.ptr(), bit.ptr()));
    }
    if (PyErr_Occurred()) pyglue::throw_current();
    return sum;
}

py::object hf_value_per_monomial(py::handle cls, py::handle xp, py::handle lo_in, py::handle hi_in, py::handle c_in,
                                 py::handle occ) {
    py::object np = numpy();
    py::object u64t = pyglue::attr(np, "uint64");
    py::object lo = call(host_copy(lo_in), "astype", u64t);
    py::object hi = call(host_copy(hi_in), "astype", u64t);
    py::object c = host_copy(c_in);
    if (length(lo) == 0) {
        py::dict kw;
        kw["dtype"] = pyglue::attr(np, "complex128");
        return pyglue::attr(np, "zeros")(0, **kw);
    }
    py::object M = u64t(kEvenBits), one = u64t(1);
    py::object ev_lo = lo & M, ev_hi = hi & M;
    py::object paired = compare(lo & M, (lo >> one) & M, Py_EQ) & compare(hi & M, (hi >> one) & M, Py_EQ);
    py::object occ_lo = u64t(occupation_word(occ, 0, true));
    py::object occ_hi = u64t(occupation_word(occ, 32, false));
    py::object npairs = call(cls, "_np_popcount", np, ev_lo) + call(cls, "_np_popcount", np, ev_hi);
    py::object nocc = call(cls, "_np_popcount", np, ev_lo & occ_lo) + call(cls, "_np_popcount", np, ev_hi & occ_hi);
    py::dict kw;
    kw["dtype"] = pyglue::attr(np, "complex128");
    py::list phases;
    for (Py_complex z : {Py_complex{1, 0}, Py_complex{0, 1}, Py_complex{-1, 0}, Py_complex{0, -1}})
        phases.append(pyglue::steal(PyComplex_FromCComplex(z)));
    py::object table = pyglue::attr(np, "array")(phases, **kw);
    py::object sign = py_int(1) - py_int(2) * (nocc & py_int(1));
    py::object val = mul(mul(c, item(table, npairs & py_int(3))), sign);
    set_item(val, call(np, "logical_not", paired), py::float_(0.0));
    return val;
}

py::object hf_expectation(PyObject* self_, PyObject* h, PyObject* occupied) {
    py::handle self(self_);
    py::object xp = call(self, "_xp");
    py::object occ = occupied_set(occupied);
    Maj H = Maj::unpack(call(self, "_to_maj", xp, py::handle(h)));
    Py_complex s = host_sum(call(self, "_hf_value_per_monomial", xp, H.lo, H.hi, H.c, occ));
    return pyglue::steal(PyComplex_FromCComplex(s));
}

py::object gradient(PyObject* self_, PyObject* h, PyObject* generator, PyObject* occupied) {
    py::handle self(self_);
    py::object xp = call(self, "_xp");
    py::object occ = occupied_set(occupied);
    Maj H = Maj::unpack(call(self, "_to_maj", xp, py::handle(h)));
    Maj A = Maj::unpack(call(self, "_to_maj", xp, py::handle(generator)));
    return py::float_(2.0 * reference_value(self, xp, product(self, xp, H, A), occ));
}

// ---------------------------------------------------------------------------------------------
// Angle search

// x mod m with the sign of m, as the interpreter's float modulo gives it.
double py_fmod(double x, double m) {
    double r = std::fmod(x, m);
    if (r != 0.0) {
        if ((m < 0) != (r < 0)) r += m;
    } else {
        r = std::copysign(0.0, m);
    }
    return r;
}

struct Quartic {
    double e00, e11, e14, e21, e24;
    // E(theta) = e00 + sin t e11 + (1 - cos t) e21 + sin 2t / 2 e14 + sin^2 t / 2 e24
    double energy(double th) const {
        double s = std::sin(th);
        return (((e00 + s * e11) + (1.0 - std::cos(th)) * e21) + (0.5 * std::sin(2.0 * th)) * e14) +
               (0.5 * (s * s)) * e24;
    }
};

double choose_angle(const Quartic& q) {
    py::object np = numpy();
    const double c4 = q.e14 - q.e11, c3 = 2.0 * (q.e21 - q.e24), c2 = -6.0 * q.e14, c1 = 2.0 * (q.e21 + q.e24),
                 c0 = q.e11 + q.e14;
    const double coeffs[5] = {c4, c3, c2, c1, c0};
    std::vector<double> ths = {0.0, kPi};
    int first = -1;
    for (int i = 0; i < 5; ++i)
        if (std::fabs(coeffs[i]) > kQuarticKeep) {
            first = i;
            break;
        }
    if (first >= 0) {
        py::list poly;
        for (int i = first; i < 5; ++i) poly.append(py::float_(coeffs[i]));
        py::dict kw;
        kw["dtype"] = pyglue::attr(np, "float64");
        py::object roots = call(np, "roots", pyglue::attr(np, "array")(poly, **kw));
        for (auto r : roots) {
            Py_complex z = pyglue::to_complex(r.ptr());
            if (std::fabs(z.imag) < kRealRoot) ths.push_back(2.0 * std::atan(z.real));
        }
    }
    std::vector<double> cand, es;
    for (double t : ths) cand.push_back(py_fmod(t + kPi, 2.0 * kPi) - kPi);
    double emin = std::numeric_limits<double>::infinity();
    bool first_e = true;
    for (double t : cand) {
        double e = q.energy(t);
        es.push_back(e);
        // min() of the interpreter: the first element, then any strictly smaller one
        if (first_e || e < emin) emin = e;
        first_e = false;
    }
    const double bound = emin + kEnergyTie;
    bool have = false;
    double best = 0.0;
    for (size_t i = 0; i < cand.size(); ++i) {
        if (!(es[i] <= bound)) continue;
        double t = cand[i];
        if (!have || std::fabs(t) < std::fabs(best) || (std::fabs(t) == std::fabs(best) && t < best)) {
            best = t;
            have = true;
        }
    }
    return best;
}

py::object optimal_theta(PyObject* self_, PyObject* h, PyObject* generator, PyObject* occupied, PyObject* n_orb) {
    py::handle self(self_);
    pyglue::int_arg(n_orb, "n_orb");
    py::object xp = call(self, "_xp");
    py::object occ = occupied_set(occupied);
    Maj H = Maj::unpack(call(self, "_to_maj", xp, py::handle(h)));
    Maj A = Maj::unpack(call(self, "_to_maj", xp, py::handle(generator)));
    Quartic q{};
    q.e00 = reference_value(self, xp, H, occ);
    if (length(A.lo) == 0 || length(H.lo) == 0) return py::float_(0.0);

    py::object mask = touching(self, xp, H, A);
    Maj ov = rows(H, mask);
    if (length(ov.lo) == 0) return py::float_(0.0);
    if (!cubic_involution(self, xp, A)) {
        // No closed form: the host backends' line search, its energies exact on the determinants
        // the generator reaches from the reference (the CPU backend's search itself, so the angle
        // is the host backends' to the last bit); for operators beyond that search's forms, over
        // the rotation in small steps on the Majorana arrays.
        try {
            return py::float_(velnor::corvath::optimal_theta(h, generator, occ.ptr(), velnor::contract::kMaxOrbitals));
        } catch (velnor::corvath::NotNative&) {
        }
        Maj rest = rows(H, mask, /*inverted=*/true);
        return py::float_(velnor::angle::line_search(
            SeriesLineEnergy(self, xp, ov, rest, A, occ, velnor::contract::generator_norm(generator))));
    }
    FrequencyParts f = frequency_parts(self, xp, ov, A);
    q.e11 = reference_value(self, xp, f.x1, occ);
    q.e14 = reference_value(self, xp, f.x2, occ);
    q.e21 = reference_value(self, xp, f.d1, occ);
    q.e24 = reference_value(self, xp, f.d2, occ);
    return py::float_(choose_angle(q));
}

}  // namespace

void operation_members(velnor::contract::ClassBody& body) {
    body.operation(
        "multiply", [](Args a) { return multiply(a[0], a[1], a[2]); },
        "The product a b, normal-ordered: the merged Majorana product of both expansions, lowered to its "
        "particle-number-conserving terms of magnitude above 1e-12.");
    body.operation(
        "commutator", [](Args a) { return commutator(a[0], a[1], a[2]); },
        "[a, b] = a b - b a, normal-ordered: the merged Majorana commutator, lowered to its "
        "particle-number-conserving terms of magnitude above 1e-12.");
    body.operation(
        "normal_order", [](Args a) { return normal_order(a[0], a[1]); },
        "a in normal order: its merged Majorana expansion lowered to the particle-number-conserving terms of "
        "magnitude above 1e-12.");
    body.operation(
        "similarity_transform", [](Args a) { return similarity_transform(a[0], a[1], a[2], a[3], a[4]); },
        "e^{-s} H e^{s} as H + sum_{n=1..n_comm} ad^n(H)/n!, ad(X) = [X, s], s = generator.  Without a body "
        "cap the series runs on Majorana arrays, stops at an empty commutator and is lowered once; with a "
        "cap, h is capped first, every commutator is lowered and capped, coefficients of magnitude 1e-12 or "
        "less are dropped and the sum is capped again.");
    body.class_method(
        "_alpha_per_monomial", {arg("cls"), arg("xp"), arg("lH"), arg("hH"), arg("cH"), arg("lA"), arg("hA"), arg("cA")},
        [](Args a) {
            return alpha_per_monomial(a[0], a[1], Maj{pyglue::borrow(a[2]), pyglue::borrow(a[3]), pyglue::borrow(a[4])},
                                      Maj{pyglue::borrow(a[5]), pyglue::borrow(a[6]), pyglue::borrow(a[7])});
        },
        "Rotation frequency of every row of H under the generator A: (tcm, lcm, hcm, ccm, alpha, "
        "seg_merge_tagged), the merged commutators [h_i, A] tagged by row, one frequency 1 or 4 per row "
        "(from the l1 norms of S = A [h_i, A] A and of S - [h_i, A]) and the tagged merge used.");
    // The contract's rotation without the host backends' `substeps`: its own parameters, its operands
    // refused on entry as every operation's are.
    body.method(
        "rotate_single", {arg("self"), arg("h"), arg("generator"), arg("theta"), kwonly("max_body")},
        [](Args a) {
            velnor::contract::check_operands("rotate_single", {{"h", a[1]}, {"generator", a[2]}});
            return rotate_single(a[0], a[1], a[2], a[3], a[4]);
        },
        "e^{-theta A} H e^{theta A}: in closed form when A A A = -A (every single or double excitation "
        "tau - tau^dagger), from the two frequency parts X2 = A [H, A] A and X1 = [H, A] - X2; for any "
        "other generator by the sub-stepped series on the Majorana arrays.  With max_body set, the host "
        "backends' sub-stepped series over this backend's commutator, every nested commutator and the "
        "result capped.");
    body.class_method(
        "_commutator_tagged",
        {arg("cls"), arg("xp"), arg("lh"), arg("hh"), arg("ch"), arg("th"), arg("lA"), arg("hA"), arg("cA")},
        [](Args a) {
            return commutator_tagged(a[0], a[1], Maj{pyglue::borrow(a[2]), pyglue::borrow(a[3]), pyglue::borrow(a[4])},
                                     a[5], Maj{pyglue::borrow(a[6]), pyglue::borrow(a[7]), pyglue::borrow(a[8])})
                .tuple()
                .cast<py::object>();
        },
        "[h, A] of a tagged Majorana sum h, every entry keeping the tag of the monomial of h it descends "
        "from, merged per (tag, mask): (t, lo, hi, c).");
    body.class_method(
        "_hf_value_per_monomial", {arg("cls"), arg("xp"), arg("lo"), arg("hi"), arg("c"), arg("occ")},
        [](Args a) { return hf_value_per_monomial(a[0], a[1], a[2], a[3], a[4], a[5]); },
        "c_k <HF| gamma_S |HF> for every monomial, as a host complex array: i^P (-1)^Q times the "
        "coefficient for a monomial made of P whole pairs gamma_2p gamma_2p+1, Q of them occupied; 0 for "
        "any other.");
    body.operation(
        "hf_expectation", [](Args a) { return hf_expectation(a[0], a[1], a[2]); },
        "The exact reference-determinant value <HF| h |HF>, as a complex number.");
    body.operation(
        "gradient", [](Args a) { return gradient(a[0], a[1], a[2], a[3]); },
        "2 Re <HF| h G |HF> from the one product h G: the exact <HF| [h, G] |HF> for Hermitian h and "
        "anti-Hermitian G.");
    body.operation(
        "optimal_theta", [](Args a) { return optimal_theta(a[0], a[1], a[2], a[3], a[4]); },
        "The angle minimising <HF| e^{-theta G} h e^{theta G} |HF>.  For G G G = -G: from the stationary "
        "points of the trigonometric energy of the closed-form rotation (a quartic in tan(theta/2)) and "
        "theta = pi; among energies within 1e-7 of the lowest the smallest |theta| wins, the negative one "
        "on a tie.  For any other G: the host backends' line search (21-point scan of [-pi/2, pi/2], 30 "
        "golden-section steps), its energies exact on the determinants G reaches from the reference.");
}

}  // namespace dravik
