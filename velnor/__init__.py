"""velnor: downfolding of molecular electronic Hamiltonians onto active spaces."""

__version__ = "0.1.0"
