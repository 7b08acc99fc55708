"""Extension modules; see the package docstring."""
