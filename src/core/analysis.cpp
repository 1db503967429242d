// velnor.core.analysis: the exact state of an active-space operator in an electron sector, the
// sector rule that the DMRG solver shares, and the conversion of a term mapping into an
// OpenFermion FermionOperator.
//
// Which state.  A solve that names a spin 2S (a run: the multiplicity minus one) looks for the
// lowest state of total spin S, of any spatial symmetry; one that names none (the three-argument
// `fci_energy`) for the lowest state of the reference determinant's sector.  The sector:
//   - when every term conserves Sz and the spin-orbitals pair up into spatial orbitals (an even
//     count: 2p alpha, 2p + 1 beta), the block 2Sz = 2S (2Sz = n_elec mod 2 when no spin is
//     named): every spin multiplet of S or more has a member there, none of less;
//   - otherwise the whole n_elec-electron sector, whose lowest state is the answer.
// In the block 2Sz = 2S the state is the lowest eigenstate of H whose <S^2> lies nearer S(S+1)
// than any other spin's value: for an operator that conserves S^2 on the block (spin_core.hpp)
// exactly the lowest state of spin S; for one that breaks it slightly (a fold by generators that
// are not spin-adapted) the lowest state of mostly spin S, its <S^2> reported.  Found
//   - densely: the eigenvectors in ascending order, each degenerate level resolved by S^2 within it;
//   - iteratively, S^2 conserved: the lowest eigenvector of H + w S- S+, which lifts every higher
//     spin by at least 2 (S + 1) w and leaves the states of spin S alone (w = 0.1 Ha, ten times
//     more while the state found still has another spin);
//   - iteratively, S^2 broken: H's lowest eigenvector when it has the spin; otherwise the lowest
//     eigenvector of H + w S- S+ (w = 0.1 Ha, ten times more until it has the spin: the penalty
//     must outweigh the operator's own spin splitting; solved to an estimate's tolerance,
//     preconditioned on the configurations' blocks, which hold its spin-flip couplings), which lies
//     near the state sought, guides a solve of H itself that follows the state nearest it up the
//     spectrum, preconditioned on each spatial configuration's block of H
//     (ConfigurationPreconditioner), so that a state mixed strongly with close states of other
//     spins is reached too.  The penalty ranks the states of mostly spin S by their energy plus w
//     times their share of other spins, and mixes those that lie close, so the state reached can
//     lie above another of the spin (S's 1D level split by a three-body term: components 0.02 to
//     0.3 mHa apart, shares worth about 0.2 mHa at w = 0.1 Ha and 2 mHa at 1 Ha).  The follow's
//     last subspace resolves the states around the one reached: each Ritz pair below it whose
//     vector has the spin is followed in turn, lowest first, and one that leads to a lower state of
//     the spin takes its place, until none does.  A follow converges until levels a microhartree
//     apart are told apart (kResolveResidual), which is also what lets its subspace grow to hold
//     the levels of the spin below the one it reached.  A guide below 1 Ha that leads to another
//     spin is given the next weight.  A state that no such guide leads to within the follow's
//     steps is not reached: the lowest state is reported, its <S^2> saying so.
// Every iterative solve starts from the lowest determinant and its near-degenerate images, which
// share one vector (start_vectors), and a fixed pseudo-random vector.  One
// root is followed where a spin is asked for: the penalty, or the check of the state's spin, stands
// behind it.  Where none is, a single root can converge in its determinant's spin above a lower
// state of another, so the lowest state of the block is found
//   - S^2 conserved (the operator commutes with S+): as the lowest of the single-root solves of this
//     block and of each block of higher Sz, which holds only the higher spins (lowest_of_every_spin);
//   - otherwise by the native Davidson solve following kRoots roots, so that a restart of its
//     subspace keeps vectors of every symmetry the start holds.  (Each further root costs several
//     times the first, its excited states converging slowly, so only this solve pays for them.)
// A native solve of one root that ends on a state (the penalised solve, the single root of an
// operator that breaks S^2 once it has the spin, the blocks of lowest_of_every_spin) converges, as
// a follow does, until levels a microhartree apart are told apart (kResolveResidual): at the
// ordinary tolerance it could stop on the upper of two levels of one spin a few microhartree
// apart, split by a term that breaks a spatial symmetry, whose lower one its start held little of.
// PySCF's solves keep the ordinary tolerance (kTol): the same residual made them a quarter dearer
// (H10 as a singlet: 26 products instead of 21, against PySCF's own 17 with fix_spin_; without a
// spin 58 instead of 51, against 17), more than choosing the state may cost; so such a level of a
// spin-free two-body operator is told apart on the native route alone.
// Choosing the state costs no more than a plain solve of the same kind: a small penalty first
// (larger ones slow the Davidson solve down, their spin-flip couplings escaping its diagonal
// preconditioner), a tolerance near PySCF's, and the blocks of higher Sz estimated before they are
// solved.
#include "core/sector_core.hpp"
#include "core/spin_core.hpp"
#include "pyglue/pyglue.hpp"
#include "support/memory.hpp"
#include "support/start_pattern.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

using pyglue::Args;
using velnor::sector::cplx;
using velnor::sector::SectorOperator;
using velnor::sector::Term;

namespace {

constexpr const char* kModule = "velnor.core.analysis";
// Sectors up to this dimension are diagonalised densely; larger ones iteratively.
constexpr std::size_t kDenseLimit = 1500;
// Shift of the Davidson preconditioner (diagonal - (e - shift)), as PySCF's FCI solvers use it.
constexpr double kLevelShift = 1e-3;
// Roots the native Davidson solve follows for the lowest state of an operator that breaks S^2 or
// Sz when no spin is named (see the top of this file).
constexpr int kRoots = 3;
// An iterative solve ends when its energy changes by less than kTol between two steps and its
// residual is below the square root, 3e-6: one step more than PySCF's default of 1e-10, whose
// residual of 1e-5 leaves errors of a few 1e-9 Ha on a state with a neighbour a few mHa away.
constexpr double kTol = 1e-11;
// An estimate of the lowest state of a block: its residual below 1e-2, its energy within 1e-4 of
// the state it approaches in the molecules measured (N2, C2, B2, O2, CH2, H2O, H chains).  Such a
// solve can stop on a state of another spatial symmetry than the lowest, which its start has still
// to grow into: by up to 0.046 Ha there, where the solve to kTol goes on to the lowest.  An
// estimate more than kEstimateMargin above the lowest state found so far rules its block out.
constexpr double kEstimateTol = 1e-4;
constexpr double kEstimateMargin = 0.05;
// The Davidson subspace: at most kMaxSpace vectors before it restarts from the Ritz vectors
// followed, and at most kMaxCycle steps.
constexpr int kMaxSpace = 12;
constexpr int kMaxCycle = 200;
// A state followed inside the spectrum converges only while the subspace keeps the states around
// it, which a restart from one vector loses: kFollowSpace vectors where the memory holds them (the
// state 118 deep of the 4900-determinant block of an H8 fold, <S^2> 0.41 for a singlet, took about 160
// steps without a restart and none converged within 300 with 90), and a bound on the steps: a
// state its guide does not lead to by then is one the search gives up.
constexpr int kFollowSpace = 200;
constexpr int kFollowCycles = 200;
// The residual at which a follow, and a native solve of one root, stops.  A vector that mixes two
// levels delta apart, with amplitudes a and b, has a residual of |a b| delta: at sqrt(kTol), 3e-6,
// a follow could stop on a mixture of levels a few microhartree apart that favours the upper one,
// or on a level before its subspace had grown to hold the level of the spin below it (O/6-31G
// singlets, their 1D level split by a three-body term: 1.2 to 125 microhartree above the lowest
// singlet in 5 of 300 draws, none at this residual, a tenth of the microhartree by which levels are
// told apart).  So could the solve of one root stop on the level its start favoured: F/6-31G
// doublets and O/6-31G triplets, their 2P and 3P levels split by Sz-conserving two- and three-body
// terms of 1e-4, 1 to 9 microhartree above the lowest level of the spin in 65 of 1200 draws (2 at
// this residual, on levels 1.0 and 1.6 microhartree apart); split by a spin-free one-body term of
// 1e-6, in 61 of 600 (1 at this residual, 2.4).  A smaller residual is out of reach: PySCF's
// Davidson solver drops a correction whose squared norm is below its lindep, 1e-14, so that a
// solve asked for less ends at its cycle limit.  The last steps cost a few products (H8 fold: 200
// instead of 189; the single root of that fold without -0.3 S^2, 25 instead of 20).
constexpr double kResolveResidual = 1e-7;
// Weights of S- S+ the DMRG solver tries in turn while the state found has a higher spin than the
// one asked for (_sector); from the first on, the exact solver's guide of an operator that breaks
// S^2 is of pure enough spin that a larger weight leads no nearer the state sought.
constexpr double kSpinPenalties[] = {1.0, 10.0, 100.0, 1000.0};
// The exact solver's: a tenth of that first.  Its Davidson solve converges in the steps of a solve
// without the penalty at 0.1 Ha, but needs 1.6 to 1.8 times as many at 1 Ha and four times as many
// at 10 Ha (H10, N2, H8 measured): the spin-flip couplings of the penalty escape its diagonal
// preconditioner.  The guide of an operator that breaks S^2 starts there too: the penalty moves
// each state of mostly spin S by w times its share of other spins, which reorders close states
// less at a smaller weight (S's 1D level split by a three-body term by 0.04 mHa: in order at
// 0.1 Ha, not at 1 Ha).
constexpr double kExactPenalties[] = {0.1, 1.0, 10.0, 100.0, 1000.0};
// Eigenvalues this close (relative to max(1, |E|)) form one degenerate level of the dense route.
constexpr double kDegenerate = 1e-9;

// ---------------------------------------------------------------------------------------------
// The sector rule

struct Sector {
    int n_spinorb = 0, n_elec = 0;
    std::optional<int> n_alpha;  // the Sz block; none: the whole electron sector
    std::optional<int> two_s;    // the spin asked for
    bool spin_symmetric = false;
    // Whether the operator commutes with S+ (spin_core.hpp's first test): then every Sz block holds
    // the multiplets of the blocks of higher Sz, with their energies.
    bool commutes_with_raising = false;
    std::uint64_t reference = 0;  // the sector's reference determinant

