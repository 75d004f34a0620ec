/*
 * Turns record batches handed over through the Arrow C data interface into the flat arrays that
 * the kernels take. Buffers come without sizes there, so the code relies on lengths, offsets and
 * counts that it checks against each other while walking down the tree of nested arrays. read_hits
 * handles one batch with its nested hits; add_timed_rows appends batch after batch, and finish
 * then sets the pointers. Offsets are widened to int64 and copied, but values mostly stay in
 * Arrow's memory, so the arrays must outlive the use of the result.
 */
#include "brumel_arrow_reader.hpp"

#include <cstring>
#include <limits>

namespace velmor::arrow_c {

namespace {

// Meant for arrays that are broken or contradict their schema; a schema of another type or shape
// than expected raises WrongFormat instead, so the two can be caught apart.
[[noreturn]] void fail(const std::string &what) {
    throw std::invalid_argument("brumel_arrow: " + what);
}

std::string quoted(const char *path) { return std::string("column '") + path + "'"; }

// One array of the tree with its schema. `shift`: what the struct arrays above it,
// up to the nearest list, add to an index of that list's child.
struct Node {
    const ArrowSchema *schema;
    const ArrowArray *array;
    // Serves the error messages only. The pointer is kept, not the text, so callers pass strings
    // of static lifetime.
    const char *path;
    // A batch with offset 5 gives its columns shift 5; if a column has an offset of 3 itself, its
    // reached slot k lies at 3 + 5 + k in the buffers.
    std::int64_t shift;
};

// `children` < 0: as many as the schema has.
Node checked(const ArrowSchema *schema, const ArrowArray *array, const char *path,
             std::int64_t shift, std::int64_t buffers, std::int64_t children) {
    // In this interface a null release callback marks a structure that was already released or
    // moved, whose other pointers must not be followed.
    if (schema == nullptr || schema->release == nullptr || schema->format == nullptr) {
        fail("the schema of " + quoted(path) + " is missing or released");
    }
    if (array == nullptr || array->release == nullptr) {
        fail("the array of " + quoted(path) + " is missing or released");
    }
    if (schema->dictionary != nullptr) {
        throw WrongFormat("brumel_arrow: " + quoted(path) + " is dictionary-encoded");
    }
    const std::int64_t length = array->length;
    const std::int64_t offset = array->offset;
    // The order matters: once length is known not to be negative, the subtraction cannot overflow.
    // It guarantees that offset + length + 1, the end of an offsets buffer, fits in int64. A null
    // count of -1 is legal and means that nobody has counted.
    if (length < 0 || offset < 0 || offset > std::numeric_limits<std::int64_t>::max() - length - 1
        || array->null_count < -1) {
        fail("the array of " + quoted(path) + " has length " + std::to_string(length)
             + ", offset " + std::to_string(offset) + " and null count "
             + std::to_string(array->null_count));
    }
    // The count includes the validity buffer: 1 for a struct, 2 for lists and numbers, 3 for
    // strings. Later code indexes buffers without looking at n_buffers again.
    if (array->n_buffers != buffers || (buffers > 0 && array->buffers == nullptr)) {
        fail("the array of " + quoted(path) + " has " + std::to_string(array->n_buffers)
             + " buffers; its format '" + schema->format + "' has " + std::to_string(buffers));
    }
    if (schema->n_children < 0 || (schema->n_children > 0 && schema->children == nullptr)
        || (children >= 0 && schema->n_children != children)) {
        throw WrongFormat("brumel_arrow: the schema of " + quoted(path) + " has "
                          + std::to_string(schema->n_children) + " children");
    }
    // Together with the schema test above, this lets child and item use one index for both trees.
    if (array->n_children != schema->n_children
        || (array->n_children > 0 && array->children == nullptr)) {
        fail("the array of " + quoted(path) + " has " + std::to_string(array->n_children)
             + " children; its schema has " + std::to_string(schema->n_children));
    }
    // A count of -1 without a bitmap passes and is later treated as no nulls.
    if (buffers > 0 && array->null_count > 0 && array->buffers[0] == nullptr) {
        fail("the array of " + quoted(path) + " counts " + std::to_string(array->null_count)
             + " nulls but has no validity buffer");
    }
    return {schema, array, path, shift};
}

bool format_is(const Node &node, const char *format) {
    return std::strcmp(node.schema->format, format) == 0;
}

// `other` is the variant of the same type with 64-bit offsets, such as '+L' beside '+l'.
void expect_format(const Node &node, const char *format, const char *other = nullptr) {
    if (!format_is(node, format) && (other == nullptr || !format_is(node, other))) {
        throw WrongFormat("brumel_arrow: " + quoted(node.path) + " has format '"
                          + node.schema->format + "', expected '" + format + "'"
                          + (other != nullptr ? std::string(" or '") + other + "'" : ""));
    }
}

// The array's own index of the reached index `k` is shift + k: the array must hold
// the reached indices below `end`.
void need(const Node &node, std::int64_t end) {
    const std::int64_t length = node.array->length;
    // Written as a subtraction so that shift + end is never computed before it is known to fit.
    // With length 10 and shift 4, an end of 6 passes and 7 fails.
    if (node.shift > length || end > length - node.shift) {
        fail(quoted(node.path) + " holds " + std::to_string(length) + " values, "
             + std::to_string(node.shift) + " + " + std::to_string(end) + " expected");
    }
}

// A child of a struct, with the struct's offset added to its indices.
Node child(const Node &parent, std::int64_t index, const char *path, std::int64_t buffers,
           std::int64_t children) {
    // Slicing a struct moves only its own offset and leaves the children as they are, so the
    // offset has to be carried down. Nested structs add up: offset 2 with shift 3 gives the child
    // shift 5. The index must already be known to exist.
    return checked(parent.schema->children[index], parent.array->children[index], path,
                   parent.array->offset + parent.shift, buffers, children);
}

// The one child of a list: its indices are the list's offsets.
Node item(const Node &list, const char *path, std::int64_t buffers, std::int64_t children) {
    return checked(list.schema->children[0], list.array->children[0], path, 0, buffers,
                   children);
}

// Returns the first match when a name occurs twice, and -1 when there is none; callers must test
// for -1 before they pass the index to child.
std::int64_t field_index(const Node &node, const char *name) {
    for (std::int64_t i = 0; i < node.schema->n_children; ++i) {
        const ArrowSchema *field = node.schema->children[i];
        if (field != nullptr && field->name != nullptr && std::strcmp(field->name, name) == 0) {
            return i;
        }
    }
    return -1;
}

// True means only that the bitmap has to be consulted, since an uncounted -1 also qualifies. It
// must hold before valid is called, because valid reads the bitmap without a null test.
bool has_nulls(const Node &node) {
    return node.array->null_count != 0 && node.array->buffers[0] != nullptr;
}

bool valid(const Node &node, std::int64_t k) {
    const auto *bits = static_cast<const std::uint8_t *>(node.array->buffers[0]);
    // Arrow stores validity lowest bit first: position 11 is bit 3 of byte 1.
    const std::int64_t at = node.array->offset + node.shift + k;
    return ((bits[at >> 3] >> (at & 7)) & 1) != 0;
}

// Expands the bitmap to one byte per slot, starting at slot `first`, which is the form the kernels
// read.
void spread(const Node &node, std::int64_t first, std::int64_t count,
            std::vector<std::uint8_t> &out) {
    out.resize(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        out[static_cast<std::size_t>(i)] = valid(node, first + i) ? 1 : 0;
    }
}

template <typename T>
const T *values(const Node &node, std::int64_t index, std::int64_t first, std::int64_t count) {
    // An empty array may come without a buffer, so a missing one is an error only if something
    // would be read from it.
    if (count == 0) {
        return nullptr;
    }
    const void *buffer = node.array->buffers[index];
    if (buffer == nullptr) {
        fail(quoted(node.path) + " has no values buffer");
    }
    // The cast is unchecked, so the node's format has to be compared with T first. The result
    // points at slot `first`, which makes index 0 the first reached value.
    return static_cast<const T *>(buffer) + (node.array->offset + node.shift + first);
}

template <typename Offset>
const Offset *offsets_buffer(const Node &node) {
    const void *buffer = node.array->buffers[1];
    if (buffer == nullptr) {
        fail(quoted(node.path) + " has no offsets buffer");
    }
    // After this, o[k] and o[k + 1] bound the reached slot k, whatever slicing lies above it.
    return static_cast<const Offset *>(buffer) + (node.array->offset + node.shift);
}

// The offsets of the reached slots [lo, hi) as int64, less `base` (their first when
// `rebase`); they must rise and stay within [0, bound]. The names are the kernel's.
template <typename Offset>
std::int64_t read_offsets(const Node &node, std::int64_t lo, std::int64_t hi, std::int64_t bound,
                          const char *name, bool rebase, std::vector<std::int64_t> &out) {
    if (node.array->length == 0 && node.array->buffers[1] == nullptr) {
        out.assign(1, 0); // an empty array may come without its offsets
        return 0;
    }
    const Offset *o = offsets_buffer<Offset>(node);
    const std::int64_t first = o[lo];
    // Testing the two ends is enough, because the loop below proves that the offsets between them
    // rise.
    if (first < 0 || o[hi] > bound) {
        fail(std::string("offsets ") + name + " point outside their values");
    }
    // For offsets {4, 6, 9}, rebasing stores {0, 2, 5} and otherwise {4, 6, 9} is stored; both
    // return 4, the place where the reached items begin.
    const std::int64_t base = rebase ? first : 0;
    out.resize(static_cast<std::size_t>(hi - lo + 1));
    out[0] = first - base;
    for (std::int64_t i = lo; i < hi; ++i) {
        if (o[i + 1] < o[i]) {
            fail(std::string("offsets ") + name + " decrease");
        }
        out[static_cast<std::size_t>(i - lo + 1)] = static_cast<std::int64_t>(o[i + 1]) - base;
    }
    return first;
}

// A list's reached slots [lo, hi): their offsets rebased to the first, which is returned.
template <typename Offset>
std::int64_t read_list_offsets(const Node &list, std::int64_t lo, std::int64_t hi,
                               const Node &items, const char *name,
                               std::vector<std::int64_t> &out) {
    // Items of a list have shift 0, so their length is directly the highest offset allowed.
    return read_offsets<Offset>(list, lo, hi, items.array->length, name, true, out);
}

// The reached keys, bytes included, as the kernel's key_offsets (not rebased).
template <typename Offset>
void read_key_offsets(const Node &keys, std::int64_t lo, std::int64_t hi,
                      std::vector<std::int64_t> &out) {
    std::int64_t bound = 0;
    if (keys.array->length > 0) { // the data buffer ends where the array's last string does
        // The pointer already includes offset + shift, so length - shift leads to the offset that
        // closes the array. With offset 2, shift 3 and length 10 it starts at 5, and index 7
        // reaches entry 12. need has to pass first, or the index would be negative.
        bound = offsets_buffer<Offset>(keys)[keys.array->length - keys.shift];
    }
    read_offsets<Offset>(keys, lo, hi, bound, "key_offsets", false, out);
}

// Accepts strict UTF-8 only, and an empty string passes. The lead byte gives the length, its
// payload bits and the least code point that needs that length; each following byte adds six bits.
bool utf8(const unsigned char *s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const unsigned c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t point;
        std::uint32_t least;
        if ((c & 0xE0) == 0xC0) {
            length = 2, point = c & 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, point = c & 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, point = c & 0x07, least = 0x10000;
        } else {
            // A continuation byte with no lead byte before it ends here, as do lead bytes of
            // longer forms.
            return false;
        }
        // i is below n, so the subtraction cannot wrap; it stops a sequence cut off at the end
        // from being read past the string.
        if (n - i < length) {
            return false;
        }
        for (std::size_t j = 1; j < length; ++j) {
            const unsigned b = s[i + j];
            if ((b & 0xC0) != 0x80) {
                return false;
            }
            point = (point << 6) | (b & 0x3F);
        }
        // Rejects overlong forms, values past the Unicode range and surrogates. C3 A9 gives 0xE9
        // and passes, while C0 80 decodes to 0, below the least value 0x80 for two bytes.
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Always throws. The position counts items from the start of the list's child array, not from the
// first row of the batch.
void null_at(const char *path, std::int64_t position, const char *expected) {
    throw std::invalid_argument(std::string("combine_best: ") + quoted(path)
                                + " holds a null at position " + std::to_string(position)
                                + "; expected " + expected + " values");
}

// Both tables share one order, and read_hits assigns its result pointers by the same index, so a
// change in one place must be made in all three.
const char *const analysis_fields[4] = {"pz", "px", "py", "ke"};
const char *const analysis_paths[4] = {"hits.as_.value.pz", "hits.as_.value.px",
                                       "hits.as_.value.py", "hits.as_.value.ke"};

// Gives key columns without a data buffer a non-null address, used when the reached keys have no
// bytes.
const char empty_bytes[1] = {0};

} // namespace

// A field without a name adds an empty entry; if the whole text stays empty, the result is "none".
std::string column_names(const ArrowSchema &schema) {
    std::string names;
    for (std::int64_t i = 0; schema.children != nullptr && i < schema.n_children; ++i) {
        const ArrowSchema *field = schema.children[i];
        names += (i > 0 ? ", " : "");
        names += field != nullptr && field->name != nullptr ? field->name : "";
    }
    return names.empty() ? "none" : names;
}

namespace {

// The root has no struct above it, so its shift is 0; -1 accepts any number of columns.
Node batch_node(const ArrowSchema &schema, const ArrowArray &array) {
    Node top = checked(&schema, &array, "the batch", 0, 1, -1);
    if (!format_is(top, "+s")) {
        throw WrongFormat(std::string("brumel_arrow: a record batch is a struct array (format "
                                      "'+s'), found format '")
                          + schema.format + "'");
    }
    return top;
}

std::int64_t column_index(const Node &top, const char *caller, const char *name) {
    const std::int64_t index = field_index(top, name);
    if (index < 0) {
        throw std::invalid_argument(std::string(caller) + ": no column '" + name + "' (columns: "
                                    + column_names(*top.schema) + ")");
    }
    return index;
}

} // namespace

// Works from the top down, because the offsets of each list tell which part of its items is
// reached: rows give a range of hits, hits a range of map entries. Contents are checked over that
// range before the batch is filled. Pass a fresh `out`: the validity vectors are written only when
// there may be nulls, so an old one would be taken for this batch's.
void read_hits(const ArrowSchema &schema, const ArrowArray &array, ReadHits &out) {
    const Node top = batch_node(schema, array);
    const std::int64_t rows = array.length;
    const Node hits = child(top, column_index(top, "combine_best", "hits"), "hits", 2, 1);
    expect_format(hits, "+l", "+L");
    need(hits, rows);
    const Node hit = item(hits, "hits.item", 1, -1);
    expect_format(hit, "+s");
    const std::int64_t first_hit
        = format_is(hits, "+l")
              ? read_list_offsets<std::int32_t>(hits, 0, rows, hit, "row_offsets", out.row_offsets)
              : read_list_offsets<std::int64_t>(hits, 0, rows, hit, "row_offsets",
                                                out.row_offsets);
    // The offsets are rebased, so the last one is a count. Arrow offsets {4, 6, 9} for two rows
    // give first_hit 4, n_hits 5 and last_hit 9.
    const std::int64_t n_hits = out.row_offsets.back();
    const std::int64_t last_hit = first_hit + n_hits;
    if (has_nulls(hits)) {
        spread(hits, 0, rows, out.row_valid);
    }

    // Both fields are required and tested before child uses their index; flag is optional and
    // handled at the end.
    for (const char *name : {"t", "as_"}) {
        if (field_index(hit, name) < 0) {
            throw WrongFormat(std::string("brumel_arrow: column 'hits' holds no field '") + name
                              + "'");
        }
    }
    const Node t = child(hit, field_index(hit, "t"), "hits.t", 2, 0);
    expect_format(t, "g");
    need(t, last_hit);
    const std::int64_t flag_index = field_index(hit, "flag");
    const Node as_ = child(hit, field_index(hit, "as_"), "hits.as_", 2, 1);
    expect_format(as_, "+m");
    need(as_, last_hit);
    // The kernel takes one validity per hit, so a hit with a null map counts as invalid just like
    // a null hit.
    if (has_nulls(hit) || has_nulls(as_)) {
        out.hit_valid.resize(static_cast<std::size_t>(n_hits));
        for (std::int64_t h = 0; h < n_hits; ++h) {
            out.hit_valid[static_cast<std::size_t>(h)]
                = (!has_nulls(hit) || valid(hit, first_hit + h))
                  && (!has_nulls(as_) || valid(as_, first_hit + h));
        }
    }

    const Node entries = item(as_, "hits.as_.entries", 1, 2);
    expect_format(entries, "+s");
    const std::int64_t first_entry = read_list_offsets<std::int32_t>(
        as_, first_hit, last_hit, entries, "map_offsets", out.map_offsets);
    const std::int64_t n_entries = out.map_offsets.back();
    const std::int64_t last_entry = first_entry + n_entries;
    // Key and value are taken by position, as Arrow does not enforce the names of a map's two
    // fields.
    const Node key = child(entries, 0, "hits.as_.key", 3, 0);
    expect_format(key, "u", "U");
    need(key, last_entry);
    if (format_is(key, "u")) {
        read_key_offsets<std::int32_t>(key, first_entry, last_entry, out.key_offsets);
    } else {
        read_key_offsets<std::int64_t>(key, first_entry, last_entry, out.key_offsets);
    }
    // No offset is added here: the key offsets were not rebased and count from the start of this
    // buffer.
    const char *key_bytes = static_cast<const char *>(key.array->buffers[2]);
    if (key_bytes == nullptr) {
        if (out.key_offsets.back() > out.key_offsets.front()) {
            fail("column 'hits.as_.key' has no data buffer");
        }
        key_bytes = empty_bytes;
    }
    const Node value = child(entries, 1, "hits.as_.value", 1, -1);
    expect_format(value, "+s");
    need(value, last_entry);
    const double *analyses[4];
    bool analysis_nulls[4];
    // The copies of `value` only fill the array until the loop replaces each of them.
    Node analysis_nodes[4] = {value, value, value, value};
    for (int i = 0; i < 4; ++i) {
        const std::int64_t index = field_index(value, analysis_fields[i]);
        if (index < 0) {
            throw WrongFormat(std::string("brumel_arrow: column 'hits.as_.value' holds no field '")
                              + analysis_fields[i] + "'");
        }
        analysis_nodes[i] = child(value, index, analysis_paths[i], 2, 0);
        expect_format(analysis_nodes[i], "g");
        need(analysis_nodes[i], last_entry);
        analyses[i] = values<double>(analysis_nodes[i], 1, first_entry, n_entries);
        analysis_nulls[i] = has_nulls(analysis_nodes[i]);
    }

    // What the rows reach: the hits of valid rows that are valid with a valid map, and
    // their entries. Nulls there are errors, as in the record path; elsewhere not data.
    const auto each_hit = [&](auto &&visit) {
        for (std::int64_t i = 0; i < rows; ++i) {
            if (!out.row_valid.empty() && out.row_valid[static_cast<std::size_t>(i)] == 0) {
                continue;
            }
            for (std::int64_t h = out.row_offsets[static_cast<std::size_t>(i)];
                 h < out.row_offsets[static_cast<std::size_t>(i + 1)]; ++h) {
                if (out.hit_valid.empty() || out.hit_valid[static_cast<std::size_t>(h)] != 0) {
                    visit(h);
                }
            }
        }
    };
    // Both visitors pass indices relative to the first reached hit or entry, as the rebased
    // offsets do. valid and the error positions count in the child array, so first_hit or
    // first_entry is added there.
    const auto each_entry = [&](auto &&visit) {
        each_hit([&](std::int64_t h) {
            for (std::int64_t e = out.map_offsets[static_cast<std::size_t>(h)];
                 e < out.map_offsets[static_cast<std::size_t>(h + 1)]; ++e) {
                visit(e);
            }
        });
    };
    if (has_nulls(t)) {
        each_hit([&](std::int64_t h) {
            if (!valid(t, first_hit + h)) {
                null_at("hits.t", first_hit + h, "double");
            }
        });
    }
    if (has_nulls(key)) {
        each_entry([&](std::int64_t e) {
            if (!valid(key, first_entry + e)) {
                throw std::invalid_argument(
                    "combine_best: column 'hits.as_.key' holds a null; expected string values");
            }
        });
    }
    // Runs after the null test, so a null key is reported as null and its meaningless bytes are
    // never judged as text.
    each_entry([&](std::int64_t e) {
        const std::int64_t from = out.key_offsets[static_cast<std::size_t>(e)];
        const std::int64_t to = out.key_offsets[static_cast<std::size_t>(e + 1)];
        const auto *text = reinterpret_cast<const unsigned char *>(key_bytes + from);
        if (!utf8(text, static_cast<std::size_t>(to - from))) {
            throw KeyNotText(first_entry + e,
                             std::string(key_bytes + from, static_cast<std::size_t>(to - from)));
        }
    });
    if (has_nulls(value)) {
        each_entry([&](std::int64_t e) {
            if (!valid(value, first_entry + e)) {
                null_at("hits.as_.value", first_entry + e, "struct");
            }
        });
    }
    for (int i = 0; i < 4; ++i) {
        if (analysis_nulls[i]) {
            each_entry([&](std::int64_t e) {
                if (!valid(analysis_nodes[i], first_entry + e)) {
                    null_at(analysis_paths[i], first_entry + e, "double");
                }
            });
        }
    }

    columns::HitsBatch &batch = out.batch;
    batch.rows = static_cast<std::size_t>(rows);
    batch.row_offsets = out.row_offsets.data();
    batch.row_valid = out.row_valid.empty() ? nullptr : out.row_valid.data();
    batch.hit_valid = out.hit_valid.empty() ? nullptr : out.hit_valid.data();
    // Starts at first_hit, so that the rebased row offsets index it from 0; the analysis pointers
    // start at first_entry for the same reason.
    batch.t = values<double>(t, 1, first_hit, n_hits);
    batch.flag = nullptr;
    batch.flag_valid = nullptr;
    if (flag_index >= 0) {
        const Node flag = child(hit, flag_index, "hits.flag", 2, 0);
        expect_format(flag, "i");
        need(flag, last_hit);
        batch.flag = values<std::int32_t>(flag, 1, first_hit, n_hits);
        // Nulls in flag are data and not an error: they are passed on as a validity.
        if (has_nulls(flag)) {
            spread(flag, first_hit, n_hits, out.flag_valid);
            batch.flag_valid = out.flag_valid.data();
        }
        if (batch.flag == nullptr) { // no hits: any pointer tells that the column is there
            static const std::int32_t no_flag = 0;
            batch.flag = &no_flag;
        }
    }
    batch.map_offsets = out.map_offsets.data();
    batch.key_offsets = out.key_offsets.data();
    batch.key_bytes = key_bytes;
    batch.pz = analyses[0];
    batch.px = analyses[1];
    batch.py = analyses[2];
    batch.ke = analyses[3];
}

namespace {

// Appends a validity per slot when any batch so far has a null: `before` slots came
// without one.
void add_validity(const Node &node, std::int64_t first, std::int64_t count, std::size_t before,
                  std::vector<std::uint8_t> &out) {
    // Three earlier slots without nulls, followed by a batch of two whose second is null, give {1,
    // 1, 1, 1, 0}. As long as no batch may hold nulls the vector stays empty, which finish turns
    // into a null pointer.
    const bool nulls = has_nulls(node);
    if (nulls && out.empty()) {
        out.assign(before, 1);
    }
    if (out.empty() && !nulls) {
        return;
    }
    out.reserve(before + static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        out.push_back(nulls ? (valid(node, first + i) ? 1 : 0) : 1);
    }
}

template <typename Integer>
void add_rows(const Node &row, std::int64_t rows, std::vector<std::int64_t> &out) {
    const Integer *v = values<Integer>(row, 1, 0, rows);
    for (std::int64_t i = 0; i < rows; ++i) {
        out.push_back(static_cast<std::int64_t>(v[i]));
    }
}

} // namespace

// Call once per batch and finish after the last. t_offsets must hold its starting offset before
// the first call, since its last element is read as the base. Set only_batch just when a single
// batch comes: its times are then used where they lie.
void add_timed_rows(const ArrowSchema &schema, const ArrowArray &array, ReadTimedRows &out,
                    bool only_batch) {
    const Node top = batch_node(schema, array);
    const std::int64_t rows = array.length;
    const Node row = child(top, column_index(top, "filter_duphits", "row"), "row", 2, 0);
    const Node t = child(top, column_index(top, "filter_duphits", "t"), "t", 2, 1);
    need(row, rows);
    need(t, rows);
    if (has_nulls(row)) {
        for (std::int64_t i = 0; i < rows; ++i) {
            if (!valid(row, i)) {
                throw std::invalid_argument(
                    "filter_duphits: column 'row' holds a null; expected int64 values");
            }
        }
    }
    // Taken before add_rows makes the vector grow, as add_validity needs the number of rows that
    // came earlier.
    const std::size_t rows_before = out.row.size();
    out.row.reserve(rows_before + static_cast<std::size_t>(rows));
    const char *format = row.schema->format;
    // The length is tested first because strchr also finds the terminating zero, so an empty
    // format would match; it also turns away longer formats that begin with one of these letters.
    if (std::strlen(format) != 1 || std::strchr("cCsSiIlL", format[0]) == nullptr) {
        throw WrongFormat(std::string("brumel_arrow: column 'row' has format '") + format
                          + "', expected an integer");
    }
    switch (format[0]) {
    case 'c': add_rows<std::int8_t>(row, rows, out.row); break;
    case 'C': add_rows<std::uint8_t>(row, rows, out.row); break;
    case 's': add_rows<std::int16_t>(row, rows, out.row); break;
    case 'S': add_rows<std::uint16_t>(row, rows, out.row); break;
    case 'i': add_rows<std::int32_t>(row, rows, out.row); break;
    case 'I': add_rows<std::uint32_t>(row, rows, out.row); break;
    case 'l': add_rows<std::int64_t>(row, rows, out.row); break;
    // Only 'L' is left here, after the test above.
    default: add_rows<std::uint64_t>(row, rows, out.row); break;
    }

    expect_format(t, "+l", "+L");
    const Node times = item(t, "t.item", 2, 0);
    expect_format(times, "g");
    std::vector<std::int64_t> offsets;
    const std::int64_t first
        = format_is(t, "+l")
              ? read_list_offsets<std::int32_t>(t, 0, rows, times, "t_offsets", offsets)
              : read_list_offsets<std::int64_t>(t, 0, rows, times, "t_offsets", offsets);
    const std::int64_t count = offsets.back();
    const std::int64_t base = out.t_offsets.back();
    // Joins this batch's offsets to the earlier ones and skips the leading 0, which would repeat
    // the base: {0, 2, 5} and then {0, 1, 4} become {0, 2, 5, 6, 9}.
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        out.t_offsets.push_back(base + offsets[i]);
    }
    const std::size_t times_before = static_cast<std::size_t>(base);
    add_validity(t, 0, rows, rows_before, out.t_list_valid);
    add_validity(times, first, count, times_before, out.t_valid);
    const double *v = values<double>(times, 1, first, count);
    // A single batch is not copied, so its Arrow array must live until the kernel is done. Several
    // batches have to be joined, because the kernel takes one contiguous array.
    if (only_batch) {
        out.t_in_place = v;
    } else {
        out.t.insert(out.t.end(), v, v + count);
    }
}

// Pointers are taken only now because appending can move the vectors' storage; adding another
// batch afterwards would leave them dangling.
void finish(ReadTimedRows &out) {
    columns::TimedRows &rows = out.rows;
    rows.rows = out.row.size();
    rows.row = out.row.data();
    rows.t_offsets = out.t_offsets.data();
    rows.t_list_valid = out.t_list_valid.empty() ? nullptr : out.t_list_valid.data();
    // A single batch without times also has a null t_in_place and falls back to the empty vector.
    rows.t = out.t_in_place != nullptr ? out.t_in_place : out.t.data();
    rows.t_valid = out.t_valid.empty() ? nullptr : out.t_valid.data();
}

} // namespace velmor::arrow_c
