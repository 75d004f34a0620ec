/*
 * Reads Arrow record batches through the C Data Interface into the layouts the kernel takes: int64
 * offsets, validity as a byte per slot, and values used in place where their type allows,
 * otherwise converted. Each array is checked against its schema as a Node before its buffers are
 * read, and a Node's shift carries the offsets of the structs above it. Results point into the
 * batch and into the output object, so both must outlive their use. read_hits and read_carried
 * take one batch; add_timed_rows gathers several, after which finish sets the pointers.
 */
#include "brumel_arrow_reader.hpp"

#include <cstring>
#include <deque>
#include <limits>
#include <type_traits>

namespace velmor::arrow_c {

namespace {

// Used for arrays that are missing or contradict their schema; where the type itself isn't one the
// reader takes, WrongFormat is thrown instead.
[[noreturn]] void fail(const std::string &what) {
    throw std::invalid_argument("brumel_arrow: " + what);
}

std::string quoted(const char *path) { return std::string("column '") + path + "'"; }

// One array of the tree with its schema. `shift`: what the struct arrays above it,
// up to the nearest list, add to an index of that list's child.
struct Node {
    const ArrowSchema *schema;
    const ArrowArray *array;
    // Borrowed, so the characters must outlive the node. Literals do; names built at run time need
    // storage of their own, as in read_hypotheses.
    const char *path;
    // Below a struct with shift 3 and offset 2 a child has shift 5: the struct's row k is the
    // child's value 5 + k, before the child's own offset.
    std::int64_t shift;
};

// A view layout's buffer count: validity, views, the data buffers, their sizes.
constexpr std::int64_t variadic_buffers = -1;

// `children` < 0: as many as the schema has; `buffers` variadic_buffers: at least 3.
Node checked(const ArrowSchema *schema, const ArrowArray *array, const char *path,
             std::int64_t shift, std::int64_t buffers, std::int64_t children) {
    // Release and format are tested first because the other fields of a released struct mean
    // nothing, and because later messages print the format.
    if (schema == nullptr || schema->release == nullptr || schema->format == nullptr) {
        fail("the schema of " + quoted(path) + " is missing or released");
    }
    if (array == nullptr || array->release == nullptr) {
        fail("the array of " + quoted(path) + " is missing or released");
    }
    // The format of a dictionary-encoded column is that of its indices, so without this test the
    // indices would be read as values.
    if (schema->dictionary != nullptr) {
        throw WrongFormat("brumel_arrow: " + quoted(path) + " is dictionary-encoded");
    }
    const std::int64_t length = array->length;
    const std::int64_t offset = array->offset;
    // Leaves room for offset + length + 1, the entries an offsets buffer must have, without
    // overflow. A null count of -1 passes: it means that the nulls weren't counted.
    if (length < 0 || offset < 0 || offset > std::numeric_limits<std::int64_t>::max() - length - 1
        || array->null_count < -1) {
        fail("the array of " + quoted(path) + " has length " + std::to_string(length)
             + ", offset " + std::to_string(offset) + " and null count "
             + std::to_string(array->null_count));
    }
    if (buffers == variadic_buffers ? array->n_buffers < 3 || array->buffers == nullptr
                                    : array->n_buffers != buffers
                                          || (buffers > 0 && array->buffers == nullptr)) {
        fail("the array of " + quoted(path) + " has " + std::to_string(array->n_buffers)
             + " buffers; its format '" + schema->format + "' has "
             + (buffers == variadic_buffers ? "at least 3" : std::to_string(buffers)));
    }
    // Once this and the next test pass, both child lists exist and have the same length, so later
    // code can use one index for the schema's children and the array's.
    if (schema->n_children < 0 || (schema->n_children > 0 && schema->children == nullptr)
        || (children >= 0 && schema->n_children != children)) {
        throw WrongFormat("brumel_arrow: the schema of " + quoted(path) + " has "
                          + std::to_string(schema->n_children) + " children");
    }
    if (array->n_children != schema->n_children
        || (array->n_children > 0 && array->children == nullptr)) {
        fail("the array of " + quoted(path) + " has " + std::to_string(array->n_children)
             + " children; its schema has " + std::to_string(schema->n_children));
    }
    // A node without buffers has no buffers[0] to look at. A count of -1 with no bitmap passes,
    // and has_nulls then takes it as no nulls.
    if (buffers != 0 && array->null_count > 0 && array->buffers[0] == nullptr) {
        fail("the array of " + quoted(path) + " counts " + std::to_string(array->null_count)
             + " nulls but has no validity buffer");
    }
    return {schema, array, path, shift};
}

bool format_is(const Node &node, const char *format) {
    return std::strcmp(node.schema->format, format) == 0;
}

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
    // Written as a subtraction so that shift + end can't overflow. With length 10 and shift 4, an
    // `end` of 6 passes and 7 is refused. The array's own offset plays no part, since its length
    // counts from there.
    const std::int64_t length = node.array->length;
    if (node.shift > length || end > length - node.shift) {
        fail(quoted(node.path) + " holds " + std::to_string(length) + " values, "
             + std::to_string(node.shift) + " + " + std::to_string(end) + " expected");
    }
}

// A child of a struct, with the struct's offset added to its indices.
Node child(const Node &parent, std::int64_t index, const char *path, std::int64_t buffers,
           std::int64_t children) {
    // The parent's offset joins the shift because slicing a struct leaves its children whole. The
    // index must lie within the schema's child count; callers take it from field_index or from a
    // count already checked.
    return checked(parent.schema->children[index], parent.array->children[index], path,
                   parent.array->offset + parent.shift, buffers, children);
}

// The one child of a list: its indices are the list's offsets.
Node item(const Node &list, const char *path, std::int64_t buffers, std::int64_t children) {
    // Starts again from shift 0: a list's offsets already are positions in its child, and the
    // shifts of the structs above were used up in reading those offsets.
    return checked(list.schema->children[0], list.array->children[0], path, 0, buffers,
                   children);
}

// Of several fields with one name the first is taken. A missing or unnamed child is passed over,
// and -1 tells that no field matched.
std::int64_t field_index(const Node &node, const char *name) {
    for (std::int64_t i = 0; i < node.schema->n_children; ++i) {
        const ArrowSchema *field = node.schema->children[i];
        if (field != nullptr && field->name != nullptr && std::strcmp(field->name, name) == 0) {
            return i;
        }
    }
    return -1;
}

// Needs a node checked with at least one buffer. A null count of -1 beside a bitmap counts as
// having nulls, so the bits get looked at.
bool has_nulls(const Node &node) {
    return node.array->null_count != 0 && node.array->buffers[0] != nullptr;
}

// To be called once has_nulls is true, as the bitmap is read without a test. Bits count from the
// lowest of each byte: position 10 is bit 2 of byte 1.
bool valid(const Node &node, std::int64_t k) {
    const auto *bits = static_cast<const std::uint8_t *>(node.array->buffers[0]);
    const std::int64_t at = node.array->offset + node.shift + k;
    return ((bits[at >> 3] >> (at & 7)) & 1) != 0;
}

void spread(const Node &node, std::int64_t first, std::int64_t count,
            std::vector<std::uint8_t> &out) {
    out.resize(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        out[static_cast<std::size_t>(i)] = valid(node, first + i) ? 1 : 0;
    }
}

// The pointer returned is already at `first`, so callers index it from 0. A count of 0 gives null
// before the buffer is looked at, because an empty array may come without one. T must fit the
// format the caller has checked, as the buffer is untyped.
template <typename T>
const T *values(const Node &node, std::int64_t index, std::int64_t first, std::int64_t count) {
    if (count == 0) {
        return nullptr;
    }
    const void *buffer = node.array->buffers[index];
    if (buffer == nullptr) {
        fail(quoted(node.path) + " has no values buffer");
    }
    return static_cast<const T *>(buffer) + (node.array->offset + node.shift + first);
}

template <typename Offset>
const Offset *offsets_buffer(const Node &node) {
    const void *buffer = node.array->buffers[1];
    if (buffer == nullptr) {
        fail(quoted(node.path) + " has no offsets buffer");
    }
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
    // With offsets 4, 6, 9 and `rebase`, `out` becomes 0, 2, 5 and 4 is returned, which the caller
    // adds to reach the values.
    const std::int64_t first = o[lo];
    // Testing the first offset against 0 and the last against the bound is enough, because the
    // rise is checked below: together they hold the offsets between.
    if (first < 0 || o[hi] > bound) {
        fail(std::string("offsets ") + name + " point outside their values");
    }
    const std::int64_t base = rebase ? first : 0;
    out.assign(o + lo, o + hi + 1); // widened without a first pass of zeros
    bool decrease = false;
    for (std::size_t i = 1; i < out.size(); ++i) {
        decrease = decrease || out[i] < out[i - 1];
    }
    if (decrease) {
        fail(std::string("offsets ") + name + " decrease");
    }
    if (base != 0) {
        for (std::int64_t &offset : out) {
            offset -= base;
        }
    }
    return first;
}

// A list's reached slots [lo, hi): their offsets rebased to the first, which is returned.
template <typename Offset>
std::int64_t read_list_offsets(const Node &list, std::int64_t lo, std::int64_t hi,
                               const Node &items, const char *name,
                               std::vector<std::int64_t> &out) {
    return read_offsets<Offset>(list, lo, hi, items.array->length, name, true, out);
}

// The reached keys, bytes included, as the kernel's key_offsets (not rebased).
template <typename Offset>
void read_key_offsets(const Node &keys, std::int64_t lo, std::int64_t hi,
                      std::vector<std::int64_t> &out) {
    std::int64_t bound = 0;
    if (keys.array->length > 0) { // the data buffer ends where the array's last string does
        // Subtracting the shift undoes what offsets_buffer added, so this reads the entry after
        // the array's last string. need() must have passed for the keys first: it makes sure that
        // the shift is no larger than the length.
        bound = offsets_buffer<Offset>(keys)[keys.array->length - keys.shift];
    }
    // Not rebased, because the key bytes are handed on from the start of their buffer.
    read_offsets<Offset>(keys, lo, hi, bound, "key_offsets", false, out);
}

// The format of a schema not checked yet ("" when it is missing, for checked() to say).
const char *peeked_format(const ArrowSchema *schema) {
    return schema != nullptr && schema->release != nullptr && schema->format != nullptr
               ? schema->format
               : "";
}

enum class Layout { list32, list64, view32, view64, other };

Layout list_layout(const char *format) {
    if (std::strcmp(format, "+l") == 0) {
        return Layout::list32;
    }
    if (std::strcmp(format, "+L") == 0) {
        return Layout::list64;
    }
    if (std::strcmp(format, "+vl") == 0) {
        return Layout::view32;
    }
    if (std::strcmp(format, "+vL") == 0) {
        return Layout::view64;
    }
    return Layout::other;
}

// A list view has its sizes after its offsets.
std::int64_t list_buffers(const ArrowSchema *schema) {
    // Runs before checked(), which wants the buffer count, and so reads the format through
    // peeked_format. An unknown format gets 2 here and is refused by the checks that follow.
    const Layout layout = list_layout(peeked_format(schema));
    return layout == Layout::view32 || layout == Layout::view64 ? 3 : 2;
}

// Must pass before read_list_slots, whose default branch takes whatever remains for a 64-bit list
// view.
void expect_list(const Node &node) {
    if (list_layout(node.schema->format) == Layout::other) {
        throw WrongFormat("brumel_arrow: " + quoted(node.path) + " has format '"
                          + node.schema->format
                          + "', expected '+l' or '+L' (or a list view, '+vl' or '+vL')");
    }
}

template <typename Offset>
const Offset *sizes_buffer(const Node &node) {
    const void *buffer = node.array->buffers[2];
    if (buffer == nullptr) {
        fail(quoted(node.path) + " has no sizes buffer");
    }
    return static_cast<const Offset *>(buffer) + (node.array->offset + node.shift);
}

// A list view's reached slots [lo, hi) as a list's offsets, rebased to the first, which
// is returned. The kernel's offsets need the lists one after another: a valid list
// starts where the valid one before it ends, or later past null slots only, whose
// range then covers the gap (null slots' own views are not read).
template <typename Offset>
std::int64_t read_view_offsets(const Node &list, std::int64_t lo, std::int64_t hi,
                               const Node &items, const char *name,
                               std::vector<std::int64_t> &out) {
    // Three slots, one valid at 5 with size 2, one null, one valid at 9 with size 1, first give 5,
    // 7, 9, 10: the null slot covers the gap from 7 to 9. Rebased they are 0, 2, 4, 5, and 5 is
    // returned. A valid slot sets both its start and its end, which is why `open` moves to at + 2.
    out.assign(static_cast<std::size_t>(hi - lo + 1), 0);
    const std::int64_t bound = items.array->length;
    const bool nulls = has_nulls(list);
    const Offset *starts = nullptr;
    const Offset *sizes = nullptr;
    std::int64_t end = -1; // where the last valid list ends; -1 before the first
    std::size_t open = 0;  // out[open...] not set yet
    for (std::int64_t i = lo; i < hi; ++i) {
        if (nulls && !valid(list, i)) {
            continue;
        }
        // Fetched at the first valid slot, so a batch whose lists are all null may come without
        // these buffers.
        if (starts == nullptr) {
            starts = offsets_buffer<Offset>(list);
            sizes = sizes_buffer<Offset>(list);
        }
        const std::int64_t start = starts[i];
        const std::int64_t size = sizes[i];
        // The start is compared first, so bound - start isn't negative, and start + size below
        // can't overflow.
        if (start < 0 || size < 0 || start > bound || size > bound - start) {
            fail(std::string("list views ") + name + " point outside their values");
        }
        const auto at = static_cast<std::size_t>(i - lo);
        // open == at + 1 means that the slot just before is valid and has already set this slot's
        // start, so no null slot is there to take up a gap. A start before `end` would overlap the
        // list before it or go backwards.
        if (end >= 0 && (start < end || (open == at + 1 && start != end))) {
            fail(quoted(list.path) + " is a list view whose lists are not one after another (slot "
                 + std::to_string(i) + " starts at " + std::to_string(start)
                 + ", the list before it ends at " + std::to_string(end)
                 + "); cast it to a list or large_list");
        }
        // Null slots not set yet begin at the first valid list's start, or later at the end of the
        // last valid one. The one just before `at` then stretches to this list's start.
        for (; open < at; ++open) {
            out[open] = end < 0 ? start : end;
        }
        out[at] = start;
        out[at + 1] = start + size;
        open = at + 2;
        end = start + size;
    }
    // Trailing null slots are empty and lie at the last end; with no valid list at all, the
    // offsets are all 0.
    for (; open < out.size(); ++open) {
        out[open] = end < 0 ? 0 : end;
    }
    const std::int64_t first = out[0];
    for (std::int64_t &o : out) {
        o -= first;
    }
    return first;
}

// A list's or a list view's reached slots [lo, hi), rebased to the first, which is returned.
std::int64_t read_list_slots(const Node &list, std::int64_t lo, std::int64_t hi,
                             const Node &items, const char *name,
                             std::vector<std::int64_t> &out) {
    switch (list_layout(list.schema->format)) {
    case Layout::list32: return read_list_offsets<std::int32_t>(list, lo, hi, items, name, out);
    case Layout::list64: return read_list_offsets<std::int64_t>(list, lo, hi, items, name, out);
    case Layout::view32: return read_view_offsets<std::int32_t>(list, lo, hi, items, name, out);
    default: return read_view_offsets<std::int64_t>(list, lo, hi, items, name, out);
    }
}

// Doubles, or floats (which convert exactly), by index from a first value.
struct Numbers {
    // One of the two is set when there are values. With a count of 0 both are null, and operator[]
    // must not be called.
    const double *d = nullptr;
    const float *f = nullptr;
    double operator[](std::int64_t k) const { return d != nullptr ? d[k] : static_cast<double>(f[k]); }
};

Node number_child(const Node &parent, std::int64_t index, const char *path) {
    Node node = child(parent, index, path, 2, 0);
    expect_format(node, "g", "f");
    return node;
}

Numbers numbers(const Node &node, std::int64_t first, std::int64_t count) {
    Numbers n;
    if (format_is(node, "g")) {
        n.d = values<double>(node, 1, first, count);
    } else {
        n.f = values<float>(node, 1, first, count);
    }
    return n;
}

// The values [first, first + count) as doubles: in place, or read from floats into `storage`.
const double *doubles(const Node &node, std::int64_t first, std::int64_t count,
                      std::vector<double> &storage) {
    // Doubles give a pointer into the batch and leave `storage` untouched; floats give one into
    // `storage`, which must then live as long and not be resized. A count of 0 gives null.
    const Numbers n = numbers(node, first, count);
    if (n.d != nullptr || count == 0) {
        return n.d;
    }
    storage.resize(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k) {
        storage[static_cast<std::size_t>(k)] = static_cast<double>(n.f[k]);
    }
    return storage.data();
}

// An integer column's format, refused with what to do for a float one.
void expect_integer(const Node &node, const char *type) {
    const char *format = node.schema->format;
    if (std::strlen(format) == 1 && std::strchr("efg", format[0]) != nullptr) {
        throw WrongFormat("brumel_arrow: " + quoted(node.path) + " has format '" + format
                          + "', a float; cast it to " + type
                          + " first (a float is never read as an integer)");
    }
    // The length is tested because strchr also finds the terminating zero, so an empty format
    // would pass as an integer. Longer ones such as "tdD" are refused too.
    if (std::strlen(format) != 1 || std::strchr("cCsSiIlL", format[0]) == nullptr) {
        throw WrongFormat("brumel_arrow: " + quoted(node.path) + " has format '" + format
                          + "', expected an integer");
    }
}

// Carries a type as an argument, so that a generic lambda can get it back with
// decltype(type)::type.
template <typename T>
struct Type {
    using type = T;
};

// Calls visit(Type<T>{}) with the C type of an integer format.
template <typename Visit>
void by_integer_type(char format, Visit &&visit) {
    // The format must have passed expect_integer: the default takes whatever isn't listed for a
    // uint64.
    switch (format) {
    case 'c': visit(Type<std::int8_t>{}); break;
    case 'C': visit(Type<std::uint8_t>{}); break;
    case 's': visit(Type<std::int16_t>{}); break;
    case 'S': visit(Type<std::uint16_t>{}); break;
    case 'i': visit(Type<std::int32_t>{}); break;
    case 'I': visit(Type<std::uint32_t>{}); break;
    case 'l': visit(Type<std::int64_t>{}); break;
    default: visit(Type<std::uint64_t>{}); break;
    }
}

// -1: below Limit's range, 1: above it, 0: within.
template <typename Limit, typename Integer>
int beyond(Integer value) {
    // Signed and unsigned values are compared apart, so that no negative number is converted to a
    // large unsigned one. For an int32 limit, 3000000000 in a uint32 gives 1 and -2147483649 in an
    // int64 gives -1.
    if constexpr (std::is_signed_v<Integer>) {
        if (value < static_cast<std::int64_t>(std::numeric_limits<Limit>::min())) {
            return -1;
        }
        return value > static_cast<std::int64_t>(std::numeric_limits<Limit>::max()) ? 1 : 0;
    } else {
        return value > static_cast<std::uint64_t>(std::numeric_limits<Limit>::max()) ? 1 : 0;
    }
}

// 16 bytes: the length, then the bytes (up to 12) or a prefix, a buffer index and an offset.
struct StringView {
    unsigned char bytes[16];
};

// The bytes carry neither the type nor the alignment of an int32, so the field is copied out and
// not read through a cast pointer.
std::int32_t view_field(const StringView &view, int at) {
    std::int32_t value;
    std::memcpy(&value, view.bytes + at, sizeof value);
    return value;
}

// The keys [lo, hi) of a string view column copied out, a null one as empty: their
// offsets (from 0) and bytes. Every non-null view must lie within its data buffer.
void read_key_views(const Node &keys, std::int64_t lo, std::int64_t hi,
                    std::vector<std::int64_t> &offsets, std::string &bytes) {
    // What is left after validity, views and sizes. checked() has seen to at least 3 buffers, so
    // it isn't negative.
    const std::int64_t data_buffers = keys.array->n_buffers - 3;
    const std::int64_t *data_sizes = nullptr;
    if (data_buffers > 0) {
        data_sizes = static_cast<const std::int64_t *>(keys.array->buffers[keys.array->n_buffers - 1]);
        if (data_sizes == nullptr) {
            fail(quoted(keys.path) + " has no buffer of its data buffers' sizes");
        }
    }
    const StringView *views = values<StringView>(keys, 1, lo, hi - lo);
    const bool nulls = has_nulls(keys);
    // Runs twice per key, once to check it and add up the lengths and once to copy, so both passes
    // treat nulls and bounds alike. A null key gives length 0 and no pointer.
    const auto text = [&](std::int64_t k, std::int32_t &length) -> const char * {
        length = 0;
        if (nulls && !valid(keys, lo + k)) {
            return nullptr;
        }
        const StringView &view = views[k];
        length = view_field(view, 0);
        if (length < 0) {
            fail(quoted(keys.path) + " holds a string view of length " + std::to_string(length)
                 + " at position " + std::to_string(lo + k));
        }
        if (length <= 12) {
            return reinterpret_cast<const char *>(view.bytes + 4);
        }
        const std::int32_t buffer = view_field(view, 8);
        const std::int32_t offset = view_field(view, 12);
        const char *data = buffer >= 0 && buffer < data_buffers
                               ? static_cast<const char *>(keys.array->buffers[2 + buffer])
                               : nullptr;
        // The order of the tests matters: a null `data` stops them before data_sizes is indexed
        // with a bad buffer number, and an offset within the size keeps the subtraction from going
        // negative.
        if (data == nullptr || offset < 0 || data_sizes[buffer] < offset
            || data_sizes[buffer] - offset < length) {
            fail(quoted(keys.path) + " holds a string view at position " + std::to_string(lo + k)
                 + " that points outside its data buffers");
        }
        return data + offset;
    };
    // Lengths 3, null and 20 add up to 23, and the second loop writes the offsets 0, 3, 3, 23. The
    // output is sized after all the views have been checked.
    std::int64_t total = 0;
    for (std::int64_t k = 0; k < hi - lo; ++k) {
        std::int32_t length;
        text(k, length);
        if (total > std::numeric_limits<std::int64_t>::max() - length) {
            fail("the keys of " + quoted(keys.path) + " hold more than 2^63 bytes");
        }
        total += length;
    }
    if (static_cast<std::uint64_t>(total) > bytes.max_size()) {
        fail("the keys of " + quoted(keys.path) + " hold " + std::to_string(total)
             + " bytes, more than a read can hold");
    }
    bytes.resize(static_cast<std::size_t>(total));
    offsets.resize(static_cast<std::size_t>(hi - lo + 1));
    offsets[0] = 0;
    std::int64_t at = 0;
    for (std::int64_t k = 0; k < hi - lo; ++k) {
        std::int32_t length;
        const char *from = text(k, length);
        if (length > 0) {
            std::memcpy(&bytes[static_cast<std::size_t>(at)], from, static_cast<std::size_t>(length));
        }
        at += length;
        offsets[static_cast<std::size_t>(k + 1)] = at;
    }
}

bool ascii(const unsigned char *s, std::size_t n) {
    // ORs all the bytes together and tests their top bits once, so a single byte of 0x80 or more
    // anywhere gives false. The tail's bytes go into the lowest byte of `high`, which the mask
    // covers too. Empty input counts as ASCII.
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s + i, sizeof word);
        high |= word;
    }
    for (; i < n; ++i) {
        high |= s[i];
    }
    return (high & 0x8080808080808080u) == 0;
}

