/* The floor of combine_best's tuple search, r = 3: a hand loop over events of n hits x k
 * hypotheses held as values[event][hit][hypothesis][pz, px, py, ke] (float64, C order),
 * that only finds each combination's best tuple. Per pair of first hits, the sums of their
 * hypotheses (from +0.0, in comb order) are made once into a table; per third hit and
 * hypothesis, the table plus that hypothesis gives the square sums, two a vector, and their
 * least with it; the first of the least is the best. No keys, no rows, no checks: what is
 * left is the arithmetic no exact method can skip and the loops around it.
 * Built by bench/columnar.py. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef double lanes __attribute__((vector_size(16)));
typedef long long lane_mask __attribute__((vector_size(16)));

static lanes load(const double *p) {
    lanes v;
    memcpy(&v, p, sizeof v);
    return v;
}

/* a < b ? a : b, lane by lane */
static lanes lesser(lanes a, lanes b) {
    const lane_mask take = a < b;
    return (lanes)(((lane_mask)a & take) | ((lane_mask)b & ~take));
}

/* best(values, events, n, k, out): out[event * C(n, 3) + combination] = the best tuple's
 * index in the record path's order (the first hit's hypothesis fastest). */
static PyObject *best(PyObject *self, PyObject *args) {
    Py_buffer values, out;
    Py_ssize_t events, n, k;
    (void)self;
    if (!PyArg_ParseTuple(args, "y*nnnw*", &values, &events, &n, &k, &out)) {
        return NULL;
    }
    const Py_ssize_t combinations = n * (n - 1) * (n - 2) / 6;
    if (values.len < events * n * k * 4 * (Py_ssize_t)sizeof(double)
        || out.len < events * combinations * (Py_ssize_t)sizeof(int64_t)) {
        PyBuffer_Release(&values);
        PyBuffer_Release(&out);
        PyErr_SetString(PyExc_ValueError, "buffers too small");
        return NULL;
    }
    const Py_ssize_t table = k * k;
    double *pz = malloc(sizeof(double) * (size_t)(4 * table * k + 4));
    if (pz == NULL) {
        PyBuffer_Release(&values);
        PyBuffer_Release(&out);
        return PyErr_NoMemory();
    }
    double *px = pz + table, *py = px + table, *squares = py + table;
    const double *v = values.buf;
    int64_t *o = out.buf;
    Py_BEGIN_ALLOW_THREADS
    for (Py_ssize_t e = 0; e < events; ++e) {
        const double *hits = v + e * n * k * 4;
        for (Py_ssize_t a = 0; a < n; ++a) {
            for (Py_ssize_t b = a + 1; b < n; ++b) {
                for (Py_ssize_t d1 = 0; d1 < k; ++d1) {
                    const double *h1 = hits + (b * k + d1) * 4;
                    for (Py_ssize_t d0 = 0; d0 < k; ++d0) {
                        const double *h0 = hits + (a * k + d0) * 4;
                        pz[d0 + k * d1] = (0.0 + h0[0]) + h1[0];
                        px[d0 + k * d1] = (0.0 + h0[1]) + h1[1];
                        py[d0 + k * d1] = (0.0 + h0[2]) + h1[2];
                    }
                }
                for (Py_ssize_t c = b + 1; c < n; ++c) {
                    lanes least2 = {INFINITY, INFINITY};
                    double least = INFINITY;
                    for (Py_ssize_t d2 = 0; d2 < k; ++d2) {
                        const double *h2 = hits + (c * k + d2) * 4;
                        const double lz = h2[0], lx = h2[1], ly = h2[2];
                        double *sq = squares + table * d2;
                        Py_ssize_t i = 0;
                        for (; i + 2 <= table; i += 2) {
                            const lanes z = load(pz + i) + lz, x = load(px + i) + lx,
                                        y = load(py + i) + ly;
                            const lanes s = (z * z + x * x) + y * y;
                            memcpy(sq + i, &s, sizeof s);
                            least2 = lesser(s, least2);
                        }
                        for (; i < table; ++i) {
                            const double z = pz[i] + lz, x = px[i] + lx, y = py[i] + ly;
                            sq[i] = (z * z + x * x) + y * y;
                            least = sq[i] < least ? sq[i] : least;
                        }
                    }
                    least = least2[0] < least ? least2[0] : least;
                    least = least2[1] < least ? least2[1] : least;
                    const Py_ssize_t tuples = table * k;
                    const lanes wanted = {least, least};
                    Py_ssize_t at = 0;
                    for (; at + 2 <= tuples; at += 2) {
                        const lane_mask equal = load(squares + at) == wanted;
                        if ((equal[0] | equal[1]) != 0) {
                            break;
                        }
                    }
                    while (at + 1 < tuples && squares[at] != least) {
                        ++at;
                    }
                    *o++ = at;
                }
            }
        }
    }
    Py_END_ALLOW_THREADS
    free(pz);
    PyBuffer_Release(&values);
    PyBuffer_Release(&out);
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"best", best, METH_VARARGS, "best(values, events, n, k, out): each combination's best tuple"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "floor_tuples", NULL, -1, methods};

PyMODINIT_FUNC PyInit_floor_tuples(void) { return PyModule_Create(&module); }
