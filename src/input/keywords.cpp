// velnor.input.keywords: the keyword registry, value conversion and the Calculation record.
//
// The registry is built once, when the module is loaded, and never changes.  Conversions of
// raw $rem texts go through the interpreter's own str/int/float machinery so that the value
// syntax is exactly Python's (Unicode digits, underscores, inf/nan, the integer digit limit).
#include "pyglue/pyglue.hpp"

#include <string>
#include <vector>

using pyglue::Args;

namespace {

constexpr const char* kModule = "velnor.input.keywords";

// Chooses how make_default turns a row's text into a Python object; the converter for user input
// is chosen separately, by the dtype string.
enum class Default { Str, Int, Float, Bool, List };

// One registry entry in static text; module_body turns every row into a Keyword object.
struct Row {
    const char* name;
    // Also the key into _COERCE, so it must be one of "str", "int", "float", "bool", "str_list" or
    // "int_list", or coerce_value's table lookup fails for that keyword.
    const char* dtype;
    Default kind;
    const char* value;  // textual form of the default (list: comma-separated integers)
    const char* group;
    // An empty list means the keyword gets no whitelist: its Keyword keeps allowed = None and
    // coerce_value skips the check.
    std::vector<const char*> allowed;
    const char* help;
};

// The 51 keywords in registry order.
const std::vector<Row>& rows() {
    // A function-local static: the table is built on the first call to rows() and kept for the
    // life of the process.
    static const std::vector<Row> table = {
    {"method", "str", Default::Str, "tamrin", "general", {"tamrin", "selvo", "kessary", "ostrane", "orvex"},
     R"~(Downfolding/solver method to run. tamrin=Closed-Form Unitary; selvo=Double Unitary CC; kessary=Projective SELVO; ostrane=non-unitary CCSD similarity transform; orvex=Projective Quantum Eigensolver.)~"},
    {"backend", "str", Default::Str, "openfermion", "general", {"openfermion", "cpu", "gpu"},
     R"~(Compute backend. openfermion=reference (clear, slow); cpu=fast native fermionic kernel (C++); gpu=CuPy Majorana kernel.)~"},
    {"basis", "str", Default::Str, "sto-3g", "general", {},
     R"~(Gaussian basis set (any name PySCF understands, e.g. 6-31g, cc-pvdz).)~"},
    {"charge", "int", Default::Int, "0", "general", {},
     R"~(Total molecular charge (overrides the $molecule charge if set).)~"},
    {"multiplicity", "int", Default::Int, "1", "general", {},
     R"~(Spin multiplicity 2S+1 (overrides the $molecule value if set).)~"},
    {"reference", "str", Default::Str, "rhf", "general", {"rhf", "rohf", "uhf"},
     R"~(SCF reference for the mean field and (semicanonical) CC reference.)~"},
    {"output", "str", Default::Str, "", "general", {},
     R"~(Output file path. Empty -> the report goes to standard output. A path ending in `.json` (any case) receives the machine-readable results instead of the report, which then still goes to standard output (unless verbose=0); any other path receives the report alone.)~"},
    {"verbose", "int", Default::Int, "1", "general", {},
     R"~(Print verbosity: 0=quiet (no progress, no report on standard output; files are still written), 1=normal (each finished stage on standard error with the elapsed seconds), 2=as 1, plus timings: a timings line in the report and, on standard error, the seconds of each stage, the file save_hamiltonian wrote and why a backend stood aside.)~"},
    {"active_space", "str", Default::Str, "avas", "active_space", {"avas", "manual", "full"},
     R"~(How to choose the active space. avas=Atomic Valence Active Space (automated); manual=use n_act/n_act_elec on the canonical frontier orbitals; full=no truncation (all orbitals active).)~"},
    {"avas_aos", "str_list", Default::List, "", "active_space", {},
     R"~(AVAS target AO labels, comma-separated and quoted, e.g. `"N 2p", "C 2p"`. Required when active_space=avas.)~"},
    {"avas_threshold", "float", Default::Float, "0.2", "active_space", {},
     R"~(AVAS singular-value threshold for including an orbital.)~"},
    {"n_act", "int", Default::Int, "8", "active_space", {},
     R"~(Number of active spatial orbitals (active_space=manual).)~"},
    {"n_act_elec", "int", Default::Int, "8", "active_space", {},
     R"~(Number of active electrons (active_space=manual).)~"},
    {"orbital_opt", "bool", Default::Bool, "1", "active_space", {},
     R"~(Orbital-optimize the active space with CASSCF before downfolding (TAMRIN/SELVO strongly benefit from OO orbitals).)~"},
    {"oo_multistart", "int", Default::Int, "8", "active_space", {},
     R"~(Number of CASSCF multistart guesses (robustness for hard cases).)~"},
    {"n_generators", "int", Default::Int, "100", "tamrin", {},
     R"~(TAMRIN: number of greedy-ADAPT generator applications K.)~"},
    {"generator_pool", "str", Default::Str, "ccsd_screened", "tamrin", {"ccsd_screened", "ccd_screened", "mp2_screened", "all_doubles"},
     R"~(TAMRIN generator pool. *_screened pools keep doubles with |amp|>pool_tol from CCSD/CCD/MP2 (singles excluded: they undo orbital optimization). ccd_screened uses singles-free CCD amplitudes, consistent with OO orbitals.)~"},
    {"pool_tol", "float", Default::Float, "0.001", "tamrin", {},
     R"~(Amplitude screening threshold for the generator pool.)~"},
    {"trunc_criterion", "str", Default::Str, "l1", "tamrin", {"l1", "budget", "expval"},
     R"~(Operator truncation after each transform. l1=drop terms with |coeff|<trunc_eps (flat threshold). budget=drop smallest terms up to a cumulative-ℓ1 cap (trunc_budget, Ha) — bounds the energy perturbation by the triangle inequality, much more effective. expval=drop by active-CISD expectation contribution up to a trunc_budget energy cap (Ha) — the sharpest prune: it spends the budget on the actual energy error, not the coefficient norm, so it cuts far more terms at a given accuracy (cost: a CISD solve + Majorana round-trip per step).)~"},
    {"trunc_eps", "float", Default::Float, "1e-4", "tamrin", {},
     R"~(L1 truncation threshold applied after each transform when trunc_criterion=l1 (0 disables; larger = cheaper, less accurate).)~"},
    {"trunc_budget", "float", Default::Float, "0.0", "tamrin", {},
     R"~(Cumulative-ℓ1 drop budget per transform (Ha) when trunc_criterion=budget. Caps the discarded operator norm; e.g. 1e-3 ≈ keep total truncation error under ~1 mHa per step.)~"},
    {"theta_mode", "str", Default::Str, "analytic", "tamrin", {"analytic", "newton"},
     R"~(Single-theta optimization. analytic=exact closed form (default); newton=experimental joint all-theta refinement.)~"},
    {"checkpoints", "int_list", Default::List, "", "tamrin", {},
     R"~(Generator counts at which to downfold+diagonalize (e.g. 20,40,60). Empty -> only the final K.)~"},
    {"bliss", "str", Default::Str, "off", "tamrin", {"off", "final", "inloop"},
     R"~(LP-BLISS symmetry-shift to reduce the LCU 1-norm λ (the qubitization query-cost driver). off=disabled. final=one spectrum-preserving shift of the downfolded effective Hamiltonian (recommended; cuts λ with the TAMRIN energy unchanged; works with either generator family). inloop=shift the full-space operator after every rotation (controls term growth + λ during the transform); downfold-energy-exact only with bliss_generators=dressed and trunc_eps 0 (a truncation sees the shifted coefficients and drops other terms), so inloop requires the dressed family.)~"},
    {"bliss_generators", "str", Default::Str, "dressed", "tamrin", {"dressed", "hterms"},
     R"~(BLISS generator family. dressed=number-dressed orbital shifts (N̂−Nₑ)^m·E_pq + polynomials (N̂−Nₑ)^k (H-independent, robust, default). hterms=H's own number-conserving monomials of body rank ≤ max−1, each promoted to O·(N̂−Nₑ).)~"},
    {"bliss_dress_m", "int", Default::Int, "1", "tamrin", {},
     R"~(Max dressing power m on the number-dressed E_pq shifts (bliss_generators=dressed). m≥1 is required so (N̂−Nₑ)^m annihilates the Nₑ sector; the reduction typically saturates by m=2. Each power adds n_orb² generators whose terms grow like the binomial C(2·n_orb, m), so a large m builds a very large family for nothing; a shift that cannot fit into the available memory is refused before it is built.)~"},
    {"bliss_poly_k", "int", Default::Int, "4", "tamrin", {},
     R"~(Highest bare polynomial power k in the (N̂−Nₑ)^k BLISS generators (bliss_generators=dressed).)~"},
    {"bliss_cap", "int", Default::Int, "0", "tamrin", {},
     R"~(Body-rank cap on the BLISS shift operators (0 = no cap). For bliss_generators=hterms this bounds the O-basis body rank (e.g. 2 keeps the shift family ≤ 2-body, as in production).)~"},
    {"bliss_spin", "bool", Default::Bool, "0", "tamrin", {},
     R"~(Add Ŝz-symmetry shifts (Ŝz, Ŝz², (N̂−Nₑ)·Ŝz, same-spin Ŝz·(E_pq±E_qp), with Ŝz replaced by the product of (Ŝz−m) over the blocks kept) to the dressed BLISS family. They vanish on every Ŝz block m = −S…S of the solved spin: the spectrum of the solved spin and of every lower one stays, only states of a higher spin move (with bliss=final, for a quartet in (5e,4o) that leaves no spin shift at all). bliss=inloop adds them for a singlet or a doublet alone (for 2S ≥ 2 they would be polynomials of degree 2S+1 in Ŝz on the whole working basis, costly and no lower in λ where measured; the report notes it); with trunc_eps 0 the energy is that of bliss_spin=false, and a truncation sees the shifted coefficients and moves it a little (a fraction of a mHa). Adds a few pp of λ reduction on clean correlated systems. In the loop a doublet's shifts cost run time, more with more orbitals: on NH2 (5e,4o), four rotations on backend cpu, TAMRIN took 1.03× as long for an effective Hamiltonian's λ (lcu_norm) 4.0 % lower in STO-3G (trunc_eps 0), and 1.31× as long for one 0.1 % higher in 6-31G (trunc_eps 1e-4; a shift in one rotation need not lower the λ after the last; the full-space λ fell 0.7 % and 0.3 %). Added only if Ŝz commutes with the operator, so spin-broken cases skip it safely.)~"},
    {"bliss_eps", "float", Default::Float, "0.0", "tamrin", {},
     R"~(Optional ℓ1 prune of the BLISS-shifted operator (0 = keep the shift exactly spectrum-preserving). A nonzero value trades a small spectrum perturbation for fewer terms, like the in-loop trunc_eps.)~"},
    {"selvo_n_comm", "int", Default::Int, "3", "selvo", {},
     R"~(SELVO: number of nested commutators in the BCH expansion (SELVO(2,N)).)~"},
    {"selvo_band_lo", "float", Default::Float, "0.001", "selvo", {},
     R"~(Lower |amplitude| bound for the doubles folded by SELVO.)~"},
    {"selvo_band_hi", "float", Default::Float, "0.01", "selvo", {},
     R"~(Upper |amplitude| bound for the doubles folded by SELVO.)~"},
    {"selvo_externals_only", "bool", Default::Bool, "1", "selvo", {},
     R"~(Fold only GENUINE external doubles (no active-space index). Folding active-touching doubles with fixed amplitudes corrupts the active block; keep True unless you know why.)~"},
    {"selvo_max_body", "int", Default::Int, "2", "selvo", {},
     R"~(Body rank kept after each commutator (2 = standard SELVO(2,N)).)~"},
    {"kessary_order", "int", Default::Int, "2", "kessary", {},
     R"~(KESSARY excitation order to include (2=doubles).)~"},
    {"kessary_residual_tol", "float", Default::Float, "1e-6", "kessary", {},
     R"~(Convergence threshold on the projective residual.)~"},
    {"ccsd_n_comm", "int", Default::Int, "2", "ostrane", {},
     R"~(Number of commutators in the non-unitary CCSD H-bar expansion.)~"},
    {"ccsd_max_body", "int", Default::Int, "2", "ostrane", {},
     R"~(Body rank kept in the downfolded CCSD effective Hamiltonian.)~"},
    {"orvex_hermitian", "bool", Default::Bool, "1", "orvex", {},
     R"~(True=Hermitian (unitary) ORVEX; False=non-Hermitian (similarity) ORVEX.)~"},
    {"orvex_pool", "str", Default::Str, "sd", "orvex", {"sd", "d", "gsd"},
     R"~(ORVEX operator pool: sd=singles+doubles, d=doubles, gsd=generalized SD.)~"},
    {"orvex_max_iter", "int", Default::Int, "100", "orvex", {},
     R"~(Maximum ORVEX macro-iterations.)~"},
    {"orvex_res_tol", "float", Default::Float, "1e-5", "orvex", {},
     R"~(Residual convergence threshold for ORVEX.)~"},
    {"solve_fci", "bool", Default::Bool, "1", "analysis", {},
     R"~(Solve the downfolded active-space Hamiltonian with the solver downfold_solver names (fci: exactly). Read by kessary alone: false skips its solve and leaves its energy none; every other method solves whatever it says. The exact solver keeps a few dozen vectors over the electron sector: a two-body (12e,12o), 24 spin-orbitals and 853,776 determinants, takes about half a minute; beyond that use downfold_solver=dmrg.)~"},
    {"downfold_solver", "str", Default::Str, "fci", "analysis", {"fci", "dmrg"},
     R"~(Solver for the downfolded effective Hamiltonian. fci=exact sparse diagonalization (small active spaces). dmrg=block2 DMRG (large active spaces, arbitrary body rank). Requires velnor[dmrg].)~"},
    {"dmrg_bond_dims", "int_list", Default::List, "250", "analysis", {},
     R"~(DMRG bond dimension(s), solved in turn; the energy counts as converged in the bond dimension only when the last holds the whole space, discards a weight at rounding level (<=1e-12) that a check at twice it from its state confirms, or lies within 1 mHa of one at most half as large without rising from it. Without such a one the run checks the last at half of it, a few sweeps from its state. It is not converged only where the energy rose with the bond dimension, the last is 1, or a check at twice it lies more than 1 mHa lower; otherwise not tested (a solve at twice the last decides it). Several (e.g. 400,600,800) enable discarded-weight extrapolation.)~"},
    {"dmrg_n_sweeps", "int", Default::Int, "16", "analysis", {},
     R"~(DMRG sweeps per bond dimension (>=8 zero-noise sweeps to converge each D; under-converged sweeps make the δϵ extrapolation unreliable).)~"},
    {"dmrg_extrapolate", "bool", Default::Bool, "0", "analysis", {},
     R"~(Linearly extrapolate DMRG energy vs discarded weight δϵ→0 across dmrg_bond_dims (needs >=2). Reports E_extrap and a 95% CI; the energy is the lowest variational one where the last bond dimension holds the whole space or discards a weight at rounding level (<=1e-12), where the fit lies above that energy, or where it is in doubt: a fitted weight above 1e-3, two points, or its whole interval below that energy.)~"},
    {"solve_full_dmrg", "bool", Default::Bool, "0", "analysis", {},
     R"~(Also DMRG-solve the Hamiltonian of the whole working basis (every orbital and electron, nothing downfolded, not only the active space) as an independent reference, using dmrg_bond_dims/dmrg_n_sweeps/dmrg_extrapolate. Reported as observable 'full_dmrg_energy'.)~"},
    {"lcu_norm", "bool", Default::Bool, "0", "analysis", {},
     R"~(Report the Pauli/Jordan-Wigner LCU 1-norm (lambda) of the result.)~"},
    {"save_hamiltonian", "str", Default::Str, "", "analysis", {},
     R"~(Path to pickle the downfolded effective Hamiltonian (empty=skip).)~"},
    };
    return table;
}

py::object make_default(const Row& r) {
    switch (r.kind) {
        case Default::Str:
            return py::str(r.value);
        case Default::Int:
            // Base 10 over the whole text: "0" becomes the int 0 and "100" the int 100.
            return pyglue::steal(PyLong_FromString(r.value, nullptr, 10));
        case Default::Float: {
            // With a null end pointer the whole text must parse; failure returns -1.0 with an
            // error set, which is told apart from a genuine -1.0 by PyErr_Occurred.
            double d = PyOS_string_to_double(r.value, nullptr, nullptr);
            if (d == -1.0 && PyErr_Occurred()) pyglue::throw_current();
            return pyglue::steal(PyFloat_FromDouble(d));
        }
        case Default::Bool:
            // Only the first character counts: "1" gives True, and "0" or any other text gives
            // False.
            return py::bool_(r.value[0] == '1');
        case Default::List: {
            py::list l;  // a fresh list per row: the registry's own default object
            std::string s = r.value;
            // The whole text is read as one integer: "250" gives [250] and the empty text gives
            // [].
            if (!s.empty()) l.append(pyglue::steal(PyLong_FromString(s.c_str(), nullptr, 10)));
            return l;
        }
    }
    // Reached only for a kind outside the enum.
    return py::none();
}

// ---- converters (the text forms of Python's str/int/float operations)

py::object call_method(py::handle obj, const char* name) { return pyglue::steal(PyObject_CallMethod(obj.ptr(), name, nullptr)); }

// `s.strip().strip('"')`
py::object conv_str(py::handle s) {
    // The first strip removes whitespace and the second only double quotes, so '  "abc" ' gives
    // 'abc' while ' " abc" ' keeps the inner space: ' abc'.
    py::object stripped = call_method(s, "strip");
    return pyglue::steal(PyObject_CallMethod(stripped.ptr(), "strip", "s", "\""));
}

// `int(s)`
py::object conv_int(py::handle s) {
    // Calls the int type itself, so Python's own syntax holds: ' 42 ' gives 42 and '1_000' gives
    // 1000; bad text raises ValueError for coerce_value to rewrite.
    return pyglue::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), s.ptr()));
}

