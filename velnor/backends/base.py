"""Base of the operator backends.

`Backend` is the common base class of the operator backends; a backend is constructed without
arguments and holds no state that the base needs.  `FermionOp` names the operator form that
crosses every backend call: a plain dict from term tuples of (mode, action) pairs to
coefficients.
"""

FermionOp = dict


class Backend:
    """Operator-algebra interface handed to every method.

    A backend class derives from `Backend`, sets the class attribute `name` to the keyword value
    that selects it ("openfermion", "cpu", "gpu") and is constructed without arguments.  Every
    method does its operator algebra through these operations; the same method code runs on every
    backend.  Operators cross as `FermionOp` mappings: term tuples of (mode, action) pairs, in any
    order, to int, float or complex coefficients.

    Operations (arguments positional unless after `*`; those after `*` are keyword-only and
    required unless a default is shown; each may also be passed by name):

        commutator(a, b)                   [a, b] = a b - b a, normal-ordered
        multiply(a, b)                     the product a b, normal-ordered
        normal_order(a)                    a in normal order
        similarity_transform(h, generator, *, n_comm, max_body)
                                           e^{-s} H e^{s} = H + sum_{n=1..n_comm} ad^n(H)/n!,
                                           ad(X) = [X, s], s = generator; it ends once a
                                           nested commutator is empty (every later one is too);
                                           each order formed is told to the progress listener,
                                           "similarity transform order k of n: T terms, t s"
        rotate_single(h, generator, theta, *, max_body, substeps=16)
                                           e^{-theta G} H e^{theta G} for one anti-Hermitian G;
                                           `substeps` (the least count of pieces of a sub-stepped
                                           rotation) on the host backends only
        optimal_theta(h, generator, occupied, n_orb)
                                           the real angle minimising <HF| e^{-theta G} H e^{theta G} |HF>
        hf_expectation(h, occupied)        complex reference-determinant value of h
        gradient(h, generator, occupied)   float: Re <HF| [H, G] |HF>

    plus `available()` (whether the backend can run here) and `majorana_real_cols(op)` (below).

    Argument forms: `occupied` is any iterable of spin-orbital indices, read once: non-negative
    integers, below 2 n_orb where the operation takes n_orb; any other entry is a TypeError or
    ValueError naming `occupied`.  The integer arguments
    `n_comm`, `max_body`, `substeps` and `n_orb` take any number by integer conversion (truncation
    toward zero); `max_body` also None (no cap); anything else is a TypeError naming the argument.
    A term passes the body cap `max_body` = k when it has at most 2k ladder operators.  `theta` is
    converted to a float and must be finite.  The host backends' `n_orb` lies in 0 to 64 (the
    reference's Fock-space search: 0 to 31), the modes of `majorana_real_cols` in 0 to 127; a count
    or mode outside is a ValueError naming it and its range, and so is an action other than 0 and 1.
    A mode or action that is no integer, or a coefficient that is no number, is a TypeError naming
    it.

    `rotate_single` converges or raises: a sub-stepped rotation takes `substeps` pieces where each
    piece's series converges (pieces of angle at most 1 and at most 1 / ||G||, by a bound of the
    generator's norm), and as many more as that takes otherwise; an angle beyond 10^6 such pieces,
    and a rotation whose values leave the double range, are ValueErrors.  The cap, when set, holds
    for every nested commutator and for the result, on every backend.

    Results: every operator returned is a new dict owned by the caller, also when nothing changed
    (`n_comm` 0, no cap); no operation modifies its arguments, and no backend keeps an operator
    between calls.  Results of `commutator`, `multiply` and `normal_order` are in normal order
    (creation operators left of annihilation operators, modes descending within each group);
    every coefficient a backend computes is complex; terms under the backend's noise cut are
    absent.  The host backends' `hf_expectation` adds a diagonal term's coefficient without the
    reordering sign (TAMRIN relies on this rule, and KESSARY's step applies it itself; SELVO
    reports exact reference values, whatever the backend's rule).

    Writing a backend: the C++ side shares its constants and argument checks through
    src/backends/contract_core.hpp (series constants, noise cuts, the 1/n! rule) and
    src/backends/contract.hpp (argument forms of the members).
    """

    name = None

    def available(self):
        """Whether this backend can run on this machine."""
        return True

    def majorana_real_cols(self, op):
        """Real Majorana column map of `op`: a new dict from Majorana mask (bit m set: gamma_m is a
        factor) to the real part plus the imaginary part of that monomial's coefficient in the merged
        Majorana expansion, in ascending mask order; the identity and entries of magnitude 1e-10 or
        less are left out.  The magnitudes sum to the LCU 1-norm of `op`."""
        from velnor.downfold.majorana import _real_cols

        return _real_cols(op)
