/*
 * Connects the C++ kernels to the Python interpreter through the C API. It converts and checks
 * arguments, and it raises Python exceptions from C++ by setting the error indicator and throwing
 * py::error_already_set. It also builds a vectorcall function type plus classes and dataclasses,
 * imports names, calls Python, and records original attributes so later checks can tell whether
 * they are unchanged. A call on a built function enters function_vectorcall, which binds the
 * arguments to the spec's parameters, runs the impl, and turns any C++ exception back into a set
 * Python error with a null return. A module is made by module_create and then module_exec, which
 * share ModuleState's module and interpreter_id and install the interrupt and memory hooks before
 * the module body runs.
 */
#include "pyglue.hpp"
#include "support/interrupt.hpp"
#include "support/memory.hpp"

#include <structmember.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace pyglue {

// ---------------------------------------------------------------------------------------------
// Errors

void throw_current() {
    // Callers use this right after a C API call fails; if that call left no exception, a
    // SystemError is set so the thrown error_already_set always carries one.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    // error_already_set takes the pending exception out of the indicator; the catch in
    // function_vectorcall or module_exec restores it before returning to the interpreter.
    throw py::error_already_set();
}

// Same throw-and-restore path as throw_current, with the exception built from `type` and `msg`.
void raise(PyObject* type, const std::string& msg) {
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}

void raise_from(PyObject* type, const std::string& msg, py::handle cause) {
    // The instance is made by calling the exception type with the message, so `cause` can be
    // attached to it before it is raised.
    py::object exc = steal(PyObject_CallOneArg(type, py::str(msg).ptr()));
    // An empty cause handle leaves both the cause and the context as they were.
    if (cause) {
        // `raise X from e` inside the handler of e: both the cause and the context are e.
        PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
        PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    }
    // Raising the instance itself keeps the chain set above.
    PyErr_SetObject(type, exc.ptr());
    throw py::error_already_set();
}

// Empties the error indicator into a normalised exception instance, so the C API can be used again
// before the error is raised once more with Caught::reraise.
Caught fetch() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Only the value is kept, so the traceback must be attached to it here or it is lost on
    // reraise.
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Caught{py::reinterpret_steal<py::object>(value)};
}

// Puts e's exception back into the indicator so the plain fetch can normalise it like any other
// pending error.
Caught fetch(py::error_already_set& e) {
    e.restore();
    return fetch();
}

void Caught::reraise() const {
    // Raised under the value's own type, so an instance of a subclass comes back as that subclass.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
    throw py::error_already_set();
}

// PyErr_WarnEx returns a negative value when a warnings filter turns the warning into an error;
// that error is then thrown.
void warn(PyObject* category, const std::string& msg, int stacklevel) {
    if (PyErr_WarnEx(category, msg.c_str(), stacklevel) < 0) throw_current();
}

// ---------------------------------------------------------------------------------------------
// Argument checks and conversions

void raise_arg_type(PyObject* obj, const char* expected, const char* argname, bool is_subtype) {
    // Gives, for example, "Argument 'n' has incorrect type (expected int, got str)"; %.200s caps
    // each name at 200 characters.
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 expected, Py_TYPE(obj)->tp_name);
    // An instance of a subclass of the expected type gets a note, added with the exception's
    // add_note, that tells it must be exactly that type.
    if (is_subtype) {
        Caught c = fetch();
        py::object note = py::str("Subtypes of built-in types are refused: pass exactly a " + std::string(expected) +
                                  ".");
        // The result of add_note is not used; `r` only holds the reference so it is released.
        py::object r = steal(PyObject_CallMethod(c.value.ptr(), "add_note", "O", note.ptr()));
        (void)r;
        c.reraise();
    }
    throw py::error_already_set();
}

// Only exact type identity passes; for a subclass instance PyObject_TypeCheck is true, so the
// error carries the subtype note.
void check_exact(PyObject* obj, PyTypeObject* type, const char* argname) {
    if (Py_TYPE(obj) == type) return;
    raise_arg_type(obj, type->tp_name, argname, PyObject_TypeCheck(obj, type));
}

void check_exact_or_none(PyObject* obj, PyTypeObject* type, const char* argname) {
    if (obj == Py_None) return;
    check_exact(obj, type, argname);
}

// An exact int is returned as is and None only when allowed. An int subclass, or any object whose
// type defines __int__ or __index__, goes through PyNumber_Long, so a float 2.7 comes back as the
// int 2.
py::object int_arg(PyObject* obj, const char* argname, bool allow_none) {
    if (PyLong_CheckExact(obj)) return borrow(obj);
    if (allow_none && obj == Py_None) return py::none();
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (PyLong_Check(obj) || (nb && (nb->nb_int || nb->nb_index))) return steal(PyNumber_Long(obj));
    raise_arg_type(obj, "int", argname);
}

// An int beyond the long long range makes PyLong_AsLongLong set OverflowError, which is thrown.
long long int_arg_ll(PyObject* obj, const char* argname) {
    py::object v = int_arg(obj, argname);
    long long r = PyLong_AsLongLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw_current();
    return r;
}

// Stricter than int_arg: only objects with __index__ are accepted, so a float is refused rather
// than truncated.
py::object index_arg(PyObject* obj, const char* argname) {
    if (PyLong_CheckExact(obj)) return borrow(obj);
    if (!PyIndex_Check(obj)) raise_arg_type(obj, "int", argname);
    return steal(PyNumber_Index(obj));
}

// Huge ints are described rather than printed, which keeps messages short: 2**300 has 301 bits and
// reads "an integer of 301 bits".
std::string int_text(PyObject* integer) {
    constexpr std::size_t kMaxPrintedBits = 256;
    const std::size_t bits = _PyLong_NumBits(integer);
    // (size_t)-1 together with a set error is the failure return of _PyLong_NumBits.
    if (bits == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw_current();
    if (bits > kMaxPrintedBits) return "an integer of " + std::to_string(bits) + " bits";
    py::object text = steal(PyObject_Str(integer));
    return PyUnicode_AsUTF8(text.ptr());
}

// Gives, for example, "Argument 'k' is out of range (expected 0 to 10, got 12)".
void raise_arg_range(PyObject* value, const char* argname, long long lo, long long hi) {
    raise(PyExc_ValueError, "Argument '" + std::string(argname).substr(0, 200) + "' is out of range (expected " +
                                std::to_string(lo) + " to " + std::to_string(hi) + ", got " + int_text(value) + ")");
}

namespace {

// A value too large for long long sets `overflow` and returns -1 without an error. It is then
// reported as out of range like any other value outside [lo, hi], not as an OverflowError.
long long in_range(PyObject* value, const char* argname, long long lo, long long hi) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) throw_current();
    if (overflow || v < lo || v > hi) raise_arg_range(value, argname, lo, hi);
    return v;
}

}  // namespace