// Decodes each sequence and compares its code point with the least one that needs so many bytes.
// C3 A9 gives (3 << 6) | 0x29 = 0xE9, which is at least 0x80 and passes; C0 80 gives 0 and is
// refused.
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
            return false;
        }
        // Comes before the continuation bytes are read, which for a sequence cut off at the end
        // would lie past `n`.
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
        // Refuses surrogates as well, and points above 0x10FFFF, which four bytes can spell.
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Throws on each call, though declared void. The position counts along the items of the whole
// array and not within one row.
void null_at(const char *path, std::int64_t position, const char *expected) {
    throw std::invalid_argument(std::string("combine_best: ") + quoted(path)
                                + " holds a null at position " + std::to_string(position)
                                + "; expected " + expected + " values");
}

// The order is shared: indices 0 to 3 mean pz, px, py, ke here, in analysis_paths and in the
// arrays of output columns.
const char *const analysis_fields[4] = {"pz", "px", "py", "ke"};
const char *const analysis_paths[4] = {"hits.as_.value.pz", "hits.as_.value.px",
                                       "hits.as_.value.py", "hits.as_.value.ke"};

// Given to the kernel where there are no key bytes, so that the pointer isn't null.
const char empty_bytes[1] = {0};

} // namespace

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

unsigned fixed_width_bits(const char *format) {
    // The answer is in bits and not bytes because booleans take one bit; 0 means no fixed width
    // known here. The exporter's shape_of asks this function too, so a format added here is also
    // copied by take_kept and must keep its values in one plain buffer.
    const std::string f = format;
    if (f == "b") {
        return 1;
    }
    if (f == "c" || f == "C") {
        return 8;
    }
    if (f == "s" || f == "S" || f == "e") {
        return 16;
    }
    if (f == "i" || f == "I" || f == "f" || f == "tdD" || f == "tts" || f == "ttm") {
        return 32;
    }
    if (f == "l" || f == "L" || f == "g" || f == "tdm" || f == "ttu" || f == "ttn" || f == "tDs"
        || f == "tDm" || f == "tDu" || f == "tDn") {
        return 64;
    }
    // "tsu:" and "tsu:UTC" both pass. The size is tested first, so that f[2] and f[3] exist.
    if (f.size() >= 4 && f[0] == 't' && f[1] == 's' && std::strchr("smun", f[2]) != nullptr
        && f[3] == ':') {
        return 64; // a timestamp, with its zone or none
    }
    return 0;
}