// `float(s)`
py::object conv_float(py::handle s) {
    // float's own parsing: 'inf', 'nan' and '1e-4' are read as Python reads them.
    return pyglue::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), s.ptr()));
}

// `[p.strip().strip('"') for p in s.split(",") if p.strip()]`
py::object conv_str_list(py::handle s) {
    // A comma splits the text wherever it stands.
    py::object pieces = pyglue::steal(PyObject_CallMethod(s.ptr(), "split", "s", ","));
    py::list out;
    for (py::handle p : pieces) {
        py::object stripped = call_method(p, "strip");
        // Blank pieces are skipped: '"a", , "b"' gives ['a', 'b']; PyObject_IsTrue on a str is
        // false only for the empty one.
        int truth = pyglue::check(PyObject_IsTrue(stripped.ptr()));
        if (!truth) continue;
        // Converts the unstripped piece; conv_str strips it again and then removes the quotes.
        out.append(conv_str(p));
    }
    return out;
}

// `[int(p) for p in s.replace(",", " ").split()]`
py::object conv_int_list(py::handle s) {
    // Commas and whitespace both separate: "20,40 60" gives [20, 40, 60], and "" or "  " gives [].
    py::object replaced = pyglue::steal(PyObject_CallMethod(s.ptr(), "replace", "ss", ",", " "));
    py::object pieces = call_method(replaced, "split");
    py::list out;
    // A piece that is not an integer raises ValueError out of int, and the whole list fails.
    for (py::handle p : pieces) out.append(conv_int(p));
    return out;
}