// Accepts anything int_arg accepts, so a float 3.9 is checked as 3.
long long int_in_range(PyObject* obj, const char* argname, long long lo, long long hi) {
    return in_range(int_arg(obj, argname).ptr(), argname, lo, hi);
}

// Accepts only __index__ objects before the range check.
long long index_in_range(PyObject* obj, const char* argname, long long lo, long long hi) {
    return in_range(index_arg(obj, argname).ptr(), argname, lo, hi);
}

// An exact float is read directly. Any other object must define __float__, __index__ or __int__
// before PyFloat_AsDouble is tried.
double float_arg(PyObject* obj, const char* argname) {
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (!(nb && (nb->nb_float || nb->nb_index || nb->nb_int))) raise_arg_type(obj, "float", argname);
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) throw_current();
    return d;
}

// Exact complex, float and int are read directly. Any other object goes through complex(obj), so a
// string such as "1+2j" is parsed.
Py_complex to_complex(PyObject* obj) {
    if (PyComplex_CheckExact(obj)) return PyComplex_AsCComplex(obj);
    if (PyFloat_CheckExact(obj)) return Py_complex{PyFloat_AS_DOUBLE(obj), 0.0};
    if (PyLong_CheckExact(obj)) {
        // An int beyond the double range, such as 10**400, makes PyLong_AsDouble raise
        // OverflowError.
        double d = PyLong_AsDouble(obj);
        if (d == -1.0 && PyErr_Occurred()) throw_current();
        return Py_complex{d, 0.0};
    }
    py::object c = steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyComplex_Type), obj));
    Py_complex v = PyComplex_AsCComplex(c.ptr());
    // A real part of -1.0 signals failure only when an error is also set; a genuine -1 passes.
    if (v.real == -1.0 && PyErr_Occurred()) throw_current();
    return v;
}

Py_complex complex_arg(PyObject* obj, const char* argname) {
    if (PyComplex_CheckExact(obj) || PyFloat_CheckExact(obj) || PyLong_CheckExact(obj)) return to_complex(obj);
    // The conversion first: the kernels read every coefficient of an operator here (NumPy scalars
    // among them), and only a failed conversion needs to know whether the object is a number.  A
    // number's own TypeError propagates; anything else is the "incorrect type" error.
    const Py_complex v = PyComplex_AsCComplex(obj);
    // A value of -1.0 with no error pending is a genuine coefficient.
    if (!(v.real == -1.0 && PyErr_Occurred())) return v;
    // Only a TypeError is examined; any other conversion error, such as OverflowError, propagates
    // as it is.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_current();
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    // The pending error is taken out before further C API calls and kept so it can be raised again
    // unchanged.
    Caught failure = fetch();
    // A number here means a built-in numeric type or subclass, a type with __float__ or __index__,
    // or a type whose class has __complex__.
    const bool number = PyComplex_Check(obj) || PyFloat_Check(obj) || PyLong_Check(obj) ||
                        (nb && (nb->nb_float || nb->nb_index)) ||
                        PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__complex__");
    if (number) failure.reraise();
    raise_arg_type(obj, "complex", argname);
}

void check_finite_coefficients(PyObject* op, const std::string& where, const char* argname) {
    // A non-dict without an `items` attribute is not checked here at all; an error other than
    // AttributeError still propagates.
    if (!PyDict_Check(op)) {
        PyObject* items = PyObject_GetAttrString(op, "items");
        if (!items) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
            PyErr_Clear();
            return;
        }
        // `items` is only probed for existence, so its reference is dropped at once.
        Py_DECREF(items);
    }
    // Exact ints are always finite. Float and complex values, subclasses included, are read from
    // their C fields. Anything else goes through complex_arg, which may raise a TypeError for a
    // value that is not a number.
    auto finite = [](PyObject* value) {
        if (PyLong_CheckExact(value)) return true;
        if (PyFloat_Check(value)) return finite_coefficient(PyFloat_AS_DOUBLE(value), 0.0);
        if (PyComplex_Check(value)) {
            const Py_complex c = reinterpret_cast<PyComplexObject*>(value)->cval;
            return finite_coefficient(c.real, c.imag);
        }
        const Py_complex c = complex_arg(value, "coefficient");
        return finite_coefficient(c.real, c.imag);
    };
    // Stops at the first term whose coefficient fails, raising for that term.
    for_each_item(op, [&](PyObject* term, PyObject* value) {
        if (!finite(value)) raise_non_finite(where, argname, value, term);
    });
}

// Gives, for example, "<where>: op has the non-finite coefficient nan on term ((0, 1),)", with
// both values shown by their repr.
void raise_non_finite(const std::string& where, const char* argname, PyObject* value, PyObject* term) {
    py::object v = steal(PyObject_Repr(value)), t = steal(PyObject_Repr(term));
    raise(PyExc_ValueError, where + ": " + argname + " has the non-finite coefficient " + PyUnicode_AsUTF8(v.ptr()) +
                                " on term " + PyUnicode_AsUTF8(t.ptr()));
}

// Runs pending Python signal handlers, so a KeyboardInterrupt raised by one is thrown into the
// kernel. module_exec installs this as velnor::interrupt::hook.
void check_signals() {
    if (PyErr_CheckSignals() < 0) throw_current();
}