    int n_beta() const { return n_elec - *n_alpha; }
    std::optional<int> two_sz() const {
        return n_alpha ? std::optional<int>(2 * *n_alpha - n_elec) : std::nullopt;
    }
    // Whether a spin is selected within the Sz block (otherwise its lowest state is the answer).
    bool selects_spin() const { return two_s && n_alpha; }
    // S(S+1) of the spin asked for.
    double target_s2() const { return 0.25 * *two_s * (*two_s + 2); }
    // Whether a state of the block with this <S^2> has the spin asked for (spin_core.hpp).
    bool has_spin(double s2) const { return !selects_spin() || velnor::spin::has_spin(s2, *two_s); }
};

std::vector<Term> read_terms(py::handle op, int n_spinorb) {
    pyglue::check_operator(op.ptr(), "op");
    std::vector<Term> terms;
    pyglue::for_each_item(op.ptr(), [&](PyObject* key, PyObject* value) {
        Term t;
        Py_complex c = pyglue::to_complex(value);
        t.coeff = cplx(c.real, c.imag);
        pyglue::read_ladder(key, "op", "mode", [&](const pyglue::LadderPair& l) {
            if (!l.within(0, n_spinorb - 1))
                pyglue::raise(PyExc_ValueError,
                              "fci_energy: term acts on spin-orbital " + pyglue::int_text(l.mode.ptr()) +
                                  (n_spinorb == 0 ? std::string(", but n_spinorb is 0 (no spin-orbitals)")
                                                  : ", outside 0.." + std::to_string(n_spinorb - 1) + " (n_spinorb " +
                                                        std::to_string(n_spinorb) + ")"));
            t.ops.push_back({static_cast<int>(l.value), l.create ? 1 : 0});
        });
        terms.push_back(std::move(t));
    });
    return terms;
}

// The counts and the operator of one call, checked; the sector and the state it asks for.
struct Problem {
    std::vector<Term> terms;
    Sector sector;
    velnor::spin::NonHermitian nonhermitian;  // the part the solve drops (spin_core.hpp)
};

// "%.3e" of a figure, as the refusals print sizes.
std::string sci(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3e", value);
    return buf;
}

// A fraction as a percentage: "1%".
std::string percent(double fraction) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g%%", fraction * 100);
    return buf;
}

// Both solvers solve the Hermitian part of the operator: a non-Hermitian part that a fold's cuts
// or truncation can leave is dropped (the solve's figures say how large it was, and a part beyond
// the cuts' noise is warned of), a larger one refused (spin_core.hpp: NonHermitian).
void refuse_far_from_hermitian(const velnor::spin::NonHermitian& part) {
    if (part.difference > part.limit())
        pyglue::raise(PyExc_ValueError,
                      "fci_energy: the operator is not Hermitian (|H - H^dagger|_1 = " + sci(part.difference) +
                          ", |H|_1 = " + sci(part.norm) + "): more than " + sci(part.limit()) + ", " +
                          percent(velnor::spin::kFarFromHermitian) + " of its 1-norm without the constant, "
                          "beyond anything a fold's truncation leaves, so its Hermitian part is another operator");
}

// The solve's figures of the non-Hermitian part it dropped: None at the rounding of the
// coefficients, else its 1-norm, the operator's, the noise of a fold's cuts (`bound`) and the
// size above which it is refused (`limit`).
py::object nonhermitian_figures(const velnor::spin::NonHermitian& part) {
    if (part.difference <= part.rounding()) return py::none();
    py::dict out;
    out["l1"] = py::float_(part.difference);
    out["operator_l1"] = py::float_(part.norm);
    out["bound"] = py::float_(part.bound());
    out["limit"] = py::float_(part.limit());
    return out;
}

// A count: an int, or a float with a whole value (Python's int() of it); a fraction would be cut
// off without a word, so it is refused.
long long count_arg(PyObject* obj, const char* name) {
    if (PyFloat_Check(obj)) {
        const double v = PyFloat_AsDouble(obj);
        if (!std::isfinite(v) || v != std::floor(v))
            pyglue::raise(PyExc_ValueError, std::string("fci_energy: ") + name + " must be a whole number, got " +
                                                py::repr(pyglue::borrow(obj)).cast<std::string>());
    }
    return pyglue::int_arg_ll(obj, name);
}

Problem read_problem(PyObject* op, PyObject* n_spinorb_obj, PyObject* n_elec_obj, PyObject* two_s_obj) {
    long long n_spinorb = count_arg(n_spinorb_obj, "n_spinorb");
    long long n_elec = count_arg(n_elec_obj, "n_elec");
    if (n_spinorb < 0 || n_spinorb > velnor::kMaxSpinOrbitals)
        pyglue::raise(PyExc_ValueError, "fci_energy: n_spinorb must lie in 0.." +
                                            std::to_string(velnor::kMaxSpinOrbitals) + ", got " +
                                            std::to_string(n_spinorb));
    if (n_elec < 0 || n_elec > n_spinorb)
        pyglue::raise(PyExc_ValueError, "fci_energy: cannot place " + std::to_string(n_elec) + " electrons in " +
                                            std::to_string(n_spinorb) + " spin-orbitals");
    std::optional<int> two_s;
    if (two_s_obj != Py_None) {
        long long v = count_arg(two_s_obj, "two_s");
        if (std::string why = velnor::spin::spin_refusal(n_elec, v); !why.empty())
            pyglue::raise(PyExc_ValueError, "fci_energy: " + why);
        two_s = static_cast<int>(v);
        // A spin the spin-orbitals cannot hold is refused whatever the operator: its block 2Sz = 2S
        // would need more alpha electrons than there are spatial orbitals.
        if (n_spinorb % 2 == 0 && (n_elec + v) / 2 > n_spinorb / 2)
            pyglue::raise(PyExc_ValueError, "fci_energy: the sector 2Sz = " + std::to_string(v) + " of " +
                                                std::to_string(n_elec) + " electrons does not fit in " +
                                                std::to_string(n_spinorb) + " spin-orbitals");
    }
    pyglue::check_finite_coefficients(op, "fci_energy", "op");
    Problem p;
    p.terms = read_terms(pyglue::borrow(op), static_cast<int>(n_spinorb));
    Sector& s = p.sector;
    s.n_spinorb = static_cast<int>(n_spinorb);
    s.n_elec = static_cast<int>(n_elec);
    s.two_s = two_s;
    // The rule reads the operator that is solved, however its terms are written: a term that
    // vanishes (a repeated creator) or cancels against another has no say.  An unpaired
    // spin-orbital has no partner to pair with: an odd count has no Sz block that stands for the
    // others.
    auto [normal_form, dropped] = velnor::spin::hermitian_split(p.terms);
    refuse_far_from_hermitian(dropped);
    p.nonhermitian = dropped;
    if (s.n_spinorb % 2 == 0 && velnor::sector::conserves_sz(normal_form)) {
        const int two_sz = two_s ? *two_s : s.n_elec % 2;
        s.n_alpha = (s.n_elec + two_sz) / 2;
        s.commutes_with_raising = velnor::spin::normal_form_raising_ratio(normal_form) <= velnor::spin::kSpinSymmetryTol;
        s.spin_symmetric = s.commutes_with_raising ||
                           velnor::spin::conserves_s2_on_block(p.terms, s.n_spinorb, s.n_elec, *s.n_alpha);
        s.reference = velnor::spin::high_spin_determinant(*s.n_alpha, s.n_beta());
    } else {
        s.reference = velnor::sector::reference_determinant(s.n_elec);
    }
    return p;
}

