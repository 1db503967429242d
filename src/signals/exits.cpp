// velnor._exits: how the command's process ends.  The stopping signals end it from their handler
// (the native side of velnor.signals); out of memory, nothing follows the command's one line.
//
// Python runs its signal handlers between two bytecodes, so a native library that does not come
// back to the interpreter (block2's MPO build and sweeps, for minutes) leaves Ctrl-C and SIGTERM
// unanswered until it returns.  While armed, a stopping signal is answered at once, in the handler,
// with what the command itself does on it: the folder given is emptied and removed, the line given
// for that signal goes to standard error, and the process ends with status 128 + the signal.  The
// handler makes system calls only (getdents64, unlinkat, openat, rmdir, write, _exit), nothing that
// takes a lock the interrupted code may hold, and the first signal ends the process: a second one,
// in another thread or the same, waits for it.
//
// The command's process also keeps out of memory to its one line: the interpreter reports an
// exception it cannot raise (a finalizer's, one in the teardown of the modules) through
// sys.unraisablehook, and with the memory exhausted its teardown fails at every module left,
// thousands of "MemoryError: " lines after the command's own.  The hook that without_memory_errors()
// makes leaves those out; it allocates nothing, so it runs where nothing else can.
#include "pyglue/pyglue.hpp"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

using pyglue::Args;

namespace {

constexpr const char* kModule = "velnor._exits";
constexpr int kSignals = 65;
constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kLineMax = 256;
// Nesting of the folders removed below the armed one (block2's scratch is flat).
constexpr int kDepthMax = 8;

struct Armed {
    bool on = false;
    struct sigaction previous {};
    char line[kLineMax] = {};
    std::size_t length = 0;
};

Armed armed[kSignals];
char folder[kPathMax] = {};
std::atomic_flag ending = ATOMIC_FLAG_INIT;

struct Dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

bool dot_entry(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Remove every entry of the open folder `fd`, its subfolders' entries first.  Entries are read
// again from the start until a pass removes none: removing while reading may skip some.
void empty_folder(int fd, int depth) {
    alignas(8) char buffer[4096];
    for (bool removed = true; removed;) {
        removed = false;
        if (lseek(fd, 0, SEEK_SET) != 0) return;
        for (long n; (n = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0;) {
            for (long at = 0; at < n;) {
                auto* entry = reinterpret_cast<Dirent64*>(buffer + at);
                at += entry->d_reclen;
                if (dot_entry(entry->d_name)) continue;
                if (unlinkat(fd, entry->d_name, 0) == 0) {
                    removed = true;
                    continue;
                }
                if (depth >= kDepthMax) continue;
                int sub = openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) continue;
                empty_folder(sub, depth + 1);
                close(sub);
                removed |= unlinkat(fd, entry->d_name, AT_REMOVEDIR) == 0;
            }
        }
    }
}

void on_signal(int sig) {
    if (ending.test_and_set()) {
        for (;;) pause();  // the first signal's handler ends the process
    }
    if (folder[0] != 0) {
        int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            empty_folder(fd, 0);
            close(fd);
        }
        rmdir(folder);
    }
    const Armed& a = armed[sig];
    for (std::size_t done = 0; done < a.length;) {
        ssize_t n = write(STDERR_FILENO, a.line + done, a.length - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    _exit(128 + sig);
}

void disarm() {
    for (int sig = 1; sig < kSignals; ++sig) {
        if (!armed[sig].on) continue;
        sigaction(sig, &armed[sig].previous, nullptr);
        armed[sig].on = false;
    }
    folder[0] = 0;
}

// arm(signals, lines, folder): each signal's handler, with its line (sent as it is) and the folder
// ("" for none) copied first.
py::object arm(py::handle signals, py::handle lines, py::handle path) {
    py::list sigs(py::reinterpret_borrow<py::object>(signals));
    py::list texts(py::reinterpret_borrow<py::object>(lines));
    std::string where = py::str(path).cast<std::string>();
    if (sigs.size() != texts.size()) pyglue::raise(PyExc_ValueError, "arm: one line per signal");
    if (where.size() >= kPathMax) pyglue::raise(PyExc_ValueError, "arm: the folder's path is too long");
    disarm();
    std::memcpy(folder, where.c_str(), where.size() + 1);
    for (std::size_t i = 0; i < sigs.size(); ++i) {
        int sig = sigs[i].cast<int>();
        std::string line = texts[i].cast<std::string>();
        if (sig <= 0 || sig >= kSignals || line.size() > kLineMax) {
            disarm();
            pyglue::raise(PyExc_ValueError, "arm: a signal number or line out of range");
        }
        Armed& a = armed[sig];
        std::memcpy(a.line, line.data(), line.size());
        a.length = line.size();
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigfillset(&action.sa_mask);
        if (sigaction(sig, &action, &a.previous) != 0) {
            disarm();
            pyglue::raise(PyExc_OSError, "arm: sigaction failed");
        }
        a.on = true;
    }
    return py::none();
}

void module_body(py::module_ m);

// The unraisable hook `previous` (the function's self) less the MemoryErrors: `args` is the
// interpreter's UnraisableHookArgs, a struct sequence whose first field is the exception's type.
PyObject* drop_memory_errors(PyObject* previous, PyObject* args) {
    PyObject* type = PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (type && PyType_Check(type) &&
        PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), reinterpret_cast<PyTypeObject*>(PyExc_MemoryError)))
        Py_RETURN_NONE;
    return PyObject_CallOneArg(previous, args);
}

PyMethodDef drop_memory_errors_def = {"unraisable_hook", drop_memory_errors, METH_O,
                                      "sys.unraisablehook less the MemoryErrors."};

}  // namespace

VELNOR_MODULE(_exits, "velnor._exits",
              "The stopping signals answered in their handler while native code runs: the folder removed, "
              "the signal's line written and the process ended with status 128 + the signal; and an "
              "unraisable hook that leaves out MemoryErrors.",
              module_body)

namespace {

void module_body(py::module_ m) {
    m.attr("arm") = pyglue::function(
        kModule, "arm", {pyglue::arg("signals"), pyglue::arg("lines"), pyglue::arg("folder")},
        [](Args a) { return arm(a[0], a[1], a[2]); },
        "Answer each of `signals` (a list of numbers) in its handler: empty and remove `folder` (\"\" for\n"
        "none), write the signal's text of `lines` to standard error and end the process with status\n"
        "128 + the signal.  The handlers replaced come back with disarm().");
    m.attr("disarm") = pyglue::function(
        kModule, "disarm", {}, [](Args) {
            disarm();
            return py::none();
        },
        "Put back the handlers that arm() replaced.");
    m.attr("without_memory_errors") = pyglue::function(
        kModule, "without_memory_errors", {pyglue::arg("hook")},
        [](Args a) {
            if (!PyCallable_Check(a[0])) pyglue::raise(PyExc_TypeError, "without_memory_errors: hook is not callable");
            return pyglue::steal(PyCFunction_NewEx(&drop_memory_errors_def, a[0], nullptr));
        },
        "An unraisable hook that passes every exception but MemoryError to `hook` (sys.unraisablehook)\n"
        "and leaves MemoryErrors out, allocating nothing.");
}

}  // namespace