void read_carried(const ArrowSchema &schema, const ArrowArray &array,
                  const std::vector<std::int64_t> &indices, ReadCarried &out) {
    const Node top = batch_node(schema, array);
    const std::int64_t rows = array.length;
    for (const std::int64_t index : indices) {
        if (index < 0 || index >= top.schema->n_children) {
            fail("the batch has no column " + std::to_string(index) + " to carry (columns: "
                 + column_names(schema) + ")");
        }
        const ArrowSchema *field = top.schema->children[index];
        const char *path = field != nullptr && field->name != nullptr ? field->name : "carried";
        const unsigned width = fixed_width_bits(peeked_format(field));
        if (width == 0) {
            throw WrongFormat("brumel_arrow: " + quoted(path) + " has format '"
                              + peeked_format(field)
                              + "', which is not one of fixed-width values to carry");
        }
        const Node column = child(top, index, path, 2, 0);
        need(column, rows);
        const void *values = column.array->buffers[1];
        if (values == nullptr && rows > 0) {
            fail(quoted(path) + " has no values buffer");
        }
        // Static, since the pointer stays in `out` after the call returns.
        static const std::uint8_t no_values[8] = {};
        // The offset is handed on beside the pointers and not added to them: a bitmap, or booleans
        // of width 1, can't be advanced by part of a byte.
        out.columns.push_back({width,
                               values != nullptr ? static_cast<const std::uint8_t *>(values)
                                                 : no_values,
                               has_nulls(column)
                                   ? static_cast<const std::uint8_t *>(column.array->buffers[0])
                                   : nullptr,
                               column.array->offset + column.shift});
        out.formats.emplace_back(column.schema->format);
        out.names.emplace_back(field->name != nullptr ? field->name : "");
        out.flags.push_back(field->flags);
    }
}

