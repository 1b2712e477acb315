/*
 * Hands both variants whole to the field codec, so the type tag and the fields after it are
 * handled there, and only the size estimate adds the tag itself.
 */
#include "network/protocol/marshal.hpp"

#include "network/protocol/wire/fields.hpp"

namespace kel::network {

void marshal_node_message(serialization::gather_list& out, serialization::scratch_window& scratch,
                          const node_message& message) {
    serialization::marshal_field(out, scratch, message);
}

boost::system::error_code unmarshal_node_message(serialization::input_window& in, node_message& message) {
    return serialization::unmarshal_field(in, message);
}

}  // namespace kel::network

namespace kel::chord {

void marshal_message(serialization::gather_list& out, serialization::scratch_window& scratch,
                     const chord_message& message) {
    serialization::marshal_field(out, scratch, message);
}

boost::system::error_code unmarshal_message(serialization::input_window& in, chord_message& message) {
    return serialization::unmarshal_field(in, message);
}

serialization::marshal_size message_marshal_size(const chord_message& message) {
    const auto fields = std::visit([](const auto& held) { return serialization::field_size(held); }, message);
    // The tag costs one piece and one scratch byte on top of the fields. A ping has no fields and
    // comes to {1, 1}; a node stop, whose text counts {2, 10}, comes to {3, 11}.
    return serialization::marshal_size{1, 1} + fields;
}

}  // namespace kel::chord
