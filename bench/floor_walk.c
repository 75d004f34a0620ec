/* The floors of the record path, as C walks over a record structure of exact
 * dicts and lists, str keys, floats and ints:
 * - read_all reads and checks every value, as brumel must, and builds nothing;
 * - build_like builds an equal structure of new dicts, lists and floats (the
 *   same key strs and ints), the collector paused, as brumel builds its output.
 * Built by bench/record_path.py. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static int walk(PyObject *o, double *sum) {
    if (PyFloat_CheckExact(o)) {
        *sum += PyFloat_AS_DOUBLE(o);
        return 0;
    }
    if (PyLong_CheckExact(o)) {
        *sum += (double)PyLong_AsLong(o);
        return 0;
    }
    if (PyDict_CheckExact(o)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(o, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key) || walk(value, sum) < 0) {
                return -1;
            }
        }
        return 0;
    }
    if (PyList_CheckExact(o)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
            if (walk(PyList_GET_ITEM(o, i), sum) < 0) {
                return -1;
            }
        }
        return 0;
    }
    return -1;
}

static PyObject *read_all(PyObject *self, PyObject *arg) {
    double sum = 0.0;
    if (walk(arg, &sum) < 0) {
        PyErr_SetString(PyExc_TypeError, "not a plain record structure");
        return NULL;
    }
    return PyFloat_FromDouble(sum);
}

static PyObject *copy(PyObject *o) {
    if (PyFloat_CheckExact(o)) {
        return PyFloat_FromDouble(PyFloat_AS_DOUBLE(o));
    }
    if (PyDict_CheckExact(o)) {
        PyObject *out = PyDict_New();
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (out != NULL && PyDict_Next(o, &pos, &key, &value)) {
            PyObject *item = copy(value);
            if (item == NULL || PyDict_SetItem(out, key, item) < 0) {
                Py_XDECREF(item);
                Py_CLEAR(out);
                break;
            }
            Py_DECREF(item);
        }
        return out;
    }
    if (PyList_CheckExact(o)) {
        PyObject *out = PyList_New(PyList_GET_SIZE(o));
        for (Py_ssize_t i = 0; out != NULL && i < PyList_GET_SIZE(o); ++i) {
            PyObject *item = copy(PyList_GET_ITEM(o, i));
            if (item == NULL) {
                Py_CLEAR(out);
                break;
            }
            PyList_SET_ITEM(out, i, item);
        }
        return out;
    }
    Py_INCREF(o);
    return o;
}

static PyObject *build_like(PyObject *self, PyObject *arg) {
    const int was_enabled = PyGC_Disable();
    PyObject *out = copy(arg);
    if (was_enabled) {
        PyGC_Enable();
    }
    return out;
}

static PyMethodDef methods[] = {{"read_all", read_all, METH_O, NULL},
                                {"build_like", build_like, METH_O, NULL},
                                {NULL, NULL, 0, NULL}};
static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "floor_walk", NULL, -1, methods};

PyMODINIT_FUNC PyInit_floor_walk(void) { return PyModule_Create(&definition); }