namespace {

// visit(row, hit) for the hits the rows reach, in order: the hits of valid rows that are
// valid with a valid as_. Their data is the batch's; what lies elsewhere is not checked.
template <typename Visit>
void each_reached_hit(const ReadHits &out, std::int64_t rows, Visit &&visit) {
    // Needs row_offsets, row_valid and hit_valid filled first; an empty validity vector means that
    // all are valid. `h` counts from the first reached hit, so callers add first_hit to find its
    // slot in the batch.
    for (std::int64_t i = 0; i < rows; ++i) {
        if (!out.row_valid.empty() && out.row_valid[static_cast<std::size_t>(i)] == 0) {
            continue;
        }
        for (std::int64_t h = out.row_offsets[static_cast<std::size_t>(i)];
             h < out.row_offsets[static_cast<std::size_t>(i + 1)]; ++h) {
            if (out.hit_valid.empty() || out.hit_valid[static_cast<std::size_t>(h)] != 0) {
                visit(i, h);
            }
        }
    }
}

// The flags of the reached hits as int32, refused when one does not fit.
template <typename Integer>
void read_flags(const Node &flag, std::int64_t first_hit, std::int64_t n_hits,
                std::int64_t rows, std::int64_t first_row, ReadHits &out) {
    // flag_valid must be filled before this call. Null flags and those of unreached hits stay 0
    // and aren't looked at, so a value out of range there raises nothing.
    const Integer *v = values<Integer>(flag, 1, first_hit, n_hits);
    out.flag.assign(static_cast<std::size_t>(n_hits), 0);
    each_reached_hit(out, rows, [&](std::int64_t i, std::int64_t h) {
        const auto at = static_cast<std::size_t>(h);
        if (!out.flag_valid.empty() && out.flag_valid[at] == 0) {
            return;
        }
        const Integer value = v[h];
        if (const int side = beyond<std::int32_t>(value); side != 0) {
            // Unsigned: the row numbers of the batches before may pass int64.
            const auto row = static_cast<std::uint64_t>(first_row) + static_cast<std::uint64_t>(i);
            throw std::invalid_argument(
                "combine_best: column 'hits.flag' holds " + std::to_string(value) + " in row "
                + std::to_string(row) + " (hit "
                + std::to_string(h - out.row_offsets[static_cast<std::size_t>(i)]) + "), too "
                + (side > 0 ? "large" : "small")
                + " for a flag: flags are int32, from -2147483648 to 2147483647");
        }
        out.flag[at] = static_cast<std::int32_t>(value);
    });
}

// One hypothesis of a struct-of-hypotheses as_: its struct and numbers, keyed by its name.
struct Hypothesis {
    std::string key;
    // Points into the deque of paths that read_hypotheses keeps, as do the entries of
    // analysis_path, and is valid as long.
    const char *path = nullptr;
    Node node{};
    Node analysis[4]{};
    const char *analysis_path[4]{};
    Numbers values[4];
};

// as_ as a struct of hypotheses read into the layout of a map: per reached hit, an entry
// per hypothesis whose struct is valid, in field order, keyed by the field's name; other
// hits get no entries. Sized before anything is allocated.
void read_hypotheses(const Node &as_, std::int64_t first_hit, std::int64_t n_hits,
                     std::int64_t rows, ReadHits &out) {
    const std::int64_t last_hit = first_hit + n_hits;
    // A deque, because adding a string must not move the earlier ones whose c_str() is held: a
    // short string can keep its characters inside itself.
    std::deque<std::string> paths; // the nodes' names live while they are read
    std::vector<Hypothesis> hypotheses(static_cast<std::size_t>(as_.schema->n_children));
    for (std::size_t f = 0; f < hypotheses.size(); ++f) {
        Hypothesis &hypothesis = hypotheses[f];
        const ArrowSchema *field = as_.schema->children[f];
        hypothesis.key = field != nullptr && field->name != nullptr ? field->name : "";
        hypothesis.path = paths.emplace_back("hits.as_." + hypothesis.key).c_str();
        hypothesis.node = child(as_, static_cast<std::int64_t>(f), hypothesis.path, 1, -1);
        if (!format_is(hypothesis.node, "+s")) {
            throw WrongFormat("brumel_arrow: " + quoted(hypothesis.path) + " has format '"
                              + hypothesis.node.schema->format
                              + "', expected '+s' (as_ is a map, or a struct of analyses)");
        }
        // Checked once per field name, since the key of every entry made here is one of these; the
        // map path may have to look at each key.
        if (!utf8(reinterpret_cast<const unsigned char *>(hypothesis.key.data()),
                  hypothesis.key.size())) {
            throw WrongFormat("brumel_arrow: the name of field " + std::to_string(f)
                              + " of column 'hits.as_' is not UTF-8");
        }
        need(hypothesis.node, last_hit);
        for (int c = 0; c < 4; ++c) {
            const std::int64_t index = field_index(hypothesis.node, analysis_fields[c]);
            if (index < 0) {
                throw WrongFormat("brumel_arrow: " + quoted(hypothesis.path)
                                  + " holds no field '" + analysis_fields[c] + "'");
            }
            hypothesis.analysis_path[c]
                = paths.emplace_back(hypothesis.path + std::string(".") + analysis_fields[c])
                      .c_str();
            hypothesis.analysis[c]
                = number_child(hypothesis.node, index, hypothesis.analysis_path[c]);
            need(hypothesis.analysis[c], last_hit);
            hypothesis.values[c] = numbers(hypothesis.analysis[c], first_hit, n_hits);
        }
    }
    const auto takes = [&](const Hypothesis &hypothesis, std::int64_t h) {
        return !has_nulls(hypothesis.node) || valid(hypothesis.node, first_hit + h);
    };

    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    // The first pass counts what the second will write. Both use the same `takes`, so the vectors
    // are sized exactly and can be written by index.
    each_reached_hit(out, rows, [&](std::int64_t, std::int64_t h) {
        for (const Hypothesis &hypothesis : hypotheses) {
            if (takes(hypothesis, h)) {
                entries += 1; // at most the hits times the fields: no overflow
                bytes += hypothesis.key.size();
            }
        }
    });
    // key_offsets needs one element more than there are entries, hence >= for it and > for the
    // others.
    if (entries > out.pz.max_size() || entries >= out.key_offsets.max_size()
        || bytes > out.key_bytes.max_size()) {
        fail("column 'hits.as_' reads as " + std::to_string(entries) + " map entries of "
             + std::to_string(bytes) + " key bytes, more than a read can hold");
    }
    out.map_offsets.assign(static_cast<std::size_t>(n_hits + 1), 0);
    out.key_offsets.assign(static_cast<std::size_t>(entries + 1), 0);
    out.key_bytes.resize(static_cast<std::size_t>(bytes));
    for (std::vector<double> *v : {&out.pz, &out.px, &out.py, &out.ke}) {
        v->resize(static_cast<std::size_t>(entries));
    }
    std::vector<double> *const columns[4] = {&out.pz, &out.px, &out.py, &out.ke};
    std::size_t e = 0;
    std::size_t byte = 0;
    std::size_t next = 0; // the next hit whose entries start is not set
    each_reached_hit(out, rows, [&](std::int64_t, std::int64_t h) {
        // Catches up on hits that were skipped, which get no entries. If hits 1 and 3 of four are
        // reached, with 2 and 1 valid hypotheses, map_offsets becomes 0, 0 at hit 1, then 2, 2 at
        // hit 3, and the last loop adds 3: 0, 0, 2, 2, 3.
        for (; next <= static_cast<std::size_t>(h); ++next) {
            out.map_offsets[next] = static_cast<std::int64_t>(e);
        }
        for (const Hypothesis &hypothesis : hypotheses) {
            if (!takes(hypothesis, h)) {
                continue;
            }
            for (int c = 0; c < 4; ++c) {
                // A null number in a hypothesis that is itself valid is an error, while a null
                // hypothesis just yields no entry.
                if (has_nulls(hypothesis.analysis[c]) && !valid(hypothesis.analysis[c], first_hit + h)) {
                    null_at(hypothesis.analysis_path[c], first_hit + h, "double");
                }
                (*columns[c])[e] = hypothesis.values[c][h];
            }
            std::memcpy(&out.key_bytes[byte], hypothesis.key.data(), hypothesis.key.size());
            byte += hypothesis.key.size();
            out.key_offsets[++e] = static_cast<std::int64_t>(byte);
        }
    });
    for (; next < out.map_offsets.size(); ++next) {
        out.map_offsets[next] = static_cast<std::int64_t>(e);
    }
}

} // namespace

