// Native route of the CPU operator backend: whole backend operations on the kernel's own terms.
//
// The generic route of an operation hands dicts to the kernel module for every product or
// commutator and accumulates series in dicts with the interpreter's arithmetic.  The native
// route does the same work on decoded terms: the caller's mappings are converted once on entry,
// every product and commutator runs in the kernel engine (the same code the kernel module runs),
// series are accumulated in an ordered native map with the interpreter's complex arithmetic
// written out, and one dict is built on return.  Terms, their order and their values come out
// exactly as on the generic route.
//
// An operator that grows past the memory the process can still use stops its accumulator before
// it doubles (support/memory.hpp); the series and rotations name the order where that happened
// (contract::series_out_of_memory).
//
// The native route takes only operands whose conversion runs no code of the caller's and that
// it can represent exactly: exact dicts whose keys are exact tuples of exact (mode, action)
// 2-tuples of ints within the kernel's limits, and whose values are exact complex, float or int
// numbers (an int only when it converts to a double).  Anything else, and any product beyond the
// kernel's limits, throws NotNative before any effect that the caller could see; the caller then
// runs the generic route, which gives the same result or raises the error the kernel raises.
#pragma once

#include "pyglue/pyglue.hpp"

#include <functional>
#include <vector>

namespace velnor::corvath {

struct NotNative {};

// A body cap: terms of more than max_ops ladder operators are dropped when it is set.
struct Cap {
    bool set = false;
    long long max_ops = 0;
    bool keep(int n) const { return !set || n <= max_ops; }
};

// The cap of a max_body already converted to an int or None.
Cap make_cap(py::handle max_body);

// Once, while the module loads.
void init_native();

// normal_order(a): each term normal-ordered alone, accumulated with complex(coeff) * v and
// pruned at 1e-12.
py::object normal_order(PyObject* a);

// hbar = h + sum_{n=1..n_comm} (1/n!) ad^n(h), each nested commutator capped, then pruned at
// 1e-12 and capped.
py::object similarity_transform(PyObject* h, PyObject* generator, long long n_comm, const Cap& cap);

// h + sum_k w_k ad^k(h) over the four nested commutators of h with a (weights of magnitude below
// 1e-15 skipped), pruned at 1e-12.  A value that leaves the double range throws NotNative: the
// generic route reports it.
py::object closed_form(PyObject* h, PyObject* a, const double (&weights)[4]);

// The sub-stepped rotation; `capped` tells whether every commutator is capped.  A value that
// leaves the double range throws NotNative, as above.
py::object substepped(PyObject* h, PyObject* generator, double theta, const Cap& cap, bool capped,
                      long long substeps);

// Re of the host reference-determinant value of [h, generator]: the sum, from complex zero in
// the commutator's order, of the terms of magnitude above 1e-12 whose creation modes equal their
// annihilation modes and are all in set(occupied).  Where that sum cannot be formed as the
// reference forms it (a magnitude that overflows), the commutator is built as a dict and
// handed with the occupied set to `forward`, whose value is returned.
using Forward = std::function<py::object(py::handle comm, py::handle occ)>;
py::object gradient(PyObject* h, PyObject* generator, PyObject* occupied, const Forward& forward);

// The values `gradient` gives for h and every generator of `pool` (an exact list or tuple), in
// one pass: h is decoded once and indexed by the net change of occupation of each term; for a
// generator only the pairs of terms whose product can have a reference-diagonal term (the net
// changes cancel) are formed, in the order the whole commutator forms them, so every value is
// the one of `gradient`, to the last bit.  Throws NotNative when the operands are outside the
// native forms, a term changes the occupation of a mode by more than one, a coefficient exceeds
// 1e100 in magnitude, or a product exceeds the kernel's limits.
std::vector<double> gradients(PyObject* h, PyObject* pool, PyObject* occupied);

// The reference backend's angle search for h and generator about the determinant of `occupied`,
// with the line energy evaluated on the determinants that the generator reaches from it
// (corvath_angle.hpp).  Throws NotNative unless: both operators are in the native forms with
// finite values and every mode below 2 n_orb, every generator term conserves particle number,
// `occupied` is an exact set, frozenset, list or tuple of distinct ints in [0, 2 n_orb), and that
// space stays within its limit.  The GPU backend asks it too, for a generator without closed form,
// so that it finds the host backends' angle.
double optimal_theta(PyObject* h, PyObject* generator, PyObject* occupied, long long n_orb);

}  // namespace velnor::corvath
