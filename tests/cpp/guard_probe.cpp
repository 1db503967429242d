// _guard_probe: a test module that records its collaborators with pyglue::Originals at init and
// reports the guard's answers, so tests/test_guard.py can modify them and watch the answers.
#include "pyglue/pyglue.hpp"

#include <string>

namespace {

constexpr const char* kModule = "_guard_probe";
pyglue::Originals originals;
void module_body(py::module_ m);

py::object answer(bool b) { return py::bool_(b); }
std::string text(PyObject* s) { return py::str(s).cast<std::string>(); }

}  // namespace

VELNOR_MODULE(_guard_probe, "_guard_probe", "Answers of the fast-path guard over this module's collaborators.",
              module_body)

namespace {

void module_body(py::module_ m) {
    using pyglue::arg;
    using pyglue::Args;
    originals.bind(velnor_module_state_);

    py::object helper = pyglue::function(kModule, "helper", {}, [](Args) { return py::none(); });
    m.attr("helper") = helper;
    originals.keep("helper", helper);

    py::object holder = pyglue::attr(pyglue::import("types"), "SimpleNamespace")();
    holder.attr("fn") = helper;
    m.attr("holder") = holder;
    originals.keep_member(holder, "fn", helper);

    py::object op = pyglue::function(kModule, "Thing.op", {arg("self")}, [](Args) { return py::none(); });
    py::object thing = pyglue::make_class(kModule, "Thing", py::tuple(), {{"op", op}});
    m.attr("Thing") = thing;
    originals.keep_method(thing, "op", op);

    m.attr("intact") = pyglue::function(kModule, "intact", {arg("name")},
                                        [](Args a) { return answer(originals.intact(text(a[0]).c_str())); });
    m.attr("member_intact") = pyglue::function(kModule, "member_intact", {arg("owner"), arg("name")}, [](Args a) {
        return answer(originals.member_intact(a[0], text(a[1]).c_str()));
    });
    m.attr("own_method") = pyglue::function(kModule, "own_method", {arg("obj"), arg("name")}, [](Args a) {
        return answer(originals.own_method(a[0], text(a[1]).c_str()));
    });
}

}  // namespace
