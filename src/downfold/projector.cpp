// velnor.downfold.projector: an operator of the whole working basis projected onto the active
// space, with every core spin-orbital occupied and every virtual one empty (as the reference
// determinant says).
#include "downfold/projector_core.hpp"
#include "downfold/projector_terms.hpp"
#include "pyglue/pyglue.hpp"

#include <climits>
#include <cmath>
#include <unordered_set>

using pyglue::Args;
namespace proj = velnor::projection;

namespace {

constexpr const char* kModule = "velnor.downfold.projector";
// Coefficients whose magnitude is at most this value are left out of the result.
constexpr double kDrop = 1e-12;
// Spin-orbitals are C ints (read_term): the window's end 2 (n_core + n_act) must be one too.
constexpr long long kMaxOrbitals = INT_MAX / 4;

// Reads the window sizes and the reference occupation from `problem`, validates `op`, then
// projects every term. Terms that project to the same string are summed before filtering.
py::object downfold_to_active(PyObject* op, PyObject* problem) {
    // Each count is a `problem` attribute read as an index in 0..kMaxOrbitals; an out-of-range
    // value raises an error that names `argname`.
    auto count = [&](const char* name, const char* argname) {
        return pyglue::index_in_range(pyglue::attr(problem, name).ptr(), argname, 0, kMaxOrbitals);
    };
    const long long n_core = count("n_core", "problem.n_core");
    const long long n_act = count("n_act", "problem.n_act");
    pyglue::check_operator(op, "op");
    pyglue::check_finite_coefficients(op, "downfold_to_active", "op");
    const std::unordered_set<long long> occupied = proj::read_occupied(pyglue::attr(problem, "occupied"));
    // Example: n_core 2 and n_act 3 give the active window [4, 10); modes below 4 are core and
    // modes from 10 up are virtual.
    proj::Window w{static_cast<int>(2 * n_core), static_cast<int>(2 * (n_core + n_act))};
    // Only external spin-orbitals are looked up here: project_term asks it for the modes outside
    // the window.
    auto is_occupied = [&](int mode) { return occupied.count(mode) > 0; };

    proj::TermSum sum;
    auto add = [&](const proj::Ops& ops, proj::cplx c) { sum.add(ops, c); };
    // Different input keys can normalise to the same active string, so their contributions
    // accumulate in `sum`, kept in first-seen order.
    pyglue::for_each_item(op, [&](PyObject* key, PyObject* value) {
        Py_complex c = pyglue::to_complex(value);
        proj::project_term(proj::read_term(key, "downfold_to_active"), proj::cplx(c.real, c.imag), w, is_occupied, add);
    });

    py::dict out;
    sum.for_each([&](const proj::Ops& ops, proj::cplx c) {
        // The negated test also drops a NaN magnitude, which fails every comparison.
        if (!(std::abs(c) > kDrop)) return;
        int balance = 0;
        // Each creator counts +1 and each annihilator -1; a+_0 a+_1 a_1 a_0 balances to 0, while
        // a+_0 alone gives 1 and is skipped.
        for (const proj::Ladder& l : ops) balance += l.action ? 1 : -1;
        if (balance != 0) return;  // keep number-conserving terms only
        py::tuple key(ops.size());
        for (std::size_t i = 0; i < ops.size(); ++i) key[i] = py::make_tuple(ops[i].mode, ops[i].action);
        // The modes in the key are already renumbered from 0, so they lie in 0..2*n_act-1.
        out[key] = pyglue::steal(PyComplex_FromDoubles(c.real(), c.imag()));
    });
    return out;
}

void module_body(py::module_ m) {
    m.attr("downfold_to_active") = pyglue::function(
        kModule, "downfold_to_active", {pyglue::arg("op"), pyglue::arg("problem")},
        [](Args a) { return downfold_to_active(a[0], a[1]); },
        "Project `op` (a term mapping over the whole working basis) onto the active space of "
        "`problem`: core spin-orbitals occupied, virtual ones empty, as in the reference "
        "determinant.  Returns a new dict over active spin-orbitals 0..2*n_act-1: normal-ordered, "
        "number-conserving terms with complex coefficients of magnitude above 1e-12.");
}

}  // namespace

VELNOR_MODULE(projector, "velnor.downfold.projector",
              "Projection of working-basis operators onto the active space.", module_body)
