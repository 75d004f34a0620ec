/* The floor of combine_best's tuple search, r = 3: a hand loop over the kernel's own flat
 * layout of events of n hits x k hypotheses (the entries of hit h at h * k .. h * k + k - 1
 * of the columns pz, px, py, as Arrow holds a map's items), that only finds each
 * combination's best tuple. Per pair of first hits, the sums of their hypotheses (from +0.0,
 * in comb order) are made once into a table padded with NaN to whole vectors; per third
 * hit and hypothesis, the table plus that hypothesis gives the square sums, four a vector
 * with AVX2 (two without), their least kept in two registers; the first of the least is
 * found in the pass that holds it. No keys, no rows, no checks: what is left is the
 * arithmetic no exact method can skip and the loops around it.
 * Built by bench/columnar.py. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define FLOOR_SEARCH(NAME, LANES, W)                                                        \
    typedef double NAME##_v __attribute__((vector_size(8 * W)));                            \
    typedef long long NAME##_m __attribute__((vector_size(8 * W)));                         \
    LANES static inline NAME##_v NAME##_load(const double *p) {                             \
        NAME##_v v;                                                                         \
        memcpy(&v, p, sizeof v);                                                            \
        return v;                                                                           \
    }                                                                                       \
    LANES static inline NAME##_v NAME##_min(NAME##_v a, NAME##_v b) {                       \
        const NAME##_m take = a < b;                                                        \
        return (NAME##_v)(((NAME##_m)a & take) | ((NAME##_m)b & ~take));                    \
    }                                                                                       \
    LANES static void NAME(const double *pz, const double *px, const double *py,          \
                           Py_ssize_t events, Py_ssize_t n, Py_ssize_t k, double *tz,       \
                           double *tx, double *ty, double *squares, int64_t *o) {           \
        const Py_ssize_t table = k * k, padded = (table + W - 1) / W * W;                   \
        for (Py_ssize_t i = table; i < padded; ++i) {                                       \
            tz[i] = tx[i] = ty[i] = NAN;                                                    \
        }                                                                                   \
        for (Py_ssize_t e = 0; e < events; ++e) {                                           \
            const Py_ssize_t base = e * n * k;                                              \
            for (Py_ssize_t a = 0; a < n; ++a) {                                            \
                for (Py_ssize_t b = a + 1; b < n; ++b) {                                    \
                    const Py_ssize_t ea = base + a * k, eb = base + b * k;                  \
                    for (Py_ssize_t d1 = 0; d1 < k; ++d1) {                                 \
                        for (Py_ssize_t d0 = 0; d0 < k; ++d0) {                             \
                            tz[d0 + k * d1] = (0.0 + pz[ea + d0]) + pz[eb + d1];            \
                            tx[d0 + k * d1] = (0.0 + px[ea + d0]) + px[eb + d1];            \
                            ty[d0 + k * d1] = (0.0 + py[ea + d0]) + py[eb + d1];            \
                        }                                                                   \
                    }                                                                       \
                    for (Py_ssize_t c = b + 1; c < n; ++c) {                                \
                        const Py_ssize_t ec = base + c * k;                                 \
                        double least = INFINITY;                                            \
                        Py_ssize_t least_pass = 0;                                          \
                        for (Py_ssize_t d2 = 0; d2 < k; ++d2) {                             \
                            const double z0 = pz[ec + d2], x0 = px[ec + d2], y0 = py[ec + d2]; \
                            NAME##_v vz, vx, vy;                                            \
                            for (int l = 0; l < W; ++l) {                                   \
                                vz[l] = z0;                                                 \
                                vx[l] = x0;                                                 \
                                vy[l] = y0;                                                 \
                            }                                                               \
                            NAME##_v m0, m1;                                                \
                            for (int l = 0; l < W; ++l) {                                   \
                                m0[l] = m1[l] = INFINITY;                                   \
                            }                                                               \
                            double *sq = squares + padded * d2;                             \
                            Py_ssize_t i = 0;                                               \
                            for (; i + 2 * W <= padded; i += 2 * W) {                       \
                                const NAME##_v z = NAME##_load(tz + i) + vz,                \
                                               x = NAME##_load(tx + i) + vx,                \
                                               y = NAME##_load(ty + i) + vy;                \
                                const NAME##_v z1 = NAME##_load(tz + i + W) + vz,           \
                                               x1 = NAME##_load(tx + i + W) + vx,           \
                                               y1 = NAME##_load(ty + i + W) + vy;           \
                                const NAME##_v s = (z * z + x * x) + y * y;                 \
                                const NAME##_v s1 = (z1 * z1 + x1 * x1) + y1 * y1;          \
                                memcpy(sq + i, &s, sizeof s);                               \
                                memcpy(sq + i + W, &s1, sizeof s1);                         \
                                m0 = NAME##_min(s, m0);                                     \
                                m1 = NAME##_min(s1, m1);                                    \
                            }                                                               \
                            if (i < padded) {                                               \
                                const NAME##_v z = NAME##_load(tz + i) + vz,                \
                                               x = NAME##_load(tx + i) + vx,                \
                                               y = NAME##_load(ty + i) + vy;                \
                                const NAME##_v s = (z * z + x * x) + y * y;                 \
                                memcpy(sq + i, &s, sizeof s);                               \
                                m0 = NAME##_min(s, m0);                                     \
                            }                                                               \
                            m0 = NAME##_min(m0, m1);                                        \
                            double pass = m0[0];                                            \
                            for (int l = 1; l < W; ++l) {                                   \
                                pass = m0[l] < pass ? m0[l] : pass;                         \
                            }                                                               \
                            if (pass < least) {                                             \
                                least = pass;                                               \
                                least_pass = d2;                                            \
                            }                                                               \
                        }                                                                   \
                        const double first = squares[0];                                    \
                        Py_ssize_t at = 0;                                                  \
                        if (!isnan(first) && least < first) {                               \
                            const double *held = squares + padded * least_pass;             \
                            while (held[at] != least) {                                     \
                                ++at;                                                       \
                            }                                                               \
                            at += table * least_pass;                                       \
                        }                                                                   \
                        *o++ = at;                                                          \
                    }                                                                       \
                }                                                                           \
            }                                                                               \
        }                                                                                   \
    }

FLOOR_SEARCH(search2, , 2)
#if defined(__x86_64__)
FLOOR_SEARCH(search4, __attribute__((target("avx2"))), 4)
#endif

/* best(pz, px, py, events, n, k, out): out[event * C(n, 3) + combination] = the best tuple's
 * index in the record path's order (the first hit's hypothesis fastest). */
