/*
 * Builds Arrow arrays and schemas through the C Data Interface, from the kernel's results or by
 * copying the kept rows of a batch. Each root handed out holds in private_data one heap object
 * that owns what lies below it, and the root's release callback deletes that object whole. Nodes
 * sit in deques, so pointers to them stay valid while more are added. append_carried wraps an
 * export_best result, keeping the former roots inside new ones. take_kept checks the whole type
 * tree first, then turns the kept bytes into runs of rows and copies node by node.
 */
#include "brumel_arrow_export.hpp"

#include "brumel_arrow_reader.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace velmor::arrow_c {

namespace {

// The nodes below the root are freed with it: their own release only marks them.
void release_schema_child(ArrowSchema *schema) { schema->release = nullptr; }
void release_array_child(ArrowArray *array) { array->release = nullptr; }

// The nodes lie in a deque because add hands out their addresses: growing a deque at its end moves
// no element, while a vector would move the nodes and leave their parents' pointers dangling.
// release_schema_root deletes the object.
struct SchemaNodes {
    std::deque<ArrowSchema> nodes;
    std::deque<std::vector<ArrowSchema *>> children;

    // Keeps format and name as bare pointers, so both must outlive the schema; export_best passes
    // string literals. The kids are arguments and so are built before their parent:
    // children.back() is this node's list.
    ArrowSchema *add(const char *format, const char *name, std::vector<ArrowSchema *> kids) {
        children.push_back(std::move(kids));
        ArrowSchema &node = nodes.emplace_back();
        node.format = format;
        node.name = name;
        node.metadata = nullptr;
        node.flags = ARROW_FLAG_NULLABLE;
        node.n_children = static_cast<std::int64_t>(children.back().size());
        node.children = children.back().empty() ? nullptr : children.back().data();
        node.dictionary = nullptr;
        node.release = release_schema_child;
        node.private_data = nullptr;
        return &node;
    }
};

void release_schema_root(ArrowSchema *schema) {
    delete static_cast<SchemaNodes *>(schema->private_data);
    schema->release = nullptr;
}

// Length-0 arrays still get a buffer: some consumers want one.
alignas(8) const std::uint8_t no_values[8] = {};

template <typename T>
const void *data_of(const std::vector<T> &values) {
    return values.empty() ? no_values : static_cast<const void *>(values.data());
}

// Owns the data as well as the nodes that point into it. The data must be moved into `owned`
// before its pointers are taken, as export_best and export_kept do; take_kept starts with an empty
// Storage instead and lets the copied buffers grow in it.
template <typename Owned>
struct ArrayNodes {
    Owned owned;
    std::deque<ArrowArray> nodes;
    std::deque<std::vector<const void *>> buffers;
    std::deque<std::vector<ArrowArray *>> children;

    explicit ArrayNodes(Owned &&owned) : owned(std::move(owned)) {}

    ArrowArray *add(std::int64_t length, std::int64_t null_count, std::vector<const void *> bufs,
                    std::vector<ArrowArray *> kids) {
        ArrowArray &node = nodes.emplace_back();
        fill(node, length, null_count, std::move(bufs), std::move(kids));
        node.release = release_array_child;
        node.private_data = nullptr;
        return &node;
    }

    // Serves child nodes and the caller's root struct alike, and leaves release and private_data
    // to its caller. The buffer count is the size of the vector given, so an absent validity
    // bitmap must be passed as a null entry and not left out.
    void fill(ArrowArray &node, std::int64_t length, std::int64_t null_count,
              std::vector<const void *> bufs, std::vector<ArrowArray *> kids) {
        buffers.push_back(std::move(bufs));
        children.push_back(std::move(kids));
        node.length = length;
        node.null_count = null_count;
        node.offset = 0;
        node.n_buffers = static_cast<std::int64_t>(buffers.back().size());
        node.n_children = static_cast<std::int64_t>(children.back().size());
        node.buffers = buffers.back().data();
        node.children = children.back().empty() ? nullptr : children.back().data();
        node.dictionary = nullptr;
    }
};

// Owned must be the type the object was allocated with: private_data is a void pointer, and this
// cast chooses the destructor that runs.
template <typename Owned>
void release_array_root(ArrowArray *array) {
    delete static_cast<ArrayNodes<Owned> *>(array->private_data);
    array->release = nullptr;
}

// Takes over the nodes and writes the caller's schema in place. The field list is stored first
// because schema.children points at it. The flags are 0, a root that isn't nullable; export_kept
// changes that afterwards.
void root_schema(ArrowSchema &schema, std::unique_ptr<SchemaNodes> nodes, const char *format,
                 std::vector<ArrowSchema *> fields) {
    nodes->children.push_back(std::move(fields));
    schema.format = format;
    schema.name = "";
    schema.metadata = nullptr;
    schema.flags = 0;
    schema.n_children = static_cast<std::int64_t>(nodes->children.back().size());
    schema.children = nodes->children.back().empty() ? nullptr : nodes->children.back().data();
    schema.dictionary = nullptr;
    schema.private_data = nodes.release();
    schema.release = release_schema_root;
}

} // namespace

