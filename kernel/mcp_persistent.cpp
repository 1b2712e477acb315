// The persistent flavour of the kernel and its cache, compiled once.
#include "kernel/mcp.hpp"

namespace kel::kernel {

template class cache<persistence::key_value>;
template class mcp<persistence::key_value>;

}  // namespace kel::kernel
