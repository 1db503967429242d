"""Input: the keyword registry and the parser of input files.

Compiled module (source in src/input/):
    keywords   `KEYWORDS`, `Keyword`, `Calculation` and value coercion: keywords.cpp
Python:
    parser     reads an input file into a `Calculation`
"""