static PyObject *best(PyObject *self, PyObject *args) {
    Py_buffer z, x, y, out;
    Py_ssize_t events, n, k;
    (void)self;
    if (!PyArg_ParseTuple(args, "y*y*y*nnnw*", &z, &x, &y, &events, &n, &k, &out)) {
        return NULL;
    }
    const Py_ssize_t combinations = n * (n - 1) * (n - 2) / 6;
    const Py_ssize_t need = events * n * k * (Py_ssize_t)sizeof(double);
    PyObject *result = NULL;
    double *scratch = NULL;
    if (z.len < need || x.len < need || y.len < need
        || out.len < events * combinations * (Py_ssize_t)sizeof(int64_t)) {
        PyErr_SetString(PyExc_ValueError, "buffers too small");
        goto done;
    }
    const Py_ssize_t padded = (k * k + 3) / 4 * 4;
    scratch = malloc(sizeof(double) * (size_t)(3 * padded + padded * k));
    if (scratch == NULL) {
        PyErr_NoMemory();
        goto done;
    }
    Py_BEGIN_ALLOW_THREADS
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        search4(z.buf, x.buf, y.buf, events, n, k, scratch, scratch + padded, scratch + 2 * padded,
                scratch + 3 * padded, out.buf);
    } else
#endif
    {
        search2(z.buf, x.buf, y.buf, events, n, k, scratch, scratch + padded, scratch + 2 * padded,
                scratch + 3 * padded, out.buf);
    }
    Py_END_ALLOW_THREADS
    result = Py_None;
    Py_INCREF(result);
done:
    free(scratch);
    PyBuffer_Release(&z);
    PyBuffer_Release(&x);
    PyBuffer_Release(&y);
    PyBuffer_Release(&out);
    return result;
}

static PyMethodDef methods[] = {
    {"best", best, METH_VARARGS,
     "best(pz, px, py, events, n, k, out): each combination's best tuple"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "floor_tuples", NULL, -1, methods};

PyMODINIT_FUNC PyInit_floor_tuples(void) { return PyModule_Create(&module); }
