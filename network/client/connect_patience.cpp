/*
 * A per-thread flag that each guard sets and later puts back to the value it found, so guards
 * nest.
 */
#include "network/client/connect_patience.hpp"

namespace kel::network {

namespace {

thread_local bool patient_thread = false;

}  // namespace

patient_connects::patient_connects() : was_patient_(patient_thread) { patient_thread = true; }

patient_connects::~patient_connects() { patient_thread = was_patient_; }

bool connects_patiently() noexcept { return patient_thread; }

}  // namespace kel::network
