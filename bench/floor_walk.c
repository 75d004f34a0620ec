/* The reading floor of the record path: one C walk over a record structure that
 * reads and checks every value as brumel must (exact dicts and lists, str keys,
 * floats, ints), and nothing else. Built by bench/record_path.py. */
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

static PyMethodDef methods[] = {{"read_all", read_all, METH_O, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "floor_walk", NULL, -1, methods};

PyMODINIT_FUNC PyInit_floor_walk(void) { return PyModule_Create(&definition); }