// Installed by module_exec as velnor::memory::hook. It asks velnor.memory.available_memory() for
// the free bytes, and a None answer means no check is made.
void require_memory(double bytes, std::size_t terms) {
    py::object memory = steal(PyImport_ImportModule("velnor.memory"));
    py::object free = steal(PyObject_CallMethod(memory.ptr(), "available_memory", nullptr));
    if (free.is_none()) return;
    const double available = PyFloat_AsDouble(free.ptr());
    if (available == -1.0 && PyErr_Occurred()) throw_current();
    // Written as a negation, so a NaN on either side lets the build go on.
    if (!(bytes > available)) return;
    auto size_text = [&](double n) {
        py::object n_obj = steal(PyFloat_FromDouble(n));
        py::object text = steal(PyObject_CallMethod(memory.ptr(), "size_text", "O", n_obj.ptr()));
        const char* utf8 = PyUnicode_AsUTF8(text.ptr());
        if (!utf8) throw_current();
        return std::string(utf8);
    };
    // Shortage is caught as a std::bad_alloc (see raise_out_of_memory and function_vectorcall).
    // Example: bytes 8e9 against 4e9 available gives a message with both sizes formatted by
    // velnor.memory.size_text.
    throw velnor::memory::Shortage("an operator of " + std::to_string(terms) + " terms being built needs about " +
                                   size_text(bytes) + " more but " + size_text(available) + " are available");
}

void raise_out_of_memory(const std::string& msg, const std::bad_alloc& failure) {
    // A Shortage from require_memory becomes a MemoryError chained from a MemoryError that carries
    // the shortage text.
    if (dynamic_cast<const velnor::memory::Shortage*>(&failure)) {
        py::object cause = steal(PyObject_CallFunction(PyExc_MemoryError, "s", failure.what()));
        // raise_from throws, so the plain MemoryError below is reached only for other allocation
        // failures.
        raise_from(PyExc_MemoryError, msg, cause);
    }
    raise(PyExc_MemoryError, msg);
}

// Reproduces Python's unpacking errors. A 3-tuple unpacked into 2 gives "too many values to unpack
// (expected 2)", and a 1-tuple gives "need more than 1 value to unpack".
void unpack(PyObject* obj, Py_ssize_t n, py::object* out) {
    auto too_many = [n] {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        throw py::error_already_set();
    };
    auto need_more = [](Py_ssize_t got) {
        // "%.1s" prints at most one character, so the suffix is empty for 1 and "s" otherwise.
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
        throw py::error_already_set();
    };
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(obj);
        if (size > n) too_many();
        if (size < n) need_more(size);
        PyObject** items = PySequence_Fast_ITEMS(obj);
        // borrow gives each slot of `out` its own reference to the item.
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = borrow(items[i]);
        return;
    }
    py::object it = steal(PyObject_GetIter(obj));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw_current();
            need_more(i);
        }
        out[i] = py::reinterpret_steal<py::object>(item);
    }
    // One extra item is asked for to detect a surplus; a one-shot iterator such as a generator
    // loses that item.
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        too_many();
    }
    // An exception raised by the final PyIter_Next is thrown here rather than taken as the end of
    // the items.
    if (PyErr_Occurred()) throw_current();
}

// Gives, for example, "Expected a tuple, got list".
void raise_unexpected_type(const char* expected, PyObject* obj) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(obj)->tp_name);
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// The function object

namespace {

// Per-function binding data, owned through FunctionObject::data and deleted by function_dealloc.
struct FunctionData {
    FunctionSpec spec;
    Impl impl;
    ClosureImpl closure_impl;  // used instead of impl when set
    // Interned, so keyword matching first tries pointer identity before comparing text.
    std::vector<py::object> kw_names;  // interned parameter names
    // Counts the parameters before the first keyword-only one. n_required_positional is one past
    // the last positional without a default: (x, y=0) gives 2 and 1.
    Py_ssize_t n_positional = 0;       // positional-or-keyword parameters
    Py_ssize_t n_required_positional = 0;
};

// Instance layout: `vectorcall` is found through tp_vectorcall_offset and `dict` through
// tp_dictoffset, so both offsets must match the type set up in function_type.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionData* data;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    PyObject* cells;  // a closure's cells (tuple) or null
};

PyTypeObject* function_type();

// Follows CPython's wording. With min 1 and max 2, three arguments give "f() takes at most 2
// positional arguments (3 given)"; with min and max both 2 and no *args, one argument gives
// "exactly 2 ... (1 given)".
[[noreturn]] void raise_argtuple(const FunctionData& d, Py_ssize_t found) {
    Py_ssize_t min = d.n_required_positional, max = d.n_positional;
    bool exact = (min == max) && !d.spec.varargs;
    const char* more_or_less;
    Py_ssize_t expected;
    if (found < min) {
        expected = min;
        more_or_less = "at least";
    } else {
        expected = max;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 d.spec.name.c_str(), more_or_less, expected, expected == 1 ? "" : "s", found);
    throw py::error_already_set();
}

