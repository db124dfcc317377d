// The import entry: builds the module's namespace in a fixed order of steps.
// A failing step reports its line in the traceback entry "init kavelin".
#include "module/classes.hpp"
#include "module/codes.hpp"
#include "module/constants.hpp"
#include "module/version.hpp"
#include "runtime/call.hpp"
#include "runtime/compat.hpp"
#include "runtime/function.hpp"
#include "runtime/globals.hpp"
#include "runtime/state.hpp"
#include "runtime/traceback.hpp"

namespace kv {

namespace {

const char module_doc[] =
    "\n"
    " @Time    : 2020/6/14 10:49\n"
    " @Author  : kavelin developers\n"
    " @File    : kavelin.py\n"
    " @Software: vim\n";

// Process-wide state (size -1): a later import in the same process copies the
// namespace instead of running the entry again. No method table: every
// function is a function object bound in the namespace.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "kavelin", module_doc, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

// One interpreter per process: the state, the function type and the traceback
// table hold objects of the interpreter that first ran the entry, and the
// libraries it imports keep process-wide state of their own. Any other
// interpreter whose import reaches the entry (a new one after Py_FinalizeEx
// and Py_Initialize) is refused with ImportError; the objects of the first
// are neither used nor released.
bool started = false;       // the entry has run in this process
bool initialised = false;   // and completed
bool initialising = false;  // and is running now, further up the stack (the import lock keeps other threads out)

// Marks the interpreter that first runs the entry, in that interpreter's own
// dictionary, which ends with it.
constexpr char owner_key[] = "kavelin owner";

int claim_interpreter() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed; null without an exception
    if (!started) {
        if (!dict) {
            PyErr_NoMemory();
            return -1;
        }
        if (PyDict_SetItemString(dict, owner_key, Py_True) < 0) return -1;
        started = true;
        return 0;
    }
    if (dict) {
        Ref key = Ref::steal(PyUnicode_FromString(owner_key));
        if (!key) return -1;
        if (PyDict_GetItemWithError(dict, key.get())) return 0;
        if (PyErr_Occurred()) return -1;
    }
    PyErr_SetString(PyExc_ImportError,
                    "kavelin can be initialised by one interpreter per process, and an earlier one did");
    return -1;
}

struct Import {
    int line;
    Field module;
    Field bound_as;
    Field from;  // nullptr: empty from-list; &State::star: ["*"]; else the one name taken
};

constexpr Import imports[] = {
    {8, &State::json, &State::json, nullptr},
    {9, &State::torch, &State::torch, nullptr},
    {10, &State::numpy, &State::np, nullptr},
    {11, &State::pandas, &State::pd, nullptr},
    {12, &State::torch_nn, &State::nn, &State::star},
    {13, &State::torch_utils_data, &State::Data, &State::star},
    {14, &State::torch_autograd, &State::Variable, &State::Variable},
    {15, &State::sklearn_metrics, &State::r2_score, &State::r2_score},
    {16, &State::sklearn_preprocessing, &State::MinMaxScaler, &State::MinMaxScaler},
};

int import_one(const Import& im) {
    Ref fromlist = Ref::steal(PyList_New(0));
    if (!fromlist) return -1;
    if (im.from && PyList_Append(fromlist.get(), S.*im.from) < 0) return -1;
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return -1;
    Ref mod = Ref::steal(PyImport_ImportModuleLevelObject(S.*im.module, S.globals, locals.get(), fromlist.get(), 0));
    if (!mod) return -1;
    if (!im.from || im.from == &State::star) return PyDict_SetItem(S.globals, S.*im.bound_as, mod.get());
    Ref value = getattr(mod.get(), S.*im.from);
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %S", S.*im.from);
        }
        return -1;
    }
    return PyDict_SetItem(S.globals, S.*im.bound_as, value.get());
}

int capture_builtins() {
    const std::pair<PyObject**, PyObject*> captured[] = {
        {&S.super_fn, S.super}, {&S.range_fn, S.range}, {&S.enumerate_fn, S.enumerate}};
    for (auto [field, name] : captured) {
        Ref v = builtin(name);
        if (!v) return -1;
        Py_XSETREF(*field, v.release());
    }
    return 0;
}