void read_hits(const ArrowSchema &schema, const ArrowArray &array, ReadHits &out,
               std::int64_t first_row) {
    // The steps build on one another: the row offsets give the range of reached hits, the validity
    // vectors come next, and after them each_reached_hit can tell which nulls and values matter.
    const Node top = batch_node(schema, array);
    const std::int64_t rows = array.length;
    const std::int64_t hits_index = column_index(top, "combine_best", "hits");
    const Node hits
        = child(top, hits_index, "hits", list_buffers(top.schema->children[hits_index]), 1);
    expect_list(hits);
    need(hits, rows);
    const Node hit = item(hits, "hits.item", 1, -1);
    expect_format(hit, "+s");
    // out.row_offsets counts from 0, while the batch's arrays are read at first_hit + h. Row
    // offsets of 4, 6, 9 give first_hit 4, n_hits 5 and last_hit 9, and the hit fields must hold
    // values up to last_hit.
    const std::int64_t first_hit
        = read_list_slots(hits, 0, rows, hit, "row_offsets", out.row_offsets);
    const std::int64_t n_hits = out.row_offsets.back();
    const std::int64_t last_hit = first_hit + n_hits;
    // Without nulls row_valid stays empty, which each_reached_hit and the null pointer in the
    // batch both take as all rows valid.
    if (has_nulls(hits)) {
        spread(hits, 0, rows, out.row_valid);
    }

    // t and as_ must exist before their indices are used below. flag may be absent, and its index
    // then stays -1.
    for (const char *name : {"t", "as_"}) {
        if (field_index(hit, name) < 0) {
            throw WrongFormat(std::string("brumel_arrow: column 'hits' holds no field '") + name
                              + "'");
        }
    }
    const Node t = number_child(hit, field_index(hit, "t"), "hits.t");
    need(t, last_hit);
    const std::int64_t flag_index = field_index(hit, "flag");
    const std::int64_t as_index = field_index(hit, "as_");
    // The format decides the buffers and children to expect, so it is looked at before child()
    // checks the node: a struct has one buffer and any number of fields, a map two buffers and one
    // child.
    const bool hypotheses
        = std::strcmp(peeked_format(hit.schema->children[as_index]), "+s") == 0;
    const Node as_ = hypotheses ? child(hit, as_index, "hits.as_", 1, -1)
                                : child(hit, as_index, "hits.as_", 2, 1);
    expect_format(as_, "+m", "+s");
    need(as_, last_hit);
    if (has_nulls(hit) || has_nulls(as_)) {
        out.hit_valid.resize(static_cast<std::size_t>(n_hits));
        for (std::int64_t h = 0; h < n_hits; ++h) {
            out.hit_valid[static_cast<std::size_t>(h)]
                = (!has_nulls(hit) || valid(hit, first_hit + h))
                  && (!has_nulls(as_) || valid(as_, first_hit + h));
        }
    }
    const auto each_hit = [&](auto &&visit) {
        each_reached_hit(out, rows, [&](std::int64_t, std::int64_t h) { visit(h); });
    };

    // A null t is an error for a reached hit and is passed over in the hits of null rows.
    if (has_nulls(t)) {
        each_hit([&](std::int64_t h) {
            if (!valid(t, first_hit + h)) {
                null_at("hits.t", first_hit + h, "double");
            }
        });
    }

    if (hypotheses) {
        read_hypotheses(as_, first_hit, n_hits, rows, out);
        // The pointers are taken after read_hypotheses has sized the vectors, since sizing may
        // move their storage.
        out.batch.key_bytes = out.key_bytes.empty() ? empty_bytes : out.key_bytes.data();
        out.batch.pz = out.pz.data();
        out.batch.px = out.px.data();
        out.batch.py = out.py.data();
        out.batch.ke = out.ke.data();
    } else {
        const Node entries = item(as_, "hits.as_.entries", 1, 2);
        expect_format(entries, "+s");
        // Maps have 32-bit offsets, so there is one type to read. The offsets are rebased, and
        // first_entry is what leads from an entry `e` back to its slot in the batch.
        const std::int64_t first_entry = read_list_offsets<std::int32_t>(
            as_, first_hit, last_hit, entries, "map_offsets", out.map_offsets);
        const std::int64_t n_entries = out.map_offsets.back();
        const std::int64_t last_entry = first_entry + n_entries;
        const bool key_views = std::strcmp(peeked_format(entries.schema->children[0]), "vu") == 0;
        const Node key = child(entries, 0, "hits.as_.key", key_views ? variadic_buffers : 3, 0);
        if (!key_views) {
            expect_format(key, "u", "U");
        }
        need(key, last_entry);
        const char *key_bytes = nullptr;
        if (key_views) {
            read_key_views(key, first_entry, last_entry, out.key_offsets, out.key_bytes);
            key_bytes = out.key_bytes.data();
        } else {
            if (format_is(key, "u")) {
                read_key_offsets<std::int32_t>(key, first_entry, last_entry, out.key_offsets);
            } else {
                read_key_offsets<std::int64_t>(key, first_entry, last_entry, out.key_offsets);
            }
            // The start of the buffer and not of the first key, to go with key_offsets as they
            // stand. A null buffer passes when the reached keys have no bytes.
            key_bytes = static_cast<const char *>(key.array->buffers[2]);
            if (key_bytes == nullptr && out.key_offsets.back() > out.key_offsets.front()) {
                fail("column 'hits.as_.key' has no data buffer");
            }
        }
        if (key_bytes == nullptr) {
            key_bytes = empty_bytes;
        }
        const Node value = child(entries, 1, "hits.as_.value", 1, -1);
        expect_format(value, "+s");
        need(value, last_entry);
        const double *analyses[4];
        bool analysis_nulls[4];
        Node analysis_nodes[4] = {value, value, value, value};
        std::vector<double> *const storage[4] = {&out.pz, &out.px, &out.py, &out.ke};
        for (int i = 0; i < 4; ++i) {
            const std::int64_t index = field_index(value, analysis_fields[i]);
            if (index < 0) {
                throw WrongFormat(
                    std::string("brumel_arrow: column 'hits.as_.value' holds no field '")
                    + analysis_fields[i] + "'");
            }
            analysis_nodes[i] = number_child(value, index, analysis_paths[i]);
            need(analysis_nodes[i], last_entry);
            analyses[i] = doubles(analysis_nodes[i], first_entry, n_entries, *storage[i]);
            analysis_nulls[i] = has_nulls(analysis_nodes[i]);
        }

        // The entries of the reached hits: nulls there are errors, as in the record path.
        const auto each_entry = [&](auto &&visit) {
            each_hit([&](std::int64_t h) {
                for (std::int64_t e = out.map_offsets[static_cast<std::size_t>(h)];
                     e < out.map_offsets[static_cast<std::size_t>(h + 1)]; ++e) {
                    visit(e);
                }
            });
        };
        if (has_nulls(key)) {
            each_entry([&](std::int64_t e) {
                if (!valid(key, first_entry + e)) {
                    throw std::invalid_argument("combine_best: column 'hits.as_.key' holds a "
                                                "null; expected string values");
                }
            });
        }
        // Keys are mostly ASCII, which is UTF-8 in any part: one look at all the reached
        // keys' bytes (those between them too) spares the check key by key.
        const std::int64_t bytes_from = out.key_offsets.front();
        if (!ascii(reinterpret_cast<const unsigned char *>(key_bytes + bytes_from),
                   static_cast<std::size_t>(out.key_offsets.back() - bytes_from))) {
            each_entry([&](std::int64_t e) {
                const std::int64_t from = out.key_offsets[static_cast<std::size_t>(e)];
                const std::int64_t to = out.key_offsets[static_cast<std::size_t>(e + 1)];
                const auto *text = reinterpret_cast<const unsigned char *>(key_bytes + from);
                if (!utf8(text, static_cast<std::size_t>(to - from))) {
                    throw KeyNotText(first_entry + e,
                                     std::string(key_bytes + from,
                                                 static_cast<std::size_t>(to - from)));
                }
            });
        }
        // Tested before the four numbers, so a null struct is reported as such and not as a null
        // in one of its fields.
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
        out.batch.key_bytes = key_bytes;
        out.batch.pz = analyses[0];
        out.batch.px = analyses[1];
        out.batch.py = analyses[2];
        out.batch.ke = analyses[3];
    }

    // The pointers lead into the vectors of `out` or into the Arrow arrays, so neither may change
    // while the batch is in use. A null validity pointer stands for all valid.
    columns::HitsBatch &batch = out.batch;
    batch.rows = static_cast<std::size_t>(rows);
    batch.row_offsets = out.row_offsets.data();
    batch.row_valid = out.row_valid.empty() ? nullptr : out.row_valid.data();
    batch.hit_valid = out.hit_valid.empty() ? nullptr : out.hit_valid.data();
    batch.t = doubles(t, first_hit, n_hits, out.t);
    batch.flag = nullptr;
    batch.flag_valid = nullptr;
    if (flag_index >= 0) {
        const Node flag = child(hit, flag_index, "hits.flag", 2, 0);
        expect_integer(flag, "int32");
        need(flag, last_hit);
        if (has_nulls(flag)) {
            // Filled before the values are read, because read_flags uses it to pass over null
            // flags.
            spread(flag, first_hit, n_hits, out.flag_valid);
            batch.flag_valid = out.flag_valid.data();
        }
        // int32 flags are used in place and need no range check. The other integer types are
        // converted hit by hit and refused when out of range.
        if (format_is(flag, "i")) {
            batch.flag = values<std::int32_t>(flag, 1, first_hit, n_hits);
        } else {
            by_integer_type(flag.schema->format[0], [&](auto type) {
                using Integer = typename decltype(type)::type;
                read_flags<Integer>(flag, first_hit, n_hits, rows, first_row, out);
            });
            batch.flag = out.flag.data();
        }
        if (batch.flag == nullptr) { // no hits: any pointer tells that the column is there
            static const std::int32_t no_flag = 0;
            batch.flag = &no_flag;
        }
    }
    batch.map_offsets = out.map_offsets.data();
    batch.key_offsets = out.key_offsets.data();
}

