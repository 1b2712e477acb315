/*
 * Moves statements between the two unions and reads what they share, visiting the held type
 * instead of its index. Results are looked through: converting one or asking for its header yields
 * that of the statement inside.
 */
#include "kernel/statements.hpp"

#include "core/sys/demangle.hpp"

#include <typeinfo>

namespace kel::kernel {

// The exact type selects the alternative, so a find goes from index 1 to index 18, and an update
// stays an update although it derives from put.
message_variant to_message(const statement_variant& statement) {
    return std::visit([](const auto& s) { return message_variant(s); }, statement);
}

statement_variant to_statement(const message_variant& message) {
    return std::visit(
        [](const auto& m) -> statement_variant {
            using T = std::decay_t<decltype(m)>;
            // The branch must be resolved at compile time, since only results have a `statement`
            // member.
            if constexpr (is_result_v<T>) {
                return m.statement;
            } else {
                return m;
            }
        },
        message);
}

// The reference points into the argument and must not outlive it.
const statement_header& header_of(const statement_variant& statement) noexcept {
    return std::visit([](const auto& s) -> const statement_header& { return s.header; }, statement);
}

const statement_header& header_of(const message_variant& message) noexcept {
    return std::visit(
        [](const auto& m) -> const statement_header& {
            using T = std::decay_t<decltype(m)>;
            if constexpr (is_result_v<T>) {
                // Calls the overload for statement_variant, so this ends after one step.
                return header_of(m.statement);
            } else {
                return m.header;
            }
        },
        message);
}

namespace {

template <typename Variant>
std::string held_type_name(const Variant& v) {
    return std::visit([](const auto& x) { return "struct " + sys::readable_type_name(typeid(x).name()); }, v);
}

}  // namespace

std::string type_name(const statement_variant& statement) { return held_type_name(statement); }
std::string type_name(const message_variant& message) { return held_type_name(message); }

}  // namespace kel::kernel