// ---------------------------------------------------------------------------------------------
// Linear algebra on NumPy

template <class T>
py::array_t<T> numpy_array(const std::vector<T>& v) {
    py::array_t<T> arr(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(arr.mutable_data(), v.data(), v.size() * sizeof(T));
    return arr;
}

// y = A x for one NumPy vector of the sector (A a SectorOperator or an Operator).
template <class T, class A>
py::array_t<T> sigma(const A& a, py::handle x) {
    auto in = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(x);
    if (!in) pyglue::throw_current();
    if (static_cast<std::size_t>(in.size()) != a.dim())
        pyglue::raise(PyExc_ValueError, "fci_energy: vector of " + std::to_string(in.size()) + " entries for a sector of " +
                                            std::to_string(a.dim()));
    py::array_t<T> out(static_cast<py::ssize_t>(a.dim()));
    a.apply(in.data(), out.mutable_data());
    return out;
}

// <x|A|x> / <x|x> for a vector of the sector (real: A is Hermitian), in real arithmetic when both
// are real.
double expectation(const SectorOperator& a, py::handle x) {
    py::object np = pyglue::import("numpy");
    const bool real = a.real() && !pyglue::truth(np.attr("iscomplexobj")(x));
    py::object v = np.attr("ascontiguousarray")(x, py::arg("dtype") = np.attr(real ? "float64" : "complex128"));
    py::object av = real ? py::object(sigma<double>(a, v)) : py::object(sigma<cplx>(a, v));
    double num = np.attr("vdot")(v, av).attr("real").cast<double>();
    double den = np.attr("vdot")(v, v).attr("real").cast<double>();
    return num / den;
}

// The dense matrix of the sector as a NumPy array (real when the operator is).
py::object dense_matrix(const SectorOperator& h) {
    const std::size_t dim = h.dim();
    std::vector<cplx> m = h.dense();
    py::object arr;
    if (h.real()) {
        std::vector<double> re(m.size());
        for (std::size_t i = 0; i < m.size(); ++i) re[i] = m[i].real();
        arr = numpy_array(re);
    } else {
        arr = numpy_array(m);
    }
    return arr.attr("reshape")(dim, dim);
}

// ---------------------------------------------------------------------------------------------
// The state

struct State {
    double energy = 0.0;
    double s2 = std::nan("");  // <S^2>; NaN where spin is not defined (an odd spin-orbital count)
    const char* route = "dense";
    std::size_t dim = 0;
    double penalty = 0.0;  // weight of S- S+ in the operator that was solved
};

std::optional<SectorOperator> s2_operator(const Sector& s) {
    if (s.n_spinorb % 2) return std::nullopt;
    return SectorOperator(velnor::spin::s_squared(s.n_spinorb), s.n_spinorb, s.n_elec, s.n_alpha);
}

// The lowest eigenvalue alone, as the three-argument solve of a small sector asks.
double dense_lowest(const SectorOperator& h) {
    py::object np = pyglue::import("numpy");
    py::object w = np.attr("linalg").attr("eigvalsh")(dense_matrix(h));
    return w[py::int_(0)].cast<double>();
}

State dense_state(const SectorOperator& h, const Sector& s) {
    py::object np = pyglue::import("numpy");
    py::tuple wv = np.attr("linalg").attr("eigh")(dense_matrix(h));
    py::object w = wv[0], v = wv[1];
    State st;
    st.dim = h.dim();
    auto s2op = s2_operator(s);
    if (!s.selects_spin()) {
        st.energy = w[py::int_(0)].cast<double>();
        if (s2op) st.s2 = expectation(*s2op, v.attr("__getitem__")(py::make_tuple(py::slice(), 0)));
        return st;
    }
    // Levels in ascending order; within a degenerate level, the lowest S^2 it holds.
    const py::ssize_t n = py::len(w);
    for (py::ssize_t k = 0; k < n;) {
        const double wk = w[py::int_(k)].cast<double>();
        py::ssize_t j = k + 1;
        while (j < n && w[py::int_(j)].cast<double>() - wk <= kDegenerate * std::max(1.0, std::abs(wk))) ++j;
        py::object block = v.attr("__getitem__")(py::make_tuple(py::slice(), py::slice(k, j, 1)));
        py::list columns;
        for (py::ssize_t c = 0; c < j - k; ++c)
            columns.append(sigma<cplx>(*s2op, np.attr("ascontiguousarray")(
                                                  block.attr("__getitem__")(py::make_tuple(py::slice(), c)),
                                                  py::arg("dtype") = np.attr("complex128"))));
        py::object s2_block = np.attr("conj")(block).attr("T").attr("__matmul__")(np.attr("stack")(columns, 1));
        s2_block = (s2_block + np.attr("conj")(s2_block).attr("T")) * py::float_(0.5);
        const double lowest_s2 = np.attr("linalg").attr("eigvalsh")(s2_block)[py::int_(0)].cast<double>();
        if (s.has_spin(lowest_s2)) {
            st.energy = wk;
            st.s2 = lowest_s2;
            return st;
        }
        k = j;
    }
    pyglue::raise(PyExc_RuntimeError, "fci_energy: no state of 2S = " + std::to_string(*s.two_s) + " in the sector");
}

// ---------------------------------------------------------------------------------------------
// Iterative solves

struct Root {
    double energy;
    py::object vector;
};

// What an iterative solve multiplies by: H, plus `weight` times a penalty on the same block (S- S+),
// applied after H's product, so that H is built once whatever the weights tried.
struct Operator {
    std::shared_ptr<const SectorOperator> h, penalty;
    double weight = 0.0;

    Operator(std::shared_ptr<const SectorOperator> h) : h(std::move(h)) {}
    Operator(std::shared_ptr<const SectorOperator> h, std::shared_ptr<const SectorOperator> penalty, double weight)
        : h(std::move(h)), penalty(std::move(penalty)), weight(weight) {}

    std::size_t dim() const { return h->dim(); }
    template <class T>
    void apply(const T* x, T* out) const {
        h->apply(x, out);
        if (!penalty) return;
        std::vector<T> extra(dim());
        penalty->apply(x, extra.data());
        for (std::size_t i = 0; i < extra.size(); ++i) out[i] += weight * extra[i];
    }
    std::vector<double> diagonal() const {
        std::vector<double> d = h->diagonal();
        if (penalty) {
            const std::vector<double> extra = penalty->diagonal();
            for (std::size_t i = 0; i < d.size(); ++i) d[i] += weight * extra[i];
        }
        return d;
    }
    // Both operators number the configurations of the one block alike (in the order of its
    // determinants), so their blocks add up.
    SectorOperator::Configurations configuration_blocks() const {
        SectorOperator::Configurations c = h->configuration_blocks();
        if (!penalty) return c;
        const SectorOperator::Configurations extra = penalty->configuration_blocks();
        for (std::size_t k = 0; k < c.blocks.size(); ++k)
            for (std::size_t e = 0; e < c.blocks[k].size(); ++e) c.blocks[k][e] += weight * extra.blocks[k][e];
        return c;
    }
};

// The start of an iterative solve of `dim` determinants: the pattern after one step of the
// preconditioner at the lowest diagonal value (velnor::lowest_start: the lowest determinant and
// its images within kLevelShift share the weight), then the fixed pseudo-random patterns, `count`
// vectors in all (two at least).  A spread of 1e-2 reached also images that orbitals of lower
// symmetry leave 0.02 Ha above, but doubled the steps of N2's and H8's solves.  One rule for every
// solve of a lowest state: PySCF's, the native Davidson solve, the penalised one and the guide of
// the S^2-breaking search.
template <class T>
py::list start_vectors(std::size_t dim, const std::vector<double>& diagonal, int count) {
    py::list x0;
    const std::vector<double> first = velnor::lowest_start(diagonal, kLevelShift);
    x0.append(numpy_array(std::vector<T>(first.begin(), first.end())));
    for (std::uint64_t stream = 0; py::len(x0) < static_cast<std::size_t>(std::max(count, 2)); ++stream) {
        std::vector<double> pattern = velnor::start_pattern(dim, stream);
        x0.append(numpy_array(std::vector<T>(pattern.begin(), pattern.end())));
    }
    return x0;
}

// A given vector as the one start of a solve with entries of type T.
template <class T>
py::list start_from(py::object vector) {
    py::object np = pyglue::import("numpy");
    py::list x0;
    x0.append(np.attr("ascontiguousarray")(vector, py::arg("dtype") = np.attr(std::is_same_v<T, double> ? "float64"
                                                                                                  : "complex128")));
    return x0;
}

// The subspace of a Davidson solve's last step and its Ritz pairs: values ascending, and the
// vectors' coefficients in the subspace (columns).
struct Subspace {
    py::object values, coefficients, vectors;
    py::ssize_t size = 0;
    py::list overlaps;  // nearest_to's: each vector's with the guide
};

// The Ritz pair of the subspace nearest to `guide` (largest overlap), for PySCF's Davidson solver
// (its `pick`): the solve then follows that state wherever it lies in the spectrum.  Each step's
// subspace and Ritz pairs are kept in `last`.  The solver only appends to its basis until it
// restarts with a new one, so each vector's overlap with the guide is formed once (a follow of
// 200 steps formed 20,000).
py::cpp_function nearest_to(py::object guide, std::shared_ptr<Subspace> last) {
    return py::cpp_function([guide, last](py::object w, py::object v, py::object, py::dict envs) {
        py::object np = pyglue::import("numpy");
        py::object xs = envs["xs"];
        const py::ssize_t space = envs["space"].cast<py::ssize_t>();
        py::list s = last->vectors.is(xs) ? last->overlaps : py::list();
        for (py::ssize_t i = py::len(s); i < space; ++i) s.append(np.attr("vdot")(xs[py::int_(i)], guide));
        *last = Subspace{w, v, xs, space, s};
        py::object overlaps = np.attr("abs")(np.attr("conj")(v).attr("T").attr("__matmul__")(np.attr("array")(s)));
        const py::ssize_t k = np.attr("argmax")(overlaps).cast<py::ssize_t>();
        py::list order;
        order.append(py::int_(k));
        for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(w)); ++i)
            if (i != k) order.append(py::int_(i));
        py::object idx = np.attr("array")(order);
        return py::make_tuple(w[idx], v.attr("__getitem__")(py::make_tuple(py::slice(), idx)), idx);
    });
}

