/*
 * Turns the parser's events into a document tree, one value at a time. Scalars and new containers
 * alike go through `place`, which attaches them to the innermost open container, or makes them the
 * root when none is open. Opening a container pushes its address on a stack and closing it pops
 * it; a key is held until the value after it arrives. A handler that returns false stops the
 * parse, and the reason is kept for the caller.
 */
#pragma once

#include "util/json.h"

#include <cstddef>
#include <string>
#include <vector>

// The parsers' shared document builder (util/json.cpp, util/json_bulk.cpp); not for other folders.
namespace nimbrel::json_detail {

// Builds the document like nlohmann's own DOM parser, but remembers each object's keys so a
// repeated key can be refused: the parser would otherwise keep the last value silently.
class StrictBuilder final : public nlohmann::json_sax<Json> {
public:
    explicit StrictBuilder(DuplicateKeys duplicates)
        : m_duplicates(duplicates)
    {
    }
    // String values taken out of the text beforehand: the n-th one stands in for the string value
    // number `ordinals[n]` (counted in text order, keys not counted).
    StrictBuilder(std::vector<std::string>& taken, std::vector<std::size_t> const& ordinals)
        : m_duplicates(DuplicateKeys::reject)
        , m_taken(&taken)
        , m_ordinals(&ordinals)
    {
    }

    // Moves the tree out, so it is good for one call, after a parse that succeeded.
    Json take() { return std::move(m_root); }
    std::string const& failure() const { return m_failure; }

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, string_t const&) override { return put(Json(v)); }
    bool string(string_t& v) override
    {
        // Counts each string value, replaced or not, to keep step with the ordinals. With ordinals
        // {1}, string 0 keeps its own text and string 1 receives the first taken value. The
        // ordinals must ascend, since only the next one is compared.
        std::size_t const ordinal = m_strings++;
        if (m_taken && m_next_taken < m_ordinals->size() && (*m_ordinals)[m_next_taken] == ordinal) {
            return put(Json(std::move((*m_taken)[m_next_taken++])));
        }
        return put(Json(std::move(v)));
    }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override
    {
        Json* slot = place(Json::object());
        if (slot == nullptr) {
            return false;
        }
        m_stack.push_back(slot);
        return true;
    }
    bool key(string_t& k) override
    {
        Json& object = *m_stack.back();
        // Checked before the value is read, because `place` would overwrite the earlier member.
        if (m_duplicates == DuplicateKeys::reject && object.contains(k)) {
            return fail("duplicate key \"" + k + "\"");
        }
        m_key = std::move(k);
        return true;
    }
    bool end_object() override
    {
        m_stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) override
    {
        Json* slot = place(Json::array());
        if (slot == nullptr) {
            return false;
        }
        m_stack.push_back(slot);
        return true;
    }
    bool end_array() override
    {
        m_stack.pop_back();
        return true;
    }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& e) override
    {
        return fail(e.what());
    }

private:
    bool put(Json value) { return place(std::move(value)) != nullptr; }

    // The returned address stays good while that container is open: its parent receives no further
    // element until the child is closed, so a growing array cannot move a child that is still on
    // the stack.
    Json* place(Json value)
    {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json& parent = *m_stack.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // `m_key` is used up here, before a nested object's own keys overwrite it. When duplicates
        // are let through, the last value wins.
        auto [it, inserted] = parent.get_ref<Json::object_t&>().insert_or_assign(m_key, std::move(value));
        return &it->second;
    }

    bool fail(std::string message)
    {
        // The first reason is kept; a later one does not replace it.
        if (m_failure.empty()) {
            m_failure = std::move(message);
        }
        return false;
    }

    DuplicateKeys m_duplicates;
    // Both vectors belong to the caller and must outlive the parse; the strings in this one are
    // moved from as they are used.
    std::vector<std::string>* m_taken { nullptr };
    std::vector<std::size_t> const* m_ordinals { nullptr };
    std::size_t m_strings { 0 };
    std::size_t m_next_taken { 0 };
    Json m_root;
    // The open containers, outermost first; the addresses point into `m_root`.
    std::vector<Json*> m_stack;
    std::string m_key;
    std::string m_failure;
};

}