// `_b(x)`: truth-value parser.
py::object parse_bool(PyObject* x) {
    // Only an exact str is accepted; a subclass or another type is refused by check_exact before
    // any parsing.
    pyglue::check_exact(x, &PyUnicode_Type, "x");
    py::object t = call_method(call_method(x, "strip"), "lower");
    // Compared after strip and lower: " True " and "ON" give True; anything else, "2" and ""
    // included, gives False.
    for (const char* yes : {"1", "true", "yes", "on", "t"})
        if (PyUnicode_CompareWithASCIIString(t.ptr(), yes) == 0) return py::bool_(true);
    return py::bool_(false);
}

// Wraps a converter as a one-argument Python callable named "<lambda>" with parameter `s`, the
// form every non-bool entry of _COERCE takes.
py::object lambda(const char* module, py::object (*conv)(py::handle)) {
    return pyglue::function(module, "<lambda>", {pyglue::arg("s")}, [conv](Args a) { return conv(a[0]); });
}

// ---- coerce_value

py::object coerce_value(PyObject* key, PyObject* value) {
    // Both arguments must be exact str objects; the text is converted here, never the
    // already-typed value.
    pyglue::check_exact(key, &PyUnicode_Type, "key");
    pyglue::check_exact(value, &PyUnicode_Type, "value");
    // The registry and the converter table are looked up through module_attr each time rather than
    // held in C++.
    py::object registry = pyglue::module_attr("KEYWORDS");
    // An unknown key raises KeyError from this lookup, before any conversion.
    py::object spec = pyglue::steal(PyObject_GetItem(registry.ptr(), key));
    py::object dtype = pyglue::attr(spec, "dtype");
    py::object coerced;
    // The empty text stands for the default. The registry's own default object comes back
    // unconverted and still goes through the allowed check below.
    if (PyUnicode_GET_LENGTH(value) == 0) {
        coerced = pyglue::attr(spec, "default");
    } else {
        try {
            // The dtype string picks the converter: "bool" goes to _b and every other dtype to its
            // wrapped conv_* function.
            py::object table = pyglue::module_attr("_COERCE");
            py::object conv = pyglue::steal(PyObject_GetItem(table.ptr(), dtype.ptr()));
            coerced = pyglue::steal(PyObject_CallOneArg(conv.ptr(), value));
        } catch (py::error_already_set& e) {
            pyglue::Caught c = pyglue::fetch(e);
            // Only ValueError and TypeError are reworded; any other exception, MemoryError for
            // one, propagates unchanged.
            if (!c.is(PyExc_ValueError) && !c.is(PyExc_TypeError)) c.reraise();
            std::string msg = "keyword '" + py::str(key).cast<std::string>() + "': cannot read '" +
                              py::str(value).cast<std::string>() + "' as " + py::str(dtype).cast<std::string>();
            // The original error becomes the cause. Example: key n_act with value 'x' gives
            // "keyword 'n_act': cannot read 'x' as int".
            pyglue::raise_from(PyExc_ValueError, msg, c.value);
        }
    }
    py::object allowed = pyglue::attr(spec, "allowed");
    // A keyword without a whitelist skips the check; membership uses the tuple's equality test on
    // the converted value.
    if (!allowed.is_none()) {
        // check turns PySequence_Contains's -1 into a raised exception, so `found` is 0 or 1 here.
        int found = pyglue::check(PySequence_Contains(allowed.ptr(), coerced.ptr()));
        if (!found) {
            // Example: method 'foo' gives "keyword 'method': 'foo' not allowed; choose from
            // ('tamrin', 'selvo', ...)", the tuple printed by str().
            std::string msg = "keyword '" + py::str(key).cast<std::string>() + "': '" +
                              py::str(coerced).cast<std::string>() + "' not allowed; choose from " +
                              py::str(allowed).cast<std::string>();
            pyglue::raise(PyExc_ValueError, msg);
        }
    }
    return coerced;
}

