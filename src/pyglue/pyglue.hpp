// pyglue: the small toolkit every velnor extension module is written with.
//
// It gives C++ code the behaviour that callers of the package rely on from Python:
//   * multi-phase module initialisation that refuses a second interpreter and a second
//     initialisation (see VELNOR_MODULE);
//   * functions with Python argument handling (positional, keyword, keyword-only, defaults,
//     *args) and the interpreter's usual error wordings (make_function);
//   * exact-type argument checks and int/float argument conversion;
//   * raise-from, warnings that honour the warning filters;
//   * real Python classes (instance, static and class methods, properties) and dataclasses;
//   * imports and module-attribute look-ups made at call time (module_attr).
//
// Errors cross C++ as py::error_already_set: pyglue::raise and friends set the Python error
// and throw; the function trampoline turns any escaping C++ exception back into a Python one.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace pyglue {

// ---------------------------------------------------------------------------------------------
// Errors

// Throw the Python error that is currently set (it must be set).
[[noreturn]] void throw_current();
// Set `type(msg)` and throw it.
[[noreturn]] void raise(PyObject* type, const std::string& msg);
// Raise `type(msg)` with `cause` as its __cause__ (and __context__): `raise type(msg) from cause`.
[[noreturn]] void raise_from(PyObject* type, const std::string& msg, py::handle cause);
// Check a C-API result: throw the current Python error when `p` is null.
inline PyObject* check(PyObject* p) {
    if (!p) throw_current();
    return p;
}
inline int check(int rc) {
    if (rc < 0) throw_current();
    return rc;
}
// New reference -> py::object (throws when null).
inline py::object steal(PyObject* p) { return py::reinterpret_steal<py::object>(check(p)); }
inline py::object borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }

// A Python exception caught in C++: the exception instance and whether it is of a class.
struct Caught {
    py::object value;  // the exception instance
    bool is(PyObject* exc_type) const { return PyErr_GivenExceptionMatches(value.ptr(), exc_type); }
    [[noreturn]] void reraise() const;
};
// Fetch the currently set Python error (must be set) as a Caught value and clear it.
Caught fetch();
// Convert an escaping py::error_already_set into a Caught.
Caught fetch(py::error_already_set& e);

// Refuse an operator mapping (term -> coefficient) that holds a NaN or infinite coefficient:
// ValueError "<where>: <argname> has the non-finite coefficient <repr> on term <repr>".  One pass
// over the items; exact ints pass, floats and complex numbers (subtypes too) are read directly,
// anything else as complex_arg reads a "coefficient" (a value that is no number, a string
// included, is its TypeError; errors of the value's own conversion propagate).  An object without
// `items` is left to the operation's own argument handling.
void check_finite_coefficients(PyObject* op, const std::string& where, const char* argname);
// The rule of that refusal, for a coefficient already read, and its error.
inline bool finite_coefficient(double re, double im) { return std::isfinite(re) && std::isfinite(im); }
[[noreturn]] void raise_non_finite(const std::string& where, const char* argname, PyObject* value, PyObject* term);

// The interrupt hook of the Python-free cores (support/interrupt.hpp): runs pending signal
// handlers and throws the exception one of them raised.  Every velnor module installs it.
void check_signals();

// The memory hook of the Python-free cores (support/memory.hpp): `bytes` more for an operator of
// `terms` terms being built against velnor.memory.available_memory() (looked up at each call),
// velnor::memory::Shortage when they do not fit, nothing when the available memory is unknown.
// Every velnor module installs it.
void require_memory(double bytes, std::size_t terms);
// MemoryError `msg` for a failed allocation of native code; when it was the memory guard's refusal
// (velnor::memory::Shortage), a MemoryError telling what was needed and what was available
// becomes the __cause__.
[[noreturn]] void raise_out_of_memory(const std::string& msg, const std::bad_alloc& failure);

// Issue a warning through the warnings machinery; honours filters (throws when a filter turns
// it into an error).
void warn(PyObject* category, const std::string& msg, int stacklevel = 1);

// ---------------------------------------------------------------------------------------------
// Argument checks and conversions

// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"; for a subtype of the
// expected built-in type a note says that subtypes are refused.
[[noreturn]] void raise_arg_type(PyObject* obj, const char* expected, const char* argname,
                                 bool is_subtype = false);