// Binds each argument to a slot of `values`, indexed like spec.params with one extra slot for the
// *args tuple. Defaults fill the gaps, then the impl runs. The slots only borrow: the args array
// and the defaults outlive the call.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* self = reinterpret_cast<FunctionObject*>(callable);
    const FunctionData& d = *self->data;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(d.spec.params.size());
    try {
        // A null slot means the parameter is still unbound.
        std::vector<PyObject*> values(static_cast<size_t>(nparams) + (d.spec.varargs ? 1 : 0), nullptr);
        py::object rest;  // the *args tuple
        // Extra positionals are an error unless the function takes *args.
        if (nargs > d.n_positional && !d.spec.varargs) raise_argtuple(d, nargs);
        Py_ssize_t npos = nargs < d.n_positional ? nargs : d.n_positional;
        for (Py_ssize_t i = 0; i < npos; ++i) values[i] = args[i];
        if (d.spec.varargs) {
            Py_ssize_t extra = nargs > d.n_positional ? nargs - d.n_positional : 0;
            rest = steal(PyTuple_New(extra));
            // Py_NewRef because PyTuple_SET_ITEM steals the reference it stores.
            for (Py_ssize_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(rest.ptr(), i, Py_NewRef(args[d.n_positional + i]));
            values[nparams] = rest.ptr();
        }
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        // Keyword arguments: match each to its parameter.
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // By the vectorcall convention, keyword values follow the nargs positional ones in
            // `args`.
            PyObject* value = args[nargs + k];
            Py_ssize_t found = -1;
            // Pointer identity first, since keyword names from Python source are usually interned;
            // the text comparison below is the fallback.
            for (Py_ssize_t j = 0; j < nparams; ++j) {
                if (d.kw_names[j].ptr() == key) {
                    found = j;
                    break;
                }
            }
            if (found < 0) {
                for (Py_ssize_t j = 0; j < nparams; ++j) {
                    int eq = PyUnicode_Compare(d.kw_names[j].ptr(), key);
                    if (eq == -1 && PyErr_Occurred()) throw_current();
                    if (eq == 0) {
                        found = j;
                        break;
                    }
                }
            }
            if (found < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", d.spec.name.c_str(), key);
                throw py::error_already_set();
            }
            // The slot was already filled by a positional argument or by an earlier keyword.
            if (values[found]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             d.spec.name.c_str(), key);
                throw py::error_already_set();
            }
            values[found] = value;
        }
        // Positional parameters: defaults, or the first missing one is an error.
        for (Py_ssize_t j = 0; j < d.n_positional; ++j) {
            if (values[j]) continue;
            const Param& p = d.spec.params[j];
            if (p.default_value) {
                values[j] = p.default_value.ptr();
                continue;
            }
            // The first unbound positional without a default fails; `j` counts the positional
            // slots bound before it.
            raise_argtuple(d, j);
        }
        // Keyword-only parameters.
        for (Py_ssize_t j = d.n_positional; j < nparams; ++j) {
            if (values[j]) continue;
            const Param& p = d.spec.params[j];
            if (p.default_value) {
                values[j] = p.default_value.ptr();
                continue;
            }
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", d.spec.name.c_str(),
                         d.kw_names[j].ptr());
            throw py::error_already_set();
        }
        // A closure receives its cells tuple ahead of the bound arguments.
        py::object result = d.closure_impl
                                ? d.closure_impl(py::handle(self->cells), Args(values.data(), values.size()))
                                : d.impl(Args(values.data(), values.size()));
        // An empty result object is returned to Python as None.
        if (!result) return Py_NewRef(Py_None);
        return result.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (py::builtin_exception& e) {
        e.set_error();
        return nullptr;
    } catch (velnor::memory::Shortage& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
        return nullptr;
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

// Behaves like a Python function: read from an instance it becomes a bound method, and read from
// the class or with no instance it is itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

void function_dealloc(PyObject* o) {
    auto* self = reinterpret_cast<FunctionObject*>(o);
    // Untracked first so the garbage collector never visits an object that is being freed.
    PyObject_GC_UnTrack(o);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    Py_CLEAR(self->module);
    Py_CLEAR(self->doc);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->cells);
    // `data` may still be null if make_function failed before handing it over; deleting null does
    // nothing.
    delete self->data;
    PyObject_GC_Del(o);
}

int function_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<FunctionObject*>(o);
    // Only `dict` and `cells` are visited and cleared by the collector.
    Py_VISIT(self->dict);
    Py_VISIT(self->cells);
    return 0;
}

int function_clear(PyObject* o) {
    auto* self = reinterpret_cast<FunctionObject*>(o);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->cells);
    return 0;
}

PyObject* function_repr(PyObject* o) {
    auto* self = reinterpret_cast<FunctionObject*>(o);
    // Shows, for example, "<function Op.apply at 0x...>".
    return PyUnicode_FromFormat("<function %U at %p>", self->qualname, o);
}

PyObject* function_reduce(PyObject* o, PyObject*) {
    auto* self = reinterpret_cast<FunctionObject*>(o);
    // A string from __reduce__ makes pickle store the function by reference under that name
    // instead of rebuilding it.
    return Py_NewRef(self->qualname);
}

// T_OBJECT members with flags 0 are writable, and a deleted one reads back as None.
PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), 0, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyMethodDef function_methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};

PyGetSetDef function_getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                                 {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject* function_type() {
    // Readied once, on first use. If PyType_Ready throws, the static initialisation is not
    // complete and is tried again on the next call.
    static PyTypeObject* type = [] {
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "velnor_function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = function_dealloc;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_repr = function_repr;
        // Calls that arrive through tp_call, such as those with a kwargs dict, are routed to the
        // same vectorcall.
        t.tp_call = PyVectorcall_Call;
        // METHOD_DESCRIPTOR lets a method call pass the instance as the first argument without
        // building the bound method that function_descr_get would return.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_traverse = function_traverse;
        t.tp_clear = function_clear;
        t.tp_methods = function_methods;
        t.tp_members = function_members;
        t.tp_getset = function_getset;
        t.tp_descr_get = function_descr_get;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        if (PyType_Ready(&t) < 0) throw_current();
        return &t;
    }();
    return type;
}

}  // namespace

// Interns the parameter names, counts the positional ones and refuses a positional parameter after
// a keyword-only one. It then builds the object so that a throw at any later step frees
// everything.
py::object make_function(FunctionSpec spec, Impl impl) {
    auto data = std::make_unique<FunctionData>();
    // An empty qualname falls back to the plain name.
    if (spec.qualname.empty()) spec.qualname = spec.name;
    data->spec = std::move(spec);
    data->impl = std::move(impl);
    bool seen_kwonly = false;
    for (const Param& p : data->spec.params) {
        PyObject* s = PyUnicode_InternFromString(p.name);
        data->kw_names.push_back(steal(s));
        if (p.kind == Kind::KeywordOnly) {
            seen_kwonly = true;
        } else {
            if (seen_kwonly) raise(PyExc_SystemError, "positional parameter after keyword-only parameter");
            ++data->n_positional;
            // Each positional without a default moves the required count up to its position: for
            // (a, b=1, c) it ends at 3.
            if (!p.default_value) data->n_required_positional = data->n_positional;
        }
    }
    PyTypeObject* t = function_type();
    auto* f = PyObject_GC_New(FunctionObject, t);
    if (!f) throw_current();
    f->vectorcall = function_vectorcall;
    f->data = nullptr;
    // Every pointer is null before any step that can throw, so dealloc can clear them whichever
    // step fails.
    f->name = f->qualname = f->module = f->doc = f->dict = f->cells = nullptr;
    // From here `owner` holds the object, so a throwing py::str below frees it through
    // function_dealloc.
    py::object owner = steal(reinterpret_cast<PyObject*>(f));
    f->name = py::str(data->spec.name).release().ptr();
    f->qualname = py::str(data->spec.qualname).release().ptr();
    f->module = data->spec.module.empty() ? Py_NewRef(Py_None) : py::str(data->spec.module).release().ptr();
    f->doc = data->spec.has_doc ? py::str(data->spec.doc).release().ptr() : Py_NewRef(Py_None);
    // The unique_ptr gives up `data` only after every fallible step; before that it frees the data
    // itself.
    f->data = data.release();
    // Tracked by the collector only once every field is set.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return owner;
}