// ---- Calculation

py::object from_blocks(PyObject* cls, PyObject* molecule, PyObject* rem, PyObject* extra) {
    // The three blocks must be exact dicts; subclasses are refused.
    pyglue::check_exact(molecule, &PyDict_Type, "molecule");
    pyglue::check_exact(rem, &PyDict_Type, "rem");
    pyglue::check_exact(extra, &PyDict_Type, "extra");
    py::object registry = pyglue::module_attr("KEYWORDS");
    py::dict merged;
    // Starts from every registry keyword in registry order, each set to the registry's own default
    // object rather than a copy.
    py::object items = pyglue::steal(PyObject_CallMethod(registry.ptr(), "items", nullptr));
    for (py::handle item : items) {
        py::object name = pyglue::steal(PySequence_GetItem(item.ptr(), 0));
        py::object kw = pyglue::steal(PySequence_GetItem(item.ptr(), 1));
        merged[name] = pyglue::attr(kw, "default");
    }
    // The caller's $rem overrides the defaults key by key. Keys in rem that are not in the
    // registry are copied in as well.
    pyglue::check(PyDict_Update(merged.ptr(), rem));
    for (const char* k : {"charge", "multiplicity"}) {
        py::str key(k);
        // The test is against `rem`, not `merged`: merged already holds the registry defaults for
        // both keys, so testing it would never let $molecule through.
        if (PyDict_Contains(rem, key.ptr())) continue;
        // A missing key returns null without an error and leaves the registry default in place; a
        // null with an error set is a genuine failure and is raised.
        PyObject* v = PyDict_GetItemWithError(molecule, key.ptr());
        if (v) merged[key] = pyglue::borrow(v);
        else if (PyErr_Occurred()) pyglue::throw_current();
    }
    // Calls `cls` with keyword arguments, so a subclass reached through the classmethod is built
    // as that subclass.
    return pyglue::call(cls, {}, {{"molecule", molecule}, {"rem", merged}, {"extra", extra}});
}