// Refuse anything but exactly `type` (None and subtypes included).
void check_exact(PyObject* obj, PyTypeObject* type, const char* argname);
// Same, accepting None as well.
void check_exact_or_none(PyObject* obj, PyTypeObject* type, const char* argname);
// An argument declared as an integer: any number is converted by integer conversion (floats
// truncate toward zero); anything else is the "incorrect type" error naming `int`.  With
// allow_none, None passes through as None.
py::object int_arg(PyObject* obj, const char* argname, bool allow_none = false);
// The same, as a C++ integer (OverflowError when it does not fit).
long long int_arg_ll(PyObject* obj, const char* argname);
// An argument declared as an integer read by the index protocol: an int, a bool or an object
// with __index__ (a NumPy integer); a float, a string or None is the "incorrect type" error naming
// `int`.  Errors of the object's own __index__ propagate.
py::object index_arg(PyObject* obj, const char* argname);
// An integer argument that must lie in lo..hi: read as int_arg reads it (any number, floats
// truncated toward zero), then ValueError "Argument '%.200s' is out of range (expected %lld to
// %lld, got %s)" when it lies outside.
long long int_in_range(PyObject* obj, const char* argname, long long lo, long long hi);
// The same, read as index_arg reads it.
long long index_in_range(PyObject* obj, const char* argname, long long lo, long long hi);
// The range error for an int object already read.
[[noreturn]] void raise_arg_range(PyObject* value, const char* argname, long long lo, long long hi);
// The decimal text of an int, or "an integer of N bits" for one too wide to print usefully (so
// that an error message never hits the interpreter's limit on integer string conversion).
std::string int_text(PyObject* integer);
// An argument declared as a float: converted to a double (TypeError for non-numbers).
double float_arg(PyObject* obj, const char* argname);
// An argument declared as a complex number: exact complex, float and int values directly, any
// other object through the interpreter's complex conversion (__complex__, __float__, __index__);
// an object with none of them (a string, None) is the "incorrect type" error naming `complex`.
// Errors raised by the object's own conversion propagate.
Py_complex complex_arg(PyObject* obj, const char* argname);
// `complex(obj)`: exact complex, float and int numbers directly, anything else through a call of
// the complex type (so strings, __complex__, __float__ and __index__ behave as they do there).
Py_complex to_complex(PyObject* obj);
// `a, b, ... = obj` (n targets) with the wordings of compiled modules: "too many values to unpack
// (expected %zd)" and "need more than %zd value%.1s to unpack"; a non-iterable object gives the
// iteration error.  Exact tuples and lists are read directly.
void unpack(PyObject* obj, Py_ssize_t n, py::object* out);
// "Expected %s, got %.200s": a declared result type that does not hold.
[[noreturn]] void raise_unexpected_type(const char* expected, PyObject* obj);

// ---------------------------------------------------------------------------------------------
// Functions

enum class Kind { Positional, KeywordOnly };

struct Param {
    const char* name;
    Kind kind = Kind::Positional;
    py::object default_value;  // empty handle: required
};

inline Param arg(const char* name) { return Param{name, Kind::Positional, py::object()}; }
inline Param arg(const char* name, py::object dflt) { return Param{name, Kind::Positional, std::move(dflt)}; }
inline Param kwonly(const char* name) { return Param{name, Kind::KeywordOnly, py::object()}; }
inline Param kwonly(const char* name, py::object dflt) {
    return Param{name, Kind::KeywordOnly, std::move(dflt)};
}

// Parsed arguments: one borrowed reference per declared parameter (in declaration order),
// followed, for a *args function, by the tuple of surplus positional arguments.
using Args = std::span<PyObject* const>;
using Impl = std::function<py::object(Args)>;

struct FunctionSpec {
    std::string name;          // __name__, also used in argument error messages
    std::string qualname;      // __qualname__ (defaults to name)
    std::string module;        // __module__
    std::string doc;           // __doc__ (empty: None)
    std::vector<Param> params;
    bool varargs = false;      // a trailing *args collecting surplus positional arguments
    bool has_doc = false;
};

// Create a Python callable with Python's own argument binding and the interpreter's usual
// wordings for argument errors.  The callable binds as a method when stored in a class body
// (like a Python function), so an instance method simply declares `self` as its first param.
py::object make_function(FunctionSpec spec, Impl impl);

// Convenience: name, qualname and module given, doc optional.
py::object function(const std::string& module, const std::string& qualname, std::vector<Param> params,
                    Impl impl, const char* doc = nullptr, bool varargs = false);

// A function that holds Python objects (its cells) the way a Python closure does: the cells
// are seen by the garbage collector, so a closure stored on an object it refers to (a bound
// method installed on its own instance) forms a collectable cycle, not a leak.  The impl
// receives the cells tuple and the parsed arguments; it must not capture Python objects itself.
using ClosureImpl = std::function<py::object(py::handle cells, Args)>;
py::object closure(const std::string& module, const std::string& qualname, std::vector<Param> params,
                   py::tuple cells, ClosureImpl impl, bool varargs = false);