py::object function(const std::string& module, const std::string& qualname, std::vector<Param> params, Impl impl,
                    const char* doc, bool varargs) {
    FunctionSpec spec;
    auto dot = qualname.rfind('.');
    // The name is the part after the last dot: "Op.apply" gives "apply". A null doc leaves __doc__
    // as None.
    spec.name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    spec.qualname = qualname;
    spec.module = module;
    if (doc) {
        spec.doc = doc;
        spec.has_doc = true;
    }
    spec.params = std::move(params);
    spec.varargs = varargs;
    return make_function(std::move(spec), std::move(impl));
}

py::object closure(const std::string& module, const std::string& qualname, std::vector<Param> params,
                   py::tuple cells, ClosureImpl impl, bool varargs) {
    // Built with an empty Impl; function_vectorcall prefers closure_impl once it is set just
    // below.
    py::object f = function(module, qualname, std::move(params), Impl(), nullptr, varargs);
    auto* fo = reinterpret_cast<FunctionObject*>(f.ptr());
    fo->data->closure_impl = std::move(impl);
    // The object takes over the tuple's reference; function_dealloc releases it.
    fo->cells = cells.release().ptr();
    return f;
}

py::object staticmethod(py::handle f) {
    // Same as applying @staticmethod to `f`.
    return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), f.ptr()));
}
py::object classmethod(py::handle f) {
    // Same as applying @classmethod to `f`.
    return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyClassMethod_Type), f.ptr()));
}
py::object property(py::handle fget) {
    // Same as property(fget): a read-only property.
    return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), fget.ptr()));
}

// ---------------------------------------------------------------------------------------------
// Classes

py::object make_class(const std::string& module, const std::string& name, py::tuple bases, const Members& members,
                      const char* doc) {
    // Builds the namespace a class statement would and calls the metaclass with (name, bases,
    // namespace).
    py::dict ns;
    ns["__module__"] = py::str(module);
    ns["__qualname__"] = py::str(name);
    if (doc) ns["__doc__"] = py::str(doc);
    for (const auto& [key, value] : members) ns[py::str(key)] = value;
    // The metaclass is taken from the type of the first base only, or `type` when there are no
    // bases.
    PyObject* meta = bases.empty() ? reinterpret_cast<PyObject*>(&PyType_Type)
                                   : reinterpret_cast<PyObject*>(Py_TYPE(bases[0].ptr()));
    return steal(PyObject_CallFunctionObjArgs(meta, py::str(name).ptr(), bases.ptr(), ns.ptr(), nullptr));
}

py::object make_dataclass(const std::string& module, const std::string& name, const std::vector<Field>& fields,
                          const Members& members, bool frozen, const char* doc) {
    // Field types go into __annotations__ as strings. Fields are declared in the given order, so a
    // field without a default after one with a default makes dataclasses raise TypeError.
    py::object dataclasses = import("dataclasses");
    py::dict ns;
    ns["__module__"] = py::str(module);
    ns["__qualname__"] = py::str(name);
    if (doc) ns["__doc__"] = py::str(doc);
    py::dict annotations;
    for (const Field& f : fields) annotations[py::str(f.name)] = py::str(f.annotation);
    ns["__annotations__"] = annotations;
    for (const Field& f : fields) {
        if (!f.default_value) continue;
        // A default_factory field gets dataclasses.field(default_factory=...), so each instance
        // calls the factory instead of sharing one object.
        if (f.default_factory)
            ns[py::str(f.name)] = dataclasses.attr("field")(py::arg("default_factory") = f.default_value);
        else
            ns[py::str(f.name)] = f.default_value;
    }
    // Members are set after the field defaults, so a member with a field's name replaces that
    // default.
    for (const auto& [key, value] : members) ns[py::str(key)] = value;
    py::object cls = steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type),
                                                        py::str(name).ptr(), py::tuple().ptr(), ns.ptr(), nullptr));
    // frozen=True makes assigning an attribute on an instance raise
    // dataclasses.FrozenInstanceError.
    py::object deco = dataclasses.attr("dataclass")(py::arg("frozen") = py::bool_(frozen));
    return deco(cls);
}

// ---------------------------------------------------------------------------------------------
// Imports

py::object import(const char* name) { return steal(PyImport_ImportModule(name)); }

py::object import_from(const char* module, const char* name) {
    // A fromlist makes a package import `name` as a submodule when it is not already an attribute,
    // as `from module import name` does.
    py::object fromlist = py::make_tuple(py::str(name));
    py::object mod = steal(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    // Fails for modules without __file__, such as built-in ones; the message then says "unknown
    // location".
    PyObject* file = PyModule_GetFilenameObject(mod.ptr());
    if (file) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%S)", name, module, file);
        Py_DECREF(file);
    } else {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (unknown location)", name, module);
    }
    throw py::error_already_set();
}

py::object attr(py::handle obj, const char* name) { return steal(PyObject_GetAttrString(obj.ptr(), name)); }