// The empty objects and the file name.
int create_basics() {
    Py_XSETREF(S.empty_tuple, PyTuple_New(0));
    Py_XSETREF(S.empty_bytes, PyBytes_FromStringAndSize("", 0));
    Py_XSETREF(S.empty_str, PyUnicode_FromStringAndSize("", 0));
    Py_XSETREF(S.filename, PyUnicode_FromString("kavelin.py"));
    return S.empty_tuple && S.empty_bytes && S.empty_str && S.filename ? 0 : -1;
}

// Steps 5 to 15; line is the line a failure reports.
int build(PyObject* module, int& line, bool& have_namespace, bool& registered) {
    line = 1;
    PyObject* globals = PyModule_GetDict(module);  // borrowed
    if (!globals) return -1;
    // Kept even if this attempt fails: functions of a failed namespace may still be reached.
    Py_XSETREF(S.globals, Py_NewRef(globals));
    have_namespace = true;

    Ref modules_name = Ref::steal(PyUnicode_FromString("builtins"));
    if (!modules_name) return -1;
    Ref builtins = Ref::steal(PyImport_GetModule(modules_name.get()));
    if (!builtins) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "builtins");
        return -1;
    }
    Py_XSETREF(S.builtins_module, Py_NewRef(builtins.get()));
    if (PyObject_SetAttrString(module, "__builtins__", builtins.get()) < 0) return -1;

    if (create_constants() < 0) return -1;

    PyObject* sys_modules = PyImport_GetModuleDict();  // borrowed
    int present = PyDict_Contains(sys_modules, S.kavelin);
    if (present < 0) return -1;
    if (!present) {
        if (PyDict_SetItem(sys_modules, S.kavelin, module) < 0) return -1;
        registered = true;
    }

    if (capture_builtins() < 0) return -1;
    if (create_code_objects() < 0) return -1;

    for (const Import& im : imports) {
        line = im.line;
        if (import_one(im) < 0) return -1;
    }
    if (create_classes(line) < 0) return -1;
    if (create_functions(line) < 0) return -1;

    line = 1;
    Ref test = Ref::steal(PyDict_New());
    if (!test) return -1;
    return PyDict_SetItem(S.globals, S.dunder_test, test.get());
}

// The module did not come into being: nothing to report it in.
PyObject* fail_before_module() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init kavelin");
    return nullptr;
}

// Steps 2 to 16.
PyObject* first_init() {
    if (check_version() < 0) return fail_before_module();
    if (create_basics() < 0 || function_type_ready() < 0) return fail_before_module();
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) return fail_before_module();

    int line = 1;
    bool have_namespace = false, registered = false;
    if (build(module.get(), line, have_namespace, registered) < 0) {
        if (have_namespace) add_traceback("init kavelin", line);
        if (registered) {
            compat::SavedError error;
            error.fetch();
            if (PyDict_DelItem(PyImport_GetModuleDict(), S.kavelin) < 0) PyErr_Clear();
            error.restore();
        }
        return nullptr;
    }
    Py_XSETREF(S.module, Py_NewRef(module.get()));
    initialised = true;
    return module.release();
}

PyObject* init() {
    if (claim_interpreter() < 0) return nullptr;
    if (initialised) return Py_NewRef(S.module);
    // Python code that the steps run (an import hook, a warning filter, a
    // metaclass) may import kavelin again, after taking it out of sys.modules.
    // A second run would build into the state that this one is filling.
    if (initialising) {
        PyErr_SetString(PyExc_ImportError,
                        "cannot import kavelin while it is being initialised (most likely due to a circular import)");
        return nullptr;
    }
    initialising = true;
    PyObject* module = first_init();
    initialising = false;
    return module;
}

}  // namespace

}  // namespace kv

PyMODINIT_FUNC PyInit_kavelin(void) { return kv::init(); }