namespace {

// Appends a validity per slot when any batch so far has a null: `before` slots came
// without one.
void add_validity(const Node &node, std::int64_t first, std::int64_t count, std::size_t before,
                  std::vector<std::uint8_t> &out) {
    // A first batch of 3 slots without nulls leaves `out` empty. If the second has nulls, `out`
    // starts with three 1s and then takes the second's bits; from then on batches without nulls
    // add 1s, so that slots and values stay in step.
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
        if (beyond<std::int64_t>(v[i]) != 0) { // only a uint64 can be
            // out.size() is the row's position over all the batches so far, not within this one.
            throw std::invalid_argument("filter_duphits: column 'row' holds "
                                        + std::to_string(v[i]) + " at position "
                                        + std::to_string(out.size())
                                        + ", too large for int64 (at most "
                                          "9223372036854775807)");
        }
        out.push_back(static_cast<std::int64_t>(v[i]));
    }
}

} // namespace

void add_timed_rows(const ArrowSchema &schema, const ArrowArray &array, ReadTimedRows &out,
                    bool only_batch) {
    const Node top = batch_node(schema, array);
    const std::int64_t rows = array.length;
    const Node row = child(top, column_index(top, "filter_duphits", "row"), "row", 2, 0);
    const std::int64_t t_index = column_index(top, "filter_duphits", "t");
    const Node t = child(top, t_index, "t", list_buffers(top.schema->children[t_index]), 1);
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
    // Taken before this batch's rows are appended, because add_validity needs the number of slots
    // that came earlier.
    const std::size_t rows_before = out.row.size();
    out.row.reserve(rows_before + static_cast<std::size_t>(rows));
    expect_integer(row, "int64");
    by_integer_type(row.schema->format[0], [&](auto type) {
        add_rows<typename decltype(type)::type>(row, rows, out.row);
    });

    expect_list(t);
    const Node times = item(t, "t.item", 2, 0);
    expect_format(times, "g", "f");
    std::vector<std::int64_t> offsets;
    const std::int64_t first = read_list_slots(t, 0, rows, times, "t_offsets", offsets);
    const std::int64_t count = offsets.back();
    // The last offset is also the number of times gathered, so t_offsets must hold an entry before
    // the first call. With base 5, new offsets 0, 2, 3 append 7 and 8; the leading 0 is skipped,
    // as it would repeat the base.
    const std::int64_t base = out.t_offsets.back();
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        out.t_offsets.push_back(base + offsets[i]);
    }
    const std::size_t times_before = static_cast<std::size_t>(base);
    add_validity(t, 0, rows, rows_before, out.t_list_valid);
    add_validity(times, first, count, times_before, out.t_valid);
    const Numbers v = numbers(times, first, count);
    // A sole batch of doubles is used where it lies, and out.t gets nothing. finish prefers
    // t_in_place to out.t, so only_batch may be true just when no other batch is added to `out`.
    if (only_batch && v.d != nullptr) {
        out.t_in_place = v.d;
    } else if (v.d != nullptr) {
        out.t.insert(out.t.end(), v.d, v.d + count);
    } else {
        out.t.reserve(out.t.size() + static_cast<std::size_t>(count));
        for (std::int64_t k = 0; k < count; ++k) {
            out.t.push_back(static_cast<double>(v.f[k]));
        }
    }
}

// To be called after the last add_timed_rows: a further call may grow the vectors and move their
// storage, and the pointers taken here would dangle.
void finish(ReadTimedRows &out) {
    columns::TimedRows &rows = out.rows;
    rows.rows = out.row.size();
    rows.row = out.row.data();
    rows.t_offsets = out.t_offsets.data();
    rows.t_list_valid = out.t_list_valid.empty() ? nullptr : out.t_list_valid.data();
    rows.t = out.t_in_place != nullptr ? out.t_in_place : out.t.data();
    rows.t_valid = out.t_valid.empty() ? nullptr : out.t_valid.data();
}

} // namespace velmor::arrow_c
