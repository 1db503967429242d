// velnor.downfold.bliss: block-invariant symmetry shifts that lower the LCU 1-norm of an operator
// without changing its spectrum in the sector of the reference electron number.
#include "pyglue/pyglue.hpp"

using pyglue::Args;

namespace {

constexpr const char* kModule = "velnor.downfold.bliss";

[[noreturn]] void not_yet(const char* what) {
    pyglue::raise(PyExc_NotImplementedError, std::string(what) + ": BLISS shifts are not available in this build");
}

void module_body(py::module_ m) {
    using pyglue::arg;
    using pyglue::kwonly;
    m.attr("build_generators") = pyglue::function(
        kModule, "build_generators",
        {arg("family"), arg("op"), arg("n_orb"), arg("n_elec"), kwonly("m_dress"), kwonly("k_poly"), kwonly("cap"),
         kwonly("spin")},
        [](Args) -> py::object { not_yet("build_generators"); });
    m.attr("bliss_reduce") = pyglue::function(
        kModule, "bliss_reduce", {arg("op"), arg("generators"), arg("columns"), kwonly("eps"), kwonly("target_cols")},
        [](Args) -> py::object { not_yet("bliss_reduce"); });
    m.attr("lcu_one_norm") = pyglue::function(kModule, "lcu_one_norm", {arg("op")},
                                              [](Args) -> py::object { not_yet("lcu_one_norm"); });
}

}  // namespace

VELNOR_MODULE(bliss, "velnor.downfold.bliss",
              "BLISS: spectrum-preserving symmetry shifts that lower the LCU 1-norm of an operator.", module_body)
