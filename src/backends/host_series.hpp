// Nested-commutator series shared by the host operator backends.
//
// The series are written against the backend object itself: every commutator is
// `self.commutator(cur, generator)` and every body cap `self._truncate_body(op, max_body)`, looked
// up on the object at each use, so a backend subclass (or a patched object) supplies its own
// algebra and the series runs unchanged over it.  Operators are plain dicts; coefficients are
// combined with the interpreter's own arithmetic, so a value that no commutator reaches keeps
// the caller's object and type.
#pragma once

#include "backends/contract.hpp"
#include "pyglue/pyglue.hpp"

#include <vector>

namespace velnor::host {

// A new dict of the entries of `op`, in order, whose magnitude is strictly greater than `tol`;
// values unchanged.
py::object cut(py::handle op, double tol);

// The body cap: `op` itself when max_body (converted like an int argument, None allowed) is None;
// else a new dict of the entries of `op`, in order, whose term has at most 2*max_body ladder
// operators, values untouched.
py::object truncate_body(PyObject* op, PyObject* max_body);

// target[t] = target.get(t, 0.0) + weight * c for every entry (t, c) of `op`, in order, with the
// interpreter's arithmetic (a new term goes to the end of `target`).
void add_scaled(py::handle target, py::handle op, double weight);

// hbar = h + sum_{n=1..n_comm} ad^n(h) / n!, with ad(X) = self._truncate_body(self.commutator(X,
// generator), max_body): the nested commutator always on the left, capped as soon as it is
// formed.  The series ends early once the nested commutator is empty (every later term is zero),
// and every order answers an interrupt and is told to the progress listener
// (pyglue::SeriesProgress).  Before each order the memory its nested commutator is expected to
// take is asked for (support/memory.hpp); running out of memory, or a refusal, is the MemoryError
// "out of memory in similarity_transform() at order n of n_comm (...)".  Returns hbar (a new dict:
// h's entries first, new terms in order of first appearance) before any final cut or cap.
py::object similarity_series(py::handle self, py::handle h, py::handle generator, long long n_comm,
                             py::handle max_body);

// e^{-theta G} h e^{theta G} in small rotations of eps = theta / substeps, each a series of at
// most contract::kMaxOrders nested commutators that stops at an empty commutator or after an order
// adding less than contract::kOrderStop in magnitude; entries of magnitude contract::kSubstepKeep
// or less are dropped after every small rotation, and the result is self.<cap>(out, max_body).
// The count is `substeps` wherever its pieces are small enough for their series to converge, and
// the least count whose pieces are otherwise (contract::rotation_substeps).  A non-finite theta, a
// negative substeps, an angle no count reaches and a value that leaves the double range are
// ValueErrors, substeps 0 the interpreter's ZeroDivisionError.  The orders ask for their memory as
// in similarity_series; running out is "out of memory in <fn>() at order n of small rotation k of
// substeps (...)".  `cap` names the backend's body cap (`_truncate_body` on the host backends).
py::object rotate_substepped(py::handle self, py::handle h, py::handle generator, double theta,
                             py::handle max_body, long long substeps, const char* fn,
                             const char* cap = "_truncate_body");

}  // namespace velnor::host
