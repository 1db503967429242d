"""Base of the operator backends.

`Backend` is the common base class of the operator backends; a backend is constructed without
arguments and holds no state that the base needs.  `FermionOp` names the operator form that
crosses every backend call: a plain dict from term tuples of (mode, action) pairs to
coefficients.
"""

FermionOp = dict


class Backend:
    """Operator-algebra interface handed to every method."""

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