py::object staticmethod(py::handle f);
py::object classmethod(py::handle f);
py::object property(py::handle fget);

// ---------------------------------------------------------------------------------------------
// Classes

using Members = std::vector<std::pair<std::string, py::object>>;

// Create a real Python class `name` in `module` with the given bases (may be empty) through the
// metaclass of the first base (or `type`), with the members inserted in order.
py::object make_class(const std::string& module, const std::string& name, py::tuple bases, const Members& members,
                      const char* doc = nullptr);

struct Field {
    std::string name;
    std::string annotation;      // stored as a string annotation
    py::object default_value;    // empty: required
    bool default_factory = false;  // default_value is a factory (e.g. dict)
};

// Create a dataclass (dataclasses.dataclass applied to a class built from the fields and the
// extra members).  frozen=true gives an immutable record.
py::object make_dataclass(const std::string& module, const std::string& name, const std::vector<Field>& fields,
                          const Members& members, bool frozen, const char* doc = nullptr);

// ---------------------------------------------------------------------------------------------
// Imports and module attributes at call time

// Import a module by its dotted name (answered from sys.modules when present), every call.
py::object import(const char* name);
// `from module import name`, every call: ImportError "cannot import name ..." when the module
// lacks the name.
py::object import_from(const char* module, const char* name);
// Attribute of a module object, looked up now (so that monkeypatching is seen).
py::object attr(py::handle obj, const char* name);
// The relative form, `from <dots><module> import <name>` (level = number of dots), resolved
// against the package of the module whose globals are given (e.g. the module's __dict__).
py::object import_from(py::handle globals, const char* module, const char* name, int level);

// ---------------------------------------------------------------------------------------------
// Calling Python

// One keyword argument of a call: `name=value`.
struct Kw {
    const char* name;
    py::handle value;
};
// `fn(*args, **kwargs)` in the order given: call(f, {a, b}, {{"n_comm", n}, {"max_body", cap}}) is
// f(a, b, n_comm=n, max_body=cap).  The one way system code calls Python with keyword arguments.
py::object call(py::handle fn, std::initializer_list<py::handle> args, std::initializer_list<Kw> kwargs = {});
// `obj.name(*args, **kwargs)`, the attribute looked up now.
py::object call_method(py::handle obj, const char* name, std::initializer_list<py::handle> args,
                       std::initializer_list<Kw> kwargs = {});

// ---------------------------------------------------------------------------------------------
// Small Python operations

// The same unpacking, returning the n values.
std::vector<py::object> unpack(py::handle obj, size_t n);
// Truth value, `not` semantics aside: bool(obj).
bool truth(py::handle obj);

// ---------------------------------------------------------------------------------------------
// Iteration helpers with Python's own semantics

// Iterates the (key, value) pairs of a mapping: an exact dict directly, anything else through its
// `items()` (each item unpacked into two values).  `f(key, value)` receives borrowed pointers that
// stay alive while it runs.
template <class F>
void for_each_item(PyObject* mapping, F&& f) {
    if (PyDict_CheckExact(mapping)) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(mapping, &pos, &k, &v)) {
            py::object key = borrow(k), value = borrow(v);
            f(key.ptr(), value.ptr());
        }
        return;
    }
    py::object view = steal(PyObject_CallMethod(mapping, "items", nullptr));
    py::object it = steal(PyObject_GetIter(view.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object owned = steal(item);
        py::object kv[2];
        unpack(item, 2, kv);
        f(kv[0].ptr(), kv[1].ptr());
    }
    if (PyErr_Occurred()) throw_current();
}
// An integer through the index protocol (operator.index), as a C++ integer.
long long index_value(PyObject* obj);
// Iterates the (mode, action) pairs of a term as they stand, each operator unpacked into two
// values read with index_value: `f(mode, action)` receives the two integers.  For readers whose
// rule gives other actions a meaning of their own (the reference-determinant rule counts them on
// neither side); an operator is read with read_ladder.
template <class F>
void for_each_ladder(PyObject* term, F&& f) {
    py::object it = steal(PyObject_GetIter(term));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object owned = steal(item);
        py::object pair[2];
        unpack(item, 2, pair);
        f(index_value(pair[0].ptr()), index_value(pair[1].ptr()));
    }
    if (PyErr_Occurred()) throw_current();
}