// For level > 0 the import is relative to the package named by `globals`: level 1 names a sibling
// module.
py::object import_from(py::handle globals, const char* module, const char* name, int level) {
    py::object fromlist = py::make_tuple(py::str(name));
    py::object mod = steal(PyImport_ImportModuleLevelObject(py::str(module).ptr(), globals.ptr(), nullptr,
                                                            fromlist.ptr(), level));
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    // The module's own __name__ is shown, since `module` may be a relative name.
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%U'", name, attr(mod, "__name__").ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// Fast-path guard

namespace {
// getattr(owner, name) is `expected`; a failing look-up is a difference.
bool attr_is(PyObject* owner, PyObject* name, PyObject* expected) {
    // Compared by identity, not equality: an equal but different replacement counts as changed.
    PyObject* v = PyObject_GetAttr(owner, name);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    const bool same = v == expected;
    Py_DECREF(v);
    return same;
}
}  // namespace

void Originals::add(Kind kind, py::handle owner, const char* name, py::handle obj) {
    // The name is kept interned for the later getattr checks. The owner is null for a module
    // attribute, hence Py_XNewRef; both references are held by the entry.
    PyObject* name_obj = check(PyUnicode_InternFromString(name));
    entries_.push_back(Entry{kind, name, name_obj, Py_XNewRef(owner.ptr()), Py_NewRef(obj.ptr())});
}

void Originals::keep(const char* name, py::handle obj) { add(Kind::ModuleAttr, py::handle(), name, obj); }
void Originals::keep_member(py::handle owner, const char* name, py::handle obj) { add(Kind::Member, owner, name, obj); }

// Reads the class's own __dict__, not getattr, so the raw staticmethod or classmethod wrapper is
// seen; for those the underlying __func__ is recorded, which is what binding yields.
void Originals::keep_method(py::handle cls, const char* name) {
    if (!PyType_Check(cls.ptr())) raise(PyExc_SystemError, std::string("keep_method: not a class, for ") + name);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // A borrowed reference that looks only at the class itself, not its bases.
    PyObject* member = PyDict_GetItemString(type->tp_dict, name);
    if (!member)
        raise(PyExc_SystemError, std::string("keep_method: the class ") + type->tp_name + " has no member " + name);
    if (Py_IS_TYPE(member, &PyStaticMethod_Type))
        add(Kind::StaticMethod, cls, name, attr(member, "__func__"));
    else if (Py_IS_TYPE(member, &PyClassMethod_Type))
        add(Kind::ClassMethod, cls, name, attr(member, "__func__"));
    else
        add(Kind::Method, cls, name, member);
}

void Originals::keep_library_member(const char* owner, const char* name, const char* home) {
    // Only remembered here; the library is imported and the entry recorded at the first
    // library_member_intact call.
    pending_.push_back(Pending{owner, name, home});
}

const Originals::Entry* Originals::find(Kind kind, PyObject* owner, const char* name) const {
    // A linear search in recording order; the first match wins.
    for (const Entry& e : entries_)
        if (e.kind == kind && e.owner == owner && e.name == name) return &e;
    return nullptr;
}

const Originals::Entry* Originals::find_method(PyObject* cls, const char* name, bool subclasses) const {
    for (const Entry& e : entries_) {
        if (e.kind != Kind::Method && e.kind != Kind::StaticMethod && e.kind != Kind::ClassMethod) continue;
        if (e.name != name) continue;
        // With `subclasses`, an entry recorded on any base of `cls` also matches.
        if (e.owner == cls || (subclasses && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls),
                                                              reinterpret_cast<PyTypeObject*>(e.owner))))
            return &e;
    }
    return nullptr;
}

bool Originals::binds_to(const Entry& e, PyObject* owner) const {
    // Goes through normal attribute lookup, so an override in a subclass, or an instance attribute
    // that shadows the method, makes the check fail.
    PyObject* v = PyObject_GetAttr(owner, e.name_obj);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    const bool on_class = PyType_Check(owner);
    bool same = false;
    switch (e.kind) {
        case Kind::Method:  // the function itself through the class, bound to an instance
            same = on_class ? v == e.object
                            : PyMethod_Check(v) && PyMethod_GET_FUNCTION(v) == e.object &&
                                  PyMethod_GET_SELF(v) == owner;
            break;
        case Kind::ClassMethod:  // bound to the class, or to the instance's class
            same = PyMethod_Check(v) && PyMethod_GET_FUNCTION(v) == e.object &&
                   PyMethod_GET_SELF(v) == (on_class ? owner : reinterpret_cast<PyObject*>(Py_TYPE(owner)));
            break;
        case Kind::StaticMethod:
            same = v == e.object;
            break;
        default:
            break;
    }
    Py_DECREF(v);
    return same;
}

void Originals::record_pending() {
    std::vector<Pending> todo;
    // Swapped out first, so each pending entry is handled once even if an import below reaches
    // back into these checks.
    todo.swap(pending_);
    for (const Pending& p : todo) {
        PyObject* home = PyImport_ImportModule(p.home.c_str());
        PyObject* own = home ? PyObject_GetAttrString(home, p.name.c_str()) : nullptr;
        PyObject* where = own ? PyObject_GetAttrString(own, "__module__") : nullptr;
        // Recorded only when the object's __module__ is `home`, that is, when the object is the
        // library's own definition.
        const bool defined_there =
            where && PyUnicode_Check(where) && PyUnicode_CompareWithASCIIString(where, p.home.c_str()) == 0;
        PyObject* owner = defined_there ? PyImport_ImportModule(p.owner.c_str()) : nullptr;
        // Any failed import or lookup drops the entry without an error; library_member_intact then
        // answers false for it.
        PyErr_Clear();
        if (owner) add(Kind::LibraryMember, owner, p.name.c_str(), own);
        Py_XDECREF(owner);
        Py_XDECREF(where);
        Py_XDECREF(own);
        Py_XDECREF(home);
    }
}

PyObject* Originals::kept(const char* name) const {
    // A borrowed reference to the recorded object, or null when nothing was kept under `name`.
    const Entry* e = find(Kind::ModuleAttr, nullptr, name);
    return e ? e->object : nullptr;
}

bool Originals::intact(const char* name) const {
    const Entry* e = find(Kind::ModuleAttr, nullptr, name);
    // False until module_exec has set the module in the state, and false once the attribute
    // differs from the recorded object.
    return e && state_ && state_->module && attr_is(state_->module, e->name_obj, e->object);
}

bool Originals::intact(std::initializer_list<const char*> names) const {
    for (const char* n : names)
        if (!intact(n)) return false;
    return true;
}

bool Originals::member_intact(py::handle owner, const char* name) const {
    const Entry* e = find(Kind::Member, owner.ptr(), name);
    return e && attr_is(owner.ptr(), e->name_obj, e->object);
}

