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