// One ladder operator of a term, as read_ladder reads it.
struct LadderPair {
    py::object mode;       // the mode, an exact int
    long long value = 0;   // its value, when `fits`
    bool fits = false;     // whether the mode lies within a long long
    bool create = false;   // action 1; the action 0 is an annihilation
    // Whether the mode lies in lo..hi (the caller names its own range when it does not).
    bool within(long long lo, long long hi) const { return fits && value >= lo && value <= hi; }
};
// An operator argument (term -> coefficient): an exact dict, or any object with `items`; anything
// else (a list, None, a string) is the "incorrect type" error naming `argname` and dict.
void check_operator(PyObject* op, const char* argname);
// The refusal of an action other than 0 and 1, in the kernel's words: ValueError "action 2 is
// outside the kernel's actions 0 (annihilation) and 1 (creation)".
[[noreturn]] void raise_ladder_action(PyObject* action);
// The mode and the action of one operator, read as read_ladder reads them.
LadderPair ladder_pair(PyObject* mode, PyObject* action, const char* mode_name);
// Rethrows the error `e` of a term of `argname` that is not a sequence of pairs, with a note that
// names the term (the message itself stays the interpreter's unpacking or iteration error).
[[noreturn]] void rethrow_malformed_term(py::error_already_set& e, PyObject* term, const char* argname);

// Reads the ladder operators of `term`, a key of the operator `argname`, as the package's operator
// readers read them, by the kernel's rules for a pair: each operator unpacked into exactly
// two values (unpack's errors), the mode and the action integers by the index protocol (a float,
// a string or None is the "incorrect type" error naming `mode_name` or "action"), an action other
// than 0 or 1 refused with raise_ladder_action.  An error in the shape of the term (not iterable,
// an operator that is no pair) carries a note naming the term.  `f(pair)` receives each
// LadderPair in product order; the range of the modes is the caller's, which names what it means.
template <class F>
void read_ladder(PyObject* term, const char* argname, const char* mode_name, F&& f) {
    py::object it;
    try {
        it = steal(PyObject_GetIter(term));
    } catch (py::error_already_set& e) {
        rethrow_malformed_term(e, term, argname);
    }
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object owned = steal(item);
        py::object pair[2];
        try {
            unpack(item, 2, pair);
        } catch (py::error_already_set& e) {
            rethrow_malformed_term(e, term, argname);
        }
        f(ladder_pair(pair[0].ptr(), pair[1].ptr(), mode_name));
    }
    if (PyErr_Occurred()) throw_current();
}
// The (key, value) pairs of a mapping, as `for k, v in mapping.items()` sees them (an exact dict
// is read directly; anything else through its items()).
std::vector<std::pair<py::object, py::object>> items(py::handle mapping);
// dict(obj): a new dict (a copy for an exact dict).
py::object new_dict(py::handle obj);
// abs(value) as a double, with the interpreter's rules (modulus of a complex, OverflowError
// "absolute value too large" for a finite complex whose modulus overflows).
double abs_double(PyObject* value);
// abs(value) > tol, compared as the interpreter compares (exactly for integers).
bool abs_greater(PyObject* value, double tol);

// ---------------------------------------------------------------------------------------------
// Modules

struct ModuleState {
    const char* short_name;  // e.g. "keywords" (used in the re-initialisation message)
    const char* full_name;   // e.g. "velnor.input.keywords"
    PyObject* module = nullptr;
    std::int64_t interpreter_id = -1;
};

PyObject* module_create(ModuleState& st, PyObject* spec, PyModuleDef* def);
int module_exec(ModuleState& st, PyObject* m, void (*body)(py::module_));

// The module object of the current extension (valid after its exec step began).
inline py::module_ module_of(const ModuleState& st) { return py::reinterpret_borrow<py::module_>(st.module); }

// The state of the extension module this code is built into: VELNOR_MODULE defines it, once per
// module, so every file of a module reaches it without binding anything.
ModuleState& this_module_state();
// That module's object (valid after its exec step began).
inline py::module_ this_module() { return module_of(this_module_state()); }
// getattr(this module, name), looked up now: a collaborator that a test monkeypatches on the
// module is the one that runs.  The one way a module reads its own attributes.
inline py::object module_attr(const char* name) { return attr(this_module(), name); }