// The inverse of B - (e - kLevelShift) on each configuration block B of H (SectorOperator::
// configuration_blocks), from the blocks' eigenvectors: a preconditioner that holds the couplings
// of S^2 and of exchange among the determinants of one configuration, which a large spin penalty
// or a state deep in the spectrum makes matter (the diagonal alone lets a solve of such a state
// wander among the states of other spins below it).
template <class T>
struct ConfigurationPreconditioner {
    std::vector<std::vector<std::size_t>> members;
    std::vector<std::vector<double>> values;  // per configuration, ascending
    std::vector<std::vector<T>> vectors;      // per configuration, m x m, column j the j-th eigenvector
};

template <class T>
std::shared_ptr<const ConfigurationPreconditioner<T>> configuration_preconditioner(const Operator& h) {
    py::object np = pyglue::import("numpy");
    SectorOperator::Configurations c = h.configuration_blocks();
    auto out = std::make_shared<ConfigurationPreconditioner<T>>();
    const std::size_t count = c.members.size();
    out->values.resize(count);
    out->vectors.resize(count);
    // One batched eigendecomposition per block size.
    std::vector<std::vector<std::size_t>> by_size;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t m = c.members[k].size();
        if (by_size.size() <= m) by_size.resize(m + 1);
        by_size[m].push_back(k);
    }
    for (std::size_t m = 1; m < by_size.size(); ++m) {
        const auto& ks = by_size[m];
        if (ks.empty()) continue;
        std::vector<T> stacked(ks.size() * m * m);
        for (std::size_t i = 0; i < ks.size(); ++i)
            for (std::size_t e = 0; e < m * m; ++e) {
                const cplx v = c.blocks[ks[i]][e];
                if constexpr (std::is_same_v<T, double>)
                    stacked[i * m * m + e] = v.real();
                else
                    stacked[i * m * m + e] = v;
            }
        py::tuple wv = np.attr("linalg").attr("eigh")(numpy_array(stacked).attr("reshape")(ks.size(), m, m));
        auto w = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(wv[0]);
        auto v = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(wv[1]);
        for (std::size_t i = 0; i < ks.size(); ++i) {
            out->values[ks[i]].assign(w.data() + i * m, w.data() + (i + 1) * m);
            out->vectors[ks[i]].assign(v.data() + i * m * m, v.data() + (i + 1) * m * m);  // row-major U[r][j]
        }
    }
    out->members = std::move(c.members);
    return out;
}

// The same, or none where the configurations' blocks do not fit in memory (the diagonal then
// preconditions alone).
template <class T>
std::shared_ptr<const ConfigurationPreconditioner<T>> fitting_configuration_preconditioner(const Operator& h) {
    try {
        return configuration_preconditioner<T>(h);
    } catch (const velnor::memory::Shortage&) {
        return nullptr;
    }
}

// One run of PySCF's Davidson solver (davidson1) for the `nroots` lowest eigenpairs of `h` (or,
// with `pick`, the pair it chooses) from the vectors `x0`, on the matrix-free product,
// preconditioned by the diagonal; converged when the energy changes by less than `tol` and the
// residual is below its square root (below `residual`, where one is given).  None when it does not
// converge.
template <class T>
std::optional<std::vector<Root>> davidson(Operator h,
                                          std::shared_ptr<const std::vector<double>> hdiag, py::list x0,
                                          int nroots, double tol, py::object pick = py::none(),
                                          int max_space = kMaxSpace, int max_cycle = kMaxCycle,
                                          std::shared_ptr<const ConfigurationPreconditioner<T>> blocks = nullptr,
                                          std::optional<double> residual = std::nullopt) {
    py::object lib = pyglue::import("pyscf.lib");
    const std::size_t dim = h.dim();
    py::cpp_function aop([h](py::object xs) {
        py::list out;
        for (py::handle x : xs) out.append(sigma<T>(h, x));
        return out;
    });
    py::cpp_function precond([hdiag, blocks](py::array_t<T, py::array::c_style | py::array::forcecast> dx, double e,
                                             py::args) {
        py::array_t<T> out(dx.size());
        const T* in = dx.data();
        T* o = out.mutable_data();
        if (blocks) {
            std::vector<T> proj;
            for (std::size_t k = 0; k < blocks->members.size(); ++k) {
                const auto& idx = blocks->members[k];
                const auto& u = blocks->vectors[k];
                const auto& w = blocks->values[k];
                const std::size_t m = idx.size();
                proj.assign(m, T(0));
                for (std::size_t r = 0; r < m; ++r)
                    for (std::size_t j = 0; j < m; ++j) {
                        if constexpr (std::is_same_v<T, double>)
                            proj[j] += u[r * m + j] * in[idx[r]];
                        else
                            proj[j] += std::conj(u[r * m + j]) * in[idx[r]];
                    }
                for (std::size_t j = 0; j < m; ++j) {
                    const double d = w[j] - (e - kLevelShift);
                    proj[j] /= (std::abs(d) < 1e-8 ? 1e-8 : d);
                }
                for (std::size_t r = 0; r < m; ++r) {
                    T sum(0);
                    for (std::size_t j = 0; j < m; ++j) sum += u[r * m + j] * proj[j];
                    o[idx[r]] = sum;
                }
            }
            return out;
        }
        for (py::ssize_t i = 0; i < dx.size(); ++i) {
            double d = (*hdiag)[i] - (e - kLevelShift);
            o[i] = in[i] / (std::abs(d) < 1e-8 ? 1e-8 : d);
        }
        return out;
    });
    const double max_memory =
        static_cast<double>(dim * sizeof(T)) * (2 * (max_space + 4 * nroots) + 4 * nroots + 8) / 1e6 + 1.0;
    py::tuple res = lib.attr("davidson1")(aop, x0, precond, py::arg("tol") = tol, py::arg("max_cycle") = max_cycle,
                                          py::arg("max_space") = max_space, py::arg("max_memory") = max_memory,
                                          py::arg("nroots") = nroots, py::arg("verbose") = 0, py::arg("pick") = pick,
                                          py::arg("tol_residual") = residual ? py::object(py::float_(*residual))
                                                                             : py::object(py::none()));
    std::vector<Root> roots;
    for (int k = 0; k < nroots; ++k) {
        if (!pyglue::truth(res[0][py::int_(k)])) return std::nullopt;
        roots.push_back({res[1][py::int_(k)].attr("real").cast<double>(), res[2][py::int_(k)]});
    }
    return roots;
}

