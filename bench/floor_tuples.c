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


/* What the rows of a result read besides the search's columns, and where they go: the
 * kernel's output columns (row, comb and t on one set of offsets, the joined key, the sums,
 * the flag as values and validity bits), written into storage the caller sized for every
 * combination, so that no growth, check or copy is left but the writes themselves. */
struct rows_in {
    const double *pz, *px, *py, *ke;
    const double *t;             /* per hit */
    const int32_t *flag;         /* per hit */
    const int32_t *key_offsets;  /* per entry + 1 */
    const char *key_bytes;
    const int32_t *d0_of, *d1_of; /* per entry of the first two hits' table: its digits */
};

struct rows_out {
    int64_t *row;
    int32_t *comb, *comb_offsets, *key_offsets, *flag;
    double *t, *pz, *px, *py, *ke;
    char *key_bytes;
    uint8_t *flag_bitmap;
    Py_ssize_t rows, hits, bytes;
};

static inline void write_row(const struct rows_in *in, struct rows_out *out, Py_ssize_t e,
                             Py_ssize_t n, Py_ssize_t k, Py_ssize_t a, Py_ssize_t b, Py_ssize_t c,
                             Py_ssize_t at) {
    /* the counters and columns in locals: the key bytes' char stores may alias anything */
    const Py_ssize_t r = out->rows, hits = out->hits;
    Py_ssize_t bytes = out->bytes;
    int32_t *restrict comb = out->comb + hits;
    double *restrict t = out->t + hits;
    char *restrict key = out->key_bytes;
    const Py_ssize_t hit[3] = {e * n + a, e * n + b, e * n + c};
    const Py_ssize_t pass = at / (k * k), i = at - pass * k * k; /* one division */
    const Py_ssize_t entry[3] = {hit[0] * k + in->d0_of[i], hit[1] * k + in->d1_of[i],
                                 hit[2] * k + pass};
    double z = +0.0, x = +0.0, y = +0.0, ke = +0.0;
    int32_t flag = in->flag[hit[0]];
    for (int j = 0; j < 3; ++j) {
        z += in->pz[entry[j]];
        x += in->px[entry[j]];
        y += in->py[entry[j]];
        ke += in->ke[entry[j]];
        comb[j] = (int32_t)(hit[j] - e * n);
        t[j] = in->t[hit[j]];
        flag = in->flag[hit[j]] > flag ? in->flag[hit[j]] : flag;
        const int32_t from = in->key_offsets[entry[j]], size = in->key_offsets[entry[j] + 1] - from;
        if (j != 0) {
            key[bytes++] = ',';
        }
        if (size <= 16) { /* the few bytes of a key without a call; the buffer has room */
            memcpy(key + bytes, in->key_bytes + from, 16);
        } else {
            memcpy(key + bytes, in->key_bytes + from, (size_t)size);
        }
        bytes += size;
    }
    out->rows = r + 1;
    out->hits = hits + 3;
    out->bytes = bytes;
    out->row[r] = e;
    out->comb_offsets[r + 1] = (int32_t)(hits + 3);
    out->key_offsets[r + 1] = (int32_t)bytes;
    out->pz[r] = z;
    out->px[r] = x;
    out->py[r] = y;
    out->ke[r] = ke;
    out->flag[r] = flag;
    if (r % 8 == 0) {
        out->flag_bitmap[r / 8] = 0;
    }
    out->flag_bitmap[r / 8] |= (uint8_t)(1u << (r % 8));
}

#define FLOOR_SEARCH(NAME, LANES, W, ROWS)                                                        \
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
    LANES static void NAME(const double *restrict pz, const double *restrict px,          \
                           const double *restrict py, Py_ssize_t events, Py_ssize_t n,      \
                           Py_ssize_t k, double *restrict tz, double *restrict tx,          \
                           double *restrict ty, double *restrict squares,                   \
                           int64_t *restrict o, const struct rows_in *in,                   \
                           struct rows_out *out) {                                          \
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
                        if (ROWS) {                                                         \
                            write_row(in, out, e, n, k, a, b, c, at);                       \
                        }                                                                   \
                    }                                                                       \
                }                                                                           \
            }                                                                               \
        }                                                                                   \
    }

FLOOR_SEARCH(search2, , 2, 0)
FLOOR_SEARCH(rows2, , 2, 1)
#if defined(__x86_64__)
FLOOR_SEARCH(search4, __attribute__((target("avx2"))), 4, 0)
FLOOR_SEARCH(rows4, __attribute__((target("avx2"))), 4, 1)
#endif

/* The table of the first two hits' sums (pz, px, py, padded to whole vectors) and the square
 * sums of every pass: NULL, with MemoryError set, when it can't be had. */
static double *search_scratch(Py_ssize_t k, Py_ssize_t padded) {
    double *scratch = malloc(sizeof(double) * (size_t)(3 * padded + padded * k));
    if (scratch == NULL) {
        PyErr_NoMemory();
    }
    return scratch;
}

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
    if ((scratch = search_scratch(k, padded)) == NULL) {
        goto done;
    }
    Py_BEGIN_ALLOW_THREADS
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        search4(z.buf, x.buf, y.buf, events, n, k, scratch, scratch + padded, scratch + 2 * padded,
                scratch + 3 * padded, out.buf, NULL, NULL);
    } else