// Moves `best` in, so the array's buffers are the vectors the kernel filled and no values are
// copied. The size check runs before the move and before either output is written, so a
// logic_error leaves all of them as they were.
void export_best(columns::BestTuples &&best, bool hit_values, ArrowSchema &schema,
                 ArrowArray &array) {
    const std::size_t hit_count = best.comb.size();
    // The hit lists share comb's offsets, so a shorter vector would let a consumer read past its
    // end. With 5 combined hits and 4 hit_pz values the call throws.
    if (hit_values) {
        for (const auto *values : {&best.hit_pz, &best.hit_px, &best.hit_py, &best.hit_ke}) {
            if (values->size() != hit_count) {
                throw std::logic_error("brumel_arrow: the kernel gave "
                                       + std::to_string(values->size()) + " hit values for "
                                       + std::to_string(hit_count) + " combined hits");
            }
        }
    }
    auto types = std::make_unique<SchemaNodes>();
    SchemaNodes &s = *types;
    // The formats must match the element types of the vectors exported below, since buffers pass
    // as untyped pointers. The order must match that of `columns` too: a consumer pairs field i
    // with child i.
    std::vector<ArrowSchema *> fields = {
        s.add("l", "row", {}),
        s.add("+l", "comb", {s.add("i", "item", {})}),
        s.add("+l", "t", {s.add("g", "item", {})}),
        s.add("u", "key", {}),
        s.add("g", "pz", {}),
        s.add("g", "px", {}),
        s.add("g", "py", {}),
        s.add("g", "ke", {}),
        s.add("i", "flag", {}),
    };
    if (hit_values) {
        for (const char *name : {"hit_pz", "hit_px", "hit_py", "hit_ke"}) {
            fields.push_back(s.add("+l", name, {s.add("g", "item", {})}));
        }
    }

    using Nodes = ArrayNodes<columns::BestTuples>;
    auto nodes = std::make_unique<Nodes>(std::move(best));
    Nodes &a = *nodes;
    const columns::BestTuples &b = a.owned;
    const auto n = static_cast<std::int64_t>(b.row.size());
    // The length comes from the vector itself, so one helper serves both a column, with a value
    // per row, and a list's items, with a value per combined hit.
    const auto number = [&](const auto &values) {
        return a.add(static_cast<std::int64_t>(values.size()), 0, {nullptr, data_of(values)}, {});
    };
    // comb and t point at one offsets buffer. With comb_offsets 0, 2, 5, row 0 spans items 0 and 1
    // of both lists and row 1 spans items 2 to 4. The flag gets its bitmap when flag_nulls isn't
    // 0, and a null pointer otherwise.
    std::vector<ArrowArray *> columns = {
        number(b.row),
        a.add(n, 0, {nullptr, data_of(b.comb_offsets)}, {number(b.comb)}),
        a.add(n, 0, {nullptr, data_of(b.comb_offsets)}, {number(b.t)}),
        a.add(n, 0,
              {nullptr, data_of(b.key_offsets),
               b.key_bytes.empty() ? no_values : static_cast<const void *>(b.key_bytes.data())},
              {}),
        number(b.pz),
        number(b.px),
        number(b.py),
        number(b.ke),
        a.add(n, static_cast<std::int64_t>(b.flag_nulls),
              {b.flag_nulls != 0 ? data_of(b.flag_bitmap) : nullptr, data_of(b.flag)}, {}),
    };
    if (hit_values) {
        for (const auto *values : {&b.hit_pz, &b.hit_px, &b.hit_py, &b.hit_ke}) {
            columns.push_back(a.add(n, 0, {nullptr, data_of(b.comb_offsets)}, {number(*values)}));
        }
    }
    a.fill(array, n, 0, {nullptr}, std::move(columns));
    array.private_data = nodes.release();
    array.release = release_array_root<columns::BestTuples>;
    root_schema(schema, std::move(types), "+s", std::move(fields));
}