// The `nroots` lowest eigenpairs of `h`, ascending, converged to kTol (and to `residual`, where one
// is given), from start_vectors or from `start` alone.  Should the Davidson solve not converge,
// SciPy's Lanczos solver (eigsh) on the same product finishes the job.
template <class T>
std::vector<Root> iterative_roots(Operator h, int nroots, py::object start = py::none(),
                                  std::optional<double> residual = std::nullopt) {
    py::object np = pyglue::import("numpy");
    const std::size_t dim = h.dim();
    auto hdiag = std::make_shared<const std::vector<double>>(h.diagonal());
    if (dim == 1) {  // nothing to iterate: the one determinant
        py::list one;
        one.append(py::float_(1.0));
        return {{(*hdiag)[0], np.attr("array")(one)}};
    }
    nroots = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(nroots), dim - 1));
    auto found = davidson<T>(h, hdiag, start.is_none() ? start_vectors<T>(dim, *hdiag, nroots + 1) : start_from<T>(start),
                             nroots, kTol, py::none(), kMaxSpace, kMaxCycle, nullptr, residual);
    std::vector<Root> roots;
    if (found) {
        roots = std::move(*found);
    } else {
        py::object linalg = pyglue::import("scipy.sparse.linalg");
        py::object op = linalg.attr("LinearOperator")(
            py::make_tuple(dim, dim),
            py::arg("matvec") = py::cpp_function([h](py::array x) { return sigma<T>(h, x.attr("ravel")()); }),
            py::arg("dtype") = np.attr(std::is_same_v<T, double> ? "float64" : "complex128"));
        py::tuple wv = linalg.attr("eigsh")(op, py::arg("k") = nroots, py::arg("which") = "SA",
                                            py::arg("v0") = numpy_array(velnor::start_pattern(dim)));
        for (int k = 0; k < nroots; ++k)
            roots.push_back({wv[0][py::int_(k)].attr("real").cast<double>(),
                             wv[1].attr("__getitem__")(py::make_tuple(py::slice(), k))});
    }
    std::stable_sort(roots.begin(), roots.end(), [](const Root& a, const Root& b) { return a.energy < b.energy; });
    return roots;
}

// The lowest eigenpair of `h` to kEstimateTol, from start_vectors; none when it does not converge.
template <class T>
std::optional<Root> estimate(Operator h) {
    const std::size_t dim = h.dim();
    if (dim == 1) return iterative_roots<T>(h, 1).front();
    auto hdiag = std::make_shared<const std::vector<double>>(h.diagonal());
    auto found = davidson<T>(h, hdiag, start_vectors<T>(dim, *hdiag, 2), 1, kEstimateTol);
    if (!found) return std::nullopt;
    return found->front();
}

// What a followed solve found: the eigenpair, and the Ritz pairs of its last subspace that lie
// below it and that the caller kept (ascending).
struct Followed {
    Root state;
    std::vector<Root> below;
};

// The Ritz pairs of `sub` below `energy` (by more than a degenerate level's spread) whose vectors
// `keep` accepts, ascending; formed a few at a time, each basis vector read once per batch, and
// only those kept held.
template <class T>
std::vector<Root> ritz_pairs_below(const Subspace& sub, double energy, const std::function<bool(py::object)>& keep) {
    using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;
    auto w = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(sub.values);
    auto v = Array::ensure(sub.coefficients);
    if (!w || !v) pyglue::throw_current();
    const py::ssize_t size = sub.size, columns = v.shape(1);
    py::ssize_t count = 0;  // the pairs below
    while (count < columns && w.data()[count] < energy - kDegenerate * std::max(1.0, std::abs(energy))) ++count;
    if (size == 0 || count == 0) return {};
    std::vector<Array> basis;
    for (py::ssize_t i = 0; i < size; ++i) {
        basis.push_back(Array::ensure(sub.vectors[py::int_(i)]));
        if (!basis.back()) pyglue::throw_current();
    }
    const std::size_t dim = static_cast<std::size_t>(basis.front().size());
    constexpr py::ssize_t kBatch = 8;
    std::vector<Root> out;
    for (py::ssize_t first = 0; first < count; first += kBatch) {
        const py::ssize_t batch = std::min(kBatch, count - first);
        std::vector<py::array_t<T>> ys;
        std::vector<T*> yd;
        for (py::ssize_t b = 0; b < batch; ++b) {
            ys.emplace_back(static_cast<py::ssize_t>(dim));
            yd.push_back(ys.back().mutable_data());
            std::fill(yd.back(), yd.back() + dim, T(0));
        }
        for (py::ssize_t i = 0; i < size; ++i) {
            const T* x = basis[i].data();
            for (py::ssize_t b = 0; b < batch; ++b) {
                const T c = v.data()[i * columns + first + b];
                T* y = yd[b];
                for (std::size_t k = 0; k < dim; ++k) y[k] += c * x[k];
            }
        }
        for (py::ssize_t b = 0; b < batch; ++b)
            if (keep(ys[b])) out.push_back({w.data()[first + b], std::move(ys[b])});
    }
    return out;
}

// The eigenpair of `h` that a solve from `guide` follows, the Ritz pair nearest the guide chosen
// at every step, converged to kTol and kResolveResidual; and the Ritz pairs below it in the last
// subspace that `keep` accepts.  None when it does not converge.
template <class T>
std::optional<Followed> follow(Operator h, py::object guide, const std::function<bool(py::object)>& keep) {
    auto hdiag = std::make_shared<const std::vector<double>>(h.diagonal());
    int space = kFollowSpace;
    try {  // the subspace and its products
        velnor::memory::require(2.0 * kFollowSpace * static_cast<double>(h.dim() * sizeof(T)), 0);
    } catch (const velnor::memory::Shortage&) {
        space = kMaxSpace;
    }
    auto last = std::make_shared<Subspace>();
    auto found = davidson<T>(h, hdiag, start_from<T>(guide), 1, kTol, nearest_to(guide, last), space, kFollowCycles,
                             fitting_configuration_preconditioner<T>(h), kResolveResidual);
    if (!found) return std::nullopt;
    Followed out{found->front(), ritz_pairs_below<T>(*last, found->front().energy, keep)};
    return out;
}

// The lowest eigenpair of `h` (a penalised operator) from start_vectors, preconditioned on the
// configurations' blocks where they fit: the penalty's spin-flip couplings lie within them, so a
// weight that lifts every other spin costs no more steps than a solve without it.  To kEstimateTol:
// such a guide leads the follow as well as one to kTol (H8 fold: 8 products instead of 18; the
// components of S's split 1D level took 49 to over 400 to kTol), and where it is a mixture of the
// components of a split level, the follow reaches one of them and the states below it, which its
// subspace holds once it has converged to kResolveResidual, lead on to the lowest.
template <class T>
Root guide_state(Operator h) {
    auto blocks = fitting_configuration_preconditioner<T>(h);
    auto hdiag = std::make_shared<const std::vector<double>>(h.diagonal());
    if (h.dim() > 1) {
        auto found = davidson<T>(h, hdiag, start_vectors<T>(h.dim(), *hdiag, 2), 1, kEstimateTol, py::none(),
                                 kMaxSpace, kMaxCycle, std::move(blocks));
        if (found) return found->front();
    }
    return iterative_roots<T>(std::move(h), 1).front();
}

double binomial(int n, int k) {
    if (k < 0 || k > n) return 0.0;
    double c = 1.0;
    for (int i = 1; i <= k; ++i) c = c * (n - k + i) / i;
    return c;
}

