// _guard_probe: a test module that records its collaborators with pyglue::Originals at init and
// reports the guard's answers, so tests/test_guard.py can modify them and watch the answers.
//
// Its library records name the modules "_guard_library" (the owner, as a package re-exports)
// and "_guard_library_home" (where the objects are defined), which the test installs before it
// asks the first question.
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

    auto none = [](Args) { return py::none(); };
    py::object op = pyglue::function(kModule, "Thing.op", {arg("self")}, none);
    py::object cm = pyglue::function(kModule, "Thing.cm", {arg("cls")}, none);
    py::object sm = pyglue::function(kModule, "Thing.sm", {}, none);
    py::object thing = pyglue::make_class(
        kModule, "Thing", py::tuple(),
        {{"op", op}, {"cm", pyglue::classmethod(cm)}, {"sm", pyglue::staticmethod(sm)}});
    m.attr("Thing") = thing;
    for (const char* name : {"op", "cm", "sm"}) originals.keep_method(thing, name);

    originals.keep_library_member("_guard_library", "fn", "_guard_library_home");
    originals.keep_library_member("_guard_library", "early", "_guard_library_home");

    m.attr("intact") = pyglue::function(kModule, "intact", {arg("name")},
                                        [](Args a) { return answer(originals.intact(text(a[0]).c_str())); });
    m.attr("member_intact") = pyglue::function(kModule, "member_intact", {arg("owner"), arg("name")}, [](Args a) {
        return answer(originals.member_intact(a[0], text(a[1]).c_str()));
    });
    m.attr("own_method") = pyglue::function(kModule, "own_method", {arg("obj"), arg("name")}, [](Args a) {
        return answer(originals.own_method(a[0], text(a[1]).c_str()));
    });
    m.attr("inherited_method") =
        pyglue::function(kModule, "inherited_method", {arg("owner"), arg("name")}, [](Args a) {
            return answer(originals.inherited_method(a[0], text(a[1]).c_str()));
        });
    m.attr("library_member_intact") =
        pyglue::function(kModule, "library_member_intact", {arg("owner"), arg("name")}, [](Args a) {
            return answer(originals.library_member_intact(text(a[0]).c_str(), text(a[1]).c_str()));
        });
}

}  // namespace