namespace {

// The roots append_carried makes: the former root, and the carried columns' nodes.
struct CarriedSchemas {
    // Keeps the former root with its own release callback, so the fields it owns live as long as
    // the wrapper. `children` below lists the former fields' pointers, then the new ones.
    ArrowSchema inner{};
    std::vector<std::string> formats, names;
    std::deque<ArrowSchema> nodes;
    std::vector<ArrowSchema *> children;
};

struct CarriedArrays {
    ArrowArray inner{};
    std::vector<columns::CarriedValues> values;
    std::deque<ArrowArray> nodes;
    std::deque<std::vector<const void *>> buffers;
    std::vector<ArrowArray *> children;
};

// A schema's or an array's release: the wrapped inner one released, then what wraps it.
template <typename Owned, typename Node>
void release_wrapping(Node *node) {
    // The inner callback gets the address of the copy held in the wrapper, whose private_data
    // still names the original nodes. The inner root may itself be a wrapper, and the releases
    // then follow one another inwards.
    auto *owned = static_cast<Owned *>(node->private_data);
    if (owned->inner.release != nullptr) {
        owned->inner.release(&owned->inner);
    }
    delete owned;
    node->release = nullptr;
}

} // namespace

// All allocation happens before the former roots are touched, so an exception on the way leaves
// schema and array owning what they had, though `values` may already have been moved from.
void append_carried(std::vector<columns::CarriedValues> &&values,
                    const std::vector<std::string> &formats,
                    const std::vector<std::string> &names, const std::vector<std::int64_t> &flags,
                    ArrowSchema &schema, ArrowArray &array) {
    if (values.size() != formats.size() || names.size() != formats.size()
        || flags.size() != formats.size()) {
        throw std::logic_error("brumel_arrow: " + std::to_string(values.size())
                               + " carried columns for " + std::to_string(formats.size())
                               + " formats");
    }
    auto types = std::make_unique<CarriedSchemas>();
    auto arrays = std::make_unique<CarriedArrays>();
    // The strings are copied whole before any c_str() is taken: growing these vectors later could
    // move the characters that the nodes point at.
    types->formats = formats;
    types->names = names;
    arrays->values = std::move(values);
    for (std::int64_t i = 0; i < schema.n_children; ++i) {
        types->children.push_back(schema.children[i]);
    }
    for (std::int64_t i = 0; i < array.n_children; ++i) {
        arrays->children.push_back(array.children[i]);
    }
    for (std::size_t k = 0; k < formats.size(); ++k) {
        ArrowSchema &field = types->nodes.emplace_back();
        field.format = types->formats[k].c_str();
        field.name = types->names[k].c_str();
        field.metadata = nullptr;
        field.flags = flags[k];
        field.n_children = 0;
        field.children = nullptr;
        field.dictionary = nullptr;
        field.release = release_schema_child;
        field.private_data = nullptr;
        types->children.push_back(&field);

        const columns::CarriedValues &column = arrays->values[k];
        ArrowArray &node = arrays->nodes.emplace_back();
        arrays->buffers.push_back({column.nulls != 0 ? data_of(column.validity) : nullptr,
                                   data_of(column.values)});
        // The length is the former array's, so each carried column must hold a value for every row
        // of it.
        node.length = array.length;
        node.null_count = static_cast<std::int64_t>(column.nulls);
        node.offset = 0;
        node.n_buffers = 2;
        node.n_children = 0;
        node.buffers = arrays->buffers.back().data();
        node.children = nullptr;
        node.dictionary = nullptr;
        node.release = release_array_child;
        node.private_data = nullptr;
        arrays->children.push_back(&node);
    }
    // The former roots move in; the new ones are copies of them but for their children.
    types->inner = schema;
    arrays->inner = array;
    // These two marks complete the move: a struct of the C Data Interface is moved by a plain copy
    // whose source is then marked released. No statement from here on can throw.
    schema.release = nullptr;
    array.release = nullptr;
    // Nine former fields and two carried ones make 11 children. The copied `buffers` pointer still
    // leads into memory that the inner root owns.
    schema.n_children = static_cast<std::int64_t>(types->children.size());
    schema.children = types->children.data();
    schema.private_data = types.release();
    schema.release = release_wrapping<CarriedSchemas, ArrowSchema>;
    array.n_children = static_cast<std::int64_t>(arrays->children.size());
    array.children = arrays->children.data();
    array.private_data = arrays.release();
    array.release = release_wrapping<CarriedArrays, ArrowArray>;
}