// Lowest eigenpair of a real, spin-restricted two-body operator (plus `penalty` times S- S+) on
// the block s.n_alpha by PySCF's direct FCI solver, converged to `tol`, from `start` alone or from
// the start of the native Davidson solve of the same operator: start_vectors and the preconditioner
// read the penalised operator's diagonal, as the native solve's do.  (From H's diagonal alone, the
// start favoured open-shell determinants that the penalty lifts: S/6-31G (6e, 8o) as a singlet
// ended on a pair of singlets made of them, 0.042 mHa above the lowest singlet, which lies mostly
// on a closed-shell determinant 0.04 Ha above them on that diagonal.)  None when it does not
// converge (the caller then solves it itself).  PySCF lists a block's determinants as the sector
// operator does (alpha strings, then beta strings, each ascending) with the same alpha-first sign
// convention, so the vector it returns is a vector of the sector.
std::optional<Root> pyscf_lowest(const velnor::sector::RestrictedIntegrals& ints, const Sector& s, double penalty,
                                 double tol, py::object start = py::none()) {
    py::object np = pyglue::import("numpy");
    py::object direct = pyglue::import("pyscf.fci.direct_spin1");
    const py::ssize_t n = ints.n_orb;
    const int na = *s.n_alpha, nb = s.n_beta();
    py::object h1 = numpy_array(ints.h1).attr("reshape")(n, n);
    py::object eri = numpy_array(ints.eri).attr("reshape")(n, n, n, n);
    py::object solver = direct.attr("FCI")();
    solver.attr("verbose") = 0;
    solver.attr("conv_tol") = tol;
    solver.attr("max_cycle") = 200;
    solver.attr("pspace_size") = 0;  // its small-space matrix would only choose a start, and the start is given
    py::object hdiag = solver.attr("make_hdiag")(h1, eri, n, py::make_tuple(na, nb));
    if (penalty > 0.0) {
        pyglue::import("pyscf.fci.addons")
            .attr("fix_spin_")(solver, py::arg("shift") = penalty, py::arg("ss") = s.target_s2());
        // Its product with S^2, on the block: S- S+ plus Sz (Sz + 1), by the sector operator, whose
        // vectors are PySCF's (a third of the time of PySCF's own product, which rebuilds its string
        // maps at every call).
        auto raising = std::make_shared<const SectorOperator>(velnor::spin::lowering_raising(2 * ints.n_orb),
                                                               2 * ints.n_orb, na + nb, na);
        // S^2 - S(S+1) = S- S+ on the block: its diagonal joins H's, for the start and, through
        // make_hdiag, the preconditioner.
        hdiag = hdiag + py::float_(penalty) * numpy_array(raising->diagonal());
        solver.attr("make_hdiag") = py::cpp_function([hdiag](py::args, py::kwargs) { return hdiag; });
        const double sz_term = 0.25 * (na - nb) * (na - nb + 2);
        solver.attr("contract_ss") = py::cpp_function([raising, sz_term](py::handle fcivec, py::args) {
            py::object flat = pyglue::import("numpy").attr("ravel")(fcivec);
            py::array_t<double> out = sigma<double>(*raising, flat);
            py::array_t<double, py::array::c_style | py::array::forcecast> in(flat);
            double* o = out.mutable_data();
            for (py::ssize_t i = 0; i < out.size(); ++i) o[i] += sz_term * in.data()[i];
            return out;
        });
    }
    py::array_t<double, py::array::c_style | py::array::forcecast> diagonal(hdiag);
    const std::size_t dim = static_cast<std::size_t>(diagonal.size());
    if (dim == 1) {  // the one determinant
        py::list one;
        one.append(py::float_(1.0));
        return Root{diagonal.data()[0] + ints.constant, np.attr("array")(one)};
    }
    py::list x0 = start.is_none()
                      ? start_vectors<double>(dim, std::vector<double>(diagonal.data(), diagonal.data() + dim), 2)
                      : start_from<double>(start);
    py::tuple res = solver.attr("kernel")(h1, eri, n, py::make_tuple(na, nb), py::arg("ci0") = x0,
                                          py::arg("ecore") = ints.constant);
    if (!pyglue::truth(solver.attr("converged"))) return std::nullopt;
    return Root{res[0].cast<double>(), res[1].attr("ravel")()};
}

// The lowest state of the block s.n_alpha of an operator that commutes with S+, whatever its spin,
// and the block it lies in, from `solve(block, tol, start)`: the lowest eigenpair of a block to that
// tolerance, from `start` or its own (none when it does not converge).  The block 2Sz = m holds a
// member of every multiplet of S >= m / 2, the block m + 2 those of S >= m / 2 + 1, and so on: the
// lowest state is the lowest of the blocks' single-root solves, each from its own determinant, for
// a solve held in its determinant's spin above a lower multiplet still finds the lowest state of
// that spin.  A block of higher Sz is first estimated (kEstimateTol) and solved to the end only
// when its estimate comes within kEstimateMargin of the lowest state found.
template <class Solve>
std::optional<std::pair<Root, Sector>> lowest_of_every_spin(const Sector& s, Solve&& solve) {
    auto first = solve(s, kTol, py::none());
    if (!first) return std::nullopt;
    std::pair<Root, Sector> best{*first, s};
    for (Sector up = s; *up.n_alpha < up.n_spinorb / 2 && up.n_beta() > 0;) {
        up.n_alpha = *up.n_alpha + 1;
        const double lowest = best.first.energy;
        auto guess = solve(up, kEstimateTol, py::none());
        if (guess && guess->energy - kEstimateMargin > lowest) continue;
        auto found = solve(up, kTol, guess ? guess->vector : py::none());
        if (!found) return std::nullopt;
        if (found->energy < lowest - kDegenerate * std::max(1.0, std::abs(lowest))) best = {*found, up};
    }
    return best;
}

// The state a solve looks for (see the top of this file); with `eigenvalue_only` the lowest
// eigenvalue alone, no <S^2> (the three-argument solve).
State solve_state(const std::vector<Term>& terms, const Sector& s, bool eigenvalue_only = false) {
    const int ns = s.n_spinorb, ne = s.n_elec;
    const double dim = s.n_alpha ? binomial(ns / 2, *s.n_alpha) * binomial(ns / 2, s.n_beta()) : binomial(ns, ne);
    const bool penalised = s.selects_spin() && s.spin_symmetric;
    State st;
    // H's energy of a state of the penalised operator: the penalty's share of the eigenvalue (nil
    // on a state of spin S) removed.  Whether the state has the spin asked for.
    auto take_penalised = [&](const Root& root, double w, double s2) {
        st.penalty = w;
        st.s2 = s2;
        st.energy = root.energy - w * (s2 - s.target_s2());
        return s.has_spin(s2);
    };
    auto spin_of = [&](const Root& root, const Sector& at) {
        auto s2op = s2_operator(at);
        return s2op ? expectation(*s2op, root.vector) : std::nan("");
    };
    // A real spin-free two-body operator: PySCF's solver, with its spin penalty when a spin is asked.
    velnor::sector::RestrictedIntegrals ints;
    if (dim > static_cast<double>(kDenseLimit) && s.n_alpha && velnor::sector::restricted_integrals(terms, ns, ints)) {
        if (!s.selects_spin()) {
            auto found = lowest_of_every_spin(s, [&](const Sector& block, double tol, py::object start) {
                return pyscf_lowest(ints, block, 0.0, tol, start);
            });
            if (found) {
                st.route = "pyscf";
                st.dim = static_cast<std::size_t>(dim);
                st.energy = found->first.energy;
                if (!eigenvalue_only) st.s2 = spin_of(found->first, found->second);
                return st;
            }
        } else {
            for (double w : kExactPenalties) {
                auto found = pyscf_lowest(ints, s, w, kTol);
                if (!found) break;
                st.route = "pyscf";
                st.dim = static_cast<std::size_t>(dim);
                if (take_penalised(*found, w, spin_of(*found, s))) return st;
            }
            if (st.dim) return st;  // the spin asked for was not reached: its <S^2> says so
        }
        st = State();
    }
    auto plain = std::make_shared<const SectorOperator>(terms, ns, ne, s.n_alpha);
    if (plain->dim() == 0)
        pyglue::raise(PyExc_ValueError, "fci_energy: the sector of " + std::to_string(ne) +
                                            " electrons does not fit in " + std::to_string(ns) + " spin-orbitals");
    if (plain->dim() <= kDenseLimit) {
        if (!eigenvalue_only) return dense_state(*plain, s);
        st.energy = dense_lowest(*plain);
        st.dim = plain->dim();
        return st;
    }
    st.route = "davidson";
    st.dim = plain->dim();
    const bool real = plain->real();
    auto lowest = [&](Operator h, int nroots, std::optional<double> residual = std::nullopt,
                      py::object start = py::none()) {
        return real ? iterative_roots<double>(std::move(h), nroots, start, residual)
                    : iterative_roots<cplx>(std::move(h), nroots, start, residual);
    };
    // H + w S- S+: H's operator and one of S- S+, whose terms are few (2 n^2 on n spatial orbitals).
    std::shared_ptr<const SectorOperator> raising;
    auto penalised_operator = [&](double w) {
        if (!raising)
            raising = std::make_shared<const SectorOperator>(velnor::spin::lowering_raising(ns), ns, ne, s.n_alpha);
        return Operator(plain, raising, w);
    };
    if (penalised) {
        // H conserves S^2: the lowest state of H + w S- S+ is H's lowest state of spin S.
        for (double w : kExactPenalties) {
            const Root root = lowest(penalised_operator(w), 1, kResolveResidual).front();
            if (take_penalised(root, w, spin_of(root, s))) return st;
        }
        return st;  // the spin asked for was not reached: its <S^2> says so
    }
    if (!s.selects_spin() && s.n_alpha && s.commutes_with_raising) {
        // The lowest state of the block over every spin, block by block (lowest_of_every_spin),
        // each block's operator kept while its estimate and its solve need it.
        std::shared_ptr<const SectorOperator> block_op = std::move(plain);
        int block_alpha = *s.n_alpha;
        auto found = lowest_of_every_spin(s, [&](const Sector& block, double tol, py::object start) -> std::optional<Root> {
            if (*block.n_alpha != block_alpha) {
                block_op.reset();
                block_op = std::make_shared<const SectorOperator>(terms, ns, ne, block.n_alpha);
                block_alpha = *block.n_alpha;
            }
            if (tol < kEstimateTol) return lowest(block_op, 1, kResolveResidual, start).front();
            return real ? estimate<double>(block_op) : estimate<cplx>(block_op);
        });
        block_op.reset();
        st.energy = found->first.energy;
        if (!eigenvalue_only) st.s2 = spin_of(found->first, found->second);
        return st;
    }
    // The lowest state of the block or sector, whatever its spin: an operator that breaks S^2, or
    // Sz, has no blocks to take in turn, so several roots are followed (top of this file).  Where a
    // spin is asked, the lowest state, which most often has it: one that has it is solved on until
    // levels a microhartree apart are told apart; one of another spin leads to the search below,
    // which would not use those last steps (H8 fold minus 0.3 S^2: 4 products of 200).
    std::vector<Root> roots = lowest(plain, s.selects_spin() ? 1 : kRoots);
    st.energy = roots.front().energy;
    if (eigenvalue_only) return st;
    st.s2 = spin_of(roots.front(), s);
    if (s.selects_spin() && s.has_spin(st.s2)) {
        roots = lowest(plain, 1, kResolveResidual, roots.front().vector);
        st.energy = roots.front().energy;
        st.s2 = spin_of(roots.front(), s);
    }
    if (s.has_spin(st.s2)) return st;
    roots.clear();
    // S^2 broken, and states of other spins lie lower: the penalty lifts them, and its lowest state,
    // of mostly spin S once the weight suffices, guides a solve of H itself to the eigenstate it
    // leads to.  A guide that leads nowhere, or to another spin, is given a larger weight while
    // the weight is below 1 Ha, and ends the search from there on: a larger weight then only
    // makes a guide of purer spin, not one nearer that state.  The states of the spin below the
    // one reached that the follow's subspace holds are followed in turn, lowest first (top of this
    // file).
    const SectorOperator s2_block(velnor::spin::s_squared(ns), ns, ne, s.n_alpha);
    auto block_s2 = [&](py::object vector) { return expectation(s2_block, vector); };
    auto keep = [&](py::object vector) { return s.has_spin(block_s2(vector)); };
    auto follow_from = [&](py::object guide) {
        return real ? follow<double>(plain, guide, keep) : follow<cplx>(plain, guide, keep);
    };
    const State lowest_state = st;
    // A weight below 1 Ha is tried only where it lifts H's lowest state, of another spin, above the
    // reference determinant of spin S, which the penalty leaves where it is.  The state sought lies
    // below that determinant, by its correlation energy: a weight that leaves the lowest state under
    // the determinant is unlikely to lift it above that state (H8 fold minus 0.3 S^2: a guide at
    // 0.1 Ha spent 24 products, a tenth of the search, to show that it did not).
    const double reference = velnor::spin::determinant_energy(terms, s.reference);
    for (double w : kExactPenalties) {
        if (w < kSpinPenalties[0] && lowest_state.energy + w * (lowest_state.s2 - s.target_s2()) < reference) continue;
        const Root guide = real ? guide_state<double>(penalised_operator(w)) : guide_state<cplx>(penalised_operator(w));
        if (!keep(guide.vector)) continue;
        auto found = follow_from(guide.vector);
        if (!found || !keep(found->state.vector)) {
            if (w < kSpinPenalties[0]) continue;
            break;
        }
        std::vector<Root> below = std::move(found->below);
        for (std::size_t next = 0; next < below.size();) {
            auto lower = follow_from(below[next++].vector);
            const double e = found->state.energy;
            if (!lower || lower->state.energy >= e - kDegenerate * std::max(1.0, std::abs(e)) ||
                !keep(lower->state.vector))
                continue;
            found = std::move(lower);  // a lower state of the spin, and those below it
            below = std::move(found->below);
            next = 0;
        }
        st.energy = found->state.energy;
        st.s2 = block_s2(found->state.vector);
        st.penalty = w;
        return st;
    }
    return lowest_state;  // no state of the spin asked for was reached: its <S^2> says so
}