bool Originals::own_method(py::handle obj, const char* name) const {
    // Looks only at entries for the object's exact type, so an instance of a subclass fails.
    const Entry* e = find_method(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), name, /*subclasses=*/false);
    return e && binds_to(*e, obj.ptr());
}

bool Originals::inherited_method(py::handle owner, const char* name) const {
    // Accepts a class or an instance; entries recorded on any base class count.
    PyObject* cls = PyType_Check(owner.ptr()) ? owner.ptr() : reinterpret_cast<PyObject*>(Py_TYPE(owner.ptr()));
    const Entry* e = find_method(cls, name, /*subclasses=*/true);
    return e && binds_to(*e, owner.ptr());
}

bool Originals::library_member_intact(const char* owner, const char* name) {
    // Not const: the first call records the pending library entries.
    if (!pending_.empty()) record_pending();
    PyObject* module = PyImport_ImportModule(owner);
    if (!module) {
        PyErr_Clear();
        return false;
    }
    const Entry* e = find(Kind::LibraryMember, module, name);
    const bool same = e && attr_is(module, e->name_obj, e->object);
    Py_DECREF(module);
    return same;
}

// ---------------------------------------------------------------------------------------------
// Calling Python

py::object call(py::handle fn, std::initializer_list<py::handle> args, std::initializer_list<Kw> kwargs) {
    // Vectorcall layout: the positional values, then the keyword values, with their names in a
    // tuple.
    std::vector<PyObject*> argv;
    argv.reserve(args.size() + kwargs.size());
    for (py::handle a : args) argv.push_back(a.ptr());
    py::object names;
    if (kwargs.size() > 0) {
        names = steal(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
        Py_ssize_t i = 0;
        for (const Kw& kw : kwargs) {
            // PyTuple_SET_ITEM takes over the new reference from PyUnicode_InternFromString.
            PyTuple_SET_ITEM(names.ptr(), i++, check(PyUnicode_InternFromString(kw.name)));
            argv.push_back(kw.value.ptr());
        }
    }
    // Only args.size() counts as positional, and PY_VECTORCALL_ARGUMENTS_OFFSET is not set, so the
    // callee may not write into argv[-1].
    return steal(PyObject_Vectorcall(fn.ptr(), argv.data(), args.size(), names.ptr()));
}

py::object call_method(py::handle obj, const char* name, std::initializer_list<py::handle> args,
                       std::initializer_list<Kw> kwargs) {
    return call(attr(obj, name), args, kwargs);
}

// ---------------------------------------------------------------------------------------------
// Small Python operations

std::vector<py::object> unpack(py::handle obj, size_t n) {
    std::vector<py::object> out(n);
    // Has the same errors as the pointer form: wrong counts give Python's unpacking ValueErrors.
    unpack(obj.ptr(), static_cast<Py_ssize_t>(n), out.data());
    return out;
}

long long index_value(PyObject* obj) {
    // Accepts any __index__ object; a value beyond long long raises OverflowError.
    py::object idx = steal(PyNumber_Index(obj));
    long long v = PyLong_AsLongLong(idx.ptr());
    if (v == -1 && PyErr_Occurred()) throw_current();
    return v;
}

// PyObject_IsTrue returns -1 when __bool__ or __len__ fails.
bool truth(py::handle obj) { return check(PyObject_IsTrue(obj.ptr())) != 0; }

// ---------------------------------------------------------------------------------------------
// Operators and their terms

void check_operator(PyObject* op, const char* argname) {
    // Any object with an `items` attribute passes as an operator; anything else gets the type
    // error naming dict.
    if (PyDict_Check(op) || PyObject_HasAttrString(op, "items")) return;
    raise_arg_type(op, "dict", argname);
}

void raise_ladder_action(PyObject* action) {
    // Example: action 2 gives "action 2 is outside the kernel's actions 0 (annihilation) and 1
    // (creation)".
    raise(PyExc_ValueError, "action " + int_text(action) + " is outside the kernel's actions 0 (annihilation) and 1 (creation)");
}

LadderPair ladder_pair(PyObject* mode, PyObject* action, const char* mode_name) {
    LadderPair pair;
    pair.mode = index_arg(mode, mode_name);
    int overflow = 0;
    pair.value = PyLong_AsLongLongAndOverflow(pair.mode.ptr(), &overflow);
    if (pair.value == -1 && PyErr_Occurred()) throw_current();
    // A mode too large for long long is not an error here: `fits` is false and the caller decides.
    pair.fits = overflow == 0;
    py::object a = index_arg(action, "action");
    const long v = PyLong_AsLongAndOverflow(a.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_current();
    // The action must be exactly 0 or 1 after __index__, so True passes as creation and 2 or any
    // huge int is refused.
    if (overflow || (v != 0 && v != 1)) raise_ladder_action(a.ptr());
    pair.create = v == 1;
    return pair;
}

void rethrow_malformed_term(py::error_already_set& e, PyObject* term, const char* argname) {
    // Only a ValueError or TypeError gets a note naming the term, with its repr cut to 200
    // characters plus "..."; other errors are raised again unchanged.
    Caught c = fetch(e);
    // A term whose repr fails keeps its error without the note.
    PyObject* repr = c.is(PyExc_ValueError) || c.is(PyExc_TypeError) ? PyObject_Repr(term) : nullptr;
    const char* text = repr ? PyUnicode_AsUTF8(repr) : nullptr;
    if (text) {
        std::string shown = text;
        if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
        const std::string note = std::string(argname) + " holds the term " + shown +
                                 ": a term is a sequence of (mode, action) pairs";
        Py_XDECREF(PyObject_CallMethod(c.value.ptr(), "add_note", "s", note.c_str()));
    }
    Py_XDECREF(repr);
    // Clears any error left by repr or add_note, so the original exception is the one raised.
    PyErr_Clear();
    c.reraise();
}

// ---------------------------------------------------------------------------------------------
// Iteration helpers

std::vector<std::pair<py::object, py::object>> items(py::handle mapping) {
    std::vector<std::pair<py::object, py::object>> out;
    PyObject* m = mapping.ptr();
    // An exact dict is read directly with PyDict_Next; other mappings go through items(), and each
    // item must unpack into exactly two values.
    if (PyDict_CheckExact(m)) {
        out.reserve(static_cast<size_t>(PyDict_GET_SIZE(m)));
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(m, &pos, &k, &v)) out.emplace_back(borrow(k), borrow(v));
        return out;
    }
    py::object view = steal(PyObject_CallMethod(m, "items", nullptr));
    py::object iter = steal(PyObject_GetIter(view.ptr()));
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        py::object owned = steal(item);
        py::object kv[2];
        unpack(owned.ptr(), 2, kv);
        out.emplace_back(std::move(kv[0]), std::move(kv[1]));
    }
    // An exception raised while iterating ends the loop and is thrown here rather than taken as
    // the end.
    if (PyErr_Occurred()) throw_current();
    return out;
}

