// Nested-commutator series shared by the host operator backends.
//
// The series are written against the backend object itself: every commutator is
// `self.commutator(cur, generator)` and every body cap `self._truncate_body(op, max_body)`, looked
// up on the object at each use, so a backend subclass (or a patched object) supplies its own
// algebra and the series runs unchanged over it.  Operators are plain dicts; coefficients are
// combined with the interpreter's own arithmetic, so a value that no commutator reaches keeps
// the caller's object and type.
#pragma once

#include "pyglue/pyglue.hpp"

#include <vector>

namespace velnor::host {

// 1.0 / n! as a double (n! rounded to the nearest double first); 0.0 once n! exceeds the
// double range (n > 170).
double inverse_factorial(long long n);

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
// formed.  Every step runs, also after the commutator has become empty.  Returns hbar (a new
// dict: h's entries first, new terms in order of first appearance) before any final cut or cap.
py::object similarity_series(py::handle self, py::handle h, py::handle generator, long long n_comm,
                             py::handle max_body);

// Refuse an angle that is not a finite number (ValueError naming `fn`).
void check_theta(double theta, const char* fn);

// e^{-theta G} h e^{theta G} in `substeps` small rotations of eps = theta / substeps, each a
// series of at most 23 nested commutators that stops at an empty commutator or after an order
// adding less than 1e-14 in magnitude; entries of magnitude 1e-13 or less are dropped after every
// small rotation, and the result is self._truncate_body(out, max_body).  A non-finite theta and a
// negative substeps are ValueErrors, substeps 0 the interpreter's ZeroDivisionError.
py::object rotate_substepped(py::handle self, py::handle h, py::handle generator, double theta,
                             py::handle max_body, long long substeps, const char* fn);

// Argument lists and documentation that the host backends' members share.
inline constexpr long long kDefaultSubsteps = 16;
inline constexpr const char* kSimilarityTransformDoc =
    "e^{-s} H e^{s} as H + sum_{n=1..n_comm} ad^n(H)/n!, ad(X) = [X, s], s = generator; the body cap "
    "applies to every nested commutator and to the final sum, and coefficients of magnitude 1e-12 or "
    "less are dropped at the end.";
// (self, h, generator, *, n_comm, max_body)
std::vector<pyglue::Param> similarity_transform_params();
// (self, h, generator, theta, *, max_body, substeps=16)
std::vector<pyglue::Param> rotate_single_params();

// A count argument (n_comm, substeps) as a C++ integer: the integer conversion of `int_arg`,
// clamped to the long long range (a count that large never completes anyway).
long long count_arg(PyObject* obj, const char* argname);

}  // namespace velnor::host