py::object optional_int(std::optional<int> v) { return v ? py::object(py::int_(*v)) : py::object(py::none()); }

py::dict state_figures(const Problem& p, const State& st);

// The sector solve of `p`: refused before any determinant is listed when its sector cannot fit
// (velnor.solvers.require_sector_memory, the check of a run's solves); a failed allocation on the
// way, and a result that overflowed, named.
State checked_solve(const Problem& p, bool eigenvalue_only) {
    const Sector& s = p.sector;
    py::object n_alpha = s.n_alpha ? py::object(py::int_(*s.n_alpha)) : py::object(py::none());
    pyglue::import_from("velnor.solvers", "require_sector_memory")(
        s.n_spinorb, s.n_elec, py::arg("hint") = "solve a smaller sector, or by DMRG (velnor.core.dmrg)",
        py::arg("sz_sector") = static_cast<bool>(s.n_alpha), py::arg("n_alpha") = n_alpha);
    State st;
    try {
        st = solve_state(p.terms, s, eigenvalue_only);
    } catch (const std::bad_alloc& failure) {
        pyglue::raise_out_of_memory("out of memory in fci_energy() solving " + std::to_string(s.n_elec) +
                                        " electrons on " + std::to_string(s.n_spinorb) + " spin-orbitals",
                                    failure);
    }
    // Finite coefficients whose sums leave the float range (1e308 twice on one determinant) give an
    // infinite matrix element, and its eigenvalues are not numbers.
    if (!std::isfinite(st.energy))
        pyglue::raise(PyExc_ValueError, "fci_energy: op overflows: its matrix in the sector of " +
                                            std::to_string(s.n_elec) + " electrons has elements beyond the float "
                                            "range (about 1.8e308)");
    return st;
}

py::object exact_energy(Args a) {
    Problem p = read_problem(a[0], a[1], a[2], a[3]);
    const State st = checked_solve(p, !p.sector.two_s);
    // A solve that names a spin says when its state has another, in the words of every solve of a
    // run (velnor.states.solve_warnings), so that a caller of the API hears it too.
    // So does one that dropped a non-Hermitian part beyond the noise of a fold's cuts.
    const bool other_spin = p.sector.two_s && !std::isnan(st.s2) && !velnor::spin::has_spin(st.s2, *p.sector.two_s);
    if (other_spin || p.nonhermitian.difference > p.nonhermitian.bound()) {
        py::dict figures = state_figures(p, st);
        figures["n_spinorb"] = py::int_(p.sector.n_spinorb);
        figures["n_elec"] = py::int_(p.sector.n_elec);
        for (py::handle text : pyglue::import_from("velnor.states", "solve_warnings")(py::str("exact solve"), figures))
            pyglue::warn(PyExc_RuntimeWarning, text.cast<std::string>());
    }
    return py::float_(st.energy);
}

py::object exact_state(Args a) {
    Problem p = read_problem(a[0], a[1], a[2], a[3]);
    return state_figures(p, checked_solve(p, false));
}

// The figures of the state `st` that a solve of `p` found, as _exact_state returns them.
py::dict state_figures(const Problem& p, const State& st) {
    const Sector& s = p.sector;
    py::dict out;
    out["energy"] = py::float_(st.energy);
    out["two_s"] = optional_int(s.two_s);
    out["two_sz"] = optional_int(s.two_sz());
    out["s2"] = std::isnan(st.s2) ? py::object(py::none()) : py::object(py::float_(st.s2));
    out["spin_symmetric"] = py::bool_(s.spin_symmetric);
    out["spin_penalty"] = py::float_(st.penalty);
    out["route"] = py::str(st.route);
    out["determinants"] = py::int_(st.dim);
    out["reference_energy"] = py::float_(velnor::spin::determinant_energy(p.terms, s.reference));
    out["nonhermitian"] = nonhermitian_figures(p.nonhermitian);
    return out;
}

py::object terms_dict(const std::vector<Term>& terms) {
    py::dict out;
    for (const Term& t : terms) {
        py::list key;
        for (const auto& l : t.ops) key.append(py::make_tuple(l.mode, l.action));
        out[py::tuple(key)] = py::float_(t.coeff.real());
    }
    return out;
}

py::object sector_description(Args a) {
    Problem p = read_problem(a[0], a[1], a[2], a[3]);
    const Sector& s = p.sector;
    py::dict out;
    out["two_s"] = optional_int(s.two_s);
    out["two_sz"] = optional_int(s.two_sz());
    out["n_alpha"] = optional_int(s.n_alpha);
    out["n_beta"] = s.n_alpha ? optional_int(s.n_beta()) : py::object(py::none());
    out["spin_symmetric"] = py::bool_(s.spin_symmetric);
    const bool penalised = s.selects_spin() && s.spin_symmetric;
    py::list weights;
    if (penalised)
        for (double w : kSpinPenalties) weights.append(py::float_(w));
    out["spin_penalties"] = weights;
    out["spin_penalty_terms"] = penalised ? terms_dict(velnor::spin::lowering_raising(s.n_spinorb))
                                          : py::object(py::dict());
    py::list occupied;
    for (int m = 0; m < s.n_spinorb; ++m)
        if (s.reference >> m & 1) occupied.append(py::int_(m));
    out["reference"] = py::tuple(occupied);
    out["reference_energy"] = py::float_(velnor::spin::determinant_energy(p.terms, s.reference));
    out["nonhermitian"] = nonhermitian_figures(p.nonhermitian);
    return out;
}