// Packs the bytes into a bitmap, lowest bit first. Nine rows need (9 + 7) / 8 = 2 bytes, and row 8
// lands in bit 0 of the second. An empty `kept` gives no bytes, and data_of then supplies
// no_values.
void export_kept(const std::vector<std::uint8_t> &kept, ArrowSchema &schema, ArrowArray &array) {
    std::vector<std::uint8_t> bits((kept.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i] != 0) {
            bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (1u << (i % 8)));
        }
    }
    using Nodes = ArrayNodes<std::vector<std::uint8_t>>;
    auto nodes = std::make_unique<Nodes>(std::move(bits));
    nodes->fill(array, static_cast<std::int64_t>(kept.size()), 0,
                {nullptr, data_of(nodes->owned)}, {});
    array.private_data = nodes.release();
    array.release = release_array_root<std::vector<std::uint8_t>>;
    auto types = std::make_unique<SchemaNodes>();
    root_schema(schema, std::move(types), "b", {});
    // Set after root_schema, which writes 0 to the flags.
    schema.flags = ARROW_FLAG_NULLABLE;
}

} // namespace velmor::arrow_c

namespace velmor::arrow_c {

namespace {

// Rows [begin, end) of an array, before its offset is added.
struct Run {
    std::int64_t begin;
    std::int64_t end;
};

enum class Layout { boolean, fixed, binary32, binary64, list32, list64, fixed_list, structure };

// How a type's values lie, and its width: bytes a value (fixed), values a list (fixed_list).
struct Shape {
    Layout layout;
    std::int64_t width;
};

// The batch itself has depth 0. takeable refuses deeper trees, which also bounds the recursion of
// take_node, as that runs on accepted trees.
constexpr std::size_t max_take_depth = 64;

// The positive count after a format's prefix ("w:16", "+w:3"), or 0.
std::int64_t count_after(std::string_view format, std::size_t prefix) {
    // At most nine digits are accepted, so the count can't overflow. "w:" and "w:0" both give 0,
    // which shape_of treats as an unknown format.
    if (format.size() <= prefix || format.size() > prefix + 9) {
        return 0;
    }
    std::int64_t count = 0;
    for (const char c : format.substr(prefix)) {
        if (c < '0' || c > '9') {
            return 0;
        }
        count = count * 10 + (c - '0');
    }
    return count;
}

// The bytes of a decimal's value: "d:P,S" is 128 bits, "d:P,S,B" B bits; 0 when unknown.
std::int64_t decimal_bytes(std::string_view format) {
    // Looks for the second comma. "d:19,10" has one comma, so 16 bytes; "d:19,10,256" leaves
    // "256", so 32.
    const std::size_t second = format.find(',', format.find(',') + 1);
    if (second == std::string_view::npos) {
        return 16;
    }
    const std::string_view bits = format.substr(second + 1);
    for (const auto &[text, bytes] : {std::pair{"32", 4}, {"64", 8}, {"128", 16}, {"256", 32}}) {
        if (bits == text) {
            return bytes;
        }
    }
    return 0;
}

// The shape of a format the copy knows; false for the others.
bool shape_of(const char *format, Shape &shape) {
    // The formats combine_best carries, then the other fixed widths and the nested ones.
    if (const unsigned bits = fixed_width_bits(format); bits != 0) {
        shape = bits == 1 ? Shape{Layout::boolean, 0} : Shape{Layout::fixed, bits / 8};
        return true;
    }
    const std::string_view f(format);
    const auto starts = [&](std::string_view prefix) { return f.substr(0, prefix.size()) == prefix; };
    std::int64_t width = 0;
    if (f == "u" || f == "z") {
        shape = {Layout::binary32, 0};
    } else if (f == "U" || f == "Z") {
        shape = {Layout::binary64, 0};
    } else if (f == "+l" || f == "+m") {
        shape = {Layout::list32, 0};
    } else if (f == "+L") {
        shape = {Layout::list64, 0};
    } else if (f == "+s") {
        shape = {Layout::structure, 0};
    } else if (starts("+w:") && (width = count_after(f, 3)) > 0) {
        shape = {Layout::fixed_list, width};
    } else if (starts("w:") && (width = count_after(f, 2)) > 0) {
        shape = {Layout::fixed, width};
    } else if (starts("d:") && (width = decimal_bytes(f)) > 0) {
        shape = {Layout::fixed, width};
    } else if (f == "tiM") {
        shape = {Layout::fixed, 4};
    } else if (f == "tiD") {
        shape = {Layout::fixed, 8};
    } else if (f == "tin") {
        shape = {Layout::fixed, 16};
    } else {
        return false;
    }
    return true;
}

std::int64_t buffers_of(Layout layout) {
    switch (layout) {
    case Layout::binary32:
    case Layout::binary64: return 3;
    case Layout::fixed_list:
    case Layout::structure: return 1;
    default: return 2;
    }
}

// Whether every node of the type is one the copy knows, and the array matches it.
bool takeable(const ArrowSchema &schema, const ArrowArray &array, std::size_t depth) {
    // The order of the tests matters: the null check on format comes before shape_of, which reads
    // it, and shape_of before buffers_of, which needs the layout. The whole tree is checked before
    // take_kept copies anything.
    Shape shape{};
    if (depth > max_take_depth || schema.format == nullptr || schema.dictionary != nullptr
        || array.dictionary != nullptr || !shape_of(schema.format, shape)
        || array.n_buffers != buffers_of(shape.layout) || array.buffers == nullptr
        || array.n_children != schema.n_children || array.length < 0 || array.offset < 0) {
        return false;
    }
    const bool nested = shape.layout == Layout::list32 || shape.layout == Layout::list64
                        || shape.layout == Layout::fixed_list;
    // Lists and maps need exactly one child, a struct may have any number, the other layouts none.
    // take_node relies on this when it takes child 0.
    if (nested ? schema.n_children != 1 : shape.layout != Layout::structure && schema.n_children != 0) {
        return false;
    }
    for (std::int64_t c = 0; c < schema.n_children; ++c) {
        if (schema.children == nullptr || array.children == nullptr
            || schema.children[c] == nullptr || array.children[c] == nullptr
            || array.children[c]->release == nullptr
            || !takeable(*schema.children[c], *array.children[c], depth + 1)) {
            return false;
        }
    }
    return true;
}

using Storage = std::deque<std::vector<std::uint8_t>>;
using TakenNodes = ArrayNodes<Storage>;

std::int64_t rows_of(const std::vector<Run> &runs) {
    std::int64_t rows = 0;
    for (const Run &run : runs) {
        rows += run.end - run.begin;
    }
    return rows;
}

bool bit_at(const std::uint8_t *bits, std::int64_t i) { return ((bits[i / 8] >> (i % 8)) & 1) != 0; }

// Bits [offset + begin, offset + end) of each run, one after another; returns the zeros.
std::int64_t copy_bits(const std::uint8_t *from, std::int64_t offset, const std::vector<Run> &runs,
                       std::vector<std::uint8_t> &to) {
    // `at` counts output bits across all runs, so the result is packed whatever the source's
    // alignment. With offset 3 and runs {0, 2} and {4, 5}, source bits 3, 4 and 7 become bits 0, 1
    // and 2. The buffer starts zeroed because the loop writes set bits alone.
    to.assign(static_cast<std::size_t>((rows_of(runs) + 7) / 8), 0);
    std::int64_t at = 0, zeros = 0;
    for (const Run &run : runs) {
        for (std::int64_t i = offset + run.begin; i < offset + run.end; ++i, ++at) {
            if (bit_at(from, i)) {
                to[static_cast<std::size_t>(at / 8)] |= static_cast<std::uint8_t>(1u << (at % 8));
            } else {
                ++zeros;
            }
        }
    }
    return zeros;
}

// The offsets of each run's values, from 0 on, and the runs of the values they span.
template <typename Offset>
std::vector<Run> take_offsets(const ArrowArray &array, const std::vector<Run> &runs,
                              std::vector<std::uint8_t> &to) {
    // Offsets 0, 2, 5, 5, 9 with runs {1, 2} and {3, 4} give the new offsets 0, 3, 7. The spans
    // {2, 5} and {5, 9} touch, as the dropped row between them is empty, and so merge into {2, 9}.
    const auto *from = static_cast<const Offset *>(array.buffers[1]);
    // One offset more than rows: with no runs the output is a single 0, and the source buffer,
    // which may then be null, isn't read.
    to.resize((static_cast<std::size_t>(rows_of(runs)) + 1) * sizeof(Offset));
    auto *out = reinterpret_cast<Offset *>(to.data());
    std::vector<Run> spans;
    std::int64_t total = 0;
    std::size_t at = 0;
    out[at++] = 0;
    for (const Run &run : runs) {
        const std::int64_t first = from[array.offset + run.begin];
        std::int64_t last = first;
        for (std::int64_t i = array.offset + run.begin; i < array.offset + run.end; ++i) {
            const std::int64_t next = from[i + 1];
            if (from[i] < 0 || next < from[i]) {
                throw std::invalid_argument("filter_duphits: a column's offsets run backwards");
            }
            last = next;
            if (total + (last - first) > std::numeric_limits<Offset>::max()) {
                throw std::invalid_argument("filter_duphits: a column's kept values pass the range of its offsets");
            }
            out[at++] = static_cast<Offset>(total + (last - first));
        }
        total += last - first;
        if (last != first) {
            if (!spans.empty() && spans.back().end == first) {
                spans.back().end = last;
            } else {
                spans.push_back(Run{first, last});
            }
        }
    }
    return spans;
}

// Bytes [(offset + begin) * width, (offset + end) * width) of each run, one after another,
// into new storage.
const void *copy_runs(Storage &storage, const void *from, std::int64_t offset, std::int64_t width,
                      const std::vector<Run> &runs) {
    // Storage is a deque, so the vectors made for other nodes stay where they are. Without runs
    // nothing is read, and `from` may be null.
    std::vector<std::uint8_t> &to = storage.emplace_back(
        static_cast<std::size_t>(rows_of(runs)) * static_cast<std::size_t>(width));
    const auto *bytes = static_cast<const std::uint8_t *>(from);
    std::size_t at = 0;
    for (const Run &run : runs) {
        const auto size = static_cast<std::size_t>((run.end - run.begin) * width);
        std::memcpy(to.data() + at, bytes + (offset + run.begin) * width, size);
        at += size;
    }
    return data_of(to);
}

// The kept runs' offsets (strings, binaries, lists) into new storage and buffers[1], and
// the runs of the values they span.
std::vector<Run> take_spans(Storage &storage, const Shape &shape, const ArrowArray &array,
                            const std::vector<Run> &runs, std::vector<const void *> &buffers) {
    std::vector<std::uint8_t> &offsets = storage.emplace_back();
    const bool narrow = shape.layout == Layout::binary32 || shape.layout == Layout::list32;
    std::vector<Run> spans = narrow ? take_offsets<std::int32_t>(array, runs, offsets)
                                    : take_offsets<std::int64_t>(array, runs, offsets);
    buffers[1] = offsets.data();
    return spans;
}

// A node's validity, values and children for the kept runs: into `root` when it is
// given, else into a new child node.
ArrowArray *take_node(TakenNodes &nodes, const ArrowSchema &schema, const ArrowArray &array,
                      const std::vector<Run> &runs, ArrowArray *root) {
    Shape shape{};
    // The result needs no test here: take_kept has had takeable accept the tree.
    shape_of(schema.format, shape);
    const std::int64_t rows = rows_of(runs);
    const std::int64_t offset = array.offset;
    // Runs ascend: the last one ends past all. Its values, and their bytes, must be
    // reachable, whatever the producer claims.
    if (!runs.empty()) {
        const auto end = static_cast<__int128>(offset) + runs.back().end;
        if (runs.back().end > array.length
            || end * std::max<std::int64_t>(shape.width, 8) > std::numeric_limits<std::int64_t>::max()) {
            throw std::invalid_argument("filter_duphits: a column's offsets point past its values");
        }
        // Starts at 1 because the validity buffer may be null. An empty selection reads no buffer,
        // so the check is made when there are runs.
        for (std::int64_t b = 1; b < buffers_of(shape.layout); ++b) {
            if (array.buffers[b] == nullptr) {
                throw std::invalid_argument("filter_duphits: a column lacks a buffer of its values");
            }
        }
    }
    std::vector<const void *> buffers(static_cast<std::size_t>(buffers_of(shape.layout)), nullptr);
    std::int64_t nulls = 0;
    const auto *validity = static_cast<const std::uint8_t *>(array.buffers[0]);
    // A null_count of -1 means that the nulls weren't counted, so the bitmap is copied then too
    // and copy_bits finds the number for the output. Otherwise buffers[0] stays null and the count
    // 0.
    if (validity != nullptr && array.null_count != 0 && rows != 0) {
        std::vector<std::uint8_t> &bits = nodes.owned.emplace_back();
        nulls = copy_bits(validity, offset, runs, bits);
        buffers[0] = bits.data();
    }
    std::vector<ArrowArray *> children;
    // The runs given are indices before the child's own offset, which its own take_node call adds.
    // The null `root` makes the child a new node.
    const auto take_child = [&](std::int64_t c, const std::vector<Run> &child_runs) {
        children.push_back(take_node(nodes, *schema.children[c], *array.children[c], child_runs,
                                     nullptr));
    };
    switch (shape.layout) {
    case Layout::boolean: {
        std::vector<std::uint8_t> &bits = nodes.owned.emplace_back();
        if (rows != 0) {
            copy_bits(static_cast<const std::uint8_t *>(array.buffers[1]), offset, runs, bits);
        }
        buffers[1] = data_of(bits);
        break;
    }
    case Layout::fixed:
        buffers[1] = copy_runs(nodes.owned, array.buffers[1], offset, shape.width, runs);
        break;
    case Layout::binary32:
    case Layout::binary64: {
        const std::vector<Run> spans = take_spans(nodes.owned, shape, array, runs, buffers);
        // The spans already are positions in the byte buffer, since the array's offset was applied
        // in reading the offsets; hence offset 0 and width 1.
        buffers[2] = copy_runs(nodes.owned, array.buffers[2], 0, 1, spans);
        break;
    }
    case Layout::list32:
    case Layout::list64:
        take_child(0, take_spans(nodes.owned, shape, array, runs, buffers));
        break;
    case Layout::fixed_list: {
        std::vector<Run> spans;
        for (const Run &run : runs) {
            // A fixed-size list has no offsets, so the child's range is computed. With width 3,
            // offset 2 and run {1, 2}, the child's values 9 to 11 are taken.
            spans.push_back(Run{(offset + run.begin) * shape.width, (offset + run.end) * shape.width});
        }
        take_child(0, spans);
        break;
    }
    case Layout::structure: {
        std::vector<Run> shifted;
        for (const Run &run : runs) {
            // A struct's children aren't sliced with it, so its offset has to be added to their
            // rows. With offset 5, run {0, 2} becomes {5, 7} for each column.
            shifted.push_back(Run{offset + run.begin, offset + run.end});
        }
        for (std::int64_t c = 0; c < schema.n_children; ++c) {
            take_child(c, shifted);
        }
        break;
    }
    }
    if (root == nullptr) {
        return nodes.add(rows, nulls, std::move(buffers), std::move(children));
    }
    nodes.fill(*root, rows, nulls, std::move(buffers), std::move(children));
    return root;
}

} // namespace

bool take_kept(const ArrowSchema &schema, const ArrowArray &batch,
               const std::vector<std::uint8_t> &kept, ArrowArray &out) {
    if (batch.release == nullptr || static_cast<std::int64_t>(kept.size()) != batch.length
        || !takeable(schema, batch, 0)) {
        return false;
    }
    std::vector<Run> runs;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i] == 0) {
            continue;
        }
        const auto row = static_cast<std::int64_t>(i);
        // Neighbouring kept rows join into one run, so values can be copied in blocks: 1, 1, 0, 1
        // gives {0, 2} and {3, 4}.
        if (!runs.empty() && runs.back().end == row) {
            ++runs.back().end;
        } else {
            runs.push_back(Run{row, row + 1});
        }
    }
    // The unique_ptr frees the copies if take_node throws. take_node fills the root last, so `out`
    // is still untouched then, and it gets its release callback once the copy is complete.
    auto nodes = std::make_unique<TakenNodes>(Storage{});
    take_node(*nodes, schema, batch, runs, &out);
    out.private_data = nodes.release();
    out.release = release_array_root<Storage>;
    return true;
}

} // namespace velmor::arrow_c
