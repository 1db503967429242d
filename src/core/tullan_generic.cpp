// velnor.core.tullan, generic routes: the module's algorithms written on NumPy and SciPy
// operations and on calls of the module's own attributes.  tullan.cpp takes them whenever its
// native route may not run (a replaced collaborator, an array of another kind, a foreign position
// lookup); they give the native route's results.
#include "core/tullan_module.hpp"

namespace velnor::tullan_module {

// ---------------------------------------------------------------------------------------------
// _popcount_i64

constexpr long long kM1 = 0x5555555555555555LL, kM2 = 0x3333333333333333LL, kM4 = 0x0F0F0F0F0F0F0F0FLL,
                    kH01 = 0x0101010101010101LL;

// The parallel bit count written on the object's own operators.
py::object popcount_ops(py::object a) {
    a = a - ((a >> py_int(1)) & py_int(kM1));
    a = (a & py_int(kM2)) + ((a >> py_int(2)) & py_int(kM2));
    a = (a + (a >> py_int(4))) & py_int(kM4);
    return ((a * py_int(kH01)) >> py_int(56)) & py_int(127);
}

// ---------------------------------------------------------------------------------------------
// _SparsePos

// Rows of the determinants of `arr` in the ascending array `d` of `n` entries, -1 where absent,
// by NumPy's sorted search.
py::object sparse_pos_lookup_ops(py::handle arr, py::handle d, py::handle n) {
    py::object flat = arr.attr("ravel")();
    py::object idx = np().attr("searchsorted")(d, flat);
    py::object idxc = np().attr("clip")(idx, 0, pyglue::borrow(n.ptr()) - py_int(1));
    py::object hit = pyglue::steal(PyObject_RichCompare(item(d, idxc).ptr(), flat.ptr(), Py_EQ));
    py::object out = np().attr("where")(hit, idxc, -1);
    return out.attr("reshape")(arr.attr("shape"));
}

// ---------------------------------------------------------------------------------------------
// _gamma_action

// The action written on NumPy operations and on the module's _bits and _popcount_i64.
py::object gamma_action_ops(py::handle mask, py::handle dets, py::handle amp) {
    py::object modes = module_attr("_bits")(mask);
    py::object cur = dets.attr("copy")();
    py::object a = amp.attr("astype")(pyglue::borrow(g.complex128));
    py::object one = py_int(1), two = py_int(2);
    py::object i_unit = pyglue::steal(PyComplex_FromDoubles(0.0, 1.0));
    py::object rev = pyglue::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyReversed_Type), modes.ptr()));
    py::object it = pyglue::steal(PyObject_GetIter(rev.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object m = pyglue::steal(raw);
        py::object p = m >> one;
        py::object bit = one << p;
        py::object below = bit - one;
        py::object par = module_attr("_popcount_i64")(cur & below);
        py::object sgn = np().attr("where")(par & one, -1.0, 1.0);
        if (truthy(m & one))
            a = a * (i_unit * sgn * (one - two * ((cur >> p) & one)));
        else
            a = a * sgn;
        cur = cur ^ bit;
    }
    if (PyErr_Occurred()) pyglue::throw_current();
    return py::make_tuple(cur, a);
}

// ---------------------------------------------------------------------------------------------
// _build_active_sparse

py::object zero_sparse(py::handle sp, Py_ssize_t nd) {
    return sp.attr("csr_matrix")(py::make_tuple(nd, nd), py::arg("dtype") = complex_type());
}

// 0.5 (H + H^dagger) of the coordinate matrix, duplicates summed, as compressed sparse rows.
py::object hermitised(py::handle sp, Py_ssize_t nd, py::handle rows, py::handle cols, py::handle vals) {
    py::object coo = sp.attr("coo_matrix")(py::make_tuple(vals, py::make_tuple(rows, cols)),
                                           py::arg("shape") = py::make_tuple(nd, nd));
    py::object H = coo.attr("tocsr")();
    py::object sum = H + H.attr("getH")();
    return (py::float_(0.5) * sum).attr("tocsr")();
}

py::object build_ops(py::handle active, py::handle dets, py::handle pos, Py_ssize_t nd, py::handle sp) {
    py::object cols = np().attr("arange")(nd);
    py::list rows_all, cols_all, vals_all;
    py::object zero = py_int(0);
    for (auto& [mask, coef] : pyglue::items(active)) {
        py::object as_int = pyglue::steal(PyNumber_Long(mask.ptr()));
        py::object modes = module_attr("_bits")(as_int);
        if (!truthy(modes)) {
            rows_all.append(cols);
            cols_all.append(cols);
            vals_all.append(np().attr("full")(nd, complex_of(coef.ptr())));
            continue;
        }
        py::object a = np().attr("full")(nd, complex_of(coef.ptr()));
        py::object out[2];
        pyglue::unpack(module_attr("_gamma_action")(mask, dets, a).ptr(), 2, out);
        py::object ridx = item(pos, out[0]);
        py::object keep = pyglue::steal(PyObject_RichCompare(ridx.ptr(), zero.ptr(), Py_GE));
        if (!truthy(keep.attr("any")())) continue;
        rows_all.append(item(ridx, keep));
        cols_all.append(item(cols, keep));
        vals_all.append(item(out[1], keep));
    }
    if (rows_all.empty()) return zero_sparse(sp, nd);
    py::object cat = np().attr("concatenate");
    return hermitised(sp, nd, cat(rows_all), cat(cols_all), cat(vals_all));
}

// ---------------------------------------------------------------------------------------------
// _gamma_expect

py::object gamma_expect_ops(py::handle mask, py::handle psi, py::handle dets, py::handle pos) {
    py::object modes = module_attr("_bits")(mask);
    py::object conj = np().attr("conj"), sum = np().attr("sum");
    if (!truthy(modes)) return complex_of(sum(conj(psi) * psi).ptr());
    py::object a = np().attr("array")(psi, py::arg("dtype") = complex_type());
    py::object out[2];
    pyglue::unpack(module_attr("_gamma_action")(mask, dets, a).ptr(), 2, out);
    py::object ridx = item(pos, out[0]);
    py::object zero = py_int(0);
    py::object keep = pyglue::steal(PyObject_RichCompare(ridx.ptr(), zero.ptr(), Py_GE));
    if (!truthy(keep.attr("any")())) return pyglue::steal(PyComplex_FromDoubles(0.0, 0.0));
    return complex_of(sum(conj(item(psi, item(ridx, keep))) * item(out[1], keep)).ptr());
}

}  // namespace velnor::tullan_module