// ---------------------------------------------------------------------------------------------
// Fast-path guard
//
// A native route may skip Python dispatch only while the objects it stands in for are exactly the
// module's own.  The module records its collaborators here (its attributes, the members of an
// object it depends on, the members of its classes, the functions of a library it loads later);
// at call time the route asks:
//   intact("name")                  is getattr(module, "name") still the recorded object?
//   member_intact(owner, "name")    is getattr(owner, "name") still the object recorded for it?
//   own_method(obj, "name")         is type(obj) exactly the recorded class, and obj.name still the
//                                   recorded member as it binds to obj?
//   inherited_method(owner, "name") is owner the recorded class, a subclass or an instance of
//                                   either, and owner.name still the recorded member as it binds to
//                                   owner?  (A subclass that leaves the member alone keeps it.)
//   library_member_intact(owner, "name")
//                                   is getattr(<module owner>, "name") still the library's own
//                                   object, recorded at the first question?
// A class member is compared by the function it was created with and by its kind (instance,
// static or class method), never by the object an attribute look-up hands out: a class or static
// method gives a new object at every look-up, and a member re-wrapped around the same function
// is the same member, while the same function installed as another kind is not.
// Anything not recorded, and a failing attribute lookup, counts as modified (the error is
// cleared: the generic route makes the same look-up and reports it).  Recorded objects are kept
// alive for the life of the process.

class Originals {
public:
    // Bind to the module (in its init, before keep()).
    void bind(const ModuleState& state) { state_ = &state; }
    // Record `obj` as the module's own attribute `name`.
    void keep(const char* name, py::handle obj);
    // Record `obj` as the attribute `name` of `owner` (e.g. a function of a collaborator module).
    void keep_member(py::handle owner, const char* name, py::handle obj);
    // Record the member `name` as the body of the class `cls` holds it now: a function (an
    // instance method), a static method or a class method.
    void keep_method(py::handle cls, const char* name);
    // Record, at the first question about any such record, the attribute `name` of the module
    // `owner` (a library the module loads only when first used, so nothing of it exists at init):
    // the object that `home`, the module defining it, holds under `name`, and only when its
    // __module__ says it is defined there (so a stand-in placed before the first question is never
    // recorded, and the route stays off for the process).
    void keep_library_member(const char* owner, const char* name, const char* home);

    // The object recorded as the module's `name` (borrowed), or null when none was recorded.
    PyObject* kept(const char* name) const;
    bool intact(const char* name) const;
    bool intact(std::initializer_list<const char*> names) const;
    bool member_intact(py::handle owner, const char* name) const;
    bool own_method(py::handle obj, const char* name) const;
    bool inherited_method(py::handle owner, const char* name) const;
    // Imports `owner` now (as the generic route does); makes the first-question records.
    bool library_member_intact(const char* owner, const char* name);

private:
    enum class Kind { ModuleAttr, Member, Method, StaticMethod, ClassMethod, LibraryMember };
    struct Entry {
        Kind kind;
        std::string name;
        PyObject* name_obj;  // interned
        PyObject* owner;     // the object or class; null for a module attribute
        PyObject* object;    // for a class member, the function inside it
    };
    struct Pending {
        std::string owner, name, home;
    };
    void add(Kind kind, py::handle owner, const char* name, py::handle obj);
    const Entry* find(Kind kind, PyObject* owner, const char* name) const;
    const Entry* find_method(PyObject* cls, const char* name, bool subclasses) const;
    bool binds_to(const Entry& e, PyObject* owner) const;
    void record_pending();
    const ModuleState* state_ = nullptr;
    std::vector<Entry> entries_;
    std::vector<Pending> pending_;
};

}  // namespace pyglue

// Define the initialisation entry point of an extension module named NAME (the last
// component of its dotted name).  BODY is `void (py::module_)`: it fills the module.
#define VELNOR_MODULE(NAME, FULL_NAME, DOC, BODY)                                                   \
    static ::pyglue::ModuleState velnor_module_state_{#NAME, FULL_NAME};                             \
    ::pyglue::ModuleState& ::pyglue::this_module_state() { return velnor_module_state_; }            \
    static PyObject* velnor_module_create_(PyObject* spec, PyModuleDef* def) {                       \
        return ::pyglue::module_create(velnor_module_state_, spec, def);                            \
    }                                                                                               \
    static int velnor_module_exec_(PyObject* m) {                                                   \
        return ::pyglue::module_exec(velnor_module_state_, m, BODY);                                \
    }                                                                                               \
    static PyModuleDef_Slot velnor_module_slots_[] = {                                              \
        {Py_mod_create, reinterpret_cast<void*>(velnor_module_create_)},                           \
        {Py_mod_exec, reinterpret_cast<void*>(velnor_module_exec_)},                               \
        {0, nullptr}};                                                                              \
    static PyModuleDef velnor_module_def_ = {PyModuleDef_HEAD_INIT, #NAME, DOC, 0, nullptr,          \
                                             velnor_module_slots_, nullptr, nullptr, nullptr};      \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##NAME() { return PyModuleDef_Init(&velnor_module_def_); }
