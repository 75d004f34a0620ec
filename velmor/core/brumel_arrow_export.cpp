#include "brumel_arrow_export.hpp"

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmor::arrow_c {

namespace {

// The nodes below the root are freed with it: their own release only marks them.
void release_schema_child(ArrowSchema *schema) { schema->release = nullptr; }
void release_array_child(ArrowArray *array) { array->release = nullptr; }

struct SchemaNodes {
    std::deque<ArrowSchema> nodes;
    std::deque<std::vector<ArrowSchema *>> children;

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

template <typename Owned>
void release_array_root(ArrowArray *array) {
    delete static_cast<ArrayNodes<Owned> *>(array->private_data);
    array->release = nullptr;
}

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

void export_best(columns::BestTuples &&best, bool hit_values, ArrowSchema &schema,
                 ArrowArray &array) {
    const std::size_t hit_count = best.comb.size();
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
    const auto number = [&](const auto &values) {
        return a.add(static_cast<std::int64_t>(values.size()), 0, {nullptr, data_of(values)}, {});
    };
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
    auto *owned = static_cast<Owned *>(node->private_data);
    if (owned->inner.release != nullptr) {
        owned->inner.release(&owned->inner);
    }
    delete owned;
    node->release = nullptr;
}

} // namespace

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
    schema.release = nullptr;
    array.release = nullptr;
    schema.n_children = static_cast<std::int64_t>(types->children.size());
    schema.children = types->children.data();
    schema.private_data = types.release();
    schema.release = release_wrapping<CarriedSchemas, ArrowSchema>;
    array.n_children = static_cast<std::int64_t>(arrays->children.size());
    array.children = arrays->children.data();
    array.private_data = arrays.release();
    array.release = release_wrapping<CarriedArrays, ArrowArray>;
}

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
    schema.flags = ARROW_FLAG_NULLABLE;
}

} // namespace velmor::arrow_c
