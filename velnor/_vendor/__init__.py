"""The project's own native fermionic kernel, `_brennic` (packed term keys, insertion-ordered
accumulator, normal ordering), built from src/kernel/ (brennic.cpp over the Python-free
normal_order/packed_key/product headers).  It is imported as the top-level module `_brennic`:
velnor.backends.corvath puts this folder on sys.path when it loads."""