#endif
    {
        search2(z.buf, x.buf, y.buf, events, n, k, scratch, scratch + padded, scratch + 2 * padded,
                scratch + 3 * padded, out.buf, NULL, NULL);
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


/* best_rows(pz, px, py, ke, t, flag, key_offsets, key_bytes, events, n, k, best, row, comb,
 * comb_offsets, t_out, key_offsets_out, key_bytes_out, pz_out, px_out, py_out, ke_out,
 * flag_out, flag_bitmap): best's search, and each combination's row of the result written
 * as combine_best's columns hold it (every combination has one: no white list, no cut). */
static PyObject *best_rows(PyObject *self, PyObject *args) {
    Py_buffer b[21];
    Py_ssize_t events, n, k;
    (void)self;
    if (!PyArg_ParseTuple(args, "y*y*y*y*y*y*y*y*nnnw*w*w*w*w*w*w*w*w*w*w*w*w*", &b[0], &b[1],
                          &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &events, &n, &k, &b[8],
                          &b[9], &b[10], &b[11], &b[12], &b[13], &b[14], &b[15], &b[16], &b[17],
                          &b[18], &b[19], &b[20])) {
        return NULL;
    }
    const Py_ssize_t combinations = n * (n - 1) * (n - 2) / 6, rows = events * combinations;
    const Py_ssize_t entries = events * n * k;
    PyObject *result = NULL;
    double *scratch = NULL;
    int small = 0;
    for (int i = 0; i < 4; ++i) {
        small |= b[i].len < entries * (Py_ssize_t)sizeof(double);
    }
    small |= b[4].len < events * n * (Py_ssize_t)sizeof(double)
             || b[5].len < events * n * (Py_ssize_t)sizeof(int32_t)
             || b[6].len < (entries + 1) * (Py_ssize_t)sizeof(int32_t)
             || b[8].len < rows * (Py_ssize_t)sizeof(int64_t)
             || b[9].len < rows * (Py_ssize_t)sizeof(int64_t)
             || b[10].len < 3 * rows * (Py_ssize_t)sizeof(int32_t)
             || b[11].len < (rows + 1) * (Py_ssize_t)sizeof(int32_t)
             || b[12].len < 3 * rows * (Py_ssize_t)sizeof(double)
             || b[13].len < (rows + 1) * (Py_ssize_t)sizeof(int32_t)
             || b[19].len < rows * (Py_ssize_t)sizeof(int32_t) || b[20].len < (rows + 7) / 8;
    for (int i = 15; i < 19; ++i) {
        small |= b[i].len < rows * (Py_ssize_t)sizeof(double);
    }
    if (!small) { /* the longest joined key: three of the longest key and two commas */
        const int32_t *offsets = b[6].buf;
        int32_t longest = 0;
        for (Py_ssize_t i = 0; i < entries; ++i) {
            longest = offsets[i + 1] - offsets[i] > longest ? offsets[i + 1] - offsets[i] : longest;
        }
        /* and 16 bytes past the keys' and the joined keys' ends, for the short copies */
        small = b[7].len < offsets[entries] + 16 || b[14].len < rows * (3 * (Py_ssize_t)longest + 2) + 16;
    }
    if (small) {
        PyErr_SetString(PyExc_ValueError, "buffers too small");
        goto done;
    }
    const Py_ssize_t padded = (k * k + 3) / 4 * 4;
    if ((scratch = search_scratch(k, padded)) == NULL) {
        goto done;
    }
    int32_t *digits = malloc(sizeof(int32_t) * (size_t)(2 * k * k));
    if (digits == NULL) {
        PyErr_NoMemory();
        goto done;
    }
    for (Py_ssize_t i = 0; i < k * k; ++i) {
        digits[i] = (int32_t)(i % k);
        digits[k * k + i] = (int32_t)(i / k);
    }
    const struct rows_in in = {b[0].buf, b[1].buf, b[2].buf, b[3].buf, b[4].buf, b[5].buf,
                               b[6].buf, b[7].buf, digits, digits + k * k};
    struct rows_out out = {b[9].buf, b[10].buf, b[11].buf, b[13].buf, b[19].buf, b[12].buf,
                           b[15].buf, b[16].buf, b[17].buf, b[18].buf, b[14].buf, b[20].buf,
                           0, 0, 0};
    Py_BEGIN_ALLOW_THREADS
    out.comb_offsets[0] = out.key_offsets[0] = 0;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        rows4(b[0].buf, b[1].buf, b[2].buf, events, n, k, scratch, scratch + padded,
              scratch + 2 * padded, scratch + 3 * padded, b[8].buf, &in, &out);
    } else
#endif
    {
        rows2(b[0].buf, b[1].buf, b[2].buf, events, n, k, scratch, scratch + padded,
              scratch + 2 * padded, scratch + 3 * padded, b[8].buf, &in, &out);
    }
    Py_END_ALLOW_THREADS
    free(digits);
    result = PyLong_FromSsize_t(out.bytes);
done:
    free(scratch);
    for (int i = 0; i < 21; ++i) {
        PyBuffer_Release(&b[i]);
    }
    return result;
}

static PyMethodDef methods[] = {
    {"best", best, METH_VARARGS,
     "best(pz, px, py, events, n, k, out): each combination's best tuple"},
    {"best_rows", best_rows, METH_VARARGS,
     "best_rows(...): best's search and each combination's row, as combine_best's columns"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "floor_tuples", NULL, -1, methods};

PyMODINIT_FUNC PyInit_floor_tuples(void) { return PyModule_Create(&module); }