py::object new_dict(py::handle obj) {
    // An exact dict is copied shallowly; anything else goes through dict(obj), which takes a
    // mapping or an iterable of pairs.
    if (PyDict_CheckExact(obj.ptr())) return steal(PyDict_Copy(obj.ptr()));
    return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), obj.ptr()));
}

double abs_double(PyObject* value) {
    if (PyFloat_CheckExact(value)) return std::fabs(PyFloat_AS_DOUBLE(value));
    if (PyComplex_CheckExact(value)) {
        Py_complex z = PyComplex_AsCComplex(value);
        // As Python's abs does, an infinite part gives inf even when the other part is nan.
        if (std::isinf(z.real) || std::isinf(z.imag)) return HUGE_VAL;
        // A sum with a nan is nan.
        if (std::isnan(z.real) || std::isnan(z.imag)) return z.real + z.imag;  // nan
        double r = std::hypot(z.real, z.imag);
        // hypot can overflow for finite parts near the double limit; this matches the
        // OverflowError of Python's abs on a complex.
        if (std::isinf(r)) raise(PyExc_OverflowError, "absolute value too large");
        return r;
    }
    // Other types use Python's abs and then convert to double, so an int beyond the double range
    // raises OverflowError.
    py::object a = steal(PyNumber_Absolute(value));
    double d = PyFloat_AsDouble(a.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw_current();
    return d;
}

bool abs_greater(PyObject* value, double tol) {
    // Exact float and complex are compared as doubles.
    if (PyFloat_CheckExact(value) || PyComplex_CheckExact(value)) return abs_double(value) > tol;
    // Any other type is compared in Python, so an int such as 10**400 is compared exactly and
    // without overflow.
    py::object a = steal(PyNumber_Absolute(value));
    py::object t = steal(PyFloat_FromDouble(tol));
    return check(PyObject_RichCompareBool(a.ptr(), t.ptr(), Py_GT)) == 1;
}

// ---------------------------------------------------------------------------------------------
// Modules

namespace {

int check_single_interpreter(ModuleState& st) {
    // The first module creation records the interpreter ID, and a creation under any other
    // interpreter is refused; an ID of -1 means the lookup failed with an error set.
    std::int64_t current = PyInterpreterState_GetID(PyThreadState_Get()->interp);
    if (st.interpreter_id == -1) {
        st.interpreter_id = current;
        return current == -1 ? -1 : 0;
    }
    if (st.interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return -1;
    }
    return 0;
}

// A missing spec attribute is skipped without error. None is skipped unless allow_none, so
// __path__ is set only for a package.
int copy_spec_attr(PyObject* spec, PyObject* moddict, const char* from, const char* to, bool allow_none) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    int result = 0;
    if (value) {
        if (allow_none || value != Py_None) result = PyDict_SetItemString(moddict, to, value);
        Py_DECREF(value);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        result = -1;
    }
    return result;
}

}  // namespace

void refuse_reinitialisation(const ModuleState& st) {
    // Only sets the error; callers return their own failure value.
    PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                 st.short_name);
}

PyObject* module_create(ModuleState& st, PyObject* spec, PyModuleDef*) {
    if (check_single_interpreter(st)) return nullptr;
    // Top-level statements run once per process: a second import (after the module was removed
    // from sys.modules) is refused rather than handed the old module or a half-new one.
    if (st.module) return refuse_reinitialisation(st), nullptr;
    // The module is named after spec.name, and the loader, origin, parent and search locations are
    // copied from the spec into its dict.
    PyObject* modname = PyObject_GetAttrString(spec, "name");
    if (!modname) return nullptr;
    PyObject* module = PyModule_NewObject(modname);
    Py_DECREF(modname);
    if (!module) return nullptr;
    PyObject* moddict = PyModule_GetDict(module);
    if (copy_spec_attr(spec, moddict, "loader", "__loader__", true) < 0 ||
        copy_spec_attr(spec, moddict, "origin", "__file__", true) < 0 ||
        copy_spec_attr(spec, moddict, "parent", "__package__", true) < 0 ||
        copy_spec_attr(spec, moddict, "submodule_search_locations", "__path__", false) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

int module_exec(ModuleState& st, PyObject* m, void (*body)(py::module_)) {
    if (st.module) return refuse_reinitialisation(st), -1;
    // Set before the body runs, so a second exec is refused; it is cleared again on any failure
    // below.
    st.module = Py_NewRef(m);
    // A module built for one interpreter version and loaded by another warns and goes on.
    const char* runtime = Py_GetVersion();
    char compiled[16];
    std::snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    size_t n = std::strlen(compiled);
    // Compares "major.minor" with the start of the runtime's version string. The next character
    // must not be a digit, so a build for "3.1" still warns on runtime "3.12.0".
    if (std::strncmp(runtime, compiled, n) != 0 || (runtime[n] >= '0' && runtime[n] <= '9')) {
        char msg[200];
        std::snprintf(msg, sizeof msg, "module '%s' was built for Python %s but runs on Python %.20s", st.full_name,
                      compiled, runtime);
        // A filter that turns the warning into an error makes the import fail.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, msg, 1) < 0) {
            Py_CLEAR(st.module);
            return -1;
        }
    }
    // Process-wide hooks, set before the body so kernels that run during import can already check
    // signals and memory.
    velnor::interrupt::hook = &check_signals;
    velnor::memory::hook = &require_memory;
    try {
        body(py::reinterpret_borrow<py::module_>(m));
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    // Clearing the module lets a later import try again instead of being refused as a
    // re-initialisation.
    Py_CLEAR(st.module);
    return -1;
}

}  // namespace pyglue