py::object as_fermion_operator(PyObject* op) {
    py::object of = pyglue::import("openfermion");
    py::object result = of.attr("FermionOperator")();
    result.attr("terms") = pyglue::steal(PyDict_New());
    py::object terms = result.attr("terms");
    pyglue::for_each_item(op, [&](PyObject* key, PyObject* value) {
        pyglue::check(PyObject_SetItem(terms.ptr(), key, value));
    });
    return result;
}

std::vector<pyglue::Param> solve_params() {
    return {pyglue::arg("op"), pyglue::arg("n_spinorb"), pyglue::arg("n_elec"), pyglue::kwonly("two_s", py::none())};
}

void module_body(py::module_ m) {
    m.attr("fci_energy") = pyglue::function(
        kModule, "fci_energy", solve_params(),
        [](Args a) -> py::object {
            // A run may hand its exact solves to another solver (the driver's DMRG choice): the
            // module attribute `_solver`, when set, answers in place of the sector solve.
            py::object solver = pyglue::module_attr("_solver");
            if (!solver.is_none()) {
                if (a[3] == Py_None)
                    return pyglue::steal(PyObject_CallFunctionObjArgs(solver.ptr(), a[0], a[1], a[2], nullptr));
                return solver(pyglue::borrow(a[0]), pyglue::borrow(a[1]), pyglue::borrow(a[2]),
                              py::arg("two_s") = pyglue::borrow(a[3]));
            }
            return exact_energy(a);
        },
        "Exact ground energy of `op` (a term mapping on spin-orbitals 0..n_spinorb-1) among the states "
        "of n_elec electrons.\n\n"
        "Without `two_s`: the lowest eigenvalue of the reference determinant's sector (spin-orbitals "
        "0..n_elec-1 occupied): its Sz block 2Sz = n_elec mod 2 when every term conserves Sz and "
        "n_spinorb is even, the whole n_elec-electron sector otherwise.  With `two_s` = 2S: in the "
        "block 2Sz = 2S, the lowest eigenstate whose <S^2> lies nearer S(S+1) than any other spin's "
        "value (the lowest state of spin S, of any spatial symmetry, when the operator conserves "
        "S^2); the lowest state of the whole sector when the operator breaks Sz.  Whether the terms "
        "conserve Sz is read on the operator itself (its Hermitian, number-conserving part in normal "
        "order), not on how its terms are written.  A state found without "
        "the spin asked for (the operator breaks Sz, or breaks S^2 with no state of mostly spin S at the "
        "bottom of its block) is returned with a RuntimeWarning that names the spin and <S^2>.  "
        "The Hermitian part (H + H^dagger)/2 of the operator is diagonalised, as by the DMRG solver, and "
        "the rest dropped (where |H - H^dagger|_1 exceeds the noise that the cuts of a fold leave, 1e-8 "
        "per term in canonical normal order, with a RuntimeWarning; where it exceeds 1% of the "
        "operator's 1-norm without its constant, beyond what a fold's truncation leaves, the operator "
        "is refused with a ValueError): densely up to 1500 determinants; beyond, "
        "a real spin-restricted two-body operator by PySCF's direct FCI solver, any other by a "
        "Davidson solve on the matrix-free product (memory: a few dozen vectors of the sector), "
        "each started from the lowest diagonal determinant and fixed pseudo-random vectors, so that "
        "no symmetry of a determinant confines the solve; with no spin asked for, an operator that "
        "conserves S^2 is solved as the lowest of the single-root solves of this Sz block and the "
        "higher ones (each estimated first), any other by following three roots; for an operator that "
        "conserves S^2, a spin is selected by the penalty w (S^2 - S(S+1)), w = 0.1 Ha raised tenfold "
        "while the state found has another spin; for one that breaks S^2, when the lowest state has "
        "another spin, the lowest state of the penalised operator (w = 0.1 Ha, raised tenfold until "
        "it has the spin and leads to a state of that spin) guides a solve of the operator itself to the eigenstate it leads to, and "
        "each state of the spin below that one which this solve's subspace holds is followed in "
        "turn, each solve converged until levels 1e-6 Ha apart are told apart, as is every native solve "
        "of one root (one not reached "
        "within these solves' steps is not found: the lowest state is returned, its <S^2> saying "
        "so).  PySCF's solves stop at an energy change of 1e-11 Ha and a residual of 3e-6, and can end "
        "on the upper of two levels a few 1e-6 Ha apart.  "
        "While the module attribute `_solver` is "
        "set (see velnor.core.dmrg.solving_with), it is called with the same arguments instead.");
    m.attr("_solver") = py::none();
    // The sector solve behind `fci_energy`, never routed: a solver installed as `_solver` that
    // wants the exact answer calls this, since calling `fci_energy` from there would call itself.
    m.attr("_exact_energy") = pyglue::function(kModule, "_exact_energy", solve_params(), exact_energy,
                                               "The exact ground energy that `fci_energy` computes, whatever "
                                               "`_solver` holds.");
    m.attr("_exact_state") = pyglue::function(
        kModule, "_exact_state", solve_params(), exact_state,
        "The state that `fci_energy` solves for, as a dict: \"energy\", \"two_s\" (asked), \"two_sz\" (the "
        "Sz block solved; None: the whole electron sector), \"s2\" (<S^2>; None for an odd spin-orbital "
        "count), \"spin_symmetric\" (the operator conserves S^2), \"spin_penalty\" (the weight of "
        "S- S+ of the iterative solve, or of the one that guided it), \"route\" (\"dense\", \"pyscf\" or \"davidson\"), \"determinants\", "
        "\"reference_energy\" (<Phi|H|Phi> of the sector's reference determinant) and \"nonhermitian\" (the "
        "non-Hermitian part the solve dropped: None at the rounding of the coefficients, else a dict of its "
        "1-norm \"l1\", the operator's \"operator_l1\", the noise of a fold's cuts \"bound\" and the \"limit\" "
        "above which it is refused).  Never routed.");
    m.attr("_sector") = pyglue::function(
        kModule, "_sector", solve_params(), sector_description,
        "The sector rule of `fci_energy`, for another solver of the same problem: a dict with \"two_s\", "
        "\"two_sz\" (None: the whole electron sector), \"n_alpha\", \"n_beta\", \"spin_symmetric\", "
        "\"spin_penalties\" (the weights of S- S+ to try in turn; empty when no spin is selected), "
        "\"spin_penalty_terms\" (S- S+ as a term mapping), \"reference\" (the occupied spin-orbitals of the "
        "sector's reference determinant), \"reference_energy\" (its <Phi|H|Phi>) and \"nonhermitian\" (as "
        "_exact_state gives it).");
    m.attr("_has_spin") = pyglue::function(
        kModule, "_has_spin", {pyglue::arg("s2"), pyglue::arg("two_s")},
        [](Args a) {
            return py::bool_(velnor::spin::has_spin(pyglue::borrow(a[0]).cast<double>(),
                                                    static_cast<int>(pyglue::int_arg_ll(a[1], "two_s"))));
        },
        "Whether a state with <S^2> = s2 counts as one of spin S = two_s / 2: S^2 <= s2 < (S+1)^2, the "
        "rule by which a solve that names a spin selects its state.");
    m.attr("_as_fermion_operator") = pyglue::function(
        kModule, "_as_fermion_operator", {pyglue::arg("op")}, [](Args a) { return as_fermion_operator(a[0]); },
        "An OpenFermion FermionOperator holding the terms and coefficients of the mapping `op`.");
}

}  // namespace

VELNOR_MODULE(analysis, "velnor.core.analysis",
              "Exact solution of active-space operators: the lowest state of an electron sector, or of a "
              "total spin within it.\n\n"
              "fci_energy(op, n_spinorb, n_elec) is the lowest eigenvalue of the reference determinant's "
              "sector; fci_energy(..., two_s=2S) the lowest state of total spin S, of any spatial "
              "symmetry (of mostly spin S, <S^2> nearest S(S+1), when the operator breaks S^2 slightly), "
              "in the block 2Sz = 2S of an Sz-conserving operator on paired spin-orbitals, else the lowest "
              "state of the whole sector.  Dense up to 1500 determinants; beyond, iterative solves "
              "started from the lowest determinant and a fixed pseudo-random vector, with the spin "
              "penalty w (S^2 - S(S+1)) where the operator conserves S^2.  _exact_state gives the state's "
              "figures (<S^2>, sector, route); _sector the sector rule that the DMRG solver shares.",
              module_body)