// Reads rem[key] for the properties. A missing key raises KeyError, and a value that is neither an
// exact str nor None raises the unexpected-type error naming "str".
py::object rem_entry(PyObject* self, const char* key) {
    py::object rem = pyglue::attr(self, "rem");
    py::object v = pyglue::steal(PyObject_GetItem(rem.ptr(), py::str(key).ptr()));
    if (!(PyUnicode_CheckExact(v.ptr()) || v.is_none())) pyglue::raise_unexpected_type("str", v.ptr());
    return v;
}


// Declared ahead because the VELNOR_MODULE registration below names module_body before its
// definition.
void module_body(py::module_ m);

}  // namespace

// Registers the module with its docstring; module_body runs when the module is loaded and builds
// every attribute in the numbered order below.
VELNOR_MODULE(keywords, "velnor.input.keywords",
              "Keyword registry of the $rem block: the 51 typed keywords with defaults, allowed values, "
              "groups and help texts; conversion of raw values; the Calculation record.",
              module_body)

namespace {

void module_body(py::module_ m) {
    // 1. imports
    py::object dataclasses = pyglue::import("dataclasses");
    py::object typing = pyglue::import("typing");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    m.attr("Any") = typing.attr("Any");
    m.attr("Optional") = typing.attr("Optional");

    // 2. Keyword
    py::object Keyword = pyglue::make_dataclass(
        kModule, "Keyword",
        {{"name", "str", {}, false},
         {"dtype", "str", {}, false},
         {"default", "Any", {}, false},
         {"help", "str", {}, false},
         {"group", "str", py::str("general"), false},
         {"allowed", "Optional[tuple]", py::none(), false}},
        {}, /*frozen=*/true, "One input keyword: name, value type, default, help text, group and optional whitelist.");
    m.attr("Keyword") = Keyword;

    // 3. _b
    py::object b = pyglue::function(kModule, "_b", {pyglue::arg("x")}, [](Args a) { return parse_bool(a[0]); });
    m.attr("_b") = b;

    // 4. _COERCE
    py::dict coerce;
    coerce["str"] = lambda(kModule, conv_str);
    coerce["int"] = lambda(kModule, conv_int);
    coerce["float"] = lambda(kModule, conv_float);
    // Bool keywords take _b directly: it rejects non-str input itself and never raises ValueError
    // for unknown words; it returns False.
    coerce["bool"] = b;
    coerce["str_list"] = lambda(kModule, conv_str_list);
    coerce["int_list"] = lambda(kModule, conv_int_list);
    m.attr("_COERCE") = coerce;

    // 5. _ALL
    py::list all;
    // Rows are turned into Keyword objects in rows() order, passing name, dtype and default by
    // position and the rest by keyword.
    for (const Row& r : rows()) {
        py::str name(r.name), dtype(r.dtype), help(r.help), group(r.group);
        py::object dflt = make_default(r);
        // Without a whitelist `allowed` is not passed, so the Keyword keeps its None default.
        if (r.allowed.empty()) {
            all.append(pyglue::call(Keyword, {name, dtype, dflt}, {{"help", help}, {"group", group}}));
        } else {
            // The whitelist becomes a tuple of str, the form coerce_value searches with
            // PySequence_Contains.
            py::tuple allowed(r.allowed.size());
            for (size_t i = 0; i < r.allowed.size(); ++i) allowed[i] = py::str(r.allowed[i]);
            all.append(pyglue::call(Keyword, {name, dtype, dflt}, {{"help", help}, {"group", group}, {"allowed", allowed}}));
        }
    }
    m.attr("_ALL") = all;

    // 6. KEYWORDS
    py::dict registry;
    // Keyed by each Keyword's name in _ALL order; a later row with an existing name would replace
    // the earlier one here but not in _ALL.
    for (py::handle kw : all) registry[pyglue::attr(kw, "name")] = kw;
    m.attr("KEYWORDS") = registry;

    // 7. coerce_value
    m.attr("coerce_value") = pyglue::function(
        kModule, "coerce_value", {pyglue::arg("key"), pyglue::arg("value")},
        [](Args a) { return coerce_value(a[0], a[1]); },
        "Convert a raw $rem text for `key` to the keyword's declared type and check it against the "
        "keyword's allowed values.  The empty text stands for the default.  Raises KeyError for an "
        "unknown key and ValueError (naming the keyword and the value) for an unreadable or "
        "disallowed value.");

    // 8. Calculation
    py::object from_blocks_fn = pyglue::function(
        kModule, "Calculation.from_blocks",
        {pyglue::arg("cls"), pyglue::arg("molecule"), pyglue::arg("rem"), pyglue::arg("extra")},
        [](Args a) { return from_blocks(a[0], a[1], a[2], a[3]); },
        "Build a Calculation from the parsed input blocks: rem holds every registry keyword "
        "(registry default, overlaid by the caller's $rem; charge and multiplicity from $molecule "
        "unless $rem sets them).");
    // Both accessors go through rem_entry, so they raise KeyError if rem lacks the key rather than
    // falling back to a default.
    py::object method_fn = pyglue::function(kModule, "Calculation.method", {pyglue::arg("self")},
                                            [](Args a) { return rem_entry(a[0], "method"); });
    py::object backend_fn = pyglue::function(kModule, "Calculation.backend", {pyglue::arg("self")},
                                             [](Args a) { return rem_entry(a[0], "backend"); });
    // Not frozen, so rem and the other fields can be reassigned after from_blocks has built the
    // instance.
    py::object Calculation = pyglue::make_dataclass(
        kModule, "Calculation",
        {{"molecule", "dict[str, Any]", {}, false},
         {"rem", "dict[str, Any]", {}, false},
         {"extra", "dict[str, dict[str, Any]]", pyglue::borrow(reinterpret_cast<PyObject*>(&PyDict_Type)), true}},
        {{"from_blocks", pyglue::classmethod(from_blocks_fn)},
         {"method", pyglue::property(method_fn)},
         {"backend", pyglue::property(backend_fn)}},
        /*frozen=*/false,
        "Complete input of one run.  `rem` holds every keyword with its default filled in, so a "
        "consumer reads any registry keyword by key (e.g. rem['n_generators']) without testing "
        "whether it is present; `molecule` is the $molecule block and `extra` the further named "
        "input blocks.");
    // Published last, after from_blocks, method and backend are attached as its classmethod and
    // properties.
    m.attr("Calculation") = Calculation;
}

}  // namespace
