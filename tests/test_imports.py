"""The Python modules of velnor import one another without a circle: each can be read, and
loaded on its own, before the modules that use it.  Every import counts, those made inside a
function too (they run on first use, when a circle would meet a half-loaded module)."""

import ast
import pathlib

import velnor

PACKAGE = pathlib.Path(velnor.__file__).parent


def _python_modules():
    """Module name -> source file of every Python module of the package."""
    modules = {}
    for path in PACKAGE.rglob("*.py"):
        parts = ("velnor",) + path.relative_to(PACKAGE).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        modules[".".join(parts)] = path
    return modules


def _imported(name, path, tree, modules):
    """The velnor modules that module `name` (its source `path`, parsed as `tree`) imports: a
    module named, or the package a name is taken from, and the packages above either that are not
    the importer's own (those are loaded before it)."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            targets = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:  # relative: from the importer's package, one level up per further dot
                above = package.split(".")[:len(package.split(".")) - node.level + 1]
                base = ".".join(above + ([base] if base else []))
            targets = [f"{base}.{alias.name}" if f"{base}.{alias.name}" in modules else base
                       for alias in node.names]
        else:
            continue
        for target in targets:
            parts = target.split(".")
            for end in range(1, len(parts) + 1):
                above = ".".join(parts[:end])
                if above in modules and above != name and not (name + ".").startswith(above + "."):
                    found.add(above)
    return found


def _import_graph():
    modules = _python_modules()
    return {name: _imported(name, path, ast.parse(path.read_text(), str(path)), modules)
            for name, path in modules.items()}


def _circles(graph):
    """The strongly connected groups of more than one module (Tarjan's algorithm)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for other in sorted(graph[node]):
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            group = []
            while True:
                other = stack.pop()
                on_stack.discard(other)
                group.append(other)
                if other == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return groups


def test_no_python_module_of_velnor_imports_another_in_a_circle():
    graph = _import_graph()
    assert "velnor.driver" in graph and graph["velnor.driver"]  # the walk found the modules and their imports
    assert _circles(graph) == []


def test_the_circle_finder_finds_a_circle():
    graph = {"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}
    assert _circles(graph) == [["a", "b", "c"]]
