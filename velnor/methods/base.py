"""Base of the method classes and the result record every method returns."""

from dataclasses import dataclass, field, fields
from typing import Any, Optional


class Method:
    """Base of the downfolding and solver methods.

    A method is constructed with its options, the mapping from keyword name to typed value
    (the calculation's `rem`); `options` is a plain attribute.
    """

    name = None

    def __init__(self, options=None):
        self.options = {} if options is None else options

    def run(self, problem, backend):
        raise NotImplementedError(f"{type(self).__name__}.run is not implemented")


@dataclass
class Result:
    """Outcome of one method run."""

    method: Optional[str]
    backend: Optional[str]
    effective_hamiltonian: Optional[dict]
    energy: Optional[float]
    reference_energy: Optional[float]
    observables: dict = field(default_factory=dict)

    def to_dict(self) -> dict[str, Any]:
        """The six fields as a plain dict, in field order."""
        return {f.name: getattr(self, f.name) for f in fields(self)}

    def __repr__(self):
        heff = self.effective_hamiltonian
        heff_text = "None" if heff is None else f"<{len(heff)} terms>"
        return (
            f"Result(method={self.method!r}, backend={self.backend!r}, "
            f"effective_hamiltonian={heff_text}, energy={self.energy!r}, "
            f"reference_energy={self.reference_energy!r}, "
            f"observables={self.observables!r})"
        )
